#include "backend/sources/disks_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/raid_set.h"
#include "common/c_helpers.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/path.h"
#include "common/printf_format.h"
#include "common/progress.h"
#include "common/progress_info.h"

namespace TL {

namespace {

// The platform keeps its observers for the whole process and cannot drop one, while a
// manager dies with the engine. The platform therefore holds this relay, which lives for
// the process and passes each event to the managers alive at that moment.
class ObserverRelay final : public NV::DisksManagerObserver {
public:
  void add(DisksManager* manager) {
    std::call_once(registered_, [this] { NV::addDisksManagerObserver(this); });
    std::lock_guard<std::mutex> guard(mutex_);
    managers_.push_back(manager);
  }
  void remove(DisksManager* manager) {
    std::lock_guard<std::mutex> guard(mutex_);
    managers_.erase(std::remove(managers_.begin(), managers_.end(), manager), managers_.end());
  }
  void diskConnected(const NV::Disk& disk) override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (DisksManager* manager : managers_) manager->diskConnected(disk);
  }
  void diskDisconnected(const NV::Disk& disk) override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (DisksManager* manager : managers_) manager->diskDisconnected(disk);
  }

private:
  std::once_flag registered_;
  std::mutex mutex_;
  std::vector<DisksManager*> managers_;
};

ObserverRelay& relay() {
  // Never destroyed: the notification thread may still deliver during exit.
  static ObserverRelay* instance = new ObserverRelay;
  return *instance;
}

uint64_t nonNegative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// The engine's code of a file system that the platform named, for a volume the media layer
// could not identify. Codes the platform can't tell apart (HFS or HFS+) stay 0.
uint32_t fsCodeOfVolume(int32_t fileSystem) {
  switch (fileSystem) {
    case NV::Volume::kFsFat32: return 0x43;
    case NV::Volume::kFsFat: return 0x40;
    case NV::Volume::kFsExFat: return 0x81;
    case NV::Volume::kFsNtfs: return 0x51;
    default: return 0;
  }
}

// The name the media layer gives a partition the file-system probe did not name.
std::string defaultPartitionName(int64_t slice) {
  const NV::ustring format = NVLocalizedString("Partition %d");
  return stringPrintf(format.c_str(), static_cast<int>(slice));
}

} // namespace

int32_t source_bus(uint32_t bus) {
  if (bus == NV::kBusRamDrive) return -1;
  if (bus <= NV::kBusRaid) return static_cast<int32_t>(bus);
  log_warning("%s: Unknown bus: %d", "TL::DisksManager::refresh_", static_cast<int>(bus));
  return Disk::kBusUnknown;
}

DisksManager::DisksManager() { relay().add(this); }

DisksManager::~DisksManager() { relay().remove(this); }

void DisksManager::setPreFilter(DiskFilter filter, void* context) {
  preFilter_ = filter;
  preFilterContext_ = context;
}

void DisksManager::setPostFilter(DiskFilter filter, void* context) {
  postFilter_ = filter;
  postFilterContext_ = context;
}

void DisksManager::refresh() {
  std::lock_guard<std::mutex> guard(lock_);
  refresh_();
}

void DisksManager::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  disks_.clear();
}

void DisksManager::refresh_() {
  const std::vector<NV::Disk> platformDisks = NV::listDisks(folders_);
  // One volume a file system: a bind mount of a folder of the system's root must not name
  // the drive that holds "/".
  const std::vector<NV::Volume> volumes = NV::listNamingVolumes(folders_);
  disks_.clear();

  progress_push(0, static_cast<int64_t>(platformDisks.size()));
  for (const NV::Disk& platformDisk : platformDisks) {
    auto entry = std::make_shared<Disk>();
    const std::string description = platformDisk.description();
    progress_inc();
    progress_set_message(progress_escape(description.c_str()).c_str());

    entry->setSize(platformDisk.size());
    entry->setStop(platformDisk.size());
    entry->setBlockSize(platformDisk.blockSize());
    entry->setName(description);

    const int32_t bus = source_bus(platformDisk.busType());
    if (bus < 0) {
      log_info("%s: Ignoring RAM drive \"%s\" (%s)", "TL::DisksManager::refresh_",
               log_name(description).c_str(), log_name(platformDisk.devicePath()).c_str());
      continue;
    }
    entry->setBus(static_cast<uint32_t>(bus));
    entry->setRawPath(platformDisk.devicePath());
    entry->setIcons(platformDisk.icons());
    entry->setReadOnly(platformDisk.isReadOnly());
    entry->setRemovable(platformDisk.isRemovable());
    entry->setEjectable(platformDisk.isEjectable());
    entry->setSerialNumber(platformDisk.serialNumber());
    entry->setDeviceName(platformDisk.deviceName());

    if (preFilter_ && preFilter_(entry, preFilterContext_)) continue;

    Media* media = media_for_disk(platformDisk);
    if (media) {
      entry->setMediaId(media_get_id(media));
      entry->setPartitionScheme(static_cast<uint32_t>(media_get_partition_scheme(media)));
      // The range the media reads, which drive parameters may have narrowed.
      entry->setSize(nonNegative(media_get_size(media)));
      entry->setStart(nonNegative(media_get_start_pos(media)));
      entry->setStop(nonNegative(media_get_stop_pos(media)));
      addMediaChildren(media, entry, false);
      // A partition of the media's table that the system lists too goes by its node there.
      for (const std::shared_ptr<Disk>& child : entry->children())
        for (const NV::Disk& partition : platformDisk.children())
          if (partition.start() != 0 && partition.start() == child->start() && partition.size() == child->size())
            child->setNodePath(partition.devicePath());
      entry->setFsCode(static_cast<uint32_t>(media_get_fs_code(media)));
      entry->setPartitionScheme(static_cast<uint32_t>(media_get_partition_scheme(media)));
    }

    if (!volumes.empty()) {
      for (const std::shared_ptr<Disk>& child : entry->children()) {
        for (const NV::Volume& volume : volumes) {
          if (volume.devicePath() != child->rawPath() || !matchVolumes(volume, child)) continue;
          const NV::IconPair icons = volume.icons();
          if (icons.first || icons.second) child->setIcons(icons);
          child->updateVolume(volume);
        }
      }
      // A disk formatted without a partition table (a superfloppy) holds its volume
      // itself: the entry shows the volume, its label and, when the media layer could not
      // name the file system, the one the platform found.
      if (entry->childCount() == 0) {
        for (const NV::Volume& volume : volumes) {
          if (volume.devicePath() != entry->rawPath() || volume.offset() != 0 ||
              !matchVolumes(volume, entry))
            continue;
          const NV::IconPair icons = volume.icons();
          if (icons.first || icons.second) entry->setIcons(icons);
          entry->updateVolume(volume);
          if (!volume.displayName().empty()) entry->setName(volume.displayName());
          if (entry->fsCode() == 0) entry->setFsCode(fsCodeOfVolume(volume.fileSystem()));
        }
      }
    }

    if (postFilter_ && postFilter_(entry, postFilterContext_)) continue;
    disks_.push_back(std::move(entry));
  }
  progress_pop();
}

void DisksManager::append(std::shared_ptr<Disk> entry) {
  std::lock_guard<std::mutex> guard(lock_);
  disks_.push_back(std::move(entry));
}

void DisksManager::attachMedia(Media* media, const std::shared_ptr<Disk>& entry,
                               bool isRaidSet) {
  entry->setMediaId(media_get_id(media));
  // The range the media reads, which drive parameters may have narrowed.
  entry->setSize(nonNegative(media_get_size(media)));
  entry->setStart(nonNegative(media_get_start_pos(media)));
  entry->setStop(nonNegative(media_get_stop_pos(media)));
  addMediaChildren(media, entry, isRaidSet);
  entry->setFsCode(static_cast<uint32_t>(media_get_fs_code(media)));
  entry->setPartitionScheme(static_cast<uint32_t>(media_get_partition_scheme(media)));
}

bool DisksManager::addFile(const norvale::u8string& path) {
  auto entry = std::make_shared<Disk>();
  entry->setSize(nonNegative(path_file_size(path.c_str())));
  entry->setBlockSize(1);
  entry->setBus(Disk::kBusFile);
  entry->setRawPath(path.bytes());
  entry->setFilePath(path);
  entry->setName(path_filename(path).bytes());
  if (NV::sourceIdentity(path.bytes()).empty()) {
    // The file is gone (its volume unmounted, the file deleted): its media and their scans
    // must not take it for present until it is back.
    media_detach_device(path.c_str());
  } else if (Media* media = media_new_with_file(path.c_str())) {
    attachMedia(media, entry, false);
    // The medium reads the file in sectors of its own size (a raw disk image's 512 bytes);
    // the list shows that, and the number of sectors follows from it.
    entry->setBlockSize(media_get_sector_size(media));
  }
  append(std::move(entry));
  return true;
}

bool DisksManager::addDiskImage(const norvale::u8string& path) {
  const std::string identity = NV::sourceIdentity(path.bytes());
  auto entry = std::make_shared<Disk>();
  entry->setBus(Disk::kBusDiskImage);
  entry->setRawPath(path.bytes());
  entry->setFilePath(path);
  entry->setName(path_filename(path).bytes());
  // An image file unchanged since the last reload is not opened and parsed again: its media
  // still holds the image it read then.
  if (Media* media = media_find_unchanged(path.c_str(), MEDIA_KIND_DISK_IMAGE, identity)) {
    entry->setSize(nonNegative(media->orig_stop_pos));
    entry->setBlockSize(media_get_sector_size(media));
    attachMedia(media, entry, false);
    append(std::move(entry));
    return true;
  }
  const std::shared_ptr<NV::DiskImage> image = NV::DiskImage::open(path);
  if (!image) {
    // Gone, not just unreadable: its media and their scans wait for it to come back.
    if (identity.empty()) media_detach_device(path.c_str());
    return false;
  }
  const uint32_t sectorSize = image->sectorSize();
  const uint64_t sectorCount = image->sectorCount();
  // A damaged header can claim more sectors than 64 bits of bytes can count.
  const uint64_t size = sectorSize != 0 && sectorCount > std::numeric_limits<uint64_t>::max() / sectorSize
                            ? std::numeric_limits<uint64_t>::max()
                            : sectorCount * sectorSize;
  entry->setSize(size);
  entry->setBlockSize(sectorSize);
  // The image opened above is the one the media reads: the file is parsed once.
  if (Media* media = media_new_with_disk_image(path.c_str(), image, sectorSize))
    attachMedia(media, entry, false);
  append(std::move(entry));
  return true;
}

void DisksManager::addRaidSet(std::shared_ptr<RaidSet> set) {
  if (!set) return;
  auto entry = std::make_shared<Disk>();
  const std::string name(set->name, strnlen(set->name, sizeof set->name));
  entry->setSize(nonNegative(set->size));
  entry->setBlockSize(512);
  switch (set->type) {
    case RAID_SET_STRIPED: entry->setBus(Disk::kBusRaid0); break;
    case RAID_SET_CONCAT: entry->setBus(Disk::kBusJbod); break;
    default:
      log_error("Unknown RAID type %d", static_cast<int>(set->type));
      entry->setBus(Disk::kBusUnknown);
      break;
  }
  entry->setRawPath(name);
  entry->setRaidSet(set);
  entry->setName(name);
  if (set->media_id > 0) {
    if (Media* media = media_with_id(set->media_id)) {
      media_set_raid_set(media, set);
      attachMedia(media, entry, true);
    }
  }
  append(std::move(entry));
}

void DisksManager::addMediaChildren(Media* media, const std::shared_ptr<Disk>& parent,
                                    bool isRaidSet) {
  if (!media || !parent) return;
  const int32_t count = media_num_children(media);
  // Without a partition table the media layer makes one child over the whole media when
  // a file system covers it. The user sees that as the source itself holding the file
  // system, as for a media with no children at all.
  if (count == 1 && media_get_partition_scheme(media) == PARTITION_SCHEME_WHOLE) {
    Media* whole = media_with_id(media_get_child_id(media, 0));
    if (whole && media_get_start_pos(whole) == media_get_start_pos(media) &&
        media_get_stop_pos(whole) == media_get_stop_pos(media)) {
      if (!isRaidSet && media_get_fs_type(whole) != 0) {
        const char* name = media_get_name(whole);
        if (name && *name && name != defaultPartitionName(media_get_slice(whole)))
          parent->setName(name);
        parent->setFsCode(static_cast<uint32_t>(media_get_fs_code(whole)));
      }
      return;
    }
  }
  if (count > 0) {
    for (int32_t i = 0; i < count; ++i) {
      Media* childMedia = media_with_id(media_get_child_id(media, static_cast<uint32_t>(i)));
      if (!childMedia) continue;
      auto child = std::make_shared<Disk>();
      child->setMediaId(media_get_id(childMedia));
      child->setBus(parent->bus());
      child->setSize(nonNegative(media_get_size(childMedia)));
      child->setStart(nonNegative(media_get_start_pos(childMedia)));
      child->setStop(nonNegative(media_get_stop_pos(childMedia)));
      const char* path = media_get_path(childMedia);
      child->setRawPath(path ? path : "");
      child->setBlockSize(media_get_sector_size(childMedia));
      const char* name = media_get_name(childMedia);
      child->setName(name ? name : "");
      child->setFsCode(static_cast<uint32_t>(media_get_fs_code(childMedia)));
      child->setReadOnly(media_is_read_only(childMedia) == 1);
      parent->addChild(std::move(child));
    }
    return;
  }
  if (!isRaidSet && media_get_fs_type(media) != 0) {
    const char* name = media_get_name(media);
    parent->setName(name ? name : "");
    parent->setFsCode(static_cast<uint32_t>(media_get_fs_code(media)));
  }
}

bool DisksManager::matchVolumes(const NV::Volume& volume,
                                const std::shared_ptr<Disk>& entry) const {
  if (!entry) return false;
  if (volume.offset() != -1 && volume.offset() >= 0 &&
      static_cast<uint64_t>(volume.offset()) == entry->start())
    return true;
  if (entry->rawPath() != volume.devicePath() || entry->name() != volume.displayName())
    return false;
  const uint64_t a = std::max(volume.size(), entry->size());
  const uint64_t b = std::min(volume.size(), entry->size());
  if (a == b) return true;
  return static_cast<double>(a - b) / static_cast<double>(a) * 100.0 < 0.05;
}

// The unreadable sectors a drive showed are kept by its device number, which the next drive
// plugged in may take: when drives come, go or change, what was known of a drive that is gone
// or changed is forgotten (a drive plugged in again is asked once more). What is known of
// every other drive, and of image files, stays: asking again what already failed costs a
// failing drive seconds a sector.
void DisksManager::diskConnected(const NV::Disk& disk) {
  log_info("%s connected", disk.description().c_str());
  file_forget_changed_unreadable();
  notify_post("kDeviceListDeviceAddedEvent", nullptr);
}

void DisksManager::diskDisconnected(const NV::Disk& disk) {
  log_info("%s disconnected", disk.description().c_str());
  file_forget_changed_unreadable();
  std::string path = disk.devicePath();
  notify_post("kDeviceListDeviceRemovedEvent", path.data());
}

void DisksManager::diskChanged(const NV::Disk& disk) {
  log_info("%s changed", disk.description().c_str());
  std::string path = disk.devicePath();
  file_forget_unreadable_at(path.c_str());
  file_forget_changed_unreadable();
  notify_post("kDeviceListDeviceChangedEvent", path.data());
}

} // namespace TL
