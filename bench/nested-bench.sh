#!/usr/bin/env bash
# Archives inside archives: `delvix -z 3` beside `ugrep -z --zmax=3` on a collection that both
# read (ZIPs holding ZIPs, and .tar.gz files of ZIPs), about 100 MB of text once unpacked, on one
# CPU (taskset -c 0) and on all. The collection is made once into bench/out/nested-set.
#
#   bash bench/nested-bench.sh        -> bench/out/nested-table.md
#
# Environment: RUNS (5) runs of each command, the median kept; BUILD_DIR (../build-release, a
# Release build of the working tree).
set -euo pipefail
cd "$(dirname "$0")"
runs=${RUNS:-5}
build=${BUILD_DIR:-../build-release}
delvix=$build/delvix
[ -x "$delvix" ] || { echo "no $delvix: cmake -S .. -B $build -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >&2; exit 1; }
command -v ugrep >/dev/null || { echo "ugrep is needed (apt-get install ugrep)" >&2; exit 1; }
mkdir -p out
set_dir=out/nested-set
if [ ! -d "$set_dir" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 - "$work" <<'PY'
import os, random, sys
random.seed(11)
words = 'the a license of copyright needle software program file data system user text'.split()
root = sys.argv[1]
for outer in range(40):
    for inner in range(5):
        d = os.path.join(root, f'o{outer:02d}', f'i{inner}')
        os.makedirs(d, exist_ok=True)
        for f in range(5):
            lines = (' '.join(random.choice(words) for _ in range(random.randint(4, 12))) for _ in range(1400))
            with open(os.path.join(d, f'f{f}.txt'), 'w') as out:
                out.write('\n'.join(lines) + '\n')
PY
  mkdir -p "$set_dir"
  for o in "$work"/o*; do
    name=$(basename "$o")
    for i in "$o"/i*; do (cd "$i" && zip -q -9 "../$(basename "$i").zip" ./*.txt); done
    if [ "${name#o}" -lt 30 ]; then
      (cd "$o" && zip -q -0 "$OLDPWD/$set_dir/$name.zip" i*.zip)
    else
      (cd "$o" && tar -czf "$OLDPWD/$set_dir/$name.tar.gz" i*.zip)
    fi
  done
fi
unpacked=$(python3 - "$set_dir" <<'PY'
import sys, zipfile, tarfile, io, os
total = 0
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    inners = []
    if name.endswith('.zip'):
        z = zipfile.ZipFile(path); inners = [z.read(n) for n in z.namelist()]
    else:
        t = tarfile.open(path); inners = [t.extractfile(m).read() for m in t.getmembers() if m.isfile()]
    for b in inners:
        z = zipfile.ZipFile(io.BytesIO(b)); total += sum(i.file_size for i in z.infolist())
print(total)
PY
)

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_it() {  # time_it COMMAND...: the median of $runs wall-clock seconds
  for _ in $(seq "$runs"); do
    local t0 t1
    # Through a pipe: a tool may skip the search when its output is /dev/null.
    t0=$(date +%s.%N); { "$@" 2>/dev/null || true; } | cat >/dev/null; t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc
  done | median
}
cd "$set_dir"
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
d_found=$("$OLDPWD/$delvix" -z 3 license '*.*' 2>/dev/null | grep -c '^  ' || true)
u_found=$(ugrep -z --zmax=3 -i -F -c license . 2>/dev/null | awk -F: '{s+=$NF} END {print s}')
d1=$(time_it taskset -c "$cpu" "$OLDPWD/$delvix" -z 3 license '*.*')
u1=$(time_it taskset -c "$cpu" ugrep -z --zmax=3 -J1 -i -F license .)
dn=$(time_it "$OLDPWD/$delvix" -z 3 license '*.*')
un=$(time_it ugrep -z --zmax=3 -i -F license .)
cd "$OLDPWD"
{
  echo "Collection: $(ls "$set_dir" | wc -l) files (30 stored ZIPs and 10 .tar.gz, each of 5 ZIPs of 5 texts), $unpacked bytes unpacked; \`license\`, case ignored; found lines: delvix $d_found, ugrep $u_found. Median of $runs runs, $(nproc) CPUs."
  echo
  echo "| run | delvix -z 3 | ugrep -z --zmax=3 | delvix / ugrep |"
  echo "|---|---|---|---|"
  printf '| one CPU | %.3f s | %.3f s | %.2f |\n' "$d1" "$u1" "$(echo "$d1 / $u1" | bc -l)"
  printf '| all CPUs | %.3f s | %.3f s | %.2f |\n' "$dn" "$un" "$(echo "$dn / $un" | bc -l)"
} > out/nested-table.md
cat out/nested-table.md
