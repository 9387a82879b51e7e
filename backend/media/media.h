#pragma once
// The media record: every source the engine can scan, clone or read (a disk, a partition
// on one, a plain file, a disk image, a RAID set, or a placeholder rebuilt from a saved
// scan) is a Media, a byte range [start_pos, stop_pos) of one file or device opened
// through the file handle layer (common/file_layer.h). Everything else in the engine names
// a record by its numeric id.
//
// Records live in one process-wide list (newest first). Ids come from an atomic counter and
// are never reused, so a stale id can only miss, never name another source. A record stays
// in the list for the rest of the process unless its owner frees it: a device that goes
// away only loses `attached`, and when it comes back the makers (media_create.h) find the
// same record, and with it the same id, again.
//
// Reading bytes is media_read.h; the makers, characterisation and partition children are
// media_create.h.
//
// C-style: plain records, int status codes (common/status.h), failures logged through the
// C log calls and, where stated, recorded in the engine error list.
//
// Threads: the list mutex guards the vector only. Records themselves are changed on the
// engine's worker thread (or the one thread of a scan) and read by the GUI thread's quick
// calls without a lock; the use count is unguarded too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_layer.h"

struct DynArray;
struct ReadAheadReader;
struct RaidSet;

// Where a media record's bytes come from (field `kind`).
enum MediaKind : int32_t {
  MEDIA_KIND_PARTITION = 1,   // a partition table entry; opened on its parent's path
  MEDIA_KIND_DISK = 2,        // a platform disk; opened on its device path
  MEDIA_KIND_ARCHIVED = 3,    // a placeholder read back from a saved scan; no file record
  MEDIA_KIND_FILE = 4,        // a plain file
  MEDIA_KIND_RAID_SET = 5,    // a RAID set, served by its virtual file
  MEDIA_KIND_DISK_IMAGE = 6,  // a disk image, read through the open image the media holds
};

// Partition-map formats (field `partition_scheme` and PartitionTable::scheme).
enum PartitionScheme : int32_t {
  PARTITION_SCHEME_NONE = 0,
  PARTITION_SCHEME_APM = 1,    // Apple partition map
  PARTITION_SCHEME_GPT = 2,
  PARTITION_SCHEME_MBR = 3,
  PARTITION_SCHEME_WHOLE = 4,  // no table; one file system covers the whole media
};

// Bits of Media::flags.
constexpr uint32_t MEDIA_FLAG_PRIVATE = 1;   // never entered in the media list
constexpr uint32_t MEDIA_FLAG_RAID_SET = 2;

// Number of sampled checksums a record keeps.
constexpr int kMediaChecksumCount = 16;

struct PartitionEntry {
  uint32_t slice = 0;  // 1, 2, 3 ... in the order the entries were found; 0 for the whole media
  int64_t start = 0;   // byte offset in the media's file or device
  int64_t size = 0;    // bytes
};

// A part of a partition map that the medium failed to give and that another copy served
// (a GPT's primary header or entries, read from the backup): bytes [at, at + length) of the
// media, what they held ("the primary GPT header") and what served in their place.
struct PartitionMapServed {
  int64_t at = 0;
  int64_t length = 0;
  std::string what;
  std::string servedBy;
};

struct PartitionTable {
  int32_t scheme = PARTITION_SCHEME_NONE;
  std::vector<PartitionEntry> entries;
  // The parts of the map whose read failed and that another copy served.
  std::vector<PartitionMapServed> served;
  // Parts of the map that another copy serves should they turn out unreadable (the protective
  // MBR and the primary entries behind a primary header the medium failed to give): a scan
  // names them by what they held where its reads of them fail.
  std::vector<PartitionMapServed> named;
  // The byte of the media where the sector that holds its partition map could not be read
  // (-1: it was read, or the media had none to read). Its entries are then the volumes found
  // at the places partitions usually begin (scheme PARTITION_SCHEME_NONE), if any.
  int64_t unreadable_at = -1;
};

// Appends one entry and returns it. The pointer stays valid until the table changes again.
// Null for a null table.
PartitionEntry* partition_table_add(PartitionTable* table, uint32_t slice, int64_t start,
                                    int64_t size);
// Scheme 0, no entries, nothing unreadable.
void partition_table_clear(PartitionTable* table);

struct MediaChecksum {
  int32_t ncs = 0;                           // valid samples, 0 to 16
  uint32_t csum[kMediaChecksumCount] = {};
};

struct Media {
  FileRecord* fp = nullptr;       // free-locked with this record as owner; null for kind 3
  std::string name;               // display name; empty when none was given
  uint32_t slice = 0;             // table entry this media was made from; 0 for top level
  int32_t id = 0;
  int32_t retain_count = 0;
  uint32_t flags = 0;             // MEDIA_FLAG_*
  int32_t kind = 0;               // MediaKind
  bool attached = false;          // the device or file is present
  int32_t fs_type = 0;            // file-system code >> 4
  int32_t fs_subtype = 0;         // file-system code & 15
  int32_t partition_scheme = PARTITION_SCHEME_NONE;
  int64_t start_pos = 0;          // absolute offset of the first byte
  int64_t stop_pos = 0;           // absolute offset just past the last byte
  int64_t byte_pos = 0;           // read position relative to start_pos
  int64_t data_pos = 0;           // relative position of the bytes last handed out
  int64_t orig_start_pos = 0;     // range as found when the media was made
  int64_t orig_stop_pos = 0;
  uint8_t read_only = 1;
  uint32_t sector_size = 512;
  ReadAheadReader* rd = nullptr;  // not owned: media_free_reader frees it
  int32_t last_read_len = 0;
  PartitionTable partition_table;
  Media* parent = nullptr;        // the media whose table produced this one
  std::vector<int32_t> child_ids; // creation order, no duplicates
  std::shared_ptr<RaidSet> raid_set;  // kind 5 only
  // Kind 6 and the partitions found in one: the open disk image (a VirtualFileDiskImage)
  // the file record is bound to, so reads go straight to the image. Freeing the media lets
  // go of it; the path itself stays the container file for every other reader.
  std::shared_ptr<VirtualFile> image_file;
  MediaChecksum checksum;
  bool characteristics_done = false;
  // The partition children are made (media_synthesize_partitions); reset with the
  // characteristics whenever those are read again.
  bool partitions_done = false;
  // NV::sourceIdentity of the path when the characteristics were read, and the range and
  // sector size they were read with: while all hold, a reload or a scan's save need not read
  // the source again. Empty: unknown.
  std::string identity;
  int64_t identity_start = 0;
  int64_t identity_stop = 0;
  uint32_t identity_sector_size = 0;
  // Kind 3: the path the archived media was read through when the scan was made.
  std::string archived_path;
  std::string description;        // cache of media_describe
};

// The process-wide list: newest record first.
struct MediaRecordList {
  std::mutex mutex;
  std::vector<Media*> media;
  std::atomic<int32_t> counter{0};  // the last id handed out
};

// {sector_size, orig_start_pos, orig_stop_pos, start_pos, stop_pos} of a record.
struct MediaParams {
  uint32_t sector_size = 0;
  int64_t orig_start_pos = 0;
  int64_t orig_stop_pos = 0;
  int64_t start_pos = 0;
  int64_t stop_pos = 0;
};

// The range media_set_params installs.
struct MediaRange {
  int64_t start = 0;
  int64_t stop = 0;
};

// ---- Creation and lookup ----

// A new record (read_only 1, sector_size 512) with the next id (the first is 1); not listed.
Media* media_alloc();
// Sets flags and kind, attached = true. With a path, replaces the file record by a new one
// (file_new, free-locked by the media); a media holding a disk image (image_file) is then
// bound to it, a RAID-set media to the virtual file registered under the path, and a
// disk-image media without its image fails. On failure the media is freed and null returned. Stores the name
// when given; lists the media at the front unless MEDIA_FLAG_PRIVATE. Null for null.
Media* media_init(Media* media, const char* path, const char* name, int32_t kind,
                  uint32_t flags);
// Replaces the file record as media_init does (without listing): -1 when the record cannot
// be made, otherwise the binding result (0 when none is needed).
int media_set_path(Media* media, const char* path);
// A private kind-4 media of a file (named after its last path component, range = the whole
// file); no characteristics, no partitions. The caller frees it with media_free.
Media* media_new_with_path(const char* path);
// The listed, attached media with that id; null otherwise.
Media* media_with_id(int32_t id);
// The first listed media (newest first) for which the predicate holds. The predicate runs
// under the list mutex and must not call list operations.
Media* media_find_if(const std::function<bool(Media*)>& predicate);
// Runs the action on every listed media, newest first, under the list mutex (the action
// must not call list operations: the mutex is not recursive, and a RAID set's members, for
// one, are found through the list).
void media_for_each(const std::function<void(Media*)>& action);
// The listed media, newest first, as the list holds them now: for a walk whose work may call
// list operations, which then runs after the mutex is let go.
std::vector<Media*> media_listed();
// A pooled DynArray of Media pointers (element size sizeof(Media*)), newest first; the
// caller frees it with dynarray_free. Null when the array cannot be had.
DynArray* media_list_all();
// The list itself.
MediaRecordList& media_list();
// Every listed media whose file path equals path (case-insensitively) gets attached = false.
void media_detach_device(const char* path);

// ---- Lifetime and use counts ----

// Opens the file record when it is closed (cached kind, "rb"), then counts one use: 0, or
// the file layer's failure code with the count unchanged (-12 for a media without file
// record). A null media records engine error 554 and gives -1.
int media_retain(Media* media);
// Moves byte_pos to the end (so a read without a fresh seek yields nothing), then drops one
// use; the last one closes the file record and returns file_close's result, otherwise the
// new count. A null media records 555, a media without outstanding uses 556 (count stays 0);
// both give -1.
int media_release(Media* media);
// Releases *holder when it is set and clears it; for use as a scope guard.
void media_holder_release(Media** holder);
// Frees *media (unlisting it unless private) with its file record, names, children list,
// partition entries and RAID-set reference, and clears the pointer. The reader is not freed.
void media_free(Media** media);

// Scope guard around a retained media: releases it when the scope ends.
class MediaHolder {
public:
  explicit MediaHolder(Media* media = nullptr) : media_(media) {}
  ~MediaHolder() { media_holder_release(&media_); }
  MediaHolder(const MediaHolder&) = delete;
  MediaHolder& operator=(const MediaHolder&) = delete;
  Media* get() const { return media_; }
  // Gives up the media without releasing it.
  Media* take() {
    Media* media = media_;
    media_ = nullptr;
    return media;
  }

private:
  Media* media_;
};

// ---- Queries and setters ----

int32_t media_get_id(const Media* media);          // 0 for null
int32_t media_get_kind(const Media* media);        // 0 for null
int64_t media_get_slice(const Media* media);       // -1 for null
const char* media_get_name(const Media* media);    // "" when unnamed; null for null
int media_set_name(Media* media, const char* name);  // ignores a null name; 0
const char* media_get_path(const Media* media);    // null for a null media or record

// Device and inode of every file or device the media reads: its own path, its parents'
// (a partition reads its disk's file) and a RAID set's members. Recovery never writes over
// one of them. Paths that cannot be examined are left out.
struct MediaFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  // The file's path as the open descriptor resolves it (else its path made absolute), where
  // known: a file system that gives a file another inode number under each spelling of its
  // name (exfat-fuse) can still be matched by it. Not part of the comparison.
  std::string path;
  bool operator==(const MediaFileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};
std::vector<MediaFileIdentity> media_source_files(const Media* media);
FileRecord* media_get_fp(const Media* media);
int64_t media_get_start_pos(const Media* media);
int64_t media_get_stop_pos(const Media* media);
int64_t media_get_orig_start_pos(const Media* media);
int64_t media_get_orig_stop_pos(const Media* media);
// stop_pos - start_pos when the range is well formed; 0 otherwise and for null.
int64_t media_get_size(const Media* media);
// Whether [pos, pos + length) of the media (relative to its start) touches a sector its
// source is known to have failed to give (common/unreadable_sectors.h; a disk image answers
// for its own sectors): bytes of that range a reader handed out are zeros there, not the
// source's. Asks the source nothing; false for null, an empty range and a source that cannot
// tell (a RAID set).
bool media_range_unreadable(const Media* media, int64_t pos, int64_t length);
// Whether this thread's reads of the medium stop at pos, the end of what a deep scan ended
// early on a failing source had read (file_past_reach).
bool media_past_reach(const Media* media, int64_t pos);
int64_t media_get_mid_pos(const Media* media);
int media_get_params(const Media* media, MediaParams* params);
int media_set_params(Media* media, const MediaRange* range);  // no checks
uint32_t media_get_sector_size(const Media* media);
int32_t media_get_fs_code(const Media* media);
// fs_type = code >> 4, fs_subtype = code & 15; returns fs_type.
int32_t media_set_fs_code(Media* media, int32_t code);
int32_t media_get_fs_type(const Media* media);
int32_t media_get_partition_scheme(const Media* media);
PartitionTable* media_get_partition_table(Media* media);  // null for null
int32_t media_num_partitions(const Media* media);
// The i-th entry; null when out of range or for null.
PartitionEntry* media_get_partition(Media* media, int32_t i);
int32_t media_num_children(const Media* media);
// The i-th child id; 0 (after logging "Invalid media child id %u") when out of range.
int32_t media_get_child_id(const Media* media, uint32_t i);
MediaChecksum* media_get_checksum(Media* media);   // null for null
bool media_is_file(const Media* media);
bool media_is_top_level(const Media* media);
bool media_is_attached(const Media* media);
// 0 for null and when flags & 6 is set (a RAID set never counts as read-only); read_only
// otherwise.
int media_is_read_only(const Media* media);
void media_set_raid_set(Media* media, std::shared_ptr<RaidSet> set);
// "id=%d, path=%s, name=%s", kept in the record until the next call on it.
const char* media_describe(Media* media);
// Both have a path and a's path begins with b's.
bool media_same_device(const Media* a, const Media* b);
// The media's path is the disk device of the mounted volume that holds path.
bool media_contains_volume_of(const Media* media, const char* path);
bool media_contains_boot_volume(const Media* media);
bool media_contains_home_volume(const Media* media);
