// The columns of a capture's tables, built in C++ without Python objects so
// that the extension hands them to NumPy as they are: one buffer per
// column, owned by a unique_ptr that the array's base takes over.
//
//   auto steps = tarn_python::step_table(card, samples, {.threads = 0});
//   // steps->start[n] is card step n's start on its tile's unwrapped timeline
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_python {

// Rows of one fixed-width column, not initialised until written.
template <class T>
struct Column {
  std::unique_ptr<T[]> data;
  std::size_t size{};

  explicit Column(std::size_t rows = 0) : data(std::make_unique_for_overwrite<T[]>(rows)), size(rows) {}
};

// A column of categories: a code per row (-1 for none) into `categories`.
// Codes are as wide as pandas keeps them for that many categories (int8
// below 127, int16 below 32767, int32 below 2^31 - 1, else int64), so that
// pd.Categorical.from_codes takes the array without a conversion.
struct CodeColumn {
  std::unique_ptr<std::byte[]> data;
  std::size_t size{};
  unsigned width{1};  // bytes per code
  std::vector<std::string> categories;

  // Room for `rows` codes of the width that `categories` calls for.
  void allocate(std::size_t rows);
  void set(std::size_t row, std::int64_t code) noexcept;
};

// The width pandas gives codes of `count` categories.
[[nodiscard]] unsigned code_width(std::size_t count) noexcept;

struct TableOptions {
  std::size_t threads{0};  // 0: the hardware's count
};

// Every card step, in card order (tile after tile): tile, local index,
// phase, epoch, kind, operation and kernel, and the sample's start and end
// on its tile's 64-bit timeline (TileTimeline) with its own cycles. A
// sample the timeline cannot place gets start and end -1.
struct StepTable {
  std::size_t rows{};
  Column<std::uint16_t> tile;
  Column<std::uint32_t> index;
  Column<std::uint32_t> phase;
  Column<std::uint32_t> epoch;
  CodeColumn kind;  // categories: the four kinds in their enumeration's order
  CodeColumn operation;
  CodeColumn kernel;
  Column<std::int64_t> start;
  Column<std::int64_t> end;
  // End minus start on the 32-bit counter, held wide and signed, so that
  // differences of it in pandas never wrap.
  Column<std::int64_t> cycles;
  std::uint64_t unplaced{};
};

// Fails when the card has more than 65536 tiles (a tile is 16 bits here
// as in the records), or when a tile's timeline passes 2^63 - 1 cycles.
[[nodiscard]] tarn::Result<StepTable> step_table(const tarn_runtime::CardProfile& card,
                                                 const tarn_runtime::CardSamples& samples,
                                                 const TableOptions& options = {});

// The steps' metadata as a long table, one row per entry in step order and
// each step's entries in their order: the step's row in the step table, the
// name and the value as text (both as categories, first met first).
struct MetadataTable {
  std::size_t rows{};
  Column<std::uint64_t> step;
  CodeColumn name;
  CodeColumn value;
};

[[nodiscard]] MetadataTable metadata_table(const tarn_runtime::CardProfile& card, const TableOptions& options = {});

}  // namespace tarn_python
