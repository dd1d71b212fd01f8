// What the timeline writers read: tracks of cycle samples, one track per
// profiled tile, each sample with its step's display fields as views. A
// decoded ProfileReport is one source (ReportTraceSource); a more compact
// whole-card profile can be another, and both then give the same trace
// byte for byte.
//
//   tarn_report::ReportTraceSource source(report);
//   auto written = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarn/package/profile_report.hpp"

namespace tarn_report {

struct TraceMetadata {
  std::string_view name;
  std::string_view value;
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
};

// A decoded report as a trace source; the report must outlive it.
class ReportTraceSource final : public TraceSource {
 public:
  explicit ReportTraceSource(const tarn_package::ProfileReport& report) noexcept : report_(report) {}

  [[nodiscard]] std::uint64_t clock_hz() const override { return report_.clock_hz; }
  [[nodiscard]] std::size_t track_count() const override { return report_.tiles.size(); }
  [[nodiscard]] std::uint32_t physical_tile(std::size_t track) const override {
    return report_.tiles[track].physical_tile;
  }
  [[nodiscard]] std::size_t sample_count(std::size_t track) const override {
    return report_.tiles[track].samples.size();
  }
  [[nodiscard]] TraceSample sample(std::size_t track, std::size_t index) override;

 private:
  const tarn_package::ProfileReport& report_;
  std::vector<TraceMetadata> metadata_;
};

}  // namespace tarn_report
