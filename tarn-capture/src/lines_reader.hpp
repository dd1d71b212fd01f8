// Version 2 of the capture format: JSON Lines, read in batches of lines on
// several threads and merged in line order.
#pragma once

#include <cstdint>
#include <string_view>

#include "file_io.hpp"
#include "tarn/capture/capture.hpp"

namespace tarn_capture::detail {

// Where a capture's text comes from.
struct LinesText {
  const InputFile* file = nullptr;  // a plain file read by range, or
  InputFile* stream = nullptr;      // a compressed one read front to back, or
  std::string_view memory;          // a text in memory
  std::string_view prefix;          // bytes already read from `stream`, which come first
};

[[nodiscard]] tarn::Result<CaptureDocument> read_lines(const LinesText& text, std::string_view name,
                                                       const ReadOptions& options);

// The "version" that a capture's text starts with, after its "format",
// when the start has the form both versions write ({"format":"...",
// "version":N); nullopt otherwise.
[[nodiscard]] std::optional<std::uint64_t> leading_version(std::string_view start);

}  // namespace tarn_capture::detail
