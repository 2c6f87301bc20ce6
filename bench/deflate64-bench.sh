#!/usr/bin/env bash
# Times the Deflate64 decoder (ZIP method 9) in MB/s of output on text and on long runs of
# one byte, beside zlib's inflate on the same files packed with plain deflate.
# CRC-checked; decoding from memory, on one thread, best of RUNS (default 5).
#   bash bench/deflate64-bench.sh        (SIZE_MB sets the size of the text, default 64)
set -euo pipefail
cd "$(dirname "$0")"
runs=${RUNS:-5}
size_mb=${SIZE_MB:-64}
build_dir=${BUILD_DIR:-../build-bench}
for tool in 7z zip cmake g++ python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S .. -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"${JOBS:-8}" --target delvix_decode delvix_lister >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -I.. deflate64_bench.cpp "$build_dir/libdelvix_decode.a" "$build_dir/libdelvix_lister.a" -lz -ldeflate \
  -o "$work/deflate64_bench"

# Text: the machine's own documentation, read in a fixed order and repeated to the size.
python3 - "$work" "$size_mb" <<'PY'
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
whole = (text * (size // max(len(text), 1) + 1))[:size]
open(os.path.join(out, "text.txt"), "wb").write(whole)
open(os.path.join(out, "runs.bin"), "wb").write(b"".join(bytes([65 + i % 26]) * (1000 + i * 37 % 90000) for i in range(2000))[:size])
print("text: %d files, %.1f MB before repeating" % (len(docs), len(text) / 1e6))
PY
cd "$work"
for f in text.txt runs.bin; do
  7z a -bso0 -bsp0 -tzip -mm=Deflate64 -mx=5 d64.zip "$f" </dev/null
  zip -q -X -6 deflate.zip "$f"
done
./deflate64_bench "$runs" d64.zip deflate.zip
