/*
 * Tests the JSON writer's exact output: string escapes, malformed UTF-8, commas and nesting, and
 * delivery in pieces. The string and structure tests give no sink and read the result with
 * whole(). The piece tests pass a callback or a stream and check both the joined text and the
 * reporting of failures.
 */
#include "tarn/io/json_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using tarn_io::InvalidUtf8;
using tarn_io::JsonEscapes;
using tarn_io::JsonWriter;

// A written string starts with a quotation mark, so the bare word "refused" cannot be mistaken for
// output.
std::string quoted(std::string_view text, JsonEscapes escapes, InvalidUtf8 invalid = InvalidUtf8::Replace) {
  JsonWriter json(nullptr, {.escapes = escapes, .invalid_utf8 = invalid});
  if (!json.append_string(text)) return "refused";
  return std::string(json.whole());
}

TEST(JsonWriterStrings, EachEscapeStyleWritesItsOwnForms) {
  struct Case {
    std::string input;
    std::string short_forms;
    std::string hex;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\u0008\u0009\u000a\u000c\u000d")"},
      {"\x01\x1b\x1f\x7f"s, "\"\\u0001\\u001B\\u001F\x7f\"", "\"\\u0001\\u001b\\u001f\x7f\""},
      {"nul\0x"s, R"("nul\u0000x")", R"("nul\u0000x")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xFF\n", "\"bad \xEF\xBF\xBD\\n\"", "\"bad \xEF\xBF\xBD\\u000a\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.input, JsonEscapes::Short), c.short_forms) << c.input;
    EXPECT_EQ(quoted(c.input, JsonEscapes::Hex), c.hex) << c.input;
  }
}

TEST(JsonWriterStrings, InvalidUtf8IsRefusedWithoutWritingAnything) {
  for (const std::string& bad : {"\xFF"s, "cut \xE2\x82"s, "\xED\xA0\x80"s, "\"quoted\" \xC0\xAF"s}) {
    EXPECT_EQ(quoted(bad, JsonEscapes::Short, InvalidUtf8::Fail), "refused") << bad;
    JsonWriter json(nullptr, {.invalid_utf8 = InvalidUtf8::Fail});
    json.start_array();
    json.number(1);
    // A refused value or key must leave no comma or opening quote behind, or the array would not
    // read [1,2] after the next number.
    EXPECT_FALSE(json.string(bad));
    EXPECT_FALSE(json.key(bad));
    json.number(2);
    json.end_array();
    EXPECT_EQ(json.whole(), "[1,2]");
  }
  EXPECT_EQ(quoted("caf\xC3\xA9\t", JsonEscapes::Short, InvalidUtf8::Fail), "\"caf\xC3\xA9\\t\"");
}

TEST(JsonWriterStructure, CommasAndColonsFollowTheNesting) {
  JsonWriter json(nullptr, {});
  json.start_object();
  ASSERT_TRUE(json.key("a"));
  json.start_array();
  json.number(0);
  // This is 2^64 - 1, the largest unsigned 64-bit value, so a signed or floating-point conversion
  // on the way would show.
  json.number(18446744073709551615ull);
  json.start_object();
  json.end_object();
  json.start_array();
  json.end_array();
  json.null();
  json.boolean(true);
  json.boolean(false);
  json.end_array();
  ASSERT_TRUE(json.key("b"));
  ASSERT_TRUE(json.string("x"));
  ASSERT_TRUE(json.key("c"));
  json.start_object();
  ASSERT_TRUE(json.key("d"));
  json.number(7);
  json.end_object();
  json.end_object();
  EXPECT_EQ(json.whole(), R"({"a":[0,18446744073709551615,{},[],null,true,false],"b":"x","c":{"d":7}})");
}

TEST(JsonWriterPieces, PiecesGoToTheSinkOnceLargeEnoughAndTogetherMakeTheText) {
  std::vector<std::string> pieces;
  // The comma operator stores a copy of the piece and then returns true, which tells the writer
  // that the piece was accepted.
  JsonWriter json([&](std::string_view piece) { return pieces.emplace_back(piece), true; }, {.piece_bytes = 16});
  json.start_array();
  std::string expected = "[";
  for (int n = 0; n < 10; ++n) {
    json.number(123456);
    expected += n == 0 ? "123456" : ",123456";
    ASSERT_TRUE(json.maybe_flush());
    // The text grows to 7, 14 and then 21 bytes, so by the third number a piece must have left the
    // buffer for this to hold.
    EXPECT_LT(json.buffered().size(), 16u);
  }
  json.end_array();
  expected += "]";
  ASSERT_TRUE(json.finish());
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, expected);
  EXPECT_GT(pieces.size(), 2u);
  EXPECT_TRUE(json.buffered().empty());

  // Without a sink the pieces are kept, and whole() joins them to the rest.
  JsonWriter kept(nullptr, {.piece_bytes = 16});
  kept.start_array();
  for (int n = 0; n < 10; ++n) {
    kept.number(123456);
    ASSERT_TRUE(kept.maybe_flush());
  }
  kept.end_array();
  EXPECT_EQ(kept.whole(), expected);
  EXPECT_TRUE(kept.buffered().empty());
}

TEST(JsonWriterPieces, ARefusedPieceOrAFailedStreamIsReported) {
  JsonWriter refused([](std::string_view) { return false; }, {.piece_bytes = 4});
  // Five bytes exceed the piece size of 4, so maybe_flush already meets the refusal, and finish
  // must still report failure afterwards.
  refused.append("12345");
  EXPECT_FALSE(refused.maybe_flush());
  EXPECT_FALSE(refused.finish());

  std::ostringstream stream;
  JsonWriter good(stream, {});
  good.append("{}");
  EXPECT_TRUE(good.finish());
  EXPECT_EQ(stream.str(), "{}");

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  JsonWriter bad(failed, {});
  bad.append("{}");
  EXPECT_TRUE(bad.maybe_flush());  // small: nothing handed on yet
  EXPECT_FALSE(bad.finish());
}

}  // namespace
