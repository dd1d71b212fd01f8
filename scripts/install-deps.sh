#!/usr/bin/env bash
# Installs what a fresh machine lacks for building and testing tarn.
# A new machine already has g++, cmake, GoogleTest and Google Benchmark;
# this only fills gaps, so it is quick when nothing is missing.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || need+=(libgtest-dev libgmock-dev)
[ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark/benchmarkConfig.cmake ] || need+=(libbenchmark-dev)
# The fuzz targets: clang 19 and its sanitizer and libFuzzer runtimes.
command -v clang++-19 >/dev/null || need+=(clang-19)
[ -e /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ] || need+=(libclang-rt-19-dev)
# tarn-report: gzip traces, JSON reading back in the tests, XML checks of
# the SVG output, headless Chromium for the screenshot test, and a font.
[ -e /usr/include/zlib.h ] || need+=(zlib1g-dev)
# The binary trace: libprotobuf to encode it, protoc to decode it in the tests.
[ -e /usr/include/google/protobuf/io/coded_stream.h ] || need+=(libprotobuf-dev)
command -v protoc >/dev/null || need+=(protobuf-compiler)
# ... and ISA-L to deflate its packets.
[ -e /usr/include/isa-l/igzip_lib.h ] || need+=(libisal-dev)
[ -e /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -e /usr/include/libxml2/libxml/parser.h ] || need+=(libxml2-dev)
[ -e /usr/include/png.h ] || need+=(libpng-dev)
[ -x /usr/bin/chromium ] || need+=(chromium)
[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || need+=(fonts-dejavu-core)
# Captures and the tarn command: reading (simdjson), compressed documents
# (zlib above, zstd) and the argument parser.
[ -e /usr/include/simdjson.h ] || need+=(libsimdjson-dev)
[ -e /usr/include/zstd.h ] || need+=(libzstd-dev)
[ -e /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
# SQL over captures (tarn sql, tarn export): SQLite's library, and its shell
# for the test that opens an export.
[ -e /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
command -v sqlite3 >/dev/null || need+=(sqlite3)
# The Python package: Debian's interpreter with its headers, pybind11, numpy,
# pytest, and what an offline `pip install --no-build-isolation .` into a
# virtual environment uses.
[ -e /usr/include/python3.11/Python.h ] || need+=(python3-dev)
[ -e /usr/lib/cmake/pybind11/pybind11Config.cmake ] || need+=(python3-pybind11)
/usr/bin/python3 -c "import numpy" 2>/dev/null || need+=(python3-numpy)
/usr/bin/python3 -c "import pytest" 2>/dev/null || need+=(python3-pytest)
/usr/bin/python3 -c "import ensurepip, venv" 2>/dev/null || need+=(python3-venv)
/usr/bin/python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
/usr/bin/python3 -c "import setuptools, wheel" 2>/dev/null || need+=(python3-setuptools python3-wheel)
# Captures as pandas tables, many cards on a Dask cluster, and the Python guide's
# plot (matplotlib's Agg backend).
/usr/bin/python3 -c "import pandas" 2>/dev/null || need+=(python3-pandas)
/usr/bin/python3 -c "import dask, distributed" 2>/dev/null || need+=(python3-dask python3-distributed)
/usr/bin/python3 -c "import matplotlib" 2>/dev/null || need+=(python3-matplotlib)

if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
