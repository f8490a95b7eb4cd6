"""The Python module against the command line: the same bytes, the same
errors, from every form of bars it takes."""

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import lorvic

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CLI = os.environ.get("LORVIC_CLI", str(ROOT / "build/src/bin/lorvic/lorvic"))
EXAMPLES = Path(os.environ.get("LORVIC_EXAMPLES", ROOT / "src/bin/lorvic/testdata"))
SCRIPTS = ["sma_rsi.lvc", "short_atr.lvc", "signal_exit.lvc"]


def cli(*args, cwd=EXAMPLES):
    return subprocess.run([CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True)


def make_bars(n, seed=7):
    """A random walk of hourly bars whose values a CSV writes exactly."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    open_ = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(open_, close) * (1.0 + rng.uniform(0.0, 0.005, n))
    low = np.minimum(open_, close) * (1.0 - rng.uniform(0.0, 0.005, n))
    volume = rng.uniform(500.0, 1500.0, n)
    index = pd.date_range("2026-01-05", periods=n, freq="h", name="timestamp")
    return pd.DataFrame({"open": open_, "high": high, "low": low, "close": close,
                         "volume": volume}, index=index)


def write_csv(df, path):
    """The bars as a CSV file: ISO times as the engine writes them, each
    value the shortest text that reads back as it."""
    lines = ["timestamp,open,high,low,close,volume"]
    stamps = df.index.strftime("%Y-%m-%dT%H:%M:%SZ")
    for k in range(len(df)):
        values = ",".join(repr(float(df[c].iloc[k])) for c in lorvic.PRICE_COLUMNS)
        lines.append(f"{stamps[k]},{values}")
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    df = make_bars(600)
    return df, write_csv(df, tmp_path_factory.mktemp("bars") / "walk.csv")


def flags(options):
    out = []
    for key, value in options.items():
        name = "--" + key.replace("_", "-")
        if value is True:
            out.append(name)
        else:
            out += [name, str(value)]
    return out


RUN_CASES = [
    ("sma_rsi.lvc", 40, {}),
    ("sma_rsi.lvc", 60, {"fee_bps": 5, "range": "7:33"}),
    ("short_atr.lvc", 30, {"objective": "sharpe"}),
    ("signal_exit.lvc", 25, {"holdout": "20%"}),
    ("sma_rsi.lvc", 20, {"holdout": 100, "holdout_all": True, "objective": "return"}),
    ("short_atr.lvc", 5, {"jobs": 1}),
]


@pytest.mark.parametrize("script,universe,options", RUN_CASES)
def test_run_document_is_the_command_lines(market, script, universe, options):
    df, path = market
    expected = cli("run", EXAMPLES / script, "--bars", path, "--universe", universe,
                   "--quiet", *flags(options))
    assert expected.returncode == 0, expected.stderr
    from_frame = lorvic.run(EXAMPLES / script, df, universe, **options)
    from_file = lorvic.run(EXAMPLES / script, path, universe, **options)
    assert from_frame.document == expected.stdout
    assert from_file.document == expected.stdout
    table = from_frame.candidates
    assert len(table) == len(from_frame.data["candidates"])
    assert table["best"].sum() == (0 if from_frame.data["bestIndex"] is None else 1)


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("bars", ["bars.csv", "bars.json"])
def test_run_on_the_examples_files(script, bars):
    expected = cli("run", script, "--bars", bars, "--universe", 12)
    got = lorvic.run(EXAMPLES / script, EXAMPLES / bars, 12)
    assert got.document == expected.stdout


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("options", [{}, {"fee_bps": 10, "params": {"fast": 4}}])
def test_backtest_is_the_command_lines(market, tmp_path, script, options):
    df, path = market
    if script != "sma_rsi.lvc":
        options = {k: v for k, v in options.items() if k != "params"}
    args = flags({k: v for k, v in options.items() if k != "params"})
    if "params" in options:
        args += ["--params", '[["fast", 4]]']
    expected = cli("backtest", EXAMPLES / script, "--bars", path, "--quiet", "--equity",
                   tmp_path / "e.csv", "--trades", tmp_path / "t.csv", *args)
    assert expected.returncode == 0, expected.stderr
    got = lorvic.backtest(EXAMPLES / script, df, **options)
    assert got.json == expected.stdout
    assert got.equity_csv == (tmp_path / "e.csv").read_text()
    assert got.trades_csv == (tmp_path / "t.csv").read_text()
    assert len(got.trades) == got.metrics["trades"]
    assert len(got.equity) == len(got.curve)
    if len(got.trades):
        assert pd.api.types.is_datetime64_any_dtype(got.trades["entryTime"])
    assert isinstance(got.equity.index, pd.DatetimeIndex)


def shapes(df, path):
    reset = df.reset_index()
    upper = reset.rename(columns=str.upper).assign(EXTRA="x")
    return {
        "DatetimeIndex": df,
        "time column of texts": reset.assign(
            timestamp=df.index.strftime("%Y-%m-%dT%H:%M:%SZ")).rename(columns={"timestamp": "time"}),
        "time column of datetimes, any case, extra column": upper,
        "numpy arrays": {**{c: df[c].to_numpy() for c in lorvic.PRICE_COLUMNS},
                         "timestamp": df.index.to_numpy()},
        "file": path,
    }


def test_every_shape_of_bars_gives_the_same_result(market):
    df, path = market
    documents = {name: lorvic.run(EXAMPLES / "sma_rsi.lvc", bars, 30).document
                 for name, bars in shapes(df, path).items()}
    assert len(set(documents.values())) == 1, documents.keys()
    backtests = {name: lorvic.backtest(EXAMPLES / "sma_rsi.lvc", bars).json
                 for name, bars in shapes(df, path).items()}
    assert len(set(backtests.values())) == 1


def test_contiguous_float64_columns_are_read_in_place(market):
    df, _ = market
    arrays = {c: df[c].to_numpy() for c in lorvic.PRICE_COLUMNS}
    bars = lorvic._Bars(arrays)
    for k, c in enumerate(lorvic.PRICE_COLUMNS):
        assert bars.columns.shares(arrays[c], k)
    frame = lorvic._Bars(df)
    for k, c in enumerate(lorvic.PRICE_COLUMNS):
        assert np.shares_memory(frame.prices[k], df[c].to_numpy())
        assert frame.columns.shares(frame.prices[k], k)


ERROR_CASES = [
    # (bars, script, options, class)
    ("bad_number.csv", "sma_rsi.lvc", {}, lorvic.DataError),
    ("bad_fields.csv", "sma_rsi.lvc", {}, lorvic.DataError),
    ("bad_bars.json", "sma_rsi.lvc", {}, lorvic.DataError),
    ("missing.csv", "sma_rsi.lvc", {}, lorvic.DataError),
    ("bars.csv", "missing.lvc", {}, lorvic.ScriptError),
    ("bars.csv", "no_entry.lvc", {}, lorvic.ScriptError),
    ("bars.csv", "sma_rsi.lvc", {"fee_bps": "x"}, lorvic.UsageError),
    ("bars.csv", "sma_rsi.lvc", {"range": "9:3"}, lorvic.UsageError),
    ("bars.csv", "sma_rsi.lvc", {"holdout_all": True}, lorvic.UsageError),
    ("bars.csv", "sma_rsi.lvc", {"objective": "luck"}, lorvic.UsageError),
]


@pytest.mark.parametrize("bars,script,options,kind", ERROR_CASES)
def test_errors_carry_the_command_lines_message(monkeypatch, bars, script, options, kind):
    monkeypatch.chdir(EXAMPLES)
    expected = cli("run", script, "--bars", bars, "--universe", 10, *flags(options))
    assert expected.returncode == 1
    with pytest.raises(kind) as raised:
        lorvic.run(script, bars, 10, **options)
    assert "lorvic: " + str(raised.value) + "\n" == expected.stderr


@pytest.mark.parametrize("column,value,row", [("high", 0.5, 3), ("open", 0.0, 5),
                                              ("volume", -1.0, 2)])
def test_bars_in_memory_are_checked_as_a_file_is(tmp_path, column, value, row):
    df = make_bars(40)
    df.loc[df.index[row], column] = value
    path = tmp_path / "one-line.json"
    records = [[t.strftime("%Y-%m-%dT%H:%M:%SZ"), *map(float, r)]
               for t, r in zip(df.index, df[list(lorvic.PRICE_COLUMNS)].to_numpy())]
    import json
    path.write_text(json.dumps(records))
    expected = cli("run", EXAMPLES / "sma_rsi.lvc", "--bars", path, "--universe", 3)
    with pytest.raises(lorvic.DataError) as raised:
        lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 3)
    message = str(raised.value)
    assert message.startswith(f"DataFrame: bar {row}: ")
    fault = expected.stderr.rstrip("\n").split(": ", 2)[2]
    assert message.split(": ", 2)[2] == fault


def test_a_price_that_is_not_a_number():
    df = make_bars(40)
    df.loc[df.index[5], "close"] = float("nan")
    with pytest.raises(lorvic.DataError, match=r"^DataFrame: bar 5: price `nan` in column close "
                                               r"is not a finite number$"):
        lorvic.backtest(EXAMPLES / "sma_rsi.lvc", df)


def test_out_of_order_bars_in_memory(market):
    df, _ = market
    shuffled = df.iloc[[0, 2, 1] + list(range(3, len(df)))]
    with pytest.raises(lorvic.DataError, match=r"^DataFrame: bar 2: timestamp .* is not after"):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", shuffled, 5)
    assert lorvic.run(EXAMPLES / "sma_rsi.lvc", shuffled, 5, sort=True).document == \
        lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 5).document


def test_two_threads_run_at_once_and_both_are_right(market):
    df, path = market
    expected = {u: cli("run", EXAMPLES / "sma_rsi.lvc", "--bars", path, "--universe", u).stdout
                for u in (300, 301)}
    got = {}
    inside = []

    def work(universe):
        got[universe] = lorvic.run(EXAMPLES / "sma_rsi.lvc", df, universe, jobs=2,
                                   progress=lambda d, t: inside.append(threading.get_ident()))
    threads = [threading.Thread(target=work, args=(u,)) for u in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {u: r.document for u, r in got.items()} == expected
    assert len(set(inside)) == 2


def test_keyboard_interrupt_stops_a_run(tmp_path):
    df = make_bars(100000)
    seen = []

    def interrupt():
        while not seen:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", df, "all", jobs=2,
                   progress=lambda done, total: seen.append((done, total)))
    done, total = seen[-1]
    assert done < total
    # The module still runs afterwards.
    assert lorvic.run(EXAMPLES / "sma_rsi.lvc", df.iloc[:200], 3).data["candidates"]


def test_progress_reaches_the_total(market):
    df, _ = market
    seen = []
    lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 64, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (64, 64)


def test_verify_report_and_merge(market, tmp_path):
    df, path = market
    whole = lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 40)
    checked = whole.verify(sample="all")
    assert checked.ok, checked.text
    shards = [lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 40, range=r) for r in ("0:15", "15:40")]
    assert lorvic.merge(*shards).document == whole.document
    tampered = whole.document.replace('"bestIndex":', '"bestIndex": ', 1)
    assert lorvic.verify(tampered, EXAMPLES / "sma_rsi.lvc", df).status == 2
    (tmp_path / "r.json").write_text(whole.document)
    cli("report", tmp_path / "r.json", "--script", EXAMPLES / "sma_rsi.lvc", "--bars", path, "-o",
        tmp_path / "cli.html")
    # The report names its inputs' files: the module's are temporary.
    def named(html):
        names = [str(tmp_path / "r.json"), str(path)]
        for cell in re.findall(r"<td>(/tmp/lorvic-[^<]*?)(?: \(\d+ bars\))?</td>", html):
            html = html.replace(cell, names.pop(0), 1)
        return html
    assert named(whole.report()) == (tmp_path / "cli.html").read_text()
    assert named(whole._repr_html_()) == (tmp_path / "cli.html").read_text()


@pytest.mark.parametrize("options", [{"train": 200, "test": 100},
                                     {"train": 150, "test": 50, "step": 100, "anchored": True,
                                      "objective": "sharpe"}])
def test_walkforward_is_the_command_lines(market, options):
    df, path = market
    expected = cli("walkforward", EXAMPLES / "sma_rsi.lvc", "--bars", path, "--universe", 12,
                   "--quiet", *flags(options))
    assert expected.returncode == 0, expected.stderr
    assert lorvic.walkforward(EXAMPLES / "sma_rsi.lvc", df, 12, **options).document == \
        expected.stdout
    assert lorvic.walkforward(EXAMPLES / "sma_rsi.lvc", path, 12, **options).document == \
        expected.stdout


def test_parse_explain_lint_sweep_are_the_command_lines():
    script = EXAMPLES / "sma_rsi.lvc"
    import json
    assert lorvic.parse(script) == json.loads(cli("parse", script).stdout)
    assert lorvic.explain(script) == cli("explain", script).stdout
    assert lorvic.explain(script, format="json") == json.loads(
        cli("explain", script, "--format", "json").stdout)
    assert lorvic.lint(script) == cli("lint", script).stdout.splitlines()
    assert lorvic.sweep(script, 7, range="2:5") == json.loads(
        cli("sweep", script, "--universe", 7, "--range", "2:5").stdout)
    assert lorvic.sweep(script, count=True) == int(cli("sweep", script, "--count").stdout)
