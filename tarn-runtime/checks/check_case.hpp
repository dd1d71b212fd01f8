// The check executable's registry and runner.
//
// The registry is one fixed table of named cases in ascending byte order of
// their names; each name is the case's path within the runtime library
// (module path, "tests", case name). The runner hands the table to
// GoogleTest, which selects cases from the command line, runs each so that
// one case's failure or internal stop does not end the run, and reports.
#pragma once

#include <span>
#include <string_view>

namespace tarn_runtime::checks {

struct CheckCase {
  std::string_view name;
  void (*body)();
};

// The fixed table of the check cases.
[[nodiscard]] std::span<const CheckCase> registry() noexcept;

// Registers `cases` with GoogleTest and runs the ones the command line
// selects. Besides GoogleTest's own flags, each plain argument selects the
// cases whose names contain it. Returns 0 when every selected case passed.
int run(std::span<const CheckCase> cases, int argc, char** argv);

}  // namespace tarn_runtime::checks
