// What the timeline writers read: tracks of cycle samples, one track per
// profiled tile, each sample with its step's display fields as views. The
// library's source is a card's compact profile with its decoded counters
// (CardTraceSource); the interface lets the writers read any other.
//
//   auto samples = tarn_runtime::decode_card(card.card, card.layout, host_result, clock_hz);
//   tarn_report::CardTraceSource source(card.card, card.layout, *samples);
//   auto written = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"
#include "tarn/runtime/card_value.hpp"

namespace tarn_report {

// One metadata entry. Its value is typed as the card holds it: a text (a
// Text value) or numbers that the writers write out themselves, without a
// text in between.
struct TraceMetadata {
  std::string_view name;
  tarn_runtime::CardValue value;
};

// One step's raw counter values and what a viewer shows of it.
struct TraceSample {
  std::string_view name;  // the step's operation
  tarn_package::ProfileStepKind kind{};
  std::string_view kernel;
  std::uint32_t local_index{};
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::uint32_t start_cycle{};  // raw counter values, as decoded
  std::uint32_t end_cycle{};
  std::span<const TraceMetadata> metadata;  // in the step's order
};

class TraceSource {
 public:
  virtual ~TraceSource() = default;

  [[nodiscard]] virtual std::uint64_t clock_hz() const = 0;
  // Tracks in the source's own order; the writers sort them by physical
  // tile, keeping that order among tracks of one tile.
  [[nodiscard]] virtual std::size_t track_count() const = 0;
  [[nodiscard]] virtual std::uint32_t physical_tile(std::size_t track) const = 0;
  [[nodiscard]] virtual std::size_t sample_count(std::size_t track) const = 0;
  // Sample `index` of `track`, in step order. Its views stay valid until the
  // next call.
  [[nodiscard]] virtual TraceSample sample(std::size_t track, std::size_t index) = 0;
  // The raw start and end counter values of sample `index` of `track`
  // alone: what placing the sample on its timeline needs.
  [[nodiscard]] virtual std::pair<std::uint32_t, std::uint32_t> cycles(std::size_t track, std::size_t index) {
    const TraceSample found = sample(track, index);
    return {found.start_cycle, found.end_cycle};
  }
  // Another source over the same data with buffers of its own, for a
  // writer's other threads (sample() writes into the source's buffers);
  // empty when the source cannot make one, and the writer then keeps to one
  // thread.
  [[nodiscard]] virtual std::unique_ptr<TraceSource> view() const { return nullptr; }
};

// A whole card's compact profile and its decoded counters as a trace
// source, without making a ProfileReport: the card, layout and samples must
// outlive it. Gives the trace of the records the card would materialise,
// each with its decoded start and end.
class CardTraceSource final : public TraceSource {
 public:
  CardTraceSource(const tarn_runtime::CardProfile& card, const tarn_runtime::CardProfileLayout& layout,
                  const tarn_runtime::CardSamples& samples) noexcept
      : card_(card), layout_(layout), samples_(samples) {}

  [[nodiscard]] std::uint64_t clock_hz() const override { return samples_.clock_hz(); }
  [[nodiscard]] std::size_t track_count() const override { return card_.tile_count(); }
  [[nodiscard]] std::uint32_t physical_tile(std::size_t track) const override {
    return layout_.tiles[track].physical_tile;
  }
  [[nodiscard]] std::size_t sample_count(std::size_t track) const override { return card_.tile_step_count(track); }
  [[nodiscard]] TraceSample sample(std::size_t track, std::size_t index) override;
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> cycles(std::size_t track, std::size_t index) override {
    const std::size_t n = card_.first_step(track) + index;
    return {samples_.start_cycles()[n], samples_.end_cycles()[n]};
  }
  [[nodiscard]] std::unique_ptr<TraceSource> view() const override {
    return std::make_unique<CardTraceSource>(card_, layout_, samples_);
  }

 private:
  const tarn_runtime::CardProfile& card_;
  const tarn_runtime::CardProfileLayout& layout_;
  const tarn_runtime::CardSamples& samples_;
  std::vector<TraceMetadata> metadata_;
};

}  // namespace tarn_report
