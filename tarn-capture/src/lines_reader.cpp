// Reads a capture in lines. The text is cut into batches of whole lines: a
// plain file into ranges of about batch_bytes that threads read side by
// side (each range starts at the first line that starts in it), a
// compressed one into pieces decompressed in order by whichever thread
// claims the next. Each batch is parsed with simdjson's iterate_many into
// its own records and card steps; batches are merged strictly in line
// order, where the lines' order is checked against the head, so the result
// and the first error (the lowest line's) are the same for any number of
// threads. Memory: a few batches and one parser per thread, whatever the
// file's length.
#include "lines_reader.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "batch_parser.hpp"
#include "batch_text.hpp"
#include "line_batch.hpp"
#include "line_merge.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_capture::detail {

std::optional<std::uint64_t> leading_version(std::string_view start) {
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < start.size() && is_space(start[i])) ++i;
  };
  const auto literal = [&](std::string_view text) {
    skip();
    if (start.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  };
  if (!literal("{") || !literal("\"format\"") || !literal(":") || !literal("\"")) return std::nullopt;
  const std::size_t end = start.find_first_of("\"\\", i);
  if (end == std::string_view::npos || start[end] != '"') return std::nullopt;
  i = end + 1;
  if (!literal(",") || !literal("\"version\"") || !literal(":")) return std::nullopt;
  skip();
  std::uint64_t version = 0;
  std::size_t digits = 0;
  for (; i < start.size() && start[i] >= '0' && start[i] <= '9' && digits < 19; ++i, ++digits) {
    version = version * 10 + static_cast<std::uint64_t>(start[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return version;
}

tarn::Result<CaptureDocument> read_lines(const LinesText& text, std::string_view name, const ReadOptions& options) {
  const std::size_t batch_bytes = std::max<std::size_t>(options.batch_bytes, 4096);
  const std::size_t max_line = std::max<std::size_t>(options.max_line_bytes, 1);

  const bool ranges = text.stream == nullptr;
  const RangeSource range{
      .file = text.file, .memory = text.memory, .size = text.file != nullptr ? text.file->size() : text.memory.size()};
  const std::uint64_t range_count = ranges ? (range.size + batch_bytes - 1) / batch_bytes : 0;
  StreamSource stream{.file = text.stream, .carry = std::string(text.prefix)};
  // A compressed text's length is not known before it is read: at most
  // what this format ever inflates to, or room for a modest capture.
  const std::uint64_t compressed = text.stream != nullptr ? text.stream->size() : 0;
  Assembly assembly(name, ranges ? range.size : std::max<std::uint64_t>(std::uint64_t{64} << 20, compressed * 64));

  const std::size_t threads =
      ranges ? tarn::worker_count(options.threads, range_count) : tarn::worker_count(options.threads, 2);
  auto done = tarn::run_ordered<Batch, Worker>(
      {.threads = threads, .window = threads * 2},
      [&](std::size_t n, Batch& batch) {
        batch.clear();
        if (ranges) return n < range_count;
        return stream.next(batch, batch_bytes, max_line);
      },
      [&](std::size_t n, Batch& batch, Worker& worker) -> tarn::Result<void> {
        if (ranges) {
          if (auto read = read_range(range, n, batch_bytes, max_line, batch); !read) return read;
        }
        if (batch.read_error) return std::unexpected(*batch.read_error);
        worker.written_form = options.written_form;
        parse_batch(worker, batch, max_line, n == 0);
        return {};
      },
      [&](std::size_t, Batch& batch) { return assembly.merge(batch); });
  if (!done) return std::unexpected(done.error());
  return std::move(assembly).finish();
}

}  // namespace tarn_capture::detail
