/*
 * Feeds hostile bytes to the XML, CSV and display text appenders and compares whole output
 * strings, so one extra or missing byte fails too.
 */
#include "text_safety.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(XmlEscaping, MarkupIsEscapedAndForbiddenCharactersReplaced) {
  std::string out;
  // Tab and newline stay; \x01, \x1B, the three bytes of U+FFFF and the stray \xFE become one
  // U+FFFD each.
  tarn_report::detail::append_xml_escaped(out, "<a href=\"x\">&'</a>\t\n\x01\x1B\xEF\xBF\xBF\xFE");
  EXPECT_EQ(out,
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;\t\n"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CsvField, QuotedOnlyWhenNeededWithQuotesDoubled) {
  const std::pair<std::string, std::string> cases[] = {
      {"gemm_f32_accumulate", "gemm_f32_accumulate"},
      {"GEMM block (2, 5)", "\"GEMM block (2, 5)\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" padded", "\" padded\""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    std::string out;
    tarn_report::detail::append_csv_field(out, input);
    EXPECT_EQ(out, expected) << input;
  }
}

TEST(DisplayText, ControlCharactersAreShownNotObeyed) {
  std::string out;
  tarn_report::detail::append_display_text(out, "a\x1B[2Jb\n\x7F\xC2\x85\xE2\x82\xAC\xFF");
  EXPECT_EQ(out, "a\\x1b[2Jb\\x0a\\x7f\\x85\xE2\x82\xAC\xEF\xBF\xBD");
  // The literal is split because \xAC followed directly by "ab" would be read as one longer hex
  // escape. Five bytes make three columns.
  EXPECT_EQ(tarn_report::detail::display_width("\xE2\x82\xAC"
                                               "ab"),
            3u);
}

}  // namespace
