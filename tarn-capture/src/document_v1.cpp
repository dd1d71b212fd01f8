// Version 1: the capture as one JSON document, read whole. Still read for
// captures written before the format went to lines; never written.
#include "document_v1.hpp"

#include <simdjson.h>

#include <utility>

#include "record_reader.hpp"
#include "tarn/runtime/card_builder.hpp"

namespace tarn_capture::detail {
namespace {

// The layout's tiles into the builder one by one through one reused tile,
// so that no step's records are made beyond the longest tile's.
void profile_layout_card(RecordReader& in, od::value value, tarn_runtime::CardProfileBuilder& builder) {
  tarn_runtime::ProfileTileLayout tile;
  in.object(value, schema::kLayoutKeys, [&](std::size_t k, od::value v) {
    if (k == 0) {
      builder.set_output_offset(in.unsigned_number<std::size_t>(v));
      return;
    }
    in.array(v, [&](od::value t) {
      in.read(t, tile);
      builder.add_tile(tile);
    });
  });
}

CaptureDocument document(RecordReader& in, od::document& doc, tarn_runtime::CardProfileBuilder& builder) {
  const auto& kKeys = schema::kDocumentKeys;
  CaptureDocument out;
  od::object members;
  if (const auto error = doc.get_object().get(members); error != simdjson::SUCCESS) {
    od::json_type type{};
    if (doc.type().get(type) != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
    in.fail("an object", type == od::json_type::array ? "an array" : "a value that is not an object");
  }
  std::size_t position = 0;
  in.fields(members, kKeys, [&](std::size_t k, od::value v) {
    if (leading_field(in, position, k, kKeys[k], v, kFormatVersion1)) return;
    switch (k) {
      case 2:
        out.capture.clock_hz = in.u64(v);
        break;
      case 3: {
        schema::HostResult host;
        in.read(v, host);
        check_host_result_path(in, host.path);
        out.capture.host_result_path = std::move(host.path);
        out.host_result_size = host.size;
        break;
      }
      case 4:
        in.read(v, out.capture.graph);
        break;
      default:
        profile_layout_card(in, v, builder);
        break;
    }
  });
  // Anything but white space after the object is not part of a capture.
  if (const char* where = nullptr; doc.current_location().get(where) == simdjson::SUCCESS) {
    in.fail("the end of the document", "more text");
  }
  return out;
}

}  // namespace

bool leading_field(RecordReader& in, std::size_t& position, std::size_t k, std::string_view key, od::value value,
                   std::uint64_t version) {
  // The format and its version lead, so that a capture of another format
  // or version is told apart before its other fields are read.
  if (position == 0 && k != 0) in.fail("\"format\" as the first key", "\"" + std::string(key) + "\"");
  if (position == 1 && k != 1) in.fail("\"version\" as the second key", "\"" + std::string(key) + "\"");
  ++position;
  if (k == 0) {
    const std::string_view format = in.string_view(value);
    if (format != kFormatName) {
      in.fail("\"tarn-capture\"", "\"" + printable(format) + "\"", tarn::ErrorKind::UnsupportedVersion);
    }
    return true;
  }
  if (k == 1) {
    const std::uint64_t found = in.u64(value);
    if (found != version) {
      in.fail("format version " + std::to_string(version), std::to_string(found), tarn::ErrorKind::UnsupportedVersion);
    }
    return true;
  }
  return false;
}

void check_host_result_path(RecordReader& in, std::string_view path) {
  if (!safe_relative_path(path)) {
    in.path().push("path");
    in.fail("a relative path inside the capture's folder", "\"" + printable(path) + "\"");
  }
}

tarn::Result<CaptureDocument> parse_document_v1(const char* data, std::size_t size, std::size_t capacity,
                                                std::string_view name) {
  od::parser parser;
  RecordReader in(data);
  tarn_runtime::CardProfileBuilder builder;
  try {
    od::document doc;
    if (const auto error = parser.iterate(data, size, capacity).get(doc); error != simdjson::SUCCESS) {
      in.fail_syntax(error, nullptr);
    }
    CaptureDocument out = document(in, doc, builder);
    out.capture.profile = std::move(builder).finish();
    return out;
  } catch (ReadFailure& failure) {
    return tarn::fail(failure.kind, std::string(name) + ": " + failure.message);
  }
}

}  // namespace tarn_capture::detail
