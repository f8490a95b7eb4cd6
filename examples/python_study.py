"""A study in Python: bars in a DataFrame, a sweep on every core, its best
candidate backtested in full, the result checked and drawn as a report.

    PYTHONPATH=build/python /usr/bin/python3 examples/python_study.py [REPORT.html]
"""
import sys
from pathlib import Path

import pandas as pd

import lorvic

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "src/bin/lorvic/testdata/sma_rsi.lvc"


def main() -> int:
    # Any DataFrame with open/high/low/close/volume columns and a time index
    # will do; here the example bars shipped with the tool.
    bars = pd.read_csv(ROOT / "src/bin/lorvic/testdata/bars.csv", index_col="timestamp",
                       parse_dates=True)
    print(f"{len(bars)} bars from {bars.index[0]} to {bars.index[-1]}")
    for finding in lorvic.lint(SCRIPT):
        print("lint:", finding)

    result = lorvic.run(SCRIPT, bars, "all", fee_bps=5, progress=True)
    table = result.candidates
    print(f"{len(table)} candidates, benchmark return "
          f"{result.data['benchmarkReturnPct']} %")
    print(table.sort_values("qualityScore", ascending=False).head(5))

    # The best candidate again, in full: its trades and its equity by time.
    best = result.data["candidates"][result.data["bestIndex"]]
    replay = lorvic.backtest(SCRIPT, bars, fee_bps=5, params=best["params"])
    print("best:", dict(best["params"]), f"{replay.metrics['pnl_pct']} %")
    print(replay.trades[["side", "entryTime", "exitTime", "reason", "returnPct"]])
    print("lowest equity:", replay.equity.min(), "at", replay.equity.idxmin())

    checked = result.verify(sample=16)
    print(checked.text, end="")

    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("python_study.html")
    out.write_text(result.report())
    print(f"report: {out}")
    return 0 if checked.ok else 1


if __name__ == "__main__":
    sys.exit(main())
