// Profile steps: what a tile executes between two timestamps.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_package {

enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// "Exchange", "Compute", "Synchronization" or "Idle".
[[nodiscard]] std::string_view to_string(ProfileStepKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  std::uint32_t local_index{};  // position in the tile's step list
  std::uint32_t phase{};        // schedule phase of the work
  std::uint32_t epoch{};        // exchange epoch; 0 for compute and idle steps
  std::string operation;        // display name of the work
  ProfileStepKind kind{ProfileStepKind::Exchange};
  std::string kernel;                     // kernel name of compute steps; empty otherwise
  std::vector<ProfileMetadata> metadata;  // fixed order per kind; names not unique
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

}  // namespace tarn_package
