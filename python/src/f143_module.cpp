// tarn._f143: the 1-4-3 block calls on NumPy buffers that tarn/f143.py has
// already checked and converted (C-contiguous, of the right dtype and shape).
// The work runs without the GIL, split over the processor's cores when the
// array is large enough to pay for the threads. Blocks never cross a row.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "error_translation.hpp"
#include "f143_kernels.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/runtime/blocked_data/f143.hpp"
#include "tarn/runtime/blocked_data/f143_block.hpp"

namespace py = pybind11;
namespace blocked_data = tarn_runtime::blocked_data;

namespace {

// Below this many values per thread, starting a thread costs more than it saves.
constexpr std::size_t kValuesPerThread = std::size_t{1} << 19;

template <class T>
using Array = py::array_t<T, py::array::c_style>;

// Runs body(first, last) over [0, units) in contiguous parts, one per thread,
// with at least `min_units` units per part, on at most `threads` threads (0:
// one per core).
template <class Body>
void parallel_for(std::size_t threads, std::size_t units, std::size_t min_units, const Body& body) {
  const std::size_t parts = tarn::worker_count(threads, units / std::max<std::size_t>(1, min_units));
  if (parts == 1) {
    body(std::size_t{0}, units);
    return;
  }
  // A part that throws hands its exception to the caller: the lowest such
  // part's, once every thread has returned.
  struct NoSlot {};
  const auto done = tarn::run_ordered<NoSlot>(
      {.threads = parts}, [&](std::size_t part, NoSlot&) { return part < parts; },
      [&](std::size_t part, NoSlot&, tarn::NoWorkerState&) -> tarn::Result<void> {
        body(units * part / parts, units * (part + 1) / parts);
        return {};
      },
      [](std::size_t, NoSlot&) -> tarn::Result<void> { return {}; });
  if (!done) throw std::logic_error(done.error().message());
}

void require(bool condition, const std::string& message) {
  if (!condition) tarn_python::raise(tarn::Error(message));
}

// The calls read and write through restrict pointers, part by part on
// several threads: every buffer must lie apart from the others.
void require_apart(const py::array& a, const py::array& b, const char* message) {
  const auto a_begin = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b_begin = reinterpret_cast<std::uintptr_t>(b.data());
  const auto a_bytes = static_cast<std::uintptr_t>(a.nbytes());
  const auto b_bytes = static_cast<std::uintptr_t>(b.nbytes());
  require(a_bytes == 0 || b_bytes == 0 || a_begin >= b_begin + b_bytes || b_begin >= a_begin + a_bytes, message);
}

std::size_t positive_block(std::ptrdiff_t block) {
  require(block > 0, "block must be positive");
  return static_cast<std::size_t>(block);
}

// Rows of `row` values in blocks of `block`; a row whose length the block
// divides is joined to the next, so that long runs of blocks go to one call.
struct Rows {
  std::size_t row;    // values per row (0 for an empty array)
  std::size_t block;  // values per block
  std::size_t blocks_per_row;
};

Rows rows_of(std::size_t size, std::ptrdiff_t row_length, std::size_t block) {
  require(row_length >= 0, "row length must not be negative");
  auto row = static_cast<std::size_t>(row_length);
  require(row == 0 ? size == 0 : size % row == 0, "the size must be a whole number of rows");
  if (row == 0 || row % block == 0) row = size;  // one long row of whole blocks
  return Rows{row, block, row == 0 ? 0 : blocked_data::f143_block_count(row, block)};
}

// Calls body(value offset, value count, block offset) for the pieces of rows
// that blocks [first, last) cover.
template <class Body>
void for_block_range(const Rows& rows, std::size_t first, std::size_t last, const Body& body) {
  while (first < last) {
    const std::size_t row = first / rows.blocks_per_row;
    const std::size_t in_row = first % rows.blocks_per_row;
    const std::size_t end = std::min(last, (row + 1) * rows.blocks_per_row);
    const std::size_t begin_value = row * rows.row + in_row * rows.block;
    const std::size_t end_value =
        std::min((row + 1) * rows.row, row * rows.row + (end - row * rows.blocks_per_row) * rows.block);
    body(begin_value, end_value - begin_value, first);
    first = end;
  }
}

void encode_blocks(const Array<float>& values, std::ptrdiff_t row, std::ptrdiff_t block, Array<std::uint8_t>& codes,
                   Array<std::int8_t>& scales, std::size_t threads) {
  const std::size_t size = static_cast<std::size_t>(values.size());
  const Rows rows = rows_of(size, row, positive_block(block));
  const std::size_t blocks = rows.row == 0 ? 0 : size / rows.row * rows.blocks_per_row;
  require(static_cast<std::size_t>(codes.size()) == size, "codes must have the values' size");
  require(static_cast<std::size_t>(scales.size()) == blocks, "scales must have one entry per block");
  require_apart(values, codes, "codes must not overlap the values");
  require_apart(scales, values, "scales must not overlap the values");
  require_apart(scales, codes, "scales must not overlap the codes");
  const float* in = values.data();
  std::uint8_t* out = codes.mutable_data();
  std::int8_t* scale = scales.mutable_data();
  py::gil_scoped_release release;
  parallel_for(threads, blocks, kValuesPerThread / rows.block + 1, [&](std::size_t first, std::size_t last) {
    for_block_range(rows, first, last, [&](std::size_t offset, std::size_t count, std::size_t first_block) {
      blocked_data::f143_encode_blocks(
          std::span(in + offset, count), rows.block, std::span(out + offset, count),
          std::span(scale + first_block, blocked_data::f143_block_count(count, rows.block)));
    });
  });
}

void decode_blocks(const Array<std::uint8_t>& codes, const Array<std::int8_t>& scales, std::ptrdiff_t row,
                   std::ptrdiff_t block, Array<float>& values, std::size_t threads) {
  const std::size_t size = static_cast<std::size_t>(codes.size());
  const Rows rows = rows_of(size, row, positive_block(block));
  const std::size_t blocks = rows.row == 0 ? 0 : size / rows.row * rows.blocks_per_row;
  require(static_cast<std::size_t>(values.size()) == size, "values must have the codes' size");
  require(static_cast<std::size_t>(scales.size()) == blocks, "scales must have one entry per block");
  require_apart(values, codes, "values must not overlap the codes");
  require_apart(scales, values, "scales must not overlap the values");
  require_apart(scales, codes, "scales must not overlap the codes");
  const std::uint8_t* in = codes.data();
  const std::int8_t* scale = scales.data();
  float* out = values.mutable_data();
  py::gil_scoped_release release;
  parallel_for(threads, blocks, kValuesPerThread / rows.block + 1, [&](std::size_t first, std::size_t last) {
    for_block_range(rows, first, last, [&](std::size_t offset, std::size_t count, std::size_t first_block) {
      blocked_data::f143_decode_blocks(
          std::span(in + offset, count),
          std::span(scale + first_block, blocked_data::f143_block_count(count, rows.block)), rows.block,
          std::span(out + offset, count));
    });
  });
}

std::int8_t checked_scale(int scale) {
  require(scale >= -128 && scale <= 127, "scale must lie in -128 ... 127");
  return static_cast<std::int8_t>(scale);
}

void encode(const Array<float>& values, int scale, Array<std::uint8_t>& codes, std::size_t threads) {
  const std::int8_t k = checked_scale(scale);
  const auto size = static_cast<std::size_t>(values.size());
  require(static_cast<std::size_t>(codes.size()) == size, "codes must have the values' size");
  require_apart(values, codes, "codes must not overlap the values");
  const float* in = values.data();
  std::uint8_t* out = codes.mutable_data();
  py::gil_scoped_release release;
  parallel_for(threads, size, kValuesPerThread, [&](std::size_t first, std::size_t last) {
    blocked_data::f143_encode(std::span(in + first, last - first), k, std::span(out + first, last - first));
  });
}

void decode(const Array<std::uint8_t>& codes, int scale, Array<float>& values, std::size_t threads) {
  const std::int8_t k = checked_scale(scale);
  const auto size = static_cast<std::size_t>(codes.size());
  require(static_cast<std::size_t>(values.size()) == size, "values must have the codes' size");
  require_apart(values, codes, "values must not overlap the codes");
  const std::uint8_t* in = codes.data();
  float* out = values.mutable_data();
  py::gil_scoped_release release;
  parallel_for(threads, size, kValuesPerThread, [&](std::size_t first, std::size_t last) {
    blocked_data::f143_decode(std::span(in + first, last - first), k, std::span(out + first, last - first));
  });
}

int scale_of(const Array<float>& values) {
  const std::span<const float> all(values.data(), static_cast<std::size_t>(values.size()));
  py::gil_scoped_release release;
  return blocked_data::f143_scale(all);
}

namespace kernels = blocked_data::kernels;

const char* isa_name(kernels::Isa isa) {
  switch (isa) {
    case kernels::Isa::Portable:
      return "portable";
    case kernels::Isa::Avx2:
      return "avx2";
    case kernels::Isa::Avx512:
      return "avx512";
  }
  return "portable";
}

bool force_kernels(const std::string& name) {
  for (const auto isa : {kernels::Isa::Portable, kernels::Isa::Avx2, kernels::Isa::Avx512}) {
    if (name == isa_name(isa)) return kernels::force_isa(isa);
  }
  tarn_python::raise(tarn::Error("unknown kernel set '" + name + "': portable, avx2 or avx512"));
}

// For the tests of the error translation: raises an error of the kind named
// as tarn::error_kind_name names it.
void raise_error(const std::string& kind_name, const std::string& message) {
  for (const auto kind : {tarn::ErrorKind::InvalidInput, tarn::ErrorKind::OutOfRange, tarn::ErrorKind::Io,
                          tarn::ErrorKind::UnsupportedVersion, tarn::ErrorKind::Unavailable}) {
    if (kind_name == tarn::error_kind_name(kind)) tarn_python::raise(tarn::Error(kind, message));
  }
  tarn_python::raise(tarn::Error("unknown error kind '" + kind_name + "'"));
}

}  // namespace

PYBIND11_MODULE(_f143, module) {
  module.doc() = "The 1-4-3 block calls on checked NumPy buffers; use tarn.f143. threads=0 uses every core.";
  tarn_python::register_error_translator();
  module.def("encode_blocks", &encode_blocks, py::arg("values"), py::arg("row"), py::arg("block"), py::arg("codes"),
             py::arg("scales"), py::arg("threads") = 0,
             "Encodes rows of `row` values in blocks of `block` into codes and block scales.");
  module.def("decode_blocks", &decode_blocks, py::arg("codes"), py::arg("scales"), py::arg("row"), py::arg("block"),
             py::arg("values"), py::arg("threads") = 0,
             "Decodes rows of `row` codes in blocks of `block` under their block scales.");
  module.def("encode", &encode, py::arg("values"), py::arg("scale"), py::arg("codes"), py::arg("threads") = 0,
             "Encodes values under one scale.");
  module.def("decode", &decode, py::arg("codes"), py::arg("scale"), py::arg("values"), py::arg("threads") = 0,
             "Decodes codes under one scale.");
  module.def("scale", &scale_of, py::arg("values"), "The scale of all values as one block.");
  module.def(
      "kernel_set", [] { return std::string(isa_name(kernels::active_isa())); },
      "The instruction set the calls use: portable, avx2 or avx512.");
  module.def(
      "force_kernel_set", &force_kernels, py::arg("name"),
      "Makes the calls use another instruction set (for tests and benchmarks); False when the processor lacks it.");
  module.def("_raise_error", &raise_error, py::arg("kind"), py::arg("message"),
             "Raises an error of the named kind as the module raises it (for tests).");
}
