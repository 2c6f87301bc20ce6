#!/usr/bin/env bash
# Installs what delvix needs to build, run and test, and nothing that is there already.
# Usage: scripts/install-deps.sh [--fixtures]   (--fixtures adds the archive-creating tools)
set -euo pipefail

packages=(
  g++ cmake make python3 googletest libgtest-dev libgmock-dev   # build and unit tests
  clang libclang-rt-14-dev                                       # the fuzz target
  valgrind                                                       # the decoders' tests under memcheck
  pkg-config zlib1g-dev libdeflate-dev libisal-dev libbz2-dev liblzma-dev libzstd-dev liblhasa-dev libarchive-dev  # the member decoders
  unzip nomarch libarchive-tools unar p7zip-full                 # archivers: the tests' oracle, to compare decoded members with
  zip                                                            # archives made by tests and benchmarks
  debhelper dpkg-dev lintian git                                 # the Debian package, built and checked by the test script
)
if [ "${1:-}" = "--fixtures" ]; then
  packages+=(arc arj jlha-utils tar gzip bzip2 xz-utils zstd genisoimage gcab)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
