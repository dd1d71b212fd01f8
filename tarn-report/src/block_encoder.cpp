#include "block_encoder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "byte_buffer.hpp"
#include "deflater.hpp"
#include "integer_value.hpp"
#include "intern_table.hpp"
#include "perfetto_fields.hpp"
#include "protobuf_writer.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/timeline.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {
namespace {

using namespace perfetto;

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

}  // namespace

class BlockEncoder::Writer {
 public:
  Writer(TraceSource& source, const std::vector<std::size_t>& order, bool compress)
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
        if (!start || !end) {
          return tarn::fail(tarn::ErrorKind::OutOfRange,
                            "could not write the trace: a time does not fit 64-bit nanoseconds");
        }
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
  // otherwise the text in place.
  void text_argument(std::uint64_t name_iid, std::string_view value) {
    if (const auto number = canonical_integer(value)) {
      integer_argument(name_iid, *number);
    } else {
      string_argument(name_iid, value);
    }
  }

  // A metadata value: a number when its text is one (integer_value), taken
  // from the card's number where it has one; otherwise its text in place.
  void value_argument(std::uint64_t name_iid, const tarn_runtime::CardValue& value) {
    if (const auto number = integer_value(value)) {
      integer_argument(name_iid, *number);
    } else if (value.form() == tarn_runtime::CardValueForm::Text) {
      string_argument(name_iid, value.text());
    } else {
      value_text_.clear();
      value.append_to(value_text_);
      string_argument(name_iid, value_text_);
    }
  }

  void integer_argument(std::uint64_t name_iid, const Integer& number) {
    if (number.negative) {
      number_argument(name_iid, annotation::kIntValue, ~number.magnitude + 1);
    } else {
      number_argument(name_iid, annotation::kUintValue, number.magnitude);
    }
  }

  // A text in place, made valid UTF-8. Texts are not interned: deflate
  // turns a recurring text into a reference of two or three bytes anyway,
  // and a table's lookups cost more than that saves.
  void string_argument(std::uint64_t name_iid, std::string_view value) {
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
        value_argument(last_names[n].iid, entry.value);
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
      value_argument(entry_name.iid, entry.value);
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
  std::string value_text_;  // a card value's text, written out
};

BlockEncoder::BlockEncoder(TraceSource& source, const std::vector<std::size_t>& order, bool compress)
    : writer_(std::make_unique<Writer>(source, order, compress)) {}

BlockEncoder::~BlockEncoder() = default;

tarn::Result<void> BlockEncoder::encode(const Block& block, std::string& out, TraceSummary& counts) {
  return writer_->encode(block, out, counts);
}

}  // namespace tarn_report::detail
