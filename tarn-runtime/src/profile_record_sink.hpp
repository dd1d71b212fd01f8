// The step builders' sink that makes ProfileStep records, and the walk over
// a tile's program with it: what the per-tile profiling functions return.
// Private to the runtime's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "profile_step_builder.hpp"
#include "profile_values.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace tarn_runtime::detail {

// Builds one ProfileStep.
class RecordSink {
 public:
  void begin(std::size_t local_index, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
    step_.local_index = tarn::low_bits<std::uint32_t>(local_index);
    step_.phase = tarn::low_bits<std::uint32_t>(phase);
    step_.epoch = tarn::low_bits<std::uint32_t>(epoch);
    step_.kind = kind;
  }
  // Appends to the text already in the record, so a builder calls this once per step. The summed
  // size lets the text grow at most once: prefix "sync before " (12) with pieces "exchange phase "
  // (15) and "3" (1) reserves 28.
  void operation(std::initializer_list<std::string_view> pieces, std::string_view prefix = {}) {
    std::size_t size = prefix.size();
    for (const auto piece : pieces) size += piece.size();
    step_.operation.reserve(size);
    step_.operation.append(prefix);
    for (const auto piece : pieces) step_.operation.append(piece);
  }
  void kernel(std::string_view kernel) { step_.kernel = kernel; }
  void reserve(std::size_t entries) { step_.metadata.reserve(entries); }
  // Entries keep the order of the calls, and a repeated name is not merged.
  void entry(const Name& name, const Value& value) {
    auto& entry = step_.metadata.emplace_back();
    append_name(entry.name, name);
    append_value(entry.value, value);
  }
  // Moves the record out, so the sink is spent afterwards.
  [[nodiscard]] tarn_package::ProfileStep take() { return std::move(step_); }

 private:
  tarn_package::ProfileStep step_;
};

// Each step gets a fresh sink; if `build` throws, the partial record dies with it and no list has
// changed.
template <class Build>
[[nodiscard]] tarn_package::ProfileStep make_record(Build&& build) {
  RecordSink sink;
  build(sink);
  return sink.take();
}

// Appends records to a tile's list.
class RecordOut {
 public:
  explicit RecordOut(std::vector<tarn_package::ProfileStep>& steps) : steps_(steps) {}
  [[nodiscard]] std::size_t size() const { return steps_.size(); }
  template <class Build>
  void add(Build&& build) {
    // The record is finished before it is appended, so a `build` that reads size() gets its own
    // step's index: 3 when the list holds three records.
    steps_.push_back(make_record(build));
  }
  // Both steps are made before either is appended, so a stop leaves the
  // list as it was.
  template <class First, class Second>
  void add_pair(First&& first, Second&& second) {
    auto made_first = make_record(first);
    auto made_second = make_record(second);
    // emit_exchange numbered the two steps n and n + 1 from size(), so they must be appended in
    // this order.
    steps_.push_back(std::move(made_first));
    steps_.push_back(std::move(made_second));
  }

 private:
  std::vector<tarn_package::ProfileStep>& steps_;
};

template <class Lookup>
[[nodiscard]] ProfileSteps profile_program(const Lookup& lookup, const LoweredTileProgram& program,
                                           ProfileGranularity granularity) {
  ProfileSteps out;
  // The walk indexes boundaries by lowered step and never grows them. At Graph granularity they
  // all stay default and no steps are made.
  out.boundaries.resize(program.steps.size());
  // An exchange yields two records, so five lowered steps with two exchanges reserve 7. Phase
  // granularity merges runs, so its count isn't known here.
  if (granularity == ProfileGranularity::Step) {
    std::size_t exchanges = 0;
    for (const auto& step : program.steps)
      if (tarn_compiler::is_exchange_step(step)) ++exchanges;
    out.steps.reserve(program.steps.size() + exchanges);
  }
  RecordOut records(out.steps);
  walk_program(records, lookup, program, granularity, out.boundaries);
  return out;
}

}  // namespace tarn_runtime::detail
