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
        if key == "pbo" and value is not True:
            out.append(f"--pbo={value}")
        elif value is True:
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
    ("bars.csv", "sma_rsi.lvc", {"pbo": 3}, lorvic.UsageError),
    ("bars.csv", "sma_rsi.lvc", {"pbo": 22}, lorvic.UsageError),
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


@pytest.mark.parametrize("markets", [False, True])
def test_keyboard_interrupt_stops_a_run(tmp_path, markets):
    df = make_bars(100000)
    bars = {"A": df, "B": df} if markets else df
    seen = []

    def interrupt():
        while not seen:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", bars, "all", jobs=2,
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


PBO_CASES = [
    ("sma_rsi.lvc", 30, {"pbo": True}),
    ("short_atr.lvc", 24, {"pbo": 4, "objective": "sharpe", "fee_bps": 3}),
    ("signal_exit.lvc", 20, {"pbo": 8, "range": "2:18", "jobs": 3}),
]


@pytest.mark.parametrize("script,universe,options", PBO_CASES)
def test_pbo_document_is_the_command_lines(market, script, universe, options):
    df, path = market
    expected = cli("run", EXAMPLES / script, "--bars", path, "--universe", universe, "--quiet",
                   *flags(options))
    assert expected.returncode == 0, expected.stderr
    got = lorvic.run(EXAMPLES / script, df, universe, **options)
    assert got.document == expected.stdout
    assert lorvic.run(EXAMPLES / script, path, universe, **options).document == expected.stdout
    # The figures and the block sums, read without the whole document, are its own.
    written = RESULT_READER(expected.stdout)
    assert got.pbo == {k: v for k, v in written["pbo"].items() if k != "choices"}
    assert got.pbo["blocks"] == (16 if options["pbo"] is True else options["pbo"])
    assert got.pbo_choices.values.tolist() == pd.DataFrame(written["pbo"]["choices"]).values.tolist()
    sums = got.block_sums()
    assert sums.shape == (len(written["candidates"]), got.pbo["blocks"], 3)
    assert sums.tolist() == [c["blockSums"] for c in written["candidates"]]
    assert "blockSums" not in got.candidates.columns
    assert len(got.candidates) == len(written["candidates"])


def test_a_run_without_pbo_has_none(market):
    df, _ = market
    got = lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 5)
    assert got.pbo is None and got.pbo_choices is None and got.block_sums() is None


def RESULT_READER(text):
    import json
    return json.loads(text)


@pytest.fixture(scope="module")
def markets(tmp_path_factory):
    """Three small markets: as frames or arrays by symbol, and as files."""
    folder = tmp_path_factory.mktemp("markets")
    frames = {"AAA": make_bars(300, 1), "BBB": make_bars(240, 2), "CCC": make_bars(270, 3)}
    files = {k: write_csv(v, folder / f"{k.lower()}.csv") for k, v in frames.items()}
    return frames, files


def market_flags(files):
    out = []
    for symbol, path in files.items():
        out += ["--bars", f"{symbol}={path}"]
    return out


MARKETS_CASES = [
    ("sma_rsi.lvc", 24, {}),
    ("sma_rsi.lvc", 30, {"across": "min", "objective": "sharpe", "fee_bps": 4}),
    ("short_atr.lvc", 20, {"holdout": 40, "across": "mean", "objective": "return"}),
    ("signal_exit.lvc", 18, {"pbo": 4, "range": "3:17", "jobs": 2}),
]


@pytest.mark.parametrize("script,universe,options", MARKETS_CASES)
def test_markets_document_is_the_command_lines(markets, script, universe, options):
    frames, files = markets
    expected = cli("run", EXAMPLES / script, *market_flags(files), "--universe", universe,
                   "--quiet", *flags(options))
    assert expected.returncode == 0, expected.stderr
    # Frames, arrays and files mixed in one dict give the same bytes.
    mixed = {"AAA": frames["AAA"],
             "BBB": {**{c: frames["BBB"][c].to_numpy() for c in lorvic.PRICE_COLUMNS},
                     "timestamp": frames["BBB"].index.to_numpy()},
             "CCC": files["CCC"]}
    got = lorvic.run(EXAMPLES / script, mixed, universe, **options)
    assert isinstance(got, lorvic.MarketsResult)
    assert got.document == expected.stdout
    assert lorvic.run(EXAMPLES / script, files, universe, **options).document == expected.stdout
    written = RESULT_READER(expected.stdout)
    assert got.symbols == list(files)
    table = got.candidates
    assert list(table.index) == [c["index"] for c in written["candidates"]]
    for c in written["candidates"]:
        row = table.loc[c["index"]]
        for k, v in c["aggregates"].items():
            assert row[k] == v or (v is None and pd.isna(row[k]))
        for k, v in (c.get("outOfSample") or {}).items():
            assert row["outOfSample." + k] == v or (v is None and pd.isna(row["outOfSample." + k]))
        assert bool(row["best"]) == c["best"]
    assert (got.best.name if got.best is not None else None) == written["bestIndex"]
    # Each market's own run is the single-file run's bytes.
    single = flags({k: v for k, v in options.items() if k != "across"})
    if "holdout" in options:
        single.append("--holdout-all")
    for symbol in ("AAA", "CCC"):
        alone = cli("run", EXAMPLES / script, "--bars", files[symbol], "--universe", universe,
                    "--quiet", *single)
        assert got.market(symbol).document == alone.stdout
    objectives = got.objectives()
    assert list(objectives.columns) == list(files) and len(objectives) == len(table)


def test_markets_verify_report_and_merge(markets, tmp_path):
    frames, files = markets
    script = EXAMPLES / "sma_rsi.lvc"
    whole = lorvic.run(script, frames, 24, objective="sharpe")
    assert whole.verify(sample="all").ok
    (tmp_path / "m.json").write_text(whole.document)
    expected = cli("verify", tmp_path / "m.json", "--script", script, *market_flags(files),
                   "--seed", 5, "--symbols", "BBB,CCC")
    assert expected.returncode == 0, expected.stderr
    checked = whole.verify(seed=5, symbols=["BBB", "CCC"])
    assert (checked.status, checked.text) == (0, expected.stdout)
    assert lorvic.verify(whole.document, script, files, seed=5, symbols="BBB,CCC").text == \
        expected.stdout
    # Other bars under a symbol are a difference or a refusal, not a pass.
    swapped = {"AAA": frames["BBB"], "BBB": frames["AAA"], "CCC": frames["CCC"]}
    assert not whole.verify(bars=swapped)
    assert lorvic.verify(whole, script, frames["AAA"]).status == 2
    shards = [lorvic.run(script, frames, 24, objective="sharpe", range=r)
              for r in ("0:10", "10:24")]
    merged = lorvic.merge(*shards)
    assert isinstance(merged, lorvic.MarketsResult) and merged.document == whole.document
    cli("report", tmp_path / "m.json", "--script", script, *market_flags(files), "-o",
        tmp_path / "cli.html")
    assert whole.report() == (tmp_path / "cli.html").read_text()
    assert whole._repr_html_() == (tmp_path / "cli.html").read_text()
    with pytest.raises(lorvic.UsageError):
        whole.report(bars=frames["AAA"])


def test_markets_progress_counts_every_market(markets):
    frames, _ = markets
    seen = []
    lorvic.run(EXAMPLES / "sma_rsi.lvc", frames, 16, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (48, 48)
    assert all(t == 48 for _, t in seen)


MARKETS_ERROR_CASES = [
    # (markets as files, options, class): the message is the command line's.
    ({"AAA": "aaa.csv", "BAD": EXAMPLES / "bad_number.csv"}, {}, lorvic.DataError),
    ({"AAA": "aaa.csv", "GONE": "gone.csv"}, {}, lorvic.DataError),
    ({"AAA": "aaa.csv"}, {"script": "missing.lvc"}, lorvic.ScriptError),
    ({"AAA": "aaa.csv", "BBB": "bbb.csv"}, {"range": "9:3"}, lorvic.UsageError),
    ({"AAA": "aaa.csv", "BBB": "bbb.csv"}, {"across": "max"}, lorvic.UsageError),
    ({"AAA": "aaa.csv", "BBB": "bbb.csv"}, {"pbo": 7}, lorvic.UsageError),
]


@pytest.mark.parametrize("given,options,kind", MARKETS_ERROR_CASES)
def test_markets_errors_carry_the_command_lines_message(markets, monkeypatch, given, options,
                                                        kind):
    _, files = markets
    monkeypatch.chdir(files["AAA"].parent)
    options = dict(options)
    script = options.pop("script", EXAMPLES / "sma_rsi.lvc")
    # --across makes a single --bars a run over markets too.
    across = [] if "across" in options else ["--across", "median"]
    expected = cli("run", script, *market_flags(given), "--universe", 10, *across,
                   *flags(options), cwd=files["AAA"].parent)
    assert expected.returncode == 1
    with pytest.raises(kind) as raised:
        lorvic.run(script, given, 10, **options)
    assert "lorvic: " + str(raised.value) + "\n" == expected.stderr


@pytest.mark.parametrize("change,pattern", [
    (lambda f: f.assign(high=f["low"] * 0.5), r"^BBB: bar 0: high `[^`]*` is below low"),
    (lambda f: f.drop(columns=["volume"]), r"^BBB: no column volume"),
    (lambda f: f.iloc[[1, 0] + list(range(2, len(f)))], r"^BBB: bar 1: timestamp .* is not after"),
])
def test_a_bad_frame_names_its_symbol(markets, change, pattern):
    frames, _ = markets
    bad = {**frames, "BBB": change(frames["BBB"])}
    with pytest.raises(lorvic.DataError, match=pattern):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", bad, 5)


@pytest.mark.parametrize("symbol", ["A/B", "A=B", "", 7])
def test_symbols_the_command_line_cannot_name_are_refused(markets, symbol):
    frames, _ = markets
    with pytest.raises(lorvic.UsageError, match="symbol"):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", {symbol: frames["AAA"], "B": frames["BBB"]}, 5)


def test_across_needs_several_markets(market):
    df, _ = market
    with pytest.raises(lorvic.UsageError, match="across"):
        lorvic.run(EXAMPLES / "sma_rsi.lvc", df, 5, across="min")
