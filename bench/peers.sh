#!/usr/bin/env bash
# What archive-bench.sh times beside delvix, each as one command:
#   peers.sh unzip-grep WORD DIR             every member of every DIR/*.zip printed by
#                                            unzip -p into grep -a -i -F WORD, one pair per member
#   peers.sh extract FORMAT DIR WORK         every archive of DIR unpacked by the format's Debian
#                                            archiver into a directory of its own under WORK:
#                                            nomarch -U (arc, pak), arj x, lhasa x, unar (zoo)
#   peers.sh extract-grep FORMAT WORD DIR WORK   the same, then grep -r -a -i -F WORD over WORK
# The member names of the benchmark sets hold no wildcard characters, so they go to unzip as
# they are listed.
set -uo pipefail

unzip_grep() {
  local word=$1 dir=$2 zip member
  for zip in "$dir"/*.zip; do
    while IFS= read -r member; do
      unzip -p "$zip" "$member" | grep -a -i -F -- "$word"
    done < <(unzip -Z1 "$zip")
  done
  return 0  # grep's 1 for a member without the word is no failure
}

# The loop itself forks nothing but the archiver, so that the time is the archivers'.
extract() {
  local format=$1 dir=$2 work=$3 archive target targets=() here=$PWD
  dir=$(cd "$dir" && pwd)
  for archive in "$dir"/*."$format"; do targets+=("$work/${archive##*/}"); done
  mkdir -p "${targets[@]}" || return 1
  work=$(cd "$work" && pwd)
  for archive in "$dir"/*."$format"; do
    target=$work/${archive##*/}
    case $format in
      arc|pak) cd "$target" && nomarch -U "$archive" >/dev/null ;;
      lzh) lhasa "xqfw=$target" "$archive" ;;
      zoo) unar -q -f -D -o "$target" "$archive" >/dev/null ;;
      arj) arj x -y -i "$archive" "$target/" </dev/null >/dev/null ;;
      *) echo "peers.sh: no archiver for $format" >&2; return 1 ;;
    esac || { echo "peers.sh: $archive: the archiver failed" >&2; return 1; }
  done
  cd "$here"
}

case ${1:-} in
  unzip-grep) unzip_grep "$2" "$3" ;;
  extract) extract "$2" "$3" "$4" ;;
  extract-grep) extract "$2" "$4" "$5" && { grep -r -a -i -F -- "$3" "$5"; [ $? -le 1 ]; } ;;
  *) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac
