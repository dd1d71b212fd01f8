// Lines in the writer's own form, read straight from their bytes, against
// the general record reader.
#include "written_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "capture_fixtures.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/testing/card_matchers.hpp"

namespace {

using namespace tarn_capture::tests;
using namespace tarn_compiler;
using tarn_capture::Capture;

// Lines in the writer's own form are read from their bytes, all others by
// the record reader: near misses of that form read the same both ways, and
// so do their faults.
TEST(Capture, TheWritersFormReadsAsTheRecordReaderReadsIt) {
  Capture capture;
  // Many fields sit at the largest value of their width: 65535 for 16 bits, 4294967295 for 32 and
  // 18446744073709551615 for 64. The fault cases further down raise some of them by one.
  capture.graph.schedule.allocations = {{TensorId{3}, 1, 0xA0000, 64, 0, 1, AllocationKind::Home{}},
                                        {TensorId{18446744073709551615u}, 65535, 4294967295u, 0, 2, 3,
                                         AllocationKind::ExchangeStaging{.phase = 18446744073709551615u}}};
  capture.graph.schedule.tile_count = 2;
  // Exchange and compute phases each appear filled and empty, and one command is left at its
  // defaults, so empty lists and texts are read as well.
  capture.graph.schedule.phases = {
      Phase::Exchange{{{65535, 0, TensorId{7}, 4294967295u}, {1, 2, TensorId{0}, 0}}}, Phase::Exchange{},
      Phase::Compute{OpId{9},
                     {KernelCommand{.tile = 3,
                                    .output = TensorId{18446744073709551615u},
                                    .inputs = {TensorId{1}, TensorId{2}},
                                    .arguments = {0, 4294967295u},
                                    .specialization = {"gemm_f32_accumulate", {64, 0}, 255, "inner-block-3", 64},
                                    .metadata = {{"", "empty key"}, {"label", "layer 3 ✓"}}},
                      KernelCommand{}}},
      Phase::Compute{}};
  // The metadata mixes text outside ASCII, which the writer leaves unescaped, with an entry whose
  // name and value are both empty.
  tarn_package::ProfileStep plain{.local_index = 0,
                                  .phase = 4294967295u,
                                  .epoch = 0,
                                  .operation = "layer 3 GeLU",
                                  .kind = tarn_package::ProfileStepKind::Compute,
                                  .kernel = "gelu",
                                  .metadata = {{"label", "größe"}, {"address", "0x7e000"}, {"", ""}}};
  // A second step that differs in index and kind and has no metadata. Its index gives the text
  // "local_index":1, which several of the faults below edit.
  tarn_package::ProfileStep bare = plain;
  bare.local_index = 1;
  bare.kind = tarn_package::ProfileStepKind::Synchronization;
  bare.metadata.clear();
  // The second tile holds only the step with index 1, so a step's stated index need not be its
  // position in the tile. Its tile number and file offset are the largest that 32 and 64 bits
  // hold.
  capture.profile = tarn_runtime::card_profile_of(
      {.output_offset = 0,
       .tiles = {{5, 0, {plain, bare}, true}, {4294967295u, 18446744073709551615u, {bare}, false}}});
  capture.clock_hz = 1000;
  // The edits below search this text for exact pieces, so a value changed above has to be changed
  // in the pairs that quote it.
  const std::string good = *tarn_capture::capture_document_json(capture);
  // Reads the same text twice, first with the reading of the writer's form left on and then with
  // it turned off, so that the general record reader takes every line.
  const auto both = [](const std::string& text) {
    return std::pair{tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = 1}),
                     tarn_capture::parse_capture_document(text, "c.jsonl", {.threads = 1, .written_form = false})};
  };
  {
    const auto [written, general] = both(good);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(general) << general.error().message();
    // Both are compared with the capture that was written, so a mistake shared by the two readers
    // would show as well.
    EXPECT_EQ(written->capture, capture);
    EXPECT_EQ(general->capture, capture);
    tarn_runtime::tests::expect_same_card(written->capture.profile, general->capture.profile);
  }
  // Read equal, though not in the writer's form.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"label\"", "\"lab\\u0065l\""},
           {"\"gelu\"", "\"gel\\u0075\""},
           {"\"phase\":4294967295,", "\"phase\" : 4294967295 ,"},
           {"\"kind\":\"Compute\",\"kernel\":\"gelu\"", "\"kernel\":\"gelu\",\"kind\":\"Compute\""},
           {"\"tile\":1,", "\"tile\":1 ,"},
           {"{\"Home\":{}}", "{\"Home\":{ }}"},
           {"\"boundary_samples\":true", "\"boundary_samples\": true"},
           {"\"worker_count\":255", "\"worker_count\":255 "},
           {"{\"\":\"empty key\",\"label\":\"layer 3 ✓\"}", "{\"label\":\"layer 3 ✓\",\"\":\"empty key\"}"},
       }) {
    const std::string text = replaced(good, from, to);
    const auto [written, general] = both(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(written) << to << ": " << written.error().message();
    if (!written) continue;
    EXPECT_EQ(written->capture, capture) << to;
  }
  // Faults at the edge of the form: the same message both ways.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"phase\":4294967295,", "\"phase\":4294967296,"},
           {"\"local_index\":1,", "\"local_index\":01,"},
           {"\"local_index\":1,", "\"local_index\":-1,"},
           {"\"local_index\":1,", "\"local_index\":1.0,"},
           {"\"local_index\":1,", "\"local_index\":99999999999999999999,"},
           {"\"tile\":65535,", "\"tile\":65536,"},
           {"\"phase\":18446744073709551615}", "\"phase\":18446744073709551616}"},
           {"\"kind\":\"Compute\"", "\"kind\":\"Computer\""},
           {"layer 3 GeLU", "layer\t3"},
           {"größe", "gr\xC3"},
           {"\"boundary_samples\":true", "\"boundary_samples\":tru"},
           {"\"step_count\":2}}", "\"step_count\":2}}}"},
           {"{\"Home\":{}}", "{\"Home\":{},\"Home\":{}}"},
           {"{\"name\":\"\",\"value\":\"\"}", "{\"name\":\"\"}"},
           {"\"worker_count\":255", "\"worker_count\":256"},
           {"\"arguments\":[0,4294967295]", "\"arguments\":[0,4294967296]"},
           {"\"arguments\":[0,", "\"arguments\":[0,,"},
           {"\"source_tile\":65535", "\"source_tile\":65536"},
           {"\"label\":\"layer 3 ✓\"", "\"label\":\"layer 3 ✓\",\"label\":\"again\""},
           {"\"op\":9,", "\"op\":9.5,"},
           {"{\"name\":\"\",\"value\":\"\"}", "{\"name\":\"\",\"value\":\"\",\"value\":\"\"}"},
       }) {
    // The numeric faults step just outside a field: 256 for 8 bits, 65536 for 16, 4294967296 for
    // 32 and 18446744073709551616 for 64, or a form that is no plain unsigned integer, such as 01,
    // -1 or 1.0. The others break a text, drop or repeat a key, or leave extra punctuation.
    const std::string text = replaced(good, from, to);
    const auto [written, general] = both(text);
    EXPECT_FALSE(written) << to;
    EXPECT_FALSE(general) << to;
    // An error can be read only from a failed result, and both are needed for the comparison.
    if (written || general) continue;
    // The messages are held against each other and not against fixed words, so their wording may
    // change as long as both ways of reading agree.
    EXPECT_EQ(written.error().message(), general.error().message()) << to;
  }
}

}  // namespace
