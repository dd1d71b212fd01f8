// Writes a capture document through tarn-io's JSON writer: the text goes
// out in 64 KiB pieces as it is produced, so a card's document never has to
// be held whole in memory. Texts are checked to be UTF-8 (JSON cannot carry
// anything else without changing it) and every integer is written exactly.
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "json_path.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/io/json_writer.hpp"
#include "tarn/io/output_file.hpp"

namespace tarn_capture {
namespace {

using detail::JsonPath;

struct WriteFailure {
  std::string message;
};

class Writer {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  // `flush` takes each piece of text; null keeps the whole text in buffer().
  explicit Writer(std::function<bool(std::string_view)> flush)
      : json_(std::move(flush), {.escapes = tarn_io::JsonEscapes::Short,
                                 .invalid_utf8 = tarn_io::InvalidUtf8::Fail,
                                 .piece_bytes = kFlushBytes}) {}

  // Keys are this file's own ASCII literals and numbers.
  void key(std::string_view literal) { static_cast<void>(json_.key(literal)); }
  void string(std::string_view text) {
    if (text.size() > UINT32_MAX) fail("is longer than 4 GiB");
    if (!json_.string(text)) fail("is not valid UTF-8");
  }
  void number(std::uint64_t value) { json_.number(value); }
  void boolean(bool value) { json_.boolean(value); }
  void start_object() { json_.start_object(); }
  void end_object() { json_.end_object(); }
  void start_array() { json_.start_array(); }
  void end_array() {
    json_.end_array();
    maybe_flush();
  }

  // A member whose value `write` produces, with the member on the path.
  template <class Write>
  requires std::invocable<Write&>
  void member(std::string_view name, Write&& write) {
    key(name);
    path_.push(name);
    write();
    path_.pop();
  }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }
  void text_member(std::string_view name, std::string_view text) {
    key(name);
    path_.push(name);
    string(text);
    path_.pop();
  }

  template <class Range, class Each>
  void array(const Range& items, Each&& each) {
    start_array();
    std::size_t index = 0;
    for (const auto& item : items) {
      path_.push(index++);
      each(item);
      path_.pop();
      maybe_flush();
    }
    end_array();
  }

  [[noreturn]] void fail(std::string_view what) const {
    throw WriteFailure{"the text at " + path_.pointer() + " " + std::string(what)};
  }

  JsonPath& path() noexcept { return path_; }

  void maybe_flush() {
    if (!json_.maybe_flush()) throw WriteFailure{};
  }
  void flush() {
    if (!json_.flush()) throw WriteFailure{};
  }
  [[nodiscard]] std::string_view buffer() const { return json_.whole(); }

 private:
  // buffer() hands out the whole text, which joins the writer's last piece.
  mutable tarn_io::JsonWriter json_;
  JsonPath path_;
};

constexpr std::array<std::string_view, 4> kShardingNames{"Replicated", "Rows", "Columns", "Heads"};
constexpr std::array<std::string_view, 4> kStepKindNames{"Exchange", "Compute", "Synchronization", "Idle"};

template <class Range>
void numbers(Writer& out, const Range& values) {
  out.start_array();
  for (const auto value : values) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, tarn_compiler::TensorId>) {
      out.number(value.value);
    } else {
      out.number(value);
    }
  }
  out.end_array();
}

void metadata(Writer& out, const tarn_compiler::Metadata& entries) {
  out.start_object();
  for (const auto& [key, value] : entries) {
    out.path().push(key);
    out.string(key);
    out.string(value);
    out.path().pop();
  }
  out.end_object();
}

void specialization(Writer& out, const tarn_compiler::SpecializationKey& key) {
  out.start_object();
  out.text_member("operation", key.operation);
  out.member("shape", [&] { numbers(out, key.shape); });
  out.member("worker_count", key.worker_count);
  out.text_member("role", key.role);
  out.member("alignment", key.alignment);
  out.end_object();
}

void kernel_command(Writer& out, const tarn_compiler::KernelCommand& command) {
  out.start_object();
  out.member("tile", command.tile);
  out.member("output", command.output.value);
  out.member("inputs", [&] { numbers(out, command.inputs); });
  out.member("arguments", [&] { numbers(out, command.arguments); });
  out.member("specialization", [&] { specialization(out, command.specialization); });
  out.member("metadata", [&] { metadata(out, command.metadata); });
  out.end_object();
}

void phase(Writer& out, const tarn_compiler::Phase& value) {
  out.start_object();
  if (const auto* exchange = std::get_if<tarn_compiler::Phase::Exchange>(&value)) {
    out.member("Exchange", [&] {
      out.start_object();
      out.member("transfers", [&] {
        out.array(exchange->transfers, [&](const tarn_compiler::Transfer& transfer) {
          out.start_object();
          out.member("source_tile", transfer.source_tile);
          out.member("destination_tile", transfer.destination_tile);
          out.member("tensor", transfer.tensor.value);
          out.member("bytes", transfer.bytes);
          out.end_object();
        });
      });
      out.end_object();
    });
  } else {
    const auto& compute = std::get<tarn_compiler::Phase::Compute>(value);
    out.member("Compute", [&] {
      out.start_object();
      out.member("op", compute.op.value);
      out.member("commands", [&] { out.array(compute.commands, [&](const auto& c) { kernel_command(out, c); }); });
      out.end_object();
    });
  }
  out.end_object();
}

void schedule(Writer& out, const tarn_compiler::Schedule& value) {
  out.start_object();
  out.member("layouts", [&] {
    out.array(value.layouts, [&](const tarn_compiler::Layout& layout) {
      out.start_object();
      out.member("tensor", layout.tensor.value);
      out.member("tiles", [&] { numbers(out, layout.tiles); });
      out.text_member("sharding", kShardingNames.at(static_cast<std::size_t>(layout.sharding)));
      out.member("alignment", layout.alignment);
      out.end_object();
    });
  });
  out.member("phases", [&] { out.array(value.phases, [&](const auto& p) { phase(out, p); }); });
  out.member("allocations", [&] {
    out.array(value.allocations, [&](const tarn_compiler::Allocation& allocation) {
      out.start_object();
      out.member("tensor", allocation.tensor.value);
      out.member("tile", allocation.tile);
      out.member("address", allocation.address);
      out.member("size", allocation.size);
      out.member("live_from", allocation.live_from);
      out.member("live_until", allocation.live_until);
      out.member("kind", [&] {
        out.start_object();
        if (const auto* staging = std::get_if<tarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind)) {
          out.key("ExchangeStaging");
          out.start_object();
          out.member("phase", staging->phase);
          out.end_object();
        } else {
          out.key("Home");
          out.start_object();
          out.end_object();
        }
        out.end_object();
      });
      out.end_object();
    });
  });
  out.member("tile_count", value.tile_count);
  out.member("peak_sram", [&] {
    out.start_object();
    for (const auto& [tile, bytes] : value.peak_sram) {
      out.key(std::to_string(tile));
      out.number(bytes);
    }
    out.end_object();
  });
  out.end_object();
}

void bindings(Writer& out, const std::vector<tarn_package::Binding>& list) {
  out.array(list, [&](const tarn_package::Binding& binding) {
    out.start_object();
    out.text_member("name", binding.name);
    out.text_member("dtype", binding.dtype);
    out.member("shape", [&] { numbers(out, binding.shape); });
    out.member("slices", [&] {
      out.array(binding.slices, [&](const tarn_package::RegionSlice& slice) {
        out.start_object();
        out.member("tile", slice.tile);
        out.member("tile_address", slice.tile_address);
        out.member("file_offset", slice.file_offset);
        out.member("size", slice.size);
        out.end_object();
      });
    });
    out.end_object();
  });
}

void graph(Writer& out, const tarn_runtime::ExecutableGraph& value) {
  out.start_object();
  out.member("schedule", [&] { schedule(out, value.schedule); });
  out.member("initial_buffers", [&] {
    out.array(value.initial_buffers, [&](const tarn_runtime::InitialBuffer& buffer) {
      out.start_object();
      out.member("tile", buffer.tile);
      out.member("address", buffer.address);
      out.member("words", [&] { numbers(out, buffer.words); });
      out.end_object();
    });
  });
  out.member("outputs", [&] { bindings(out, value.outputs); });
  out.member("host_inputs", [&] { bindings(out, value.host_inputs); });
  out.member("host_outputs", [&] { bindings(out, value.host_outputs); });
  out.end_object();
}

// A step as the card holds it, with the fields and texts the records would
// carry; `value` is reused for each metadata value's text.
void profile_step(Writer& out, const tarn_runtime::CardProfile& card, const tarn_runtime::CardStepView& step,
                  std::string& value) {
  out.start_object();
  out.member("local_index", step.local_index);
  out.member("phase", step.phase);
  out.member("epoch", step.epoch);
  out.text_member("operation", step.operation);
  out.text_member("kind", kStepKindNames.at(static_cast<std::size_t>(step.kind)));
  out.text_member("kernel", step.kernel);
  out.member("metadata", [&] {
    out.array(step.metadata, [&](const tarn_runtime::CardMetadata& entry) {
      value.clear();
      entry.value.append_to(value);
      out.start_object();
      out.text_member("name", card.text(entry.name));
      out.text_member("value", value);
      out.end_object();
    });
  });
  out.end_object();
}

void profile_layout(Writer& out, const tarn_runtime::LayoutCard& profile) {
  const tarn_runtime::CardProfile& card = profile.card;
  out.start_object();
  out.member("output_offset", profile.layout.output_offset);
  out.member("tiles", [&] {
    if (profile.layout.tiles.size() != card.tile_count()) out.fail("does not list the card's tiles one for one");
    std::string value;
    std::size_t t = 0;
    out.array(profile.layout.tiles, [&](const tarn_runtime::CardTileLayout& tile) {
      out.start_object();
      out.member("physical_tile", tile.physical_tile);
      out.member("file_offset", tile.file_offset);
      out.member("steps", [&] {
        out.start_array();
        for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
          out.path().push(k);
          profile_step(out, card, card.step(t, k), value);
          out.path().pop();
          out.maybe_flush();
        }
        out.end_array();
      });
      out.key("boundary_samples");
      out.boolean(tile.boundary_samples);
      out.end_object();
      ++t;
    });
  });
  out.end_object();
}

void document(Writer& out, const Capture& capture, std::uint64_t host_result_size) {
  if (!safe_relative_path(capture.host_result_path)) {
    out.path().push("host_result");
    out.path().push("path");
    out.fail("is not a relative path inside the capture's folder");
  }
  out.start_object();
  out.text_member("format", kFormatName);
  out.member("version", kFormatVersion);
  out.member("clock_hz", capture.clock_hz);
  out.member("host_result", [&] {
    out.start_object();
    out.text_member("path", capture.host_result_path);
    out.member("size", host_result_size);
    out.end_object();
  });
  out.member("graph", [&] { graph(out, capture.graph); });
  out.member("profile_layout", [&] { profile_layout(out, capture.profile); });
  out.end_object();
}

tarn::Result<std::string> document_text(const Capture& capture, std::uint64_t host_result_size) {
  Writer out(nullptr);
  try {
    document(out, capture, host_result_size);
  } catch (WriteFailure& failure) {
    return tarn::fail(std::move(failure.message));
  }
  std::string text(out.buffer());
  text += '\n';
  return text;
}

}  // namespace

tarn::Result<std::string> capture_document_json(const Capture& capture) {
  return document_text(capture, capture.host_result.size());
}

tarn::Result<std::string> capture_document_json(const CaptureDocument& document) {
  return document_text(document.capture, document.host_result_size);
}

tarn::Result<void> write_capture(const std::filesystem::path& path, const Capture& capture) {
  if (!safe_relative_path(capture.host_result_path)) {
    return tarn::fail("the text at /host_result/path is not a relative path inside the capture's folder");
  }
  // The host result first, written as it is whatever its name: a document
  // in place always has its host result beside it.
  auto host =
      tarn_io::OutputFile::create(path.parent_path() / capture.host_result_path, {.gzip = false, .zstd = false});
  if (!host) return std::unexpected(host.error());
  host->write(std::string_view(reinterpret_cast<const char*>(capture.host_result.data()), capture.host_result.size()));
  if (auto committed = host->commit(); !committed) return committed;

  auto file = tarn_io::OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  Writer out([&](std::string_view piece) { return file->write(piece); });
  try {
    document(out, capture, capture.host_result.size());
    out.flush();
  } catch (WriteFailure& failure) {
    if (failure.message.empty()) return tarn::fail(tarn::ErrorKind::Io, "could not write " + path.string());
    return tarn::fail(std::move(failure.message));
  }
  file->write("\n");
  return file->commit();
}

}  // namespace tarn_capture
