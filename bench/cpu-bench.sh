#!/usr/bin/env bash
# delvix on all CPUs, against rg and ugrep with their default threads, against itself on one
# CPU and against 714ec7c (the last single-threaded delvix) on one CPU; its speed-up at 1, 2,
# 4, 8 and all CPUs (taskset -c 0, 0-1, 0-3, 0-7, 0-N); a tree of 100,000 tiny files on one
# CPU beside rg -j1; peak RSS on all CPUs. The sets: the text tree and the 200 ZIPs of
# make_corpus.py, and make_tiny_tree.py's tree. The table goes to bench/out/cpu-table.md.
#
#   bash bench/cpu-bench.sh        (as root; about 2 minutes, the first run about 1 more)
#
# Every tool searches the same files for `license`, ASCII case ignored, a fixed string; the
# table's check compares each tool's count of matching lines with count_lines.py's.
# Environment: OLD_REF (714ec7c); ROUNDS (3) of RUNS (10) runs, medians over all; TINY_RUNS
# (5) runs a round on the tiny files; WARMUP (2); ONE_CPU (0); BUILD_DIR (../build-bench, the
# working tree's Release build); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
old_ref=${OLD_REF:-714ec7c}
rounds=${ROUNDS:-3}
runs=${RUNS:-10}
tiny_runs=${TINY_RUNS:-5}
warmup=${WARMUP:-2}
res=out/res-cpu

need_packages "${base_packages[@]}" rg ripgrep ugrep ugrep
new_bin=$(build_tree)
old_bin=$(build_ref "$old_ref")
rm -rf "$res" && mkdir -p "$res"

echo "making the sets" >&2
python3 make_corpus.py --text corpus --zips out/zips
python3 make_tiny_tree.py out/tinytree 100000

cpus=$(nproc)
sizes=()
for s in 1 2 4 8; do [ "$s" -lt "$cpus" ] && sizes+=("$s"); done
sizes+=("$cpus")
lists=()
for s in "${sizes[@]}"; do lists+=("$([ "$s" = 1 ] && echo 0 || echo "0-$((s - 1))")"); done
pin="taskset -c $one_cpu"

# name, what delvix searches, then the peers as hyperfine arguments
time_set() {
  local name=$1 pattern=$2 i
  shift 2
  local cmds=()
  for i in "${!sizes[@]}"; do
    cmds+=(-n "delvix-${sizes[$i]}" "taskset -c ${lists[$i]} $new_bin/delvix $word '$pattern' $tmp/")
  done
  hf "$name" "$runs" "$warmup" "${cmds[@]}" -n old-1 "$pin $old_bin/delvix $word '$pattern' $tmp/" "$@"
}
for round in $(seq "$rounds"); do
  time_set "text.$round" 'corpus/*.*+' \
    -n rg "rg --no-ignore -i -F $word corpus" \
    -n ugrep "ugrep -r -a -i -F $word corpus"
  time_set "zips.$round" 'out/zips/*.*' \
    -n ugrep "ugrep -z -r -a -i -F $word out/zips"
  hf "tiny.$round" "$tiny_runs" 1 \
    -n delvix-1 "$pin $new_bin/delvix $word 'out/tinytree/*.*+' $tmp/" \
    -n rg-1 "$pin rg --no-ignore -j1 -i -F $word out/tinytree"
done

echo "checks and peak RSS" >&2
found() { delvix_counts "$@" | cut -d' ' -f3; }
all="taskset -c ${lists[-1]}"
{
  printf 'new\t%s\nold\t%s\nrounds\t%s\nruns\t%s\none_cpu\t%s\ncpus\t%s\n' \
    "$(describe_tree)" "$(describe_ref "$old_ref")" "$rounds" "$runs" "$one_cpu" "$cpus"
  printf 'cpu_lists\t%s\ncpu_sizes\t%s\n' "${lists[*]}" "${sizes[*]}"
  printf 'text_files\t%s\ntext_mb\t%s\n' "$(find corpus -type f | wc -l)" "$(du -sm --apparent-size corpus | cut -f1)"
  printf 'zip_mb\t%.1f\n' "$(cat out/zips/*.zip | wc -c | awk '{print $1 / 1e6}')"
  printf 'tiny_files\t%s\n' "$(find out/tinytree -type f | wc -l)"
  printf 'model_text\t%s\n' "$(python3 count_lines.py "$word" corpus)"
  printf 'model_zips\t%s\n' "$(python3 count_lines.py "$word" out/zips/*.zip)"
  printf 'model_tiny\t%s\n' "$(python3 count_lines.py "$word" out/tinytree)"
  for set in text zips; do
    pattern=$([ $set = text ] && echo 'corpus/*.*+' || echo 'out/zips/*.*')
    printf 'found_%s_delvix, one CPU\t%s\n' $set "$(found $pin "$new_bin/delvix" "$word" "$pattern" "$tmp/")"
    printf 'found_%s_delvix, all CPUs\t%s\n' $set "$(found $all "$new_bin/delvix" "$word" "$pattern" "$tmp/")"
    printf 'found_%s_714ec7c\t%s\n' $set "$(found $pin "$old_bin/delvix" "$word" "$pattern" "$tmp/")"
    printf 'rss_%s\t%s\n' $set "$(peak_rss $all "$new_bin/delvix" "$word" "$pattern" "$tmp/")"
  done
  printf 'lines_text_rg\t%s\n' "$(output_lines rg --no-ignore -i -F "$word" corpus)"
  printf 'lines_text_ugrep\t%s\n' "$(output_lines ugrep -r -a -i -F "$word" corpus)"
  printf 'lines_zips_ugrep -z\t%s\n' "$(output_lines ugrep -z -r -a -i -F "$word" out/zips)"
  printf 'found_tiny_delvix\t%s\n' "$(found $pin "$new_bin/delvix" "$word" 'out/tinytree/*.*+' "$tmp/")"
  printf 'lines_tiny_rg -j1\t%s\n' "$(output_lines $pin rg --no-ignore -j1 -i -F "$word" out/tinytree)"
} | facts cpu
versions hyperfine ripgrep ugrep >"$res/versions"
python3 tables.py cpu "$res" >out/cpu-table.md
cat out/cpu-table.md
