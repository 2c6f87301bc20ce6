#!/usr/bin/env python3
"""Builds the benchmark trees from the text under /usr/share/doc and
/usr/share/common-licenses: a text tree in three directory levels and a set of ZIP
files. The same seed and the same source files give the same trees."""

import argparse
import gzip
import os
import random
import shutil
import subprocess
import sys

SOURCES = ["/usr/share/doc", "/usr/share/common-licenses"]
# None of these is an archive extension (or a shortened one) to delvix.
EXTENSIONS = [".txt", ".md", ".log", ".c", ".h", ".html", ".rst", ".cfg", ".1", ".doc"]
FIXED_TIME = 946684800  # 2000-01-01, so that zip writes the same headers every time


def looks_like_text(data):
    if not data or b"\0" in data:
        return False
    odd = sum(1 for b in data[:65536] if b < 0x20 and b not in (9, 10, 12, 13))
    return odd * 200 < min(len(data), 65536)


def read_sources(limit):
    paths = []
    for root in SOURCES:
        for d, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                p = os.path.join(d, f)
                if os.path.isfile(p) and not os.path.islink(p):
                    paths.append(p)
    docs, total = [], 0
    for p in paths:
        try:
            if p.endswith(".gz"):
                with gzip.open(p, "rb") as fh:
                    data = fh.read()
            else:
                with open(p, "rb") as fh:
                    data = fh.read()
        except (OSError, EOFError):
            continue
        if looks_like_text(data):
            docs.append(data)
            total += len(data)
            if total >= limit:
                break
    if not docs:
        sys.exit("no source text found under " + " ".join(SOURCES))
    return docs


def take_text(rng, docs, size):
    """About size bytes of consecutive lines, starting at a line of a random document."""
    out, have = [], 0
    while have < size:
        doc = docs[rng.randrange(len(docs))]
        start = rng.randrange(len(doc))
        nl = doc.rfind(b"\n", 0, start)
        start = nl + 1
        piece = doc[start:start + (size - have)]
        cut = piece.rfind(b"\n")
        if cut >= 0 and start + len(piece) < len(doc):
            piece = piece[:cut + 1]
        if not piece:
            continue
        out.append(piece)
        have += len(piece)
    return b"".join(out)


def file_sizes(rng, count, total):
    # Mostly small files and a few large ones, scaled to the wanted total.
    raw = [rng.lognormvariate(0, 1.3) for _ in range(count)]
    raw[rng.randrange(count)] = max(raw) * 4  # one file far larger than a read block
    scale = total / sum(raw)
    return [max(64, int(r * scale)) for r in raw]


def make_text_tree(rng, docs, out, files, total):
    dirs = [""]
    for a in range(6):
        top = "lev%d" % a
        dirs.append(top)
        for b in range(5):
            mid = os.path.join(top, "sub%d" % b)
            dirs.append(mid)
            for c in range(4):
                dirs.append(os.path.join(mid, "leaf%d" % c))
    for d in dirs:
        os.makedirs(os.path.join(out, d), exist_ok=True)
    for i, size in enumerate(file_sizes(rng, files, total)):
        d = dirs[rng.randrange(len(dirs))]
        name = "doc%04d%s" % (i, EXTENSIONS[rng.randrange(len(EXTENSIONS))])
        with open(os.path.join(out, d, name), "wb") as fh:
            fh.write(take_text(rng, docs, size))


def write_members(rng, docs, work, members, extensions=EXTENSIONS):
    """A fresh directory work of members text files m00.ext, m01.ext, ...; their names."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    names = []
    for m in range(members):
        name = "m%02d%s" % (m, extensions[rng.randrange(len(extensions))])
        path = os.path.join(work, name)
        with open(path, "wb") as fh:
            fh.write(take_text(rng, docs, int(rng.lognormvariate(8, 0.8))))
        os.utime(path, (FIXED_TIME, FIXED_TIME))
        names.append(name)
    return names


def make_zips(rng, docs, out, count, members):
    os.makedirs(out, exist_ok=True)
    work = out + ".members"
    for z in range(count):
        names = write_members(rng, docs, work, members)
        target = os.path.abspath(os.path.join(out, "pack%03d.zip" % z))
        subprocess.run(["zip", "-q", "-X", "-9", target] + names, cwd=work, check=True)
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--text", required=True, help="directory for the text tree")
    ap.add_argument("--zips", required=True, help="directory for the ZIP files")
    ap.add_argument("--seed", type=int, default=1987)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--megabytes", type=int, default=100)
    ap.add_argument("--archives", type=int, default=200)
    ap.add_argument("--members", type=int, default=20)
    args = ap.parse_args()

    stamp = "seed=%d files=%d mb=%d archives=%d members=%d\n" % (
        args.seed, args.files, args.megabytes, args.archives, args.members)
    stamp_path = args.zips.rstrip("/") + ".stamp"
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp and os.path.isdir(args.zips):
        return
    for d in (args.text, args.zips):
        shutil.rmtree(d, ignore_errors=True)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    rng = random.Random(args.seed)
    docs = read_sources(400 * 1024 * 1024)
    make_text_tree(rng, docs, args.text, args.files, args.megabytes * 1024 * 1024)
    make_zips(rng, docs, args.zips, args.archives, args.members)
    with open(stamp_path, "w") as fh:
        fh.write(stamp)


if __name__ == "__main__":
    main()
