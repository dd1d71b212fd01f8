// tarn: analyse a profiled run from its capture.
//
//   tarn demo --out run                      # a synthetic card's capture
//   tarn report run/capture.jsonl --out reports
//   tarn demo --out slow --slow gemm_f32_accumulate:2@5,17
//   tarn diff run/capture.jsonl slow/capture.jsonl --out diff
//   tarn whatif run/capture.jsonl --change gemm_f32_accumulate:1/2 --out whatif
//
// Exit status: 0 on success, 1 when the input or an operation failed (one
// line on stderr says where and why), 2 for a usage error, and 3 when
// `tarn diff` flagged a regression (its files are written all the same). A failure's
// status comes from its tarn::ErrorKind: invalid input, out of range, I/O,
// unsupported version and unavailable all exit with 1, as does an internal
// error or running out of memory ("tarn: out of memory while {step}");
// only the command line's own parse errors exit with 2. A command that
// fails leaves its output folder as it found it: no file half-written, and
// none of the files it had finished.
//
// This file only dispatches: each command (commands/*_command.cpp) owns its
// options, its help and its run.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "commands/commands.hpp"
#include "exit_status.hpp"
#include "huge_pages.hpp"
#include "run_command.hpp"
#include "tarn/capture/capture.hpp"

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  tarn_cli::restart_with_huge_pages(argv);
  CLI::App app{
      "Analyse a profiled run of the card from its capture: the records the runtime saved and the host "
      "result the device left.",
      "tarn"};
  app.set_version_flag("--version", std::string("tarn ") + TARN_VERSION + " (capture format " +
                                        std::to_string(tarn_capture::kFormatVersion) + ")");
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  tarn demo --out run                          write a synthetic card's capture into run/\n"
      "  tarn report run/capture.jsonl --out reports  write its trace, kernel summary and memory maps\n"
      "  tarn diff run/capture.jsonl slow/capture.jsonl --out diff\n"
      "                                               compare two runs: what got slower, and where\n"
      "  tarn whatif run/capture.jsonl --change gemm_f32_accumulate:1/2 --out whatif\n"
      "                                               predict the run with its GEMMs twice as fast\n"
      "\n"
      "Run 'tarn COMMAND --help' for a command's options.");

  tarn_cli::CommandRun chosen;
  for (const tarn_cli::AddCommand add : tarn_cli::kCommands) add(app, chosen);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "tarn: " << e.what() << " (see tarn --help)\n";
    return tarn_cli::kExitUsage;
  }
  return tarn_cli::run_command(chosen.out, chosen.run);
}
