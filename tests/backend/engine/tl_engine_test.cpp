/*
 * Runs a real engine against small image files and a test file system, and checks what comes back
 * through recorded callbacks, return codes and the engine's log. Long work is started with a begin
 * call, queued for the engine's worker and bracketed by a Start and an End event; h.run starts one
 * such command and yields the status of the End event named to it. Scans, volumes and nodes are
 * then read with direct calls on the test's own thread. The file system hooks, the progress layer
 * and the notification observers are shared by the whole process, so a test that changes them has
 * to put them back. Negative statuses tell failures apart, such as -5 for a cancelled command and
 * -30 for a source that went away.
 */
#include "backend/engine/tl_engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "backend/scan_store/scan_context.h"
#include "common/msgpack.h"
#include "common/notifications.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using engine_testing::TestEntry;
using testing_support::readFile;
using testing_support::TempDir;

// Initialising this constant is what registers the environment, so it happens before the tests are
// run. GoogleTest takes ownership of the object, which must therefore not be deleted here.
const auto* const kFreeListedMedia =
    testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// The hooks replace steps of the test file system and are one set for the process. Many of them
// capture a test's locals by reference, so they are emptied on both sides of every test: a hook
// left behind would run in the next test with references to variables that no longer exist.
class EngineTest : public testing::Test {
protected:
  void SetUp() override {
    engine_testing::registerTestFs();
    engine_testing::testFsHooks() = {};
  }
  void TearDown() override { engine_testing::testFsHooks() = {}; }
};

// The search goes on one character after each hit, not after the whole match, so overlapping
// matches count too: "aa" is found twice in "aaa". The log phrases counted here cannot overlap
// themselves.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Tests that count log lines destroy the engine first, so that the lines of its shutdown are in
// the file as well.
std::string logText(const fs::path& workspace) { return readFile(workspace / "ScanEngineLog.txt"); }

// A small tree: Docs/ with two files, a file at the root, an empty folder.
std::vector<TestEntry> smallTree() {
  // The first number is the entry's own and the second its parent's: a.txt and b.bin name 2, which
  // is Docs, while 1 is the root. The sizes matter to later checks: b.bin is 70000 + 3 = 70003
  // bytes with "end" at offset 70000, and Docs holds 75003 bytes in all.
  return {{2, 1, true, "Docs", ""},
          {3, 2, false, "a.txt", std::string(5000, 'a')},
          {4, 2, false, "b.bin", std::string(70000, 'b') + "end"},
          {5, 1, false, "top.txt", "top level"},
          {6, 1, true, "Empty", ""}};
}

// ---- Lifecycle ----

TEST_F(EngineTest, StartUpMakesWorkspaceLogAndSettingsAndShutsDownOnce) {
  {
    // The workspace path is copied out of the handle early, because the log is read after the
    // engine has been destroyed.
    EngineHandle h;
    ASSERT_TRUE(h.engine);
    const fs::path workspace = h.workspace();
    EXPECT_TRUE(fs::is_directory(workspace));
    EXPECT_TRUE(fs::exists(workspace / "ScanEngineLog.txt"));
    EXPECT_EQ(prefs_path().bytes(), (h.dir / "settings" / "settings.ini").string());
    EXPECT_EQ(h.engine->CopyWorkspace().bytes(), workspace.string());
    EXPECT_EQ(h.engine->LogFilePath(0).bytes(), (workspace / "ScanEngineLog.txt").string());
    EXPECT_EQ(h.engine->state(), 0);
    h.engine->Shutdown();
    h.engine->Shutdown();  // and once more from the destructor
    h.engine.reset();
    // Three shutdowns were asked for, two by call and one by the destructor, but only the first
    // may run the command.
    EXPECT_EQ(countOf(logText(workspace), "Shutdown CMD Started"), 1u);
  }
}

TEST_F(EngineTest, MissingParametersFailStartUp) {
  TempDir dir;
  engine_testing::RecordingCallbacks callbacks;
  // Each case leaves out exactly one required parameter: the callbacks, the program name, then the
  // home folder. Creation must give no engine and fill in the error text for EINVAL.
  struct Case {
    const char* program;
    const char* home;
    bool withCallbacks;
  } cases[] = {{"Tessaril", "/home", false}, {"", "/home", true}, {"Tessaril", "", true}};
  for (const Case& c : cases) {
    TL::EngineParams params;
    params.programName = c.program;
    params.homeDir = c.home;
    params.callbacks = c.withCallbacks ? &callbacks : nullptr;
    params.devices = false;
    norvale::u8string error;
    EXPECT_FALSE(TLEngine::create(params, error)) << c.program << "/" << c.home;
    EXPECT_EQ(error.bytes(), std::string(strerror(EINVAL)));
  }
}

TEST_F(EngineTest, EmptyWorkspaceBaseFallsBackToTheApplicationFolder) {
  TempDir dir;
  // The application folder is looked up below this variable, so pointing it at the temporary
  // folder keeps the test out of the person's real data folder. It must be set before the engine
  // is created.
  testing_support::ScopedEnv env("XDG_DATA_HOME", dir.str().c_str());
  engine_testing::RecordingCallbacks callbacks;
  TL::EngineParams params;
  params.programName = "Tessaril";
  params.homeDir = "/home";
  params.callbacks = &callbacks;
  params.devices = false;
  norvale::u8string error;
  // No workspace base was put into the parameters, so the workspace, the application folder and
  // the settings file must all land below the program's name in that folder.
  auto engine = TLEngine::create(params, error);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->CopyWorkspace().bytes(), (dir / "Tessaril" / "Workspace").string());
  EXPECT_EQ(std::string(engine_app_folder()), (dir / "Tessaril").string());
  EXPECT_EQ(prefs_path().bytes(), (dir / "Tessaril" / "settings.ini").string());
}

// ---- Queue, worker and bracket ----

TEST_F(EngineTest, CommandsRunInPostingOrderWithOneEndPerStartAndReloadsWaitBehindThem) {
  // Ten requests give six brackets. The first reload runs alone; the three later reload requests
  // merge into one that runs last; the two unknown records give no events; the two scans, the tree
  // info and the recovery keep their posting order between the reloads.
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  // The first reload holds the worker in its start notification until everything else is
  // posted, so that the queue's order decides what follows.
  std::mutex mutex;
  std::condition_variable wake;
  bool held = false;
  bool posted = false;
  // This runs on the worker's thread, so waiting here stops the whole queue. Waiting on the
  // condition releases the mutex, which lets the test thread see held and later set posted. The
  // second reload passes straight through, as posted is true by then.
  h.callbacks.onEvent = [&](const std::string& name) {
    if (name != "ReloadStart") return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    wake.notify_all();
    wake.wait(lock, [&] { return posted; });
  };
  TL::Disk unknown;  // media id -1
  h.engine->beginReloadMedia();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Posting may begin only once the worker is known to be inside the first reload; otherwise the
    // next reload could join that one instead of waiting. The long limit only ends a test whose
    // worker never arrives.
    ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(300) * testing_support::timeScale(), [&] { return held; }));
  }
  h.engine->beginReloadMedia();  // waits behind what the person asks for below
  h.engine->beginQuickScan(unknown);
  h.engine->beginReloadMedia();  // joins the reload that waits
  h.tl()->postRecord(pack_command(NV::MsgPack::Int32, 9, 0));   // unknown: logged, skipped
  h.tl()->postRecord(pack_command(NV::MsgPack::Int32, 42, 0));
  // The record names a scan but carries no media id, so it fails with -7 just as the scan of the
  // disk with id -1 does, and it still sends its Start and End.
  h.tl()->postRecord(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgScan), 0));  // no id
  h.engine->beginReloadMedia();
  h.engine->beginLoadTreeInfo(TL::Scan(ScanInfo{}));
  h.engine->beginRecoverMarked(-1, RecoverSettings{});
  {
    std::lock_guard<std::mutex> lock(mutex);
    posted = true;
  }
  wake.notify_all();
  ASSERT_TRUE(h.callbacks.waitForEnds(6));
  // The sixth End has arrived; the pause gives a surplus event time to show up in the exact list
  // compared below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more comes
  // The callback refers to the mutex and flags above, which are destroyed before h because they
  // were declared after it. It has to be removed before the engine shuts down.
  h.callbacks.onEvent = nullptr;
  EXPECT_EQ(h.callbacks.names(),
            (std::vector<std::string>{"ReloadStart", "ReloadEnd", "ScanStart", "ScanEnd", "ScanStart",
                                      "ScanEnd", "TreeInfoStart", "TreeInfoEnd", "RecoverStart",
                                      "RecoverEnd", "ReloadStart", "ReloadEnd"}));
  const auto events = h.callbacks.events();
  // Events alternate between Start and End, so the odd indices are Ends: 3 and 5 are the two
  // scans, 7 the tree info and 9 the recovery.
  EXPECT_EQ(events[3].status, -7);
  EXPECT_EQ(events[5].status, -7);
  EXPECT_EQ(events[7].status, -1);
  EXPECT_EQ(events[9].status, -1);
  EXPECT_EQ(h.tl()->busyCount(), 0);
  h.engine.reset();
  const std::string log = logText(h.workspace());
  EXPECT_NE(log.find("Unknown msgID 9"), std::string::npos);
  EXPECT_NE(log.find("Unknown msgID 42"), std::string::npos);
  EXPECT_NE(log.find("ReloadMedia CMD Succeeded"), std::string::npos);
  EXPECT_NE(log.find("Scan CMD Failed (-7) line"), std::string::npos);
  EXPECT_NE(log.find("LoadTreeInfo CMD Failed (-1) line"), std::string::npos);
  // Each started command must close with exactly one of the three outcomes, so the counts balance
  // whatever mix of commands ran.
  EXPECT_EQ(countOf(log, "CMD Started"), countOf(log, "CMD Succeeded") + countOf(log, "CMD Failed") +
                                             countOf(log, "CMD Aborted"));
}

TEST_F(EngineTest, AThrowingCommandStillEndsAndTheWorkerGoesOn) {
  EngineHandle h;
  TempDir images;
  engine_testing::writeTestImage(images / "t.img", smallTree());
  auto disk = h.addFile(images / "t.img");
  ASSERT_TRUE(disk);
  // The return type has to be written out: a body that only throws would be deduced as void and
  // would not fit the hook.
  engine_testing::testFsHooks().quickScan = [](FsContext*) -> int { throw std::runtime_error("boom"); };
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), -1);
  EXPECT_TRUE(h.engine->CopyScans().empty());  // the half-made scan is gone
  // With the hook gone the test file system scans the image itself. The 0 below shows that the
  // worker thread survived the exception and that the half-made scan blocks nothing.
  engine_testing::testFsHooks().quickScan = nullptr;
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  EXPECT_EQ(h.engine->state(), 0);
}

// Shutdown is itself queued behind earlier commands, so it must neither drop nor overtake them.
TEST_F(EngineTest, ShutdownRunsAfterTheCommandsQueuedBeforeIt) {
  EngineHandle h;
  TempDir images;
  engine_testing::writeTestImage(images / "t.img", smallTree());
  auto disk = h.addFile(images / "t.img");
  ASSERT_TRUE(disk);
  std::atomic<int> scans{0};
  // The pause makes it likely that Shutdown is called while the first scan still works and the
  // second waits. The counter is atomic because the worker raises it and the test thread reads it.
  engine_testing::testFsHooks().quickScan = [&scans](FsContext* fs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++scans;
    return -1;
  };
  // Adding the file can record events of its own, and the list compared at the end must hold the
  // two scans alone.
  h.callbacks.clear();
  h.engine->beginQuickScan(*disk);
  h.engine->beginQuickScan(*disk);
  h.engine->Shutdown();  // returns only once both ran
  EXPECT_EQ(scans.load(), 2);
  EXPECT_EQ(h.callbacks.names(),
            (std::vector<std::string>{"ScanStart", "ScanEnd", "ScanStart", "ScanEnd"}));
}

// ---- Scans and nodes ----

TEST_F(EngineTest, ZeroByteFileFailsWithoutTakingASlot) {
  EngineHandle h;
  TempDir images;
  testing_support::writeFile(images / "empty.img", "");
  auto disk = h.addFile(images / "empty.img");
  ASSERT_TRUE(disk);
  // An empty source ends with its own code, -12, and must leave neither a listed scan nor a used
  // context slot behind.
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), -12);
  EXPECT_TRUE(h.engine->CopyScans().empty());
  EXPECT_EQ(scx_num_used_slots(), 0);
}

// A command that fails with only a general error keeps the system's reason for its end: the
// last system error it met; the next command that ends without one clears it.
TEST_F(EngineTest, AFailedCommandKeepsTheSystemsReasonForItsEnd) {
  EngineHandle h;
  TempDir images;
  const fs::path image = images / "t.img";
  engine_testing::writeTestImage(image, smallTree());
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  EXPECT_EQ(h.engine->LastFailureReason(), "");
  xpread_inject_errors(100000);  // every read of the source fails as a dying drive's do
  const int failed = h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd");
  // The injection applies to the whole process, so it is switched off before the assertion: a
  // failing ASSERT leaves the test at once and later tests would inherit the read errors.
  xpread_inject_errors(0);
  ASSERT_EQ(failed, -1);
  EXPECT_EQ(h.engine->LastFailureReason(), std::strerror(EIO));
  // The same disk now scans well, which must also wipe the EIO text kept from the failure before
  // it.
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  EXPECT_EQ(h.engine->LastFailureReason(), "");
  // A failure without a system error has no reason of the system's.
  testing_support::writeFile(images / "empty.img", "");
  auto empty = h.addFile(images / "empty.img");
  ASSERT_TRUE(empty);
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*empty); }, "ScanEnd"), -12);
  EXPECT_EQ(h.engine->LastFailureReason(), "");
}

TEST_F(EngineTest, QuickScanBrowseMarkAndRecover) {
  EngineHandle h;
  TempDir images;
  const fs::path image = images / "t.img";
  engine_testing::writeTestImage(image, smallTree());
  // The hash is compared again in the last line, after scanning, marking, recovering and
  // previewing: none of these may write to the source.
  const std::string before = testing_support::sha256OfFile(image);
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);

  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto volumes = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(volumes.size(), 1u);
  auto top = h.engine->NodeChildren(*volumes[0]);
  std::map<std::string, std::shared_ptr<TL::Node>> byName;
  // The order of the children is not relied on, so they are looked up by name; the same goes for
  // the choice of b.bin below.
  for (const auto& node : top) byName[node->name()] = node;
  ASSERT_EQ(byName.size(), 3u);
  ASSERT_TRUE(byName.count("Docs") && byName.count("top.txt") && byName.count("Empty"));
  auto docs = h.engine->NodeChildren(*byName["Docs"]);
  ASSERT_EQ(docs.size(), 2u);
  std::shared_ptr<TL::Node> bin = docs[0]->name() == "b.bin" ? docs[0] : docs[1];
  // Offset 70000 and length 3 read just the end of a 70003 byte file, which shows that the offset
  // is honoured and not only the start of the file served.
  const NV::Buffer tail = h.engine->NodeData(*bin, 70000, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), tail.size()), "end");

  // Selection: the list is the node and its ancestors, ended by the end entry.
  EXPECT_EQ(h.engine->SelectNode({}, 1), -1);
  // This list has no end entry and the state passed is 2, unlike the valid call below; it must be
  // refused with -1.
  EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(byName["Docs"]->keyref())}, 2), -1);
  // The order runs from the node upwards: Docs, then its volume, then the entry with key -1 and
  // subkey 0xff that ends the list.
  const std::vector<Keyref> path = {Keyref::fromValue(byName["Docs"]->keyref()),
                                    Keyref::fromValue(volumes[0]->keyref()), Keyref{-1, 0xff}};
  ASSERT_EQ(h.engine->SelectNode(path, 1), 0);
  // The mark is read from a node object fetched before the selection was made, so it must be
  // refreshed first. The refresh must leave its name intact.
  ASSERT_EQ(h.engine->RefreshNode(*byName["Docs"]), 0);
  EXPECT_EQ(byName["Docs"]->selectionState(), kSelectionMarked);
  EXPECT_EQ(byName["Docs"]->name(), "Docs");

  ASSERT_EQ(h.run([&] { h.engine->beginLoadTreeInfo(*scans[0]); }, "TreeInfoEnd"), 0);
  EXPECT_EQ(h.callbacks.treeInfo.files, 2u);
  // Only the two files below the marked folder count: 70003 + 5000 = 75003 bytes. The 9 bytes of
  // top.txt stay out.
  EXPECT_EQ(h.callbacks.treeInfo.bytes, 70003u + 5000u);

  TempDir out;
  RecoverSettings settings;
  settings.destination = norvale::u8string((out / "dest").string().c_str());
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
  EXPECT_EQ(h.callbacks.recoverInfo.files, 2u);
  // Recovered files keep their path from the volume down, below a folder named after the volume.
  const fs::path root = out / "dest" / volumes[0]->name();
  EXPECT_EQ(readFile(root / "Docs" / "a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(readFile(root / "Docs" / "b.bin"), std::string(70000, 'b') + "end");
  EXPECT_FALSE(fs::exists(root / "top.txt"));

  // Without merge an existing destination gets the first free numbered name.
  ASSERT_EQ(h.run([&] { h.engine->SelectNode(path, 1);
                        h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); },
                  "RecoverEnd"), 0);
  // The folder dest exists from the recovery above, so this one goes to dest-1. The marks are set
  // again before it is started.
  EXPECT_EQ(readFile(out / "dest-1" / volumes[0]->name() / "Docs" / "a.txt"), std::string(5000, 'a'));

  // One node, and its preview into the workspace's preview folder.
  RecoverSettings one;
  one.destination = norvale::u8string((out / "one").string().c_str());
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverNode(*byName["top.txt"], one, false); }, "RecoverNodeEnd"), 0);
  EXPECT_EQ(readFile(h.callbacks.recoveredPath), "top level");
  EXPECT_FALSE(h.callbacks.preview);
  ASSERT_EQ(h.run([&] { h.engine->beginPreviewNode(*byName["top.txt"]); }, "RecoverNodeEnd"), 0);
  EXPECT_TRUE(h.callbacks.preview);
  // Previews go to a folder inside the workspace whose name is a dot followed by the machine id.
  // Clearing the preview directory must remove the file just written there.
  const fs::path preview = h.workspace() / ("." + engine_machine_id());
  EXPECT_EQ(fs::path(h.callbacks.recoveredPath).parent_path(), preview);
  EXPECT_EQ(readFile(h.callbacks.recoveredPath), "top level");
  h.engine->ClearPreviewDirectory();
  EXPECT_FALSE(fs::exists(h.callbacks.recoveredPath));

  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// Scans and recoveries run long enough for idle sleep to end them, so they hold the system
// awake while they work; the listing and the other quick calls between them do not ask the
// power manager at all, and nothing is held once a command has ended.
TEST_F(EngineTest, WorkerCommandsHoldTheSystemAwakeWhileTheyWork) {
  EngineHandle h;
  TempDir images;
  const fs::path image = images / "t.img";
  engine_testing::writeTestImage(image, smallTree());
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(h.tl()->keepingAwake());
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  EXPECT_FALSE(h.tl()->keepingAwake());
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto volumes = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_FALSE(h.engine->NodeChildren(*volumes[0]).empty());
  EXPECT_FALSE(h.tl()->keepingAwake());

  // The value -1 means that the hook has not run, so a hook that was never called cannot pass for
  // "not held" (0) or "held" (1).
  std::atomic<int> heldDuringWork{-1};
  engine_testing::testFsHooks().quickScan = [&](FsContext*) {
    heldDuringWork = h.tl()->keepingAwake() ? 1 : 0;
    return -1;
  };
  // The hook makes this scan fail, but the scan made earlier stays, and its volume is used for the
  // recovery further down.
  h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd");
  EXPECT_EQ(heldDuringWork.load(), 1) << "quick scan";
  EXPECT_FALSE(h.tl()->keepingAwake());

  // Without this reset the 1 left by the quick scan would satisfy the recovery check even if its
  // hook never ran.
  heldDuringWork = -1;
  // A volume is marked with a list of just itself and the end entry, having no ancestor to name.
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(volumes[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
  engine_testing::testFsHooks().recoverSelected = [&](FsContext*, const RecoverSettings*) {
    heldDuringWork = h.tl()->keepingAwake() ? 1 : 0;
    return 0;
  };
  TempDir out;
  RecoverSettings settings;
  settings.destination = norvale::u8string((out / "dest").string().c_str());
  h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
  EXPECT_EQ(heldDuringWork.load(), 1) << "recovery";
  EXPECT_FALSE(h.tl()->keepingAwake());
}

// A listing reads every folder: its successful reads leave no line in the log, while one
// that fails is still logged as a whole bracket.
TEST_F(EngineTest, ListingReadsLogOnlyTheirFailures) {
  EngineHandle h;
  TempDir images;
  engine_testing::writeTestImage(images / "t.img", smallTree());
  auto disk = h.addFile(images / "t.img");
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto volumes = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(volumes.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.engine->NodeChildren(*volumes[0]).size(), 3u);
  // A made-up reference gives the one failing read. Of the four NodeChildren calls in this test,
  // only this one may reach the log, with both its Started and its Failed line.
  NodeInfo gone;
  nodeinfo_clear(&gone);
  gone.key = 0x7ffffff0;  // no scan has this reference
  EXPECT_TRUE(h.engine->NodeChildren(TL::Node(&gone)).empty());
  h.engine.reset();
  const std::string log = logText(h.workspace());
  EXPECT_EQ(countOf(log, "NodeChildren CMD Started"), 1u);
  EXPECT_EQ(countOf(log, "NodeChildren CMD Failed"), 1u);
  EXPECT_EQ(countOf(log, "NodeChildren CMD Succeeded"), 0u);
  // The quiet applies to NodeChildren: a successful ScanChildren is still logged.
  EXPECT_EQ(countOf(log, "ScanChildren CMD Succeeded"), 1u);
  EXPECT_EQ(countOf(log, "CMD Started"), countOf(log, "CMD Succeeded") + countOf(log, "CMD Failed") +
                                             countOf(log, "CMD Aborted"));
}

TEST_F(EngineTest, RecoveryFromARemovedSourceReportsDisconnected) {
  EngineHandle h;
  TempDir images;
  const fs::path image = images / "t.img";
  engine_testing::writeTestImage(image, smallTree());
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  auto volumes = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(volumes[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);

  // The copy stops with -5 in both cases. When the removed path is another device, the status
  // stays -5; when it is the source's own path, the engine must turn it into -30.
  struct Case {
    std::string removed;
    int expected;
  } cases[] = {{"/dev/not-the-source", -5}, {image.string(), -30}};
  for (const Case& c : cases) {
    // Capturing the loop's case by reference works because h.run waits for the RecoverEnd event
    // before the next case begins.
    engine_testing::testFsHooks().recoverSelected = [&c, &h](FsContext*, const RecoverSettings*) {
      // The device thread's notification arrives while the copy runs; the copy then stops
      // as a cancelled one.
      TLEngine::onDeviceRemoved("kDeviceListDeviceRemovedEvent", const_cast<char*>(c.removed.c_str()),
                                h.tl());
      return -5;
    };
    RecoverSettings settings;
    settings.destination = norvale::u8string((images / "out").string().c_str());
    EXPECT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); },
                    "RecoverEnd"),
              c.expected)
        << c.removed;
  }
}

TEST_F(EngineTest, AScanWhoseDriveIsRemovedEndsAsDisconnected) {
  EngineHandle h;
  TempDir images;
  const fs::path image = images / "t.img";
  engine_testing::writeTestImage(image, smallTree());
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  const std::string path = image.string();
  engine_testing::testFsHooks().quickScan = [&](FsContext*) {
    // The device thread hears of the removal while the scanner reads.
    TLEngine::onDeviceRemoved("kDeviceListDeviceRemovedEvent", const_cast<char*>(path.c_str()), h.tl());
    // Here -5 is returned only if the removal itself raised a cancel request, so the test also
    // proves that a scanner polling for cancellation gets to stop. The engine then reports -30 and
    // drops the scan.
    return progress_cancel_requested() ? -5 : 0;
  };
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), -30);
  EXPECT_TRUE(h.engine->CopyScans().empty());
}

// ---- Device events, workspace, progress ----

// The device changes the process hears, the test's own and the machine's: other programs
// attach and detach loop devices while the tests run, and the engine hears those too.
class DeviceChanges {
public:
  DeviceChanges() {
    // The observers are registered with this object's address as their context. That is why it
    // cannot be copied, and why the destructor must remove the same name, function and context.
    for (const char* name : kNames) notify_add_observer(name, &DeviceChanges::count, this);
  }
  ~DeviceChanges() {
    for (const char* name : kNames) notify_remove_observer(name, &DeviceChanges::count, this);
  }
  DeviceChanges(const DeviceChanges&) = delete;
  DeviceChanges& operator=(const DeviceChanges&) = delete;
  int heard() const { return heard_.load(); }

private:
  static constexpr const char* kNames[] = {"kDeviceListDeviceAddedEvent", "kDeviceListDeviceChangedEvent",
                                           "kDeviceListDeviceRemovedEvent"};
  // The notification layer takes a plain function, so the object comes back through the context
  // pointer. The count is atomic because events may arrive on other threads.
  static void count(const char*, void*, void* self) { ++static_cast<DeviceChanges*>(self)->heard_; }
  std::atomic<int> heard_{0};
};

// When the first event of that name arrives, set from the notifying thread.
struct FirstArrival {
  FirstArrival(engine_testing::RecordingCallbacks& callbacks, const std::string& name) : callbacks(callbacks) {
    // This takes the single onEvent slot, so a test using it cannot set a callback of its own. The
    // name is captured by value, since the constructor's argument may be a temporary.
    callbacks.onEvent = [this, name](const std::string& event) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first match is stored; a later reload must not move the time.
      if (event == name && !at) at = std::chrono::steady_clock::now();
    };
  }
  // The callback holds this object's address. Declared after the engine handle, the object is
  // destroyed first and so detaches itself while the engine still runs.
  ~FirstArrival() { callbacks.onEvent = nullptr; }
  FirstArrival(const FirstArrival&) = delete;
  FirstArrival& operator=(const FirstArrival&) = delete;
  std::optional<std::chrono::steady_clock::time_point> when() {
    std::lock_guard<std::mutex> lock(mutex);
    return at;
  }
  engine_testing::RecordingCallbacks& callbacks;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};

TEST_F(EngineTest, ABurstOfArrivalsGivesOneReloadAfterTheQuietPeriod) {
  EngineHandle h(true);
  ASSERT_TRUE(h.engine);
  // Both observers are in place before the first event is posted, so that no change and no reload
  // goes uncounted.
  DeviceChanges changes;
  FirstArrival reload(h.callbacks, "ReloadStart");
  const auto quiet = std::chrono::milliseconds(TLEngine::kReloadDelayMs);
  // Three arrivals close together; a machine busy enough to hold the test longer than the
  // quiet period between two of them makes two bursts of them, which is counted.
  int bursts = 1;
  auto lastOfFirstBurst = std::chrono::steady_clock::now();
  auto last = lastOfFirstBurst;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    // On an idle machine the posts come about 100 ms apart: bursts stays 1 and lastOfFirstBurst is
    // the time of the third post. If the test is held up before the third, bursts becomes 2 and
    // lastOfFirstBurst stays at the second post, the one the first reload is measured from.
    if (i > 0 && now - last >= quiet) ++bursts;
    if (bursts == 1) lastOfFirstBurst = now;
    last = now;
    notify_post("kDeviceListDeviceAddedEvent", nullptr);
  }
  ASSERT_TRUE(h.callbacks.waitForNamed("ReloadEnd", 1));
  ASSERT_TRUE(reload.when());
  EXPECT_GE(*reload.when() - lastOfFirstBurst, quiet - std::chrono::milliseconds(50))
      << "the reload came before the arrivals had been quiet for the quiet period";
  // Nothing more comes of the burst: a quiet period after the reload, no other reload
  // starts but for a change of the machine's own drives.
  std::this_thread::sleep_for(quiet + std::chrono::milliseconds(500));
  // The test's own three posts are heard as well and are taken off. With four changes heard and
  // one burst, one came from the machine, so up to two reloads are accepted instead of an exact
  // list.
  const int outside = changes.heard() - 3;
  const size_t reloads = h.callbacks.countNamed("ReloadStart");
  if (outside == 0 && bursts == 1)
    EXPECT_EQ(h.callbacks.names(), (std::vector<std::string>{"ReloadStart", "ReloadEnd"}));
  else
    EXPECT_LE(reloads, size_t(bursts + outside)) << "more reloads than bursts of changes";
}

// Drives that come and go every half second never leave the list quiet for the quiet period:
// a reload still comes while they do.
TEST_F(EngineTest, ArrivalsThatNeverPauseStillGiveAReload) {
  EngineHandle h(true);
  ASSERT_TRUE(h.engine);
  // The limit only ends a test whose reload never comes.
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(TLEngine::kReloadLongestWaitMs) * 10 * testing_support::timeScale();
  bool reloaded = false;
  while (!reloaded && std::chrono::steady_clock::now() < limit) {
    notify_post("kDeviceListDeviceAddedEvent", nullptr);
    // A post every third of the quiet period keeps restarting that period, so the reload can come
    // only from the limit on how long a reload may be put off.
    std::this_thread::sleep_for(std::chrono::milliseconds(TLEngine::kReloadDelayMs / 3));
    reloaded = h.callbacks.countNamed("ReloadStart") > 0;
  }
  EXPECT_TRUE(reloaded) << "changes that never paused left the list unrefreshed";
  EXPECT_TRUE(h.callbacks.waitForNamed("ReloadEnd", 1));
}

TEST_F(EngineTest, WithoutDevicesNoDeviceEventIsHeard) {
  EngineHandle h(false);
  notify_post("kDeviceListDeviceAddedEvent", nullptr);
  // The wait outlasts the quiet period by half a second, so a reload caused by the post would have
  // been recorded by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(TLEngine::kReloadDelayMs + 500));
  EXPECT_TRUE(h.callbacks.events().empty());
}

// The observer is registered without a context, so its count lives at namespace scope and is set
// to zero by the test.
int workspaceChanges = 0;
void countWorkspaceChanged(const char*, void*, void*) { ++workspaceChanges; }

TEST_F(EngineTest, WorkspaceMovesWithItsLogAndRefusesTheSamePath) {
  EngineHandle h;
  // The other folder must lie on another volume: a folder on the default workspace's
  // volume brings the workspace back to the default.
  struct stat shm {};
  // Two folders lie on the same volume when their st_dev is equal. The test is skipped if they do,
  // or if the shared memory folder is absent or not writable.
  struct stat own {};
  if (stat("/dev/shm", &shm) != 0 || stat(h.workspace().c_str(), &own) != 0 ||
      shm.st_dev == own.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable folder on another volume";
  // The process id keeps test processes running side by side out of each other's folder.
  const fs::path other = fs::path("/dev/shm") / ("tessaril-ws-" + std::to_string(getpid()));
  struct Cleanup {
    fs::path path;
    // The removal also runs when an ASSERT leaves the test early, and does nothing if the folder
    // was never made.
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other};
  notify_add_observer("WorkspaceChanged", countWorkspaceChanged, nullptr);
  workspaceChanges = 0;
  const int before = h.callbacks.scansChanged;

  ASSERT_EQ(h.engine->SetWorkspace(norvale::u8string(other.string().c_str())), 0);
  EXPECT_EQ(h.engine->CopyWorkspace().bytes(), (other / "Workspace").string());
  EXPECT_EQ(h.engine->LogFilePath(0).bytes(), (other / "Workspace" / "ScanEngineLog.txt").string());
  EXPECT_TRUE(fs::exists(other / "Workspace" / "ScanEngineLog.txt"));
  EXPECT_EQ(workspaceChanges, 1);
  EXPECT_EQ(h.callbacks.scansChanged, before + 1);

  // Asking for the current folder again succeeds, but must not announce a change: the count stays
  // at 1.
  EXPECT_EQ(h.engine->SetWorkspace(norvale::u8string(other.string().c_str())), 0);
  EXPECT_EQ(workspaceChanges, 1);

  // Any folder on the default workspace's volume returns to the default workspace.
  TempDir elsewhere;
  // The workspace does not go into the folder passed here: its volume is that of the default
  // workspace, so the default path is the one restored.
  ASSERT_EQ(h.engine->SetWorkspace(norvale::u8string(elsewhere.str().c_str())), 0);
  EXPECT_EQ(h.engine->CopyWorkspace().bytes(), h.workspace().string());
  // The log of the other workspace is complete once the log has moved back.
  EXPECT_NE(logText(other / "Workspace").find("Workspace change canceled because paths are the same"),
            std::string::npos);
  notify_remove_observer("WorkspaceChanged", countWorkspaceChanged, nullptr);
}

TEST_F(EngineTest, CancelAndEndEarlyRequests) {
  EngineHandle h;
  // Cancel tells whether a request was already pending: false for the first press, true for the
  // second.
  EXPECT_FALSE(h.engine->Cancel());
  EXPECT_TRUE(h.engine->Cancel());
  progress_set_end_early_allowed(0);
  EXPECT_FALSE(h.engine->EndEarly());
  EXPECT_FALSE(h.engine->CanEndEarly());
  // The pending cancel belongs to the process-wide progress layer and would otherwise carry over
  // into the next test.
  progress_reset();
}

// A person presses Cancel while the scan still waits behind a reload: the reload's end
// clears the progress layer's request, and the scan must still start cancelled.
TEST_F(EngineTest, ACancelWhileTheScanWaitsBehindAReloadCancelsTheScan) {
  EngineHandle h;
  TempDir images;
  engine_testing::writeTestImage(images / "t.img", smallTree());
  auto disk = h.addFile(images / "t.img");
  ASSERT_TRUE(disk);
  h.callbacks.clear();
  std::mutex mutex;
  std::condition_variable wake;
  bool held = false;
  bool cancelled = false;
  // The worker is held inside the reload, as in the ordering test, so that the scan is surely
  // still waiting when Cancel is called.
  h.callbacks.onEvent = [&](const std::string& name) {
    if (name != "ReloadStart") return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    wake.notify_all();
    wake.wait(lock, [&] { return cancelled; });
  };
  h.engine->beginReloadMedia();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(300) * testing_support::timeScale(), [&] { return held; }));
  }
  h.engine->beginQuickScan(*disk);
  // The request must be remembered for the waiting scan, not just for the running reload. The scan
  // still sends both of its events and ends with -5.
  h.engine->Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
  }
  wake.notify_all();
  ASSERT_TRUE(h.callbacks.waitForNamed("ScanEnd", 1));
  h.callbacks.onEvent = nullptr;
  EXPECT_EQ(h.callbacks.names(), (std::vector<std::string>{"ReloadStart", "ReloadEnd", "ScanStart", "ScanEnd"}));
  EXPECT_EQ(h.callbacks.lastStatus("ScanEnd"), -5);
  EXPECT_FALSE(progress_cancel_requested()) << "the request ends with the scan";

  // A cancel with nothing waiting leaves the next scan alone.
  h.callbacks.clear();
  h.engine->Cancel();
  progress_reset();  // the request of that press, as an idle engine's next command clears it
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
}

TEST_F(EngineTest, StateWordsMapToEngineStates) {
  EngineHandle h;
  // Each pair is a progress word and the engine state expected for it. The numbers part after 4,
  // as words are skipped: 7 gives 5 and 14 gives 10. Word 5 has no state of its own and reads as
  // 0.
  const std::pair<int32_t, int32_t> table[] = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 4},  {7, 5},
                                               {8, 6}, {9, 7}, {12, 8}, {13, 9}, {14, 10}, {5, 0}};
  for (const auto& [word, state] : table) {
    progress_set_state(word);
    EXPECT_EQ(h.engine->state(), state) << word;
  }
  progress_set_state(0);
}

// ---- Media operations ----

TEST_F(EngineTest, SourcesAreAddedOnceAndParamsNarrowTheRange) {
  EngineHandle h;
  TempDir images;
  // The image is made exactly 1 << 20 = 1048576 bytes long, which the range checks below rely on.
  engine_testing::writeTestImage(images / "t.img", smallTree(), 1 << 20);
  const norvale::u8string path((images / "t.img").string().c_str());
  EXPECT_TRUE(h.engine->AddFileToScan(path));
  EXPECT_TRUE(h.engine->AddFileToScan(path));
  EXPECT_TRUE(h.engine->AddFileToScan(norvale::u8string(images.str().c_str())));  // a folder exists
  EXPECT_FALSE(h.engine->AddFileToScan(norvale::u8string((images / "missing").string().c_str())));
  EXPECT_FALSE(h.engine->AddDiskImage(path));  // no image reader accepts it
  auto disk = h.reloadAndFind(images / "t.img");
  ASSERT_TRUE(disk);
  size_t listed = 0;
  // Each comparison adds 0 or 1. The path was added twice, and must still be listed once.
  for (const auto& d : h.engine->CopyDisks()) listed += d->filePath().bytes() == path.bytes();
  EXPECT_EQ(listed, 1u);

  MediaParams params;
  ASSERT_EQ(h.engine->MediaGetParams(disk->mediaId(), &params), 0);
  EXPECT_EQ(params.stop_pos - params.start_pos, 1 << 20);
  // Narrowing to 4096..8192 moves start and stop but leaves orig_stop_pos at the full size. A
  // stream made afterwards covers only the range: 8192 - 4096 = 4096 bytes.
  ASSERT_EQ(h.engine->MediaSetParams(disk->mediaId(), MediaRange{4096, 8192}), 0);
  ASSERT_EQ(h.engine->MediaGetParams(disk->mediaId(), &params), 0);
  EXPECT_EQ(params.start_pos, 4096);
  EXPECT_EQ(params.stop_pos, 8192);
  EXPECT_EQ(params.orig_stop_pos, 1 << 20);
  EXPECT_EQ(h.engine->MediaGetParams(-1, &params), -7);
  auto stream = h.engine->CreateDiskStrm(*disk);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length(), 4096u);
  EXPECT_FALSE(h.engine->CreateDiskStrm(TL::Disk()));
}

TEST_F(EngineTest, NodeOperationsOnMissingFileSystemsFail) {
  EngineHandle h;
  NodeInfo info;
  // The reference is well formed, but this engine has made no scan, so it leads nowhere. Each call
  // must then fail in its own way: an empty result, a null stream or a negative code.
  info.key = 5;
  info.subkey = static_cast<int32_t>(keyref_context_bits(3, 4, 1));
  TL::Node node(&info);
  EXPECT_TRUE(h.engine->NodeChildren(node).empty());
  EXPECT_EQ(h.engine->NodeData(node, 0, 10).size(), 0u);
  EXPECT_EQ(h.engine->SelectNode({node.info().keyref()}, 1), -15);
  int32_t current = 7;
  EXPECT_TRUE(h.engine->CopyABL(node.keyref(), &current).empty());
  EXPECT_EQ(h.engine->SetABL(node.keyref(), 0), -1);
  EXPECT_TRUE(h.engine->NodeExtAttr(node).empty());
  EXPECT_FALSE(h.engine->CreateNodeStrm(node, 0));
  EXPECT_EQ(h.engine->DeleteScan(TL::Scan(ScanInfo{})), -12);
  // A command that cannot find its scan still delivers its End event, with a total of zero files.
  EXPECT_EQ(h.run([&] { h.engine->beginLoadTreeInfo(TL::Scan(ScanInfo{})); }, "TreeInfoEnd"), -1);
  EXPECT_EQ(h.callbacks.treeInfo.files, 0u);
}

}  // namespace
