#!/bin/bash
# Renders the report that `lorvic run` and `lorvic report` make in headless
# Chromium: the screenshot must have the window's size and not be blank, and
# the rendered DOM must hold the best candidate's index and score (as the
# run result names them) and the strategy name as escaped text.
#
#   report_browser_test.sh LORVIC        (run from src/bin/lorvic)
#
# LORVIC_REPORT_SCREENSHOT=PATH keeps the screenshot there.
set -euo pipefail
lorvic=$1
width=1000
height=1900

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The example script under a name full of markup.
sed 's|^strategy .*|strategy "<script>alert(1)</script> \& co"|' testdata/sma_rsi.lvc > "$work/s.lvc"
grep -q '^strategy "<script>' "$work/s.lvc"
"$lorvic" run "$work/s.lvc" --bars testdata/bars.csv --universe 30 --quiet > "$work/run.json"
"$lorvic" report "$work/run.json" --script "$work/s.lvc" --bars testdata/bars.csv \
  -o "$work/report.html" > "$work/report.txt"
grep -q '^wrote ' "$work/report.txt"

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

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile")
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
timeout -k 5 90 chromium "${flags[@]}" --window-size=$width,$height \
  --screenshot="$work/shot.png" "file://$work/report.html" > "$work/chromium.log" 2>&1 || {
  cat "$work/chromium.log"; exit 1; }
timeout -k 5 90 chromium "${flags[@]}" --dump-dom "file://$work/report.html" \
  > "$work/dom.html" 2> "$work/chromium-dom.log" || { cat "$work/chromium-dom.log"; exit 1; }

python3 - "$work/shot.png" $width $height <<'PY'
# Reads the PNG with zlib alone: size from IHDR, then the unfiltered pixels.
import struct, sys, zlib
path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR": ihdr = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT": idat += body
    pos += 12 + length
w, h, depth, colour = ihdr[:4]
assert (w, h) == (want_w, want_h), f"screenshot is {w}x{h}, expected {want_w}x{want_h}"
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
print(f"screenshot {w}x{h}, {len(colours)} colours")
PY

grep -qF "<b id=\"best-index\">$best</b>" "$work/dom.html" || { echo "best index $best not in the DOM"; exit 1; }
grep -qF "<b id=\"best-score\">$score</b>" "$work/dom.html" || { echo "best score $score not in the DOM"; exit 1; }
grep -qF '<span id="strategy-name">&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</span>' "$work/dom.html" ||
  { echo "the strategy name is not shown as text"; exit 1; }
if grep -qF '<script>alert(1)' "$work/dom.html"; then echo "markup from the script reached the DOM"; exit 1; fi
if [ -n "${LORVIC_REPORT_SCREENSHOT:-}" ]; then cp "$work/shot.png" "$LORVIC_REPORT_SCREENSHOT"; fi
echo "report rendered: best candidate $best, score $score"
