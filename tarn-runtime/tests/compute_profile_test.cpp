/*
 * Checks how a compute command becomes a profile step, and how the phase is read from any kind of
 * lowered step. The tests start from one shared sample command, change only the fields they are
 * about and compare the resulting step. The order of the metadata entries is part of what is
 * checked, so an entry that moves fails a test just as a wrong value does.
 */
#include "tarn/runtime/compute_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarn/runtime/testing/compute_commands.hpp"
#include "tarn/runtime/testing/profile_step_matchers.hpp"

namespace {

using tarn_compiler::LoweredTileStep;
using tarn_compiler::OpId;
using tarn_compiler::TensorId;
using tarn_package::ProfileStepKind;
using Entries = tarn_runtime::tests::MetadataEntries;
using tarn_runtime::tests::gemm_command;
using tarn_runtime::tests::metadata_entries;

// Local index 8 comes from the argument, phase 7 from the command. The command's own metadata
// comes last, under its own names, after the outputs, the numbered inputs and the arguments.
TEST(ComputeProfileStep, FullMetadataInItsFixedOrder) {
  const auto step = tarn_runtime::compute_profile_step(8, gemm_command());
  EXPECT_EQ(step.local_index, 8u);
  EXPECT_EQ(step.phase, 7u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(metadata_entries(step), (Entries{{"role", "inner-block-3"},
                                             {"shape", "64x64x64"},
                                             {"worker_count", "6"},
                                             {"alignment", "32"},
                                             {"output_tensor", "11"},
                                             {"output_address", "0x80000"},
                                             {"input_0_tensor", "9"},
                                             {"input_0_address", "0x50000"},
                                             {"input_1_tensor", "10"},
                                             {"input_1_address", "0x54000"},
                                             {"argument_0", "64"},
                                             {"label", "GEMM block (2, 5) inner block 3"},
                                             {"output_block_row", "2"}}));
}

// Clearing the metadata takes the label away, so the name has to come from the specialization: the
// operation with the role in parentheses, or the operation alone once the role is empty.
TEST(ComputeProfileStep, OperationFallsBackToKernelAndRole) {
  auto command = gemm_command();
  command.metadata.clear();
  command.specialization = {.operation = "add_u32", .role = "elementwise"};
  EXPECT_EQ(tarn_runtime::compute_profile_step(0, command).operation, "add_u32 (elementwise)");
  command.specialization.role.clear();
  const auto step = tarn_runtime::compute_profile_step(0, command);
  EXPECT_EQ(step.operation, "add_u32");
  // An empty role or shape still gets its entry, with an empty value, so the entries after it keep
  // their positions.
  EXPECT_EQ(step.metadata.at(0).name, "role");
  EXPECT_EQ(step.metadata.at(0).value, "");
  EXPECT_EQ(step.metadata.at(1).name, "shape");
  EXPECT_EQ(step.metadata.at(1).value, "");
}

// Three inputs meet two addresses: the third input has no partner and gets neither a tensor nor an
// address entry. Addresses are not padded, so zero reads 0x0.
TEST(ComputeProfileStep, UnpairedInputsAreLeftOutAndAddressesAreLowerHex) {
  auto command = gemm_command();
  command.inputs = {TensorId{1}, TensorId{2}, TensorId{3}};
  command.input_addresses = {0xABC, 0x0};
  command.arguments.clear();
  command.metadata.clear();
  command.specialization.shape = {16};
  const auto got = metadata_entries(tarn_runtime::compute_profile_step(0, command));
  EXPECT_EQ(got, (Entries{{"role", "inner-block-3"},
                          {"shape", "16"},
                          {"worker_count", "6"},
                          {"alignment", "32"},
                          {"output_tensor", "11"},
                          {"output_address", "0x80000"},
                          {"input_0_tensor", "1"},
                          {"input_0_address", "0xabc"},
                          {"input_1_tensor", "2"},
                          {"input_1_address", "0x0"}}));
}

// 2^32 + 9 is cut to 9 and 2^32 + 3 to 3, without an error. The shift needs a std::size_t wider
// than 32 bits.
TEST(ComputeProfileStep, IndicesKeepTheirLow32Bits) {
  auto command = gemm_command();
  command.phase = (std::size_t{1} << 32) + 3;
  const auto step = tarn_runtime::compute_profile_step((std::size_t{1} << 32) + 9, command);
  EXPECT_EQ(step.local_index, 9u);
  EXPECT_EQ(step.phase, 3u);
}

// Phase 3 and epoch 9 differ, so reading the wrong field of an exchange would show.
TEST(LoweredStepPhase, ReadsThePhaseOfEveryVariant) {
  auto command = gemm_command();
  EXPECT_EQ(tarn_runtime::lowered_step_phase(LoweredTileStep{command}), 7u);
  EXPECT_EQ(tarn_runtime::lowered_step_phase(LoweredTileStep::Exchange{.phase = 3, .epoch = 9, .row = {}}), 3u);
  EXPECT_EQ(tarn_runtime::lowered_step_phase(LoweredTileStep::IdleCompute{.op = OpId{1}, .phase = 5}), 5u);
}

}  // namespace
