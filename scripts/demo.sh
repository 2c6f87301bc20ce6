#!/usr/bin/env bash
# Builds delvix and searches the sample collection, archives included, for one word.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
./build/delvix "${1:-needle}" "sample/*.*+" /tmp
echo
