// What keeps a query to reading, and to its time: the connection's
// authorizer (which refuses every action but reading, and remembers what
// it refused so that the error can name it), its progress handler (which
// stops a statement past its deadline), and the connection's own switches
// (defensive, no extension loading, untrusted schema, no double-quoted
// strings). tarn's own statements (attaching a capture's schema) run while
// the guard is open; nothing a user writes ever does.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>

#include "tarn/base/error.hpp"

namespace tarn_sql::detail {

class QueryGuard {
 public:
  // Sets the connection's switches and installs the authorizer and the
  // progress handler; the guard must outlive the connection's use.
  [[nodiscard]] tarn::Result<void> install(sqlite3* db);

  // tarn's own statements, let through while `open` is true.
  void set_open(bool open) noexcept { open_ = open; }

  // Each statement's deadline, from its first step.
  void start(std::chrono::duration<double> timeout) noexcept;
  void stop() noexcept { deadline_.reset(); }
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }

  // What the authorizer refused last ("ATTACH", "INSERT into steps"); none
  // before a refusal. Cleared by clear_refusal().
  [[nodiscard]] const std::optional<std::string>& refused() const noexcept { return refused_; }
  void clear_refusal() noexcept { refused_.reset(); }

 private:
  static int authorize(void* guard, int action, const char* first, const char* second, const char* schema,
                       const char* trigger) noexcept;
  static int progress(void* guard) noexcept;

  bool open_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_{false};
  std::optional<std::string> refused_;
};

}  // namespace tarn_sql::detail
