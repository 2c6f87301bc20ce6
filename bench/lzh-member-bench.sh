#!/usr/bin/env bash
# Times `fv -p` on one large text member of LZH (-lh5-, -lh6-, -lh7-, made by jlha) and ARJ
# (method 1, made by arj) beside the other readers of that method on this machine: 7z, bsdtar,
# unar, arj and jlha, each on one CPU (taskset). Every command's output is first compared with
# the member's text; a reader that gives other bytes is left out of its row (bsdtar has no ARJ;
# arj p and jlha p print banners with the member, so they are timed but marked). arj reads
# only ARJ and jlha only LZH.
#   bash bench/lzh-member-bench.sh     (SIZE_MB: the text's size, default 60; RUNS, default 7;
#                                       ONE_CPU, default 3; JOBS: build jobs, default 6)
# Installs what it lacks (as root).
set -euo pipefail
cd "$(dirname "$0")"
export TZ=UTC LC_ALL=C
size_mb=${SIZE_MB:-60}
runs=${RUNS:-7}
cpu=${ONE_CPU:-3}
build_dir=${BUILD_DIR:-../build-bench}
bash ../scripts/install-deps.sh --fixtures  # the builds, the archivers, and jlha and arj to make the members
command -v hyperfine >/dev/null || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y hyperfine; }
cmake -S .. -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"${JOBS:-6}" --target fv >/dev/null
fv=$(cd "$build_dir" && pwd)/fv
mkdir -p out
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text: the machine's own documentation in a fixed order, every pass over it with other
# numbers on every fifth line, up to the size.
python3 - "$work/big.txt" "$size_mb" <<'PY'
import gzip, os, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
docs = []
for d, dirs, files in os.walk("/usr/share/doc"):
    dirs.sort()
    for f in sorted(files):
        p = os.path.join(d, f)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        try:
            data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
        except OSError:
            continue
        if data and b"\0" not in data:
            docs.append(data)
lines = b"".join(docs).split(b"\n")
out = bytearray()
n = 0
while len(out) < size:
    out += b"pass %d\n" % n
    out += b"\n".join(l + (b" %d" % (n * 7 + k % 13) if k % 5 == 0 else b"") for k, l in enumerate(lines))
    n += 1
open(path, "wb").write(bytes(out[:size]))
PY
cd "$work"
jlha ao5 lh5.lzh big.txt >/dev/null
jlha ao6 lh6.lzh big.txt >/dev/null
jlha ao7 lh7.lzh big.txt >/dev/null
arj a -y -i -m1 arj1.arj big.txt >/dev/null

table=$OLDPWD/out/lzh-members.md
{
  echo "One member of $(stat -c %s big.txt) bytes of text, \`taskset -c $cpu\`, mean of $runs hyperfine runs (in brackets: over fv)."
  echo
  echo "| member | packed | fv -p | 7z e -so | bsdtar -xOf | unar -o - | arj p | jlha p |"
  echo "|---|---|---|---|---|---|---|---|"
} >"$table"
for archive in lh5.lzh lh6.lzh lh7.lzh arj1.arj; do
  cmds=("$fv -p $archive big.txt" "7z e -so $archive" "bsdtar -xOf $archive" "unar -q -o - $archive")
  case $archive in
    *.arj) cmds+=("arj p -y $archive" "") ;;
    *) cmds+=("" "jlha p $archive big.txt") ;;
  esac
  row="| ${archive%.*} | $(stat -c %s "$archive") |"
  fv_ms=
  for i in "${!cmds[@]}"; do
    cmd=${cmds[$i]}
    [ -z "$cmd" ] && { row="$row |"; continue; }
    exact=yes
    # shellcheck disable=SC2086
    if ! timeout 120 $cmd 2>/dev/null | cmp -s - big.txt; then
      exact=no
      case $cmd in arj*|jlha*) ;; *) row="$row - |"; continue ;; esac
    fi
    hyperfine -N -w 1 -r "$runs" --export-json run.json "taskset -c $cpu $cmd" >/dev/null 2>&1 || {
      row="$row failed |"
      continue
    }
    ms=$(python3 -c 'import json; print("%.0f" % (json.load(open("run.json"))["results"][0]["mean"] * 1000))')
    [ -z "$fv_ms" ] && fv_ms=$ms
    ratio=$(python3 -c "print('%.2f' % ($ms / $fv_ms))")
    note=
    [ "$exact" = no ] && note=' (with its banner)'
    row="$row $ms ms ($ratio)$note |"
  done
  echo "$row" >>"$table"
done
cat "$table"
