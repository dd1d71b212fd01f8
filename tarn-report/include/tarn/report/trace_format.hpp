// The trace's formats by name: the one table of the names a trace format is
// given by ("json", "json.gz", "pftrace", "pftrace.gz"), the writer's format
// each stands for and the file it is written to, and what "auto" picks.
//
//   const auto* named = tarn_report::find_trace_format("pftrace.gz");
//   // named->format == TraceFormat::Binary, named->file_name == "trace.pftrace.gz"
//   const auto& chosen = tarn_report::auto_trace_format(samples);  // "json" or "pftrace"
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarn_report {

enum class TraceFormat { Json, Binary };

struct TraceFormatName {
  std::string_view name;       // "json", "json.gz", "pftrace", "pftrace.gz"
  TraceFormat format{};        // what the writer writes
  bool gzip{};                 // the file is gzip-compressed as a whole
  std::string_view file_name;  // "trace." and the name
};

inline constexpr std::array<TraceFormatName, 4> kTraceFormatNames = {{
    {.name = "json", .format = TraceFormat::Json, .gzip = false, .file_name = "trace.json"},
    {.name = "json.gz", .format = TraceFormat::Json, .gzip = true, .file_name = "trace.json.gz"},
    {.name = "pftrace", .format = TraceFormat::Binary, .gzip = false, .file_name = "trace.pftrace"},
    {.name = "pftrace.gz", .format = TraceFormat::Binary, .gzip = true, .file_name = "trace.pftrace.gz"},
}};

// "auto" takes "json" for a profile of at most kBinaryTraceAbove samples
// and "pftrace" beyond: the binary trace is about a tenth of the JSON's
// size and several times faster to write, which matters for a whole card.
inline constexpr std::string_view kAutoTraceFormat = "auto";
inline constexpr std::size_t kBinaryTraceAbove = 100'000;

// The entry of kTraceFormatNames named `name`; null for any other name
// ("auto" included).
[[nodiscard]] const TraceFormatName* find_trace_format(std::string_view name) noexcept;

// What "auto" picks for a profile of `samples` samples.
[[nodiscard]] const TraceFormatName& auto_trace_format(std::size_t samples) noexcept;

// The format of the entry whose name ends the file name after a '.'
// (Binary for "x.pftrace" or "x.pftrace.gz"), else Json.
[[nodiscard]] TraceFormat trace_format_for(const std::filesystem::path& path);

}  // namespace tarn_report
