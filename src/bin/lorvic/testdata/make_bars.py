#!/usr/bin/env python3
"""Writes bars.csv and its JSON twin bars.json: 120 hourly bars of a slow
wave, a faster wave and a small drift. Both files carry the same number
texts, so they hold the same doubles. Run once; the outputs are committed."""
import math

rows = []
prev = 100.0
for i in range(120):
    close = round(100 + 5 * math.sin(i / 6) + 3 * math.sin(i / 2.1) + 0.03 * i, 2)
    open_ = prev
    high = round(max(open_, close) + 0.3 + 0.05 * ((i * 7) % 5), 2)
    low = round(min(open_, close) - 0.3 - 0.1 * ((i * 3) % 4), 2)
    volume = 1000 + (i * 37) % 400 + 0.5 * (i % 2)
    day, hour = divmod(i, 24)
    stamp = f"2026-01-{5 + day:02d}T{hour:02d}:00:00Z"
    rows.append((stamp, f"{open_:.2f}", f"{high:.2f}", f"{low:.2f}", f"{close:.2f}", f"{volume:.1f}"))
    prev = close

with open("bars.csv", "w") as f:
    f.write("timestamp,open,high,low,close,volume\n")
    for r in rows:
        f.write(",".join(r) + "\n")

with open("bars.json", "w") as f:
    f.write("[\n")
    for k, (t, o, h, l, c, v) in enumerate(rows):
        sep = "," if k + 1 < len(rows) else ""
        f.write(f'  {{"timestamp": "{t}", "open": {o}, "high": {h}, "low": {l}, '
                f'"close": {c}, "volume": {v}}}{sep}\n')
    f.write("]\n")
