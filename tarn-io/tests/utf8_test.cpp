/*
 * Runs a table of well-formed and malformed inputs through both the repair and the yes-or-no
 * check, so that the two cannot drift apart.
 */
#include "tarn/io/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using tarn_io::valid_utf8;

TEST(Utf8, WellFormedTextIsKeptAndEveryMalformedByteIsReplaced) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // The input FF followed by the letter a is split into two literals, because a hex escape would
  // otherwise take the a as another digit.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"nul\0inside"s, "nul\0inside"s},
      {"\xC0\xAF", replacement + replacement},                                      // overlong '/'
      {"\xE0\x80\xAF", replacement + replacement + replacement},                    // overlong, three bytes
      {"\xED\xA0\x80", replacement + replacement + replacement},                    // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"cut \xE2\x82", "cut " + replacement + replacement},                         // truncated at the end
      {"\xFF"
       "a",
       replacement + "a"},
      {"\x80", replacement},  // a lone continuation byte
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(std::string(valid_utf8(c.input, scratch)), c.expected) << c.input;
    // Repair changes a text exactly when it is malformed, so comparing input with expected output
    // gives the right answer for the check too.
    EXPECT_EQ(tarn_io::is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

}  // namespace
