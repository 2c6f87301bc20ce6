#!/usr/bin/env bash
# Decoding one large member: `fv -p` beside every other Debian reader of the same method, and
# delvix on a ZIP of very many empty members.
#
#   bash bench/decode-bench.sh      (as root) -> bench/out/decode-table.md
#
# One archive per method that a Debian tool makes, each holding the same member of 60 MB of
# text (make_method_sets.py, kept in bench/out/methods): ZIP deflate, deflate64, bzip2 (7z and
# zip), LZMA, PPMd, stored; ARC crunched and squashed; ARJ 1-4; LZH lh5, lh6, lh7 (jlha); ZOO
# lh5. Per method one hyperfine run, every command on `taskset -c ONE_CPU`, output to
# /dev/null: `fv -p ARCHIVE member.txt` beside 7z e -so, unzip -p, nomarch -p, arj, jlha (the
# `lha` of jlha-utils, called by its own name), lhasa pq, bsdtar -xOf and unar, as far as each
# reads the format. Each command's output is first compared with the member once: a reader
# that fails or prints other bytes is left out of the row with a note. arj, jlha and unar, when
# what they print is not the member alone, are timed extracting into a folder on tmpfs
# (/dev/shm) instead, and the note says so.
# Then a ZIP of MANY empty members written by Python's zipfile (make_member_zips.py many,
# kept in bench/out/many) searched by delvix on one CPU: median time, peak RSS; with
# MANY_UGREP=1 also one run of `ugrep -z -J1` (43 to 102 s so far), stopped after
# UGREP_TIMEOUT s. About 10 minutes on a busy machine (the sets kept between runs), the first
# run 3.5 more; PPMd takes a third of it.
# Environment: RUNS (3) and WARMUP (1) per hyperfine run; ONE_CPU (0); MANY (2000000);
# MANY_UGREP (0); UGREP_TIMEOUT (300); BUILD_DIR (../build-bench); JOBS (6).
# SETS: a folder holding methods/ and many/ as made before (another tree's bench/out),
# read as they are and never remade. BEFORE: the folder of a build of delvix and fv from
# another commit, timed beside this tree's in the same runs (as "fv-before" and
# "delvix-before"); the table then ends with this tree's time over that one's for every
# method. PEERS=0 times no other reader (with BEFORE, a before-and-after run alone).
set -euo pipefail
cd "$(dirname "$0")"
export JOBS=${JOBS:-6}
source ./lib.sh
runs=${RUNS:-3}
warmup=${WARMUP:-1}
many=${MANY:-2000000}
many_ugrep=${MANY_UGREP:-0}
set_dir=${SETS:-out}
before=${BEFORE:-}
peers=${PEERS:-1}
if [ -n "$before" ]; then before=$(cd "$before" && pwd); fi
ugrep_timeout=${UGREP_TIMEOUT:-300}
hf_output=null
pin="taskset -c $one_cpu"
member=member.txt
scratch=/dev/shm/delvix-bench-decode  # tmpfs: the readers that only write files write here
unset UNZIP UNZIPOPT ARJ_SW            # they change what unzip and arj print

need_packages "${base_packages[@]}" ugrep ugrep 7z p7zip-full nomarch nomarch bsdtar libarchive-tools \
  unar unar lhasa lhasa arc arc arj arj jlha jlha-utils
bash ../scripts/install-deps.sh --fixtures >&2
bin=$(build_tree)
res=out/res-decode
rm -rf "$res" && mkdir -p "$res"
fact() { printf '%s\t%s\n' "$1" "$2" >>"$res/decode.facts"; }

if [ "$set_dir" = out ]; then
  echo "making the method sets (the first time about 2 minutes) and the ZIP of $many members (1 more)" >&2
  python3 make_method_sets.py --out out/methods
  python3 make_member_zips.py many "$many" out/many/many.zip
else
  many=$(sed -n 's/.*count=\([0-9]*\).*/\1/p' "$set_dir/many/many.zip.stamp" 2>/dev/null)
  [ -n "$many" ] || many=$(unzip -Z1 "$set_dir/many/many.zip" | wc -l)
fi

# The readers tried on a format: the general ones on every format, the format's own beside them.
readers_of() {
  [ -z "$before" ] || echo fv-before
  [ "$peers" = 1 ] || return 0
  case $1 in
    zip) echo 7z unzip bsdtar unar ;;
    arc) echo nomarch 7z bsdtar unar ;;
    arj) echo arj 7z bsdtar unar ;;
    lzh) echo lhasa jlha 7z bsdtar unar ;;
    zoo) echo lhasa 7z bsdtar unar ;;
  esac
}

# The ways a reader gives the member of ARCHIVE, in the order they are tried, one a line:
# "out|LABEL|COMMAND" (the member to stdout) or "dir|LABEL|COMMAND" (into $scratch).
forms_of() {
  local a=$2
  case $1 in
    fv) echo "out|fv -p|$bin/fv -p $a $member" ;;
    fv-before) echo "out|fv -p (before)|$before/fv -p $a $member" ;;
    7z) echo "out|7z e -so|7z e -so -spd -bso0 -bsp0 $a $member" ;;
    unzip) echo "out|unzip -p|unzip -p $a $member" ;;
    bsdtar) echo "out|bsdtar -xOf|bsdtar -xOf $a $member" ;;
    nomarch) echo "out|nomarch -p|nomarch -p $a $member" ;;
    lhasa) echo "out|lhasa pq|lhasa pq $a $member" ;;
    arj) echo "out|arj p|arj p -+ -* -p $a $member"; echo "dir|arj e|arj e -+ -y -i $a $scratch/ $member" ;;
    jlha) echo "out|jlha pq|jlha pq $a $member"; echo "dir|jlha e|jlha eqfw=$scratch $a $member" ;;
    unar) echo "out|unar -o -|unar -q -o - $a $member"; echo "dir|unar -o DIR|unar -q -f -D -o $scratch $a $member" ;;
  esac
}

# Runs one form once: quiet when it gives the member's bytes, else says what went wrong and fails.
check_form() {
  local kind=$1 rc=0 got size message
  shift
  rm -rf "$scratch" && mkdir -p "$scratch"
  if [ "$kind" = out ]; then
    "$@" </dev/null >"$tmp/got" 2>"$tmp/err" || rc=$?
    got=$tmp/got
  else
    "$@" </dev/null >"$tmp/said" 2>"$tmp/err" || rc=$?
    [ -s "$tmp/err" ] || mv "$tmp/said" "$tmp/err"  # arj and jlha talk on stdout
    got=$scratch/$member
  fi
  size=$(stat -c %s "$got" 2>/dev/null || echo 0)
  if [ "$rc" = 0 ] && [ "$size" = "$member_size" ] && cmp -s "$got" "$set_dir/methods/$member"; then
    return 0
  fi
  message=$(tr '\r\b\n' '   ' <"$tmp/err" | tr -s ' ' | sed 's/^ //; s/ $//; s/|/\\|/g' | cut -c1-120)
  if [ "$size" = "$member_size" ]; then printf 'the same size, other bytes'
  elif [ "$size" -gt "$member_size" ]; then printf '%d bytes more than the member' $((size - member_size))
  elif [ "$size" -gt 0 ]; then printf '%d bytes fewer than the member' $((member_size - size))
  else printf 'no bytes'; fi
  [ "$rc" = 0 ] || printf ', exit %s' "$rc"
  [ -z "$message" ] || printf ': "%s"' "$message"
  return 1
}

member_size=$(stat -c %s "$set_dir/methods/$member")
mapfile -t sets < <(python3 make_method_sets.py --list)
keys=()
for line in "${sets[@]}"; do
  IFS=$'\t' read -r key archive how <<<"$line"
  keys+=("$key")
  a=$set_dir/methods/$archive
  fact "made_$key" "$how"
  fact "packed_$key" "$(stat -c %s "$a")"
  fact "listed_$key" "$("$bin/fv" "$a" </dev/null | awk -v m="$member" '$1 == m {print $4} $1 == "-" m {sub(/^[^ ]* /, ""); print "`-` " $0}')"
  timed=()
  names=()
  for reader in fv $(readers_of "${key%%-*}"); do
    note=""
    mapfile -t forms < <(forms_of "$reader" "$a")
    for form in "${forms[@]}"; do
      IFS='|' read -r kind label cmd <<<"$form"
      read -ra argv <<<"$cmd"
      if why=$(check_form "$kind" "${argv[@]}"); then
        [ "$kind" = dir ] && note="$note; timed as \`$label\` into a folder on tmpfs"
        timed+=(-n "$reader" "$pin $cmd")
        names+=("$reader")
        fact "form_${key}_$reader" "$label"
        break
      fi
      note="$note; \`$label\`: $why"
    done
    note=${note#; }
    if [ -n "$note" ]; then fact "note_${key}_$reader" "$note"; fi
  done
  fact "timed_$key" "${names[*]}"
  if [ ${#names[@]} -gt 0 ]; then
    hf "m.$key" "$runs" "$warmup" --prepare "rm -f $scratch/$member" "${timed[@]}" </dev/null
  fi
  if [ "${names[0]:-}" = fv ]; then fact "rss_$key" "$(peak_rss $pin "$bin/fv" -p "$a" "$member" </dev/null)"; fi
done
rm -rf "$scratch"

echo "the ZIP of $many empty members" >&2
zip=$set_dir/many/many.zip
/usr/bin/time -f '%e %M' -o "$tmp/once" $pin "$bin/delvix" needle "$zip" >"$tmp/many-report" 2>/dev/null
fact many_once "$(tail -1 "$tmp/once")"
fact many_counts "$(delvix_counts cat "$tmp/many-report")"
if [ -n "$before" ]; then
  hf many "$runs" "$warmup" -n delvix "$pin $bin/delvix needle $zip" -n delvix-before "$pin $before/delvix needle $zip"
else
  hf many "$runs" "$warmup" -n delvix "$pin $bin/delvix needle $zip"
fi
if [ "$many_ugrep" = 1 ]; then
  echo "ugrep on it, once (at most $ugrep_timeout s)" >&2
  rc=0
  timeout "$ugrep_timeout" /usr/bin/time -f '%e %M' -o "$tmp/once" $pin ugrep -z -J1 -a -i -F needle "$zip" \
    >/dev/null 2>&1 || rc=$?
  if [ "$rc" = 124 ]; then fact many_ugrep "stopped after $ugrep_timeout s"
  else fact many_ugrep "$(tail -1 "$tmp/once") $rc"; fi
fi

fact methods "${keys[*]}"
fact member_bytes "$member_size"
fact many "$many"
fact many_bytes "$(stat -c %s "$zip")"
fact new "$(describe_tree)"
fact runs "$runs"
fact warmup "$warmup"
fact one_cpu "$one_cpu"
versions hyperfine p7zip-full unzip zip nomarch arc arj jlha-utils lhasa libarchive-tools unar ugrep >"$res/versions"
python3 tables.py decode "$res" >out/decode-table.md
if [ -n "$before" ]; then
  # This tree beside the build before it, from the same hyperfine runs: medians, and the ratio.
  python3 - "$res" "$before" >>out/decode-table.md <<'PY'
import json, os, statistics, sys
res, before = sys.argv[1], sys.argv[2]
def medians(name):
    with open(os.path.join(res, name + ".json")) as f:
        return {r["command"]: statistics.median(r["times"]) for r in json.load(f)["results"]}
facts = dict(l.rstrip("\n").split("\t", 1) for l in open(os.path.join(res, "decode.facts")))
print("\n### This tree beside %s, in the same runs\n" % before)
print("| set | before | after | after / before |")
print("|---|---|---|---|")
rows = [("m." + k, k, "fv", "fv-before") for k in facts["methods"].split()] + [("many", "many", "delvix", "delvix-before")]
for name, label, new, old in rows:
    try:
        m = medians(name)
    except OSError:
        continue
    if new in m and old in m:
        print("| %s | %.1f ms | %.1f ms | %.3f |" % (label, m[old] * 1e3, m[new] * 1e3, m[new] / m[old]))
    else:
        print("| %s | %s | %s | |" % (label, "fails" if old not in m else "", "fails" if new not in m else ""))
PY
fi
cat out/decode-table.md
