/*
 * Prints each record as nested text for test failure messages. Each PrintTo for a struct builds a
 * temporary Fields, chains field and hex calls on it, and lets the temporary's destructor close
 * the brace at the end of the statement. Fields::write picks a format from the value's type and,
 * for a type it does not handle itself, calls that type's PrintTo, so a report prints its tiles
 * and a tile prints its samples by the same route. The code that switches a stream to hex switches
 * it back to decimal, because nested printers share the stream and plain numbers rely on that
 * state.
 */
#include "tarn/runtime/testing/printers.hpp"

#include <cstdint>
#include <ios>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

// Writes one record as "Name{field: value, ...}": addresses in hex, text
// quoted, lists in brackets, each element through the same rules.
class Fields {
 public:
  Fields(std::ostream& out, const char* name) : out_(out) { out_ << name << '{'; }
  ~Fields() { out_ << '}'; }
  // Copying is ruled out because each object writes one closing brace when it dies; a copy would
  // add a second.
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  template <class T>
  Fields& field(const char* name, const T& value) {
    out_ << (first_ ? "" : ", ") << name << ": ";
    first_ = false;
    write(out_, value);
    return *this;
  }
  // Widening to 64 bits lets every unsigned address, size or instruction word share this one
  // function. std::hex stays set on a stream until it is changed, so without std::dec the next
  // plain field would also come out in hex.
  Fields& hex(const char* name, std::uint64_t value) {
    out_ << (first_ ? "" : ", ") << name << ": 0x" << std::hex << value << std::dec;
    first_ = false;
    return *this;
  }

  // The order of the branches matters. std::string also has begin and end, so it must be caught
  // before the list branch, and bool is arithmetic, so it must be caught before the number branch.
  // Only an exact std::string is quoted; other text types have to be converted by the caller.
  template <class T>
  static void write(std::ostream& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      out << '"' << value << '"';
    } else if constexpr (std::is_same_v<T, bool>) {
      out << (value ? "true" : "false");
    } else if constexpr (std::is_arithmetic_v<T>) {
      // Unary plus promotes narrow integers to int, so that an 8-bit value prints as a number and
      // not as a character.
      out << +value;
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         }) {
      if (value) {
        // Recursion gives the held value its own format, so an optional string is quoted while an
        // empty optional prints a bare none.
        write(out, *value);
      } else {
        out << "none";
      }
    } else if constexpr (requires {
                           value.begin();
                           value.end();
                         }) {
      out << '[';
      bool first = true;
      for (const auto& element : value) {
        out << (first ? "" : ", ");
        first = false;
        write(out, static_cast<const std::remove_cvref_t<decltype(element)>&>(element));
      }
      out << ']';
    } else {
      // Resolved by argument-dependent lookup in the namespace of the value's type when the
      // template is instantiated. A new nested record type therefore needs a PrintTo beside it, or
      // this line does not compile.
      PrintTo(value, &out);
    }
  }

 private:
  std::ostream& out_;
  // True until the first field is written; both field and hex clear it, so the comma comes out
  // right when the two are mixed.
  bool first_ = true;
};

}  // namespace

namespace tarn {
// The bracket and parenthesis mark a half-open range: start is included, end is not.
void PrintTo(const AddressRange& range, std::ostream* out) {
  *out << "[0x" << std::hex << range.start << ", 0x" << range.end << std::dec << ')';
}
void PrintTo(const IndexRange& range, std::ostream* out) { *out << '[' << range.start << ", " << range.end << ')'; }
}  // namespace tarn

namespace tarn_package {
// Written without Fields to keep metadata lists short: an entry output_block_row with value 2
// prints as "output_block_row" = "2".
void PrintTo(const ProfileMetadata& entry, std::ostream* out) {
  Fields::write(*out, entry.name);
  *out << " = ";
  Fields::write(*out, entry.value);
}
// The kind is converted to std::string so that write takes its quoted-text branch.
void PrintTo(const ProfileStep& step, std::ostream* out) {
  Fields(*out, "ProfileStep")
      .field("local_index", step.local_index)
      .field("phase", step.phase)
      .field("epoch", step.epoch)
      .field("operation", step.operation)
      .field("kind", std::string(to_string(step.kind)))
      .field("kernel", step.kernel)
      .field("metadata", step.metadata);
}
void PrintTo(const CycleSample& sample, std::ostream* out) {
  Fields(*out, "CycleSample")
      .field("step", sample.step)
      .field("start_cycle", sample.start_cycle)
      .field("end_cycle", sample.end_cycle);
}
void PrintTo(const TileProfile& tile, std::ostream* out) {
  Fields(*out, "TileProfile").field("physical_tile", tile.physical_tile).field("samples", tile.samples);
}
void PrintTo(const ProfileReport& report, std::ostream* out) {
  Fields(*out, "ProfileReport").field("clock_hz", report.clock_hz).field("tiles", report.tiles);
}
}  // namespace tarn_package

namespace tarn_package::memory_profile {
void PrintTo(const MemoryRegion& region, std::ostream* out) {
  Fields(*out, "MemoryRegion")
      .hex("address", region.address)
      .hex("size", region.size)
      .field("category", region.category)
      .field("name", region.name)
      .field("tensor", region.tensor)
      .field("live_from", region.live_from)
      .field("live_until", region.live_until);
}
void PrintTo(const TileMemory& tile, std::ostream* out) {
  Fields(*out, "TileMemory")
      .field("logical_tile", tile.logical_tile)
      .field("physical_tile", tile.physical_tile)
      .field("regions", tile.regions);
}
void PrintTo(const MemoryProfile& profile, std::ostream* out) {
  Fields(*out, "MemoryProfile")
      .hex("memory_base", profile.memory_base)
      .hex("memory_size", profile.memory_size)
      .field("tiles", profile.tiles);
}
}  // namespace tarn_package::memory_profile

namespace tarn_runtime {
void PrintTo(const ProfileTileLayout& tile, std::ostream* out) {
  Fields(*out, "ProfileTileLayout")
      .field("physical_tile", tile.physical_tile)
      .field("file_offset", tile.file_offset)
      .field("steps", tile.steps)
      .field("boundary_samples", tile.boundary_samples);
}
void PrintTo(const ProfileLayout& layout, std::ostream* out) {
  Fields(*out, "ProfileLayout").field("output_offset", layout.output_offset).field("tiles", layout.tiles);
}
void PrintTo(const ProfileBoundary& boundary, std::ostream* out) {
  Fields(*out, "ProfileBoundary").field("after_sync", boundary.after_sync).field("after_step", boundary.after_step);
}
void PrintTo(const ProfileSteps& steps, std::ostream* out) {
  Fields(*out, "ProfileSteps").field("steps", steps.steps).field("boundaries", steps.boundaries);
}
}  // namespace tarn_runtime

namespace tarn_runtime::static_codegen {
void PrintTo(const StaticPlanPatch& patch, std::ostream* out) {
  Fields(*out, "StaticPlanPatch")
      .hex("word_address", patch.word_address)
      .field("word_offset", patch.word_offset)
      .hex("instruction", patch.instruction);
}
// A word that is not a Value is taken to be a Symbol; std::get would throw for anything else. The
// symbol name is printed without quotes, which sets it apart from ordinary text fields.
void PrintTo(const StaticTemplateRecordWord& word, std::ostream* out) {
  if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word)) {
    *out << "Value(0x" << std::hex << value->value << std::dec << ')';
  } else {
    *out << "Symbol(" << std::get<StaticTemplateRecordWord::Symbol>(word).symbol << ')';
  }
}
void PrintTo(const StaticTemplateStep& step, std::ostream* out) {
  if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step)) {
    Fields(*out, "Exchange")
        .field("sender_word_offset", exchange->sender_word_offset)
        .field("dynamic_sender_offset", exchange->dynamic_sender_offset)
        .field("active", exchange->active)
        .field("dynamic_active", exchange->dynamic_active);
  } else if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step)) {
    // Operands go through the plain number branch, so addresses among them appear in decimal: an
    // output address of 0x80000 reads 524288.
    Fields(*out, "Compute")
        .field("operation", compute->operation)
        .field("operands", compute->operands)
        .field("dynamic_operands", compute->dynamic_operands)
        .field("dynamic_kernel", compute->dynamic_kernel)
        .field("conditional", compute->conditional);
  } else {
    *out << "Idle{}";
  }
}
// The records field is a list of lists, one inner list per instance, and prints as nested brackets
// in the same order as instance_steps and record_addresses.
void PrintTo(const StaticTemplatePlan& plan, std::ostream* out) {
  Fields(*out, "StaticTemplatePlan")
      .field("name", plan.name)
      .field("instance_steps", plan.instance_steps)
      .field("record_addresses", plan.record_addresses)
      .field("records", plan.records)
      .field("steps", plan.steps);
}
void PrintTo(const StaticTemplatePlans& plans, std::ostream* out) {
  Fields(*out, "StaticTemplatePlans").field("plans", plans.plans).hex("cursor", plans.cursor);
}
// The table entries print in decimal while the table address prints in hex. An active entry for
// the plan at 0x54000 is 0x54001 and reads 344065; an odd number means the active bit is set.
void PrintTo(const ExchangeComputeRun& run, std::ostream* out) {
  Fields(*out, "ExchangeComputeRun")
      .field("start_step", run.start_step)
      .field("iterations", run.iterations)
      .hex("table_address", run.table_address)
      .field("table_entries", run.table_entries);
}
void PrintTo(const ExchangeComputeRuns& runs, std::ostream* out) {
  Fields(*out, "ExchangeComputeRuns").field("runs", runs.runs).hex("cursor", runs.cursor);
}
}  // namespace tarn_runtime::static_codegen
