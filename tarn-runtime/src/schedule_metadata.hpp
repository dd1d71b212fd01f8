// What the profile rules read off a schedule's commands and transfers,
// shared by the lookups of the step builders and by the ScheduleIndex that
// precomputes it: the metadata key that labels a command, the entries every
// command of a phase shares, and byte sums. Private to the runtime's
// sources.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_runtime::detail {

using tarn_compiler::KernelCommand;
using tarn_compiler::Metadata;
using tarn_compiler::Phase;

// The metadata key that names a command for people.
inline constexpr std::string_view kLabelKey = "label";

[[nodiscard]] inline const std::string* label_of(const Metadata& metadata) {
  const auto found = metadata.find(std::string(kLabelKey));
  return found == metadata.end() ? nullptr : &found->second;
}

[[nodiscard]] inline std::uint64_t add_bytes(std::uint64_t sum, std::uint32_t bytes) {
  return tarn::value_or_internal(tarn::checked_add<std::uint64_t>(sum, bytes), "exchange byte sum overflow");
}

// The entries of the phase's first command, "label" excepted, whose key maps
// to the same value in every command of the phase, in key order.
template <class Emit>
void for_each_common_entry(const Phase::Compute& compute, Emit&& emit) {
  if (compute.commands.empty()) return;
  const KernelCommand& first = compute.commands.front();
  const auto others = std::span(compute.commands).subspan(1);
  for (const auto& entry : first.metadata) {
    if (entry.first == kLabelKey) continue;
    bool common = true;
    for (const KernelCommand& command : others) {
      const auto found = command.metadata.find(entry.first);
      if (found == command.metadata.end() || found->second != entry.second) {
        common = false;
        break;
      }
    }
    if (common) emit(entry);
  }
}

}  // namespace tarn_runtime::detail
