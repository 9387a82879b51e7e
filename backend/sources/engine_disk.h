#pragma once
// The engine's entries of the media list and of the scan list.
//
// TL::Disk describes one readable source as the user sees it: a drive, a partition on it, a
// plain file, a disk-image file or a RAID set. The disks manager fills an entry once, right
// after making it (children and volumes are attached before it is published), and never
// changes it afterwards: a refresh makes new entries, and entries already handed out keep
// their values. Entries are shared (std::shared_ptr, made with std::make_shared) by the
// manager's list, their parents and the front end.
//
// TL::Scan is the read-only entry of one scan of the workspace, a copy of the scan store's
// ScanInfo record.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/disks.h"
#include "backend/media/volumes.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/scan_context.h"
#include "common/u8string.h"

struct RaidSet;

namespace TL {

class Disk {
public:
  // Bus codes (NV::DiskBus); busString gives their texts. 17 and codes above 20 have none.
  using enum NV::DiskBus;

  // Partition scheme codes of the media layer.
  enum Scheme : uint32_t {
    kSchemeUnset = 0,
    kSchemeApm = 1,
    kSchemeGpt = 2,
    kSchemeMbr = 3,
    kSchemeNone = 4,
  };

  // Media id -1, read-only, every other number 0, empty texts, no children, no RAID set,
  // null icons and an empty volume (offset -1).
  Disk() = default;
  // Copies share the children, the RAID set and the icons.
  Disk(const Disk&) = default;
  Disk& operator=(const Disk&) = default;

  // "USB", "Disk Image", ... for the bus code; empty (after a warning line) for a code
  // without text. "Unknown", "File", "Disk Image", "RAID 0", "JBOD" and "PCI" are
  // translated.
  std::string busString() const;
  // "FAT32", "NTFS", ... for the file-system code; empty for 0, and empty after a warning
  // line for a code without text.
  std::string fsTypeString() const;
  // True when the file system is known and has no deleted-files scan of its own: only HFS
  // and HFS+ volumes have one (their free blocks searched by content, the HFS+ journal read).
  // On any other the Deleted Files Scan fails at once; its Quick Scan lists what the
  // volume's records keep, deleted files included where the scanner lists them.
  bool deletedScanFindsNothing() const;
  // True for the file systems whose quick scan lists deleted files too, from the records the
  // volume keeps of them: NTFS, exFAT and APFS.
  bool quickScanListsDeleted() const;
  // The volumes a scan of this entry reads: the partitions at the bottom of its children
  // (a partition of a partition counts, the container not), or the entry itself when it has
  // no children.
  std::vector<const Disk*> volumes() const;
  // With children, the partition scheme's text ("APM", "GPT", "MBR"; the file-system text
  // for scheme 4; "Unknown" otherwise); without children, the file-system text.
  std::string contentType() const;
  // The last component of the file path when there is one (empty when that path has no
  // component); otherwise the name.
  std::string shortName() const;

  void addChild(std::shared_ptr<Disk> child);
  size_t childCount() const { return children_.size(); }
  // Throws std::out_of_range("invalid vector subscript") for an index past the end.
  std::shared_ptr<Disk> child(size_t index) const;
  const std::vector<std::shared_ptr<Disk>>& children() const { return children_; }

  // Copies every field of the volume, icons included.
  void updateVolume(const NV::Volume& volume);
  const NV::Volume& volume() const { return volume_; }
  norvale::u8string volumeName() const;
  norvale::u8string volumePath() const;

  // Stores the raw path and recomputes the system-disk flag (see isSystemDisk).
  void setRawPath(const std::string& path);
  std::string rawPath() const { return rawPath_; }

  norvale::u8string filePath() const { return filePath_; }
  bool hasFilePath() const { return !filePath_.bytes().empty(); }
  void setFilePath(const norvale::u8string& path) { filePath_ = path; }

  void setIcons(const NV::IconPair& icons) {
    icon_ = icons.first;
    altIcon_ = icons.second;
  }
  NV::IconPtr icon() const { return icon_; }
  NV::IconPtr altIcon() const { return altIcon_; }

  uint32_t bus() const { return bus_; }
  void setBus(uint32_t bus) { bus_ = bus; }
  uint32_t blockSize() const { return blockSize_; }
  void setBlockSize(uint32_t size) { blockSize_ = size; }
  int32_t mediaId() const { return mediaId_; }
  void setMediaId(int32_t id) { mediaId_ = id; }
  uint32_t fsCode() const { return fsCode_; }
  void setFsCode(uint32_t code) { fsCode_ = code; }
  uint32_t partitionScheme() const { return partitionScheme_; }
  void setPartitionScheme(uint32_t scheme) { partitionScheme_ = scheme; }
  std::shared_ptr<RaidSet> raidSet() const { return raidSet_; }
  void setRaidSet(std::shared_ptr<RaidSet> set) { raidSet_ = std::move(set); }
  std::string serialNumber() const { return serialNumber_; }
  void setSerialNumber(const std::string& serial) { serialNumber_ = serial; }
  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool isRemovable() const { return removable_; }
  void setRemovable(bool removable) { removable_ = removable; }
  bool isEjectable() const { return ejectable_; }
  void setEjectable(bool ejectable) { ejectable_ = ejectable; }
  uint64_t size() const { return size_; }
  void setSize(uint64_t size) { size_ = size; }
  uint64_t start() const { return start_; }
  void setStart(uint64_t start) { start_ = start; }
  uint64_t stop() const { return stop_; }
  void setStop(uint64_t stop) { stop_ = stop; }
  std::string name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  // True when the raw path is the device path of the disk that holds "/" or of the disk
  // that holds the home folder of the user who started the program (the invoking user
  // under sudo or pkexec).
  bool isSystemDisk() const { return systemDisk_; }
  std::string deviceName() const { return deviceName_; }
  void setDeviceName(const std::string& name) { deviceName_ = name; }
  std::string description() const { return description_; }
  void setDescription(const std::string& description) { description_ = description; }
  uint64_t deviceSize() const { return deviceSize_; }
  void setDeviceSize(uint64_t size) { deviceSize_ = size; }
  // A partition's own device node ("/dev/sdb1") where the system has one, empty otherwise:
  // the name the person and the drive tools know it by. The engine reads a partition through
  // its disk (the raw path) at its offsets.
  std::string nodePath() const { return nodePath_; }
  void setNodePath(const std::string& path) { nodePath_ = path; }

private:
  std::string rawPath_;
  uint32_t bus_ = kBusUnknown;
  uint32_t blockSize_ = 0;
  int32_t mediaId_ = -1;
  uint32_t fsCode_ = 0;
  uint32_t partitionScheme_ = kSchemeUnset;
  std::vector<std::shared_ptr<Disk>> children_;
  norvale::u8string filePath_;
  std::shared_ptr<RaidSet> raidSet_;
  std::string serialNumber_;
  NV::IconPtr icon_;
  NV::IconPtr altIcon_;
  NV::Volume volume_;
  bool readOnly_ = true;
  bool removable_ = false;
  bool ejectable_ = false;
  uint64_t size_ = 0;
  uint64_t start_ = 0;
  uint64_t stop_ = 0;
  std::string name_;
  bool systemDisk_ = false;
  std::string deviceName_;
  std::string description_;
  uint64_t deviceSize_ = 0;
  std::string nodePath_;
};

// The device paths ("/dev/NAME" of the whole disk) of the disks that hold "/" and the
// invoking user's home folder, each empty when that folder is on no listed volume. Read
// afresh from the mount table on every call.
std::pair<std::string, std::string> system_disk_paths();
// The home folder of the user who started the program: the home of SUDO_UID or PKEXEC_UID
// from the password database when one of them names a user, else $HOME; empty when none.
std::string invoking_user_home();

class Scan {
public:
  // Copies the record and its two names (each read up to its NUL or the end of its field).
  explicit Scan(const ScanInfo& info);

  const ScanInfo& info() const { return info_; }
  // True when the media state is 1 (attached to the one matching media) and the scan was
  // not interrupted.
  bool isMediaReady() const;
  // True when the program that ran the scan ended while it ran.
  bool isInterrupted() const;
  // "Interrupted" for an interrupted scan; else by the media state: "Bad", "Ready",
  // "No Media", "Ambiguous Media", "Incompatible"; "Unknown" otherwise.
  std::string mediaStateString() const;
  Keyref keyref() const { return Keyref{info_.key, info_.subkey}; }
  int32_t scanState() const { return info_.scan_state; }
  int32_t scanType() const { return info_.scan_type; }
  // "Quick Scan", "Deleted Files Scan", "Deep Scan", "Clone"; "Unknown" otherwise.
  std::string scanTypeString() const;
  const std::string& scanName() const { return scanName_; }
  const std::string& mediaNameText() const { return mediaName_; }
  // The name of the scan file the scan was imported from; empty for a scan made here.
  const std::string& importedFrom() const { return importedFrom_; }
  // How many parts of its source the scan could not read; 0 for one that read all it asked.
  int64_t losses() const { return info_.losses; }

private:
  ScanInfo info_;
  std::string scanName_;
  std::string mediaName_;
  std::string importedFrom_;
};

} // namespace TL
