#include "tarn/base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorModel, ErrorKeepsItsExactMessage) {
  const tarn::Result<int> result = tarn::fail("host phase count overflow");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "host phase count overflow");
}

TEST(ErrorModel, KindDefaultsToInvalidInputAndTakesPartInEquality) {
  EXPECT_EQ(tarn::Error("bad").kind(), tarn::ErrorKind::InvalidInput);
  EXPECT_EQ(tarn::Error("bad"), tarn::Error(tarn::ErrorKind::InvalidInput, "bad"));
  const tarn::Result<void> io = tarn::fail(tarn::ErrorKind::Io, "could not write x");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), tarn::ErrorKind::Io);
  EXPECT_EQ(io.error().message(), "could not write x");
  // Same text, another kind: reported differently, so not equal.
  EXPECT_NE(io.error(), tarn::Error("could not write x"));
}

TEST(ErrorModel, EveryKindHasItsName) {
  const std::pair<tarn::ErrorKind, std::string_view> cases[] = {
      {tarn::ErrorKind::InvalidInput, "invalid input"},
      {tarn::ErrorKind::OutOfRange, "out of range"},
      {tarn::ErrorKind::Io, "I/O"},
      {tarn::ErrorKind::UnsupportedVersion, "unsupported version"},
      {tarn::ErrorKind::Unavailable, "unavailable"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(tarn::error_kind_name(kind), name);
}

}  // namespace
