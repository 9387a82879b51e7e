#pragma once
// RAID sets: up to eight member media (disks, partitions, image files) joined into one
// read-only virtual disk, either striped (fixed-size blocks dealt out to the members in
// turn) or concatenated (the members laid end to end).
//
// A set becomes readable through the file layer: rs_justify computes its geometry and
// registers a VirtualFileRaidSet under the set's name (common/virtual_file.h), so opening
// that name opens every member and spreads reads over them. The media layer then makes a
// kind-5 media over the name (media_new_with_raid_set, media_create.h).
//
// C-style: plain records, int results; layout lines go to the log file at info level.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/virtual_file.h"

struct Media;

// RaidSet::type and RaidMember::type.
enum RaidSetType : int32_t {
  RAID_SET_STRIPED = 1,  // "Striped"
  RAID_SET_CONCAT = 2,   // "Concat"
};

constexpr int32_t kRaidMaxMembers = 8;
constexpr int32_t kRaidDefaultBlockSize = 32768;

struct RaidMember {
  char name[128];       // member media's display name, NUL-terminated
  char device[4096];    // member media's device or file path, opened by the set's virtual file
  int64_t size;         // member's size in bytes (the media's stop minus start)
  int64_t start;        // printed as "start"
  int64_t offset;       // effective byte offset of the set's data inside the member (rs_justify)
  int64_t data_offset;  // configured data offset the effective offset is derived from
  int64_t bs;           // member's block size, 512 at creation
  int64_t bc;           // block count
  int64_t hdr;          // header offset
  int32_t no_offset;    // non-zero: a striped member's effective offset is 0
  int32_t ndx;          // member number printed by the layout log
  int32_t type;         // printed as the member's type text
  int32_t media_id;     // id of the member's media record
};

struct RaidSet {
  char name[128];             // NUL-terminated; also the path of the set's virtual file
  int32_t block_size;         // stripe size in bytes (striped sets)
  int64_t min_member_size;    // smallest member size (rs_justify)
  int64_t size;               // the set's data size in bytes (rs_justify)
  int64_t min_member_offset;  // smallest member offset (rs_justify)
  int32_t type;               // RaidSetType
  int32_t media_id;           // media record made over the set; 0 until then
  int32_t member_count;       // 0 to 8
  int32_t order[kRaidMaxMembers];         // order[i]: member index at position i of the set
  RaidMember members[kRaidMaxMembers];    // indexed by member index
  // Per member index: the open disk image the member's media reads (Media::image_file), or
  // empty for a member read on its device path.
  std::shared_ptr<VirtualFile> member_images[kRaidMaxMembers];
};

// The virtual file of a set: the striped or the concatenated operations table (none for an
// unknown type) and the set it reads. Releasing it releases the set.
class VirtualFileRaidSet : public VirtualFile {
public:
  VirtualFileRaidSet(const VirtualFileOps* ops, std::shared_ptr<RaidSet> set)
      : VirtualFile(ops), set(std::move(set)) {}
  ~VirtualFileRaidSet() override;

  std::shared_ptr<RaidSet> set;
};

// "Striped", "Concat", or "" for any other type.
const char* rs_type_text(int32_t type);

// Builds a set over the given members in that order (order[i] = i), computes its geometry
// and registers its virtual file under name, then logs the layout. Empty when a member
// pointer is null or more than eight members are given; nothing is registered then.
std::shared_ptr<RaidSet> rs_create(const char* name, int32_t blockSize, int32_t type,
                                   const std::vector<Media*>& members);

// Computes the members' effective offsets, the smallest member size and offset, the set's
// size and (unless keepBlockSize) its block size; registers a VirtualFileRaidSet holding
// shared under set->name, replacing an earlier one. Returns vfile_register's result; -1 for
// a null set.
int rs_justify(RaidSet* set, std::shared_ptr<RaidSet> shared, bool keepBlockSize);

// Writes the layout lines at info level.
void rs_dump(const RaidSet* set);

// Members read from the media with that id read path from now on (a member drive that came
// back under another device node); a path too long for the field leaves them reading nothing.
// The set's records opened on the old path open the new one when they are opened again.
void rs_member_moved(int32_t mediaId, const char* path);

// 1 when one of the members has that media id, else 0.
int rs_has_member_media(const RaidSet* set, int32_t mediaId);

// The process-wide list of sets kept by the engine (no lock of its own: the engine's worker
// thread adds to it and walks it). Emptied at exit.
std::vector<std::shared_ptr<RaidSet>>& rs_list();
void rs_list_add(std::shared_ptr<RaidSet> set);
