#!/usr/bin/env bash
# Archives inside archives: `delvix -z 3` beside Debian's `ugrep -z --zmax=3` on a collection of
# about 100 MB of text once unpacked (make_nested_set.py: stored ZIPs of deflated ZIPs, stored
# ZIPs of ARJ and LZH archives, a .tar.gz of the ZIPs of ZIPs and an ISO 9660 image of all the
# ZIPs), on one CPU and on all CPUs, in the same runs. One row times what both tools read (the
# ZIPs of ZIPs and the .tar.gz); ugrep reads neither ARJ, LZH nor ISO 9660, so delvix alone
# searches the whole collection in another. Before timing, both tools' found lines must be the
# same lines, and delvix's count on the whole collection the set maker's.
#
#   bash bench/nested-bench.sh        (as root; about 2 minutes, the first run 1 more)
#                                     -> bench/out/nested-table.md
#
# Environment: ROUNDS (3) of RUNS (10) runs, medians over all; WARMUP (2); ONE_CPU (0);
# BUILD_DIR (../build-bench); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
rounds=${ROUNDS:-3}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
res=$PWD/out/res-nested
set_dir=out/nested-coll

need_packages "${base_packages[@]}" ugrep ugrep arj arj jlha jlha-utils genisoimage genisoimage tar tar gzip gzip
bin=$(build_tree)
rm -rf "$res" && mkdir -p "$res"
python3 make_nested_set.py --out "$set_dir" --word "$word"
facts=$(cat "$set_dir.facts")
fact() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$facts"; }

# The same found lines, one for one: delvix's report lines beside ugrep's lines without names.
(cd "$set_dir/both" && "$bin/delvix" -z 3 "$word" '*.*+' 2>/dev/null | sed -n 's/^  //p' | sort >"$tmp/nested.delvix")
(cd "$set_dir/both" && ugrep -z --zmax=3 -r -h -i -F "$word" . 2>/dev/null | sort >"$tmp/nested.ugrep")
if ! cmp -s "$tmp/nested.delvix" "$tmp/nested.ugrep"; then
  echo "delvix and ugrep found different lines in $set_dir/both:" >&2
  diff "$tmp/nested.delvix" "$tmp/nested.ugrep" | head -20 >&2
  exit 1
fi
both_found=$(wc -l <"$tmp/nested.delvix")
all_found=$(cd "$set_dir" && "$bin/delvix" -z 3 "$word" '*.*+' 2>/dev/null | grep -a '^Expressions found:' | tr -dc 0-9)
if [ "$both_found" != "$(fact both_found)" ] || [ "$all_found" != "$(fact all_found)" ]; then
  echo "found lines: both $both_found (the set maker counted $(fact both_found)), all $all_found ($(fact all_found))" >&2
  exit 1
fi
rss_kb=$(cd "$set_dir" && peak_rss "$bin/delvix" -z 3 "$word" '*.*+')
load=$(cut -d' ' -f1-3 /proc/loadavg)

pin="taskset -c $one_cpu"
for round in $(seq "$rounds"); do
  (cd "$set_dir/both" &&
    hf "both-one.$round" "$runs" "$warmup" \
      -n delvix "$pin $bin/delvix -z 3 $word *.*+" \
      -n ugrep "$pin ugrep -z --zmax=3 -J1 -r -i -F $word ." &&
    hf "both-all.$round" "$runs" "$warmup" \
      -n delvix "$bin/delvix -z 3 $word *.*+" \
      -n ugrep "ugrep -z --zmax=3 -r -i -F $word .")
  (cd "$set_dir" &&
    hf "all.$round" "$runs" "$warmup" \
      -n one "$pin $bin/delvix -z 3 $word *.*+" \
      -n all "$bin/delvix -z 3 $word *.*+")
done
load="$load, after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$res" "$(describe_tree)" "$(nproc)" "$load" "$rss_kb" "$both_found" "$all_found" \
  "$(fact both_bytes)" "$(fact all_bytes)" "$(versions ugrep | cut -d' ' -f2)" <<'PY' | tee out/nested-table.md
import glob, json, statistics, sys
res, tree, cpus, load, rss, both_found, all_found, both_bytes, all_bytes, ugrep = sys.argv[1:11]
def median(kind, name):
    times = []
    for f in glob.glob(f"{res}/{kind}.*.json"):
        times += [r for r in json.load(open(f))["results"] if r["command"] == name][0]["times"]
    return statistics.median(times) * 1000
print(f"delvix {tree} (Release) beside ugrep {ugrep}, `license`, case ignored, output to a pipe; medians of"
      f" hyperfine runs; {cpus} CPUs, load average {load}. Both tools found the same {int(both_found):,} lines"
      f" in what both read; delvix {int(all_found):,} in the whole collection (the set maker's count),"
      f" peak RSS {int(rss) / 1024:.1f} MB.\n")
print("| set | CPUs | delvix -z 3 | ugrep -z --zmax=3 | delvix / ugrep |")
print("|---|---|---|---|---|")
for kind, label in (("both-one", "1"), ("both-all", cpus)):
    d, u = median(kind, "delvix"), median(kind, "ugrep")
    print(f"| what both read: ZIPs of ZIPs and their .tar.gz, {int(both_bytes) / 1e6:.1f} MB | {label} |"
          f" {d:.1f} ms | {u:.1f} ms | {d / u:.2f} |")
for name, label in (("one", "1"), ("all", cpus)):
    print(f"| the whole collection (also ZIPs of ARJ and LZH, the ISO image), {int(all_bytes) / 1e6:.1f} MB |"
          f" {label} | {median('all', name):.1f} ms | | |")
PY
