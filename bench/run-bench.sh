#!/usr/bin/env bash
# Times delvix against grep, ripgrep and ugrep (each on one thread) on a generated tree
# of text files, times delvix over a set of ZIP files, and measures its peak RSS. delvix
# uses every CPU it may run on, so it runs under taskset -c ONE_CPU (default 0).
# The table goes to bench/out/table.md and to the screen.
#   bash bench/run-bench.sh        (ROUNDS, RUNS, ZIP_RUNS and WARMUP change the counts)
set -euo pipefail
cd "$(dirname "$0")"
rounds=${ROUNDS:-3}
runs=${RUNS:-10}
zip_runs=${ZIP_RUNS:-10}
warmup=${WARMUP:-2}
build_dir=${BUILD_DIR:-../build-bench}
tmp_dir=/tmp/x
pin="taskset -c ${ONE_CPU:-0}"

# --- what the run needs -------------------------------------------------------------
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need hyperfine hyperfine
need rg ripgrep
need ugrep ugrep
need grep grep
need zip zip
need unzip unzip
need python3 python3
need cmake cmake
need g++ g++
need make make
need taskset util-linux
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y "${missing[@]}"
fi

# --- delvix in Release ----------------------------------------------------------------
cmake -S .. -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDELVIX_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"${JOBS:-8}" --target delvix >/dev/null
delvix=$(cd "$build_dir" && pwd)/delvix

# --- the trees ------------------------------------------------------------------------
mkdir -p out "$tmp_dir"
python3 make_corpus.py --text corpus --zips out/zips
text_files=$(find corpus -type f | wc -l)
text_mb=$(du -sm --apparent-size corpus | cut -f1)

# --- timings --------------------------------------------------------------------------
# Each search as delvix takes it, and the same case-insensitive search for the others:
# a fixed string where one is enough, else the regex that matches the same lines.
labels=("common word" "absent word" "two words, or" "star pattern")
exprs=("license" "zqxjvbw" "error|warning" "lic*se")
peer_mode=("-F" "-F" "-E" "-E")
peer_expr=("license" "zqxjvbw" "error|warning" "lic[^s]*se")

time_one() {  # name, runs, then the commands; writes out/<name>.json
  local name=$1 count=$2
  shift 2
  hyperfine --shell=none --ignore-failure --warmup "$warmup" --runs "$count" --output=pipe \
    --style basic --export-json "out/$name.json" "$@" >"out/$name.log"
}

# The machine's speed drifts while others work on it: every search is timed in several
# rounds, one after the other, and the medians are taken over all the rounds' runs.
rm -f out/search*.json
for round in $(seq "$rounds"); do
  for i in 0 1 2 3; do
    echo "timing, round $round: ${labels[$i]}" >&2
    m=${peer_mode[$i]}
    rg_mode=$([ "$m" = -F ] && echo "-F" || echo "")
    time_one "search$i.$round" "$runs" \
      "$pin $delvix '${exprs[$i]}' 'corpus/*.*+' $tmp_dir" \
      "grep -r -i $m '${peer_expr[$i]}' corpus" \
      "rg -j1 -i $rg_mode '${peer_expr[$i]}' corpus" \
      "ugrep -r -a -J1 -i $m '${peer_expr[$i]}' corpus"
  done
done
echo "timing the ZIP files" >&2
time_one zips "$zip_runs" "$pin $delvix 'license' 'out/zips/*.*' $tmp_dir"

# Peak RSS of delvix on the text tree, the largest of the four searches.
rss=0
for d in "${exprs[@]}"; do
  kb=$(/usr/bin/time -v $pin "$delvix" "$d" "corpus/*.*+" "$tmp_dir" 2>&1 >/dev/null |
       sed -n 's/.*Maximum resident set size (kbytes): //p')
  [ "$kb" -gt "$rss" ] && rss=$kb
done

# --- the table ------------------------------------------------------------------------
python3 - "$text_files" "$text_mb" "$rss" "$((rounds * runs))" "$rounds" "$zip_runs" "${labels[@]}" "${exprs[@]}" \
  >out/table.md <<'EOF'
import glob, json, statistics, subprocess, sys, textwrap

files, mb, rss, runs, rounds, zip_runs = sys.argv[1:7]
labels, exprs = sys.argv[7:11], sys.argv[11:15]

def medians(name):
    runs = []
    for path in sorted(glob.glob("out/%s.json" % name)):
        with open(path) as fh:
            for k, r in enumerate(json.load(fh)["results"]):
                if len(runs) <= k:
                    runs.append([])
                runs[k] += r["times"]
    return [statistics.median(t) * 1000 for t in runs]

def version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
        return out.splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"

cpu = "?"
with open("/proc/cpuinfo") as fh:
    for line in fh:
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break

def prose(text):
    print(textwrap.fill(text, 104))

prose("Text tree: %s files, %s MB; hot cache; one thread each; output to a pipe; median of %s "
      "hyperfine runs in %s rounds. In brackets: the tool's median over delvix's." % (files, mb, runs, rounds))
print()
print("| search | delvix | grep -r | rg -j1 | ugrep -J1 |")
print("|---|---|---|---|---|")
for i, label in enumerate(labels):
    m = medians("search%d.*" % i)
    cells = ["%.1f ms" % m[0]] + ["%.1f ms (%.2f)" % (x, x / m[0]) for x in m[1:]]
    print("| %s `%s` | %s |" % (label, exprs[i].replace("|", "\\|"), " | ".join(cells)))
print()
prose("Peers: `grep -r -i -F|-E`, `rg -j1 -i [-F]`, `ugrep -r -a -J1 -i -F|-E` (without -a ugrep takes some of "
      "the text files for binary and shows none of their lines); for the star, the regex `lic[^s]*se`.")
print()
prose("delvix over 200 ZIP files of 20 members (`license`): %.0f ms median of %s runs." % (medians("zips")[0], zip_runs))
prose("delvix peak RSS on the text tree: %.1f MB (largest of the four searches)." % (int(rss) / 1024))
print()
prose("Machine: %s; %s; %s; %s." % (cpu, version(["grep", "--version"]), version(["rg", "--version"]),
                                    version(["ugrep", "--version"])))
EOF
cat out/table.md
