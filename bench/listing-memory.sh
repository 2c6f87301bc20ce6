#!/usr/bin/env bash
# Peak memory of listing (fv) and searching (delvix) an archive of one stored member of
# 1 GiB, for LZH, ARC and ARJ, beside the 2,000,000-member ZIP of bench/out/many when it is
# there (bench/run-bench.sh makes it). The headers are written here, so no archiver is needed;
# the member is lines of text whose CRC-16 and CRC-32 come out right.
#   bash bench/listing-memory.sh           (SIZE_MB changes the member's size)
#   BIN=/path/to/build bash bench/listing-memory.sh   measures another build's delvix and fv
#   MANY=path/to/many.zip          lists another many-member archive
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
need_packages "${base_packages[@]}"
size_mb=${SIZE_MB:-1024}
bin=${BIN:-$(build_tree)}
dir=out/listing-memory
mkdir -p "$dir"

python3 - "$dir" "$size_mb" <<'PY'
import os, struct, sys, zlib

out, size_mb = sys.argv[1], int(sys.argv[2])

def crc16_arc(data, crc=0):
    table = crc16_arc.table
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc
crc16_arc.table = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    crc16_arc.table.append(c)

# A block of text closed by its own CRC-16 (little-endian), so that the CRC-16 of any number
# of blocks, from 0, is 0 again; the CRC-32 is taken as the blocks are written.
line = b"an old text file in a big archive, with a needle in every line\n"
text = line * (65534 // len(line))
text += b"x" * (65534 - len(text))
block = text + struct.pack("<H", crc16_arc(text))
assert crc16_arc(block) == 0
count = size_mb * 1024 * 1024 // len(block)
size = count * len(block)
crc32 = 0
for _ in range(count):
    crc32 = zlib.crc32(block, crc32)

def write(name, header, trailer):
    path = os.path.join(out, name)
    stamp = path + ".stamp"
    if os.path.exists(stamp) and open(stamp).read() == str(size):
        return
    with open(path, "wb") as f:
        f.write(header)
        for _ in range(count):
            f.write(block)
        f.write(trailer)
    open(stamp, "w").write(str(size))

name = b"BIG.TXT"
# LZH level 0, -lh0-: the header length byte counts from byte 2, byte 1 its checksum.
body = b"-lh0-" + struct.pack("<II", size, size) + struct.pack("<HH", 0, 0) + b"\x20\x00" \
    + bytes([len(name)]) + name + struct.pack("<H", 0)
write("big.lzh", bytes([len(body), sum(body) & 0xFF]) + body, b"\0")
# ARC, type 2 (stored): mark, type, name[13], packed, date, time, CRC-16, size.
arc = b"\x1a\x02" + name.ljust(13, b"\0") + struct.pack("<IHHHI", size, 0, 0, 0, size)
write("big.arc", arc, b"\x1a\x00")

# ARJ: main header, one stored binary member, the end mark.
def arj_block(basic):
    return b"\x60\xea" + struct.pack("<H", len(basic)) + basic + struct.pack("<I", zlib.crc32(basic)) + b"\0\0"
main = bytes([30, 11, 1, 0, 0x10, 0, 2, 0]) + struct.pack("<IIIIHHH", 0, 0, 0, 0, 0, 0, 0) + b"BIG.ARJ\0\0"
member = bytes([30, 11, 1, 0, 0, 0, 0, 0]) + struct.pack("<IIIIHHH", 0, size, size, crc32, 0, 0, 0) + name + b"\0\0"
write("big.arj", arj_block(main) + arj_block(member), b"\x60\xea\0\0")
PY

peak() {  # the peak RSS in KB and the seconds of one run
  /usr/bin/time -f '%M %e' -o "$tmp/time" "$@" >/dev/null 2>&1 || true
  cat "$tmp/time"
}

printf '| archive | fv peak RSS (MB) | fv s | delvix peak RSS (MB) | delvix s |\n|---|---|---|---|---|\n' >"$tmp/table"
many=${MANY:-out/many/many.zip}
for f in "$dir"/big.lzh "$dir"/big.arc "$dir"/big.arj "$many"; do
  [ -f "$f" ] || continue
  read -r fv_kb fv_s <<<"$(peak "$bin/fv" "$f")"
  dx_mb=- dx_s=-
  # 2,000,000 members take long to search: that archive is only listed.
  if [ "$f" != "$many" ]; then
    read -r dx_kb dx_s <<<"$(peak "$bin/delvix" needle "$f")"
    dx_mb=$((dx_kb / 1024))
  fi
  printf '| %s | %s | %s | %s | %s |\n' "$(basename "$f")" "$((fv_kb / 1024))" "$fv_s" "$dx_mb" "$dx_s" >>"$tmp/table"
done
cat "$tmp/table"
