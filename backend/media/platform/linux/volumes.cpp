// Mounted volumes from the mount table, placed on their disks through sysfs.

#include "backend/media/volumes.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <utf8.h>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/media/platform/linux/volumes_linux.h"
#include "common/log.h"

namespace fs = std::filesystem;

namespace NV {

int32_t fileSystemCode(const std::string& name) {
  static const std::pair<const char*, int32_t> kCodes[] = {
      {"NTFS", Volume::kFsNtfs},   {"FAT32", Volume::kFsFat32}, {"FAT", Volume::kFsFat},
      {"exFAT", Volume::kFsExFat}, {"CDFS", Volume::kFsCdfs},   {"HFS", Volume::kFsHfs},
  };
  for (const auto& [text, code] : kCodes)
    if (name == text) return code;
  return Volume::kFsOther;
}

namespace platform {

std::string decodeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

namespace {

bool parseDeviceNumbers(const std::string& text, uint32_t* major, uint32_t* minor) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  uint64_t values[2] = {0, 0};
  const std::string parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int k = 0; k < 2; ++k) {
    if (parts[k].size() > 10) return false;
    for (char ch : parts[k]) {
      if (ch < '0' || ch > '9') return false;
      values[k] = values[k] * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (values[k] > std::numeric_limits<uint32_t>::max()) return false;
  }
  *major = static_cast<uint32_t>(values[0]);
  *minor = static_cast<uint32_t>(values[1]);
  return true;
}

} // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
  // six fixed fields, optional fields up to a lone "-", then type, source, super options.
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      if (end > start) fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    MountEntry entry;
    if (!parseDeviceNumbers(fields[2], &entry.major, &entry.minor)) continue;
    entry.root = decodeMountField(fields[3]);
    entry.mountPoint = decodeMountField(fields[4]);
    entry.options = fields[5];
    entry.fsType = decodeMountField(fields[separator + 1]);
    entry.source = decodeMountField(fields[separator + 2]);
    if (separator + 3 < fields.size()) entry.superOptions = fields[separator + 3];
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

namespace {

// The whole of a descriptor's file from its start; false when a read fails.
bool readWhole(int fd, std::string* text) {
  text->clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// This process's table, read again only when the kernel says it changed: every recovery
// starts by looking its destination and sources up in it, and the kernel writes the table
// out afresh for every read. An open descriptor of the table reports a mount or unmount
// since its last poll as a priority event.
std::vector<MountEntry> ownMountTable() {
  static std::mutex mutex;
  static int fd = -1;
  static std::vector<MountEntry>* table = new std::vector<MountEntry>;
  std::lock_guard<std::mutex> lock(mutex);
  if (fd < 0) {
    fd = ::open(kOwnMountTable, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
  } else {
    pollfd watch{fd, POLLPRI, 0};
    if (::poll(&watch, 1, 0) == 0) return *table;
  }
  std::string text;
  if (!readWhole(fd, &text)) {
    ::close(fd);
    fd = -1;
    return {};
  }
  *table = parseMountInfo(text);
  return *table;
}

} // namespace

std::vector<MountEntry> readMountTable(const std::string& path) {
  if (path == kOwnMountTable) return ownMountTable();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseMountInfo(text.str());
}

bool mountDevice(const MountEntry& mount, uint32_t* major, uint32_t* minor) {
  if (mount.major != 0) {
    *major = mount.major;
    *minor = mount.minor;
    return true;
  }
  // Anonymous device numbers (major 0): the source may still name the block device.
  if (mount.source.rfind("/dev/", 0) != 0) return false;
  struct stat st {};
  if (::stat(mount.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *major = ::major(st.st_rdev);
  *minor = ::minor(st.st_rdev);
  return true;
}

bool hasMountOption(const std::string& options, const std::string& option) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    if (options.compare(start, end - start, option) == 0 && end - start == option.size())
      return true;
    start = end + 1;
  }
  return false;
}

std::string fileSystemName(const std::string& fsType, const std::string& probedType,
                           const std::string& probedVersion) {
  std::string type = fsType;
  if (type.empty() || type == "fuseblk" || type.rfind("fuse.", 0) == 0 || type == "fuse")
    type = probedType;
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  if (type == "vfat" || type == "msdos" || type == "fat")
    return probedVersion == "FAT32" ? "FAT32" : "FAT";
  if (type == "exfat") return "exFAT";
  if (type == "iso9660") return "CDFS";
  if (type == "hfs" || type == "hfsplus") return "HFS";
  return type;
}

namespace {

struct Probe {
  std::string type;
  std::string version;
  std::string label;
};

// Reads the file system's type, version and label from the whole disk at the volume's
// offset (the partition's own node is not opened).
Probe probeVolume(const std::string& diskNode, uint64_t offset, uint64_t size) {
  Probe result;
  const int fd = ::open(diskNode.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  blkid_probe probe = blkid_new_probe();
  if (probe != nullptr &&
      blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size)) == 0) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(
        probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    if (blkid_do_safeprobe(probe) == 0) {
      const char* value = nullptr;
      size_t length = 0;
      if (blkid_probe_lookup_value(probe, "TYPE", &value, &length) == 0 && value)
        result.type = value;
      if (blkid_probe_lookup_value(probe, "VERSION", &value, &length) == 0 && value)
        result.version = value;
      if (blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value)
        result.label = cleanText(value);
    }
  }
  if (probe != nullptr) blkid_free_probe(probe);
  ::close(fd);
  return result;
}

// Visible mounts: when a mount point appears more than once, the last mount hides the
// others.
std::vector<const MountEntry*> visibleMounts(const std::vector<MountEntry>& mounts) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < mounts.size(); ++i) last[mounts[i].mountPoint] = i;
  std::vector<const MountEntry*> visible;
  for (size_t i = 0; i < mounts.size(); ++i)
    if (last[mounts[i].mountPoint] == i) visible.push_back(&mounts[i]);
  return visible;
}

} // namespace

std::vector<Volume> volumesFromMounts(const std::vector<MountEntry>& mounts,
                                      const VolumeSources& sources) {
  std::vector<Volume> volumes;
  for (const MountEntry* mount : visibleMounts(mounts)) {
    // Paths are handed on as UTF-8 text; a mount point that is not cannot be named.
    if (!utf8::is_valid(mount->mountPoint.begin(), mount->mountPoint.end())) {
      NV::log::log<6>("%s: Mount point is not UTF-8", "NV::VolumesPlatform_");
      continue;
    }
    uint32_t major = 0, minor = 0;
    if (!mountDevice(*mount, &major, &minor)) continue;
    BlockDeviceInfo info;
    if (!blockDeviceInfo(sources.sysRoot, major, minor, &info) || info.size == 0) continue;

    Volume volume;
    volume.setPath(mount->mountPoint);
    volume.setDevicePath((sources.devRoot.empty() ? std::string("/dev") : sources.devRoot) + "/" + info.diskName);
    volume.setOffset(static_cast<int64_t>(info.start));
    volume.setSize(info.size);
    volume.setReadOnly(hasMountOption(mount->options, "ro") ||
                       hasMountOption(mount->superOptions, "ro"));

    Probe probe;
    if (!sources.devRoot.empty())
      probe = probeVolume(sources.devRoot + "/" + info.diskName, info.start, info.size);
    const std::string fsName = fileSystemName(mount->fsType, probe.type, probe.version);
    const int32_t code = fileSystemCode(fsName);
    if (code == Volume::kFsOther)
      NV::log::log<6>("%s: Unknown fs: %s", "NV::VolumesPlatform_", fsName.c_str());
    volume.setFileSystem(code);
    volume.setDisplayName(probe.label);

    if (sources.readUsage) {
      struct statvfs st {};
      // A file system that reports no blocks at all (some FUSE drivers) gives no figures:
      // that counts as a failed read, like an error.
      if (::statvfs(mount->mountPoint.c_str(), &st) == 0 && st.f_blocks != 0) {
        const unsigned __int128 free =
            static_cast<unsigned __int128>(st.f_bfree) * static_cast<unsigned __int128>(st.f_frsize);
        volume.setUsed(free >= info.size ? 0 : info.size - static_cast<uint64_t>(free));
      }
    }

    // The volume shows the icon of the drive it lives on.
    volume.setIcons(makeIconPair(diskIconNameAt(sources.sysRoot, info.diskName)));
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

std::vector<MountEntry> namingMounts(const std::vector<MountEntry>& mounts) {
  // The better of two mounts of one file system to name it by.
  const auto better = [](const MountEntry& a, const MountEntry& b) {
    const bool aWhole = a.root == "/", bWhole = b.root == "/";
    if (aWhole != bWhole) return aWhole;
    const bool aRoot = a.mountPoint == "/", bRoot = b.mountPoint == "/";
    if (aRoot != bRoot) return aRoot;
    return a.mountPoint.size() < b.mountPoint.size();
  };
  std::map<std::pair<uint32_t, uint32_t>, const MountEntry*> chosen;
  for (const MountEntry* mount : visibleMounts(mounts)) {
    std::pair<uint32_t, uint32_t> device;
    if (!mountDevice(*mount, &device.first, &device.second)) continue;
    const MountEntry*& best = chosen[device];
    if (!best || better(*mount, *best)) best = mount;
  }
  std::vector<MountEntry> named;
  for (const MountEntry& mount : mounts)
    for (const auto& [device, best] : chosen)
      if (best == &mount) named.push_back(mount);
  return named;
}

std::string mountPointOf(const std::vector<MountEntry>& mounts, const std::string& path) {
  std::string best;
  for (const MountEntry* mount : visibleMounts(mounts)) {
    const std::string& point = mount->mountPoint;
    const bool holds = point == "/" || path == point ||
                       (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                        path[point.size()] == '/');
    if (holds && (best.empty() || point.size() > best.size())) best = point;
  }
  return best;
}

namespace {

// The path made absolute, with the symbolic links of its existing part resolved and no
// trailing slash; empty when it cannot be made absolute.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return std::string();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

} // namespace

int32_t fileSystemCodeOfMagic(uint64_t magic) {
  static const std::pair<uint64_t, int32_t> kCodes[] = {
      {0x4d44, Volume::kFsFat},         // msdos / vfat (FAT12, FAT16 and FAT32 alike)
      {0x2011bab0, Volume::kFsExFat},   // exfat
      {0x5346544e, Volume::kFsNtfs},    // ntfs, ntfs3
      {0x4244, Volume::kFsHfs},         // hfs
      {0x482b, Volume::kFsHfs},         // hfsplus
      {0x9660, Volume::kFsCdfs},        // iso9660
  };
  for (const auto& [value, code] : kCodes)
    if (magic == value) return code;
  return Volume::kFsOther;
}

Volume volumeForPathIn(const std::string& path, const std::vector<MountEntry>& mounts,
                       const VolumeSources& sources) {
  if (path.empty()) return Volume();
  const std::string text = resolvedPath(path);
  if (text.empty()) return Volume();
  const std::string point = mountPointOf(mounts, text);
  if (point.empty()) return Volume();
  // Only the visible mount of that point needs a record (the last one in the table).
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != point) continue;
    const std::vector<Volume> volumes = volumesFromMounts({*it}, sources);
    return volumes.empty() ? Volume() : volumes.front();
  }
  return Volume();
}

Volume storageVolumeForPathIn(const std::string& path, const std::vector<MountEntry>& mounts,
                              const VolumeSources& sources) {
  Volume listed = volumeForPathIn(path, mounts, sources);
  if (!listed.path().empty() || path.empty()) return listed;

  const std::string text = resolvedPath(path);
  struct statvfs vfs {};
  struct statfs fsInfo {};
  if (text.empty() || ::statvfs(text.c_str(), &vfs) != 0 || ::statfs(text.c_str(), &fsInfo) != 0)
    return Volume();
  // Block counts times the fragment size, saturated: a hostile FUSE driver may report
  // anything.
  const auto bytes = [&](uint64_t blocks) {
    const unsigned __int128 n =
        static_cast<unsigned __int128>(blocks) * static_cast<unsigned __int128>(vfs.f_frsize);
    return n > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(n);
  };
  const uint64_t size = bytes(vfs.f_blocks);
  // Free as the listed volumes count it: every free block (the program runs as root).
  const uint64_t available = bytes(vfs.f_bfree);

  Volume volume;
  volume.setPath(text);
  volume.setReadOnly((vfs.f_flag & ST_RDONLY) != 0 || ::access(text.c_str(), W_OK) != 0);
  volume.setSize(size);
  volume.setUsed(available >= size ? 0 : size - available);
  volume.setFileSystem(fileSystemCodeOfMagic(static_cast<uint64_t>(fsInfo.f_type)));
  NV::log::log<6>("%s: %s is on no listed volume; using its file system's figures",
                  "NV::VolumesPlatform_", text.c_str());
  return volume;
}

} // namespace platform

std::vector<Volume> listVolumes() { return listVolumes(DeviceFolders{}); }

std::vector<Volume> listVolumes(const DeviceFolders& folders) {
  return platform::volumesFromMounts(platform::readMountTable(folders.mountTable),
                                     platform::VolumeSources{folders.system, folders.devices});
}

std::vector<Volume> listNamingVolumes() { return listNamingVolumes(DeviceFolders{}); }

std::vector<Volume> listNamingVolumes(const DeviceFolders& folders) {
  return platform::volumesFromMounts(platform::namingMounts(platform::readMountTable(folders.mountTable)),
                                     platform::VolumeSources{folders.system, folders.devices});
}

Volume volumeForPath(const std::string& path) {
  if (path.empty()) return Volume();
  return platform::volumeForPathIn(path, platform::readMountTable(), platform::VolumeSources{});
}

Volume storageVolumeForPath(const std::string& path) {
  if (path.empty()) return Volume();
  return platform::storageVolumeForPathIn(path, platform::readMountTable(),
                                          platform::VolumeSources{});
}

} // namespace NV
