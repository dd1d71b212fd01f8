// The field tags of the binary trace's messages: the subset of Perfetto's
// trace format that it writes (proto/perfetto_trace_subset.proto declares
// the same fields), with the published field numbers, and the enum values
// it uses.
#pragma once

#include <cstdint>

namespace tarn_report::detail::perfetto {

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

}  // namespace tarn_report::detail::perfetto
