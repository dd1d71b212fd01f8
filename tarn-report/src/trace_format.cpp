#include "tarn/report/trace_format.hpp"

#include <string>

namespace tarn_report {

const TraceFormatName* find_trace_format(std::string_view name) noexcept {
  for (const auto& named : kTraceFormatNames) {
    if (named.name == name) return &named;
  }
  return nullptr;
}

const TraceFormatName& auto_trace_format(std::size_t samples) noexcept {
  return *find_trace_format(samples > kBinaryTraceAbove ? "pftrace" : "json");
}

TraceFormat trace_format_for(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  for (const auto& named : kTraceFormatNames) {
    const std::size_t size = named.name.size();
    if (file.size() > size && file.ends_with(named.name) && file[file.size() - size - 1] == '.') return named.format;
  }
  return TraceFormat::Json;
}

}  // namespace tarn_report
