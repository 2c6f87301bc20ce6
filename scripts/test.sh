#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice (a normal build and an
# ASan+UBSan build), then runs the lister's fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" </dev/null

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDELVIX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" </dev/null

if [ -f fuzz/run-fuzz.sh ]; then
  bash fuzz/run-fuzz.sh "${FUZZ_SECONDS:-60}" build-fuzz
fi
