#!/usr/bin/env python3
"""Builds one archive per packing method that a Debian tool can make, each holding the same
single member: about MEGABYTES MB of text taken with a fixed seed from the sources of
make_corpus.py (OUT/member.txt). Each archive is made by the real tool:
  zip -9 (deflate), zip -0 (stored), zip -Z bzip2; 7z a -tzip -mm=Deflate64|BZip2|LZMA|PPMd;
  arc a (crunched) and arc aq (squashed); arj a -m1 .. -m4; jlha ao5|ao6|ao7 (lh5, lh6, lh7);
  ZOO lh5 by gen_zoo.py of the shared tools, fed with the -lh5- stream of a level-0 LZH that
  jlha made (as make_format_sets.py makes its ZOO set).
  make_method_sets.py --out DIR [--megabytes 60] [--seed 1960] [--only KEY,KEY]
  make_method_sets.py --list      prints "KEY<tab>ARCHIVE<tab>how it is made", one line a set
Makes quietly; an archive already made from the same member is kept."""

import argparse
import os
import random
import shutil
import subprocess
import sys

from make_corpus import FIXED_TIME, read_sources, take_text
from make_format_sets import end_lh5_streams

MEMBER = "member.txt"  # 8.3: arc prompts for ever on a longer name

# key: archive file name (arc cuts an archive's base name to 8 characters), then the command
# run in the directory that holds the member; "zoo" is made by make_zoo.
SETS = {
    "zip-deflate": ("deflate.zip", ["zip", "-q", "-X", "-9", "{out}", MEMBER]),
    "zip-deflate64": ("defl64.zip", ["7z", "a", "-bso0", "-bsp0", "-tzip", "-mm=Deflate64", "{out}", MEMBER]),
    "zip-bzip2-7z": ("bzip2-7z.zip", ["7z", "a", "-bso0", "-bsp0", "-tzip", "-mm=BZip2", "{out}", MEMBER]),
    "zip-bzip2": ("bzip2.zip", ["zip", "-q", "-X", "-Z", "bzip2", "{out}", MEMBER]),
    "zip-lzma": ("lzma.zip", ["7z", "a", "-bso0", "-bsp0", "-tzip", "-mm=LZMA", "{out}", MEMBER]),
    "zip-ppmd": ("ppmd.zip", ["7z", "a", "-bso0", "-bsp0", "-tzip", "-mm=PPMd", "{out}", MEMBER]),
    "zip-stored": ("stored.zip", ["zip", "-q", "-X", "-0", "{out}", MEMBER]),
    "arc-crunched": ("crunch.arc", ["arc", "a", "{out}", MEMBER]),
    "arc-squashed": ("squash.arc", ["arc", "aq", "{out}", MEMBER]),
    "arj-1": ("m1.arj", ["arj", "a", "-y", "-i", "-m1", "{out}", MEMBER]),
    "arj-2": ("m2.arj", ["arj", "a", "-y", "-i", "-m2", "{out}", MEMBER]),
    "arj-3": ("m3.arj", ["arj", "a", "-y", "-i", "-m3", "{out}", MEMBER]),
    "arj-4": ("m4.arj", ["arj", "a", "-y", "-i", "-m4", "{out}", MEMBER]),
    "lzh-lh5": ("lh5.lzh", ["jlha", "ao5", "{out}", MEMBER]),
    "lzh-lh6": ("lh6.lzh", ["jlha", "ao6", "{out}", MEMBER]),
    "lzh-lh7": ("lh7.lzh", ["jlha", "ao7", "{out}", MEMBER]),
    "zoo-lh5": ("lh5.zoo", None),
}


def run_quietly(cmd, cwd):
    # arc and arj prompt on stdin and talk on stdout; a timeout keeps a prompt from hanging the run.
    subprocess.run(cmd, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   timeout=900)


def make_zoo(target, work, shared_tools):
    source = os.path.join(work, "lh5-l0.lzh")
    run_quietly(["jlha", "a0", source, MEMBER], work)
    if MEMBER not in end_lh5_streams(source):
        sys.exit("jlha stored %s instead of packing it with -lh5-" % MEMBER)
    env = dict(os.environ, LH5_SOURCE=source)
    subprocess.run([sys.executable, os.path.join(shared_tools, "gen_zoo.py"), target,
                    "2:%s:%s" % (MEMBER, MEMBER)], cwd=work, check=True, env=env,
                   stdout=subprocess.DEVNULL, timeout=900)
    os.remove(source)


def make_member(path, megabytes, seed):
    rng = random.Random(seed)
    docs = read_sources(400 * 1024 * 1024)
    with open(path, "wb") as fh:
        fh.write(take_text(rng, docs, megabytes * 1000 * 1000))
    os.utime(path, (FIXED_TIME, FIXED_TIME))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--megabytes", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1960)
    ap.add_argument("--only", default=",".join(SETS))
    ap.add_argument("--shared-tools", default=os.environ.get("SHARED_TOOLS", "/work/shared/tools"))
    args = ap.parse_args()
    if args.list:
        for key, (name, cmd) in SETS.items():
            how = "gen_zoo.py, -lh5- from `jlha a0`" if cmd is None else "`%s`" % " ".join(
                c for c in cmd if c not in ("{out}", MEMBER, "-q", "-X", "-bso0", "-bsp0", "-y", "-i"))
            print("%s\t%s\t%s" % (key, name, how))
        return
    if not args.out:
        sys.exit(__doc__)

    os.makedirs(args.out, exist_ok=True)
    member = os.path.join(args.out, MEMBER)
    stamp = "seed=%d megabytes=%d\n" % (args.seed, args.megabytes)
    stamp_path = member + ".stamp"
    if not (os.path.exists(stamp_path) and open(stamp_path).read() == stamp and os.path.exists(member)):
        for name, _ in SETS.values():
            for path in (os.path.join(args.out, name), os.path.join(args.out, name + ".stamp")):
                if os.path.exists(path):
                    os.remove(path)
        make_member(member, args.megabytes, args.seed)
        with open(stamp_path, "w") as fh:
            fh.write(stamp)

    work = os.path.abspath(os.path.join(args.out, "work"))
    for key in args.only.split(","):
        if key not in SETS:
            sys.exit("unknown set " + key)
        name, cmd = SETS[key]
        target = os.path.abspath(os.path.join(args.out, name))
        if os.path.exists(target + ".stamp") and open(target + ".stamp").read() == stamp:
            continue
        # A fresh directory holding only the member: the makers add what they are given, by name.
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        os.link(member, os.path.join(work, MEMBER))
        if os.path.exists(target):
            os.remove(target)
        if cmd is None:
            make_zoo(target, work, args.shared_tools)
        else:
            run_quietly([target if c == "{out}" else c for c in cmd], work)
        with open(target + ".stamp", "w") as fh:
            fh.write(stamp)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
