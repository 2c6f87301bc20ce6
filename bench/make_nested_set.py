#!/usr/bin/env python3
"""Builds the collection of archives inside archives that bench/nested-bench.sh searches, from
the text of make_corpus.py's sources, made by the real tools (zip, arj, jlha, tar with gzip,
genisoimage):

  OUT/both/zips/oNN.zip      stored ZIPs, each of deflated ZIPs of texts
  OUT/both/mirror.tar.gz     a tar of both/zips, compressed by gzip
  OUT/dos/dNN.zip            stored ZIPs, each of ARJ and LZH archives of texts
  OUT/cdrom.iso              an ISO 9660 image (Joliet and Rock Ridge) of both/zips and dos

both/ is what ugrep reads too (ZIP, tar, gzip); dos/ and the image only delvix. Every line of
every text is ASCII, at most 79 characters, with no control byte but its line feed, so that
delvix's lines (cut at 80 characters and at control bytes) are grep's lines and the found lines
of the two tools can be compared as they are. OUT.facts says the bytes unpacked and the lines
that hold the word, counted here, for each part. The same seed and sources give the same
texts; a collection made with the same parameters is kept."""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import textwrap

from make_corpus import FIXED_TIME, read_sources, take_text

NOT_PRINTABLE = re.compile(rb"[^\x20-\x7e\n]+")


def plain_text(rng, docs, size):
    """About size bytes of the sources' text, rewrapped to lines of at most 79 ASCII characters."""
    raw = NOT_PRINTABLE.sub(b" ", take_text(rng, docs, size)).decode("ascii")
    lines = []
    for line in raw.split("\n"):
        lines.extend(textwrap.wrap(line, 79, break_on_hyphens=False) or [""])
    return ("\n".join(lines) + "\n").encode("ascii")


def run(cmd, cwd):
    # arj prompts on stdin and talks on stdout; a timeout keeps a prompt from hanging the run.
    subprocess.run(cmd, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=600)


class Maker:
    def __init__(self, rng, docs, work, word):
        self.rng, self.docs, self.work, self.word = rng, docs, work, word
        self.unpacked = self.found = 0

    def texts(self, count, mean):
        """A fresh directory of count texts t00.txt, ...; its path and the texts' names."""
        d = os.path.join(self.work, "texts")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        names = []
        for i in range(count):
            data = plain_text(self.rng, self.docs, int(mean * self.rng.uniform(0.5, 1.5)))
            name = "t%02d.txt" % i
            path = os.path.join(d, name)
            with open(path, "wb") as fh:
                fh.write(data)
            os.utime(path, (FIXED_TIME, FIXED_TIME))
            self.unpacked += len(data)
            self.found += sum(1 for line in data.lower().split(b"\n") if self.word in line)
            names.append(name)
        return d, names

    def inner(self, kind, target, count, mean):
        d, names = self.texts(count, mean)
        if kind == "zip":
            run(["zip", "-q", "-X", "-9", target] + names, d)
        elif kind == "arj":
            run(["arj", "a", "-y", "-i", target] + names, d)
        else:
            run(["jlha", "a", target] + names, d)
        os.utime(target, (FIXED_TIME, FIXED_TIME))

    def outer(self, target, kinds, count, mean):
        """A stored ZIP of inner archives of the given kinds."""
        d = os.path.join(self.work, "inner")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        names = []
        for i, kind in enumerate(kinds):
            name = "i%d.%s" % (i, "lzh" if kind == "lzh" else kind)
            self.inner(kind, os.path.join(d, name), count, mean)
            names.append(name)
        run(["zip", "-q", "-X", "-0", target] + names, d)
        os.utime(target, (FIXED_TIME, FIXED_TIME))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1993)
    ap.add_argument("--word", default="license")
    ap.add_argument("--zips", type=int, default=32, help="outer ZIPs of ZIPs")
    ap.add_argument("--dos", type=int, default=16, help="outer ZIPs of ARJ and LZH archives")
    ap.add_argument("--inner", type=int, default=5, help="inner archives in each outer ZIP")
    ap.add_argument("--texts", type=int, default=6, help="texts in each inner archive")
    ap.add_argument("--text-bytes", type=int, default=25000, help="mean size of a text")
    args = ap.parse_args()

    out = os.path.abspath(args.out.rstrip("/"))
    stamp = "seed=%d word=%s zips=%d dos=%d inner=%d texts=%d bytes=%d\n" % (
        args.seed, args.word, args.zips, args.dos, args.inner, args.texts, args.text_bytes)
    facts_path = out + ".facts"
    if os.path.exists(facts_path) and open(facts_path).readline() == stamp and os.path.isdir(out):
        return
    shutil.rmtree(out, ignore_errors=True)
    work = out + ".work"
    shutil.rmtree(work, ignore_errors=True)
    zips, dos = os.path.join(out, "both", "zips"), os.path.join(out, "dos")
    os.makedirs(zips)
    os.makedirs(dos)
    os.makedirs(work)
    word = args.word.lower().encode("ascii")
    docs = read_sources(400 * 1024 * 1024)
    rng = random.Random(args.seed)

    z = Maker(rng, docs, work, word)
    for i in range(args.zips):
        z.outer(os.path.abspath(os.path.join(zips, "o%02d.zip" % i)), ["zip"] * args.inner, args.texts,
                args.text_bytes)
    d = Maker(rng, docs, work, word)
    for i in range(args.dos):
        kinds = ["arj" if k % 2 == 0 else "lzh" for k in range(args.inner)]
        d.outer(os.path.abspath(os.path.join(dos, "d%02d.zip" % i)), kinds, args.texts, args.text_bytes)

    both = os.path.join(out, "both")
    run(["tar", "--sort=name", "--mtime=@%d" % FIXED_TIME, "--owner=0", "--group=0", "-czf", "mirror.tar.gz",
         "zips"], both)
    cd = os.path.join(work, "cd")
    shutil.copytree(zips, os.path.join(cd, "zips"))
    shutil.copytree(dos, os.path.join(cd, "dos"))
    run(["genisoimage", "-quiet", "-J", "-R", "-V", "COLLECTION", "-o", os.path.abspath(os.path.join(out, "cdrom.iso")),
         cd], work)
    shutil.rmtree(work)

    # Unpacked bytes and found lines: both/ holds the ZIPs' texts twice (the ZIPs and the tar),
    # the whole collection the ZIPs' three times and the DOS archives' twice (with the image).
    with open(facts_path, "w") as fh:
        fh.write(stamp)
        fh.write("both_bytes=%d both_found=%d\n" % (2 * z.unpacked, 2 * z.found))
        fh.write("all_bytes=%d all_found=%d\n" % (3 * z.unpacked + 2 * d.unpacked, 3 * z.found + 2 * d.found))


if __name__ == "__main__":
    sys.exit(main())
