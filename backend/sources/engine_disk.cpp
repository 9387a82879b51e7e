/*
 * Holds the logic behind two kinds of list entry: a source (drive, partition, file, image or RAID
 * set) and a stored scan. For a source it turns numeric bus, file-system and partition-scheme
 * codes into display text, walks the tree of children, and marks the entry that holds the system
 * root or the user's home. That mark is worked out when the raw path is set, by asking which
 * volumes hold "/" and the home directory of the user behind a sudo or pkexec session. For a scan
 * it copies fixed-size text fields out of the record and derives readiness and labels from its
 * state and match codes.
 */
#include "backend/sources/engine_disk.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/path.h"

namespace TL {

namespace {

std::string localized(const char* text) { return NVLocalizedString(text).bytes(); }

// A NUL-terminated text in a fixed field, read no further than the field.
std::string fieldText(const char* field, size_t size) {
  // A field filled to its last byte has no terminator; memchr then gives null and the whole field
  // is taken.
  const void* end = std::memchr(field, 0, size);
  return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

// The uid named by an environment variable, when it holds a plain decimal number.
bool uidFromEnvironment(const char* name, uid_t* uid) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // must be cleared first.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // "1000" passes; "1000x" stops at the x and is refused. The top value 0xFFFFFFFF is left out
  // because as a uid it equals -1, which system calls take as "no user".
  if (errno != 0 || *end != '\0' || *text == '-' || value > 0xFFFFFFFEull) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

std::string homeOfUid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the size is only a first guess, as the loop
  // below grows the buffer.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  for (;;) {
    struct passwd record {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit. From 16384 bytes, six doublings reach 1 MiB; a further
    // ERANGE there falls through and gives an empty home.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A uid without an account is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (rc != 0 || !found || !found->pw_dir) return {};
    // pw_dir points into buffer, so the text must be copied into the returned string before the
    // buffer goes.
    return found->pw_dir;
  }
}

} // namespace

// ---- TL::Disk ----

std::string Disk::busString() const {
  switch (bus_) {
    case kBusUnknown: return localized("Unknown");
    case kBusUsb: return "USB";
    case kBusFireWire: return "FireWire";
    case kBusSata: return "SATA";
    case kBusAta: return "ATA";
    case kBusScsi: return "SCSI";
    case kBusAtapi: return "ATAPI";
    case kBusSas: return "SAS";
    case kBusSd: return "SD";
    case kBusVirtual: return "Virtual";
    case kBusThunderbolt: return "Thunderbolt";
    case kBusEsata: return "eSATA";
    case kBusFile: return localized("File");
    case kBusDiskImage: return localized("Disk Image");
    case kBusRaid0: return localized("RAID 0");
    case kBusJbod: return localized("JBOD");
    case kBusPci: return localized("PCI");
    case kBusNvme: return "NVMe";
    case kBusPcie: return "PCIe";
    case kBusRaid: return "RAID";
    default: break;
  }
  log_warning("%s: Unknown bus: %d", "TL::Disk::busString", static_cast<int>(bus_));
  return {};
}

std::string Disk::fsTypeString() const {
  switch (fsCode_) {
    // Code 0 means no file system was identified, an ordinary case, so it gives empty text without
    // the warning below.
    case 0: return {};
    case 0x30:
    case 0x31: return "HFS";
    case 0x32: return "HFS+";
    case 0x40: return "FAT";
    case 0x41: return "FAT12";
    case 0x42: return "FAT16";
    case 0x43: return "FAT32";
    case 0x51: return "NTFS";
    case 0x60: return "MFS";
    case 0x71: return "APFS";
    case 0x81: return "exFAT";
    default: break;
  }
  log_warning("%s: Unknown fs type %d", "TL::Disk::fsTypeString", static_cast<int>(fsCode_));
  return {};
}

// The file-system code is the scanner's type times 16 plus its subtype.
bool Disk::deletedScanFindsNothing() const {
  constexpr uint32_t kHfsType = 3;
  // 0x32 >> 4 is 3, so HFS+ gives false; 0x51 >> 4 is 5, so NTFS gives true. An unidentified file
  // system (0) gives false, as nothing can be ruled out.
  return fsCode_ != 0 && fsCode_ >> 4 != kHfsType;
}

bool Disk::quickScanListsDeleted() const {
  constexpr uint32_t kNtfsType = 5, kApfsType = 7, kExfatType = 8;
  const uint32_t type = fsCode_ >> 4;
  return type == kNtfsType || type == kApfsType || type == kExfatType;
}

// Gives the leaves of the tree, or this entry itself when it has no children. The pointers are
// borrowed: they hold only while the tree is alive and unchanged.
std::vector<const Disk*> Disk::volumes() const {
  std::vector<const Disk*> found;
  // Depth-first without recursion: a hostile table may nest deeply.
  std::vector<const Disk*> pending{this};
  while (!pending.empty()) {
    const Disk* disk = pending.back();
    pending.pop_back();
    if (disk->children_.empty()) {
      found.push_back(disk);
      continue;
    }
    // The stack hands back the last entry pushed, so pushing in reverse keeps list order: children
    // A (with A1, A2) and B come out as A1, A2, B.
    for (auto it = disk->children_.rbegin(); it != disk->children_.rend(); ++it)
      if (*it) pending.push_back(it->get());
  }
  return found;
}

std::string Disk::contentType() const {
  // Without children the scheme is not consulted, so a drive formatted without a partition table
  // shows its file system.
  if (children_.empty()) return fsTypeString();
  switch (partitionScheme_) {
    case kSchemeApm: return "APM";
    case kSchemeGpt: return "GPT";
    case kSchemeMbr: return "MBR";
    case kSchemeNone: return fsTypeString();
    default: return "Unknown";
  }
}

std::string Disk::shortName() const {
  if (hasFilePath()) return path_filename(filePath_).bytes();
  return name_;
}

void Disk::addChild(std::shared_ptr<Disk> child) { children_.push_back(std::move(child)); }

std::shared_ptr<Disk> Disk::child(size_t index) const {
  if (index >= children_.size()) throw std::out_of_range("invalid vector subscript");
  return children_[index];
}

void Disk::updateVolume(const NV::Volume& volume) { volume_ = volume; }

norvale::u8string Disk::volumeName() const { return norvale::u8string(volume_.displayName()); }

norvale::u8string Disk::volumePath() const { return norvale::u8string(volume_.path()); }

void Disk::setRawPath(const std::string& path) {
  rawPath_ = path;
  // Cleared before the early return, so an entry whose path changes from a device to something
  // else does not keep the old mark.
  systemDisk_ = false;
  // Device paths only: a file, image or set name can never be a system disk, and the
  // mount table need not be read for them.
  if (rawPath_.rfind("/dev/", 0) != 0) return;
  const auto [rootDisk, homeDisk] = system_disk_paths();
  systemDisk_ = (!rootDisk.empty() && rootDisk == rawPath_) ||
                (!homeDisk.empty() && homeDisk == rawPath_);
}

// Under sudo or pkexec HOME may name root's home, so the invoking user's uid is tried first,
// SUDO_UID before PKEXEC_UID. HOME serves when neither is usable or the account has no home; the
// result may be empty.
std::string invoking_user_home() {
  uid_t uid = 0;
  if (uidFromEnvironment("SUDO_UID", &uid) || uidFromEnvironment("PKEXEC_UID", &uid)) {
    std::string home = homeOfUid(uid);
    if (!home.empty()) return home;
  }
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

// Device path of the volume holding "/", then of the one holding the home. Either is empty when no
// volume was found, and both are equal when the home lies on the root volume.
std::pair<std::string, std::string> system_disk_paths() {
  std::pair<std::string, std::string> result;
  const NV::Volume root = NV::volumeForPath("/");
  if (!root.path().empty()) result.first = root.devicePath();
  const std::string home = invoking_user_home();
  if (!home.empty()) {
    const NV::Volume volume = NV::volumeForPath(home);
    if (!volume.path().empty()) result.second = volume.devicePath();
  }
  return result;
}

// ---- TL::Scan ----

Scan::Scan(const ScanInfo& info)
    : info_(info),
      scanName_(fieldText(info.name, sizeof info.name)),
      mediaName_(fieldText(info.media_name, sizeof info.media_name)),
      importedFrom_(fieldText(info.imported_from, sizeof info.imported_from)) {}

bool Scan::isMediaReady() const { return info_.media_match == MEDIA_MATCH_UNIQUE && !isInterrupted(); }

bool Scan::isInterrupted() const { return info_.scan_state == SCAN_STATE_INTERRUPTED; }

std::string Scan::mediaStateString() const {
  // Interruption outranks the match code: an interrupted scan with code 1 reads "Interrupted", not
  // "Ready", in step with isMediaReady, which refuses it.
  if (isInterrupted()) return localized("Interrupted");
  switch (info_.media_match) {
    case 0: return localized("Bad");
    case 1: return localized("Ready");
    case 2: return localized("No Media");
    case 3: return localized("Ambiguous Media");
    case 4: return localized("Incompatible");
    default: return localized("Unknown");
  }
}

std::string Scan::scanTypeString() const {
  switch (info_.scan_type) {
    case 1: return localized("Quick Scan");
    case 2: return localized("Deleted Files Scan");
    case 3: return localized("Deep Scan");
    case 4: return localized("Clone");
    default: return localized("Unknown");
  }
}

} // namespace TL
