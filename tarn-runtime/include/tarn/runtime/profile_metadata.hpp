// One name/value entry of profile metadata, with the value in its plain
// text form: unsigned numbers in decimal (an 8-bit count too, never as a
// character), booleans as "true"/"false", texts unchanged.
//
//   profile_metadata("worker_count", std::uint8_t{6});  // {"worker_count", "6"}
//   profile_metadata("active", false);                  // {"active", "false"}
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarn/base/text.hpp"
#include "tarn/package/profile_step.hpp"

namespace tarn_runtime {

// This clang-format reads the concept's `<` and `>` as comparisons and
// breaks it apart; it is kept as written.
// clang-format off
template <class V>
concept ProfileMetadataValue = std::same_as<std::remove_cvref_t<V>, bool> ||
                               std::unsigned_integral<std::remove_cvref_t<V>> ||
                               std::convertible_to<V, std::string_view>;
// clang-format on

template <class Name, ProfileMetadataValue Value>
requires std::constructible_from<std::string, Name>
[[nodiscard]] tarn_package::ProfileMetadata profile_metadata(Name&& name, Value&& value) {
  using V = std::remove_cvref_t<Value>;
  tarn_package::ProfileMetadata entry{std::string(std::forward<Name>(name)), {}};
  if constexpr (std::same_as<V, bool>) {
    entry.value = value ? "true" : "false";
  } else if constexpr (std::unsigned_integral<V>) {
    entry.value = tarn::text::decimal(value);
  } else if constexpr (std::same_as<V, std::string> && !std::is_lvalue_reference_v<Value>) {
    entry.value = std::move(value);
  } else {
    entry.value = std::string(std::string_view(value));
  }
  return entry;
}

}  // namespace tarn_runtime
