// The facade's life cycle, the worker and its command bracket, the media reload, device
// events, workspace, progress and log operations. Scan and node operations, recovery, media
// operations and RAID sets are in the sibling units engine_*.cpp.
#include "backend/engine/tl_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/engine/engine_logger.h"
#include "backend/engine/scan_driver.h"
#include "backend/engine/search_command.h"
#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/disks.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/media_attach.h"
#include "backend/scan_store/scan_context.h"
#include "backend/sources/storage_check.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/notifications.h"
#include "common/path.h"
#include "common/posix_shims.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/status.h"
#include "common/storage.h"
#include "common/localized_string.h"

namespace {

char appFolder[1024] = {};

// The modules, registered once per process (registering again replaces a module with a
// fresh one of the same code): the reconstructed-files module first, then the file-system
// scanners, then the built-in file types. The registry is emptied at exit.
int initFileSystemModules() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    size_t builtinCount = 0;
    const fil_module_init_row* builtin = fm_builtin_module_rows(&builtinCount);
    std::vector<fil_module_init_row> rows = {
        {"apfs", [] { apfs_init(); }},
        {"exfat", [] { exfat_init(); }},
        {"fat", [] { fat_init(); }},
        {"hfs", [] { hfs_init(); }},
        {"mfs", [] { mfs_init(); }},
        {"ntfs", [] { ntfs_init(); }}};
    rows.insert(rows.end(), builtin, builtin + builtinCount);
    rows.push_back(gfm_init_row());  // the generic definitions come last
    const fil_module_init_steps steps{nullptr, cbr_init, rows.data(), rows.size()};
    try {
      if (!fil_modules_init(&steps)) result = -1;
    } catch (const std::exception& e) {
      log_error("%s: %s", "TLEngine::initWorkspace", e.what());
      result = -1;
    }
    std::atexit([] {
      cbr_shutdown();
      fs_unregister_all_types();
      fil_module_unregister_all();
    });
  });
  return result;
}

constexpr const char* kWorkspaceName = "Workspace";
constexpr const char* kLogFileName = "ScanEngineLog.txt";

std::string systemText(int error) {
  char buffer[256] = {};
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? text : "";
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string executablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

// A path that a saved scan names (outside data when the scan was imported): listed as a
// source again only as an absolute path to a regular file that is no view of the system,
// the kind of file a person adds to scan.
bool savedSourceUsable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  const std::string resolved(real);
  std::free(real);
  for (const char* system : {"/proc/", "/sys/", "/dev/"})
    if (resolved.rfind(system, 0) == 0) return false;
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

const char* engine_app_folder() { return appFolder; }

std::string engine_machine_id() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in && std::getline(in, id)) {
    // Only the hexadecimal digits: the text becomes part of a folder name.
    std::string clean;
    for (char c : id)
      if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
    if (!clean.empty()) return clean;
  }
  return "00000000-0000-0000-C000-000000000046";
}

// ---- Construction and start-up ----

TLEngine::TLEngine() {
  reloadTimer_.configure(kReloadDelayMs,
                         [this] {
                           {
                             std::lock_guard<std::mutex> lock(reloadWaitMutex_);
                             reloadWaitingSince_.reset();
                           }
                           static_cast<TL::Engine*>(this)->beginReloadMedia();
                         },
                         false);
}

std::shared_ptr<TL::Engine> TLEngine::create(const TL::EngineParams& params,
                                             norvale::u8string& errorText) {
  std::shared_ptr<TLEngine> engine(new TLEngine());
  if (!engine->init(params, errorText)) return nullptr;
  return engine;
}

TLEngine::~TLEngine() {
  Shutdown();
  if (worker_.joinable()) std::terminate();
}

bool TLEngine::init(const TL::EngineParams& params, norvale::u8string& errorText) {
  if (!params.callbacks) {
    std::printf("Missing callbacks parameter.\n");
    errorText = norvale::u8string(systemText(EINVAL).c_str());
    return false;
  }
  if (params.programName.empty()) {
    std::printf("Missing or empty program name parameter.\n");
    errorText = norvale::u8string(systemText(EINVAL).c_str());
    return false;
  }
  if (params.homeDir.empty()) {
    std::printf("Missing or empty home dir parameter.\n");
    errorText = norvale::u8string(systemText(EINVAL).c_str());
    return false;
  }
  params_ = params;
  disksManager_.setPreFilter(&TLEngine::diskFilter, params_.callbacks);
  disksManager_.setPostFilter(&TLEngine::diskFilter, params_.callbacks);
  if (!initWorkspace(errorText)) {
    log_error("Engine init failed: %s", errorText.c_str());
    // Nothing was started that Shutdown must stop; the log closes with the engine.
    return false;
  }
  worker_ = std::thread([this] { asyncThread(); });
  progress_set_state(0);
  return true;
}

bool TLEngine::initWorkspace(norvale::u8string& errorText) {
  const std::string app = joinPath(sys_app_data_dir().bytes(), params_.programName.bytes());
  std::snprintf(appFolder, sizeof appFolder, "%s", app.c_str());
  const std::string base = params_.workspaceBase.empty() ? app : params_.workspaceBase.bytes();
  set_workspace_folder_name(kWorkspaceName);
  defaultWorkspacePath_ = norvale::u8string(joinPath(base, kWorkspaceName).c_str());
  if (!is_directory(defaultWorkspacePath_.c_str()) && mkdir_p(defaultWorkspacePath_.c_str()) != 0) {
    char text[2048];
    std::snprintf(text, sizeof text, NVLocalizedString("Can't create directory: %s").c_str(),
                  defaultWorkspacePath_.c_str());
    errorText = norvale::u8string(text);
    return false;
  }
  const std::string settings = params_.settingsFolder.empty() ? app : params_.settingsFolder.bytes();
  mkdir_p(settings.c_str());
  prefs_set_folder(norvale::u8string(settings.c_str()));
  prefs_load();
  openLog(defaultWorkspacePath_);
  NV::log::set_logger(std::make_shared<tl::logger>());

  workspace_ = storage_new(nullptr, defaultWorkspacePath_.c_str());
  if (!workspace_) {
    errorText = NVLocalizedString("Failed to create temporary directories.");
    return false;
  }
  log_push_context("I");
  log_info("exec path: %s", executablePath().c_str());
  log_info("workspace dir = %s", storage_path(workspace_));
  log_pop_context();

  fs_install_identify_hook();
  {
    // Inside one settings batch, so the modules' defaults reach the disk in one write.
    prefs_batch_begin();
    const int rc = initFileSystemModules();
    prefs_batch_end();
    if (rc != 0) {
      errorText = NVLocalizedString("Failed to initialize file modules.");
      return false;
    }
  }
  fs_init_categories();

  slowReads_.start([this](const std::string& path, int64_t offset, uint32_t duration) {
    callOut("engineMediaSlowReadDetected", [&] {
      params_.callbacks->engineMediaSlowReadDetected(norvale::u8string(path.c_str()), offset,
                                                     duration);
    });
  });
  if (params_.devices) {
    notify_add_observer("kDeviceListDeviceAddedEvent", &TLEngine::onDeviceListChanged, this);
    notify_add_observer("kDeviceListDeviceChangedEvent", &TLEngine::onDeviceListChanged, this);
    notify_add_observer("kDeviceListDeviceRemovedEvent", &TLEngine::onDeviceRemoved, this);
  }
  notify_add_observer("scans_changed", &TLEngine::onScansChanged, this);
  subscribed_ = true;
  scx_subscribe();

  const int loaded = scx_load_all(workspace_);
  log_info("Loaded %d existing scans from %s", loaded, storage_path(workspace_));
  {
    std::lock_guard<std::recursive_mutex> lock(engineLock_);
    keepScanList();
  }
  return true;
}

void TLEngine::openLog(const norvale::u8string& workspacePath) {
  log_open(joinPath(workspacePath.bytes(), kLogFileName).c_str());
}

bool TLEngine::diskFilter(const std::shared_ptr<TL::Disk>& disk, void* callbacks) {
  auto* cb = static_cast<TL::EngineCallbacks*>(callbacks);
  if (!cb || !disk) return false;
  bool ignore = false;
  callOut("engineShouldIgnoreDisk", [&] { ignore = cb->engineShouldIgnoreDisk(disk.get()); });
  return ignore;
}

// ---- Shutdown ----

void TLEngine::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (subscribed_) {
    notify_remove_observer("kDeviceListDeviceAddedEvent", &TLEngine::onDeviceListChanged, this);
    notify_remove_observer("kDeviceListDeviceChangedEvent", &TLEngine::onDeviceListChanged, this);
    notify_remove_observer("kDeviceListDeviceRemovedEvent", &TLEngine::onDeviceRemoved, this);
    notify_remove_observer("scans_changed", &TLEngine::onScansChanged, this);
  }
  reloadTimer_.stop();
  if (workspace_) {
    openBracket("Shutdown");
    ClearPreviewDirectory();
    prefs_flush();
    const std::string recovered = joinPath(storage_path(workspace_), "Recovered Files");
    if (path_exists(recovered.c_str())) {
      const int rc = recursive_delete(recovered.c_str());
      if (rc != 0) log_warning("Failed to remove tmp dir \"%s\": %d", recovered.c_str(), rc);
    }
    finishCommand(0, __LINE__);
  }
  if (worker_.joinable()) {
    queue_.push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgQuit), 0), CommandKind::kQuit);
    worker_.join();
  }
  // Announced once the worker has stopped, so that the scans are closed under no command.
  if (workspace_) notify_post("EngineQuitting", nullptr);
  storage_free(&workspace_);
  log_close();
}

// ---- Worker and bracket ----

void TLEngine::openBracket(const char* name, bool quiet) {
  busyCount_.fetch_add(1);
  log_push_context(name);
  if (quiet)
    log_string(kLogVerbose, "CMD Started");
  else
    log_info("CMD Started");
}

void TLEngine::finishCommand(int status, int line, bool quiet) {
  if (busyCount_.fetch_sub(1) == 1) progress_reset();
  // A quiet command that did not succeed still shows in the log as a whole bracket.
  if (quiet && status != 0) log_info("CMD Started");
  if (status == status::kCancelled)
    log_info("CMD Aborted");
  else if (status != 0)
    log_error("CMD Failed (%d) line %d", status, line);
  else if (quiet)
    log_string(kLogVerbose, "CMD Succeeded");
  else
    log_info("CMD Succeeded");
  log_pop_context();
}

int TLEngine::runCommand(const char* name, int32_t stateWord, bool bracketFirst,
                         const std::function<void()>& start, const std::function<int(int*)>& work,
                         const std::function<void(int)>& finish) {
  // Only the worker's commands (scans, recoveries, clones, drive tests and formats, media
  // reloads, RAID detection, loads of a scan's totals, searches) run long enough for the system to fall asleep under them.
  // The quick operations around them (a folder's listing, a property, the list of scans) are
  // called thousands of times in a row, and asking the system's power manager for a lock
  // around each would cost a round trip apiece.
  power_.acquire();
  // Every command starts with End Early off and leaves it off: the step that can end early
  // allows it for itself, and a flag a command left set would offer it to the next one's
  // steps that cannot, where a press ends them at once.
  progress_set_end_early_allowed(0);
  progress_take_end_early();
  if (bracketFirst) openBracket(name);
  progress_set_state(stateWord);
  callOut(name, start);
  if (!bracketFirst) openBracket(name);
  int status = status::kFailed;
  int line = 0;
  // A learning call or a change of definitions under way ends before the work begins; from
  // then on such calls are refused until the work has ended.
  {
    std::unique_lock<std::mutex> turn(modulesMutex_);
    modulesFree_.wait(turn, [this] { return !moduleCallRuns_; });
    ++commandsWorking_;
  }
  // Only the work holds the engine lock: a front end that answers a notification by calling
  // a quick operation never waits for it.
  std::unique_lock<std::recursive_mutex> lock(engineLock_);
  const SystemErrorMark before = error_list_last_system_error();
  const uint64_t notesBefore = error_list_last_failure_note().serial;
  try {
    status = work(&line);
  } catch (const std::exception& e) {
    log_error("%s: exception %s", name, e.what());
    status = progress_cancel_requested() ? status::kCancelled : status::kFailed;
  } catch (...) {
    log_error("%s: unknown exception", name);
    status = progress_cancel_requested() ? status::kCancelled : status::kFailed;
  }
  progress_set_end_early_allowed(0);
  // Before the end is reported: whoever hears it and asks for the scans while the next
  // command holds the lock finds the scan just made, or the media states just matched.
  keepScanList();
  lock.unlock();
  // Settings changed while the work ran reach the modules now, before anything else may use
  // them and before the end is reported: the front end then finds them in effect.
  bool takeUp = false;
  {
    std::lock_guard<std::mutex> turn(modulesMutex_);
    takeUp = --commandsWorking_ == 0 && !keptSettings_.empty();
    if (takeUp) moduleCallRuns_ = true;
  }
  modulesFree_.notify_all();
  if (takeUp) takeUpKeptSettings();
  if (bracketFirst) {
    progress_set_state(0);
    finishCommand(status, line);
  } else {
    finishCommand(status, line);
    progress_set_state(0);
  }
  // A failed command's reason is kept for whoever hears of the end: the words the engine
  // noted for a refusal of its own, or else the last error the system gave it.
  {
    const SystemErrorMark after = error_list_last_system_error();
    const FailureNoteMark note = error_list_last_failure_note();
    std::string reason;
    const bool failed = status != 0 && status != status::kCancelled;
    if (failed && note.serial != notesBefore && !note.text.empty()) {
      reason = note.text;
    } else if (failed && after.serial != before.serial && after.error != 0) {
      char text[256] = {};
      if (compat_strerror_r(after.error, text, sizeof text) == 0) reason = text;
    }
    std::lock_guard<std::mutex> guard(failureMutex_);
    lastFailureReason_ = std::move(reason);
  }
  // Released before the end is reported: a caller that waits for that report finds the
  // system free to sleep again.
  power_.release();
  callOut(name, [&] { finish(status); });
  return status;
}

TLEngine::ModulesTurn::ModulesTurn(TLEngine& engine) : engine_(engine) {
  std::unique_lock<std::mutex> turn(engine_.modulesMutex_);
  // Another such call ends first (they are short); a command is not waited for, since it
  // may run for hours. A command's own callbacks are refused the same way.
  engine_.modulesFree_.wait(turn,
                            [this] { return engine_.commandsWorking_ > 0 || !engine_.moduleCallRuns_; });
  if (engine_.commandsWorking_ > 0) {
    log_info("The file modules are in use by a command");
    return;
  }
  engine_.moduleCallRuns_ = true;
  held_ = true;
}

TLEngine::ModulesTurn::~ModulesTurn() { release(); }

void TLEngine::ModulesTurn::release() {
  if (!held_) return;
  held_ = false;
  {
    std::lock_guard<std::mutex> turn(engine_.modulesMutex_);
    engine_.moduleCallRuns_ = false;
  }
  engine_.modulesFree_.notify_all();
}

int TLEngine::changeModuleSettings(const std::function<int()>& apply, const std::function<int()>& keep) {
  for (;;) {
    {
      ModulesTurn turn(*this);
      if (turn.held()) return apply();
    }
    std::lock_guard<std::mutex> gate(modulesMutex_);
    if (commandsWorking_ > 0) return keep();
    // The command ended after the turn was refused: the modules are free for the change.
  }
}

void TLEngine::asyncThread() {
  bool running = true;
  while (running) {
    const CommandQueue::Taken taken = queue_.pop();
    const bool person = taken.kind == CommandKind::kPerson;
    personRunning_.store(person);
    // Asked while the command waited behind a reload, whose end cleared the request.
    if (person && taken.cancelled) progress_request_cancel();
    try {
      running = dispatch(taken.command);
    } catch (const std::exception& e) {
      log_error("%s: exception %s", "TLEngine::asyncThread", e.what());
    } catch (...) {
      log_error("%s: unknown exception", "TLEngine::asyncThread");
    }
    personRunning_.store(false);
  }
}

namespace {

// Reads the items of a record in order; after the first item of the wrong type every later
// read fails too, so the defaults stand.
class RecordReader {
public:
  explicit RecordReader(const EngineCommand& command)
      : buffer_(command.data(), command.size()),
        pack_(std::make_shared<NV::ByteStreamBuffer>(&buffer_, NV::ByteStream::kModeRead)) {}
  bool int32(int32_t* value) { return ok_ && (ok_ = pack_.readInt32(value)); }
  bool int64(int64_t* value) { return ok_ && (ok_ = pack_.readInt64(value)); }
  bool uint32(uint32_t* value) { return ok_ && (ok_ = pack_.readUInt32(value)); }
  bool boolean(bool* value) {
    uint8_t b = 0;
    if (!ok_ || !(ok_ = pack_.readBool(&b))) return false;
    *value = b != 0;
    return true;
  }
  bool character(int8_t* value) {
    char c = 0;
    if (!ok_ || !(ok_ = pack_.readChar(&c))) return false;
    *value = static_cast<int8_t>(c);
    return true;
  }
  bool string(std::string* value) {
    const char* text = nullptr;
    if (!ok_ || !(ok_ = pack_.readString(&text))) return false;
    *value = text ? text : "";
    return true;
  }
  NV::MsgPack& pack() { return pack_; }

private:
  NV::Buffer buffer_;
  NV::MsgPack pack_;
  bool ok_ = true;
};

// The recovery settings of messages 4 and 5.
RecoverSettings readSettings(RecordReader& reader) {
  RecoverSettings settings;
  std::string destination;
  int8_t merge = 0;
  int8_t behaviour = 0;
  if (reader.string(&destination)) {
    try {
      settings.destination = norvale::u8string(destination.c_str());
    } catch (...) {
      settings.destination = norvale::u8string();
    }
  }
  reader.character(&merge);
  reader.character(&behaviour);
  settings.merge = merge == 1;
  settings.existing_file_behaviour = behaviour;
  return settings;
}

// The folder the person chose, when the record names it apart from the destination (the last
// item of messages 4 and 5): a folder the engine reaches through a path of its own.
void readBase(RecordReader& reader, RecoverSettings* settings) {
  std::string base;
  if (!reader.string(&base) || base.empty()) return;
  try {
    settings->base = norvale::u8string(base.c_str());
  } catch (...) {
    settings->base = norvale::u8string();
  }
}

// The name the media list gives the medium of that id, as the person chose it to scan: the
// short name of its entry (an image's file name, a drive's name, a partition's), found among
// the entries and their partitions; empty when it is not listed.
std::string listedName(const std::vector<std::shared_ptr<TL::Disk>>& disks, int32_t mediaId) {
  for (const std::shared_ptr<TL::Disk>& disk : disks) {
    if (!disk) continue;
    if (disk->mediaId() == mediaId) return disk->shortName();
    const std::string inside = listedName(disk->children(), mediaId);
    if (!inside.empty()) return inside;
  }
  return std::string();
}

}  // namespace

bool TLEngine::dispatch(const EngineCommand& command) {
  RecordReader reader(command);
  int32_t message = 0;
  if (!reader.int32(&message)) return true;  // unreadable: dropped silently
  TL::EngineCallbacks* cb = params_.callbacks;
  switch (message) {
    case kMsgQuit:
      return false;
    case kMsgReloadMedia:
      asyncReloadMedia();
      return true;
    case kMsgScan: {
      int32_t mediaId = -1;
      int32_t type = -1;
      reader.int32(&mediaId);
      reader.int32(&type);
      runCommand(
          "Scan", 1, false, [cb] { cb->engineMediaScanWillStart(); },
          [this, mediaId, type](int* line) {
            *line = __LINE__;
            return start_scan(mediaId, type, workspace_, nullptr, listedName(disksManager_.disks(), mediaId));
          },
          [cb](int status) { cb->engineMediaScanDidFinish(status); });
      return true;
    }
    case kMsgLoadTreeInfo: {
      int64_t keyref = -1;
      reader.int64(&keyref);
      asyncLoadTreeInfo(keyref);
      return true;
    }
    case kMsgRecoverMarked: {
      int64_t keyref = -1;
      reader.int64(&keyref);
      RecoverSettings settings = readSettings(reader);
      readBase(reader, &settings);
      asyncRecoverMarked(keyref, settings);
      return true;
    }
    case kMsgRecoverNode: {
      int64_t keyref = -1;
      reader.int64(&keyref);
      RecoverSettings settings = readSettings(reader);
      bool flag = false;
      reader.boolean(&flag);  // read and not used
      readBase(reader, &settings);
      asyncRecoverNode(keyref, settings, false);
      return true;
    }
    case kMsgPreview: {
      int64_t keyref = 0;
      reader.int64(&keyref);
      const norvale::u8string folder = previewDirectory();
      if (folder.empty()) {
        // Without a preview folder nothing is recovered, but the front end still hears the
        // end of what it started.
        runCommand(
            "RecoverNode", 2, false, [cb] { cb->engineRecoverNodeWillStart(); },
            [](int* line) {
              *line = __LINE__;
              return status::kFolderFailed;
            },
            [cb](int status) { cb->engineRecoverNodeDidFinish(status, norvale::u8string(), true); });
        return true;
      }
      ClearPreviewDirectory();
      RecoverSettings settings;
      settings.destination = folder;
      settings.merge = true;
      settings.existing_file_behaviour = 0;
      asyncRecoverNode(keyref, settings, true);
      return true;
    }
    case kMsgClone: {
      int32_t sourceId = -1;
      int32_t destinationId = -1;
      CloneOptions options;
      int8_t fill = 0;
      reader.int32(&sourceId);
      reader.int32(&destinationId);
      reader.int32(&options.strategy);
      reader.character(&fill);
      options.fillByte = fill;
      options.createDestinationFile = false;
      asyncClone(sourceId, destinationId, options);
      return true;
    }
    case kMsgCloneToFile: {
      int32_t sourceId = -1;
      std::string path;
      CloneOptions options;
      int8_t fill = 0;
      reader.int32(&sourceId);
      reader.string(&path);
      reader.int32(&options.strategy);
      reader.character(&fill);
      options.fillByte = fill;
      options.createDestinationFile = true;
      openBracket("CloneToFile");
      int rc = status::kNoMedia;
      if (Media* source = media_with_id(sourceId)) {
        rc = Clone(sourceId, path, 0, media_get_size(source), options, {}, 0);
      } else {
        callOut("engineMediaCloneDidFinish", [cb] { cb->engineMediaCloneDidFinish(status::kNoMedia, 0, 0); });
      }
      finishCommand(rc, __LINE__);
      return true;
    }
    case kMsgSearchByName: {
      bool valid = true;
      const SearchRequest request = unpackSearchRequest(reader.pack(), &valid);
      asyncSearchByName(request, valid);
      return true;
    }
    case kMsgAutodetectRaidConfig: {
      int32_t count = 0;
      reader.int32(&count);
      std::vector<int32_t> ids;
      // The count is outside input only in theory; never reserve by it.
      for (int32_t i = 0; i < count && i < 4096; ++i) {
        int32_t id = 0;
        reader.int32(&id);
        ids.push_back(id);
      }
      asyncAutodetectRaidConfiguration(ids);
      return true;
    }
    case kMsgFormat: {
      int32_t mediaId = -1;
      bool mbr = false;
      uint32_t fileSystem = 0;
      std::string label;
      bool erase = false;
      reader.int32(&mediaId);
      reader.boolean(&mbr);
      reader.uint32(&fileSystem);
      reader.string(&label);
      reader.boolean(&erase);
      asyncFormat(mediaId, mbr, fileSystem, label, erase);
      return true;
    }
    case kMsgTest: {
      int32_t mediaId = -1;
      reader.int32(&mediaId);
      asyncTest(mediaId);
      return true;
    }
    default:
      log_error("%s: Unknown msgID %d", "TLEngine::asyncThread", message);
      return true;
  }
}

// ---- Posting ----

void TLEngine::beginReloadMedia() {
  queue_.push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgReloadMedia), 0), CommandKind::kReload);
}

void TLEngine::beginQuickScan(const TL::Disk& disk) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgScan), NV::MsgPack::Int32,
                    disk.mediaId(), NV::MsgPack::Int32, static_cast<int32_t>(SCAN_TYPE_QUICK), 0));
}

void TLEngine::beginDeletedFilesScan(const TL::Disk& disk) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgScan), NV::MsgPack::Int32,
                    disk.mediaId(), NV::MsgPack::Int32, static_cast<int32_t>(SCAN_TYPE_DELETED), 0));
}

void TLEngine::beginDeepScan(const TL::Disk& disk) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgScan), NV::MsgPack::Int32,
                    disk.mediaId(), NV::MsgPack::Int32, static_cast<int32_t>(SCAN_TYPE_DEEP), 0));
}

void TLEngine::beginLoadTreeInfo(const TL::Scan& scan) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgLoadTreeInfo), NV::MsgPack::Int64,
                    scan.keyref().value(), 0));
}

void TLEngine::beginRecoverMarked(int64_t scanKeyref, const RecoverSettings& settings) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgRecoverMarked), NV::MsgPack::Int64,
                    scanKeyref, NV::MsgPack::String, settings.destination.c_str(),
                    NV::MsgPack::Char, settings.merge ? 1 : 0, NV::MsgPack::Char,
                    static_cast<int>(settings.existing_file_behaviour), NV::MsgPack::String,
                    settings.base.c_str(), 0));
}

void TLEngine::beginRecoverNode(const TL::Node& node, const RecoverSettings& settings, bool flag) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgRecoverNode), NV::MsgPack::Int64,
                    node.keyref(), NV::MsgPack::String, settings.destination.c_str(),
                    NV::MsgPack::Char, settings.merge ? 1 : 0, NV::MsgPack::Char,
                    static_cast<int>(settings.existing_file_behaviour), NV::MsgPack::Bool,
                    flag ? 1 : 0, NV::MsgPack::String, settings.base.c_str(), 0));
}

void TLEngine::beginPreviewNode(const TL::Node& node) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgPreview), NV::MsgPack::Int64,
                    node.keyref(), 0));
}

void TLEngine::beginSearchByName(const SearchRequest& request) {
  push(pack_command_with([&request](NV::MsgPack& pack) {
    pack.writeInt32(kMsgSearchByName);
    packSearchRequest(request, pack);
  }));
}

int TLEngine::beginAutodetectRaidConfiguration(const std::vector<std::shared_ptr<TL::Disk>>& disks) {
  std::vector<int32_t> ids;
  for (const auto& disk : disks) {
    const int32_t id = disk ? disk->mediaId() : -1;
    if (!media_with_id(id)) {
      log_error("%s: Invalid media ID %d for disk \"%s\"", "TLEngine::beginAutodetectRaidConfiguration",
                id, disk ? log_name(disk->rawPath()).c_str() : "");
      return status::kNoMedia;
    }
    ids.push_back(id);
  }
  push(pack_command_with([&ids](NV::MsgPack& pack) {
    pack.writeInt32(kMsgAutodetectRaidConfig);
    pack.writeInt32(static_cast<int32_t>(ids.size()));
    for (int32_t id : ids) pack.writeInt32(id);
  }));
  return 0;
}

// ---- State, progress, log ----

TL::EngineState TLEngine::state() {
  const int32_t word = progress_get_state();
  switch (word) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 7: return 5;
    case 8: return 6;
    case 9: return 7;
    case 12: return 8;
    case 13: return 9;
    case 14: return 10;
    default:
      log_error("%s: Unknown state %d", "TLEngine::state", word);
      return 0;
  }
}

TL::ProgressInfo TLEngine::GetProgress() { return progress_get_info(); }
bool TLEngine::CanCancel() { return progress_cancel_allowed(); }
bool TLEngine::CanEndEarly() { return progress_end_early_allowed(); }
bool TLEngine::Cancel() {
  // While a reload runs, the command the person waits for may still wait behind it; the
  // reload's end would clear the request before that command could see it.
  if (!personRunning_.load()) queue_.cancelWaiting();
  return progress_request_cancel();
}
bool TLEngine::EndEarly() { return progress_request_end_early(); }

norvale::u8string TLEngine::LogFilePath(int n) {
  return norvale::u8string(log_rotated_path(n).c_str());
}

void TLEngine::LogMessage(const std::string& text) { log_string(kLogUser, text); }

std::string TLEngine::LastFailureReason() {
  std::lock_guard<std::mutex> guard(failureMutex_);
  return lastFailureReason_;
}

std::string TLEngine::PreviewMissingBytes() {
  std::lock_guard<std::mutex> guard(failureMutex_);
  return previewMissing_;
}

TL::Engine::CloneExtent TLEngine::LastCloneExtent() {
  std::lock_guard<std::mutex> guard(failureMutex_);
  return lastClone_;
}

// ---- Media reload and device events ----

void TLEngine::asyncReloadMedia() {
  TL::EngineCallbacks* cb = params_.callbacks;
  runCommand(
      "ReloadMedia", 3, false, [cb] { cb->engineMediaListWillReload(); },
      [this](int* line) {
        *line = __LINE__;
        refreshMedia();
        std::vector<std::shared_ptr<TL::Disk>> copy = disksManager_.disks();
        std::lock_guard<std::mutex> lock(stateMutex_);
        disks_ = std::move(copy);
        return 0;
      },
      [cb](int) { cb->engineMediaListDidReload(); });
}

void TLEngine::reloadMediaWithin() {
  refreshMedia();
  std::vector<std::shared_ptr<TL::Disk>> copy = disksManager_.disks();
  std::lock_guard<std::mutex> lock(stateMutex_);
  disks_ = std::move(copy);
}

TLEngine::ReloadAtEnd::~ReloadAtEnd() {
  try {
    engine_.reloadMediaWithin();
  } catch (const std::exception& e) {
    log_error("%s: %s", "TLEngine::ReloadAtEnd", e.what());
  } catch (...) {
    log_error("%s: unknown exception", "TLEngine::ReloadAtEnd");
  }
}

int TLEngine::refreshMedia() {
  if (params_.devices)
    disksManager_.refresh();
  else
    disksManager_.clear();
  std::set<std::string> files;
  std::set<std::string> images;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    files = filesToScan_;
    images = diskImages_;
  }
  for (const std::string& path : files) disksManager_.addFile(norvale::u8string(path.c_str()));
  for (const std::string& path : images) disksManager_.addDiskImage(norvale::u8string(path.c_str()));
  // The engine lists only the files added in this run: a saved scan of a file or a disk
  // image finds its file again, where it was, after a restart.
  for (const std::string& path : scx_unattached_media_paths()) {
    if (files.count(path) || images.count(path) || !savedSourceUsable(path)) continue;
    try {
      const norvale::u8string source(path.c_str());
      const bool image = disksManager_.addDiskImage(source);
      if (!image) disksManager_.addFile(source);
      log_info("Listed %s again for a saved scan", log_name(path).c_str());
      std::lock_guard<std::mutex> lock(stateMutex_);
      (image ? diskImages_ : filesToScan_).insert(path);
    } catch (const std::exception& e) {
      log_warning("%s: %s", "TLEngine::refreshMedia", e.what());
    }
  }
  for (const auto& set : rs_list()) disksManager_.addRaidSet(set);
  // A file gone with its volume: the listing marked its media detached, and the scans made
  // from it in this run lose their medium until it is back (a saved scan matches again).
  for (const std::set<std::string>* paths : {&files, &images})
    for (const std::string& path : *paths)
      if (NV::sourceIdentity(path).empty()) scx_detach_path(path.c_str());
  DynArray* changes = scx_match_all_media();
  if (changes) dynarray_free(changes);
  return 0;
}

// Each change starts the quiet period again, so that a burst of changes (a drive and its
// partitions) gives one reload; but a change waits no longer than kReloadLongestWaitMs in
// all, or drives that never stop coming and going would leave the list never refreshed.
void TLEngine::restartReloadTimer() {
  std::lock_guard<std::mutex> lock(reloadWaitMutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!reloadWaitingSince_) reloadWaitingSince_ = now;
  if (now - *reloadWaitingSince_ >= std::chrono::milliseconds(kReloadLongestWaitMs - kReloadDelayMs)) return;
  reloadTimer_.stop();
  reloadTimer_.start();
}

void TLEngine::onDeviceListChanged(const char*, void*, void* engine) {
  static_cast<TLEngine*>(engine)->restartReloadTimer();
}

void TLEngine::onDeviceRemoved(const char*, void* devicePath, void* context) {
  auto* engine = static_cast<TLEngine*>(context);
  const char* path = static_cast<const char*>(devicePath);
  const int32_t state = progress_get_state();
  if (path && scx_detach_device(path, SCX_DETACH_DRIVE)) {
    log_info("Device %s removed while state = %d.", log_name(path).c_str(), state);
  } else {
    bool ours = false;
    if (path && state == 2) {
      std::lock_guard<std::mutex> lock(engine->recoveryMutex_);
      ours = !engine->recoveryDevice_.empty() && engine->recoveryDevice_ == path;
      if (ours) {
        engine->recoveryDetached_.store(true);
        progress_request_cancel();
      }
    }
    if (!ours && path && clone_media_detached(path)) ours = true;
    if (ours)
      log_info("Device %s removed while state = %d.", log_name(path).c_str(), state);
    else
      log_info("Device removed: %s", log_name(path ? path : "").c_str());
    if (path) media_detach_device(path);
  }
  engine->restartReloadTimer();
}

void TLEngine::onScansChanged(const char*, void*, void* engine) {
  static_cast<TLEngine*>(engine)->callbacksScansChanged();
}

void TLEngine::callbacksScansChanged() {
  {
    // Posted by the scan store from inside a locked operation, mostly on this very thread;
    // from elsewhere the lock's holder keeps the list when it is done.
    std::unique_lock<std::recursive_mutex> lock(engineLock_, std::try_to_lock);
    if (lock.owns_lock()) keepScanList();
  }
  TL::EngineCallbacks* cb = params_.callbacks;
  callOut("engineScansDidChange", [cb] { cb->engineScansDidChange(); });
}

void TLEngine::callbacksFMPrefsChanged() {
  TL::EngineCallbacks* cb = params_.callbacks;
  if (cb) callOut("engineFMPrefsDidChange", [cb] { cb->engineFMPrefsDidChange(); });
}

// ---- Workspace ----

norvale::u8string TLEngine::CopyWorkspace() {
  openBracket("CopyWorkspace");
  const char* path = storage_path(workspace_);
  norvale::u8string result(path ? path : "");
  log_info("\"%s\"", result.c_str());
  finishCommand(0, __LINE__);
  return result;
}

bool TLEngine::CheckTempLocation(const norvale::u8string& path, int scanType, const TL::Disk* disk,
                                 std::string* message) {
  return check_temp_location(path.c_str(), scanType, disk, message);
}

int TLEngine::SetWorkspace(const norvale::u8string& folder) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("SetWorkspace");
  ClearPreviewDirectory();
  // A folder on the default workspace's volume brings the workspace back to the default.
  std::string candidate = folder.bytes();
  struct stat a {};
  struct stat b {};
  const std::string defaultParent =
      NV::path::parentPath(defaultWorkspacePath_, NV::path::kPosix).bytes();
  if (u8_stat(folder.c_str(), &a) == 0 && u8_stat(defaultParent.c_str(), &b) == 0 &&
      a.st_dev == b.st_dev)
    candidate = defaultParent;
  std::string next = candidate;
  if (!next.empty() && next.back() != '/') next += "/";
  next += workspace_folder_name();

  if (same_path(storage_path(workspace_), next.c_str()) == 1) {
    log_info("Workspace change canceled because paths are the same");
    finishCommand(0, __LINE__);
    return 0;
  }
  log_info("Changing workspace directory from \"%s\" to \"%s\"", storage_path(workspace_),
           next.c_str());
  if (mkdir_p(next.c_str()) != 0 || ensure_writable_dir(next.c_str()) != 0) {
    log_error("Can't create writable directory in \"%s\"", candidate.c_str());
    finishCommand(status::kFolderFailed, __LINE__);
    return status::kFolderFailed;
  }
  storage_set_path(workspace_, next.c_str());
  finishCommand(0, __LINE__);
  openLog(norvale::u8string(next.c_str()));
  notify_post("WorkspaceChanged", workspace_);
  callbacksScansChanged();
  return 0;
}
