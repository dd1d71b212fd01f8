"""Tarn from Python: a run's captures as pandas tables (tarn.read_capture,
tarn.diff, tarn.sql, and tarn.pod for many cards) and block-scaled eight-bit floats in
the 1-4-3 layout (tarn.f143)."""

from tarn import f143, pod
from tarn._version import __version__
from tarn.capture import Attribution, Capture, Diff, Facts, WhatIf, demo, diff, read_capture, sql

__all__ = ["Attribution", "Capture", "Diff", "Facts", "WhatIf", "demo", "diff", "f143", "pod", "read_capture", "sql",
           "__version__"]
