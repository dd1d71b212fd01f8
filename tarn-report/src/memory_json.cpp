#include "tarn/report/memory_json.hpp"

#include "json_out.hpp"

namespace tarn_report {

tarn::Result<void> write_memory_json(const tarn_package::memory_profile::MemoryProfile& profile, std::ostream& out) {
  detail::JsonOut json(out);
  json.start_object();
  json.member("memory_base", profile.memory_base);
  json.member("memory_size", profile.memory_size);
  json.key("tiles");
  json.start_array();
  for (const auto& tile : profile.tiles) {
    json.start_object();
    json.member("logical_tile", tile.logical_tile);
    json.member("physical_tile", tile.physical_tile);
    json.key("regions");
    json.start_array();
    for (const auto& region : tile.regions) {
      json.start_object();
      json.member("address", region.address);
      json.member("size", region.size);
      json.member("category", region.category);
      json.member("name", region.name);
      json.key("tensor");
      if (region.tensor) {
        json.number(*region.tensor);
      } else {
        json.null();
      }
      json.member("live_from", region.live_from);
      json.member("live_until", region.live_until);
      json.end_object();
    }
    json.end_array();
    json.end_object();
    json.maybe_flush();
  }
  json.end_array();
  json.end_object();
  if (!json.finish())
    return tarn::fail(tarn::ErrorKind::Io, "could not write the memory profile: the output stream failed");
  return {};
}

}  // namespace tarn_report
