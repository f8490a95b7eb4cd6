#!/usr/bin/env python3
"""Independent check of slice responses of the pinned workload.

Shares no code with the program: it has its own canonical JSON writer and
its own re-implementation of the pinned strategy (windowed EMA crossing,
simple-average RSI above 50, percent take profit and stop loss, a 3-bar
cooldown and the opposite-crossing signal exit) on the 800 training bars.

For every response it verifies:
  * SHA-256 of "receiptCanonicalBodyJson" is "receiptFingerprintSha256";
  * the receipt without its two extension members, written by this file's
    writer, is exactly that text; "executionId" is derived from it;
  * every candidate fingerprint, recomputed over the other four members;
  * the best candidate is the first of the highest scores;
  * every candidate's metrics and quality score, recomputed from the bars.

Usage: verify_receipt.py FIXTURE_JSON RESPONSE_JSON...
"""
import hashlib
import json
import math
import sys

# ---- canonical JSON ---------------------------------------------------------


def canonical_double(d):
    if d == 0.0:
        return "-0.0" if math.copysign(1.0, d) < 0 else "0.0"
    sign = "-" if d < 0 else ""
    text = repr(abs(d))  # shortest round-trip digits, nearest on ties
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + (int(exponent) if exponent else 0)
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    e = point - 1  # decimal exponent of the first significant digit
    if -5 <= e <= 15:
        if e >= 0:
            integral = digits[: e + 1].ljust(e + 1, "0")
            rest = digits[e + 1 :]
            return sign + integral + "." + (rest if rest else "0")
        return sign + "0." + "0" * (-e - 1) + digits
    head = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + head + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def canonical_string(s):
    out = bytearray(b'"')
    named = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n",
             0x0C: b"\\f", 0x0D: b"\\r"}
    for byte in s.encode("utf-8"):
        if byte in named:
            out += named[byte]
        elif byte < 0x20:
            out += b"\\u00%02x" % byte
        else:
            out.append(byte)
    out += b'"'
    return bytes(out)


def canonical(value):
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        return canonical_double(value).encode()
    if isinstance(value, str):
        return canonical_string(value)
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8"))
        return b"{" + b",".join(canonical_string(k) + b":" + canonical(value[k]) for k in keys) + b"}"
    raise TypeError(type(value))


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---- the pinned strategy ----------------------------------------------------


def round_half_away(x):
    if x != x or math.isinf(x):
        return x
    a = abs(x)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return math.copysign(r, x)


def round2(v):
    return round_half_away(v * 100.0) / 100.0


def ema(closes, n, p):
    if n + 1 < p:
        return closes[n]
    alpha = 2.0 / (p + 1)
    c = closes[n - p + 1]
    for k in range(n - p + 2, n + 1):
        c = c * (1.0 - alpha) + closes[k] * alpha
    return c


def rsi(closes, n, p):
    if n < p:
        return 50.0
    gains = 0.0
    losses = 0.0
    for k in range(n - p + 1, n + 1):
        d = closes[k] - closes[k - 1]
        if d >= 0:
            gains += d
        else:
            losses += -d
    return 100.0 - 100.0 / ((gains / p) / max(losses / p, 1e-12) + 1.0)


def backtest(closes, fast, slow, rsi_length, take_profit, stop_loss, fee_bps):
    fee = fee_bps / 10000.0
    capital = 10000.0
    cash, units, entry_price = capital, 0.0, 0.0
    cooldown_left, peak, max_dd = 0, capital, 0.0
    trades = []  # pnl_pct of each closed trade

    def close_at(c):
        nonlocal cash, units, entry_price, cooldown_left
        exit_price = (1.0 - fee) * c
        trades.append((exit_price - entry_price) / entry_price * 100.0)
        cash = cash + units * exit_price
        units, entry_price, cooldown_left = 0.0, 0.0, 3

    for i in range(55, len(closes)):
        c = closes[i]
        prev_cooldown = cooldown_left
        if cooldown_left > 0:
            cooldown_left -= 1
        equity = units * c + cash
        if equity > peak:
            peak = equity
        if peak > 0:
            dd = (peak - equity) / peak * 100.0
            if dd > max_dd:
                max_dd = dd
        if units != 0.0:
            move = (c - entry_price) / entry_price * 100.0
            crossed_down = (ema(closes, i - 1, fast) >= ema(closes, i - 1, slow)
                            and ema(closes, i, fast) < ema(closes, i, slow))
            if move >= take_profit or move <= -stop_loss or crossed_down:
                close_at(c)
        if units == 0.0 and cash > 0 and prev_cooldown == 0:
            crossed_up = (ema(closes, i - 1, fast) <= ema(closes, i - 1, slow)
                          and ema(closes, i, fast) > ema(closes, i, slow))
            if crossed_up & (rsi(closes, i, rsi_length) > 50.0):
                alloc = 1.0 * cash
                cash = cash - alloc
                entry_price = (1.0 + fee) * c
                units = alloc / entry_price
    if units != 0.0:
        close_at(closes[-1])
    if peak > 0:
        dd = (peak - cash) / peak * 100.0
        if dd > max_dd:
            max_dd = dd
    wins = sum(1 for t in trades if t > 0)
    return {
        "barsProcessed": len(closes),
        "closedTrades": len(trades),
        "equityFinal": round2(cash),
        "maxDrawdownPct": round2(max_dd),
        "totalReturnPct": round2((cash - capital) / capital * 100.0),
        "winRatePct": round2(wins / max(len(trades), 1) * 100.0),
    }


def quality_score(m, benchmark):
    trades = m["closedTrades"]
    if trades == 0:
        return -10000.0
    pnl = m["totalReturnPct"]
    base = (pnl - benchmark) * 0.4 + pnl
    s = min(trades / 15.0, 1.0) * 5.0 + base
    if trades < 5:
        s = s + (-10.0)
    drawdown = max(m["maxDrawdownPct"] - 18.0, 0.0) * (-1.2)
    win = (m["winRatePct"] - 45.0) * 0.05
    raw = win + (drawdown + s)
    return round_half_away(raw * 1000.0) / 1000.0


# ---- checks -----------------------------------------------------------------


def check(response, closes, fee_bps):
    problems = []
    receipt = response["receipt"]
    body = response["receiptCanonicalBodyJson"].encode("utf-8")
    if sha256_hex(body) != receipt["receiptFingerprintSha256"]:
        problems.append("receipt fingerprint")
    stripped = {k: v for k, v in receipt.items()
                if k not in ("executionId", "receiptFingerprintSha256")}
    if canonical(stripped) != body:
        problems.append("receipt body text")
    if receipt["executionId"] != "TGSX-" + receipt["receiptFingerprintSha256"][:20].upper():
        problems.append("execution id")

    benchmark = (closes[-1] / closes[0] - 1.0) * 100.0
    best = None
    for record in receipt["candidates"]:
        four = {k: v for k, v in record.items() if k != "candidateFingerprintSha256"}
        if sha256_hex(canonical(four)) != record["candidateFingerprintSha256"]:
            problems.append("fingerprint of candidate %d" % record["globalIndex"])
        params = dict(record["params"])
        metrics = backtest(closes, int(params["fast"]), int(params["slow"]),
                           int(params["rsiLength"]), params["takeProfitPct"],
                           params["stopLossPct"], fee_bps)
        if canonical(metrics) != canonical(record["trainingMetrics"]):
            problems.append("metrics of candidate %d: %s != %s"
                            % (record["globalIndex"], metrics, record["trainingMetrics"]))
        score = quality_score(metrics, benchmark)
        if canonical(score) != canonical(record["qualityScore"]):
            problems.append("score of candidate %d: %r != %r"
                            % (record["globalIndex"], score, record["qualityScore"]))
        if best is None or record["qualityScore"] > best["qualityScore"]:
            best = record
    if best != receipt["bestCandidate"]:
        problems.append("best selection")
    if receipt["cpuReplay"]["metrics"] != receipt["bestCandidate"]["trainingMetrics"]:
        problems.append("replay summary")
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        bars = json.loads(f.read())
    closes = [bar["close"] for bar in bars[:800]]
    failed = False
    for path in argv[2:]:
        with open(path, "rb") as f:
            response = json.loads(f.read())
        problems = check(response, closes, 10.0)
        receipt = response["receipt"]
        print("%s: slice %d, %d candidates, best %d (score %r): %s"
              % (path, receipt["sliceIndex"], len(receipt["candidates"]),
                 receipt["bestCandidate"]["globalIndex"],
                 receipt["bestCandidate"]["qualityScore"],
                 "ok" if not problems else "; ".join(problems)))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
