// Drives of the machine from /sys/block, and taking one offline.
//
// Every attribute comes from the kernel, but the texts in it (vendor, model, serial) come
// from the device itself: a drive may report anything, so they are cleaned before they
// reach a record, and every number is range-checked before use.

#include "backend/media/disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <utf8.h>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/media/platform/linux/volumes_linux.h"
#include "common/log.h"
#include "common/number_formatter.h"

namespace fs = std::filesystem;

namespace NV {

namespace {

// The platform state: one per process, created on first use and never destroyed, because
// the notification thread may still read it while static objects are torn down at exit.
struct PlatformState {
  std::mutex platformLock;
  std::mutex cacheLock;
  std::vector<Disk> cache;  // the last enumeration, guarded by cacheLock
  std::mutex holdLock;
  std::map<std::string, int> held;  // device path -> exclusive descriptor, guarded by holdLock
};

PlatformState& state() {
  static PlatformState* const instance = new PlatformState;
  return *instance;
}

} // namespace

IconPtr makeIcon(const std::string& name, int size) {
  return IconPtr(new Icon{name, size}, IconDeleter());
}

IconPair makeIconPair(const std::string& name) {
  return {makeIcon(name, 16), makeIcon(name, 32)};
}

std::string Disk::description() const {
  std::string text;
  if (!vendor_.empty() || !product_.empty()) {
    text = vendor_ + " " + product_;
  } else if (!friendlyName_.empty()) {
    text = friendlyName_;
  } else {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "Disk %p", static_cast<const void*>(this));
    text = buffer;
  }
  NumberFormatter::trim(text);
  return text;
}

namespace platform {

std::mutex& platformLock() { return state().platformLock; }

std::optional<Disk> cachedDisk(const std::string& name) {
  PlatformState& s = state();
  std::lock_guard<std::mutex> lock(s.cacheLock);
  for (const Disk& disk : s.cache)
    if (disk.deviceName() == name) return disk;
  return std::nullopt;
}

bool isCached(const std::string& name) { return cachedDisk(name).has_value(); }

bool readAttribute(const std::string& path, std::string* text) {
  // Text attributes are at most a page, binary ones (VPD pages) at most 64 KiB; the limit
  // also guards against a path that is not sysfs at all.
  constexpr size_t kLimit = 64 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data;
  char chunk[4096];
  while (data.size() < kLimit) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, kLimit - data.size())));
    data.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return false;
  while (!data.empty() && (data.back() == '\n' || data.back() == '\0')) data.pop_back();
  *text = std::move(data);
  return true;
}

bool readNumber(const std::string& path, uint64_t* value) {
  std::string text;
  if (!readAttribute(path, &text)) return false;
  NumberFormatter::trim(text);
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

namespace {

bool parseU32(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > std::numeric_limits<uint32_t>::max()) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

} // namespace

bool readDeviceNumber(const std::string& path, uint32_t* major, uint32_t* minor) {
  std::string text;
  if (!readAttribute(path, &text)) return false;
  NumberFormatter::trim(text);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return parseU32(text.substr(0, colon), major) && parseU32(text.substr(colon + 1), minor);
}

std::string cleanText(const std::string& bytes) {
  std::string text;
  // Cut at the first NUL: fixed-size identity fields are often padded with zeros.
  const std::string raw = bytes.substr(0, bytes.find('\0'));
  utf8::replace_invalid(raw.begin(), raw.end(), std::back_inserter(text), U'?');
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  NumberFormatter::trim(text);
  return text;
}

std::string serialFromVpdPage80(const std::string& page) {
  // Byte 1 is the page code, bytes 2 and 3 the big-endian length of what follows byte 3.
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
  const size_t length = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                        static_cast<unsigned char>(page[3]);
  if (length > page.size() - 4) return {};
  return cleanText(page.substr(4, length));
}

namespace {

// "usb2" is the prefix "usb" followed by digits only.
bool isNumbered(const std::string& component, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (component.size() <= n || component.compare(0, n, prefix) != 0) return false;
  return std::all_of(component.begin() + static_cast<std::ptrdiff_t>(n), component.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

} // namespace

uint32_t busFromSysfsPath(const std::string& devicesPath, const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= devicesPath.size()) {
    size_t end = devicesPath.find('/', start);
    if (end == std::string::npos) end = devicesPath.size();
    if (end > start) parts.push_back(devicesPath.substr(start, end - start));
    start = end + 1;
  }
  auto any = [&](auto predicate) { return std::any_of(parts.begin(), parts.end(), predicate); };

  // The outermost transport decides: a SATA disk in a USB enclosure is a USB disk, a SCSI
  // disk behind virtio is virtual. So the tests run from the outside in.
  if (any([](const std::string& p) { return isNumbered(p, "usb"); })) return Disk::kBusUsb;
  if (any([](const std::string& p) { return isNumbered(p, "fw"); })) return Disk::kBusFireWire;
  if (any([](const std::string& p) { return p == "mmc_host" || isNumbered(p, "mmc"); }))
    return Disk::kBusSd;
  if (startsWith(name, "nvme") ||
      any([](const std::string& p) { return p == "nvme" || p == "nvme-subsystem"; }))
    return Disk::kBusNvme;
  if (any([](const std::string& p) { return isNumbered(p, "ata"); })) return Disk::kBusSata;
  if (any([](const std::string& p) { return startsWith(p, "end_device-"); }))
    return Disk::kBusSas;
  if (any([](const std::string& p) { return isNumbered(p, "virtio") || startsWith(p, "vbd-"); }))
    return Disk::kBusVirtual;
  if (startsWith(name, "loop")) return Disk::kBusVirtual;
  if (startsWith(name, "md")) return Disk::kBusRaid;
  if (startsWith(name, "zram") || isNumbered(name, "ram")) return Disk::kBusRamDrive;
  if (any([](const std::string& p) { return isNumbered(p, "host"); }) &&
      any([](const std::string& p) { return startsWith(p, "target"); }))
    return Disk::kBusScsi;
  return Disk::kBusUnknown;
}

std::string diskIconName(uint32_t bus, bool removable, bool optical) {
  if (optical) return "drive-optical";
  if (bus == Disk::kBusSd) return "media-flash";
  if (removable) return "drive-removable-media";
  if (bus == Disk::kBusRaid) return "drive-multidisk";
  return "drive-harddisk";
}

std::string deviceNameOfPath(const std::string& devicePath) {
  static const std::string kPrefix = "/dev/";
  if (devicePath.size() <= kPrefix.size() || devicePath.compare(0, kPrefix.size(), kPrefix) != 0)
    return {};
  const std::string name = devicePath.substr(kPrefix.size());
  if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return name;
}

namespace {

bool validName(const std::string& name) {
  return !name.empty() && name.size() < 256 && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// The path of a resolved sysfs folder below "<sysRoot>/devices/", or empty.
std::string devicesRelative(const fs::path& sysRoot, const fs::path& resolved) {
  std::error_code ec;
  const fs::path devices = fs::canonical(sysRoot / "devices", ec);
  if (ec) return {};
  const std::string base = devices.string() + "/";
  const std::string full = resolved.string();
  if (full.compare(0, base.size(), base) != 0) return {};
  return full.substr(base.size());
}

bool attributeIsOne(const fs::path& path) {
  uint64_t value = 0;
  return readNumber(path.string(), &value) && value == 1;
}

// The bus of a disk from where its folder lives below <sysRoot>/devices.
uint32_t busOf(const fs::path& sysRoot, const std::string& name) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(sysRoot / "block" / name, ec);
  return busFromSysfsPath(ec ? std::string() : devicesRelative(sysRoot, resolved), name);
}

// The serial number of a USB device: the nearest ancestor that is a USB device.
std::string usbSerial(const fs::path& sysRoot, fs::path folder) {
  std::error_code ec;
  const fs::path stop = fs::canonical(sysRoot / "devices", ec);
  if (ec) return {};
  while (folder.has_parent_path() && folder != stop && folder != folder.parent_path()) {
    if (fs::exists(folder / "idVendor", ec)) {
      std::string serial;
      if (readAttribute((folder / "serial").string(), &serial)) return cleanText(serial);
      return {};
    }
    folder = folder.parent_path();
  }
  return {};
}

std::string attributeText(const fs::path& path) {
  std::string text;
  if (!readAttribute(path.string(), &text)) return {};
  return cleanText(text);
}

// Device numbers of the disk and of its partitions.
std::set<std::pair<uint32_t, uint32_t>> deviceNumbers(const fs::path& base) {
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  uint32_t major = 0, minor = 0;
  if (readDeviceNumber((base / "dev").string(), &major, &minor)) numbers.insert({major, minor});
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!fs::exists(it->path() / "partition", ec2)) continue;
    if (readDeviceNumber((it->path() / "dev").string(), &major, &minor))
      numbers.insert({major, minor});
  }
  return numbers;
}

// Natural order of kernel names: digit runs compare by value, so loop2 < loop10.
bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// What the device node says, when it can be opened: these override sysfs.
struct NodeFacts {
  bool opened = false;
  bool noMedium = false;
  bool haveSize = false;
  uint64_t size = 0;
  bool haveBlockSize = false;
  uint32_t blockSize = 0;
  bool readOnly = false;
};

NodeFacts askNode(const std::string& nodePath) {
  NodeFacts facts;
  // Non-blocking so that an optical drive without a disc answers at once; read-only so
  // that closing it again makes no "change" event.
  const int fd = ::open(nodePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    facts.noMedium = errno == ENOMEDIUM;
    if (!facts.noMedium)
      NV::log::log<3>("Can't open device: %s (%d)", nodePath.c_str(), errno);
    return facts;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    facts.opened = true;
    uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) == 0) {
      facts.haveSize = true;
      facts.size = size;
    }
    int blockSize = 0;
    if (::ioctl(fd, BLKSSZGET, &blockSize) == 0 && blockSize > 0) {
      facts.haveBlockSize = true;
      facts.blockSize = static_cast<uint32_t>(blockSize);
    }
    int readOnly = 0;
    if (::ioctl(fd, BLKROGET, &readOnly) == 0) facts.readOnly = readOnly != 0;
  }
  ::close(fd);
  return facts;
}

} // namespace

std::string diskIconNameAt(const std::string& sysRoot, const std::string& name) {
  const fs::path base = fs::path(sysRoot) / "block" / name;
  std::string type;
  const bool optical = startsWith(name, "sr") ||
                       (readAttribute((base / "device" / "type").string(), &type) && type == "5");
  return diskIconName(busOf(sysRoot, name), attributeIsOne(base / "removable"), optical);
}

std::optional<Disk> readDisk(const DiskSources& sources, const std::string& name,
                             const std::vector<MountEntry>& mounts) {
  if (!validName(name)) return std::nullopt;
  const fs::path sysRoot(sources.sysRoot);
  const fs::path base = sysRoot / "block" / name;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return std::nullopt;
  // Hidden disks are the per-path nodes of a multipath NVMe namespace.
  if (attributeIsOne(base / "hidden")) return std::nullopt;

  // Device paths name the nodes in the device folder; records read from sysfs alone (no
  // such folder) still go by /dev.
  const std::string nodes = sources.devRoot.empty() ? std::string("/dev") : sources.devRoot;
  Disk disk;
  disk.setDeviceName(name);
  disk.setDevicePath(nodes + "/" + name);

  // No medium: an empty card reader or optical drive, an unattached loop device, an
  // unconfigured RAM disk. None of them can be read, and when sysfs says so the node is
  // left alone.
  uint64_t sectors = 0;
  uint64_t size = 0;
  const bool sizeKnown = readNumber((base / "size").string(), &sectors);
  if (sizeKnown && sectors == 0) return std::nullopt;
  if (sizeKnown && sectors <= std::numeric_limits<uint64_t>::max() / 512)
    size = sectors * 512;  // sysfs counts 512-byte units whatever the sector size
  uint64_t logical = 0;
  uint32_t blockSize = 0;
  if (readNumber((base / "queue" / "logical_block_size").string(), &logical) && logical > 0 &&
      logical <= std::numeric_limits<uint32_t>::max())
    blockSize = static_cast<uint32_t>(logical);
  bool readOnly = attributeIsOne(base / "ro");

  if (!sources.devRoot.empty()) {
    const NodeFacts facts = askNode(sources.devRoot + "/" + name);
    if (facts.noMedium) return std::nullopt;
    if (facts.haveSize) size = facts.size;
    if (facts.haveBlockSize) blockSize = facts.blockSize;
    readOnly = readOnly || facts.readOnly;
  }
  if (size == 0) return std::nullopt;
  disk.setSize(size);
  disk.setBlockSize(blockSize);
  disk.setReadOnly(readOnly);

  const fs::path resolved = fs::canonical(base, ec);
  const uint32_t bus = busOf(sysRoot, name);
  disk.setBus(bus);

  const bool removable = attributeIsOne(base / "removable");
  disk.setRemovable(removable);
  std::string events;
  if (readAttribute((base / "events").string(), &events))
    disk.setEjectable(events.find("eject_request") != std::string::npos);

  // Identity. SCSI-like devices (SATA, USB, SAS) give vendor and model; libata always
  // reports the placeholder vendor "ATA", which names no maker and is dropped. NVMe gives
  // the model on the controller, an SD card its name. virtio's "vendor" is a PCI id, not a
  // text, so the vendor is only read beside a model.
  const fs::path device = base / "device";
  std::string product = attributeText(device / "model");
  std::string vendor;
  if (!product.empty()) {
    vendor = attributeText(device / "vendor");
    if (bus == Disk::kBusSata && vendor == "ATA") vendor.clear();
  } else if (bus == Disk::kBusSd) {
    product = attributeText(device / "name");
  }
  disk.setVendor(vendor);
  disk.setProduct(product);

  std::string serial = attributeText(base / "serial");  // virtio
  if (serial.empty()) serial = attributeText(device / "serial");  // NVMe, SD
  if (serial.empty() && bus == Disk::kBusUsb && !ec) serial = usbSerial(sysRoot, resolved);
  if (serial.empty()) {
    std::string page;
    if (readAttribute((device / "vpd_pg80").string(), &page)) serial = serialFromVpdPage80(page);
  }
  disk.setSerialNumber(serial);

  // The nearest thing to a friendly name: what a device-mapper or loop device stands for
  // (a loop device's image by its file's name: a whole path is no name, and the windows
  // would show it cut), else the kernel's name.
  std::string friendly = attributeText(base / "dm" / "name");
  if (friendly.empty()) friendly = fs::path(attributeText(base / "loop" / "backing_file")).filename().string();
  if (friendly.empty()) friendly = name;
  disk.setFriendlyName(friendly);

  disk.setIcons(makeIconPair(diskIconNameAt(sources.sysRoot, name)));

  const auto isMounted = [&mounts](const std::set<std::pair<uint32_t, uint32_t>>& numbers) {
    for (const MountEntry& mount : mounts) {
      uint32_t major = 0, minor = 0;
      if (mountDevice(mount, &major, &minor) && numbers.count({major, minor})) return true;
    }
    return false;
  };
  disk.setMounted(isMounted(deviceNumbers(base)));

  // The partitions, block devices of their own on this system, for the tools that write one
  // partition alone (the sector numbering); readers take the media layer's records instead.
  std::vector<std::string> partitionNames;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const std::string child = it->path().filename().string();
    if (validName(child) && fs::exists(it->path() / "partition", ec2)) partitionNames.push_back(child);
  }
  ec.clear();
  std::sort(partitionNames.begin(), partitionNames.end(), naturalLess);
  std::vector<Disk> partitions;
  for (const std::string& child : partitionNames) {
    const fs::path folder = base / child;
    uint64_t partSectors = 0;
    if (!readNumber((folder / "size").string(), &partSectors) || partSectors == 0 ||
        partSectors > std::numeric_limits<uint64_t>::max() / 512)
      continue;
    Disk partition;
    // In 512-byte units whatever the sector size; a partition without a readable start still
    // serves the tools that write it by its node.
    uint64_t startSector = 0;
    if (readNumber((folder / "start").string(), &startSector) &&
        startSector <= std::numeric_limits<uint64_t>::max() / 512)
      partition.setStart(startSector * 512);
    partition.setDeviceName(child);
    partition.setDevicePath(nodes + "/" + child);
    partition.setFriendlyName(child);
    partition.setSize(partSectors * 512);
    partition.setBlockSize(blockSize);
    partition.setReadOnly(readOnly || attributeIsOne(folder / "ro"));
    partition.setBus(bus);
    partition.setRemovable(removable);
    partition.setEjectable(disk.isEjectable());
    partition.setIcons(disk.icons());
    std::set<std::pair<uint32_t, uint32_t>> own;
    uint32_t major = 0, minor = 0;
    if (readDeviceNumber((folder / "dev").string(), &major, &minor)) own.insert({major, minor});
    partition.setMounted(isMounted(own));
    partitions.push_back(std::move(partition));
  }
  disk.setChildren(std::move(partitions));
  return disk;
}

std::vector<Disk> enumerateDisks(const DiskSources& sources,
                                 const std::vector<MountEntry>& mounts) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(sources.sysRoot) / "block", ec), end;
       !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(), naturalLess);

  std::vector<Disk> disks;
  for (const std::string& name : names)
    if (auto disk = readDisk(sources, name, mounts)) disks.push_back(std::move(*disk));
  return disks;
}

bool blockDeviceInfo(const std::string& sysRoot, uint32_t major, uint32_t minor,
                     BlockDeviceInfo* info) {
  const fs::path link = fs::path(sysRoot) / "dev" / "block" /
                        (std::to_string(major) + ":" + std::to_string(minor));
  std::error_code ec;
  const fs::path folder = fs::canonical(link, ec);
  if (ec) return false;
  uint64_t sectors = 0;
  if (!readNumber((folder / "size").string(), &sectors) ||
      sectors > std::numeric_limits<uint64_t>::max() / 512)
    return false;
  BlockDeviceInfo result;
  result.size = sectors * 512;
  if (fs::exists(folder / "partition", ec)) {
    uint64_t start = 0;
    // The start is in 512-byte units too; an offset must fit a signed 64-bit value.
    if (!readNumber((folder / "start").string(), &start) ||
        start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 512)
      return false;
    result.partition = true;
    result.start = start * 512;
    result.diskName = folder.parent_path().filename().string();
  } else {
    result.diskName = folder.filename().string();
  }
  if (!validName(result.diskName)) return false;
  *info = result;
  return true;
}

OfflinePlan planOffline(const std::string& sysRoot, const std::string& name,
                        const std::vector<MountEntry>& mounts) {
  OfflinePlan plan;
  if (!validName(name)) return plan;
  // class/block also holds partitions, so a partition's record works as well.
  const fs::path base = fs::path(sysRoot) / "class" / "block" / name;
  std::error_code ec;
  if (!fs::exists(base / "dev", ec)) return plan;
  plan.found = true;
  const auto numbers = deviceNumbers(fs::canonical(base, ec));
  plan.devices = numbers;
  // The last mount of a point is the visible one and is on top of the earlier ones, and
  // a mount nested inside another comes after it in the table: unmount from the end.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    uint32_t major = 0, minor = 0;
    if (!mountDevice(*it, &major, &minor) || !numbers.count({major, minor})) continue;
    if (it->mountPoint == "/") plan.holdsRoot = true;
    if (it->fsType == "fuseblk") plan.userSpaceDriver = true;
    plan.mountPoints.push_back(it->mountPoint);
  }
  return plan;
}

bool unmountAll(const OfflinePlan& plan, const UnmountFunction& unmount) {
  // Unmounting the running system's other file systems (/boot, /home) before finding the
  // root busy would leave the machine half taken apart: refuse before touching anything.
  if (plan.holdsRoot) return false;
  for (const std::string& point : plan.mountPoints) {
    int error = 0;
    // Busy can be brief (a desktop indexer, a probe): a few tries before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
      error = unmount(point);
      if (error != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // EINVAL: no longer a mount point (unmounted meanwhile); the final check catches a
    // mount that is in fact still there.
    if (error != 0 && error != EINVAL && error != ENOENT) {
      NV::log::log<2>("Can't unmount %s: %d", point.c_str(), error);
      return false;
    }
  }
  return true;
}

} // namespace platform

std::vector<Disk> listDisks() { return listDisks(DeviceFolders{}); }

std::vector<Disk> listDisks(const DeviceFolders& folders) {
  PlatformState& s = state();
  std::lock_guard<std::mutex> platform(s.platformLock);
  // Enumerate outside the cache lock: the notification thread only waits for the copy.
  std::vector<Disk> fresh = platform::enumerateDisks(platform::DiskSources{folders.system, folders.devices},
                                                     platform::readMountTable(folders.mountTable));
  // The cache stands for the machine's own drives, which device events name.
  if (folders != DeviceFolders{}) return fresh;
  std::lock_guard<std::mutex> cache(s.cacheLock);
  s.cache = std::move(fresh);
  return s.cache;
}

namespace platform {

namespace {

using DeviceNumbers = std::set<std::pair<uint32_t, uint32_t>>;

// What a process holds open among the devices, and whether it holds /dev/fuse (10:229);
// nothing when the process is gone.
struct OpenDevices {
  bool device = false;
  bool fuse = false;
};
OpenDevices openDevicesOf(const std::string& pid, const DeviceNumbers& devices) {
  OpenDevices held;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (S_ISBLK(st.st_mode) && devices.count({::major(st.st_rdev), ::minor(st.st_rdev)})) held.device = true;
    if (S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 10 && ::minor(st.st_rdev) == 229) held.fuse = true;
  }
  return held;
}

// The processes other than this one that hold one of the devices open together with
// /dev/fuse: the drivers of the FUSE file systems mounted from the devices.
std::vector<std::string> fuseDriversOf(const DeviceNumbers& devices) {
  std::vector<std::string> drivers;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const OpenDevices held = openDevicesOf(pid, devices);
    if (held.device && held.fuse) drivers.push_back(pid);
  }
  return drivers;
}

// Such a driver writes what it kept in memory (its allocation table) when its session ends,
// which is after the unmount has returned: a writer that went ahead at once would have its
// sectors overwritten by those. Waits until every driver has let go of the devices; false
// when one still holds them after a generous while.
bool awaitDriversGone(const std::vector<std::string>& drivers, const DeviceNumbers& devices) {
  for (const std::string& pid : drivers) {
    int waited = 0;
    while (openDevicesOf(pid, devices).device) {
      if (waited >= 10000) {
        NV::log::log<2>("Process %s still holds the unmounted device", pid.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      waited += 10;
    }
  }
  return true;
}

} // namespace

} // namespace platform

bool takeDiskOffline(const Disk& disk) {
  PlatformState& s = state();
  std::lock_guard<std::mutex> platform(s.platformLock);
  const std::string path = disk.devicePath();
  const std::string name = platform::deviceNameOfPath(path);
  if (name.empty()) return false;

  const platform::OfflinePlan plan = platform::planOffline("/sys", name, platform::readMountTable());
  if (!plan.found) return false;
  const std::vector<std::string> drivers =
      plan.userSpaceDriver && !plan.holdsRoot ? platform::fuseDriversOf(plan.devices) : std::vector<std::string>();
  const bool unmounted = platform::unmountAll(plan, [](const std::string& point) {
    return ::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  });
  if (!unmounted) return false;
  // A mount that survived (mounted again meanwhile, or over-mounted) means failure.
  if (!platform::planOffline("/sys", name, platform::readMountTable()).mountPoints.empty())
    return false;
  if (!platform::awaitDriversGone(drivers, plan.devices)) return false;

  std::lock_guard<std::mutex> hold(s.holdLock);
  if (s.held.count(path)) return true;
  // The exclusive open fails with EBUSY while anything still claims the disk or one of its
  // partitions: a mount in another namespace, swap, a RAID or device-mapper member.
  const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    NV::log::log<2>("Can't open %s exclusively: %d", path.c_str(), errno);
    return false;
  }
  s.held[path] = fd;
  return true;
}

namespace platform {

namespace {

std::string fileIdentity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::string sourceIdentityAt(const std::string& sysRoot, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
  if (S_ISREG(st.st_mode)) return "file:" + fileIdentity(st);
  if (!S_ISBLK(st.st_mode)) return std::string();
  const std::string folder =
      sysRoot + "/dev/block/" + std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev));
  uint64_t sectors = 0;
  if (!readNumber(folder + "/size", &sectors)) return std::string();
  std::string identity = "block:" + std::to_string(st.st_rdev) + ":" + std::to_string(sectors);
  uint64_t sequence = 0;
  if (readNumber(folder + "/diskseq", &sequence)) identity += ":" + std::to_string(sequence);
  // The fields of "stat" that only writes and discards move: reads leave them as they are.
  std::string counters;
  if (!readAttribute(folder + "/stat", &counters)) return std::string();
  std::istringstream fields(counters);
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  for (const size_t field : {4u, 6u, 11u, 13u})
    if (field < values.size()) identity += ":" + values[field];
  std::string backing;
  if (readAttribute(folder + "/loop/backing_file", &backing)) {
    // Written to through its own path, a loop device's file changes without a write of the
    // device.
    struct stat file {};
    identity += "|" + backing + ":" + (::stat(backing.c_str(), &file) == 0 ? fileIdentity(file) : std::string());
  }
  return identity;
}

}  // namespace platform

std::string sourceIdentity(const std::string& path) { return platform::sourceIdentityAt("/sys", path); }

bool releaseDisk(const std::string& devicePath) {
  PlatformState& s = state();
  std::lock_guard<std::mutex> hold(s.holdLock);
  const auto it = s.held.find(devicePath);
  if (it == s.held.end()) return false;
  ::close(it->second);
  s.held.erase(it);
  return true;
}

} // namespace NV
