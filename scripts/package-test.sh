#!/usr/bin/env bash
# Builds the Debian package from the tree as it is (no network), checks it with lintian
# (no error, no warning), installs it, runs the tests that run the programs against the
# installed /usr/bin/delvix and /usr/bin/delvix-fv, and removes the package again.
# Usage: scripts/package-test.sh BUILD_DIR   (a build of the tests, as scripts/test.sh makes)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
if [ "$(id -u)" -ne 0 ]; then
  echo "package: skipped, installing the package needs root" >&2
  exit 0
fi

# Every library the decoders are built with is a build dependency of the package too.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control)
for dev in $(grep 'the member decoders' scripts/install-deps.sh | grep -o '[a-z0-9.+-]*-dev'); do
  grep -qw -- "$dev" <<<"$build_depends" || { echo "debian/control: $dev is not in Build-Depends" >&2; exit 1; }
done

version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d)
installed=false
cleanup() {
  if $installed; then dpkg --purge delvix >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of the tracked and the new files, so that the build leaves the tree as it was.
src=$work/delvix-$version
mkdir "$src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$src"
echo "package: building delvix $version"
(cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)" >"$work/build.log" 2>&1) || { cat "$work/build.log" >&2; exit 1; }
changes=$(echo "$work"/delvix_"$version"_*.changes)
lintian --allow-root --fail-on error,warning "$changes"

deb=$(echo "$work"/delvix_"$version"_*.deb)
dbgsym=$(echo "$work"/delvix-dbgsym_"$version"_*.deb)
debug_files=$(dpkg-deb -c "$dbgsym")
grep -q '/usr/lib/debug/.build-id/.*\.debug$' <<<"$debug_files" || { echo "no debug symbols in $dbgsym" >&2; exit 1; }
if dpkg-query -W -f='${Status}' delvix 2>/dev/null | grep -q 'install ok installed'; then
  echo "delvix is installed already: remove it first" >&2
  exit 1
fi
dpkg -i "$deb" >/dev/null
installed=true
for f in /usr/bin/delvix /usr/bin/delvix-fv /usr/share/man/man1/delvix.1.gz /usr/share/man/man1/delvix-fv.1.gz \
         /usr/share/bash-completion/completions/delvix /usr/share/bash-completion/completions/delvix-fv; do
  [ -e "$f" ] || { echo "the package lacks $f" >&2; exit 1; }
done
for program in /usr/bin/delvix /usr/bin/delvix-fv; do
  if readelf -S -W "$program" | grep -q '\.symtab'; then echo "$program is not stripped" >&2; exit 1; fi
done
[ "$(/usr/bin/delvix --version)" = "delvix $version" ] || { echo "delvix --version is not $version" >&2; exit 1; }

DELVIX_BIN=/usr/bin/delvix FV_BIN=/usr/bin/delvix-fv \
  ctest --test-dir "$build" -L programs --output-on-failure -j"$(nproc)" </dev/null
echo "package: delvix $version built, checked by lintian, installed, tested and removed"
