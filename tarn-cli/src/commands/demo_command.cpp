// `tarn demo --out DIR`: the capture of a synthetic card's run, as a
// profiled run on the card would leave it.
#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "demo.hpp"
#include "exit_status.hpp"
#include "make_folder.hpp"
#include "option_checks.hpp"
#include "progress.hpp"
#include "tarn/base/error.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// The parsed options of one `tarn demo`. A field keeps its default when its option is not given,
// and the help texts state several of these defaults again, so the two have to change together.
struct DemoArguments {
  std::string out;
  std::size_t layers = 20;
  std::size_t tiles = 1472;
  std::uint64_t clock_hz = 1'330'000'000;
  std::string compress = "none";
  std::uint64_t seed = tarn_synthetic_card::kRunSeed;
  // Empty means that no imbalance was asked for. Zero is a seed like any other, so it cannot serve
  // as the mark for that.
  std::optional<std::uint64_t> imbalance;
  std::vector<std::string> slow;  // KERNEL:FACTOR[@TILES], checked by parse_slowdown
};

// "layer 3: tiles 5, 17; layer 9: tile 1000", the first few slowed layers.
std::string slowed_tiles(const tarn_synthetic_card::RunVariation& variation) {
  // Keeps the line short: of 10 slowdowns the first 8 are listed, followed by "; and 2 more
  // layers". The tail counts slowdowns but calls them layers, so this suits variations in which
  // each slowdown names one layer.
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t n = 0; n < variation.slowdowns.size() && n < kShown; ++n) {
    const auto& slowdown = variation.slowdowns[n];
    if (n > 0) text += "; ";
    for (const std::size_t layer : slowdown.layers) text += "layer " + std::to_string(layer) + ": ";
    text += slowdown.tiles.size() == 1 ? "tile " : "tiles ";
    for (std::size_t t = 0; t < slowdown.tiles.size(); ++t) {
      text += (t > 0 ? ", " : "") + std::to_string(slowdown.tiles[t]);
    }
  }
  if (variation.slowdowns.size() > kShown) {
    text += "; and " + std::to_string(variation.slowdowns.size() - kShown) + " more layers";
  }
  return text;
}

// check_variation's fault in the options' own words: each slowdown at
// fault named as the option that asked for it ("--slow
// gemm_f32_accumulate:2@5", "--imbalance 7 (layer 3)"), the imbalance's
// `imbalanced` slowdowns coming first in the variation.
std::string name_slowdowns(const tarn_synthetic_card::VariationFault& fault, const DemoArguments& arguments,
                           const tarn_synthetic_card::RunVariation& variation, std::size_t imbalanced) {
  // A fault that points at no slowdown has no option to name, so its own message is used as it is.
  if (fault.slowdowns().empty()) return fault.message();
  std::string text;
  for (const std::size_t n : fault.slowdowns()) {
    if (!text.empty()) text += " and ";
    // run_demo appends the --slow entries in order after the imbalance's. With 3 imbalanced
    // slowdowns, index 4 is therefore arguments.slow[1].
    if (n >= imbalanced) {
      text += "--slow " + arguments.slow[n - imbalanced];
      continue;
    }
    // Indices below `imbalanced` exist only when --imbalance was given, so the fallback of 0
    // serves only to keep the access valid.
    text += "--imbalance " + std::to_string(arguments.imbalance.value_or(0));
    for (const std::size_t layer : variation.slowdowns[n].layers) text += " (layer " + std::to_string(layer) + ")";
  }
  // No separator is put in here, so the reason has to begin with its own.
  return text + fault.reason();
}

// Builds the variation from the options, checks it, and only then makes the folder and writes the
// capture, so a refused variation leaves the disk untouched. Faults are returned as an exit status
// through failed().
int run_demo(const DemoArguments& arguments) {
  const fs::path out = arguments.out;
  DemoOptions options{.tiles = arguments.tiles, .layers = arguments.layers, .clock_hz = arguments.clock_hz};
  if (arguments.imbalance) {
    options.variation =
        tarn_synthetic_card::imbalance_variation(*arguments.imbalance, arguments.tiles, arguments.layers);
  }
  // Set after the block above, which replaces the whole variation and would overwrite the seed.
  // This seed drives the step times, while the --imbalance seed chooses the layers and tiles to
  // slow.
  options.variation.seed = arguments.seed;
  // Taken before the --slow entries are added: it marks the border between the two groups, both
  // for name_slowdowns and for the summary at the end.
  const std::size_t imbalanced = options.variation.slowdowns.size();
  for (const auto& text : arguments.slow) {
    // The option's check parsed it already.
    auto slowdown = parse_slowdown(text);
    if (!slowdown) return failed(slowdown.error());
    options.variation.slowdowns.push_back(std::move(*slowdown));
  }
  // Refused before anything is made, in the options' own words.
  if (auto checked = tarn_synthetic_card::check_variation(options.variation, arguments.tiles, arguments.layers);
      !checked) {
    // The kind of the fault is kept and only its message is reworded.
    return failed(
        tarn::Error(checked.error().kind(), name_slowdowns(checked.error(), arguments, options.variation, imbalanced)));
  }

  if (auto made = make_folder(out); !made) return failed(made.error());
  // The option's check admits just none, gzip and zstd, so the last branch stands for none. A new
  // method needs its file name here as well as its entry in that check.
  const std::string name = arguments.compress == "gzip"   ? "capture.jsonl.gz"
                           : arguments.compress == "zstd" ? "capture.jsonl.zst"
                                                          : "capture.jsonl";
  Progress progress;
  // Made, profiled and written a chunk of tiles at a time: the whole card
  // at once (--layers 1667, 10^4 steps a tile) did not fit in 20 GB.
  tarn::Result<void> written;
  // Ordinary failures come back in the Result, while an InternalError is thrown. It is caught
  // here, where the file's name is known and can be put in the message; other exceptions pass on
  // to the caller.
  try {
    written = write_demo_capture(out / name, options, progress);
  } catch (const tarn::InternalError& error) {
    progress.done();
    std::cerr << "tarn: " << (out / name).string() << ": " << error.what() << '\n';
    return kExitFailure;
  }
  // The progress display is ended before anything else is printed, here as in the catch block, so
  // that messages do not mix with it.
  progress.done();
  if (!written) return failed(written.error());
  std::cout << "Wrote:\n  " << (out / name).string() << "  the records of the run\n  "
            << (out / "host-result.bin").string() << "  the host result as the device left it\n";
  if (imbalanced > 0) {
    tarn_synthetic_card::RunVariation imbalance = options.variation;
    // Cutting the copy back to the first `imbalanced` entries drops the --slow ones, which are
    // listed separately below and apply to every layer.
    imbalance.slowdowns.resize(imbalanced);
    std::cout << "\nGEMMs " << tarn_synthetic_card::kImbalanceFactor
              << " times as slow, so last at the synchronisation after them: " << slowed_tiles(imbalance) << '\n';
  }
  if (!arguments.slow.empty()) {
    std::cout << "\nSlowed in every layer:";
    for (const auto& text : arguments.slow) std::cout << ' ' << text;
    std::cout << '\n';
  }
  std::cout << "\nNext: tarn report " << (out / name).string() << " --out reports\n";
  return 0;
}

}  // namespace

// The options write into the shared arguments when the line is parsed, after this function has
// returned. The callback and the run it creates each hold a copy of the pointer, which keeps the
// fields alive until the command has finished.
void add_demo_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<DemoArguments>();
  auto* demo = app.add_subcommand(
      "demo", "Write the capture of a synthetic card-scale run: layers of exchanges, GEMMs and GeLUs on every tile.");
  demo->add_option("--out", arguments->out, "folder for the capture (created if missing)")->required();
  // Six steps a layer means that --layers 167 gives the 1002 profile steps per tile quoted in the
  // footer.
  demo->add_option("--layers", arguments->layers, "layers, each six profile steps per tile (default 20)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000}));
  demo->add_option("--tiles", arguments->tiles, "tiles of the card to use (default 1472)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1472}));
  demo->add_option("--clock", arguments->clock_hz, "clock of the cycle counters in Hz (default 1330000000)")
      ->check(CLI::Validator(
          // The conversion would wrap a negative number into range.
          [](const std::string& text) {
            // A CLI11 validator reports success with an empty string and failure with the text to
            // show.
            return text.starts_with('-') ? std::string("must be positive") : std::string();
          },
          "POSITIVE"))
      ->check(CLI::Range(std::uint64_t{1}, UINT64_MAX));
  demo->add_option("--compress", arguments->compress, "none (default), gzip or zstd")
      ->check(CLI::IsMember({"none", "gzip", "zstd"}));
  demo->add_option("--seed", arguments->seed, "seed of the run's random step times (default 2024)")
      ->check(not_negative());
  demo->add_option("--imbalance", arguments->imbalance,
                   "in about one layer in four, make one to three tiles' GEMMs " +
                       std::to_string(tarn_synthetic_card::kImbalanceFactor) +
                       " times as slow, all chosen from this seed")
      ->check(not_negative());
  // The option may be repeated, and each use takes a single value, so a word that follows it is
  // not swallowed as another slowdown.
  demo->add_option("--slow", arguments->slow,
                   "KERNEL:FACTOR[@TILES]: make a kernel (" + std::string(tarn_synthetic_card::kGemmKernel) + " or " +
                       std::string(tarn_synthetic_card::kGeluKernel) +
                       ") FACTOR times as slow (a decimal or fraction from 1/64 to 64: 0.5 or 1/2 is twice as fast) on "
                       "the listed logical tiles (5,17,100-103; every tile without @), in every layer; repeatable")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](const std::string& text) {
            // Parsed here for its error alone, so that a bad value is refused along with the other
            // options. The text is what gets stored, and run_demo parses it again for the slowdown
            // itself.
            const auto parsed = parse_slowdown(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "KERNEL:FACTOR[@TILES]"));
  demo->footer(
      "Writes DIR/capture.jsonl (or .jsonl.gz, .jsonl.zst) and DIR/host-result.bin. The same options\n"
      "write the same bytes; --seed changes the step times, --imbalance SEED slows known tiles,\n"
      "which then reach the synchronisation after their GEMM last (the command lists them), and\n"
      "--slow slows a kernel on tiles you choose (or speeds it up, by a factor below 1).\n"
      "\n"
      "Examples:\n"
      "  tarn demo --out run --layers 167   a full card: 1472 tiles x 1002 profile steps\n"
      "  tarn demo --out run --imbalance 7  a few slow GEMMs on tiles chosen from seed 7\n"
      "  tarn demo --out slow --slow gemm_f32_accumulate:2@5,17 --slow gelu_c16_to_a8:1.25\n"
      "                                     GEMMs twice as slow on tiles 5 and 17, GeLUs 1.25 times everywhere");
  // CLI11 calls this during the parse if the line chose `demo`. It runs nothing yet: it hands over
  // the output folder and a function, and the demo is made when the caller invokes that function.
  demo->callback(
      [arguments, &chosen] { chosen = {.out = arguments->out, .run = [arguments] { return run_demo(*arguments); }}; });
}

}  // namespace tarn_cli
