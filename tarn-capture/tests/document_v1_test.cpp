// Captures of format version 1 (one JSON document): still read, through
// the same record readers as the lines of version 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_fixtures.hpp"
#include "tarn/capture/capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;

// Version 1 documents are still read, through the same record readers.
TEST(Capture, VersionOneDocumentsStillRead) {
  const fs::path data = fs::path(TARN_CAPTURE_DATA);
  // Each folder holds the same capture in both formats, so the version 2 reading serves as the
  // expected value for version 1.
  for (const char* folder : {"small", "values", "misnumbered"}) {
    SCOPED_TRACE(folder);
    const auto one = tarn_capture::read_capture(data / folder / "capture.json");
    const auto two = tarn_capture::read_capture(data / folder / "capture.jsonl");
    EXPECT_TRUE(one) << one.error().message();
    EXPECT_TRUE(two) << two.error().message();
    // Going on instead of asserting lets the remaining folders be checked, and keeps a failed
    // result from being dereferenced.
    if (!one || !two) continue;
    EXPECT_EQ(*one, *two) << folder;
  }
  std::ostringstream read;
  read << std::ifstream(data / "small" / "capture.json", std::ios::binary).rdbuf();
  const std::string good = read.str();
  // Each case changes one place in a document that reads well, so the message can come from that
  // change alone. 4294967296 is one more than 32 bits hold. In the last case "graph" appears
  // twice, and the first one, an array, is refused for its type before the second is reached.
  const std::vector<MalformedCase> cases = {
      {replaced(good, "\"bytes\":8192", "\"bytes\":4294967296"),
       " /graph/schedule/phases/0/Exchange/transfers/0/bytes: expected an unsigned 32-bit integer, found 4294967296"},
      {replaced(good, "\"kind\":\"Synchronization\"", "\"kind\":\"Sleep\""),
       " /profile_layout/tiles/0/steps/0/kind: expected one of \"Exchange\", \"Compute\", \"Synchronization\", "
       "\"Idle\", found \"Sleep\""},
      {good + "{}", " the document: expected the end of the document, found more text"},
      {replaced(good, "\"graph\":", "\"graph\":[],\"graph\":"), " /graph: expected an object, found an array"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = tarn_capture::parse_capture_document(text, "c.json");
    EXPECT_FALSE(parsed) << message;
    if (parsed) continue;
    // The expected texts begin with a space because the document's name and a colon go in front,
    // as in "c.json: /graph: expected an object, found an array".
    EXPECT_EQ(parsed.error().message(), "c.json:" + message);
  }
}

}  // namespace
