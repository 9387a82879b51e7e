#pragma once
// Drives plugged in and pulled out, without polling. One thread, started before main and
// never stopped, reads the kernel's device events (a NETLINK_KOBJECT_UEVENT socket; no
// udev daemon needed) and turns the arrival and removal of whole disks into calls on the
// registered observers. There is no debouncing here: the disks manager's observer posts a
// named notification and the engine reloads after a quiet period.
//
// An arrival carries a new, empty NV::Disk record (the observers only learn that something
// arrived; they list the disks again). A removal carries the record of the disk that went
// away as the last NV::listDisks saw it, device path included; a disk that was never
// listed, or that is listed again under the same name, still reaches the observers with
// a record holding at least its device path and short name.

#include "backend/media/disks.h"

namespace NV {

// Observer of device arrivals and removals. Observers are never deleted through this
// interface (no virtual destructor, as the only observer lives for the whole process).
class DisksManagerObserver {
public:
  virtual void diskConnected(const Disk& disk) = 0;
  virtual void diskDisconnected(const Disk& disk) = 0;

protected:
  ~DisksManagerObserver() = default;
};

// Appends the observer to the process-wide list under the platform lock. There is no
// removal: an observer stays registered for the rest of the process.
void addDisksManagerObserver(DisksManagerObserver* observer);

// Under the platform lock, calls diskConnected respectively diskDisconnected on every
// observer in registration order. Observers run with the platform lock held: they must
// return quickly and must not call listDisks, takeDiskOffline, addDisksManagerObserver or
// these functions. Only the notification thread calls them.
void notifyDiskConnected(const Disk& disk);
void notifyDiskDisconnected(const Disk& disk);

} // namespace NV
