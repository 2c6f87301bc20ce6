#!/usr/bin/env bash
# Runs the decoders' and the lister's tests, unit and end-to-end, under Valgrind's memcheck:
# a read of uninitialised memory (which no sanitizer build sees) or a definite leak fails the
# test, in the test process and in the fv it starts (the archivers the tests compare with are
# not traced). Each test case runs on its own, side by side on every processor.
# Usage: scripts/valgrind-tests.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"

cases=()
for test in "$build"/decode_*_test "$build"/lister_*_test "$build"/fv_members_e2e_test; do
  [ -x "$test" ] || continue
  suite=
  while IFS= read -r line; do
    case "$line" in
      ' '*) cases+=("$test ${suite}${line#  }") ;;
      *) suite=$line ;;
    esac
  done < <("$test" --gtest_list_tests | sed 's/ *#.*//')
done

run_case() {
  local test=${1% *} name=${1##* }
  local log="$2/$(basename "$test").$name.log"
  if ! valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --trace-children=yes --trace-children-skip='/usr/*,/bin/*' \
      "$test" --gtest_filter="$name" </dev/null >"$log" 2>&1; then
    echo "FAILED under valgrind: $(basename "$test") $name" >&2
    cat "$log" >&2
    return 1
  fi
}
export -f run_case
printf '%s\n' "${cases[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_case "$1" "$2"' _ {} "$logs"
echo "valgrind: ${#cases[@]} test cases passed"
