import dataclasses
import os
import pathlib
from typing import Sequence, Union

import pandas as pd

_Path = Union[str, os.PathLike[str]]
_Run = Union["Capture", _Path]

SUMMARY_COLUMNS: list[str]

@dataclasses.dataclass(frozen=True)
class Facts:
    clock_hz: int
    tiles: int
    samples: int

@dataclasses.dataclass(frozen=True)
class Attribution:
    tiles: pd.DataFrame
    syncs: pd.DataFrame
    critical_path: pd.DataFrame
    gating_kernels: pd.DataFrame
    samples: int
    wait_cycles: int
    span_cycles: int
    wait_share: float
    path_length_cycles: int
    run_cycles: int
    path_gap_cycles: int
    card_cycles: int

@dataclasses.dataclass(frozen=True)
class Diff:
    kernels: pd.DataFrame
    kernel_tiles: pd.DataFrame
    tiles: pd.DataFrame
    syncs: pd.DataFrame
    critical_path: pd.DataFrame
    unmatched: pd.DataFrame
    verdict: str
    regressions: int
    improvements: int
    base_runs: int
    new_runs: int
    matched_steps: int
    unmatched_base_steps: int
    unmatched_new_steps: int
    clock_hz: int
    threshold: float
    min_cycles: int
    base_path_length_cycles: int
    new_path_length_cycles: int
    base_run_cycles: int
    new_run_cycles: int

class Capture:
    @property
    def path(self) -> str: ...
    @property
    def facts(self) -> Facts: ...
    @property
    def steps(self) -> pd.DataFrame: ...
    @property
    def metadata(self) -> pd.DataFrame: ...
    @property
    def memory(self) -> pd.DataFrame: ...
    def summary(self) -> pd.DataFrame: ...
    def attribution(self) -> Attribution: ...
    def sql(self, query: str, *, timeout: float = 30.0, max_rows: int = 1_000_000) -> pd.DataFrame: ...

def read_capture(path: _Path, threads: int | None = None) -> Capture: ...
def diff(
    base: _Run | Sequence[_Run],
    new: _Run | Sequence[_Run],
    threshold: float = 10.0,
    min_cycles: int = 1000,
    threads: int | None = None,
) -> Diff: ...
def sql(
    captures: _Run | Sequence[_Run],
    query: str,
    *,
    names: Sequence[str] | None = None,
    timeout: float = 30.0,
    max_rows: int = 1_000_000,
    threads: int | None = None,
) -> pd.DataFrame: ...
def demo(
    out: _Path,
    *,
    layers: int = 20,
    tiles: int = 1472,
    clock_hz: int = 1_330_000_000,
    seed: int = 2024,
    imbalance: int | None = None,
    compress: str | None = None,
    threads: int | None = None,
) -> pathlib.Path: ...
