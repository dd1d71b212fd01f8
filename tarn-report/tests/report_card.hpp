// A hand-made ProfileReport on the path the report stages read: the card
// that card_profile_of makes of a layout of the report's steps, the host
// result that holds the report's counter values, and decode_card's samples
// of it. The report's tiles keep their order, physical numbers, steps and
// raw start and end values, and its clock passes through unchanged (0 Hz
// too), so a fixture written as records reads through CardTraceSource and
// summarize_profile(card, samples) as those records.
//
//   const auto card = tarn_report::testing::report_card(report);
//   auto source = card.source();
//   auto written = tarn_report::write_trace(source, out);
//   auto summary = card.summary();
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_report.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/trace_source.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_report::testing {

struct ReportCard {
  tarn_runtime::LayoutCard card;
  std::vector<std::byte> host_result;  // each step's start and end, tile after tile
  tarn_runtime::CardSamples samples;

  // Both read the card in place: it must outlive what they return.
  [[nodiscard]] CardTraceSource source() const { return {card.card, card.layout, samples}; }
  [[nodiscard]] tarn::Result<ProfileSummary> summary() const { return summarize_profile(card.card, samples); }
};

// The layout has boundary_samples false and output_offset 0: each step's
// start and end are two little-endian u32 at its tile's file_offset, tiles
// packed one after the other. Every report decodes.
[[nodiscard]] ReportCard report_card(const tarn_package::ProfileReport& report);

}  // namespace tarn_report::testing
