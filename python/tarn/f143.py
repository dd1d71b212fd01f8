"""Eight-bit floats in the 1-4-3 layout, scaled per block by a power of two.

A code has 1 sign, 4 exponent and 3 mantissa bits (exponent bias 8,
subnormals, largest finite value 240, one NaN code 0x80, no infinities and
no negative zero). A block of values shares one scale k from -32 to 31 and
a code stands for its value times 2**k. Encoding rounds to the nearest code
(ties to the even mantissa) and saturates at +-240; NaN encodes as 0x80.

Blocks run along the last axis and never cross a row; the last block of a
row may be shorter. Results equal the C++ library's bit for bit.

    >>> import numpy as np, tarn
    >>> x = np.random.default_rng(0).normal(size=(4, 1000)).astype(np.float32)
    >>> codes, scales = tarn.f143.encode(x, block=32)   # uint8 (4, 1000), int8 (4, 32)
    >>> y = tarn.f143.decode(codes, scales, block=32)    # float32 (4, 1000)
    >>> y = tarn.f143.decode(codes, scales, block=32, out=y)  # again, into the same memory

The work runs without the GIL and, for large arrays, on every core. Every
call takes `out=`: arrays of the result's shape and dtype to write into, so
that calls in a loop reuse their memory instead of touching fresh pages.
"""

from __future__ import annotations

import operator

import numpy as np

from tarn import _f143

__all__ = ["encode", "decode", "encode_block", "encode_with_scale", "decode_with_scale", "scale"]


def _real_array(array, what: str, function: str) -> np.ndarray:
    """`array` as C-contiguous float32: no copy when it is one already, else one conversion."""
    try:
        converted = np.asarray(array)
    except Exception as error:  # ragged lists and the like
        raise TypeError(f"tarn.f143.{function}: {what} is not an array of numbers: {error}") from None
    if converted.dtype.kind not in "fiub":
        raise TypeError(
            f"tarn.f143.{function}: {what} must hold real numbers, not dtype {converted.dtype}")
    return np.asarray(converted, dtype=np.float32, order="C")


def _integer_array(array, dtype, what: str, function: str) -> np.ndarray:
    """`array` as C-contiguous `dtype` (uint8 codes or int8 scales), every value in range."""
    try:
        converted = np.asarray(array)
    except Exception as error:
        raise TypeError(f"tarn.f143.{function}: {what} is not an array of integers: {error}") from None
    if converted.dtype == dtype:
        return np.asarray(converted, order="C")
    if converted.dtype.kind not in "iu":
        raise TypeError(
            f"tarn.f143.{function}: {what} must be integers ({np.dtype(dtype).name}), "
            f"not dtype {converted.dtype}")
    limits = np.iinfo(dtype)
    if converted.size and (converted.min() < limits.min or converted.max() > limits.max):
        raise ValueError(
            f"tarn.f143.{function}: {what} must lie in {limits.min} ... {limits.max}")
    return np.asarray(converted, dtype=dtype, order="C")


def _block(block, function: str) -> int:
    try:
        value = operator.index(block)
    except TypeError:
        raise TypeError(
            f"tarn.f143.{function}: block must be an integer, not {type(block).__name__}") from None
    if value <= 0:
        raise ValueError(f"tarn.f143.{function}: block must be positive, got {value}")
    return value


def _scale(scale, function: str) -> int:
    try:
        value = operator.index(scale)
    except TypeError:
        raise TypeError(
            f"tarn.f143.{function}: scale must be an integer, not {type(scale).__name__}") from None
    if not -128 <= value <= 127:
        raise ValueError(f"tarn.f143.{function}: scale must lie in -128 ... 127, got {value}")
    return value


def _rows(shape: tuple, function: str) -> int:
    if len(shape) == 0:
        raise ValueError(
            f"tarn.f143.{function}: blocks run along the last axis, and a 0-d array has none")
    return shape[-1]


def _scales_shape(shape: tuple, block: int) -> tuple:
    return shape[:-1] + (-(-shape[-1] // block),)


def _output(out, shape: tuple, dtype, what: str, function: str) -> np.ndarray:
    """A new array of `shape` and `dtype`, or `out` once it is checked to be one.

    Writing into an array that the caller keeps spares the first touch of
    fresh pages, which costs a large call more than the work itself.
    """
    if out is None:
        return np.empty(shape, dtype=dtype)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"tarn.f143.{function}: {what} must be a NumPy array, not {type(out).__name__}")
    if out.dtype != dtype:
        raise ValueError(f"tarn.f143.{function}: {what} must have dtype {np.dtype(dtype).name}, not {out.dtype}")
    if out.shape != tuple(shape):
        raise ValueError(f"tarn.f143.{function}: {what} must have shape {tuple(shape)}, not {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError(f"tarn.f143.{function}: {what} must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError(f"tarn.f143.{function}: {what} must be writeable")
    return out


def _pair(out, function: str):
    """(codes, scales) from encode's `out`: None or a pair of arrays."""
    if out is None:
        return None, None
    if not isinstance(out, tuple) or len(out) != 2:
        raise ValueError(f"tarn.f143.{function}: out must be a pair (codes, scales), not {type(out).__name__}")
    return out


def encode(array, block: int = 32, out=None) -> tuple[np.ndarray, np.ndarray]:
    """Encodes `array` in blocks of `block` values along its last axis.

    Each block gets its own scale, chosen so that its largest finite magnitude
    fits under 240 (NaN and infinities are skipped); the last block of a row
    may be shorter. Any array-like of real numbers is accepted: C-contiguous
    float32 is read in place, anything else is converted to it once.

    Returns (codes, scales): codes is a uint8 array of `array`'s shape, and
    scales an int8 array of shape array.shape[:-1] + (ceil(n / block),),
    where n is the length of the last axis. With out=(codes, scales), two
    C-contiguous, writeable arrays of those shapes and dtypes, the results
    are written there and `out` is returned: calls in a loop then reuse
    their memory.

    Raises TypeError for values that are not real numbers or a block that is
    not an integer, and ValueError for a block below 1, a 0-d array, or an
    `out` of the wrong kind, shape, dtype or layout (or one overlapping the
    input).
    """
    values = _real_array(array, "array", "encode")
    block = _block(block, "encode")
    row = _rows(values.shape, "encode")
    out_codes, out_scales = _pair(out, "encode")
    codes = _output(out_codes, values.shape, np.uint8, "out codes", "encode")
    scales = _output(out_scales, _scales_shape(values.shape, block), np.int8, "out scales", "encode")
    _f143.encode_blocks(values, row, block, codes, scales)
    return codes, scales


def decode(codes, scales, block: int = 32, out=None) -> np.ndarray:
    """Decodes codes made by encode(array, block) under their block scales.

    `codes` is an array of uint8 codes whose blocks of `block` run along the
    last axis; `scales` holds one int8 scale per block, of shape
    codes.shape[:-1] + (ceil(n / block),). Other integer arrays are accepted
    when every value fits. Returns a float32 array of codes' shape; code 0x80
    decodes to NaN. With `out`, a C-contiguous, writeable float32 array of
    codes' shape, the values are written there and `out` is returned.

    Raises TypeError for codes or scales that are not integers, and
    ValueError for values out of range, a block below 1, scales whose
    shape does not match the codes and the block, or an `out` of the wrong
    kind, shape, dtype or layout (or one overlapping the input).
    """
    code_array = _integer_array(codes, np.uint8, "codes", "decode")
    scale_array = _integer_array(scales, np.int8, "scales", "decode")
    block = _block(block, "decode")
    row = _rows(code_array.shape, "decode")
    expected = _scales_shape(code_array.shape, block)
    if scale_array.shape != expected:
        raise ValueError(
            f"tarn.f143.decode: codes of shape {code_array.shape} in blocks of {block} need scales "
            f"of shape {expected}, got {scale_array.shape}")
    values = _output(out, code_array.shape, np.float32, "out", "decode")
    _f143.decode_blocks(code_array, scale_array, row, block, values)
    return values


def scale(array) -> int:
    """The scale of all of `array` as one block: ceil(log2(max / 240)) for its largest
    finite magnitude, clamped to -32 ... 31, or 0 when nothing is finite and nonzero."""
    return _f143.scale(_real_array(array, "array", "scale"))


def encode_block(array, out=None) -> tuple[np.ndarray, int]:
    """Encodes all of `array` as one block under scale(array).

    Returns (codes, scale) with codes a uint8 array of `array`'s shape,
    written into `out` when given (checked as encode checks its out).
    """
    values = _real_array(array, "array", "encode_block")
    chosen = _f143.scale(values)
    codes = _output(out, values.shape, np.uint8, "out", "encode_block")
    _f143.encode(values, chosen, codes)
    return codes, chosen


def encode_with_scale(array, scale: int, out=None) -> np.ndarray:
    """Encodes `array` under one given scale (-128 ... 127): each value x becomes
    the code nearest to x / 2**scale, saturated at +-240. Returns uint8 codes of
    `array`'s shape, written into `out` when given (checked as encode checks its out)."""
    values = _real_array(array, "array", "encode_with_scale")
    chosen = _scale(scale, "encode_with_scale")
    codes = _output(out, values.shape, np.uint8, "out", "encode_with_scale")
    _f143.encode(values, chosen, codes)
    return codes


def decode_with_scale(codes, scale: int, out=None) -> np.ndarray:
    """Decodes `codes` under one given scale (-128 ... 127): the value of each
    code times 2**scale, as float32 of codes' shape, written into `out` when
    given (checked as decode checks its out)."""
    code_array = _integer_array(codes, np.uint8, "codes", "decode_with_scale")
    chosen = _scale(scale, "decode_with_scale")
    values = _output(out, code_array.shape, np.float32, "out", "decode_with_scale")
    _f143.decode(code_array, chosen, values)
    return values
