#include "backend/media/media_create.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/disks.h"
#include "backend/media/media_checksum.h"
#include "backend/media/partition_map.h"
#include "backend/media/raid_set.h"
#include "backend/media/volumes.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"
#include "common/status.h"
#include "common/virtual_file.h"

namespace {

std::atomic<MediaIdentifyFsHook> gIdentifyFs{nullptr};

bool samePathText(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The last component of a "/" path.
const char* lastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The size and logical sector size a block device's node reports; false for any other file
// or a device that does not say.
bool blockDeviceGeometry(const char* path, uint64_t* size, int* sectorSize) {
  struct stat st {};
  if (u8_stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  const int fd = u8_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool known = compat_block_device_size(fd, size) == 0;
  *sectorSize = compat_block_device_sector_size(fd);
  ::close(fd);
  return known;
}

// A freshly found or made top-level media gets its range from the size of what it reads: a
// start beyond the size goes back to 0, a stop of 0 or beyond the size becomes the size.
void clampRange(Media* media, int64_t size) {
  media->orig_stop_pos = size;
  if (media->start_pos > size) media->start_pos = 0;
  if (media->stop_pos == 0 || media->stop_pos > size) media->stop_pos = size;
}

// Makes a media found again read through file (an image opened anew, or none for a
// partition of a plain file): its record is replaced by one bound to file. A media in use
// keeps the record, and with it the image, it has.
void holdImage(Media* media, const std::shared_ptr<VirtualFile>& file) {
  if (media->image_file == file || media->retain_count > 0) return;
  media->image_file = file;
  const char* path = media_get_path(media);
  if (!path) return;
  const std::string copy(path);
  if (media_set_path(media, copy.c_str()) != status::kOk)
    log_error("%s: can't open %s", "holdImage", copy.c_str());
}

// Makes a top-level media found again read its source again: its old partition list,
// scheme and file system must not survive a change of what it reads. Called with the
// list's mutex held.
void forgetCharacteristics(MediaRecordList& list, Media* taken) {
  for (Media* media : list.media)
    if (media->parent == taken) media->parent = nullptr;
  taken->child_ids.clear();
  taken->partition_scheme = PARTITION_SCHEME_NONE;
  taken->fs_type = 0;
  taken->fs_subtype = 0;
  taken->characteristics_done = false;
  taken->partitions_done = false;
}

// A file found changed while something read it (a scan, a recovery) was read again through
// the file it still holds, not the one now at its path: its characterisation must not pass
// for that of the file now there, or once let go it would be taken as unchanged and keep the
// first file's partitions and file system over the new file's bytes. Without an identity,
// the next reload reads it again.
void forgetIdentityInUse(Media* media, bool inUse) {
  if (inUse) media->identity.clear();
}

// The newest listed top-level media of the kind whose path equals path (without case),
// attached again, and read again unless it stayed attached with the same identity; null
// when there is none.
Media* reuseTopLevel(const char* path, int32_t kind, const std::string& identity) {
  Media* found = media_find_if([path, kind](Media* media) {
    return media->kind == kind && !media->parent && samePathText(media_get_path(media), path);
  });
  if (!found) return nullptr;
  if (!media_is_unchanged(found, identity)) {
    MediaRecordList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    forgetCharacteristics(list, found);
  }
  found->attached = true;
  return found;
}

// The listed media with that id, attached or not.
Media* listedWithId(int32_t id) {
  return media_find_if([id](Media* media) { return media->id == id; });
}

// The media whose partition table (directly or through its ancestors) produced this one.
const Media* rootOf(const Media* media) {
  // A chain is a disk and its partitions; the bound only guards against a corrupted record.
  for (int depth = 0; media && media->parent && depth < 64; ++depth) media = media->parent;
  return media;
}

// Media whose bytes are a file on some volume: plain files, disk images and their
// partitions.
bool isFileBacked(const Media* media) {
  const Media* root = rootOf(media);
  return root && (root->kind == MEDIA_KIND_FILE || root->kind == MEDIA_KIND_DISK_IMAGE);
}

bool isRaidBacked(const Media* media) {
  const Media* root = rootOf(media);
  return root && root->raid_set != nullptr;
}

// The device of the mounted volume that holds the file, and the volume's offset on it
// (-1 when unknown); an empty device when the file lies on no block-device volume.
std::pair<std::string, int64_t> volumeDeviceOf(const char* file) {
  try {
    const NV::Volume volume = NV::volumeForPath(file);
    if (volume.path().empty()) return {std::string(), -1};
    return {volume.devicePath(), volume.offset()};
  } catch (const std::exception&) {
    return {std::string(), -1};
  }
}

int overlaps(Media* a, Media* b, int depth);

// A RAID-set media (or a partition of one) overlaps whatever one of its members overlaps.
int raidOverlaps(Media* raid, Media* other, int depth) {
  const Media* root = rootOf(raid);
  const std::shared_ptr<RaidSet> set = root->raid_set;
  if (!set) return 0;
  const int32_t count = std::clamp<int32_t>(set->member_count, 0, kRaidMaxMembers);
  for (int32_t i = 0; i < count; ++i) {
    Media* member = listedWithId(set->members[i].media_id);
    if (member && member != raid && overlaps(member, other, depth + 1)) return 1;
  }
  return 0;
}

// The five rules over paths and parents, with two changes: files and disk images (and
// their partitions) are compared with the volume that holds them, so an image file can't
// be written onto the disk it was read from; and RAID sets are compared member by member.
int overlaps(Media* a, Media* b, int depth) {
  if (!a || !b) return 0;
  if (a == b) return 1;
  // Members are disks, partitions and files; a set of sets is not made, but stay bounded.
  if (depth < 4) {
    if (isRaidBacked(a) && raidOverlaps(a, b, depth)) return 1;
    if (isRaidBacked(b) && raidOverlaps(b, a, depth)) return 1;
  }
  const char* pathA = media_get_path(a);
  const char* pathB = media_get_path(b);

  const bool fileA = isFileBacked(a);
  const bool fileB = isFileBacked(b);
  if (fileA && fileB) return pathA && pathB && same_path(pathA, pathB) == 1 ? 1 : 0;
  if (fileA != fileB) {
    Media* other = fileA ? b : a;
    const char* filePath = fileA ? pathA : pathB;
    const char* otherPath = fileA ? pathB : pathA;
    if (!filePath || !otherPath) return 0;
    const auto [device, offset] = volumeDeviceOf(filePath);
    if (device.empty()) return 0;
    if (device != otherPath && same_path(device.c_str(), otherPath) != 1) return 0;
    // The volume lies on the other media's disk. A partition overlaps only when the
    // volume starts inside it; an unknown offset counts as overlapping.
    if (media_is_top_level(other) || offset < 0) return 1;
    return offset >= other->start_pos && offset < other->stop_pos ? 1 : 0;
  }

  const bool topA = media_is_top_level(a);
  const bool topB = media_is_top_level(b);
  if (topA && topB) return pathA && pathB && same_path(pathA, pathB) == 1 ? 1 : 0;
  if (topA != topB) {
    const Media* top = topA ? a : b;
    const Media* part = topA ? b : a;
    return part->parent && part->parent->id == top->id ? 1 : 0;
  }
  if (!a->parent || !b->parent || a->parent->id != b->parent->id) return 0;
  if (!pathA || !pathB) return 0;
  return same_path(pathA, pathB);
}

// Whether the top-level record or one of its partitions is held by a running user (a
// scan, a copy): its file record must not be swapped under that reader. Called with the
// list's mutex held.
bool treeInUse(const MediaRecordList& list, const Media* top) {
  for (const Media* media : list.media)
    if (media->retain_count > 0 && rootOf(media) == top) return true;
  return false;
}

// A drive that came back under another node (a USB drive enumerated anew) is read through
// the node it has now, never the old one, which may hold nothing or another drive: its
// record and its partitions' records are opened on the new node (a partition is found again
// on its parent's path), and the RAID sets it is a member of read the new node. Called with
// the list's mutex held, for a record no running user holds.
void moveToPath(MediaRecordList& list, Media* top, const char* path) {
  for (Media* media : list.media) {
    if (rootOf(media) != top) continue;
    if (media_set_path(media, path) != status::kOk)
      log_error("%s: can't open %s", "moveToPath", log_name(path).c_str());
    rs_member_moved(media->id, path);
  }
}

} // namespace

// ---- The file-system probe ----

void media_set_identify_fs_hook(MediaIdentifyFsHook hook) { gIdentifyFs.store(hook); }

MediaIdentifyFsHook media_get_identify_fs_hook() { return gIdentifyFs.load(); }

int media_identify_fs_through_hook(Media* media) {
  const MediaIdentifyFsHook hook = gIdentifyFs.load();
  if (!media || !hook) return status::kFailed;
  return hook(media);
}

// ---- Characterisation ----

std::string media_source_identity(Media* media) {
  if (!media) return std::string();
  switch (media->kind) {
    case MEDIA_KIND_PARTITION:
    case MEDIA_KIND_DISK:
    case MEDIA_KIND_FILE:
    case MEDIA_KIND_DISK_IMAGE: {
      const char* path = media_get_path(media);
      return path ? NV::sourceIdentity(path) : std::string();
    }
    default:
      return std::string();
  }
}

bool media_is_unchanged(Media* media, const std::string& identity) {
  if (!media || !media->attached || !media->characteristics_done || media->identity.empty()) return false;
  if (media_is_top_level(media) && !media->partitions_done) return false;
  // A range set since (the drive parameters) reads other sectors: the table is read again.
  if (media->start_pos != media->identity_start || media->stop_pos != media->identity_stop ||
      media->sector_size != media->identity_sector_size)
    return false;
  return media->identity == identity;
}

Media* media_find_unchanged(const char* path, int32_t kind, const std::string& identity) {
  if (!path || identity.empty()) return nullptr;
  return media_find_if([&](Media* media) {
    return media->kind == kind && !media->parent && samePathText(media_get_path(media), path) &&
           media_is_unchanged(media, identity);
  });
}

void media_init_characteristics(Media* media) {
  if (!media || media->characteristics_done) return;
  // Taken before the reading: a change while it reads shows as another identity next time.
  const std::string identity = media_source_identity(media);
  partition_table_clear(&media->partition_table);
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    log_error("%s: Can't open %s", "media_init_characteristics", log_name(media->name).c_str());
    return;
  }
  // A drive's partitions are devices of their own: a file system made on one through its
  // node leaves this drive's node showing the old sectors from the kernel's cache.
  if (media->kind == MEDIA_KIND_DISK) file_drop_device_pages(media->fp);
  if (media_is_top_level(media) && media->kind != MEDIA_KIND_PARTITION) {
    media_read_partition_table(media, &media->partition_table);
    if (media->partition_table.entries.empty()) {
      // A map that could not be read is remembered: the scan says what it cost.
      const int64_t unreadable = media->partition_table.unreadable_at;
      partition_table_clear(&media->partition_table);
      media->partition_table.unreadable_at = unreadable;
    } else {
      media->partition_scheme = media->partition_table.scheme;
    }
  }
  if (media_get_path(media)) media_compute_checksum(media, &media->checksum);
  media->characteristics_done = true;
  media->identity = identity;
  media->identity_start = media->start_pos;
  media->identity_stop = media->stop_pos;
  media->identity_sector_size = media->sector_size;
  media_release(media);
}

// ---- Makers ----

Media* media_get_or_new_for_device(const char* devicePath, const char* name, int64_t size,
                                   int readOnly, int32_t kind) {
  // Looked at before the list is locked: it asks the system, never the device.
  const std::string identity = devicePath ? NV::sourceIdentity(devicePath) : std::string();
  MediaRecordList& list = media_list();
  std::unique_lock<std::mutex> lock(list.mutex);
  Media* taken = nullptr;
  std::vector<std::pair<int, Media*>> kept;
  for (Media* media : list.media) {
    // Partitions never stand for a whole device, even one whose parent record is gone.
    if (media->parent || media->kind == MEDIA_KIND_PARTITION) continue;
    int score = 0;
    const char* path = media_get_path(media);
    if (devicePath && path) {
      if (strcasecmp(path, devicePath) == 0) {
        if (media->attached) {
          taken = media;
          break;
        }
        score = 1;
      } else {
        // A record in use goes on reading, through the node it holds, for its user: it can't
        // move to another node now.
        if (media->attached || treeInUse(list, media)) continue;
        score = 0;
      }
    }
    if (size != 0 && media->orig_stop_pos != 0 && media->orig_stop_pos != size) continue;
    if (name && !media->name.empty()) {
      if (media->name == name)
        score += std::strncmp(name, "Apple Read", 10) == 0 ? 1 : 4;
      else
        score -= 4;
    }
    kept.emplace_back(score, media);
  }
  if (!taken && !kept.empty()) {
    const auto best = std::max_element(
        kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    if (best->first > 0) taken = best->second;
  }
  if (taken) {
    const char* takenPath = media_get_path(taken);
    if (devicePath && takenPath && strcasecmp(takenPath, devicePath) != 0)
      moveToPath(list, taken, devicePath);
    taken->read_only = readOnly == 1 ? 1 : 0;
    // A device that stayed attached and unchanged is taken as it is: a reload that reads
    // nothing of it. One that was away, or changed (a new medium, a loop device attached
    // anew, a write), may have been repartitioned or reformatted: what it holds is read
    // again, so the old partition list, scheme and file system must not survive.
    if (media_is_unchanged(taken, identity)) return taken;
    forgetCharacteristics(list, taken);
    taken->attached = true;
    media_init_characteristics(taken);
    return taken;
  }
  lock.unlock();
  Media* media = media_init(media_alloc(), devicePath, name, kind, 0);
  if (media) media->read_only = readOnly == 1 ? 1 : 0;
  return media;
}

Media* media_for_disk(const NV::Disk& disk) {
  const std::string path = disk.devicePath();
  const std::string description = disk.description();
  const uint64_t diskSize = disk.size();
  const int64_t size = diskSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(diskSize);
  Media* media = media_get_or_new_for_device(path.c_str(), description.c_str(), size,
                                             disk.isReadOnly() ? 1 : 0, MEDIA_KIND_DISK);
  if (!media) return nullptr;
  clampRange(media, size);
  const uint32_t blockSize = disk.blockSize();
  if (blockSize == 512 || blockSize == 2048 || blockSize == 4096) {
    media->sector_size = blockSize;
  } else {
    log_error("%s: invalid sectorSize (%u) for %s", "media_for_disk", blockSize, log_name(path).c_str());
    media->sector_size = 512;
  }
  media_init_characteristics(media);
  media_synthesize_partitions(media);
  return media;
}

Media* media_new_with_disk_image(const char* path, std::shared_ptr<NV::DiskImage> image,
                                 uint32_t sectorSize) {
  if (!path || !image) return nullptr;
  std::shared_ptr<VirtualFile> file;
  try {
    file = std::make_shared<VirtualFileDiskImage>(std::move(image));
  } catch (...) {
    return nullptr;
  }
  Media* media = reuseTopLevel(path, MEDIA_KIND_DISK_IMAGE, NV::sourceIdentity(path));
  const bool inUse = media && !media->characteristics_done && media->retain_count > 0;
  if (media) {
    // Its partitions read the image their parent reads: they are bound to the new one.
    if (media->image_file != file && media->retain_count == 0) media->partitions_done = false;
    holdImage(media, file);
  } else {
    media = media_alloc();
    media->image_file = std::move(file);
    media = media_init(media, path, lastComponent(path), MEDIA_KIND_DISK_IMAGE, 0);
    if (!media) return nullptr;
  }
  const int64_t length = file_length(media->fp);
  clampRange(media, length > 0 ? length : 0);
  media->sector_size = sectorSize;
  media->read_only = 1;
  media_init_characteristics(media);
  media_synthesize_partitions(media);
  forgetIdentityInUse(media, inUse);
  return media;
}

Media* media_new_with_file(const char* path) {
  if (!path) return nullptr;
  Media* media = reuseTopLevel(path, MEDIA_KIND_FILE, NV::sourceIdentity(path));
  // A file found again that changed since it was read (replaced by another, grown as an image
  // being written does) is read again as a whole: through the file now at its path, and up to
  // its new end where the medium covered the whole of the old one. A medium in use keeps what
  // it reads until it is let go.
  bool wholeFile = false;
  const bool inUse = media && !media->characteristics_done && media->retain_count > 0;
  if (media && !media->characteristics_done && media->retain_count == 0) {
    wholeFile = media->start_pos == 0 && (media->stop_pos == 0 || media->stop_pos == media->orig_stop_pos);
    if (media_set_path(media, path) != status::kOk) log_error("%s: can't open %s", "media_new_with_file", log_name(path).c_str());
  }
  if (!media) {
    media = media_init(media_alloc(), path, lastComponent(path), MEDIA_KIND_FILE, 0);
    if (!media) return nullptr;
  }
  // A device node added as a file (a drive named to the headless driver) holds what the
  // kernel says it holds, not its status's 0 bytes, in sectors of its own size.
  uint64_t fileSize = 0;
  int deviceSector = 0;
  const bool device = blockDeviceGeometry(path, &fileSize, &deviceSector);
  if (!device) {
    try {
      fileSize = sys_file_size(norvale::u8string(path).bytes());
    } catch (const std::exception&) {
      fileSize = 0;
    }
  }
  const int64_t size = fileSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(fileSize);
  clampRange(media, size);
  if (wholeFile) media->stop_pos = size;
  media->sector_size = deviceSector == 2048 || deviceSector == 4096 ? static_cast<uint32_t>(deviceSector) : 512;
  media->read_only = 1;
  media_init_characteristics(media);
  media_synthesize_partitions(media);
  forgetIdentityInUse(media, inUse);
  return media;
}

Media* media_new_with_raid_set(std::shared_ptr<RaidSet> set) {
  if (!set) return nullptr;
  Media* media = media_alloc();
  media->raid_set = set;
  set->media_id = media->id;
  media->stop_pos = media->orig_stop_pos = set->size;
  // The name doubles as the path of the set's virtual file.
  const std::string name(set->name, strnlen(set->name, sizeof set->name));
  media = media_init(media, name.c_str(), name.c_str(), MEDIA_KIND_RAID_SET, MEDIA_FLAG_RAID_SET);
  if (!media) {
    set->media_id = 0;
    return nullptr;
  }
  bool attached = true;
  const int32_t count = std::clamp<int32_t>(set->member_count, 0, kRaidMaxMembers);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = set->members[i].media_id;
    if (id < 1 || !media_with_id(id)) attached = false;
  }
  media->attached = attached;
  media->sector_size = 512;
  media->read_only = 1;
  media_init_characteristics(media);
  media_synthesize_partitions(media);
  return media;
}

Media* media_new_partition(Media* parent, const PartitionEntry* entry, bool dropWithoutFs) {
  if (!parent || !entry) return nullptr;
  // A range that can't be expressed is damage from the table, not a partition.
  if (entry->start < 0 || entry->size < 0 ||
      entry->size > std::numeric_limits<int64_t>::max() - entry->start)
    return nullptr;
  const char* parentPath = media_get_path(parent);
  Media* child = nullptr;
  if (parentPath) {
    // A partition of another record on the same path (a disk image also listed as a plain
    // file) lies at offsets of another address space; only this parent's partitions, or
    // ones whose parent record is gone, are taken again. So is one of the same slice found
    // at another place (the parent's range was set anew): that is another partition, and a
    // scan of the old one must go on reading the old place.
    const uint32_t slice = entry->slice;
    const int64_t start = entry->start;
    const int64_t stop = entry->start + entry->size;
    child = media_find_if([parentPath, slice, parent, start, stop](Media* media) {
      return media->kind == MEDIA_KIND_PARTITION && media->slice == slice &&
             (media->parent == parent || !media->parent) && media->orig_start_pos == start &&
             media->orig_stop_pos == stop && samePathText(media_get_path(media), parentPath);
    });
  }
  if (child) {
    // A partition seen before keeps its record, id and offsets (a range set on it stays), and
    // reads what its parent reads now.
    child->attached = true;
    holdImage(child, parent->image_file);
    // Its parent is read again because the source changed (a file system made, removed or
    // renamed on the partition, a clone or an erase): what it holds is named again, as at
    // its first reading, and one without a file system where one is asked for goes.
    if (!media_is_unchanged(child, media_source_identity(child))) {
      child->characteristics_done = false;
      child->fs_type = 0;
      child->fs_subtype = 0;
      child->name = stringPrintf(NVLocalizedString("Partition %d").c_str(), static_cast<int>(child->slice));
      media_init_characteristics(child);
      if (media_identify_fs_through_hook(child) != 0 && dropWithoutFs) {
        child->parent = nullptr;
        child->attached = false;
        return nullptr;
      }
    }
  } else {
    const NV::ustring format = NVLocalizedString("Partition %d");
    const std::string name = stringPrintf(format.c_str(), static_cast<int>(entry->slice));
    child = media_alloc();
    // A partition of a disk image reads the image its parent holds, not the container file.
    child->image_file = parent->image_file;
    child = media_init(child, parentPath, name.c_str(), MEDIA_KIND_PARTITION, 0);
    if (!child) return nullptr;
    child->start_pos = child->orig_start_pos = entry->start;
    child->stop_pos = child->orig_stop_pos = entry->start + entry->size;
    child->sector_size = parent->sector_size;
    child->read_only = parent->read_only;
    child->slice = entry->slice;
    media_init_characteristics(child);
    const int identified = media_identify_fs_through_hook(child);
    if (identified != 0 && dropWithoutFs) {
      media_free(&child);
      return nullptr;
    }
  }
  if (std::find(parent->child_ids.begin(), parent->child_ids.end(), child->id) ==
      parent->child_ids.end()) {
    // One partition per slice: one found at another place replaces the parent's old one.
    for (Media* old : media_listed())
      if (old != child && old->parent == parent && old->kind == MEDIA_KIND_PARTITION && old->slice == child->slice) {
        parent->child_ids.erase(std::remove(parent->child_ids.begin(), parent->child_ids.end(), old->id),
                                parent->child_ids.end());
        old->parent = nullptr;
      }
    parent->child_ids.push_back(child->id);
  }
  child->parent = parent;
  return child;
}

void media_synthesize_partitions(Media* media) {
  // Made once per reading of the table: found again unchanged, a media keeps its children,
  // and the whole-media child that found no file system is not probed again.
  if (!media || media->partitions_done) return;
  media->partitions_done = true;
  // The table may not change under the loop, but copy it: the makers below take locks
  // and run probes that should not see a half-walked vector.
  std::vector<PartitionEntry> entries = media->partition_table.entries;
  // The table was read from the media's range: with a range set to begin further on, its
  // offsets count from there.
  for (PartitionEntry& entry : entries)
    entry.start = entry.start <= std::numeric_limits<int64_t>::max() - media->start_pos ? entry.start + media->start_pos
                                                                                       : -1;  // refused below
  for (const PartitionEntry& entry : entries) {
    if (!media_new_partition(media, &entry, false)) {
      log_error("Can't synthesize partition %d: {%lld, %lld}", static_cast<int>(entry.slice),
                static_cast<long long>(entry.start), static_cast<long long>(entry.size));
    }
  }
  if (!entries.empty()) return;
  const PartitionEntry whole{0, media->start_pos, media_get_size(media)};
  Media* child = media_new_partition(media, &whole, true);
  if (child && child->fs_type != 0) {
    media->fs_type = child->fs_type;
    media->fs_subtype = child->fs_subtype;
    media->partition_scheme = PARTITION_SCHEME_WHOLE;
  }
}

int media_overlaps(Media* a, Media* b) { return overlaps(a, b, 0); }
