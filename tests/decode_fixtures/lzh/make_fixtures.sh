#!/bin/bash
# Rebuilds the LZH-family decoder fixtures with the real creating tools.
# Usage: tests/decode_fixtures/lzh/make_fixtures.sh [OUTDIR]   (default: this directory)
# Needs: jlha (jlha-utils, with javac from a JDK for MkLzh.java), arj, python3, and
# /work/shared/fixtures/real for the archives made elsewhere.
set -eu
HERE=$(dirname "$(realpath "$0")")
OUT=$(realpath -m "${1:-$HERE}")
REAL=${REAL_FIXTURES:-/work/shared/fixtures/real}
JAR=/usr/share/java/jlhafrontend.jar
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"
T='2001-02-03 04:05:06'

cd "$WORK"
javac -cp "$JAR" -d . "$HERE/MkLzh.java"
mkdir src && cd src
# text.txt: lines that repeat with small changes (literals and short matches).
# mixed.bin: a random block, 30,000 bytes of text, the block again (33,000 bytes back:
# past ARJ's 26,624-byte and lh6's 32 KiB window, inside lh7's), more text, the block again.
python3 - <<'PY'
import random
random.seed(20010203)
text = ''.join('%05d the quick brown fox jumps over the lazy dog, needle %d\n' % (i * 7919 % 100000, i % 13)
               for i in range(400)).encode()
open('text.txt', 'wb').write(text)
block = bytes(random.getrandbits(8) for _ in range(3000))
words = [b'alpha', b'beta', b'gamma', b'delta', b'needle', b'\x00\xff\x01', b'\r\n']
def prose(n):
    out = bytearray()
    while len(out) < n:
        out += random.choice(words) + b' '
    return bytes(out[:n])
open('mixed.bin', 'wb').write(block + prose(30000) + block + prose(2000) + block)
PY
touch -d "$T" text.txt mixed.bin

rm -f "$OUT"/*.lzh "$OUT"/*.arj "$OUT"/*.zoo
jlha az "$OUT/lh0.lzh" text.txt </dev/null >/dev/null
for m in 5 6 7; do jlha ao$m "$OUT/lh$m.lzh" text.txt mixed.bin </dev/null >/dev/null; done
for m in lh1 lh3 lh4 lz5 lzs; do java -cp "$JAR:.." MkLzh "$OUT/$m.lzh" -$m- text.txt mixed.bin; done
java -cp "$JAR:.." MkLzh "$OUT/lz4.lzh" =-lz4- text.txt
# jlha counts the uses of lh2's lone first position code, which LHa and XADMaster do not:
# only a member whose first match comes after 64 bytes reads the same in all of them.
java -cp "$JAR:.." MkLzh "$OUT/lh2.lzh" -lh2- mixed.bin
for m in 1 2 3 4; do arj a -y -i -m$m "$OUT/arj_m$m.arj" text.txt mixed.bin </dev/null >/dev/null; done
cp text.txt mixed.bin "$OUT"/

# Made elsewhere by the real DOS-era tools: LICENSE (11,357 bytes) in ARJ methods 1-4 and
# stored, and ZOO method 2.
for f in arj-method1.arj arj-method2.arj arj-method3.arj arj-method4.arj arj-stored.arj zoo-high_per.zoo; do
  cp "$REAL/arc-family/$f" "$OUT/$f"
done
chmod 644 "$OUT"/*.lzh "$OUT"/*.arj "$OUT"/*.zoo "$OUT"/text.txt "$OUT"/mixed.bin
ls -l "$OUT"
