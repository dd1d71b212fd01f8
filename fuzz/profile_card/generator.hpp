// Random cards for the whole-card profiling fuzzer: a schedule of up to
// eight exchange and compute phases over six tiles (transfers and commands
// also name tiles beyond them), and programs that mostly follow rising runs
// of one phase, with now and then any phase or one outside the schedule.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_fuzz::profile_card {

struct Card {
  tarn_compiler::Schedule schedule;
  std::vector<tarn_compiler::LoweredTileProgram> programs;
};

[[nodiscard]] Card make_card(FuzzedDataProvider& in);

}  // namespace tarn_fuzz::profile_card
