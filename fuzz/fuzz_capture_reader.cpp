// The capture reader on any bytes: either an error (one line naming the
// place) or a document that writes back to text which reads as an equal
// document. Never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/capture/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarn_capture::parse_capture_document(text, "fuzz");
  if (!parsed) {
    const auto& message = parsed.error().message();
    if (!message.starts_with("fuzz: ") || message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto json = tarn_capture::capture_document_json(*parsed);
  if (!json) std::abort();  // whatever was read can be written
  const auto again = tarn_capture::parse_capture_document(*json, "again");
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
