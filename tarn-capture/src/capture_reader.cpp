// Reads a capture document with simdjson's On-Demand parser: the graph's
// records are filled, and the layout's steps handed to the card tile by
// tile, in one forward pass over the text; no tree of the whole document is
// built. Every object's keys may come in any order (format and
// version excepted, which lead so that another version is told apart before
// anything else is read); unknown, duplicate and missing keys are errors.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "file_io.hpp"
#include "json_path.hpp"
#include "tarn/capture/capture.hpp"

namespace tarn_capture {
namespace {

namespace od = simdjson::ondemand;
using detail::JsonPath;
using detail::printable;

// Thrown inside the reader with the finished message; read_capture turns it
// into the error value. Only the first failure is ever reported.
struct ReadFailure {
  std::string message;
  tarn::ErrorKind kind = tarn::ErrorKind::InvalidInput;
};

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

// Builds a list's element where it is to stay: emplace_back converts this
// into a T, and the record read is constructed in place, not moved there.
template <class T, class Read>
struct InPlace {
  Read& read;
  simdjson::ondemand::value& value;
  operator T() const { return read(value); }  // NOLINT(google-explicit-constructor)
};

class Reader {
 public:
  Reader(std::string_view name, const char* begin) : name_(name), begin_(begin) {}

  [[noreturn]] void fail(std::string_view expected, std::string_view found,
                         tarn::ErrorKind kind = tarn::ErrorKind::InvalidInput) const {
    std::string message(name_);
    message += ": ";
    const std::string pointer = path_.pointer();
    message += pointer.empty() ? std::string_view("the document") : std::string_view(pointer);
    message += ": expected ";
    message += expected;
    message += ", found ";
    message += found;
    throw ReadFailure{std::move(message), kind};
  }

  // A failure of the JSON text itself (not of the records it holds).
  [[noreturn]] void fail_syntax(simdjson::error_code error, const char* where) const {
    std::string found = simdjson::error_message(error);
    if (where != nullptr && where >= begin_) found += " at byte " + std::to_string(where - begin_);
    fail("well-formed JSON", found);
  }

  // What a value that is not of the expected type holds, for messages.
  [[noreturn]] void fail_value(od::value& value, std::string_view expected, simdjson::error_code error) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) fail_syntax(error, location(value));
    switch (type) {
      case od::json_type::array:
        fail(expected, "an array");
      case od::json_type::object:
        fail(expected, "an object");
      case od::json_type::null:
        fail(expected, "null");
      case od::json_type::number:
      case od::json_type::string:
      case od::json_type::boolean:
        break;
    }
    if (error != simdjson::INCORRECT_TYPE && error != simdjson::NUMBER_OUT_OF_RANGE &&
        error != simdjson::NUMBER_ERROR) {
      fail_syntax(error, location(value));
    }
    fail(expected, printable(token(value)));
  }

  static std::string_view token(od::value& value) {
    std::string_view text = value.raw_json_token();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    return text;
  }

  static const char* location(od::value& value) {
    const char* where = nullptr;
    if (value.current_location().get(where) != simdjson::SUCCESS) return nullptr;
    return where;
  }

  // ---- scalars ----

  std::uint64_t unsigned_integer(od::value value, std::string_view expected, std::uint64_t max) {
    std::uint64_t number = 0;
    if (const auto error = value.get_uint64().get(number); error != simdjson::SUCCESS) {
      fail_value(value, expected, error);
    }
    if (number > max) fail(expected, printable(token(value)));
    return number;
  }
  std::uint8_t u8(od::value value) {
    return static_cast<std::uint8_t>(unsigned_integer(value, "an unsigned 8-bit integer", UINT8_MAX));
  }
  std::uint16_t u16(od::value value) {
    return static_cast<std::uint16_t>(unsigned_integer(value, "an unsigned 16-bit integer", UINT16_MAX));
  }
  std::uint32_t u32(od::value value) {
    return static_cast<std::uint32_t>(unsigned_integer(value, "an unsigned 32-bit integer", UINT32_MAX));
  }
  std::uint64_t u64(od::value value) { return unsigned_integer(value, "an unsigned 64-bit integer", UINT64_MAX); }
  std::size_t size(od::value value) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    return static_cast<std::size_t>(u64(value));
  }

  bool boolean(od::value value) {
    bool flag = false;
    if (const auto error = value.get_bool().get(flag); error != simdjson::SUCCESS) {
      fail_value(value, "true or false", error);
    }
    return flag;
  }

  std::string_view string_view(od::value value) {
    std::string_view text;
    if (const auto error = value.get_string().get(text); error != simdjson::SUCCESS) {
      fail_value(value, "a string", error);
    }
    return text;
  }
  // A string's text, valid while the document is read.
  std::string_view text(od::value value) {
    // Most texts hold no escapes: taken straight from the document they skip
    // the parser's unescaping into its own buffer first. The document was
    // checked for control characters and UTF-8 before any value is read.
    const std::string_view text = token(value);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string_view::npos) {
      od::raw_json_string raw;
      if (value.get_raw_json_string().get(raw) == simdjson::SUCCESS) return text.substr(1, text.size() - 2);
    }
    return string_view(value);
  }
  std::string string(od::value value) { return std::string(text(value)); }

  template <std::size_t N>
  std::size_t enumeration(od::value value, const Keys<N>& names, std::string_view expected) {
    const std::string_view text = string_view(value);
    for (std::size_t i = 0; i < N; ++i) {
      if (text == names[i]) return i;
    }
    fail(expected, "\"" + printable(text) + "\"");
  }

  // ---- composites ----

  template <class Each>
  void array(od::value value, Each&& each) {
    od::array elements;
    if (const auto error = value.get_array().get(elements); error != simdjson::SUCCESS) {
      fail_value(value, "an array", error);
    }
    std::size_t index = 0;
    for (auto element : elements) {
      od::value item;
      if (const auto error = std::move(element).get(item); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(index);
      each(item);
      path_.pop();
      ++index;
    }
  }

  // A list read element by element. Without `last_length` the array is
  // counted first, a pass over everything inside it: cheaper than growing
  // for a short list of scalars or small objects. A list of records passes
  // `last_length`, the length of the last list of its kind (a card's tiles have
  // alike step lists, its exchange phases alike transfer lists), since
  // counting it would walk every record's content once more; the outermost
  // lists would walk the whole document again.
  template <class T, class Read>
  std::vector<T> list(od::value value, Read&& read, std::size_t* last_length = nullptr) {
    std::vector<T> out;
    od::array elements;
    if (const auto error = value.get_array().get(elements); error != simdjson::SUCCESS) {
      fail_value(value, "an array", error);
    }
    if (last_length != nullptr) {
      out.reserve(*last_length);
    } else if (std::size_t count = 0; elements.count_elements().get(count) == simdjson::SUCCESS) {
      out.reserve(count);
    }
    std::size_t index = 0;
    for (auto element : elements) {
      od::value item;
      if (const auto error = std::move(element).get(item); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(index);
      out.emplace_back(InPlace<T, Read>{read, item});
      path_.pop();
      ++index;
    }
    if (last_length != nullptr) *last_length = out.size();
    return out;
  }

  // A list read into `out` element by element, `fill(value, element)`
  // assigning into the elements already there, so that a list read again
  // and again keeps its elements' memory; `out` ends as long as the array.
  // `counted` walks the array as list() does for a list it counts first,
  // so that a malformed text fails where it fails for list().
  template <class T, class Fill>
  void list_into(od::value value, std::vector<T>& out, Fill&& fill, bool counted) {
    od::array elements;
    if (const auto error = value.get_array().get(elements); error != simdjson::SUCCESS) {
      fail_value(value, "an array", error);
    }
    if (std::size_t count = 0; counted && elements.count_elements().get(count) == simdjson::SUCCESS) {
      if (count > out.size()) out.reserve(count);
    }
    std::size_t index = 0;
    for (auto element : elements) {
      od::value item;
      if (const auto error = std::move(element).get(item); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(index);
      if (index == out.size()) out.emplace_back();
      fill(item, out[index]);
      path_.pop();
      ++index;
    }
    out.resize(index);
  }

  // An object of records fields: `field(k, value)` for the key keys[k].
  template <std::size_t N, class Field>
  void object(od::value value, const Keys<N>& keys, Field&& field) {
    static_assert(N <= 32);
    od::object members;
    if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
      fail_value(value, "an object", error);
    }
    fields(members, keys, field);
  }

  template <std::size_t N, class Field>
  void fields(od::object& members, const Keys<N>& keys, Field&& field) {
    std::uint32_t seen = 0;
    std::size_t next = 0;  // keys usually come in the writer's order: try that one first
    for (auto member : members) {
      od::field entry;
      if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      const std::size_t k = match(entry, keys, "keys", next);
      next = k + 1 == N ? 0 : k + 1;
      path_.push(keys[k]);
      if ((seen & (1u << k)) != 0) fail("each key once", "\"" + std::string(keys[k]) + "\" a second time");
      seen |= 1u << k;
      field(k, entry.value());
      path_.pop();
    }
    constexpr std::uint32_t all = N == 32 ? ~0u : (1u << N) - 1;
    if (seen != all) {
      const auto missing = static_cast<std::size_t>(std::countr_zero(~seen & all));
      fail("the key \"" + std::string(keys[missing]) + "\"", "an object without it");
    }
  }

  // The index of the entry's key in `keys`, tried from keys[first] on; an
  // unknown key fails.
  template <std::size_t N>
  std::size_t match(od::field& entry, const Keys<N>& keys, std::string_view what = "keys", std::size_t first = 0) {
    // Most keys are written without escapes: compare the raw text first.
    const char* raw = entry.key().raw();
    for (std::size_t tried = 0, i = first; tried < N; ++tried, i = i + 1 == N ? 0 : i + 1) {
      const auto& key = keys[i];
      if (std::memcmp(raw, key.data(), key.size()) == 0 && raw[key.size()] == '"') return i;
    }
    std::string_view key;
    if (const auto error = entry.unescaped_key().get(key); error != simdjson::SUCCESS) fail_syntax(error, raw);
    for (std::size_t i = 0; i < N; ++i) {
      if (key == keys[i]) return i;
    }
    std::string expected = N == 0 ? "an empty object" : N == 1 ? "the key " : "one of the " + std::string(what) + " ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += '"';
      expected += keys[i];
      expected += '"';
    }
    fail(expected, "\"" + printable(key) + "\"");
  }

  // A tagged union: an object with one key, the variant's name.
  template <std::size_t N, class Variant>
  void tagged(od::value value, const Keys<N>& names, Variant&& variant) {
    od::object members;
    if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
      fail_value(value, "an object with one key, the variant's name", error);
    }
    bool first = true;
    for (auto member : members) {
      od::field entry;
      if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      if (!first) {
        std::string_view key;
        if (entry.unescaped_key().get(key) != simdjson::SUCCESS) key = "?";
        fail("an object with one key, the variant's name", "a second key \"" + printable(key) + "\"");
      }
      first = false;
      const std::size_t k = match(entry, names, "variants");
      path_.push(names[k]);
      variant(k, entry.value());
      path_.pop();
    }
    if (first) fail("an object with one key, the variant's name", "an empty object");
  }

  JsonPath& path() noexcept { return path_; }

  // The lengths of the last lists of records read, by kind.
  struct Lengths {
    std::size_t layouts = 0, phases = 0, transfers = 0, commands = 0, allocations = 0;
    std::size_t buffers = 0, bindings = 0;
  } lengths;

 private:
  std::string_view name_;
  const char* begin_;
  JsonPath path_;
};

using tarn_compiler::OpId;
using tarn_compiler::TensorId;

constexpr Keys<4> kShardingNames{"Replicated", "Rows", "Columns", "Heads"};
constexpr Keys<4> kStepKindNames{"Exchange", "Compute", "Synchronization", "Idle"};

tarn_compiler::Metadata metadata(Reader& in, od::value value) {
  tarn_compiler::Metadata out;
  od::object members;
  if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
    in.fail_value(value, "an object of texts", error);
  }
  for (auto member : members) {
    od::field entry;
    if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    std::string_view key;
    if (const auto error = entry.unescaped_key().get(key); error != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    in.path().push(key);
    std::string text = in.string(entry.value());
    const auto size = out.size();
    out.emplace_hint(out.end(), std::string(key), std::move(text));
    if (out.size() == size) in.fail("each key once", "\"" + printable(key) + "\" a second time");
    in.path().pop();
  }
  return out;
}

std::map<std::uint16_t, std::uint32_t> peak_sram(Reader& in, od::value value) {
  std::map<std::uint16_t, std::uint32_t> out;
  od::object members;
  if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
    in.fail_value(value, "an object from tile numbers to bytes", error);
  }
  for (auto member : members) {
    od::field entry;
    if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    std::string_view key;
    if (const auto error = entry.unescaped_key().get(key); error != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    in.path().push(key);
    // Decimal without sign or leading zeros, so that one tile has one key.
    std::uint32_t tile = 0;
    bool ok = !key.empty() && key.size() <= 5 && (key.size() == 1 || key[0] != '0');
    for (const char c : key) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      tile = tile * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || tile > UINT16_MAX) in.fail("a tile number from 0 to 65535 as the key", "\"" + printable(key) + "\"");
    const auto size = out.size();
    out.emplace_hint(out.end(), static_cast<std::uint16_t>(tile), in.u32(entry.value()));
    if (out.size() == size) in.fail("each key once", "\"" + printable(key) + "\" a second time");
    in.path().pop();
  }
  return out;
}

std::vector<TensorId> tensor_ids(Reader& in, od::value value) {
  return in.list<TensorId>(value, [&](od::value item) { return TensorId{in.size(item)}; });
}
std::vector<std::uint32_t> u32_list(Reader& in, od::value value) {
  return in.list<std::uint32_t>(value, [&](od::value item) { return in.u32(item); });
}

tarn_compiler::SpecializationKey specialization(Reader& in, od::value value) {
  static constexpr Keys<5> kKeys{"operation", "shape", "worker_count", "role", "alignment"};
  tarn_compiler::SpecializationKey out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.operation = in.string(v);
        break;
      case 1:
        out.shape = in.list<std::size_t>(v, [&](od::value item) { return in.size(item); });
        break;
      case 2:
        out.worker_count = in.u8(v);
        break;
      case 3:
        out.role = in.string(v);
        break;
      default:
        out.alignment = in.u32(v);
        break;
    }
  });
  return out;
}

tarn_compiler::KernelCommand kernel_command(Reader& in, od::value value) {
  static constexpr Keys<6> kKeys{"tile", "output", "inputs", "arguments", "specialization", "metadata"};
  tarn_compiler::KernelCommand out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.tile = in.u16(v);
        break;
      case 1:
        out.output = TensorId{in.size(v)};
        break;
      case 2:
        out.inputs = tensor_ids(in, v);
        break;
      case 3:
        out.arguments = u32_list(in, v);
        break;
      case 4:
        out.specialization = specialization(in, v);
        break;
      default:
        out.metadata = metadata(in, v);
        break;
    }
  });
  return out;
}

tarn_compiler::Transfer transfer(Reader& in, od::value value) {
  static constexpr Keys<4> kKeys{"source_tile", "destination_tile", "tensor", "bytes"};
  tarn_compiler::Transfer out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.source_tile = in.u16(v);
        break;
      case 1:
        out.destination_tile = in.u16(v);
        break;
      case 2:
        out.tensor = TensorId{in.size(v)};
        break;
      default:
        out.bytes = in.u32(v);
        break;
    }
  });
  return out;
}

tarn_compiler::Phase phase(Reader& in, od::value value) {
  static constexpr Keys<2> kVariants{"Exchange", "Compute"};
  tarn_compiler::Phase out;
  in.tagged(value, kVariants, [&](std::size_t variant, od::value v) {
    if (variant == 0) {
      tarn_compiler::Phase::Exchange exchange;
      in.object(v, Keys<1>{"transfers"}, [&](std::size_t, od::value transfers) {
        exchange.transfers = in.list<tarn_compiler::Transfer>(
            transfers, [&](od::value t) { return transfer(in, t); }, &in.lengths.transfers);
      });
      out = std::move(exchange);
    } else {
      tarn_compiler::Phase::Compute compute;
      in.object(v, Keys<2>{"op", "commands"}, [&](std::size_t k, od::value field) {
        if (k == 0) {
          compute.op = OpId{in.size(field)};
        } else {
          compute.commands = in.list<tarn_compiler::KernelCommand>(
              field, [&](od::value c) { return kernel_command(in, c); }, &in.lengths.commands);
        }
      });
      out = std::move(compute);
    }
  });
  return out;
}

tarn_compiler::Layout layout(Reader& in, od::value value) {
  static constexpr Keys<4> kKeys{"tensor", "tiles", "sharding", "alignment"};
  tarn_compiler::Layout out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.tensor = TensorId{in.size(v)};
        break;
      case 1:
        out.tiles = in.list<std::uint16_t>(v, [&](od::value item) { return in.u16(item); });
        break;
      case 2:
        out.sharding = static_cast<tarn_compiler::Sharding>(
            in.enumeration(v, kShardingNames, "one of \"Replicated\", \"Rows\", \"Columns\", \"Heads\""));
        break;
      default:
        out.alignment = in.u32(v);
        break;
    }
  });
  return out;
}

tarn_compiler::Allocation allocation(Reader& in, od::value value) {
  static constexpr Keys<7> kKeys{"tensor", "tile", "address", "size", "live_from", "live_until", "kind"};
  static constexpr Keys<2> kKinds{"Home", "ExchangeStaging"};
  tarn_compiler::Allocation out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.tensor = TensorId{in.size(v)};
        break;
      case 1:
        out.tile = in.u16(v);
        break;
      case 2:
        out.address = in.u32(v);
        break;
      case 3:
        out.size = in.u32(v);
        break;
      case 4:
        out.live_from = in.size(v);
        break;
      case 5:
        out.live_until = in.size(v);
        break;
      default:
        in.tagged(v, kKinds, [&](std::size_t kind, od::value fields) {
          if (kind == 0) {
            in.object(fields, Keys<0>{}, [](std::size_t, od::value) {});
            out.kind = tarn_compiler::AllocationKind::Home{};
          } else {
            tarn_compiler::AllocationKind::ExchangeStaging staging;
            in.object(fields, Keys<1>{"phase"}, [&](std::size_t, od::value p) { staging.phase = in.size(p); });
            out.kind = staging;
          }
        });
        break;
    }
  });
  return out;
}

tarn_compiler::Schedule schedule(Reader& in, od::value value) {
  static constexpr Keys<5> kKeys{"layouts", "phases", "allocations", "tile_count", "peak_sram"};
  tarn_compiler::Schedule out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.layouts = in.list<tarn_compiler::Layout>(
            v, [&](od::value l) { return layout(in, l); }, &in.lengths.layouts);
        break;
      case 1:
        out.phases = in.list<tarn_compiler::Phase>(
            v, [&](od::value p) { return phase(in, p); }, &in.lengths.phases);
        break;
      case 2:
        out.allocations = in.list<tarn_compiler::Allocation>(
            v, [&](od::value a) { return allocation(in, a); }, &in.lengths.allocations);
        break;
      case 3:
        out.tile_count = in.u16(v);
        break;
      default:
        out.peak_sram = peak_sram(in, v);
        break;
    }
  });
  return out;
}

tarn_runtime::InitialBuffer initial_buffer(Reader& in, od::value value) {
  static constexpr Keys<3> kKeys{"tile", "address", "words"};
  tarn_runtime::InitialBuffer out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.tile = in.u16(v);
        break;
      case 1:
        out.address = in.u32(v);
        break;
      default:
        out.words = u32_list(in, v);
        break;
    }
  });
  return out;
}

tarn_package::RegionSlice region_slice(Reader& in, od::value value) {
  static constexpr Keys<4> kKeys{"tile", "tile_address", "file_offset", "size"};
  tarn_package::RegionSlice out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.tile = in.u32(v);
        break;
      case 1:
        out.tile_address = in.u32(v);
        break;
      case 2:
        out.file_offset = in.u64(v);
        break;
      default:
        out.size = in.u64(v);
        break;
    }
  });
  return out;
}

tarn_package::Binding binding(Reader& in, od::value value) {
  static constexpr Keys<4> kKeys{"name", "dtype", "shape", "slices"};
  tarn_package::Binding out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.name = in.string(v);
        break;
      case 1:
        out.dtype = in.string(v);
        break;
      case 2:
        out.shape = u32_list(in, v);
        break;
      default:
        out.slices = in.list<tarn_package::RegionSlice>(v, [&](od::value s) { return region_slice(in, s); });
        break;
    }
  });
  return out;
}

std::vector<tarn_package::Binding> bindings(Reader& in, od::value value) {
  return in.list<tarn_package::Binding>(
      value, [&](od::value b) { return binding(in, b); }, &in.lengths.bindings);
}

tarn_runtime::ExecutableGraph graph(Reader& in, od::value value) {
  static constexpr Keys<5> kKeys{"schedule", "initial_buffers", "outputs", "host_inputs", "host_outputs"};
  tarn_runtime::ExecutableGraph out;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.schedule = schedule(in, v);
        break;
      case 1:
        out.initial_buffers = in.list<tarn_runtime::InitialBuffer>(
            v, [&](od::value b) { return initial_buffer(in, b); }, &in.lengths.buffers);
        break;
      case 2:
        out.outputs = bindings(in, v);
        break;
      case 3:
        out.host_inputs = bindings(in, v);
        break;
      default:
        out.host_outputs = bindings(in, v);
        break;
    }
  });
  return out;
}

constexpr Keys<7> kStepKeys{"local_index", "phase", "epoch", "operation", "kind", "kernel", "metadata"};
constexpr Keys<2> kEntryKeys{"name", "value"};
constexpr Keys<4> kTileKeys{"physical_tile", "file_offset", "steps", "boundary_samples"};
constexpr Keys<2> kLayoutKeys{"output_offset", "tiles"};

// Reads a step into `out`, assigning into its texts and list: a step read
// over the last one's takes no fresh memory when its texts fit.
void profile_step_into(Reader& in, od::value value, tarn_package::ProfileStep& out) {
  in.object(value, kStepKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.local_index = in.u32(v);
        break;
      case 1:
        out.phase = in.u32(v);
        break;
      case 2:
        out.epoch = in.u32(v);
        break;
      case 3:
        out.operation.assign(in.text(v));
        break;
      case 4:
        out.kind = static_cast<tarn_package::ProfileStepKind>(
            in.enumeration(v, kStepKindNames, "one of \"Exchange\", \"Compute\", \"Synchronization\", \"Idle\""));
        break;
      case 5:
        out.kernel.assign(in.text(v));
        break;
      default:
        in.list_into(
            v, out.metadata,
            [&](od::value item, tarn_package::ProfileMetadata& entry) {
              in.object(item, kEntryKeys, [&](std::size_t e, od::value text) {
                (e == 0 ? entry.name : entry.value).assign(in.text(text));
              });
            },
            true);  // short lists: counted first
        break;
    }
  });
}

// Into a reused tile: its texts and its step list keep their memory from
// tile to tile, so a step takes no fresh memory once the longest tile has
// been read.
void profile_tile_into(Reader& in, od::value value, tarn_runtime::ProfileTileLayout& out) {
  in.object(value, kTileKeys, [&](std::size_t k, od::value v) {
    switch (k) {
      case 0:
        out.physical_tile = in.u32(v);
        break;
      case 1:
        out.file_offset = in.size(v);
        break;
      case 2:
        // Not counted first: that would walk every step's content twice.
        in.list_into(
            v, out.steps, [&](od::value s, tarn_package::ProfileStep& step) { profile_step_into(in, s, step); }, false);
        break;
      default:
        out.boundary_samples = in.boolean(v);
        break;
    }
  });
}

// The layout's tiles into the builder one by one through one reused tile,
// so that no step's records are made beyond the longest tile's.
void profile_layout_card(Reader& in, od::value value, tarn_runtime::CardProfileBuilder& builder) {
  tarn_runtime::ProfileTileLayout tile;
  in.object(value, kLayoutKeys, [&](std::size_t k, od::value v) {
    if (k == 0) {
      builder.set_output_offset(in.size(v));
      return;
    }
    in.array(v, [&](od::value t) {
      profile_tile_into(in, t, tile);
      builder.add_tile(tile);
    });
  });
}

// The document's fields but the graph and the profile layout, which
// `graph_and_layout(k, value)` reads (k 4 for "graph", 5 for "profile_layout").
template <class GraphAndLayout>
CaptureDocument document(Reader& in, od::document& doc, GraphAndLayout&& graph_and_layout) {
  static constexpr Keys<6> kKeys{"format", "version", "clock_hz", "host_result", "graph", "profile_layout"};
  CaptureDocument out;
  od::object members;
  if (const auto error = doc.get_object().get(members); error != simdjson::SUCCESS) {
    od::json_type type{};
    if (doc.type().get(type) != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    in.fail("an object", type == od::json_type::array ? "an array" : "a value that is not an object");
  }
  std::size_t position = 0;
  in.fields(members, kKeys, [&](std::size_t k, od::value v) {
    // The format and its version lead, so that a document of another format
    // or version is told apart before its other fields are read.
    if (position == 0 && k != 0) in.fail("\"format\" as the first key", "\"" + std::string(kKeys[k]) + "\"");
    if (position == 1 && k != 1) in.fail("\"version\" as the second key", "\"" + std::string(kKeys[k]) + "\"");
    ++position;
    switch (k) {
      case 0: {
        const std::string_view format = in.string_view(v);
        if (format != kFormatName) {
          in.fail("\"tarn-capture\"", "\"" + printable(format) + "\"", tarn::ErrorKind::UnsupportedVersion);
        }
        break;
      }
      case 1: {
        const std::uint64_t version = in.u64(v);
        if (version != kFormatVersion) {
          in.fail("format version " + std::to_string(kFormatVersion), std::to_string(version),
                  tarn::ErrorKind::UnsupportedVersion);
        }
        break;
      }
      case 2:
        out.capture.clock_hz = in.u64(v);
        break;
      case 3:
        in.object(v, Keys<2>{"path", "size"}, [&](std::size_t field, od::value x) {
          if (field == 0) {
            const std::string_view path = in.string_view(x);
            if (!safe_relative_path(path)) {
              in.fail("a relative path inside the capture's folder", "\"" + printable(path) + "\"");
            }
            out.capture.host_result_path = std::string(path);
          } else {
            out.host_result_size = in.u64(x);
          }
        });
        break;
      default:
        graph_and_layout(k, v);
        break;
    }
  });
  // Anything but white space after the object is not part of a capture.
  if (const char* where = nullptr; doc.current_location().get(where) == simdjson::SUCCESS) {
    in.fail("the end of the document", "more text");
  }
  return out;
}

template <class GraphAndLayout>
tarn::Result<CaptureDocument> parse_padded(const char* data, std::size_t size, std::size_t capacity,
                                           std::string_view name, GraphAndLayout&& graph_and_layout) {
  // One parser per thread: its buffers are reused from one document to the next.
  thread_local od::parser parser;
  Reader in(name, data);
  try {
    od::document doc;
    if (const auto error = parser.iterate(data, size, capacity).get(doc); error != simdjson::SUCCESS) {
      in.fail_syntax(error, nullptr);
    }
    return document(in, doc, [&](std::size_t k, od::value v) { graph_and_layout(in, k, v); });
  } catch (ReadFailure& failure) {
    return tarn::fail(failure.kind, std::move(failure.message));
  }
}

// The whole document: the graph into records, the layout into the card.
tarn::Result<CaptureDocument> parse(const char* data, std::size_t size, std::size_t capacity, std::string_view name) {
  tarn_runtime::ExecutableGraph read_graph;
  tarn_runtime::CardProfileBuilder builder;
  auto parsed = parse_padded(data, size, capacity, name, [&](Reader& in, std::size_t k, od::value v) {
    if (k == 4) {
      read_graph = graph(in, v);
    } else {
      profile_layout_card(in, v, builder);
    }
  });
  if (!parsed) return parsed;
  parsed->capture.graph = std::move(read_graph);
  parsed->capture.profile = std::move(builder).finish();
  return parsed;
}

// The host result that the document at `path` names, checked against the
// size it states.
tarn::Result<std::vector<std::uint8_t>> load_host_result(const std::filesystem::path& path,
                                                         const std::string& host_result_path,
                                                         std::uint64_t host_result_size) {
  const std::string name = path.string();
  const auto host_path = path.parent_path() / host_result_path;
  const std::string host_name = host_path.string();
  std::error_code error;
  const auto status = std::filesystem::status(host_path, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    return tarn::fail(name + ": /host_result/path: expected a host result file, found no file " + host_name);
  }
  // A symbolic link must not lead the host result out of the capture's
  // folder either: a capture handed over as files must not read others.
  const auto folder = std::filesystem::canonical(path.parent_path().empty() ? "." : path.parent_path(), error);
  const auto resolved = std::filesystem::canonical(host_path, error);
  if (error || std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end()).first != folder.end()) {
    return tarn::fail(name + ": /host_result/path: expected a file inside the capture's folder, found " + host_name +
                      ", which leads outside it");
  }
  auto host = detail::read_raw_file(host_path);  // raw bytes, whatever the name
  if (!host) return std::unexpected(host.error());
  if (host->size() != host_result_size) {
    return tarn::fail(host_name + ": expected " + std::to_string(host_result_size) +
                      " bytes, as /host_result/size of " + name + " states, found " + std::to_string(host->size()));
  }
  return std::move(*host);
}

// `text` with the parser's padding after it.
detail::PaddedBytes padded_copy(std::string_view text) {
  detail::PaddedBytes copy;
  copy.reserve(text.size(), simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
  copy.set_size(text.size());
  copy.zero_padding();
  return copy;
}

// The document at `path`, then the host result it names.
tarn::Result<Capture> read_with_host_result(const std::filesystem::path& path) {
  auto bytes = detail::read_whole_file(path, simdjson::SIMDJSON_PADDING);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse(bytes->data(), bytes->size(), bytes->capacity(), path.string());
  if (!parsed) return std::unexpected(parsed.error());
  bytes = detail::PaddedBytes{};  // the text is no longer needed

  Capture capture = std::move(parsed->capture);
  auto host = load_host_result(path, capture.host_result_path, parsed->host_result_size);
  if (!host) return std::unexpected(host.error());
  capture.host_result = std::move(*host);
  return capture;
}

}  // namespace

bool safe_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

tarn::Result<CaptureDocument> parse_capture_document(std::string_view text, std::string_view name) {
  const detail::PaddedBytes copy = padded_copy(text);
  return parse(copy.data(), copy.size(), copy.capacity(), name);
}

tarn::Result<Capture> read_capture(const std::filesystem::path& path) { return read_with_host_result(path); }

}  // namespace tarn_capture
