/*
 * Builds the profile steps of exchanges, synchronizations and idle compute phases. Apart from
 * compact_exchange_profile, each public function has two overloads that differ only in the lookup
 * they wrap: ScanLookup over a schedule or IndexLookup over a ScheduleIndex. Both overloads pass
 * it to one template in the unnamed namespace, so they share the same builder call. Single steps
 * are returned by value, while append_exchange_profile works on the caller's step and boundary
 * vectors. compact_exchange_profile trims a step that is already built.
 */
#include "tarn/runtime/exchange_profile.hpp"

#include <vector>

#include "profile_record_sink.hpp"

namespace tarn_runtime {

using tarn_compiler::Schedule;
using tarn_package::ProfileMetadata;
using tarn_package::ProfileStep;

namespace {

// The lambda leaves the sink's type to make_record, which returns what the builder wrote as one
// step; the template itself only binds the arguments.
template <class Lookup>
ProfileStep exchange_step(const Lookup& lookup, std::uint16_t tile, std::size_t local_index, std::size_t phase,
                          std::size_t epoch, bool active) {
  return detail::make_record(
      [&](auto& sink) { detail::build_exchange_step(sink, lookup, tile, local_index, phase, epoch, active); });
}

template <class Lookup>
ProfileStep synchronization_step(const Lookup& lookup, std::uint16_t tile, std::size_t local_index, std::size_t phase,
                                 std::size_t epoch, bool active) {
  return detail::make_record(
      [&](auto& sink) { detail::build_synchronization_step(sink, lookup, tile, local_index, phase, epoch, active); });
}

// Unlike the two templates above, this one takes no tile, epoch or active flag: the builder gets
// only the local index, the op, the phase and the lookup.
template <class Lookup>
ProfileStep idle_step(const Lookup& lookup, std::size_t local_index, tarn_compiler::OpId op, std::size_t phase) {
  return detail::make_record([&](auto& sink) { detail::build_idle_step(sink, lookup, local_index, op, phase); });
}

template <class Lookup>
void append_exchange(const Lookup& lookup, const tarn_compiler::LoweredTileProgram& program,
                     std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries, std::size_t step_index,
                     bool compact) {
  // RecordOut is built over the caller's vector, so it must not outlive this call. The boundaries
  // go in as a span, which cannot grow the vector: an entry that is to be filled must exist before
  // the call.
  detail::RecordOut out(steps);
  detail::emit_exchange(out, lookup, program, std::span(boundaries), step_index, compact);
}

}  // namespace

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                  std::size_t phase, std::size_t epoch, bool active) {
  // The lookup is a temporary that lives until the end of this statement, which is long enough
  // because the step comes back by value.
  return exchange_step(detail::ScanLookup(schedule), tile, local_index, phase, epoch, active);
}
ProfileStep exchange_profile_step(const ScheduleIndex& index, std::uint16_t tile, std::size_t local_index,
                                  std::size_t phase, std::size_t epoch, bool active) {
  return exchange_step(detail::IndexLookup(index), tile, local_index, phase, epoch, active);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                         std::size_t phase, std::size_t epoch, bool active) {
  return synchronization_step(detail::ScanLookup(schedule), tile, local_index, phase, epoch, active);
}
ProfileStep synchronization_profile_step(const ScheduleIndex& index, std::uint16_t tile, std::size_t local_index,
                                         std::size_t phase, std::size_t epoch, bool active) {
  return synchronization_step(detail::IndexLookup(index), tile, local_index, phase, epoch, active);
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::size_t local_index, tarn_compiler::OpId op,
                                      std::size_t phase) {
  return idle_step(detail::ScanLookup(schedule), local_index, op, phase);
}
ProfileStep idle_compute_profile_step(const ScheduleIndex& index, std::size_t local_index, tarn_compiler::OpId op,
                                      std::size_t phase) {
  return idle_step(detail::IndexLookup(index), local_index, op, phase);
}

void append_exchange_profile(const Schedule& schedule, const tarn_compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact) {
  append_exchange(detail::ScanLookup(schedule), program, steps, boundaries, step_index, compact);
}
void append_exchange_profile(const ScheduleIndex& index, const tarn_compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact) {
  append_exchange(detail::IndexLookup(index), program, steps, boundaries, step_index, compact);
}

// Edits the step in place and touches nothing but its metadata. The entries that stay keep their
// order, and an empty list stays empty.
void compact_exchange_profile(ProfileStep& step) {
  // The predicate is negated because erase_if removes what it matches: of three entries where only
  // the second's name is kept, the first and third go and one remains.
  std::erase_if(step.metadata,
                [](const ProfileMetadata& entry) { return !detail::kept_on_compact_exchange(entry.name); });
}

}  // namespace tarn_runtime
