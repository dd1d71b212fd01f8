"""Captures as pandas tables: a run's steps with their cycles, its metadata and
memory profile, and the tables of `tarn report` and `tarn diff`.

    >>> import tarn
    >>> capture = tarn.read_capture("run/capture.jsonl")
    >>> capture.steps.groupby("kernel", observed=True)["cycles"].sum()
    >>> capture.summary().head()                 # tarn report's summary.csv rows
    >>> tarn.diff("base/capture.jsonl", capture).verdict
    >>> capture.opportunities().head()           # what would help most
    >>> capture.whatif("gemm_f32_accumulate:1/2").predicted_run_cycles

The capture is read and its counters decoded in C++ (on every core unless
told otherwise); tables are built from the compact card there, one column at
a time, and reach pandas without a Python object per step.
"""

from __future__ import annotations

import dataclasses
import functools
import operator
import os
import pathlib

import numpy as np
import pandas as pd

from tarn import _capture

__all__ = ["Attribution", "Capture", "Diff", "Facts", "WhatIf", "demo", "diff", "read_capture", "sql"]


def _threads(threads, function: str) -> int:
    """threads=None is every core (0 for the library)."""
    if threads is None:
        return 0
    try:
        value = operator.index(threads)
    except TypeError:
        raise TypeError(f"tarn.{function}: threads must be an integer or None, not {type(threads).__name__}") from None
    if value < 1:
        raise ValueError(f"tarn.{function}: threads must be at least 1 (or None for every core), got {value}")
    return value


def _path(path, function: str) -> str:
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(f"tarn.{function}: a path must be a str or os.PathLike, not {type(path).__name__}") from None


def _categorical(pair) -> pd.Categorical:
    codes, categories = pair
    return pd.Categorical.from_codes(codes, categories=pd.Index(categories, dtype=object))


def _frame(columns: list) -> pd.DataFrame:
    """A report table as the extension hands it out: (name, dtype, values)
    per column, in order, as tarn-report declares the table. Values are an
    array of that dtype, (values, mask) for pandas' masked dtypes ("UInt64"
    keeps an empty cell as <NA>), or a list of texts (None where empty)."""
    data = {}
    for name, dtype, values in columns:
        if dtype == "object":
            data[name] = np.array(values, dtype=object)
        elif isinstance(values, tuple):
            values, mask = values
            data[name] = (pd.arrays.BooleanArray if dtype == "boolean" else pd.arrays.IntegerArray)(values, mask)
        else:
            data[name] = values
    return pd.DataFrame(data, columns=[name for name, _, _ in columns])


def _sql_frame(columns: list) -> pd.DataFrame:
    """A query's result as the extension hands it out, in the form of _frame's
    tables; its column names may repeat (SELECT a.x, b.x), so the columns are
    placed by position."""
    data = {}
    for n, (_, dtype, values) in enumerate(columns):
        if dtype == "object":
            data[n] = np.array(values, dtype=object)
        elif isinstance(values, tuple):
            data[n] = pd.arrays.IntegerArray(*values)
        else:
            data[n] = values
    frame = pd.DataFrame(data, columns=list(range(len(columns))))
    frame.columns = [name for name, _, _ in columns]
    return frame


def _schema_name(path: str) -> str:
    """A capture's schema in SQL: the name of its folder (as tarn sql names it)."""
    return pathlib.Path(os.path.abspath(path)).parent.name or "capture"


def _sql_limits(timeout, max_rows, function: str) -> tuple[float, int]:
    try:
        timeout = float(timeout)
    except (TypeError, ValueError):
        raise TypeError(f"tarn.{function}: timeout must be a number of seconds, not {type(timeout).__name__}") from None
    if not timeout > 0:
        raise ValueError(f"tarn.{function}: timeout must be positive, got {timeout}")
    try:
        max_rows = operator.index(max_rows)
    except TypeError:
        raise TypeError(f"tarn.{function}: max_rows must be an integer, not {type(max_rows).__name__}") from None
    if not 1 <= max_rows < 2**64:
        raise ValueError(f"tarn.{function}: max_rows must lie in 1 ... 2**64 - 1, got {max_rows}")
    return timeout, max_rows


# Every report table's columns, (name, dtype, doc) each, by table name.
_SCHEMAS = _capture.schemas()


def _empty_frame(table: str) -> pd.DataFrame:
    """A report table without rows, with its declared columns and dtypes."""
    data = {}
    for name, dtype, _ in _SCHEMAS[table]:
        masked = dtype[:1].isupper() or dtype == "boolean"
        data[name] = pd.array([], dtype=dtype) if masked else np.array([], dtype=dtype)
    return pd.DataFrame(data, columns=list(data))


@dataclasses.dataclass(frozen=True)
class Facts:
    """What a capture states about its run."""

    clock_hz: int  #: clock of the cycle counters
    tiles: int  #: tiles profiled
    samples: int  #: samples, one per step of every tile


@dataclasses.dataclass(frozen=True)
class Attribution:
    """Where a card's time went (tarn report's attribution files).

    `tiles` has the columns of attribution.csv (one row per tile), `syncs`
    those of syncs.csv (one row per synchronisation; <NA> where no tile
    taking part is paired), `critical_path` those of critical-path.csv (one
    row per group of the kernel summary, then a row of kind "gaps" for the
    cycles between the path's steps), and `gating_kernels` the steps that
    gate synchronisations most. Shares are exact fractions (the CSV files
    round them to six places).
    """

    tiles: pd.DataFrame
    syncs: pd.DataFrame
    critical_path: pd.DataFrame
    gating_kernels: pd.DataFrame
    samples: int
    wait_cycles: int  #: synchronisation wait over every tile
    span_cycles: int  #: tile spans added up
    wait_share: float  #: wait_cycles over span_cycles (0 for empty spans)
    path_length_cycles: int  #: the critical path's stretches together
    run_cycles: int  #: the longest tile span
    path_gap_cycles: int  #: between the path's steps
    card_cycles: int  #: every sample of the card


@dataclasses.dataclass(frozen=True)
class Diff:
    """Two runs compared (tarn diff's tables and verdict).

    `kernels` holds one row per kernel of matched steps (the columns of the
    diff's CSV, regressions first), `kernel_tiles` the tiles where a kernel
    changed beyond the thresholds, `tiles` every tile's busy, wait and span
    cycles on both sides, `syncs` every synchronisation's gating tile and
    wait, `critical_path` the kernel summary's groups on either path, and
    `unmatched` the steps of a (kind, operation, kernel) whose counts differ
    on a tile. `verdict` is "regression" when any kernel regressed (over the
    card or on a tile), else "ok".
    """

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
    """A change of step times replayed from a run's own counters (tarn
    whatif's figures, whatif.json's tables).

    `tiles` holds every tile's span measured, replayed without a change and
    predicted with the changes; `syncs` every synchronisation's gating tile
    and departure without and with them, and the model's residual there;
    `critical_path` the path with the changes, by group, then its gaps.
    Against a run measured after the change, `against_tiles` holds every
    tile's predicted span beside its measured one and `against_syncs` every
    synchronisation's predicted gating tile and departure beside the new
    run's (matched by phase and epoch); both are None without one, as are
    `new_run_cycles` and `run_error_cycles`. Cycles of departures are in
    the replay's frame, one timeline for every tile. `fits` is True when
    the replay without a change gives back the measured run to the cycle;
    where it does not, the residual figures say by how much.
    """

    tiles: pd.DataFrame
    syncs: pd.DataFrame
    critical_path: pd.DataFrame
    against_tiles: pd.DataFrame | None
    against_syncs: pd.DataFrame | None
    changes: list
    clock_hz: int
    measured_run_cycles: int  #: the longest tile span, as measured
    replayed_run_cycles: int  #: the same, replayed without a change
    predicted_run_cycles: int  #: the same, replayed with the changes
    saving_cycles: int  #: replayed less predicted; below 0 the changes cost time
    fits: bool
    residual_run_cycles: int  #: measured less replayed
    largest_tile_residual_cycles: int
    syncs_with_residual: int
    largest_sync_residual_cycles: int
    gating_changes: int  #: synchronisations whose gating tile the changes move
    path_length_cycles: int  #: the critical path with the changes
    new_run_cycles: int | None  #: the run measured after the change
    run_error_cycles: int | None  #: predicted less new_run_cycles
    unmatched_new_syncs: int | None  #: the new run's synchronisations the run does not have


# The columns of Capture.summary(), as tarn-report declares them.
SUMMARY_COLUMNS = [name for name, _, _ in _SCHEMAS["summary"]]


class Capture:
    """A capture read, its counters decoded: made by read_capture.

    Tables are built when first asked for and kept: `steps`, `metadata` and
    `memory` are the same DataFrame at every access. Their columns own their
    memory, so they stay valid after the Capture is dropped.
    """

    def __init__(self, loaded, threads: int = 0):
        self._loaded = loaded
        self._threads = threads

    def __repr__(self) -> str:
        facts = self.facts
        return (f"<tarn.Capture {self.path!r}: {facts.tiles} tiles, {facts.samples} samples "
                f"at {facts.clock_hz} Hz>")

    @property
    def path(self) -> str:
        """The capture's path as it was read."""
        return self._loaded.path

    @property
    def facts(self) -> Facts:
        """The counters' clock, the tiles and the samples."""
        loaded = self._loaded
        return Facts(clock_hz=loaded.clock_hz, tiles=loaded.tiles, samples=loaded.samples)

    @functools.cached_property
    def steps(self) -> pd.DataFrame:
        """Every sample, tile after tile and each tile's steps in order.

        Columns: tile (uint16, the tile's position in the capture), index
        (uint32, the step's local index), phase and epoch (uint32), kind,
        operation and kernel (categoricals), start and end (int64: cycles on
        the tile's own timeline, its 32-bit counter unwrapped; -1 for a
        sample that cannot be placed there, which lies before the end of the
        sample before it, as only a sample out of order or a corrupted
        counter does), and cycles (int64: the sample's own length on its
        32-bit counter, which every sample has, placed or not).

        The numeric columns and the categoricals' codes are NumPy arrays over
        memory the extension built, without a copy: about 43 bytes a step.
        """
        columns = self._loaded.step_columns(self._threads)
        columns.pop("unplaced")
        for name in ("kind", "operation", "kernel"):
            columns[name] = _categorical(columns[name])
        return pd.DataFrame(columns, copy=False)

    @functools.cached_property
    def metadata(self) -> pd.DataFrame:
        """The steps' metadata as a long table: one row per entry, in step
        order and each step's entries in their order. Columns: step (uint64,
        the step's row in `steps`), name and value (categoricals of text; a
        number is its text, as the capture holds it)."""
        columns = self._loaded.metadata_columns(self._threads)
        for name in ("name", "value"):
            columns[name] = _categorical(columns[name])
        return pd.DataFrame(columns, copy=False)

    @functools.cached_property
    def memory(self) -> pd.DataFrame:
        """The allocator's memory profile (tarn report's memory.json): one row
        per region, by tile and then address. Columns: tile and physical_tile
        (uint16), address and size (uint32, bytes), live_from and live_until
        (uint64: the region's live range in schedule steps), category
        (categorical: "home" or "exchange_staging"), name (text), tensor
        (UInt64, <NA> for a region of no tensor). The table's attrs hold
        the tile memory window: memory_base and memory_size (bytes)."""
        columns = self._loaded.memory_columns(self._threads)
        window = {"memory_base": columns.pop("memory_base"), "memory_size": columns.pop("memory_size")}
        columns["category"] = _categorical(columns["category"])
        columns["name"] = np.array(columns["name"], dtype=object)
        values, missing = columns["tensor"]
        columns["tensor"] = pd.arrays.IntegerArray(values, missing)
        table = pd.DataFrame(columns, copy=False)
        table.attrs.update(window)
        return table

    def summary(self) -> pd.DataFrame:
        """The per-kernel summary of tarn report (summary.csv's columns): one
        row per (kind, operation, kernel), by total cycles, largest first.
        Times in microseconds of whole cycle counts (total, min, max) are
        the file's: rounded down to its tick of 2**-k us, the coarsest no
        longer than a cycle; those of means and medians are unrounded."""
        return _frame(self._loaded.summary_table())

    def attribution(self) -> Attribution:
        """Where the card's time went: per tile, per synchronisation and on
        the critical path (see Attribution)."""
        tables = self._loaded.attribution_tables(self._threads)
        return Attribution(
            tiles=_frame(tables["tiles"]),
            syncs=_frame(tables["syncs"]),
            critical_path=_frame(tables["critical_path"]),
            gating_kernels=_frame(tables["gating_kernels"]),
            samples=tables["samples"],
            wait_cycles=tables["wait_cycles"],
            span_cycles=tables["span_cycles"],
            wait_share=tables["wait_share"],
            path_length_cycles=tables["path_length_cycles"],
            run_cycles=tables["path_run_cycles"],
            path_gap_cycles=tables["path_gap_cycles"],
            card_cycles=tables["card_cycles"],
        )

    def opportunities(self) -> pd.DataFrame:
        """What would help most (tarn report's opportunities.csv): every group
        of steps, kernel, operation and kind of step, with what the run would
        save were its steps 10 % faster, twice as fast, or balanced across
        tiles, replayed from the run's own counters; the most saving first.
        `best_change` is the change to hand to whatif()."""
        return _frame(_capture.opportunity_tables(self._loaded, self._threads)["steps"])

    def opportunity_tiles(self) -> pd.DataFrame:
        """The tiles whose straggling costs most (opportunity-tiles.csv): what
        the run would save were each tile's steps the median tile's, the most
        saving first."""
        return _frame(_capture.opportunity_tables(self._loaded, self._threads)["tiles"])

    def whatif(self, changes, against=None) -> WhatIf:
        """What `changes` would do to the run, replayed from its own counters
        (tarn whatif): a change's text, or a list of them applied in order,
        in the forms of tarn whatif --change ("gemm_f32_accumulate:1/2",
        "operation=MLP up:0.8@5,17", "kind=exchange:0.9",
        "balance:gemm_f32_accumulate", "17=median"). `against` (a Capture or
        a capture's path) is a run measured after making the change, to set
        the prediction beside. Raises ValueError for a change that cannot be
        read or that the run does not have, and for runs that cannot be
        compared (another clock, tile count or layout), with the library's
        message."""
        if isinstance(changes, str):
            changes = [changes]
        changes = list(changes)
        for change in changes:
            if not isinstance(change, str):
                raise TypeError(f"tarn.Capture.whatif: a change must be a str, not {type(change).__name__}")
        after = None
        if against is not None:
            after = against._loaded if isinstance(against, Capture) else _capture.load(
                _path(against, "Capture.whatif"), self._threads)
        tables = _capture.whatif_tables(self._loaded, changes, after, self._threads)
        compared = after is not None
        return WhatIf(
            tiles=_frame(tables["tiles"]),
            syncs=_frame(tables["syncs"]),
            critical_path=_frame(tables["critical_path"]),
            against_tiles=_frame(tables["against_tiles"]) if compared else None,
            against_syncs=_frame(tables["against_syncs"]) if compared else None,
            changes=tables["changes"],
            clock_hz=tables["clock_hz"],
            measured_run_cycles=tables["measured_run_cycles"],
            replayed_run_cycles=tables["replayed_run_cycles"],
            predicted_run_cycles=tables["predicted_run_cycles"],
            saving_cycles=tables["saving_cycles"],
            fits=tables["fits"],
            residual_run_cycles=tables["residual_run_cycles"],
            largest_tile_residual_cycles=tables["largest_tile_residual_cycles"],
            syncs_with_residual=tables["syncs_with_residual"],
            largest_sync_residual_cycles=tables["largest_sync_residual_cycles"],
            gating_changes=tables["gating_changes"],
            path_length_cycles=tables["path_length_cycles"],
            new_run_cycles=tables.get("new_run_cycles"),
            run_error_cycles=tables.get("run_error_cycles"),
            unmatched_new_syncs=tables.get("unmatched_new_syncs"),
        )

    def sql(self, query: str, *, timeout: float = 30.0, max_rows: int = 1_000_000) -> pd.DataFrame:
        """Runs an SQL query (SQLite) over the capture's tables, as `tarn sql`
        does: steps, metadata, summary, tiles, syncs, critical_path,
        gating_kernels, card_tiles, memory_regions, opportunities and
        opportunity_tiles (docs/sql.md). The capture is the schema named
        after its folder, and its tables are found without it too. Returns the last statement's rows: integer
        columns as int64 (Int64 where a value is missing), numbers with a
        real as float64 (NaN where missing), texts as objects.

        A query only reads; a statement runs until `timeout` seconds and
        gives at most `max_rows` rows. Raises ValueError with SQLite's (or
        the guard's) message for a query that fails, is refused or passes a
        limit: "no such table: stpes", "not authorized: ATTACH (a query only
        reads)".
        """
        timeout, max_rows = _sql_limits(timeout, max_rows, "Capture.sql")
        columns = _capture.sql([self._loaded], [_schema_name(self.path)], str(query), timeout, max_rows,
                               self._threads)
        return _sql_frame(columns)


def read_capture(path, threads: int | None = None) -> Capture:
    """Reads a capture (.jsonl, .jsonl.gz or .jsonl.zst, or a version 1
    .json) and the host result beside it, and decodes the counters.

    `threads` parse the capture's lines and build its tables (None: every
    core). Raises FileNotFoundError (or another OSError) for a file that
    cannot be opened or read, and ValueError for a capture that is not
    valid, with the library's message: "run/capture.jsonl:19:
    /phase/Exchange/transfers/3/bytes: expected an unsigned 32-bit integer,
    found 4294967296".
    """
    threads = _threads(threads, "read_capture")
    return Capture(_capture.load(_path(path, "read_capture"), threads), threads)


def _runs(side, threads: int, function: str = "diff") -> list:
    if isinstance(side, (Capture, str, os.PathLike)):
        side = [side]
    runs = []
    for run in side:
        runs.append(run._loaded if isinstance(run, Capture) else _capture.load(_path(run, function), threads))
    return runs


def diff(base, new, threshold: float = 10.0, min_cycles: int = 1000, threads: int | None = None) -> Diff:
    """Compares runs of one program: `base` against `new`.

    Each side is a Capture, a capture's path, or a list of them (repeats of
    the run: a side's figure is then the median of its runs'). Steps are
    matched by structure, tile by tile; a change is flagged when it exceeds
    `threshold` percent of the base figure, `min_cycles` cycles, and the
    spread of the base runs. Paths are read with `threads` (None: every
    core). Raises ValueError for a side without a run, runs of different
    clocks, tile counts or layouts, or a threshold that is negative or not a
    number, with the library's message; and as read_capture does for a path
    that cannot be read.
    """
    threads = _threads(threads, "diff")
    try:
        threshold = float(threshold)
    except (TypeError, ValueError):
        raise TypeError(f"tarn.diff: threshold must be a number, not {type(threshold).__name__}") from None
    try:
        min_cycles = operator.index(min_cycles)
    except TypeError:
        raise TypeError(f"tarn.diff: min_cycles must be an integer, not {type(min_cycles).__name__}") from None
    if not 0 <= min_cycles < 2**64:
        raise ValueError(f"tarn.diff: min_cycles must lie in 0 ... 2**64 - 1, got {min_cycles}")
    tables = _capture.diff_tables(_runs(base, threads), _runs(new, threads), threshold, min_cycles, threads)
    return Diff(
        kernels=_frame(tables["kernels"]),
        kernel_tiles=_frame(tables["kernel_tiles"]),
        tiles=_frame(tables["tiles"]),
        syncs=_frame(tables["syncs"]),
        critical_path=_frame(tables["critical_path"]),
        unmatched=_frame(tables["unmatched"]),
        verdict=tables["verdict"],
        regressions=tables["regressions"],
        improvements=tables["improvements"],
        base_runs=tables["base_runs"],
        new_runs=tables["new_runs"],
        matched_steps=tables["matched_steps"],
        unmatched_base_steps=tables["unmatched_base_steps"],
        unmatched_new_steps=tables["unmatched_new_steps"],
        clock_hz=tables["clock_hz"],
        threshold=threshold,
        min_cycles=min_cycles,
        base_path_length_cycles=tables["base_path_length_cycles"],
        new_path_length_cycles=tables["new_path_length_cycles"],
        base_run_cycles=tables["base_run_cycles"],
        new_run_cycles=tables["new_run_cycles"],
    )


def sql(captures, query: str, *, names=None, timeout: float = 30.0, max_rows: int = 1_000_000,
        threads: int | None = None) -> pd.DataFrame:
    """Runs one SQL query over several captures, each a schema of its own named
    after its folder (or by `names`, in order), as `tarn sql` does, so that one
    query compares runs:

        >>> tarn.sql(["base/capture.jsonl", "slow/capture.jsonl"],
        ...          "SELECT kernel, b.median_cycles, s.median_cycles FROM base.summary b "
        ...          "JOIN slow.summary s USING (kind, operation, kernel)")

    `captures` are Captures or paths (read with `threads`; None: every core),
    at most 10. A table named without its schema is the first capture's. The
    result, the limits and the errors are Capture.sql's; two captures of one
    schema name raise ValueError (name them with `names`).
    """
    threads = _threads(threads, "sql")
    timeout, max_rows = _sql_limits(timeout, max_rows, "sql")
    runs = _runs(captures, threads, "sql")
    paths = [run.path for run in runs]
    if names is None:
        names = [_schema_name(path) for path in paths]
    else:
        names = [str(name) for name in names]
        if len(names) != len(runs):
            raise ValueError(f"tarn.sql: {len(names)} names for {len(runs)} captures")
    for i, name in enumerate(names):
        if name.lower() in ("main", "temp") or not name:
            raise ValueError(f"tarn.sql: a capture's schema cannot be named {name!r} (name it with names=)")
        for j in range(i):
            if names[j].lower() == name.lower():
                raise ValueError(f"tarn.sql: {paths[j]} and {paths[i]} would both be the schema {name!r} "
                                 "(name them with names=)")
    return _sql_frame(_capture.sql(runs, names, str(query), timeout, max_rows, threads))


_COMPRESSED_NAMES = {None: "capture.jsonl", "none": "capture.jsonl", "gzip": "capture.jsonl.gz",
                     "zstd": "capture.jsonl.zst"}


def demo(out, *, layers: int = 20, tiles: int = 1472, clock_hz: int = 1_330_000_000, seed: int = 2024,
         imbalance: int | None = None, compress: str | None = None, threads: int | None = None) -> pathlib.Path:
    """Writes the capture of a synthetic run into the folder `out` (made if
    missing), byte for byte what `tarn demo` writes with the same options:
    `tiles` tiles (1 ... 1472) of `layers` layers (1 ... 10000) of
    exchanges, GEMMs and GeLUs, six profile steps per tile and layer, step
    times drawn from `seed`; `imbalance` (a seed) makes one to three tiles'
    GEMMs twice as slow in about one layer in four. `compress` is None,
    "gzip" or "zstd". Returns the capture's path (out/capture.jsonl, or
    .jsonl.gz or .jsonl.zst); the host result goes beside it. The whole
    card is held in memory while it is written.
    """
    if compress not in _COMPRESSED_NAMES:
        raise ValueError(f"tarn.demo: compress must be None, 'gzip' or 'zstd', not {compress!r}")
    numbers = {}
    for name, value in (("layers", layers), ("tiles", tiles), ("clock_hz", clock_hz), ("seed", seed)):
        try:
            numbers[name] = operator.index(value)
        except TypeError:
            raise TypeError(f"tarn.demo: {name} must be an integer, not {type(value).__name__}") from None
        if not 0 <= numbers[name] < 2**64:
            raise ValueError(f"tarn.demo: {name} must lie in 0 ... 2**64 - 1, got {numbers[name]}")
    if imbalance is not None:
        imbalance = operator.index(imbalance)
        if not 0 <= imbalance < 2**64:
            raise ValueError(f"tarn.demo: imbalance must lie in 0 ... 2**64 - 1, got {imbalance}")
    folder = pathlib.Path(_path(out, "demo"))
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / _COMPRESSED_NAMES[compress]
    _capture.write_demo(str(path), numbers["tiles"], numbers["layers"], numbers["clock_hz"], numbers["seed"],
                        imbalance, _threads(threads, "demo"))
    return path
