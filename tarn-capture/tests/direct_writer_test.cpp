// The writer's direct path against RecordWriter's: decimals, plain texts
// and every graph record.
#include "direct_writer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_fixtures.hpp"
#include "record_writer.hpp"

namespace {

using namespace tarn_capture::tests;
using tarn_capture::Capture;
using tarn_capture::detail::DirectWriter;
using tarn_capture::detail::TextBuffer;

// Gives the direct path's text for one record, to be held against generic_text's. The view refers
// to the buffer's own storage, so it is copied into a string before the buffer goes out of scope.
template <class T>
std::string direct_text(const T& record) {
  TextBuffer out;
  DirectWriter writer(out);
  writer.write(record);
  EXPECT_FALSE(writer.failed());
  return std::string(out.view());
}

// Decimals at every change of length, and texts with each character that
// needs escaping at each place of short and word-sized texts.
TEST(DirectWriter, DecimalsAndPlainTextsAsTheGenericWriter) {
  std::vector<std::uint64_t> numbers{0, kMax64, kMax64 - 1, 0xFFFFFFFFu};
  // Each power gives the numbers on both sides of a change of length: for 100 they are 99, 100 and
  // 999. The last power is 10^18, so 10 * power - 1 still fits in 64 bits.
  for (std::uint64_t power = 1; power <= kMax64 / 10; power *= 10) {
    numbers.insert(numbers.end(), {power - 1, power, 10 * power - 1});
  }
  for (const std::uint64_t number : numbers) {
    TextBuffer out;
    out.number(number);
    EXPECT_EQ(out.view(), std::to_string(number));
  }
  // Sizes up to 19 cover the empty text, texts below eight bytes, and two eight-byte words with
  // three bytes left over.
  for (std::size_t size = 0; size <= 19; ++size) {
    const std::string plain(size, 'a');
    EXPECT_TRUE(tarn_capture::detail::plain_text(plain)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char special : {'"', '\\', '\0', '\x1f', '\x80', '\xff'}) {
        std::string text = plain;
        text[at] = special;
        EXPECT_FALSE(tarn_capture::detail::plain_text(text)) << size << " " << at << " " << int(special);
      }
      // These are the neighbours of the refused characters: '!' and '#' surround the quote, '['
      // and ']' the backslash, the space follows 0x1f and 0x7f precedes 0x80. A range test off by
      // one fails here.
      for (const char ordinary : {' ', '!', '#', '[', ']', '\x7f'}) {
        std::string text = plain;
        text[at] = ordinary;
        EXPECT_TRUE(tarn_capture::detail::plain_text(text)) << size << " " << at << " " << int(ordinary);
      }
    }
  }
}

TEST(DirectWriter, GraphRecordsAsRecordWriterWritesThem) {
  const Capture capture = every_variant();
  const auto& schedule = capture.graph.schedule;
  // The lambda is generic because each list has its own record type.
  const auto expect_all = [](const auto& records) {
    for (const auto& record : records) EXPECT_EQ(direct_text(record), generic_text(record));
  };
  expect_all(schedule.layouts);
  expect_all(schedule.phases);
  expect_all(schedule.allocations);
  expect_all(capture.graph.initial_buffers);
  expect_all(capture.graph.outputs);
  expect_all(capture.graph.host_inputs);
  expect_all(capture.graph.host_outputs);
  // The peak SRAM is one object in the head, not a list of records, so it is compared as a whole.
  EXPECT_EQ(direct_text(schedule.peak_sram), generic_text(schedule.peak_sram));
}

}  // namespace
