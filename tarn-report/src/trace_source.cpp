#include "tarn/report/trace_source.hpp"

namespace tarn_report {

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
