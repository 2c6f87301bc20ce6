#!/usr/bin/env python3
"""A tree of many tiny text files, for the cost of a file: FILES files of 64 to 511 bytes from
the same sources as make_corpus.py, 1000 to a directory (d000, d001, ...: names without an
extension, which delvix's `+` enters). The same seed gives the same tree; a tree already made
with the same parameters is kept.
  make_tiny_tree.py DIR [FILES]     (FILES 100000 unless given)"""

import os
import random
import shutil
import sys

from make_corpus import FIXED_TIME, read_sources, take_text

PER_DIRECTORY = 1000


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) == 3 else 100000
    stamp = "tiny tree files=%d\n" % files
    stamp_path = out.rstrip("/") + ".stamp"
    if os.path.isdir(out) and os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        return
    shutil.rmtree(out, ignore_errors=True)
    rng = random.Random(100000)
    docs = read_sources(32 * 1024 * 1024)
    for i in range(files):
        d = os.path.join(out, "d%03d" % (i // PER_DIRECTORY))
        if i % PER_DIRECTORY == 0:
            os.makedirs(d)
        path = os.path.join(d, "f%06d.txt" % i)
        with open(path, "wb") as fh:
            fh.write(take_text(rng, docs, rng.randrange(64, 512)))
        os.utime(path, (FIXED_TIME, FIXED_TIME))
    with open(stamp_path, "w") as fh:
        fh.write(stamp)


if __name__ == "__main__":
    main()
