#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times (a normal build, an
# ASan+UBSan build and a ThreadSanitizer build), the decoders' and the lister's tests once more
# under Valgrind's memcheck, the tests that run the programs once more against the Debian
# package installed (then removed), then runs the lister's fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" </dev/null
bash scripts/valgrind-tests.sh build
bash scripts/package-test.sh build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDELVIX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" </dev/null

# ThreadSanitizer: the end-to-end tests run this build's delvix, which searches on a thread
# per processor. gcc 12's ThreadSanitizer knows the address layout of a kernel that
# randomises mappings over at most 28 bits; with more it stops at start ("unexpected memory
# mapping") or crashes. So the build (whose test discovery runs the tests) and the tests run
# without address randomisation, or, where that is not permitted, with vm.mmap_rnd_bits
# lowered to 28 until the script ends. Every report is written to a file, so that a race is
# seen even where a test looks at neither the exit status nor the error stream.
mkdir -p build-tsan
tsan_reports=$PWD/build-tsan/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
else
  echo 'int main() { return 0; }' | "${CXX:-c++}" -fsanitize=thread -x c++ - -o build-tsan/tsan-probe
  starts=true
  for _ in 1 2 3 4 5 6 7 8 9 10; do build-tsan/tsan-probe 2>/dev/null || starts=false; done
  rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if ! $starts && [ "$rnd_bits" -gt 28 ]; then
    sysctl -qw vm.mmap_rnd_bits=28 || { echo "ThreadSanitizer cannot start: run as root, or allow setarch -R" >&2; exit 1; }
    trap 'sysctl -qw vm.mmap_rnd_bits='"$rnd_bits" EXIT
  fi
fi
tsan() { TSAN_OPTIONS="log_path=$tsan_reports/report second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" "${no_aslr[@]}" "$@"; }
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDELVIX_SANITIZE_THREAD=ON >/dev/null
tsan cmake --build build-tsan -j"$jobs"
tsan_status=0
tsan ctest --test-dir build-tsan --output-on-failure -j"$jobs" </dev/null || tsan_status=$?
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  cat "$tsan_reports"/report.* >&2
  echo "ThreadSanitizer reported the races above (also in $tsan_reports)" >&2
  tsan_status=1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"

if [ -f fuzz/run-fuzz.sh ]; then
  bash fuzz/run-fuzz.sh "${FUZZ_SECONDS:-60}" build-fuzz
fi
