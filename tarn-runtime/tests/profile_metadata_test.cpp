#include "tarn/runtime/profile_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using tarn_runtime::profile_metadata;

TEST(ProfileMetadata, EveryValueKindHasItsPlainTextForm) {
  const std::uint32_t alignment = 32;
  const std::string owned = "elementwise";
  const struct {
    tarn_package::ProfileMetadata entry;
    const char* value;
  } cases[] = {
      {profile_metadata("worker_count", std::uint8_t{6}), "6"},
      {profile_metadata("worker_count", std::uint8_t{255}), "255"},
      {profile_metadata("alignment", alignment), "32"},
      {profile_metadata("argument_0", std::uint32_t{64}), "64"},
      {profile_metadata("send_bytes", std::uint64_t{1} << 40), "1099511627776"},
      {profile_metadata("output_tensor", std::size_t{11}), "11"},
      {profile_metadata("active", true), "true"},
      {profile_metadata("active", false), "false"},
      {profile_metadata("role", std::string_view("inner")), "inner"},
      {profile_metadata("role", owned), "elementwise"},
      {profile_metadata(std::string("role"), std::string("moved")), "moved"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.value, c.value) << c.entry.name;
  EXPECT_EQ(owned, "elementwise");
}

}  // namespace
