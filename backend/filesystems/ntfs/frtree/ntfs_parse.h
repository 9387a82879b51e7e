#pragma once
// Walking MFT file records and decoding runlists, shared by every reader of file records in
// the rebuilder (the MFT record recogniser of the sector scan, the file-record reader, the
// record dump). Everything reads through bounds-checked views: a read past the end throws
// std::out_of_range, which callers that must survive damaged records catch. Malformed
// structures are reported as false; nothing here writes to a record.
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "backend/codecs/ntfs_record.h"

namespace ntfs {

struct RecordHeaderInfo {
  bool inUse = false;
  uint64_t baseRecord = 0;  // 48 bits
  uint64_t usedSize = 0;
  uint64_t attributesOffset = 0;
};

// The state of an attribute walk. The caller sets offset to the first attribute and
// advances it by length after each step.
struct AttributeCursor {
  uint32_t offset = 0;
  uint32_t type = 0;  // 0xFFFFFFFF at the end marker
  uint32_t length = 0;
  uint8_t nameLength = 0;
  uint16_t nameOffset = 0;
  bool resident = true;
  uint32_t headerSize = 0;  // where the attribute's own data begins
  uint64_t startVcn = 0;    // non-resident only
};

struct ResidentValue {
  uint32_t length = 0;
  uint16_t offset = 0;
};

struct RunlistLocation {
  uint16_t offset = 0;
  uint32_t length = 0;
  uint64_t realSize = 0;
};

struct RunlistElement {
  uint8_t size = 0;          // bytes of the element
  uint8_t offsetSize = 0;    // 0 for a sparse element
  int64_t clusterOffset = 0;  // relative to the previous element's cluster
  uint64_t length = 0;        // clusters
};

constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;

// The magic check with "FILE", the allocated size against the update-sequence count, used
// size and attributes offset; fills info.
bool checkHeader(NtfsRecordParser& parser, RecordHeaderInfo& info);
// One step of the attribute walk over the record view; false for a malformed attribute,
// true at the end marker (type 0xFFFFFFFF) and for a well-formed attribute.
bool nextAttribute(ByteView record, AttributeCursor& cursor);
bool residentValue(ByteView record, const AttributeCursor& cursor, ResidentValue& value);
bool runlistLocation(ByteView record, const AttributeCursor& cursor, RunlistLocation& location);
// The record number stored in the header when the update-sequence offset is 48, else -1.
int64_t ownRecordNumber(ByteView record);
inline uint64_t fileReferenceRecord(uint64_t reference) { return reference & 0xFFFFFFFFFFFFULL; }

bool decodeRunlistElement(const uint8_t* bytes, uint64_t available, RunlistElement& element);

} // namespace ntfs

// One run of a file's data: the first cluster, the clusters it covers in the file, and the
// clusters it stores on disk. A compressed unit is a chain of runs covering 0 clusters
// ending in one run that covers 16 and stores fewer; a sparse run stores nothing. A lost run
// stores nothing either, but its clusters are not zeros: the record that placed them could not
// be read, so where they lie is unknown (firstCluster is kLostCluster).
constexpr uint64_t kLostCluster = UINT64_MAX;
struct Run {
  uint64_t firstCluster = 0;
  uint64_t clusters = 0;
  uint64_t stored = 0;
  bool operator==(const Run&) const = default;
  bool lost() const { return stored == 0 && firstCluster == kLostCluster; }
};

// Turns runlists (of one or more attribute extents) into runs.
class RunlistBuilder {
public:
  // Parses one runlist; the current cluster starts at 0. False for a malformed runlist or
  // one that ends without its 0 header byte.
  bool parse(const uint8_t* bytes, uint64_t length);
  // Adds the pending element, if any.
  bool flush();
  bool addElement(const ntfs::RunlistElement& element, uint64_t firstCluster);
  // Adds clusters whose runs were held by a record that could not be read (a lost run),
  // after the pending element; false when that element cannot be added or the count overflows.
  bool addLost(uint64_t clusters);
  // Whether the attribute is compressed (the default). Only then does a sparse element
  // that starts inside a 16-cluster unit close a compressed unit; in a plain sparse file
  // it is a hole like any other.
  void setCompressed(bool compressed) { compressed_ = compressed; }
  uint64_t clustersCovered() const { return covered_ + (hasPending_ ? pending_.length : 0); }
  const std::vector<Run>& runs() const { return runs_; }

private:
  std::vector<Run> runs_;
  uint64_t covered_ = 0;
  int64_t current_ = 0;
  ntfs::RunlistElement pending_;
  uint64_t pendingFirst_ = 0;
  bool hasPending_ = false;
  uint64_t previousLength_ = 0;
  bool compressed_ = true;
};

namespace ntfs {
std::string utf16ToUtf8(const uint8_t* chars, uint32_t count);
// Seconds since 1970, or -1 (as an unsigned 32-bit value) before 1970 or past 2106.
uint32_t ntfsTimeToUnix(uint64_t time);
bool bytesEqual(ByteView view, const void* bytes, uint32_t length);
} // namespace ntfs
