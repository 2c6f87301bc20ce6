#!/usr/bin/env python3
"""ZIP files that stress the per-member and per-byte costs of archive search:
  tiny  COUNT DIR   COUNT small text members, stored (tiny-stored.zip) and deflated
                    (tiny-deflated.zip) by Python's zipfile, and the same bytes one after the
                    other in one plain file (tiny-text.txt)
  joined ZIPDIR DIR every member of the ZIPs of ZIPDIR in one ZIP made by zip -9
                    (all-members.zip), and their bytes one after the other (all-members.txt)
  huge  BYTES FILE  one member of BYTES zero bytes and a line of text at the end, streamed
                    into zip through its standard input (zip -q FILE -), then named zeros.dat
                    with zipnote (delvix cannot search a member named "-")
  many  COUNT FILE  COUNT empty members, 1000 to a directory (DIR0042/F0042123.TXT), stored
                    by Python's zipfile
A file already made with the same parameters is kept."""

import glob
import os
import random
import shutil
import subprocess
import sys
import zipfile

from make_corpus import read_sources, take_text

STAMP_TIME = (2000, 1, 1, 0, 0, 0)


def up_to_date(path, stamp):
    stamp_path = path + ".stamp"
    return os.path.exists(path) and os.path.exists(stamp_path) and open(stamp_path).read() == stamp


def mark_done(path, stamp):
    with open(path + ".stamp", "w") as fh:
        fh.write(stamp)


def make_tiny(count, out):
    stamp = "tiny count=%d\n" % count
    if up_to_date(os.path.join(out, "tiny-text.txt"), stamp):
        return
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20000)
    docs = read_sources(32 * 1024 * 1024)
    members = [("m%05d.txt" % i, take_text(rng, docs, rng.randrange(64, 512))) for i in range(count)]
    for name, method in (("tiny-stored.zip", zipfile.ZIP_STORED), ("tiny-deflated.zip", zipfile.ZIP_DEFLATED)):
        with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
            for member, data in members:
                info = zipfile.ZipInfo(member, STAMP_TIME)
                info.compress_type = method
                z.writestr(info, data)
    with open(os.path.join(out, "tiny-text.txt"), "wb") as fh:
        for _, data in members:
            fh.write(data)
    mark_done(os.path.join(out, "tiny-text.txt"), stamp)


def make_joined(zip_dir, out):
    zips = sorted(glob.glob(os.path.join(zip_dir, "*.zip")))
    stamp = "joined %s\n" % " ".join("%s:%d" % (os.path.basename(z), os.path.getsize(z)) for z in zips)
    if up_to_date(os.path.join(out, "all-members.txt"), stamp):
        return
    os.makedirs(out, exist_ok=True)
    work = os.path.abspath(os.path.join(out, "all-members"))
    shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(out, "all-members.txt"), "wb") as text:
        for path in zips:
            with zipfile.ZipFile(path) as z:
                z.extractall(os.path.join(work, os.path.basename(path)[:-4]))
                for info in z.infolist():
                    text.write(z.read(info))
    target = os.path.abspath(os.path.join(out, "all-members.zip"))
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["zip", "-q", "-r", "-X", "-D", "-9", target, "."], cwd=work, check=True)
    shutil.rmtree(work)
    mark_done(os.path.join(out, "all-members.txt"), stamp)


def make_huge(size, path):
    stamp = "huge size=%d\n" % size
    if up_to_date(path, stamp):
        return
    if os.path.exists(path):
        os.remove(path)
    line = b"\nlicense: the only line of text, after the zeros\n"
    zipper = subprocess.Popen(["zip", "-q", path, "-"], stdin=subprocess.PIPE)
    block = bytes(1 << 20)
    left = size
    while left > 0:
        n = min(left, len(block))
        zipper.stdin.write(block[:n])
        left -= n
    zipper.stdin.write(line)
    zipper.stdin.close()
    if zipper.wait() != 0:
        sys.exit("zip failed")
    names = "@ -\n@=zeros.dat\n@ (comment above this line)\n@ (zip file comment below this line)\n"
    subprocess.run(["zipnote", "-w", path], input=names.encode(), check=True)
    mark_done(path, stamp)


def make_many(count, path):
    stamp = "many count=%d\n" % count
    if up_to_date(path, stamp):
        return
    if os.path.exists(path):
        os.remove(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr(zipfile.ZipInfo("DIR%04d/F%07d.TXT" % (i // 1000, i), STAMP_TIME), b"")
    mark_done(path, stamp)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("tiny", "joined", "huge", "many"):
        sys.exit(__doc__)
    kind, what, out = sys.argv[1:]
    if kind == "joined":
        make_joined(what, out)
    else:
        {"tiny": make_tiny, "huge": make_huge, "many": make_many}[kind](int(what), out)


if __name__ == "__main__":
    main()
