"""The package's targets, each measured side by side with its yardstick in one
run, best of --repeat:

  read      tarn.read_capture + .steps of the full demo card against the C++
            read of the same capture into its card (through the extension,
            with nothing else done); target at most 1.3x
  memory    .steps' bytes per step (DataFrame.memory_usage(deep=True), the
            categories' texts included); target at most 48
  pod       tarn.pod.summarize of eight 20-layer demo captures on a
            LocalCluster of two single-threaded workers against one such
            worker; target at least 1.6x faster
  decode    tarn.f143.decode(out=) of 64 MiB of float32 in blocks of 32
            against memcpy (np.copyto) of the same bytes; target at least 0.9x

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_capture.py

The captures are made with tarn.demo under --work (kept for later runs):
the full card (1472 tiles, 167 layers, 1 GB) and the eight pod cards.
"""

import argparse
import pathlib
import tempfile
import time

import numpy as np

import tarn
import tarn.pod
from tarn import _capture
from timing import best_seconds


def demo_capture(folder, **options):
    path = folder / "capture.jsonl"
    if not path.exists():
        print(f"  making {path} ...", flush=True)
        tarn.demo(folder, **options)
    return path


def bench_read(work, repeat):
    path = demo_capture(work / "full", layers=167)
    cpp, package = float("inf"), float("inf")
    for _ in range(repeat):
        # Alternated, so that both see the same state of the page cache.
        start = time.perf_counter()
        read = _capture.read_only(str(path))
        cpp = min(cpp, time.perf_counter() - start)
        del read
        start = time.perf_counter()
        capture = tarn.read_capture(path)
        steps = capture.steps
        package = min(package, time.perf_counter() - start)
        del capture
    per_step = steps.memory_usage(deep=True, index=True).sum() / len(steps)
    print(f"read    C++ read_capture into the card       {cpp:8.3f} s")
    print(f"        tarn.read_capture + .steps           {package:8.3f} s   ratio {package / cpp:.2f}x (target <= 1.3x)")
    print(f"memory  .steps of {len(steps)} steps: {per_step:.1f} bytes per step (target <= 48)")


def bench_pod(work, repeat):
    from dask.distributed import Client, LocalCluster

    paths = [demo_capture(work / f"pod{n}", layers=20, seed=n) for n in range(8)]
    seconds = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=50) as cluster, Client(cluster) as client:
            tarn.pod.summarize(paths[:workers], client=client)  # the workers import the package first
            seconds[workers] = best_seconds(lambda: tarn.pod.summarize(paths, client=client), repeat)
    print(f"pod     8 captures, one worker                {seconds[1]:8.3f} s")
    print(f"        8 captures, two workers               {seconds[2]:8.3f} s   "
          f"speed-up {seconds[1] / seconds[2]:.2f}x (target >= 1.6x)")


def bench_decode(repeat):
    count = 64 * (1 << 20) // 4
    x = np.random.default_rng(143).normal(scale=3.0, size=(count // 4096, 4096)).astype(np.float32)
    codes, scales = tarn.f143.encode(x)
    out = np.empty_like(x)
    copy = best_seconds(lambda: np.copyto(out, x), repeat)
    decode = best_seconds(lambda: tarn.f143.decode(codes, scales, out=out), repeat)
    print(f"decode  memcpy of 64 MiB                      {copy * 1e3:8.2f} ms")
    print(f"        tarn.f143.decode(out=)                {decode * 1e3:8.2f} ms   ratio {copy / decode:.2f}x "
          f"of memcpy's speed (target >= 0.9x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=pathlib.Path, default=pathlib.Path(tempfile.gettempdir()) / "tarn-bench",
                        help="folder of the demo captures (made when missing)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["read", "pod", "decode"], action="append",
                        help="run only these (repeatable); default all")
    args = parser.parse_args()
    only = set(args.only or ["read", "pod", "decode"])
    args.work.mkdir(parents=True, exist_ok=True)
    if "read" in only:
        bench_read(args.work, args.repeat)
    if "pod" in only:
        bench_pod(args.work, args.repeat)
    if "decode" in only:
        bench_decode(max(args.repeat, 10))


if __name__ == "__main__":
    main()
