/*
 * Turns a step kind into its fixed display name, for streams and for callers that need the text.
 */
#include "tarn/package/profile_step.hpp"

#include <ostream>

namespace tarn_package {

std::string_view to_string(ProfileStepKind kind) noexcept {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "Exchange";
    case ProfileStepKind::Compute:
      return "Compute";
    case ProfileStepKind::Synchronization:
      return "Synchronization";
    case ProfileStepKind::Idle:
      return "Idle";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "ProfileStepKind(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) { return out << to_string(kind); }

}  // namespace tarn_package
