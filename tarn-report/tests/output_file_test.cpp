/*
 * Writes through an output file object and reads the result from disk, for plain files and for
 * names ending in .gz. The order is open, write to the stream, then close, and the tests pin down
 * which step reports which failure: a bad path or missing gzip support at open, a failed write at
 * close. Builds without zlib run the same tests but expect gzip names to be refused.
 */
#include "tarn/report/output_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if TARN_REPORT_TESTS_HAVE_ZLIB
#include <zlib.h>
#endif

#include <string>

#include "tarn/report/testing/test_support.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_report::OutputFile;
using tarn_report::testing::TemporaryFolder;

// The tests build with or without zlib, as the library does.
constexpr bool kHaveZlib = TARN_REPORT_TESTS_HAVE_ZLIB != 0;

#if TARN_REPORT_TESTS_HAVE_ZLIB
// Reads until gzread gives 0 at the end or a negative number on an error, so a damaged file yields
// a shorter text that the caller's comparison catches. The check on the handle is an EXPECT
// because ASSERT macros need a function that returns void.
std::string gunzip(const std::filesystem::path& path) {
  const gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  std::string out;
  char buffer[4096];
  int read = 0;
  while ((read = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(read));
  gzclose(file);
  return out;
}
#endif

TEST(OutputFile, PlainAndGzipFilesHoldWhatWasWritten) {
  const TemporaryFolder folder;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";  // past every buffer
  // Failures inside the loop use EXPECT and continue, so a problem with the first name does not
  // hide the result for the second.
  for (const std::string name : {"plain.json", "packed.json.gz"}) {
    SCOPED_TRACE(name);
    auto file = OutputFile::open(folder.path() / name);
    if (!kHaveZlib && name.ends_with(".gz")) {
      EXPECT_THAT(file, tarn_testing::FailsWith("gzip output is not available in this build"));
      EXPECT_EQ(file.error().kind(), tarn::ErrorKind::Unavailable);
      continue;
    }
    EXPECT_THAT(file, tarn_testing::Succeeded());
    if (!file) continue;
    file->stream() << text;
    // The final path must not exist before close(), so a reader cannot meet a half-written file
    // under that name.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / name)) << "visible before it is closed";
    const auto closed = file->close();
    EXPECT_TRUE(closed.has_value());
    if (!closed) continue;
    // A second close is an error rather than a silent success.
    const auto again = file->close();
    EXPECT_FALSE(again.has_value());
    if (again) continue;
    EXPECT_EQ(again.error().message(),
              "could not write " + (folder.path() / name).string() + ": the file is already closed");
  }
  EXPECT_EQ(tarn_report::testing::read_file(folder.path() / "plain.json"), text);
  // The library and these tests must have been built with the same choice about zlib, or the
  // checks below would test the wrong case.
  ASSERT_EQ(tarn_report::gzip_available(), kHaveZlib);
#if TARN_REPORT_TESTS_HAVE_ZLIB
  const std::string packed = tarn_report::testing::read_file(folder.path() / "packed.json.gz");
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed.substr(0, 2), "\x1F\x8B");  // the gzip magic
  // The text is 208,890 bytes, so the packed file must stay under 52,222.
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(gunzip(folder.path() / "packed.json.gz"), text);
#endif
}

TEST(OutputFile, UnwritablePathsAreReported) {
  const TemporaryFolder folder;
  for (const std::string name : {"missing/trace.json", "missing/trace.json.gz"}) {
    if (!kHaveZlib && name.ends_with(".gz")) continue;  // refused whatever the path
    SCOPED_TRACE(name);
    // The folder "missing" does not exist, and open must fail instead of creating it; the
    // emptiness check at the end would notice a new folder too.
    const auto path = folder.path() / name;
    const auto file = OutputFile::open(path);
    EXPECT_FALSE(file.has_value());
    if (file) continue;
    EXPECT_EQ(file.error().message(), "could not create " + path.string() + ": No such file or directory");
    EXPECT_EQ(file.error().kind(), tarn::ErrorKind::Io);
  }
  // Nothing is left behind in a folder that was writable either.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// On Linux /dev/full opens normally but fails each write with "no space left". Stream output does
// not return an error by itself, so the failure has to surface when the file is closed.
TEST(OutputFile, AFullDeviceIsReportedAtClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto file = OutputFile::open("/dev/full");
  ASSERT_THAT(file, tarn_testing::Succeeded());
  file->stream() << std::string(200000, 'x');
  const auto closed = file->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "could not write /dev/full: No space left on device");
  EXPECT_EQ(closed.error().kind(), tarn::ErrorKind::Io);
}

}  // namespace
