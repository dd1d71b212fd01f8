// The columns of the two tables over the card, declared once: the virtual
// tables declare them to SQLite, the export's views give them, and the
// schema document lists them. (The report tables' columns come from
// tarn-report's declarations.) Column i of a table is its i-th entry.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tarn/report/table.hpp"

namespace tarn_sql::detail {

struct CardColumn {
  std::string_view name;
  tarn_report::table::Type type;
  std::string_view doc;
};

struct CardTable {
  std::string_view name;
  std::string_view doc;
  std::span<const CardColumn> columns;
};

using tarn_report::table::Type;

inline constexpr CardColumn kStepColumns[] = {
    {"tile", Type::UInt32, "the tile's position in the capture"},
    {"index", Type::UInt32, "the step's local index on its tile (a keyword: write \"index\")"},
    {"phase", Type::UInt32, "its phase"},
    {"epoch", Type::UInt32, "its epoch"},
    {"kind", Type::Text, "Exchange, Compute, Synchronization or Idle"},
    {"operation", Type::Text, "the operation it ran"},
    {"kernel", Type::Text, "the kernel it ran; empty for steps without one"},
    {"start", Type::Int64,
     "its start on the tile's own timeline (the 32-bit counter unwrapped); -1 where the sample cannot be placed"},
    {"end", Type::Int64, "its end on that timeline; -1 where the sample cannot be placed"},
    {"cycles", Type::Int64, "its own length on the 32-bit counter, placed or not"},
};

// Column numbers of the steps table.
enum StepColumn : int { kTile, kIndex, kPhase, kEpoch, kKind, kOperation, kKernel, kStart, kEnd, kCycles };

inline constexpr CardTable kSteps{
    .name = "steps",
    .doc = "every sample, tile after tile and each tile's steps in order (as Capture.steps in Python)",
    .columns = kStepColumns};

inline constexpr CardColumn kMetadataColumns[] = {
    {"tile", Type::UInt32, "the step's tile"},
    {"index", Type::UInt32, "the step's local index"},
    {"name", Type::Text, "the entry's name"},
    {"value", Type::Text, "its value as text, as the capture holds it"},
};

enum MetadataColumn : int { kMetadataTile, kMetadataIndex, kMetadataName, kMetadataValue };

inline constexpr CardTable kMetadata{
    .name = "metadata",
    .doc = "the steps' metadata as a long table: one row per entry, in step order and each step's entries in order",
    .columns = kMetadataColumns};

// SQLite's type of a declared column: INTEGER for numbers and flags (0 or
// 1), REAL, TEXT.
[[nodiscard]] constexpr std::string_view sql_type(tarn_report::table::Type type) noexcept {
  switch (type) {
    case Type::Real:
      return "REAL";
    case Type::Text:
      return "TEXT";
    case Type::UInt32:
    case Type::UInt64:
    case Type::Int64:
    case Type::Boolean:
      break;
  }
  return "INTEGER";
}

}  // namespace tarn_sql::detail
