// The error model shared by every tarn component.
//
// Fallible operations return `tarn::Result<T>` (a std::expected holding the
// value or a `tarn::Error` whose message is the exact text that the operation's header lists):
//
//   [[nodiscard]] tarn::Result<std::uint32_t> host_transfer_phase_count(std::uint32_t);
//   auto phases = host_transfer_phase_count(n);
//   if (!phases) return std::unexpected(phases.error());
//
// An error also has a kind, so that callers tell failures apart without
// reading texts: the tarn command's exit status and the Python module's
// exception types come from it.
//
//   if (!written && written.error().kind() == tarn::ErrorKind::Io) ...
//
// Inputs that valid compiler output cannot produce, and overflow inside the
// few helpers whose headers say they stop, throw `tarn::InternalError` instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarn {

// What went wrong, as far as a caller acts on it.
enum class ErrorKind : std::uint8_t {
  InvalidInput = 0,        // the records or a document break a rule (the default)
  OutOfRange = 1,          // a number lies outside what the operation holds: "does not fit", overflow, "out of range"
  Io = 2,                  // a file or stream could not be opened, read, written or renamed
  UnsupportedVersion = 3,  // a document of another format or format version
  Unavailable = 4,         // this build lacks what the request needs (gzip output without zlib)
};

// "invalid input", "out of range", "I/O", "unsupported version", "unavailable".
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;

// A failure reported to the caller: its kind and the exact text.
class Error {
 public:
  // Invalid input: what most operations report.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }

  // The kind takes part: two errors are equal only when a caller would
  // report them alike (same text, same exit status or exception type).
  // Compare message() alone where only the text matters.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::InvalidInput;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return tarn::fail("...");` (invalid
// input) or `return tarn::fail(tarn::ErrorKind::Io, "...");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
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
