// Which media may take a clone, and the checks the clone repeats just before it writes.
// See clone.h.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "backend/engine/clone.h"
#include "backend/media/media.h"
#include "backend/media/raid_set.h"
#include "backend/media/volumes.h"
#include "backend/sources/source_devices.h"
#include "common/files.h"
#include "common/localized_string.h"
#include "common/number_formatter.h"

namespace {

std::string localized(const char* text) { return NVLocalizedString(text).bytes(); }

bool isBlockDevice(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// The top of a medium's parent chain (a partition's disk, file or image).
const Media* topOf(const Media* media) {
  for (int depth = 0; media && media->parent && depth < 16; ++depth) media = media->parent;
  return media;
}

// Block devices a medium reads: its own device and, for a RAID set, its members' devices.
std::vector<std::string> devicesOf(const Media* media) {
  std::vector<std::string> out;
  const char* path = media_get_path(media);
  if (isBlockDevice(path)) out.emplace_back(path);
  const Media* top = topOf(media);
  if (top && top->raid_set) {
    const RaidSet& set = *top->raid_set;
    for (int32_t i = 0; i < std::min(set.member_count, kRaidMaxMembers); ++i) {
      const RaidMember& member = set.members[i];
      std::string device(member.device, strnlen(member.device, sizeof member.device));
      if (isBlockDevice(device.c_str())) out.push_back(device);
    }
  }
  return out;
}

std::string folderOf(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Every file and device node whose change would change what a medium reads: its own
// (media_source_files: its path, a disk image's files, RAID members) and the image files
// beneath its devices (a loop device's backing file, through mapped and md devices too).
std::vector<MediaFileIdentity> filesBehind(const Media* media) {
  std::vector<MediaFileIdentity> files = media_source_files(media);
  for (const MediaFileIdentity& id : files_beneath_devices(devicesOf(media)))
    if (std::find(files.begin(), files.end(), id) == files.end()) files.push_back(id);
  return files;
}

bool sharesAny(const std::vector<MediaFileIdentity>& a, const std::vector<MediaFileIdentity>& b) {
  for (const MediaFileIdentity& id : a)
    if (std::find(b.begin(), b.end(), id) != b.end()) return true;
  return false;
}

// Writing the destination could change the source: they share a device or a file (one a
// loop device over the other's file, say), or a file the source reads lies on the
// destination's devices.
bool overlaps(const Media* destination, const Media* source) {
  const std::vector<MediaFileIdentity> read = filesBehind(source);
  if (sharesAny(filesBehind(destination), read)) return true;
  const std::vector<std::string> devices = devicesOf(destination);
  if (devices.empty()) return false;
  for (const MediaFileIdentity& id : read)
    if (file_system_on_source(static_cast<dev_t>(id.device), devices)) return true;
  return false;
}

// Why a regular file may not take a clone of source, from its status: it is one the source
// reads, it lies on the source's drive, or on a volume stored in one of the source's files
// (a loop-mounted image of the source).
std::string regularFileRefusal(const Media* source, const struct stat& st) {
  const std::vector<MediaFileIdentity> read = filesBehind(source);
  const MediaFileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
  if (std::find(read.begin(), read.end(), id) != read.end())
    return "the source or a file it is read from";
  if (file_system_on_source(st.st_dev, devicesOf(source))) return "on the source's drive";
  if (sharesAny(files_beneath_file_system(st.st_dev), read))
    return "on a volume stored in the source";
  return std::string();
}

// The whole-disk name of a device path: "/dev/sda2" -> "/dev/sda", "/dev/loop3p1" ->
// "/dev/loop3", "/dev/nvme0n1p2" -> "/dev/nvme0n1".
std::string wholeDisk(std::string path) {
  size_t end = path.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(path[end - 1]))) --end;
  if (end == path.size() || end == 0) return path;
  if (path[end - 1] == 'p' && end >= 2 && std::isdigit(static_cast<unsigned char>(path[end - 2])))
    return path.substr(0, end - 1);
  const std::string stem = path.substr(0, end);
  // sdX1, vdX1, hdX1, xvdX1: the digits are the partition number.
  const std::string base = std::filesystem::path(stem).filename().string();
  if (base.size() >= 3 && (base.rfind("sd", 0) == 0 || base.rfind("vd", 0) == 0 ||
                           base.rfind("hd", 0) == 0 || base.rfind("xvd", 0) == 0))
    return stem;
  return path;
}

bool sameDrive(const Media* destination, const Media* source) {
  const char* a = media_get_path(destination);
  const char* b = media_get_path(source);
  if (!isBlockDevice(a) || !isBlockDevice(b)) return false;
  return wholeDisk(a) == wholeDisk(b);
}

bool holdsFolder(const Media* destination, const std::string& folder) {
  if (folder.empty()) return false;
  const std::vector<std::string> devices = devicesOf(destination);
  return !devices.empty() && folder_on_source(folder, devices);
}

}  // namespace

CloneQualEntry clone_qualify_one(const Media* destination, const Media* source, bool allowSmaller,
                                 const CloneGuards& guards) {
  CloneQualEntry entry;
  entry.mediaId = media_get_id(destination);
  const auto block = [&entry](const char* text) {
    entry.level = kCloneBlocked;
    entry.message = localized(text);
    return entry;
  };
  if (!destination) return block("The destination is not attached.");
  const Media* top = topOf(destination);
  const int32_t topKind = media_get_kind(top);
  if (source && media_get_id(source) == entry.mediaId)
    return block("The clone source and destination cannot be the same.");
  const char* path = media_get_path(destination);
  struct stat st {};
  const bool regular = path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  if (topKind == MEDIA_KIND_FILE || topKind == MEDIA_KIND_DISK_IMAGE || regular)
    return block("The destination is a file configured as a scan source, and cannot be written to.");
  if (topKind == MEDIA_KIND_RAID_SET || top->raid_set)
    return block("The destination is a RAID set, which cannot be written to.");
  if (!media_is_attached(destination) || !path) return block("The destination is not attached.");
  if (media_is_read_only(destination)) return block("The destination is read only.");
  if (source && overlaps(destination, source))
    return block("The clone source and destination overlap, so writing to the destination could alter the source.");
  if (source && sameDrive(destination, source))
    return block("The clone source and destination are on the same drive. Writing to the destination might alter the source if the drive is unhealthy.");
  if (media_contains_boot_volume(destination) || holdsFolder(destination, "/"))
    return block("The destination contains the boot drive.");
  std::string home;
  try {
    home = sys_home_dir().bytes();
  } catch (...) {
  }
  if (media_contains_home_volume(destination) || holdsFolder(destination, home))
    return block("The destination contains the home folder.");
  if (holdsFolder(destination, guards.workspace))
    return block("The destination contains the workspace folder.");
  if (guards.scanning && guards.scanning(destination))
    return block("The destination is being scanned.");
  const int64_t sourceSize = source ? media_get_size(source) : 0;
  const int64_t size = media_get_size(destination);
  if (size < sourceSize) {
    entry.level = allowSmaller ? kCloneWarning : kCloneBlocked;
    // In the 1000-based units the media lists give sizes in, so that the difference is the one
    // the person works out from the sizes shown.
    const std::string by = NV::NumberFormatter().formatBytes(static_cast<uint64_t>(sourceSize - size), 1, 1);
    std::string text = localized("The destination is smaller than the source by %s.");
    const size_t slot = text.find("%s");
    if (slot != std::string::npos) text.replace(slot, 2, by);
    entry.message = text;
  }
  return entry;
}

std::vector<CloneQualEntry> clone_qualify(const Media* source, bool allowSmaller,
                                          const CloneGuards& guards) {
  std::vector<CloneQualEntry> out;
  // Judged after the list is let go: the judging finds a RAID set's members in the list.
  for (Media* media : media_listed()) {
    if (media->flags & MEDIA_FLAG_PRIVATE) continue;
    out.push_back(clone_qualify_one(media, source, allowSmaller, guards));
  }
  return out;
}

std::string clone_file_refusal(const Media* source, const std::string& path) {
  if (path.empty()) return "no path";
  struct stat st {};
  // The name itself is judged: a link is not followed to whatever it names.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return regularFileRefusal(source, st);
  }
  // A new file: judged by the folder that will hold it.
  const std::string folder = folderOf(path);
  const std::vector<std::string> devices = devicesOf(source);
  if (!devices.empty() && folder_on_source(folder, devices)) return "on the source's drive";
  if (::stat(folder.c_str(), &st) == 0 &&
      sharesAny(files_beneath_file_system(st.st_dev), filesBehind(source)))
    return "on a volume stored in the source";
  return std::string();
}

std::string clone_refusal_text(const std::string& path, const std::string& why) {
  return "The clone's destination \"" + path + "\" was refused: " + why + ".";
}

std::string clone_opened_refusal(const Media* source, const std::string& path,
                                 const struct stat& st) {
  if (S_ISREG(st.st_mode)) return regularFileRefusal(source, st);
  if (!S_ISBLK(st.st_mode)) return "neither a file nor a drive";
  const std::vector<MediaFileIdentity> read = filesBehind(source);
  const MediaFileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
  if (std::find(read.begin(), read.end(), id) != read.end()) return "the source itself";
  if (sharesAny(files_beneath_devices({path}), read))
    return "a device over a file the source reads";
  for (const MediaFileIdentity& file : read)
    if (file_system_on_source(static_cast<dev_t>(file.device), {path}))
      return "holds a file the source is read from";
  return std::string();
}

std::vector<std::string> clone_device_mount_points(const std::string& device) {
  std::vector<std::string> points;
  for (const NV::Volume& volume : NV::listVolumes())
    if (!volume.path().empty() && folder_on_source(volume.path(), {device})) points.push_back(volume.path());
  return points;
}

bool clone_device_mounted(const std::string& device) { return !clone_device_mount_points(device).empty(); }
