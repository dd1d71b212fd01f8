// The commands of `tarn`, one file each, as git's builtins are: a
// command's file declares its subcommand, its options, its help with its
// examples, and its run; main only dispatches. A new command (whatif, sql,
// export, ...) is a file here, commands/NAME_command.cpp, with its line in
// kCommands below (and its source in tarn-cli/CMakeLists.txt).
//
//   tarn_cli::CommandRun chosen;
//   for (const tarn_cli::AddCommand add : tarn_cli::kCommands) add(app, chosen);
//   app.parse(argc, argv);  // the chosen command fills `chosen`
//   return tarn_cli::run_command(chosen.out, chosen.run);
#pragma once

#include <array>
#include <filesystem>
#include <functional>

namespace CLI {
class App;
}

namespace tarn_cli {

// The command the line chose, once its options are parsed: the folder its
// files go into (left as it was found when the run fails) and its run,
// which returns the exit status (exit_status.hpp).
struct CommandRun {
  std::filesystem::path out;
  std::function<int()> run;
};

// Declares a command on `app`: its subcommand with options, help and
// examples. When the parsed line chose it, it fills `chosen` (which must
// outlive the parse).
using AddCommand = void (*)(CLI::App& app, CommandRun& chosen);

void add_report_command(CLI::App& app, CommandRun& chosen);  // report_command.cpp
void add_demo_command(CLI::App& app, CommandRun& chosen);    // demo_command.cpp
void add_diff_command(CLI::App& app, CommandRun& chosen);    // diff_command.cpp
void add_whatif_command(CLI::App& app, CommandRun& chosen);  // whatif_command.cpp
void add_sql_command(CLI::App& app, CommandRun& chosen);     // sql_command.cpp
void add_export_command(CLI::App& app, CommandRun& chosen);  // export_command.cpp

// Every command, in the order `tarn --help` lists them.
inline constexpr std::array<AddCommand, 6> kCommands{add_report_command, add_demo_command, add_diff_command,
                                                     add_whatif_command, add_sql_command, add_export_command};

}  // namespace tarn_cli
