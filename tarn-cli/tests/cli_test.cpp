// The tarn command end to end: the project's small capture through
// `tarn report`, `tarn demo` into `tarn report`, and every class of bad
// input with its one line on stderr and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "demo.hpp"
#include "reports.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/card_share_svg.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/kernel_summary_csv.hpp"
#include "tarn/report/kernel_summary_text.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;

// The shipped capture's folder, found under a path the build passes in as TARN_CAPTURE_DATA. The
// tests read it in place. Those that need a changed capture write their copy into a temporary
// folder, so one test's edits cannot reach another.
const fs::path kSmall = fs::path(TARN_CAPTURE_DATA) / "small";

using tarn_report::testing::names_in;
using tarn_report::testing::read_file;
using TempDir = tarn_report::testing::TemporaryFolder;

// Binary mode keeps the bytes as given, which the compressed and deliberately spoiled files need.
// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// command can read the file straight away. An existing file of that name is replaced.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

using Outcome = tarn_report::testing::ProgramRun;

// Runs the command with its output streams in files (stderr is not a
// terminal, so no progress is shown), never through a shell.
Outcome tarn(std::vector<std::string> arguments) {
  // The program's path goes in front as the first element of the argument list. The vector was
  // taken by value, so a caller's own list (as in the usage-error loop) is not changed.
  arguments.insert(arguments.begin(), TARN_COMMAND);
  return tarn_report::testing::run_program(arguments);
}

// The kernel summary the library makes of a capture's card.
tarn::Result<tarn_report::ProfileSummary> card_summary(const tarn_capture::Capture& capture) {
  // The host result is held as the capture's raw bytes, so it is viewed as std::byte without a
  // copy. The span stays valid only while the capture does, and that outlives this call.
  const auto samples = tarn_runtime::decode_card(capture.profile.card, capture.profile.layout,
                                                 std::as_bytes(std::span(capture.host_result)), capture.clock_hz);
  // A decoding error is handed on as it is, so the caller's ASSERT_TRUE fails for it just as for
  // an error of the summary itself.
  if (!samples) return std::unexpected(samples.error());
  return tarn_report::summarize_profile(capture.profile.card, *samples);
}

// The expected texts are not stored beside the test: the same capture is read again here and put
// through the library, and the command's files must equal that. A deliberate change to a report's
// format therefore needs no new expected files, but a change to the set of files does need the
// list of names below edited.
TEST(Cli, ReportsTheProjectsSmallCapture) {
  const TempDir dir;
  const auto out = dir.path() / "reports";
  const Outcome run = tarn({"report", (kSmall / "capture.jsonl").string(), "--out", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress when stderr is not a terminal
  const auto capture = tarn_capture::read_capture(kSmall / "capture.jsonl");
  // ASSERT and not EXPECT, since the lines below dereference the capture. The same holds for the
  // other results that are dereferenced later.
  ASSERT_TRUE(capture);
  // A second way to the samples: the card's layout is expanded to records and decoded tile by
  // tile. It is used below to count the samples the trace should show, apart from the card
  // decoding that the summary goes through.
  const auto report =
      tarn_runtime::ProfileLayout::decode(tarn_runtime::materialise_layout(capture->profile),
                                          std::as_bytes(std::span(capture->host_result)), capture->clock_hz);
  ASSERT_TRUE(report);
  const auto summary = card_summary(*capture);
  ASSERT_TRUE(summary);

  // One entry for each tile in the schedule. The small capture states a tile_count of 4, so four
  // are expected.
  EXPECT_EQ(nlohmann::json::parse(read_file(out / "memory.json")).at("tiles").size(),
            capture->graph.schedule.tile_count);
  EXPECT_EQ(read_file(out / "summary.csv"), tarn_report::summary_csv(*summary));
  EXPECT_EQ(read_file(out / "summary.txt"), tarn_report::summary_table(*summary));
  const auto trace = nlohmann::json::parse(read_file(out / "trace.json"));
  std::size_t slices = 0;
  // In the JSON trace format "X" marks a complete event, one with a start and a duration. Other
  // events, such as the ones naming the tracks, count 0, so the sum is the number of steps drawn,
  // and one slice per decoded sample is expected.
  for (const auto& event : trace.at("traceEvents")) slices += event.at("ph") == "X" ? 1u : 0u;
  std::size_t samples = 0;
  for (const auto& t : report->tiles) samples += t.samples.size();
  EXPECT_EQ(slices, samples);
  // Every file, and nothing left under a temporary name.
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"attribution.csv", "attribution.txt", "card-tiles.csv", "card-wait.svg",
                                      "card.svg", "critical-path.csv", "index.html", "memory.json", "opportunities.csv",
                                      "opportunity-tiles.csv", "summary.csv", "summary.txt", "syncs.csv", "tile-2.svg",
                                      "trace.json"}));
  // The attribution is the library's of the capture's card, and the page
  // links every other file.
  const auto decoded = tarn_runtime::decode_card(capture->profile.card, capture->profile.layout,
                                                 std::as_bytes(std::span(capture->host_result)), capture->clock_hz);
  ASSERT_TRUE(decoded);
  const auto attribution = tarn_report::attribute_card(capture->profile.card, capture->profile.layout, *decoded);
  ASSERT_TRUE(attribution);
  EXPECT_EQ(read_file(out / "attribution.csv"), tarn_report::attribution_csv(*attribution));
  EXPECT_EQ(read_file(out / "card-wait.svg"), tarn_report::card_share_svg(*attribution, tarn_report::CardShare::Wait));
  const std::string page = read_file(out / "index.html");
  for (const auto& name : names_in(out)) {
    // The search takes in the opening quote and the "./", so a name that is the tail of another
    // cannot match by accident. The comparison below works both ways: every other file must be
    // linked, and index.html must not link itself.
    const bool linked = page.find("<a href=\"./" + name + "\">") != std::string::npos;
    EXPECT_EQ(linked, name != "index.html") << name;
  }

  // A chosen tile and a compressed trace.
  const auto again = dir.path() / "again";
  // The same capture into a fresh folder, so the files of the first run cannot satisfy the checks
  // that follow.
  ASSERT_EQ(tarn({"report", (kSmall / "capture.jsonl").string(), "--out", again.string(), "--tile", "2",
                  "--trace-format", "json.gz"})
                .status,
            0);
  EXPECT_TRUE(fs::exists(again / "tile-2.svg"));
  EXPECT_TRUE(fs::exists(again / "trace.json.gz"));

  // The binary trace on request, and nothing else named trace.
  for (const std::string format : {"pftrace", "pftrace.gz"}) {
    SCOPED_TRACE(format);
    const auto binary = dir.path() / format;
    const Outcome made =
        tarn({"report", (kSmall / "capture.jsonl").string(), "--out", binary.string(), "--trace-format", format});
    EXPECT_EQ(made.status, 0) << made.err;
    // The loop goes on to the next format after a failure instead of ending the test. It must skip
    // the rest of this round, because fs::file_size throws if the trace was not written.
    if (made.status != 0) continue;
    EXPECT_GT(fs::file_size(binary / ("trace." + format)), 0u);
    EXPECT_FALSE(fs::exists(binary / "trace.json"));
  }
}

// Three tiles and one layer keep the run short. With --compress the capture alone is compressed
// and takes the .zst ending; host-result.bin keeps its plain name. The report is then given the
// compressed file directly, with no unpacking in between.
TEST(Cli, DemoWritesACaptureThatReportReads) {
  const TempDir dir;
  const Outcome demo =
      tarn({"demo", "--out", (dir.path() / "run").string(), "--tiles", "3", "--layers", "1", "--compress", "zstd"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_EQ(names_in(dir.path() / "run"), (std::vector<std::string>{"capture.jsonl.zst", "host-result.bin"}));
  const Outcome report =
      tarn({"report", (dir.path() / "run" / "capture.jsonl.zst").string(), "--out", (dir.path() / "r").string()});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(read_file(dir.path() / "r" / "summary.txt").find("GEMM"), std::string::npos);
}

// A run with known slow tiles, from the command line through to the
// files a person reads: at the synchronisation after each slowed GEMM,
// syncs.csv names one of the slowed tiles as gating, late by the GEMM, and
// the critical path carries the GEMM's kernel.
TEST(Cli, TheReportFindsTheDemosImbalance) {
  // The path runs from a seed to a known answer. The demo is given seed 11, the library is asked
  // which tiles that seed slows, and the reports must point at those tiles. Both sides must use
  // the same seed, tile count and layer count, or the expected tiles would belong to a different
  // run.
  const TempDir dir;
  constexpr std::size_t kTiles = 128;
  constexpr std::size_t kLayers = 8;
  const Outcome demo = tarn({"demo", "--out", (dir.path() / "run").string(), "--tiles", std::to_string(kTiles),
                             "--layers", std::to_string(kLayers), "--imbalance", "11"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  const Outcome report =
      tarn({"report", (dir.path() / "run" / "capture.jsonl").string(), "--out", (dir.path() / "r").string()});
  ASSERT_EQ(report.status, 0) << report.err;

  // syncs.csv: phase, epoch, tiles, unpaired_tiles, gating_tile, ..., gating_kernel (12th).
  std::vector<std::vector<std::string>> syncs;
  std::istringstream lines(read_file(dir.path() / "r" / "syncs.csv"));
  std::string line;
  // The first line holds the column names and is dropped, so that syncs[0] is the first
  // synchronisation.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    // A plain split at commas, with no handling of quotes. Empty cells in the middle of a row are
    // kept, so the later columns hold their positions, but an empty last cell yields no field and
    // leaves the row one shorter.
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    syncs.push_back(fields);
  }
  // Two synchronisations for each layer, so 16 rows for 8 layers. The row arithmetic below rests
  // on this, which is why a different count ends the test.
  ASSERT_EQ(syncs.size(), 2 * kLayers);
  const auto variation = tarn_synthetic_card::imbalance_variation(11, kTiles, kLayers);
  // Without a slowdown the loop below would check nothing and pass, and slowdowns[0] after it
  // would not exist.
  ASSERT_FALSE(variation.slowdowns.empty());
  for (const auto& slowdown : variation.slowdowns) {
    SCOPED_TRACE("the slowed GEMM of layer " + std::to_string(slowdown.layers.at(0)));
    // Layer n owns rows 2n and 2n + 1, and the second follows its GEMM: for layer 3 that is row 7.
    // Only the first layer of each slowdown is looked at.
    const auto& sync = syncs.at(2 * slowdown.layers.at(0) + 1);
    EXPECT_GE(sync.size(), 13u) << line;
    // Index 12 is read below, which needs 13 fields. A short row fails the check above and is then
    // skipped, so the other slowdowns are still examined.
    if (sync.size() < 13u) continue;
    const std::size_t gating = std::stoul(sync[4]);
    // A slowdown may cover several tiles, and any of them may be the last to arrive, so membership
    // is checked and not one particular tile.
    EXPECT_NE(std::find(slowdown.tiles.begin(), slowdown.tiles.end(), gating), slowdown.tiles.end())
        << "layer " << slowdown.layers[0] << " gated by tile " << gating;
    EXPECT_EQ(sync[12], slowdown.kernel);
  }
  const std::string path = read_file(dir.path() / "r" / "critical-path.csv");
  // The commas on both sides make the kernel match as a whole field. The position found is that of
  // the leading comma, so the next field starts at the name's length plus 2: for a name of 4
  // characters at position p, that is p + 6. The two characters compared there are "0,", so a
  // value such as 10 is not taken for 0.
  const std::size_t gemm = path.find(std::string(",") + variation.slowdowns[0].kernel + ",");
  ASSERT_NE(gemm, std::string::npos);
  // Its path_steps field, right after the kernel, is not 0.
  EXPECT_NE(path.substr(gemm + variation.slowdowns[0].kernel.size() + 2, 2), "0,");
  EXPECT_NE(read_file(dir.path() / "r" / "attribution.txt").find(variation.slowdowns[0].kernel), std::string::npos);
}

// The demo makes its card a chunk of tiles at a time; its capture is still
// what write_capture writes of the whole card's run, however the chunks cut
// the card (the profile's and the writer's own groups of tiles included),
// and whatever the run's variation.
TEST(Cli, TheDemosCaptureInChunksIsTheWholeCardsByteForByte) {
  const TempDir dir;
  // One comparison: the size of the card, how the demo is to cut and share out the work, and the
  // file name, whose ending also selects compression. The variation defaults to an empty one, so
  // the plain cases leave it out.
  struct Case {
    std::size_t tiles;
    std::size_t layers;
    std::size_t chunk;
    std::size_t threads;
    std::string name;
    tarn_synthetic_card::RunVariation variation{};
  };
  // Made for 40 tiles and 3 layers, so only cases of that size use it. Setting the seed as well
  // makes the run differ from the plain one in two ways at once, and both must survive the cutting
  // into chunks.
  auto imbalanced = tarn_synthetic_card::imbalance_variation(5, 40, 3);
  imbalanced.seed = 77;
  // The chunk sizes are chosen for how they divide the card. 40 tiles in chunks of 7 give five
  // full chunks and one of 5; chunks of 1 give forty; a chunk of 64 is larger than the card and
  // takes it whole. 23 tiles in chunks of 5 leave a last chunk of 3.
  const std::vector<Case> cases{{40, 3, 7, 2, "capture.jsonl"},
                                {40, 3, 1, 1, "capture.jsonl"},
                                {40, 3, 64, 0, "capture.jsonl"},
                                {23, 2, 5, 2, "capture.jsonl.zst"},
                                {40, 3, 7, 2, "capture.jsonl", imbalanced},
                                {40, 3, 1, 1, "capture.jsonl", imbalanced}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("tiles " + std::to_string(c.tiles) + ", chunks of " + std::to_string(c.chunk) + ", " + c.name);
    // Folders are named by the case's number because the file names repeat from case to case.
    // Within a case the two writers get separate folders, since both write a host-result.bin.
    const fs::path whole = dir.path() / std::to_string(n) / "whole";
    const fs::path chunks = dir.path() / std::to_string(n) / "chunks";
    fs::create_directories(whole);
    fs::create_directories(chunks);

    auto program = tarn_synthetic_card::synthetic_program(c.tiles, c.layers);
    // This must come before the capture is built below, which moves the graph out of the program
    // the simulation reads.
    auto run = tarn_synthetic_card::simulate_card_run(program, 0, tarn_synthetic_card::kFirstCounter, c.variation);
    // The capture takes over the graph, card, layout and host result by move, so neither program
    // nor run may be used after this. The clock must be the same number as the one given to the
    // demo below, or the two files could not match.
    const tarn_capture::Capture capture{.graph = std::move(program.graph),
                                        .profile = {.card = std::move(run.card), .layout = std::move(run.layout)},
                                        .clock_hz = 1'000'000'007,
                                        .host_result_path = "host-result.bin",
                                        .host_result = std::move(run.host_result)};
    const auto whole_written = tarn_capture::write_capture(whole / c.name, capture);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(whole_written.has_value()) << whole_written.error().message();
    if (!whole_written) continue;

    tarn_cli::Progress progress(false);
    const auto written = tarn_cli::write_demo_capture(chunks / c.name,
                                                      {.tiles = c.tiles,
                                                       .layers = c.layers,
                                                       .clock_hz = 1'000'000'007,
                                                       .chunk_tiles = c.chunk,
                                                       .threads = c.threads,
                                                       .variation = c.variation},
                                                      progress);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    if (!written) continue;
    // Comparing the folders' names first shows that the demo leaves no extra file behind, such as
    // one under a temporary name.
    EXPECT_EQ(names_in(chunks), names_in(whole));
    // Compared as a bool and not with EXPECT_EQ, so a mismatch does not print two whole captures
    // into the test's output.
    EXPECT_TRUE(read_file(chunks / c.name) == read_file(whole / c.name));
    EXPECT_TRUE(read_file(chunks / "host-result.bin") == read_file(whole / "host-result.bin"));
  }
}

// --imbalance and --seed choose the run's variation, and the command lists
// the slowed tiles; a variation the card cannot hold leaves nothing.
TEST(Cli, TheDemosVariationComesFromItsSeeds) {
  const TempDir dir;
  // Runs the demo with the given flags added and returns the host result's bytes with what the
  // command printed. Every call writes to the same folder and replaces the run before it, so the
  // bytes are read before returning. The last check of this test relies on that single folder.
  const auto host_result = [&](const std::vector<std::string>& flags) {
    const auto out = dir.path() / "run";
    std::vector<std::string> arguments{"demo", "--out", out.string(), "--tiles", "40", "--layers", "3"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const Outcome demo = tarn(arguments);
    EXPECT_EQ(demo.status, 0) << demo.err;
    return std::pair(read_file(out / "host-result.bin"), demo.out);
  };
  const auto program = tarn_synthetic_card::synthetic_program(40, 3);
  // The library's account of what the flags below should produce: --imbalance 5 picks the
  // slowdowns and --seed 9 replaces the seed, so the two flags are shown to work together.
  auto variation = tarn_synthetic_card::imbalance_variation(5, 40, 3);
  variation.seed = 9;
  const auto expected =
      tarn_synthetic_card::simulate_card_run(program, 0, tarn_synthetic_card::kFirstCounter, variation);
  const auto [imbalanced, listed] = host_result({"--imbalance", "5", "--seed", "9"});
  EXPECT_TRUE(imbalanced == std::string(expected.host_result.begin(), expected.host_result.end()));
  const auto& first = variation.slowdowns.front();
  // The listing must name the first slowdown's layer, and the next check looks for its last tile,
  // so a list cut off after its first tile would not do.
  EXPECT_NE(listed.find("layer " + std::to_string(first.layers[0]) + ": tile"), std::string::npos) << listed;
  EXPECT_NE(listed.find(std::to_string(first.tiles.back())), std::string::npos) << listed;

  const auto [plain, plain_listed] = host_result({});
  EXPECT_EQ(plain_listed.find("times as slow"), std::string::npos);
  // Passing 2024 gives the same bytes as passing no seed, which fixes the default. Seed 9 must
  // then give different bytes, or the flag could be ignored without this test noticing.
  EXPECT_TRUE(host_result({"--seed", "2024"}).first == plain);
  EXPECT_FALSE(host_result({"--seed", "9"}).first == plain);

  tarn_cli::Progress progress(false);
  // Tiles are numbered from 0, so tile 40 is the first one past a card of 40. The function is
  // called directly here because the command line offers seeds, not a slowdown written out by
  // hand.
  const auto refused = tarn_cli::write_demo_capture(
      dir.path() / "refused" / "capture.jsonl",
      {.tiles = 40,
       .layers = 3,
       .variation =
           {.slowdowns = {{.kernel = std::string(tarn_synthetic_card::kGemmKernel), .tiles = {40}, .layers = {}}}}},
      progress);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "slowdown 0: tile 40 is past the run's 40 tiles");
  // Neither the folder "refused" nor a file in it may exist: the variation has to be checked
  // before anything is created.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run"});
}

TEST(Cli, HelpVersionAndUsageErrors) {
  const Outcome help = tarn({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tarn report run/capture.jsonl --out reports"), std::string::npos);
  // Both subcommands must carry an example in their help, whatever its wording.
  for (const char* command : {"report", "demo"}) {
    const Outcome sub = tarn({command, "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("Example"), std::string::npos) << command;
  }
  const std::string demo_help = tarn({"demo", "--help"}).out;
  EXPECT_NE(demo_help.find("--imbalance 7"), std::string::npos) << demo_help;  // the footer's example
  EXPECT_NE(demo_help.find("--seed"), std::string::npos) << demo_help;
  const Outcome version = tarn({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("tarn ")) << version.out;

  // Each list breaks the command line itself: a missing subcommand, option or value, an unknown
  // name, or a number out of range, such as 1473 tiles where the card has 1472. Status 2 sets
  // these apart from bad input files, which give 1. So x.json need not exist: the arguments have
  // to be refused before it is opened.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                    {"report"},
                                                    {"report", "x.json"},
                                                    {"demo", "--out", "x", "--layers", "0"},
                                                    {"demo", "--out", "x", "--tiles", "1473"},
                                                    {"demo", "--out", "x", "--clock", "-5"},
                                                    {"demo", "--out", "x", "--seed", "-1"},
                                                    {"demo", "--out", "x", "--imbalance", "-3"},
                                                    {"demo", "--out", "x", "--imbalance"},
                                                    {"demo", "--out", "x", "--layers"},
                                                    {"demo", "--out", "x", "--what"},
                                                    {"report", "x.json", "--out", "d", "--trace-format", "xml"},
                                                    {"frobnicate"},
                                                    {"report", "x.json", "--out", "d", "--tile", "70000"}}) {
    const Outcome run = tarn(arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.err.starts_with("tarn: ")) << run.err;
  }
}

// The small capture copied into `folder`, its text changed by `edit`.
fs::path broken_capture(const fs::path& folder, const std::string& from, const std::string& to) {
  std::string text = read_file(kSmall / "capture.jsonl");
  // Only the first occurrence is changed. Where the text appears several times in the capture, as
  // a field of many records may, the later ones stay as they were.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw. If the text is not found, the check above has already failed
  // the test, and the capture is written unchanged.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  write_file(folder / "capture.jsonl", text);
  // The capture names its host result by a path relative to its own folder, so the copy needs the
  // file beside it.
  fs::copy_file(kSmall / "host-result.bin", folder / "host-result.bin", fs::copy_options::overwrite_existing);
  return folder / "capture.jsonl";
}

TEST(Cli, EveryBadInputGetsOneLineAndStatusOne) {
  struct Case {
    std::string from, to;
    std::string message;  // after "tarn: {capture}"
  };
  const std::vector<Case> cases = {
      {"\"bytes\":8192", "\"bytes\":8589934592",
       ":2: /phase/Exchange/transfers/0/bytes: expected an unsigned 32-bit integer, found 8589934592"},
      {"{\"Exchange\":", "{\"Exchanges\":",
       ":2: /phase: expected one of the variants \"Exchange\", \"Compute\", found \"Exchanges\""},
      {"\"tile_count\":4", "\"tile_count\":4,\"tile_count\":4",
       ":1: /schedule/tile_count: expected each key once, found \"tile_count\" a second time"},
      {"\"tile_count\":4,", "", ":1: /schedule: expected the key \"tile_count\", found an object without it"},
      {"\"version\":2", "\"version\":3", ":1: /version: expected format version 2, found 3"},
      {"\"path\":\"host-result.bin\"", "\"path\":\"../host-result.bin\"",
       ":1: /host_result/path: expected a relative path inside the capture's folder, found \"../host-result.bin\""},
      {"\"phases\":8", "\"phases\":9",
       ":10: expected a \"phase\" line (9 of 9, as the head states), found an \"allocation\" line"},
      // The library's own errors keep their texts.
      {"\"output_offset\":256", "\"output_offset\":513", ": profile output offset exceeds host result"},
      {"\"tile_count\":4", "\"tile_count\":1473", ": logical tile 1472 is out of range"},
  };
  for (const auto& [from, to, message] : cases) {
    // A new folder for every case, so no report or capture of an earlier case is there to be
    // found.
    const TempDir dir;
    const auto capture = broken_capture(dir.path(), from, to);
    const Outcome run = tarn({"report", capture.string(), "--out", (dir.path() / "r").string()});
    EXPECT_EQ(run.status, 1) << message;
    // The whole of stderr is compared, including the final newline, so a second line or a stray
    // warning fails as well as a changed message.
    EXPECT_EQ(run.err, "tarn: " + capture.string() + message + "\n");
  }
}

// Steps numbered out of position keep their own local indices in the card;
// their reports are still the records' own.
TEST(Cli, StepsOutOfPositionAreReportedAsRecorded) {
  // The first step numbered 1 becomes 7, a number that does not match its position. The run must
  // succeed, and the trace must still show the 7 and not a number worked out from the position.
  const TempDir dir;
  const auto capture_path = broken_capture(dir.path(), "\"local_index\":1", "\"local_index\":7");
  const Outcome run = tarn({"report", capture_path.string(), "--out", (dir.path() / "r").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto capture = tarn_capture::read_capture(capture_path);
  ASSERT_TRUE(capture);
  const auto report =
      tarn_runtime::ProfileLayout::decode(tarn_runtime::materialise_layout(capture->profile),
                                          std::as_bytes(std::span(capture->host_result)), capture->clock_hz);
  ASSERT_TRUE(report);
  const auto summary = card_summary(*capture);
  ASSERT_TRUE(summary);
  EXPECT_EQ(read_file(dir.path() / "r" / "summary.csv"), tarn_report::summary_csv(*summary));
  EXPECT_NE(read_file(dir.path() / "r" / "trace.json").find("\"local_index\":7"), std::string::npos);
}

// The command reads a capture's steps straight into the card, tile by
// tile: its files must be those the library makes from the card of the
// capture's records in memory (card_profile_of), byte for byte.
TEST(Cli, ReportsAreTheLibrarysFromTheRecordsByteForByte) {
  // An empty `from` means the shipped capture is used where it lies; otherwise a changed copy is
  // made. The options go to the command as written, but the library's side is set by hand below.
  struct Case {
    std::string name, from, to;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {{"card", "", "", {}},
                                   {"card pftrace", "", "", {"--trace-format", "pftrace"}},
                                   {"misnumbered", "\"local_index\":1", "\"local_index\":7", {}}};
  // Each case's ASSERTs end that case alone.
  const auto check = [](const Case& c) {
    const TempDir dir;
    const auto capture_path = c.from.empty() ? kSmall / "capture.jsonl" : broken_capture(dir.path(), c.from, c.to);
    std::vector<std::string> arguments = {"report", capture_path.string(), "--out", (dir.path() / "command").string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome run = tarn(arguments);
    ASSERT_EQ(run.status, 0) << run.err;

    auto read = tarn_capture::read_capture(capture_path);
    ASSERT_TRUE(read);
    // Going through the records and back to a card is the point of the comparison: the command
    // skips that detour. The profile is expanded first, and the moves that follow take other
    // members of the capture.
    const auto records = tarn_runtime::materialise_layout(read->profile);
    const tarn_capture::Capture capture{.graph = std::move(read->graph),
                                        .profile = tarn_runtime::card_profile_of(records),
                                        .clock_hz = read->clock_hz,
                                        .host_result_path = read->host_result_path,
                                        .host_result = std::move(read->host_result)};
    // The command names the run after its capture's file.
    tarn_cli::ReportOptions library{.out = dir.path() / "library", .title = "capture"};
    // Any options at all are taken to mean the pftrace format. A case with other options would
    // need its own translation here, or the two folders would be made with different settings.
    if (!c.options.empty()) library.trace_format = *tarn_report::find_trace_format("pftrace");
    fs::create_directories(library.out);
    tarn_cli::Progress quiet(false);
    ASSERT_TRUE(tarn_cli::make_reports(capture, library, quiet));
    const auto names = names_in(library.out);
    // The same names on both sides are required before the contents are compared, so that each
    // file read below exists in both folders.
    ASSERT_EQ(names_in(dir.path() / "command"), names);
    for (const auto& file : names) {
      EXPECT_TRUE(read_file(dir.path() / "command" / file) == read_file(library.out / file)) << file;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(Cli, BadFilesGetOneLineAndStatusOne) {
  const TempDir dir;
  const auto& d = dir.path();
  // The plain captures written into this folder look for their host result here, so the file must
  // be present for the failure to be about the capture and not about it.
  fs::copy_file(kSmall / "host-result.bin", d / "host-result.bin");
  const std::string text = read_file(kSmall / "capture.jsonl");
  // The project's own compressed forms, then cut or spoiled.
  ASSERT_EQ(tarn({"demo", "--out", (d / "z").string(), "--tiles", "2", "--layers", "1", "--compress", "zstd"}).status,
            0);
  ASSERT_EQ(tarn({"demo", "--out", (d / "g").string(), "--tiles", "2", "--layers", "1", "--compress", "gzip"}).status,
            0);
  const std::string zst = read_file(d / "z" / "capture.jsonl.zst");
  const std::string gz = read_file(d / "g" / "capture.jsonl.gz");
  // Cutting the end off leaves a stream that starts well and stops short. For gzip 9 bytes are
  // cut, one more than its 8-byte trailer of checksum and length, so compressed data is lost too.
  write_file(d / "z" / "cut.jsonl.zst", zst.substr(0, zst.size() - 7));
  write_file(d / "g" / "cut.jsonl.gz", gz.substr(0, gz.size() - 9));
  std::string spoiled = zst;
  // Inverting every bit guarantees that the byte changes, whatever it was. The middle of the file
  // is well away from the header, so the file still looks like zstd.
  spoiled[spoiled.size() / 2] = static_cast<char>(~spoiled[spoiled.size() / 2]);
  write_file(d / "z" / "spoiled.jsonl.zst", spoiled);
  write_file(d / "short.jsonl", text.substr(0, text.size() / 3));
  // Another format version: a kind of its own, but the same status as any failure of the input.
  std::string other_version = text;
  const auto version = other_version.find("\"version\":2");
  ASSERT_NE(version, std::string::npos);
  // 11 is the length of the text found, "version":2 with its quotes, so exactly that is replaced.
  other_version.replace(version, 11, "\"version\":3");
  write_file(d / "v3.jsonl", other_version);
  write_file(d / "z" / "host-result.bin.short", "");
  struct Case {
    fs::path file;
    std::string message;  // the start of the line after "tarn: "
  };
  // For the compressed files only the start of the message is given, up to "byte ", because the
  // offset after it depends on how the compressor laid the data out.
  const std::vector<Case> cases = {
      {d / "z" / "cut.jsonl.zst", (d / "z" / "cut.jsonl.zst").string() + ": byte "},
      {d / "g" / "cut.jsonl.gz", (d / "g" / "cut.jsonl.gz").string() + ": byte "},
      {d / "z" / "spoiled.jsonl.zst", (d / "z" / "spoiled.jsonl.zst").string() + ": byte "},
      {d / "short.jsonl", (d / "short.jsonl").string() + ":"},
      {d / "missing.jsonl", (d / "missing.jsonl").string() + ": could not open it: No such file or directory"},
      {d / "v3.jsonl", (d / "v3.jsonl").string() + ":1: /version: expected format version 2, found 3"},
  };
  for (const auto& [file, message] : cases) {
    const Outcome run = tarn({"report", file.string(), "--out", (d / "r").string()});
    EXPECT_EQ(run.status, 1) << file;
    EXPECT_TRUE(run.err.starts_with("tarn: " + message)) << run.err;
    // Exactly one line break, since the check above covers only the start of the text.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_NE(tarn({"report", (d / "z" / "cut.jsonl.zst").string(), "--out", (d / "r").string()})
                .err.find("expected more zstd data, found the end of the file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(d / "r"));  // nothing is made for a capture that cannot be read

  // The host result: short, then missing.
  write_file(d / "capture.jsonl", text);
  // Five bytes where the capture's head states 512. The error names the host result first and the
  // capture as the source of the expected size, since either could be the wrong one.
  write_file(d / "host-result.bin", "12345");
  Outcome run = tarn({"report", (d / "capture.jsonl").string(), "--out", (d / "r").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tarn: " + (d / "host-result.bin").string() + ": expected 512 bytes, as /host_result/size of " +
                         (d / "capture.jsonl").string() + " states, found 5\n");
  // With the file gone the error starts with the capture's path instead, because the fault now
  // lies in what its /host_result/path points to.
  fs::remove(d / "host-result.bin");
  run = tarn({"report", (d / "capture.jsonl").string(), "--out", (d / "r").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tarn: " + (d / "capture.jsonl").string() +
                         ": /host_result/path: expected a host result file, found no file " +
                         (d / "host-result.bin").string() + "\n");
}

TEST(Cli, AnOutputThatCannotBeWrittenLeavesNothingHalfWritten) {
  const TempDir dir;
  const auto out = dir.path() / "r";
  // A file cannot be renamed over a folder, so summary.csv cannot be put in place. The entry
  // inside keeps the folder from being empty, so a plain remove would not clear the way either.
  fs::create_directories(out / "summary.csv" / "in-the-way");  // a folder where a report goes
  const Outcome run = tarn({"report", (kSmall / "capture.jsonl").string(), "--out", out.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // The temporary names carry "partial", so none may be left once the command has given up.
  // Reports finished before the failure are allowed to stay.
  for (const auto& name : names_in(out)) EXPECT_EQ(name.find("partial"), std::string::npos) << name;
}

}  // namespace
