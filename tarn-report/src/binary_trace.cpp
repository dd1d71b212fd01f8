// The binary trace: Perfetto's protobuf trace format, a stream of
// TracePacket messages, each one field 1 of the top-level Trace message.
//
// Layout, all as that format defines it:
//   - a root track "tarn profile" (uuid 1) whose children are ordered
//     explicitly;
//   - per tile track, in physical order, one or more segments of its
//     samples, each a packet sequence of its own (trusted_packet_sequence_id
//     2, 3, ... in segment order; the segments of neighbouring tracks
//     interleaved slice by slice, see BlockPlanner): opened by a packet that clears the
//     sequence's incremental state and sets its defaults (the track, and the
//     sequence's own clock for timestamps), and in a track's first segment
//     carries its TrackDescriptor (uuid = track + 2, rank = track, never
//     merged with a namesake); then a ClockSnapshot that starts that clock
//     at 0 ns of the trace clock; then one TYPE_SLICE_BEGIN and one
//     TYPE_SLICE_END TrackEvent per placed sample, which need that state;
//   - the sequence's clock is incremental: each packet's timestamp is the
//     nanoseconds since the sequence's previous timestamp (0 between slices
//     that touch), which keeps a time to a byte or three;
//   - event names, categories and argument names interned per sequence, so
//     that memory stays bounded by one segment's names;
//   - argument values: a text that is a canonical decimal integer as an
//     int or uint value (a viewer shows the same text); any other text in
//     place;
//   - by default, the packets of each block of segments gathered into
//     pieces of at most kCompressedPacketInput bytes, each deflated into
//     the compressed_packets of one packet;
//   - last, on a sequence of its own, an instant event "trace facts" on the
//     root track at 0 ns with what the JSON trace keeps in "otherData".
// Messages are encoded field by field with libprotobuf's wire-format
// primitives straight into a row buffer, then copied in interleaved order
// into the chunk that is deflated.
#include <google/protobuf/io/coded_stream.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/base/text.hpp"
#include "text_safety.hpp"
#include "trace_writers.hpp"

namespace tarn_report::detail {
namespace {

using google::protobuf::io::CodedOutputStream;

// Field tags: (number << 3) | wire type (0 varint, 2 length-delimited).
constexpr std::uint32_t varint_tag(std::uint32_t field) { return field << 3; }
constexpr std::uint32_t bytes_tag(std::uint32_t field) { return (field << 3) | 2; }

namespace trace {
constexpr std::uint32_t kPacket = bytes_tag(1);
}
namespace packet {
constexpr std::uint32_t kClockSnapshot = bytes_tag(6);
constexpr std::uint32_t kTimestamp = varint_tag(8);
constexpr std::uint32_t kSequenceId = varint_tag(10);
constexpr std::uint32_t kTrackEvent = bytes_tag(11);
constexpr std::uint32_t kInternedData = bytes_tag(12);
constexpr std::uint32_t kSequenceFlags = varint_tag(13);
constexpr std::uint32_t kCompressedPackets = bytes_tag(50);
constexpr std::uint32_t kDefaults = bytes_tag(59);
constexpr std::uint32_t kTrackDescriptor = bytes_tag(60);
constexpr std::uint64_t kIncrementalStateCleared = 1;
constexpr std::uint64_t kNeedsIncrementalState = 2;
}  // namespace packet
namespace defaults {
constexpr std::uint32_t kTrackEventDefaults = bytes_tag(11);
constexpr std::uint32_t kTimestampClockId = varint_tag(58);
constexpr std::uint32_t kTrackUuid = varint_tag(11);  // in TrackEventDefaults
}  // namespace defaults
namespace clock {
constexpr std::uint32_t kClocks = bytes_tag(1);  // in ClockSnapshot
constexpr std::uint32_t kClockId = varint_tag(1);
constexpr std::uint32_t kTimestamp = varint_tag(2);
constexpr std::uint32_t kIsIncremental = varint_tag(3);
constexpr std::uint64_t kBoottime = 6;  // the trace clock unless a trace says otherwise
// Ids 64 to 127 name clocks of one sequence: every tile's sequence has its own.
constexpr std::uint64_t kSequenceClock = 64;
}  // namespace clock
namespace descriptor {
constexpr std::uint32_t kUuid = varint_tag(1);
constexpr std::uint32_t kName = bytes_tag(2);
constexpr std::uint32_t kParentUuid = varint_tag(5);
constexpr std::uint32_t kChildOrdering = varint_tag(11);
constexpr std::uint32_t kSiblingOrderRank = varint_tag(12);
constexpr std::uint32_t kSiblingMergeBehavior = varint_tag(15);
constexpr std::uint64_t kOrderingExplicit = 3;
constexpr std::uint64_t kMergeNone = 2;
}  // namespace descriptor
namespace event {
constexpr std::uint32_t kCategoryIids = varint_tag(3);
constexpr std::uint32_t kDebugAnnotations = bytes_tag(4);
constexpr std::uint32_t kType = varint_tag(9);
constexpr std::uint32_t kNameIid = varint_tag(10);
constexpr std::uint32_t kTrackUuid = varint_tag(11);
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
constexpr std::uint64_t kInstant = 3;
}  // namespace event
namespace annotation {
constexpr std::uint32_t kNameIid = varint_tag(1);
constexpr std::uint32_t kUintValue = varint_tag(3);
constexpr std::uint32_t kIntValue = varint_tag(4);
constexpr std::uint32_t kStringValue = bytes_tag(6);
}  // namespace annotation
namespace interned {
constexpr std::uint32_t kEventCategories = bytes_tag(1);
constexpr std::uint32_t kEventNames = bytes_tag(2);
constexpr std::uint32_t kAnnotationNames = bytes_tag(3);
constexpr std::uint32_t kIid = varint_tag(1);
constexpr std::uint32_t kName = bytes_tag(2);  // also InternedString.str
}  // namespace interned

constexpr std::uint64_t kRootTrack = 1;

// Categories are the step kinds, interned as 1 + the kind's number.
constexpr std::array<tarn_package::ProfileStepKind, 4> kKinds = {
    tarn_package::ProfileStepKind::Exchange, tarn_package::ProfileStepKind::Compute,
    tarn_package::ProfileStepKind::Synchronization, tarn_package::ProfileStepKind::Idle};

// The fixed arguments' names take the first annotation name iids; metadata
// names follow, each under "metadata." so that they cannot be taken for one
// of these and a viewer shows them as one group, in the step's order.
constexpr std::array<std::string_view, 6> kFixedArguments = {"kernel", "local_index", "phase",
                                                             "epoch",  "start_cycle", "end_cycle"};
constexpr std::string_view kMetadataPrefix = "metadata.";

constexpr std::string_view kFactsEvent = "trace facts";

std::size_t varint_size(std::uint64_t value) { return CodedOutputStream::VarintSize64(value); }
// Size of a field with its tag, of a varint or of `size` bytes.
std::size_t field_size(std::uint32_t tag, std::uint64_t value) { return varint_size(tag) + varint_size(value); }
std::size_t bytes_field_size(std::uint32_t tag, std::size_t size) {
  return varint_size(tag) + varint_size(size) + size;
}

// Protobuf bytes appended to a string.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void varint(std::uint64_t value) {
    std::array<std::uint8_t, 10> bytes{};
    const auto* end = CodedOutputStream::WriteVarint64ToArray(value, bytes.data());
    out_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(end - bytes.data()));
  }
  void field(std::uint32_t tag, std::uint64_t value) {
    varint(tag);
    varint(value);
  }
  void field(std::uint32_t tag, std::string_view bytes) {
    varint(tag);
    varint(bytes.size());
    out_.append(bytes);
  }

 private:
  std::string& out_;
};

// Sixteen bytes, loaded and stored as one.
struct Wide {
  std::array<std::uint64_t, 2> words;
};

// Protobuf bytes written at a pointer into room reserved beforehand.
struct RawWriter {
  std::uint8_t* at;

  void varint(std::uint64_t value) { at = CodedOutputStream::WriteVarint64ToArray(value, at); }
  void field(std::uint32_t tag, std::uint64_t value) {
    varint(tag);
    varint(value);
  }
  void field(std::uint32_t tag, std::string_view bytes) {
    varint(tag);
    varint(bytes.size());
    raw(bytes);
  }
  void raw(std::string_view bytes) {
    const std::size_t size = bytes.size();
    const char* from = bytes.data();
    // A step's texts are mostly short: up to 32 bytes they are copied by
    // two fixed-width moves that overlap, instead of a call.
    if (size >= 16 && size <= 32) {
      store(0, load_word<Wide>(from));
      store(size - 16, load_word<Wide>(from + size - 16));
    } else if (size >= 8 && size < 16) {
      store(0, load_word<std::uint64_t>(from));
      store(size - 8, load_word<std::uint64_t>(from + size - 8));
    } else if (size >= 4 && size < 8) {
      store(0, load_word<std::uint32_t>(from));
      store(size - 4, load_word<std::uint32_t>(from + size - 4));
    } else if (size != 0) {  // an empty view may be null, which memcpy may not take
      std::memcpy(at, from, size);
    }
    at += size;
  }
  template <class Word>
  void store(std::size_t offset, const Word& word) {
    std::memcpy(at + offset, &word, sizeof(Word));
  }
  // The tag and length of a message whose body follows.
  void header(std::uint32_t tag, std::size_t size) {
    varint(tag);
    varint(size);
  }
};

// A value text that is a canonical decimal integer ("0", or digits without
// a leading zero, after a '-' for a negative one) and fits 64 bits: written
// as a number, a viewer shows the same text.
struct Integer {
  std::uint64_t magnitude{};
  bool negative{};
};
std::optional<Integer> canonical_integer(std::string_view text) noexcept {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const auto magnitude = tarn::text::parse_decimal(text);
  // "-0" has no integer of its own, and below -2^63 none fits.
  if (!magnitude || (negative && (*magnitude == 0 || *magnitude > (std::uint64_t{1} << 63)))) return std::nullopt;
  return Integer{.magnitude = *magnitude, .negative = negative};
}

// A text's length and its first and last bytes, up to eight of each: the
// whole text when it is 16 bytes or shorter, so that two such texts are
// equal exactly when their keys are.
struct TextKey {
  std::uint64_t head{};
  std::uint64_t tail{};
  std::uint64_t size{};
  friend bool operator==(const TextKey&, const TextKey&) = default;
};
constexpr std::size_t kWholeKey = 16;

TextKey text_key(std::string_view text) noexcept {
  const char* at = text.data();
  TextKey key{.size = text.size()};
  if (key.size >= 8) {
    key.head = load_word<std::uint64_t>(at);
    key.tail = load_word<std::uint64_t>(at + key.size - 8);
  } else if (key.size >= 4) {
    key.head = load_word<std::uint32_t>(at);
    key.tail = load_word<std::uint32_t>(at + key.size - 4);
  } else if (key.size > 0) {  // an empty view may be null
    key.head = static_cast<unsigned char>(at[0]) |
               static_cast<unsigned>(static_cast<unsigned char>(at[key.size / 2])) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(at[key.size - 1])) << 16;
  }
  return key;
}

// Texts of equal keys (text_key) compared in full: inline loads of the two
// middle words up to 32 bytes, which cover names like these.
bool same_long_text(std::string_view left, std::string_view right) noexcept {
  const std::size_t size = left.size();
  if (size <= 2 * kWholeKey) {
    return load_word<std::uint64_t>(left.data() + 8) == load_word<std::uint64_t>(right.data() + 8) &&
           load_word<std::uint64_t>(left.data() + size - 16) == load_word<std::uint64_t>(right.data() + size - 16);
  }
  return std::memcmp(left.data(), right.data(), size) == 0;
}

// Interning ids of one sequence's texts, kept in a fixed table of recent
// texts (slot by hash, newest wins) so that nothing grows with the trace.
// A name pushed out of the table and met again gets a new id, which the
// format allows.
template <unsigned SlotBits>
class InternTable {
 public:
  struct Id {
    std::uint64_t iid{};
    bool added{};  // new: the packet must carry its entry
  };

  explicit InternTable(std::uint64_t first_iid = 1)
      : first_(first_iid), next_(first_iid), slots_(kSlots), long_texts_(kSlots) {}

  Id name(std::string_view text) { return find(text); }

  // A new sequence: nothing is interned on it yet.
  void clear() {
    ++generation_;
    next_ = first_;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << SlotBits;
  struct Slot {
    TextKey key;
    std::uint64_t generation{};
    std::uint64_t iid{};
    std::uint64_t last_use{};
  };

  Id find(std::string_view text) {
    const TextKey key = text_key(text);
    // The top bits of a product depend on every bit of its factors. Each
    // text has two slots to choose from, so that two busy texts that hash
    // alike do not keep pushing each other out.
    const std::uint64_t mixed = (key.head ^ (key.tail * 0x9E3779B97F4A7C15ull) ^ key.size) * 0xBF58476D1CE4E5B9ull;
    const auto first = static_cast<std::size_t>(mixed >> (64 - SlotBits)) & ~std::size_t{1};
    ++clock_;
    for (std::size_t index = first; index < first + 2; ++index) {
      Slot& slot = slots_[index];
      if (slot.generation != generation_ || slot.key != key ||
          (key.size > kWholeKey && !same_long_text(long_texts_[index], text))) {
        continue;
      }
      slot.last_use = clock_;
      return {slot.iid, false};
    }
    // New here: it takes a slot of the two that an earlier sequence left,
    // else the one used least lately. Only this sequence's lookups decide,
    // so that the ids do not depend on which thread encoded which sequence
    // before.
    const bool first_left = slots_[first].generation != generation_;
    const bool second_left = slots_[first + 1].generation != generation_;
    const std::size_t index = first_left                                             ? first
                              : second_left                                          ? first + 1
                              : slots_[first].last_use <= slots_[first + 1].last_use ? first
                                                                                     : first + 1;
    Slot& slot = slots_[index];
    slot = {.key = key, .generation = generation_, .iid = next_++, .last_use = clock_};
    if (key.size > kWholeKey) long_texts_[index].assign(text);
    return {slot.iid, true};
  }

  std::uint64_t first_;
  std::uint64_t next_;
  std::uint64_t generation_ = 1;
  std::uint64_t clock_ = 0;  // lookups so far
  std::vector<Slot> slots_;
  std::vector<std::string> long_texts_;  // the texts longer than a key
};

// Bytes written through a raw pointer into room asked for beforehand:
// never zero-filled, since every byte of the room asked for is written
// before it is committed.
class ByteBuffer {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  void clear() { size_ = 0; }

  // Where the next `bytes` bytes go; commit() says how far they reached.
  std::uint8_t* room(std::size_t bytes) {
    if (bytes > capacity_ - size_) grow(size_ + bytes);
    return data_.get() + size_;
  }
  void commit(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view bytes) {
    RawWriter out{room(bytes.size())};
    out.raw(bytes);
    commit(out.at);
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The most bytes a field's tag and varint or length take.
constexpr std::size_t kFieldHeader = 5 + 10;

// Deflate into a zlib stream (header, deflate data, Adler-32), which is what
// a reader of compressed packets inflates. ISA-L's level 0 (matches found
// through a small hash, ISA-L's built-in Huffman codes): on interleaved
// packets its output is about 15% larger than level 1's for about 5% less
// time writing the trace; a card's trace is small either way.
class Deflater {
 public:
  // `input` deflated, in a buffer that the next call reuses.
  std::string_view compress(std::string_view input) {
    // A protobuf message stays below 2 GiB; isa-l counts in 32 bits.
    if (input.size() > 0x7FFF'FFFFu) tarn::internal_error("a trace packet of 2 GiB or more cannot be deflated");
    // Incompressible input goes out in stored blocks of at most 64 KiB,
    // five bytes of header each; the zlib header and trailer add six.
    const std::size_t bound = input.size() + (input.size() / 65535 + 1) * 5 + 64;
    if (bound > output_size_) {
      output_ = std::make_unique<std::uint8_t[]>(bound);
      output_size_ = bound;
    }
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    // isa-l does not write through next_in; its interface is not const.
    stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<std::uint32_t>(input.size());
    stream.next_out = output_.get();
    stream.avail_out = static_cast<std::uint32_t>(output_size_);
    stream.level = 0;
    stream.gzip_flag = IGZIP_ZLIB;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) {
      tarn::internal_error("the trace's packets could not be deflated into their bound");
    }
    return {reinterpret_cast<const char*>(output_.get()), stream.total_out};
  }

 private:
  std::unique_ptr<std::uint8_t[]> output_;
  std::size_t output_size_ = 0;
};

// The tracks go out in blocks, each block encoded on a thread of its own.
// Tracks are taken in bands of kBandTracks neighbours, and a band in rows:
// each of its tracks' next kSegmentSamples samples. A row's pieces of track
// (segments) are written interleaved, a slice of each in turn: neighbouring
// tiles mostly run the same steps, so that deflate finds each packet's
// near twin a few hundred bytes back instead of a whole tile back, beyond its
// window. Each segment is a packet sequence of its own, so that blocks share
// no state and the bytes do not depend on which thread wrote them.
constexpr std::size_t kBandTracks = 16;
constexpr std::size_t kSegmentSamples = 1024;
constexpr std::size_t kBlockSamples = 8192;  // a block takes rows until it holds this many
constexpr std::size_t kBlockTracks = 256;    // or this many segments (tracks with few or no samples)

struct Segment {
  std::size_t position{};  // the track's place in the physical order
  std::size_t first{};     // its first sample in this segment
  std::size_t end{};       // one past its last
  TileTimeline timeline;   // as it stands before `first`
  std::uint64_t sequence_id{};
};

// Segments in rows: the segments of one row are interleaved.
struct Block {
  std::vector<Segment> segments;
  std::vector<std::size_t> row_ends;  // one past each row's last segment

  void clear() {
    segments.clear();
    row_ends.clear();
  }
};

// Cuts the tracks, in physical order, into blocks. Placing a segment's
// first sample needs the timeline of the samples before it on its track:
// the planner walks their raw cycles, a small part of writing them.
class BlockPlanner {
 public:
  BlockPlanner(TraceSource& source, const std::vector<std::size_t>& order) : source_(source), order_(order) {}

  // The next block; false when every track has been handed out.
  bool next(Block& block) {
    block.clear();
    std::size_t samples = 0;
    while (band_begin_ < order_.size() && samples < kBlockSamples &&
           block.segments.size() + kBandTracks <= kBlockTracks) {
      if (band_.empty()) {
        const std::size_t tracks = std::min(kBandTracks, order_.size() - band_begin_);
        band_.assign(tracks, Cursor{});
      }
      // A band's first row holds all its tracks, so that even a track
      // without samples is described; later rows the unfinished ones.
      bool finished = true;
      for (std::size_t k = 0; k < band_.size(); ++k) {
        Cursor& cursor = band_[k];
        const std::size_t position = band_begin_ + k;
        const std::size_t track = order_[position];
        const std::size_t count = source_.sample_count(track);
        if (cursor.described && cursor.next == count) continue;
        const std::size_t end = cursor.next + std::min(kSegmentSamples, count - cursor.next);
        block.segments.push_back(Segment{.position = position,
                                         .first = cursor.next,
                                         .end = end,
                                         .timeline = cursor.timeline,
                                         .sequence_id = next_sequence_++});
        samples += end - cursor.next;
        if (end < count) {
          for (std::size_t index = cursor.next; index < end; ++index) {
            const auto [start, stop] = source_.cycles(track, index);
            (void)cursor.timeline.place(start, stop);
          }
          finished = false;
        }
        cursor.next = end;
        cursor.described = true;
      }
      block.row_ends.push_back(block.segments.size());
      if (finished) {
        band_begin_ += band_.size();
        band_.clear();
      }
    }
    return !block.segments.empty();
  }

  // The sequence id after the last one handed out.
  [[nodiscard]] std::uint64_t next_sequence() const { return next_sequence_; }

 private:
  struct Cursor {
    std::size_t next = 0;  // the track's first sample not yet handed out
    TileTimeline timeline;
    bool described = false;  // its first segment handed out
  };

  TraceSource& source_;
  const std::vector<std::size_t>& order_;
  std::size_t band_begin_ = 0;  // the current band's first position
  std::vector<Cursor> band_;    // its tracks; empty between bands
  // Sequence 1 is left free; the trace facts take the one after the last
  // segment's.
  std::uint64_t next_sequence_ = 2;
};

// Encodes blocks of tracks into packets: each segment's sequence set-up,
// then a TYPE_SLICE_BEGIN and a TYPE_SLICE_END packet per placed sample.
// Packets are gathered in a chunk of at most kCompressedPacketInput bytes,
// which goes out deflated as one compressed packet (or as it stands).
class BlockEncoder {
 public:
  BlockEncoder(TraceSource& source, const std::vector<std::size_t>& order, bool compress)
      : source_(source), order_(order), compress_(compress), clock_hz_(source.clock_hz()) {
    (void)chunk_.room(kCompressedPacketInput);
  }

  // Appends the block's packets to `out` and counts its slices and unplaced
  // samples into `counts`.
  tarn::Result<void> encode(const Block& block, std::string& out, TraceSummary& counts) {
    out_ = &out;
    std::size_t row_begin = 0;
    for (const std::size_t row_end : block.row_ends) {
      const std::span<const Segment> row(block.segments.data() + row_begin, row_end - row_begin);
      row_begin = row_end;
      // Each segment is encoded on its own, in step order, which keeps the
      // source's reads in order; their packets are then interleaved.
      row_.clear();
      unit_ends_.clear();
      segment_units_.clear();
      for (const Segment& segment : row) {
        segment_units_.push_back(unit_ends_.size());
        auto encoded = encode_segment(segment, counts);
        if (!encoded) return encoded;
      }
      segment_units_.push_back(unit_ends_.size());
      interleave_row();
    }
    flush_chunk();
    return {};
  }

 private:
  // A segment's packets into `row_`, in units: its sequence's set-up, then
  // one unit per sample (empty for a sample that could not be placed).
  tarn::Result<void> encode_segment(const Segment& segment, TraceSummary& counts) {
    const std::size_t track = order_[segment.position];
    open_sequence(segment, track);
    unit_ends_.push_back(row_.size());
    TileTimeline timeline = segment.timeline;
    for (std::size_t index = segment.first; index < segment.end; ++index) {
      const TraceSample sample = source_.sample(track, index);
      const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
      if (placed) {
        const auto start = time_at(placed->start);
        const auto end = time_at(placed->end);
        if (!start || !end) return tarn::fail("could not write the trace: a time does not fit 64-bit nanoseconds");
        slice_begin(*start, sample);
        slice_end(*end);
        ++counts.slices;
      } else {
        ++counts.unplaced_samples;
      }
      unit_ends_.push_back(row_.size());
    }
    return {};
  }

  // The row's units into chunks: every segment's set-up, then the units of
  // each step in turn, a segment at a time.
  void interleave_row() {
    const std::size_t segments = segment_units_.size() - 1;
    std::size_t rounds = 0;
    for (std::size_t k = 0; k < segments; ++k) rounds = std::max(rounds, segment_units_[k + 1] - segment_units_[k]);
    const std::string_view bytes = row_.view();
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < segments; ++k) {
        const std::size_t unit = segment_units_[k] + round;
        if (unit >= segment_units_[k + 1]) continue;
        const std::size_t begin = unit == 0 ? 0 : unit_ends_[unit - 1];
        const std::size_t size = unit_ends_[unit] - begin;
        if (size == 0) continue;
        make_room(size);
        chunk_.append(bytes.substr(begin, size));
      }
    }
  }

  // What the encoder keeps of one sequence while its segment is written.
  struct LastName {
    TextKey key;
    std::string text;  // when longer than a key
    std::uint64_t iid{};
  };
  struct Sequence {
    std::uint64_t id{};
    std::uint64_t last_time{};  // the sequence clock's time so far
    std::uint64_t cached_cycle{};
    std::optional<std::uint64_t> cached_time;
    InternTable<11> event_names;
    InternTable<11> annotation_names{kFixedArguments.size() + 1};  // after the fixed argument names
    // The metadata names of the last step of each kind, with their ids on
    // this sequence (an id once given stays valid on it).
    std::array<std::vector<LastName>, kKinds.size()> last_names;
  };

  // The end of one slice is usually the start of the next: its time is
  // worked out once.
  std::optional<std::uint64_t> time_at(std::uint64_t cycle) {
    Sequence& sequence = sequence_;
    if (!sequence.cached_time || cycle != sequence.cached_cycle) {
      sequence.cached_cycle = cycle;
      sequence.cached_time = nanoseconds(cycle, clock_hz_);
    }
    return sequence.cached_time;
  }

  // Room for a packet of `bytes` in the chunk: a full chunk goes out first.
  void make_room(std::size_t bytes) {
    if (!chunk_.empty() && chunk_.size() + bytes > kCompressedPacketInput) flush_chunk();
  }

  // The chunk's packets, deflated into one packet or as they stand.
  void flush_chunk() {
    if (chunk_.empty()) return;
    if (!compress_) {
      out_->append(chunk_.view());
    } else {
      const std::string_view deflated = deflater_.compress(chunk_.view());
      Encoder out(*out_);
      out.varint(trace::kPacket);
      out.varint(bytes_field_size(packet::kCompressedPackets, deflated.size()));
      out.field(packet::kCompressedPackets, deflated);
    }
    chunk_.clear();
  }

  // The packet whose fields are in `packet_`, appended to the row.
  void emit_packet() {
    RawWriter out{row_.room(bytes_field_size(trace::kPacket, packet_.size()))};
    out.field(trace::kPacket, packet_);
    row_.commit(out.at);
  }

  void open_sequence(const Segment& segment, std::size_t track) {
    Sequence& sequence = sequence_;
    sequence.id = segment.sequence_id;
    sequence.last_time = 0;
    sequence.cached_time.reset();
    sequence.event_names.clear();
    sequence.annotation_names.clear();
    for (auto& names : sequence.last_names) names.clear();
    const std::uint64_t sequence_id = sequence.id;

    packet_.clear();
    Encoder packet(packet_);
    packet.field(packet::kSequenceId, sequence_id);
    packet.field(packet::kSequenceFlags, packet::kIncrementalStateCleared);

    // The sequence's events go to its track and count time on its clock
    // unless they say otherwise.
    const std::uint64_t track_uuid = segment.position + 2;
    scratch_.clear();
    Encoder(scratch_).field(defaults::kTrackUuid, track_uuid);
    std::string defaults_body;
    Encoder defaults(defaults_body);
    defaults.field(defaults::kTimestampClockId, clock::kSequenceClock);
    defaults.field(defaults::kTrackEventDefaults, scratch_);
    packet.field(packet::kDefaults, defaults_body);

    // The categories and fixed argument names, ready for every slice.
    interned_.clear();
    for (std::size_t n = 0; n < kKinds.size(); ++n) {
      interned_entry(interned::kEventCategories, n + 1, tarn_package::to_string(kKinds[n]));
    }
    for (std::size_t n = 0; n < kFixedArguments.size(); ++n) {
      interned_entry(interned::kAnnotationNames, n + 1, kFixedArguments[n]);
    }
    packet.field(packet::kInternedData, interned_);

    // A track is described once, by the sequence of its first samples.
    if (segment.first == 0) {
      scratch_.clear();
      Encoder track_body(scratch_);
      track_body.field(descriptor::kUuid, track_uuid);
      track_body.field(descriptor::kParentUuid, kRootTrack);
      name_.assign("tile ");
      tarn::text::append_decimal(name_, source_.physical_tile(track));
      track_body.field(descriptor::kName, name_);
      track_body.field(descriptor::kSiblingOrderRank, segment.position);
      // Two profiles of one tile keep their own tracks.
      track_body.field(descriptor::kSiblingMergeBehavior, descriptor::kMergeNone);
      packet.field(packet::kTrackDescriptor, scratch_);
    }
    emit_packet();

    // The sequence's clock starts where the trace clock is 0; its times are
    // then the nanoseconds since the one before.
    packet_.clear();
    Encoder snapshot_packet(packet_);
    snapshot_packet.field(packet::kSequenceId, sequence_id);
    std::string snapshot;
    Encoder snapshot_body(snapshot);
    scratch_.clear();
    Encoder trace_clock(scratch_);
    trace_clock.field(clock::kClockId, clock::kBoottime);
    trace_clock.field(clock::kTimestamp, 0);
    snapshot_body.field(clock::kClocks, scratch_);
    scratch_.clear();
    Encoder sequence_clock(scratch_);
    sequence_clock.field(clock::kClockId, clock::kSequenceClock);
    sequence_clock.field(clock::kTimestamp, 0);
    sequence_clock.field(clock::kIsIncremental, 1);
    snapshot_body.field(clock::kClocks, scratch_);
    snapshot_packet.field(packet::kClockSnapshot, snapshot);
    emit_packet();
  }

  // One entry (iid, text) of an interned-data list, text made valid UTF-8.
  void interned_entry(std::uint32_t list, std::uint64_t iid, std::string_view text) {
    entry_.clear();
    Encoder entry(entry_);
    entry.field(interned::kIid, iid);
    entry.field(interned::kName, valid_utf8(text, utf8_scratch_));
    Encoder(interned_).field(list, entry_);
  }

  // One debug annotation of the slice being put together in `event_`.
  void number_argument(std::uint64_t name_iid, std::uint32_t value_tag, std::uint64_t value) {
    const std::size_t size = field_size(annotation::kNameIid, name_iid) + field_size(value_tag, value);
    RawWriter out{event_.room(kFieldHeader + size)};
    out.header(event::kDebugAnnotations, size);
    out.field(annotation::kNameIid, name_iid);
    out.field(value_tag, value);
    event_.commit(out.at);
  }

  // An argument whose value is a text: a number when it reads as one,
  // otherwise the text in place (made valid UTF-8). Texts are not interned:
  // deflate turns a recurring text into a reference of two or three bytes
  // anyway, and a table's lookups cost more than that saves.
  void text_argument(std::uint64_t name_iid, std::string_view value) {
    if (const auto number = canonical_integer(value)) {
      if (number->negative) {
        number_argument(name_iid, annotation::kIntValue, ~number->magnitude + 1);
      } else {
        number_argument(name_iid, annotation::kUintValue, number->magnitude);
      }
      return;
    }
    if (!is_valid_utf8(value)) value = valid_utf8(value, utf8_scratch_);
    const std::size_t size =
        field_size(annotation::kNameIid, name_iid) + bytes_field_size(annotation::kStringValue, value.size());
    RawWriter out{event_.room(kFieldHeader + size)};
    out.header(event::kDebugAnnotations, size);
    out.field(annotation::kNameIid, name_iid);
    out.field(annotation::kStringValue, value);
    event_.commit(out.at);
  }

  // Appends a packet of the current sequence at `time` whose track event is
  // `event`; the interned data in `interned_` goes with it.
  void sequence_packet(std::uint64_t time, std::string_view event) {
    const std::uint64_t sequence_id = sequence_.id;
    const std::uint64_t delta = time - sequence_.last_time;
    sequence_.last_time = time;
    std::size_t packet_size = field_size(packet::kSequenceId, sequence_id) +
                              field_size(packet::kSequenceFlags, packet::kNeedsIncrementalState) +
                              field_size(packet::kTimestamp, delta) +
                              bytes_field_size(packet::kTrackEvent, event.size());
    if (!interned_.empty()) packet_size += bytes_field_size(packet::kInternedData, interned_.size());
    RawWriter out{row_.room(bytes_field_size(trace::kPacket, packet_size))};
    out.header(trace::kPacket, packet_size);
    out.field(packet::kSequenceId, sequence_id);
    out.field(packet::kSequenceFlags, packet::kNeedsIncrementalState);
    out.field(packet::kTimestamp, delta);
    if (!interned_.empty()) out.field(packet::kInternedData, interned_);
    out.field(packet::kTrackEvent, event);
    row_.commit(out.at);
  }

  void slice_begin(std::uint64_t time, const TraceSample& sample) {
    interned_.clear();
    event_.clear();
    const auto name = sequence_.event_names.name(sample.name);
    if (name.added) interned_entry(interned::kEventNames, name.iid, sample.name);
    {
      RawWriter out{event_.room(3 * kFieldHeader)};
      out.field(event::kCategoryIids, static_cast<std::uint64_t>(sample.kind) + 1);
      out.field(event::kNameIid, name.iid);
      out.field(event::kType, event::kSliceBegin);
      event_.commit(out.at);
    }
    text_argument(1, sample.kernel);
    const std::array<std::uint64_t, 5> numbers = {sample.local_index, sample.phase, sample.epoch, sample.start_cycle,
                                                  sample.end_cycle};
    for (std::size_t n = 0; n < numbers.size(); ++n) number_argument(n + 2, annotation::kUintValue, numbers[n]);
    // Steps of one kind mostly list the same names in the same order: the
    // names of the last step of this kind are tried first, by their bytes.
    auto& last_names = sequence_.last_names[static_cast<std::size_t>(sample.kind) % kKinds.size()];
    for (std::size_t n = 0; n < sample.metadata.size(); ++n) {
      const auto& entry = sample.metadata[n];
      const TextKey key = text_key(entry.name);
      if (n < last_names.size() && last_names[n].key == key &&
          (key.size <= kWholeKey || same_long_text(last_names[n].text, entry.name))) {
        text_argument(last_names[n].iid, entry.value);
        continue;
      }
      const auto entry_name = sequence_.annotation_names.name(entry.name);
      if (entry_name.added) {
        name_.assign(kMetadataPrefix);
        name_.append(entry.name);
        interned_entry(interned::kAnnotationNames, entry_name.iid, name_);
      }
      if (n >= last_names.size()) last_names.resize(n + 1);
      last_names[n].key = key;
      last_names[n].iid = entry_name.iid;
      if (key.size > kWholeKey) last_names[n].text.assign(entry.name);
      text_argument(entry_name.iid, entry.value);
    }
    sequence_packet(time, event_.view());
  }

  void slice_end(std::uint64_t time) {
    interned_.clear();
    constexpr std::array<std::uint8_t, 2> kEnd = {static_cast<std::uint8_t>(event::kType),
                                                  static_cast<std::uint8_t>(event::kSliceEnd)};
    sequence_packet(time, {reinterpret_cast<const char*>(kEnd.data()), kEnd.size()});
  }

  TraceSource& source_;
  const std::vector<std::size_t>& order_;
  bool compress_;
  std::uint64_t clock_hz_;
  std::string* out_ = nullptr;  // the block's bytes
  ByteBuffer chunk_;            // packets not yet written out
  Deflater deflater_;
  Sequence sequence_;  // the one being written
  // A row's packets, one unit after another, and where each unit and each
  // segment's units end.
  ByteBuffer row_;
  std::vector<std::size_t> unit_ends_;
  std::vector<std::size_t> segment_units_;
  // Message bodies being put together, reused from slice to slice.
  std::string packet_;
  std::string interned_;
  ByteBuffer event_;
  std::string entry_;
  std::string scratch_;
  std::string name_;
  std::string utf8_scratch_;
};

// The root track, parent of every tile's track.
std::string root_descriptor() {
  std::string body;
  Encoder track(body);
  track.field(descriptor::kUuid, kRootTrack);
  track.field(descriptor::kName, "tarn profile");
  track.field(descriptor::kChildOrdering, descriptor::kOrderingExplicit);
  std::string packet_body;
  Encoder(packet_body).field(packet::kTrackDescriptor, body);
  std::string packet;
  Encoder(packet).field(trace::kPacket, packet_body);
  return packet;
}

// What the JSON trace keeps in "otherData", as the arguments of an instant
// event on the root track, on a sequence of its own.
std::string trace_facts(std::uint64_t sequence_id, std::uint64_t clock_hz, const TraceSummary& summary) {
  std::string interned_data;
  const auto entry = [&](std::uint32_t list, std::uint64_t iid, std::string_view text) {
    std::string body;
    Encoder fields(body);
    fields.field(interned::kIid, iid);
    fields.field(interned::kName, text);
    Encoder(interned_data).field(list, body);
  };
  entry(interned::kEventNames, 1, kFactsEvent);
  constexpr std::array<std::string_view, 5> kFacts = {"clock_hz", "time_unit", "tracks", "slices", "unplaced_samples"};
  for (std::size_t n = 0; n < kFacts.size(); ++n) entry(interned::kAnnotationNames, n + 1, kFacts[n]);
  std::string event;
  Encoder body(event);
  body.field(event::kTrackUuid, kRootTrack);
  body.field(event::kNameIid, 1);
  body.field(event::kType, event::kInstant);
  const std::array<std::uint64_t, 5> values = {clock_hz, 0, summary.tracks, summary.slices, summary.unplaced_samples};
  for (std::size_t n = 0; n < kFacts.size(); ++n) {
    std::string fact_body;
    Encoder fact(fact_body);
    fact.field(annotation::kNameIid, n + 1);
    if (kFacts[n] == "time_unit") {
      fact.field(annotation::kStringValue, "ns");
    } else {
      fact.field(annotation::kUintValue, values[n]);
    }
    body.field(event::kDebugAnnotations, fact_body);
  }
  std::string packet_body;
  Encoder packet(packet_body);
  packet.field(packet::kSequenceId, sequence_id);
  packet.field(packet::kSequenceFlags, packet::kIncrementalStateCleared | packet::kNeedsIncrementalState);
  packet.field(packet::kTimestamp, 0);
  packet.field(packet::kInternedData, interned_data);
  packet.field(packet::kTrackEvent, event);
  std::string out;
  Encoder(out).field(trace::kPacket, packet_body);
  return out;
}

void add_counts(TraceSummary& summary, const TraceSummary& counts) {
  summary.slices += counts.slices;
  summary.unplaced_samples += counts.unplaced_samples;
}

// Blocks encoded on `views.size()` threads and written here in order. A
// thread takes the next block only while fewer than kWindow blocks wait to
// be written, so that memory stays at a few blocks whatever the trace.
tarn::Result<void> write_blocks_in_parallel(BlockPlanner& planner, std::vector<std::unique_ptr<TraceSource>>& views,
                                            const std::vector<std::size_t>& order, bool compress, std::ostream& out,
                                            TraceSummary& summary) {
  const std::size_t window = 2 * views.size();
  struct Slot {
    std::string bytes;
    TraceSummary counts;
    std::optional<tarn::Error> error;
    std::exception_ptr thrown;
    bool ready = false;
  };
  std::vector<Slot> slots(window);
  std::vector<std::string> spare;  // written blocks' buffers, already touched
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t claimed = 0;
  std::size_t written = 0;
  bool planned_all = false;
  bool stop = false;

  const auto work = [&](TraceSource& view) {
    std::optional<BlockEncoder> encoder;
    Block block;
    for (;;) {
      std::size_t index = 0;
      std::string bytes;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || planned_all || claimed < written + window; });
        if (stop || planned_all) return;
        bool more = false;
        try {
          more = planner.next(block);
        } catch (...) {
          slots[claimed % window].thrown = std::current_exception();
          slots[claimed % window].ready = true;
          ++claimed;
          planned_all = true;
          changed.notify_all();
          return;
        }
        if (!more) {
          planned_all = true;
          changed.notify_all();
          return;
        }
        index = claimed++;
        if (!spare.empty()) {
          bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      Slot done;
      try {
        if (!encoder) encoder.emplace(view, order, compress);
        bytes.clear();
        auto encoded = encoder->encode(block, bytes, done.counts);
        if (!encoded) done.error = encoded.error();
      } catch (...) {
        done.thrown = std::current_exception();
      }
      done.bytes = std::move(bytes);
      done.ready = true;
      std::lock_guard lock(mutex);
      slots[index % window] = std::move(done);
      changed.notify_all();
    }
  };

  std::exception_ptr thrown;
  std::optional<tarn::Error> error;
  {
    std::vector<std::jthread> threads;
    threads.reserve(views.size());
    for (auto& view : views) threads.emplace_back([&work, &view] { work(*view); });
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[written % window].ready || (planned_all && written == claimed); });
      Slot& slot = slots[written % window];
      if (!slot.ready) break;
      Slot done = std::move(slot);
      slot = Slot{};
      lock.unlock();
      if (done.thrown || done.error) {
        thrown = done.thrown;
        error = std::move(done.error);
      } else {
        out.write(done.bytes.data(), static_cast<std::streamsize>(done.bytes.size()));
        add_counts(summary, done.counts);
      }
      lock.lock();
      if (thrown || error || !out) {
        stop = true;
        changed.notify_all();
        break;
      }
      spare.push_back(std::move(done.bytes));
      ++written;
      changed.notify_all();
    }
  }  // the threads are joined here
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace

tarn::Result<TraceSummary> write_binary_trace(TraceSource& source, std::ostream& out, const TraceOptions& options) {
  const auto order = physical_order(source);
  TraceSummary summary{.tracks = order.size()};
  const std::string head = root_descriptor();
  out.write(head.data(), static_cast<std::streamsize>(head.size()));

  BlockPlanner planner(source, order);
  const std::size_t threads =
      options.threads != 0 ? options.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<TraceSource>> views;
  for (std::size_t n = 0; n < threads && threads > 1; ++n) {
    auto view = source.view();
    if (!view) {
      views.clear();
      break;
    }
    views.push_back(std::move(view));
  }
  if (!views.empty()) {
    const auto written = write_blocks_in_parallel(planner, views, order, options.compress, out, summary);
    if (!written) return std::unexpected(written.error());
  } else {
    BlockEncoder encoder(source, order, options.compress);
    Block block;
    std::string bytes;
    while (out && planner.next(block)) {
      bytes.clear();
      const auto encoded = encoder.encode(block, bytes, summary);
      if (!encoded) return std::unexpected(encoded.error());
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  const std::string facts = trace_facts(planner.next_sequence(), source.clock_hz(), summary);
  out.write(facts.data(), static_cast<std::streamsize>(facts.size()));
  out.flush();
  if (!out) return tarn::fail("could not write the trace: the output stream failed");
  return summary;
}

}  // namespace tarn_report::detail
