"""tarn.f143 against an independent NumPy statement of the 1-4-3 code, and its
shapes, kernel sets, threads and bad input."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tarn
from tarn import _f143


# ---- A NumPy statement of the code, value by value ---------------------------

def reference_encode(values, scale):
    """Codes of float32 `values` under one scale, step by step in float32."""
    x = np.asarray(values, dtype=np.float32)
    sign = np.where(np.signbit(x), 0x80, 0).astype(np.int64)
    with np.errstate(over="ignore", invalid="ignore"):
        magnitude = np.ldexp(np.abs(x), np.int32(-scale)).astype(np.float32)
        codes = np.zeros(x.shape, dtype=np.int64)
        small = magnitude < np.float32(2.0 ** -7)
        m = np.rint(magnitude * np.float32(1024)).astype(np.int64)
        codes = np.where(small, np.where(m == 0, 0, sign | m), codes)
        fraction, exponent = np.frexp(magnitude)  # magnitude = fraction * 2**exponent, fraction in [0.5, 1)
        e = exponent.astype(np.int64) - 1
        mantissa = np.rint((fraction * np.float32(2) - np.float32(1)) * np.float32(8)).astype(np.int64)
        carry = mantissa == 8
        biased = e + 8 + carry
        mantissa = np.where(carry, 0, mantissa)
        normal = np.where(biased > 15, sign | 0x7F, sign | (biased << 3) | mantissa)
        codes = np.where(~small, normal, codes)
        codes = np.where((magnitude >= 240) | np.isinf(magnitude), sign | 0x7F, codes)
        codes = np.where(magnitude == 0, 0, codes)
        codes = np.where(np.isnan(x), 0x80, codes)
    return codes.astype(np.uint8)


def reference_decode(codes, scale):
    c = np.asarray(codes, dtype=np.int64)
    exponent = (c >> 3) & 0x0F
    mantissa = (c & 0x07).astype(np.float64)
    magnitude = np.where(exponent == 0, mantissa * 2.0 ** -10, (1 + mantissa / 8) * np.exp2(exponent - 8.0))
    value = np.where(c & 0x80, -magnitude, magnitude) * 2.0 ** scale
    with np.errstate(over="ignore"):
        value = value.astype(np.float32)
    return np.where(c == 0x80, np.float32(np.nan), value)


def reference_scale(values):
    finite = np.abs(np.asarray(values, dtype=np.float32)[np.isfinite(values)])
    largest = float(finite.max()) if finite.size else 0.0
    if largest == 0.0:
        return 0
    return int(np.clip(np.ceil(np.log2(largest / 240.0)), -32, 31))


def varied(shape, seed=0):
    """Blocks of very different magnitudes, with NaN, infinities, zeros and ties."""
    rng = np.random.default_rng(seed)
    magnitude = np.exp2(rng.integers(-45, 45, size=shape)).astype(np.float32)
    x = (rng.normal(size=shape) * magnitude).astype(np.float32)
    flat = x.reshape(-1)
    for special in (np.nan, -np.inf, np.inf, 0.0, -0.0, 7.25, 9.5):
        flat[rng.integers(0, flat.size, size=max(1, flat.size // 200))] = special
    return x


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.float32).view(np.uint32), np.asarray(b, np.float32).view(np.uint32))


@pytest.fixture(params=["portable", "avx2", "avx512"])
def kernel_set(request):
    """Each instruction set the processor has, forced for the test."""
    best = _f143.kernel_set()
    if not _f143.force_kernel_set(request.param):
        pytest.skip(f"no {request.param} on this processor")
    yield request.param
    _f143.force_kernel_set(best)


# ---- Results -------------------------------------------------------------------

def test_rounding_and_special_values_at_scale_zero():
    table = {7.0: 0x56, 7.25: 0x56, 7.5: 0x57, 7.75: 0x58, 8.0: 0x58, 8.5: 0x58, 9.0: 0x59, 9.5: 0x5A,
             0.0: 0x00, -0.0: 0x00, 240.0: 0x7F, 232.0: 0x7E, 1e9: 0x7F, -1e9: 0xFF, np.inf: 0x7F, -np.inf: 0xFF,
             2.0 ** -11: 0x00, 1.5 * 2.0 ** -10: 0x02, 0.0077: 0x08, -0.0001: 0x00}
    values = np.array(list(table), dtype=np.float32)
    assert tarn.f143.encode_with_scale(values, 0).tolist() == list(table.values())
    assert tarn.f143.encode_with_scale([np.nan], 0).tolist() == [0x80]
    assert tarn.f143.encode_with_scale([16.0], 3).tolist() == [0x48]
    assert tarn.f143.decode_with_scale([0x48], 3).tolist() == [16.0]


@pytest.mark.parametrize("shape, block", [((1000,), 32), ((3, 5, 100), 32), ((7, 33), 8), ((4, 50), 7),
                                          ((2, 10), 1000), ((6, 64), 64), ((3, 96), 48)])
def test_encode_and_decode_equal_the_code_block_by_block(kernel_set, shape, block):
    x = varied(shape, seed=sum(shape) + block)
    codes, scales = tarn.f143.encode(x, block=block)
    n = shape[-1]
    assert codes.shape == shape and codes.dtype == np.uint8
    assert scales.shape == shape[:-1] + (-(-n // block),) and scales.dtype == np.int8
    rows = x.reshape(-1, n)
    decoded = tarn.f143.decode(codes, scales, block=block).reshape(-1, n)
    for r, row in enumerate(rows):
        for b, start in enumerate(range(0, n, block)):
            piece = row[start:start + block]
            k = int(scales.reshape(-1, scales.shape[-1])[r, b])
            assert k == reference_scale(piece)
            assert np.array_equal(codes.reshape(-1, n)[r, start:start + block], reference_encode(piece, k))
            assert same_bits(decoded[r, start:start + block],
                             reference_decode(codes.reshape(-1, n)[r, start:start + block], k))


def test_every_code_under_every_scale_decodes(kernel_set):
    codes = np.tile(np.arange(256, dtype=np.uint8), (256, 1))
    scales = (np.arange(256) - 128).astype(np.int8).reshape(256, 1)
    decoded = tarn.f143.decode(codes, scales, block=256)
    for k in (-128, -117, -32, 0, 31, 100, 127):
        expected = reference_decode(np.arange(256), k)
        assert same_bits(decoded[k + 128], expected)
        assert same_bits(tarn.f143.decode_with_scale(np.arange(256, dtype=np.uint8), k), expected)


def test_every_finite_code_round_trips_for_every_scale():
    codes = np.array([c for c in range(256) if c != 0x80], dtype=np.uint8)
    for k in range(-32, 32):
        assert np.array_equal(tarn.f143.encode_with_scale(tarn.f143.decode_with_scale(codes, k), k), codes)


def test_decoded_blocks_encode_back_to_their_codes_under_their_scales():
    # Not under a fresh scale: a block whose maximum rounds down to 120 × 2^k
    # or saturates from infinity chooses another scale the second time.
    x = varied((8, 1000), seed=3)
    codes, scales = tarn.f143.encode(x)
    decoded = tarn.f143.decode(codes, scales)
    for r in range(x.shape[0]):
        for b, start in enumerate(range(0, 1000, 32)):
            again = tarn.f143.encode_with_scale(decoded[r, start:start + 32], int(scales[r, b]))
            assert np.array_equal(again, codes[r, start:start + 32])


def test_one_scale_forms_equal_one_block():
    x = varied((3, 77), seed=4)
    codes, k = tarn.f143.encode_block(x)
    assert k == tarn.f143.scale(x) == reference_scale(x)
    assert np.array_equal(codes, tarn.f143.encode_with_scale(x, k))
    block_codes, scales = tarn.f143.encode(x.reshape(-1), block=x.size)
    assert np.array_equal(block_codes, codes.reshape(-1)) and scales.tolist() == [k]
    assert tarn.f143.scale([]) == 0 and tarn.f143.scale([np.nan, np.inf]) == 0


def test_large_arrays_split_over_threads_give_the_same_codes(kernel_set):
    # Rows of 1000 (not a multiple of 32) and of 4096, past the size that
    # starts threads; each row held against a call on that row alone.
    for shape in ((3000, 1000), (1000, 4096)):
        x = varied(shape, seed=5)
        codes, scales = tarn.f143.encode(x)
        decoded = tarn.f143.decode(codes, scales)
        for r in (0, 1, shape[0] // 2, shape[0] - 1):
            row_codes, row_scales = tarn.f143.encode(x[r:r + 1])
            assert np.array_equal(codes[r], row_codes[0]) and np.array_equal(scales[r], row_scales[0])
            assert same_bits(decoded[r], tarn.f143.decode(row_codes, row_scales)[0])
        k = tarn.f143.scale(x)
        with_scale = tarn.f143.encode_with_scale(x, k)
        assert np.array_equal(with_scale[-1], tarn.f143.encode_with_scale(x[-1], k))
        assert same_bits(tarn.f143.decode_with_scale(with_scale, k)[-1], tarn.f143.decode_with_scale(with_scale[-1], k))


def test_calls_from_many_threads_at_once():
    x = varied((64, 4096), seed=6)
    expected = tarn.f143.encode(x)
    with ThreadPoolExecutor(4) as pool:
        for codes, scales in pool.map(lambda _: tarn.f143.encode(x), range(8)):
            assert np.array_equal(codes, expected[0]) and np.array_equal(scales, expected[1])


# ---- Shapes and conversions -------------------------------------------------------

def test_inputs_of_any_real_dtype_and_layout_are_converted_once():
    x = varied((40, 64), seed=7)
    codes, scales = tarn.f143.encode(x)
    assert np.array_equal(tarn.f143.encode(x.astype(np.float64))[0], codes)
    transposed = np.ascontiguousarray(x.T).T  # Fortran order
    assert np.array_equal(tarn.f143.encode(transposed)[0], codes)
    assert np.array_equal(tarn.f143.encode(x.tolist())[0], codes)
    ints = np.arange(-50, 50, dtype=np.int16)
    assert np.array_equal(tarn.f143.encode(ints, block=10)[0], tarn.f143.encode(ints.astype(np.float32), block=10)[0])
    # Codes and scales as other integer dtypes, when every value fits.
    assert same_bits(tarn.f143.decode(codes.astype(np.int64), scales.astype(np.int32)), tarn.f143.decode(codes, scales))


def test_empty_arrays_and_short_rows():
    codes, scales = tarn.f143.encode(np.zeros((3, 0), dtype=np.float32))
    assert codes.shape == (3, 0) and scales.shape == (3, 0)
    assert tarn.f143.decode(codes, scales).shape == (3, 0)
    codes, scales = tarn.f143.encode(np.zeros((0, 5), dtype=np.float32))
    assert codes.shape == (0, 5) and scales.shape == (0, 1)
    codes, scales = tarn.f143.encode([1.0, 2.0, 3.0], block=2)
    assert scales.shape == (2,) and tarn.f143.decode(codes, scales, block=2).tolist() == [1.0, 2.0, 3.0]


def test_out_arrays_are_written_and_returned():
    x = varied((6, 100), seed=8)
    codes, scales = tarn.f143.encode(x, block=16)
    out_codes, out_scales = np.full_like(codes, 0xAA), np.full_like(scales, 99)
    returned = tarn.f143.encode(x, block=16, out=(out_codes, out_scales))
    assert returned[0] is out_codes and returned[1] is out_scales
    assert np.array_equal(out_codes, codes) and np.array_equal(out_scales, scales)
    values = np.full(x.shape, 7.0, np.float32)
    assert tarn.f143.decode(codes, scales, block=16, out=values) is values
    assert same_bits(values, tarn.f143.decode(codes, scales, block=16))
    one = np.empty(x.shape, np.uint8)
    assert tarn.f143.encode_with_scale(x, 3, out=one) is one and np.array_equal(one, tarn.f143.encode_with_scale(x, 3))
    assert tarn.f143.encode_block(x, out=one)[0] is one and np.array_equal(one, tarn.f143.encode_block(x)[0])
    assert tarn.f143.decode_with_scale(one, -2, out=values) is values
    assert same_bits(values, tarn.f143.decode_with_scale(one, -2))


def test_out_of_the_wrong_kind_is_refused_and_left_untouched():
    x = np.ones((4, 64), np.float32)
    codes, scales = tarn.f143.encode(x)
    wide = np.zeros((4, 128), np.float32)
    frozen = np.zeros((4, 64), np.float32)
    frozen.flags.writeable = False
    cases = [
        (lambda out: tarn.f143.decode(codes, scales, out=out), np.zeros((4, 64), np.float64),
         "out must have dtype float32, not float64"),
        (lambda out: tarn.f143.decode(codes, scales, out=out), np.zeros((4, 63), np.float32),
         "out must have shape (4, 64), not (4, 63)"),
        (lambda out: tarn.f143.decode(codes, scales, out=out), wide[:, ::2], "out must be C-contiguous"),
        (lambda out: tarn.f143.decode(codes, scales, out=out), frozen, "out must be writeable"),
        (lambda out: tarn.f143.decode(codes, scales, out=out), [0.0] * 256, "out must be a NumPy array, not list"),
        (lambda out: tarn.f143.decode_with_scale(codes, 0, out=out), codes.view(np.int8),
         "out must have dtype float32, not int8"),
        (lambda out: tarn.f143.encode(x, out=out), np.zeros((4, 64), np.uint8),
         "out must be a pair (codes, scales), not ndarray"),
        (lambda out: tarn.f143.encode(x, out=out), (np.zeros((4, 64), np.uint8), np.zeros((4, 3), np.int8)),
         "out scales must have shape (4, 2), not (4, 3)"),
        (lambda out: tarn.f143.encode_with_scale(x, 0, out=out), np.zeros((4, 64), np.int8),
         "out must have dtype uint8, not int8"),
        # Decoding in place would write values over the codes being read.
        (lambda out: tarn.f143.decode_with_scale(out.view(np.uint8)[:64], 0, out=out), np.zeros(64, np.float32),
         "values must not overlap the codes"),
    ]
    for call, out, message in cases:
        before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
        with pytest.raises(ValueError) as raised:
            call(out)
        assert message in str(raised.value)
        if before is not None and "overlap" not in message:
            assert np.array_equal(out, before, equal_nan=True)


# ---- Bad input ---------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda: tarn.f143.encode(["a", "b"]), TypeError, "must hold real numbers, not dtype <U1"),
    (lambda: tarn.f143.encode(np.array([1 + 2j])), TypeError, "must hold real numbers, not dtype complex128"),
    (lambda: tarn.f143.encode([[1.0], [2.0, 3.0]]), TypeError, "is not an array of numbers"),
    (lambda: tarn.f143.encode([None, 1.0]), TypeError, "must hold real numbers, not dtype object"),
    (lambda: tarn.f143.encode([1.0], block=0), ValueError, "block must be positive, got 0"),
    (lambda: tarn.f143.encode([1.0], block=-3), ValueError, "block must be positive, got -3"),
    (lambda: tarn.f143.encode([1.0], block=2.5), TypeError, "block must be an integer, not float"),
    (lambda: tarn.f143.encode(np.float32(1.0)), ValueError, "a 0-d array has none"),
    (lambda: tarn.f143.decode(np.zeros((2, 64), np.uint8), np.zeros((2, 3), np.int8)), ValueError,
     "codes of shape (2, 64) in blocks of 32 need scales of shape (2, 2), got (2, 3)"),
    (lambda: tarn.f143.decode(np.zeros(64, np.uint8), np.zeros(2, np.int8), block=0), ValueError,
     "block must be positive"),
    (lambda: tarn.f143.decode(np.zeros(4, np.float32), np.zeros(1, np.int8)), TypeError,
     "codes must be integers (uint8), not dtype float32"),
    (lambda: tarn.f143.decode([300], [0]), ValueError, "codes must lie in 0 ... 255"),
    (lambda: tarn.f143.decode([1], [200]), ValueError, "scales must lie in -128 ... 127"),
    (lambda: tarn.f143.encode_with_scale([1.0], 128), ValueError, "scale must lie in -128 ... 127, got 128"),
    (lambda: tarn.f143.decode_with_scale([1], "3"), TypeError, "scale must be an integer, not str"),
])
def test_bad_input_raises_a_clear_error(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def test_the_extension_checks_its_buffers_too():
    with pytest.raises(ValueError, match="block must be positive"):
        _f143.encode_blocks(np.zeros(4, np.float32), 4, 0, np.zeros(4, np.uint8), np.zeros(1, np.int8))
    with pytest.raises(ValueError, match="one entry per block"):
        _f143.encode_blocks(np.zeros(4, np.float32), 4, 2, np.zeros(4, np.uint8), np.zeros(1, np.int8))
    with pytest.raises(ValueError, match="whole number of rows"):
        _f143.decode_blocks(np.zeros(5, np.uint8), np.zeros(2, np.int8), 4, 4, np.zeros(5, np.float32))
    shared = np.zeros(64, np.float32)
    with pytest.raises(ValueError, match="codes must not overlap the values"):
        _f143.encode_blocks(shared, 64, 32, shared.view(np.uint8)[100:164], np.zeros(2, np.int8))
    with pytest.raises(ValueError, match="scales must not overlap the codes"):
        codes = np.zeros(66, np.uint8)
        _f143.decode_blocks(codes[:64], codes[63:65].view(np.int8), 64, 32, np.zeros(64, np.float32))
    with pytest.raises(ValueError, match="values must not overlap the codes"):
        _f143.decode(shared.view(np.uint8)[:64], 0, shared)
    with pytest.raises(ValueError, match="unknown kernel set"):
        _f143.force_kernel_set("sse9")


def test_docstrings_and_stubs_are_there():
    import pathlib
    for name in ("encode", "decode", "scale", "encode_block", "encode_with_scale", "decode_with_scale"):
        assert getattr(tarn.f143, name).__doc__
    package = pathlib.Path(tarn.__file__).parent
    assert (package / "f143.pyi").exists() and (package / "_f143.pyi").exists() and (package / "py.typed").exists()
