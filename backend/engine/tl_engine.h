#pragma once
// TLEngine: the engine facade.
//
// Created once by TLEngine::create and held by the front end through a shared pointer to
// TL::Engine; releasing the last reference shuts it down. Quick operations run on the
// caller's thread; long ones are packed into command records (command_queue.h) that one
// worker thread serves in order. Every command, and every quick operation that touches scan
// data, runs inside a command bracket: a sleep-prevention hold, the busy count, a log context
// with the command's name, "CMD Started" and then "CMD Succeeded", "CMD Aborted" or
// "CMD Failed (%d) line %d". The listing's per-folder reads (NodeChildren) log their
// start and success only at the verbose level, which the log file leaves out: a listing of
// a large tree would otherwise write two lines per folder.
//
// A command that reports to the front end sets the engine state word, calls its start
// notification, works, sets the state word back to 0 and calls its end notification, exactly
// once, also when the work throws: exceptions end at the command as a status (-5 when a
// cancel was requested, else -1) and never reach the worker loop or a callback's caller.
//
// Threads: the worker runs commands; quick operations that read or change scans, catalogs
// or the media list take the engine lock, which the worker holds while a command works, so a
// catalog is never used by two threads at once. Device events and the reload timer only
// queue work or set the cancel request.
//
// The file modules are a command's while it works: a scan points every module at itself and
// keeps its matching state in them. The quick operations that use the modules too (learning,
// which identifies samples by every module, and every load or removal of definitions) take
// turns with commands instead of the engine lock, which a command holds for as long as it
// runs: such a call is refused while a command works (an empty result or status::kBusy), and
// a command that is about to work waits for the one call under way. The preferences' changes
// of module settings (SetLLProp and the setters through it, ResetProps) make every module
// re-read its settings, so they take the same turns; while a command works, a change is
// stored in the settings tree and settings.ini at once and kept, and the modules take it up
// when the last command ends, in a turn of their own before the command reports its end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/engine/clone.h"
#include "backend/engine/command_queue.h"
#include "backend/engine/engine.h"
#include "backend/engine/engine_fm_types.h"
#include "backend/sources/disks_manager.h"
#include "backend/sources/slow_read_monitor.h"
#include "common/log_file.h"
#include "common/rate_timer.h"
#include "common/sleep_prevention.h"

struct storage;
struct ShredStatus;

namespace NV {
class MsgPack;
}

// Process-wide texts set while the engine sets up its workspace.
const char* engine_app_folder();

// The preview folder's name part: the machine identifier (/etc/machine-id), or the
// all-zero identifier when none can be read.
std::string engine_machine_id();

class TLEngine : public TL::Engine {
public:
  static std::shared_ptr<TL::Engine> create(const TL::EngineParams& params,
                                            norvale::u8string& errorText);
  ~TLEngine() override;

  bool init(const TL::EngineParams& params, norvale::u8string& errorText);
  bool initWorkspace(norvale::u8string& errorText);
  static void openLog(const norvale::u8string& workspacePath);
  static bool diskFilter(const std::shared_ptr<TL::Disk>& disk, void* callbacks);

  // ---- TL::Engine ----
  void Shutdown() override;
  void beginReloadMedia() override;
  std::vector<std::shared_ptr<TL::Disk>> CopyDisks() override;
  bool AddFileToScan(const norvale::u8string& path) override;
  bool AddDiskImage(const norvale::u8string& path) override;
  std::shared_ptr<NV::ByteStream> CreateDiskStrm(const TL::Disk& disk) override;
  int MediaGetParams(int32_t mediaId, MediaParams* params) override;
  int MediaSetParams(int32_t mediaId, const MediaRange& range) override;
  TL::EngineState state() override;
  TL::ProgressInfo GetProgress() override;
  bool CanCancel() override;
  bool CanEndEarly() override;
  bool Cancel() override;
  bool EndEarly() override;
  void beginQuickScan(const TL::Disk& disk) override;
  void beginDeepScan(const TL::Disk& disk) override;
  void beginDeletedFilesScan(const TL::Disk& disk) override;
  CloneQualificationMap CloneQual() override;
  CloneQualificationMap CloneQual(const TL::Disk& source, bool allowSmaller) override;
  void beginClone(const TL::Disk& source, const TL::Disk& destination,
                  const CloneOptions& options) override;
  void beginCloneToFile(const TL::Disk& source, const norvale::u8string& path,
                        const CloneOptions& options) override;
  void ClearPreviewDirectory() override;
  std::vector<std::shared_ptr<TL::Scan>> CopyScans() override;
  int DeleteScan(const TL::Scan& scan) override;
  int DeleteAllScans() override;
  int SaveScan(const TL::Scan& scan, const norvale::u8string& path) override;
  int LoadScans(const norvale::u8string& path) override;
  std::vector<std::shared_ptr<TL::Node>> ScanChildren(const TL::Scan& scan) override;
  int SetScanMedia(const TL::Scan& scan, const TL::Disk& disk) override;
  std::vector<std::shared_ptr<TL::Node>> NodeChildren(const TL::Node& node) override;
  int RefreshNode(TL::Node& node) override;
  NV::Buffer NodeData(const TL::Node& node, int64_t offset, int64_t length) override;
  std::shared_ptr<NV::ByteStream> CreateNodeStrm(const TL::Node& node, int fork) override;
  std::vector<TL::NodeExtAttribute> NodeExtAttr(const TL::Node& node) override;
  int SelectNode(const std::vector<Keyref>& keyrefs, int value) override;
  void beginLoadTreeInfo(const TL::Scan& scan) override;
  void beginRecoverMarked(int64_t scanKeyref, const RecoverSettings& settings) override;
  void beginRecoverNode(const TL::Node& node, const RecoverSettings& settings, bool flag) override;
  void beginPreviewNode(const TL::Node& node) override;
  void beginSearchByName(const SearchRequest& request) override;
  norvale::u8string CopyWorkspace() override;
  bool CheckTempLocation(const norvale::u8string& path, int scanType, const TL::Disk* disk,
                         std::string* message) override;
  int SetWorkspace(const norvale::u8string& folder) override;
  std::vector<AblLayoutRecord> CopyABL(int64_t keyref, int32_t* current) override;
  int SetABL(int64_t keyref, int32_t layout) override;
  norvale::u8string LogFilePath(int n) override;
  void LogMessage(const std::string& text) override;
  std::string LastFailureReason() override;
  std::string PreviewMissingBytes() override;
  CloneExtent LastCloneExtent() override;
  int AddRaidSet(const TL::RaidSetConfig& config) override;
  int beginAutodetectRaidConfiguration(const std::vector<std::shared_ptr<TL::Disk>>& disks) override;
  void beginFormat(const TL::Disk& disk, bool mbr, uint32_t fileSystem, const std::string& label,
                   bool erase) override;
  void beginTest(const TL::Disk& disk) override;

  // ---- File modules, their settings and learning from samples (engine_fm_ops.cpp) ----
  // On the caller's thread, most inside a command bracket.
  // The packed descriptor table and settings tree; empty on failure.
  NV::Buffer CopyFMInfo() override;
  bool SetLLProp(const std::string& key, int64_t value) override;
  bool SetFloatProp(const std::string& key, float value) override;
  bool SetStrProp(const std::string& key, const std::string& text) override;
  void ResetProps() override;
  // Every file extension the enabled modules write, lower case, sorted, once each.
  std::vector<std::string> CopyExtensions();
  std::vector<TL::FmSourceEntry> FMGetSources() override;
  int FMSourceSetEnabled(int32_t index, bool enabled) override;
  int FMSourceDelete(const std::vector<int32_t>& indexes) override;
  int GFMAdd(const TL::GfmUserDefinition& definition) override;
  bool ValidatePattern(const std::string& pattern, std::string* error) override;
  bool ValidateSize(const std::string& size) override;
  bool ValidateDefinition(const TL::GfmUserDefinition& definition, std::string* error) override;
  int32_t AGFMNew() override;
  NV::Buffer AGFMAddFiles(int32_t session, const std::vector<TL::AgfmSample>& samples) override;
  NV::Buffer AGFMRemoveFiles(int32_t session, const std::vector<int32_t>& ids) override;
  NV::Buffer AGFMEnable(int32_t session, const std::vector<std::string>& paths);
  NV::Buffer AGFMSetMatching(int32_t session, int32_t mode) override;
  std::string AGFMLastError(int32_t session) override;
  int AGFMSave(int32_t session, const NV::Buffer& fields) override;
  // Ends a session (the dialog ends it on every close and save).
  void AGFMEnd(int32_t session) override;
  // The calls above that use the file modules (AGFMAddFiles, AGFMRemoveFiles, AGFMEnable,
  // AGFMSave, GFMAdd, FMSourceSetEnabled, FMSourceDelete) are refused while a command works:
  // an empty result, or status::kBusy, with nothing changed.
  // SetLLProp and ResetProps while a command works change the settings at once and leave
  // the modules to take the change up when the command ends (see the header's comment).

  // Puts a ready-made command record in the queue as a person's command.
  void postRecord(const EngineCommand& command) { queue_.push(command); }

  // ---- Worker side ----
  void asyncThread();
  void asyncReloadMedia();
  int refreshMedia();
  // Inside a command that unmounted or wrote a drive (a clone onto it, a format): the list
  // read again as a reload reads it, so that the drive's new partitions, file systems and
  // volumes (and the volumes it lost) are listed when the command's end is reported. The
  // command then reports engineMediaListDidReload after its own end.
  void reloadMediaWithin();
  // Calls reloadMediaWithin when it goes: made where a command first reaches the drive, it
  // has the list read again however the command ends from there.
  class ReloadAtEnd {
  public:
    explicit ReloadAtEnd(TLEngine& engine) : engine_(engine) {}
    ~ReloadAtEnd();
    ReloadAtEnd(const ReloadAtEnd&) = delete;
    ReloadAtEnd& operator=(const ReloadAtEnd&) = delete;

  private:
    TLEngine& engine_;
  };
  void asyncLoadTreeInfo(int64_t keyref);
  int asyncRecoverMarked(int64_t keyref, const RecoverSettings& settings);
  int asyncRecoverNode(int64_t keyref, const RecoverSettings& settings, bool isPreview);
  // Runs a search over the scan store and reports its results; a request that could not be
  // read back whole (valid false) ends at once with a failure and no results.
  int asyncSearchByName(const SearchRequest& request, bool valid = true);
  int asyncAutodetectRaidConfiguration(const std::vector<int32_t>& mediaIds);
  // Clone onto the destination medium (message 7) and the clone routine both clone commands
  // run (engine_clone_ops.cpp). destinationId is the destination medium's id, 0 for a new
  // image file; the destination is qualified again right before anything is written.
  int asyncClone(int32_t sourceId, int32_t destinationId, const CloneOptions& options);
  int Clone(int32_t sourceId, const std::string& destination, int64_t destinationStart,
            int64_t destinationStop, const CloneOptions& options,
            const std::vector<std::string>& offlineDisks, int32_t destinationId);
  // What the qualification of clone destinations needs of the engine.
  CloneGuards cloneGuards();
  // The drive commands (engine_drive_ops.cpp) and their block-progress callbacks, which
  // stop the erase or the test once cancel was requested.
  int asyncFormat(int32_t mediaId, bool mbr, uint32_t fileSystem, const std::string& label,
                  bool erase);
  int asyncTest(int32_t mediaId);
  static void formatProgress(void* unused, ShredStatus* status);
  static bool testProgress(uint64_t done, uint64_t total, void* context);
  // Test hook: called by the surface test before each read with the next block and the
  // drive's block count (tests inject read errors at chosen blocks through the file layer).
  // Set only while no test runs.
  std::function<void(uint64_t block, uint64_t total)> surfaceTestObserver;
  norvale::u8string previewDirectory();

  // ---- Device events (device-notification thread) ----
  static void onDeviceListChanged(const char* name, void* devicePath, void* engine);
  static void onDeviceRemoved(const char* name, void* devicePath, void* engine);
  static void onScansChanged(const char* name, void* argument, void* engine);

  // Copies the scan store's list of scans for CopyScans; the caller holds the engine lock.
  // False when the list cannot be had (the copy kept before stays).
  bool keepScanList();

  // ---- Command bracket ----
  // quiet: "CMD Started" and "CMD Succeeded" at the verbose level only.
  void openBracket(const char* name, bool quiet = false);
  void finishCommand(int status, int line, bool quiet = false);
  int busyCount() const { return busyCount_.load(); }
  // True while a worker command holds the system awake.
  bool keepingAwake() const { return power_.holds() > 0; }

  storage* workspace() const { return workspace_; }
  const norvale::u8string& defaultWorkspacePath() const { return defaultWorkspacePath_; }

  // The interval of the reload timer (1500 ms): a reload follows a device change once the
  // list has been quiet that long.
  static constexpr int32_t kReloadDelayMs = 1500;
  // The longest a device change waits for its reload while further changes keep coming (a
  // machine where drives come and go every second is never quiet that long).
  static constexpr int32_t kReloadLongestWaitMs = 6000;

private:
  // Calls a notification of the front end; whatever it throws stays here, so that a command
  // still reaches its end notification.
  template <class F>
  static void callOut(const char* what, F f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_error("%s: exception %s", what, e.what());
    } catch (...) {
      log_error("%s: unknown exception", what);
    }
  }

  TLEngine();
  void push(const EngineCommand& command) { queue_.push(command); }
  // Runs one record on the worker; false for the quit message.
  bool dispatch(const EngineCommand& command);
  void restartReloadTimer();
  void callbacksScansChanged();
  void callbacksFMPrefsChanged();
  // Runs a worker command with its start and end notifications and bracket, turning an
  // exception of the work into a status. bracketFirst opens the bracket before the start
  // notification.
  // work stores the source line that decided its status through its argument.
  int runCommand(const char* name, int32_t stateWord, bool bracketFirst,
                 const std::function<void()>& start, const std::function<int(int*)>& work,
                 const std::function<void(int)>& finish);

  // The file modules for one quick call, taken in turn with commands (see the header's
  // comment); held() is false when a command works, and the call is then refused.
  class ModulesTurn {
  public:
    explicit ModulesTurn(TLEngine& engine);
    ~ModulesTurn();
    ModulesTurn(const ModulesTurn&) = delete;
    ModulesTurn& operator=(const ModulesTurn&) = delete;
    bool held() const { return held_; }
    // Gives the modules back early: before the front end is told of a change, so that a
    // notification answered at once on this thread finds them free.
    void release();

  private:
    TLEngine& engine_;
    bool held_ = false;
  };

  // A change of module settings: apply with the modules' turn when no command works; while
  // one works, keep (called with the turns' mutex held, so that the command cannot end
  // unseen) stores it and records it in keptSettings_. apply's or keep's status.
  int changeModuleSettings(const std::function<int()>& apply, const std::function<int()>& keep);
  // Run by the last command to end, holding the modules' turn that it took for this: the
  // modules take up the kept changes; the turn is then given back and the front end told.
  void takeUpKeptSettings();

  TL::EngineParams params_;
  norvale::u8string defaultWorkspacePath_;
  storage* workspace_ = nullptr;
  std::mutex stateMutex_;
  CommandQueue queue_;
  std::vector<std::shared_ptr<TL::Disk>> disks_;
  std::set<std::string> filesToScan_;
  std::set<std::string> diskImages_;
  // The scans as the engine lock's last holder left them (keepScanList).
  std::mutex scanListMutex_;
  std::vector<ScanInfo> scanList_;
  std::atomic<int> busyCount_{0};
  // The worker runs a command a person asked for (not a reload).
  std::atomic<bool> personRunning_{false};
  std::mutex recoveryMutex_;    // guards recoveryDevice_ against the device thread
  std::mutex failureMutex_;     // guards lastFailureReason_
  std::string lastFailureReason_;
  std::string previewMissing_;  // guarded by failureMutex_ too
  CloneExtent lastClone_;       // guarded by failureMutex_ too
  std::string recoveryDevice_;
  std::atomic<bool> recoveryDetached_{false};
  TL::DisksManager disksManager_;
  NV::Power power_;
  PeriodicTimer reloadTimer_;
  // When the first device change still waiting for its reload came; empty when none waits.
  std::mutex reloadWaitMutex_;
  std::optional<std::chrono::steady_clock::time_point> reloadWaitingSince_;
  SlowReadMonitor slowReads_;
  std::thread worker_;
  bool shutDown_ = false;
  bool subscribed_ = false;
  // Held by the worker while a command works and by the quick operations that touch scans,
  // catalogs or media; recursive, since callbacks may call back into quick operations.
  std::recursive_mutex engineLock_;
  // Turns on the file modules: commands working, and whether a quick call holds them.
  std::mutex modulesMutex_;
  std::condition_variable modulesFree_;
  int commandsWorking_ = 0;     // guarded by modulesMutex_
  bool moduleCallRuns_ = false;  // guarded by modulesMutex_
  // Settings changed while a command works, guarded by modulesMutex_: each integer property
  // (key, value) once, in the order of its last change, and whether every property was reset
  // (which drops the changes before it).
  struct KeptSettings {
    std::vector<std::pair<std::string, int64_t>> properties;
    bool reset = false;
    bool empty() const { return properties.empty() && !reset; }
    // Replaces an earlier change of the key and goes last: replayed in this order, changes
    // whose enable hooks switch each other off end as the last one left them.
    void keep(const std::string& key, int64_t value);
  };
  KeptSettings keptSettings_;
};
