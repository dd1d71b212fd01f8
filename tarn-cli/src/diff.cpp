#include "diff.hpp"

#include <cctype>
#include <charconv>
#include <ostream>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "reports.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/report/diff_card_svg.hpp"
#include "tarn/report/diff_csv.hpp"
#include "tarn/report/diff_json.hpp"
#include "tarn/report/diff_page.hpp"
#include "tarn/report/diff_text.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_cli {
namespace {

namespace fs = std::filesystem;

// What a comparison needs of a capture: the graph and the host result are
// let go once the counters are decoded.
struct DecodedRun {
  tarn_runtime::LayoutCard card;
  tarn_runtime::CardSamples samples;
};

tarn::Result<DecodedRun> read_run(const fs::path& path, const std::string& name, Progress& progress) {
  progress.step("Reading the " + name + ", " + path.string());
  auto capture = tarn_capture::read_capture(path);
  if (!capture) return std::unexpected(capture.error());
  progress.step("Decoding the " + name + "'s cycle counters");
  auto samples = tarn_runtime::decode_card(capture->profile.card, capture->profile.layout,
                                           std::as_bytes(std::span(capture->host_result)), capture->clock_hz);
  if (!samples) {
    return std::unexpected(tarn::Error(samples.error().kind(), path.string() + ": " + samples.error().message()));
  }
  return DecodedRun{.card = std::move(capture->profile), .samples = std::move(*samples)};
}

tarn::Result<std::vector<DecodedRun>> read_side(const std::vector<fs::path>& paths, std::string_view side,
                                                Progress& progress) {
  std::vector<DecodedRun> runs;
  runs.reserve(paths.size());
  for (std::size_t n = 0; n < paths.size(); ++n) {
    std::string name(side);
    name.append(" run");
    if (paths.size() > 1) name.append(" ").append(std::to_string(n + 1));
    auto run = read_run(paths[n], name, progress);
    if (!run) return std::unexpected(run.error());
    runs.push_back(std::move(*run));
  }
  return runs;
}

std::vector<tarn_report::RunView> views(const std::vector<DecodedRun>& runs) {
  std::vector<tarn_report::RunView> out;
  out.reserve(runs.size());
  for (const auto& run : runs) out.push_back({run.card.card, run.card.layout, run.samples});
  return out;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

// "a/capture.jsonl against b/capture.jsonl", or "3 base runs against 2
// new runs".
std::string title(const DiffRequest& request) {
  const auto side = [](const std::vector<fs::path>& paths, std::string_view what) {
    if (paths.size() == 1) return paths.front().string();
    return std::to_string(paths.size()) + " " + std::string(what) + " runs";
  };
  return side(request.base, "base") + " against " + side(request.next, "new");
}

tarn::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return tarn::fail(tarn::ErrorKind::Io, "could not create " + folder.string() + ": " + error.message());
  return {};
}

}  // namespace

std::string name_runs(std::string_view message, const std::vector<fs::path>& base, const std::vector<fs::path>& next) {
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::string_view rest = message.substr(at);
    const bool is_base = rest.starts_with("base run ");
    const bool is_new = rest.starts_with("new run ");
    if (is_base || is_new) {
      const std::size_t digits_at = is_base ? 9 : 8;
      std::size_t end = digits_at;
      while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end])) != 0) ++end;
      std::size_t number = 0;
      const auto parsed = std::from_chars(rest.data() + digits_at, rest.data() + end, number);
      const auto& paths = is_base ? base : next;
      if (end > digits_at && parsed.ec == std::errc() && number >= 1 && number <= paths.size()) {
        out.append(paths[number - 1].string());
        at += end;
        continue;
      }
    }
    out.push_back(message[at]);
    ++at;
  }
  return out;
}

tarn::Result<DiffResult> make_diff(const DiffRequest& request, Progress& progress) {
  auto base = read_side(request.base, "base", progress);
  if (!base) return std::unexpected(base.error());
  auto next = read_side(request.next, "new", progress);
  if (!next) return std::unexpected(next.error());

  progress.step("Comparing the runs");
  const auto base_views = views(*base);
  const auto next_views = views(*next);
  const auto diff = tarn_report::diff_cards(
      base_views, next_views,
      {.threshold_percent = request.threshold_percent, .min_cycles = request.min_cycles, .threads = 0});
  if (!diff) {
    return std::unexpected(
        tarn::Error(diff.error().kind(), name_runs(diff.error().message(), request.base, request.next)));
  }

  progress.step("Writing the comparison");
  if (auto made = make_folder(request.out); !made) return std::unexpected(made.error());
  DiffResult result;
  result.text = tarn_report::diff_text(*diff);
  const std::pair<std::string_view, std::string> texts[] = {
      {"diff.txt", result.text},
      {"diff.csv", tarn_report::diff_csv(*diff)},
      {"diff.json", tarn_report::diff_json(*diff)},
      {"diff-card.svg", tarn_report::diff_card_svg(*diff)},
  };
  const auto write = [&](std::string_view name, const std::string& text) -> tarn::Result<void> {
    auto written = write_output(request.out, name, [&](std::ostream& out) -> tarn::Result<void> {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      return {};
    });
    if (!written) return std::unexpected(written.error());
    result.files.push_back(*written);
    return {};
  };
  for (const auto& [name, text] : texts) {
    if (auto written = write(name, text); !written) return std::unexpected(written.error());
  }
  // Last, as it links every file before it.
  tarn_report::DiffPage page{
      .title = title(request), .diff = &*diff, .base_runs = names(request.base), .new_runs = names(request.next)};
  for (const auto& file : result.files) page.files.push_back(file.filename().string());
  if (auto written = write("diff.html", tarn_report::diff_page(page)); !written) {
    return std::unexpected(written.error());
  }
  result.regressions = diff->regressions();
  result.regression_line = tarn_report::regression_line(*diff);
  return result;
}

}  // namespace tarn_cli
