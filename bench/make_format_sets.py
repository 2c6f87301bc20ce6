#!/usr/bin/env python3
"""Builds, for each of ARC, ARJ, LZH and ZOO, a set of archives of text members taken
from the same sources as make_corpus.py, made by the real archivers: arc, arj, jlha
(Java), and for ZOO (no creator in Debian) gen_zoo.py from the shared tools, fed with
the -lh5- streams jlha made for a level-0 LZH of the same members (method 2; members jlha
stores are stored); for PAK (no creator anywhere) the ARC archives copied to .pak names,
as the shared tools' make_archives.sh makes its PAK files; and the members themselves as
plain files, a directory per archive.
The same seed and the same source files give the same members; a set already made with
the same parameters is kept."""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys

from make_corpus import read_sources, write_members

# 8.3 names: arc prompts for ever on a longer one.
EXTENSIONS = [".txt", ".doc", ".c", ".h", ".log", ".cfg", ".1", ".rst", ".md", ".htm"]
# "text" is the members themselves, a directory of plain files per archive.
FORMATS = ["arc", "arj", "lzh", "zoo", "pak", "text"]


def run_quietly(cmd, cwd):
    # arc and arj prompt on stdin and talk on stdout; a timeout keeps a prompt from hanging the run.
    subprocess.run(cmd, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   timeout=120)


def end_lh5_streams(lzh_path):
    """Rewrites a level-0 LZH archive so that every -lh5- stream ends with an empty block
    (16 zero bits), as ZOO's do: unar reads ZOO lh5 data up to that block, and fails on some
    of jlha's streams without it. Returns the names of the -lh5- members."""
    data = open(lzh_path, "rb").read()
    out, names, at = bytearray(), set(), 0
    while at < len(data) and data[at] != 0:
        header_size = data[at]
        header = bytearray(data[at:at + header_size + 2])
        method = bytes(header[2:7])
        packed = struct.unpack("<I", header[7:11])[0]
        if header[20] != 0:
            sys.exit("%s: not a level-0 header" % lzh_path)
        name = header[22:22 + header[21]].decode("latin-1")
        body = data[at + header_size + 2:at + header_size + 2 + packed]
        if method == b"-lh5-":
            names.add(name)
            body += b"\0\0"  # the last byte's spare bits are zero already
            header[7:11] = struct.pack("<I", packed + 2)
            header[1] = sum(header[2:]) & 0xFF
        out += header + body
        at += header_size + 2 + packed
    out += data[at:]
    with open(lzh_path, "wb") as fh:
        fh.write(out)
    return names


def make_archive(fmt, target, names, work, shared_tools):
    if fmt == "pak":
        arc = os.path.join(os.path.dirname(os.path.dirname(target)), "arc", os.path.basename(target)[:-4] + ".arc")
        shutil.copy2(arc, target)
    elif fmt == "text":
        shutil.copytree(work, target[:-len(".text")], copy_function=shutil.copy2)
    elif fmt == "arc":
        run_quietly(["arc", "a", target] + names, work)
    elif fmt == "arj":
        run_quietly(["arj", "a", "-y", "-i", target] + names, work)
    elif fmt == "lzh":
        run_quietly(["jlha", "a", target] + names, work)
    elif fmt == "zoo":
        source = os.path.join(work, "lh5.lzh")
        run_quietly(["jlha", "a0", source] + names, work)
        packed = end_lh5_streams(source)
        # jlha stores what it cannot shrink; those members are stored in the ZOO too.
        specs = ["%d:%s:%s" % (2 if n in packed else 0, n, n) for n in names]
        env = dict(os.environ, LH5_SOURCE=source)
        subprocess.run([sys.executable, os.path.join(shared_tools, "gen_zoo.py"), target] + specs,
                       cwd=work, check=True, env=env, stdout=subprocess.DEVNULL, timeout=120)
        os.remove(source)


def make_set(rng, docs, fmt, out, count, members, shared_tools):
    os.makedirs(out, exist_ok=True)
    work = os.path.abspath(out + ".members")
    for a in range(count):
        names = write_members(rng, docs, work, members, EXTENSIONS)
        make_archive(fmt, os.path.abspath(os.path.join(out, "pack%03d.%s" % (a, fmt))), names, work,
                     shared_tools)
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, help="directory that gets one directory per format")
    ap.add_argument("--formats", default=",".join(FORMATS))
    ap.add_argument("--seed", type=int, default=1990)
    ap.add_argument("--archives", type=int, default=100)
    ap.add_argument("--members", type=int, default=20)
    ap.add_argument("--shared-tools", default=os.environ.get("SHARED_TOOLS", "/work/shared/tools"))
    args = ap.parse_args()

    docs = None
    wanted = args.formats.split(",")
    if "pak" in wanted:  # copied from the ARC set, so made after it
        wanted = [f for f in wanted if f not in ("arc", "pak")] + ["arc", "pak"]
    for fmt in wanted:
        if fmt not in FORMATS:
            sys.exit("unknown format " + fmt)
        out = os.path.join(args.out, fmt)
        stamp = "seed=%d archives=%d members=%d\n" % (args.seed, args.archives, args.members)
        stamp_path = out + ".stamp"
        if os.path.exists(stamp_path) and open(stamp_path).read() == stamp and os.path.isdir(out):
            continue
        shutil.rmtree(out, ignore_errors=True)
        if docs is None:
            docs = read_sources(400 * 1024 * 1024)
        # The same members in every format, so that the sets compare with each other.
        rng = random.Random(args.seed)
        make_set(rng, docs, fmt, out, args.archives, args.members, args.shared_tools)
        with open(stamp_path, "w") as fh:
            fh.write(stamp)


if __name__ == "__main__":
    main()
