#!/usr/bin/env python3
"""Writes bars.csv and ties.lvc: a run whose trade log changes when a build
fuses a multiply and an add into one instruction (one rounding instead of
two), which the rounded, fingerprinted metrics do not show.

The entry `price > ema(5)` meets an exact tie: the close of bar 62 equals
ema(5) there, each step c * keep + close * alpha rounded twice, so bar 62
does not enter (63 does). With c * keep left unrounded (the form of the
vector kernels, which form close * alpha once per bar) the average ends
below the close and the trade enters a bar early, at another price.
Every other decision is at least 1e-6 away from its threshold, and every
bar's true range is 1.5, so the ATR take profit is exact as well. Run once;
the outputs are committed. The golden output is the program's own on a
normal build, and shows the trades printed here."""
from fractions import Fraction
import math

ALPHA = 2.0 / (5.0 + 1.0)
KEEP = 1.0 - ALPHA
MULTIPLE = 2.87
ATR = 1.5
ENTRY_TIE = 62
TAKE_PROFIT_PCT = 5.0  # the defaults of a script that sets neither
STOP_LOSS_PCT = 3.0


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def ema_forms(closes, n, p=5):
    """ema(p) at bar n: rounded twice per step, and both fused forms."""
    first = n + 1 - p
    plain = keep_fused = alpha_fused = closes[first]
    for k in range(first + 1, n + 1):
        x = closes[k]
        plain = plain * KEEP + x * ALPHA
        keep_fused = fma(keep_fused, KEEP, x * ALPHA)
        alpha_fused = fma(x, ALPHA, alpha_fused * KEEP)
    return plain, keep_fused, alpha_fused


def step(closes, delta, count):
    for _ in range(count):
        closes.append(round(closes[-1] + delta, 2))


def entry_tie_closes():
    """Bars 0 .. ENTRY_TIE, the last close equal to its twice-rounded ema(5)
    and above the form that fuses c * keep (the vector kernels' form: close *
    alpha is formed once per bar). No close here is also above the form that
    fuses close * alpha."""
    for jitter in range(400):
        closes = [round(101 + 0.2 * math.sin(i / 3), 2) for i in range(50)]
        step(closes, -0.25, ENTRY_TIE - 50)
        closes[-1] += jitter * 1e-4
        x = closes[-1]
        for _ in range(100):  # converges to within an ulp or two
            x = ema_forms(closes + [x], ENTRY_TIE)[0]
        for _ in range(8):
            x = math.nextafter(x, -math.inf)
        for _ in range(16):
            plain, keep_fused, alpha_fused = ema_forms(closes + [x], ENTRY_TIE)
            if plain == x and keep_fused < x:
                return closes + [x]
            x = math.nextafter(x, math.inf)
    raise SystemExit("no entry tie found")


def simulate(closes):
    """The trades of ties.lvc on a build that rounds twice."""
    trades, entry, entry_at = [], None, None
    for i in range(55, len(closes)):
        c = closes[i]
        if entry is not None:
            assert abs(c - (MULTIPLE * ATR + entry)) > 1e-6, i
            move = (c - entry) / entry * 100.0
            if c >= MULTIPLE * ATR + entry or move >= TAKE_PROFIT_PCT or move <= -STOP_LOSS_PCT:
                trades.append((entry_at, i))
                entry = None
        if entry is None and c > ema_forms(closes, i)[0]:
            entry, entry_at = c, i
    if entry is not None:
        trades.append((entry_at, len(closes) - 1))
    return trades


def main():
    closes = entry_tie_closes()
    step(closes, 0.3, 1)
    # Up through the first take profit; its bar enters again at once.
    first_target = MULTIPLE * ATR + closes[ENTRY_TIE + 1]
    while closes[-1] < first_target + 0.1:
        step(closes, 0.5, 1)
    step(closes, 0.45, 10)
    step(closes, -0.23, 120 - len(closes))

    for n in range(55, len(closes)):
        if n != ENTRY_TIE:
            assert abs(ema_forms(closes, n)[0] - closes[n]) > 1e-6, n
    trades = simulate(closes)
    assert trades[0][0] == ENTRY_TIE + 1, trades

    rows = []
    prev = closes[0]
    for i, c in enumerate(closes):
        low = math.floor((min(prev, c) - 0.1) * 64) / 64
        high = low + ATR
        assert high - low == ATR and high >= max(prev, c) + 0.05, i
        day, hour = divmod(i, 24)
        stamp = f"2026-02-{2 + day:02d}T{hour:02d}:00:00Z"
        rows.append((stamp, repr(prev), repr(high), repr(low), repr(c), "1000.0"))
        prev = c
    with open("bars.csv", "w") as f:
        f.write("timestamp,open,high,low,close,volume\n")
        for r in rows:
            f.write(",".join(r) + "\n")
    with open("ties.lvc", "w") as f:
        f.write(f"""# Two exact ties that a fused multiply-add breaks: see make_inputs.py.
strategy "Multiply-add ties"
asset: btc/usdt
timeframe: 1h
capital: 10000

entry:
condition: price > ema(5)
size: 50%

exit:
take_profit: {MULTIPLE} x atr(4)
signal_exit: off
""")
    print("trades (entry bar, exit bar):", trades)


main()
