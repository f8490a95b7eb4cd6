"""lorvic.run from a DataFrame against `lorvic run` on the same bars.

    PYTHONPATH=build/python /usr/bin/python3 bench/lorvic_python.py [BARS] [CANDIDATES] [ROUNDS] [MARKETS]

Times ROUNDS runs of each over the pinned contract (default 100,000 bars, 10,000 candidates, 5
rounds), alternating, from the bars CSV file of bench/make_bars.py and the DataFrame read
from it;
checks that both print the same document; prints the medians, their ratio
and the machine's load (uptime). Also checks that the DataFrame's price
columns reach the module without a copy. With MARKETS above 1, the run
over that many markets (the bars scaled by 1, 1.1, 1.2, ...): lorvic.run on
a dict of DataFrames against `lorvic run --bars M0=... --bars M1=...` on
files of the same bars.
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


def bars_file(n, path):
    """The bars of bench/make_bars.py, as a file and as the DataFrame
    read from it (each value read exactly, as the engine reads it)."""
    subprocess.run([sys.executable, str(ROOT / "bench/make_bars.py"), str(n), str(path)],
                   check=True)
    return pd.read_csv(path, index_col="timestamp", parse_dates=True,
                       float_precision="round_trip")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    universe = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    markets = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bars.csv"
        df = bars_file(n, path)
        bars_args = ["--bars", str(path)]
        given = df
        if markets > 1:
            given, bars_args = {}, []
            for k in range(markets):
                scaled = df.copy()
                scaled[list(lorvic.PRICE_COLUMNS[:4])] *= 1 + k / 10
                given[f"M{k}"] = scaled
                # The files the module would write for verify: the same bytes the CLI reads.
                file = lorvic._Bars(scaled).as_file(folder, f"M{k}.csv")
                bars_args += ["--bars", f"M{k}={file}"]
        frame = lorvic._Bars(df)
        in_place = all(np.shares_memory(frame.prices[k], df[c].to_numpy()) and
                       frame.columns.shares(frame.prices[k], k)
                       for k, c in enumerate(lorvic.PRICE_COLUMNS))
        print(f"price columns read in place from the DataFrame: {in_place}")
        command = [CLI, "run", str(SCRIPT), *bars_args, "--universe", str(universe), "--quiet"]
        cli_times, py_times = [], []
        for _ in range(rounds):
            start = time.perf_counter()
            out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
            cli_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            doc = lorvic.run(SCRIPT, given, universe).document
            py_times.append(time.perf_counter() - start)
            assert doc == out, "the documents differ"
    cli_m, py_m = statistics.median(cli_times), statistics.median(py_times)
    print(f"{n} bars x {universe} candidates x {markets} markets, {rounds} rounds, "
          f"jobs {lorvic.default_jobs()}")
    print(f"lorvic run (CLI, CSV file): median {cli_m:.3f} s  {sorted(round(t, 3) for t in cli_times)}")
    print(f"lorvic.run (DataFrame):     median {py_m:.3f} s  {sorted(round(t, 3) for t in py_times)}")
    print(f"ratio python/cli: {py_m / cli_m:.3f} (bound 1.1)")
    print("load: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    return 0 if py_m <= 1.1 * cli_m else 1


if __name__ == "__main__":
    sys.exit(main())
