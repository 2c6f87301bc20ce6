#!/usr/bin/env bash
# Times `fv -p` on one PPMd member (ZIP method 98) of SIZE_MB of text beside `7z e -so` and
# `bsdtar -xOf` printing the same member, each pinned to CPU (default 5) with taskset, output
# to a pipe; best of RUNS (default 5), at 7-Zip's default level and at -mx=9.
#   bash bench/ppmd-bench.sh        -> out/ppmd-table.md
set -euo pipefail
cd "$(dirname "$0")"
source lib.sh
runs=${RUNS:-5}
size_mb=${SIZE_MB:-60}
cpu=${CPU:-5}
need_packages "${base_packages[@]}" 7z p7zip-full bsdtar libarchive-tools
bin=$(build_tree)
res=$(mktemp -d)
work=$tmp/ppmd
mkdir -p "$work"
trap 'rm -rf "$res"' EXIT

# Text: the machine's own documentation in a fixed order, repeated to the size only if it
# is shorter.
python3 - "$work/text.txt" "$size_mb" <<'PY'
import gzip, os, sys
out, size = sys.argv[1], int(sys.argv[2]) << 20
docs = []
for root in ("/usr/share/doc", "/usr/share/common-licenses"):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            try:
                data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
            except OSError:
                continue
            if data and b"\0" not in data[:4096]:
                docs.append(data)
text = b"".join(docs)
open(out, "wb").write((text * (size // max(len(text), 1) + 1))[:size])
print("text: %d files, %.1f MB before repeating" % (len(docs), len(text) / 1e6), file=sys.stderr)
PY

table=out/ppmd-table.md
{
  echo "| member | packed | fv -p | 7z e -so | bsdtar -xOf | fv -p / 7z | fv -p / bsdtar |"
  echo "|---|---|---|---|---|---|---|"
} >"$table"
for level in 5 9; do
  zip=$work/ppmd-mx$level.zip
  [ -f "$zip" ] || (cd "$work" && 7z a -bso0 -bsp0 -tzip -mm=PPMd -mx=$level "$zip" text.txt </dev/null)
  # Every tool prints the member whole before it is timed.
  for cmd in "$bin/fv -p $zip text.txt" "7z e -so $zip text.txt" "bsdtar -xOf $zip text.txt"; do
    $cmd 2>/dev/null | cmp -s - "$work/text.txt" || { echo "wrong output: $cmd" >&2; exit 1; }
  done
  hf "mx$level" "$runs" 1 \
    "taskset -c $cpu $bin/fv -p $zip text.txt" \
    "taskset -c $cpu 7z e -so $zip text.txt" \
    "taskset -c $cpu bsdtar -xOf $zip text.txt"
  python3 - "$res/mx$level.json" "$zip" "$size_mb" "$level" >>"$table" <<'PY'
import json, os, sys
r = json.load(open(sys.argv[1]))["results"]
best = [min(x["times"]) for x in r]
packed = os.path.getsize(sys.argv[2]) / 1e6
print("| %s MiB text, -mx=%s | %.1f MB | %.2f s | %.2f s | %.2f s | %.2f | %.2f |"
      % (sys.argv[3], sys.argv[4], packed, best[0], best[1], best[2], best[0] / best[1], best[0] / best[2]))
PY
done
cat "$table"
