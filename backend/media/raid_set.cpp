#include "backend/media/raid_set.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/media/media.h"
#include "common/log_file.h"
#include "common/status.h"

VirtualFileRaidSet::~VirtualFileRaidSet() = default;

namespace {

// A member whose device is the name of a set (a set of sets) opens that set through the file
// layer from inside this set's open. A set that names itself, directly or through another
// set, would recurse without end; a nesting this deep can only be such a cycle.
constexpr int kMaxOpenNesting = 8;
thread_local int tOpenNesting = 0;

class NestingGuard {
public:
  NestingGuard() { ++tOpenNesting; }
  ~NestingGuard() { --tOpenNesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool tooDeep() const { return tOpenNesting > kMaxOpenNesting; }
};

// The member records of an opened set live in the set's own record, in member-index order.
static_assert(sizeof(FileRecord::vf_scratch) / sizeof(void*) >= kRaidMaxMembers);

FileRecord*& memberRecord(FileRecord* record, int32_t index) {
  return reinterpret_cast<FileRecord*&>(record->vf_scratch[index]);
}

RaidSet* setOf(const FileRecord* record) {
  auto* file = record ? dynamic_cast<VirtualFileRaidSet*>(record->vf.get()) : nullptr;
  return file ? file->set.get() : nullptr;
}

// The member count of a record that may have been filled in by hand.
int32_t memberCount(const RaidSet* set) {
  return std::clamp<int32_t>(set->member_count, 0, kRaidMaxMembers);
}

// Copies text into a fixed field of `size` bytes, NUL-terminated, cut at a character
// boundary so a long UTF-8 name stays valid text.
void copyText(char* field, size_t size, const char* text) {
  size_t length = text ? std::strlen(text) : 0;
  if (length >= size) {
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  if (length) std::memcpy(field, text, length);
  field[length] = '\0';
}

// A fixed text field as a string, never reading past the field.
std::string fieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void freeMembers(FileRecord* record) {
  for (int32_t i = 0; i < kRaidMaxMembers; ++i) {
    FileRecord*& member = memberRecord(record, i);
    if (member) file_free(&member);
    member = nullptr;
  }
}

// Reads length bytes of a member at a byte offset of its file: the count (short only at the
// end of the member's file or after a failure that followed some data) or the file layer's
// negative status when nothing could be read.
int readSegment(FileRecord* member, uint8_t* out, int32_t length, int64_t offset) {
  if (!member) return status::kFailed;
  const int rc = file_seek(member, offset);
  if (rc < 0) return rc;
  int32_t done = 0;
  while (done < length) {
    const int n = file_read_next(member, out + done, length - done);
    if (n < 0) return done > 0 ? done : n;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Where one segment of a set read lies: the member and the byte offset inside the member's
// data (before the member's effective offset is added).
struct Segment {
  int32_t member = -1;
  int64_t memberPos = 0;
  int64_t length = 0;
};

enum class Found { kSegment, kEnd, kBadLayout };

// The segment of the striped layout that holds set position P. A set without members has no
// data; one without a block size or with a bad order entry cannot be read.
Found stripedSegment(const RaidSet* set, int64_t P, int64_t remaining, Segment* segment) {
  const int32_t N = memberCount(set);
  const int64_t B = set->block_size;
  if (N == 0) return Found::kEnd;
  if (B <= 0) return Found::kBadLayout;
  const int64_t k = P / B;
  const int64_t row = k / N;
  const int32_t member = set->order[k % N];
  if (member < 0 || member >= N) return Found::kBadLayout;
  const int64_t o = P - k * B;
  segment->member = member;
  segment->memberPos = row * B + o;  // <= P, cannot overflow
  segment->length = std::min(remaining, B - o);
  return Found::kSegment;
}

// The segment of the concatenated layout that holds P: the first member, in set order, whose
// end lies beyond P.
Found concatSegment(const RaidSet* set, int64_t P, int64_t remaining, Segment* segment) {
  const int32_t N = memberCount(set);
  int64_t start = 0;
  for (int32_t position = 0; position < N; ++position) {
    const int32_t member = set->order[position];
    if (member < 0 || member >= N) return Found::kBadLayout;
    int64_t end = 0;
    if (__builtin_add_overflow(start, set->members[member].size, &end)) return Found::kBadLayout;
    if (end > P) {
      segment->member = member;
      segment->memberPos = P - start;
      segment->length = std::min(remaining, end - P);
      return Found::kSegment;
    }
    start = end;
  }
  return Found::kEnd;
}

using SegmentFinder = Found (*)(const RaidSet*, int64_t, int64_t, Segment*);

// Splits the read at the record's position into member segments and reads them in order,
// stopping at the first segment that comes back short. The total, or a failure's negative
// status when the very first segment failed: a member that cannot be read must not look like
// the end of the set.
int readSet(FileRecord* record, void* buffer, int32_t count, SegmentFinder findSegment) {
  RaidSet* set = setOf(record);
  if (!set || !buffer || count < 0 || record->position < 0) return status::kFailed;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t remaining = count;
  int total = 0;
  while (remaining > 0) {
    Segment segment;
    const Found found = findSegment(set, record->position, remaining, &segment);
    if (found == Found::kEnd) break;
    if (found == Found::kBadLayout) return total > 0 ? total : status::kFailed;
    const RaidMember& member = set->members[segment.member];
    // A member never yields bytes beyond its own size: for a partition member those belong
    // to whatever follows it on the disk.
    int64_t inMember = 0;
    int64_t fileOffset = 0;
    if (__builtin_add_overflow(member.offset, segment.memberPos, &inMember) ||
        __builtin_add_overflow(member.start, inMember, &fileOffset) || inMember < 0 ||
        fileOffset < 0)
      return total > 0 ? total : status::kFailed;
    const int64_t available = member.size - inMember;
    if (available <= 0) break;
    const int32_t length = static_cast<int32_t>(std::min(segment.length, available));
    const int n =
        readSegment(memberRecord(record, segment.member), out + total, length, fileOffset);
    if (n < 0) return total > 0 ? total : n;
    total += n;
    record->position += n;
    remaining -= n;
    if (n < segment.length) break;
  }
  return total;
}

int stripedRead(FileRecord* record, void* buffer, int32_t count) {
  return readSet(record, buffer, count, stripedSegment);
}

int concatRead(FileRecord* record, void* buffer, int32_t count) {
  return readSet(record, buffer, count, concatSegment);
}

// Member i's record on its device path, bound to the disk image its media reads when it is
// one (a member that is an image, or a partition of one, is read through the image).
FileRecord* openMember(const RaidSet* set, int32_t i, const char* mode, int kind) {
  const std::string device = fieldText(set->members[i].device, sizeof set->members[i].device);
  if (const std::shared_ptr<VirtualFile>& image = set->member_images[i])
    return file_open_virtual(image, device.c_str(), mode, kind);
  return file_open(device.c_str(), mode, kind);
}

FileRecord* setOpen(FileRecord* record, const char*, int kind) {
  if (!record) return nullptr;
  RaidSet* set = setOf(record);
  NestingGuard nesting;
  // Records opened earlier on this record are let go first, or they would leak.
  freeMembers(record);
  if (!set || nesting.tooDeep()) {
    if (set) log_error("RAID set \"%s\" contains itself", log_name(fieldText(set->name, 128)).c_str());
    record->vf.reset();
    return nullptr;
  }
  const int32_t N = memberCount(set);
  for (int32_t i = 0; i < N; ++i) {
    // Always read-only, whatever the caller asked for: a set is never written.
    FileRecord* member = openMember(set, i, "rb", kind);
    if (!member) {
      freeMembers(record);
      record->vf.reset();
      return nullptr;
    }
    memberRecord(record, i) = member;
  }
  // Records of one set may be opened on several threads at once.
  int32_t unset = 0;
  std::atomic_ref<int32_t>(set->block_size).compare_exchange_strong(unset, kRaidDefaultBlockSize);
  return record;
}

// Only a read access text reaches the members: anything that writes, creates, truncates or
// appends would change a member's data.
bool isReadOnlyMode(const char* mode) {
  return !mode || (mode[0] == 'r' && !std::strchr(mode, '+'));
}

int setReopen(FileRecord* record, const char* mode, int kind) {
  RaidSet* set = setOf(record);
  if (!set) return status::kFailed;
  if (!isReadOnlyMode(mode)) {
    log_error("RAID set \"%s\" is read-only (mode %s)", log_name(fieldText(set->name, 128)).c_str(), mode);
    return status::kBadArgument;
  }
  NestingGuard nesting;
  if (nesting.tooDeep()) {
    log_error("RAID set \"%s\" contains itself", log_name(fieldText(set->name, 128)).c_str());
    return status::kFailed;
  }
  const int32_t N = memberCount(set);
  if (N == 0) return status::kFailed;
  for (int32_t i = 0; i < N; ++i) {
    FileRecord*& member = memberRecord(record, i);
    // A member that moved to another node since this record last opened it (its drive came
    // back under another name) is opened there: the old node may now be another drive.
    if (member && !file_is_open(member)) {
      const char* held = file_path(member);
      if (!held || fieldText(set->members[i].device, sizeof set->members[i].device) != held) file_free(&member);
    }
    if (member) {
      const int rc = file_reopen(member, mode, kind);
      if (rc != 0) return rc;
    } else {
      member = openMember(set, i, mode ? mode : "rb", kind);
      if (!member) return status::kFailed;
    }
  }
  return status::kOk;
}

int setWrite(FileRecord*, const void*, int32_t) { return status::kFailed; }

int setSeek(FileRecord* record, int64_t position) {
  // The file layer's contract keeps positions non-negative; past the end is allowed.
  if (!record || position < 0) return status::kFailed;
  record->position = position;
  return status::kOk;
}

int64_t setTell(FileRecord* record) { return record ? record->position : status::kNoScan; }

void setFree(FileRecord** pointer) {
  if (!pointer || !*pointer) return;
  FileRecord* record = *pointer;
  *pointer = nullptr;
  freeMembers(record);
  record->vf.reset();
  file_free(&record);
}

int setLastError(FileRecord*) { return 0; }

void setClose(FileRecord* record) {
  if (!record) return;
  for (int32_t i = 0; i < kRaidMaxMembers; ++i) {
    if (FileRecord* member = memberRecord(record, i)) file_close(member);
  }
}

int64_t stripedLength(FileRecord* record) {
  const RaidSet* set = setOf(record);
  if (!set) return status::kFailed;
  const int32_t N = memberCount(set);
  if (N == 0) return 0;
  int64_t smallest = set->members[0].size;
  for (int32_t i = 1; i < N; ++i) smallest = std::min(smallest, set->members[i].size);
  return N * smallest;
}

int64_t concatLength(FileRecord* record) {
  const RaidSet* set = setOf(record);
  if (!set) return status::kFailed;
  int64_t total = 0;
  for (int32_t i = 0; i < memberCount(set); ++i) total += set->members[i].size;
  return total;
}

int setIsOpen(FileRecord* record) {
  const RaidSet* set = setOf(record);
  if (!set) return 0;
  for (int32_t i = 0; i < memberCount(set); ++i) {
    FileRecord* member = memberRecord(record, i);
    if (!member || !file_is_open(member)) return 0;
  }
  return 1;
}

constinit const VirtualFileOps kStripedOps = {.open = setOpen,
                                              .read = stripedRead,
                                              .write = setWrite,
                                              .seek = setSeek,
                                              .tell = setTell,
                                              .free = setFree,
                                              .last_error = setLastError,
                                              .close = setClose,
                                              .reopen = setReopen,
                                              .size = stripedLength,
                                              .is_open = setIsOpen};

constinit const VirtualFileOps kConcatOps = {.open = setOpen,
                                             .read = concatRead,
                                             .write = setWrite,
                                             .seek = setSeek,
                                             .tell = setTell,
                                             .free = setFree,
                                             .last_error = setLastError,
                                             .close = setClose,
                                             .reopen = setReopen,
                                             .size = concatLength,
                                             .is_open = setIsOpen};

// A set of an unknown type has nothing to read; without a table of its own the file layer
// would open a real file that happens to carry the set's name instead.
FileRecord* refuseOpen(FileRecord* record, const char*, int) {
  if (record) record->vf.reset();
  return nullptr;
}

constinit const VirtualFileOps kUnreadableOps = {.open = refuseOpen};

const VirtualFileOps* opsFor(int32_t type) {
  switch (type) {
    case RAID_SET_STRIPED: return &kStripedOps;
    case RAID_SET_CONCAT: return &kConcatOps;
    default: return &kUnreadableOps;
  }
}

std::vector<std::shared_ptr<RaidSet>>& setList() {
  static std::vector<std::shared_ptr<RaidSet>> list;
  return list;
}

} // namespace

const char* rs_type_text(int32_t type) {
  switch (type) {
    case RAID_SET_STRIPED: return "Striped";
    case RAID_SET_CONCAT: return "Concat";
    default: return "";
  }
}

std::shared_ptr<RaidSet> rs_create(const char* name, int32_t blockSize, int32_t type,
                                   const std::vector<Media*>& members) {
  auto set = std::make_shared<RaidSet>();  // value-initialised: every field zero
  copyText(set->name, sizeof set->name, name);
  set->block_size = blockSize;
  set->type = type;
  for (Media* media : members) {
    if (!media || set->member_count >= kRaidMaxMembers) return nullptr;
    const char* path = media_get_path(media);
    // A cut device path would name another file.
    if (path && std::strlen(path) >= sizeof(RaidMember::device)) {
      log_error("RAID member path too long: %.64s...", log_name(path).c_str());
      return nullptr;
    }
    const int32_t i = set->member_count;
    RaidMember& member = set->members[i];
    set->order[i] = i;
    copyText(member.name, sizeof member.name, media_get_name(media));
    copyText(member.device, sizeof member.device, path);
    member.size = media_get_size(media);
    // A partition member is read on its disk's path: its data begins at its own start.
    member.start = media_get_start_pos(media);
    member.media_id = media_get_id(media);
    set->member_images[i] = media->image_file;
    member.bs = 512;
    ++set->member_count;
  }
  rs_justify(set.get(), set, true);
  rs_dump(set.get());
  return set;
}

int rs_justify(RaidSet* set, std::shared_ptr<RaidSet> shared, bool keepBlockSize) {
  if (!set || !shared) return status::kFailed;
  const std::string name = fieldText(set->name, sizeof set->name);
  set->min_member_size = 0;
  set->min_member_offset = 0;
  int64_t total = 0;
  int32_t blockSizeFound = 0;
  const int32_t N = memberCount(set);
  for (int32_t i = 0; i < N; ++i) {
    RaidMember& member = set->members[i];
    total += member.size;
    log_info("rs_justify: set \"%s\" comp=%d name=%s dev=%s bs=%lld offset=%lld", log_name(name).c_str(),
             i, log_name(fieldText(member.name, sizeof member.name)).c_str(),
             log_name(fieldText(member.device, sizeof member.device)).c_str(),
             static_cast<long long>(member.bs), static_cast<long long>(member.offset));
    if (set->type == RAID_SET_STRIPED) {
      member.offset = member.no_offset ? 0 : member.data_offset;
      const int32_t bs = static_cast<int32_t>(member.bs);
      if (blockSizeFound == 0) {
        blockSizeFound = bs;
      } else if (bs != blockSizeFound) {
        log_warning("Block size mismatch, using %d", blockSizeFound);
      }
    } else if (set->type == RAID_SET_CONCAT) {
      member.offset = member.data_offset;
    }
    if (i == 0 || member.size < set->min_member_size) set->min_member_size = member.size;
    if (i == 0 || member.offset < set->min_member_offset) set->min_member_offset = member.offset;
  }
  if (!keepBlockSize) set->block_size = blockSizeFound;
  if (set->type == RAID_SET_STRIPED && set->block_size == 0) {
    log_warning("rs_justify: block size was 0, forcing to 32K");
    set->block_size = kRaidDefaultBlockSize;
  }
  set->size = set->type == RAID_SET_STRIPED ? N * set->min_member_size : total;
  auto file = std::make_shared<VirtualFileRaidSet>(opsFor(set->type), std::move(shared));
  return vfile_register(name.c_str(), std::move(file));
}

void rs_dump(const RaidSet* set) {
  if (!set) return;
  const int32_t N = memberCount(set);
  char order[128] = {};
  size_t used = 0;
  for (int32_t i = 0; i < N && used < sizeof order; ++i) {
    const int n = std::snprintf(order + used, sizeof order - used, "%d ", set->order[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  log_info("%s: type=%s, size=%lld, order=%s", log_name(fieldText(set->name, sizeof set->name)).c_str(),
           rs_type_text(set->type), static_cast<long long>(set->size), order);
  for (int32_t i = 0; i < N; ++i) {
    const RaidMember& m = set->members[i];
    log_info("RAID comp[%d]: type=%s, %s (%s):", i, rs_type_text(m.type),
             log_name(fieldText(m.device, sizeof m.device)).c_str(),
             log_name(fieldText(m.name, sizeof m.name)).c_str());
    log_info("     start=%lld, offset=%lld, size=%lld, bs=%lld, bc=%lld, ndx=%d, hdr=%lld",
             static_cast<long long>(m.start), static_cast<long long>(m.offset),
             static_cast<long long>(m.size), static_cast<long long>(m.bs),
             static_cast<long long>(m.bc), m.ndx, static_cast<long long>(m.hdr));
  }
}

void rs_member_moved(int32_t mediaId, const char* path) {
  if (mediaId < 1 || !path) return;
  for (const std::shared_ptr<RaidSet>& set : setList()) {
    if (!set) continue;
    for (int32_t i = 0; i < memberCount(set.get()); ++i) {
      RaidMember& member = set->members[i];
      if (member.media_id != mediaId) continue;
      // A cut path would name another file: an empty one opens nothing.
      copyText(member.device, sizeof member.device, std::strlen(path) < sizeof member.device ? path : "");
    }
  }
}

int rs_has_member_media(const RaidSet* set, int32_t mediaId) {
  if (!set) return 0;
  for (int32_t i = 0; i < memberCount(set); ++i) {
    if (set->members[i].media_id == mediaId) return 1;
  }
  return 0;
}

std::vector<std::shared_ptr<RaidSet>>& rs_list() { return setList(); }

void rs_list_add(std::shared_ptr<RaidSet> set) { setList().push_back(std::move(set)); }
