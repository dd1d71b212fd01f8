// "steps", "allocation", "phase" and "tile" lines in the writer's own
// form, read from their bytes; see written_lines.hpp.
#include "written_lines.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "capture_schema.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn_capture::detail {
namespace {

using schema::Line;

// The key names come from the schema at compile time, so the texts built from them below can only
// change together with the schema.
constexpr auto kStep = schema::field_names<tarn_package::ProfileStep>();
constexpr auto kEntry = schema::field_names<tarn_package::ProfileMetadata>();
constexpr auto kAllocation = schema::field_names<tarn_compiler::Allocation>();
constexpr auto kKinds = schema::Enumeration<tarn_package::ProfileStepKind>::names;
constexpr auto kAllocationKinds = schema::Variant<tarn_compiler::AllocationKind>::names;
constexpr auto kStaging = schema::field_names<tarn_compiler::ExchangeStagingAllocation>();

// The reading below follows this order and these types.
static_assert(kStep[0] == "local_index" && kStep[1] == "phase" && kStep[2] == "epoch" && kStep[3] == "operation" &&
              kStep[4] == "kind" && kStep[5] == "kernel" && kStep[6] == "metadata" && kStep.size() == 7);
// A step's metadata is a list of such name and value objects, so the same name may stand in it
// more than once; a command's metadata is one object keyed by name.
static_assert(kEntry[0] == "name" && kEntry[1] == "value" && kEntry.size() == 2);
static_assert(kAllocation[0] == "tensor" && kAllocation[1] == "tile" && kAllocation[2] == "address" &&
              kAllocation[3] == "size" && kAllocation[4] == "live_from" && kAllocation[5] == "live_until" &&
              kAllocation[6] == "kind" && kAllocation.size() == 7);
// The position is what counts here: AllocationKeys takes name 0 for the home text and name 1 for
// the staging text.
static_assert(kAllocationKinds[0] == "Home" && kAllocationKinds[1] == "ExchangeStaging");
static_assert(kStaging.size() == 1);
constexpr auto kTile = schema::field_names<schema::TileLine>();
static_assert(kTile[0] == "physical_tile" && kTile[1] == "file_offset" && kTile[2] == "boundary_samples" &&
              kTile[3] == "step_count" && kTile.size() == 4);

// `"name":` after `lead` ("{" or ","), with `then` after it (`"` before a text).
std::string key(std::string_view lead, std::string_view name, std::string_view then = {}) {
  // For example, key(",", "phase") gives `,"phase":` and key("{", "name", "\"") gives `{"name":"`.
  std::string text(lead);
  text += '"';
  text += name;
  text += "\":";
  text += then;
  return text;
}

// The enumerator's value is the index into kLineNames, so the two must keep the same order. With
// "[" after it the steps line opens as `{"steps":[`.
std::string line_open(Line kind, std::string_view then) {
  return key("{", schema::kLineNames[static_cast<std::size_t>(kind)], then);
}

// The fixed text between a step's values, as the writer puts it.
struct StepKeys {
  std::string open = line_open(Line::Steps, "[");
  std::string local_index = key("{", kStep[0]);
  std::string phase = key(",", kStep[1]);
  std::string epoch = key(",", kStep[2]);
  // A text's opening quote belongs to its key, because Cursor::text and Cursor::name start just
  // after that quote and consume only the closing one.
  std::string operation = key(",", kStep[3], "\"");
  std::string kind = key(",", kStep[4], "\"");
  std::string kernel = key(",", kStep[5], "\"");
  std::string metadata = key(",", kStep[6], "[");
  std::string name = key("{", kEntry[0], "\"");
  std::string value = key(",", kEntry[1], "\"");
};

struct AllocationKeys {
  std::string open = line_open(Line::Allocation, "");
  std::string fields[6] = {key("{", kAllocation[0]), key(",", kAllocation[1]), key(",", kAllocation[2]),
                           key(",", kAllocation[3]), key(",", kAllocation[4]), key(",", kAllocation[5])};
  std::string kind = key(",", kAllocation[6], "{");
  // The first pair of braces is the empty Home object; the three after it close the kind, the
  // allocation and the line, so nothing may follow this text.
  std::string home = key("", kAllocationKinds[0], "{}}}}");
  // Unlike the home text this one stops before a value, so the closing braces are matched
  // separately once the number is read.
  std::string staging = key("", kAllocationKinds[1], "") + key("{", kStaging[0]);
};

struct TileKeys {
  std::string open = line_open(Line::Tile, "");
  std::string fields[4] = {key("{", kTile[0]), key(",", kTile[1]), key(",", kTile[2]), key(",", kTile[3])};
};

struct PhaseKeys {
  static constexpr auto kPhases = schema::Variant<tarn_compiler::Phase>::names;
  static constexpr auto kExchange = schema::field_names<tarn_compiler::ExchangePhase>();
  static constexpr auto kTransfer = schema::field_names<tarn_compiler::Transfer>();
  static constexpr auto kCompute = schema::field_names<tarn_compiler::ComputePhase>();
  static constexpr auto kCommand = schema::field_names<tarn_compiler::KernelCommand>();
  static constexpr auto kKey = schema::field_names<tarn_compiler::SpecializationKey>();
  // The variant order is relied on twice: for these texts and for the indices 0 and 1 by which
  // read_written_phase picks the alternative in room.phase.
  static_assert(kPhases[0] == "Exchange" && kPhases[1] == "Compute" && kExchange.size() == 1 && kTransfer.size() == 4 &&
                kCompute[0] == "op" && kCompute[1] == "commands" && kCompute.size() == 2);
  static_assert(kCommand[0] == "tile" && kCommand[1] == "output" && kCommand[2] == "inputs" &&
                kCommand[3] == "arguments" && kCommand[4] == "specialization" && kCommand[5] == "metadata" &&
                kCommand.size() == 6);
  static_assert(kKey[0] == "operation" && kKey[1] == "shape" && kKey[2] == "worker_count" && kKey[3] == "role" &&
                kKey[4] == "alignment" && kKey.size() == 5);

  std::string open = line_open(Line::Phase, "");
  // Two keys are joined since no value stands between them: the variant's opening and that of its
  // one list.
  std::string exchange = key("{", kPhases[0], "") + key("{", kExchange[0], "[");
  std::string transfer[4] = {key("{", kTransfer[0]), key(",", kTransfer[1]), key(",", kTransfer[2]),
                             key(",", kTransfer[3])};
  std::string compute = key("{", kPhases[1], "") + key("{", kCompute[0]);
  std::string commands = key(",", kCompute[1], "[");
  std::string tile = key("{", kCommand[0]);
  std::string output = key(",", kCommand[1]);
  std::string inputs = key(",", kCommand[2], "[");
  std::string arguments = key(",", kCommand[3], "[");
  // The specialization is an object nested in the command, so its first key, with the opening
  // quote of the operation, is joined to it here.
  std::string operation = key(",", kCommand[4], "") + key("{", kKey[0], "\"");
  std::string shape = key(",", kKey[1], "[");
  std::string worker_count = key(",", kKey[2]);
  std::string role = key(",", kKey[3], "\"");
  std::string alignment = key(",", kKey[4]);
  // The leading "}" closes the specialization object, whose last value is the alignment. The
  // command's own brace is matched at the end of read_command.
  std::string metadata = key("},", kCommand[5], "{");
};

// A forward reader over one line's bytes.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  [[nodiscard]] bool done() const { return at_ == end_; }

  // Compared a word at a time in line: the fixed texts are short, and a
  // call to memcmp for each cost more than the comparing. The cursor's
  // reads are inlined into the line readers, where they are most of the
  // work.
  [[gnu::always_inline]] bool literal(std::string_view text) {
    // The length is checked before any byte is read, so the word reads below stay inside both
    // texts.
    std::size_t n = text.size();
    if (static_cast<std::size_t>(end_ - at_) < n) return false;
    const auto word = [](const char* p) {
      // Copying the bytes into an integer allows any alignment. Byte order does not matter, as the
      // words are only tested for equality.
      std::uint64_t w = 0;
      std::memcpy(&w, p, 8);
      return w;
    };
    const char* a = at_;
    const char* b = text.data();
    // With n = 20 the loop compares bytes 0 to 7 and 8 to 15, and the last word covers 12 to 19.
    // With n = 8 the loop does not run and the last word is the whole text.
    if (n >= 8) {
      // Whole words, the last one overlapping the one before it.
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (word(a + i) != word(b + i)) return false;
      }
      if (word(a + n - 8) != word(b + n - 8)) return false;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
      }
    }
    // The cursor moves only on a full match. Callers depend on this when they try one text and
    // then another at the same place, as with "]" against a first element.
    at_ += n;
    return true;
  }
  [[gnu::always_inline]] bool literal(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // An unsigned integer in its shortest form (no sign, leading zero,
  // fraction or exponent) of at most 19 digits, which cannot overflow;
  // longer ones are left to the record reader.
  [[gnu::always_inline]] bool number(std::uint64_t& out, std::uint64_t max) {
    // On failure `out` is left alone, but the cursor may already stand past some digits, so a
    // caller must give up on the line and not try another reading from there.
    const char* start = at_;
    std::uint64_t value = 0;
    // The cast makes characters below '0' wrap to large values, so one comparison tests both ends
    // of the digit range.
    while (at_ != end_ && static_cast<unsigned char>(*at_ - '0') < 10) {
      value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++at_;
      // A twentieth digit ends the reading even where the value would fit, as with
      // 18446744073709551615. The product may have wrapped by then, but it is discarded.
      if (at_ - start > 19) return false;
    }
    const auto digits = at_ - start;
    // "0" passes and "007" does not. For "1.5" the 1 is accepted here, and the line fails at the
    // next fixed text, which does not begin with a point.
    if (digits == 0 || (digits > 1 && *start == '0') || value > max) return false;
    out = value;
    return true;
  }
  template <class T>
  bool number(T& out) {
    std::uint64_t value = 0;
    // The field's own type sets the bound: 65535 fits a 16-bit field and 65536 is refused, so the
    // cast below loses nothing.
    if (!number(value, std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(value);
    return true;
  }

  bool boolean(bool& out) {
    // A failed "true" leaves the cursor in place for "false". `out` is written even when neither
    // matches.
    out = literal("true");
    return out || literal("false");
  }

  // A string's text after its opening quote, up to and past its closing
  // one; false at an escape (or a control character, which the first pass
  // rules out). Texts here are mostly short: sixteen bytes at a time where
  // the line has them, a call out per text would cost more than it saves.
  [[gnu::always_inline]] bool text(std::string_view& out) {
    // The scan runs on a copy of the position, so a failure leaves the cursor at the start of the
    // text.
    const char* p = at_;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Sixteen bytes are loaded only while that many remain in the line; the loop after this one
    // finishes a shorter rest byte by byte.
    while (end_ - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Below 0x20 unsigned: where the larger of the byte and 0x20 is not the byte.
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, space), bytes);
      // Bit i is set when byte i is a quote, a backslash or below 0x20. `control` is set where the
      // byte is not below 0x20, hence the inversion. For the bytes `Idle","kernel":"` bits 4, 6,
      // 13 and 15 are set, and the lowest puts p on the quote after Idle. Bytes from 0x80 up do
      // not stop the scan.
      const auto stop = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, slash)),
                                         _mm_xor_si128(control, _mm_set1_epi8(-1)))));
      if (stop != 0) {
        p += std::countr_zero(stop);
        break;
      }
      p += 16;
    }
#endif
    while (p != end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    if (p == end_ || *p != '"') return false;
    // The view points into the line and holds no copy, so it is valid only as long as the line's
    // bytes are.
    out = std::string_view(at_, static_cast<std::size_t>(p - at_));
    at_ = p + 1;
    return true;
  }

  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, std::size_t& out) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      // The strict comparison leaves room for the closing quote. Requiring that quote keeps a name
      // from matching a longer text that merely starts with it.
      if (static_cast<std::size_t>(end_ - at_) > name.size() && std::memcmp(at_, name.data(), name.size()) == 0 &&
          at_[name.size()] == '"') {
        at_ += name.size() + 1;
        out = i;
        return true;
      }
    }
    return false;
  }

 private:
  const char* at_;
  const char* end_;
};

// A list of numbers up to and past its "]", after its "[".
template <class T, class Number>
bool read_numbers(Cursor& in, std::vector<T>& out, Number&& number) {
  // An element is appended before its number is read, so after a failure the list holds a partial
  // result. A comma with no number after it, as in "1,]", fails because no digit follows.
  out.clear();
  if (in.literal(']')) return true;
  do {
    if (!number(out.emplace_back())) return false;
  } while (in.literal(','));
  return in.literal(']');
}

bool read_command(Cursor& in, const PhaseKeys& text, tarn_compiler::KernelCommand& out) {
  tarn_compiler::SpecializationKey& key = out.specialization;
  std::string_view operation;
  std::string_view role;
  // read_numbers hands over each new element; this unwraps a tensor id to the integer inside it,
  // while `count` reads plain integers.
  const auto id = [&](tarn_compiler::TensorId& tensor) { return in.number(tensor.value); };
  const auto count = [&](auto& value) { return in.number(value); };
  if (!(in.literal(text.tile) && in.number(out.tile) && in.literal(text.output) && in.number(out.output.value) &&
        in.literal(text.inputs) && read_numbers(in, out.inputs, id) && in.literal(text.arguments) &&
        read_numbers(in, out.arguments, count) && in.literal(text.operation) && in.text(operation) &&
        in.literal(text.shape) && read_numbers(in, key.shape, count) && in.literal(text.worker_count) &&
        in.number(key.worker_count) && in.literal(text.role) && in.text(role) && in.literal(text.alignment) &&
        in.number(key.alignment) && in.literal(text.metadata))) {
    return false;
  }
  // The two texts are assigned only after all the fixed fields have matched; until then they are
  // views into the line.
  key.operation.assign(operation);
  key.role.assign(role);
  out.metadata.clear();
  if (!in.literal('}')) {
    do {
      std::string_view name;
      std::string_view value;
      if (!(in.literal('"') && in.text(name) && in.literal(':') && in.literal('"') && in.text(value))) return false;
      // A key met twice is the record reader's to refuse.
      const auto size = out.metadata.size();
      // emplace_hint returns just an iterator, with no word on whether it inserted, so an
      // unchanged size is how a repeated key is noticed.
      out.metadata.emplace_hint(out.metadata.end(), name, value);
      if (out.metadata.size() == size) return false;
    } while (in.literal(','));
    if (!in.literal('}')) return false;
  }
  return in.literal('}');
}

bool read_step(Cursor& in, const StepKeys& text, WrittenSteps& room) {
  WrittenSteps::Step& step = room.next_step();
  // An index is kept and not a pointer, because next_entry may resize the entries and move them
  // while later steps are read.
  step.first_entry = room.entry_count;
  tarn_runtime::ProfileStepView& view = step.view;
  std::size_t kind = 0;
  if (!(in.literal(text.local_index) && in.number(view.local_index) && in.literal(text.phase) &&
        in.number(view.phase) && in.literal(text.epoch) && in.number(view.epoch) && in.literal(text.operation) &&
        in.text(view.operation) && in.literal(text.kind) && in.name(kKinds, kind) && in.literal(text.kernel) &&
        in.text(view.kernel) && in.literal(text.metadata))) {
    return false;
  }
  // The position in kKinds is used as the enumerator's value, which holds only while the names are
  // listed in the order of the values.
  view.kind = static_cast<tarn_package::ProfileStepKind>(kind);
  if (in.literal(']')) return in.literal('}');
  do {
    // This reference is good until the next call of next_entry, which may move the list, so each
    // entry is filled before another is taken.
    tarn_runtime::ProfileMetadataView& entry = room.next_entry();
    if (!(in.literal(text.name) && in.text(entry.name) && in.literal(text.value) && in.text(entry.value) &&
          in.literal('}'))) {
      return false;
    }
  } while (in.literal(','));
  return in.literal(']') && in.literal('}');
}

}  // namespace

bool read_written_steps(std::string_view line, WrittenSteps& room) {
  // Built on the first call and only read afterwards, so threads can share it; each needs its own
  // `room`.
  static const StepKeys text;
  // Only the counts are reset. Steps and entries of an earlier line stay in the lists beyond the
  // counts and are overwritten as places are taken again.
  room.step_count = 0;
  room.entry_count = 0;
  Cursor in(line);
  if (!in.literal(text.open) || in.literal(']')) return false;  // an empty list is the record reader's to refuse
  do {
    if (!read_step(in, text, room)) return false;
  } while (in.literal(','));
  // The reading must end exactly at the last byte, so the line has to be passed without its
  // newline.
  return in.literal(']') && in.literal('}') && in.done();
}

// Call this after read_written_steps has returned true and while that line's bytes still exist,
// since the texts in the views point into them.
std::uint64_t add_written_steps(WrittenSteps& room, tarn_runtime::CardStepBatch& out) {
  // The entries are in place now: the views may point into them.
  for (std::size_t i = 0; i < room.step_count; ++i) {
    // A step's entries end where the next step's begin. With first entries 0 and 3 and five
    // entries in all, step 0 gets entries 0 to 2 and step 1 gets 3 and 4.
    const std::size_t end = i + 1 < room.step_count ? room.steps[i + 1].first_entry : room.entry_count;
    WrittenSteps::Step& step = room.steps[i];
    // This also replaces the span a reused step may still carry from an earlier line.
    step.view.metadata = std::span(room.entries.data() + step.first_entry, end - step.first_entry);
    out.add_step(step.view);
  }
  return room.step_count;
}

bool read_written_allocation(std::string_view line, tarn_compiler::Allocation& out) {
  static const AllocationKeys text;
  Cursor in(line);
  // Fields are stored as they are read, so `out` may be partly overwritten when this returns
  // false.
  if (!(in.literal(text.open) && in.literal(text.fields[0]) && in.number(out.tensor.value) &&
        in.literal(text.fields[1]) && in.number(out.tile) && in.literal(text.fields[2]) && in.number(out.address) &&
        in.literal(text.fields[3]) && in.number(out.size) && in.literal(text.fields[4]) && in.number(out.live_from) &&
        in.literal(text.fields[5]) && in.number(out.live_until) && in.literal(text.kind))) {
    return false;
  }
  if (in.literal(text.home)) {
    out.kind = tarn_compiler::HomeAllocation{};
    return in.done();
  }
  std::size_t phase = 0;
  // The four braces close the staging object, the kind, the allocation and the line.
  if (!(in.literal(text.staging) && in.number(phase) && in.literal("}}}}") && in.done())) return false;
  out.kind = tarn_compiler::ExchangeStagingAllocation{.phase = phase};
  return true;
}

bool read_written_phase(std::string_view line, WrittenPhase& room) {
  static const PhaseKeys text;
  Cursor in(line);
  if (!in.literal(text.open)) return false;
  if (in.literal(text.exchange)) {
    // If the phase already holds this alternative its list is reused with its capacity; emplacing
    // would discard it. The compute branch does the same with index 1.
    auto& transfers = (room.phase.index() == 0 ? std::get<0>(room.phase) : room.phase.emplace<0>()).transfers;
    transfers.clear();
    // Room is reserved from recent lengths because the list may have no capacity yet, as when the
    // alternative was just emplaced.
    transfers.reserve(room.transfers.longest());
    if (!in.literal(']')) {
      do {
        tarn_compiler::Transfer& transfer = transfers.emplace_back();
        if (!(in.literal(text.transfer[0]) && in.number(transfer.source_tile) && in.literal(text.transfer[1]) &&
              in.number(transfer.destination_tile) && in.literal(text.transfer[2]) &&
              in.number(transfer.tensor.value) && in.literal(text.transfer[3]) && in.number(transfer.bytes) &&
              in.literal('}'))) {
          return false;
        }
      } while (in.literal(','));
      if (!in.literal(']')) return false;
    }
    // Only a list read up to its "]" counts towards the recent lengths, so one broken off early
    // does not affect later reservations.
    room.transfers.add(transfers.size());
  } else {
    auto& compute = room.phase.index() == 1 ? std::get<1>(room.phase) : room.phase.emplace<1>();
    // Whatever did not open as an exchange is tried as a compute phase from the same place, and an
    // unknown variant name fails here.
    if (!(in.literal(text.compute) && in.number(compute.op.value) && in.literal(text.commands))) return false;
    auto& commands = compute.commands;
    commands.clear();
    commands.reserve(room.commands.longest());
    if (!in.literal(']')) {
      do {
        if (!read_command(in, text, commands.emplace_back())) return false;
      } while (in.literal(','));
      if (!in.literal(']')) return false;
    }
    room.commands.add(commands.size());
  }
  // Both variants end alike: the braces close the variant's object, the phase and the line.
  return in.literal("}}}") && in.done();
}

bool read_written_tile(std::string_view line, schema::TileLine& out) {
  static const TileKeys text;
  Cursor in(line);
  // The chain stops at the first mismatch, leaving the fields before it already stored. The two
  // braces close the tile object and the line.
  return in.literal(text.open) && in.literal(text.fields[0]) && in.number(out.physical_tile) &&
         in.literal(text.fields[1]) && in.number(out.file_offset) && in.literal(text.fields[2]) &&
         in.boolean(out.boundary_samples) && in.literal(text.fields[3]) && in.number(out.step_count) &&
         in.literal("}}") && in.done();
}

}  // namespace tarn_capture::detail
