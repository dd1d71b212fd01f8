"""tarn.f143 on a 64 MiB float32 tensor in blocks of 32, against the C++
call on the same data (the extension's call, one core, no conversion) and
NumPy's own float32 -> float16 conversion, side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_f143.py

Prints the best of --repeat runs of each, in GB/s of float bytes, and the
ratios the package is held to; "out=" writes into arrays made once, as a
loop that reuses its memory does.
"""

import argparse

import numpy as np

import tarn
from tarn import _f143
from timing import best_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=64, help="tensor size in MiB of float32")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--kernels", choices=["portable", "avx2", "avx512"],
                        help="force an instruction set (default: the widest the processor has)")
    args = parser.parse_args()
    if args.kernels and not _f143.force_kernel_set(args.kernels):
        parser.error(f"this processor has no {args.kernels}")

    count = args.mib * (1 << 20) // 4
    x = np.random.default_rng(143).normal(scale=3.0, size=(count // 4096, 4096)).astype(np.float32)
    codes, scales = tarn.f143.encode(x)
    out_codes = np.empty_like(codes)
    out_scales = np.empty_like(scales)
    out_values = np.empty_like(x)
    flat = x.reshape(-1)

    timings = {
        "memcpy (np.copyto)": best_seconds(lambda: np.copyto(out_values, x), args.repeat),
        "tarn.f143.encode": best_seconds(lambda: tarn.f143.encode(x), args.repeat),
        "tarn.f143.decode": best_seconds(lambda: tarn.f143.decode(codes, scales), args.repeat),
        "tarn.f143.decode, out=": best_seconds(lambda: tarn.f143.decode(codes, scales, out=out_values), args.repeat),
        "tarn.f143.encode, out=": best_seconds(lambda: tarn.f143.encode(x, out=(out_codes, out_scales)),
                                               args.repeat),
        "numpy astype(float16)": best_seconds(lambda: x.astype(np.float16), args.repeat),
    }
    # The C++ call alone on one core: the whole tensor as one run of blocks,
    # into buffers that exist already.
    timings["C++ f143_encode_blocks, one core"] = best_seconds(
        lambda: _f143.encode_blocks(flat, flat.size, 32, out_codes.reshape(-1), out_scales.reshape(-1), threads=1),
        args.repeat)
    timings["C++ f143_decode_blocks, one core"] = best_seconds(
        lambda: _f143.decode_blocks(codes.reshape(-1), scales.reshape(-1), flat.size, 32, out_values.reshape(-1),
                                    threads=1), args.repeat)
    nbytes = x.nbytes
    print(f"{args.mib} MiB float32, blocks of 32, kernel set {_f143.kernel_set()}")
    for name, seconds in timings.items():
        print(f"  {name:36s} {nbytes / seconds / 1e9:7.2f} GB/s")
    encode = timings["tarn.f143.encode"]
    print(f"tarn.f143.encode / C++ call (one core): {timings['C++ f143_encode_blocks, one core'] / encode:.2f}x")
    print(f"tarn.f143.encode / numpy astype(float16): {timings['numpy astype(float16)'] / encode:.2f}x")
    print(f"one core: C++ encode / memcpy: {timings['memcpy (np.copyto)'] / timings['C++ f143_encode_blocks, one core']:.2f}x; "
          f"C++ decode / memcpy: {timings['memcpy (np.copyto)'] / timings['C++ f143_decode_blocks, one core']:.2f}x")
    print(f"tarn.f143.encode / memcpy: {timings['memcpy (np.copyto)'] / encode:.2f}x; "
          f"decode / memcpy: {timings['memcpy (np.copyto)'] / timings['tarn.f143.decode']:.2f}x")
    memcpy = timings['memcpy (np.copyto)']
    print(f"with out= (memory reused): encode / memcpy: {memcpy / timings['tarn.f143.encode, out=']:.2f}x; "
          f"decode / memcpy: {memcpy / timings['tarn.f143.decode, out=']:.2f}x (target >= 0.9x)")


if __name__ == "__main__":
    main()
