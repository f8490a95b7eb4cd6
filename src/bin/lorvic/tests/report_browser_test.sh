#!/bin/bash
# Renders two reports of `lorvic report` in headless Chromium and looks at them
# as a reader would (tests/report_browser_check.py): the example run, its
# strategy renamed to markup, and a run over a million generated bars with
# epoch-millisecond timestamps. For each: no chart text clipped or overlapping
# another, the page no wider than the window, a full-page screenshot that is
# not blank, the trades' CSV downloaded through the page's content security
# policy (which still refuses a load) and equal to `lorvic backtest`'s trades
# of the best candidate, with the bars' timestamps. The small one: the best
# candidate's index and score as the run names them, the strategy name as
# escaped text, the analysis exactly as `backtest` prints it. The large one:
# dates on the time axis, all but the trades' CSV within 300 KB, the whole
# page within 2 MB: the download holds the first trades, and the command the
# page names for every trade writes them all.
#
#   report_browser_test.sh LORVIC        (run from src/bin/lorvic)
#
# LORVIC_REPORT_SCREENSHOT=PATH keeps the small report's screenshot there,
# LORVIC_REPORT_SCREENSHOT_1M=PATH the million-bar one's.
set -euo pipefail
lorvic=$1
width=1000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)

# look NAME REPORT.html: Chromium's view of the report under $work/NAME.
look() {
  mkdir -p "$work/$1"
  local argv
  argv=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' \
    chromium "${flags[@]}" --user-data-dir="$work/$1/profile")
  timeout -k 5 120 python3 tests/report_browser_check.py "$argv" "$2" "$work/$1" $width \
    > "$work/$1/summary.json"
}

# backtest RUN.json SCRIPT BARS OUT.json: the run's best candidate by `backtest`,
# its trades as `--trades` writes them in OUT.trades.csv.
backtest() {
  local params
  params=$(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
print(json.dumps(next(c for c in r["candidates"] if c["best"])["params"]))' "$1")
  "$lorvic" backtest "$2" --bars "$3" --params "$params" --trades "${4%.json}.trades.csv" \
    --quiet > "$4"
}

# check NAME RUN.json BACKTEST.json BARS.csv REPORT.html: what every report must show.
check() {
  python3 - "$work/$1" "$2" "$3" "$4" "$5" $width <<'PY'
import csv, json, re, struct, sys, zlib
out, run_path, backtest_path, bars_path, report_path, want_w = sys.argv[1:6] + [int(sys.argv[6])]
summary = json.load(open(f"{out}/summary.json"))
assert summary["clipped"] == [], f"texts outside their chart: {summary['clipped'][:5]}"
assert summary["overlaps"] == [], f"texts overlapping: {summary['overlaps'][:5]}"
assert summary["charts"] == 2, f"{summary['charts']} charts"
assert summary["width"] <= want_w, f"the page is {summary['width']} px wide, the window {want_w}"
assert summary["errors"] == [], f"errors logged: {summary['errors']}"
assert summary["csp_probe"].startswith("refused"), f"a data: image was {summary['csp_probe']}"
assert summary["download"] == "completed", summary
# The whole list, or past the page's bound its first K trades.
name = summary["download_name"]
bounded = re.fullmatch(r"trades-first-(\d+)\.csv", name)
assert name == "trades.csv" or bounded, summary

# The screenshot: the whole page, not blank. Read with zlib alone.
data = open(f"{out}/shot.png", "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR": ihdr = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT": idat += body
    pos += 12 + length
w, h, depth, colour = ihdr[:4]
assert (w, h) == (want_w, summary["height"]), f"screenshot is {w}x{h}, the page {want_w}x{summary['height']}"
assert depth == 8 and colour in (2, 6), f"unexpected PNG format depth={depth} colour={colour}"
bpp = 3 if colour == 2 else 4
raw = zlib.decompress(idat)
stride = w * bpp
prev = bytearray(stride)
colours = set()
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    if y % 4 == 0:
        for x in range(0, w, 2):
            colours.add(bytes(line[x * bpp:x * bpp + 3]))
    prev = line
# A blank page has one colour; the heatmap ramp alone gives dozens.
assert len(colours) >= 40, f"only {len(colours)} colours: the page looks blank"

# The downloaded trades: the bytes `backtest --trades` writes, and in them
# `backtest`'s trades with the bars' own timestamps.
downloaded = open(f"{out}/download/{name}", "rb").read()
written = open(backtest_path[:-len(".json")] + ".trades.csv", "rb").read()
trades = json.load(open(backtest_path))["trade_log"]
if bounded:
    # The first lines of what `backtest --trades` writes, cut at a line.
    assert written.startswith(downloaded) and downloaded.endswith(b"\n"), "not a prefix of the trades"
    assert int(bounded.group(1)) == downloaded.count(b"\n") - 1 < len(trades)
else:
    assert downloaded == written, "the download differs from what `backtest --trades` writes"
with open(bars_path, newline="") as f:
    stamps = [row["timestamp"] for row in csv.DictReader(f)]
with open(f"{out}/download/{name}", newline="") as f:
    rows = list(csv.DictReader(f))
assert 0 < len(rows) <= len(trades), f"{len(rows)} trades downloaded, backtest has {len(trades)}"
assert bounded or len(rows) == len(trades), f"{len(rows)} trades downloaded of {len(trades)}"
for k, (r, t) in enumerate(zip(rows, trades)):
    assert (int(r["trade"]), r["side"], int(r["entryBar"]), int(r["exitBar"]), r["reason"]) == \
        (k, t["side"], t["entry_index"], t["exit_index"], t["reason"]), (r, t)
    assert (float(r["entryPrice"]), float(r["exitPrice"]), float(r["returnPct"])) == \
        (t["entry_price"], t["exit_price"], t["pnl_pct"]), (r, t)
    assert (r["entryTime"], r["exitTime"]) == (stamps[t["entry_index"]], stamps[t["exit_index"]]), r

size = len(open(report_path, "rb").read())
csv_size = len(downloaded)
print(f"{out.rsplit('/', 1)[1]}: {size} bytes ({csv_size} of them the trades' CSV, "
      f"{len(trades)} trades), screenshot {w}x{h}, {len(colours)} colours")
PY
}

# ---- the example run, its strategy named with markup
sed 's|^strategy .*|strategy "<script>alert(1)</script> \& co"|' testdata/sma_rsi.lvc > "$work/s.lvc"
grep -q '^strategy "<script>' "$work/s.lvc"
"$lorvic" run "$work/s.lvc" --bars testdata/bars.csv --universe 30 --quiet > "$work/run.json"
"$lorvic" report "$work/run.json" --script "$work/s.lvc" --bars testdata/bars.csv \
  -o "$work/report.html" > "$work/report.txt"
grep -q '^wrote ' "$work/report.txt"
backtest "$work/run.json" "$work/s.lvc" testdata/bars.csv "$work/backtest.json"
look small "$work/report.html"
check small "$work/run.json" "$work/backtest.json" testdata/bars.csv "$work/report.html"

# The best candidate and its score as the run result names them.
read -r best score < <(python3 - "$work/run.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
best = next(c for c in r["candidates"] if c["best"])
assert best["index"] == r["bestIndex"]
s = best["qualityScore"]
print(r["bestIndex"], int(s) if s == int(s) else repr(s))
PY
)
dom=$work/small/dom.html
grep -qF "<b id=\"best-index\">$best</b>" "$dom" || { echo "best index $best not in the DOM"; exit 1; }
grep -qF "<b id=\"best-score\">$score</b>" "$dom" || { echo "best score $score not in the DOM"; exit 1; }
grep -qF '<span id="strategy-name">&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</span>' "$dom" ||
  { echo "the strategy name is not shown as text"; exit 1; }
if grep -qF '<script>alert(1)' "$dom"; then echo "markup from the script reached the DOM"; exit 1; fi
grep -qF "content=\"default-src 'none'; style-src 'unsafe-inline'\"" "$dom" ||
  { echo "the content security policy changed"; exit 1; }

# The analysis exactly as `backtest` prints it.
python3 - "$dom" "$work/backtest.json" <<'PY'
import json, re, sys
dom, analysis = open(sys.argv[1]).read(), json.load(open(sys.argv[2]))["analysis"]
for cell, key in (("sharpe", "sharpe"), ("sortino", "sortino"), ("profit-factor", "profitFactor"),
                  ("exposure", "exposurePct"), ("average-trade", "averageTradePct")):
    m = re.search(f'<td id="{cell}"(?: title="([^"]*)")?>', dom)
    assert m, f"no {cell} in the report"
    shown = float(m.group(1)) if m.group(1) is not None else None
    assert shown == analysis[key], f"{cell}: the report shows {shown}, backtest {analysis[key]}"
assert f'<td id="longest-drawdown">{analysis["longestDrawdownBars"]} bars</td>' in dom
print("analysis as backtest prints it:", {k: analysis[k] for k in ("sharpe", "sortino", "profitFactor", "exposurePct")})
PY
if [ -n "${LORVIC_REPORT_SCREENSHOT:-}" ]; then cp "$work/small/shot.png" "$LORVIC_REPORT_SCREENSHOT"; fi

# ---- a million five-minute bars, timestamps in epoch milliseconds
python3 - "$work/bars-1m.csv" <<'PY'
import random, sys
rng = random.Random(28)
close, t = 100.0, 1420070400000  # 2015-01-01T00:00:00Z
with open(sys.argv[1], "w") as out:
    out.write("timestamp,open,high,low,close,volume\n")
    for i in range(1000000):
        o = close
        close = max(1.0, o * (1.0 + (rng.random() - 0.5) * 0.006 + (0.0002 if (i // 5000) % 2 else -0.0002)))
        out.write(f"{t + 300000 * i},{o:.4f},{max(o, close) * 1.001:.4f},{min(o, close) * 0.999:.4f},{close:.4f},1000\n")
PY
"$lorvic" run testdata/sma_rsi.lvc --bars "$work/bars-1m.csv" --universe 4 --quiet > "$work/run-1m.json"
"$lorvic" report "$work/run-1m.json" --script "$PWD/testdata/sma_rsi.lvc" \
  --bars "$work/bars-1m.csv" -o "$work/report-1m.html" > /dev/null
backtest "$work/run-1m.json" testdata/sma_rsi.lvc "$work/bars-1m.csv" "$work/backtest-1m.json"
look million "$work/report-1m.html"
check million "$work/run-1m.json" "$work/backtest-1m.json" "$work/bars-1m.csv" "$work/report-1m.html"
python3 - "$work/million/dom.html" "$work/report-1m.html" <<'PY'
import re, sys
dom = open(sys.argv[1]).read()
labels = re.findall(r'<text class="tick time"[^>]*>([^<]*)</text>', dom)
assert labels and all(re.fullmatch(r"\d{4}(-\d{2}(-\d{2})?)?", l) for l in labels), labels
assert "2016" in labels and "2024" in labels, labels
page = open(sys.argv[2], "rb").read()
url = re.search(rb'href="(data:text/csv[^"]*)"', page).group(1)
rest = len(page) - len(url)
assert rest < 300000, f"{rest} bytes besides the trades' CSV"
assert len(page) <= 2000000, f"the page is {len(page)} bytes"
print(f"million-bar report: {len(page)} bytes, {rest} besides the trades' CSV; time axis:",
      " ".join(labels[:len(labels) // 3]))
PY
# Past the bound the page names the command that writes every trade: it
# writes what `backtest --trades` wrote.
command=$(python3 - "$work/million/dom.html" <<'PY'
import html, re, sys
m = re.search(r'<code id="all-trades">([^<]*)</code>', open(sys.argv[1]).read())
assert m, "no command for every trade"
print(html.unescape(m.group(1)))
PY
)
(cd "$work" && PATH="$(cd "$(dirname "$lorvic")" && pwd):$PATH" bash -c "$command" >/dev/null)
cmp "$work/trades.csv" "$work/backtest-1m.trades.csv"
if [ -n "${LORVIC_REPORT_SCREENSHOT_1M:-}" ]; then cp "$work/million/shot.png" "$LORVIC_REPORT_SCREENSHOT_1M"; fi
echo "reports rendered: best candidate $best, score $score"
