/*
 * Manages the records of media, such as plain files, disk images and RAID sets, and the
 * process-wide list they are found through. A record comes from media_alloc and goes through
 * media_init, which gives it a file record and lists it unless it is private. media_retain then
 * opens the file, the last media_release closes it, and media_free unlists and destroys the
 * record. Lookups and walks share the list's mutex and run their callbacks while holding it. The
 * other functions answer questions about one record: its range, partitions, children, backing
 * files and the volumes on it.
 */
#include "backend/media/media.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/raid_set.h"
#include "backend/media/volumes.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/printf_format.h"
#include "common/status.h"
#include "common/virtual_file.h"

namespace {

// Inserts at the front so that every walk sees the newest record first. A record is
// listed once even if it is initialised again.
void listInsert(Media* media) {
  MediaRecordList& list = media_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  if (std::find(list.media.begin(), list.media.end(), media) != list.media.end()) return;
  list.media.insert(list.media.begin(), media);
}

// Replaces the record's file record by a new one on path, free-locked by the media, and
// binds it to the disk image the media holds, or to the path's registered virtual file for
// a RAID set. -1 when the record can't be made, or for a disk-image media without its
// image; otherwise the binding result.
int replaceFileRecord(Media* media, const char* path) {
  // The old file record is freed before the new one is made, so a failure does not bring it back:
  // fp is then null or the new record without its binding.
  if (media->fp) file_free_locked(&media->fp, media);
  media->fp = file_new(path);
  if (!media->fp) return status::kFailed;
  file_set_free_lock(media->fp, media);
  // A held image is bound whatever the kind, and ahead of any RAID set; the kind test must follow
  // it so that only a media lacking its image fails.
  if (media->image_file) return file_bind_virtual(media->fp, media->image_file);
  if (media->kind == MEDIA_KIND_DISK_IMAGE) return status::kFailed;
  if (media->raid_set) return file_attach_virtual(media->fp, path);
  return status::kOk;
}

} // namespace

// ---- Partition tables ----

PartitionEntry* partition_table_add(PartitionTable* table, uint32_t slice, int64_t start,
                                    int64_t size) {
  if (!table) return nullptr;
  table->entries.push_back(PartitionEntry{slice, start, size});
  // Treat the pointer as good only until the table next changes, since growing or clearing the
  // entries can end their storage.
  return &table->entries.back();
}

void partition_table_clear(PartitionTable* table) {
  if (!table) return;
  table->scheme = PARTITION_SCHEME_NONE;
  table->entries.clear();
  table->served.clear();
  table->named.clear();
  table->unreadable_at = -1;
}

// ---- The list ----

MediaRecordList& media_list() {
  // Built on first use and destroyed at process exit. Records still listed then are the
  // process's to drop; nothing frees them on the way out.
  static MediaRecordList list;
  return list;
}

// ---- Creation and lookup ----

Media* media_alloc() {
  Media* media = new Media();
  // fetch_add returns the value before the addition, so a counter at 0 gives id 1. The step is
  // atomic, which keeps ids distinct without taking the list's mutex.
  media->id = media_list().counter.fetch_add(1) + 1;
  return media;
}

// Takes over the record: if the path can't be bound, the record is freed here and the caller's own
// pointer is dead. Without a path the record is set up with no new file record.
Media* media_init(Media* media, const char* path, const char* name, int32_t kind,
                  uint32_t flags) {
  if (!media) return nullptr;
  // Flags and kind must be set before the file record is made: replaceFileRecord reads the kind,
  // and media_free reads the flags on the failure path.
  media->flags = flags;
  media->kind = kind;
  media->attached = true;
  if (path && replaceFileRecord(media, path) != status::kOk) {
    log_error("%s: can't open %s", "media_init", log_name(path).c_str());
    media_free(&media);
    return nullptr;
  }
  if (name) media->name = name;
  // Listing comes last, so other threads can't find a new record before its file record and name
  // are in place.
  if (!(flags & MEDIA_FLAG_PRIVATE)) listInsert(media);
  return media;
}

// The binding is chosen from image_file, kind and raid_set, so set those first. Unlike media_init,
// a failure leaves the record alive.
int media_set_path(Media* media, const char* path) {
  if (!media) return status::kFailed;
  return replaceFileRecord(media, path);
}

// The record is private, so media_with_id does not find it and the caller must free it with
// media_free. "/a/b.img" is named "b.img".
Media* media_new_with_path(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  Media* media = media_init(media_alloc(), path, name, MEDIA_KIND_FILE, MEDIA_FLAG_PRIVATE);
  if (!media) return nullptr;
  const int64_t length = file_length(media->fp);
  // A negative length, as from a failed query, becomes a stop of 0 rather than a negative
  // position.
  media->stop_pos = media->orig_stop_pos = length > 0 ? length : 0;
  media->sector_size = 512;
  return media;
}

Media* media_with_id(int32_t id) {
  return media_find_if([id](Media* media) { return media->id == id && media->attached; });
}

// The predicate runs under a mutex that is not recursive, so it must not list, free or look up
// media. The lock is dropped on return: the caller must see to it that the record is not freed
// while in use.
Media* media_find_if(const std::function<bool(Media*)>& predicate) {
  MediaRecordList& list = media_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (Media* media : list.media) {
    if (predicate(media)) return media;
  }
  return nullptr;
}

// The action is bound by the same rule as media_find_if's predicate: no call that takes the list's
// mutex.
void media_for_each(const std::function<void(Media*)>& action) {
  MediaRecordList& list = media_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (Media* media : list.media) action(media);
}

// Returns a copy of the list, so the caller can walk it without the lock and call functions that
// take it. The copy does not keep the records alive.
std::vector<Media*> media_listed() {
  MediaRecordList& list = media_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.media;
}

DynArray* media_list_all() {
  DynArray* array = dynarray_alloc();
  if (!array) return nullptr;
  array->elem_size = static_cast<int32_t>(sizeof(Media*));
  MediaRecordList& list = media_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (Media* media : list.media) {
    // The elements are the pointers themselves, hence the address of the loop variable. A failed
    // push gives null rather than a partial list.
    if (!dynarray_push(array, &media)) {
      dynarray_free(array);
      return nullptr;
    }
  }
  return array;
}

// Only marks the records: they stay listed and their files are not closed, but media_with_id
// passes over them from now on. The whole path must match, ignoring case, so "/dev/sdb" does not
// detach "/dev/sdb1".
void media_detach_device(const char* path) {
  if (!path) return;
  media_for_each([path](Media* media) {
    const char* own = media->fp ? file_path(media->fp) : nullptr;
    if (own && strcasecmp(own, path) == 0) media->attached = false;
  });
}

// ---- Lifetime ----

int media_retain(Media* media) {
  if (!media) return add_error(engine_error::kMediaRetainNull);
  if (!media->fp) return status::kNoScan;
  // Asks the file rather than the count, so a file closed while still retained is opened again.
  // The count rises only after success: a failed retain must not be paired with a release.
  if (!file_is_open(media->fp)) {
    const int result = file_reopen(media->fp, "rb", FILE_KIND_CACHED);
    if (result != 0) return result;
  }
  ++media->retain_count;
  return status::kOk;
}

// Returns the holders left, or file_close's result on the last release: a count of 2 gives 1, so a
// positive result is no error.
int media_release(Media* media) {
  if (!media) return add_error(engine_error::kMediaReleaseNull);
  media->byte_pos = media_get_size(media);
  if (media->retain_count <= 0) return add_error(engine_error::kMediaReleaseUnretained);
  if (--media->retain_count == 0 && media->fp) return file_close(media->fp);
  return media->retain_count;
}

// Clears the holder, which makes a second call harmless. The release status is dropped, and the
// record itself is not freed.
void media_holder_release(Media** holder) {
  if (!holder || !*holder) return;
  media_release(*holder);
  *holder = nullptr;
}

// Does not look at the retain count, so each holder must have let go first. It takes the list's
// mutex even for a private record, because listed children may point to it.
void media_free(Media** pointer) {
  if (!pointer) return;
  Media* media = *pointer;
  *pointer = nullptr;
  if (!media) return;
  {
    MediaRecordList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The flag decides whether the record is unlisted, so it must not be switched to private while
    // listed; the list would keep a dangling pointer.
    if (!(media->flags & MEDIA_FLAG_PRIVATE)) {
      list.media.erase(std::remove(list.media.begin(), list.media.end(), media),
                       list.media.end());
    }
    // Children are records of their own and outlive this one: they must not keep a
    // pointer to freed memory.
    for (Media* other : list.media) {
      if (other->parent == media) other->parent = nullptr;
    }
  }
  if (media->fp) file_free_locked(&media->fp, media);
  delete media;
}

// ---- Queries and setters ----

int32_t media_get_id(const Media* media) { return media ? media->id : 0; }
int32_t media_get_kind(const Media* media) { return media ? media->kind : 0; }
int64_t media_get_slice(const Media* media) { return media ? int64_t{media->slice} : -1; }
// The pointer is into the record's own string and ends with the next media_set_name or media_free.
const char* media_get_name(const Media* media) { return media ? media->name.c_str() : nullptr; }

int media_set_name(Media* media, const char* name) {
  if (media && name) media->name = name;
  return status::kOk;
}

const char* media_get_path(const Media* media) {
  return media && media->fp ? file_path(media->fp) : nullptr;
}

FileRecord* media_get_fp(const Media* media) { return media ? media->fp : nullptr; }

namespace {

// Keeps regular files and block devices only. A file already in the list is not repeated, but
// gains the path if it had none.
void addIdentity(std::vector<MediaFileIdentity>& out, const struct stat& st, std::string path) {
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return;
  const MediaFileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::move(path)};
  const auto known = std::find(out.begin(), out.end(), id);
  if (known == out.end()) out.push_back(id);
  else if (known->path.empty()) known->path = id.path;
}

// The path the descriptor resolves to; empty when it cannot be read.
std::string descriptorPath(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  // readlink adds no terminating zero, so the length comes from n. Descriptors without a path
  // resolve to text such as "pipe:[123]", which the slash test drops.
  if (n <= 0 || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// stat follows symbolic links, so the identity is the target's. If realpath fails the identity is
// still added, with an empty path.
void addPath(std::vector<MediaFileIdentity>& out, const char* path) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return;
  char resolved[PATH_MAX + 1];
  addIdentity(out, st, ::realpath(path, resolved) ? std::string(resolved) : std::string());
}

// The loop climbs the parents and the recursion enters RAID members, both counted by depth: a
// member entered at depth 3 has 13 rounds left.
void collectSources(const Media* media, std::vector<MediaFileIdentity>& out, int depth) {
  // Parents and RAID members nest a few levels at most; the bound only guards a cycle.
  for (; media && depth < 16; media = media->parent, ++depth) {
    struct stat st {};
    if (media->fp) {
      const int fd = file_fileno(media->fp);
      if (fd >= 0 && ::fstat(fd, &st) == 0) addIdentity(out, st, descriptorPath(fd));
      // The path is asked as well as the descriptor: a closed file has no descriptor, and the path
      // may by now name another file than the open one.
      addPath(out, file_path(media->fp));
      // A disk image may read more files than its own path (a VMDK's extents).
      if (const auto* image = dynamic_cast<const VirtualFileDiskImage*>(media->fp->vf.get()))
        for (const auto& [device, inode] : image->image()->memberFiles()) {
          const MediaFileIdentity id{device, inode, {}};
          if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
    }
    if (media->raid_set) {
      const RaidSet& set = *media->raid_set;
      for (int32_t i = 0; i < std::min(set.member_count, kRaidMaxMembers); ++i) {
        const RaidMember& member = set.members[i];
        // strnlen bounds the copy because a device name may fill its field with no terminating
        // zero.
        addPath(out, std::string(member.device, strnlen(member.device, sizeof member.device)).c_str());
        if (Media* m = media_with_id(member.media_id); m && m != media) collectSources(m, out, depth + 1);
      }
    }
  }
}

}  // namespace

// RAID members are looked up with media_with_id, which takes the list's mutex, so this must not be
// called from a media_for_each or media_find_if callback.
std::vector<MediaFileIdentity> media_source_files(const Media* media) {
  std::vector<MediaFileIdentity> out;
  collectSources(media, out, 0);
  return out;
}

// pos counts from the media's start, while the file layer wants a file offset: with start_pos
// 1048576, pos 512 asks about 1049088. The limit is tested by subtraction and the length cut, so
// neither sum can overflow.
bool media_range_unreadable(const Media* media, int64_t pos, int64_t length) {
  if (!media || !media->fp || pos < 0 || length <= 0 || media->start_pos < 0) return false;
  if (pos > INT64_MAX - media->start_pos) return false;
  const int64_t at = media->start_pos + pos;
  return file_range_unreadable(media->fp, at, std::min(length, INT64_MAX - at));
}

// False also covers a null media or an invalid position, so it does not prove that the position
// can be read.
bool media_past_reach(const Media* media, int64_t pos) {
  if (!media || !media->fp || pos < 0 || media->start_pos < 0 || pos > INT64_MAX - media->start_pos) return false;
  return file_past_reach(media->fp, media->start_pos + pos);
}

int64_t media_get_start_pos(const Media* media) { return media->start_pos; }
int64_t media_get_stop_pos(const Media* media) { return media->stop_pos; }
int64_t media_get_orig_start_pos(const Media* media) { return media->orig_start_pos; }
int64_t media_get_orig_stop_pos(const Media* media) { return media->orig_stop_pos; }

// stop_pos is exclusive. A negative or inverted range counts as empty, so callers never get a
// negative size.
int64_t media_get_size(const Media* media) {
  if (!media || media->stop_pos < 0 || media->stop_pos < media->start_pos) return 0;
  return media->stop_pos - media->start_pos;
}

// Adds half the distance to the start, as summing both ends could overflow. A range of 1000 to
// 2001 gives 1500.
int64_t media_get_mid_pos(const Media* media) {
  return media->start_pos + (media->stop_pos - media->start_pos) / 2;
}

int media_get_params(const Media* media, MediaParams* params) {
  if (!media || !params) return status::kFailed;
  params->sector_size = media->sector_size;
  params->orig_start_pos = media->orig_start_pos;
  params->orig_stop_pos = media->orig_stop_pos;
  params->start_pos = media->start_pos;
  params->stop_pos = media->stop_pos;
  return status::kOk;
}

// Stores the range unchecked and leaves the orig_ positions alone, so the original range can still
// be restored from them.
int media_set_params(Media* media, const MediaRange* range) {
  if (!media || !range) return status::kFailed;
  media->start_pos = range->start;
  media->stop_pos = range->stop;
  return status::kOk;
}

uint32_t media_get_sector_size(const Media* media) { return media->sector_size; }

// Packs the type above a 4-bit subtype: type 3 with subtype 2 gives 50. A subtype over 15 loses
// its high bits.
int32_t media_get_fs_code(const Media* media) {
  return media->fs_type << 4 | (media->fs_subtype & 15);
}

// Undoes the packing, 50 giving type 3 and subtype 2, and returns the type, not the code.
int32_t media_set_fs_code(Media* media, int32_t code) {
  media->fs_type = code >> 4;
  media->fs_subtype = code & 15;
  return media->fs_type;
}

int32_t media_get_fs_type(const Media* media) { return media->fs_type; }
int32_t media_get_partition_scheme(const Media* media) { return media->partition_scheme; }

PartitionTable* media_get_partition_table(Media* media) {
  return media ? &media->partition_table : nullptr;
}

int32_t media_num_partitions(const Media* media) {
  return media ? static_cast<int32_t>(media->partition_table.entries.size()) : 0;
}

PartitionEntry* media_get_partition(Media* media, int32_t i) {
  if (!media || i < 0 || static_cast<size_t>(i) >= media->partition_table.entries.size())
    return nullptr;
  return &media->partition_table.entries[static_cast<size_t>(i)];
}

int32_t media_num_children(const Media* media) {
  return media ? static_cast<int32_t>(media->child_ids.size()) : 0;
}

// 0 means no child. A null media gives it silently, a bad index after a log line.
int32_t media_get_child_id(const Media* media, uint32_t i) {
  if (!media) return 0;
  if (i >= media->child_ids.size()) {
    log_error("Invalid media child id %u", i);
    return 0;
  }
  return media->child_ids[i];
}

MediaChecksum* media_get_checksum(Media* media) { return media ? &media->checksum : nullptr; }
bool media_is_file(const Media* media) { return media && media->kind == MEDIA_KIND_FILE; }
bool media_is_top_level(const Media* media) { return media && !media->parent; }
bool media_is_attached(const Media* media) { return media && media->attached; }

// Either of the flag bits 2 and 4 overrides the stored read_only value and makes the answer 0.
int media_is_read_only(const Media* media) {
  if (!media || (media->flags & 6) != 0) return 0;
  return media->read_only;
}

// Does not rebind the file record; a media_set_path after it attaches the path's virtual file.
void media_set_raid_set(Media* media, std::shared_ptr<RaidSet> set) {
  if (media) media->raid_set = std::move(set);
}

// The text lives in the record, so the next call for the same media replaces it and may invalidate
// the earlier pointer.
const char* media_describe(Media* media) {
  if (!media) return "(null)";
  const char* path = media_get_path(media);
  // The path and name come from outside (a file's name, a label): escaped as log lines hold
  // such names, since the description goes into the log.
  media->description = stringPrintf("id=%d, path=%s, name=%s", media->id,
                                    path ? log_name(path).c_str() : "(null)",
                                    media->name.empty() ? "(null)" : log_name(media->name).c_str());
  return media->description.c_str();
}

// Not symmetric: true when a's path begins with b's, so "/dev/sda1" against "/dev/sda" is true and
// the reverse false.
bool media_same_device(const Media* a, const Media* b) {
  const char* pathA = media_get_path(a);
  const char* pathB = media_get_path(b);
  if (!pathA || !pathB) return false;
  return std::strncmp(pathA, pathB, std::strlen(pathB)) == 0;
}

// False means either another device or that the volume could not be determined, as exceptions end
// here too.
bool media_contains_volume_of(const Media* media, const char* path) {
  const char* own = media_get_path(media);
  if (!own || !path) return false;
  try {
    const NV::Volume volume = NV::volumeForPath(path);
    if (volume.path().empty()) return false;
    return volume.devicePath() == own;
  } catch (const std::exception&) {
    return false;
  }
}

// The root path is looked up outside media_contains_volume_of's own try, so a failure there needs
// this handler.
bool media_contains_boot_volume(const Media* media) {
  try {
    return media_contains_volume_of(media, sys_system_volume_root().c_str());
  } catch (...) {
    return false;
  }
}

bool media_contains_home_volume(const Media* media) {
  try {
    // The temporary string lasts until the full expression ends, so its pointer holds throughout
    // the call.
    return media_contains_volume_of(media, sys_home_dir().c_str());
  } catch (...) {
    return false;
  }
}
