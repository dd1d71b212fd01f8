#include "tarn/report/output_file.hpp"

#include <array>
#include <fstream>
#include <streambuf>
#include <string>
#include <utility>

#if TARN_REPORT_HAVE_ZLIB
#include <zlib.h>
#endif

namespace tarn_report {
namespace {

bool wants_gzip(const std::filesystem::path& path) { return path.extension() == ".gz"; }

#if TARN_REPORT_HAVE_ZLIB
// A stream buffer that deflates into a gzip file. zlib buffers too; this
// buffer only saves a call per character.
class GzipBuffer : public std::streambuf {
 public:
  explicit GzipBuffer(gzFile file) : file_(file) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  GzipBuffer(const GzipBuffer&) = delete;
  GzipBuffer& operator=(const GzipBuffer&) = delete;
  ~GzipBuffer() override { static_cast<void>(finish()); }

  // Writes the rest and closes the file; false when anything failed.
  bool finish() {
    if (file_ == nullptr) return ok_;
    ok_ = drain() && ok_;
    ok_ = gzclose(file_) == Z_OK && ok_;
    file_ = nullptr;
    return ok_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const auto pending = static_cast<unsigned>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (pending == 0) return ok_;
    if (file_ == nullptr || gzwrite(file_, buffer_.data(), pending) != static_cast<int>(pending)) ok_ = false;
    return ok_;
  }

  gzFile file_;
  bool ok_ = true;
  std::array<char, 64 * 1024> buffer_{};
};
#endif

}  // namespace

struct OutputFile::State {
  std::filesystem::path path;
  std::filebuf plain;
#if TARN_REPORT_HAVE_ZLIB
  std::unique_ptr<GzipBuffer> gzip;
#endif
  std::ostream stream{nullptr};
  bool open = true;
};

bool gzip_available() noexcept { return TARN_REPORT_HAVE_ZLIB != 0; }

tarn::Result<OutputFile> OutputFile::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  const auto cannot_open = [&] { return tarn::fail("could not open " + path.string() + " for writing"); };
  if (wants_gzip(path)) {
#if TARN_REPORT_HAVE_ZLIB
    const gzFile file = gzopen(path.c_str(), "wb");
    if (file == nullptr) return cannot_open();
    state->gzip = std::make_unique<GzipBuffer>(file);
    state->stream.rdbuf(state->gzip.get());
#else
    return tarn::fail("gzip output is not available in this build");
#endif
  } else {
    if (state->plain.open(path, std::ios::out | std::ios::trunc | std::ios::binary) == nullptr) return cannot_open();
    state->stream.rdbuf(&state->plain);
  }
  return OutputFile(std::move(state));
}

OutputFile::OutputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() {
  if (state_ && state_->open) static_cast<void>(close());
}

std::ostream& OutputFile::stream() noexcept { return state_->stream; }

tarn::Result<void> OutputFile::close() {
  State& state = *state_;
  if (!state.open) return tarn::fail("could not write " + state.path.string() + ": the file is already closed");
  state.open = false;
  state.stream.flush();
  bool ok = static_cast<bool>(state.stream);
#if TARN_REPORT_HAVE_ZLIB
  if (state.gzip) ok = state.gzip->finish() && ok;
#endif
  if (state.plain.is_open()) ok = state.plain.close() != nullptr && ok;
  if (!ok) return tarn::fail("could not write " + state.path.string());
  return {};
}

}  // namespace tarn_report
