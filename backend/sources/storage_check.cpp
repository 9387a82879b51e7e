// Checks of scan working folders and recovery destinations: see storage_check.h.
#include "backend/sources/storage_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "backend/media/media.h"
#include "backend/sources/engine_disk.h"
#include "backend/sources/source_devices.h"
#include "common/fs_helpers.h"
#include "common/localized_string.h"
#include "common/number_formatter.h"
#include "common/printf_format.h"

namespace {

// Scan types whose estimate takes a hundredth of the media (they write per-block records).
constexpr int32_t kScanTypeDeleted = 2;
constexpr int32_t kScanTypeDeep = 3;
// The free space must be at least this share of the estimate.
constexpr int64_t kEstimateShare = 5;

// Built on first use with both functions empty, which makes volumeFor and onSource use the
// platform lookups. The reference lets set and reset replace the one shared record in place.
StorageCheckProvider& installedProvider() {
  static StorageCheckProvider provider;
  return provider;
}

NV::Volume volumeFor(const char* folder) {
  const StorageCheckProvider& p = installedProvider();
  return p.volume_for_path ? p.volume_for_path(folder) : NV::storageVolumeForPath(folder);
}

// A replacement sees only device names; the default also compares the files the entry reads, which
// is what catches a folder affecting a disk image.
bool onSource(const char* folder, const TL::Disk* disk) {
  const StorageCheckProvider& p = installedProvider();
  return p.folder_on_source ? p.folder_on_source(folder, source_devices_of(disk))
                            : folder_on_source_reads(folder, source_reads_of(disk));
}

// The media of an entry; null without an entry or when its media is no longer listed.
Media* mediaOf(const TL::Disk* disk) { return disk ? media_with_id(disk->mediaId()) : nullptr; }

std::string translated(const char* text) { return NVLocalizedString(text).bytes(); }

// Steps of 1000, as the windows show every size.
std::string sizeText(uint64_t bytes) { return NV::NumberFormatter().formatBytes(bytes, 1, 1); }

// Sets the message when one is wanted; returns result for a one-line refusal.
bool answer(std::string* message, const std::string& text, bool result) {
  if (message) *message = text;
  return result;
}

} // namespace

// Both functions are replaced together: one left empty here returns to its platform lookup even if
// an earlier call had set it.
void storage_check_set_provider(const StorageCheckProvider& provider) {
  installedProvider() = provider;
}

void storage_check_reset_provider() { installedProvider() = StorageCheckProvider{}; }

// For a media of 100,000,000,000 bytes, a deep scan gives 1,000,000,000 + 20,971,520 =
// 1,020,971,520, and a clone 520,971,520.
int64_t scan_space_required(const Media* media, int32_t scan_type) {
  const int64_t divisor = scan_type == kScanTypeDeleted || scan_type == kScanTypeDeep ? 100 : 200;
  return media_get_size(media) / divisor + kScanSpaceFixed;
}

// A null folder passes here, so a caller must test for it first, as check_temp_location does. The
// message is written only on refusal.
bool check_location_not_on_media(const char* folder, const TL::Disk* disk, std::string* message) {
  if (!disk || !folder) return true;
  if (!onSource(folder, disk)) return true;
  return answer(message,
                translated("This location is on the same drive as the volume selected for scanning."),
                false);
}

// The first failing check decides the message. A plain success leaves the message untouched, so a
// caller that wants to tell it from the FAT warning must pass in an empty string.
bool check_temp_location(const char* folder, int32_t scan_type, const TL::Disk* disk,
                         std::string* message) {
  if (!folder || !is_directory(folder))
    return answer(message, translated("This location no longer exists."), false);

  // May be null even with an entry given; the estimate below then shrinks to its fixed part, while
  // the source check still uses the entry itself.
  Media* media = mediaOf(disk);
  if (disk && !check_location_not_on_media(folder, disk, message)) return false;

  const NV::Volume volume = volumeFor(folder);
  // A lookup that yields a volume without a path is refused with the same text as a read-only one.
  if (volume.path().empty() || volume.isReadOnly())
    return answer(message, translated("This location is read-only."), false);

  // A fresh lookup: the space may have changed while the first one ran.
  const uint64_t freeBytes = volumeFor(folder).freeSpace();
  if (freeBytes < static_cast<uint64_t>(kTempMinFreeSpace)) {
    const std::string format =
        translated("This location must have %s free space available, but only has %s.");
    return answer(message,
                  stringPrintf(format.c_str(), sizeText(kTempMinFreeSpace).c_str(),
                               sizeText(freeBytes).c_str()),
                  false);
  }

  if (scan_type != SCAN_SPACE_NONE) {
    const int64_t estimate = scan_space_required(media, scan_type);
    // Capped before the signed cast: a figure above INT64_MAX would otherwise turn negative and
    // refuse a volume with ample space.
    const int64_t freeSigned =
        static_cast<int64_t>(std::min<uint64_t>(freeBytes, static_cast<uint64_t>(INT64_MAX)));
    // An estimate of 1,020,971,520 needs 204,194,304 bytes free. Estimates up to five times
    // kTempMinFreeSpace cannot fail here, since the check above already ensured that much.
    if (freeSigned < estimate / kEstimateShare) {
      const std::string format =
          translated("This location does not have enough free space for the scan (%s required).");
      return answer(message,
                    stringPrintf(format.c_str(), sizeText(static_cast<uint64_t>(estimate)).c_str()),
                    false);
    }
  }

  // Tested last, so the warning is given only for a folder that passed everything else.
  if (volume.fileSystem() == NV::Volume::kFsFat32 || volume.fileSystem() == NV::Volume::kFsFat)
    return answer(message, translated("This location does not support files larger than 4 GB."), true);
  return true;
}

bool check_recovery_destination(const char* folder, std::string* message) {
  if (!folder || !*folder) return answer(message, translated("This location no longer exists."), false);
  std::string existing = folder;
  struct stat st {};
  // Climbs one component per failed stat, whatever the error: with only /mnt present, /mnt/out/a
  // becomes /mnt/out, then /mnt.
  while (::stat(existing.c_str(), &st) != 0) {
    const size_t slash = existing.find_last_of('/');
    // A relative name with no slash left, such as "out", would be made in the current directory,
    // so that is the folder to judge.
    if (slash == std::string::npos) {
      // Not `= "."`: GCC 12 takes that inlined copy for an overlapping one (-Wrestrict).
      existing.assign(1, '.');
      break;
    }
    // Cutting at a leading slash would leave an empty string, so the root's own slash is kept.
    existing.resize(slash == 0 ? 1 : slash);
  }
  struct statvfs volume {};
  int error = 0;
  // The mount flag sets no errno, hence EROFS by hand. If statvfs itself fails, access still
  // decides; it asks for search permission too, because creating an entry in a folder needs both.
  if (::statvfs(existing.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY))
    error = EROFS;
  else if (::access(existing.c_str(), W_OK | X_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
    error = errno;
  // Only the three errors named above refuse; access failing for another reason leaves error at 0
  // and the folder passes.
  if (error == 0) return true;
  return answer(message, translated("This location is read-only.") + " (" + std::strerror(error) + ")", false);
}
