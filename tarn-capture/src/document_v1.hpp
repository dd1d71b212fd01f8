// Version 1 of the capture format: one JSON document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "record_reader.hpp"
#include "tarn/capture/capture.hpp"

namespace tarn_capture::detail {

inline constexpr std::uint64_t kFormatVersion1 = 1;

// Parses a version 1 document held in `data` (at least `capacity` bytes
// readable, `size` of them the text, the rest simdjson's padding).
[[nodiscard]] tarn::Result<CaptureDocument> parse_document_v1(const char* data, std::size_t size, std::size_t capacity,
                                                              std::string_view name);

// Checks shared by both versions' heads, failing through `in`. Of the
// head's fields in order (`position` counts them), "format" and "version"
// must lead, with this format's name and `version`: true for those two,
// which it reads.
bool leading_field(RecordReader& in, std::size_t& position, std::size_t k, std::string_view key, od::value value,
                   std::uint64_t version);
void check_host_result_path(RecordReader& in, std::string_view path);

}  // namespace tarn_capture::detail
