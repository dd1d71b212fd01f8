// The error model shared by every tarn component.
//
// Fallible operations return `tarn::Result<T>` (a std::expected holding the
// value or a `tarn::Error` whose message is the exact text that the operation's header lists):
//
//   [[nodiscard]] tarn::Result<std::uint32_t> host_transfer_phase_count(std::uint32_t);
//   auto phases = host_transfer_phase_count(n);
//   if (!phases) return std::unexpected(phases.error());
//
// Inputs that valid compiler output cannot produce, and overflow inside the
// few helpers whose headers say they stop, throw `tarn::InternalError` instead.
#pragma once

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarn {

// A failure reported to the caller; callers compare its message text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return tarn::fail("...");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An internal stop: the input broke an invariant of valid compiler output,
// or checked arithmetic overflowed where the operation's header says it stops.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws InternalError with a message that names the fault.
[[noreturn]] void internal_error(std::string_view fault);

// The value of a checked computation, or an internal stop naming `fault`.
template <class T>
[[nodiscard]] T value_or_internal(const std::optional<T>& value, std::string_view fault) {
  if (!value) internal_error(fault);
  return *value;
}

}  // namespace tarn
