#pragma once
// The engine's list of sources: one TL::Disk entry per attached drive, with its partitions
// as children and the mounted volumes attached to them, plus one entry per plain file, disk
// image and RAID set the user added. Every entry gets a media record of the media layer
// where one can be made; its id is how the front end and the engine address the source.
//
// On every media reload the engine calls refresh (which drops every entry, added ones
// included), then addFile / addDiskImage / addRaidSet for what the user added, then copies
// the list with disks(). refresh reads the drives, their partitions and the mounted volumes
// afresh; a drive whose source changed since it was last read (NV::sourceIdentity) is read
// again, its partition table and the file system of every partition included, while an
// unchanged one is taken as it was (media_create.h). A reload runs on Refresh Drives List,
// after device events, and within a clone onto a drive or a format before its end. Those
// calls run on the engine's worker thread; the lock serialises a refresh against appends.
//
// The manager also hears drive arrivals and removals from the device-notification thread
// and turns them into the named notifications "kDeviceListDeviceAddedEvent" (argument
// null), "kDeviceListDeviceRemovedEvent" and "kDeviceListDeviceChangedEvent" (argument the
// device path, valid during the post), on which the engine reloads after a quiet period.
// The platform cannot unregister an observer, so the manager is reached through a
// process-wide relay that forgets it when it is destroyed.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/media/device_notifications.h"
#include "backend/media/disks.h"
#include "backend/media/volumes.h"
#include "backend/sources/engine_disk.h"
#include "common/u8string.h"

struct Media;
struct RaidSet;

namespace TL {

// The bus a drive is listed under: -1 for a RAM drive (never listed); a code outside the
// list (NV::DiskBus) gives 0 after a warning line.
int32_t source_bus(uint32_t bus);

// A filter of drive entries: true drops the entry.
using DiskFilter = bool (*)(const std::shared_ptr<Disk>& disk, void* context);

class DisksManager : public NV::DisksManagerObserver {
public:
  // Empty list, no filters; starts hearing device arrivals and removals.
  DisksManager();
  // Stops hearing them (the relay forgets this manager before it goes).
  ~DisksManager();
  DisksManager(const DisksManager&) = delete;
  DisksManager& operator=(const DisksManager&) = delete;

  // Rebuilds the drive entries from the platform's disks and volumes; entries of files,
  // images and RAID sets are dropped too. Reports progress, one step per platform disk.
  void refresh();
  // Drops every entry without asking the platform (an engine that lists no drives).
  void clear();
  // Appends an entry for a plain file (bus "File", block size 1); always true, also when
  // the media layer refuses the file (the entry then has media id -1).
  bool addFile(const norvale::u8string& path);
  // Appends an entry for a disk-image file (bus "Disk Image"); false, with nothing added,
  // when no disk-image reader accepts the file. The image is opened once: its media (and
  // their partitions) read that open image and hold it. An image file unchanged since the
  // last reload (NV::sourceIdentity) is not opened and parsed again: its media still holds
  // the image.
  bool addDiskImage(const norvale::u8string& path);
  // Appends an entry for a RAID set (bus "RAID 0" striped, "JBOD" concatenated, else 0
  // after an error line). A null set is ignored.
  void addRaidSet(std::shared_ptr<RaidSet> set);
  // A copy of the list, in insertion order. Takes no lock: call it on the thread that
  // refreshes.
  std::vector<std::shared_ptr<Disk>> disks() const { return disks_; }

  // Where refresh reads the drives and volumes (the system's own places unless set; tests
  // name a fake tree).
  void setDeviceFolders(NV::DeviceFolders folders) { folders_ = std::move(folders); }

  void setPreFilter(DiskFilter filter, void* context);
  void setPostFilter(DiskFilter filter, void* context);

  // Observer operations (device-notification thread): forget what the file layer knew of the
  // unreadable sectors of drives that are gone or changed (file_forget_changed_unreadable;
  // other drives and image files keep theirs), log and post the named notification. They
  // touch no field of the manager.
  void diskConnected(const NV::Disk& disk) override;
  void diskDisconnected(const NV::Disk& disk) override;
  // A listed drive changed (its medium or partitions): forgets its unreadable sectors as
  // above and the drive's own, logs and posts "kDeviceListDeviceChangedEvent" with the
  // device path. The platform's observer interface has no such call; whoever learns of a
  // change calls this.
  void diskChanged(const NV::Disk& disk);

  // One child entry per child media of media (missing children skipped), in order; a media
  // without children that holds a file system on its whole range (not a RAID set) gives
  // the parent its name and file-system code instead. A null media does nothing.
  void addMediaChildren(Media* media, const std::shared_ptr<Disk>& parent, bool isRaidSet);
  // True when the volume belongs to the partition entry: its known offset equals the
  // entry's start; or device path and label agree and the sizes differ by less than
  // 0.05 % of the larger.
  bool matchVolumes(const NV::Volume& volume, const std::shared_ptr<Disk>& entry) const;

private:
  void refresh_();
  void append(std::shared_ptr<Disk> entry);
  // Media id, children, file-system code and partition scheme of an added source.
  void attachMedia(Media* media, const std::shared_ptr<Disk>& entry, bool isRaidSet);

  std::vector<std::shared_ptr<Disk>> disks_;
  NV::DeviceFolders folders_;
  std::mutex lock_;
  DiskFilter preFilter_ = nullptr;
  DiskFilter postFilter_ = nullptr;
  void* preFilterContext_ = nullptr;
  void* postFilterContext_ = nullptr;
};

} // namespace TL
