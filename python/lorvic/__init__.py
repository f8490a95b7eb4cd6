"""Lorvic strategy scripts on your own market data, from Python.

The functions mirror the ``lorvic`` subcommands and call the same library
functions the command line does: ``run(...).document`` holds exactly the
bytes ``lorvic run --format json`` prints for the same script, bars and
options. Bars come from a pandas DataFrame, a dict of numpy arrays or a bars
file (JSON or CSV, as the command line reads them). Failures raise
:class:`Error` (:class:`ScriptError`, :class:`DataError`,
:class:`UsageError`) with the command line's message.
"""

from __future__ import annotations

import io
import json
import os
import tempfile
from typing import Any, Callable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _lorvic

__all__ = [
    "Error", "ScriptError", "DataError", "UsageError", "parse", "explain", "lint", "sweep",
    "backtest", "run", "walkforward", "merge", "verify", "report", "WalkforwardResult", "BacktestResult", "RunResult",
    "VerifyResult", "default_jobs",
]

PRICE_COLUMNS = ("open", "high", "low", "close", "volume")
# The names a bars file's time column goes by.
TIME_COLUMNS = ("timestamp", "time", "date", "datetime", "open_time")


class Error(Exception):
    """A lorvic command failed; ``str(error)`` is the command line's message
    (what ``lorvic`` prints after ``lorvic: ``)."""


class ScriptError(Error):
    """The script cannot be read or used (its file, its syntax, its parameters)."""


class DataError(Error):
    """The bars cannot be read or are not market prices."""


class UsageError(Error):
    """An option value is not one the command accepts."""


def default_jobs() -> int:
    """The worker threads a call uses by default: the processors this process may use."""
    return _lorvic.default_jobs()


def _raise(message: str, script: Optional[str], bars: Optional[str]) -> None:
    def names(what: Optional[str]) -> bool:
        return bool(what) and (message.startswith(what + ":") or
                               message.startswith("cannot read " + what + ":"))
    if names(bars):
        raise DataError(message) from None
    if names(script):
        raise ScriptError(message) from None
    if message.startswith("candidate "):
        raise Error(message) from None
    raise UsageError(message) from None


def _call(fn: Callable[..., Any], *args: Any, script: Optional[str] = None,
          bars: Optional[str] = None, **kwargs: Any) -> Any:
    try:
        return fn(*args, **kwargs)
    except _lorvic.CommandError as e:
        _raise(str(e), script, bars)


def _text(value: Any) -> Optional[str]:
    """An option's text as it would be written on the command line."""
    if value is None:
        return None
    if isinstance(value, bool):
        raise UsageError(f"expected a number or text, got {value!r}")
    if isinstance(value, float):
        return np.format_float_positional(value, unique=True, trim="-")
    return str(value)


def _path(value: Any) -> Optional[str]:
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    return None


def _number_texts(values: np.ndarray) -> list:
    if values.dtype.kind in "iu":
        return [str(int(v)) for v in values]
    if values.dtype.kind == "f":
        return [np.format_float_positional(v, unique=True, trim="-") for v in values]
    return [str(v) for v in values]


def _time_of(values: Any) -> tuple:
    """(nanoseconds, texts) of a time column or index: datetimes as unix
    nanoseconds (UTC), anything else as the texts a file would hold."""
    import pandas as pd
    if isinstance(values, pd.DatetimeIndex) or (
            isinstance(values, pd.Series) and pd.api.types.is_datetime64_any_dtype(values)):
        index = pd.DatetimeIndex(values)
        if index.tz is not None:
            index = index.tz_convert("UTC").tz_localize(None)
        return np.ascontiguousarray(index.asi8, dtype=np.int64), None
    array = np.asarray(values)
    if array.dtype.kind == "M":
        return np.ascontiguousarray(array.astype("datetime64[ns]").astype(np.int64)), None
    return None, _number_texts(array)


class _Bars:
    """Bars as the commands take them: a file's path, or columns in memory
    with the name messages give them."""

    def __init__(self, bars: Any):
        self.path = _path(bars)
        self.columns = None
        self.name = self.path
        if self.path is not None:
            return
        import pandas as pd
        if isinstance(bars, pd.DataFrame):
            self.name = "DataFrame"
            by_name = {str(c).strip().lower(): bars[c] for c in bars.columns}
            time_index = isinstance(bars.index, pd.DatetimeIndex)
            source: Mapping[str, Any] = by_name
        elif isinstance(bars, Mapping):
            self.name = "arrays"
            source = {str(k).strip().lower(): v for k, v in bars.items()}
            time_index = False
        else:
            raise UsageError("bars: expected a pandas DataFrame, a dict of numpy arrays or a "
                             f"bars file's path, got {type(bars).__name__}")
        missing = [c for c in PRICE_COLUMNS if c not in source]
        if missing:
            raise DataError(f"{self.name}: no column {', '.join(missing)} (the columns open, "
                            "high, low, close and volume are needed, in any case)")
        prices = [self._column(source[c]) for c in PRICE_COLUMNS]
        nanos, texts = None, None
        if time_index:
            nanos, texts = _time_of(bars.index)
        else:
            for name in TIME_COLUMNS:
                if name in source:
                    nanos, texts = _time_of(source[name])
                    break
        self.prices = prices
        self.columns = _lorvic.Columns(*prices, nanos, texts)
        self.nanos, self.texts = nanos, texts

    @staticmethod
    def _column(values: Any) -> np.ndarray:
        # A float64 column of one dtype block is a view here: no copy.
        array = values.to_numpy() if hasattr(values, "to_numpy") else np.asarray(values)
        if array.dtype != np.float64:
            array = array.astype(np.float64)
        return array

    def as_file(self, folder: str) -> str:
        """A bars file holding the same bars (for the commands that read a
        file): the same values and time texts, so the same fingerprint."""
        if self.path is not None:
            return self.path
        stamps = self.texts
        if self.nanos is not None:
            stamps = _lorvic.iso_texts(self.nanos)
        lines = [("timestamp," if stamps is not None else "") + "open,high,low,close,volume"]
        columns = [_number_texts(p) for p in self.prices]
        for k in range(len(self.prices[0])):
            row = ",".join(c[k] for c in columns)
            lines.append((stamps[k] + "," if stamps is not None else "") + row)
        path = os.path.join(folder, "bars.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path


def _reading(unordered: bool, sort: bool, date_format: Optional[str],
             epoch_unit: Optional[str]) -> tuple:
    return unordered, sort, date_format, epoch_unit


def parse(script: Union[str, os.PathLike]) -> dict:
    """The normalised plan of a script (``lorvic parse SCRIPT``), as a dict.

    script: the Lorvic script file's path.
    """
    script = os.fspath(script)
    return json.loads(_call(_lorvic.parse, script, script=script))


def explain(script: Union[str, os.PathLike], format: str = "text") -> Union[str, dict]:
    """How the engine reads a script (``lorvic explain SCRIPT --format F``).

    script: the script file's path.
    format: ``"text"`` (the text, returned as a str) or ``"json"`` (a dict).
    """
    script = os.fspath(script)
    if format not in ("text", "json"):
        raise UsageError(f"--format: expected text or json, got `{format}`")
    out = _call(_lorvic.explain, script, format == "json", script=script)
    return json.loads(out) if format == "json" else out


def lint(script: Union[str, os.PathLike]) -> list:
    """What ``lorvic lint SCRIPT`` finds: its "FILE:LINE: ..." lines, empty when clean."""
    script = os.fspath(script)
    return _call(_lorvic.lint, script, script=script).splitlines()


def sweep(script: Union[str, os.PathLike], universe: Union[int, str, None] = None,
          range: Optional[str] = None, count: bool = False) -> Union[list, int]:
    """The sweep candidates of a range of the universe (``lorvic sweep``).

    script: the script file's path.
    universe: the universe's size, or ``"all"`` for every valid combination.
    range: ``"START:END"``, END exclusive (default the whole universe).
    count: return only the number of valid combinations of the grid (an int).
    """
    script = os.fspath(script)
    if not count and universe is None:
        raise UsageError("--universe is required")
    out = _call(_lorvic.sweep, script, _text(universe) or "", range, count, script=script)
    return int(out) if count else json.loads(out)


def _params_text(params: Any) -> Optional[str]:
    if params is None or isinstance(params, str):
        return params
    pairs = list(params.items()) if isinstance(params, Mapping) else list(params)
    return json.dumps([[str(k), v] for k, v in pairs])


def _times(values: Any) -> Any:
    import pandas as pd
    try:
        return pd.to_datetime(values, utc=True, format="ISO8601")
    except (ValueError, TypeError):
        try:
            return pd.to_datetime(values, utc=True)
        except (ValueError, TypeError):
            return values


class BacktestResult:
    """One backtest: ``metrics`` (the dict ``lorvic backtest`` prints),
    ``trades`` (a DataFrame with entry and exit times), ``equity`` (a Series
    of equity indexed by time, or by bar without times), ``notes`` (what the
    command line prints on stderr) and ``json`` (the exact output text)."""

    def __init__(self, metrics_text: str, equity_csv: str, trades_csv: str, notes: list):
        import pandas as pd
        self.json = metrics_text
        self.metrics = json.loads(metrics_text)
        self.notes = list(notes)
        self.equity_csv = equity_csv
        self.trades_csv = trades_csv
        curve = pd.read_csv(io.StringIO(equity_csv), dtype={"timestamp": str})
        self.curve = curve
        stamps = curve["timestamp"]
        index = _times(stamps) if stamps.notna().all() else pd.Index(curve["bar"], name="bar")
        self.equity = pd.Series(curve["equity"].to_numpy(), index=index, name="equity")
        if not isinstance(index, pd.RangeIndex) and hasattr(self.equity.index, "name"):
            self.equity.index.name = "timestamp" if stamps.notna().all() else "bar"
        trades = pd.read_csv(io.StringIO(trades_csv), dtype={"entryTime": str, "exitTime": str})
        for column in ("entryTime", "exitTime"):
            if column in trades and len(trades) and trades[column].notna().all():
                trades[column] = _times(trades[column])
        self.trades = trades

    def __repr__(self) -> str:
        m = self.metrics
        return (f"BacktestResult(totalReturnPct={m.get('totalReturnPct')!r}, "
                f"trades={len(self.trades)})")


def backtest(script: Union[str, os.PathLike], bars: Any, *, fee_bps: Any = None,
             params: Any = None, unordered: bool = False, sort: bool = False,
             date_format: Optional[str] = None, epoch_unit: Optional[str] = None,
             periods_per_year: Any = None) -> BacktestResult:
    """Backtest a script on bars (``lorvic backtest SCRIPT --bars ...``).

    script: the script file's path.
    bars: a pandas DataFrame (columns open, high, low, close, volume in any
        case; times from a DatetimeIndex or a timestamp/time/date/datetime/
        open_time column; other columns ignored), a dict of numpy arrays
        with those keys, or a bars file's path.
    fee_bps: fee per side in basis points (default 0).
    params: parameter values first: a dict ``{"fast": 5}``, pairs, or the
        JSON text ``--params`` takes.
    unordered: accept bars whose times do not increase (``--unordered``).
    sort: put the bars in time order first (``--sort``).
    date_format: read time texts with this format (``--date-format``).
    epoch_unit: read times as unix times in s, ms, us or ns (``--epoch-unit``).
    periods_per_year: annualise the ratios with N periods a year.
    """
    script = os.fspath(script)
    b = _Bars(bars)
    args = (_text(fee_bps), _params_text(params)) + _reading(unordered, sort, date_format,
                                                              epoch_unit) + (
        _text(periods_per_year),)
    if b.path is not None:
        with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
            equity = os.path.join(folder, "equity.csv")
            trades = os.path.join(folder, "trades.csv")
            metrics, _, _, notes = _call(_lorvic.backtest, script, b.path, None, *args, equity,
                                         trades, script=script, bars=b.name)
            with open(equity, encoding="utf-8") as f:
                equity_csv = f.read()
            with open(trades, encoding="utf-8") as f:
                trades_csv = f.read()
        return BacktestResult(metrics, equity_csv, trades_csv, notes)
    metrics, equity_csv, trades_csv, notes = _call(_lorvic.backtest, script, b.name, b.columns,
                                                   *args, None, None, script=script,
                                                   bars=b.name)
    return BacktestResult(metrics, equity_csv, trades_csv, notes)


def _progress(progress: Any) -> tuple:
    """(callback, finish) for a progress argument: a callable told (done,
    total), True for a tqdm bar (when tqdm is installed), or None."""
    if progress is None or progress is False:
        return None, lambda: None
    if callable(progress):
        return progress, lambda: None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None, lambda: None
    state: dict = {}

    def tell(done: int, total: int) -> None:
        if "bar" not in state:
            state["bar"] = tqdm(total=total, unit="candidates")
        state["bar"].update(done - state["bar"].n)

    def finish() -> None:
        if "bar" in state:
            state["bar"].close()

    return tell, finish


class VerifyResult:
    """What ``lorvic verify`` ends with: ``status`` (0 nothing differs, 1
    something does, 2 it cannot check), ``text`` (its standard output: one
    line per difference and a summary) and ``messages`` (its standard error)."""

    def __init__(self, status: int, text: str, messages: str):
        self.status, self.text, self.messages = status, text, messages

    @property
    def ok(self) -> bool:
        return self.status == 0

    def __bool__(self) -> bool:
        return self.ok

    def __repr__(self) -> str:
        return f"VerifyResult(status={self.status}, text={self.text!r})"


class RunResult:
    """One run: ``document`` (the exact text of ``lorvic run --format
    json``), ``data`` (it as a dict), ``candidates`` (a DataFrame: one row
    per candidate, a column per parameter and metric, ``best`` marking the
    best), ``best`` (the best candidate's row). ``verify()`` checks it and
    ``report()`` draws it; in a notebook it shows its report."""

    def __init__(self, document: str, script: Optional[str] = None, bars: Optional[_Bars] = None,
                 reading: tuple = (False, False, None, None)):
        self.document = document
        self._data: Optional[dict] = None
        self._script = script
        self._bars = bars
        self._reading = reading
        self._candidates = None

    @property
    def data(self) -> dict:
        # Read only when asked for: a large run's document takes a while.
        if self._data is None:
            self._data = json.loads(self.document)
        return self._data

    @property
    def candidates(self) -> Any:
        if self._candidates is None:
            import pandas as pd
            rows = []
            for c in self.data.get("candidates", []):
                row = {"index": c["index"]}
                row.update({str(k): v for k, v in c.get("params", [])} if isinstance(
                    c.get("params"), list) else c.get("params", {}))
                row.update(c.get("metrics", {}))
                row["qualityScore"] = c.get("qualityScore")
                row["best"] = bool(c.get("best", False))
                rows.append(row)
            self._candidates = pd.DataFrame(rows).set_index("index") if rows else pd.DataFrame()
        return self._candidates

    @property
    def best(self) -> Any:
        table = self.candidates
        marked = table[table["best"]] if len(table) else table
        return marked.iloc[0] if len(marked) else None

    def _inputs(self, script: Any, bars: Any) -> tuple:
        script = os.fspath(script) if script is not None else self._script
        b = _Bars(bars) if bars is not None else self._bars
        if script is None or b is None:
            raise UsageError("this result does not know its script and bars: pass script= and "
                             "bars=")
        return script, b

    def verify(self, sample: Union[int, str, None] = None, *, seed: Any = None,
               jobs: Optional[int] = None, script: Any = None, bars: Any = None,
               allow_gaps: bool = False) -> VerifyResult:
        """Check this result against its script and bars (``lorvic verify``).

        sample: candidates to re-run besides the best, or ``"all"`` (default 16).
        seed: the sample's seed, to repeat a check (default: a fresh one).
        jobs: worker threads (default: all usable).
        script, bars: other inputs than the ones the run was given.
        """
        script, b = self._inputs(script, bars)
        return verify(self, script, b, sample=sample, seed=seed, jobs=jobs,
                      allow_gaps=allow_gaps, unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def report(self, x: Optional[str] = None, y: Optional[str] = None, *, script: Any = None,
               bars: Any = None, allow_gaps: bool = False) -> str:
        """The HTML report of this result (``lorvic report``); x and y name
        the heatmap's parameters."""
        script, b = self._inputs(script, bars)
        return report(self, script, b, x=x, y=y, allow_gaps=allow_gaps,
                      unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def _repr_html_(self) -> Optional[str]:
        try:
            return self.report()
        except Error:
            return None

    def __repr__(self) -> str:
        return (f"RunResult(candidates={len(self.data.get('candidates', []))}, "
                f"bestIndex={self.data.get('bestIndex')!r})")


def run(script: Union[str, os.PathLike], bars: Any, universe: Union[int, str], *,
        range: Optional[str] = None, fee_bps: Any = None, jobs: Optional[int] = None,
        objective: Optional[str] = None, holdout: Union[int, str, None] = None,
        holdout_all: bool = False, unordered: bool = False, sort: bool = False,
        date_format: Optional[str] = None, epoch_unit: Optional[str] = None,
        progress: Any = None) -> RunResult:
    """Backtest and score every candidate of a range of the universe
    (``lorvic run SCRIPT --bars ... --universe U --format json``).

    script: the script file's path.
    bars: a DataFrame, a dict of numpy arrays or a bars file's path (as for
        :func:`backtest`).
    universe: the universe's size, or ``"all"`` for every valid combination.
    range: ``"START:END"``, END exclusive (default the whole universe).
    fee_bps: fee per side in basis points (default 0).
    jobs: worker threads (default: the processors this process may use);
        the result is the same for every count.
    objective: what the best is chosen by: ``"score"`` (default),
        ``"sharpe"``, ``"return"`` or ``"profit_factor"``; adds every
        candidate's per-bar statistics.
    holdout: keep the last N bars (or ``"P%"``) out of the search and
        backtest the best on them; ``holdout_all`` backtests every candidate.
    unordered, sort, date_format, epoch_unit: how times are read, as for
        :func:`backtest`.
    progress: a callable told ``(done, total)`` candidates a few times a
        second, or True for a tqdm bar when tqdm is installed.

    The call releases the GIL while it runs and stops within a fraction of
    a second on KeyboardInterrupt.
    """
    script = os.fspath(script)
    b = _Bars(bars)
    reading = _reading(unordered, sort, date_format, epoch_unit)
    tell, finish = _progress(progress)
    try:
        document = _call(_lorvic.run, script, b.path or b.name, b.columns, _text(universe) or "",
                         range, _text(fee_bps), _text(jobs), objective, _text(holdout),
                         holdout_all, *reading, "json", None, tell, script=script, bars=b.name)
    finally:
        finish()
    return RunResult(document, script, b, reading)


class WalkforwardResult:
    """One walk-forward optimisation: ``document`` (the exact text of
    ``lorvic walkforward``) and ``data`` (it as a dict)."""

    def __init__(self, document: str):
        self.document = document
        self._data: Optional[dict] = None

    @property
    def data(self) -> dict:
        if self._data is None:
            self._data = json.loads(self.document)
        return self._data

    def __repr__(self) -> str:
        return f"WalkforwardResult({len(self.document)} bytes)"


def walkforward(script: Union[str, os.PathLike], bars: Any, universe: Union[int, str], *,
                train: Any = None, test: Any = None, step: Any = None, anchored: bool = False,
                objective: Optional[str] = None, fee_bps: Any = None,
                jobs: Optional[int] = None, unordered: bool = False, sort: bool = False,
                date_format: Optional[str] = None,
                epoch_unit: Optional[str] = None) -> WalkforwardResult:
    """Walk-forward optimisation (``lorvic walkforward``): the bars cut into
    folds, the best of the universe chosen on each fold's in-sample bars and
    tested on the bars after them, the tests stitched into one curve.

    script, bars, universe, objective, fee_bps, jobs and the time options:
        as for :func:`run`.
    train: in-sample bars of a fold (``--train``, at least 60).
    test: out-of-sample bars of a fold (``--test``, at least 5).
    step: bars from one fold to the next (``--step``, default ``test``).
    anchored: every fold's in-sample bars start at the first bar.

    The command reads a bars file: bars in memory are written to a temporary
    one first (the same values and time texts, so the same fingerprint).
    """
    script = os.fspath(script)
    b = _Bars(bars)
    with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
        path = b.as_file(folder)
        document = _call(_lorvic.walkforward, script, path, _text(universe) or "", _text(train),
                         _text(test), _text(step), anchored, objective, _text(fee_bps),
                         _text(jobs), unordered, sort, date_format, epoch_unit, script=script,
                         bars=path)
    return WalkforwardResult(document)


def _document_file(result: Any, folder: str, name: str) -> str:
    path = _path(result)
    if path is not None:
        return path
    text = result.document if isinstance(result, RunResult) else str(result)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def merge(*shards: Any, allow_gaps: bool = False, format: str = "json",
          top: Optional[int] = None, script: Any = None) -> Union[RunResult, str]:
    """Merge run results over disjoint ranges of one universe into what one
    run over their union prints (``lorvic merge``).

    shards: RunResults, document texts or paths of run results.
    allow_gaps: merge even when the ranges leave gaps.
    format: ``"json"`` (a RunResult) or ``"table"``/``"csv"`` (the text).
    top: table and csv: only the N best candidates.
    script: the shards' script, checked against their script digest (``--script``).
    """
    if len(shards) == 1 and isinstance(shards[0], (list, tuple)):
        shards = tuple(shards[0])
    with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
        paths = [_document_file(s, folder, f"shard-{k}.json") for k, s in enumerate(shards)]
        script_path = os.fspath(script) if script is not None else None
        out = _call(_lorvic.merge, paths, allow_gaps, format, _text(top), script_path,
                    script=script_path)
    if format != "json":
        return out
    first = next((s for s in shards if isinstance(s, RunResult)), None)
    if first is None:
        return RunResult(out)
    return RunResult(out, first._script, first._bars, first._reading)


def verify(result: Any, script: Union[str, os.PathLike], bars: Any, *,
           sample: Union[int, str, None] = None, seed: Any = None, jobs: Optional[int] = None,
           unordered: bool = False, sort: bool = False, date_format: Optional[str] = None,
           epoch_unit: Optional[str] = None, allow_gaps: bool = False) -> VerifyResult:
    """Check a run result against the script and bars it was made from
    (``lorvic verify``): its seal, inputs, candidates and best, and the
    re-run metrics of the best and of a sample.

    result: a RunResult, a document's text or its path.
    script, bars: as for :func:`run`.
    sample, seed, jobs: as for :meth:`RunResult.verify`.
    """
    script = os.fspath(script)
    b = bars if isinstance(bars, _Bars) else _Bars(bars)
    with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
        document = _document_file(result, folder, "result.json")
        status, out, err = _lorvic.verify(document, script, b.as_file(folder), unordered, sort,
                                          date_format, epoch_unit, _text(sample), _text(seed),
                                          _text(jobs), allow_gaps)
    return VerifyResult(status, out, err)


def report(result: Any, script: Union[str, os.PathLike], bars: Any, *, x: Optional[str] = None,
           y: Optional[str] = None, unordered: bool = False, sort: bool = False,
           date_format: Optional[str] = None, epoch_unit: Optional[str] = None,
           allow_gaps: bool = False, periods_per_year: Any = None) -> str:
    """The self-contained HTML report of a run result (``lorvic report``).

    result: a RunResult, a document's text or its path.
    script, bars: as for :func:`run`; x, y: the heatmap's parameters.
    periods_per_year: the annualisation of the ratios (default: read from the bars).
    """
    script = os.fspath(script)
    b = bars if isinstance(bars, _Bars) else _Bars(bars)
    with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
        document = _document_file(result, folder, "result.json")
        bars_file = b.as_file(folder)
        output = os.path.join(folder, "report.html")
        _call(_lorvic.report, document, script, bars_file, output, x, y, unordered, sort,
              date_format, epoch_unit, allow_gaps, _text(periods_per_year), script=script,
              bars=bars_file)
        with open(output, encoding="utf-8") as f:
            return f.read()
