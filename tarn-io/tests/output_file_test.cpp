/*
 * Tests an output file that becomes visible under its target name only on commit. Each test works
 * in a temporary folder of its own, except the device test, which writes to /dev/full. The tests
 * create a file, write through its stream or write(), commit, and then compare the bytes on disk
 * and the names left in the folder. Compressed output is unpacked with the compression library
 * itself, so the comparison does not depend on the code under test.
 */
#include "tarn/io/output_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#if TARN_IO_TESTS_HAVE_ZLIB
#include <zlib.h>
#endif
#if TARN_IO_TESTS_HAVE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn_io::OutputFile;

// Owns a fresh folder for one test and deletes it with its contents at the end of the scope.
// Copying is disabled because two owners would remove the same folder.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tarn-io-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not create a temporary folder");
    path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    // The overload taking an error code does not report failures by throwing, which matters
    // because an exception leaving a destructor ends the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting is what makes comparisons with a fixed
  // list dependable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::array<char, 1 << 16> buffer{};
  // A short last read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A file of 70000 bytes gives 65536, then 4464 from a failed read, then 0, which ends the
  // loop.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    out.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

// The bytes as written, undone by the compression the name asks for.
std::string decompressed(const fs::path& path) {
  const std::string bytes = read_file(path);
#if TARN_IO_TESTS_HAVE_ZLIB
  if (path.extension() == ".gz") {
    std::string out(bytes.size() * 64 + 1024, '\0');
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call has to finish the job: Z_STREAM_END comes only when the whole stream, trailer
    // included, was read and the output fitted the buffer.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
  }
#endif
#if TARN_IO_TESTS_HAVE_ZSTD
  if (path.extension() == ".zst") {
    // A zstd frame may leave out its content size, as streaming writers often do, so the buffer is
    // then sized by the same estimate as for gzip.
    std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()) == ZSTD_CONTENTSIZE_UNKNOWN
                        ? bytes.size() * 64 + 1024
                        : ZSTD_getFrameContentSize(bytes.data(), bytes.size()),
                    '\0');
    const std::size_t size = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    EXPECT_EQ(ZSTD_isError(size), 0u);
    out.resize(size);
    return out;
  }
#endif
  return bytes;
}

TEST(OutputFile, AppearsOnlyOnceCommittedHoldingWhatWasWrittenBothWays) {
  const TemporaryFolder folder;
  std::string text;
  // The lines come to 208,890 bytes: 88,890 digits plus six other characters on each of 20,000
  // lines.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";  // past every buffer
  const std::string large(300 * 1024, 'z');                                    // straight through the stream
  // Each name on its own: a stop ends only its own checks.
  const auto check = [&](const std::string& name) {
    const auto compression = tarn_io::compression_of(name);
    // A build without this compression must refuse at creation, rather than write plain bytes
    // under a compressed name.
    if (!tarn_io::compression_available(compression)) {
      const auto refused = OutputFile::create(folder.path() / name);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), tarn::ErrorKind::Unavailable);
      EXPECT_TRUE(refused.error().message().ends_with(" output is not available in this build"));
      return;
    }
    auto file = OutputFile::create(folder.path() / name);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->target(), folder.path() / name);
    file->stream() << "head ";
    EXPECT_TRUE(file->write(text));  // after what the stream holds
    file->stream() << large << "tail";
    EXPECT_FALSE(fs::exists(folder.path() / name)) << "visible before it is complete";
    ASSERT_TRUE(file->commit()) << name;
    EXPECT_EQ(decompressed(folder.path() / name), "head " + text + large + "tail") << name;
    if (compression != tarn_io::Compression::None) {
      // A quarter of the text is 52,222 bytes, while the uncompressed content is 516,099, so
      // output stored without real compression fails here.
      EXPECT_LT(fs::file_size(folder.path() / name), text.size() / 4) << name;
    }
  };
  for (const std::string name : {"plain.json", "packed.json.gz", "packed.json.zst"}) {
    SCOPED_TRACE(name);
    check(name);
  }
  // Nothing else is left: the temporary names were renamed away.
  for (const auto& name : names_in(folder.path())) EXPECT_EQ(name.find("partial"), std::string::npos) << name;
}

TEST(OutputFile, NamesCompressOnlyWhereTheCallerAsks) {
  // The first two cases switch off just the compression their own suffix asks for and leave the
  // other on. The third shows that .gzip is not taken for .gz even with the default options.
  const std::pair<const char*, tarn_io::CompressByName> plain_cases[] = {
      {"a.json.gz", {.gzip = false, .zstd = true}},
      {"a.json.zst", {.gzip = true, .zstd = false}},
      {"a.gzip", {}},
  };
  for (const auto& [name, options] : plain_cases) {
    EXPECT_EQ(tarn_io::compression_of(name, options), tarn_io::Compression::None) << name;
  }
  EXPECT_EQ(tarn_io::compression_of("a.json.gz"), tarn_io::Compression::Gzip);
  EXPECT_EQ(tarn_io::compression_of("a.json.zst"), tarn_io::Compression::Zstd);

  const TemporaryFolder folder;
  auto raw = OutputFile::create(folder.path() / "host.gz", {.gzip = false, .zstd = false});
  ASSERT_TRUE(raw);
  raw->write("as it is");
  ASSERT_TRUE(raw->commit());
  // The file is read raw despite its .gz name, since both compressions were switched off.
  EXPECT_EQ(read_file(folder.path() / "host.gz"), "as it is");
}

TEST(OutputFile, AFailureLeavesNothingBehind) {
  const TemporaryFolder folder;
  {
    // The inner scope ends without a commit, so destroying the object has to remove the partial
    // file.
    auto dropped = OutputFile::create(folder.path() / "dropped.json");
    ASSERT_TRUE(dropped);
    dropped->write("half");
  }
  EXPECT_TRUE(names_in(folder.path()).empty());

  // A folder that is not there: the temporary file cannot be created.
  const auto missing = OutputFile::create(folder.path() / "missing" / "x.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), tarn::ErrorKind::Io);
  EXPECT_EQ(missing.error().message(),
            "could not create " + (folder.path() / "missing" / "x.json").string() + ": No such file or directory");

  // A target the rename cannot replace (a folder).
  fs::create_directory(folder.path() / "taken");
  auto blocked = OutputFile::create(folder.path() / "taken");
  // Creation succeeds although a folder holds the target name, because the bytes go to a temporary
  // name first; the clash appears only at the rename in commit.
  ASSERT_TRUE(blocked);
  blocked->write("text");
  const auto committed = blocked->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), tarn::ErrorKind::Io);
  EXPECT_TRUE(committed.error().message().starts_with("could not write " + (folder.path() / "taken").string() + ": "))
      << committed.error().message();
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"taken"});

  // A failed commit still uses up the file: a second call neither retries the rename nor reports
  // success.
  const auto again = blocked->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "could not write " + (folder.path() / "taken").string() + ": the file is already committed");
}

// The system's reason reaches the message whether the write that failed was
// one of the pieces on the way (past the buffers) or the last flush.
TEST(OutputFile, ADeviceIsWrittenInPlaceAndAFullOneReportedWithTheReason) {
  // On Linux, writes to /dev/full fail with "no space left on device", which gives a repeatable
  // disk-full error. Systems without it skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const auto check = [](std::size_t size) {
    auto file = OutputFile::create("/dev/full");
    ASSERT_TRUE(file) << file.error().message();
    file->stream() << std::string(size, 'x');
    const auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), tarn::ErrorKind::Io);
    EXPECT_EQ(committed.error().message(), "could not write /dev/full: No space left on device") << size;
  };
  for (const std::size_t size : {200000uz, 10uz}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    check(size);
  }
  // A rename onto the device, or a cleanup after the failure, would have replaced or removed it.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

}  // namespace
