"""Many cards at once: the captures of a pod's cards summarised side by side.

    >>> import tarn.pod
    >>> table = tarn.pod.summarize(["card0/capture.jsonl", "card1/capture.jsonl"])
    >>> table.groupby("card")["total_cycles"].sum()

With a dask.distributed Client, each capture is read on the cluster, one
task per capture, and only its summary (a few rows per kernel) comes back:
the workers must see the captures' paths. Without one, the captures are read
in local processes, one per core.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os

import numpy as np
import pandas as pd

from tarn import capture as _capture_tables

__all__ = ["summarize"]


def _summary_of(path: str) -> pd.DataFrame:
    # One thread per capture: the cluster's workers, or the local processes,
    # are what run captures side by side.
    return _capture_tables.read_capture(path, threads=1).summary()


def _local_pool(workers: int) -> concurrent.futures.ProcessPoolExecutor:
    # A fork server rather than a fork of this process, whose other threads
    # (a client's event loop, say) a forked child would find stopped midway;
    # it imports the package once, and each worker is forked from it.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["tarn.capture"])
    return concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context)


def summarize(paths, client=None, *, max_workers: int | None = None) -> pd.DataFrame:
    """Per-kernel summaries (Capture.summary()) of many captures, one after
    the other in the order of `paths`, with a first column `card` holding
    each capture's path as given.

    `client` is a dask.distributed Client: each capture becomes one task on
    its cluster (the workers read the paths themselves). Without one, the
    captures are read in up to `max_workers` local processes (default: one
    per core; a single capture is read in this process). The result is the
    same either way. An error of any capture is raised as read_capture
    raises it.
    """
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    paths = [os.fsdecode(os.fspath(path)) for path in paths]
    if client is not None:
        tables = client.gather(client.map(_summary_of, paths, pure=False))
    elif len(paths) <= 1:
        tables = [_summary_of(path) for path in paths]
    else:
        workers = min(len(paths), max_workers or os.cpu_count() or 1)
        with _local_pool(workers) as pool:
            tables = list(pool.map(_summary_of, paths))
    if not tables:
        empty = _capture_tables._empty_frame("summary")
        empty.insert(0, "card", np.array([], dtype=object))
        return empty
    for path, table in zip(paths, tables):
        table.insert(0, "card", path)
    return pd.concat(tables, ignore_index=True)
