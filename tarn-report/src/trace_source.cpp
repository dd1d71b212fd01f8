#include "tarn/report/trace_source.hpp"

#include <memory>

namespace tarn_report {

TraceSample ReportTraceSource::sample(std::size_t track, std::size_t index) {
  const auto& sample = report_.tiles[track].samples[index];
  const auto& step = sample.step;
  // Each value is made in place in an element kept from step to step: one
  // made and then copied goes through the stack in pieces that the copy
  // reads back in larger ones, a store-forwarding stall each (a fifth of
  // the JSON trace's time).
  const std::size_t count = step.metadata.size();
  if (metadata_.size() < count) metadata_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    metadata_[k].name = step.metadata[k].name;
    std::construct_at(&metadata_[k].value, step.metadata[k].value);
  }
  return {.name = step.operation,
          .kind = step.kind,
          .kernel = step.kernel,
          .local_index = step.local_index,
          .phase = step.phase,
          .epoch = step.epoch,
          .start_cycle = sample.start_cycle,
          .end_cycle = sample.end_cycle,
          .metadata = std::span(metadata_).first(count)};
}

TraceSample CardTraceSource::sample(std::size_t track, std::size_t index) {
  const auto step = card_.step(track, index);
  const std::size_t n = card_.first_step(track) + index;
  metadata_.clear();
  for (const auto& entry : step.metadata) metadata_.push_back({card_.text(entry.name), entry.value});
  return {.name = step.operation,
          .kind = step.kind,
          .kernel = step.kernel,
          .local_index = step.local_index,
          .phase = step.phase,
          .epoch = step.epoch,
          .start_cycle = samples_.start_cycles()[n],
          .end_cycle = samples_.end_cycles()[n],
          .metadata = metadata_};
}

}  // namespace tarn_report
