/*
 * Writes JSON traces from hand-made profile reports, parses them back and checks tracks, slices
 * and times. A report becomes a card, the card's source feeds the writer, and the parsed document
 * is filtered by event phase. Times are compared as whole binary ticks or as the doubles a viewer
 * would compute, so rounding that opens or overlaps neighbouring slices is caught. Counter values
 * are 32 bits wide, and several cases cross their wrap on purpose.
 */
#include "tarn/report/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "report_card.hpp"
#include "report_fixtures.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using nlohmann::json;
using tarn_package::ProfileReport;
using tarn_package::ProfileStepKind;
using tarn_report::testing::sample;
using tarn_report::testing::tile;
using namespace std::string_literals;

struct Written {
  tarn_report::TraceSummary summary;
  json document;
};

// The JSON trace of a hand-made report, read from its card.
tarn::Result<tarn_report::TraceSummary> write_trace(const ProfileReport& report, std::ostream& out) {
  const auto card = tarn_report::testing::report_card(report);
  auto source = card.source();
  return tarn_report::write_trace(source, out);
}

// For reports that must succeed. A failed write is recorded as a test failure and gives an empty
// summary; the parse then throws if the text is not valid JSON.
Written write(const ProfileReport& report) {
  std::ostringstream out;
  const auto summary = write_trace(report, out);
  EXPECT_THAT(summary, tarn_testing::Succeeded());
  return {summary.value_or(tarn_report::TraceSummary{}), json::parse(out.str())};
}

// Keeps the document's order, which the tests rely on when they index slices or compare
// neighbours. "M" selects metadata events and "X" complete slices with a start and a duration.
std::vector<json> events(const json& document, std::string_view phase) {
  std::vector<json> out;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") == phase) out.push_back(event);
  }
  return out;
}

// Times back in whole ticks of 2^-bits microseconds: exact, since the
// writer writes binary fractions.
std::int64_t ticks(const json& value, int bits) {
  // Scaling by a power of two changes just the exponent, so no rounding is added: 0.0009765625
  // with 10 bits gives exactly 1. A fraction left over means the writer used a finer tick than the
  // test expects.
  const double scaled = std::ldexp(value.get<double>(), bits);
  EXPECT_EQ(scaled, std::floor(scaled)) << value;
  return static_cast<std::int64_t>(scaled);
}

TEST(Trace, OneNamedTrackPerTileSortedByPhysicalNumber) {
  ProfileReport report{.clock_hz = 1'000'000'000};
  // Tile 2 appears twice and tile 1409 has no samples, yet both cases count as tracks: four
  // tracks, three slices.
  report.tiles = {tile(66, {sample("a", 0, 10)}), tile(2, {sample("b", 0, 10)}), tile(1409, {}),
                  tile(2, {sample("c", 5, 10)})};
  const auto [summary, document] = write(report);
  EXPECT_EQ(summary, (tarn_report::TraceSummary{.tracks = 4, .slices = 3, .unplaced_samples = 0}));

  std::map<std::int64_t, std::string> names;
  std::map<std::int64_t, std::int64_t> sort_index;
  for (const auto& event : events(document, "M")) {
    if (event.at("name") == "thread_name") names[event.at("tid")] = event.at("args").at("name");
    if (event.at("name") == "thread_sort_index") sort_index[event.at("tid")] = event.at("args").at("sort_index");
  }
  // Tracks 1..4 in physical order; the two profiles of tile 2 keep separate tracks.
  EXPECT_EQ(names,
            (std::map<std::int64_t, std::string>{{1, "tile 2"}, {2, "tile 2"}, {3, "tile 66"}, {4, "tile 1409"}}));
  EXPECT_EQ(sort_index, (std::map<std::int64_t, std::int64_t>{{1, 2}, {2, 2}, {3, 66}, {4, 1409}}));
  std::map<std::string, std::int64_t> track_of;
  // Ties between equal physical numbers keep report order: "b" comes from the first profile of
  // tile 2 and gets track 1, "c" from the second and gets track 2. Tile 66, first in the report,
  // moves to track 3.
  for (const auto& slice : events(document, "X")) track_of[slice.at("name")] = slice.at("tid");
  EXPECT_EQ(track_of, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(document.at("otherData").at("clock_hz"), 1'000'000'000u);
}

TEST(Trace, SliceCarriesTheStepAndItsMetadataInOrder) {
  ProfileReport report{.clock_hz = 1'500'000'000};
  // The end lies below the start, so this sample wraps. The key "shape" is repeated to show that
  // metadata is written as an ordered list of pairs; an object would lose one of the two values.
  auto step = sample("layer 3 GEMM", 0xFFFFFFF0u, 0x10u, ProfileStepKind::Compute, "gemm_f32_accumulate",
                     {{"shape", "64x64"}, {"layer", "3"}, {"shape", "again"}});
  step.step.phase = 7;
  step.step.epoch = 2;
  report.tiles = {tile(5, {sample("first", 0xFFFFFF00u, 0xFFFFFFF0u), step})};
  const auto slices = events(write(report).document, "X");
  ASSERT_EQ(slices.size(), 2u);
  const json& slice = slices[1];
  EXPECT_EQ(slice.at("name"), "layer 3 GEMM");
  EXPECT_EQ(slice.at("cat"), "Compute");
  const json expected_args = {
      {"kernel", "gemm_f32_accumulate"},
      {"local_index", 1},
      {"phase", 7},
      {"epoch", 2},
      {"start_cycle", 0xFFFFFFF0u},
      {"end_cycle", 0x10u},
      {"metadata",
       json::array({json::array({"shape", "64x64"}), json::array({"layer", "3"}), json::array({"shape", "again"})})},
  };
  // The arguments keep the raw 32-bit counters, 0xFFFFFFF0 and 0x10, while ts and dur come from
  // the unwrapped times.
  EXPECT_EQ(slice.at("args"), expected_args);
  // 1.5 GHz writes ticks of 2^-11 us: (2^32 - 16) cycles are 2863311.52 us,
  // tick 5864061992 rounded down; the wrapped sample lasts 32 cycles, 21.3 ns,
  // to tick floor((2^32 + 16) / 1.5e9 * 2^11 * 10^6) = 5864062036.
  EXPECT_EQ(ticks(slice.at("ts"), 11), 5864061992);
  // 32 cycles alone are 43.69 ticks, which would round down to 43. The duration is the difference
  // of the two rounded ends, 5864062036 - 5864061992 = 44, so that the next slice can start
  // exactly where this one stops.
  EXPECT_EQ(ticks(slice.at("dur"), 11), 44);
}

TEST(Trace, HostileNamesRoundTripAndInvalidUtf8IsReplaced) {
  // The s suffix keeps the length of the literal; as a plain C string it would end at the embedded
  // nul.
  const std::string hostile =
      "quote \" backslash \\ tab \t newline \n nul \0 bell \x07 del \x7F caf\xC3\xA9 \xF0\x9F\x98\x80"s;
  ProfileReport report{.clock_hz = 1'000'000};
  // Invalid bytes are replaced one by one: \xFF\xC0 gives two U+FFFD, and so does the cut-off
  // sequence \xE2\x82.
  report.tiles = {tile(0, {sample(hostile, 0, 1, ProfileStepKind::Exchange, hostile, {{hostile, hostile}}),
                           sample("bad \xFF\xC0 utf8", 1, 2, ProfileStepKind::Idle, "\xE2\x82")})};
  const auto slices = events(write(report).document, "X");
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].at("name"), hostile);
  EXPECT_EQ(slices[0].at("args").at("kernel"), hostile);
  EXPECT_EQ(slices[0].at("args").at("metadata")[0][0], hostile);
  EXPECT_EQ(slices[0].at("args").at("metadata")[0][1], hostile);
  EXPECT_EQ(slices[1].at("name"), "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8");
  EXPECT_EQ(slices[1].at("args").at("kernel"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(slices[1].at("cat"), "Idle");
}

TEST(Trace, TracksNeverHoldOverlappingSlicesAndUnplacedSamplesAreCounted) {
  // Separate start and end values that jitter, wrap, stand still, and once
  // run backwards (a corrupted counter).
  ProfileReport report{.clock_hz = 1'330'000'000};
  // On tile 0, "b" wraps and "c" has no length. "back" starts at 4, before the end of "d" at 9, so
  // it is dropped without moving the timeline, and "e" still fits at 9. Eight samples thus give
  // seven slices and one unplaced sample.
  report.tiles = {
      tile(0, {sample("a", 0xFFFFFFE0u, 0xFFFFFFF0u), sample("b", 0xFFFFFFF3u, 0x2u), sample("c", 0x2u, 0x2u),
               sample("d", 0x3u, 0x9u), sample("back", 0x4u, 0x20u), sample("e", 0x9u, 0x1000u)}),
      tile(1, {sample("x", 100, 50), sample("y", 50, 60)}),
  };
  const auto [summary, document] = write(report);
  EXPECT_EQ(summary.slices, 7u);
  EXPECT_EQ(summary.unplaced_samples, 1u);
  EXPECT_EQ(document.at("otherData").at("unplaced_samples"), 1u);
  EXPECT_EQ(document.at("metadata").at("unplaced_samples"), 1u);

  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> tracks;
  for (const auto& slice : events(document, "X")) {
    EXPECT_NE(slice.at("name"), "back");
    const auto start = ticks(slice.at("ts"), 11);
    // Stored as start and end rather than start and duration, so neighbours can be compared
    // directly. 1.33 GHz uses ticks of 2^-11 us: cycle 100 is 100 * 2048 / 1330 = 153.98, tick
    // 153.
    tracks[slice.at("tid")].emplace_back(start, start + ticks(slice.at("dur"), 11));
  }
  for (const auto& [track, slices] : tracks) {
    for (std::size_t i = 1; i < slices.size(); ++i) {
      EXPECT_LE(slices[i - 1].second, slices[i].first) << "track " << track << " slice " << i;
      EXPECT_LE(slices[i].first, slices[i].second);
    }
  }
  // Tile 1's first sample wraps: 2^32 - 50 cycles from cycle 100, in ticks
  // of 2^-11 us at 1.33 GHz.
  EXPECT_EQ(tracks[2][0], (std::pair<std::int64_t, std::int64_t>{153, 6613603853}));
}

// What a viewer does with the numbers: read them as doubles, add ts and dur,
// and subtract the track's first ts. Slices that touch in cycles must touch
// exactly, and none may start before the one before it ends.
TEST(Trace, TouchingSlicesStillTouchWhenReadBackAsDoubles) {
  for (const std::uint64_t clock :
       {1'000'000'000ull, 1'330'000'000ull, 1'500'000'000ull, 2'400'000'000ull, 700'000'000ull, 3ull}) {
    // Shared boundaries, a wrap inside a sample and one between samples,
    // on a timeline that starts high in the counter range.
    std::vector<tarn_package::CycleSample> samples;
    // Starts at most 2^20 cycles before the wrap, and 400 samples of about 4500 cycles each run
    // well past it. The remainder shifts the start with the clock, so different cycles meet the
    // rounding.
    std::uint32_t cycle = 0xFFF00000u + static_cast<std::uint32_t>(clock % 997);
    for (std::uint32_t n = 0; n < 400; ++n) {
      // Lengths run from 1 to 9000 in a fixed scattered order: 1, 7920, 6839 and so on.
      const std::uint32_t length = 1 + (n * 7919u) % 9000u;
      samples.push_back(sample("s", cycle, cycle + length));
      // Every fifth sample is followed by a gap of 3 cycles; the others share their boundary with
      // the next. The unsigned sum wraps just as the counter does.
      cycle += length + (n % 5 == 0 ? 3u : 0u);
    }
    ProfileReport report{.clock_hz = clock};
    report.tiles = {tile(0, samples), tile(9, {sample("a", 4000000000u, 17), sample("b", 17, 40)})};
    const auto [summary, document] = write(report);
    EXPECT_EQ(summary.unplaced_samples, 0u);
    std::map<std::int64_t, std::vector<json>> tracks;
    for (const auto& slice : events(document, "X")) tracks[slice.at("tid")].push_back(slice);
    for (const auto& [track, slices] : tracks) {
      const double first = slices.front().at("ts").get<double>();
      for (std::size_t i = 1; i < slices.size(); ++i) {
        const auto& before = slices[i - 1];
        const auto& slice = slices[i];
        const double end = before.at("ts").get<double>() + before.at("dur").get<double>();
        const double start = slice.at("ts").get<double>();
        const auto where = ::testing::Message() << clock << " Hz, track " << track << ", slice " << i;
        EXPECT_LE(end, start) << where;
        // Subtracting the first start could round the two sides differently, so the order is
        // checked again after it.
        EXPECT_LE(end - first, start - first) << where;
        // Equal raw counters mean that the slices touch, and then "not later" is too weak: a gap
        // of one rounding step must fail as well.
        if (before.at("args").at("end_cycle") == slice.at("args").at("start_cycle")) {
          EXPECT_EQ(end, start) << where;
          EXPECT_EQ(end - first, start - first) << where;
        }
      }
    }
  }
}

TEST(Trace, ZeroHertzWritesNothingAndAFailingStreamIsReported) {
  // The clock is checked before any output, so the stream must stay empty, without even an opening
  // brace.
  ProfileReport report{.clock_hz = 0};
  report.tiles = {tile(0, {sample("a", 0, 1)})};
  std::ostringstream out;
  const auto refused = write_trace(report, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "profile clock_hz is 0: cycles cannot be turned into time");
  EXPECT_THAT(out.str(), ::testing::IsEmpty());

  // A usable clock gets past the first check, leaving the stream as the only cause of failure.
  report.clock_hz = 1000;
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  const auto failed = write_trace(report, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "could not write the trace: the output stream failed");
}

TEST(Trace, AnEmptyReportIsAValidTrace) {
  // The clock is 1 because 0 would be refused even without tiles.
  const auto [summary, document] = write(ProfileReport{.clock_hz = 1});
  EXPECT_EQ(summary, tarn_report::TraceSummary{});
  EXPECT_EQ(document.at("traceEvents").size(), 1u);  // the process name
  EXPECT_EQ(document.at("displayTimeUnit"), "ns");
}

}  // namespace
