#include "file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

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

// The parser takes documents below 4 GiB; a compressed file that inflates
// beyond that is refused before it takes the memory.
constexpr std::size_t kMaxDocumentBytes = std::numeric_limits<std::uint32_t>::max();

std::string describe_errno(int error) { return std::system_category().message(error); }

std::string at_byte(const std::filesystem::path& path, std::size_t offset) {
  return path.string() + ": byte " + std::to_string(offset) + ": ";
}

template <class Byte>
tarn::Result<std::vector<Byte>> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not open it: " + describe_errno(errno));
  std::vector<Byte> bytes;
  std::size_t used = 0;
  bytes.resize(1 << 16);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ::ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not read it: " + describe_errno(error));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

// Makes room for more output, doubling; false past the document limit.
bool grow(PaddedBytes& out, std::size_t padding) {
  if (out.size() >= kMaxDocumentBytes) return false;
  const std::size_t wanted = std::min(kMaxDocumentBytes, std::max<std::size_t>(out.size() * 2, 1 << 20));
  out.reserve(wanted, padding);
  return true;
}

tarn::Result<PaddedBytes> read_plain(const std::filesystem::path& path, std::size_t padding) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not open it: " + describe_errno(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not read it: " + describe_errno(errno));
  const auto file_size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  PaddedBytes out;
  if (S_ISREG(info.st_mode) && file_size > 0) {
    if (file_size > kMaxDocumentBytes) {
      return tarn::fail(tarn::ErrorKind::OutOfRange,
                        at_byte(path, 0) + "expected a document under 4 GiB, found a larger file");
    }
    // Read in place: a card's document is hundreds of megabytes, and on a
    // machine where fresh memory is dear, copying it into a new buffer costs
    // several times what parsing it does. The pages come from the page cache.
    if (out.map(fd, file_size, padding)) return out;
  }
  // Not a regular file (a pipe, a device), or one that cannot be mapped:
  // straight into the padded buffer, with no other copy.
  out.reserve(file_size + 1, padding);
  for (;;) {
    if (out.capacity() - padding == out.size()) {
      if (!grow(out, padding)) {
        return tarn::fail(tarn::ErrorKind::OutOfRange,
                          at_byte(path, 0) + "expected a document under 4 GiB, found a larger file");
      }
    }
    const ::ssize_t got = ::read(fd, out.data() + out.size(), out.capacity() - padding - out.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not read it: " + describe_errno(errno));
    }
    if (got == 0) break;
    out.set_size(out.size() + static_cast<std::size_t>(got));
  }
  out.zero_padding();
  return out;
}

tarn::Result<PaddedBytes> read_gzip(const std::filesystem::path& path, std::size_t padding) {
  auto raw = read_bytes<char>(path);
  if (!raw) return std::unexpected(raw.error());
  PaddedBytes out;
  out.reserve(std::max<std::size_t>(raw->size() * 4, 1 << 20), padding);
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return tarn::fail(tarn::ErrorKind::Io, path.string() + ": could not start zlib");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  std::size_t consumed = 0;
  bool member_complete = false;
  while (consumed < raw->size() || !member_complete) {
    if (out.capacity() - padding == out.size() && !grow(out, padding)) {
      return tarn::fail(tarn::ErrorKind::OutOfRange,
                        at_byte(path, consumed) + "expected a document under 4 GiB, found more once decompressed");
    }
    const std::size_t in_chunk = std::min<std::size_t>(raw->size() - consumed, 1u << 30);
    const std::size_t out_chunk = std::min<std::size_t>(out.capacity() - padding - out.size(), 1u << 30);
    stream.next_in = reinterpret_cast<Bytef*>(raw->data() + consumed);
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out.size());
    stream.avail_out = static_cast<uInt>(out_chunk);
    const int status = inflate(&stream, Z_NO_FLUSH);
    consumed += in_chunk - stream.avail_in;
    out.set_size(out.size() + (out_chunk - stream.avail_out));
    if (status == Z_STREAM_END) {
      member_complete = true;
      // Concatenated gzip members make one stream, as gzip itself reads them.
      if (consumed < raw->size()) {
        inflateReset(&stream);
        member_complete = false;
      }
      continue;
    }
    if (status == Z_OK) {
      member_complete = false;
      continue;
    }
    if (status == Z_BUF_ERROR && consumed == raw->size()) break;  // no more input
    if (status == Z_BUF_ERROR) continue;                          // no room: grow and go on
    const char* reason = stream.msg != nullptr ? stream.msg : "unknown zlib error";
    return tarn::fail(at_byte(path, consumed) + "expected gzip data, found corrupt data (" + reason + ")");
  }
  if (!member_complete) {
    return tarn::fail(at_byte(path, consumed) + "expected more gzip data, found the end of the file");
  }
  out.zero_padding();
  return out;
}

tarn::Result<PaddedBytes> read_zstd(const std::filesystem::path& path, std::size_t padding) {
  auto raw = read_bytes<char>(path);
  if (!raw) return std::unexpected(raw.error());
  PaddedBytes out;
  out.reserve(std::max<std::size_t>(raw->size() * 4, 1 << 20), padding);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) throw std::bad_alloc();
  struct Free {
    ZSTD_DCtx* context;
    ~Free() { ZSTD_freeDCtx(context); }
  } free_context{context};
  ZSTD_inBuffer in{raw->data(), raw->size(), 0};
  std::size_t pending = 1;  // 0 once a frame is complete and flushed
  if (raw->empty()) {
    return tarn::fail(at_byte(path, 0) + "expected zstd data, found an empty file");
  }
  while (in.pos < in.size || pending != 0) {
    if (out.capacity() - padding == out.size() && !grow(out, padding)) {
      return tarn::fail(tarn::ErrorKind::OutOfRange,
                        at_byte(path, in.pos) + "expected a document under 4 GiB, found more once decompressed");
    }
    ZSTD_outBuffer output{out.data() + out.size(), out.capacity() - padding - out.size(), 0};
    const std::size_t before = in.pos;
    pending = ZSTD_decompressStream(context, &output, &in);
    out.set_size(out.size() + output.pos);
    if (ZSTD_isError(pending) != 0) {
      return tarn::fail(at_byte(path, in.pos) + "expected zstd data, found corrupt data (" +
                        ZSTD_getErrorName(pending) + ")");
    }
    // Input used up, the output not full, and the frame still open: the
    // file ends inside a frame.
    if (in.pos == in.size && pending != 0 && output.pos < output.size && before == in.pos) break;
  }
  if (pending != 0) {
    return tarn::fail(at_byte(path, in.pos) + "expected more zstd data, found the end of the file");
  }
  out.zero_padding();
  return out;
}

}  // namespace

tarn::Result<std::vector<std::uint8_t>> read_raw_file(const std::filesystem::path& path) {
  return read_bytes<std::uint8_t>(path);
}

PaddedBytes::~PaddedBytes() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

bool PaddedBytes::map(int fd, std::size_t size, std::size_t padding) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t file_span = (size + page - 1) / page * page;
  const std::size_t total = (size + padding + page - 1) / page * page;
  // Zero pages first, then the file over their start: the parser may read
  // `padding` bytes past the end, and when the file ends at or near a page
  // boundary those bytes lie on the page after its last one. The rest of the
  // file's last page reads as zeros too. Like any mapped file, one cut
  // short by another process while it is read raises SIGBUS; captures are
  // written under another name and renamed into place, never rewritten.
  void* region = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  // Populated at once: one pass over the page tables is far cheaper than a
  // fault per page during parsing.
  if (::mmap(region, file_span, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    ::munmap(region, total);
    return false;
  }
  PaddedBytes mapped;
  mapped.data_ = static_cast<char*>(region);
  mapped.size_ = size;
  mapped.capacity_ = size + padding;
  mapped.padding_ = padding;
  mapped.mapped_ = total;
  mapped.swap(*this);
  return true;
}

void PaddedBytes::reserve(std::size_t size, std::size_t padding) {
  if (size + padding <= capacity_) return;
  const std::size_t capacity = size + padding;
  auto* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
  padding_ = padding;
}

Compression compression_of(const std::filesystem::path& path) {
  const auto extension = path.extension();
  if (extension == ".gz") return Compression::Gzip;
  if (extension == ".zst") return Compression::Zstd;
  return Compression::None;
}

tarn::Result<PaddedBytes> read_whole_file(const std::filesystem::path& path, std::size_t padding) {
  switch (compression_of(path)) {
    case Compression::Gzip:
      return read_gzip(path, padding);
    case Compression::Zstd:
      return read_zstd(path, padding);
    case Compression::None:
      break;
  }
  return read_plain(path, padding);
}

}  // namespace tarn_capture::detail
