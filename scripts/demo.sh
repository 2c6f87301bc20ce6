#!/usr/bin/env bash
# Installs what is missing, builds delvix and fv alone (Release, no tests) into build-demo/,
# and searches the sample collection, archives included, for one word.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "demo: building delvix and fv (Release, without the tests) in build-demo/ ..."
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target delvix fv
echo "demo: delvix \"${1:-needle}\" \"sample/*.*+\" /tmp"
./build-demo/delvix "${1:-needle}" "sample/*.*+" /tmp
echo
