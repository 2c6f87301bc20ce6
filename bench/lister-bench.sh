#!/usr/bin/env bash
# Times fv listing a ZIP of 10,000 members, and delvix searching 200 ZIPs of 20 members,
# beside `unzip -Z1` and `lsar` listing the same files. The table goes to
# bench/out/lister-table.md and to the screen.
#   bash bench/lister-bench.sh      (RUNS and WARMUP change the counts)
set -euo pipefail
cd "$(dirname "$0")"
runs=${RUNS:-10}
warmup=${WARMUP:-2}
build_dir=${BUILD_DIR:-../build-bench}

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need hyperfine hyperfine
need zip zip
need unzip unzip
need lsar unar
need python3 python3
need cmake cmake
need g++ g++
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y "${missing[@]}"
fi

cmake -S .. -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"${JOBS:-8}" --target delvix fv >/dev/null
bin=$(cd "$build_dir" && pwd)

mkdir -p out out/tmp
python3 make_corpus.py --text corpus --zips out/zips >/dev/null

# 10,000 small members in 100 directories, made once with zip.
if [ ! -f out/big.zip ]; then
  rm -rf out/big-src && mkdir -p out/big-src
  python3 - out/big-src <<'PY'
import os, random, sys
random.seed(10000)
root = sys.argv[1]
words = "archive member needle text old software collection disk".split()
for d in range(100):
    os.makedirs(os.path.join(root, "dir%02d" % d), exist_ok=True)
    for f in range(100):
        with open(os.path.join(root, "dir%02d" % d, "file%03d.txt" % f), "w") as out:
            out.write(" ".join(random.choice(words) for _ in range(20)) + "\n")
PY
  (cd out/big-src && zip -q -r -X ../big.zip .)
  rm -rf out/big-src
fi

zips=$(ls out/zips/*.zip | wc -l)
time_cmds() {  # name, then commands
  local name=$1
  shift
  hyperfine --warmup "$warmup" --runs "$runs" --output=pipe --style basic \
    --export-json "out/$name.json" "$@" >"out/$name.log"
}
time_cmds list-big -N "$bin/fv out/big.zip" "unzip -Z1 out/big.zip" "lsar out/big.zip"
time_cmds list-zips "for f in out/zips/*.zip; do $bin/fv \$f; done" \
  "for f in out/zips/*.zip; do unzip -Z1 \$f; done" "for f in out/zips/*.zip; do lsar \$f; done"
time_cmds search-zips "$bin/delvix license 'out/zips/*.zip' out/tmp"

median() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']; print('%.1f' % (sorted(r[int(sys.argv[2])]['times'])[len(r[int(sys.argv[2])]['times'])//2]*1000))" "$1" "$2"; }
{
  echo "| what | fv / delvix | unzip -Z1 | lsar |"
  echo "|---|---|---|---|"
  echo "| list one ZIP of 10,000 members | $(median out/list-big.json 0) ms | $(median out/list-big.json 1) ms | $(median out/list-big.json 2) ms |"
  echo "| list $zips ZIPs of 20 members | $(median out/list-zips.json 0) ms | $(median out/list-zips.json 1) ms | $(median out/list-zips.json 2) ms |"
  echo "| delvix searches those $zips ZIPs (every member extracted by unzip and searched) | $(median out/search-zips.json 0) ms | | |"
} | tee out/lister-table.md
