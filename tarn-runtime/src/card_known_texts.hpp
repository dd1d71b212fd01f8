// The texts every card holds at fixed numbers, from its first: the card's
// tables are seeded with them, so that the step builders name them (the
// common metadata names, "true" and "false") without looking them up.
// Private to the runtime's sources.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "profile_values.hpp"

namespace tarn_runtime::detail {

// Texts every card holds at fixed numbers, so that the builders name them
// without looking them up.
inline constexpr std::string_view kKnownTexts[] = {"",
                                                   "true",
                                                   "false",
                                                   "role",
                                                   "shape",
                                                   "worker_count",
                                                   "alignment",
                                                   "output_tensor",
                                                   "output_address",
                                                   "active",
                                                   "send_count",
                                                   "receive_count",
                                                   "send_bytes",
                                                   "receive_bytes",
                                                   "next_kernel",
                                                   "next_role",
                                                   "scheduled_kernel",
                                                   "scheduled_role",
                                                   "scheduled_shape",
                                                   "active_commands"};
enum Known : std::uint32_t {
  kEmptyText,
  kTrueText,
  kFalseText,
  kRole,
  kShape,
  kWorkerCount,
  kAlignment,
  kOutputTensor,
  kOutputAddress,
  kActive,
  kSendCount,
  kReceiveCount,
  kSendBytes,
  kReceiveBytes,
  kNextKernel,
  kNextRole,
  kScheduledKernel,
  kScheduledRole,
  kScheduledShape,
  kActiveCommands,
  kKnownCount
};
static_assert(std::size(kKnownTexts) == kKnownCount);

[[nodiscard]] constexpr Name known_name(Known known) { return Name{kKnownTexts[known], kNoNumber, {}, known}; }

}  // namespace tarn_runtime::detail
