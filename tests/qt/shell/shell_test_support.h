#pragma once
// What the front-end shell tests share: one QApplication for the widget tests, a fake engine
// whose progress, cancel and disk list a test sets, and the front end's settings in a
// temporary folder.
#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "tests/support/test_support.h"

namespace shell_testing {

// The process's QApplication for tests that do not make their own controller.
inline QApplication& app() {
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Runs the event loop until the condition holds or the time (times
// testing_support::timeScale()) is up; the condition's value.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
  QElapsedTimer timer;
  timer.start();
  const qint64 limit = static_cast<qint64>(milliseconds) * testing_support::timeScale();
  while (!condition()) {
    if (timer.elapsed() > limit) return false;
    QTest::qWait(10);
  }
  return true;
}

// Points the front end's settings at a folder of the test's own.
inline void settingsIn(const std::string& folder) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder));
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(folder));
}

// Runs the application as its entry does, with the modal hook and the controller's hooks the
// test set, until it ends; then takes those hooks away. The run's exit status.
inline int runApplicationToItsEnd() {
  char name[] = "tessaril";
  char* argv[] = {name, nullptr};
  int argc = 1;
  const int result = AppController(argc, argv).run();  // the controller is gone before the hooks
  setModalHook(nullptr);
  AppController::hooks() = AppController::Hooks();
  return result;
}

// Answers only what the shell asks of an engine; every other operation does nothing.
class FakeEngine : public TL::Engine {
public:
  std::mutex mutex;
  TL::ProgressInfo progress;
  std::vector<std::shared_ptr<TL::Disk>> disks;
  std::atomic<int> cancels{0};
  std::atomic<int> endEarlies{0};
  std::atomic<int> reloads{0};
  bool canEndEarly = false;

  void setProgress(double summary, const std::string& text = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    progress.summaryFraction = summary;
    progress.summaryText = text;
  }

  void Shutdown() override {}
  void beginReloadMedia() override { ++reloads; }
  std::vector<std::shared_ptr<TL::Disk>> CopyDisks() override {
    std::lock_guard<std::mutex> lock(mutex);
    return disks;
  }
  bool AddFileToScan(const norvale::u8string&) override { return false; }
  bool AddDiskImage(const norvale::u8string&) override { return false; }
  std::shared_ptr<NV::ByteStream> CreateDiskStrm(const TL::Disk&) override { return nullptr; }
  int MediaGetParams(int32_t, MediaParams*) override { return -1; }
  int MediaSetParams(int32_t, const MediaRange&) override { return -1; }
  TL::EngineState state() override { return TL::kEngineIdle; }
  TL::ProgressInfo GetProgress() override {
    std::lock_guard<std::mutex> lock(mutex);
    return progress;
  }
  bool CanCancel() override { return true; }
  bool CanEndEarly() override { return canEndEarly; }
  bool Cancel() override {
    ++cancels;
    return true;
  }
  bool EndEarly() override {
    ++endEarlies;
    return true;
  }
  void beginQuickScan(const TL::Disk&) override {}
  void beginDeepScan(const TL::Disk&) override {}
  void beginDeletedFilesScan(const TL::Disk&) override {}
  CloneQualificationMap CloneQual() override { return {}; }
  CloneQualificationMap CloneQual(const TL::Disk&, bool) override { return {}; }
  void beginClone(const TL::Disk&, const TL::Disk&, const CloneOptions&) override {}
  void beginCloneToFile(const TL::Disk&, const norvale::u8string&, const CloneOptions&) override {}
  void ClearPreviewDirectory() override {}
  std::vector<std::shared_ptr<TL::Scan>> CopyScans() override { return {}; }
  int DeleteScan(const TL::Scan&) override { return -1; }
  int DeleteAllScans() override { return -1; }
  int SaveScan(const TL::Scan&, const norvale::u8string&) override { return -1; }
  int LoadScans(const norvale::u8string&) override { return -1; }
  std::vector<std::shared_ptr<TL::Node>> ScanChildren(const TL::Scan&) override { return {}; }
  int SetScanMedia(const TL::Scan&, const TL::Disk&) override { return -1; }
  std::vector<std::shared_ptr<TL::Node>> NodeChildren(const TL::Node&) override { return {}; }
  int RefreshNode(TL::Node&) override { return -1; }
  NV::Buffer NodeData(const TL::Node&, int64_t, int64_t) override { return NV::Buffer(); }
  std::shared_ptr<NV::ByteStream> CreateNodeStrm(const TL::Node&, int) override { return nullptr; }
  std::vector<TL::NodeExtAttribute> NodeExtAttr(const TL::Node&) override { return {}; }
  int SelectNode(const std::vector<Keyref>&, int) override { return -1; }
  void beginLoadTreeInfo(const TL::Scan&) override {}
  void beginRecoverMarked(int64_t, const RecoverSettings&) override {}
  void beginRecoverNode(const TL::Node&, const RecoverSettings&, bool) override {}
  void beginPreviewNode(const TL::Node&) override {}
  void beginSearchByName(const SearchRequest&) override {}
  norvale::u8string CopyWorkspace() override { return {}; }
  bool CheckTempLocation(const norvale::u8string&, int, const TL::Disk*, std::string*) override { return false; }
  int SetWorkspace(const norvale::u8string&) override { return -1; }
  std::vector<AblLayoutRecord> CopyABL(int64_t, int32_t*) override { return {}; }
  int SetABL(int64_t, int32_t) override { return -1; }
  norvale::u8string LogFilePath(int) override { return {}; }
  void LogMessage(const std::string&) override {}
  int AddRaidSet(const TL::RaidSetConfig&) override { return -1; }
  int beginAutodetectRaidConfiguration(const std::vector<std::shared_ptr<TL::Disk>>&) override { return -1; }
  void beginFormat(const TL::Disk&, bool, uint32_t, const std::string&, bool) override {}
  void beginTest(const TL::Disk&) override {}
  // File modules: no settings tree, no sources, every change refused.
  NV::Buffer CopyFMInfo() override { return NV::Buffer(); }
  bool SetLLProp(const std::string&, int64_t) override { return false; }
  bool SetFloatProp(const std::string&, float) override { return false; }
  bool SetStrProp(const std::string&, const std::string&) override { return false; }
  void ResetProps() override {}
  std::vector<TL::FmSourceEntry> FMGetSources() override { return {}; }
  int FMSourceSetEnabled(int32_t, bool) override { return -1; }
  int FMSourceDelete(const std::vector<int32_t>&) override { return -1; }
  int GFMAdd(const TL::GfmUserDefinition&) override { return -1; }
  bool ValidatePattern(const std::string&, std::string*) override { return false; }
  bool ValidateSize(const std::string&) override { return false; }
  bool ValidateDefinition(const TL::GfmUserDefinition&, std::string*) override { return false; }
  int32_t AGFMNew() override { return -1; }
  NV::Buffer AGFMAddFiles(int32_t, const std::vector<TL::AgfmSample>&) override { return NV::Buffer(); }
  NV::Buffer AGFMRemoveFiles(int32_t, const std::vector<int32_t>&) override { return NV::Buffer(); }
  NV::Buffer AGFMSetMatching(int32_t, int32_t) override { return NV::Buffer(); }
  std::string AGFMLastError(int32_t) override { return {}; }
  int AGFMSave(int32_t, const NV::Buffer&) override { return -1; }
  void AGFMEnd(int32_t) override {}
};

}  // namespace shell_testing
