#!/usr/bin/env bash
# One large member printed by `fv -p` beside `7z e -so`, `unzip -p` and `bsdtar -xOf`, every
# tool on the same one CPU: deflate members of 5 MiB (decoded in one call) and 60 MiB
# (streamed), made by `zip -9` and by 7z, and bzip2 members made by 7z and by `zip -Z bzip2`.
# Each tool's output is checked against the member file first; peak RSS of fv -p.
#   bash bench/member-bench.sh     (RUNS, default 10; CPU, default 7; SIZE_MB, default 60)
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
runs=${RUNS:-10}
cpu=${CPU:-7}
size_mb=${SIZE_MB:-60}
need_packages "${base_packages[@]}" 7z p7zip-full bsdtar libarchive-tools
bin=$(build_tree)
res=out/res-members
rm -rf "$res" && mkdir -p "$res"
work=$tmp/members
mkdir -p "$work"

# Text: the machine's own documentation, in a fixed order (250 MB of it here, so the large
# member repeats nothing).
python3 - "$work" "$size_mb" <<'PY'
import gzip, os, sys
out, size = sys.argv[1], int(sys.argv[2]) << 20
docs, total = [], 0
for root in ("/usr/share/doc", "/usr/share/common-licenses"):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            try:
                data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
            except (OSError, EOFError):
                continue
            if data and b"\0" not in data[:4096]:
                docs.append(data)
                total += len(data)
        if total > size:
            break
text = b"".join(docs)
whole = (text * (size // len(text) + 1))[:size]
for name, n in (("large.txt", size), ("small.txt", 5 << 20)):
    if not os.path.exists(os.path.join(out, name)) or os.path.getsize(os.path.join(out, name)) != n:
        open(os.path.join(out, name), "wb").write(whole[:n])
PY

make_zip() {  # make_zip ZIP MEMBER TOOL...
  local zip=$1 member=$2
  shift 2
  [ -s "$work/$zip" ] || (cd "$work" && "$@" "$zip" "$member" </dev/null >/dev/null)
}
make_zip deflate-zip-5.zip small.txt zip -q -X -9
make_zip deflate-zip-60.zip large.txt zip -q -X -9
make_zip deflate-7z-60.zip large.txt 7z a -bso0 -bsp0 -tzip -mm=Deflate
make_zip bzip2-7z-60.zip large.txt 7z a -bso0 -bsp0 -tzip -mm=BZip2
make_zip bzip2-zip-60.zip large.txt zip -q -X -Z bzip2

sets=("deflate-zip-5.zip small.txt" "deflate-zip-60.zip large.txt" "deflate-7z-60.zip large.txt"
      "bzip2-7z-60.zip large.txt" "bzip2-zip-60.zip large.txt")
for s in "${sets[@]}"; do
  set -- $s
  zip=$work/$1 member=$2
  for cmd in "$bin/fv -p" "7z e -so" "unzip -p" "bsdtar -xOf"; do
    $cmd "$zip" "$member" 2>/dev/null | cmp -s - "$work/$member" || { echo "$cmd $1: wrong output" >&2; exit 1; }
  done
  hf "${1%.zip}" "$runs" 1 \
    -n fv "taskset -c $cpu $bin/fv -p $zip $member" \
    -n 7z "taskset -c $cpu 7z e -so $zip $member" \
    -n unzip "taskset -c $cpu unzip -p $zip $member" \
    -n bsdtar "taskset -c $cpu bsdtar -xOf $zip $member"
  peak_rss taskset -c "$cpu" "$bin/fv" -p "$zip" "$member" >"$res/${1%.zip}.rss"
done

python3 - "$res" "$(describe_tree)" "$cpu" >out/member-table.md <<'PY'
import json, os, sys
res, tree, cpu = sys.argv[1:4]
rows = [("deflate-zip-5", "deflate, `zip -9`, 5 MiB"), ("deflate-zip-60", "deflate, `zip -9`, 60 MiB"),
        ("deflate-7z-60", "deflate, `7z -mm=Deflate`, 60 MiB"), ("bzip2-7z-60", "bzip2, `7z -mm=BZip2`, 60 MiB"),
        ("bzip2-zip-60", "bzip2, `zip -Z bzip2`, 60 MiB")]
print(f"fv -p of one member on CPU {cpu} (delvix {tree}); medians, in brackets over fv's\n")
print("| member | fv -p | 7z e -so | unzip -p | bsdtar -xOf | fv peak RSS |")
print("|---|---|---|---|---|---|")
for key, label in rows:
    runs = {r["command"]: r["median"] for r in json.load(open(os.path.join(res, key + ".json")))["results"]}
    fv = runs["fv"]
    cells = [f"{fv * 1000:.0f} ms"] + [f"{runs[t] * 1000:.0f} ms ({runs[t] / fv:.2f})" for t in ("7z", "unzip", "bsdtar")]
    rss = int(open(os.path.join(res, key + ".rss")).read()) / 1024
    print(f"| {label} | " + " | ".join(cells) + f" | {rss:.1f} MB |")
PY
cat out/member-table.md
