// `tarn whatif CAPTURE --change SPEC... --out DIR`: what a change of step
// times would do to a run, replayed from the run's own counters; with
// --against, how far the prediction held in a run measured after the
// change.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "progress.hpp"
#include "tarn/base/error.hpp"
#include "whatif.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// Predicts what changed step times would do to a run and prints a summary of it. Parsing fills the
// shared arguments and stores a closure, which turns them into a request, calls make_whatif and
// prints the files written and then the summary. This code passes the change specs on as plain
// text, so a malformed one is not caught by the option parser but comes back as an error from the
// run.
struct WhatIfArguments {
  std::string capture;
  std::vector<std::string> changes;
  std::optional<std::string> against;
  std::string out;
};

// Internal errors give kExitFailure, other errors what failed() returns. Once make_whatif succeeds
// the status is 0, even if the prediction was far from the measured run.
int run_whatif(const WhatIfArguments& arguments) {
  WhatIfRequest request{
      .capture = arguments.capture, .changes = arguments.changes, .against = std::nullopt, .out = arguments.out};
  // Set only when --against was given; otherwise the request keeps nullopt, and no comparison run
  // is named.
  if (arguments.against) request.against = *arguments.against;

  Progress progress;
  // Holds a failure until make_whatif returns, because the result is needed outside the try block.
  // An internal error returns from the handler, so this placeholder is not reported.
  tarn::Result<WhatIfResult> result = tarn::fail("");
  try {
    result = make_whatif(request, progress);
  } catch (const tarn::InternalError& error) {
    // Progress ends before the message, as it does on the path without an exception.
    progress.done();
    std::cerr << "tarn: internal error: " << error.what() << '\n';
    return kExitFailure;
  }
  progress.done();
  if (!result) return failed(result.error());

  std::cout << "Wrote:\n";
  for (const auto& file : result->files) std::cout << "  " << file.string() << '\n';
  std::cout << '\n';
  // The prediction in a few lines; whatif.txt has its tables.
  std::cout << result->summary;
  return 0;
}

}  // namespace

// The options refer to fields of the argument object, which therefore lives in a shared_ptr; the
// callback and the run closure each keep it alive.
void add_whatif_command(CLI::App& app, CommandRun& chosen) {
  const auto arguments = std::make_shared<WhatIfArguments>();
  auto* whatif = app.add_subcommand(
      "whatif",
      "Predict what a change of step times would do to a run, replayed from its own counters; with --against, "
      "check the prediction against a run measured after the change.");
  whatif
      ->add_option("capture", arguments->capture,
                   "the run's capture: .jsonl, .jsonl.gz or .jsonl.zst (a version 1 .json too)")
      ->required();
  // Each --change takes exactly one spec, so a word after it is not swallowed as another. Repeated
  // options are appended in the order typed: "--change A:1/2 --change B:2" gives the list A:1/2,
  // B:2. At least one is required.
  whatif
      ->add_option("--change", arguments->changes,
                   "KERNEL:FACTOR[@TILES], operation=NAME:FACTOR, kind=compute|exchange|idle:FACTOR, "
                   "kernel=NAME:FACTOR, balance:KERNEL (or balance:operation=NAME, balance:kind=KIND) or "
                   "TILE=median; FACTOR a decimal or fraction from 0 to 64; repeatable, applied in order")
      ->required()
      ->allow_extra_args(false);
  whatif->add_option("--against", arguments->against,
                     "the capture of a run measured after making the change, to check the prediction against");
  whatif->add_option("--out", arguments->out, "folder for whatif.txt and whatif.json (created if missing)")->required();
  whatif->footer(
      "Writes into DIR: whatif.txt (for a terminal: the predicted run against the measured one, the model's\n"
      "residual, the synchronisations whose gating tile moves, the tiles whose span changes most and the\n"
      "critical path after the change; with --against, how far the prediction held) and whatif.json (all\n"
      "of it, every tile and synchronisation, docs/whatif-format.md).\n"
      "\n"
      "Exit status: 0 on success, 1 when a change cannot be read or the run does not have its steps, a\n"
      "capture cannot be read, or the runs cannot be compared, 2 for a usage error.\n"
      "\n"
      "Examples:\n"
      "  tarn whatif run/capture.jsonl --change gemm_f32_accumulate:1/2 --out whatif\n"
      "  tarn whatif run/capture.jsonl --change balance:gemm_f32_accumulate --change 17=median --out whatif\n"
      "  tarn whatif run/capture.jsonl --change gemm_f32_accumulate:0.5 --against new/capture.jsonl --out whatif");
  // Only records the folder and the work; the capture is not opened while the line is being
  // parsed.
  whatif->callback([arguments, &chosen] {
    chosen = {.out = arguments->out, .run = [arguments] { return run_whatif(*arguments); }};
  });
}

}  // namespace tarn_cli
