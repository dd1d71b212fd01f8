// Reading a capture: which version its text starts with, then that
// version's reader, then the host result it names.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "document_v1.hpp"
#include "file_io.hpp"
#include "lines_reader.hpp"
#include "tarn/capture/capture.hpp"

namespace tarn_capture {
namespace {

// Enough of the start to hold the leading "format" and "version".
constexpr std::size_t kStartBytes = 4096;

// The host result that the capture at `path` names, checked against the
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

// Version 1: the whole document, then parsed; `start` was read already,
// unless the file is read in ranges.
tarn::Result<CaptureDocument> read_document_v1(detail::InputFile& file, std::string_view start, bool ranges) {
  auto bytes = ranges ? detail::read_whole_file(file.name(), simdjson::SIMDJSON_PADDING)
                      : detail::read_rest(file, start, simdjson::SIMDJSON_PADDING);
  if (!bytes) return std::unexpected(bytes.error());
  return detail::parse_document_v1(bytes->data(), bytes->size(), bytes->capacity(), file.name());
}

tarn::Result<CaptureDocument> read_document(const std::filesystem::path& path, const ReadOptions& options) {
  auto file = detail::InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  // A plain regular file is read in ranges; anything else front to back.
  const bool ranges = file->compression() == detail::Compression::None && file->regular();
  std::string start(kStartBytes, '\0');
  std::size_t got = 0;
  if (ranges) {
    got = static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kStartBytes));
    if (auto read = file->read_at(0, start.data(), got); !read) return std::unexpected(read.error());
  } else {
    while (got < start.size()) {
      auto more = file->read(start.data() + got, start.size() - got);
      if (!more) return std::unexpected(more.error());
      if (*more == 0) break;
      got += *more;
    }
  }
  start.resize(got);
  if (detail::leading_version(start) == 1) return read_document_v1(*file, start, ranges);
  detail::LinesText text;
  if (ranges) {
    text.file = &*file;
  } else {
    text.stream = &*file;
    text.prefix = start;
  }
  return detail::read_lines(text, path.string(), options);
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

tarn::Result<CaptureDocument> parse_capture_document(std::string_view text, std::string_view name,
                                                     const ReadOptions& options) {
  if (detail::leading_version(text.substr(0, kStartBytes)) == 1) {
    detail::PaddedBytes copy;
    copy.reserve(text.size(), simdjson::SIMDJSON_PADDING);
    if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
    copy.set_size(text.size());
    copy.zero_padding();
    return detail::parse_document_v1(copy.data(), copy.size(), copy.capacity(), name);
  }
  return detail::read_lines({.memory = text}, name, options);
}

tarn::Result<Capture> read_capture(const std::filesystem::path& path, const ReadOptions& options) {
  auto document = read_document(path, options);
  if (!document) return std::unexpected(document.error());
  Capture capture = std::move(document->capture);
  auto host = load_host_result(path, capture.host_result_path, document->host_result_size);
  if (!host) return std::unexpected(host.error());
  capture.host_result = std::move(*host);
  return capture;
}

}  // namespace tarn_capture
