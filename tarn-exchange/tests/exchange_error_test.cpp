/*
 * Pins the exact wording of exchange errors, both the readable message and the diagnostic form,
 * and then checks that converting one to the general error keeps its text and picks the expected
 * kind.
 */
#include "tarn/exchange/exchange_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarn_exchange::ExchangeError;

struct ErrorCase {
  ExchangeError error;
  std::string message;
  std::string diagnostic;
};

TEST(ExchangeError, DisplayAndDiagnosticTexts) {
  // The address appears in two bases: 4096 is 0x1000 in the message but stays decimal in the
  // diagnostic. Count 0 sits just below the accepted range.
  const ErrorCase cases[] = {
      {{ExchangeError::Tile{7}}, "logical tile 7 is out of range", "Tile(7)"},
      {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
      {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
      {{ExchangeError::Schedule{"too many receivers"}},
       "exchange schedule is not encodable: too many receivers",
       "Schedule(\"too many receivers\")"},
      {{ExchangeError::Address{4096}}, "tile address 0x1000 is not encodable", "Address(4096)"},
      {{ExchangeError::HostPacket{}}, "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ExchangeError, ConvertsIntoTheGeneralErrorKeepingItsText) {
  // Copy-initialisation compiles only while the conversion is implicit.
  const tarn::Error general = ExchangeError{ExchangeError::Tile{1472}};
  EXPECT_EQ(general.message(), "logical tile 1472 is out of range");
  EXPECT_EQ(general.kind(), tarn::ErrorKind::OutOfRange);
  const tarn::Error count = ExchangeError{ExchangeError::Count{0}};
  EXPECT_EQ(count.kind(), tarn::ErrorKind::OutOfRange);
  // Unlike a bad tile or count, an address that cannot be encoded maps to InvalidInput.
  const tarn::Error address = ExchangeError{ExchangeError::Address{4096}};
  EXPECT_EQ(address.kind(), tarn::ErrorKind::InvalidInput);
}

}  // namespace
