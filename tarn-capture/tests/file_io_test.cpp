// The capture's input files: a file cut short while it is read.
#include "file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capture_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn_capture::tests;

// A plain file is read in ranges at offsets; one cut short while it is read
// gives an error, never a signal as a mapped file would.
TEST(Capture, AFileThatShrinksWhileReadIsAnError) {
  const TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  write_text(path, std::string(10000, 'x'));
  auto file = tarn_capture::detail::InputFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  fs::resize_file(path, 100);
  std::string bytes(200, '\0');
  const auto read = file->read_at(0, bytes.data(), bytes.size());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), tarn::ErrorKind::Io);
  EXPECT_EQ(
      read.error().message(),
      path.string() + ": expected 10000 bytes, found the end of the file at byte 100: it was cut short while read");
}

}  // namespace
