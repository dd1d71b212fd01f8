/*
 * Predicts how a captured run would change under the requested changes, and writes the prediction
 * as text and JSON. make_whatif parses the changes, reads and decodes the run, indexes it for
 * replay and asks the library for the prediction. A second capture, when given, takes the same
 * path through read_run and index_of after a check that the two runs can be compared. The output
 * folder is made only once the prediction exists, so earlier failures write nothing.
 */
#include "whatif.hpp"

#include <ostream>
#include <span>
#include <string_view>
#include <utility>

#include "make_folder.hpp"
#include "reports.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_change.hpp"
#include "tarn/report/whatif.hpp"
#include "tarn/report/whatif_json.hpp"
#include "tarn/report/whatif_text.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// The option's name before a change's own message.
tarn::Error about_change(const tarn::Error& error) { return tarn::Error(error.kind(), "--change " + error.message()); }

// Puts the path before the message and keeps the error's kind. With two captures in play, the
// message must say which one failed.
tarn::Error about(const fs::path& path, const tarn::Error& error) {
  return tarn::Error(error.kind(), path.string() + ": " + error.message());
}

// What the replay needs of a capture: the graph and the host result are
// let go once the counters are decoded.
struct DecodedRun {
  // Moved out of the capture, so the rest of it can be freed when read_run returns.
  tarn_runtime::LayoutCard card;
  tarn_runtime::CardSamples samples;
};

tarn::Result<DecodedRun> read_run(const fs::path& path, Progress& progress) {
  progress.step("Reading " + path.string());
  auto capture = tarn_capture::read_capture(path);
  // Passed on as it stands, while a decoding error below gets the path added.
  if (!capture) return std::unexpected(capture.error());
  progress.step("Decoding the cycle counters of " + path.string());
  auto samples = tarn_runtime::decode_card(capture->profile.card, capture->profile.layout,
                                           std::as_bytes(std::span(capture->host_result)), capture->clock_hz);
  if (!samples) return std::unexpected(about(path, samples.error()));
  // The moves come last because decoding reads both the profile and the host result.
  return DecodedRun{.card = std::move(capture->profile), .samples = std::move(*samples)};
}

// Shared by both runs so that they are indexed with the same options; `path` serves only the error
// text.
tarn::Result<tarn_report::ReplayIndex> index_of(const DecodedRun& run, const fs::path& path) {
  auto index = tarn_report::index_replay(run.card.card, run.card.layout, run.samples, {.threads = 0});
  if (!index) return std::unexpected(about(path, index.error()));
  return index;
}

}  // namespace

tarn::Result<WhatIfResult> make_whatif(const WhatIfRequest& request, Progress& progress) {
  // Parsed before any capture is read, so a mistyped change fails at once and not after a long
  // decode. Their order is kept.
  std::vector<tarn_report::ReplayChange> changes;
  for (const auto& text : request.changes) {
    auto change = tarn_report::parse_replay_change(text);
    if (!change) return std::unexpected(about_change(change.error()));
    changes.push_back(std::move(*change));
  }
  auto run = read_run(request.capture, progress);
  if (!run) return std::unexpected(run.error());
  std::optional<DecodedRun> after;
  if (request.against) {
    auto read = read_run(*request.against, progress);
    if (!read) return std::unexpected(read.error());
    // Moved to the outer optional because the second run is needed again for its index, after this
    // block ends.
    after = std::move(*read);
    const tarn_report::RunView first{run->card.card, run->card.layout, run->samples};
    const tarn_report::RunView second{after->card.card, after->card.layout, after->samples};
    // Checked before indexing, so runs that do not match cost no replay work. Both paths go along
    // for the message.
    if (auto comparable =
            tarn_report::check_comparable(first, second, request.capture.string(), request.against->string());
        !comparable) {
      return std::unexpected(comparable.error());
    }
  }

  progress.step("Replaying the run");
  const auto index = index_of(*run, request.capture);
  if (!index) return std::unexpected(index.error());
  // Stays empty without a second capture, and what_if is then given a null pointer in place of the
  // second index.
  std::optional<tarn_report::ReplayIndex> after_index;
  if (after) {
    auto made = index_of(*after, *request.against);
    if (!made) return std::unexpected(made.error());
    after_index = std::move(*made);
  }
  // Its errors are the changes' refusals, each beginning with the change.
  const auto what_if = tarn_report::what_if(*index, changes, after_index ? &*after_index : nullptr);
  if (!what_if) return std::unexpected(about_change(what_if.error()));

  progress.step("Writing the prediction");
  // Must come before the loop below, as write_output does not create the folder.
  if (auto made = make_folder(request.out); !made) return std::unexpected(made.error());
  WhatIfResult result;
  // Returned to the caller and also written as whatif.txt, so what is printed and what is saved
  // agree.
  result.text = tarn_report::whatif_text(*what_if);
  result.summary = tarn_report::whatif_summary(*what_if);
  const std::pair<std::string_view, std::string> texts[] = {
      {"whatif.txt", result.text},
      {"whatif.json", tarn_report::whatif_json(*what_if)},
  };
  for (const auto& [name, text] : texts) {
    // Always returns success: a failed write is left to write_output, which reports it when
    // closing the file.
    auto written = write_output(request.out, name, [&](std::ostream& out) -> tarn::Result<void> {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      return {};
    });
    // If whatif.json fails, whatif.txt is already in place; this function does not remove it.
    if (!written) return std::unexpected(written.error());
    result.files.push_back(*written);
  }
  return result;
}

}  // namespace tarn_cli
