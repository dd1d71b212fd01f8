// Internal to the compact card: the tables a CardProfile keeps its steps in
// (shapes, keys, forms and patches) and what a step's metadata list is read
// from. Code that reads a card includes tarn/runtime/card.hpp and never
// names these; a writer that knows a form's values may read a step's patch
// directly, to find the few values the step changes.
//
//   const card_detail::ListParts& parts = step.metadata.parts();
//   for (std::uint32_t i = 0; i < parts.step.size; ++i) {
//     changed(parts.step.position(i), parts.step.word(i));  // value words this step sets
//   }
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_value.hpp"

namespace tarn_runtime::card_detail {

// A name in a form's metadata, the form of its value and where the value's
// numbers begin among the form's.
struct ShapeEntry {
  std::uint32_t name{};
  CardValueForm form{};
  std::uint32_t word{};
};

// Values that differ from a fuller set: (position, number) pairs in
// position order; the top bit of a position marks a text number.
struct Patch {
  const std::uint32_t* pairs{nullptr};
  std::uint32_t size{0};

  static constexpr std::uint32_t kTextBit = 0x80000000u;
  [[nodiscard]] std::uint32_t position(std::uint32_t i) const { return pairs[2 * i] & ~kTextBit; }
  [[nodiscard]] std::uint32_t word(std::uint32_t i) const { return pairs[2 * i + 1]; }
};

// What every step of a form shares.
struct StepKey {
  tarn_package::ProfileStepKind kind{};
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::uint32_t operation{};  // text numbers
  std::uint32_t kernel{};
  std::uint32_t shape{};
  const std::uint32_t* prototype{nullptr};  // a full set of values
};

struct StepForm {
  std::uint32_t key{};
  std::uint32_t patch{};  // from the key's prototype to the form's values
};

struct Shape {
  std::vector<ShapeEntry> entries;
  std::uint32_t words{0};
};

// What a step's metadata is read from.
struct ListParts {
  const ShapeEntry* entries{nullptr};
  std::uint32_t size{0};
  const std::uint32_t* prototype{nullptr};
  Patch form;
  Patch step;
  const std::string_view* texts{nullptr};
};

// The value of `entry`, with patch cursors at or before its first number.
[[nodiscard]] CardValue value_of(const ListParts& parts, const ShapeEntry& entry, std::uint32_t step_at,
                                 std::uint32_t form_at);

}  // namespace tarn_runtime::card_detail
