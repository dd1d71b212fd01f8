// The one description of a capture's records: each record's fields by
// name, the names of enumerations and of tagged unions' variants, and the
// kinds of lines of a capture in lines. The reader and the writer both walk
// these tables, so a field is named in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarn/compiler/schedule.hpp"
#include "tarn/package/binding.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/executable_graph.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_capture::schema {

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  using Type = Member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// A record: an object whose keys are its fields' names, every one required.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};

// An enumeration: its value's name as a string, by the value.
template <class T>
struct Enumeration;

template <class T>
concept IsEnumeration = requires {
  Enumeration<T>::names;
};

// A tagged union: an object with one key, the variant's name, holding the
// variant's fields; names by the std::variant's alternatives.
template <class T>
struct Variant;

template <class T>
concept IsVariant = requires {
  Variant<T>::names;
};

// Identifiers written as the plain integer they wrap.
template <class T>
concept IsIdentifier = std::is_same_v<T, tarn_compiler::TensorId> || std::is_same_v<T, tarn_compiler::OpId>;

// A map from text to text, written as an object.
template <class T>
concept IsTextMap = std::is_same_v<T, std::map<std::string, std::string>>;

// A map from tile numbers to integers: an object whose keys are the numbers
// in decimal without leading zeros.
template <class T>
concept IsTileMap = std::is_same_v<T, std::map<std::uint16_t, std::uint32_t>>;

template <class T>
struct IsVectorOf : std::false_type {};
template <class T>
struct IsVectorOf<std::vector<T>> : std::true_type {
  using Element = T;
};

// ---- the graph ----

template <>
struct Record<tarn_compiler::Layout> {
  using T = tarn_compiler::Layout;
  static constexpr auto fields = std::tuple{field("tensor", &T::tensor), field("tiles", &T::tiles),
                                            field("sharding", &T::sharding), field("alignment", &T::alignment)};
};

template <>
struct Enumeration<tarn_compiler::Sharding> {
  static constexpr std::array<std::string_view, 4> names{"Replicated", "Rows", "Columns", "Heads"};
};

template <>
struct Record<tarn_compiler::Transfer> {
  using T = tarn_compiler::Transfer;
  static constexpr auto fields =
      std::tuple{field("source_tile", &T::source_tile), field("destination_tile", &T::destination_tile),
                 field("tensor", &T::tensor), field("bytes", &T::bytes)};
};

template <>
struct Record<tarn_compiler::SpecializationKey> {
  using T = tarn_compiler::SpecializationKey;
  static constexpr auto fields =
      std::tuple{field("operation", &T::operation), field("shape", &T::shape), field("worker_count", &T::worker_count),
                 field("role", &T::role), field("alignment", &T::alignment)};
};

template <>
struct Record<tarn_compiler::KernelCommand> {
  using T = tarn_compiler::KernelCommand;
  static constexpr auto fields = std::tuple{field("tile", &T::tile),
                                            field("output", &T::output),
                                            field("inputs", &T::inputs),
                                            field("arguments", &T::arguments),
                                            field("specialization", &T::specialization),
                                            field("metadata", &T::metadata)};
};

template <>
struct Record<tarn_compiler::ExchangePhase> {
  using T = tarn_compiler::ExchangePhase;
  static constexpr auto fields = std::tuple{field("transfers", &T::transfers)};
};

template <>
struct Record<tarn_compiler::ComputePhase> {
  using T = tarn_compiler::ComputePhase;
  static constexpr auto fields = std::tuple{field("op", &T::op), field("commands", &T::commands)};
};

template <>
struct Variant<tarn_compiler::Phase> {
  using Base = std::variant<tarn_compiler::ExchangePhase, tarn_compiler::ComputePhase>;
  static constexpr std::array<std::string_view, 2> names{"Exchange", "Compute"};
};

template <>
struct Record<tarn_compiler::HomeAllocation> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<tarn_compiler::ExchangeStagingAllocation> {
  using T = tarn_compiler::ExchangeStagingAllocation;
  static constexpr auto fields = std::tuple{field("phase", &T::phase)};
};

template <>
struct Variant<tarn_compiler::AllocationKind> {
  using Base = std::variant<tarn_compiler::HomeAllocation, tarn_compiler::ExchangeStagingAllocation>;
  static constexpr std::array<std::string_view, 2> names{"Home", "ExchangeStaging"};
};

template <>
struct Record<tarn_compiler::Allocation> {
  using T = tarn_compiler::Allocation;
  static constexpr auto fields =
      std::tuple{field("tensor", &T::tensor), field("tile", &T::tile),           field("address", &T::address),
                 field("size", &T::size),     field("live_from", &T::live_from), field("live_until", &T::live_until),
                 field("kind", &T::kind)};
};

template <>
struct Record<tarn_compiler::Schedule> {
  using T = tarn_compiler::Schedule;
  static constexpr auto fields =
      std::tuple{field("layouts", &T::layouts), field("phases", &T::phases), field("allocations", &T::allocations),
                 field("tile_count", &T::tile_count), field("peak_sram", &T::peak_sram)};
};

template <>
struct Record<tarn_runtime::InitialBuffer> {
  using T = tarn_runtime::InitialBuffer;
  static constexpr auto fields =
      std::tuple{field("tile", &T::tile), field("address", &T::address), field("words", &T::words)};
};

template <>
struct Record<tarn_package::RegionSlice> {
  using T = tarn_package::RegionSlice;
  static constexpr auto fields = std::tuple{field("tile", &T::tile), field("tile_address", &T::tile_address),
                                            field("file_offset", &T::file_offset), field("size", &T::size)};
};

template <>
struct Record<tarn_package::Binding> {
  using T = tarn_package::Binding;
  static constexpr auto fields = std::tuple{field("name", &T::name), field("dtype", &T::dtype),
                                            field("shape", &T::shape), field("slices", &T::slices)};
};

template <>
struct Record<tarn_runtime::ExecutableGraph> {
  using T = tarn_runtime::ExecutableGraph;
  static constexpr auto fields = std::tuple{
      field("schedule", &T::schedule), field("initial_buffers", &T::initial_buffers), field("outputs", &T::outputs),
      field("host_inputs", &T::host_inputs), field("host_outputs", &T::host_outputs)};
};

// ---- the profile layout's steps ----

template <>
struct Enumeration<tarn_package::ProfileStepKind> {
  static constexpr std::array<std::string_view, 4> names{"Exchange", "Compute", "Synchronization", "Idle"};
};

template <>
struct Record<tarn_package::ProfileMetadata> {
  using T = tarn_package::ProfileMetadata;
  static constexpr auto fields = std::tuple{field("name", &T::name), field("value", &T::value)};
};

// Steps are read into these records and written from the card's views of
// them (capture_writer.cpp), by the same names.
template <>
struct Record<tarn_package::ProfileStep> {
  using T = tarn_package::ProfileStep;
  static constexpr auto fields =
      std::tuple{field("local_index", &T::local_index), field("phase", &T::phase), field("epoch", &T::epoch),
                 field("operation", &T::operation),     field("kind", &T::kind),   field("kernel", &T::kernel),
                 field("metadata", &T::metadata)};
};

// A profiled tile as version 1 holds it: its steps inline.
template <>
struct Record<tarn_runtime::ProfileTileLayout> {
  using T = tarn_runtime::ProfileTileLayout;
  static constexpr auto fields =
      std::tuple{field("physical_tile", &T::physical_tile), field("file_offset", &T::file_offset),
                 field("steps", &T::steps), field("boundary_samples", &T::boundary_samples)};
};

// ---- the document and the lines ----

struct HostResult {
  std::string path;
  std::uint64_t size{};
};
template <>
struct Record<HostResult> {
  using T = HostResult;
  static constexpr auto fields = std::tuple{field("path", &T::path), field("size", &T::size)};
};

inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kVersionKey = "version";

// Version 1: one document. Its "format" and "version" lead, then these
// keys in any order.
inline constexpr std::array<std::string_view, 6> kDocumentKeys{"format",      "version", "clock_hz",
                                                               "host_result", "graph",   "profile_layout"};
inline constexpr std::array<std::string_view, 2> kLayoutKeys{"output_offset", "tiles"};

// Version 2, in lines. The head (the first line) is this record, "format"
// and "version" leading; then come the lines its counts announce, in this
// order, each an object with one key, the line's kind: a record per line
// for each list of the graph, then each profiled tile's line followed by
// its steps in lines of at most kStepsPerLine (a tile of no steps has none).
struct HeadSchedule {
  std::uint16_t tile_count{};
  std::map<std::uint16_t, std::uint32_t> peak_sram;
};
template <>
struct Record<HeadSchedule> {
  using T = HeadSchedule;
  static constexpr auto fields = std::tuple{field("tile_count", &T::tile_count), field("peak_sram", &T::peak_sram)};
};

struct HeadLayout {
  std::size_t output_offset{};
  std::size_t step_count{};  // of every tile together
};
template <>
struct Record<HeadLayout> {
  static constexpr auto fields =
      std::tuple{field("output_offset", &HeadLayout::output_offset), field("step_count", &HeadLayout::step_count)};
};

// The kinds of lines after the head, in the order they come.
enum class Line : std::uint8_t {
  Layout,
  Phase,
  Allocation,
  InitialBuffer,
  Output,
  HostInput,
  HostOutput,
  Tile,
  Steps,
  Head,  // only first
};
inline constexpr std::size_t kCountedLines = 8;  // Layout .. Tile: the head counts them
inline constexpr std::array<std::string_view, 10> kLineNames{
    "layout", "phase", "allocation", "initial_buffer", "output", "host_input", "host_output", "tile", "steps", "head"};

struct LineCounts {
  std::size_t layouts{};
  std::size_t phases{};
  std::size_t allocations{};
  std::size_t initial_buffers{};
  std::size_t outputs{};
  std::size_t host_inputs{};
  std::size_t host_outputs{};
  std::size_t tiles{};
  [[nodiscard]] std::size_t of(Line line) const {
    switch (line) {
      case Line::Layout:
        return layouts;
      case Line::Phase:
        return phases;
      case Line::Allocation:
        return allocations;
      case Line::InitialBuffer:
        return initial_buffers;
      case Line::Output:
        return outputs;
      case Line::HostInput:
        return host_inputs;
      case Line::HostOutput:
        return host_outputs;
      case Line::Tile:
        return tiles;
      case Line::Steps:
      case Line::Head:
        break;
    }
    return 0;
  }
};
template <>
struct Record<LineCounts> {
  using T = LineCounts;
  static constexpr auto fields =
      std::tuple{field("layouts", &T::layouts),           field("phases", &T::phases),
                 field("allocations", &T::allocations),   field("initial_buffers", &T::initial_buffers),
                 field("outputs", &T::outputs),           field("host_inputs", &T::host_inputs),
                 field("host_outputs", &T::host_outputs), field("tiles", &T::tiles)};
};

struct Head {
  std::string format;
  std::uint64_t version{};
  std::uint64_t clock_hz{};
  HostResult host_result;
  HeadSchedule schedule;
  HeadLayout profile_layout;
  LineCounts lines;
};
template <>
struct Record<Head> {
  using T = Head;
  static constexpr auto fields =
      std::tuple{field("format", &T::format),     field("version", &T::version),
                 field("clock_hz", &T::clock_hz), field("host_result", &T::host_result),
                 field("schedule", &T::schedule), field("profile_layout", &T::profile_layout),
                 field("lines", &T::lines)};
};

// A profiled tile's line: where its counters lie and how many steps follow.
struct TileLine {
  std::uint32_t physical_tile{};
  std::size_t file_offset{};
  bool boundary_samples{};
  std::size_t step_count{};
};
template <>
struct Record<TileLine> {
  using T = TileLine;
  static constexpr auto fields =
      std::tuple{field("physical_tile", &T::physical_tile), field("file_offset", &T::file_offset),
                 field("boundary_samples", &T::boundary_samples), field("step_count", &T::step_count)};
};

// Steps per "steps" line as written: a tile of 10^5 steps stays in lines
// of a few hundred kilobytes, which bounds the reader's batches.
inline constexpr std::size_t kStepsPerLine = 256;

// The names of a record's fields, in order.
template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}

}  // namespace tarn_capture::schema
