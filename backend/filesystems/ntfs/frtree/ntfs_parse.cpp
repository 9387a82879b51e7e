/*
 * Decodes MFT file records and turns their runlists into runs of clusters. A caller checks a
 * record's header, steps a cursor through the attributes, and uses that cursor to locate a
 * resident value or a runlist. RunlistBuilder holds each decoded element back as pending so that a
 * neighbour can merge into it, then adds it as a run, folding data and sparse elements into
 * compressed units. Several runlists can go through one builder in file order, with flush after
 * the last, since a trailing sparse element stays pending.
 */
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/byte_order.h"
#include "common/text_encoding.h"

namespace ntfs {

bool checkHeader(NtfsRecordParser& parser, RecordHeaderInfo& info) {
  if (!parser.checkMagic(kFileMagic)) return false;
  const MutableByteView& r = parser.record();
  const uint64_t count = parser.sectorCount();
  const uint64_t allocated = r.getLE32(record::kBytesAllocated);
  if (count == UINT64_MAX || count == 0 || allocated != count * record::kStride) return false;
  const uint64_t used = r.getLE32(record::kBytesInUse);
  const uint64_t attributes = r.getLE16(record::kFirstAttributeOffset);
  // Both bounds are checked before info is filled, so a refused record leaves info as it was.
  if (used > allocated || attributes >= used) return false;
  info.inUse = (r.getLE16(record::kFlags) & 1) != 0;
  info.baseRecord = fileReferenceRecord(r.getLE64(record::kBaseRecord));
  info.usedSize = used;
  info.attributesOffset = attributes;
  return true;
}

// At the end marker only type is updated and length keeps its earlier value, so a caller must test
// type before advancing.
bool nextAttribute(ByteView r, AttributeCursor& c) {
  const uint32_t at = c.offset;
  c.type = r.getLE32(at);
  if (c.type == kAttrEnd) return true;
  c.headerSize = 24;
  r.checkRange(at, 24);
  c.length = r.getLE32(at + 4);
  if (static_cast<uint64_t>(at) + c.length > r.size()) return false;
  const uint8_t flag = r.getU8(at + 8);
  if (flag == 0) {
    c.resident = true;
  } else if (flag == 1) {
    c.resident = false;
    c.startVcn = r.getLE64(at + 16);
    c.headerSize = 64;
    if (c.length < 64) return false;
    // A nonzero compression unit means the header carries one more 8-byte size, so it ends at 72
    // instead of 64.
    if (r.getU8(at + 34) != 0) c.headerSize = 72;
  } else {
    return false;
  }
  c.nameLength = r.getU8(at + 9);
  c.nameOffset = r.getLE16(at + 10);
  if (c.nameLength != 0) {
    if (c.nameOffset < c.headerSize) return false;
    c.headerSize = c.nameOffset + 2u * c.nameLength;
  }
  // This also refuses a length of 0, so a walk that advances by length moves forward at every
  // step.
  return c.length >= c.headerSize;
}

bool residentValue(ByteView r, const AttributeCursor& c, ResidentValue& v) {
  v.length = r.getLE32(c.offset + 16);
  v.offset = r.getLE16(c.offset + 20);
  // An empty value passes with its offset unchecked, so that offset must not be relied on.
  if (v.length == 0) return true;
  return v.offset >= c.headerSize && static_cast<uint64_t>(v.offset) + v.length <= c.length;
}

// Needs a non-resident cursor that nextAttribute accepted. The length reaches to the end of the
// attribute and may take in padding, which parse ignores by stopping at the 0 header byte.
bool runlistLocation(ByteView r, const AttributeCursor& c, RunlistLocation& l) {
  l.offset = r.getLE16(c.offset + 32);
  l.realSize = r.getLE64(c.offset + 48);
  if (l.offset < c.headerSize || l.offset >= c.length) return false;
  l.length = c.length - l.offset;
  return true;
}

int64_t ownRecordNumber(ByteView r) {
  if (r.getLE16(record::kUpdateSequenceOffset) != 48) return -1;
  return r.getLE32(record::kRecordNumber);
}

// The low half of the header byte counts the length bytes, the high half the offset bytes, both
// little-endian. 21 18 34 56 (hex) gives size 4, length 24 and offset 0x5634. A 0 header byte is
// refused here as a length of 0, so parse tests for it first.
bool decodeRunlistElement(const uint8_t* b, uint64_t available, RunlistElement& e) {
  if (available == 0) return false;
  const uint8_t h = b[0];
  const uint8_t n = h & 0x0F, m = h >> 4;
  if (m > 8 || n > 8) return false;
  const uint8_t size = static_cast<uint8_t>(1 + n + m);
  if (size > available) return false;
  uint64_t length = 0;
  for (int i = n - 1; i >= 0; --i) length = (length << 8) | b[1 + i];
  if (length == 0) return false;
  int64_t offset = 0;
  if (m != 0) {
    uint64_t raw = 0;
    for (int i = m - 1; i >= 0; --i) raw = (raw << 8) | b[1 + n + i];
    // Moves the top offset byte to the top of the word so that the shift back copies its sign: the
    // single byte F0 becomes -16.
    const int shift = 64 - 8 * m;
    offset = shift == 0 ? static_cast<int64_t>(raw)
                        : static_cast<int64_t>(raw << shift) >> shift;  // sign-extend
  }
  e.size = size;
  e.offsetSize = m;
  e.clusterOffset = offset;
  e.length = length;
  return true;
}

std::string utf16ToUtf8(const uint8_t* chars, uint32_t count) {
  // One string, returned in place on every path.
  std::string out;
  if (count == 0) return out;
  // Most names are ASCII, which UTF-8 keeps byte for byte: those skip the general decoder.
  // Four characters are checked at once (a high byte, or a low byte past 0x7F, sends the
  // name to the decoder); every MFT record and index entry of a volume passes here.
  constexpr uint64_t kNotAscii = 0xFF80FF80FF80FF80ULL;
  out.resize(count);
  char* ascii = out.data();
  uint32_t i = 0;
#if defined(__SSE2__)
  // Eight at a time where the machine narrows them in one step.
  const __m128i notAsciiLanes = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; count - i >= 8; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 2 * i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, notAsciiLanes), _mm_setzero_si128())) != 0xFFFF)
      break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ascii + i), _mm_packus_epi16(v, v));
  }
#endif
  for (; count - i >= 4; i += 4) {
    const uint64_t w = read_le64(chars + 2 * i);
    if ((w & kNotAscii) != 0) break;
    ascii[i] = static_cast<char>(w);
    ascii[i + 1] = static_cast<char>(w >> 16);
    ascii[i + 2] = static_cast<char>(w >> 32);
    ascii[i + 3] = static_cast<char>(w >> 48);
  }
  // Takes the last few characters and any block the loops above stopped at. On the first character
  // that is not ASCII the whole name is decoded again from its start, replacing what was copied.
  for (; i < count; ++i) {
    if (chars[2 * i + 1] != 0 || chars[2 * i] >= 0x80) {
      out = decodeToUtf8(chars, kTextEncodingUtf16LE, static_cast<ptrdiff_t>(count) * 2);
      return out;
    }
    ascii[i] = static_cast<char>(chars[2 * i]);
  }
  return out;
}

uint32_t ntfsTimeToUnix(uint64_t time) {
  // This bound lies 25200 seconds before 1970; times between the two come out negative below and
  // are refused there.
  if (time < 116444484000000000ULL) return UINT32_MAX;
  const int64_t seconds = static_cast<int64_t>(time / 10000000) - 11644473600LL;
  if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(seconds);
}

bool bytesEqual(ByteView view, const void* bytes, uint32_t length) {
  return view.size() == length && (length == 0 || std::memcmp(view.data(), bytes, length) == 0);
}

} // namespace ntfs

bool RunlistBuilder::parse(const uint8_t* bytes, uint64_t length) {
  // Offsets restart in each runlist, but the pending element and the clusters covered carry over
  // from the one before.
  current_ = 0;
  uint64_t at = 0;
  while (at < length) {
    if (bytes[at] == 0) {
      // A data element is added now because the next runlist's first offset counts from 0 and
      // could match previousLength_ by chance. A sparse one waits, as the next runlist may
      // continue it.
      if (hasPending_ && pending_.offsetSize != 0) {
        hasPending_ = false;
        if (!addElement(pending_, pendingFirst_)) return false;
      }
      return true;
    }
    ntfs::RunlistElement e;
    if (!ntfs::decodeRunlistElement(bytes + at, length - at, e)) return false;
    uint64_t first = 0;
    if (e.offsetSize != 0) {
      // Added as unsigned so that damaged offsets wrap instead of overflowing a signed value.
      current_ = static_cast<int64_t>(static_cast<uint64_t>(current_) + static_cast<uint64_t>(e.clusterOffset));
      first = static_cast<uint64_t>(current_);
    }
    if (hasPending_) {
      const bool bothSparse = pending_.offsetSize == 0 && e.offsetSize == 0;
      // Offsets count from the start of the previous element, so the test uses that element's
      // length, not the merged one. Lengths 10 and 5 at cluster 100 merge to 15, and the next
      // element joins if its offset is 5.
      const bool contiguous = pending_.offsetSize != 0 && e.offsetSize != 0 &&
                              static_cast<uint64_t>(e.clusterOffset) == previousLength_;
      if (bothSparse || contiguous) {
        pending_.length += e.length;
      } else {
        hasPending_ = false;
        if (!addElement(pending_, pendingFirst_)) return false;
        pending_ = e;
        pendingFirst_ = first;
        hasPending_ = true;
      }
    } else {
      pending_ = e;
      pendingFirst_ = first;
      hasPending_ = true;
    }
    previousLength_ = e.length;
    at += e.size;
  }
  return false;
}

bool RunlistBuilder::flush() {
  if (!hasPending_) return true;
  hasPending_ = false;
  return addElement(pending_, pendingFirst_);
}

bool RunlistBuilder::addLost(uint64_t clusters) {
  if (!flush()) return false;
  if (clusters == 0) return true;
  if (clusters > UINT64_MAX - covered_) return false;
  runs_.push_back({kLostCluster, clusters, 0});
  covered_ += clusters;
  return true;
}

bool RunlistBuilder::addElement(const ntfs::RunlistElement& e, uint64_t firstCluster) {
  if (e.offsetSize != 0) {
    runs_.push_back({firstCluster, e.length, e.length});
  } else {
    // Clusters already covered in the current 16-cluster unit.
    const uint64_t d = compressed_ ? covered_ % 16 : 0;
    if (d == 0) {
      runs_.push_back({0, e.length, 0});
    } else {
      // The sparse element closes a compressed unit whose data are the last d clusters.
      if (e.length < 16 - d) return false;
      uint64_t needed = d;
      size_t i = runs_.size();
      // Walks back over the runs that hold the unit's d clusters, setting each to cover 0. A
      // sparse, lost or already folded run among them is refused; runs changed by then stay
      // changed.
      for (;;) {
        if (i == 0) return false;
        --i;
        Run& r = runs_[i];
        if (r.clusters != r.stored || r.stored == 0) return false;
        r.clusters = 0;
        if (r.stored >= needed) break;
        needed -= r.stored;
      }
      Run& stop = runs_[i];
      // The run began before this unit, so it is split. With 21 clusters at 100 and then 27
      // sparse, d is 5: {100, 16, 16} stays in front, {116, 16, 5} becomes the unit, and the 16
      // sparse clusters left over form a hole.
      if (stop.stored > needed) {
        const uint64_t front = stop.stored - needed;
        const Run back{stop.firstCluster + front, 0, needed};
        stop.clusters = front;
        stop.stored = front;
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, back);
      }
      runs_.back().clusters = 16;
      if (e.length > 16 - d) runs_.push_back({0, e.length - (16 - d), 0});
    }
  }
  covered_ += e.length;
  return true;
}
