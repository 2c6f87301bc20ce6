#!/usr/bin/env bash
# Peak RSS of `delvix -z 2` on trees of many nested archives that are each held in memory to
# be listed, on all CPUs and on one, beside an older build (REF, by default the commit before
# the nested archives of all threads shared one bound). Two trees, made here with zip and 7z:
#   held: 60 names (hard links) of one ZIP holding 6 stored ZIPs of 3.9 MiB of text each
#   7z:   30 names (hard links) of one 7z archive of 30 MiB (stored, random bytes), which
#         must be held whole to be read
#   bash bench/nested-memory.sh          REF=commit compares with another build
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
need_packages "${base_packages[@]}" 7z p7zip-full
ref=${REF:-7f215ba}
bin=$(build_tree)
old=$(build_ref "$ref")
dir=out/nested-memory
mkdir -p "$dir"

if [ ! -e "$dir/held/h59.zip" ]; then
  rm -rf "$dir/held" "$dir/work" && mkdir -p "$dir/held" "$dir/work"
  python3 - "$dir/work/inner.txt" <<'PY'
import sys
line = b"an old text in an inner archive, needle or not: %07d\n"
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(line % i for i in range(3900 * 1024 // len(line % 0))))
PY
  (cd "$dir/work" && for i in 1 2 3 4 5 6; do zip -q -0 "in$i.zip" inner.txt; done &&
    zip -q -1 outer.zip in1.zip in2.zip in3.zip in4.zip in5.zip in6.zip)
  for i in $(seq 0 59); do ln "$dir/work/outer.zip" "$dir/held/h$i.zip"; done
fi
if [ ! -e "$dir/7z/s29.dat" ]; then
  rm -rf "$dir/7z" "$dir/work7" && mkdir -p "$dir/7z" "$dir/work7"
  head -c $((30 << 20)) /dev/urandom >"$dir/work7/random.bin"
  printf 'a needle in a 7z\n' >"$dir/work7/note.txt"
  (cd "$dir/work7" && 7z a -mx=0 big.7z random.bin note.txt >/dev/null)
  for i in $(seq 0 29); do ln "$dir/work7/big.7z" "$dir/7z/s$i.dat"; done
fi

cpus=$(nproc)
{
  printf 'Peak RSS of `delvix -z 2 needle` (MB), %s CPUs; %s beside %s\n\n' "$cpus" "$(describe_tree)" "$(describe_ref "$ref")"
  printf '| tree | this build, all CPUs | this build, 1 CPU | %s, all CPUs |\n|---|---|---|---|\n' "$ref"
  for set in held 7z; do
    pattern="$dir/$set/*.*"
    a=$(peak_rss "$bin/delvix" -z 2 needle "$pattern")
    b=$(peak_rss taskset -c "$one_cpu" "$bin/delvix" -z 2 needle "$pattern")
    c=$(peak_rss "$old/delvix" -z 2 needle "$pattern")
    awk -v s="$set" -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "| %s | %.1f | %.1f | %.1f |\n", s, a / 1024, b / 1024, c / 1024 }'
  done
} | tee out/nested-memory.md
