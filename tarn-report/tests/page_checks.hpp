// What the pages' tests hold every page to, whatever texts it shows: a
// hostile name is shown as text, and the page names no address to fetch,
// no image and no script beyond its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tarn_report::testing {

// A name that would break out of a table cell, run a script, fetch and
// show an image, with bytes that are not UTF-8.
inline const std::string kHostileName =
    "</td></table><script>fetch('https://example.com/x')</script><img src=//a/b> \x01\xFF";
// The same name as a browser reads it back from the page's text.
inline const std::string kHostileNameAsRead =
    "</td></table><script>fetch('https://example.com/x')</script><img src=//a/b> \xEF\xBF\xBD\xEF\xBF\xBD";

inline void expect_no_address_image_or_second_script(const std::string& html) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  EXPECT_THAT(html, Not(HasSubstr("http:")));
  EXPECT_THAT(html, Not(HasSubstr("https:")));
  EXPECT_THAT(html, Not(HasSubstr("://")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_EQ(std::regex_search(html, std::regex("<script>[^]*<script>")), false) << "a second script";
}

}  // namespace tarn_report::testing
