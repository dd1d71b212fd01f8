// The export's rows of step_rows as a virtual table, so that one INSERT
// ... SELECT fills the table without a bound parameter per value: every
// card step in order with its tile, card step number, local index, form,
// patch (as the export numbered it) and its start on the tile's timeline
// (-1 where unplaced) and cycles. Only the export's own connection makes
// it, in its temp schema; the module's client data is a StepRowsSource.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>

#include "tarn/runtime/card_profile.hpp"

namespace tarn_sql::detail {

struct StepRowsSource {
  const tarn_runtime::CardProfile* card{};
  const tarn_runtime::CardSamples* samples{};
  std::span<const std::uint32_t> patch_ids;  // by the card's patch number
};

[[nodiscard]] const sqlite3_module& step_rows_module() noexcept;

}  // namespace tarn_sql::detail
