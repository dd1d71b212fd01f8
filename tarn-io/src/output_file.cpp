/*
 * Writes a file through an optional compressor and makes it visible under its own name only at
 * commit(). Bytes arrive by write() or through the stream's 64 KiB buffer, pass through compress()
 * to gzip, zstd or neither, and reach the FILE in put(). The first failure clears a shared flag
 * that turns later writes into no-ops, and commit() reports it. Both ways of writing belong before
 * commit(), which closes the file. Dropping the object earlier closes it and removes the
 * temporary.
 */
#include "tarn/io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if TARN_IO_HAVE_ZLIB
#include <zlib.h>
#endif
#if TARN_IO_HAVE_ZSTD
#include <zstd.h>
#endif

namespace tarn_io {
namespace {

// Shared by all threads of the process. Relaxed order is enough because only the distinctness of
// the numbers matters, not their order against other memory.
std::atomic<unsigned long> temporary_counter{0};

std::string describe_errno(int error) { return std::system_category().message(error); }

// True when `target` exists and is something a rename cannot replace.
bool written_in_place(const std::filesystem::path& target) {
  struct stat info {};
  // A missing target makes stat fail and takes the temporary route. So does a directory, where the
  // rename then reports the error. stat follows links, so a link to a device counts as the device.
  return ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

}  // namespace

// Lives on the heap behind OutputFile's pointer and cannot be copied, because the buffer refers
// back to this object and the stream points at the buffer. Moving an OutputFile leaves those
// addresses unchanged.
struct OutputFile::State {
  // What stream() writes into: a buffer that hands full pieces to write().
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(State& state) : state_(state) { setp(bytes_.data(), bytes_.data() + bytes_.size()); }

    bool drain() {
      const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
      // Resetting the pointers leaves the bytes in place, so pending stays readable until
      // compress() has taken it. The buffer is empty afterwards even when that fails.
      setp(bytes_.data(), bytes_.data() + bytes_.size());
      return pending.empty() ? state_.ok : state_.compress(pending, false);
    }

   protected:
    // Runs when the buffer is full: empties it, then stores the character that did not fit. An eof
    // argument asks for the emptying alone, and not_eof() keeps that from looking like a failure.
    int_type overflow(int_type c) override {
      if (!drain()) return traits_type::eof();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
      }
      return traits_type::not_eof(c);
    }
    // Large pieces (the trace writers hand over hundreds of KiB) go straight
    // through rather than through the buffer.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
      // A piece that would exactly fill the remaining room also goes straight through: with 65000
      // bytes held, 536 more take the direct path. Draining first keeps the order.
      if (count < epptr() - pptr()) return std::streambuf::xsputn(bytes, count);
      if (!drain() || !state_.compress({bytes, static_cast<std::size_t>(count)}, false)) return 0;
      return count;
    }
    // Passes the bytes on to compress() without finishing or flushing the compressor or the FILE,
    // so flushing the stream does not mean the data is in the file yet.
    int sync() override { return drain() ? 0 : -1; }

   private:
    State& state_;
    std::array<char, 64 * 1024> bytes_{};
  };

  std::filesystem::path target;
  std::filesystem::path temporary;  // the target itself when written in place
  bool in_place = false;
  // Null once commit() has closed it, which is how a second commit() is recognised.
  std::FILE* file = nullptr;
  Compression compression = Compression::None;
#if TARN_IO_HAVE_ZLIB
  z_stream gzip{};
  bool gzip_open = false;
#endif
#if TARN_IO_HAVE_ZSTD
  ZSTD_CCtx* zstd = nullptr;
#endif
  std::vector<char> buffer;  // compressed output on its way to the file
  bool ok = true;
  std::string reason;  // why the first failure failed, where known
  bool done = false;   // committed, or nothing of ours to remove
  Buffer stream_buffer{*this};
  std::ostream stream{&stream_buffer};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Pending stream bytes and an unfinished compressed stream are abandoned here, not written. The
  // file is closed before discard() removes it.
  ~State() {
#if TARN_IO_HAVE_ZLIB
    if (gzip_open) deflateEnd(&gzip);
#endif
#if TARN_IO_HAVE_ZSTD
    if (zstd != nullptr) ZSTD_freeCCtx(zstd);
#endif
    if (file != nullptr) std::fclose(file);
    discard();
  }

  // Removes what was written, once; a device written in place stays.
  void discard() noexcept {
    if (!done && !in_place) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
    done = true;
  }

  // Marks the file failed, keeping the first failure's reason: the message
  // at commit() is all the caller learns of it.
  bool failed(std::string_view why) {
    if (ok) {
      ok = false;
      reason = why;
    }
    // Constant, so that callers can fail and return in one statement.
    return false;
  }
  // An error number of 0 gives an empty reason, which commit() prints without a colon.
  bool failed_errno(int error) { return failed(error == 0 ? std::string() : describe_errno(error)); }

  bool put(const char* bytes, std::size_t size) {
    if (ok && size > 0 && std::fwrite(bytes, 1, size, file) != size) return failed_errno(errno);
    return ok;
  }

  // finish is true only for the last call, from commit(), and only the compressors use it to write
  // their ending.
  bool compress(std::string_view bytes, bool finish) {
    if (!ok) return false;
    switch (compression) {
      case Compression::None:
        return put(bytes.data(), bytes.size());
      case Compression::Gzip:
        return deflate_gzip(bytes, finish);
      case Compression::Zstd:
        return compress_zstd(bytes, finish);
    }
    return failed("unknown compression");
  }

  bool deflate_gzip([[maybe_unused]] std::string_view bytes, [[maybe_unused]] bool finish) {
#if TARN_IO_HAVE_ZLIB
    std::size_t offset = 0;
    for (;;) {
      // zlib counts input in a uInt, so large pieces are fed in slices of at most 1 GiB: 2.5 GiB
      // takes three, and only the third may carry Z_FINISH. Empty input still makes one pass,
      // which is what lets commit() finish the stream.
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
      gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      gzip.avail_in = static_cast<uInt>(chunk);
      const bool last = finish && offset + chunk == bytes.size();
      int status = Z_OK;
      do {
        gzip.next_out = reinterpret_cast<Bytef*>(buffer.data());
        gzip.avail_out = static_cast<uInt>(buffer.size());
        status = deflate(&gzip, last ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR is deliberately let through: it only means no progress was possible, as when
        // the previous round filled the output exactly and nothing was left.
        if (status == Z_STREAM_ERROR) return failed("zlib stopped");
        if (!put(buffer.data(), buffer.size() - gzip.avail_out)) return false;
      } while (gzip.avail_out == 0 || (last && status != Z_STREAM_END));
      offset += chunk;
      if (offset == bytes.size()) return ok;
    }
#else
    return failed("gzip output is not available in this build");
#endif
  }

  bool compress_zstd([[maybe_unused]] std::string_view bytes, [[maybe_unused]] bool finish) {
#if TARN_IO_HAVE_ZSTD
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(zstd, &out, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left) != 0) return failed(std::string("zstd stopped: ") + ZSTD_getErrorName(left));
      if (!put(buffer.data(), out.pos)) return false;
      // When finishing, 0 left means the frame is completely flushed. Otherwise it is enough that
      // the input was consumed; zstd may keep data inside until a later call.
      if (finish ? left == 0 : in.pos == in.size) return ok;
    }
#else
    return failed("zstd output is not available in this build");
#endif
  }

  // Sets up the compressor; an error when it cannot start.
  tarn::Result<void> start_compression() {
    if (compression == Compression::Gzip) {
#if TARN_IO_HAVE_ZLIB
      // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
      // format.
      if (deflateInit2(&gzip, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return tarn::fail(tarn::ErrorKind::Io, "could not start zlib");
      }
      // Set only after a successful start, so the destructor never ends a stream that was not
      // initialised.
      gzip_open = true;
      buffer.resize(1 << 16);
#endif
    } else if (compression == Compression::Zstd) {
#if TARN_IO_HAVE_ZSTD
      zstd = ZSTD_createCCtx();
      if (zstd == nullptr) throw std::bad_alloc();
      ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, 3);
      // A frame's checksum lets a reader tell a spoiled file from text.
      ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 1);
      buffer.resize(ZSTD_CStreamOutSize());
#endif
    }
    return {};
  }
};

Compression compression_of(const std::filesystem::path& target, CompressByName options) {
  // Only the last extension counts, and case matters: "a.json.gz" is gzip, while "a.GZ" is written
  // plain.
  const auto extension = target.extension();
  if (options.gzip && extension == ".gz") return Compression::Gzip;
  if (options.zstd && extension == ".zst") return Compression::Zstd;
  return Compression::None;
}

bool compression_available(Compression compression) noexcept {
  switch (compression) {
    case Compression::None:
      return true;
    case Compression::Gzip:
      return TARN_IO_HAVE_ZLIB != 0;
    case Compression::Zstd:
      return TARN_IO_HAVE_ZSTD != 0;
  }
  return false;
}

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  const auto n = temporary_counter.fetch_add(1, std::memory_order_relaxed);
  // The same folder keeps the rename within one directory. For "run/a.gz" in process 812, the
  // first name is "run/.a.gz.partial-812-0".
  return target.parent_path() /
         ("." + target.filename().string() + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

tarn::Result<OutputFile> OutputFile::create(const std::filesystem::path& target, CompressByName options) {
  const Compression compression = compression_of(target, options);
  // Checked before anything is opened, so an unavailable compressor leaves the file system
  // untouched.
  if (!compression_available(compression)) {
    return tarn::fail(tarn::ErrorKind::Unavailable, std::string(compression == Compression::Gzip ? "gzip" : "zstd") +
                                                        " output is not available in this build");
  }
  auto state = std::make_unique<State>();
  state->target = target;
  state->compression = compression;
  state->in_place = written_in_place(target);
  state->temporary = state->in_place ? target : temporary_name(target);
  // O_EXCL refuses a temporary name that already exists rather than overwriting it. In place, the
  // target must still exist, since O_CREAT is absent.
  const int flags = state->in_place ? O_WRONLY | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = ::open(state->temporary.c_str(), flags, 0644);
  if (fd < 0) {
    // Without this, the destructor would remove a file of that name that this object did not
    // create.
    state->done = true;  // nothing to remove
    return tarn::fail(tarn::ErrorKind::Io, "could not create " + target.string() + ": " + describe_errno(errno));
  }
  state->file = ::fdopen(fd, "wb");
  if (state->file == nullptr) {
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(fd);
    return tarn::fail(tarn::ErrorKind::Io, "could not create " + target.string() + ": " + describe_errno(error));
  }
  // Returning here destroys the state, which closes and removes the temporary.
  if (auto started = state->start_compression(); !started) return std::unexpected(started.error());
  return OutputFile(std::move(state));
}

OutputFile::OutputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
// Assigning over a file that was not committed drops it, temporary included. A moved-from object
// holds no state and can only be assigned to or destroyed.
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

bool OutputFile::write(std::string_view bytes) {
  // Whatever the stream holds goes first, so that both ways keep their order.
  return state_->stream_buffer.drain() && state_->compress(bytes, false);
}

std::ostream& OutputFile::stream() noexcept { return state_->stream; }

const std::filesystem::path& OutputFile::target() const noexcept { return state_->target; }

tarn::Result<void> OutputFile::commit() {
  State& state = *state_;
  if (state.file == nullptr) {
    return tarn::fail(tarn::ErrorKind::Io,
                      "could not write " + state.target.string() + ": the file is already committed");
  }
  // If draining worked but the stream has failed, its writer set the failure, so no reason is
  // known. A failed drain has already recorded its own.
  if (state.stream_buffer.drain() && state.stream.fail()) state.failed("");
  state.compress({}, true);
  // Flushing and closing run even after an earlier failure, so the handle is always released.
  // Errors that stdio held back, such as a full disk, surface here, before the rename.
  if (std::fflush(state.file) != 0) state.failed_errno(errno);
  if (std::fclose(state.file) != 0) state.failed_errno(errno);
  // fclose() releases the handle even when it reports an error, so the destructor must not close
  // it again.
  state.file = nullptr;
  if (!state.ok) {
    state.discard();
    return tarn::fail(tarn::ErrorKind::Io,
                      "could not write " + state.target.string() + (state.reason.empty() ? "" : ": " + state.reason));
  }
  if (!state.in_place) {
    std::error_code error;
    // Replaces an existing target in one step, so readers see either the old file or the complete
    // new one.
    std::filesystem::rename(state.temporary, state.target, error);
    if (error) {
      state.discard();
      return tarn::fail(tarn::ErrorKind::Io, "could not write " + state.target.string() + ": " + error.message());
    }
  }
  state.done = true;
  return {};
}

}  // namespace tarn_io
