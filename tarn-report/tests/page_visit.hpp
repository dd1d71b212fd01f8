// A page opened in headless Chromium, as the browser tests open the
// report page and the diff page: the page as the browser built it (its
// tables whole, its script run), every console message it caused, and
// every request the browser made for it, from Chromium's own network log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chromium.hpp"
#include "tarn/report/testing/test_support.hpp"

namespace tarn_report::testing {

// Browser tests are skipped, not failed, where Chromium is not installed.
class InBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(TARN_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (\"" << TARN_CHROMIUM << "\")";
  }
};

struct Visit {
  std::string dom;                    // as the browser holds it once loaded
  std::vector<std::string> console;   // the page's console messages, one a line
  std::vector<std::string> requests;  // URLs asked for on the page's behalf, other than files in its folder
};

// URLs of every request the net log names, but for the browser's own
// (update and account checks that no flag turns off: made for no page,
// their initiator "not an origin") and file: URLs inside `folder`. File
// loads do not reach the network stack, so any URL left is a request of
// the page's that went out.
inline std::vector<std::string> requests_outside(const nlohmann::json& log, const std::filesystem::path& folder) {
  std::set<std::string> browsers;
  for (const auto& event : log.at("events")) {
    const auto params = event.find("params");
    if (params == event.end() || !params->contains("url") || !params->contains("initiator")) continue;
    const auto key = params->value("network_isolation_key", "");
    if (params->at("initiator") == "not an origin" && !key.starts_with("file:")) {
      browsers.insert(params->at("url").get<std::string>());
    }
  }
  const std::string inside = "file://" + folder.string() + "/";
  std::set<std::string> out;
  for (const auto& event : log.at("events")) {
    const auto params = event.find("params");
    if (params == event.end() || !params->contains("url") || !params->at("url").is_string()) continue;
    const auto url = params->at("url").get<std::string>();
    if (!url.starts_with(inside) && !browsers.contains(url)) out.insert(url);
  }
  return {out.begin(), out.end()};
}

// Loads `html` as index.html of a fresh folder and keeps what Chromium
// saw; a failed assertion when it did not run to the end.
inline Visit visit(const std::string& html) {
  const TemporaryFolder folder;
  const std::filesystem::path site = folder.path() / "site";
  std::filesystem::create_directories(site);
  std::ofstream(site / "index.html", std::ios::binary) << html;
  const std::filesystem::path net_log = folder.path() / "net-log.json";
  auto arguments = chromium_arguments(folder.path());
  arguments.insert(arguments.end(), {"--enable-logging=stderr", "--v=0", "--log-net-log=" + net_log.string(),
                                     "--dump-dom", "file://" + (site / "index.html").string()});
  const auto run = run_program(arguments, {.timeout = std::chrono::seconds(180)});
  EXPECT_EQ(run.status, 0) << run.err;
  Visit out{.dom = run.out};
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    // Every message from a page's console, whatever its level, is logged
    // as ":CONSOLE(line)]" or ":CONSOLE:line]".
    if (line.find(":CONSOLE") != std::string::npos) out.console.push_back(line);
  }
  const auto log = nlohmann::json::parse(read_file(net_log), nullptr, false);
  EXPECT_FALSE(log.is_discarded()) << "the net log is not whole";
  if (!log.is_discarded()) out.requests = requests_outside(log, site);
  return out;
}

// `html` with `script` run once the page's own has.
inline std::string with_script(std::string html, const std::string& script) {
  html.insert(html.rfind("</body>"), "<script>" + script + "</script>\n");
  return html;
}

}  // namespace tarn_report::testing
