// Cards compared by the steps they hold, not by how they hold them: two
// cards built another way (tile by tile from a file, on more threads, from
// a profiled program) may intern their texts, forms and patches in another
// order and still hold the same steps.
#include <algorithm>
#include <cstddef>
#include <string>

#include "tarn/runtime/card.hpp"

namespace tarn_runtime {
namespace {

// One value against another: numbers of one form compare as numbers, and
// anything else by the texts they write (a number the card holds beside the
// same number kept as a text).
bool same_value(const CardValue& a, const CardValue& b, std::string& text_a, std::string& text_b) {
  if (a.form() == b.form()) return a == b;
  text_a.clear();
  text_b.clear();
  a.append_to(text_a);
  b.append_to(text_b);
  return text_a == text_b;
}

}  // namespace

bool operator==(const CardProfile& a, const CardProfile& b) {
  if (a.tile_count() != b.tile_count() || a.step_count() != b.step_count()) return false;
  std::string text_a;
  std::string text_b;
  for (std::size_t t = 0; t < a.tile_count(); ++t) {
    if (a.tile_number(t) != b.tile_number(t) || a.tile_step_count(t) != b.tile_step_count(t) ||
        !std::ranges::equal(a.boundaries(t), b.boundaries(t))) {
      return false;
    }
    for (std::size_t k = 0; k < a.tile_step_count(t); ++k) {
      const CardStepView x = a.step(t, k);
      const CardStepView y = b.step(t, k);
      if (x.local_index != y.local_index || x.phase != y.phase || x.epoch != y.epoch || x.kind != y.kind ||
          x.operation != y.operation || x.kernel != y.kernel || x.metadata.size() != y.metadata.size()) {
        return false;
      }
      for (auto i = x.metadata.begin(), j = y.metadata.begin(); i != x.metadata.end(); ++i, ++j) {
        const CardMetadata p = *i;
        const CardMetadata q = *j;
        if (a.text(p.name) != b.text(q.name) || !same_value(p.value, q.value, text_a, text_b)) return false;
      }
    }
  }
  return true;
}

}  // namespace tarn_runtime
