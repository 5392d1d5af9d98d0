#!/usr/bin/env bash
# bench-lookup.sh: LookupIPv4 of one or more builds next to getaddrinfo, each
# run in a private world of its own (root). The builds take turns run by run,
# so that a busy spell of the machine falls on all of them alike.
#
#   scripts/bench-lookup.sh [-r RUNS] [-l "LINES ..."] [-c "LINES ..."] [-o RAW]
#                           [LABEL=BINARY ...] [-- BENCH_LOOKUP OPTIONS]
#   scripts/bench-lookup.sh -i "RAW ..." [LABEL ...]
#
#   -r  runs of each build for each hosts file (5)
#   -l  hosts-file lengths measured in full ("2 10000")
#   -c  hosts-file lengths with the CPU on one thread only (none)
#   -o  keep the runs' raw lines (bench_lookup --tsv) in RAW
#   -i  no runs: the tables of raw lines kept before, the builds in LABELs' order
#   LABEL=BINARY  a build of tools/bench_lookup (working tree=build/release/tools/bench_lookup)
#   after --, options for every run (--callers 200 --in-a-row 1 --cpu-ms 300 ...)
#
# Prints a table for each hosts file: CPU min / median of the runs, the rest
# the median of the runs; getaddrinfo's rows take the runs of every build.
# Run under other load, the times at once vary from run to run far more than
# the CPU on one thread: more runs, or several files to -i, steady them.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
full="2 10000"
cpuOnly=""
raw=""
kept=""
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -l) full=$2; shift 2 ;;
    -c) cpuOnly=$2; shift 2 ;;
    -o) raw=$2; shift 2 ;;
    -i) kept=$2; shift 2 ;;
    --) shift; break ;;
    -*) sed -n '2,21p' "$0" >&2; exit 2 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=("working tree=build/release/tools/bench_lookup")
out=$(mktemp)
trap 'rm -f "$out"' EXIT

if [ -n "$kept" ]; then
  # shellcheck disable=SC2086 # a list of files
  cat $kept >"$out"
else
  for run in $(seq "$runs"); do
    for lines in $full $cpuOnly; do
      callers=()
      case " $cpuOnly " in *" $lines "*) callers=(--callers 0) ;; esac
      for build in "${builds[@]}"; do
        echo "run $run/$runs, $lines lines: ${build%%=*}" >&2
        "${build#*=}" --private --tsv --reps 1 --hosts-lines "$lines" --label "${build%%=*}" "$@" "${callers[@]}" >>"$out"
      done
    done
  done
  [ -z "$raw" ] || cp "$out" "$raw"
fi

python3 - "$out" "${builds[@]%%=*}" <<'EOF'
import statistics, sys
path, labels = sys.argv[1], sys.argv[2:]
cpu, burst, shape = {}, {}, {}
for line in open(path):
    f = line.rstrip("\n").split("\t")
    key = (int(f[1]), f[2], f[3])
    if f[0] == "cpu":
        cpu.setdefault(key, []).append((float(f[5]), int(f[4]), int(f[6])))
    else:
        burst.setdefault(key, []).append([float(v) for v in f[6:11]] + [int(f[11]), int(f[4]) * int(f[5])])
        shape.setdefault(key[0], set()).add((f[4], f[5], f[12] if len(f) > 12 else "warmed"))
med = statistics.median
for lines in sorted({k[0] for k in cpu}):
    runs = max(len(v) for k, v in cpu.items() if k[0] == lines and k[2] != "getaddrinfo")
    head = f"hosts file of {lines} lines; {runs} runs of each build, taking turns; CPU on one thread: min / median of runs"
    for n, m, threads in sorted(shape.get(lines, ())):
        head += f"; {int(n) * int(m)} at once: {n} {threads} threads, {m} in a row each, median of runs"
    print(head + "; getaddrinfo: the runs of every build\n")
    cells = [["name", "lookup", "CPU us, 1 thread", "at once: p50 / p90 / max ms", "all done ms", "CPU us at once", "failed"]]
    for name in ("hosts-file name", "name-server name"):
        for way in ["getaddrinfo"] + labels:
            c = cpu.get((lines, name, way))
            if not c:
                continue
            us = [r[0] for r in c]
            row = [name, way, f"{min(us):.1f} / {med(us):.1f}", "-", "-", "-"]
            failed, total = sum(r[2] for r in c), sum(r[1] for r in c)
            b = burst.get((lines, name, way), [])
            if b:
                row[3] = " / ".join(f"{med(r[i] for r in b):.2f}" for i in range(3))
                row[4] = f"{med(r[3] for r in b):.1f}"
                row[5] = f"{med(r[4] for r in b):.1f}"
                failed, total = failed + sum(r[5] for r in b), total + sum(r[6] for r in b)
            cells.append(row + [f"{failed}/{total}"])
    widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
    for i, r in enumerate(cells):
        print("".join(f"| {v:<{w}} " for v, w in zip(r, widths)) + "|")
        if i == 0:
            print("".join(f"|{'-' * (w + 2)}" for w in widths) + "|")
    print()
EOF
