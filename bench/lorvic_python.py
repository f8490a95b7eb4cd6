"""lorvic.run from a DataFrame against `lorvic run` on the same bars.

    PYTHONPATH=build/python /usr/bin/python3 bench/lorvic_python.py [BARS] [CANDIDATES] [ROUNDS]

Times ROUNDS runs of each over the pinned contract (default 100,000 bars, 10,000 candidates, 5
rounds), alternating, from one bars CSV file and the DataFrame it holds;
checks that both print the same document; prints the medians, their ratio
and the machine's load (uptime). Also checks that the DataFrame's price
columns reach the module without a copy.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import lorvic

ROOT = Path(__file__).resolve().parent.parent
CLI = os.environ.get("LORVIC_CLI", str(ROOT / "build/src/bin/lorvic/lorvic"))
# The pinned contract, whose grid holds far more than 10,000 candidates.
SCRIPT = ROOT / "pinned/contract.lorvic"


def bars(n):
    rng = np.random.default_rng(11)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    open_ = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(open_, close) * (1.0 + rng.uniform(0.0, 0.005, n))
    low = np.minimum(open_, close) * (1.0 - rng.uniform(0.0, 0.005, n))
    volume = rng.uniform(500.0, 1500.0, n)
    index = pd.date_range("2020-01-01", periods=n, freq="min", name="timestamp")
    return pd.DataFrame({"open": open_, "high": high, "low": low, "close": close,
                         "volume": volume}, index=index)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    universe = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    df = bars(n)
    frame = lorvic._Bars(df)
    in_place = all(np.shares_memory(frame.prices[k], df[c].to_numpy()) and
                   frame.columns.shares(frame.prices[k], k)
                   for k, c in enumerate(lorvic.PRICE_COLUMNS))
    print(f"price columns read in place from the DataFrame: {in_place}")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bars.csv"
        stamps = df.index.strftime("%Y-%m-%dT%H:%M:%SZ")
        with open(path, "w") as f:
            f.write("timestamp,open,high,low,close,volume\n")
            columns = [[repr(float(v)) for v in df[c]] for c in lorvic.PRICE_COLUMNS]
            for k in range(n):
                f.write(stamps[k] + "," + ",".join(c[k] for c in columns) + "\n")
        command = [CLI, "run", str(SCRIPT), "--bars", str(path), "--universe", str(universe),
                   "--quiet"]
        cli_times, py_times = [], []
        for _ in range(rounds):
            start = time.perf_counter()
            out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
            cli_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            doc = lorvic.run(SCRIPT, df, universe).document
            py_times.append(time.perf_counter() - start)
            assert doc == out, "the documents differ"
    cli_m, py_m = statistics.median(cli_times), statistics.median(py_times)
    print(f"{n} bars x {universe} candidates, {rounds} rounds, jobs {lorvic.default_jobs()}")
    print(f"lorvic run (CLI, CSV file): median {cli_m:.3f} s  {sorted(round(t, 3) for t in cli_times)}")
    print(f"lorvic.run (DataFrame):     median {py_m:.3f} s  {sorted(round(t, 3) for t in py_times)}")
    print(f"ratio python/cli: {py_m / cli_m:.3f} (bound 1.1)")
    print("load: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    return 0 if py_m <= 1.1 * cli_m else 1


if __name__ == "__main__":
    sys.exit(main())
