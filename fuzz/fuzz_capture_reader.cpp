// The capture reader on any bytes, either version: an error (one line
// naming the file, and for lines the line) or a capture that writes back to
// text which reads as an equal capture. The text is read once whole on one
// thread and once cut into small batches on three, and once more with
// every line through the record reader (none read in the writer's own form
// from its bytes): all must agree, capture for capture or message for
// message. Never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarn_capture::parse_capture_document(text, "fuzz", {.threads = 1});
  const auto batched = tarn_capture::parse_capture_document(text, "fuzz", {.threads = 3, .batch_bytes = 4096});
  const auto general = tarn_capture::parse_capture_document(text, "fuzz", {.threads = 1, .written_form = false});
  if (parsed.has_value() != batched.has_value() || parsed.has_value() != general.has_value()) std::abort();
  if (!parsed) {
    const auto& message = parsed.error().message();
    if (!message.starts_with("fuzz:") || message.find('\n') != std::string::npos) std::abort();
    for (const auto* other : {&batched, &general}) {
      if (message != other->error().message() || parsed.error().kind() != other->error().kind()) std::abort();
    }
    return 0;
  }
  if (!(*parsed == *batched) || !(*parsed == *general)) std::abort();
  const auto json = tarn_capture::capture_document_json(*parsed);
  if (!json) std::abort();  // whatever was read can be written
  const auto again = tarn_capture::parse_capture_document(*json, "again");
  if (!again || !(*again == *parsed)) std::abort();

  // The card read is the one card_profile_of makes of its layout's records.
  const auto& read = parsed->capture.profile;
  if (!(tarn_runtime::card_profile_of(tarn_runtime::materialise_layout(read)) == read)) std::abort();
  return 0;
}
