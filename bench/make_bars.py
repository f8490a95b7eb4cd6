#!/usr/bin/env python3
"""Writes N ten-minute bars as CSV (timestamp,open,high,low,close,volume) to
standard output or a file: a random walk of closes with a slow wave, from a
fixed 64-bit generator, so the same N always gives the same bytes.

  bench/make_bars.py 100000 bars-100k.csv
"""
import datetime
import sys


def splitmix64(state):
    """Yields 53-bit fractions in [0, 1) from a SplitMix64 stream."""
    mask = (1 << 64) - 1
    while True:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        yield (z >> 11) / float(1 << 53)


def main():
    if len(sys.argv) not in (2, 3) or not sys.argv[1].isdigit():
        sys.exit("usage: make_bars.py N [OUT.csv]")
    n = int(sys.argv[1])
    out = open(sys.argv[2], "w") if len(sys.argv) == 3 else sys.stdout
    rng = splitmix64(20260101)
    start = datetime.datetime(2026, 1, 1)
    close = 100.0
    out.write("timestamp,open,high,low,close,volume\n")
    for i in range(n):
        open_ = close
        # Steps of up to 0.4 %, a drift that turns every 2,000 bars.
        drift = 0.0004 if (i // 2000) % 2 == 0 else -0.0004
        close = max(1.0, open_ * (1.0 + drift + (next(rng) - 0.5) * 0.008))
        high = max(open_, close) * (1.0 + next(rng) * 0.002)
        low = min(open_, close) * (1.0 - next(rng) * 0.002)
        volume = 500.0 + next(rng) * 1500.0
        stamp = (start + datetime.timedelta(minutes=10 * i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        out.write(f"{stamp},{open_:.4f},{high:.4f},{low:.4f},{close:.4f},{volume:.2f}\n")


if __name__ == "__main__":
    main()
