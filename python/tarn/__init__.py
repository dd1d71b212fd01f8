"""Tarn from Python: block-scaled eight-bit floats in the 1-4-3 layout (tarn.f143)."""

from tarn import f143

__all__ = ["f143"]
