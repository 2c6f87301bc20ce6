#!/usr/bin/env bash
# Archive search, delvix decoding every member in process, against its peers and against the
# delvix that ran an archiver per member (a3d2a15).
#
#   bash bench/archive-bench.sh [zip] [formats]      (as root; both parts when none is named)
#
#   zip      -> bench/out/zip-table.md. The 200 ZIPs of 20 members of make_corpus.py: delvix on
#            one CPU (taskset -c 0) beside `ugrep -z -J1` on the same CPU, a loop of
#            `unzip -p | grep` per member, and a3d2a15; where delvix's time goes (the same
#            members in one ZIP, fv -t, their bytes as one text file); the cost of a member
#            (20,000 tiny members, stored and deflated, beside their bytes as one file); peak
#            RSS on the set and on one member of 5 GiB of zeros streamed into zip (made once,
#            about 40 s, and kept in bench/out/huge: the ZIP is 5 MB).
#   formats  -> bench/out/formats-table.md. 100 archives of 20 text members per format, made
#            by the real tools (make_format_sets.py: arc, arj, jlha; ZOO and PAK have no
#            creator, see there): delvix on one CPU and on all, the Debian archiver unpacking
#            every archive into a directory (alone, and followed by grep -r), and a3d2a15.
#            About 8 minutes, the first run about 2 more (sets and builds).
#
# Every peer searches the same files for `license`, ASCII case ignored, a fixed string; the
# table's check compares each tool's count of matching lines with count_lines.py's.
# Environment: OLD_REF (a3d2a15); ROUNDS (3, formats 2) of RUNS (10, formats 5) runs of each
# fast command, medians over all; SLOW_RUNS (3, formats 2) runs of the slow ones (the loop,
# a3d2a15); WARMUP (2); HUGE_BYTES (5368709120, 0 for none); ONE_CPU (0); BUILD_DIR
# (../build-bench, the working tree's Release build); JOBS (8).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
old_ref=${OLD_REF:-a3d2a15}
warmup=${WARMUP:-2}
huge_bytes=${HUGE_BYTES:-5368709120}
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(zip formats)
for p in "${parts[@]}"; do
  case $p in zip|formats) ;; *) sed -n '2,30p' "$0" >&2; exit 2 ;; esac
done
has_part() { [[ " ${parts[*]} " == *" $1 "* ]]; }

pkgs=("${base_packages[@]}" ugrep ugrep grep grep zipnote zip)
# the archivers a3d2a15 runs, and the ones the formats part makes and unpacks with
pkgs+=(nomarch nomarch bsdtar libarchive-tools unar unar 7z p7zip-full)
has_part formats && pkgs+=(arc arc arj arj jlha jlha-utils lhasa lhasa)
need_packages "${pkgs[@]}"

new_bin=$(build_tree)
old_bin=$(build_ref "$old_ref")
pin="taskset -c $one_cpu"
common_facts() {
  printf 'new\t%s\nold\t%s\nrounds\t%s\nruns\t%s\nslow_runs\t%s\none_cpu\t%s\ncpus\t%s\n' \
    "$(describe_tree)" "$(describe_ref "$old_ref")" "$rounds" "$runs" "$slow_runs" "$one_cpu" "$(nproc)"
}
# "tool lines" lines of a check, delvix's from its summary, the others' from their output
check_line() { printf 'check\t%s\t%s\n' "$1" "$2"; }

# --- A: ZIP ---------------------------------------------------------------------------
if has_part zip; then
  res=out/res-zip
  rounds=${ROUNDS:-3} runs=${RUNS:-10} slow_runs=${SLOW_RUNS:-3}
  rm -rf "$res" && mkdir -p "$res"
  echo "making the ZIP sets" >&2
  python3 make_corpus.py --text corpus --zips out/zips
  python3 make_member_zips.py joined out/zips out/joined
  python3 make_member_zips.py tiny 20000 out/tiny
  big=out/huge/zeros.zip
  if [ "$huge_bytes" != 0 ]; then
    mkdir -p out/huge
    [ -f "$big.stamp" ] || echo "making a ZIP of one member of $huge_bytes zero bytes (once)" >&2
    python3 make_member_zips.py huge "$huge_bytes" "$big"
  fi
  d1="$pin $new_bin/delvix $word"
  for round in $(seq "$rounds"); do
    hf "zip-fast.$round" "$runs" "$warmup" \
      -n delvix "$d1 'out/zips/*.*' $tmp/" \
      -n ugrep "$pin ugrep -z -J1 -r -a -i -F $word out/zips" \
      -n joined "$d1 out/joined/all-members.zip $tmp/" \
      -n joined-fvt "$pin $new_bin/fv -t out/joined/all-members.zip" \
      -n joined-text "$d1 out/joined/all-members.txt $tmp/"
    hf "members.$round" "$runs" "$warmup" \
      -n delvix-stored "$d1 out/tiny/tiny-stored.zip $tmp/" \
      -n delvix-deflated "$d1 out/tiny/tiny-deflated.zip $tmp/" \
      -n delvix-text "$d1 out/tiny/tiny-text.txt $tmp/" \
      -n fvt-stored "$pin $new_bin/fv -t out/tiny/tiny-stored.zip" \
      -n fvt-deflated "$pin $new_bin/fv -t out/tiny/tiny-deflated.zip" \
      -n ugrep-deflated "$pin ugrep -z -J1 -a -i -F $word out/tiny/tiny-deflated.zip"
  done
  hf zip-slow "$slow_runs" 0 \
    -n loop "bash peers.sh unzip-grep $word out/zips" \
    -n old "$old_bin/delvix $word 'out/zips/*.*' $tmp/"
  echo "checks and peak RSS" >&2
  {
    common_facts
    printf 'zips\t%s\n' "$(ls out/zips/*.zip | wc -l)"
    printf 'zip_members\t%s\n' "$(for z in out/zips/*.zip; do unzip -Z1 "$z"; done | wc -l)"
    printf 'zip_bytes\t%s\n' "$(wc -c <out/joined/all-members.txt)"
    printf 'zip_packed\t%s\n' "$(cat out/zips/*.zip | wc -c)"
    printf 'tiny_bytes\t%s\n' "$(wc -c <out/tiny/tiny-text.txt)"
    printf 'model_zips\t%s\n' "$(python3 count_lines.py "$word" out/zips/*.zip)"
    printf 'model_tiny\t%s\n' "$(python3 count_lines.py "$word" out/tiny/tiny-stored.zip)"
    printf 'model_tinytext\t%s\n' "$(python3 count_lines.py "$word" out/tiny/tiny-text.txt)"
    printf 'counts_delvix\t%s\n' "$(delvix_counts $d1 'out/zips/*.*' "$tmp/")"
    printf 'counts_old\t%s\n' "$(delvix_counts "$old_bin/delvix" "$word" 'out/zips/*.*' "$tmp/")"
    printf 'counts_joined\t%s\n' "$(delvix_counts $d1 out/joined/all-members.zip "$tmp/")"
    printf 'counts_stored\t%s\n' "$(delvix_counts $d1 out/tiny/tiny-stored.zip "$tmp/")"
    printf 'counts_deflated\t%s\n' "$(delvix_counts $d1 out/tiny/tiny-deflated.zip "$tmp/")"
    printf 'counts_tinytext\t%s\n' "$(delvix_counts $d1 out/tiny/tiny-text.txt "$tmp/")"
    printf 'lines_ugrep\t%s\n' "$(output_lines $pin ugrep -z -J1 -r -a -i -F "$word" out/zips)"
    printf 'lines_loop\t%s\n' "$(output_lines bash peers.sh unzip-grep "$word" out/zips)"
    printf 'lines_ugrep-deflated\t%s\n' "$(output_lines $pin ugrep -z -J1 -a -i -F "$word" out/tiny/tiny-deflated.zip)"
    printf 'rss_delvix\t%s\n' "$(peak_rss $d1 'out/zips/*.*' "$tmp/")"
    printf 'rss_ugrep\t%s\n' "$(peak_rss $pin ugrep -z -J1 -r -a -i -F "$word" out/zips)"
    printf 'rss_old\t%s\n' "$(peak_rss "$old_bin/delvix" "$word" 'out/zips/*.*' "$tmp/")"
    printf 'rss_stored\t%s\n' "$(peak_rss $d1 out/tiny/tiny-stored.zip "$tmp/")"
    printf 'rss_deflated\t%s\n' "$(peak_rss $d1 out/tiny/tiny-deflated.zip "$tmp/")"
    if [ "$huge_bytes" != 0 ]; then
      echo "one run on the 5 GiB member" >&2
      printf 'huge_size\t%s\nhuge_packed\t%s\n' "$huge_bytes" "$(stat -c %s "$big")"
      /usr/bin/time -f "%e %M" -o "$tmp/once" $d1 "$big" "$tmp/" 2>/dev/null >"$tmp/huge-report"
      printf 'huge_run\t%s\n' "$(tail -1 "$tmp/once")"
      printf 'huge_counts\t%s\n' "$(delvix_counts cat "$tmp/huge-report")"
    fi
  } | facts zip
  versions hyperfine ugrep grep unzip zip nomarch unar p7zip-full libarchive-tools >"$res/versions"
  python3 tables.py zip "$res" >out/zip-table.md
  cat out/zip-table.md
fi

# --- B: the other formats -----------------------------------------------------------------
if has_part formats; then
  res=out/res-formats
  rounds=${ROUNDS:-2} runs=${RUNS:-5} slow_runs=${SLOW_RUNS:-2}
  rm -rf "$res" && mkdir -p "$res"
  echo "making the format sets (the first time about 80 s: jlha is Java)" >&2
  python3 make_format_sets.py --out out/sets
  formats=(arc pak arj lzh zoo)
  for round in $(seq "$rounds"); do
    hf "text.$round" "$runs" "$warmup" \
      -n delvix1 "$pin $new_bin/delvix $word 'out/sets/text/*.*+' $tmp/" \
      -n delvix "$new_bin/delvix $word 'out/sets/text/*.*+' $tmp/"
    for f in "${formats[@]}"; do
      hf "$f.$round" "$runs" "$warmup" --prepare "rm -rf $tmp/extract" \
        -n delvix1 "$pin $new_bin/delvix $word 'out/sets/$f/*.*' $tmp/" \
        -n delvix "$new_bin/delvix $word 'out/sets/$f/*.*' $tmp/" \
        -n extract "bash peers.sh extract $f out/sets/$f $tmp/extract" \
        -n extract-grep "bash peers.sh extract-grep $f $word out/sets/$f $tmp/extract"
    done
  done
  for f in "${formats[@]}"; do
    hf "$f-old" "$slow_runs" 0 -n old "$old_bin/delvix $word 'out/sets/$f/*.*' $tmp/"
  done
  echo "checks" >&2
  {
    common_facts
    printf 'model\t%s\n' "$(python3 count_lines.py "$word" out/sets/text)"
    printf 'text_bytes\t%s\n' "$(cat out/sets/text/*/* | wc -c)"
    printf 'counts_text\t%s\n' "$(delvix_counts "$new_bin/delvix" "$word" 'out/sets/text/*.*+' "$tmp/")"
    for f in "${formats[@]}"; do
      printf 'archives_%s\t%s\n' "$f" "$(ls out/sets/$f | wc -l)"
      printf 'packed_%s\t%s\n' "$f" "$(cat out/sets/$f/* | wc -c)"
      printf 'methods_%s\t%s\n' "$f" "$(for a in out/sets/$f/*; do "$new_bin/fv" "$a" | tail -n +4; done |
        awk 'NF >= 5 {n[$4]++} END {for (m in n) print m, n[m]}' | sort | paste -sd, | sed 's/,/, /g')"
      printf 'counts1_%s\t%s\n' "$f" "$(delvix_counts $pin "$new_bin/delvix" "$word" "out/sets/$f/*.*" "$tmp/")"
      printf 'counts_%s\t%s\n' "$f" "$(delvix_counts "$new_bin/delvix" "$word" "out/sets/$f/*.*" "$tmp/")"
      printf 'counts_old_%s\t%s\n' "$f" "$(delvix_counts "$old_bin/delvix" "$word" "out/sets/$f/*.*" "$tmp/")"
      rm -rf "$tmp/extract"
      printf 'lines_grep_%s\t%s\n' "$f" "$(output_lines bash peers.sh extract-grep "$f" "$word" "out/sets/$f" "$tmp/extract")"
      printf 'files_extract_%s\t%s\n' "$f" "$(find "$tmp/extract" -type f | wc -l)"
    done
    rm -rf "$tmp/extract"
  } | facts formats
  versions hyperfine grep nomarch arj lhasa unar arc jlha-utils >"$res/versions"
  python3 tables.py formats "$res" >out/formats-table.md
  cat out/formats-table.md
fi
