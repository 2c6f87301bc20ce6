#!/usr/bin/env bash
# delvix -f grep beside its report and beside rg's and ugrep's default output, on the text
# tree, on one CPU and on all CPUs, in the same runs. Before timing, the lines of -f grep
# must be as many as the report's found lines. The table goes to bench/out/forms-table.md.
#
#   bash bench/forms-bench.sh        (as root; about 2 minutes)
#
# Environment: ROUNDS (3) of RUNS (10) runs, medians over all; WARMUP (2); ONE_CPU (0);
# BUILD_DIR (../build-bench); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
rounds=${ROUNDS:-3}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
res=out/res-forms

need_packages "${base_packages[@]}" rg ripgrep ugrep ugrep
bin=$(build_tree)
rm -rf "$res" && mkdir -p "$res"
python3 make_corpus.py --text corpus --zips out/zips
tree_mb=$(du -sm --apparent-size corpus | cut -f1)
files=$(find corpus -type f | wc -l)

found=$("$bin/delvix" "$word" "corpus/*.*+" | grep -a '^Expressions found:' | tr -dc 0-9)
lines=$("$bin/delvix" -f grep "$word" "corpus/*.*+" | wc -l)
if [ "$found" != "$lines" ]; then
  echo "the report found $found lines, -f grep wrote $lines" >&2
  exit 1
fi

pin="taskset -c $one_cpu"
for round in $(seq "$rounds"); do
  hf "one.$round" "$runs" "$warmup" \
    -n report "$pin $bin/delvix $word corpus/*.*+" \
    -n grep "$pin $bin/delvix -f grep $word corpus/*.*+" \
    -n rg "rg -j1 -i -F $word corpus" \
    -n ugrep "ugrep -J1 -r -a -i -F $word corpus"
  hf "all.$round" "$runs" "$warmup" \
    -n report "$bin/delvix $word corpus/*.*+" \
    -n grep "$bin/delvix -f grep $word corpus/*.*+" \
    -n rg "rg -i -F $word corpus" \
    -n ugrep "ugrep -r -a -i -F $word corpus"
done

python3 - "$res" "$(describe_tree)" "$tree_mb" "$files" "$(nproc)" "$found" <<'PY' | tee out/forms-table.md
import glob, json, statistics, sys
res, tree, mb, files, cpus, found = sys.argv[1:7]
def median(kind, name):
    times = []
    for f in glob.glob(f"{res}/{kind}.*.json"):
        times += [r for r in json.load(open(f))["results"] if r["command"] == name][0]["times"]
    return statistics.median(times) * 1000
print(f"Text tree: {files} files, {mb} MB, `license` ({found} lines); delvix {tree}. Medians; in brackets over the report.\n")
print("| CPUs | delvix (report) | delvix -f grep | rg | ugrep |")
print("|---|---|---|---|---|")
for kind, label in (("one", "1"), ("all", cpus)):
    r = median(kind, "report")
    cells = [f"{median(kind, n):.1f} ms ({median(kind, n) / r:.2f})" for n in ("grep", "rg", "ugrep")]
    print(f"| {label} | {r:.1f} ms | " + " | ".join(cells) + " |")
PY
