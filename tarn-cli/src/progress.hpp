// Progress of long work on stderr, only when stderr is a terminal: a person
// watching sees what is happening, and scripts and logs get nothing.
//
// The step each thread is on is kept whether or not it is shown, and past
// the Progress that named it, so that a failure that unwinds the command
// (running out of memory) can still say what was running:
//
//   tarn_cli::Progress progress;
//   progress.step("Writing the capture");
//   ...
//   catch (const std::bad_alloc&) { ... tarn_cli::failed_step() ... }
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn_cli {

namespace progress_detail {

// The step of every thread that named one, for the whole process: the
// command runs one Progress at a time, and its threads share it.
struct Steps {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> named;
  std::optional<std::size_t> failed;  // the entry of the thread whose failure is being reported

  std::pair<std::thread::id, std::string>* of_this_thread() {
    const auto self = std::this_thread::get_id();
    for (auto& entry : named) {
      if (entry.first == self) return &entry;
    }
    return nullptr;
  }
};

inline Steps& steps() {
  static Steps record;
  return record;
}

}  // namespace progress_detail

// Keeps `what` as the calling thread's step.
inline void name_step(std::string_view what) {
  auto& steps = progress_detail::steps();
  const std::lock_guard lock(steps.mutex);
  if (auto* entry = steps.of_this_thread()) {
    entry->second = what;
  } else {
    steps.named.emplace_back(std::this_thread::get_id(), std::string(what));
  }
}

// Marks the calling thread's step as the one a failure leaving it came
// from, before the failure crosses to another thread; the first mark stays.
inline void mark_failed_step() noexcept {
  auto& steps = progress_detail::steps();
  try {
    const std::lock_guard lock(steps.mutex);
    if (steps.failed) return;
    if (const auto* entry = steps.of_this_thread()) steps.failed = static_cast<std::size_t>(entry - steps.named.data());
  } catch (...) {
    // No lock: the caller's own step will be named instead.
  }
}

// The step a failure came from: the marked one, else the calling thread's;
// empty when no step was named.
inline std::string failed_step() {
  auto& steps = progress_detail::steps();
  const std::lock_guard lock(steps.mutex);
  if (steps.failed) return steps.named[*steps.failed].second;
  if (const auto* entry = steps.of_this_thread()) return entry->second;
  return {};
}

class Progress {
 public:
  // Shown only when `enabled`; by default when stderr is a terminal.
  explicit Progress(bool enabled = ::isatty(STDERR_FILENO) == 1) : enabled_(enabled) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { done(); }

  // Names the calling thread's step (see failed_step()) and replaces the
  // line shown with "{what}..." and the time so far.
  void step(std::string_view what) {
    name_step(what);
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = "\r\x1b[2K[" + std::to_string(static_cast<long>(seconds)) + " s] ";
    // File names come from the user: no control character of theirs reaches the terminal.
    for (const char c : what) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    line += "...";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }

  // Clears the line before other output.
  void done() {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    if (shown_) std::fputs("\r\x1b[2K", stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tarn_cli
