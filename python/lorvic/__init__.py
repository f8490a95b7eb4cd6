"""Lorvic strategy scripts on your own market data, from Python.

The functions mirror the ``lorvic`` subcommands and call the same library
functions the command line does: ``run(...).document`` holds exactly the
bytes ``lorvic run --format json`` prints for the same script, bars and
options. Bars come from a pandas DataFrame, a dict of numpy arrays or a bars
file (JSON or CSV, as the command line reads them); a run over several
markets takes a dict of those by symbol. Failures raise
:class:`Error` (:class:`ScriptError`, :class:`DataError`,
:class:`UsageError`) with the command line's message.
"""

from __future__ import annotations

import io
import json
import os
import re
import tempfile
from typing import Any, Callable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _lorvic

__all__ = [
    "Error", "ScriptError", "DataError", "UsageError", "parse", "explain", "lint", "sweep",
    "backtest", "run", "walkforward", "merge", "verify", "report", "WalkforwardResult",
    "BacktestResult", "RunResult", "MarketsResult", "VerifyResult", "default_jobs",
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


# How the messages of option values start; the market a run over several
# markets puts before a message does not make them about its bars.
_USAGE_STARTS = ("--", "invalid ", "bad range", "Lorvic ")


def _raise(message: str, script: Optional[str], bars: Union[str, Sequence[str], None]) -> None:
    def names(what: Optional[str], text: str) -> bool:
        return bool(what) and (text.startswith(what + ":") or
                               text.startswith("cannot read " + what + ":"))
    if bars is None or isinstance(bars, str):
        if names(bars, message):
            raise DataError(message) from None
        if names(script, message):
            raise ScriptError(message) from None
        if message.startswith("candidate "):
            raise Error(message) from None
        raise UsageError(message) from None
    # A run over several markets: the market (its symbol or its file) is put
    # before a message that does not name it, of its bars or not.
    rest = message
    for name in bars:
        if name and message.startswith(name + ": "):
            rest = message[len(name) + 2:]
            break
    if names(script, rest):
        raise ScriptError(message) from None
    if rest.startswith("candidate "):
        raise Error(message) from None
    if not rest.startswith(_USAGE_STARTS) and any(names(name, message) for name in bars):
        raise DataError(message) from None
    raise UsageError(message) from None


def _call(fn: Callable[..., Any], *args: Any, script: Optional[str] = None,
          bars: Union[str, Sequence[str], None] = None, **kwargs: Any) -> Any:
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

    def __init__(self, bars: Any, name: Optional[str] = None):
        self.path = _path(bars)
        self.columns = None
        self.name = self.path
        if self.path is not None:
            return
        import pandas as pd
        if isinstance(bars, pd.DataFrame):
            self.name = name or "DataFrame"
            by_name = {str(c).strip().lower(): bars[c] for c in bars.columns}
            time_index = isinstance(bars.index, pd.DatetimeIndex)
            source: Mapping[str, Any] = by_name
        elif isinstance(bars, Mapping):
            self.name = name or "arrays"
            source = {str(k).strip().lower(): v for k, v in bars.items()}
            time_index = False
        else:
            what = f"bars of {name}" if name else "bars"
            raise UsageError(f"{what}: expected a pandas DataFrame, a dict of numpy arrays or a "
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

    def as_file(self, folder: str, file_name: str = "bars.csv") -> str:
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
        path = os.path.join(folder, file_name)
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


# A candidate's "blockSums" member: arrays of numbers only, so the first
# "]]" closes it.
_BLOCK_SUMS = re.compile(r'"blockSums":(\[[^"]*?\]\]),')


def _member(document: str, key: str) -> Any:
    """The member `key` first written in a canonical document, read alone:
    a top-level member written before any of that name inside another
    (members are in key order, and quotes inside strings are escaped, so
    the text `"key":` is only ever a member's name)."""
    decoder = json.JSONDecoder()
    mark = f'"{key}":'
    at = document.find(mark)
    if at < 0:
        return None
    return decoder.raw_decode(document, at + len(mark))[0]


def _params_row(c: dict) -> dict:
    params = c.get("params", {})
    return {str(k): v for k, v in params} if isinstance(params, list) else dict(params)


def _pbo_arguments(pbo: Any) -> Optional[str]:
    """--pbo's text: True for the default blocks, a count for S blocks."""
    if pbo is None or pbo is False:
        return None
    if pbo is True:
        return ""
    return _text(pbo)


class _Document:
    """What a run's result and a run over several markets share: the
    document, read when asked, the inputs it was made from, its candidates
    as a DataFrame (rows of `_row`) and the best marked there."""

    def __init__(self, document: str, script: Optional[str], bars: Any, reading: tuple):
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

    def _candidate_list(self) -> list:
        if self._data is not None:
            return self._data.get("candidates", [])
        return _member(self.document, "candidates") or []

    @staticmethod
    def _row(c: dict) -> dict:
        raise NotImplementedError

    @property
    def candidates(self) -> Any:
        if self._candidates is None:
            import pandas as pd
            rows = []
            for c in self._candidate_list():
                row = {"index": c["index"]}
                row.update(_params_row(c))
                row.update(self._row(c))
                row["best"] = bool(c.get("best", False))
                rows.append(row)
            self._candidates = pd.DataFrame(rows).set_index("index") if rows else pd.DataFrame()
        return self._candidates

    @property
    def best(self) -> Any:
        table = self.candidates
        marked = table[table["best"]] if len(table) else table
        return marked.iloc[0] if len(marked) else None

    def _inputs(self, script: Any, bars: Any, read: Callable[[Any], Any]) -> tuple:
        script = os.fspath(script) if script is not None else self._script
        b = read(bars) if bars is not None else self._bars
        if script is None or b is None:
            raise UsageError("this result does not know its script and bars: pass script= and "
                             "bars=")
        return script, b

    def report(self) -> str:
        raise NotImplementedError

    def _repr_html_(self) -> Optional[str]:
        try:
            return self.report()
        except Error:
            return None


class RunResult(_Document):
    """One run: ``document`` (the exact text of ``lorvic run --format
    json``), ``data`` (it as a dict), ``candidates`` (a DataFrame: one row
    per candidate, a column per parameter and metric, ``best`` marking the
    best), ``best`` (the best candidate's row). With ``pbo``: ``pbo`` (the
    probability of backtest overfitting and its figures), ``pbo_choices``
    and ``block_sums()``. ``verify()`` checks it and ``report()`` draws it;
    in a notebook it shows its report."""

    def __init__(self, document: str, script: Optional[str] = None, bars: Optional[_Bars] = None,
                 reading: tuple = (False, False, None, None)):
        super().__init__(document, script, bars, reading)

    def _candidate_list(self) -> list:
        # Without the block sums, unless the whole document is read already:
        # a run with pbo holds candidates x blocks x 3 numbers.
        if self._data is not None:
            return self._data.get("candidates", [])
        return _member(_BLOCK_SUMS.sub("", self.document), "candidates") or []

    @staticmethod
    def _row(c: dict) -> dict:
        return {**c.get("metrics", {}), "qualityScore": c.get("qualityScore")}

    def _pbo_member(self) -> Optional[dict]:
        if self._data is not None:
            return self._data.get("pbo")
        # "pbo" follows the candidates; only "resultFingerprintSha256" is after it.
        at = self.document.rfind('"pbo":{"blockBars":')
        return _member(self.document[at:], "pbo") if at >= 0 else None

    @property
    def pbo(self) -> Optional[dict]:
        """The probability of backtest overfitting of a run with ``pbo``
        (None without): the members of the document's ``"pbo"`` but its
        choices (``pbo_choices``): ``pbo``, ``medianLogit``, ``lossShare``,
        ``slope``, ``blocks``, ``blockBars``, ``firstBar``, ``skippedBars``."""
        member = self._pbo_member()
        if member is None:
            return None
        return {k: v for k, v in member.items() if k != "choices"}

    @property
    def pbo_choices(self) -> Any:
        """One row per choice of half the blocks as in-sample: ``chosen``
        (the in-sample blocks' bits), ``best`` (the position of the
        in-sample best), its ``inSample`` and ``outOfSample`` Sharpe ratios
        and the ``logit``; None without ``pbo``."""
        import pandas as pd
        member = self._pbo_member()
        if member is None:
            return None
        return pd.DataFrame(member["choices"],
                            columns=["chosen", "best", "inSample", "outOfSample", "logit"])

    def block_sums(self) -> Optional[np.ndarray]:
        """Every candidate's block sums as a float64 array of shape
        (candidates, blocks, 3): the count, sum and sum of squares of its
        returns in each block, in the candidates' order; None without ``pbo``."""
        found = _BLOCK_SUMS.findall(self.document)
        if not found:
            return None
        return np.array(json.loads("[" + ",".join(found) + "]"), dtype=np.float64)

    def verify(self, sample: Union[int, str, None] = None, *, seed: Any = None,
               jobs: Optional[int] = None, script: Any = None, bars: Any = None,
               allow_gaps: bool = False) -> VerifyResult:
        """Check this result against its script and bars (``lorvic verify``).

        sample: candidates to re-run besides the best, or ``"all"`` (default 16).
        seed: the sample's seed, to repeat a check (default: a fresh one).
        jobs: worker threads (default: all usable).
        script, bars: other inputs than the ones the run was given.
        """
        script, b = self._inputs(script, bars, _Bars)
        return verify(self, script, b, sample=sample, seed=seed, jobs=jobs,
                      allow_gaps=allow_gaps, unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def report(self, x: Optional[str] = None, y: Optional[str] = None, *, script: Any = None,
               bars: Any = None, allow_gaps: bool = False) -> str:
        """The HTML report of this result (``lorvic report``); x and y name
        the heatmap's parameters."""
        script, b = self._inputs(script, bars, _Bars)
        return report(self, script, b, x=x, y=y, allow_gaps=allow_gaps,
                      unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def __repr__(self) -> str:
        return (f"RunResult(candidates={len(self.data.get('candidates', []))}, "
                f"bestIndex={self.data.get('bestIndex')!r})")


def run(script: Union[str, os.PathLike], bars: Any, universe: Union[int, str], *,
        range: Optional[str] = None, fee_bps: Any = None, jobs: Optional[int] = None,
        objective: Optional[str] = None, holdout: Union[int, str, None] = None,
        holdout_all: bool = False, pbo: Union[bool, int, None] = None,
        across: Optional[str] = None, unordered: bool = False, sort: bool = False,
        date_format: Optional[str] = None, epoch_unit: Optional[str] = None,
        progress: Any = None) -> Union[RunResult, MarketsResult]:
    """Backtest and score every candidate of a range of the universe
    (``lorvic run SCRIPT --bars ... --universe U --format json``).

    script: the script file's path.
    bars: a DataFrame, a dict of numpy arrays or a bars file's path (as for
        :func:`backtest`); or, for a run over several markets, a dict of
        those by symbol, ``{"SPY": df1, "QQQ": "qqq.csv"}`` (``lorvic run
        --bars SPY=... --bars QQQ=qqq.csv``), which returns a
        :class:`MarketsResult`.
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
        Over several markets, every candidate on each market's held-out bars.
    pbo: the probability of backtest overfitting (``--pbo[=S]``): True for
        16 blocks of the marked bars, or an even count S from 2 to 20; adds
        every candidate's block sums (read them with
        :meth:`RunResult.block_sums`) and the ``"pbo"`` member
        (:attr:`RunResult.pbo`).
    across: over several markets, the aggregate of the objective across
        them that ranks the candidates: ``"mean"``, ``"median"`` (default)
        or ``"min"`` (``--across``).
    unordered, sort, date_format, epoch_unit: how times are read, as for
        :func:`backtest` (on every market).
    progress: a callable told ``(done, total)`` candidates a few times a
        second, or True for a tqdm bar when tqdm is installed.

    The call releases the GIL while it runs and stops within a fraction of
    a second on KeyboardInterrupt.
    """
    script = os.fspath(script)
    reading = _reading(unordered, sort, date_format, epoch_unit)
    options = (_text(universe) or "", range, _text(fee_bps), _text(jobs), objective,
               _text(holdout), holdout_all, _pbo_arguments(pbo))
    if _is_markets(bars):
        markets = _markets(bars)
        tell, finish = _progress(progress)
        try:
            document = _call(_lorvic.run_markets, script, list(markets),
                             [b.path or "" for b in markets.values()],
                             [b.columns for b in markets.values()], *options, *reading, across,
                             tell, script=script, bars=_market_names(markets))
        finally:
            finish()
        return MarketsResult(document, script, markets, reading)
    if across is not None:
        raise UsageError("across ranks a run over several markets: give bars as a dict of "
                         "them by symbol")
    b = _Bars(bars)
    tell, finish = _progress(progress)
    try:
        document = _call(_lorvic.run, script, b.path or b.name, b.columns, *options, *reading,
                         "json", None, tell, script=script, bars=b.name)
    finally:
        finish()
    return RunResult(document, script, b, reading)


def _is_markets(bars: Any) -> bool:
    """Whether `bars` are several markets by symbol: a dict whose values are
    bars themselves (a dict of numpy arrays is one market's columns)."""
    import pandas as pd
    if not isinstance(bars, Mapping):
        return False
    return all(isinstance(v, (pd.DataFrame, Mapping, str, os.PathLike, _Bars))
               for v in bars.values())


def _markets(bars: Any) -> dict:
    """Each market's bars by symbol, in the dict's order (the document's)."""
    if isinstance(bars, Mapping) and all(isinstance(v, _Bars) for v in bars.values()):
        return dict(bars)
    markets = {}
    for symbol, value in bars.items():
        if not isinstance(symbol, str):
            raise UsageError(f"bars: a market's symbol is a str, got {symbol!r}")
        if not symbol or "/" in symbol or "=" in symbol:
            # The command line names a market NAME=PATH, and verify and
            # report name them so.
            raise UsageError(f"bars: symbol `{symbol}`: a symbol is not empty and holds no `/` "
                             "and no `=`")
        markets[symbol] = value if isinstance(value, _Bars) else _Bars(value, symbol)
    return markets


def _market_names(markets: dict) -> list:
    """The names a message about a market starts with: its symbol or its file."""
    return list(markets) + [b.path for b in markets.values() if b.path is not None]


def _market_files(markets: dict, folder: str) -> list:
    """verify's and report's --bars texts, NAME=PATH, bars in memory written to `folder`."""
    return [f"{symbol}={b.as_file(folder, f'market-{k}.csv')}"
            for k, (symbol, b) in enumerate(markets.items())]


def _is_markets_document(result: Any) -> bool:
    """Whether a result is of a run over several markets: its first member
    is "across" (a single-file document's is "benchmarkReturnPct")."""
    text = _document_text(result)
    if text is None:
        try:
            with open(os.fspath(result), encoding="utf-8", errors="replace") as f:
                text = f.read(16)
        except (OSError, TypeError):
            return False
    return text.startswith('{"across"')


class MarketsResult(_Document):
    """A run over several markets (``lorvic run --bars A --bars B ...``):
    ``document`` (its exact text), ``data`` (it as a dict), ``symbols``,
    ``candidates`` (a DataFrame: one row per candidate, its parameters, the
    aggregates of the objective across the markets ``counted``, ``mean``,
    ``median``, ``min``, ``noTradeSymbols`` and ``positiveReturnShare``, with
    a holdout the same of the held-out bars as ``outOfSample.mean`` and so
    on, and ``best``), ``best`` (the best's row), ``market(symbol)`` (a
    market's own run, a :class:`RunResult`) and ``objectives()`` (the
    objective of every candidate on every market). ``verify()`` checks it
    and ``report()`` draws it; in a notebook it shows its report."""

    def __init__(self, document: str, script: Optional[str] = None,
                 markets: Optional[dict] = None, reading: tuple = (False, False, None, None)):
        super().__init__(document, script, markets, reading)
        self._texts: Optional[dict] = None

    @property
    def symbols(self) -> list:
        inputs = self._data["inputs"] if self._data is not None else _member(self.document,
                                                                             "inputs")
        return [s["symbol"] for s in inputs["symbols"]]

    @staticmethod
    def _row(c: dict) -> dict:
        row = dict(c["aggregates"])
        for k, v in (c.get("outOfSample") or {}).items():
            row["outOfSample." + k] = v
        return row

    def _market_texts(self) -> dict:
        # Each market's document is sliced out of the text: its bytes are
        # the single-file run's, less the line feed.
        if self._texts is None:
            decoder = json.JSONDecoder()
            head = '"markets":['
            at = self.document.index(head) + len(head)
            texts = {}
            while self.document.startswith('{"document":', at):
                start = at + len('{"document":')
                end = decoder.raw_decode(self.document, start)[1]
                symbol, at = decoder.raw_decode(self.document, end + len(',"symbol":'))
                texts[symbol] = self.document[start:end] + "\n"
                at += 2 if self.document.startswith("},", at) else 1
            self._texts = texts
        return self._texts

    def market(self, symbol: str) -> RunResult:
        """Market `symbol`'s own run: its document is the bytes ``lorvic run``
        over that market's bars alone prints with the same options."""
        texts = self._market_texts()
        if symbol not in texts:
            raise UsageError(f"the result has no market `{symbol}`")
        bars = self._bars.get(symbol) if self._bars else None
        return RunResult(texts[symbol], self._script, bars, self._reading)

    def objectives(self) -> Any:
        """A DataFrame of the objective the candidates are ranked by, one row
        per candidate and one column per market (None where a market has no
        figure), as the report's heatmap draws it."""
        import pandas as pd
        objective = self.data["objective"]
        columns = {}
        for m in self.data["markets"]:
            values = []
            for c in m["document"]["candidates"]:
                if objective == "score":
                    values.append(c.get("qualityScore"))
                elif objective == "return":
                    values.append(c["metrics"].get("totalReturnPct"))
                else:
                    key = "profitFactor" if objective == "profit_factor" else objective
                    values.append((c.get("statistics") or {}).get(key))
            columns[m["symbol"]] = values
        index = pd.Index([c["index"] for c in self.data["candidates"]], name="index")
        return pd.DataFrame(columns, index=index)


    def verify(self, sample: Union[int, str, None] = None, *, seed: Any = None,
               jobs: Optional[int] = None, symbols: Optional[Sequence[str]] = None,
               script: Any = None, bars: Any = None) -> VerifyResult:
        """Check this result against its script and every market's bars
        (``lorvic verify``): the best and a sample re-run on every market,
        or on those ``symbols`` names.

        sample, seed, jobs: as for :meth:`RunResult.verify`.
        symbols: re-run only these markets (``--symbols A,B``).
        script, bars: other inputs than the ones the run was given.
        """
        script, markets = self._inputs(script, bars, _markets)
        return verify(self, script, markets, sample=sample, seed=seed, jobs=jobs,
                      symbols=symbols, unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def report(self, *, script: Any = None, bars: Any = None) -> str:
        """The HTML report of this result (``lorvic report``): the objective
        over candidates x markets as a heatmap and the best's table by market."""
        script, markets = self._inputs(script, bars, _markets)
        return report(self, script, markets, unordered=self._reading[0], sort=self._reading[1],
                      date_format=self._reading[2], epoch_unit=self._reading[3])

    def __repr__(self) -> str:
        return (f"MarketsResult(markets={len(self.symbols)}, "
                f"candidates={len(self.candidates)}, "
                f"bestIndex={_member(self.document, 'bestIndex')!r})")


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


def _document_text(result: Any) -> Optional[str]:
    """The text of a result given as a result or as a document's text
    (which starts with its brace); None for a path."""
    if isinstance(result, (RunResult, MarketsResult)):
        return result.document
    if isinstance(result, str) and result.startswith("{"):
        return result
    return None


def _document_file(result: Any, folder: str, name: str) -> str:
    path = _path(result) if _document_text(result) is None else None
    if path is not None:
        return path
    text = result.document if isinstance(result, (RunResult, MarketsResult)) else str(result)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def merge(*shards: Any, allow_gaps: bool = False, format: str = "json",
          top: Optional[int] = None,
          script: Any = None) -> Union[RunResult, MarketsResult, str]:
    """Merge run results over disjoint ranges of one universe into what one
    run over their union prints (``lorvic merge``).

    shards: RunResults (or MarketsResults), document texts or paths of run
        results.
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
    kind = MarketsResult if _is_markets_document(out) else RunResult
    first = next((s for s in shards if isinstance(s, kind)), None)
    if first is None:
        return kind(out)
    return kind(out, first._script, first._bars, first._reading)


def verify(result: Any, script: Union[str, os.PathLike], bars: Any, *,
           sample: Union[int, str, None] = None, seed: Any = None, jobs: Optional[int] = None,
           symbols: Optional[Sequence[str]] = None, unordered: bool = False, sort: bool = False,
           date_format: Optional[str] = None, epoch_unit: Optional[str] = None,
           allow_gaps: bool = False) -> VerifyResult:
    """Check a run result against the script and bars it was made from
    (``lorvic verify``): its seal, inputs, candidates and best, and the
    re-run metrics of the best and of a sample.

    result: a RunResult or MarketsResult, a document's text or its path.
    script, bars: as for :func:`run`; a result over several markets takes
        the dict of every market's bars by symbol.
    sample, seed, jobs: as for :meth:`RunResult.verify`.
    symbols: a result over several markets: re-run only these markets.
    """
    script = os.fspath(script)
    if _is_markets_document(result) or _is_markets(bars):
        if not (_is_markets_document(result) and _is_markets(bars)):
            return VerifyResult(2, "", "lorvic: a result over several markets is checked against "
                                "a dict of their bars by symbol, a result of one bars file "
                                "against its bars\n")
        markets = _markets(bars)
        only = None if symbols is None else (symbols if isinstance(symbols, str) else
                                             ",".join(symbols))
        with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
            document = _document_file(result, folder, "result.json")
            status, out, err = _lorvic.markets_verify(
                document, script, _market_files(markets, folder), only, unordered, sort,
                date_format, epoch_unit, _text(sample), _text(seed), _text(jobs))
        return VerifyResult(status, out, err)
    if symbols is not None:
        return VerifyResult(2, "", "lorvic: --symbols checks a result over several markets\n")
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

    result: a RunResult or MarketsResult, a document's text or its path.
    script, bars: as for :func:`run`; x, y: the heatmap's parameters.
    periods_per_year: the annualisation of the ratios (default: read from the bars).

    A result over several markets takes the dict of every market's bars
    by symbol, and no x, y, allow_gaps or periods_per_year.
    """
    script = os.fspath(script)
    if _is_markets_document(result) or _is_markets(bars):
        if not (_is_markets_document(result) and _is_markets(bars)):
            raise UsageError("a result over several markets is reported with a dict of their "
                             "bars by symbol, a result of one bars file with its bars")
        if x is not None or y is not None or allow_gaps or periods_per_year is not None:
            raise UsageError("the report of a run over several markets takes no x, y, "
                             "allow_gaps or periods_per_year")
        markets = _markets(bars)
        with tempfile.TemporaryDirectory(prefix="lorvic-") as folder:
            document = _document_file(result, folder, "result.json")
            output = os.path.join(folder, "report.html")
            _call(_lorvic.markets_report, document, script, _market_files(markets, folder),
                  output, unordered, sort, date_format, epoch_unit, script=script,
                  bars=_market_names(markets))
            with open(output, encoding="utf-8") as f:
                return f.read()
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
