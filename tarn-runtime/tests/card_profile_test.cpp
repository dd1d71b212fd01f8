// The card path against the per-tile one: profile_card, the index
// overloads and decode_card must give what profile_steps and
// ProfileLayout::decode give, for any number of threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_report.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_builder.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/exchange_profile.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"
#include "tarn/runtime/testing/card_matchers.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace {

using namespace tarn_runtime::tests::step_names;
using tarn_runtime::CardProfile;
using tarn_runtime::ScheduleIndex;
using tarn_runtime::tests::expect_same_card;
using tarn_runtime::tests::expect_same_tables;
using tarn_runtime::tests::lowered_command;

// Covers the three profile granularities that the per-tile comparison in
// EveryTileMaterialisesToItsPerTileProfile runs through.
constexpr ProfileGranularity kGranularities[] = {ProfileGranularity::Graph, ProfileGranularity::Phase,
                                                 ProfileGranularity::Step};
// One thread is the plain sequential run; the larger counts let tiles be worked on side by side,
// and 3 does not divide the card sizes 40 or 13 evenly.
constexpr std::size_t kThreadCounts[] = {1, 2, 3, 8};

// A small linear congruential generator, so that a card depends on nothing but its seed. A seed
// named in a failure trace builds the same card again. Adding, removing or reordering a call to
// below changes everything drawn after it, and with it the cards of all the tests that use that
// seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t below(std::uint64_t n) {
    // Unsigned arithmetic wraps modulo 2^64, which is what the generator relies on.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The shift drops the low 33 bits, whose periods are short in a generator with a power-of-two
    // modulus. The 31 bits left bound the result, so n has to be non-zero and is meant to be far
    // below 2^31.
    return (state_ >> 33) % n;
  }

 private:
  std::uint64_t state_;
};

// Makes one command for a tile with few possible values per field, so that commands of different
// tiles often share operation, shape, role and labels and differ in others. The draws happen in
// the order written, since the elements of a braced list are evaluated left to right.
KernelCommand command(std::uint16_t tile, Random& random) {
  KernelCommand out{.tile = tile,
                    .output = TensorId{random.below(4)},
                    .inputs = {TensorId{1}, TensorId{2}},
                    .arguments = {64},
                    .specialization = {.operation = random.below(2) != 0 ? "gemm_f32_accumulate" : "gelu",
                                       .shape = {64, random.below(3) + 1},
                                       .worker_count = 6,
                                       .role = random.below(3) != 0 ? "inner-block-3" : "",
                                       .alignment = 32},
                    .metadata = {}};
  if (random.below(2) != 0) out.metadata["label"] = "layer " + std::to_string(random.below(3));
  // When present, the layer is the same text for all commands, while labels vary. A compute phase
  // can thus have metadata that all its commands carry alike, which the index reports through
  // common_metadata, beside entries that some commands lack.
  if (random.below(3) != 0) out.metadata["layer"] = "3";
  // Tied to the tile rather than drawn: tiles 1, 5 and 9 all get row 1.
  if (random.below(2) != 0) out.metadata["output_block_row"] = std::to_string(tile % 4);
  return out;
}

// A schedule with the lowered programs of its tiles. In a card from random_card, programs[t]
// belongs to tile t, until a test replaces an entry.
struct Card {
  Schedule schedule;
  std::vector<LoweredTileProgram> programs;
};

// Phases alternate mostly between exchanges (with sends to the next tile,
// self-transfers and empty phases) and computes (with several, one or no
// commands for a tile, and commands of tiles beyond the card); programs
// follow the phases with lowered exchanges, commands and idle steps, as
// lowering gives them, some with runs of one phase and a phase that comes
// back.
Card random_card(std::uint64_t seed, std::uint16_t tiles, std::size_t phases) {
  Random random(seed);
  Card card;
  card.schedule.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p) {
    // An even phase is an exchange with a chance of 2 in 5, an odd one with 3 in 5, so runs of one
    // kind still occur.
    if (random.below(5) < 2 + p % 2) {
      Phase::Exchange exchange;
      // One exchange in six keeps an empty transfer list.
      if (random.below(6) != 0) {
        for (std::uint16_t t = 0; t < tiles; ++t) {
          // The receiver is the next tile or the one after it, wrapping around: with 21 tiles,
          // tile 20 sends to tile 0 or 1. A transfer of zero bytes is possible.
          exchange.transfers.push_back(
              {.source_tile = t,
               .destination_tile = static_cast<std::uint16_t>((t + 1 + random.below(2)) % tiles),
               .tensor = TensorId{p},
               .bytes = static_cast<std::uint32_t>(random.below(5000))});
          // A self-transfer counts as a send and as a receive of the same tile, so one transfer
          // has to show up on both sides.
          if (random.below(9) == 0) exchange.transfers.push_back({.source_tile = t, .destination_tile = t, .bytes = 1});
        }
      }
      card.schedule.phases.push_back(std::move(exchange));
    } else {
      Phase::Compute compute{.op = OpId{p}, .commands = {}};
      // The two extra numbers, tiles and tiles + 1, give commands to tiles that have no program in
      // the card; profiling must cope with them in the schedule.
      for (std::uint16_t t = 0; t < tiles + 2; ++t) {
        // No command in a quarter of the cases, otherwise one or two with equal chance. Two
        // commands of one tile become two steps of the same phase in its program.
        const std::uint64_t count = random.below(4) == 0 ? 0 : 1 + random.below(2);
        for (std::uint64_t n = 0; n < count; ++n) compute.commands.push_back(command(t, random));
      }
      card.schedule.phases.push_back(std::move(compute));
    }
  }
  // Programs are made after all phases are in place, because each program walks the finished
  // schedule and copies the commands that name its tile.
  for (std::uint16_t t = 0; t < tiles; ++t) {
    LoweredTileProgram program{.tile = t, .steps = {}};
    for (std::size_t p = 0; p < phases; ++p) {
      const Phase& phase = card.schedule.phases[p];
      if (std::holds_alternative<Phase::Exchange>(phase)) {
        // One or two exchange steps for the same phase; two of them form a run that coarser
        // granularities have to treat as one phase.
        const std::size_t repeats = 1 + random.below(2);
        for (std::size_t n = 0; n < repeats; ++n) {
          program.steps.push_back(LoweredTileStep::Exchange{
              .phase = p,
              .epoch = p / 2,
              .row = random.below(3) == 0 ? std::vector<std::uint32_t>{0x40C00000} : std::vector<std::uint32_t>{}});
        }
        continue;
      }
      const auto& compute = std::get<Phase::Compute>(phase);
      // Remembers whether the tile had a command in this phase. If not, an idle step stands in, so
      // a compute phase leaves at least one step in each program.
      bool any = false;
      for (const auto& scheduled : compute.commands) {
        if (scheduled.tile != t) continue;
        any = true;
        // The fourth argument grows by 64 per tile, which gives otherwise equal commands a number
        // of their own on each tile.
        program.steps.push_back(lowered_command(scheduled, compute.op, p, 0x50000u + 64u * t, {0x60000}));
      }
      if (!any) program.steps.push_back(LoweredTileStep::IdleCompute{.op = compute.op, .phase = p});
    }
    // A compute phase that comes back after others.
    if (random.below(3) == 0 && phases > 1) {
      // The phase is drawn from the whole schedule but used only if it is a compute phase. An idle
      // step in an exchange phase would mix step kinds within one phase, and profiling stops on
      // that, as TheFirstStoppingProgramDecidesTheError shows.
      const std::size_t p = random.below(phases);
      if (std::holds_alternative<Phase::Compute>(card.schedule.phases[p])) {
        program.steps.push_back(LoweredTileStep::IdleCompute{.op = OpId{p}, .phase = p});
      }
    }
    card.programs.push_back(std::move(program));
  }
  return card;
}

TEST(CardProfile, EveryTileMaterialisesToItsPerTileProfile) {
  // One card at one granularity and thread count; it stops at its own first
  // failing tile.
  const auto check = [](const Card& card, const ScheduleIndex& index, ProfileGranularity granularity,
                        std::size_t threads) {
    // The index and the card come from the same schedule, so three ways to one result are
    // compared: the whole card, the per-tile call on the schedule and the per-tile call on the
    // index.
    const CardProfile profile =
        tarn_runtime::profile_card(card.schedule, card.programs, granularity, {.threads = threads});
    // Asserted before the loop, since the loop asks the profile for as many tiles as there are
    // programs.
    ASSERT_EQ(profile.tile_count(), card.programs.size());
    for (std::size_t t = 0; t < card.programs.size(); ++t) {
      const auto expected = tarn_runtime::profile_steps(card.schedule, card.programs[t], granularity);
      ASSERT_EQ(profile.materialise(t), expected) << "tile " << t;
      ASSERT_EQ(tarn_runtime::profile_steps(index, card.programs[t], granularity), expected) << "tile " << t;
      // The card keeps the number of the program's tile beside the steps, and it is not part of
      // what materialise is compared on here.
      EXPECT_EQ(profile.tile_number(t), card.programs[t].tile);
    }
  };
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    const Card card = random_card(seed, 21, 14);
    // Built once per card and used for all granularities and thread counts; the index depends on
    // the schedule alone.
    const ScheduleIndex index(card.schedule);
    for (const auto granularity : kGranularities) {
      for (const std::size_t threads : kThreadCounts) {
        // The check lambda uses ASSERT, which returns from the lambda and not from the test, so
        // the remaining combinations still run; this trace tells which one failed.
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", granularity " << static_cast<int>(granularity) << ", "
                                        << threads << " threads");
        check(card, index, granularity, threads);
      }
    }
  }
}

// Chunks of tiles are numbered into the card in tile order, so the card
// itself does not depend on the threads.
TEST(CardProfile, TablesAreTheSameForAnyNumberOfThreads) {
  // Forty tiles leave enough work to be split among five threads.
  const Card card = random_card(7, 40, 12);
  const CardProfile one =
      tarn_runtime::profile_card(card.schedule, card.programs, ProfileGranularity::Step, {.threads = 1});
  for (const std::size_t threads : {2u, 5u}) {
    const CardProfile many =
        tarn_runtime::profile_card(card.schedule, card.programs, ProfileGranularity::Step, {.threads = threads});
    // Compares the tables themselves, which is stricter than comparing materialised steps: two
    // cards could number their texts or forms differently and still materialise alike.
    expect_same_tables(many, one);
  }
}

TEST(CardProfile, StepsOfOneFormShareTheirValuesAndNumbersStayOutOfTheTextTable) {
  // Every tile idles in the same phase: one form and no patch for all of them.
  Schedule schedule{.phases = {Phase::Compute{.op = OpId{4}, .commands = {}}}, .tile_count = 50};
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t t = 0; t < 50; ++t) {
    programs.push_back({.tile = t, .steps = {LoweredTileStep::IdleCompute{.op = OpId{4}, .phase = 0}}});
  }
  const CardProfile card = tarn_runtime::profile_card(schedule, programs, ProfileGranularity::Step);
  // Fifty steps are counted, but they refer to a single form. An idle step here has no number of
  // its own, so all of them point to the same empty patch.
  EXPECT_EQ(card.step_count(), 50u);
  EXPECT_EQ(card.form_count(), 1u);
  EXPECT_EQ(card.patch_count(), 1u);  // the empty one
  const auto step = card.step(49, 0);
  EXPECT_EQ(step.operation, "idle compute op 4");
  ASSERT_EQ(step.metadata.size(), 1u);
  // A metadata name is an id into the card's text table, while the value is an object that writes
  // itself out with str().
  EXPECT_EQ(card.text(step.metadata[0].name), "active");
  EXPECT_EQ(step.metadata[0].value.str(), "false");

  // Commands that differ per tile only in numbers: the texts are those of
  // one tile, and each tile's patch holds its own numbers.
  Schedule compute{.phases = {Phase::Compute{.op = OpId{1}, .commands = {}}}, .tile_count = 50};
  programs.clear();
  for (std::uint16_t t = 0; t < 50; ++t) {
    // Three things differ per tile: the output tensor, the row and, below, the address handed to
    // lowered_command. For tile 49 they are 1049, 49 and 0x40000 + 64 * 49 = 0x40c40.
    const KernelCommand command{.tile = t,
                                .output = TensorId{1000u + t},
                                .inputs = {},
                                .arguments = {},
                                .specialization = {.operation = "gelu", .shape = {64}, .worker_count = 6},
                                .metadata = {{"row", std::to_string(t)}}};
    std::get<Phase::Compute>(compute.phases[0]).commands.push_back(command);
    programs.push_back({.tile = t, .steps = {lowered_command(command, OpId{1}, 0, 0x40000u + 64u * t, {})}});
  }
  const CardProfile numbers = tarn_runtime::profile_card(compute, programs, ProfileGranularity::Step, {.threads = 2});
  // The schedule still holds the commands of all 50 tiles; only the list of programs is cut to the
  // first one.
  const CardProfile one_tile =
      tarn_runtime::profile_card(compute, std::span(programs).first(1), ProfileGranularity::Step);
  // Fifty tiles need no more texts than one. A number stored as text would add an entry for nearly
  // each tile and break this equality.
  EXPECT_EQ(numbers.text_count(), one_tile.text_count());
  // One patch per tile, as no two tiles have the same numbers; no empty one is added, since no
  // step here goes without numbers.
  EXPECT_EQ(numbers.patch_count(), 50u);
  for (std::size_t t = 0; t < 50; ++t) {
    ASSERT_EQ(numbers.materialise(t), tarn_runtime::profile_steps(compute, programs[t], ProfileGranularity::Step));
  }
  // The entries are picked by position: 4 is the output tensor and 5 the address. A change in the
  // order in which compute metadata is written moves them.
  const auto last = numbers.step(49, 0).metadata;
  // A decimal value uses the first of the three numbers; the other two stay zero.
  EXPECT_EQ(last[4].value, (tarn_runtime::CardValue(tarn_runtime::CardValueForm::Decimal, {1049, 0, 0})));
  EXPECT_EQ(last[5].value.str(), "0x40c40");
}

// Values the card holds as numbers write back exactly the text they came
// from; any other text is kept as it is.
TEST(CardProfileOf, NumbersInTextsRoundTripAndOtherTextsStayTexts) {
  // The entries come in pairs around the limits of each number form: 4294967295 is the largest
  // 32-bit number and 4294967296 the first that does not fit; 0x1f is what the hex form writes,
  // while 0x01, 0X1f and 0x1F would come back changed. The checks below use positions in this
  // list, so new values belong at the end.
  const std::vector<std::string> values{"0",
                                        "7",
                                        "4294967295",
                                        "4294967296",
                                        "007",
                                        "-1",
                                        "+1",
                                        "1.5",
                                        "",
                                        "0x0",
                                        "0x1f",
                                        "0xffffffff",
                                        "0x100000000",
                                        "0x01",
                                        "0X1f",
                                        "0x1F",
                                        "0x",
                                        "tensor=1,destination_tile=2,bytes=3",
                                        "tensor=1,source_tile=0,bytes=0",
                                        "tensor=01,source_tile=0,bytes=0",
                                        "tensor=1,source_tile=0,bytes=",
                                        "tensor=1,peer_tile=0,bytes=0",
                                        "tensor=1,source_tile=0,bytes=0,",
                                        "tensor=4294967296,destination_tile=2,bytes=3",
                                        "64x64",
                                        "true"};
  tarn_runtime::ProfileLayout layout;
  // Both tiles have the same steps apart from the value, and the second takes the list backwards.
  // Step 0 holds "0" in one tile and "true" in the other, so one position has a number in one tile
  // and a text in the other.
  for (std::size_t t = 0; t < 2; ++t) {
    auto& tile = layout.tiles.emplace_back();
    for (std::size_t k = 0; k < values.size(); ++k) {
      tile.steps.push_back({.local_index = static_cast<std::uint32_t>(k),
                            .phase = 1,
                            .epoch = 0,
                            .operation = "op",
                            .kind = tarn_package::ProfileStepKind::Compute,
                            .kernel = "k",
                            .metadata = {{"v", t == 0 ? values[k] : values[values.size() - 1 - k]}}});
    }
  }
  const auto card = tarn_runtime::card_profile_of(layout);
  // The round trip is checked for the whole list; the lines after it check which form was chosen,
  // which equal texts alone would not reveal.
  for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(card.card.materialise(t).steps, layout.tiles[t].steps);
  // Reads tile 0, where step k holds values[k].
  const auto form_of = [&](std::size_t k) { return card.card.step(0, k).metadata[0].value.form(); };
  using tarn_runtime::CardValueForm;
  EXPECT_EQ(form_of(2), CardValueForm::Decimal);
  EXPECT_EQ(form_of(3), CardValueForm::Text);
  EXPECT_EQ(form_of(11), CardValueForm::Hex);
  // "0x01" is a valid hex number, but written back it would be "0x1", so it has to stay a text.
  EXPECT_EQ(form_of(13), CardValueForm::Text);
  EXPECT_EQ(form_of(17), CardValueForm::TransferTo);
  EXPECT_EQ(form_of(18), CardValueForm::TransferFrom);
  // The shape is that of a transfer, but its tensor, 4294967296, does not fit in 32 bits, so the
  // whole value falls back to text.
  EXPECT_EQ(form_of(23), CardValueForm::Text);
}

TEST(CardProfile, NoProgramsGiveAnEmptyCard) {
  // Neither phases nor programs: the card is empty and nothing stops.
  const CardProfile card = tarn_runtime::profile_card(Schedule{}, {}, ProfileGranularity::Step);
  EXPECT_EQ(card.tile_count(), 0u);
  EXPECT_EQ(card.step_count(), 0u);
}

// Gives the message of the InternalError that profiling the card stops with, or "no stop" if it
// finishes. Any other exception passes through and fails the calling test.
std::string internal_stop(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs,
                          std::size_t threads) {
  try {
    (void)tarn_runtime::profile_card(schedule, programs, ProfileGranularity::Phase, {.threads = threads});
  } catch (const tarn::InternalError& error) {
    return error.what();
  }
  return "no stop";
}

TEST(CardProfile, TheFirstStoppingProgramDecidesTheError) {
  // Not const, because two programs are damaged below and one of them is replaced again later.
  // Programs 17 and 45 are far enough apart that different threads may reach them in either order.
  Card card = random_card(5, 60, 6);
  // Program 45 names a phase outside the schedule; program 17 mixes an
  // exchange and an idle step in one phase; both stop, 17 first.
  card.programs[45].steps.push_back(LoweredTileStep::IdleCompute{.op = OpId{0}, .phase = 99});
  std::string expected_17;
  // Takes the first exchange phase of the card. Should a changed seed give a card without one,
  // program 17 stays intact, expected_17 stays empty and the assertion below fails instead of the
  // test passing without its case.
  for (std::size_t p = 0; p < card.schedule.phases.size(); ++p) {
    if (!std::holds_alternative<Phase::Exchange>(card.schedule.phases[p])) continue;
    card.programs[17].steps = {LoweredTileStep::Exchange{.phase = p, .epoch = 0, .row = {}},
                               LoweredTileStep::IdleCompute{.op = OpId{0}, .phase = p}};
    break;
  }
  // The expected message comes from the per-tile path on program 17 alone, so the card has to
  // report the very error that profiling the programs one after another would meet first.
  try {
    (void)tarn_runtime::profile_steps(card.schedule, card.programs[17], ProfileGranularity::Phase);
  } catch (const tarn::InternalError& error) {
    expected_17 = error.what();
  }
  ASSERT_THAT(expected_17, testing::HasSubstr("one phase lowered to mixed step kinds"));
  for (const std::size_t threads : kThreadCounts)
    EXPECT_EQ(internal_stop(card.schedule, card.programs, threads), expected_17);

  // A copy of the neighbour's program, tile number included, which profiles without stopping. That
  // leaves program 45 as the one that stops, and its error must now come through for each thread
  // count.
  card.programs[17] = card.programs[16];
  for (const std::size_t threads : kThreadCounts) {
    EXPECT_THAT(internal_stop(card.schedule, card.programs, threads),
                testing::HasSubstr("profile phase index outside the schedule's phases"));
  }
}

TEST(ScheduleIndex, ListsEachTilesTransfersAndCommandsInScheduleOrder) {
  const Schedule schedule{
      .phases = {Phase::Exchange{.transfers = {Transfer{.source_tile = 2, .destination_tile = 0, .bytes = 10},
                                               Transfer{.source_tile = 0, .destination_tile = 2, .bytes = 20},
                                               Transfer{.source_tile = 2, .destination_tile = 2, .bytes = 30}}},
                 Phase::Compute{.op = OpId{1},
                                .commands = {KernelCommand{.tile = 5, .metadata = {{"label", "a"}, {"layer", "1"}}},
                                             KernelCommand{.tile = 1, .metadata = {{"label", "b"}, {"layer", "1"}}},
                                             KernelCommand{.tile = 5, .metadata = {{"layer", "1"}, {"x", "y"}}}}}},
      .tile_count = 3};
  const ScheduleIndex index(schedule);
  using Positions = std::vector<std::uint32_t>;
  // Copies the span into a vector, which gtest can compare with an expected list and print.
  const auto list = [](std::span<const std::uint32_t> positions) {
    return Positions(positions.begin(), positions.end());
  };
  // Positions count within the phase's transfer list: tile 2 sends in transfers 0 and 2.
  EXPECT_EQ(list(index.sends(0, 2)), (Positions{0, 2}));
  EXPECT_EQ(list(index.receives(0, 2)), (Positions{1, 2}));  // the self-transfer in both
  EXPECT_EQ(list(index.sends(0, 1)), Positions{});
  EXPECT_EQ(list(index.sends(0, 9)), Positions{});  // beyond every tile named
  // Transfers 0 and 2 add up to 10 + 30 = 40 bytes, the self-transfer included.
  EXPECT_EQ(index.send_bytes(0, 2), 40u);
  EXPECT_EQ(index.receive_bytes(0, 0), 10u);
  // Tile 5 lies beyond the schedule's tile_count of 3 and still has its commands listed, at
  // positions 0 and 2 around the command of tile 1.
  EXPECT_EQ(list(index.commands(1, 5)), (Positions{0, 2}));
  EXPECT_EQ(list(index.commands(0, 5)), Positions{});  // an exchange phase has no commands
  EXPECT_EQ(list(index.sends(7, 0)), Positions{});     // nor a phase outside the schedule
  // An entry is common when all commands of the phase carry it with the same value: the labels
  // differ and are missing once, "x" appears once, and "layer" is the one left.
  ASSERT_EQ(index.common_metadata(1).size(), 1u);
  EXPECT_EQ(index.common_metadata(1)[0]->first, "layer");
}

TEST(ScheduleIndex, PerTileOverloadsEqualTheScheduleOnes) {
  const Card card = random_card(11, 6, 10);
  const ScheduleIndex index(card.schedule);
  // Runs one phase past the end, so that both overloads also answer for a phase that is not in the
  // schedule.
  for (std::size_t p = 0; p < card.schedule.phases.size() + 1; ++p) {
    // The card has 6 tiles; tiles 6 and 7 have no program, but random_card gives them commands, so
    // they too can be found in the schedule.
    for (std::uint16_t tile = 0; tile < 8; ++tile) {
      SCOPED_TRACE(testing::Message() << "phase " << p << ", tile " << tile);
      // Runs each side in its own try block, so that a stop in one does not hide the other. When
      // both stop, the two steps keep their defaults and compare equal, and the messages decide.
      const auto same = [](auto&& by_schedule, auto&& by_index) {
        std::string stop_schedule;
        std::string stop_index;
        tarn_package::ProfileStep left;
        tarn_package::ProfileStep right;
        try {
          left = by_schedule();
        } catch (const tarn::InternalError& error) {
          stop_schedule = error.what();
        }
        try {
          right = by_index();
        } catch (const tarn::InternalError& error) {
          stop_index = error.what();
        }
        EXPECT_EQ(stop_schedule, stop_index);
        EXPECT_EQ(left, right);
      };
      // Each of the four pairs is asked for each phase, whatever its kind. A phase of the wrong
      // kind is therefore part of the comparison: the two overloads have to give the same step or
      // the same message.
      same([&] { return tarn_runtime::exchange_profile_step(card.schedule, tile, 3, p, 9, true); },
           [&] { return tarn_runtime::exchange_profile_step(index, tile, 3, p, 9, true); });
      same([&] { return tarn_runtime::synchronization_profile_step(card.schedule, tile, 3, p, 9, false); },
           [&] { return tarn_runtime::synchronization_profile_step(index, tile, 3, p, 9, false); });
      same([&] { return tarn_runtime::idle_compute_profile_step(card.schedule, 3, OpId{2}, p); },
           [&] { return tarn_runtime::idle_compute_profile_step(index, 3, OpId{2}, p); });
      same([&] { return tarn_runtime::phase_compute_profile_step(card.schedule, tile, 3, p); },
           [&] { return tarn_runtime::phase_compute_profile_step(index, tile, 3, p); });
    }
  }
}

// --- Decoding ---------------------------------------------------------------------

struct DecodeCase {
  // One placement of the samples in the host result, for the card of three_tiles. It names no
  // expected outcome, as ProfileLayout::decode supplies that.
  std::string name;
  std::size_t output_offset;
  std::vector<tarn_runtime::CardTileLayout> tiles;  // for three tiles of 2, 0 and 3 steps
  std::size_t output_size;
};

// A card with 2, 0 and 3 idle steps on its tiles, 5 in all. The empty tile in the middle tests
// that positions of later tiles are counted from steps and not from tiles.
CardProfile three_tiles() {
  const Schedule schedule{.phases = {Phase::Compute{.op = OpId{1}, .commands = {}}}, .tile_count = 3};
  const auto idle = [](std::size_t n) {
    return std::vector<LoweredTileStep>(n, LoweredTileStep::IdleCompute{.op = OpId{1}, .phase = 0});
  };
  const std::vector<LoweredTileProgram> programs{
      {.tile = 0, .steps = idle(2)}, {.tile = 1, .steps = {}}, {.tile = 2, .steps = idle(3)}};
  return tarn_runtime::profile_card(schedule, programs, ProfileGranularity::Step);
}

TEST(DecodeCard, EqualsDecodingTheMaterialisedLayoutErrorsIncluded) {
  const CardProfile card = three_tiles();
  // Used for an offset near the top of the range: huge - 2 plus the 4 bytes of one value wraps
  // around to 1, which a plain comparison with the output size would accept.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  // A value takes 4 bytes. A tile with boundary samples has one value more than it has steps, any
  // other tile two per step. In the first case tile 0 needs 3 * 4 = 12 bytes, and tile 2 needs 6 *
  // 4 = 24 from offset 12, so the region ends at 36, exactly the space behind the offset of 8. An
  // empty tile needs nothing without boundary samples and 4 bytes with them.
  const std::vector<DecodeCase> cases{
      {"mixed encodings", 8, {{7, 0, true}, {9, 12, false}, {3, 12, false}}, 8 + 36},
      {"tiles overlap, bytes after the last ignored", 0, {{1, 4, false}, {2, 0, true}, {3, 0, true}}, 64},
      {"empty tile at the region's end", 4, {{1, 0, true}, {2, 24, false}, {3, 0, false}}, 28},
      {"empty boundary tile still needs a value", 4, {{1, 0, true}, {2, 24, true}, {3, 0, false}}, 28},
      {"offset beyond the host result", 17, {{1, 0, true}, {2, 0, true}, {3, 0, true}}, 16},
      {"offset at the end leaves no room", 16, {{1, 0, false}, {2, 0, false}, {3, 0, false}}, 16},
      {"second tile ends at the end, third beyond", 0, {{1, 0, true}, {2, 60, true}, {3, 99, true}}, 64},
      {"end overflows", 0, {{1, 0, true}, {2, huge - 2, true}, {3, 0, true}}, 64},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::byte> output(test.output_size);
    // 37 is odd, so the bytes of an output of up to 256 are all different, and a value read from
    // the wrong place does not match by chance.
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::byte>(i * 37 + 5);
    tarn_runtime::ProfileLayout layout{.output_offset = test.output_offset, .tiles = {}};
    for (std::size_t t = 0; t < 3; ++t) {
      // The layout takes its steps from the card and its places from the case, so both decoders
      // work from the same input.
      layout.tiles.push_back({.physical_tile = test.tiles[t].physical_tile,
                              .file_offset = test.tiles[t].file_offset,
                              .steps = card.materialise(t).steps,
                              .boundary_samples = test.tiles[t].boundary_samples});
    }
    const tarn_runtime::CardProfileLayout card_layout{.output_offset = test.output_offset, .tiles = test.tiles};
    std::string stop;
    // Three outcomes are kept apart: an empty optional when decode stopped with InternalError, a
    // result that holds an error, and a result that holds a report.
    std::optional<tarn::Result<tarn_package::ProfileReport>> expected;
    try {
      expected = tarn_runtime::ProfileLayout::decode(layout, output, 1500);
    } catch (const tarn::InternalError& error) {
      stop = error.what();
    }
    // The profiled card, and the same card made from the layout's steps.
    const auto of_layout = tarn_runtime::card_profile_of(layout);
    // The layout half of the converted card must carry over the offset and each tile's place
    // unchanged, also where they do not fit the output.
    EXPECT_EQ(of_layout.layout, card_layout);
    // Each card on its own: a card stops at its own first failure.
    const auto check = [&](const CardProfile& from, const tarn_runtime::CardProfileLayout& decoding) {
      std::string card_stop;
      std::optional<tarn::Result<tarn_runtime::CardSamples>> decoded;
      try {
        decoded = tarn_runtime::decode_card(from, decoding, output, 1500);
      } catch (const tarn::InternalError& error) {
        card_stop = error.what();
      }
      // Has to come before the optionals are read. Once the messages agree and expected is set,
      // neither side has stopped, so decoded is set too.
      ASSERT_EQ(card_stop, stop);
      if (!expected) return;
      // Asserted before either result is opened, since taking the value of a failed one is not
      // allowed.
      ASSERT_EQ(decoded->has_value(), expected->has_value());
      if (!expected->has_value()) {
        EXPECT_EQ(decoded->error(), expected->error());
        return;
      }
      const auto& report = **expected;
      const auto& samples = **decoded;
      EXPECT_EQ(samples.clock_hz(), report.clock_hz);
      ASSERT_EQ(samples.size(), from.step_count());
      for (std::size_t t = 0; t < 3; ++t) {
        // The card's samples lie in two flat columns for all tiles, and first_step gives where a
        // tile begins. With 2, 0 and 3 steps, tile 2 begins at 2, so its step 1 is at index 3.
        for (std::size_t k = 0; k < report.tiles[t].samples.size(); ++k) {
          EXPECT_EQ(samples.start_cycles()[from.first_step(t) + k], report.tiles[t].samples[k].start_cycle);
          EXPECT_EQ(samples.end_cycles()[from.first_step(t) + k], report.tiles[t].samples[k].end_cycle);
        }
      }
    };
    {
      SCOPED_TRACE("the profiled card");
      check(card, card_layout);
    }
    {
      SCOPED_TRACE("the layout's card");
      check(of_layout.card, of_layout.layout);
    }
  }
}

// What a capture carries: a layout's steps without their programs.
TEST(CardProfileOf, TheCardMaterialisesToTheLayoutsSteps) {
  const Card card = random_card(4, 13, 12);
  const CardProfile profiled = tarn_runtime::profile_card(card.schedule, card.programs, ProfileGranularity::Step);
  tarn_runtime::ProfileLayout layout{.output_offset = 16, .tiles = {}};
  for (std::size_t t = 0; t < profiled.tile_count(); ++t) {
    // The physical tiles start at 100 so that they differ from the positions; the check on
    // tile_number below would otherwise not tell the two apart.
    layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(100 + t),
                            .file_offset = 8 * t,
                            .steps = profiled.materialise(t).steps,
                            .boundary_samples = t % 2 == 0});
  }
  const auto of_layout = tarn_runtime::card_profile_of(layout);
  const CardProfile& from = of_layout.card;
  ASSERT_EQ(from.tile_count(), layout.tiles.size());
  EXPECT_EQ(from.step_count(), profiled.step_count());
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const auto steps = from.materialise(t);
    EXPECT_EQ(steps.steps, layout.tiles[t].steps) << "tile " << t;
    // A layout carries steps and no phase boundaries, so its card has none to give back.
    EXPECT_TRUE(steps.boundaries.empty()) << "tile " << t;
    EXPECT_EQ(from.tile_number(t), t);
    EXPECT_EQ(of_layout.layout.tiles[t],
              (tarn_runtime::CardTileLayout{.physical_tile = layout.tiles[t].physical_tile,
                                            .file_offset = layout.tiles[t].file_offset,
                                            .boundary_samples = layout.tiles[t].boundary_samples}));
  }
  EXPECT_EQ(of_layout.layout.output_offset, 16u);
  // Held as the profiled card holds the same steps, for any threads.
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const auto again = tarn_runtime::card_profile_of(layout, {.threads = threads});
    EXPECT_EQ(again.card.text_count(), profiled.text_count());
    // With fewer texts in the new card, the loop over ids would read past its table; the count
    // mismatch is already reported.
    if (again.card.text_count() != profiled.text_count()) continue;
    // Compared id by id, because forms refer to texts by number: the same texts in another order
    // would be another card.
    for (std::uint32_t id = 0; id < profiled.text_count(); ++id) EXPECT_EQ(again.card.text(id), profiled.text(id));
    EXPECT_EQ(again.card.form_count(), profiled.form_count());
    // Equal columns mean that step for step the same form and patch numbers were given, not merely
    // as many of them.
    EXPECT_TRUE(std::ranges::equal(again.card.step_forms(), profiled.step_forms()));
    EXPECT_TRUE(std::ranges::equal(again.card.step_patches(), profiled.step_patches()));
    // Numbered by position, the steps need no column of local indices.
    EXPECT_EQ(again.card.memory_bytes(), of_layout.card.memory_bytes());
  }
  EXPECT_EQ(tarn_runtime::card_profile_of({}).card.tile_count(), 0u);
}

// The layout's tiles handed over one by one through a single reused tile,
// as a reader that keeps one tile's records hands them.
tarn_runtime::LayoutCard built_tile_by_tile(const tarn_runtime::ProfileLayout& layout) {
  tarn_runtime::CardProfileBuilder builder;
  // The offset belongs to the layout as a whole, so it is set apart from the tiles.
  builder.set_output_offset(layout.output_offset);
  tarn_runtime::ProfileTileLayout reused;
  for (const auto& tile : layout.tiles) {
    // Overwrites the tile handed over before. The builder has to have taken what it needs by then;
    // if it kept a reference, earlier tiles would show the steps of later ones.
    reused = tile;
    builder.add_tile(reused);
  }
  // Finishing consumes the builder, hence the move. With no tile added it gives a card without
  // tiles.
  return std::move(builder).finish();
}

TEST(CardProfileBuilder, GivesTheCardOfTheWholeLayoutWithItsErrors) {
  const Card card = random_card(7, 21, 14);  // three chunks of tiles, the last one short
  const CardProfile profiled = tarn_runtime::profile_card(card.schedule, card.programs, ProfileGranularity::Step);
  tarn_runtime::ProfileLayout layout{.output_offset = 24, .tiles = {}};
  for (std::size_t t = 0; t < profiled.tile_count(); ++t) {
    layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(7 * t),
                            .file_offset = 16 * t,
                            .steps = profiled.materialise(t).steps,
                            .boundary_samples = t % 3 == 0});
  }
  // Values that the card holds as numbers and as texts, beside each other.
  layout.tiles[9].steps.at(1).metadata.push_back({"bytes", "4294967296"});
  // The largest 32-bit number, held as a number, next to the tile above whose value is one higher
  // and stays a text.
  layout.tiles[10].steps.at(1).metadata.push_back({"bytes", "4294967295"});
  // The leading zero would be lost if this were held as a number, so it stays a text.
  layout.tiles[11].steps.at(0).metadata.push_back({"address", "0x0ff"});
  const auto whole = tarn_runtime::card_profile_of(layout);
  const auto built = built_tile_by_tile(layout);
  expect_same_card(built, whole);
  EXPECT_EQ(built.card.memory_bytes(), whole.card.memory_bytes());
  EXPECT_EQ(built_tile_by_tile({}).card.tile_count(), 0u);

  // Misnumbered steps in the first chunk, the last one, the last tile.
  for (const std::size_t tile : {std::size_t{1}, std::size_t{16}, std::size_t{20}}) {
    // A fresh copy each time, so that one tile alone is misnumbered. Its last step claims the
    // position after its own, which makes the card store local indices it could otherwise leave
    // out.
    auto misnumbered = layout;
    misnumbered.tiles[tile].steps.back().local_index += 1;
    expect_same_card(built_tile_by_tile(misnumbered), tarn_runtime::card_profile_of(misnumbered));
  }
}

// Cards compare by the steps they hold, and a layout's card materialises
// back to the layout.
TEST(LayoutCard, EqualsACardOfTheSameStepsAndNoOther) {
  const Card card = random_card(7, 21, 14);
  const CardProfile profiled = tarn_runtime::profile_card(card.schedule, card.programs, ProfileGranularity::Step);
  tarn_runtime::ProfileLayout layout{.output_offset = 24, .tiles = {}};
  for (std::size_t t = 0; t < profiled.tile_count(); ++t) {
    layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(7 * t),
                            .file_offset = 16 * t,
                            .steps = profiled.materialise(t).steps,
                            .boundary_samples = t % 3 == 0});
  }
  // Taken before the edits below, so that its steps are exactly those of the profiled card; the
  // last check of the test needs that.
  const auto plain = layout;
  layout.tiles[9].steps.at(1).metadata.push_back({"bytes", "4294967296"});  // kept as a text
  layout.tiles[3].steps.at(0).metadata.push_back({"count", "4"});           // held as a number
  const auto whole = tarn_runtime::card_profile_of(layout);
  // Goes through both kinds of value added above, the text and the number, and has to give back
  // the same strings.
  EXPECT_EQ(tarn_runtime::materialise_layout(whole), layout);
  EXPECT_TRUE(whole == built_tile_by_tile(layout));
  EXPECT_TRUE(whole == tarn_runtime::card_profile_of(layout, {.threads = 3}));
  EXPECT_TRUE(tarn_runtime::card_profile_of({}) == built_tile_by_tile({}));
  EXPECT_EQ(tarn_runtime::materialise_layout(tarn_runtime::card_profile_of({})), tarn_runtime::ProfileLayout{});

  using Change = void (*)(tarn_runtime::ProfileLayout&);
  // Each entry changes one thing. The edits of metadata.back() in tiles 3 and 9 rely on the
  // entries appended above being the last ones of those steps. Lambdas without captures convert to
  // the function pointer, which fixes their parameter to ProfileLayout.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"a number", [](auto& l) { l.tiles[3].steps.at(0).metadata.back().value = "5"; }},
      {"a metadata entry", [](auto& l) { l.tiles[3].steps.at(0).metadata.pop_back(); }},
      {"a number past 32 bits", [](auto& l) { l.tiles[9].steps.at(1).metadata.back().value = "4294967295"; }},
      {"a text value", [](auto& l) { l.tiles[9].steps.at(1).metadata.back().value = "4294967296 "; }},
      {"a metadata name", [](auto& l) { l.tiles[9].steps.at(1).metadata.back().name = "byte"; }},
      {"a local index", [](auto& l) { l.tiles[20].steps.back().local_index += 1; }},
      {"a kernel", [](auto& l) { l.tiles[0].steps.at(0).kernel += "x"; }},
      {"a step moved to the next tile",
       [](auto& l) {
         // Copied to the front of tile 5 before it is removed from tile 4. Read across tiles, the
         // sequence of steps stays the same and only the border between the two tiles moves, so a
         // comparison of the step columns alone would miss it.
         l.tiles[5].steps.insert(l.tiles[5].steps.begin(), l.tiles[4].steps.back());
         l.tiles[4].steps.pop_back();
       }},
      {"a tile's place", [](auto& l) { l.tiles[2].physical_tile += 1; }},
      {"the output offset", [](auto& l) { l.output_offset += 4; }},
      {"one tile fewer", [](auto& l) { l.tiles.pop_back(); }},
  };
  for (const auto& [what, change] : changes) {
    auto changed = layout;
    change(changed);
    // Makes sure that the change did something; without a difference in the layouts, the cards
    // would rightly be equal and the next check would blame the comparison.
    EXPECT_NE(changed, layout) << what;
    if (changed == layout) continue;
    EXPECT_FALSE(whole == tarn_runtime::card_profile_of(changed)) << what;
  }
  // A profiled card keeps its tiles' numbers and boundaries, which a
  // layout's card has not.
  EXPECT_TRUE(profiled == profiled);
  // The steps are the same on both sides, so the difference has to come from what a card holds
  // besides them.
  EXPECT_FALSE(profiled == tarn_runtime::card_profile_of(plain).card);
}

// The card of any layout, decoded, against ProfileLayout::decode of the
// layout itself: steps whose local indices are not their positions, and
// more tiles than 16-bit tile numbers hold.
tarn_package::ProfileStep layout_step(std::uint32_t local_index, std::size_t value) {
  // Steps made here differ in their local index and one number, so the tiles share a form wherever
  // the index does not matter.
  return {.local_index = local_index,
          .phase = 2,
          .epoch = 1,
          .operation = "op",
          .kind = tarn_package::ProfileStepKind::Compute,
          .kernel = "k",
          .metadata = {{"bytes", std::to_string(value)}}};
}

// Decodes the layout directly and through three cards made from it, on one thread, on three and
// tile by tile, and compares the whole reports. An InternalError is not caught here, so the
// layouts passed in have to lead to a report or to an error result.
void expect_card_decodes_as_layout(const tarn_runtime::ProfileLayout& layout, std::span<const std::byte> output) {
  const auto expected = tarn_runtime::ProfileLayout::decode(layout, output, 77);
  std::vector<tarn_runtime::LayoutCard> cards;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}})
    cards.push_back(tarn_runtime::card_profile_of(layout, {.threads = threads}));
  cards.push_back(built_tile_by_tile(layout));
  // Each card on its own: a card stops at its own first failure.
  const auto check = [&](const CardProfile& card, const tarn_runtime::CardProfileLayout& card_layout) {
    ASSERT_EQ(card.tile_count(), layout.tiles.size());
    const auto decoded = tarn_runtime::decode_card(card, card_layout, output, 77);
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    // A layout that does not fit the output is a case as well: the card must then fail with the
    // same error.
    if (!expected) {
      EXPECT_EQ(decoded.error(), expected.error());
      return;
    }
    // The report the card's views and columns make, as a writer reads them.
    tarn_package::ProfileReport report{.clock_hz = decoded->clock_hz(), .tiles = {}};
    for (std::size_t t = 0; t < card.tile_count(); ++t) {
      EXPECT_EQ(card.tile_number(t), t);
      // The reference holds while this tile is filled, as the list of tiles does not grow until
      // the next round.
      auto& tile = report.tiles.emplace_back(
          tarn_package::TileProfile{.physical_tile = card_layout.tiles[t].physical_tile, .samples = {}});
      for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
        const std::size_t n = card.first_step(t) + k;
        // Compared with the index the layout states, which need not be k.
        EXPECT_EQ(card.step(t, k).local_index, layout.tiles[t].steps[k].local_index);
        tile.samples.emplace_back(card.materialise_step(t, k), decoded->start_cycles()[n], decoded->end_cycles()[n]);
      }
    }
    EXPECT_EQ(report, *expected);
  };
  // In the order in which the cards were added above.
  const char* const ways[] = {"on one thread", "on three threads", "tile by tile"};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(ways[i]);
    check(cards[i].card, cards[i].layout);
  }
}

TEST(CardProfileOf, AnyLayoutDecodesThroughTheCardAsItself) {
  struct Case {
    std::string name;
    std::size_t tiles;
    std::vector<std::uint32_t> steps;  // local indices of every tile
    std::size_t misnumbered_tile;      // whose first step's index is 9; beyond the tiles for none
    std::size_t output_size;
  };
  // 65538 tiles, numbered 0 to 65537, so the last two numbers no longer fit in 16 bits. A number
  // cut to 16 bits would come out as 0 or 1.
  const std::size_t many = std::size_t{0xFFFF} + 3;
  // In the case with 100 bytes, tile 4 would begin at 8 + 4 * 24 = 104, so decoding has to fail
  // although the steps are misnumbered too. The cases with many tiles have one step each, which
  // takes 8 bytes with either encoding, so an offset of 8 and 16 bytes of output are just enough.
  const std::vector<Case> cases{
      {"first tile misnumbered", 20, {0, 1, 2}, 0, 4096},
      {"a tile in the last, short chunk", 20, {0, 1, 2}, 17, 4096},
      {"the last tile", 20, {0, 1, 2}, 19, 4096},
      {"every tile counts down", 11, {2, 1, 0}, 99, 4096},
      {"repeated and the largest indices", 9, {5, 5, 0xFFFFFFFFu}, 3, 4096},
      {"misnumbered, the output too short", 20, {0, 1, 2}, 5, 100},
      {"more tiles than 16-bit numbers hold", many, {0}, many, 16},
      {"as many, one misnumbered past the 16-bit tiles", many, {0}, many - 1, 16},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    tarn_runtime::ProfileLayout layout{.output_offset = 8, .tiles = {}};
    layout.tiles.reserve(test.tiles);
    for (std::size_t t = 0; t < test.tiles; ++t) {
      // Many tiles share their bytes, so that the output stays small.
      auto& tile =
          layout.tiles.emplace_back(tarn_runtime::ProfileTileLayout{.physical_tile = static_cast<std::uint32_t>(t),
                                                                    .file_offset = test.tiles > 64 ? 0 : 24 * t,
                                                                    .steps = {},
                                                                    .boundary_samples = t % 2 == 1});
      // The value repeats every five tiles, so tiles share numbers without all being alike.
      for (std::size_t k = 0; k < test.steps.size(); ++k) tile.steps.push_back(layout_step(test.steps[k], t % 5 + k));
      // 9 matches no position in these tiles, so the step cannot pass for a correctly numbered
      // one. A tile number that the loop does not reach leaves the layout as it is.
      if (t == test.misnumbered_tile) tile.steps.front().local_index = 9;
    }
    std::vector<std::byte> output(test.output_size);
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::byte>(i * 29 + 3);
    expect_card_decodes_as_layout(layout, output);
  }
  // Positions again after a misnumbered tile, in the same chunk and later.
  auto layout = tarn_runtime::ProfileLayout{
      .output_offset = 0,
      .tiles = std::vector<tarn_runtime::ProfileTileLayout>(30, {.physical_tile = 1,
                                                                 .file_offset = 0,
                                                                 .steps = {layout_step(0, 1), layout_step(1, 2)},
                                                                 .boundary_samples = false})};
  // Tile 2 now counts 0, 0 and tile 25 counts 4, 1, with an empty tile 3 in between. The tiles
  // around them are numbered by position, so the card has to keep the two kinds apart.
  layout.tiles[2].steps[1].local_index = 0;
  layout.tiles[3].steps.clear();
  layout.tiles[25].steps[0].local_index = 4;
  // All tiles read the same 16 zero bytes, so the cycles are all zero and this call is about steps
  // and local indices.
  expect_card_decodes_as_layout(layout, std::vector<std::byte>(64));
}

TEST(DecodeCard, IntoReusedSamplesGivesTheSameValuesAndKeepsThemOnFailure) {
  const CardProfile card = three_tiles();
  std::vector<std::byte> output(64);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::byte>(i);
  const tarn_runtime::CardProfileLayout layout{.output_offset = 0,
                                               .tiles = {{1, 0, true}, {2, 12, false}, {3, 16, false}}};
  const auto fresh = tarn_runtime::decode_card(card, layout, output, 9);
  ASSERT_TRUE(fresh.has_value());
  // Filled first from zero bytes and with another clock, so that the values checked next cannot be
  // left over from this decode.
  tarn_runtime::CardSamples reused = *tarn_runtime::decode_card(card, layout, std::vector<std::byte>(64), 1);
  ASSERT_TRUE(tarn_runtime::decode_card_into(card, layout, output, 9, reused).has_value());
  EXPECT_EQ(reused.clock_hz(), 9u);
  EXPECT_TRUE(std::ranges::equal(reused.start_cycles(), fresh->start_cycles()));
  EXPECT_TRUE(std::ranges::equal(reused.end_cycles(), fresh->end_cycles()));

  // Tile 0 alone needs 12 bytes, so 8 are too few. The clock passed here is 5; still finding 9
  // afterwards shows that the samples are not touched before the ranges have been checked.
  const auto failed = tarn_runtime::decode_card_into(card, layout, std::vector<std::byte>(8), 5, reused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "profile tile range exceeds host result");
  EXPECT_EQ(reused.clock_hz(), 9u);
  EXPECT_TRUE(std::ranges::equal(reused.start_cycles(), fresh->start_cycles()));
}

TEST(DecodeCard, ALayoutForAnotherCardStops) {
  const CardProfile card = three_tiles();
  const std::vector<std::byte> output(64);
  // Two tiles for a card of three. This is a mistake of the caller and stops with InternalError,
  // unlike an output that is too short, which comes back as an error result.
  EXPECT_THROW((void)tarn_runtime::decode_card(card, {.output_offset = 0, .tiles = {{}, {}}}, output, 1),
               tarn::InternalError);
}

}  // namespace
