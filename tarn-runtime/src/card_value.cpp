/*
 * Renders a card value as text according to its form, appending to the caller's string so that a
 * longer text can be built in one buffer. str() is the same rendering into a fresh string.
 */
#include "tarn/runtime/card_value.hpp"

#include "tarn/base/error.hpp"

namespace tarn_runtime {

void CardValue::append_to(std::string& out) const {
  switch (form_) {
    case CardValueForm::Text:
      out.append(text_);
      return;
    case CardValueForm::Decimal:
      tarn::text::append_decimal(out, numbers_[0]);
      return;
    case CardValueForm::Hex:
      card_value_text::append_hex(out, numbers_[0]);
      return;
    case CardValueForm::TransferTo:
    case CardValueForm::TransferFrom:
      card_value_text::append_transfer(
          out, numbers_[0],
          form_ == CardValueForm::TransferTo ? card_value_text::kDestinationTile : card_value_text::kSourceTile,
          numbers_[1], numbers_[2]);
      return;
  }
  // Every case above returns, so control gets here only when form_ holds none of the listed forms.
  tarn::internal_error("unknown card value form");
}

std::string CardValue::str() const {
  std::string out;
  append_to(out);
  return out;
}

}  // namespace tarn_runtime
