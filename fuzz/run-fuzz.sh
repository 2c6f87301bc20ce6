#!/bin/bash
# Builds fv_lister_fuzz with clang and runs it for a bounded time on a copy of the seed
# corpus. Exits non-zero when libFuzzer finds a crash, a hang or a leak; what it found is
# left in BUILD_DIR/fuzz-artifacts/.
# Usage: fuzz/run-fuzz.sh SECONDS BUILD_DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SECONDS BUILD_DIR" >&2
  exit 2
fi
SECONDS_TO_RUN=$1
BUILD=$(realpath -m "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(dirname "$HERE")

CXX=clang++ cmake -S "$SOURCE" -B "$BUILD" -DDELVIX_FUZZ=ON -DDELVIX_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fv_lister_fuzz -j"$(nproc)"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$HERE/corpus" "$WORK/corpus"
mkdir -p "$BUILD/fuzz-artifacts"
"$BUILD/fv_lister_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -detect_leaks=1 -artifact_prefix="$BUILD/fuzz-artifacts/" -print_final_stats=1 "$WORK/corpus"
