// A failed command leaves its output folder as it found it: FolderContents
// takes back the files written since (new ones, half-written ones under a
// temporary name, and those renamed over an older file) and the folders
// made for them, and keeps everything that was there.
#include "folder_contents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarn/report/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tarn_cli::FolderContents;
using tarn_report::testing::names_in;
using tarn_report::testing::read_file;
using tarn_report::testing::TemporaryFolder;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file replaced as the commands replace files: written under another
// name and renamed over it.
void replace(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".partial";
  write(temporary, text);
  fs::rename(temporary, path);
}

TEST(FolderContents, AFolderThatWasThereKeepsWhatItHeld) {
  const TemporaryFolder dir;
  const fs::path out = dir.path() / "reports";
  fs::create_directory(out);
  write(out / "kept.txt", "old");
  write(out / "replaced.txt", "old");
  fs::create_directory(out / "older");
  fs::create_symlink("/dev/null", out / "link");
  const auto before_names = names_in(out);

  const FolderContents before(out);
  write(out / "finished.csv", "new");         // a file the command finished
  write(out / "trace.json.tmp-1", "half");    // one it was still writing
  replace(out / "replaced.txt", "new");       // one renamed over an older one
  fs::create_directory(out / "made-inside");  // no regular file: left alone
  before.restore();

  // The older file a rename replaced is gone already: what took its place
  // is the command's, and goes too.
  std::vector<std::string> expected = before_names;
  std::erase(expected, "replaced.txt");
  expected.push_back("made-inside");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(out), expected);
  EXPECT_EQ(read_file(out / "kept.txt"), "old");
  EXPECT_TRUE(fs::is_symlink(out / "link"));
  EXPECT_TRUE(fs::is_directory(out / "older"));
}

TEST(FolderContents, FoldersItMadeAreTakenBackToTheFirstMissing) {
  const TemporaryFolder dir;
  const fs::path out = dir.path() / "a" / "b" / "run";
  const FolderContents before(out);
  fs::create_directories(out);
  write(out / "capture.jsonl", "{}");
  write(out / "host-result.bin.tmp", "half");
  before.restore();
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir.path()));

  // Made below a folder that was there: that one stays.
  fs::create_directory(dir.path() / "a");
  const FolderContents below(out);
  fs::create_directories(out);
  write(out / "capture.jsonl", "{}");
  below.restore();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
  EXPECT_TRUE(names_in(dir.path() / "a").empty());
}

TEST(FolderContents, AMadeFolderThatHoldsMoreThanFilesStays) {
  // Only regular files are taken back, so a folder with anything else left
  // in it is not empty, and stays with the folders above it.
  const TemporaryFolder dir;
  const fs::path out = dir.path() / "a" / "run";
  const FolderContents before(out);
  fs::create_directories(out / "inner");
  write(out / "capture.jsonl", "{}");
  before.restore();
  EXPECT_EQ(names_in(out), std::vector<std::string>{"inner"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "a"));
}

TEST(FolderContents, NothingWrittenNothingTaken) {
  const TemporaryFolder dir;
  write(dir.path() / "kept.txt", "old");
  const FolderContents before(dir.path());
  before.restore();
  before.restore();  // twice: still nothing
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(read_file(dir.path() / "kept.txt"), "old");
}

}  // namespace
