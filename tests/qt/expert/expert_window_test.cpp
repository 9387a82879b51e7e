/*
 * Drives ExpertWindow through its public methods and widgets against a fake engine that records
 * requests and starts no work. A test selects rows, calls a window method, checks what the engine
 * recorded, then plays the engine's part by calling the matching finish method with a status of
 * its choice. Dialogs are answered through the global modal hook, which receives each QDialog and
 * returns its result code. The fixture holds the application, settings folder, engine and
 * analytics that the tests share. A change to the engine's scan list has to be followed by a
 * reload or notification before the window's rows are read.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabWidget>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/recover_options.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/expert/expert_window.h"
#include "qt/hexview/hex_view.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/window_ports.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Answers the window's queries from plain fields and turns each begin call into a record. No begin
// call reports back, so a progress dialog opened by the window stays until the test calls the
// finish method itself.
class ScansEngine : public shell_testing::FakeEngine {
public:
  // Tests set this to kEngineScanning to make the engine look busy. Changing it sends no
  // notification, so the window has to be told to update.
  std::atomic<int> engineState{TL::kEngineIdle};
  // CopyScans hands these out in this order, and scanRow relies on the list view keeping it.
  std::vector<std::shared_ptr<TL::Scan>> scans;
  std::vector<std::shared_ptr<TL::Node>> top;
  int quickScans = 0;
  // One entry for each recovery asked for: the scan's keyref value and the settings the dialog
  // produced.
  std::vector<std::pair<int64_t, RecoverSettings>> recoveries;

  std::vector<int> deleteStatuses;  // answered in order, 0 once they run out
  std::vector<int> deleted;         // keys of the scans asked for

  TL::EngineState state() override { return engineState.load(); }
  // The key is recorded before the status is chosen, so refused deletions count as asked for too.
  // With deleteStatuses {0, -12}, the first call returns 0, the second -12, and later ones 0
  // again.
  int DeleteScan(const TL::Scan& scan) override {
    deleted.push_back(scan.info().key);
    if (deleteStatuses.empty()) return 0;
    const int status = deleteStatuses.front();
    deleteStatuses.erase(deleteStatuses.begin());
    return status;
  }
  std::vector<std::shared_ptr<TL::Scan>> CopyScans() override { return scans; }
  std::vector<std::shared_ptr<TL::Node>> ScanChildren(const TL::Scan&) override { return top; }
  // The node and offset are ignored: every node holds the same 17 bytes, and a shorter length cuts
  // them. A request for 5 bytes gives "Hello", one for 4096 gives the 17.
  NV::Buffer NodeData(const TL::Node&, int64_t, int64_t length) override {
    const std::string bytes = "Hello, found file";
    return NV::Buffer(bytes.data(), std::min<size_t>(bytes.size(), size_t(length)));
  }
  // Accepts every location, so the check of the temporary folder cannot hold up a scan in these
  // tests.
  bool CheckTempLocation(const norvale::u8string&, int, const TL::Disk*, std::string*) override { return true; }
  void beginQuickScan(const TL::Disk&) override { ++quickScans; }
  void beginRecoverMarked(int64_t keyref, const RecoverSettings& settings) override {
    recoveries.emplace_back(keyref, settings);
  }
  std::vector<SearchRequest> searches;
  std::vector<std::vector<Keyref>> selections;
  void beginSearchByName(const SearchRequest& request) override { searches.push_back(request); }
  // Keeps the whole key path it is given, since the order of the keys, node first and then its
  // parents, is what the search test checks.
  int SelectNode(const std::vector<Keyref>& keyrefs, int) override {
    selections.push_back(keyrefs);
    return 0;
  }
  int RefreshNode(TL::Node&) override { return 0; }
  // Both kinds of clone share this record: a clone to a medium has a target id and an empty path,
  // a clone to a file has target -1 and the path.
  struct Clone {
    int source = -1, target = -1;
    std::string path;
    CloneOptions options;
  };
  std::vector<Clone> clones;
  void beginClone(const TL::Disk& source, const TL::Disk& target, const CloneOptions& options) override {
    clones.push_back({source.mediaId(), target.mediaId(), {}, options});
  }
  void beginCloneToFile(const TL::Disk& source, const norvale::u8string& path, const CloneOptions& options) override {
    clones.push_back({source.mediaId(), -1, path.bytes(), options});
  }
};

// The search options dialog as the test answers it.
struct SearchOptionsAnswers {
  // What run() returns; false would stand for a cancelled dialog.
  bool accept = true;
  bool folderOnly = false;
  // Written by the window rather than the test: it shows whether the dialog was told that a folder
  // is selected.
  bool folderEnabled = false;
};

// Stands in for the search dialog. A new one is made for each search, so the answers live outside
// it and are held by reference; they must outlive every dialog made from them.
class FakeSearchOptions : public SearchOptionsView {
public:
  explicit FakeSearchOptions(SearchOptionsAnswers& answers) : answers_(answers) {}
  void setSearchSelectedFolderEnabled(bool enabled) override { answers_.folderEnabled = enabled; }
  bool run() override { return answers_.accept; }
  SearchRequest request() const override {
    SearchRequest request;
    // A placeholder: the window is expected to put the scan's or the folder's keyref here before
    // the request reaches the engine, which the search test checks.
    request.scope = -1;
    auto name = std::make_shared<SearchConditionTextParameters>();
    name->text = norvale::u8string("b");
    request.conditions = {{kSearchName, name}};
    return request;
  }
  bool searchSelectedFolderOnly() const override { return answers_.folderOnly; }

private:
  SearchOptionsAnswers& answers_;
};

// Reports itself as enabled, so that code which asks first still sends its events. Only the names
// are kept, in the order sent.
class RecordingAnalytics : public AnalyticsClient {
public:
  std::vector<std::string> events;
  void sendEvent(const QString& name, const QJsonObject&, bool) override { events.push_back(name.toStdString()); }
  bool enabled() const override { return true; }
};

// Builds a scan whose readiness rests on media_match alone: MEDIA_MATCH_UNIQUE means its medium
// was found, 0 that it was not. Each call makes a new object, so two scans with the same key are
// equal only by their info.
std::shared_ptr<TL::Scan> scanOf(int key, int mediaId, bool ready, const char* mediaName) {
  ScanInfo info;
  info.key = key;
  info.media_id = mediaId;
  info.scan_type = 1;
  info.media_match = ready ? MEDIA_MATCH_UNIQUE : 0;
  // Copies at most one byte less than the field holds, so a long name is cut and the last byte is
  // left alone.
  std::strncpy(info.media_name, mediaName, sizeof info.media_name - 1);
  std::strncpy(info.name, "Scan", sizeof info.name - 1);
  return std::make_shared<TL::Scan>(info);
}

// Builds a file, or a folder when the flag is set. The key matters where a test follows a node
// into a selection or a search scope; elsewhere 0 will do.
std::shared_ptr<TL::Node> nodeOf(const char* name, bool folder, int32_t key = 0) {
  NodeInfo info;
  info.key = key;
  nodeinfo_set_name(&info, name);
  if (folder) info.flags |= NodeFlags::kFolder;
  return std::make_shared<TL::Node>(&info);
}

// Each test gets a fresh application, window and settings folder, with one medium (id 5) and two
// scans: key 1 belongs to that medium and is ready, key 2 belongs to medium 9, which is not
// listed.
class ExpertWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Settings go to the temporary folder before the window is made, so a test neither reads nor
    // changes the settings of the person running it.
    shell_testing::settingsIn((dir / "config").string());
    app.setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    app.setApplicationName(QStringLiteral("Tessaril"));
    setAppAnalyticsClient(&analytics);
    auto disk = std::make_shared<TL::Disk>();
    disk->setName("Stick");
    disk->setMediaId(5);
    disk->setSize(1 << 20);
    // The engine is filled before the window exists, so its lists have something to show from the
    // start.
    engine->disks = {disk};
    engine->scans = {scanOf(1, 5, true, "Stick"), scanOf(2, 9, false, "Gone")};
    engine->top = {nodeOf("a.txt", false, 11), nodeOf("Photos", true, 12)};
    auto* callbacks = new QEngineCallbacks;
    app.attachEngine(engine, callbacks, new MediaList(engine, callbacks));
    app.createMenuBar(true);
    window = new ExpertWindow(&app, engine);
    app.adoptMainWindow(window, true);
    // Sent last, once the window is there to hear it, because the fake engine never announces its
    // media by itself.
    emit callbacks->engineMediaListDidReload();
  }
  void TearDown() override {
    // The hook and the analytics client are global. Test hooks capture local variables by
    // reference and the client is a member of this fixture, so both must be let go before those
    // are destroyed.
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
  bool on(const char* text) { return window->button(QString::fromUtf8(text))->isEnabled(); }
  // Replaces the selection with these rows. The old selection is cleared first, so the window also
  // passes through the state with nothing selected, even when the same row is chosen again.
  void selectRows(QTreeView* view, std::initializer_list<int> rows) {
    view->selectionModel()->clearSelection();
    for (int row : rows)
      view->selectionModel()->select(view->model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  bool has(const std::string& event) const {
    return std::find(analytics.events.begin(), analytics.events.end(), event) != analytics.events.end();
  }
  // The scans list row of the scan with this key.
  int scanRow(int key) {
    // Row numbers are used as indexes into engine->scans, so the list must be up to date with the
    // engine when this is called. After replacing the scans, reload first. An unknown key gives
    // -1.
    for (int row = 0; row < window->scansView()->model()->rowCount(); ++row)
      if (engine->scans[size_t(row)]->info().key == key) return row;
    return -1;
  }

  // Declared first so that it is destroyed last: the folder with the settings outlives the
  // application that uses it.
  TempDir dir;
  int argc = 1;
  // Eight letters and the terminating null. QApplication keeps references to argc and argv for its
  // whole life, so these are members declared ahead of app.
  char name[9] = "tessaril";
  char* argv[2] = {name, nullptr};
  AppController app{argc, argv};
  std::shared_ptr<ScansEngine> engine = std::make_shared<ScansEngine>();
  RecordingAnalytics analytics;
  ExpertWindow* window = nullptr;
};

// Walks one window through a chain of selections, each step starting from the state the last one
// left, so the order of the blocks matters.
TEST_F(ExpertWindowTest, ControlsFollowTheSelectionsMarksAndTheEnginesBusyState) {
  ASSERT_EQ(window->mediaView()->model()->rowCount(), 1);
  ASSERT_EQ(window->scansView()->model()->rowCount(), 2);
  const QString none = QStringLiteral("No files marked for recovery");

  // Nothing selected.
  EXPECT_FALSE(on("Quick Scan"));
  EXPECT_FALSE(on("Delete"));
  EXPECT_FALSE(on("Recover"));
  EXPECT_EQ(window->markedLabel()->text(), none);
  // Windows not in this build: off, with a tooltip.
  EXPECT_FALSE(on("Clone"));
  for (const char* text : {"Search", "View File Hex", "Add Virtual RAID"}) {
    EXPECT_FALSE(on(text)) << text;
    EXPECT_EQ(window->button(QString::fromUtf8(text))->toolTip(), windowUnavailableText()) << text;
  }

  // A medium selected: scans may start, unless the engine is busy.
  selectRows(window->mediaView(), {0});
  EXPECT_TRUE(on("Quick Scan"));
  EXPECT_TRUE(on("Deep Scan"));
  EXPECT_TRUE(on("Clone"));
  engine->engineState = TL::kEngineScanning;
  // Called by hand because the state was changed behind the window's back.
  window->updateActions();
  EXPECT_FALSE(on("Quick Scan"));
  EXPECT_FALSE(window->mediaView()->isEnabled());
  engine->engineState = TL::kEngineIdle;

  // One ready scan: its top level shows; Recover waits for marked files (folders do not count).
  selectRows(window->scansView(), {scanRow(1)});
  EXPECT_EQ(window->filesView()->model()->rowCount(), 2);
  EXPECT_TRUE(window->filesView()->isEnabled());
  EXPECT_FALSE(on("Recover"));
  // Three marked folders and no file: the 4096 bytes alone must neither turn Recover on nor change
  // the label.
  window->engineTreeInfoDidLoad(0, TreeInfo{0, 3, 0, 0, 4096});
  EXPECT_FALSE(on("Recover"));
  EXPECT_EQ(window->markedLabel()->text(), none);
  window->engineTreeInfoDidLoad(0, TreeInfo{2, 1, 0, 1, 5000});
  EXPECT_TRUE(on("Recover"));
  EXPECT_TRUE(window->markedLabel()->text().startsWith(QStringLiteral("5 KB: ")));
  EXPECT_EQ(window->markedCount(), 3);

  // A file's first bytes show after the pause, a folder's nothing. (The previewer program is
  // not beside the test, so Preview stays off with its tooltip.)
  QTreeView* files = window->filesView();
  // The model may sort folders before files, so the file's row is looked up. With two rows, the
  // folder's is 1 - fileRow.
  const int fileRow = files->model()->index(0, 0).data().toString() == QStringLiteral("a.txt") ? 0 : 1;
  selectRows(files, {fileRow});
  EXPECT_FALSE(on("Preview"));
  EXPECT_EQ(window->button(QStringLiteral("Preview"))->toolTip(), windowUnavailableText());
  // Selecting a row only starts the timer; the preview is loaded when it runs out, so quick moves
  // through the list need not read every file.
  EXPECT_TRUE(window->previewTimer().isActive());
  // Skips the pause. The bytes may still arrive later, which is why the next check waits for them
  // rather than reading once.
  window->updatePreviewsNow();
  QByteArray previewed;
  EXPECT_TRUE(shell_testing::waitUntil([&] { return window->hexView()->cachedBytes(0, 5, &previewed); }));
  EXPECT_EQ(previewed, QByteArray("Hello"));
  window->show();
  window->grab().save(QStringLiteral("expert_window.png"));
  selectRows(files, {1 - fileRow});
  EXPECT_EQ(window->hexView()->dataSize(), 0);

  // Two scans: no found files, nothing to search or recover; Delete stays.
  EXPECT_TRUE(on("View by Extensions"));
  selectRows(window->scansView(), {0, 1});
  EXPECT_EQ(window->filesView()->model()->rowCount(), 0);
  EXPECT_FALSE(window->filesView()->isEnabled());
  // Deleting works on several scans at once, whereas the file tree and recovery need exactly one.
  EXPECT_TRUE(on("Delete"));
  EXPECT_FALSE(on("Recover"));
  EXPECT_FALSE(on("View by Extensions"));

  // A scan whose medium is gone shows its tree but does not recover.
  selectRows(window->scansView(), {scanRow(2)});
  // Two files are marked, so the missing medium is the only thing left to keep Recover off.
  window->engineTreeInfoDidLoad(0, TreeInfo{2, 0, 0, 0, 100});
  EXPECT_FALSE(on("Recover"));
}

TEST_F(ExpertWindowTest, QuickScanNeedsAMediumAndASuccessfulScanSelectsTheFirstScan) {
  window->startScan(1);
  // Without a medium the call has to end before both the engine and the analytics, so no event is
  // sent for a scan that never began.
  EXPECT_EQ(engine->quickScans, 0);
  EXPECT_FALSE(has("quick_scan"));

  selectRows(window->mediaView(), {0});
  window->startScan(1);
  EXPECT_EQ(engine->quickScans, 1);
  EXPECT_TRUE(has("quick_scan"));
  EXPECT_NE(app.progressDialog(), nullptr);
  EXPECT_EQ(window->scanType(), 1);

  // Status 0 is success. The fake's scan list has not changed, so the selected row comes from the
  // window's own handling of the end of a scan.
  window->engineMediaScanDidFinish(0);
  EXPECT_EQ(app.progressDialog(), nullptr);
  EXPECT_EQ(window->scansView()->selectionModel()->selectedRows().size(), 1);
  EXPECT_TRUE(has("scan_finished"));
}

// Media reloads and changes of other scans come at any time, a reload often just after a scan
// ends: the scan being looked at stays selected with its results and marks until it is no
// longer listed.
TEST_F(ExpertWindowTest, TheScanBeingLookedAtStaysThroughReloadsUntilItIsGone) {
  selectRows(window->scansView(), {scanRow(1)});
  QAbstractItemModel* files = window->filesView()->model();
  ASSERT_EQ(files->rowCount(), 2);
  window->engineTreeInfoDidLoad(0, TreeInfo{1, 0, 0, 0, 100});  // one file marked
  const QString marked = window->markedLabel()->text();
  EXPECT_TRUE(on("Recover"));

  // The scan's medium goes away and another scan comes: still the same scan, Recover off.
  engine->scans = {scanOf(3, 5, true, "Stick"), scanOf(1, 5, false, "Stick")};
  // Both notifications are sent, as either may rebuild a list and lose the selection on the way.
  window->engineMediaListDidReload();
  window->engineScansDidChange();
  QModelIndexList rows = window->scansView()->selectionModel()->selectedRows();
  ASSERT_EQ(rows.size(), 1);
  // The scan moved down a row because key 3 now stands ahead of it, and its object is a new one. A
  // selection kept by row or by pointer would land on the wrong scan or on none.
  EXPECT_EQ(rows.first().row(), 1);
  EXPECT_EQ(files->rowCount(), 2);
  EXPECT_EQ(window->markedLabel()->text(), marked);
  EXPECT_FALSE(on("Recover"));

  // Its medium is back.
  engine->scans = {scanOf(3, 5, true, "Stick"), scanOf(1, 5, true, "Stick")};
  // The media reload alone must be enough to see that the scan is ready again; no change of scans
  // is announced here.
  window->engineMediaListDidReload();
  EXPECT_TRUE(on("Recover"));

  // Deleted elsewhere: its results go with it.
  engine->scans = {scanOf(3, 5, true, "Stick")};
  window->engineScansDidChange();
  EXPECT_TRUE(window->scansView()->selectionModel()->selectedRows().isEmpty());
  EXPECT_EQ(files->rowCount(), 0);
  EXPECT_FALSE(on("Recover"));
}

// Covers a recovery from the refused start to the closing message, with the dialog filled from
// settings instead of by typing.
TEST_F(ExpertWindowTest, RecoverHandsTheChosenOptionsToTheEngine) {
  fs::create_directories(dir / "out");
  QSettings().setValue(QStringLiteral("RecoverDestination"), QString::fromStdString((dir / "out").string()));
  QSettings().setValue(QStringLiteral("RecoverExisting"), 1);
  selectRows(window->scansView(), {scanRow(2)});  // its medium is not listed: refused
  window->recoverMarked();
  EXPECT_TRUE(engine->recoveries.empty());

  selectRows(window->scansView(), {scanRow(1)});
  // Accepts the options dialog through its own slot, so its checks and its saving of values run as
  // they would after a click. Any other dialog is rejected, which would stop the recovery.
  setModalHook([](QDialog& dialog) {
    if (auto* options = qobject_cast<RecoverOptions*>(&dialog)) {
      options->on_buttonBox_accepted();
      return options->result();
    }
    return int(QDialog::Rejected);
  });
  window->recoverMarked();
  ASSERT_EQ(engine->recoveries.size(), 1u);
  EXPECT_EQ(engine->recoveries[0].first, engine->scans[0]->keyref().value());
  // The dialog's folder is not used as it is: a subfolder named after the scan's medium is added,
  // here "Recovered Files from Stick".
  EXPECT_EQ(engine->recoveries[0].second.destination.bytes(), (dir / "out" / "Recovered Files from Stick").string());
  EXPECT_EQ(engine->recoveries[0].second.existing_file_behaviour, 1);
  EXPECT_TRUE(has("recover"));
  EXPECT_NE(app.progressDialog(), nullptr);

  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  RecoverInfo info;
  info.files = 2;
  window->engineRecoverDidFinish(0, info);
  EXPECT_EQ(app.progressDialog(), nullptr);
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Recovery Complete\n\nTessaril has recovered 2 file(s).")});
}

// Runs the dialog twice, once accepted and once cancelled, then reports three different endings to
// the window.
TEST_F(ExpertWindowTest, CloneHandsTheChosenFileAndStrategyToTheEngine) {
  window->cloneMedium();  // no medium: nothing starts
  EXPECT_TRUE(engine->clones.empty());
  selectRows(window->mediaView(), {0});
  const QString file = QString::fromStdString((dir / "stick.img").string());
  // Replaces the system's file chooser, which would otherwise wait for a person. It is set back to
  // nullptr below because it captures a local variable.
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) { return file; });
  int runs = 0;
  setModalHook([&](QDialog& dialog) {
    auto* target = qobject_cast<CloneTarget*>(&dialog);
    if (!target) return int(QMessageBox::Ok);
    ++runs;
    // The first run picks strategy index 1, which must reach the engine as kCloneReverse. The
    // second picks index 2 and cancels, so that choice must leave no trace.
    target->strategyBox()->setCurrentIndex(runs == 1 ? 1 : 2);
    if (runs == 1) {
      target->chooseButton()->click();
      target->startButton()->click();
    } else {
      target->reject();  // cancelled: nothing starts
    }
    return target->result();
  });
  window->cloneMedium();
  ASSERT_EQ(engine->clones.size(), 1u);
  EXPECT_EQ(engine->clones[0].source, 5);
  EXPECT_EQ(engine->clones[0].path, file.toStdString());
  EXPECT_EQ(engine->clones[0].options.strategy, kCloneReverse);
  EXPECT_TRUE(engine->clones[0].options.createDestinationFile);
  EXPECT_TRUE(has("clone"));
  EXPECT_NE(app.progressDialog(), nullptr);
  window->cloneMedium();
  EXPECT_EQ(runs, 2);
  // Still one clone after two runs of the dialog.
  EXPECT_EQ(engine->clones.size(), 1u);
  CloneTarget::setFileDialog(nullptr);

  QStringList boxes;
  int shown = 0;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes << box->text();
      box->show();
      box->grab().save(QStringLiteral("clone_end_%1.png").arg(++shown));
    }
    return int(QMessageBox::Ok);
  });
  // The arguments are the status, the bytes not written to the destination and the bytes not read
  // from the source.
  window->engineMediaCloneDidFinish(0, 0, 0);
  EXPECT_EQ(app.progressDialog(), nullptr);
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Clone has completed successfully.")});
  // Bytes of the source that could not be read: the clone ran to its end, but the copy is
  // not whole, and the box does not call it a success.
  boxes.clear();
  window->engineMediaCloneDidFinish(0, 0, 4096);
  // The number is formatted with the system locale, as the window does, so the test does not
  // depend on the digit grouping of the machine it runs on.
  EXPECT_EQ(boxes, QStringList{QStringLiteral("The clone is incomplete: some of the source could not be read.\n\n%1 bytes "
                                              "could not be read from the source; the copy holds the fill byte in their "
                                              "place, and the log lists where they lie.")
                                   .arg(QLocale::system().toString(qint64(4096)))});
  // A destination that did not take every byte: the clone failed, and the box says how much
  // is missing from the copy.
  boxes.clear();
  // 52428800 bytes is 50 MiB. Here a failing status and a count of unwritten bytes come together,
  // and the box must give both.
  window->engineMediaCloneDidFinish(-27, 52428800, 0);
  const QString missing = QStringLiteral("%1 bytes could not be written to the destination, which does not hold a whole copy.")
                              .arg(QLocale::system().toString(qint64(52428800)));
  EXPECT_EQ(boxes, QStringList{QStringLiteral("The clone failed: Fewer bytes than requested were written\n\n") +
                               missing});
  EXPECT_FALSE(fs::exists(dir / "stick.img")) << "the fake engine writes nothing";
}

TEST_F(ExpertWindowTest, ARecoveryRefusedByAReadOnlyFolderNamesTheFolderAndTheReason) {
  // The folder passes the dialog, then its volume turns read-only before the engine writes:
  // the engine refuses with -4, and the message must say which folder and why.
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // The user id is tested first, so without root no mount is tried. A refused mount skips the test
  // as well.
  if (::geteuid() != 0 || ::mount("tmpfs", out.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "needs root to mount a tmpfs";
  // Unmounts on every way out of the test, a failed assertion included, and before the fixture
  // removes its temporary folder. MNT_DETACH lets the unmount go through even if something still
  // has the folder open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{out};
  QSettings().setValue(QStringLiteral("RecoverDestination"), QString::fromStdString(out.string()));
  selectRows(window->scansView(), {scanRow(1)});
  setModalHook([](QDialog& dialog) {
    if (auto* options = qobject_cast<RecoverOptions*>(&dialog)) {
      options->on_buttonBox_accepted();
      return options->result();
    }
    return int(QDialog::Rejected);
  });
  window->recoverMarked();
  ASSERT_EQ(engine->recoveries.size(), 1u);
  // The base is the folder the person chose, without the subfolder added for the medium; the error
  // message must name this one.
  EXPECT_EQ(engine->recoveries[0].second.base.bytes(), out.string());
  // A remount sets the flags anew, so nosuid and nodev are repeated next to read-only. It comes
  // after the recovery was handed over, since the dialog would otherwise meet the read-only folder
  // itself.
  ASSERT_EQ(::mount(nullptr, out.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);

  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes << box->text();
      const char* build = std::getenv("TESSARIL_BUILD_DIR");
      box->show();  // laid out as the person sees it, its long lines wrapped
      box->grab().save(QString::fromUtf8(build ? build : ".") + QStringLiteral("/recovery_read_only_folder.png"));
      box->hide();
    }
    return int(QMessageBox::Ok);
  });
  // The engine passes only a status, so the window has to find the folder and the reason by
  // itself.
  window->engineRecoverDidFinish(-4, RecoverInfo{});
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0].contains(QStringLiteral("The destination folder \"%1\" cannot be used: This location is read-only.")
                                    .arg(QString::fromStdString(out.string()))))
      << boxes[0].toStdString();
}

// Uses three scans so that a refusal of the second leaves one that must not be touched.
TEST_F(ExpertWindowTest, DeletingStopsAtTheFirstRefusalAndTheContextMenuFollowsTheSelection) {
  engine->scans.push_back(scanOf(3, 5, true, "Stick"));
  window->reloadScans();
  auto menuTexts = [this] {
    window->showScansTreeViewContextMenu(QPoint(1, 1));
    QStringList texts;
    // Earlier menus may still be children of the view, so the last one found is taken as the menu
    // just opened.
    const auto menus = window->scansView()->findChildren<QMenu*>();
    for (QAction* action : menus.back()->actions())
      if (!action->isSeparator()) texts << action->text();
    menus.back()->hide();
    return texts;
  };
  selectRows(window->scansView(), {0});
  EXPECT_EQ(menuTexts(), (QStringList{QStringLiteral("Delete..."), QStringLiteral("Export..."),
                                      QStringLiteral("Import..."), QStringLiteral("Assign Drive...")}));
  selectRows(window->scansView(), {0, 1, 2});
  // Export and Assign Drive work on a single scan and drop out when several are selected.
  EXPECT_EQ(menuTexts(), (QStringList{QStringLiteral("Delete..."), QStringLiteral("Import...")}));

  QStringList boxes;
  // Captured by reference, so changing it from No to Yes changes the answer of the hook already in
  // place.
  int answer = QMessageBox::No;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return answer;
  });
  window->deleteSelectedScans();  // not confirmed
  EXPECT_TRUE(engine->deleted.empty());
  answer = QMessageBox::Yes;
  engine->deleteStatuses = {0, -12};
  window->deleteSelectedScans();
  EXPECT_EQ(engine->deleted.size(), 2u);  // the third is not asked for
  // The event counts requests, not successes: one for the scan deleted and one for the scan
  // refused.
  EXPECT_EQ(std::count(analytics.events.begin(), analytics.events.end(), "delete_scan"), 2);
  // The unconfirmed question, the confirmed one and the failure message, in that order.
  ASSERT_EQ(boxes.size(), 3);
  EXPECT_EQ(boxes[1], QStringLiteral("Are you sure you want to delete 3 scan(s)?"));
  EXPECT_TRUE(boxes[2].startsWith(QStringLiteral("Failed to delete scan (")));
  EXPECT_FALSE(window->scansView()->selectionModel()->hasSelection());  // the list was reloaded

  engine->scans.clear();
  window->reloadScans();
  EXPECT_EQ(menuTexts(), QStringList{QStringLiteral("Import...")});
}

// Follows the tab count through the whole test: 1 at the start, 2 after the first search, 4 after
// three, 5 with the extension view, 4 after a close and 1 once another scan is selected.
TEST_F(ExpertWindowTest, SearchesOpenResultTabsWithTheirScopeAndTheExtensionViewKeepsOneTab) {
  SearchOptionsAnswers answers;
  windowPorts().searchOptions = [&answers](QWidget*) { return std::make_unique<FakeSearchOptions>(answers); };
  QTabWidget* tabs = window->tabWidget();
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  // The first result carries its parent folder's key and name, the second no parents at all, so
  // both a nested and a top-level path are covered.
  const std::vector<SearchResult> found = {
      {nodeOf("b.jpg", false, 21), {{Keyref{12, 0}, "Photos"}}},
      {nodeOf("b.txt", false, 22), {}},
  };

  // The search dialog was installed after the window was built, so the buttons are worked out
  // again. Search is then off for want of a scan, not for want of a dialog.
  window->updateActions();
  EXPECT_FALSE(on("Search"));  // no scan
  selectRows(window->scansView(), {scanRow(1)});
  EXPECT_TRUE(on("Search"));
  EXPECT_TRUE(on("View by Extensions"));

  // The whole scan; its results open a tab with their count.
  window->search();
  ASSERT_EQ(engine->searches.size(), 1u);
  EXPECT_EQ(engine->searches[0].scope, engine->scans[0]->keyref().value());
  EXPECT_FALSE(engine->searches[0].scopeIsNode);
  EXPECT_EQ(engine->searches[0].conditions.size(), 1u);
  EXPECT_FALSE(answers.folderEnabled);
  EXPECT_TRUE(has("search"));
  EXPECT_NE(app.progressDialog(), nullptr);
  window->engineSearchDidFinish(0, found);
  EXPECT_EQ(app.progressDialog(), nullptr);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("Search Results (2)"));
  EXPECT_EQ(tabs->currentIndex(), 1);
  auto* results = qobject_cast<SearchResultsWidget*>(tabs->widget(1));
  ASSERT_NE(results, nullptr);
  QAbstractItemModel* rows = results->treeView()->model();
  ASSERT_EQ(rows->rowCount(), 2);
  EXPECT_EQ(rows->index(0, 0).data().toString(), QStringLiteral("Photos/b.jpg"));  // its folders before it

  // A mark in the result tab travels with the result's whole key path.
  ASSERT_TRUE(rows->setData(rows->index(0, 0), Qt::Checked, Qt::CheckStateRole));
  ASSERT_FALSE(engine->selections.empty());
  // The path runs from the file (21) through Photos (12) and ends with -1, in the opposite order
  // to the displayed path.
  EXPECT_EQ(engine->selections.back(), (std::vector<Keyref>{Keyref{21, 0}, Keyref{12, 0}, Keyref::fromValue(-1)}));
  // Its selection is the window's found file.
  results->treeView()->selectionModel()->select(rows->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_NE(window->selectedFoundTreeNode(), nullptr);
  EXPECT_EQ(window->selectedFoundNode().path, (QStringList{QStringLiteral("Photos"), QStringLiteral("b.jpg")}));

  // A selected folder with the box checked: its subtree. A file with the box checked: the scan.
  tabs->setCurrentIndex(0);
  QTreeView* files = window->filesView();
  // Looked up by name because the model decides the order of the rows; the file is the other of
  // the two.
  const int photosRow = files->model()->index(0, 0).data().toString() == QStringLiteral("Photos") ? 0 : 1;
  answers.folderOnly = true;
  selectRows(files, {photosRow});
  window->search();
  EXPECT_TRUE(answers.folderEnabled);
  ASSERT_EQ(engine->searches.size(), 2u);
  // The scope is now the folder's keyref and scopeIsNode tells the engine to read it as a node,
  // since scans and nodes are both passed as plain keyref values.
  EXPECT_EQ(engine->searches[1].scope, (Keyref{12, 0}.value()));
  EXPECT_TRUE(engine->searches[1].scopeIsNode);
  window->engineSearchDidFinish(0, found);
  selectRows(files, {1 - photosRow});
  window->search();
  EXPECT_FALSE(answers.folderEnabled);
  ASSERT_EQ(engine->searches.size(), 3u);
  // The checked box is still on, but it applies only to a folder, so the search falls back to the
  // scan.
  EXPECT_EQ(engine->searches[2].scope, engine->scans[0]->keyref().value());
  EXPECT_FALSE(engine->searches[2].scopeIsNode);
  window->engineSearchDidFinish(0, found);
  EXPECT_EQ(tabs->count(), 4);  // every search its own tab

  // The extension view: every file (not a folder); run twice, one "Extensions" tab.
  for (int run = 0; run < 2; ++run) {
    window->viewByExtensions();
    // A reference into the engine's vector, good until the next search is recorded; each pass of
    // the loop takes it again.
    const SearchRequest& request = engine->searches.back();
    ASSERT_EQ(request.conditions.size(), 1u);
    EXPECT_EQ(request.conditions[0].type, kSearchKind);
    const auto* kind = dynamic_cast<const SearchConditionKindParameters*>(request.conditions[0].parameters.get());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind, kSearchKindFolder);
    // The kind "folder" negated leaves everything that is not a folder.
    EXPECT_TRUE(kind->negate);
    window->engineSearchDidFinish(0, found);
    EXPECT_EQ(tabs->count(), 5);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Extensions"));
  }

  // Nothing found: a message and no tab; cancelled: neither.
  window->search();
  // Status -5 is a cancelled search: the window stays silent, though the result list is as empty
  // as in the search after it.
  window->engineSearchDidFinish(-5, {});
  EXPECT_TRUE(boxes.isEmpty());
  window->search();
  window->engineSearchDidFinish(0, {});
  EXPECT_EQ(boxes, QStringList{QStringLiteral("No files or folders matching your search criteria were found.")});
  EXPECT_EQ(tabs->count(), 5);

  // A closed tab goes with its results; "All Files" cannot be closed.
  QPointer<QWidget> closed = tabs->widget(1);
  emit tabs->tabCloseRequested(1);
  emit tabs->tabCloseRequested(0);
  EXPECT_EQ(tabs->count(), 4);
  // Widgets released with deleteLater go only when their deferred delete event is handled, and no
  // event loop is running here, so those events are sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(closed.isNull());

  // Another scan selected: only "All Files" stays.
  selectRows(window->scansView(), {scanRow(2)});
  EXPECT_EQ(tabs->count(), 1);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("All Files"));
  // The port is global and its function refers to the local answers, so it is cleared before they
  // go out of scope.
  windowPorts().searchOptions = nullptr;
}

}  // namespace
