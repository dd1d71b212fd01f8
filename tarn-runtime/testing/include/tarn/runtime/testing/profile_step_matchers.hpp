// Reading a profile step's metadata in checks and tests: as an ordered list
// of (name, value) pairs for comparing whole lists, or through matchers that
// name the entry they looked for and print the step when it is missing.
//
//   EXPECT_EQ(metadata_entries(step), (MetadataEntries{{"active", "true"}}));
//   EXPECT_THAT(step, HasMetadata("shape", "64x64x64"));
//   EXPECT_THAT(step, Not(HasMetadataName("label")));
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace tarn_runtime::tests {

using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The step's metadata in order, for comparing whole lists.
inline MetadataEntries metadata_entries(const tarn_package::ProfileStep& step) {
  MetadataEntries out;
  out.reserve(step.metadata.size());
  for (const auto& entry : step.metadata) out.emplace_back(entry.name, entry.value);
  return out;
}

// The step holds an entry `name` whose value is `value`.
MATCHER_P2(HasMetadata, name, value,
           std::string(negation ? "has no" : "has a") + " metadata entry " + ::testing::PrintToString(name) + " = " +
               ::testing::PrintToString(value)) {
  const tarn_package::ProfileStep& step = arg;
  return std::ranges::any_of(step.metadata,
                             [&](const auto& entry) { return entry.name == name && entry.value == value; });
}

// The step holds an entry `name`, whatever its value.
MATCHER_P(HasMetadataName, name,
          std::string(negation ? "has no" : "has a") + " metadata entry named " + ::testing::PrintToString(name)) {
  const tarn_package::ProfileStep& step = arg;
  return std::ranges::any_of(step.metadata, [&](const auto& entry) { return entry.name == name; });
}

}  // namespace tarn_runtime::tests
