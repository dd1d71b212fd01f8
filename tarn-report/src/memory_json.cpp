#include "tarn/report/memory_json.hpp"

#include "tarn/io/json_writer.hpp"

namespace tarn_report {
namespace {

// Texts from the records are made valid UTF-8 rather than refused; control
// characters take JSON's short escapes where it has them.
constexpr tarn_io::JsonWriterOptions kMemoryJson{
    .escapes = tarn_io::JsonEscapes::Short, .invalid_utf8 = tarn_io::InvalidUtf8::Replace, .piece_bytes = 64 * 1024};

// Keys are this file's own literals, and texts are replaced rather than
// refused: neither can fail.
void key(tarn_io::JsonWriter& json, std::string_view name) { static_cast<void>(json.key(name)); }

void member(tarn_io::JsonWriter& json, std::string_view name, std::string_view text) {
  key(json, name);
  static_cast<void>(json.string(text));
}

void member(tarn_io::JsonWriter& json, std::string_view name, std::uint64_t value) {
  key(json, name);
  json.number(value);
}

}  // namespace

tarn::Result<void> write_memory_json(const tarn_package::memory_profile::MemoryProfile& profile, std::ostream& out) {
  tarn_io::JsonWriter json(out, kMemoryJson);
  json.start_object();
  member(json, "memory_base", profile.memory_base);
  member(json, "memory_size", profile.memory_size);
  key(json, "tiles");
  json.start_array();
  for (const auto& tile : profile.tiles) {
    json.start_object();
    member(json, "logical_tile", tile.logical_tile);
    member(json, "physical_tile", tile.physical_tile);
    key(json, "regions");
    json.start_array();
    for (const auto& region : tile.regions) {
      json.start_object();
      member(json, "address", region.address);
      member(json, "size", region.size);
      member(json, "category", region.category);
      member(json, "name", region.name);
      key(json, "tensor");
      if (region.tensor) {
        json.number(*region.tensor);
      } else {
        json.null();
      }
      member(json, "live_from", region.live_from);
      member(json, "live_until", region.live_until);
      json.end_object();
    }
    json.end_array();
    json.end_object();
    static_cast<void>(json.maybe_flush());  // a failed stream shows at finish()
  }
  json.end_array();
  json.end_object();
  if (!json.finish())
    return tarn::fail(tarn::ErrorKind::Io, "could not write the memory profile: the output stream failed");
  return {};
}

}  // namespace tarn_report
