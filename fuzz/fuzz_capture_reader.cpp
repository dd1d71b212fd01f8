// The capture reader on any bytes: either an error (one line naming the
// place) or a document that writes back to text which reads as an equal
// document. Never a crash or a read outside the input. The card read is the
// one card_profile_of makes of the layout's records: the same texts, forms
// and patches, and the same steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_profile.hpp"

namespace {

bool same_tables(const tarn_runtime::LayoutCard& a, const tarn_runtime::LayoutCard& b) {
  if (!(a.layout == b.layout) || a.card.tile_count() != b.card.tile_count() ||
      a.card.text_count() != b.card.text_count() || a.card.form_count() != b.card.form_count() ||
      a.card.patch_count() != b.card.patch_count() || !std::ranges::equal(a.card.step_forms(), b.card.step_forms()) ||
      !std::ranges::equal(a.card.step_patches(), b.card.step_patches())) {
    return false;
  }
  for (std::uint32_t id = 0; id < a.card.text_count(); ++id) {
    if (a.card.text(id) != b.card.text(id)) return false;
  }
  for (std::size_t t = 0; t < a.card.tile_count(); ++t) {
    if (!(a.card.materialise(t) == b.card.materialise(t))) return false;
  }
  return true;
}

}  // namespace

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

  const auto& read = parsed->capture.profile;
  const auto records = tarn_runtime::materialise_layout(read);
  if (!same_tables(read, tarn_runtime::card_profile_of(records))) std::abort();
  return 0;
}
