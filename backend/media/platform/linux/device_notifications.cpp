// Arrivals and removals of disks from the kernel's device events.
//
// The kernel broadcasts one datagram per device event on the NETLINK_KOBJECT_UEVENT
// family, whether or not a udev daemon runs. Plugging in a drive gives "add" events for
// the disk and its partitions, pulling it out "remove" events; a loop device being
// attached or detached, or a card going in or out of a reader, only gives a "change" of
// the disk, which is told apart by whether the disk has a medium before and after.

#include "backend/media/device_notifications.h"

#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backend/media/platform/linux/device_notifications_linux.h"
#include "backend/media/platform/linux/disks_linux.h"
#include "common/log.h"

namespace fs = std::filesystem;

namespace NV {

namespace {

// Registration order; guarded by the platform lock. Never destroyed: the notification
// thread may still walk it while static objects are torn down at exit.
std::vector<DisksManagerObserver*>& observers() {
  static auto* const list = new std::vector<DisksManagerObserver*>;
  return *list;
}

} // namespace

void addDisksManagerObserver(DisksManagerObserver* observer) {
  if (observer == nullptr) return;  // a null entry would crash the next notification
  std::lock_guard<std::mutex> lock(platform::platformLock());
  observers().push_back(observer);
}

void notifyDiskConnected(const Disk& disk) {
  std::lock_guard<std::mutex> lock(platform::platformLock());
  auto& list = observers();
  for (size_t i = 0; i < list.size(); ++i) list[i]->diskConnected(disk);
}

void notifyDiskDisconnected(const Disk& disk) {
  std::lock_guard<std::mutex> lock(platform::platformLock());
  auto& list = observers();
  for (size_t i = 0; i < list.size(); ++i) list[i]->diskDisconnected(disk);
}

namespace platform {

bool parseUevent(const char* data, size_t size, Uevent* event) {
  if (data == nullptr || size == 0) return false;
  // Fields are NUL-terminated; a last field without its NUL still ends at the datagram's end.
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < size) {
    const void* nul = std::memchr(data + start, '\0', size - start);
    const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
    fields.emplace_back(data + start, end - start);
    start = end + 1;
  }
  // The header "ACTION@DEVPATH" sets kernel events apart from udev's ("libudev" + binary).
  const std::string& header = fields[0];
  const size_t at = header.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= header.size()) return false;

  Uevent result;
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    const size_t equals = field.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = field.substr(0, equals), value = field.substr(equals + 1);
    if (key == "ACTION") result.action = value;
    else if (key == "DEVPATH") result.devpath = value;
    else if (key == "SUBSYSTEM") result.subsystem = value;
    else if (key == "DEVTYPE") result.devtype = value;
    else if (key == "DEVNAME") result.devname = value;
  }
  if (result.action.empty() || result.devpath.empty()) return false;
  if (header.compare(0, at, result.action) != 0 || header.compare(at + 1, std::string::npos,
                                                                  result.devpath) != 0)
    return false;
  if (result.devname.empty()) {
    const size_t slash = result.devpath.rfind('/');
    result.devname = result.devpath.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  // DEVNAME may hold a subfolder of /dev for some subsystems; a disk's never does.
  if (result.devname.find('/') != std::string::npos || result.devname == "." ||
      result.devname == "..")
    result.devname.clear();
  *event = std::move(result);
  return true;
}

UeventTracker::UeventTracker(std::function<uint64_t(const std::string&)> mediumSize)
    : mediumSize_(std::move(mediumSize)) {}

UeventTracker::Notice UeventTracker::handle(
    const Uevent& event, const std::function<bool(const std::string&)>& isListed) {
  if (event.subsystem != "block" || event.devname.empty()) return Notice::kNone;
  const std::string& name = event.devname;
  if (event.devtype == "partition") {
    // A partition appearing is a new volume; one going away needs no notice of its own.
    return event.action == "add" ? Notice::kArrival : Notice::kNone;
  }
  if (event.devtype != "disk") return Notice::kNone;

  if (event.action == "add") {
    hasMedium_[name] = mediumSize_(name) > 0;
    return Notice::kArrival;
  }
  if (event.action == "remove") {
    const auto it = hasMedium_.find(name);
    const bool had = it != hasMedium_.end() && it->second;
    if (it != hasMedium_.end()) hasMedium_.erase(it);
    // A device without a medium was never listed: nobody needs to hear it went away.
    return had || isListed(name) ? Notice::kRemoval : Notice::kNone;
  }
  if (event.action == "change") {
    const bool now = mediumSize_(name) > 0;
    bool& had = hasMedium_[name];
    const bool before = had;
    had = now;
    if (!before && now) return Notice::kArrival;
    if (before && !now) return Notice::kRemoval;
  }
  return Notice::kNone;
}

std::vector<std::pair<std::string, UeventTracker::Notice>> UeventTracker::resync(
    const std::vector<std::string>& names) {
  std::map<std::string, bool> now;
  for (const std::string& name : names) now[name] = mediumSize_(name) > 0;
  std::vector<std::pair<std::string, Notice>> changes;
  for (const auto& [name, had] : hasMedium_) {
    const auto it = now.find(name);
    if (had && (it == now.end() || !it->second)) changes.emplace_back(name, Notice::kRemoval);
  }
  for (const auto& [name, has] : now) {
    const auto it = hasMedium_.find(name);
    if (has && (it == hasMedium_.end() || !it->second)) changes.emplace_back(name, Notice::kArrival);
  }
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  hasMedium_ = std::move(now);
  return changes;
}

Disk removedDiskRecord(const std::string& name) {
  if (auto cached = cachedDisk(name)) return *cached;
  Disk disk;
  disk.setDeviceName(name);
  disk.setDevicePath("/dev/" + name);
  return disk;
}

void deliverNotice(UeventTracker::Notice notice, const std::string& name) {
  if (notice == UeventTracker::Notice::kArrival) {
    notifyDiskConnected(Disk());
  } else if (notice == UeventTracker::Notice::kRemoval) {
    // Looked up under the cache lock only, before the platform lock is taken for the
    // observers, so that an enumeration on another thread can't deadlock with this one.
    const Disk disk = removedDiskRecord(name);
    // A hold on a device that is gone protects nothing and would keep a detached loop
    // device from being freed.
    releaseDisk(disk.devicePath());
    notifyDiskDisconnected(disk);
  }
}

namespace {

std::atomic<bool> listening{false};

uint64_t sysfsMediumSize(const std::string& name) {
  uint64_t sectors = 0;
  if (name.empty() || name.find('/') != std::string::npos) return 0;
  if (!readNumber("/sys/class/block/" + name + "/size", &sectors)) return 0;
  return sectors;
}

std::vector<std::string> sysfsDiskNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/block", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

int openEventSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  // Events come in bursts (a hub with several drives, a disk with many partitions): a
  // large buffer keeps them; root may exceed the system's limit.
  const int bytes = 4 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events, not udev's re-broadcasts
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void notificationThread() {
  pthread_setname_np(pthread_self(), "nv.dm.notifs");
  const int fd = openEventSocket();
  if (fd < 0) {
    NV::log::log<2>("Can't open the device event socket: %d", errno);
    return;
  }
  UeventTracker tracker(sysfsMediumSize);
  tracker.resync(sysfsDiskNames());
  listening = true;

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    sockaddr_nl sender{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd, &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Events were lost: take the medium states afresh and pass on what changed.
        NV::log::log<2>("Device events were lost; rescanning");
        for (const auto& [name, notice] : tracker.resync(sysfsDiskNames()))
          deliverNotice(notice, name);
        continue;
      }
      NV::log::log<2>("Can't read device events: %d", errno);
      break;
    }
    // Only the kernel (port 0) speaks for devices; a truncated event is not trusted.
    if (sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
    Uevent event;
    if (!parseUevent(buffer.data(), static_cast<size_t>(received), &event)) continue;
    const auto notice = tracker.handle(event, isCached);
    deliverNotice(notice, event.devname);
  }
  listening = false;
  ::close(fd);
}

// The notification thread starts with the process, before main, and runs until it ends.
struct NotificationStarter {
  NotificationStarter() { std::thread(notificationThread).detach(); }
};
const NotificationStarter starter;

} // namespace

bool notificationThreadListening() { return listening; }

} // namespace platform

} // namespace NV
