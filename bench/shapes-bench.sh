#!/usr/bin/env bash
# delvix's speed-up from one CPU to all on the two shapes of work that the text tree does not
# show: one big file (the text tree's files one after the other, COPIES times: about 1 GB
# with the default 10), with a common word (`license`) and an absent one, and one ZIP of
# MEMBERS (200,000) tiny stored members; the working tree beside BASE_REF (main) in the same
# runs, both on 1, 2, 4, 8 and all CPUs (taskset -c 0, 0-1, ...). Peak RSS on all CPUs. The
# results (hyperfine's tables) go to bench/out/res-shapes/ and to the screen.
#
#   bash bench/shapes-bench.sh        (as root; about 3 minutes, the first run 1 more)
#
# Environment: BASE_REF (main); COPIES (10); MEMBERS (200000); RUNS (5); WARMUP (1);
# BUILD_DIR (../build-bench); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
base_ref=${BASE_REF:-main}
copies=${COPIES:-10}
members=${MEMBERS:-200000}
runs=${RUNS:-5}
warmup=${WARMUP:-1}
res=out/res-shapes

need_packages "${base_packages[@]}"
new_bin=$(build_tree)
base_bin=$(build_ref "$base_ref")
rm -rf "$res" && mkdir -p "$res"

echo "making the sets" >&2
python3 make_corpus.py --text corpus --zips out/zips >/dev/null
big=out/shapes/one.txt
zip=out/shapes/tiny.zip
mkdir -p out/shapes
if [ ! -s "$big" ] || [ "$(cat "$big.stamp" 2>/dev/null)" != "$copies" ]; then
  find corpus -type f | sort >out/shapes/list
  for _ in $(seq "$copies"); do xargs cat <out/shapes/list; done >"$big"
  echo "$copies" >"$big.stamp"
fi
if [ ! -s "$zip" ] || [ "$(cat "$zip.stamp" 2>/dev/null)" != "$members" ]; then
  python3 - "$zip" "$members" <<'EOF'
import random, sys, zipfile
random.seed(3)
words = ["the", "license", "hay", "stack", "fox", "lorem"]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(int(sys.argv[2])):
        text = " ".join(random.choice(words) for _ in range(random.randint(3, 30))) + "\n"
        z.writestr("D%04d/F%07d.TXT" % (i // 1000, i), text)
EOF
  echo "$members" >"$zip.stamp"
fi

cpus=$(nproc)
lists=()
for s in 1 2 4 8; do [ "$s" -lt "$cpus" ] && lists+=("$([ "$s" = 1 ] && echo 0 || echo "0-$((s - 1))")"); done
lists+=("0-$((cpus - 1))")

for set in "license $big" "zqxwvy $big" "license $zip"; do
  name=$(echo "$set" | tr ' /.' '___')
  cmds=()
  for l in "${lists[@]}"; do
    cmds+=("taskset -c $l $new_bin/delvix $set" "taskset -c $l $base_bin/delvix $set")
  done
  hf "$name" "$runs" "$warmup" "${cmds[@]}"
  cat "$res/$name.log"
  echo "peak RSS on all CPUs: $(peak_rss "$new_bin/delvix" $set) KB (base $(peak_rss "$base_bin/delvix" $set) KB)"
done
