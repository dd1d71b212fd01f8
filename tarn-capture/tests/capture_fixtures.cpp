/*
 * Builds test data for captures: complete Capture values, the JSON lines text of a small one, and
 * broken variants of that text paired with the message each should produce. The broken texts come
 * from one good document, either by replacing its first match of a pattern or by cutting it into
 * lines and joining them in another order. Their patterns, line numbers and paths therefore depend
 * on the exact values in small_document(), and the two must be changed together. Profiles are
 * described as layouts and converted by card_profile_of before they are put in a capture.
 */
#include "capture_fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tarn_capture::tests {

namespace fs = std::filesystem;
using namespace tarn_compiler;
using tarn_capture::Capture;

// Binary mode keeps each "\n" as one byte on every platform. An existing file is replaced, and the
// temporary stream is closed by the end of the statement, so the file can be read as soon as this
// returns.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The operation for index 2 is `op "2"` and a newline, which JSON must escape, so
// read_written_steps declines a line holding such a step. The repeated "label" checks that order
// and duplicates survive. The explicit length 8 keeps the text from ending at its embedded NUL.
// Only Compute steps get a kernel name; the others have an empty one.
tarn_package::ProfileStep step(std::uint32_t index, tarn_package::ProfileStepKind kind) {
  return {.local_index = index,
          .phase = index,
          .epoch = 0xFFFFFFFFu,
          .operation = "op \"" + std::to_string(index) + "\"\n",
          .kind = kind,
          .kernel = kind == tarn_package::ProfileStepKind::Compute ? "gemm_f32" : "",
          .metadata = {{"label", "x"}, {"label", "y"}, {"größe", std::string("nul\0byte", 8)}}};
}

// Every variant of every tagged union and enumeration, the largest value of
// every integer field, and texts that need escaping.
Capture every_variant() {
  Capture capture;
  auto& schedule = capture.graph.schedule;
  // One layout per sharding value, so that each enumerator is written and read at least once.
  for (const auto sharding : {Sharding::Replicated, Sharding::Rows, Sharding::Columns, Sharding::Heads}) {
    // The tile list holds both ends of the 16-bit range.
    schedule.layouts.push_back({TensorId{kMax64}, {0, 65535}, sharding, 0xFFFFFFFFu});
  }
  // The first transfer has large values and the second has zeros for its tensor and bytes. The
  // exchange after it has no transfers, which exercises the empty list.
  schedule.phases.push_back(Phase::Exchange{{{65535, 0, TensorId{7}, 0xFFFFFFFFu}, {1, 2, TensorId{0}, 0}}});
  schedule.phases.push_back(Phase::Exchange{});
  // The metadata has an empty key, a value with a character outside ASCII, and a key with "/" and
  // "~", the two characters that JSON Pointer paths must escape. Its value is a tab and a
  // backslash, which JSON must escape too.
  KernelCommand command{.tile = 3,
                        .output = TensorId{kMax64},
                        .inputs = {TensorId{1}, TensorId{2}},
                        .arguments = {0, 0xFFFFFFFFu},
                        .specialization = {"gemm_f32_accumulate", {kMax64, 0}, 255, "inner-block-3", 64},
                        .metadata = {{"", "empty key"}, {"label", "layer 3 \xe2\x9c\x93"}, {"a/b~c", "\t\\"}}};
  // The default command beside the full one covers empty lists and empty texts; the compute phase
  // that follows has no commands at all.
  schedule.phases.push_back(Phase::Compute{OpId{kMax64}, {command, KernelCommand{}}});
  schedule.phases.push_back(Phase::Compute{});
  // Home and staging allocations both appear, with live_from and live_until at opposite extremes:
  // 0 to kMax64 here, and the reverse in the next one.
  schedule.allocations.push_back({TensorId{3}, 0, 0xA0000, 4096, 0, kMax64, AllocationKind::Home{}});
  schedule.allocations.push_back(
      {TensorId{4}, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu, kMax64, 0, AllocationKind::ExchangeStaging{kMax64}});
  schedule.tile_count = 65535;
  // The keys are tile numbers and include the first and last that a 16-bit tile can have, 0 and
  // 65535; the sizes include zero and the 32-bit maximum.
  schedule.peak_sram = {{0, 1}, {9, 0xFFFFFFFFu}, {65535, 0}};
  // The second buffer is left at its defaults, to cover empty contents beside full ones.
  capture.graph.initial_buffers = {{65535, 0xFFFFFFFFu, {1, 2, 0xFFFFFFFFu}}, {}};
  // The same binding serves as an output and as a host input, where a default one follows it.
  const tarn_package::Binding binding{"weights", "f32", {1024, 0xFFFFFFFFu}, {{1471, 0xA0000, kMax64, kMax64}}};
  capture.graph.outputs = {binding};
  capture.graph.host_inputs = {binding, {}};
  capture.graph.host_outputs = {{"out", "f16", {}, {}}};
  tarn_runtime::ProfileLayout layout;
  layout.output_offset = 4;
  // This tile's four steps cover the four step kinds. The one added after it has no steps and the
  // opposite boundary_samples value.
  layout.tiles.push_back(
      {0xFFFFFFFFu,
       kMax64,
       {step(0, tarn_package::ProfileStepKind::Exchange), step(1, tarn_package::ProfileStepKind::Compute),
        step(2, tarn_package::ProfileStepKind::Synchronization), step(3, tarn_package::ProfileStepKind::Idle)},
       true});
  layout.tiles.push_back({7, 0, {}, false});
  // The layout is only the readable description; the capture holds what card_profile_of makes of
  // it.
  capture.profile = tarn_runtime::card_profile_of(layout);
  capture.clock_hz = kMax64;
  // A path is set here, whereas small_document() sets none and its head shows "host-result.bin".
  capture.host_result_path = "results/run.bin";
  capture.host_result = {0, 1, 2, 255};
  return capture;
}

// A small valid capture to break in one place per case: the head, a phase,
// an allocation, a tile and its steps' line.
std::string small_document() {
  // One item of each kind gives five lines: head, phase, allocation, tile, steps. The line numbers
  // in malformed_documents() follow from this.
  Capture capture;
  // The four values differ from each other, so a pattern such as `"bytes":100` finds just the
  // field it is meant for.
  capture.graph.schedule.phases.push_back(Phase::Exchange{{{1, 2, TensorId{3}, 100}}});
  // This has tensor 3 as well, but it stands a line later than the transfer, so replacing the
  // first `"tensor":3` changes the transfer.
  capture.graph.schedule.allocations.push_back({TensorId{3}, 0, 0xA0000, 64, 0, 1, AllocationKind::Home{}});
  capture.graph.schedule.tile_count = 2;
  capture.profile = tarn_runtime::card_profile_of(
      {.output_offset = 0, .tiles = {{5, 0, {step(0, tarn_package::ProfileStepKind::Idle)}, false}}});
  capture.clock_hz = 1000;
  capture.host_result = std::vector<std::uint8_t>(8, 0);
  return *tarn_capture::capture_document_json(capture);
}

// Only the first match is changed. A pattern that is not found fails the running test and returns
// the text as it was, so a fixture that no longer fits is reported and does not go unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Line n (from 1) of `text`, with its "\n".
std::string line_of(const std::string& text, std::size_t n) {
  std::size_t start = 0;
  // Each round moves to just after the next "\n", so n = 1 skips the loop and n = 3 passes two
  // line ends. The text must have at least n lines.
  for (std::size_t i = 1; i < n; ++i) start = text.find('\n', start) + 1;
  // The added 1 takes in the newline: a line starting at 10 with its "\n" at 15 gives 6
  // characters. The pieces can thus be joined again without separators.
  return text.substr(start, text.find('\n', start) + 1 - start);
}

// One fault per capture, each in a different place of small_document().
std::vector<MalformedCase> malformed_documents() {
  // Each case starts from this one good text, so the fault it introduces is the only one and the
  // expected message can name an exact place.
  const std::string good = small_document();
  // The number is the line, counted from 1, and the rest is the path to the first transfer on it;
  // the cases append the field's name.
  const std::string transfer = "2: /phase/Exchange/transfers/0";
  // Whole lines are kept apart for the cases that drop, repeat or reorder them, where the fault
  // lies in the sequence and not in a line.
  const std::string head = line_of(good, 1);
  const std::string phase = line_of(good, 2);
  const std::string allocation = line_of(good, 3);
  const std::string tile = line_of(good, 4);
  const std::string steps = line_of(good, 5);
  return {
      {replaced(good, "\"bytes\":100", "\"bytes\":4294967296"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found 4294967296"},
      {replaced(good, "\"source_tile\":1", "\"source_tile\":65536"),
       transfer + "/source_tile: expected an unsigned 16-bit integer, found 65536"},
      {replaced(good, "\"tensor\":3", "\"tensor\":-3"),
       transfer + "/tensor: expected an unsigned 64-bit integer, found -3"},
      {replaced(good, "\"tensor\":3", "\"tensor\":18446744073709551616"),
       transfer + "/tensor: expected an unsigned 64-bit integer, found 18446744073709551616"},
      {replaced(good, "\"bytes\":100", "\"bytes\":1.5"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found 1.5"},
      {replaced(good, "\"bytes\":100", "\"bytes\":\"100\""),
       transfer + "/bytes: expected an unsigned 32-bit integer, found \"100\""},
      {replaced(good, "\"bytes\":100", "\"bytes\":null"),
       transfer + "/bytes: expected an unsigned 32-bit integer, found null"},
      {replaced(good, "\"Exchange\":", "\"Exchang\":"),
       "2: /phase: expected one of the variants \"Exchange\", \"Compute\", found \"Exchang\""},
      {replaced(good, "{\"Home\":{}}", "{\"Home\":{},\"ExchangeStaging\":{\"phase\":1}}"),
       "3: /allocation/kind: expected an object with one key, the variant's name, found a second key "
       "\"ExchangeStaging\""},
      {replaced(good, "{\"Home\":{}}", "{}"),
       "3: /allocation/kind: expected an object with one key, the variant's name, found an empty object"},
      // A line that leaves an object open, where lines follow it and where it is the last.
      {replaced(good, "{\"Home\":{}}}}", "{\"Home\":{}}}"),
       "3: the line: expected well-formed JSON, found The JSON document"
       " has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {replaced(good, "]}]}\n", "]}]\n"),
       "5: the line: expected well-formed JSON, found The JSON document"
       " has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {replaced(good, "\"kind\":\"Idle\"", "\"kind\":\"Sleep\""),
       "5: /steps/0/kind: expected one of \"Exchange\", \"Compute\", \"Synchronization\", \"Idle\", found \"Sleep\""},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"bytes\":100"),
       transfer + "/bytes: expected each key once, found \"bytes\" a second time"},
      {replaced(good, ",\"bytes\":100", ""), transfer + ": expected the key \"bytes\", found an object without it"},
      {replaced(good, "\"bytes\":100", "\"bytes\":100,\"byte\":1"),
       transfer + ": expected one of the keys \"source_tile\", \"destination_tile\", \"tensor\", \"bytes\", found "
                  "\"byte\""},
      {replaced(good, "\"version\":2", "\"version\":3"), "1: /version: expected format version 2, found 3"},
      {replaced(good, "\"tarn-capture\"", "\"other\""), "1: /format: expected \"tarn-capture\", found \"other\""},
      {replaced(good, "{\"format\":\"tarn-capture\",\"version\":2,", "{\"version\":2,\"format\":\"tarn-capture\","),
       "1: /version: expected \"format\" as the first key, found \"version\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"../host-result.bin\""),
       "1: /host_result/path: expected a relative path inside the capture's folder, found \"../host-result.bin\""},
      {replaced(good, "\"path\":\"host-result.bin\"", "\"path\":\"/etc/passwd\""),
       "1: /host_result/path: expected a relative path inside the capture's folder, found \"/etc/passwd\""},
      {replaced(good, "\"peak_sram\":{}", "\"peak_sram\":{\"007\":1}"),
       "1: /schedule/peak_sram/007: expected a tile number from 0 to 65535 as the key, found \"007\""},
      {replaced(good, "\"boundary_samples\":false", "\"boundary_samples\":0"),
       "4: /tile/boundary_samples: expected true or false, found 0"},
      {replaced(good, "\"metadata\":[", "\"metadata\":{"), "5: /steps/0/metadata: expected an array, found an object"},
      {replaced(good, "{\"tile\":", "{\"tiles\":"),
       "4: the line: expected one of the kinds of line \"layout\", \"phase\", \"allocation\", \"initial_buffer\", "
       "\"output\", \"host_input\", \"host_output\", \"tile\", \"steps\", found \"tiles\""},
      {replaced(good, "{\"steps\":[{", "{\"steps\":[]}\n{\"steps\":[{"),
       "5: /steps: expected a list of at least one step, found an empty list"},
      {"[1]\n", "1: the line: expected an object, found an array"},
      // The lines against the head.
      {head + phase + tile + steps,
       "3: expected an \"allocation\" line (1 of 1, as the head states), found a \"tile\" line"},
      {head + allocation + phase + tile + steps,
       "2: expected a \"phase\" line (1 of 1, as the head states), found an \"allocation\" line"},
      {good + steps, "6: expected the end of the file, found a \"steps\" line"},
      {good + head, "6: expected the end of the file, found a second head line"},
      {replaced(good, "\"phases\":1", "\"phases\":2"),
       "3: expected a \"phase\" line (2 of 2, as the head states), found an \"allocation\" line"},
      {replaced(good, "\"tiles\":1", "\"tiles\":2"),
       "6: expected a \"tile\" line (2 of 2, as the head states), found the end of the file"},
      {replaced(replaced(good, "\"step_count\":1}}", "\"step_count\":2}}"), "\"step_count\":1}", "\"step_count\":2}"),
       "6: expected a \"steps\" line (1 more steps of tile 0), found the end of the file"},
      {replaced(good, "\"step_count\":1}}", "\"step_count\":0}}"),
       "5: expected the end of the file, found a \"steps\" line"},
      {replaced(good, "\"output_offset\":0,\"step_count\":1", "\"output_offset\":0,\"step_count\":2"),
       "6: expected 2 steps in all, as the head's /profile_layout/step_count states, found 1"},
      {replaced(good, "\"output_offset\":0,\"step_count\":1", "\"output_offset\":0,\"step_count\":0"),
       "4: expected 0 steps in all, as the head's /profile_layout/step_count states, found more by this tile"},
      {head + phase + allocation + tile,
       "5: expected a \"steps\" line (1 more steps of tile 0), found the end of the file"},
      {"", "1: expected the head line (\"format\", \"version\", ...), found the end of the file"},
      // The lines themselves.
      {good.substr(0, good.size() - 1), "5: expected \"\\n\" at the end of the line, found the end of the file"},
      {good.substr(0, good.size() - 10), "5: expected \"\\n\" at the end of the line, found the end of the file"},
      {head + phase + "\n" + allocation + tile + steps, "3: expected a JSON document, found an empty line"},
      {head + phase + " \t\r\n" + allocation + tile + steps, "3: expected a JSON document, found an empty line"},
      {head + phase.substr(0, phase.size() - 1) + " {}\n" + allocation + tile + steps,
       "2: the line: expected the end of the line after one JSON document, found more text"},
  };
}

// Tiles whose step lists grow and shrink (one reused tile is read over the
// last), more tiles than one chunk of the card, and metadata values that the
// card holds as numbers beside ones just past its 32-bit rule.
tarn_runtime::ProfileLayout varied_layout(std::size_t tiles) {
  tarn_runtime::ProfileLayout layout;
  // 4294967295 and 0xffffffff are the largest 32-bit values, and the ones next to them are one
  // more. "007" and "0x0A" are numbers whose spelling would be lost if only the value were kept.
  const std::vector<tarn_package::ProfileMetadata> values = {{"bytes", "4294967295"},
                                                             {"bytes", "4294967296"},
                                                             {"count", "007"},
                                                             {"address", "0xffffffff"},
                                                             {"address", "0x100000000"},
                                                             {"address", "0x0A"},
                                                             {"transfer", "tensor=3,destination_tile=4,bytes=64"},
                                                             {"transfer", "tensor=3,source_tile=4294967296,bytes=64"},
                                                             {"label", "layer \"7\"\n\u00e9"},
                                                             {"", ""}};
  for (std::size_t t = 0; t < tiles; ++t) {
    // The tile number and offset are different multiples of t, so mixing up index, number and
    // offset shows: tile 4 has number 12 and offset 32.
    tarn_runtime::ProfileTileLayout tile{.physical_tile = static_cast<std::uint32_t>(3 * t),
                                         .file_offset = 8 * t,
                                         .steps = {},
                                         .boundary_samples = t % 2 == 1};
    // The counts repeat after five tiles, so every fifth tile, starting with the first, has no
    // steps.
    const std::size_t steps = (t * 7) % 5;  // 0, 2, 4, 1, 3, ...
    for (std::uint32_t k = 0; k < steps; ++k) {
      // Adding t to k shifts the starting kind from tile to tile, so the kinds do not stay tied to
      // a step's position.
      auto& made = tile.steps.emplace_back(step(k, static_cast<tarn_package::ProfileStepKind>((t + k) % 4)));
      // step() supplies three entries and the new size is 0 to 3, so this only ever shortens the
      // list.
      made.metadata.resize((t + k) % 4);
      // Taking every third value mixes the forms within one step. For t = 2 and k = 1 there are
      // three entries, from values 3, 6 and 9: an address, a transfer and the empty pair.
      for (std::size_t m = 0; m < made.metadata.size(); ++m) made.metadata[m] = values[(t + k + 3 * m) % values.size()];
    }
    layout.tiles.push_back(std::move(tile));
  }
  return layout;
}

Capture capture_of(const tarn_runtime::ProfileLayout& layout) {
  // Starting from the full capture keeps its schedule, buffers, bindings and host result around
  // the given profile; only the profile is replaced.
  Capture capture = every_variant();
  capture.profile = tarn_runtime::card_profile_of(layout);
  return capture;
}

}  // namespace tarn_capture::tests
