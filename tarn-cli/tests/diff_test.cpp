// `tarn diff` end to end on the demo's captures: a kernel slowed on known
// tiles is flagged on exactly those, another seed's noise is not, repeats
// of each side, refusals and usage errors with their statuses; and the
// slowdowns `tarn demo --slow` makes.
#include "diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "demo.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;

using tarn_report::testing::names_in;
using tarn_report::testing::read_file;
using Outcome = tarn_report::testing::ProgramRun;

// Takes the arguments by value so that the program's path can go in front of them; callers pass
// only the subcommand and its flags. What comes back holds the status, stdout and stderr that the
// tests check.
Outcome tarn(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TARN_COMMAND);
  return tarn_report::testing::run_program(arguments);
}

// Kept in sorted order, because the tests compare it as a whole with what names_in returns: '-'
// sorts before '.', so diff-card.svg comes first. A new output of the command has to be added here
// at its sorted place.
const std::vector<std::string> kDiffFiles{"diff-card.svg", "diff.csv", "diff.html", "diff.json", "diff.txt"};

// The demo's captures, made once for every test here: 256 tiles of 20
// layers, as the baseline, with its GEMMs twice as slow on tiles 5 and 17,
// under other seeds, and on fewer tiles.
class DiffOfDemoCaptures : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so the demo's eight runs are
  // paid for once. The tests only read these captures and write their own output under scratch_.
  static void SetUpTestSuite() {
    folder_ = new tarn_report::testing::TemporaryFolder;
    // The lambda has to return void, as ASSERT_EQ needs. A failed assertion leaves only the
    // lambda, so the remaining captures are still attempted and each failure carries the name of
    // its capture.
    const auto demo = [](const std::string& name, std::vector<std::string> flags) {
      std::vector<std::string> arguments{"demo", "--out", (folder_->path() / name).string(), "--layers", "20"};
      arguments.insert(arguments.end(), flags.begin(), flags.end());
      const Outcome run = tarn(arguments);
      ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    };
    const std::vector<std::string> card{"--tiles", "256"};
    // Factor 2 on tiles 5 and 17. Those two numbers come back in the flagged tiles the tests
    // expect, so a change here has to be made there too.
    const std::vector<std::string> slow{"--tiles", "256", "--slow", "gemm_f32_accumulate:2@5,17"};
    demo("base", card);
    demo("slow", slow);
    // The loop variable is a std::string, not a const char*, so that "seed" + seed joins text. It
    // makes seed7, slow7, seed8 and slow8; slow7 differs from seed7 only in the --slow flag, so
    // the pair has the same seed.
    for (const std::string seed : {"7", "8"}) {
      auto reseeded = card;
      reseeded.insert(reseeded.end(), {"--seed", seed});
      demo("seed" + seed, reseeded);
      auto slowed = slow;
      slowed.insert(slowed.end(), {"--seed", seed});
      demo("slow" + seed, slowed);
    }
    // Differs from base in its tile count, 64 against 256, which is what the refusal test needs.
    demo("small", {"--tiles", "64"});
  }
  // Ends the shared folder's life after the suite's last test; nothing may call capture() from
  // then on, since it goes through folder_.
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  // Usable only between SetUpTestSuite and TearDownTestSuite, as folder_ is null outside them. It
  // does not check that the capture exists.
  static std::string capture(const std::string& name) { return (folder_->path() / name / "capture.jsonl").string(); }
  // GoogleTest builds a new fixture object for each test, and scratch_ with it, so several tests
  // can use the same name, "d", without meeting each other's files. The path is only composed
  // here; creating the folder is left to the command.
  [[nodiscard]] fs::path out(const std::string& name) const { return scratch_.path() / name; }

  static tarn_report::testing::TemporaryFolder* folder_;
  tarn_report::testing::TemporaryFolder scratch_;
};

tarn_report::testing::TemporaryFolder* DiffOfDemoCaptures::folder_ = nullptr;

// The kernels diff.json flags slower, each with its tiles.
std::vector<std::pair<std::string, std::vector<std::size_t>>> regressed(const nlohmann::json& diff) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> out;
  for (const auto& kernel : diff.at("kernels")) {
    // A kernel that is not flagged is left out altogether, so an empty result means that no kernel
    // regressed.
    if (!kernel.at("regressed").get<bool>()) continue;
    std::vector<std::size_t> tiles;
    for (const auto& tile : kernel.at("tiles")) {
      // A kernel's tile list may hold other kinds of change, so only the entries marked as
      // regressions count. They keep the order of the JSON, and a comparison with {5, 17}
      // therefore checks the order as well.
      if (tile.at("change") == "regression") tiles.push_back(tile.at("tile").get<std::size_t>());
    }
    out.emplace_back(kernel.at("name").get<std::string>(), tiles);
  }
  return out;
}

using Regressed = std::vector<std::pair<std::string, std::vector<std::size_t>>>;

TEST_F(DiffOfDemoCaptures, ASlowedKernelIsFlaggedOnExactlyTheTilesItWasSlowedOn) {
  const Outcome run = tarn({"diff", capture("base"), capture("slow"), "--out", out("d").string()});
  // Status 3 is a finished comparison that found a slower kernel. It is distinct from 1, a run
  // that failed, and 2, wrong usage, so a script can tell the three apart.
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, "tarn: regression: 1 kernel slower: gemm_f32_accumulate on 2 tiles (" +
                         (out("d") / "diff.txt").string() + ")\n");
  EXPECT_EQ(names_in(out("d")), kDiffFiles);  // written all the same, and nothing left under a temporary name
  // The text report is listed first, although it sorts last among the files.
  EXPECT_TRUE(run.out.starts_with("Wrote:\n  " + (out("d") / "diff.txt").string() + "\n")) << run.out;
  EXPECT_NE(run.out.find("\nREGRESSION: 1 kernel regressed, 0 improved"), std::string::npos) << run.out;

  const auto diff = nlohmann::json::parse(read_file(out("d") / "diff.json"));
  EXPECT_EQ(diff.at("verdict").at("status"), "regression");
  EXPECT_EQ(diff.at("verdict").at("regressions"), 1);
  // The whole list is compared, so a second flagged kernel or a third tile fails the test just as
  // a missing one does.
  EXPECT_EQ(regressed(diff), (Regressed{{"gemm_f32_accumulate", {5, 17}}}));
  // There is one entry for each of the 256 tiles, not just for the two that changed.
  EXPECT_EQ(diff.at("tiles").size(), 256u);
  // The first 12 characters are the word's ten letters, the colon and the space, so the verdict
  // opens the text report.
  EXPECT_EQ(read_file(out("d") / "diff.txt").substr(0, 12), "REGRESSION: ");
  const std::string page = read_file(out("d") / "diff.html");
  for (const auto& name : kDiffFiles) {
    // Two truths are compared: the page must link to each of the other four files and must not
    // link to itself. For diff.html the right side is false, so finding such a link fails.
    EXPECT_EQ(page.find("<a href=\"./" + name + "\">") != std::string::npos, name != "diff.html") << name;
  }

  // Above the thresholds only: twice as slow is not 150 % slower.
  const Outcome loose =
      tarn({"diff", capture("base"), capture("slow"), "--out", out("loose").string(), "--threshold", "150"});
  // Doubling is a rise of 100 %, which is below 150, so the same pair of captures that gave status
  // 3 above now gives 0.
  EXPECT_EQ(loose.status, 0) << loose.err;
  // The percentage threshold stays at its default here, and the slowdown passes it, as the first
  // run showed. The floor of 100 million cycles alone is enough to keep it from being flagged.
  const Outcome cycles =
      tarn({"diff", capture("base"), capture("slow"), "--out", out("cycles").string(), "--min-cycles", "100000000"});
  EXPECT_EQ(cycles.status, 0) << cycles.err;
}

TEST_F(DiffOfDemoCaptures, AnotherSeedsNoiseIsNotARegression) {
  // Both captures come from the same program without a slowdown, and only the seed differs. What
  // is left between them is noise, which the default thresholds have to absorb.
  const Outcome run = tarn({"diff", capture("base"), capture("seed7"), "--out", out("d").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(names_in(out("d")), kDiffFiles);
  const auto diff = nlohmann::json::parse(read_file(out("d") / "diff.json"));
  EXPECT_EQ(diff.at("verdict").at("status"), "ok");
  EXPECT_EQ(regressed(diff), Regressed{});
}

TEST_F(DiffOfDemoCaptures, RepeatsOfEachSide) {
  // Each of --base and --new takes all the paths up to the next flag, and the sides need not be
  // equally long: three runs against two. The new side reuses seeds 7 and 8 from the base side,
  // with the slowdown added.
  const Outcome three_two = tarn({"diff", "--base", capture("base"), capture("seed7"), capture("seed8"), "--new",
                                  capture("slow7"), capture("slow8"), "--out", out("slowed").string()});
  ASSERT_EQ(three_two.status, 3) << three_two.err;
  const auto diff = nlohmann::json::parse(read_file(out("slowed") / "diff.json"));
  EXPECT_EQ(diff.at("base_runs"), 3);
  EXPECT_EQ(diff.at("new_runs"), 2);
  // Repeats must not change the answer: the same kernel and tiles are flagged as for a single
  // pair.
  EXPECT_EQ(regressed(diff), (Regressed{{"gemm_f32_accumulate", {5, 17}}}));

  // Seeds of one program against each other.
  const Outcome noise = tarn({"diff", "--base", capture("base"), capture("seed7"), capture("seed8"), "--new",
                              capture("seed8"), capture("seed7"), "--out", out("noise").string()});
  EXPECT_EQ(noise.status, 0) << noise.err;
}

TEST_F(DiffOfDemoCaptures, RunsThatCannotBeComparedOrReadAreNamedAndLeaveNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Nothing creates this file, so the third case fails on opening it.
  const std::string missing = (scratch_.path() / "missing.jsonl").string();
  // The second case puts the mismatch inside the base side. It is refused like one between the
  // sides, and the message names the two captures that disagree, not the one given to --new.
  const std::vector<Case> cases{
      {{capture("base"), capture("small")},
       "captures differ in tile count: " + capture("base") + " has 256 tiles, " + capture("small") + " has 64"},
      {{"--base", capture("base"), capture("small"), "--new", capture("slow")},
       "captures differ in tile count: " + capture("base") + " has 256 tiles, " + capture("small") + " has 64"},
      {{capture("base"), missing}, missing + ": could not open it: No such file or directory"},
  };
  for (const auto& [arguments, message] : cases) {
    std::vector<std::string> command{"diff"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--out", out("d").string()});
    const Outcome run = tarn(command);
    EXPECT_EQ(run.status, 1) << message;
    EXPECT_EQ(run.err, "tarn: " + message + "\n");
    // The cases share one output path, so this also guarantees that each starts without a folder
    // left by the one before.
    EXPECT_FALSE(fs::exists(out("d"))) << message;
  }

  // A file that cannot be written takes back those written before it.
  fs::create_directories(out("blocked") / "diff.json" / "in-the-way");
  // A folder with something in it sits where diff.json should go, so that file cannot be put in
  // place. This pair would otherwise give status 3; the failed write takes precedence and gives 1.
  const Outcome blocked = tarn({"diff", capture("base"), capture("slow"), "--out", out("blocked").string()});
  EXPECT_EQ(blocked.status, 1);
  // Only the obstacle remains. It was there before the command ran, so it is not the command's to
  // remove.
  EXPECT_EQ(names_in(out("blocked")), std::vector<std::string>{"diff.json"});
}

TEST(CliDiff, UsageErrors) {
  const Outcome help = tarn({"diff", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 when no kernel got slower, 3 when one did"), std::string::npos);
  // The first element spells out its type because bare braces would give the range-for nothing to
  // deduce from. The captures a, b and c need not exist: these command lines are refused for their
  // form, with status 2, whereas a missing capture in a well-formed one gives 1.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"diff"},
                                                    {"diff", "a", "b"},
                                                    {"diff", "a", "--out", "d"},
                                                    {"diff", "a", "b", "c", "--out", "d"},
                                                    {"diff", "--base", "a", "--out", "d"},
                                                    {"diff", "--new", "a", "--out", "d"},
                                                    {"diff", "a", "b", "--base", "c", "--new", "e", "--out", "d"},
                                                    {"diff", "a", "b", "--out", "d", "--threshold", "-1"},
                                                    {"diff", "a", "b", "--out", "d", "--threshold", "nan"},
                                                    {"diff", "a", "b", "--out", "d", "--threshold", "ten"},
                                                    {"diff", "a", "b", "--out", "d", "--min-cycles", "-5"},
                                                    {"diff", "a", "b", "--out", "d", "--base"}}) {
    const Outcome run = tarn(arguments);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments) << run.err;
    EXPECT_TRUE(run.err.starts_with("tarn: ")) << run.err;
    // The path is relative to the working directory, so a folder named d already lying there would
    // fail this check.
    EXPECT_FALSE(fs::exists("d"));
  }
}

// Messages from the comparison number the runs from 1 within each side, and name_runs puts the
// paths in their place: "base run 2" is base[1], b/capture.jsonl. Other numbers, such as "tile 1",
// must come through untouched.
TEST(CliDiff, RunNamesBecomeTheirCaptures) {
  const std::vector<fs::path> base{"a/capture.jsonl", "b/capture.jsonl"};
  const std::vector<fs::path> next{"c/capture.jsonl"};
  EXPECT_EQ(tarn_cli::name_runs("tile 1 is physical tile 3 in base run 1 and 7 in new run 1", base, next),
            "tile 1 is physical tile 3 in a/capture.jsonl and 7 in c/capture.jsonl");
  EXPECT_EQ(tarn_cli::name_runs("base run 2 has 3 tiles", base, next), "b/capture.jsonl has 3 tiles");
  // A run that is not there, or no number, stays as it is.
  EXPECT_EQ(tarn_cli::name_runs("new run 2, base run 0, new run x, base run ", base, next),
            "new run 2, base run 0, new run x, base run ");
}

// --slow KERNEL:FACTOR[@TILES]: the exact fraction, tiles and ranges; what
// is wrong with the text is said.
TEST(CliDemo, SlowdownsFromTheirText) {
  using tarn_synthetic_card::Slowdown;
  // Built from the card's own constants, so the expected values follow the kernels' names if those
  // change.
  const std::string gemm(tarn_synthetic_card::kGemmKernel);
  const std::string gelu(tarn_synthetic_card::kGeluKernel);
  // Factors are held as reduced fractions: 1.25 is 125/100, so 5/4, and 4/6 becomes 2/3. Tiles
  // come out sorted and without duplicates, so 100-103,5,101 gives 5, 100, 101, 102, 103. The huge
  // range stops at 1472 and yields three tiles, rather than a list of billions.
  const std::vector<std::pair<std::string, Slowdown>> good{
      {gemm + ":2@5,17", {.kernel = gemm, .numerator = 2, .denominator = 1, .tiles = {5, 17}}},
      {gelu + ":1.25", {.kernel = gelu, .numerator = 5, .denominator = 4}},
      {gemm + ":1.5@100-103,5,101",
       {.kernel = gemm, .numerator = 3, .denominator = 2, .tiles = {5, 100, 101, 102, 103}}},
      {gemm + ":64.000000000@0", {.kernel = gemm, .numerator = 64, .denominator = 1, .tiles = {0}}},
      // Faster, as a decimal or a fraction.
      {gemm + ":0.5", {.kernel = gemm, .numerator = 1, .denominator = 2}},
      {gelu + ":4/6@3", {.kernel = gelu, .numerator = 2, .denominator = 3, .tiles = {3}}},
      // Refused later, by the card: no factor below 1/64, no tile past it.
      {gemm + ":1/65", {.kernel = gemm, .numerator = 1, .denominator = 65}},
      {gemm + ":2@1470-99999999999", {.kernel = gemm, .numerator = 2, .denominator = 1, .tiles = {1470, 1471, 1472}}},
  };
  for (const auto& [text, slowdown] : good) {
    SCOPED_TRACE(text);
    const auto parsed = tarn_cli::parse_slowdown(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    // Moves on to the next text instead of ending the test, so one bad parse does not hide the
    // others.
    if (!parsed) continue;
    EXPECT_EQ(*parsed, slowdown);
  }
  // The shape is checked first, then the kernel, the factor and the tiles, each with its own
  // wording. Nine decimals are accepted above, in 64.000000000, while the ten of 1.0000000001 are
  // refused. A backwards range such as 9-3 is well formed, so it gets a message of its own.
  const std::vector<std::pair<std::string, std::string>> bad{
      {gemm, "expected KERNEL:FACTOR[@TILES], found \"" + gemm + "\""},
      {":2", "expected KERNEL:FACTOR[@TILES], found \":2\""},
      {gemm + ":2@", "expected KERNEL:FACTOR[@TILES], found \"" + gemm + ":2@\""},
      {"gemm:2", "kernel \"gemm\" is not one of the demo's: " + gemm + ", " + gelu},
      {gemm + ":", "factor \"\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":-2", "factor \"-2\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":2.", "factor \"2.\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":.5", "factor \".5\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":1e3", "factor \"1e3\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":1.0000000001", "factor \"1.0000000001\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":99999999999", "factor \"99999999999\" is not a decimal such as 2, 1.5 or 1.25"},
      {gemm + ":2@5,,6", "tiles \"5,,6\" are not a list of tiles and ranges such as 5,17,100-103"},
      {gemm + ":2@5-", "tiles \"5-\" are not a list of tiles and ranges such as 5,17,100-103"},
      {gemm + ":2@-5", "tiles \"-5\" are not a list of tiles and ranges such as 5,17,100-103"},
      {gemm + ":2@1-2-3", "tiles \"1-2-3\" are not a list of tiles and ranges such as 5,17,100-103"},
      {gemm + ":2@9-3", "tiles 9-3 run backwards"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    const auto parsed = tarn_cli::parse_slowdown(text);
    EXPECT_FALSE(parsed.has_value());
    if (parsed) continue;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// The command's run is simulate_card_run's with the slowdowns asked for;
// what the card refuses is named by its option and leaves nothing.
TEST(CliDemo, SlowRunsAreTheVariationsAndRefusalsNameTheirOption) {
  const tarn_report::testing::TemporaryFolder dir;
  const auto out = dir.path() / "run";
  // Two --slow flags in one command, one with a tile range and one without tiles; both have to
  // reach the simulated run.
  const Outcome demo = tarn({"demo", "--out", out.string(), "--tiles", "40", "--layers", "3", "--slow",
                             "gelu_c16_to_a8:1.25@3-5", "--slow", "gemm_f32_accumulate:3", "--seed", "9"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("Slowed in every layer: gelu_c16_to_a8:1.25@3-5 gemm_f32_accumulate:3"), std::string::npos)
      << demo.out;
  // Tiles and layers must equal the command's flags, 40 and 3, or the two runs would be of
  // different programs.
  const auto program = tarn_synthetic_card::synthetic_program(40, 3);
  // The command line written out by hand: 1.25 is 5/4, 3-5 is tiles 3, 4 and 5, and a plain 3 is
  // 3/1 with the tile list left empty.
  const tarn_synthetic_card::RunVariation variation{
      .seed = 9,
      .slowdowns = {{.kernel = std::string(tarn_synthetic_card::kGeluKernel),
                     .numerator = 5,
                     .denominator = 4,
                     .tiles = {3, 4, 5}},
                    {.kernel = std::string(tarn_synthetic_card::kGemmKernel), .numerator = 3, .denominator = 1}}};
  const auto expected =
      tarn_synthetic_card::simulate_card_run(program, 0, tarn_synthetic_card::kFirstCounter, variation);
  // Equal bytes show that the flags led to exactly this variation. Comparing inside EXPECT_TRUE
  // keeps a mismatch from printing two binary results.
  EXPECT_TRUE(read_file(out / "host-result.bin") ==
              std::string(expected.host_result.begin(), expected.host_result.end()));

  struct Refused {
    std::vector<std::string> flags;
    std::string message;
  };
  // Tiles count from 0, so 39 is the last of 40 and tile 40 is refused. 0.01 is 1/100, below the
  // limit of 1/64. Ranges 1-3 and 3 meet on tile 3, and since both apply in every layer, the clash
  // is reported in layer 0.
  const std::vector<Refused> refused{
      {{"--slow", "gemm_f32_accumulate:2@40"}, "--slow gemm_f32_accumulate:2@40: tile 40 is past the run's 40 tiles"},
      {{"--slow", "gemm_f32_accumulate:0.01"}, "--slow gemm_f32_accumulate:0.01: factor 1/100 is not from 1/64 to 64"},
      {{"--slow", "gemm_f32_accumulate:2@1-3", "--slow", "gemm_f32_accumulate:3@3"},
       "--slow gemm_f32_accumulate:2@1-3 and --slow gemm_f32_accumulate:3@3 both slow kernel gemm_f32_accumulate on "
       "tile 3 in layer 0"},
  };
  for (const auto& [flags, message] : refused) {
    std::vector<std::string> arguments{"demo",     "--out", (dir.path() / "refused").string(), "--tiles", "40",
                                       "--layers", "3"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const Outcome run = tarn(arguments);
    // These texts parse, and only the card turns them down, so the status is 1; text that does not
    // parse gives 2 in the loop at the end.
    EXPECT_EQ(run.status, 1) << message;
    EXPECT_EQ(run.err, "tarn: " + message + "\n");
  }
  // With --imbalance: its slowdowns are named by their layer.
  const auto imbalance = tarn_synthetic_card::imbalance_variation(5, 40, 3);
  const auto& first = imbalance.slowdowns.front();
  // One tile of the first imbalance slowdown is enough for a clash, provided that slowdown is on
  // this same kernel.
  const std::string overlap = "gemm_f32_accumulate:2@" + std::to_string(first.tiles.front());
  const Outcome both = tarn({"demo", "--out", (dir.path() / "refused").string(), "--tiles", "40", "--layers", "3",
                             "--imbalance", "5", "--slow", overlap});
  EXPECT_EQ(both.status, 1);
  EXPECT_TRUE(both.err.starts_with("tarn: --imbalance 5 (layer " + std::to_string(first.layers.front()) +
                                   ") and --slow " + overlap + " both slow kernel"))
      << both.err;
  // Only the first, successful demo left a folder; "refused" was never left behind by the four
  // runs that were turned down.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run"});

  for (const char* slow : {"gemm", "gemm_f32_accumulate:x", "gemm_f32_accumulate:2@a"}) {
    const Outcome run = tarn({"demo", "--out", (dir.path() / "usage").string(), "--slow", slow});
    EXPECT_EQ(run.status, 2) << slow;
    EXPECT_TRUE(run.err.starts_with("tarn: --slow: ")) << run.err;
  }
}

}  // namespace
