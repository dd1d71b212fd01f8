// An outside project: links the installed tarn::runtime and tarn::report
// and uses the card numbering, a compute profile step, the compact card
// (whose headers include the runtime's internal ones) and report times.
#include <cstdio>
#include <tarn/exchange/topology.hpp>
#include <tarn/report/timeline.hpp>
#include <tarn/runtime/card_profile.hpp>
#include <tarn/runtime/compute_profile.hpp>

int main() {
  if (tarn_exchange::hb40_logical_to_physical(46) != 1409) {
    std::puts("unexpected physical number");
    return 1;
  }
  tarn_compiler::LoweredComputeCommand command;
  command.specialization.operation = "add_u32";
  const auto step = tarn_runtime::compute_profile_step(0, command);
  if (step.operation != "add_u32") {
    std::puts("unexpected operation");
    return 1;
  }
  const auto card = tarn_runtime::card_profile_of(tarn_runtime::ProfileLayout{.output_offset = 0, .tiles = {{}}});
  if (card.card.tile_count() != 1 || card.card.step_count() != 0) {
    std::puts("unexpected card");
    return 1;
  }
  const auto base = tarn_report::time_base(1'000'000'000);
  if (!base || tarn_report::microseconds(4294967295u, *base) != "4294967.294921875") {
    std::puts("unexpected report time");
    return 1;
  }
  std::puts("consumer ok");
  return 0;
}
