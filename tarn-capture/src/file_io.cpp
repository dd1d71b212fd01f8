/*
 * Reads files front to back through InputFile::read, which hands back plain bytes or decodes gzip
 * or zstd, and at a given offset through read_at. The compression is picked once, at open, from
 * the name's extension; State then carries the descriptor, the decoder and the compressed bytes
 * still waiting. read_whole_file and read_rest call read until it gives 0, growing a PaddedBytes
 * as they go and zeroing its padding last. read_raw_file goes around all this and takes the bytes
 * as stored. Input failures come back as errors naming the file, while running out of memory
 * throws.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace tarn_capture::detail {
namespace {

// Version 1's parser takes documents below 4 GiB; a compressed file that
// inflates beyond that is refused before it takes the memory.
constexpr std::size_t kMaxDocumentBytes = std::numeric_limits<std::uint32_t>::max();
// Compressed bytes read from the file at once.
constexpr std::size_t kInputBytes = std::size_t{1} << 20;

std::string describe_errno(int error) { return std::system_category().message(error); }

tarn::Error io_error(const std::string& name, std::string_view what, int error) {
  return tarn::Error(tarn::ErrorKind::Io, name + ": " + std::string(what) + ": " + describe_errno(error));
}

}  // namespace

// Owns the descriptor and whichever decoder open started. The bytes of `input` from in_pos up to
// in_len are read but not yet decoded.
struct InputFile::State {
  std::string name;
  int fd = -1;
  Compression compression = Compression::None;
  std::uint64_t file_size = 0;
  bool regular = false;

  // The compressed input read so far and not yet decompressed.
  std::vector<char> input;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::uint64_t read_total = 0;  // compressed bytes read from the file
  bool at_end = false;           // the file has no more bytes

  z_stream gzip{};
  // Set only after inflateInit2 succeeds, so that the destructor never ends a stream that was not
  // begun.
  bool gzip_started = false;
  bool member_complete = false;  // the last gzip member ended
  ZSTD_DCtx* zstd = nullptr;
  // Starts nonzero so that input ending before a first frame is complete counts as cut short.
  std::size_t pending = 1;  // zstd: 0 once a frame is complete and flushed

  // Also runs when open returns early, so each resource is released only if it was acquired.
  ~State() {
    if (gzip_started) inflateEnd(&gzip);
    if (zstd != nullptr) ZSTD_freeDCtx(zstd);
    if (fd >= 0) ::close(fd);
  }

  // The compressed offset of the next byte to decode: with 5000 bytes read and 4000 of them still
  // waiting it is 1000. Messages thus point at the decoder's place, not at how far the file was
  // read.
  [[nodiscard]] std::uint64_t consumed() const { return read_total - (in_len - in_pos); }
  [[nodiscard]] std::string at_byte() const { return name + ": byte " + std::to_string(consumed()) + ": "; }

  // Plain bytes straight from the file.
  tarn::Result<std::size_t> read_plain(char* out, std::size_t size) {
    // A read interrupted by a signal is tried again. A short read is handed on as it is, and 0
    // means the end of the file.
    for (;;) {
      const ::ssize_t got = ::read(fd, out, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(io_error(name, "could not read it", errno));
    }
  }

  // More compressed input, once what was read is used up.
  tarn::Result<void> refill() {
    // Reading while bytes are still waiting would overwrite them. At the end of the file in_pos
    // equals in_len, which is what the callers test.
    if (in_pos < in_len || at_end) return {};
    if (input.empty()) input.resize(kInputBytes);
    auto got = read_plain(input.data(), input.size());
    if (!got) return std::unexpected(got.error());
    in_pos = 0;
    in_len = *got;
    read_total += *got;
    if (*got == 0) at_end = true;
    return {};
  }

  // Loops until inflate yields at least one byte: headers and trailers use up input without giving
  // text, and returning 0 for them would tell the caller that the text has ended.
  tarn::Result<std::size_t> read_gzip(char* out, std::size_t size) {
    for (;;) {
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
      // Nothing left even after refill means the end of the file, which is proper only straight
      // after a complete member. An empty file has none and fails here.
      if (in_pos == in_len) {
        if (member_complete) return 0;
        return tarn::fail(at_byte() + "expected more gzip data, found the end of the file");
      }
      // Done only once more input is known to exist. Clearing member_complete as soon as a member
      // ends would make a normal end of file look cut short.
      if (member_complete) {
        // Concatenated gzip members make one stream, as gzip itself reads them.
        inflateReset(&gzip);
        member_complete = false;
      }
      // zlib counts in uInt, narrower than size_t on 64-bit platforms, so both chunks are capped
      // at 1 GiB to keep the casts below from truncating. The caller just gets a shorter read.
      const std::size_t in_chunk = std::min<std::size_t>(in_len - in_pos, 1u << 30);
      const std::size_t out_chunk = std::min<std::size_t>(size, 1u << 30);
      gzip.next_in = reinterpret_cast<Bytef*>(input.data() + in_pos);
      gzip.avail_in = static_cast<uInt>(in_chunk);
      gzip.next_out = reinterpret_cast<Bytef*>(out);
      gzip.avail_out = static_cast<uInt>(out_chunk);
      const int status = inflate(&gzip, Z_NO_FLUSH);
      in_pos += in_chunk - gzip.avail_in;
      const std::size_t produced = out_chunk - gzip.avail_out;
      // Z_BUF_ERROR only means that no progress was possible with these buffers, so the loop
      // refills and tries again.
      if (status == Z_STREAM_END) {
        member_complete = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        const char* reason = gzip.msg != nullptr ? gzip.msg : "unknown zlib error";
        return tarn::fail(at_byte() + "expected gzip data, found corrupt data (" + reason + ")");
      }
      if (produced > 0) return produced;
    }
  }

  // Calls the decoder even when no input is left, since it may still hold text that did not fit
  // the last output buffer. The end is judged only after such a call yields nothing.
  tarn::Result<std::size_t> read_zstd(char* out, std::size_t size) {
    for (;;) {
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
      if (in_pos == in_len && at_end && read_total == 0) {
        return tarn::fail(at_byte() + "expected zstd data, found an empty file");
      }
      ZSTD_inBuffer in{input.data(), in_len, in_pos};
      ZSTD_outBuffer output{out, size, 0};
      const std::size_t hint = ZSTD_decompressStream(zstd, &output, &in);
      if (ZSTD_isError(hint) != 0) {
        return tarn::fail(at_byte() + "expected zstd data, found corrupt data (" + ZSTD_getErrorName(hint) + ")");
      }
      // A call that took and gave nothing (after a frame's end, with no
      // more input) says nothing of the frame.
      if (in.pos != in_pos || output.pos > 0) pending = hint;
      // Moved only now, because the test above compares the old position with the decoder's new
      // one.
      in_pos = in.pos;
      if (output.pos > 0) return output.pos;
      if (in_pos == in_len && at_end) {
        if (pending == 0) return 0;
        return tarn::fail(at_byte() + "expected more zstd data, found the end of the file");
      }
    }
  }
};

InputFile::InputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
// Defaulted here rather than in the header because destroying the unique_ptr needs State to be a
// complete type.
InputFile::~InputFile() = default;

tarn::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->name = path.string();
  state->compression = compression_of(path);
  state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) return std::unexpected(io_error(state->name, "could not open it", errno));
  struct stat info {};
  if (::fstat(state->fd, &info) != 0) return std::unexpected(io_error(state->name, "could not read it", errno));
  state->regular = S_ISREG(info.st_mode);
  // A negative length is taken as 0 before the cast, which would otherwise turn it into a huge
  // one.
  state->file_size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (state->compression == Compression::Gzip) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; MAX_WBITS accepts
    // the largest window.
    if (inflateInit2(&state->gzip, 16 + MAX_WBITS) != Z_OK) {
      return tarn::fail(tarn::ErrorKind::Io, state->name + ": could not start zlib");
    }
    state->gzip_started = true;
  } else if (state->compression == Compression::Zstd) {
    state->zstd = ZSTD_createDCtx();
    if (state->zstd == nullptr) throw std::bad_alloc();
  }
  return InputFile(std::move(state));
}

Compression InputFile::compression() const noexcept { return state_->compression; }
std::uint64_t InputFile::size() const noexcept { return state_->file_size; }
const std::string& InputFile::name() const noexcept { return state_->name; }
bool InputFile::regular() const noexcept { return state_->regular; }

// pread takes its own offset and leaves the descriptor's position alone, so ranges read side by
// side disturb neither each other nor read. It may return less than asked, hence the loop.
tarn::Result<void> InputFile::read_at(std::uint64_t offset, char* out, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ::ssize_t got = ::pread(state_->fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(state_->name, "could not read it", errno));
    }
    if (got == 0) {
      return tarn::fail(tarn::ErrorKind::Io, state_->name + ": expected " + std::to_string(state_->file_size) +
                                                 " bytes, found the end of the file at byte " +
                                                 std::to_string(offset + done) + ": it was cut short while read");
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

tarn::Result<std::size_t> InputFile::read(char* out, std::size_t size) {
  // With no room for output read_gzip could loop without end, so this case never reaches the
  // decoders. The 0 given here does not mean that the text has ended.
  if (size == 0) return 0;
  switch (state_->compression) {
    case Compression::Gzip:
      return state_->read_gzip(out, size);
    case Compression::Zstd:
      return state_->read_zstd(out, size);
    case Compression::None:
      break;
  }
  return state_->read_plain(out, size);
}

tarn::Result<std::vector<std::uint8_t>> read_raw_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path.string(), "could not open it", errno));
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  bytes.resize(1 << 16);
  for (;;) {
    // Growing a full buffer first keeps the length passed to read above 0; a zero-length read
    // returns 0 and would pass for the end of the file.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ::ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(io_error(path.string(), "could not read it", error));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

PaddedBytes::~PaddedBytes() { std::free(data_); }

void PaddedBytes::reserve(std::size_t size, std::size_t padding) {
  if (size + padding <= capacity_) return;
  const std::size_t capacity = size + padding;
  // The result goes to `grown` first, so that on failure data_ still owns the old block. On the
  // first call data_ is null and realloc acts as malloc.
  auto* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
  padding_ = padding;
}

// Compares the last extension exactly: "a.json.gz" is Gzip, while "a.GZ" is None.
Compression compression_of(const std::filesystem::path& path) {
  const auto extension = path.extension();
  if (extension == ".gz") return Compression::Gzip;
  if (extension == ".zst") return Compression::Zstd;
  return Compression::None;
}

tarn::Result<PaddedBytes> read_whole_file(const std::filesystem::path& path, std::size_t padding) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  return read_rest(*file, {}, padding);
}

tarn::Result<PaddedBytes> read_rest(InputFile& file, std::string_view start, std::size_t padding) {
  PaddedBytes out;
  // One byte beyond a plain file's length leaves room for the last read, the one that returns 0,
  // without doubling the buffer: 1000 bytes get a capacity of 1001. Compressed files, and those
  // reporting no length, start at 1 MiB.
  std::size_t capacity = file.compression() == Compression::None && file.size() > 0
                             ? std::min<std::size_t>(file.size() + 1, kMaxDocumentBytes)
                             : std::size_t{1} << 20;
  capacity = std::max(capacity, start.size());
  out.reserve(capacity, padding);
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!start.empty()) std::memcpy(out.data(), start.data(), start.size());
  out.set_size(start.size());
  for (;;) {
    if (out.size() == capacity) {
      if (capacity >= kMaxDocumentBytes) {
        return tarn::fail(tarn::ErrorKind::OutOfRange,
                          file.name() + ": byte 0: expected a document under 4 GiB, found a larger one");
      }
      // Doubling 2147483648 would give 4294967296, so it stops at the limit of 4294967295.
      capacity = std::min(kMaxDocumentBytes, capacity * 2);
      out.reserve(capacity, padding);
    }
    // The room asked for is never 0 here, so a result of 0 can only mean the end of the text.
    auto got = file.read(out.data() + out.size(), capacity - out.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.set_size(out.size() + *got);
  }
  out.zero_padding();
  return out;
}

}  // namespace tarn_capture::detail
