// Reading a profile step's metadata in checks and tests: as an ordered list
// of (name, value) pairs, or by looking for one entry.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/package/profile_step.hpp"

namespace tarn_runtime::checks {

using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The step's metadata in order, for comparing whole lists.
inline MetadataEntries metadata_entries(const tarn_package::ProfileStep& step) {
  MetadataEntries out;
  out.reserve(step.metadata.size());
  for (const auto& entry : step.metadata) out.emplace_back(entry.name, entry.value);
  return out;
}

inline bool has_metadata(const tarn_package::ProfileStep& step, std::string_view name, std::string_view value) {
  return std::ranges::any_of(step.metadata,
                             [&](const auto& entry) { return entry.name == name && entry.value == value; });
}

inline bool has_metadata_name(const tarn_package::ProfileStep& step, std::string_view name) {
  return std::ranges::any_of(step.metadata, [&](const auto& entry) { return entry.name == name; });
}

}  // namespace tarn_runtime::checks
