// Test support of the capture tests: a temporary folder, the capture of
// every variant, a small document to break in one place per case with the
// faults the reader names, generated layouts, and the text RecordWriter
// makes of a record, which the faster writers are held against.
//
//   const TempDir dir;
//   const Capture capture = capture_of(varied_layout(19));
//   ASSERT_TRUE(tarn_capture::write_capture(dir.path() / "c.jsonl", capture));
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "record_writer.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_capture::tests {

inline constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A folder of its own under the system's temporary folder, removed with
// everything in it when the test is done.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("tarn-capture-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// `text` as the whole of the file at `path`.
void write_text(const std::filesystem::path& path, std::string_view text);

// Step `index` of `kind`: an operation and metadata that need escaping, a
// name given twice, and a NUL inside a value.
tarn_package::ProfileStep step(std::uint32_t index, tarn_package::ProfileStepKind kind);

// Every variant of every tagged union and enumeration, the largest value of
// every integer field, and texts that need escaping.
tarn_capture::Capture every_variant();

// A small valid capture to break in one place per case: the head, a phase,
// an allocation, a tile and its steps' line.
std::string small_document();

// `text` with the first `from` replaced by `to`; a `from` not found fails
// the test.
std::string replaced(std::string text, std::string_view from, std::string_view to);

// Line n (from 1) of `text`, with its "\n".
std::string line_of(const std::string& text, std::size_t n);

struct MalformedCase {
  std::string text;
  std::string message;  // after the file's name and ":"
};

// One fault per capture, each in a different place of small_document().
std::vector<MalformedCase> malformed_documents();

// Tiles whose step lists grow and shrink (one reused tile is read over the
// last), more tiles than one chunk of the card, and metadata values that the
// card holds as numbers beside ones just past its 32-bit rule.
tarn_runtime::ProfileLayout varied_layout(std::size_t tiles);

// every_variant() with the card and layout of `layout`.
tarn_capture::Capture capture_of(const tarn_runtime::ProfileLayout& layout);

// The text RecordWriter writes of `record`.
template <class T>
std::string generic_text(const T& record) {
  tarn_capture::detail::RecordWriter out({});
  out.write(record);
  return out.text();
}

}  // namespace tarn_capture::tests
