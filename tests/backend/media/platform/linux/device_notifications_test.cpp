/*
 * Checks how kernel uevent messages turn into disk arrivals and removals, and how those reach
 * registered observers. The early tests need no hardware: they feed hand-built messages to
 * parseUevent() and hand-built events to a UeventTracker whose disk sizes come from a map. The
 * later ones go through the process-wide observer list, with Recorder collecting the calls under a
 * mutex so that a test can wait for them with a time limit. The last test joins the whole path by
 * attaching and detaching a loop device, and is skipped where the machine doesn't allow that.
 */
#include "backend/media/device_notifications.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/media/platform/linux/device_notifications_linux.h"
#include "backend/media/platform/linux/disks_linux.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using NV::Disk;
using namespace NV::platform;
using Notice = UeventTracker::Notice;
using testing_support::LoopDevice;
using testing_support::TempDir;

// Ends each field with a NUL, the last one included, so the result holds embedded NULs and has to
// be passed on as data() and size(), not as a C string.
std::string datagram(std::initializer_list<const char*> fields) {
  std::string bytes;
  for (const char* field : fields) bytes.append(field).push_back('\0');
  return bytes;
}

TEST(DeviceNotifications, KernelEventsAreParsed) {
  // One event is reused for the whole test, so the later checks also show that values from an
  // earlier parse don't linger: devname goes from "loop0" to "sdb1" and then to empty.
  Uevent event;
  const std::string loop = datagram({"change@/devices/virtual/block/loop0", "ACTION=change",
                                     "DEVPATH=/devices/virtual/block/loop0", "SUBSYSTEM=block",
                                     "MAJOR=7", "MINOR=0", "DEVNAME=loop0", "DEVTYPE=disk",
                                     "SEQNUM=870"});
  ASSERT_TRUE(parseUevent(loop.data(), loop.size(), &event));
  EXPECT_EQ(event.action, "change");
  EXPECT_EQ(event.devpath, "/devices/virtual/block/loop0");
  EXPECT_EQ(event.subsystem, "block");
  EXPECT_EQ(event.devtype, "disk");
  EXPECT_EQ(event.devname, "loop0");

  // The last field may lack its NUL; without DEVNAME the path's last part names the device.
  std::string cut = datagram({"add@/devices/x/block/sdb/sdb1", "ACTION=add",
                              "DEVPATH=/devices/x/block/sdb/sdb1", "SUBSYSTEM=block"}) +
                    "DEVTYPE=partition";
  ASSERT_TRUE(parseUevent(cut.data(), cut.size(), &event));
  EXPECT_EQ(event.devtype, "partition");
  EXPECT_EQ(event.devname, "sdb1");

  // A DEVNAME that is not a plain name is not used.
  const std::string nested = datagram({"add@/devices/y", "ACTION=add", "DEVPATH=/devices/y",
                                       "SUBSYSTEM=block", "DEVNAME=../sda"});
  // The parse still succeeds here; a bad DEVNAME costs the event its name, not its validity.
  ASSERT_TRUE(parseUevent(nested.data(), nested.size(), &event));
  EXPECT_EQ(event.devname, "");

  // The all-NUL entry passes its length of 3 explicitly, because building a string from the bare
  // literal would stop at the first NUL and repeat the empty case above it.
  const std::string rejected[] = {
      std::string(),
      std::string("\0\0\0", 3),
      datagram({"libudev", "ACTION=add", "DEVPATH=/devices/y"}),
      datagram({"add@/devices/y", "DEVPATH=/devices/y"}),                // no ACTION
      datagram({"add@/devices/y", "ACTION=add"}),                        // no DEVPATH
      datagram({"remove@/devices/y", "ACTION=add", "DEVPATH=/devices/y"}),  // header disagrees
      datagram({"add@/devices/z", "ACTION=add", "DEVPATH=/devices/y"}),
      datagram({"@", "ACTION=add", "DEVPATH=/devices/y"}),
  };
  for (const std::string& bytes : rejected)
    EXPECT_FALSE(parseUevent(bytes.data(), bytes.size(), &event)) << bytes;
  // A null buffer has to be refused even though the length given with it isn't zero.
  EXPECT_FALSE(parseUevent(nullptr, 10, &event));
}

Uevent blockEvent(const char* action, const char* name, const char* type = "disk") {
  Uevent event;
  event.action = action;
  event.devpath = std::string("/devices/virtual/block/") + name;
  event.subsystem = "block";
  event.devtype = type;
  event.devname = name;
  return event;
}

TEST(DeviceNotifications, EventsBecomeArrivalsAndRemovals) {
  std::map<std::string, uint64_t> sizes = {{"sda", 1000}, {"loop0", 0}, {"loop1", 0}};
  // Captures the map by reference, so the tracker sees each size change made below. operator[]
  // gives 0 for a name not yet in the map, which stands for a disk without a medium.
  UeventTracker tracker([&](const std::string& name) { return sizes[name]; });
  // The first resync reports just the disks with a nonzero size. loop0 and loop1 are present but
  // empty, so they bring no notice until a medium appears.
  EXPECT_EQ(tracker.resync({"sda", "loop0", "loop1"}),
            (std::vector<std::pair<std::string, Notice>>{{"sda", Notice::kArrival}}));
  // Answers whether a disk was listed earlier. It is true for sr0 alone, which is why removing sr0
  // is reported although the tracker never saw it arrive, while removing the empty sdc isn't.
  const auto listed = [](const std::string& name) { return name == "sr0"; };

  // Each step: the size the disk has when the event comes, the event, what it means.
  const struct {
    const char* name;
    uint64_t size;
    Uevent event;
    // The steps share one tracker, so their order matters: the second loop0 change is kNone
    // because the first already made it present. The partition add is an arrival although the map
    // holds no size for loop0p1.
    Notice notice;
  } steps[] = {
      {"loop0", 4096, blockEvent("change", "loop0"), Notice::kArrival},   // attached
      {"loop0", 4096, blockEvent("change", "loop0"), Notice::kNone},      // resized, still there
      {"loop0", 4096, blockEvent("add", "loop0p1", "partition"), Notice::kArrival},
      {"loop0", 4096, blockEvent("remove", "loop0p1", "partition"), Notice::kNone},
      {"loop0", 0, blockEvent("change", "loop0"), Notice::kRemoval},      // detached
      {"loop0", 0, blockEvent("change", "loop0"), Notice::kNone},
      {"sdb", 2000, blockEvent("add", "sdb"), Notice::kArrival},          // plugged in
      {"sdb", 0, blockEvent("remove", "sdb"), Notice::kRemoval},          // pulled out
      {"sdb", 0, blockEvent("remove", "sdb"), Notice::kNone},             // gone already
      {"sdc", 0, blockEvent("add", "sdc"), Notice::kArrival},             // empty card reader
      {"sdc", 0, blockEvent("remove", "sdc"), Notice::kNone},             // ...never listed
      {"sr0", 0, blockEvent("remove", "sr0"), Notice::kRemoval},          // listed before
      {"sda", 0, blockEvent("change", "sda"), Notice::kRemoval},          // card pulled
      {"sda", 1000, blockEvent("change", "sda"), Notice::kArrival},       // and put back
      {"loop1", 4096, blockEvent("move", "loop1"), Notice::kNone},
  };
  for (const auto& step : steps) {
    // Set before handle(), since the tracker asks for the size through the callback while it works
    // on the event.
    sizes[step.name] = step.size;
    EXPECT_EQ(tracker.handle(step.event, listed), step.notice)
        << step.event.action << " " << step.event.devname;
  }

  // Other subsystems and nameless events mean nothing.
  Uevent usb = blockEvent("add", "2-1");
  usb.subsystem = "usb";
  usb.devtype = "usb_device";
  EXPECT_EQ(tracker.handle(usb, listed), Notice::kNone);
  Uevent nameless = blockEvent("add", "");
  EXPECT_EQ(tracker.handle(nameless, listed), Notice::kNone);

  // Events were lost meanwhile: loop1 got a medium, sda went away altogether.
  sizes["loop1"] = 4096;
  // By now sda is back with its medium and loop0 is empty again, so loop0 brings no notice
  // although it is in the list. The comparison also fixes the order: the arrival of loop1 comes
  // before the removal of sda, which is known by its absence from the names.
  EXPECT_EQ(tracker.resync({"loop0", "loop1"}),
            (std::vector<std::pair<std::string, Notice>>{{"loop1", Notice::kArrival},
                                                         {"sda", Notice::kRemoval}}));
}

// Records what it is told; observers can't be removed, so each test makes its own and
// keeps it alive for the rest of the process.
class Recorder : public NV::DisksManagerObserver {
public:
  explicit Recorder(std::vector<std::string>* order = nullptr, std::string tag = {})
      : order_(order), tag_(std::move(tag)) {}

  void diskConnected(const Disk& disk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++arrivals_;
    // Real disks are still counted in arrivals_, but just the marker records go into the log, so
    // the machine's own events can't disturb the expected order.
    if (order_ && isMarker(disk)) order_->push_back(tag_ + " connected " + disk.devicePath());
    changed_.notify_all();
  }
  void diskDisconnected(const Disk& disk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removals_.push_back(disk);
    if (order_ && isMarker(disk))
      order_->push_back(tag_ + " disconnected " + disk.devicePath());
    changed_.notify_all();
  }

  int arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  bool waitForArrivalsAbove(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so an arrival that came before this call
    // isn't missed. It counts arrivals of whatever disk, so callers have to check separately that
    // theirs is there.
    return changed_.wait_for(lock, limit * testing_support::timeScale(), [&] { return arrivals_ > count; });
  }
  // The removal of the device with this path, waiting for it a bounded time.
  bool waitForRemoval(const std::string& path, std::chrono::seconds limit, Disk* disk) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Searches all removals kept so far, oldest first, and copies the match while the lock is
    // held. On a timeout it returns false and leaves *disk as it was.
    return changed_.wait_for(lock, limit * testing_support::timeScale(), [&] {
      for (const Disk& d : removals_)
        if (d.devicePath() == path) {
          *disk = d;
          return true;
        }
      return false;
    });
  }

private:
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  static bool isMarker(const Disk& disk) { return disk.devicePath().rfind("/dev/marker", 0) == 0; }

  // May be null, which turns the log off. Recorders can share one vector, while each has its own
  // mutex_.
  std::vector<std::string>* order_;
  std::string tag_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  std::vector<Disk> removals_;
};

TEST(DeviceNotifications, ObserversAreCalledInRegistrationOrder) {
  // Kept for the process: the notification thread may call them after this test. They
  // note only the records made here, not the machine's own events.
  static std::vector<std::string> order;
  static Recorder* first = new Recorder(&order, "first");
  static Recorder* second = new Recorder(&order, "second");
  NV::addDisksManagerObserver(first);
  NV::addDisksManagerObserver(nullptr);  // ignored
  NV::addDisksManagerObserver(second);

  Disk arrived, gone;
  arrived.setDevicePath("/dev/marker-in");
  gone.setDevicePath("/dev/marker-out");
  // The log is checked without waiting, so both calls must have reached the observers by the time
  // they return. Both observers hear of the arrival before either hears of the removal.
  NV::notifyDiskConnected(arrived);
  NV::notifyDiskDisconnected(gone);
  std::lock_guard<std::mutex> lock(platformLock());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "first connected /dev/marker-in", "second connected /dev/marker-in",
                       "first disconnected /dev/marker-out", "second disconnected /dev/marker-out"}));
}

TEST(DeviceNotifications, RemovedDisksAreFoundByName) {
  // A disk never listed: its path and name are all there is.
  const Disk unknown = removedDiskRecord("sdzz");
  EXPECT_EQ(unknown.devicePath(), "/dev/sdzz");
  EXPECT_EQ(unknown.deviceName(), "sdzz");
  EXPECT_EQ(unknown.size(), 0u);

  const std::vector<Disk> disks = NV::listDisks();
  if (disks.empty()) GTEST_SKIP() << "no disks on this machine";
  // The name comes from the listing just made, and the record found by it has to agree with that
  // listing in path, size and bus type.
  const Disk record = removedDiskRecord(disks.front().deviceName());
  EXPECT_EQ(record.devicePath(), disks.front().devicePath());
  EXPECT_EQ(record.size(), disks.front().size());
  EXPECT_EQ(record.busType(), disks.front().busType());
}

TEST(DeviceNotifications, AttachingAndDetachingALoopDeviceReachesTheObserver) {
  const std::string reason = testing_support::loopUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // Polls every 10 ms for up to 5 seconds, stretched by timeScale(), because an event sent before
  // the thread listens would be lost to this test.
  for (int waited = 0; waited < 5000 * testing_support::timeScale() && !notificationThreadListening(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!notificationThreadListening()) GTEST_SKIP() << "kernel device events can't be read here";

  static Recorder* recorder = new Recorder;
  NV::addDisksManagerObserver(recorder);
  // Read before attaching, so that the arrival counts as new however quickly it comes.
  const int before = recorder->arrivals();

  // Declared before loop and so destroyed after it: the directory handed to attach() outlives the
  // device.
  TempDir dir;
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64ull << 20, false));
  // Saved while the device is attached, as the checks after detach() still need it.
  const std::string path = loop.path();
  EXPECT_TRUE(recorder->waitForArrivalsAbove(before, std::chrono::seconds(60)));

  // Listed while attached, so the removal carries the full record.
  bool listed = false;
  for (const Disk& disk : NV::listDisks()) listed = listed || disk.devicePath() == path;
  EXPECT_TRUE(listed);

  loop.detach();
  Disk removed;
  ASSERT_TRUE(recorder->waitForRemoval(path, std::chrono::seconds(60), &removed));
  // Drops the five characters of "/dev/", so "/dev/loop3" gives "loop3".
  EXPECT_EQ(removed.deviceName(), path.substr(5));
  // 64 << 20 is 67108864 bytes, the size given to attach(). The detached device can't supply it
  // any more, so it has to come from the earlier listing.
  EXPECT_EQ(removed.size(), 64ull << 20);
}

} // namespace
