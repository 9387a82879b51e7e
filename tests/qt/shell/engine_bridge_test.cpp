/*
 * Checks how engine callbacks become Qt signals and how the media list turns the engine's disks
 * into named items. With a real engine, a reload request leads to callbacks on the bridge, which
 * reach the GUI thread as signals; the list then rebuilds its items and emits its own signal.
 * Another test calls the bridge directly from a worker thread. The naming tests put disks into a
 * fake engine and call the list's reload handler by hand, so they need neither threads nor an
 * event loop. Media of the real engine land in a list shared by the process, which the fixture
 * empties after each test.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/engine/tl_engine.h"
#include "backend/media/media.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// An engine over temporary folders that lists only the files a test adds.
struct EngineWithBridge {
  // The engine keeps a plain pointer to the bridge and works in folders below dir. Both are
  // declared before it, so they are destroyed after it.
  TempDir dir;
  QEngineCallbacks bridge;
  std::shared_ptr<TL::Engine> engine;
  // A constructor cannot use the fatal assertions, so a failed start just leaves engine null. A
  // test has to check it before use.
  EngineWithBridge() {
    TL::EngineParams params;
    params.programName = "Tessaril";
    params.homeDir = norvale::u8string(dir.str().c_str());
    params.callbacks = &bridge;
    params.devices = false;
    params.workspaceBase = norvale::u8string((dir / "data").string().c_str());
    params.settingsFolder = norvale::u8string((dir / "data").string().c_str());
    fs::create_directories(dir / "data");
    norvale::u8string error;
    engine = TLEngine::create(params, error);
  }
  // The engine is shut down and released here, while the bridge it reports to still exists. An
  // object that shares the engine, such as a MediaList, should be declared after this one so that
  // it goes first.
  ~EngineWithBridge() {
    if (engine) engine->Shutdown();
    engine.reset();
  }
};

// Writes only the last byte: for 1 << 20 it seeks to 1048575 and puts one zero, giving a file of
// 1048576 bytes that reads as zeros throughout. The size must be at least 1, because 0 would seek
// to -1.
void makeFile(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('\0');
}

class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override { shell_testing::app(); }
  // The media the engine made stay in the process-wide list until the process ends.
  void TearDown() override {
    std::vector<Media*> listed;
    {
      MediaRecordList& list = media_list();
      std::lock_guard<std::mutex> guard(list.mutex);
      listed = list.media;  // newest first: children before their parents
    }
    for (Media* media : listed) media_free(&media);
  }
};

TEST_F(BridgeTest, MediaListMirrorsFilesAndPartitionsAfterAReload) {
  EngineWithBridge h;
  ASSERT_TRUE(h.engine);
  TempDir images;
  const fs::path plain = images / "plain.img";
  makeFile(plain, 1 << 20);
  const fs::path parted = images / "parted.img";
  makeFile(parted, 8 << 20);
  if (!testing_support::haveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  // The numbers are sectors of 512 bytes. The first partition covers 2048 to 6143 (2 MiB), the
  // second 6144 to 14335 (4 MiB). They touch without overlapping and end at 7 MiB, inside the 8
  // MiB file.
  ASSERT_EQ(testing_support::runCommand("printf 'label: dos\\nstart=2048, size=4096, type=c\\n"
                                        "start=6144, size=8192, type=83\\n' | sfdisk -q '" +
                                        parted.string() + "' >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(h.engine->AddFileToScan(norvale::u8string(plain.string().c_str())));
  ASSERT_TRUE(h.engine->AddFileToScan(norvale::u8string(parted.string().c_str())));

  MediaList list(h.engine, &h.bridge);
  EXPECT_TRUE(list.items().empty());  // filled by the first reload only

  // Every notification reaches the GUI thread, in the order the engine emitted them.
  std::vector<std::string> order;
  bool offThread = false;
  // Makes one receiver for each signal. The receivers are connected with qApp as context, so they
  // run on its thread and can append to the vector without a lock.
  auto note = [&](const char* name) {
    return [&, name] {
      order.push_back(name);
      offThread |= QThread::currentThread() != qApp->thread();
    };
  };
  QObject::connect(&h.bridge, &QEngineCallbacks::engineMediaListWillReload, qApp, note("ReloadStart"));
  QObject::connect(&h.bridge, &QEngineCallbacks::engineMediaListDidReload, qApp, note("ReloadEnd"));
  QObject::connect(&h.bridge, &QEngineCallbacks::engineMediaScanWillStart, qApp, note("ScanStart"));
  QObject::connect(&h.bridge, &QEngineCallbacks::engineMediaScanDidFinish, qApp, note("ScanEnd"));
  QSignalSpy reloaded(&list, &MediaList::reloaded);
  h.engine->beginReloadMedia();
  ASSERT_TRUE(reloaded.wait(60000 * testing_support::timeScale()));
  // Posted once the first reload has ended (a scan goes before a reload that still waits).
  h.engine->beginQuickScan(TL::Disk());  // no such media: a start and an end
  h.engine->beginReloadMedia();
  // wait() reacts only to an emission that comes after it is called, so it is skipped if the
  // second reload has already been counted; otherwise it would run into its time limit.
  if (reloaded.count() < 2) ASSERT_TRUE(reloaded.wait(60000 * testing_support::timeScale()));
  // The spy watches the list, while the names are noted through separate connections, so the
  // list's signal alone does not prove that all six have been noted.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return order.size() >= 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"ReloadStart", "ReloadEnd", "ScanStart", "ScanEnd",
                                             "ReloadStart", "ReloadEnd"}));
  EXPECT_FALSE(offThread);

  ASSERT_EQ(list.items().size(), 2u);
  std::shared_ptr<MediaItem> plainItem, partedItem;
  // The items are looked up by path, so the test does not rely on the order in which the engine
  // lists them.
  for (const auto& item : list.items()) {
    if (item->filePathText() == QString::fromStdString(plain.string())) plainItem = item;
    if (item->filePathText() == QString::fromStdString(parted.string())) partedItem = item;
  }
  ASSERT_TRUE(plainItem && partedItem);
  EXPECT_TRUE(plainItem->children().empty());
  EXPECT_EQ(plainItem->displayName(), plainItem->nameText());  // not mounted: the name alone
  EXPECT_FALSE(plainItem->displayName().isEmpty());
  EXPECT_EQ(plainItem->sizeText().toStdString(), "1 MB");
  ASSERT_EQ(partedItem->children().size(), 2u);
  EXPECT_EQ(partedItem->contentTypeText(), QStringLiteral("MBR"));
  for (const auto& child : partedItem->children()) {
    // A partition's path runs from the whole disk down to itself, which makes two entries with the
    // disk in front.
    EXPECT_EQ(child->path().size(), 2u);
    EXPECT_EQ(child->path().front(), partedItem->disk());
    EXPECT_FALSE(child->displayName().isEmpty());
    EXPECT_TRUE(child->driveLetters().isEmpty());
  }
  EXPECT_EQ(partedItem->children()[0]->disk()->size(), 4096u * 512);
  EXPECT_EQ(partedItem->children()[1]->disk()->size(), 8192u * 512);
  // Partitions are found, grandchildren never.
  auto second = partedItem->children()[1];
  EXPECT_EQ(list.findItem([&](const auto& item) { return item == second; }), second);
}

TEST_F(BridgeTest, ValuesCrossThreadsAsCopiesAndSameThreadEmissionsArriveAtOnce) {
  QEngineCallbacks bridge;
  TreeInfo tree{};
  tree.files = 7;
  tree.bytes = 123456789;
  RecoverInfo recovered{};
  recovered.files = 3;
  recovered.bytes = 42;
  TreeInfo gotTree{};
  RecoverInfo gotRecovered{};
  QString gotPath;
  qint64 gotOffset = 0;
  qint64 gotUnwritten = 0;
  int received = 0;
  QObject::connect(&bridge, &QEngineCallbacks::engineTreeInfoDidLoad, qApp, [&](int, TreeInfo info) {
    gotTree = info;
    ++received;
  });
  QObject::connect(&bridge, &QEngineCallbacks::engineRecoverDidFinish, qApp, [&](int, const RecoverInfo& info) {
    gotRecovered = info;
    ++received;
  });
  QObject::connect(&bridge, &QEngineCallbacks::engineMediaSlowReadDetected, qApp,
                   [&](const NV::ustring& path, qint64 offset, unsigned) {
                     gotPath = QString::fromStdString(path.bytes());
                     gotOffset = offset;
                     ++received;
                   });
  qint64 gotUnreadable = 0;
  QObject::connect(&bridge, &QEngineCallbacks::engineMediaCloneDidFinish, qApp,
                   [&](int, qint64 unwritten, qint64 unreadable) {
                     gotUnwritten = unwritten;
                     gotUnreadable = unreadable;
                     ++received;
                   });
  // The worker calls through the engine's interface, as an engine does, so the step from callback
  // to signal is tested too. The large values have only zeros in their low 32 bits: 5 << 32, for
  // instance, would arrive as 0 if it were narrowed to 32 bits anywhere on the way.
  std::thread worker([&] {
    TL::EngineCallbacks& callbacks = bridge;
    callbacks.engineTreeInfoDidLoad(0, tree);
    callbacks.engineRecoverDidFinish(0, recovered);
    callbacks.engineMediaSlowReadDetected(norvale::u8string("/dev/sdz"), int64_t(1) << 40, 2500);
    callbacks.engineMediaCloneDidFinish(-27, int64_t(5) << 32, int64_t(3) << 33);
  });
  worker.join();
  tree.files = 0;  // the receivers got copies
  recovered.files = 0;
  // Joining the worker runs no event loop. A count above 0 here would mean that a receiver had run
  // on the worker's thread.
  EXPECT_EQ(received, 0);  // queued, not yet delivered
  ASSERT_TRUE(shell_testing::waitUntil([&] { return received == 4; }));
  EXPECT_EQ(gotTree.files, 7u);
  EXPECT_EQ(gotTree.bytes, 123456789u);
  EXPECT_EQ(gotRecovered.files, 3u);
  EXPECT_EQ(gotPath, QStringLiteral("/dev/sdz"));
  EXPECT_EQ(gotOffset, qint64(1) << 40);
  EXPECT_EQ(gotUnwritten, qint64(5) << 32);
  EXPECT_EQ(gotUnreadable, qint64(3) << 33);

  int changed = 0;
  QObject::connect(&bridge, &QEngineCallbacks::engineScansDidChange, qApp, [&] { ++changed; });
  static_cast<TL::EngineCallbacks&>(bridge).engineScansDidChange();
  EXPECT_EQ(changed, 1);  // on the GUI thread the receiver runs during the emission
  TL::Disk disk;
  EXPECT_FALSE(static_cast<TL::EngineCallbacks&>(bridge).engineShouldIgnoreDisk(&disk));
}

// Builds a disk for the fake engine. A volume is attached only if a mount point or a label is
// given, so a disk with a name alone has none.
std::shared_ptr<TL::Disk> disk(const std::string& name, const std::string& mount = {},
                               const std::string& label = {}) {
  auto d = std::make_shared<TL::Disk>();
  d->setName(name);
  if (!mount.empty() || !label.empty()) {
    NV::Volume volume;
    volume.setPath(mount);
    volume.setDisplayName(label);
    d->updateVolume(volume);
  }
  return d;
}

TEST_F(BridgeTest, NamesCarryMountPointsInPlaceOfDriveLetters) {
  auto engine = std::make_shared<shell_testing::FakeEngine>();
  auto one = disk("SanDisk Ultra");
  one->addChild(disk("Partition 1", "/media/data", "Data"));
  auto two = disk("Samsung SSD");
  two->addChild(disk("EFI"));
  two->addChild(disk("", "/home", ""));
  two->addChild(disk("Partition 3", "", "Backup"));  // labelled, not mounted
  auto three = disk("USB stick");
  three->addChild(disk("Partition 1", "", "STICK"));
  // A grandchild of the second drive. The search for it below must find nothing, while the search
  // for its parent, EFI, succeeds.
  auto inner = disk("Inner", "/mnt/inner", "Inner");
  two->child(0)->addChild(inner);
  engine->disks = {one, nullptr, two, three};
  MediaList list(engine, nullptr);
  QSignalSpy reloaded(&list, &MediaList::reloaded);
  // Called directly on the GUI thread, so the signal has been counted by the time the call returns
  // and no waiting is needed.
  list.mediaListDidReload();
  EXPECT_EQ(reloaded.count(), 1);
  ASSERT_EQ(list.items().size(), 3u);  // the null entry is skipped
  const auto first = list.items()[0];
  const auto second = list.items()[1];
  // A drive with a single partition goes by that partition's label and mount point; its own name
  // is still what displayName gives. For a partition's displayName the mount point wins over the
  // label, as in "Partition 1 (/media/data)".
  EXPECT_EQ(first->driveDisplayName(), QStringLiteral("Data (/media/data)"));
  EXPECT_EQ(first->displayName(), QStringLiteral("SanDisk Ultra"));
  EXPECT_EQ(second->driveDisplayName(), QStringLiteral("Samsung SSD"));  // two partitions
  EXPECT_EQ(second->children()[1]->displayName(), QStringLiteral("Local Drive (/home)"));
  EXPECT_EQ(second->children()[2]->displayName(), QStringLiteral("Partition 3 (Backup)"));
  EXPECT_EQ(list.items()[2]->driveDisplayName(), QStringLiteral("STICK"));
  EXPECT_EQ(first->children()[0]->displayName(), QStringLiteral("Partition 1 (/media/data)"));
  EXPECT_EQ(list.findItem([](const auto& item) { return item->nameText() == "Inner"; }), nullptr);
  EXPECT_EQ(list.findItem([](const auto& item) { return item->nameText() == "EFI"; }),
            second->children()[0]);

  // Icons: the fallback is made once and then cached.
  QPixmap large = first->largePixmap();
  // Equal cache keys mean that both calls gave the same pixmap and not a second rendering. Where
  // no icon can be made the pixmap is null and there is nothing to compare.
  if (!large.isNull()) EXPECT_EQ(first->largePixmap().cacheKey(), large.cacheKey());

  engine->disks.clear();
  list.mediaListDidReload();
  EXPECT_TRUE(list.items().empty());
  EXPECT_EQ(reloaded.count(), 2);
  EXPECT_EQ(first->children().size(), 1u);  // items handed out stay valid
}

// Images of one file name are told apart by the fewest folders that do it; one whose name no
// other shares, and a drive, keep their plain names.
TEST_F(BridgeTest, ImagesOfOneNameAreToldApartByTheirFolders) {
  auto engine = std::make_shared<shell_testing::FakeEngine>();
  // Every image is named "volume", so the names expected below can only come from the file paths.
  const auto image = [](const std::string& path) {
    auto d = std::make_shared<TL::Disk>();
    d->setName("volume");
    d->setFilePath(norvale::u8string(path));
    return d;
  };
  // The first and third image share the tail run1/disk.img, so each needs its top folder as well
  // and is shown whole. For the second, run2 is enough, and an ellipsis stands for the rest.
  engine->disks = {image("/data/run1/disk.img"), image("/data/run2/disk.img"), image("/other/run1/disk.img"),
                   image("/data/alone.img"), disk("SanDisk Ultra")};
  MediaList list(engine, nullptr);
  list.mediaListDidReload();
  ASSERT_EQ(list.items().size(), 5u);
  // A path every folder of which is needed is given whole.
  const QString shown[] = {QStringLiteral("/data/run1/disk.img"), QStringLiteral("…/run2/disk.img"),
                           QStringLiteral("/other/run1/disk.img"), QStringLiteral("alone.img"),
                           QStringLiteral("SanDisk Ultra")};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list.distinctName(*list.items()[i]), shown[i]) << i;
  // Here the whole path is itself a tail of the other one, so no folder tells them apart and the
  // path comes back complete, with its leading slash.
  EXPECT_EQ(MediaList::pathTailApart(QStringLiteral("/x/disk.img"), {QStringLiteral("/y/x/disk.img")}),
            QStringLiteral("/x/disk.img"));
  // Both paths end in c/disk.img and first differ at b against d, so the tail starts at b. It is
  // returned bare; the ellipsis appears only in what distinctName gives.
  EXPECT_EQ(MediaList::pathTailApart(QStringLiteral("/a/b/c/disk.img"), {QStringLiteral("/a/d/c/disk.img")}),
            QStringLiteral("b/c/disk.img"));
}

}  // namespace
