#pragma once
// The drives attached to the machine, as plain records copied out to callers, and taking a
// drive offline before the system writes to it raw (erase, format, surface test, clone).
//
// A record describes the drive at the time of the enumeration only; nothing updates it
// later. Device paths are "/dev/NAME" of the whole disk. Readers never open a partition's
// own device: the media layer models partitions as offsets on the disk's device path. A
// disk's children are its partitions as the kernel lists them ("/dev/sdb1"), for the tools
// that write one partition alone.
//
// NV::listDisks and NV::takeDiskOffline may be called from any thread; one process-wide
// platform lock serializes them and the observer calls of device_notifications.h. That lock
// is not recursive: code that runs under it (observer callbacks) must not call them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NV {

// Bus codes of drives: the platform layer reports them and the engine's source list keeps and
// shows them (TL::Disk::busString gives their texts). File, disk-image and RAID-set codes
// belong to sources that are no drive; a RAM drive is never listed as a source.
enum DiskBus : uint32_t {
  kBusUnknown = 0,
  kBusUsb = 1,
  kBusFireWire = 2,
  kBusSata = 3,
  kBusAta = 4,
  kBusScsi = 5,
  kBusAtapi = 6,
  kBusSas = 7,
  kBusSd = 8,
  kBusVirtual = 9,
  kBusThunderbolt = 10,
  kBusEsata = 11,
  kBusFile = 12,
  kBusDiskImage = 13,
  kBusRaid0 = 14,
  kBusJbod = 15,
  kBusPci = 16,
  kBusRamDrive = 17,
  kBusNvme = 18,
  kBusPcie = 19,
  kBusRaid = 20,
};

// A drive or volume icon. On this platform it is the name of an icon in the XDG icon theme
// (for example "drive-harddisk" or "media-flash") with the pixel size it is meant for; the
// front end loads it from the theme.
struct Icon {
  std::string name;
  int size = 0;
};

// Destroys an icon when its last owner lets go; a null pointer is ignored.
struct IconDeleter {
  void operator()(Icon* icon) const noexcept { delete icon; }
};

using IconPtr = std::shared_ptr<Icon>;
// (small, large). Copies of a record share the icons.
using IconPair = std::pair<IconPtr, IconPtr>;

// A shared icon with the deleter above.
IconPtr makeIcon(const std::string& name, int size);
// The pair of one theme name at the small (16) and the large (32) icon size.
IconPair makeIconPair(const std::string& name);

class Disk {
public:
  using enum DiskBus;

  // Every number 0, every text empty, every flag false except read-only, null icons.
  Disk() = default;

  // The text the system shows for the drive: "vendor product" when either is set (without
  // a stray blank when one is missing), else the friendly name, else "Disk " and the
  // record's own address (so copies differ).
  std::string description() const;

  uint64_t size() const { return size_; }
  uint32_t blockSize() const { return blockSize_; }
  std::string devicePath() const { return devicePath_; }
  std::string vendor() const { return vendor_; }
  std::string product() const { return product_; }
  std::string friendlyName() const { return friendlyName_; }
  uint32_t busType() const { return bus_; }
  bool isReadOnly() const { return readOnly_; }
  bool isRemovable() const { return removable_; }
  bool isEjectable() const { return ejectable_; }
  IconPair icons() const { return {smallIcon_, largeIcon_}; }
  // The partitions, in the kernel's order: device path, size, block size, read-only and
  // mounted flags of their own; friendly name the kernel's name; no children.
  std::vector<Disk> children() const { return children_; }
  bool isMounted() const { return mounted_; }
  // A partition's first byte on its disk; 0 for a disk.
  uint64_t start() const { return start_; }
  std::string serialNumber() const { return serialNumber_; }
  const std::string& mediaClass() const { return mediaClass_; }
  // The kernel's short name of the device ("sdb", "nvme0n1").
  const std::string& deviceName() const { return deviceName_; }

  void setSize(uint64_t size) { size_ = size; }
  void setBlockSize(uint32_t blockSize) { blockSize_ = blockSize; }
  void setDevicePath(const std::string& path) { devicePath_ = path; }
  void setVendor(const std::string& vendor) { vendor_ = vendor; }
  void setProduct(const std::string& product) { product_ = product; }
  void setFriendlyName(const std::string& name) { friendlyName_ = name; }
  void setBus(uint32_t bus) { bus_ = bus; }
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  void setRemovable(bool removable) { removable_ = removable; }
  void setEjectable(bool ejectable) { ejectable_ = ejectable; }
  void setIcons(const IconPair& icons) {
    smallIcon_ = icons.first;
    largeIcon_ = icons.second;
  }
  void setSerialNumber(const std::string& serial) { serialNumber_ = serial; }
  // Set by the enumeration on this platform: true when the disk or any of its partitions
  // is mounted.
  void setMounted(bool mounted) { mounted_ = mounted; }
  void setDeviceName(const std::string& name) { deviceName_ = name; }
  void setStart(uint64_t start) { start_ = start; }
  void setMediaClass(const std::string& mediaClass) { mediaClass_ = mediaClass; }
  void setChildren(std::vector<Disk> children) { children_ = std::move(children); }

private:
  uint64_t size_ = 0;
  uint32_t blockSize_ = 0;
  std::string devicePath_;
  std::string vendor_;
  std::string product_;
  std::string friendlyName_;
  uint32_t bus_ = kBusUnknown;
  bool readOnly_ = true;
  bool removable_ = false;
  bool ejectable_ = false;
  IconPtr smallIcon_;
  IconPtr largeIcon_;
  std::vector<Disk> children_;
  bool mounted_ = false;
  uint64_t start_ = 0;
  std::string serialNumber_;
  std::string mediaClass_;
  std::string deviceName_;
};

// Enumerates the drives again under the platform lock, replaces the cache of the last
// enumeration and returns a copy of it. Devices without a medium (size 0: an empty card
// reader or optical drive, an unattached loop device, an unconfigured RAM disk) are not
// listed. Never fails: a machine without readable drives gives an empty vector.
std::vector<Disk> listDisks();

// Where the platform reads the machine's drives and volumes: the system's own places unless
// a test names a fake tree (on Linux the sysfs root, the folder of the device nodes, which
// also names the records' device paths, and the mount table). Only a listing of the system's
// own places replaces the cache of the last enumeration.
struct DeviceFolders {
  std::string system = "/sys";
  std::string devices = "/dev";
  std::string mountTable = "/proc/self/mountinfo";
  bool operator==(const DeviceFolders&) const = default;
};
// listDisks over the folders.
std::vector<Disk> listDisks(const DeviceFolders& folders);

// Under the platform lock: unmounts every mount of the disk and of its partitions, then
// holds the disk exclusively (an O_EXCL open, kept until releaseDisk or until the device
// goes away), so that nothing mounts it again behind the raw writer's back. Plain opens
// (raw reads and writes) still work while it is held; exclusive ones (mounts, mkfs, a
// partition-table reread) are refused with EBUSY until it is released. When a FUSE driver
// served a volume of the disk (a "fuseblk" mount, as ntfs-3g makes), the hold is taken only
// once the driver process has closed the device: the driver writes what it kept in memory
// after the unmount has returned, which would land over a writer that went ahead at once.
// True when every unmount succeeded and the exclusive open was taken, also when nothing was
// mounted or the disk was already held; false when the device can't be opened, a mount
// stays busy (it is left mounted), a FUSE driver still holds the device after a generous
// while, or something else holds the disk exclusively.
bool takeDiskOffline(const Disk& disk);

// A text that changes whenever the bytes read through path may have changed, so that what
// was read from a source need not be read again while it stays the same: for a regular file
// its device, inode, size and modification time; for a block device its device number,
// size, the kernel's disk sequence number (new with every medium and every attachment of a
// loop device), its counts of writes and discards and, for a loop device, the identity of
// its backing file. Reads no byte of the source. Empty when path is missing or neither
// (the source is then read every time).
std::string sourceIdentity(const std::string& path);

// Gives up the exclusive hold that takeDiskOffline took on the disk with this device path,
// so that tools that need the disk exclusively (sfdisk, mkfs) can run. True when a hold
// was released, false when there was none.
bool releaseDisk(const std::string& devicePath);

} // namespace NV
