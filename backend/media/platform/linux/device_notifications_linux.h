#pragma once
// Kernel device events and how they become arrivals and removals of disks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/disks.h"

namespace NV::platform {

// The fields of one kernel event ("ACTION@DEVPATH\0KEY=VALUE\0...") that matter here.
struct Uevent {
  std::string action;     // "add", "remove", "change", ...
  std::string devpath;    // "/devices/virtual/block/loop0"
  std::string subsystem;  // "block"
  std::string devtype;    // "disk" or "partition"
  std::string devname;    // "loop0" (DEVNAME, else the last component of the path)
};

// Parses one datagram; false for anything that is not a well-formed kernel event (a
// missing header or ACTION/DEVPATH, a header that does not match them).
bool parseUevent(const char* data, size_t size, Uevent* event);

// Follows which disks have a medium, so that a medium appearing (a loop device attached, a
// card inserted) counts as an arrival and a medium going away (detached, card pulled) as a
// removal, like a disk being plugged in or pulled out.
class UeventTracker {
public:
  enum class Notice { kNone, kArrival, kRemoval };

  // mediumSize reads a disk's current size by kernel name (0: no medium or gone).
  explicit UeventTracker(std::function<uint64_t(const std::string&)> mediumSize);

  // What an event means: any block device added (disk or partition) is an arrival; a disk
  // removed is a removal when it had a medium or was listed (isListed); a disk changed is
  // an arrival or a removal when its medium appeared or went away. Partition removals and
  // other subsystems mean nothing.
  Notice handle(const Uevent& event, const std::function<bool(const std::string&)>& isListed);

  // After events were lost: takes the medium state of every named disk afresh and returns
  // what changed, a removal for each disk whose medium went away or that is no longer
  // named, an arrival for each new medium, in name order.
  std::vector<std::pair<std::string, Notice>> resync(const std::vector<std::string>& names);

private:
  std::function<uint64_t(const std::string&)> mediumSize_;
  std::map<std::string, bool> hasMedium_;
};

// The record handed to observers when the disk with this kernel name goes away: the
// record of the last enumeration, or one with only its device path and name.
Disk removedDiskRecord(const std::string& name);

// Delivers a notice about the disk with this kernel name: an arrival with an empty record,
// a removal with removedDiskRecord after giving up any offline hold on it.
void deliverNotice(UeventTracker::Notice notice, const std::string& name);

// True once the notification thread listens for events (it starts before main; this tells
// a caller that events from now on will be seen).
bool notificationThreadListening();

} // namespace NV::platform
