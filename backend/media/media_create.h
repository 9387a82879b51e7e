#pragma once
// The makers of media records for what a user can pick (platform disks, plain files, disk
// images, RAID sets), the reuse of an old record when a device comes back, the
// characterisation of a new record (partition table and sampled checksums), the partition
// children made from that table, and the overlap test of the clone target checks.
//
// A top-level media found again is read again (partition table, checksums, partitions)
// unless it stayed attached and its source's identity (NV::sourceIdentity) is the one it
// was read with: a reload then reads nothing of a source that did not change, however slow.
// Read again, a drive's kernel-cached pages go first (a partition written through its own
// node leaves them stale), and each partition found again keeps its record and id but has
// its file system and name probed anew.
//
// Every maker runs on the caller's thread (the engine's worker thread). Only
// media_get_or_new_for_device holds the list mutex for longer than an insert: while it
// scores the listed records and while it characterises one it reuses.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/media/media.h"

namespace NV {
class Disk;
class DiskImage;
}

// The scan store's file-system probe: names the file system of a media (media_set_fs_code,
// and media_set_name when the file system names its volume); 0 when one was recognised.
// Installed at start-up by the scan store; while none is installed no file system is ever
// recognised, so a media without partition table gets no whole-media child.
using MediaIdentifyFsHook = int (*)(Media* media);
void media_set_identify_fs_hook(MediaIdentifyFsHook hook);
MediaIdentifyFsHook media_get_identify_fs_hook();
// Runs the installed hook; -1 without one (or for a null media).
int media_identify_fs_through_hook(Media* media);

// The media of a platform disk, found again or made by media_get_or_new_for_device, with
// its range clamped to the disk's size, its sector size (512 unless the disk reports 512,
// 2048 or 4096), its characteristics and partition children.
Media* media_for_disk(const NV::Disk& disk);
// The listed top-level media that best fits (an attached one with the same path at once;
// otherwise the best positive score of path, size and name), re-attached and characterised
// again; or a new listed media of the given kind. readOnly 1 makes it read-only. One taken
// for another path reads devicePath from then on, as do its partitions and the RAID members
// it is; a detached one held by a running user (itself or a partition) is never taken for
// another path.
Media* media_get_or_new_for_device(const char* devicePath, const char* name, int64_t size,
                                   int readOnly, int32_t kind);
// A kind-6 media over the disk image opened from path (the newest listed one with the same
// path is reused and, unless in use, reads the image given now); sector size as given. The
// media and its partitions hold the image: their records read it directly, and when they
// are freed the image closes. Null for a null path or image.
Media* media_new_with_disk_image(const char* path, std::shared_ptr<NV::DiskImage> image,
                                 uint32_t sectorSize);
// A kind-4 media over a plain file (the newest listed one with the same path is reused; when
// its file changed since it was read, and it is not in use, it reads the file now at the path,
// to its new end where it covered the whole old file).
Media* media_new_with_file(const char* path);
// A kind-5 media over a RAID set whose virtual file is registered under its name; the set's
// media id becomes this media's id. Null for an empty pointer or an unregistered set.
Media* media_new_with_raid_set(std::shared_ptr<RaidSet> set);
// The child media of one partition entry (a listed kind-1 media of the same slice on the
// same path is reused, probed again when its source changed since it was read). With dropWithoutFs a child in which no file system is
// recognised is freed and null returned.
Media* media_new_partition(Media* parent, const PartitionEntry* entry, bool dropWithoutFs);
// One child per partition entry; without entries, one whole-media child (slice 0) when a
// file system covers the media, which then gets partition scheme 4.
void media_synthesize_partitions(Media* media);
// Reads the partition table (top-level media) and the sampled checksums once, and notes the
// source's identity as of that reading.
void media_init_characteristics(Media* media);
// NV::sourceIdentity of what the media reads (a disk, a file, a disk image, a partition of
// one); empty for RAID sets and archived placeholders, which are read every time.
std::string media_source_identity(Media* media);
// True while the media's characteristics and partitions, read with its identity, still
// hold: the media stayed attached, its range and sector size are the ones they were read
// with, and identity (the source's now) equals the one noted then.
bool media_is_unchanged(Media* media, const std::string& identity);
// The listed top-level media of the kind over path whose source is unchanged since it was
// read (media_is_unchanged with identity), so that a reload can take it as it is; null
// otherwise.
Media* media_find_unchanged(const char* path, int32_t kind, const std::string& identity);
// Non-zero when writing one of the media may alter the other.
int media_overlaps(Media* a, Media* b);
