#!/usr/bin/env python3
"""Counts the lines that hold a word (a fixed string, ASCII case ignored) in a set of files,
the way the benchmarks' peers count them and the way delvix does, so that each tool's count
can be checked against an answer made without it:
  count_lines.py WORD PATH...   prints "GREP DELVIX" for the files under PATH (a directory is
                                walked, a *.zip file is read member by member)
GREP: lines ended by a line feed (grep, rg, ugrep). DELVIX: delvix's lines, runs of bytes of
20h and above cut into pieces of 80, so a tab or any other control byte ends a line too, and
a match never spans a cut."""

import os
import re
import sys
import zipfile


def counts(data, word, control=re.compile(rb"[\x00-\x1f]+")):
    low = data.lower()
    grep = sum(1 for line in low.split(b"\n") if word in line)
    delvix = 0
    for run in control.split(low):
        if word in run:
            delvix += sum(1 for at in range(0, len(run), 80) if word in run[at:at + 80])
    return grep, delvix


def texts(path):
    if os.path.isdir(path):
        for d, dirs, files in os.walk(path):
            for f in files:
                with open(os.path.join(d, f), "rb") as fh:
                    yield fh.read()
    elif path.lower().endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if not info.is_dir():
                    yield z.read(info)
    else:
        with open(path, "rb") as fh:
            yield fh.read()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    word = sys.argv[1].lower().encode()
    grep = delvix = 0
    for path in sys.argv[2:]:
        for data in texts(path):
            g, d = counts(data, word)
            grep += g
            delvix += d
    print(grep, delvix)


if __name__ == "__main__":
    main()
