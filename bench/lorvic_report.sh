#!/usr/bin/env bash
# The run report at a million bars: size and time to write `lorvic report` of
# src/bin/lorvic/testdata/sma_rsi.lvc swept over BARS generated ten-minute bars
# (bench/make_bars.py), ROUNDS times (median and range of the wall time, peak
# memory); the page's bytes besides the trades' CSV, which grows with the
# trades up to its bound (1 MiB) and holds the first trades past it.
#
#   bench/lorvic_report.sh BUILD [BARS [ROUNDS [UNIVERSE]]]   (default 1000000 5 30)
set -euo pipefail
build=${1:?usage: lorvic_report.sh BUILD [BARS [ROUNDS [UNIVERSE]]]}
bar_count=${2:-1000000}
rounds=${3:-5}
universe=${4:-30}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
script=$here/../src/bin/lorvic/testdata/sma_rsi.lvc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
"$lorvic" run "$script" --bars "$work/bars.csv" --universe "$universe" --quiet >"$work/run.json"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
for ((k = 0; k < rounds; ++k)); do
  /usr/bin/time -f "%e %M" -a -o "$work/times" "$lorvic" report "$work/run.json" --script "$script" \
    --bars "$work/bars.csv" -o "$work/report.html" >/dev/null
done
python3 - "$work/times" "$work/report.html" "$bar_count" <<'PY'
import re, statistics, sys
times = [line.split() for line in open(sys.argv[1]) if line.strip()]
walls = sorted(float(w) for w, _ in times)
peak = max(int(kb) for _, kb in times) / 1024
page = open(sys.argv[2], "rb").read()
url = re.search(rb'href="(data:text/csv[^"]*)"', page)
csv = len(url.group(1)) if url else 0
whole = re.search(rb"Download all (\d+) trades", page)
first = re.search(rb"Download the first (\d+) of (\d+) trades", page)
held = (f"{whole.group(1).decode()} trades" if whole else
        f"the first {first.group(1).decode()} of {first.group(2).decode()} trades" if first else
        "0 trades")
print(f"report of {sys.argv[3]} bars: {len(page)} bytes ({len(page) / 1048576:.2f} MiB), "
      f"{len(page) - csv} besides the CSV of {held} "
      f"({csv} bytes); written in {statistics.median(walls):.2f} s median "
      f"({walls[0]:.2f}..{walls[-1]:.2f}, {len(walls)} rounds), peak {peak:.0f} MiB")
PY
