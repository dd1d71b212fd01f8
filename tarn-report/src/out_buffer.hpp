// A text buffer that hands its stream large pieces, so that the JSON trace
// of any size needs only that much memory.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace tarn_report::detail {

// Bytes gathered in memory and handed to the stream in pieces of about
// kFlushBytes.
class OutBuffer {
 public:
  static constexpr std::size_t kFlushBytes = 256 * 1024;

  explicit OutBuffer(std::ostream& out) : out_(out) { text.reserve(kFlushBytes + kFlushBytes / 4); }

  void maybe_flush() {
    if (text.size() >= kFlushBytes) flush();
  }
  // Writes out the rest; true when the stream took every byte.
  [[nodiscard]] bool finish() {
    flush();
    out_.flush();
    return static_cast<bool>(out_);
  }

  std::string text;

 private:
  void flush() {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }

  std::ostream& out_;
};

}  // namespace tarn_report::detail
