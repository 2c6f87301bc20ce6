#!/bin/bash
# Rebuilds the lister's fixture archives with the real creating tools.
# Usage: tests/lister_fixtures/make_fixtures.sh [OUTDIR]   (default: this directory)
# Needs: zip, 7z, arc, arj, jlha (jlha-utils), python3, and /work/shared/tools for the
# formats no Debian tool creates (old ZIP methods, ZOO).
set -eu
HERE=$(dirname "$(realpath "$0")")
OUT=$(realpath -m "${1:-$HERE}")
TOOLS=${SHARED_TOOLS:-/work/shared/tools}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"
T='2001-02-03 04:05:06'

cd "$WORK" && mkdir src && cd src
printf 'Hello world\nthe NEEDLE is here\nlast line\n' > hello.txt
printf 'line one\nline two has needle\nno newline at end' > nonl.txt
python3 -c "
lines=['%03d the quick brown fox jumps over the lazy dog needle\n'%(i%9) for i in range(40)]
open('fox.txt','w').write(''.join(lines))"
printf 'UPPER CASE NAME\nneedle\n' > UPPER.TXT
printf 'name with space\nneedle\n' > 'with space.txt'
cp 'with space.txt' 'sp ce.txt'
printf 'dash name\n' > ./-dash.txt
mkdir -p sub a/b
printf 'in sub\nneedle\n' > sub/inner.txt
printf 'nested c\nneedle in c\n' > a/b/c.txt
find . -exec touch -h -d "$T" {} +

# ZIP
rm -f "$OUT"/*.zip
zip -q -X nested.zip hello.txt fox.txt 'with space.txt' -- -dash.txt sub/inner.txt a/b/c.txt UPPER.TXT
zip -q -X -Z bzip2 bzip2.zip fox.txt
zip -q -X -P secret encrypted.zip hello.txt
for m in Deflate64 LZMA PPMd; do 7z a -bso0 -bsp0 -tzip -mm=$m 7z_$m.zip fox.txt; done
python3 "$TOOLS/gen_oldzip.py" old_methods.zip 1:hello.txt:SHRUNK.TXT 2:hello.txt:REDUCED.TXT 6:hello.txt:IMPLODED.TXT
python3 - streamed.zip <<'PY'
import sys, zipfile
class Pipe:                      # not seekable: zipfile writes data descriptors (flag bit 3)
    def __init__(self, f): self.f = f; self.n = 0
    def write(self, b): self.n += len(b); return self.f.write(b)
    def tell(self): return self.n
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('hello.txt', 'fox.txt', 'a/b/c.txt'):
        z.write(name)
PY
mv *.zip "$OUT"/

# ARC and PAK (arc stores basenames only, 8.3 names)
rm -f "$OUT"/*.arc "$OUT"/*.pak
timeout 20 arc a small.arc hello.txt fox.txt 'sp ce.txt' UPPER.TXT -dash.txt </dev/null >/dev/null
timeout 20 arc aq squash.arc hello.txt fox.txt </dev/null >/dev/null
python3 - small.arc <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read()); i = d.find(b'\x1a\x02hello.txt')
for m in (10, 11):                # PAK-only methods on a stored member
    e = bytearray(d); e[i + 1] = m; open('pak_m%d.pak' % m, 'wb').write(e)
open('pak_trailer.pak', 'wb').write(d + b'\xfe\x00')   # the end PAK 1.5 and later write
PY
mv *.arc *.pak "$OUT"/

# LZH (jlha: header level 2 unless told, -lhd- entries for directories)
rm -f "$OUT"/*.lzh
jlha a nested.lzh hello.txt fox.txt 'with space.txt' -dash.txt sub/inner.txt a/b/c.txt UPPER.TXT </dev/null >/dev/null
for lv in 0 1; do jlha a$lv level$lv.lzh hello.txt fox.txt a/b/c.txt </dev/null >/dev/null; done
for m in 6 7; do jlha ao$m lh$m.lzh fox.txt </dev/null >/dev/null; done
jlha a dirs.lzh sub a </dev/null >/dev/null
mv *.lzh "$OUT"/

# ZOO (no creator in Debian 12)
rm -f "$OUT"/*.zoo
LH5_SOURCE="$OUT/level0.lzh" python3 "$TOOLS/gen_zoo.py" nested.zoo 0:hello.txt:hello.txt 2:fox.txt:fox.txt \
    '0:with space.txt:with space.txt' 0:sub/inner.txt:sub/inner.txt 1:a/b/c.txt:a/b/c.txt
python3 "$TOOLS/gen_zoo.py" misc.zoo 0:hello.txt:hello.txt:short 0:nonl.txt:nonl.txt:deleted 0:UPPER.TXT:UPPER.TXT:short
mv *.zoo "$OUT"/

# ARJ
rm -f "$OUT"/*.arj
arj a -y -i nested.arj hello.txt fox.txt 'with space.txt' sub/inner.txt a/b/c.txt -- -dash.txt </dev/null >/dev/null
for m in 0 2 3 4; do arj a -y -i -m$m m$m.arj fox.txt </dev/null >/dev/null; done
arj a -y -i -gsecret encrypted.arj hello.txt </dev/null >/dev/null
arj a -y -i -r -a1 dirs.arj 'sub/*' 'a/*' </dev/null >/dev/null
mv *.arj "$OUT"/
ls -l "$OUT"
