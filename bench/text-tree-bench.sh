#!/usr/bin/env bash
# The working tree's delvix beside an older commit's on the text tree, in the same runs:
# a common word, an absent word, two words and a star, on one CPU and on all CPUs. The tree
# is make_corpus.py's text tree linked COPIES times (hard links: the cache holds it once),
# about 1 GB with the default 10. Before timing, both builds must print the same report
# (but for the time it took). The table goes to bench/out/text-tree-table.md.
#
#   bash bench/text-tree-bench.sh        (as root; about 4 minutes, the first run 1 more)
#
# Environment: BASE_REF (main); COPIES (10); ROUNDS (3) of RUNS (5) runs, medians over all;
# WARMUP (1); ONE_CPU (0); BUILD_DIR (../build-bench); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
base_ref=${BASE_REF:-main}
copies=${COPIES:-10}
rounds=${ROUNDS:-3}
runs=${RUNS:-5}
warmup=${WARMUP:-1}
res=out/res-text-tree

need_packages "${base_packages[@]}"
new_bin=$(build_tree)
base_bin=$(build_ref "$base_ref")
rm -rf "$res" && mkdir -p "$res"

echo "making the tree" >&2
python3 make_corpus.py --text corpus --zips out/zips
tree=out/text-tree
if [ "$(find "$tree" -maxdepth 1 -name 'C*' 2>/dev/null | wc -l)" != "$copies" ]; then
  rm -rf "$tree" && mkdir -p "$tree"
  for i in $(seq "$copies"); do cp -al corpus "$tree/C$i"; done
fi
pattern="$tree/*.*+"
tree_mb=$(du -sm --apparent-size -l "$tree" | cut -f1)

labels=("common word" "absent word" "two words" "star pattern")
exprs=("license" "zqxjvbw" "error|warning" "lic*se")
for i in "${!exprs[@]}"; do
  "$new_bin/delvix" "${exprs[$i]}" "$pattern" "$tmp/" | grep -a -v '^Time taken' >"$tmp/report.new" || true
  "$base_bin/delvix" "${exprs[$i]}" "$pattern" "$tmp/" | grep -a -v '^Time taken' >"$tmp/report.base" || true
  if ! cmp -s "$tmp/report.new" "$tmp/report.base"; then
    echo "the reports of '${exprs[$i]}' differ" >&2
    exit 1
  fi
done

pin="taskset -c $one_cpu"
for round in $(seq "$rounds"); do
  for i in "${!exprs[@]}"; do
    e=${exprs[$i]}
    hf "one$i.$round" "$runs" "$warmup" -n new "$pin $new_bin/delvix '$e' '$pattern' $tmp/" \
      -n base "$pin $base_bin/delvix '$e' '$pattern' $tmp/"
    hf "all$i.$round" "$runs" "$warmup" -n new "$new_bin/delvix '$e' '$pattern' $tmp/" \
      -n base "$base_bin/delvix '$e' '$pattern' $tmp/"
  done
done

python3 - "$res" "$(describe_tree)" "$(describe_ref "$base_ref")" "$tree_mb" "$(nproc)" "${labels[@]}" \
  <<'EOF' | tee out/text-tree-table.md
import glob, json, statistics, sys
res, new, base, mb, cpus, labels = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]
def median(kind, i, name):
    times = []
    for f in glob.glob(f"{res}/{kind}{i}.*.json"):
        times += [r for r in json.load(open(f))["results"] if r["command"] == name][0]["times"]
    return statistics.median(times) * 1000
print(f"Text tree of {mb} MB; new: {new}; base: {base}. Medians; in brackets new over base.\n")
print(f"| search | new, 1 CPU | base, 1 CPU | new, {cpus} CPUs | base, {cpus} CPUs |")
print("|---|---|---|---|---|")
for i, label in enumerate(labels):
    n1, b1, na, ba = median("one", i, "new"), median("one", i, "base"), median("all", i, "new"), median("all", i, "base")
    print(f"| {label} | {n1:.1f} ms ({n1 / b1:.3f}) | {b1:.1f} ms | {na:.1f} ms ({na / ba:.3f}) | {ba:.1f} ms |")
EOF
