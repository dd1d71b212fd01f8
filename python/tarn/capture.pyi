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

@dataclasses.dataclass(frozen=True)
class WhatIf:
    tiles: pd.DataFrame
    syncs: pd.DataFrame
    critical_path: pd.DataFrame
    against_tiles: pd.DataFrame | None
    against_syncs: pd.DataFrame | None
    changes: list[str]
    clock_hz: int
    measured_run_cycles: int
    replayed_run_cycles: int
    predicted_run_cycles: int
    saving_cycles: int
    fits: bool
    residual_run_cycles: int
    largest_tile_residual_cycles: int
    syncs_with_residual: int
    largest_sync_residual_cycles: int
    gating_changes: int
    path_length_cycles: int
    new_run_cycles: int | None
    run_error_cycles: int | None
    unmatched_new_syncs: int | None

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
    def opportunities(self) -> pd.DataFrame: ...
    def opportunity_tiles(self) -> pd.DataFrame: ...
    def whatif(self, changes: str | Sequence[str], against: _Run | None = None) -> WhatIf: ...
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
