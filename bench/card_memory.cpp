// Peak memory of the card path: a synthetic card of TILES tiles and STEPS
// lowered steps per tile is profiled, its counters decoded and summarised in
// compact form; what the process holds at its peak beyond the input
// (schedule, programs and host result) is reported per step.
//
//   tarn-card-memory [TILES [STEPS [step|phase [THREADS]]]]   (default 1472 10000 step 0)
//
// The peak is the kernel's high-water mark of resident memory, reset once
// the input is built (/proc/self/clear_refs), after freed memory has been
// handed back (malloc_trim).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "tarn/report/kernel_summary.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

// A field of /proc/self/status in bytes.
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const std::size_t tiles = args.size() > 1 ? std::stoull(args[1]) : 1472;
  const std::size_t steps = args.size() > 2 ? std::stoull(args[2]) : 10000;
  const bool phase = args.size() > 3 && std::string_view(args[3]) == "phase";
  const std::size_t threads = args.size() > 4 ? std::stoull(args[4]) : 0;
  const auto granularity = phase ? tarn_runtime::ProfileGranularity::Phase : tarn_runtime::ProfileGranularity::Step;

  auto start = std::chrono::steady_clock::now();
  const auto program = tarn_synthetic_card::synthetic_program(tiles, steps / 4);
  // The counters a run leaves: their layout needs each tile's step count,
  // which a first profile gives; it is dropped before measuring.
  tarn_runtime::CardProfileLayout layout{.output_offset = 64, .tiles = {}};
  std::vector<std::byte> host_result;
  {
    const auto card = tarn_runtime::profile_card(program.graph.schedule, program.programs, granularity);
    std::size_t region = 0;
    for (std::size_t t = 0; t < card.tile_count(); ++t) {
      const bool boundary = t % 8 != 7;
      layout.tiles.push_back(
          {.physical_tile = static_cast<std::uint32_t>(t), .file_offset = region, .boundary_samples = boundary});
      region += 4 * (boundary ? card.tile_step_count(t) + 1 : 2 * card.tile_step_count(t));
    }
    host_result.resize(layout.output_offset + region);
    for (std::size_t i = 0; i < host_result.size(); ++i) host_result[i] = static_cast<std::byte>(i * 2654435761u >> 13);
  }
  const double build_seconds = seconds_since(start);
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t input = status_bytes("VmRSS:");

  start = std::chrono::steady_clock::now();
  const auto card =
      tarn_runtime::profile_card(program.graph.schedule, program.programs, granularity, {.threads = threads});
  const double profile_seconds = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const auto samples = tarn_runtime::decode_card(card, layout, host_result, 1'330'000'000);
  const double decode_seconds = seconds_since(start);
  if (!samples) {
    std::cerr << samples.error().message() << '\n';
    return 1;
  }
  start = std::chrono::steady_clock::now();
  const auto summary = tarn_report::summarize_profile(card, *samples);
  const double summary_seconds = seconds_since(start);
  if (!summary) return 1;
  const std::size_t peak = status_bytes("VmHWM:");

  const std::size_t lowered = tiles * steps;
  const double beyond = static_cast<double>(peak - input);
  std::printf(
      "%zu tiles x %zu lowered steps, %s granularity: %zu profile steps, %zu texts, %zu forms, %zu patches, "
      "%zu summary groups\n"
      "input built in %.1f s, resident %.0f MiB\n"
      "profile_card %.2f s, decode_card %.2f s, summary %.2f s\n"
      "peak beyond the input %.0f MiB: %.1f bytes per lowered step, %.1f bytes per profile step "
      "(card %.1f bytes per profile step, samples 8)\n",
      tiles, steps, phase ? "phase" : "step", card.step_count(), card.text_count(), card.form_count(),
      card.patch_count(), summary->kernels.size(), build_seconds, static_cast<double>(input) / 1048576.0,
      profile_seconds, decode_seconds, summary_seconds, beyond / 1048576.0, beyond / static_cast<double>(lowered),
      beyond / static_cast<double>(card.step_count()),
      static_cast<double>(card.memory_bytes()) / static_cast<double>(card.step_count()));
  return 0;
}
