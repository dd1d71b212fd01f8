// The binary trace decoded by protoc against the project's .proto, its
// compressed packets inflated with zlib as a reader inflates them, and
// compared, track by track and slice by slice, with the JSON trace of the
// same card.
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "perfetto_trace_subset.pb.h"
#include "report_card.hpp"
#include "report_fixtures.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_value.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using tarn_package::ProfileReport;
using tarn_package::ProfileStepKind;
using tarn_report::testing::sample;
using tarn_report::testing::tile;
namespace pb = perfetto::protos;

// `protoc --decode` with the file as its input and the text as its output.
std::string protoc_decode(const std::filesystem::path& input, const std::filesystem::path& output) {
  const std::filesystem::path proto(TARN_TRACE_PROTO);
  const std::vector<std::string> arguments = {TARN_PROTOC, "--proto_path=" + proto.parent_path().string(),
                                              "--decode=perfetto.protos.Trace", proto.filename().string()};
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "could not start protoc";
  int status = 0;
  if (spawned == 0) waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "protoc could not decode the trace";
  return tarn_report::testing::read_file(output);
}

struct Slice {
  std::string name;
  std::string category;
  std::uint64_t begin_ns{};
  std::uint64_t end_ns{};
  std::vector<std::pair<std::string, std::string>> arguments;  // values as text
  std::string forms;                                           // per argument: 'u' uint, 'i' int, 's' string
  friend bool operator==(const Slice&, const Slice&) = default;
};
struct Track {
  std::string name;
  std::int64_t rank{};
  std::vector<Slice> slices;
  friend bool operator==(const Track&, const Track&) = default;
};
struct Resolved {
  std::vector<Track> tracks;
  std::map<std::string, std::string> facts;  // the root track's "trace facts"
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// A zlib stream inflated whole.
std::string inflate_zlib(const std::string& deflated) {
  z_stream stream{};
  EXPECT_EQ(inflateInit(&stream), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  std::string inflated;
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t done = inflated.size();
    inflated.resize(done + 64 * 1024);
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data() + done);
    stream.avail_out = 64 * 1024;
    status = inflate(&stream, Z_NO_FLUSH);
    inflated.resize(inflated.size() - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "a compressed packet is not one whole zlib stream";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after a compressed packet's zlib stream";
  inflateEnd(&stream);
  return inflated;
}

// What a binary trace file holds, decoded by protoc.
struct Decoded {
  pb::Trace trace;                 // the compressed packets' packets in their place
  std::size_t compressed = 0;      // compressed packets in the file
  std::size_t largest_packet = 0;  // the file's largest packet, with its tag and size
};

// Decodes the file, then the packets its compressed packets hold: each one
// inflated, all of them together with the file's other packets in file
// order, decoded again.
Decoded decode_binary_trace(const std::filesystem::path& file, const std::filesystem::path& folder) {
  Decoded decoded;
  pb::Trace outer;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(protoc_decode(file, folder / "outer.txt"), &outer));
  std::string expanded;
  for (const auto& packet : outer.packet()) {
    const std::size_t size = packet.ByteSizeLong();
    decoded.largest_packet =
        std::max(decoded.largest_packet, 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size);
    if (packet.has_compressed_packets()) {
      ++decoded.compressed;
      expanded += inflate_zlib(packet.compressed_packets());
    } else {
      pb::Trace one;
      *one.add_packet() = packet;
      expanded += one.SerializeAsString();
    }
  }
  if (decoded.compressed == 0) {
    decoded.trace = std::move(outer);
    return decoded;
  }
  const auto inner = folder / "inner.pftrace";
  std::ofstream(inner, std::ios::binary) << expanded;
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(protoc_decode(inner, folder / "inner.txt"), &decoded.trace));
  return decoded;
}

// An annotation's value as the text a viewer shows, and its form.
std::pair<std::string, char> annotation_value(const pb::DebugAnnotation& annotation) {
  if (annotation.has_string_value()) return {annotation.string_value(), 's'};
  if (annotation.has_int_value()) return {std::to_string(annotation.int_value()), 'i'};
  EXPECT_TRUE(annotation.has_uint_value());
  return {std::to_string(annotation.uint_value()), 'u'};
}

// The decoded packets resolved as a viewer resolves them: interned names
// per sequence, the sequence's default track and clock (a sequence clock
// counts from its snapshot, each timestamp a step forward), BEGIN and END
// paired.
Resolved resolve(const pb::Trace& trace) {
  constexpr std::uint32_t kTraceClock = 6;  // BOOTTIME
  std::map<std::uint64_t, Track> tracks;
  Resolved resolved;
  struct Interned {
    std::map<std::uint64_t, std::string> categories, names, annotation_names;
    std::uint64_t track{};
    std::uint32_t clock = kTraceClock;
    std::optional<std::uint64_t> clock_time;  // the incremental clock's time so far
    bool valid = false;
  };
  std::map<std::uint32_t, Interned> sequences;
  for (const auto& packet : trace.packet()) {
    auto& state = sequences[packet.trusted_packet_sequence_id()];
    if (packet.sequence_flags() & pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED) state = Interned{.valid = true};
    if (packet.sequence_flags() & pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE) {
      EXPECT_TRUE(state.valid) << "a packet needs state its sequence never set up";
    }
    if (packet.has_trace_packet_defaults()) {
      state.track = packet.trace_packet_defaults().track_event_defaults().track_uuid();
      state.clock = packet.trace_packet_defaults().timestamp_clock_id();
    }
    if (packet.has_clock_snapshot()) {
      // The sequence clock starts where the trace clock is 0.
      const auto& clocks = packet.clock_snapshot().clocks();
      EXPECT_EQ(clocks.size(), 2);
      EXPECT_EQ(clocks[0].clock_id(), kTraceClock);
      EXPECT_EQ(clocks[1].clock_id(), 64u);
      EXPECT_TRUE(clocks[1].is_incremental());
      EXPECT_EQ(clocks[1].timestamp(), clocks[0].timestamp());
      state.clock_time = clocks[1].timestamp();
      continue;
    }
    std::uint64_t time = packet.timestamp();
    if (packet.has_timestamp() && state.clock == 64) {
      EXPECT_TRUE(state.clock_time.has_value()) << "a time on a clock with no snapshot";
      time = state.clock_time.value_or(0) + packet.timestamp();
      state.clock_time = time;
    } else if (packet.has_timestamp()) {
      EXPECT_EQ(state.clock, kTraceClock);
    }
    const auto& interned = packet.interned_data();
    for (const auto& entry : interned.event_categories()) state.categories[entry.iid()] = entry.name();
    for (const auto& entry : interned.event_names()) state.names[entry.iid()] = entry.name();
    for (const auto& entry : interned.debug_annotation_names()) state.annotation_names[entry.iid()] = entry.name();
    if (packet.has_track_descriptor()) {
      const auto& descriptor = packet.track_descriptor();
      if (descriptor.uuid() == 1) {
        EXPECT_EQ(descriptor.name(), "tarn profile");
        EXPECT_EQ(descriptor.child_ordering(), pb::TrackDescriptor::EXPLICIT);
        continue;
      }
      EXPECT_EQ(descriptor.parent_uuid(), 1u);
      EXPECT_EQ(descriptor.sibling_merge_behavior(), pb::TrackDescriptor::SIBLING_MERGE_BEHAVIOR_NONE);
      tracks[descriptor.uuid()].name = descriptor.name();
      tracks[descriptor.uuid()].rank = descriptor.sibling_order_rank();
    }
    if (!packet.has_track_event()) continue;
    const auto& event = packet.track_event();
    if (event.type() == pb::TrackEvent::TYPE_INSTANT) {
      EXPECT_EQ(event.track_uuid(), 1u);
      EXPECT_EQ(state.names.at(event.name_iid()), "trace facts");
      EXPECT_TRUE(resolved.facts.empty()) << "facts given twice";
      for (const auto& annotation : event.debug_annotations()) {
        resolved.facts[state.annotation_names.at(annotation.name_iid())] = annotation_value(annotation).first;
      }
      continue;
    }
    auto& track = tracks.at(event.has_track_uuid() ? event.track_uuid() : state.track);
    if (event.type() == pb::TrackEvent::TYPE_SLICE_END) {
      EXPECT_FALSE(track.slices.empty());
      track.slices.back().end_ns = time;
      continue;
    }
    EXPECT_EQ(event.type(), pb::TrackEvent::TYPE_SLICE_BEGIN);
    Slice slice{.name = state.names.at(event.name_iid()),
                .category = state.categories.at(event.category_iids(0)),
                .begin_ns = time};
    for (const auto& annotation : event.debug_annotations()) {
      auto [value, form] = annotation_value(annotation);
      slice.arguments.emplace_back(state.annotation_names.at(annotation.name_iid()), std::move(value));
      slice.forms.push_back(form);
    }
    track.slices.push_back(std::move(slice));
  }
  for (auto& [uuid, track] : tracks) resolved.tracks.push_back(std::move(track));
  return resolved;
}

std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Writes the JSON trace of `report` (read from its card) and the binary one
// in both forms (the compressed one on every hardware thread, the other on
// one), checks that they all say the same and returns the binary one
// resolved.
Resolved expect_same_traces(const ProfileReport& report) {
  const tarn_report::testing::TemporaryFolder folder;
  const auto card = tarn_report::testing::report_card(report);
  std::ostringstream json_text;
  auto json_source = card.source();
  const auto json_summary = tarn_report::write_trace(json_source, json_text);
  EXPECT_TRUE(json_summary.has_value());
  if (!json_summary) return {};
  std::vector<Resolved> forms;
  for (const bool compress : {true, false}) {
    const auto path = folder.path() / (compress ? "compressed.pftrace" : "plain.pftrace");
    tarn::Result<tarn_report::TraceSummary> binary_summary;
    {
      std::ofstream file(path, std::ios::binary);
      auto source = card.source();
      binary_summary = tarn_report::write_trace(source, file, tarn_report::trace_format_for(path),
                                                {.compress = compress, .threads = compress ? 0u : 1u});
    }
    EXPECT_TRUE(binary_summary.has_value());
    if (!binary_summary) return {};
    EXPECT_EQ(*binary_summary, *json_summary);
    const Decoded decoded = decode_binary_trace(path, folder.path());
    EXPECT_EQ(decoded.compressed > 0, compress && json_summary->slices > 0);
    EXPECT_LT(decoded.largest_packet, 512u * 1000u);
    forms.push_back(resolve(decoded.trace));
  }
  EXPECT_TRUE(forms[0] == forms[1]) << "the compressed and the plain trace differ";
  auto resolved = std::move(forms[0]);
  const auto& tracks = resolved.tracks;
  const json document = json::parse(json_text.str());

  // The facts that the JSON trace keeps in "otherData", times in ns.
  const auto& other = document.at("otherData");
  const std::map<std::string, std::string> facts = {{"clock_hz", as_text(other.at("clock_hz"))},
                                                    {"time_unit", "ns"},
                                                    {"tracks", as_text(other.at("tracks"))},
                                                    {"slices", as_text(other.at("slices"))},
                                                    {"unplaced_samples", as_text(other.at("unplaced_samples"))}};
  EXPECT_EQ(resolved.facts, facts);

  std::map<std::int64_t, std::string> json_names;
  std::map<std::int64_t, std::vector<json>> json_slices;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") == "M" && event.at("name") == "thread_name")
      json_names[event.at("tid")] = event.at("args").at("name");
    if (event.at("ph") == "X") json_slices[event.at("tid")].push_back(event);
  }
  EXPECT_EQ(tracks.size(), json_names.size());
  if (tracks.size() != json_names.size()) return resolved;
  const double tick_us = std::ldexp(1.0, -static_cast<int>(tarn_report::time_base(report.clock_hz)->fraction_bits));
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const auto tid = static_cast<std::int64_t>(t + 1);
    const auto& track = tracks[t];
    EXPECT_EQ(track.name, json_names[tid]);
    EXPECT_EQ(track.rank, static_cast<std::int64_t>(t));
    const auto& expected = json_slices[tid];
    EXPECT_EQ(track.slices.size(), expected.size()) << track.name;
    if (track.slices.size() != expected.size()) continue;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& slice = track.slices[i];
      const auto& want = expected[i];
      const auto where = ::testing::Message() << track.name << " slice " << i;
      EXPECT_EQ(slice.name, want.at("name")) << where;
      EXPECT_EQ(slice.category, want.at("cat")) << where;
      // Both are the same cycle rounded down: to 1 ns and to one tick.
      const double ts = want.at("ts").get<double>();
      const double end = ts + want.at("dur").get<double>();
      EXPECT_NEAR(static_cast<double>(slice.begin_ns) / 1000, ts, 0.001 + tick_us) << where;
      EXPECT_NEAR(static_cast<double>(slice.end_ns) / 1000, end, 0.001 + tick_us) << where;
      if (i > 0) {
        EXPECT_LE(track.slices[i - 1].end_ns, slice.begin_ns) << where;
        if (track.slices[i - 1].arguments[5].second == slice.arguments[4].second) {
          EXPECT_EQ(track.slices[i - 1].end_ns, slice.begin_ns) << where;  // touching slices share one time
        }
      }
      std::vector<std::pair<std::string, std::string>> arguments;
      for (const char* name : {"kernel", "local_index", "phase", "epoch", "start_cycle", "end_cycle"}) {
        arguments.emplace_back(name, as_text(want.at("args").at(name)));
      }
      for (const auto& entry : want.at("args").at("metadata")) {
        arguments.emplace_back("metadata." + entry[0].get<std::string>(), entry[1].get<std::string>());
      }
      EXPECT_EQ(slice.arguments, arguments) << where;
    }
  }
  return resolved;
}

TEST(BinaryTrace, SaysWhatTheJsonTraceSays) {
  ProfileReport report{.clock_hz = 1'330'000'000};
  report.tiles = {
      // Wraps inside a sample and between two, and a counter that runs
      // backwards once (left unplaced).
      tile(66, {sample("a", 0xFFFFFFE0u, 0xFFFFFFF0u, ProfileStepKind::Exchange, "", {{"send_0", "tensor=1"}}),
                sample("b", 0xFFFFFFF0u, 0x2u), sample("c", 0x2u, 0x2u, ProfileStepKind::Idle),
                sample("back", 0x1u, 0x20u), sample("d", 0x9u, 0x1000u, ProfileStepKind::Synchronization)}),
      tile(2, {sample("layer 3 GEMM", 100, 5000, ProfileStepKind::Compute, "gemm_f32_accumulate",
                      {{"shape", "64x64"}, {"layer", "3"}, {"shape", "again"}})}),
      // Texts of every length the writer copies and checks in its own way,
      // with bad bytes first, inside and last, and a valid non-ASCII one.
      tile(2, {sample("caf\xC3\xA9 \"q\" \xFF bad", 7, 9, ProfileStepKind::Compute, "k\xC0",
                      {{"n\xFF", "v\xFF"},
                       {"mid", "abc\xFFxyz"},
                       {"first",
                        "\xFF"
                        "bcdefgh"},
                       {"euro", "0123456789abcdef\xE2\x82\xAC tail"},
                       {"cut", std::string(40, 'x') + "\xC3"}})}),
      tile(1409, {}),
  };
  report.tiles[1].samples[0].step.phase = 7;
  report.tiles[1].samples[0].step.epoch = 2;
  expect_same_traces(report);
}

TEST(BinaryTrace, SameAtClocksThatDoAndDoNotDivideANanosecond) {
  for (const std::uint64_t clock : {1'000'000'000ull, 700'000'000ull, 2'400'000'000ull}) {
    ProfileReport report{.clock_hz = clock};
    std::vector<tarn_package::CycleSample> samples;
    std::uint32_t cycle = 0xFFFFF000u;
    for (std::uint32_t n = 0; n < 50; ++n) {
      samples.push_back(sample("step " + std::to_string(n % 3), cycle, cycle + 1 + n * 37));
      cycle += 1 + n * 37;
    }
    report.tiles = {tile(5, samples)};
    SCOPED_TRACE(clock);
    expect_same_traces(report);
  }
}

// Metadata values that are canonical decimal integers within 64 bits become
// numbers, which a viewer shows as the same text; anything else stays text.
TEST(BinaryTrace, IntegerValuesBecomeNumbersWithTheSameText) {
  const std::vector<std::pair<std::string, char>> cases = {{"0", 'u'},
                                                           {"500166", 'u'},
                                                           {"18446744073709551615", 'u'},
                                                           {"18446744073709551616", 's'},
                                                           {"-5", 'i'},
                                                           {"-9223372036854775808", 'i'},
                                                           {"-9223372036854775809", 's'},
                                                           {"-0", 's'},
                                                           {"007", 's'},
                                                           {"+5", 's'},
                                                           {"", 's'},
                                                           {" 5", 's'},
                                                           {"5 ", 's'},
                                                           {"0x10", 's'},
                                                           {"1e3", 's'},
                                                           {"-", 's'},
                                                           {"99999999999999999999", 's'}};
  std::vector<tarn_package::ProfileMetadata> metadata;
  for (const auto& [value, form] : cases) metadata.push_back({"v", value});
  ProfileReport report{.clock_hz = 1'000'000'000};
  report.tiles = {tile(3, {sample("a", 10, 20, ProfileStepKind::Compute, "k", metadata)})};
  const auto resolved = expect_same_traces(report);
  ASSERT_EQ(resolved.tracks.size(), 1u);
  ASSERT_EQ(resolved.tracks[0].slices.size(), 1u);
  const auto& slice = resolved.tracks[0].slices[0];
  ASSERT_EQ(slice.forms.size(), 6 + cases.size());
  EXPECT_EQ(slice.forms.substr(0, 6), "suuuuu");  // kernel, indices, phase, epoch, raw cycles
  for (std::size_t n = 0; n < cases.size(); ++n) EXPECT_EQ(slice.forms[6 + n], cases[n].second) << cases[n].first;
}

// Texts stay in place however often they recur (deflate makes a recurring
// text a short reference), on every tile and in both forms.
TEST(BinaryTrace, RecurringTextsStayInPlace) {
  ProfileReport report{.clock_hz = 1'000'000'000};
  for (const std::uint32_t physical : {4u, 9u}) {
    std::vector<tarn_package::CycleSample> samples;
    for (std::uint32_t n = 0; n < 4; ++n) {
      samples.push_back(
          sample("s", n * 10, n * 10 + 10, ProfileStepKind::Compute, "gemm",
                 {{"role", "activation"}, {"label", "step " + std::to_string(n)}, {"again", "activation"}}));
    }
    report.tiles.push_back(tile(physical, samples));
  }
  const auto resolved = expect_same_traces(report);
  ASSERT_EQ(resolved.tracks.size(), 2u);
  for (const auto& track : resolved.tracks) {
    SCOPED_TRACE(track.name);
    EXPECT_EQ(track.slices.size(), 4u);
    // kernel, five numbers, role, label, the role's text again
    for (const auto& slice : track.slices) EXPECT_EQ(slice.forms, "suuuuusss");
  }
}

// A tile far longer than one block of work is split between blocks: the
// piece after a split starts on the timeline where the piece before left it
// (here a counter that runs backwards and one that wraps right at the
// splits), and the bytes are the same for any number of threads.
TEST(BinaryTrace, LongTilesSplitBetweenThreadsGiveTheSameTrace) {
  ProfileReport report{.clock_hz = 1'330'000'000};
  std::vector<tarn_package::CycleSample> samples;
  std::uint32_t cycle = 0xF0000000u;
  for (std::uint32_t n = 0; n < 10'000; ++n) {
    const std::uint32_t length = 5 + n % 29;
    if (n == 4096) {
      samples.push_back(sample("back", cycle - 100, cycle - 50));  // left unplaced
    } else {
      samples.push_back(sample(n % 7 == 0 ? "gemm" : "exchange", cycle, cycle + length, ProfileStepKind::Compute, "k",
                               {{"n", std::to_string(n)}, {"role", n % 3 == 0 ? "weights" : "activations"}}));
    }
    cycle += length + n % 2;
    if (n == 8190) cycle = 0xFFFFFFF0u;  // wraps inside the sample at 8191
  }
  // A tile of more names than the interning table holds (three new argument
  // names a step, thousands a segment), so that names are pushed out on
  // every segment: the ids must not depend on what a thread encoded before.
  std::vector<tarn_package::CycleSample> many_names;
  for (std::uint32_t n = 0; n < 9'000; ++n) {
    const std::string m = std::to_string(n % 5'000);
    many_names.push_back(sample("op " + std::to_string(n * 7 % 6'000), n * 4, n * 4 + 3, ProfileStepKind::Compute, "k",
                                {{"m" + m, "v"}, {"p" + m, "w"}, {"q" + m, "x"}}));
  }
  report.tiles = {tile(7, {sample("a", 1, 2)}), tile(3, samples), tile(12, {}), tile(5, {sample("b", 2, 3)}),
                  tile(9, many_names)};
  const auto resolved = expect_same_traces(report);
  ASSERT_EQ(resolved.tracks.size(), 5u);
  EXPECT_EQ(resolved.tracks[0].slices.size(), 9'999u);  // tile 3

  const auto card = tarn_report::testing::report_card(report);
  auto source = card.source();
  for (const bool compress : {true, false}) {
    std::string first;
    for (const unsigned threads : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, compress " << compress);
      std::ostringstream out;
      const auto written = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary,
                                                    {.compress = compress, .threads = threads});
      EXPECT_TRUE(written.has_value());
      if (!written) continue;
      EXPECT_EQ(written->unplaced_samples, 1u);
      if (threads == 1) first = out.str();
      EXPECT_TRUE(out.str() == first) << threads << " threads, compress " << compress;
    }
  }
}

// Texts that do not compress, long enough that a few fill a compressed
// packet's input and one alone fills more than half of it: no packet of
// the file comes near the 512 KB a packet may have.
TEST(BinaryTrace, CompressedPacketsStayWellUnderTheirLimit) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> printable(0x21, 0x7E);
  const auto text = [&](std::size_t size) {
    std::string made(size, ' ');
    for (auto& c : made) c = static_cast<char>(printable(random));
    return made;
  };
  std::vector<tarn_package::CycleSample> samples;
  for (std::uint32_t n = 0; n < 24; ++n) {
    samples.push_back(sample("s", n * 10, n * 10 + 10, ProfileStepKind::Compute, "k",
                             {{"blob", text(n == 5 ? 200'000 : 70'000)}, {"again", text(n % 4 * 9'000)}}));
  }
  ProfileReport report{.clock_hz = 1'000'000'000};
  report.tiles = {tile(1, samples)};
  expect_same_traces(report);  // checks the largest packet of each form
}

// The demo's synthetic card (wrapping counters, both sample encodings, idle
// tiles) from its profile and from its decoded records: the records'
// steps and counters, made into a card of their own, give the same bytes.
TEST(TraceSources, TheCardAndItsDecodedRecordsGiveTheSameBytes) {
  const auto program = tarn_synthetic_card::synthetic_program(70, 3);
  const auto records = tarn_synthetic_card::simulate_profiled_run(program);
  const auto report =
      tarn_runtime::ProfileLayout::decode(records.layout, std::as_bytes(std::span(records.host_result)), 1'330'000'000);
  ASSERT_TRUE(report.has_value());
  const auto of_records = tarn_report::testing::report_card(*report);
  const auto run = tarn_synthetic_card::simulate_card_run(program, 1);
  const auto samples =
      tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
  ASSERT_TRUE(samples.has_value());
  for (const auto format : {tarn_report::TraceFormat::Json, tarn_report::TraceFormat::Binary}) {
    SCOPED_TRACE(format == tarn_report::TraceFormat::Json ? "JSON" : "binary");
    std::ostringstream from_records;
    std::ostringstream from_card;
    auto records_source = of_records.source();
    tarn_report::CardTraceSource card_source(run.card, run.layout, *samples);
    const auto records_summary = tarn_report::write_trace(records_source, from_records, format);
    const auto card_summary = tarn_report::write_trace(card_source, from_card, format);
    EXPECT_TRUE(records_summary.has_value() && card_summary.has_value());
    if (!records_summary || !card_summary) continue;
    EXPECT_EQ(*card_summary, *records_summary);
    EXPECT_GT(records_summary->slices, 70u * 3u);
    EXPECT_TRUE(from_card.str() == from_records.str()) << "the two cards' traces differ";
  }
}

// The card holds values as numbers where their text round-trips through 32
// bits, and as texts otherwise: both writers write each form as the step's
// text, a text that reads as a decimal (beyond 32 bits, so kept as text) a
// number just as a Decimal value, and the rest in place.
TEST(TraceSources, EveryFormOfCardValueWritesAsItsText) {
  const std::vector<std::string> values = {"0",
                                           "4294967295",
                                           "4294967296",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "-5",
                                           "007",
                                           "",
                                           "0x1f",
                                           "0x100000000",
                                           "tensor=1,destination_tile=2,bytes=3",
                                           "tensor=4,source_tile=0,bytes=0",
                                           "tensor=4294967296,destination_tile=2,bytes=3",
                                           "a\"b\n\xff"};
  tarn_runtime::ProfileLayout layout;
  auto& tile_layout = layout.tiles.emplace_back(tarn_runtime::ProfileTileLayout{.physical_tile = 5});
  std::vector<std::uint32_t> counters;
  for (std::size_t k = 0; k < values.size(); ++k) {
    tile_layout.steps.push_back({.local_index = static_cast<std::uint32_t>(k),
                                 .operation = "op",
                                 .kind = ProfileStepKind::Compute,
                                 .kernel = "k",
                                 .metadata = {{"v", values[k]}, {"w", values[values.size() - 1 - k]}}});
    counters.push_back(static_cast<std::uint32_t>(10 * k));
    counters.push_back(static_cast<std::uint32_t>(10 * k + 7));
  }
  const auto output = std::as_bytes(std::span(counters));
  const auto report = tarn_runtime::ProfileLayout::decode(layout, output, 1'000'000'000);
  const auto card = tarn_runtime::card_profile_of(layout);
  ASSERT_TRUE(report.has_value());
  const auto samples = tarn_runtime::decode_card(card.card, card.layout, output, 1'000'000'000);
  ASSERT_TRUE(samples.has_value());
  using tarn_runtime::CardValueForm;
  const auto form_of = [&](std::size_t k) { return card.card.step(0, k).metadata[0].value.form(); };
  ASSERT_EQ(form_of(0), CardValueForm::Decimal);
  ASSERT_EQ(form_of(2), CardValueForm::Text);
  ASSERT_EQ(form_of(8), CardValueForm::Hex);
  ASSERT_EQ(form_of(10), CardValueForm::TransferTo);
  ASSERT_EQ(form_of(11), CardValueForm::TransferFrom);

  // The JSON trace writes every value as its text (invalid UTF-8 replaced).
  tarn_report::CardTraceSource card_source(card.card, card.layout, *samples);
  std::ostringstream json_text;
  ASSERT_TRUE(tarn_report::write_trace(card_source, json_text).has_value());
  const auto shown = [](const std::string& text) -> std::string {
    return text == "a\"b\n\xff" ? "a\"b\n\xEF\xBF\xBD" : text;
  };
  const json document = json::parse(json_text.str());
  std::size_t written = 0;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") != "X") continue;
    ASSERT_LT(written, values.size());
    EXPECT_EQ(event.at("args").at("metadata"),
              json::array({json::array({"v", shown(values[written])}),
                           json::array({"w", shown(values[values.size() - 1 - written])})}))
        << values[written];
    ++written;
  }
  EXPECT_EQ(written, values.size());
  // The binary trace says what the JSON trace says, and decimals within 64
  // bits are numbers there.
  const auto resolved = expect_same_traces(*report);
  ASSERT_EQ(resolved.tracks.size(), 1u);
  ASSERT_EQ(resolved.tracks[0].slices.size(), values.size());
  const std::string expected_forms = "uuuusissssssss";
  for (std::size_t k = 0; k < values.size(); ++k) {
    EXPECT_EQ(resolved.tracks[0].slices[k].forms[6], expected_forms[k]) << values[k];
  }
}

TEST(BinaryTrace, ZeroHertzWritesNothing) {
  ProfileReport report{.clock_hz = 0};
  report.tiles = {tile(0, {sample("a", 0, 1)})};
  const auto card = tarn_report::testing::report_card(report);
  auto source = card.source();
  std::ostringstream out;
  const auto refused = tarn_report::write_trace(source, out, tarn_report::TraceFormat::Binary);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "profile clock_hz is 0: cycles cannot be turned into time");
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
