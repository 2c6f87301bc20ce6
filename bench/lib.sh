# What the benchmark scripts share: the packages a run needs, the builds, the
# timings and the checks. Sourced from bench/, after `set -euo pipefail`.

export TZ=UTC LC_ALL=C
build_dir=${BUILD_DIR:-../build-bench}
jobs=${JOBS:-8}          # the machine is shared: builds use 8 jobs at most
one_cpu=${ONE_CPU:-0}    # the CPU of every one-CPU run
tmp=${TMPDIR:-/tmp}/delvix-bench
word=license
mkdir -p out "$tmp"

# Packages: "command package" pairs; the missing ones are installed in one apt-get run.
need_packages() {
  local missing=() cmd pkg
  while [ $# -gt 0 ]; do
    cmd=$1 pkg=$2
    shift 2
    if [ "${cmd#/}" != "$cmd" ]; then [ -x "$cmd" ] || missing+=("$pkg")
    else command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg"); fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
base_packages=(hyperfine hyperfine taskset util-linux /usr/bin/time time python3 python3 cmake cmake
  g++ g++ make make zip zip unzip unzip)

# delvix from the working tree, in Release; prints the directory of delvix and fv.
build_tree() {
  bash ../scripts/install-deps.sh >&2
  cmake -S .. -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j"$jobs" --target delvix fv >/dev/null
  (cd "$build_dir" && pwd)
}

# An older commit, unpacked with git archive and built in Release in a directory of its
# own under out/, kept for the next run; prints that directory.
build_ref() {
  local sha src bld
  sha=$(git -C .. rev-parse --short=12 "$1^{commit}")
  src=out/src-$sha
  bld=out/build-$sha
  if [ ! -x "$bld/delvix" ]; then
    echo "building $1 ($sha) in bench/$bld" >&2
    rm -rf "$src" "$bld" && mkdir -p "$src"
    git -C .. archive "$sha" | tar -x -C "$src"
    bash "$src/scripts/install-deps.sh" >&2
    cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
    cmake --build "$bld" -j"$jobs" --target delvix >/dev/null
  fi
  (cd "$bld" && pwd)
}

describe_ref() { git -C .. log -1 --format='%h (%s)' "$1" | cut -c1-100; }
describe_tree() {
  local d
  d=$(git -C .. status --porcelain --untracked-files=no -- ':!bench' ':!*.md' | wc -l)
  printf '%s%s' "$(git -C .. log -1 --format='%h' HEAD)" "$([ "$d" -gt 0 ] && echo ' with uncommitted changes')"
}

# name, runs, warmup, then hyperfine's arguments: writes $res/name.json. The commands pin
# themselves (taskset in the command) where they should run on fewer CPUs. Their output goes
# to a pipe, or to /dev/null when hf_output=null.
hf() {
  local name=$1 count=$2 warm=$3
  shift 3
  echo "timing $name" >&2
  hyperfine --shell=none --warmup "$warm" --runs "$count" --output="${hf_output:-pipe}" --style basic \
    --export-json "$res/$name.json" "$@" >"$res/$name.log"
}

# The largest peak RSS in KB over three runs, output to a pipe.
peak_rss() {
  local best=0 kb i
  for i in 1 2 3; do
    /usr/bin/time -f %M -o "$tmp/rss" "$@" 2>/dev/null | cat >/dev/null
    kb=$(tail -1 "$tmp/rss")
    [ "$kb" -gt "$best" ] && best=$kb
  done
  echo "$best"
}

# delvix's own summary of a run: "members-or-files-searched failed found cannot-process".
delvix_counts() {
  "$@" 2>/dev/null >"$tmp/summary" || true
  local v
  for v in 'Files searched' 'Failed files' 'Expressions found'; do
    printf '%s ' "$(sed -n "s/^$v:[[:space:]]*//p" "$tmp/summary" | tr -d '\r')"
  done
  grep -a -c '^!!!Cannot process' "$tmp/summary" || true
}

# The lines a peer prints (each one matching line).
output_lines() { { "$@" 2>/dev/null || true; } | wc -l; }

facts() { cat >"$res/$1.facts"; }

versions() {
  dpkg-query -W -f='${Package} ${Version}\n' "$@" 2>/dev/null || true
}
