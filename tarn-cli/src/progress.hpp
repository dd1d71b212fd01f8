// Progress of long work on stderr, only when stderr is a terminal: a person
// watching sees what is happening, and scripts and logs get nothing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn_cli {

class Progress {
 public:
  // Shown only when `enabled`; by default when stderr is a terminal.
  explicit Progress(bool enabled = ::isatty(STDERR_FILENO) == 1) : enabled_(enabled) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { done(); }

  // Replaces the line shown with "{what}..." and the time so far.
  void step(std::string_view what) {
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
