#!/usr/bin/env python3
"""Writes the markdown table of one benchmark part from its result directory (hyperfine's
JSON files and the part's facts file, as archive-bench.sh and cpu-bench.sh leave them):
  tables.py zip|formats|cpu|decode RESULT_DIR"""

import glob
import json
import os
import statistics
import sys
import textwrap


def read_facts(res, part):
    out = {"check": []}
    for line in open(os.path.join(res, part + ".facts")):
        key, _, value = line.rstrip("\n").partition("\t")
        out[key] = value
    return out


def medians(res, pattern):
    """Median seconds and number of runs per command name, over every matching file's runs."""
    times = {}
    for path in sorted(glob.glob(os.path.join(res, pattern))):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return {k: statistics.median(t) for k, t in times.items()}, {k: len(t) for k, t in times.items()}


def cpu_seconds(res, pattern):
    """User plus system seconds per command name, the means of hyperfine's runs."""
    out = {}
    for path in sorted(glob.glob(os.path.join(res, pattern))):
        for r in json.load(open(path))["results"]:
            out[r["command"]] = r["user"] + r["system"]
    return out


def ms(seconds):
    if seconds >= 10:
        return "%.1f s" % seconds
    return "%.0f ms" % (seconds * 1000) if seconds >= 1 else "%.1f ms" % (seconds * 1000)


def mb(kb):
    return "%.1f MB" % (int(kb) / 1024)


def prose(text):
    print(textwrap.fill(text, 104))
    print()


def met(ok):
    return "met" if ok else "**missed**"


def counts(value):
    """delvix_counts: searched, failed, found, cannot process."""
    searched, failed, found, cannot = (value.split() + ["?"] * 4)[:4]
    return {"searched": searched, "failed": failed, "found": found, "cannot": cannot}


def table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    print()


def check_rows(expected, rows):
    """rows: (tool, what it counts by, its count); expected: {"grep": n, "delvix": n}."""
    out, bad = [], 0
    for tool, rule, n in rows:
        ok = str(n) == str(expected[rule])
        bad += not ok
        out.append((tool, n, expected[rule], "yes" if ok else "**NO**"))
    return out, bad


def print_check(title, expected, rows):
    out, bad = check_rows(expected, rows)
    table([title, "matching lines", "count_lines.py", "agree"], out)
    return bad


def machine(res):
    cpu = "?"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    path = os.path.join(res, "versions")
    packages = ", ".join(l.strip() for l in open(path) if l.strip()) if os.path.exists(path) else "?"
    prose("Machine: %s, %d CPUs, shared with other work while this ran (the numbers are noisy). "
          "Packages: %s." % (cpu, os.cpu_count(), packages))


def model(value):
    grep, delvix = value.split()
    return {"grep": grep, "delvix": delvix}


RULES = ("count_lines.py counts the lines that hold the word in two ways: ended by a line feed, as grep, "
         "ugrep and rg count them, and as delvix does (every byte below 20h ends a line, and a longer run is "
         "cut into pieces of 80), so that the two kinds of count differ a little on the same text.")


def zip_part(res):
    f = read_facts(res, "zip")
    m, n = medians(res, "zip-*.json")
    d = m["delvix"]
    print("## A. ZIP, decoded in process")
    print()
    prose("The 200 ZIPs of make_corpus.py: %s members, %.1f MB of text in %.1f MB (zip -9), searched for "
          "`license` (ASCII case ignored, a fixed string). delvix: the working tree at %s; previous: %s. "
          "One CPU is `taskset -c %s`; the unzip loop and the previous delvix (a pipe from an archiver per "
          "member) run unpinned, which can only favour them. Fast commands: %s rounds of %s runs, slow ones "
          "%s runs; medians over all runs; output to a pipe."
          % (f["zip_members"], int(f["zip_bytes"]) / 1e6, int(f["zip_packed"]) / 1e6, f["new"], f["old"],
             f["one_cpu"], f["rounds"], f["runs"], f["slow_runs"]))
    rows = [("delvix", "1", "delvix", f["rss_delvix"]),
            ("`ugrep -z -J1 -r -a -i -F license`", "1", "ugrep", f["rss_ugrep"]),
            ("`unzip -p ZIP MEMBER \\| grep -a -i -F license`, a loop over the members", "any", "loop", None),
            ("previous delvix, a3d2a15 (`unzip -p` per member)", "any", "old", f["rss_old"])]
    table(["command", "CPUs", "runs", "median", "over delvix", "peak RSS"],
          [(label, cpus, n[k], ms(m[k]), "%.2f" % (m[k] / d), mb(rss) if rss else "") for label, cpus, k, rss in rows])
    members = int(f["zip_members"])
    table(["where delvix's time goes (one CPU)", "median", "µs per member"],
          [("the same members in one ZIP (zip -9 -D): delvix", ms(m["joined"]), "%.1f" % (m["joined"] * 1e6 / members)),
           ("that ZIP decoded and checked by `fv -t` (no scan)", ms(m["joined-fvt"]),
            "%.1f" % (m["joined-fvt"] * 1e6 / members)),
           ("their bytes as one text file: delvix (the scan alone)", ms(m["joined-text"]),
            "%.1f" % (m["joined-text"] * 1e6 / members)),
           ("the 200 ZIPs minus the one ZIP: %.0f µs per archive" % ((d - m["joined"]) * 1e6 / int(f["zips"])),
            ms(d - m["joined"]), "%.1f" % ((d - m["joined"]) * 1e6 / members))])
    expected = model(f["model_zips"])
    c, old = counts(f["counts_delvix"]), counts(f["counts_old"])
    bad = print_check("check, 200 ZIPs", expected, [
        ("delvix (%s members searched, %s failed)" % (c["searched"], c["failed"]), "delvix", c["found"]),
        ("previous delvix (%s searched, %s failed)" % (old["searched"], old["failed"]), "delvix", old["found"]),
        ("delvix, the one ZIP", "delvix", counts(f["counts_joined"])["found"]),
        ("ugrep -z", "grep", f["lines_ugrep"]),
        ("unzip -p \\| grep loop", "grep", f["lines_loop"])])
    ratio = m["ugrep"] / d
    prose("Targets: delvix at most a third of `ugrep -z -J1`: ugrep takes %.2f times delvix's time, %s. "
          "Peak RSS under 32 MB on the set: %s, %s. %s%s"
          % (ratio, met(ratio >= 3), mb(f["rss_delvix"]), met(int(f["rss_delvix"]) < 32 * 1024), RULES,
             "" if not bad else " **%d counts disagree.**" % bad))

    mm, nn = medians(res, "members.*.json")
    tiny = 20000
    print("### The cost of a member")
    print()
    prose("20,000 members of 64 to 511 bytes of text (%.1f MB in all), stored and deflated by Python's zipfile, "
          "and the same bytes one after the other as one plain file. One CPU each; %d runs each."
          % (int(f["tiny_bytes"]) / 1e6, nn["delvix-stored"]))
    table(["archive", "delvix", "µs per member", "fv -t", "ugrep -z -J1", "delvix peak RSS"],
          [("20,000 members, stored", ms(mm["delvix-stored"]), "%.2f" % (mm["delvix-stored"] * 1e6 / tiny),
            ms(mm["fvt-stored"]), "", mb(f["rss_stored"])),
           ("20,000 members, deflated", ms(mm["delvix-deflated"]), "%.2f" % (mm["delvix-deflated"] * 1e6 / tiny),
            ms(mm["fvt-deflated"]), ms(mm["ugrep-deflated"]), mb(f["rss_deflated"])),
           ("their bytes as one text file", ms(mm["delvix-text"]), "", "", "", "")])
    over_stored = (mm["delvix-stored"] - mm["delvix-text"]) * 1e6 / tiny
    over_deflated = (mm["delvix-deflated"] - mm["delvix-text"]) * 1e6 / tiny
    inflate = (mm["fvt-deflated"] - mm["fvt-stored"]) * 1e6 / tiny
    table(["per member, from the medians above", "µs"],
          [("delvix, stored ZIP minus the text file: a member's cost beyond scanning its bytes (decoding a "
            "stored member is a copy)", "%.2f" % over_stored),
           ("delvix, deflated ZIP minus the text file: the same with inflating", "%.2f" % over_deflated),
           ("fv -t, deflated minus stored: inflating a tiny member", "%.2f" % inflate)])
    expected_tiny = model(f["model_tiny"])
    bad = print_check("check, tiny members", expected_tiny, [
        ("delvix, stored", "delvix", counts(f["counts_stored"])["found"]),
        ("delvix, deflated", "delvix", counts(f["counts_deflated"])["found"]),
        ("ugrep -z, deflated", "grep", f["lines_ugrep-deflated"])])
    text_found = counts(f["counts_tinytext"])["found"]
    prose("Target: about 20 µs or less per member beyond decoding and scanning: %.2f µs, %s (stored; "
          "%.2f µs deflated, of which inflating is about %.2f). The text file joins the members, so its "
          "count is checked by itself: delvix %s, count_lines.py %s.%s"
          % (over_stored, met(over_stored <= 20), over_deflated, inflate, text_found,
             model(f["model_tinytext"])["delvix"], "" if not bad else " **%d counts disagree.**" % bad))

    if "huge_run" in f:
        seconds, kb = f["huge_run"].split()
        h = counts(f["huge_counts"])
        print("### One member of %.1f GiB of zeros" % (int(f["huge_size"]) / 2 ** 30))
        print()
        prose("Zero bytes and one line of text at the end, streamed into `zip -q FILE -` through its standard "
              "input (%.1f MB; the member then renamed with zipnote, as delvix cannot search a member named `-`), "
              "made once and kept in bench/out/huge. One run of delvix on one CPU: %s s, peak RSS %s; %s member searched, %s failed, "
              "%s line found (1 expected). Target: under 64 MB: %s."
              % (int(f["huge_packed"]) / 1e6, seconds, mb(kb), h["searched"], h["failed"], h["found"],
                 met(int(kb) < 64 * 1024)))
    machine(res)


FORMAT_NAMES = {"arc": "ARC", "pak": "PAK", "arj": "ARJ", "lzh": "LZH", "zoo": "ZOO"}
MAKERS = {"arc": "arc 5.21 (`arc a`)", "pak": "the ARC set copied to .pak names (nothing makes PAK files)",
          "arj": "arj (`arj a`)", "lzh": "jlha (`jlha a`, header level 2)",
          "zoo": "gen_zoo.py of /work/shared/tools with jlha's -lh5- streams (Debian has no zoo)"}
EXTRACTORS = {"arc": "nomarch -U", "pak": "nomarch -U", "arj": "arj x", "lzh": "lhasa x", "zoo": "unar -D"}


def formats_part(res):
    f = read_facts(res, "formats")
    print("## B. ARC, PAK, ARJ, LZH and ZOO")
    print()
    prose("Per format, 100 archives of 20 text members, the same 2000 members in every format (%.1f MB of text), "
          "searched for `license`. delvix: the working tree at %s, on one CPU (`taskset -c %s`) and on all %s; "
          "previous: %s, which ran an archiver per member. The peer unpacks every archive into a directory of "
          "its own, one archiver run per archive, one after the other (`%s`), then `grep -r -a -i -F license` "
          "runs over them; peers and the previous delvix run unpinned. %s rounds of %s runs for the fast "
          "commands, %s runs of the previous delvix; medians."
          % (int(f["text_bytes"]) / 1e6, f["new"], f["one_cpu"], f["cpus"], f["old"],
             "`, `".join(dict.fromkeys(EXTRACTORS.values())), f["rounds"], f["runs"], f["slow_runs"]))
    text, _ = medians(res, "text.*.json")
    rows, checks, targets = [], [], []
    expected = model(f["model"])
    for fmt in ("arc", "pak", "arj", "lzh", "zoo"):
        if "counts_" + fmt not in f:
            continue
        m, _ = medians(res, "%s.*.json" % fmt)
        old, _ = medians(res, "%s-old.json" % fmt)
        m["old"] = old["old"]
        d1, dn = m["delvix1"], m["delvix"]
        rows.append((FORMAT_NAMES[fmt], ms(d1), ms(dn), ms(m["extract"]), ms(m["extract-grep"]), ms(m["old"]),
                     "%.1f" % (m["extract"] / d1), "%.1f" % (m["extract"] / dn), "%.0f" % (m["old"] / d1)))
        targets.append("%s %s and %s" % (FORMAT_NAMES[fmt], met(m["extract"] > d1 and m["extract"] > dn),
                                         met(m["old"] >= 10 * d1)))
        c1, c, co = counts(f["counts1_" + fmt]), counts(f["counts_" + fmt]), counts(f["counts_old_" + fmt])
        checks += [("%s delvix, 1 CPU (%s searched, %s failed)" % (FORMAT_NAMES[fmt], c1["searched"], c1["failed"]),
                    "delvix", c1["found"]),
                   ("%s delvix, all CPUs (%s searched, %s failed)" % (FORMAT_NAMES[fmt], c["searched"], c["failed"]),
                    "delvix", c["found"]),
                   ("%s previous delvix (%s searched, %s failed)" % (FORMAT_NAMES[fmt], co["searched"], co["failed"]),
                    "delvix", co["found"]),
                   ("%s unpacked (%s files) + grep -r" % (FORMAT_NAMES[fmt], f["files_extract_" + fmt]), "grep",
                    f["lines_grep_" + fmt])]
    table(["set", "delvix 1 CPU", "delvix all CPUs", "unpack", "unpack + grep -r", "previous delvix",
           "unpack / delvix 1", "unpack / delvix all", "previous / delvix 1"], rows)
    ct = counts(f["counts_text"])
    checks.insert(0, ("the members as plain files (%s searched)" % ct["searched"], "delvix", ct["found"]))
    prose("The same 2000 members as plain files, 100 directories of 20, searched by delvix (`*.*+`): %s on one "
          "CPU, %s on all." % (ms(text["delvix1"]), ms(text["delvix"])))
    bad = print_check("check", expected, checks)
    prose("Targets: delvix faster than the unpacking alone (on one CPU and on all), and at most a tenth of the "
          "previous delvix's time (one CPU): %s. %s%s" % ("; ".join(targets), RULES,
                                                         "" if not bad else " **%d counts disagree.**" % bad))
    table(["set", "made by", "archives", "packed", "members by method (fv)"],
          [(FORMAT_NAMES[fmt], MAKERS[fmt], f["archives_" + fmt], "%.1f MB" % (int(f["packed_" + fmt]) / 1e6),
            f["methods_" + fmt]) for fmt in ("arc", "pak", "arj", "lzh", "zoo") if "counts_" + fmt in f])
    machine(res)


def cpu_part(res):
    f = read_facts(res, "cpu")
    lists = f["cpu_lists"].split()
    sizes = [int(s) for s in f["cpu_sizes"].split()]
    print("## C. All CPUs")
    print()
    prose("delvix: the working tree at %s; %s for the one-CPU comparison. `license`, ASCII case ignored, a fixed "
          "string; delvix with its affinity mask set by `taskset -c LIST`; rg and ugrep with their default "
          "threads (unpinned, %s CPUs), or pinned to `taskset -c %s` with -j1 / -J1. %s rounds of %s runs; "
          "medians; output to a pipe."
          % (f["new"], f["old"], f["cpus"], f["one_cpu"], f["rounds"], f["runs"]))
    sets = (("text", "text tree (make_corpus.py: %s files, %s MB)" % (f["text_files"], f["text_mb"])),
            ("zips", "200 ZIPs of 20 members (%s MB packed)" % f["zip_mb"]))
    med = {}
    for key, title in sets:
        m, n = medians(res, "%s.*.json" % key)
        med[key] = m
        d1 = m["delvix-1"]
        dall = m["delvix-%d" % sizes[-1]]
        rows = [("delvix, all %d CPUs" % sizes[-1], ms(dall), "1.00")]
        if "rg" in m:
            rows.append(("`rg --no-ignore -i -F`, default threads", ms(m["rg"]), "%.2f" % (m["rg"] / dall)))
        rows.append(("`ugrep -r -a -i -F`, default threads" if key == "text" else
                     "`ugrep -z -r -a -i -F`, default threads (rg cannot search inside ZIP files)",
                     ms(m["ugrep"]), "%.2f" % (m["ugrep"] / dall)))
        rows.append(("delvix, one CPU", ms(d1), "%.2f" % (d1 / dall)))
        rows.append(("714ec7c, one CPU", ms(m["old-1"]), "%.2f" % (m["old-1"] / dall)))
        print("### %s" % title)
        print()
        table(["command", "median", "over delvix on all CPUs"], rows)
        prose("delvix on one CPU takes %.2f times the time of 714ec7c on one CPU: %s (no slower). Peak RSS of "
              "delvix on all CPUs: %s, target under 64 MB: %s."
              % (d1 / m["old-1"], met(d1 <= m["old-1"]), mb(f["rss_" + key]), met(int(f["rss_" + key]) < 64 * 1024)))
    print("### delvix's speed-up")
    print()
    rows = []
    for size, cpus in zip(sizes, lists):
        row = ["%d (`%s`)" % (size, cpus)]
        for key, _ in sets:
            t = med[key]["delvix-%d" % size]
            row += [ms(t), "%.2f" % (med[key]["delvix-1"] / t)]
        rows.append(row)
    table(["CPUs (`taskset -c`)", "text tree", "speed-up", "200 ZIPs", "speed-up"], rows)
    m, n = medians(res, "tiny.*.json")
    print("### 100,000 tiny files, one CPU")
    print()
    prose("make_tiny_tree.py: %s files of 64 to 511 bytes, 1000 to a directory. Both on `taskset -c %s`." %
          (f["tiny_files"], f["one_cpu"]))
    table(["command", "median", "µs per file", "over delvix"],
          [("delvix", ms(m["delvix-1"]), "%.1f" % (m["delvix-1"] * 1e6 / int(f["tiny_files"])), "1.00"),
           ("`rg --no-ignore -j1 -i -F`", ms(m["rg-1"]), "%.1f" % (m["rg-1"] * 1e6 / int(f["tiny_files"])),
            "%.2f" % (m["rg-1"] / m["delvix-1"]))])
    prose("Target: delvix no slower than rg -j1: %s." % met(m["delvix-1"] <= m["rg-1"]))
    rows = []
    for key, title in (("text", "text tree"), ("zips", "200 ZIPs"), ("tiny", "tiny files")):
        expected = model(f["model_" + key])
        for label, value in f.items():
            if label.startswith("found_%s_" % key):
                rows.append(("%s: %s" % (title, label[len("found_%s_" % key):]), "delvix", value, expected))
            elif label.startswith("lines_%s_" % key):
                rows.append(("%s: %s" % (title, label[len("lines_%s_" % key):]), "grep", value, expected))
    out, bad = [], 0
    for tool, rule, value, expected in rows:
        ok = value == expected[rule]
        bad += not ok
        out.append((tool, value, expected[rule], "yes" if ok else "**NO**"))
    table(["check", "matching lines", "count_lines.py", "agree"], out)
    prose(RULES + ("" if not bad else " **%d counts disagree.**" % bad))
    machine(res)


METHOD_NAMES = {"zip-deflate": "ZIP deflate", "zip-deflate64": "ZIP deflate64", "zip-bzip2-7z": "ZIP bzip2 (7z)",
                "zip-bzip2": "ZIP bzip2 (zip)", "zip-lzma": "ZIP LZMA", "zip-ppmd": "ZIP PPMd",
                "zip-stored": "ZIP stored", "arc-crunched": "ARC crunched", "arc-squashed": "ARC squashed",
                "arj-1": "ARJ 1", "arj-2": "ARJ 2", "arj-3": "ARJ 3", "arj-4": "ARJ 4", "lzh-lh5": "LZH lh5",
                "lzh-lh6": "LZH lh6", "lzh-lh7": "LZH lh7", "zoo-lh5": "ZOO lh5"}


def decode_part(res):
    f = read_facts(res, "decode")
    print("## D. One member decoded: fv -p beside the other readers")
    print()
    prose("One member of %.1f MB of text (make_method_sets.py), one archive per method, each made by the real "
          "tool. `fv -p ARCHIVE member.txt` of the working tree at %s beside every other reader of the method "
          "among `7z e -so`, `unzip -p`, `nomarch -p`, `arj`, `jlha` (the `lha` of jlha-utils), `lhasa pq`, `bsdtar -xOf` and "
          "`unar`; each reader's output was compared with the member once before the timing, and one that "
          "failed or printed other bytes is left out (second table). Every command on `taskset -c %s`, output "
          "to /dev/null (the readers marked as extracting write the member into a folder on tmpfs instead); "
          "one hyperfine run per method, %s warmup and %s runs, medians. The ratio is also given in CPU time "
          "(user and system, hyperfine's means; fv's beside the least of the other readers'), which a busy "
          "machine disturbs less than the time that passes. Peak RSS: the largest of 3 runs of fv -p, output to a pipe."
          % (int(f["member_bytes"]) / 1e6, f["new"], f["one_cpu"], f["warmup"], f["runs"]))
    rows, others, verdicts = [], [], []
    for key in f["methods"].split():
        name = METHOD_NAMES.get(key, key)
        timed = f["timed_" + key].split()
        m, _ = medians(res, "m.%s.json" % key)
        cpu = cpu_seconds(res, "m.%s.json" % key)
        rest = sorted((m[r], r) for r in timed if r != "fv")
        least_cpu = min((cpu[r] for r in timed if r != "fv"), default=None)
        fastest = "%s `%s`" % (ms(rest[0][0]), f["form_%s_%s" % (key, rest[0][1])]) if rest else "none"
        packed = "%.1f MB" % (int(f["packed_" + key]) / 1e6)
        made = "%s, %s" % (f["made_" + key], f["listed_" + key] or "?")
        if "fv" in timed:
            ratio = m["fv"] / rest[0][0] if rest else None
            rows.append((name, made, packed, ms(m["fv"]), fastest, "%.2f" % ratio if rest else "",
                         "%.2f" % (cpu["fv"] / least_cpu) if rest else "", mb(f["rss_" + key])))
            if rest:
                verdicts.append((name, ratio, cpu["fv"] / least_cpu))
        else:
            rows.append((name, made, packed, "fails: " + f.get("note_%s_fv" % key, "?"), fastest, "", "", ""))
        notes = "; ".join("%s: %s" % (r, f["note_%s_%s" % (key, r)]) for r in OTHER_READERS
                          if "note_%s_%s" % (key, r) in f)
        timings = ", ".join("`%s` %s (CPU %s)" % (f["form_%s_%s" % (key, r)], ms(t), ms(cpu[r])) for t, r in rest)
        others.append((name, timings or "none", notes))
    table(["method", "made by, as fv lists it", "packed", "fv -p", "fastest other reader", "fv / fastest",
           "fv / fastest, CPU time", "fv -p peak RSS"], rows)
    missed = [n for n, r, _ in verdicts if r > 1.0]
    missed_cpu = [n for n, _, r in verdicts if r > 1.0]
    prose("Target: fv -p at most the fastest other reader's time (a ratio of at most 1.00) for every method: "
          "%s (met on %d of the %d methods that fv decodes and another reader reads%s; in CPU time on %d%s)." %
          (met(not missed and len(verdicts) == len(rows)), len(verdicts) - len(missed), len(verdicts),
           "; over 1.00: " + ", ".join(missed) if missed else "", len(verdicts) - len(missed_cpu),
           ", over 1.00: " + ", ".join(missed_cpu) if missed_cpu else ""))
    table(["method", "the other readers timed (medians; CPU time)", "left out, or timed another way"], others)

    once, rss = f["many_once"].split()
    c = counts(f["many_counts"])
    m, n = medians(res, "many.json")
    print("### A ZIP of %s empty members" % "{:,}".format(int(f["many"])))
    print()
    prose("Written by Python's zipfile, stored, 1000 members to a directory (DIR0042/F0042123.TXT; %.1f MB; "
          "make_member_zips.py many), searched for `needle` on `taskset -c %s`, the report to /dev/null. "
          "Peak RSS from one run under /usr/bin/time (%s s in that run); %s members searched, %s failed, "
          "%s found." % (int(f["many_bytes"]) / 1e6, f["one_cpu"], once, c["searched"], c["failed"], c["found"]))
    rows = [("`delvix needle ARCHIVE`", "median of %d runs, %s" % (n["delvix"], ms(m["delvix"])), mb(rss))]
    if "many_ugrep" in f:
        u = f["many_ugrep"].split()
        if u[0] == "stopped":
            rows.append(("`ugrep -z -J1 -a -i -F needle ARCHIVE`", f["many_ugrep"], ""))
        else:
            rows.append(("`ugrep -z -J1 -a -i -F needle ARCHIVE`", "1 run, %s s (exit %s)" % (u[0], u[2]),
                         mb(u[1])))
    table(["command", "time", "peak RSS"], rows)
    if "many_ugrep" not in f:
        prose("`ugrep -z -J1` is left out: it takes about 100 s on this ZIP. MANY_UGREP=1 runs it once.")
    machine(res)


OTHER_READERS = ("7z", "unzip", "nomarch", "arj", "jlha", "lhasa", "bsdtar", "unar")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("zip", "formats", "cpu", "decode"):
        sys.exit(__doc__)
    {"zip": zip_part, "formats": formats_part, "cpu": cpu_part, "decode": decode_part}[sys.argv[1]](sys.argv[2])
