# Type stubs of the lorvic package: the lorvic commands from Python.
import os
from typing import Any, Callable, Mapping, Optional, Sequence, Union, overload

import numpy as np
import pandas as pd

PathLike = Union[str, os.PathLike[str]]
# A DataFrame (open, high, low, close, volume in any case; a DatetimeIndex or
# a time column), a dict of numpy arrays with those keys, or a bars file.
Bars = Union[pd.DataFrame, Mapping[str, np.ndarray], PathLike]
# Several markets' bars by symbol (a run over several markets).
MarketsBars = Mapping[str, Bars]
Progress = Union[None, bool, Callable[[int, int], Any]]

PRICE_COLUMNS: tuple[str, ...]
TIME_COLUMNS: tuple[str, ...]

class Error(Exception): ...
class ScriptError(Error): ...
class DataError(Error): ...
class UsageError(Error): ...

def default_jobs() -> int: ...
def parse(script: PathLike) -> dict[str, Any]: ...
def explain(script: PathLike, format: str = ...) -> Union[str, dict[str, Any]]: ...
def lint(script: PathLike) -> list[str]: ...
def sweep(script: PathLike, universe: Union[int, str, None] = ..., range: Optional[str] = ...,
          count: bool = ...) -> Union[list[dict[str, Any]], int]: ...

class BacktestResult:
    json: str
    metrics: dict[str, Any]
    notes: list[str]
    trades: pd.DataFrame
    equity: pd.Series
    curve: pd.DataFrame
    equity_csv: str
    trades_csv: str

def backtest(script: PathLike, bars: Bars, *, fee_bps: Union[float, str, None] = ...,
             params: Union[Mapping[str, Any], Sequence[tuple[str, Any]], str, None] = ...,
             unordered: bool = ..., sort: bool = ..., date_format: Optional[str] = ...,
             epoch_unit: Optional[str] = ...,
             periods_per_year: Union[float, str, None] = ...) -> BacktestResult: ...

class VerifyResult:
    status: int
    text: str
    messages: str
    @property
    def ok(self) -> bool: ...
    def __bool__(self) -> bool: ...

class RunResult:
    document: str
    data: dict[str, Any]
    @property
    def candidates(self) -> pd.DataFrame: ...
    @property
    def best(self) -> Optional[pd.Series]: ...
    @property
    def pbo(self) -> Optional[dict[str, Any]]: ...
    @property
    def pbo_choices(self) -> Optional[pd.DataFrame]: ...
    def block_sums(self) -> Optional[np.ndarray]: ...
    def verify(self, sample: Union[int, str, None] = ..., *, seed: Union[int, str, None] = ...,
               jobs: Optional[int] = ..., script: Optional[PathLike] = ...,
               bars: Optional[Bars] = ..., allow_gaps: bool = ...) -> VerifyResult: ...
    def report(self, x: Optional[str] = ..., y: Optional[str] = ..., *,
               script: Optional[PathLike] = ..., bars: Optional[Bars] = ...,
               allow_gaps: bool = ...) -> str: ...
    def _repr_html_(self) -> Optional[str]: ...

class MarketsResult:
    document: str
    data: dict[str, Any]
    @property
    def symbols(self) -> list[str]: ...
    @property
    def candidates(self) -> pd.DataFrame: ...
    @property
    def best(self) -> Optional[pd.Series]: ...
    def market(self, symbol: str) -> RunResult: ...
    def objectives(self) -> pd.DataFrame: ...
    def verify(self, sample: Union[int, str, None] = ..., *, seed: Union[int, str, None] = ...,
               jobs: Optional[int] = ..., symbols: Optional[Sequence[str]] = ...,
               script: Optional[PathLike] = ..., bars: Optional[MarketsBars] = ...) -> VerifyResult: ...
    def report(self, *, script: Optional[PathLike] = ...,
               bars: Optional[MarketsBars] = ...) -> str: ...
    def _repr_html_(self) -> Optional[str]: ...

@overload
def run(script: PathLike, bars: MarketsBars, universe: Union[int, str], *,
        range: Optional[str] = ..., fee_bps: Union[float, str, None] = ...,
        jobs: Optional[int] = ..., objective: Optional[str] = ...,
        holdout: Union[int, str, None] = ..., holdout_all: bool = ...,
        pbo: Union[bool, int, None] = ..., across: Optional[str] = ..., unordered: bool = ...,
        sort: bool = ..., date_format: Optional[str] = ..., epoch_unit: Optional[str] = ...,
        progress: Progress = ...) -> MarketsResult: ...
@overload
def run(script: PathLike, bars: Bars, universe: Union[int, str], *, range: Optional[str] = ...,
        fee_bps: Union[float, str, None] = ..., jobs: Optional[int] = ...,
        objective: Optional[str] = ..., holdout: Union[int, str, None] = ...,
        holdout_all: bool = ..., pbo: Union[bool, int, None] = ..., across: None = ...,
        unordered: bool = ..., sort: bool = ..., date_format: Optional[str] = ...,
        epoch_unit: Optional[str] = ..., progress: Progress = ...) -> RunResult: ...
class WalkforwardResult:
    document: str
    @property
    def data(self) -> dict[str, Any]: ...

def walkforward(script: PathLike, bars: Bars, universe: Union[int, str], *,
                train: Union[int, str, None] = ..., test: Union[int, str, None] = ...,
                step: Union[int, str, None] = ..., anchored: bool = ...,
                objective: Optional[str] = ..., fee_bps: Union[float, str, None] = ...,
                jobs: Optional[int] = ..., unordered: bool = ..., sort: bool = ...,
                date_format: Optional[str] = ...,
                epoch_unit: Optional[str] = ...) -> WalkforwardResult: ...
def merge(*shards: Union[RunResult, MarketsResult, str, PathLike], allow_gaps: bool = ...,
          format: str = ..., top: Optional[int] = ...,
          script: Optional[PathLike] = ...) -> Union[RunResult, MarketsResult, str]: ...
def verify(result: Union[RunResult, MarketsResult, str, PathLike], script: PathLike,
           bars: Union[Bars, MarketsBars], *,
           sample: Union[int, str, None] = ..., seed: Union[int, str, None] = ...,
           jobs: Optional[int] = ..., symbols: Union[str, Sequence[str], None] = ...,
           unordered: bool = ..., sort: bool = ...,
           date_format: Optional[str] = ..., epoch_unit: Optional[str] = ...,
           allow_gaps: bool = ...) -> VerifyResult: ...
def report(result: Union[RunResult, MarketsResult, str, PathLike], script: PathLike,
           bars: Union[Bars, MarketsBars], *,
           x: Optional[str] = ..., y: Optional[str] = ..., unordered: bool = ..., sort: bool = ...,
           date_format: Optional[str] = ..., epoch_unit: Optional[str] = ...,
           allow_gaps: bool = ..., periods_per_year: Union[float, str, None] = ...) -> str: ...
