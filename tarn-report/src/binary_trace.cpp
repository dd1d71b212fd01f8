// The binary trace: Perfetto's protobuf trace format, a stream of
// TracePacket messages, each one field 1 of the top-level Trace message.
//
// Layout, all as that format defines it:
//   - a root track "tarn profile" (uuid 1) whose children are ordered
//     explicitly;
//   - per tile track, in physical order: a packet sequence of its own
//     (trusted_packet_sequence_id = track + 2), opened by a packet that
//     clears the sequence's incremental state, carries the TrackDescriptor
//     (uuid = track + 2, rank = track, never merged with a namesake) and sets
//     the sequence's default track, then one TYPE_SLICE_BEGIN and one
//     TYPE_SLICE_END TrackEvent per placed sample, which need that state;
//   - event names, categories, argument names and kernel names interned per
//     sequence, so that memory stays bounded by one tile's names;
//   - metadata values written in place (most are unique to their step);
//   - timestamps in nanoseconds of the default clock.
// Messages are encoded field by field with libprotobuf's wire-format
// primitives straight into the output buffer.
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
constexpr std::uint32_t kTimestamp = varint_tag(8);
constexpr std::uint32_t kSequenceId = varint_tag(10);
constexpr std::uint32_t kTrackEvent = bytes_tag(11);
constexpr std::uint32_t kInternedData = bytes_tag(12);
constexpr std::uint32_t kSequenceFlags = varint_tag(13);
constexpr std::uint32_t kDefaults = bytes_tag(59);
constexpr std::uint32_t kTrackDescriptor = bytes_tag(60);
constexpr std::uint64_t kIncrementalStateCleared = 1;
constexpr std::uint64_t kNeedsIncrementalState = 2;
}  // namespace packet
namespace defaults {
constexpr std::uint32_t kTrackEventDefaults = bytes_tag(11);
constexpr std::uint32_t kTrackUuid = varint_tag(11);
}  // namespace defaults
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
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
}  // namespace event
namespace annotation {
constexpr std::uint32_t kNameIid = varint_tag(1);
constexpr std::uint32_t kUintValue = varint_tag(3);
constexpr std::uint32_t kStringValue = bytes_tag(6);
constexpr std::uint32_t kStringValueIid = varint_tag(17);
}  // namespace annotation
namespace interned {
constexpr std::uint32_t kEventCategories = bytes_tag(1);
constexpr std::uint32_t kEventNames = bytes_tag(2);
constexpr std::uint32_t kAnnotationNames = bytes_tag(3);
constexpr std::uint32_t kAnnotationStringValues = bytes_tag(29);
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

// Protobuf bytes written at a pointer into room reserved beforehand, for
// the messages whose sizes are worked out first.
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
    at = CodedOutputStream::WriteRawToArray(bytes.data(), static_cast<int>(bytes.size()), at);
  }
  // The tag and length of a message whose body follows.
  void header(std::uint32_t tag, std::size_t size) {
    varint(tag);
    varint(size);
  }
};

std::size_t varint_size(std::uint64_t value) { return CodedOutputStream::VarintSize64(value); }
// Size of a field with its tag, of a varint or of `size` bytes.
std::size_t field_size(std::uint32_t tag, std::uint64_t value) { return varint_size(tag) + varint_size(value); }
std::size_t bytes_field_size(std::uint32_t tag, std::size_t size) {
  return varint_size(tag) + varint_size(size) + size;
}

// Interning ids of one sequence's strings. A small cache in front of the
// map catches the names that come round again step after step without
// hashing them in full.
class Interner {
 public:
  struct Id {
    std::uint64_t iid{};
    bool added{};  // new: the packet must carry its entry
  };

  explicit Interner(std::uint64_t first_iid = 1) : first_(first_iid), next_(first_iid) {}

  Id intern(std::string_view text) {
    auto& slot = cache_[slot_of(text)];
    if (slot.iid != 0 && slot.text == text) return {slot.iid, false};
    Id id{next_, false};
    if (const auto found = ids_.find(text); found != ids_.end()) {
      id.iid = found->second;
    } else {
      ids_.emplace(std::string(text), next_++);
      id.added = true;
    }
    slot.text.assign(text);
    slot.iid = id.iid;
    return id;
  }
  void clear() {
    ids_.clear();
    for (auto& slot : cache_) slot.iid = 0;
    next_ = first_;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct Slot {
    std::string text;
    std::uint64_t iid{};
  };
  static std::size_t slot_of(std::string_view text) noexcept {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (!text.empty())
      std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), 8));  // an empty view may be null
    if (text.size() > 8) std::memcpy(&tail, text.data() + text.size() - 8, 8);
    const std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ text.size()) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(mixed >> 56);
  }

  std::uint64_t first_;
  std::uint64_t next_;
  std::array<Slot, 256> cache_{};
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> ids_;
};

class BinaryTraceWriter {
 public:
  BinaryTraceWriter(TraceSource& source, std::ostream& out)
      : source_(source), clock_hz_(source.clock_hz()), buffer_(out), annotation_names_(kFixedArguments.size() + 1) {}

  tarn::Result<TraceSummary> write() {
    const auto order = physical_order(source_);
    TraceSummary summary{.tracks = order.size()};
    root_descriptor();
    for (std::size_t track = 0; track < order.size(); ++track) {
      open_track(track, source_.physical_tile(order[track]));
      const std::size_t samples = source_.sample_count(order[track]);
      TileTimeline timeline;
      for (std::size_t index = 0; index < samples; ++index) {
        const TraceSample sample = source_.sample(order[track], index);
        const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
        if (!placed) {
          ++summary.unplaced_samples;
          continue;
        }
        const auto start = time_at(placed->start);
        const auto end = time_at(placed->end);
        if (!start || !end) return tarn::fail("could not write the trace: a time does not fit 64-bit nanoseconds");
        slice_begin(*start, sample);
        slice_end(*end);
        ++summary.slices;
        buffer_.maybe_flush();
      }
    }
    if (!buffer_.finish()) return tarn::fail("could not write the trace: the output stream failed");
    return summary;
  }

 private:
  // The end of one slice is usually the start of the next: its time is
  // worked out once.
  std::optional<std::uint64_t> time_at(std::uint64_t cycle) {
    if (!last_time_ || cycle != last_cycle_) {
      last_cycle_ = cycle;
      last_time_ = nanoseconds(cycle, clock_hz_);
    }
    return last_time_;
  }

  // Appends `body` as one packet of the Trace.
  void emit_packet() {
    Encoder out(buffer_.text);
    out.field(trace::kPacket, packet_);
  }

  void root_descriptor() {
    std::string& body = scratch_;
    body.clear();
    Encoder track(body);
    track.field(descriptor::kUuid, kRootTrack);
    track.field(descriptor::kName, "tarn profile");
    track.field(descriptor::kChildOrdering, descriptor::kOrderingExplicit);
    packet_.clear();
    Encoder(packet_).field(packet::kTrackDescriptor, body);
    emit_packet();
  }

  void open_track(std::size_t track, std::uint32_t physical_tile) {
    sequence_id_ = track + 2;
    event_names_.clear();
    annotation_names_.clear();
    kernels_.clear();
    last_time_.reset();

    packet_.clear();
    Encoder packet(packet_);
    packet.field(packet::kSequenceId, sequence_id_);
    packet.field(packet::kSequenceFlags, packet::kIncrementalStateCleared);

    // The sequence's events go to this track unless they say otherwise.
    scratch_.clear();
    Encoder(scratch_).field(defaults::kTrackUuid, sequence_id_);
    std::string defaults_body;
    Encoder(defaults_body).field(defaults::kTrackEventDefaults, scratch_);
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

    scratch_.clear();
    Encoder track_body(scratch_);
    track_body.field(descriptor::kUuid, sequence_id_);
    track_body.field(descriptor::kParentUuid, kRootTrack);
    name_.assign("tile ");
    tarn::text::append_decimal(name_, physical_tile);
    track_body.field(descriptor::kName, name_);
    track_body.field(descriptor::kSiblingOrderRank, track);
    // Two profiles of one tile keep their own tracks.
    track_body.field(descriptor::kSiblingMergeBehavior, descriptor::kMergeNone);
    packet.field(packet::kTrackDescriptor, scratch_);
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

  // A slice's BEGIN packet: sizes first (the annotations' in `sizes_`), then
  // the bytes, straight into the output buffer.
  void slice_begin(std::uint64_t time, const TraceSample& sample) {
    interned_.clear();
    const auto name = event_names_.intern(sample.name);
    if (name.added) interned_entry(interned::kEventNames, name.iid, sample.name);
    const auto kernel = kernels_.intern(sample.kernel);
    if (kernel.added) interned_entry(interned::kAnnotationStringValues, kernel.iid, sample.kernel);
    values_.clear();
    names_.clear();
    for (const auto& entry : sample.metadata) {
      const auto entry_name = annotation_names_.intern(entry.name);
      if (entry_name.added) {
        name_.assign(kMetadataPrefix);
        name_.append(entry.name);
        interned_entry(interned::kAnnotationNames, entry_name.iid, name_);
      }
      names_.push_back(entry_name.iid);
      // Invalid UTF-8 is replaced in a string of its own, which stays put
      // until the packet is written.
      std::string_view value = entry.value;
      if (!is_valid_utf8(value)) value = valid_utf8(value, replaced_.emplace_back());
      values_.push_back(value);
    }

    const std::array<std::uint64_t, 5> numbers = {sample.local_index, sample.phase, sample.epoch, sample.start_cycle,
                                                  sample.end_cycle};
    std::size_t event_size = field_size(event::kCategoryIids, static_cast<std::uint64_t>(sample.kind) + 1) +
                             field_size(event::kNameIid, name.iid) + field_size(event::kType, event::kSliceBegin);
    const std::size_t kernel_size =
        field_size(annotation::kNameIid, 1) + field_size(annotation::kStringValueIid, kernel.iid);
    event_size += bytes_field_size(event::kDebugAnnotations, kernel_size);
    sizes_.clear();
    for (std::size_t n = 0; n < numbers.size(); ++n) {
      sizes_.push_back(field_size(annotation::kNameIid, n + 2) + field_size(annotation::kUintValue, numbers[n]));
      event_size += bytes_field_size(event::kDebugAnnotations, sizes_.back());
    }
    for (std::size_t n = 0; n < values_.size(); ++n) {
      sizes_.push_back(field_size(annotation::kNameIid, names_[n]) +
                       bytes_field_size(annotation::kStringValue, values_[n].size()));
      event_size += bytes_field_size(event::kDebugAnnotations, sizes_.back());
    }
    std::size_t packet_size = field_size(packet::kTimestamp, time) + field_size(packet::kSequenceId, sequence_id_) +
                              field_size(packet::kSequenceFlags, packet::kNeedsIncrementalState) +
                              bytes_field_size(packet::kTrackEvent, event_size);
    if (!interned_.empty()) packet_size += bytes_field_size(packet::kInternedData, interned_.size());

    auto& text = buffer_.text;
    const std::size_t first = text.size();
    text.resize(first + bytes_field_size(trace::kPacket, packet_size));
    RawWriter out{reinterpret_cast<std::uint8_t*>(text.data() + first)};
    out.header(trace::kPacket, packet_size);
    out.field(packet::kTimestamp, time);
    out.field(packet::kSequenceId, sequence_id_);
    out.field(packet::kSequenceFlags, packet::kNeedsIncrementalState);
    if (!interned_.empty()) out.field(packet::kInternedData, interned_);
    out.header(packet::kTrackEvent, event_size);
    out.field(event::kCategoryIids, static_cast<std::uint64_t>(sample.kind) + 1);
    out.field(event::kNameIid, name.iid);
    out.field(event::kType, event::kSliceBegin);
    out.header(event::kDebugAnnotations, kernel_size);
    out.field(annotation::kNameIid, 1);
    out.field(annotation::kStringValueIid, kernel.iid);
    for (std::size_t n = 0; n < numbers.size(); ++n) {
      out.header(event::kDebugAnnotations, sizes_[n]);
      out.field(annotation::kNameIid, n + 2);
      out.field(annotation::kUintValue, numbers[n]);
    }
    for (std::size_t n = 0; n < values_.size(); ++n) {
      out.header(event::kDebugAnnotations, sizes_[numbers.size() + n]);
      out.field(annotation::kNameIid, names_[n]);
      out.field(annotation::kStringValue, values_[n]);
    }
    replaced_.clear();
  }

  void slice_end(std::uint64_t time) {
    const std::size_t event_size = field_size(event::kType, event::kSliceEnd);
    const std::size_t packet_size = field_size(packet::kTimestamp, time) +
                                    field_size(packet::kSequenceId, sequence_id_) +
                                    field_size(packet::kSequenceFlags, packet::kNeedsIncrementalState) +
                                    bytes_field_size(packet::kTrackEvent, event_size);
    auto& text = buffer_.text;
    const std::size_t first = text.size();
    text.resize(first + bytes_field_size(trace::kPacket, packet_size));
    RawWriter out{reinterpret_cast<std::uint8_t*>(text.data() + first)};
    out.header(trace::kPacket, packet_size);
    out.field(packet::kTimestamp, time);
    out.field(packet::kSequenceId, sequence_id_);
    out.field(packet::kSequenceFlags, packet::kNeedsIncrementalState);
    out.header(packet::kTrackEvent, event_size);
    out.field(event::kType, event::kSliceEnd);
  }

  TraceSource& source_;
  std::uint64_t clock_hz_;
  OutBuffer buffer_;
  std::uint64_t sequence_id_{};
  std::uint64_t last_cycle_{};
  std::optional<std::uint64_t> last_time_;
  Interner event_names_;
  Interner annotation_names_;  // after the fixed argument names
  Interner kernels_;
  // Message bodies being put together, reused from slice to slice.
  std::string packet_;
  std::string interned_;
  std::vector<std::size_t> sizes_;
  std::vector<std::uint64_t> names_;
  std::vector<std::string_view> values_;
  std::deque<std::string> replaced_;
  std::string entry_;
  std::string scratch_;
  std::string name_;
  std::string utf8_scratch_;
};

}  // namespace

tarn::Result<TraceSummary> write_binary_trace(TraceSource& source, std::ostream& out) {
  return BinaryTraceWriter(source, out).write();
}

}  // namespace tarn_report::detail
