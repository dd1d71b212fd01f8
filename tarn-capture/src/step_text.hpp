// A card's steps as the text of a "steps" line, a form at a time. The steps
// of one form share everything but their local index and the few metadata
// values their patches change, so a form's text is made once (escaped and
// checked) with the place of each metadata value in it remembered; a step
// is then its form's text copied, with its local index and each value that
// differs from the form's text written in. One per thread: a form's text
// is made on the thread that first needs it.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture_schema.hpp"
#include "direct_writer.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/internal/card_storage.hpp"

namespace tarn_capture::detail {

template <auto A, auto B>
constexpr bool kSameMember = [] {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}();

// The card's view of the step record's field `Member`, by the schema's
// member: a number, a text, the kind or the metadata list. Both step
// writers take their fields from here, so a field the views do not give
// fails to compile in one place.
template <auto Member>
decltype(auto) step_view_field(const tarn_runtime::CardStepView& step) {
  using tarn_package::ProfileStep;
  if constexpr (kSameMember<Member, &ProfileStep::local_index>) {
    return step.local_index;
  } else if constexpr (kSameMember<Member, &ProfileStep::phase>) {
    return step.phase;
  } else if constexpr (kSameMember<Member, &ProfileStep::epoch>) {
    return step.epoch;
  } else if constexpr (kSameMember<Member, &ProfileStep::operation>) {
    return step.operation;
  } else if constexpr (kSameMember<Member, &ProfileStep::kind>) {
    return step.kind;
  } else if constexpr (kSameMember<Member, &ProfileStep::kernel>) {
    return step.kernel;
  } else if constexpr (kSameMember<Member, &ProfileStep::metadata>) {
    return (step.metadata);
  } else {
    static_assert(!sizeof(Member), "a step field the card's view does not give");
  }
}

template <class T, class Field>
concept IsStepField = std::is_same_v<std::remove_cvref_t<Field>, T>;

// A metadata value's text, quoted as RecordWriter writes it: the number
// forms written straight from their numbers, as CardValue writes them.
[[nodiscard]] inline bool put_card_value(TextBuffer& out, const tarn_runtime::CardValue& value) {
  using tarn_runtime::CardValueForm;
  namespace text = tarn_runtime::card_value_text;
  const auto& numbers = value.numbers();
  const auto put = [](char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  };
  const auto decimal = [](char* at, std::uint32_t number) { return put_decimal(at, number); };
  switch (value.form()) {
    case CardValueForm::Text:
      return put_string(out, value.text());
    case CardValueForm::Decimal: {
      char* at = out.room(12);
      *at++ = '"';
      at = decimal(at, numbers[0]);
      *at++ = '"';
      out.added(at);
      return true;
    }
    case CardValueForm::Hex: {
      char* at = out.room(12 + text::kHexPrefix.size());
      *at++ = '"';
      at = put(at, text::kHexPrefix);
      at = std::to_chars(at, at + 8, numbers[0], 16).ptr;
      *at++ = '"';
      out.added(at);
      return true;
    }
    case CardValueForm::TransferTo:
    case CardValueForm::TransferFrom: {
      const std::string_view peer =
          value.form() == CardValueForm::TransferTo ? text::kDestinationTile : text::kSourceTile;
      char* at = out.room(36 + text::kTensor.size() + peer.size() + text::kBytes.size());
      *at++ = '"';
      at = put(at, text::kTensor);
      at = decimal(at, numbers[0]);
      *at++ = ',';
      at = put(at, peer);
      *at++ = '=';
      at = decimal(at, numbers[1]);
      at = put(at, text::kBytes);
      at = decimal(at, numbers[2]);
      *at++ = '"';
      out.added(at);
      return true;
    }
  }
  std::string written;
  value.append_to(written);
  return put_string(out, written);
}

class StepText {
 public:
  // The texts kept at most before they are dropped and made again as
  // needed: a card's forms seldom come back once their tiles are written,
  // and texts kept in a small block are written over in the cache rather
  // than in fresh pages.
  static constexpr std::size_t kKeptBytes = std::size_t{256} << 10;

  explicit StepText(const tarn_runtime::CardProfile& card) : card_(card), forms_(card.form_count()) {}

  [[nodiscard]] const tarn_runtime::CardProfile& card() const noexcept { return card_; }

  // Step k of tile t, as RecordWriter writes the step's record; false where
  // a text cannot be written.
  [[nodiscard]] bool put(TextBuffer& out, std::size_t t, std::size_t k) {
    const std::size_t n = card_.first_step(t) + k;
    const std::uint32_t form_number = card_.step_forms()[n];
    const std::uint32_t patch = card_.step_patches()[n];
    const tarn_runtime::CardStepView step = card_.step(t, k);
    Form& form = forms_[form_number];
    if (form.made != generation_ && !make(form, step, patch)) return false;
    put_key(out, '{', kLocalIndex);
    out.number(step.local_index);
    const char* text = texts_.data() + form.text_at;
    // Patches are interned: the same patch of the same form gives the same values.
    if (patch == form.patch) {
      out.append(text, form.text_size);
      return true;
    }
    // Steps of a form differ only where their patches say: the entries
    // either this step's patch or that of the step the text was made from
    // touches are the only ones whose values may differ from the text's.
    const tarn_runtime::card_detail::ListParts& parts = step.metadata.parts();
    const tarn_runtime::card_detail::Patch& now = parts.step;
    const tarn_runtime::card_detail::Patch& then = form.made_from;
    const Slot* slots = slots_.data() + form.slots_at;
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t e = 0;
    std::uint32_t form_at = 0;
    std::size_t at = 0;
    while (true) {
      const std::uint32_t next =
          std::min(a < now.size ? now.position(a) : kNone, b < then.size ? then.position(b) : kNone);
      if (next == kNone || parts.size == 0) break;
      while (e + 1 < parts.size && parts.entries[e + 1].word <= next) ++e;
      const tarn_runtime::card_detail::ShapeEntry& entry = parts.entries[e];
      while (form_at < parts.form.size && parts.form.position(form_at) < entry.word) ++form_at;
      const tarn_runtime::CardValue value = tarn_runtime::card_detail::value_of(parts, entry, a, form_at);
      const Slot& slot = slots[e];
      if (!same_value(value, slot.value)) {
        out.append(text + at, slot.begin - at);
        if (!put_card_value(out, value)) return false;
        at = slot.end;
      }
      const std::uint32_t end = entry.word + tarn_runtime::card_value_words(entry.form);
      while (a < now.size && now.position(a) < end) ++a;
      while (b < then.size && then.position(b) < end) ++b;
      // A position inside no entry's words (none is) would stop here rather
      // than loop.
      if (end <= next) break;
    }
    out.append(text + at, form.text_size - at);
    return true;
  }

 private:
  using ProfileStep = tarn_package::ProfileStep;
  static constexpr auto& kFields = schema::Record<ProfileStep>::fields;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;
  static_assert(kSameMember<std::get<0>(kFields).member, &ProfileStep::local_index>,
                "a form's text is what follows the local index");
  static constexpr std::string_view kLocalIndex = std::get<0>(kFields).name;

  // CardValue's equality, with a text compared by its place first: a
  // card's texts are interned, so most equal texts are the same bytes.
  [[nodiscard]] static bool same_value(const tarn_runtime::CardValue& a, const tarn_runtime::CardValue& b) noexcept {
    if (a.form() != b.form() || a.numbers() != b.numbers() || a.text().size() != b.text().size()) return false;
    return a.text().data() == b.text().data() || a.text().empty() || a.text() == b.text();
  }

  // A form's text: the step's record after its local index's digits.
  struct Form {
    std::uint32_t made = 0;                      // the generation it was made in
    std::uint32_t patch = 0;                     // of the step it was made from
    tarn_runtime::card_detail::Patch made_from;  // that patch's values
    std::uint32_t text_at = 0;
    std::uint32_t text_size = 0;
    std::uint32_t slots_at = 0;
  };
  // Where a metadata value's text lies in its form's, and the value.
  struct Slot {
    std::uint32_t begin;
    std::uint32_t end;
    tarn_runtime::CardValue value;
  };

  bool make(Form& form, const tarn_runtime::CardStepView& step, std::uint32_t patch) {
    if (texts_.size() > kKeptBytes) {
      ++generation_;
      texts_.clear();
      slots_.clear();
    }
    const std::size_t text_at = texts_.size();
    const std::size_t slots_at = slots_.size();
    DirectWriter direct(texts_);
    [&]<std::size_t... I>(std::index_sequence<I...>) { (put_field<I + 1>(direct, step, text_at), ...); }
    (std::make_index_sequence<kFieldCount - 1>{});
    texts_.push_back('}');
    // Forms and slots place texts by 32-bit offsets.
    if (direct.failed() || texts_.size() > UINT32_MAX) {
      texts_.truncate(text_at);
      slots_.resize(slots_at);
      return false;
    }
    form = {.made = generation_,
            .patch = patch,
            .made_from = step.metadata.parts().step,
            .text_at = static_cast<std::uint32_t>(text_at),
            .text_size = static_cast<std::uint32_t>(texts_.size() - text_at),
            .slots_at = static_cast<std::uint32_t>(slots_at)};
    return true;
  }

  template <std::size_t I>
  void put_field(DirectWriter& direct, const tarn_runtime::CardStepView& step, std::size_t text_at) {
    constexpr auto Member = std::get<I>(kFields).member;
    TextBuffer& out = direct.out();
    put_key(out, ',', std::get<I>(kFields).name);
    decltype(auto) field = step_view_field<Member>(step);
    using Field = decltype(field);
    if constexpr (IsStepField<std::uint32_t, Field>) {
      out.number(field);
    } else if constexpr (IsStepField<std::string_view, Field>) {
      direct.string(field);
    } else if constexpr (IsStepField<tarn_package::ProfileStepKind, Field>) {
      direct.write(field);
    } else {
      static constexpr auto kEntry = schema::field_names<tarn_package::ProfileMetadata>();
      char separator = '[';
      for (const tarn_runtime::CardMetadata entry : field) {
        out.push_back(separator);
        separator = ',';
        put_key(out, '{', kEntry[0]);
        direct.string(card_.text(entry.name));
        put_key(out, ',', kEntry[1]);
        const std::size_t begin = out.size() - text_at;
        if (!put_card_value(out, entry.value)) direct.fail();
        slots_.push_back({.begin = static_cast<std::uint32_t>(begin),
                          .end = static_cast<std::uint32_t>(out.size() - text_at),
                          .value = entry.value});
        out.push_back('}');
      }
      if (separator == '[') out.push_back('[');
      out.push_back(']');
    }
  }

  const tarn_runtime::CardProfile& card_;
  std::vector<Form> forms_;
  std::uint32_t generation_ = 1;
  TextBuffer texts_;
  std::vector<Slot> slots_;
};

}  // namespace tarn_capture::detail
