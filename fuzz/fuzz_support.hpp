// Shared pieces of the fuzz targets: a property check that aborts with a
// readable reason (libFuzzer then keeps the input), and a call wrapper that
// tells an internal stop apart from a returned result.
//
//   const auto got = tarn_fuzz::call([&] { return tarn_runtime::host_transfer_phase_count(n); });
//   if (got.stopped()) FUZZ_REQUIRE(stop_allowed, "unexpected internal stop: " + got.fault);
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/base/error.hpp"

namespace tarn_fuzz {

[[noreturn]] inline void violated(std::string_view what) {
  std::fprintf(stderr, "\nproperty violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tarn_fuzz

// Aborts with `what` unless `holds`; `what` is only built on a violation, so
// checks that describe their inputs cost nothing while they pass.
#define FUZZ_REQUIRE(holds, what)              \
  do {                                         \
    if (!(holds)) ::tarn_fuzz::violated(what); \
  } while (false)

namespace tarn_fuzz {

// The outcome of one call: its return value, or the fault text of the
// internal stop it made (InternalError::what()).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string fault;
  [[nodiscard]] bool stopped() const noexcept { return !value.has_value(); }
};

template <class F>
[[nodiscard]] auto call(F&& function) -> Outcome<decltype(function())> {
  Outcome<decltype(function())> outcome;
  try {
    outcome.value.emplace(std::forward<F>(function)());
  } catch (const tarn::InternalError& error) {
    outcome.fault = error.what();
  }
  return outcome;
}

// The message of a failed result, or "" for a success (no operation
// fails with an empty message).
template <class T>
[[nodiscard]] std::string message_of(const tarn::Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Picks one of `choices` (a braced list or array).
template <class T, std::size_t N>
[[nodiscard]] T pick(FuzzedDataProvider& in, const T (&choices)[N]) {
  return choices[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

}  // namespace tarn_fuzz
