// The recovery and preview commands: recovering the marked nodes of a scan, one node into a
// folder the user chose, and one node into the private preview folder of the workspace.
// The scan store and the scanners do the writing; this decides the target, brackets the
// command and turns a cancel caused by an unplugged source into -30.
#include <cerrno>
#include <cstring>

#include "backend/engine/raid_autodetect.h"
#include "backend/engine/tl_engine.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/node_ops.h"
#include "backend/sources/source_devices.h"
#include "backend/sources/storage_check.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/path.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// Without merge the files go into the first free numbered variant of the destination. The
// folder the person chose is the destination's parent unless the settings name it.
RecoverSettings resolveSettings(const RecoverSettings& settings) {
  RecoverSettings target = settings;
  if (target.base.empty()) {
    std::string parent = settings.destination.bytes();
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : parent.substr(0, slash == 0 ? 1 : slash);
    target.base = norvale::u8string(parent.c_str());
  }
  if (!settings.merge) target.destination = unique_path(settings.destination);
  return target;
}

// A destination nothing can be written to is refused before anything starts, saying why.
bool destinationWritable(const RecoverSettings& target) {
  std::string reason;
  if (check_recovery_destination(target.base.c_str(), &reason)) return true;
  log_error("Can't recover into \"%s\": %s", target.base.c_str(), reason.c_str());
  error_list_note_failure(reason);
  return false;
}

// The layouts that explain the members of the RAID set under media (the set itself or one of
// its partitions) as well as its own, joined with "; ": its layout was then a guess. Empty
// for any other source, and for a set whose layout reads best of all.
std::string guessedLayoutRivals(const Media* media) {
  // A chain is a set and its partitions; the bound only guards against a corrupted record.
  for (int depth = 0; media && media->parent && depth < 64; ++depth) media = media->parent;
  if (!media || !media->raid_set) return std::string();
  std::string joined;
  for (const std::string& rival : TL::raid_rival_layouts_of(*media->raid_set)) {
    if (!joined.empty()) joined += "; ";
    joined += rival;
  }
  if (!joined.empty())
    log_warning("Layout guessed: the volume reads as well through %s; files that cross a stripe edge may hold "
                "other bytes than their own",
                joined.c_str());
  return joined;
}

// A destination on the drive being recovered from, or in a file system built on what the
// scan reads (through stacked devices, loop devices, overlay and FUSE mounts) would write over
// what is still to be read: refused before anything starts, as the windows refuse such a
// folder.
bool destinationApartFromSource(const RecoverSettings& target, const Media* media) {
  if (!media) return true;
  // The destination below the folder chosen may be still to be made: its nearest existing
  // folder is judged.
  if (!folder_on_source_reads(target.destination.bytes(), source_reads_of_media(media))) return true;
  const std::string reason = "This location is on the same drive as the volume selected for scanning.";
  log_error("Can't recover into \"%s\": %s", target.base.c_str(), reason.c_str());
  error_list_note_failure(reason);
  return false;
}

std::string errorText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

// Deletes the files of the folder; subfolders are not entered (deleting one fails and is
// logged like any other failure).
void clearDirectory_(const char* folder) {
  dir_stream* listing = dir_open(folder);
  if (!listing) return;
  while (dir_entry* entry = dir_read(listing)) {
    if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
    const std::string path = std::string(folder) + "/" + entry->name;
    if (u8_unlink(path.c_str()) != 0)
      log_warning("%s: Cannot remove '%s' (%d)", "clearDirectory_", path.c_str(), errno);
  }
  dir_close(listing);
}

}  // namespace

norvale::u8string TLEngine::previewDirectory() {
  const char* path = storage_path(workspace_);
  if (!path || !*path) return norvale::u8string();
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string name = ".";
  name += engine_machine_id();
  return NV::path::join(norvale::u8string(path), norvale::u8string(name.c_str()));
}

void TLEngine::ClearPreviewDirectory() {
  const norvale::u8string folder = previewDirectory();
  if (!folder.empty()) clearDirectory_(folder.c_str());
}

int TLEngine::asyncRecoverMarked(int64_t keyref, const RecoverSettings& settings) {
  TL::EngineCallbacks* cb = params_.callbacks;
  RecoverInfo info;
  return runCommand(
      "RecoverMarked", 2, false, [cb] { cb->engineRecoverWillStart(); },
      [&](int* line) {
        const RecoverSettings target = resolveSettings(settings);
        if (!destinationWritable(target)) {
          *line = __LINE__;
          return status::kFolderFailed;
        }
        recoveryDetached_.store(false);
        DynArray* selected = fs_list_selected();
        bool apart = true;
        if (selected && selected->count > 0) {
          FsContext* first = static_cast<FsContext**>(selected->data)[0];
          const char* path = first && first->media ? media_get_path(first->media) : nullptr;
          for (int64_t i = 0; apart && i < selected->count; ++i) {
            const FsContext* each = static_cast<FsContext**>(selected->data)[i];
            apart = !each || destinationApartFromSource(target, each->media);
          }
          std::lock_guard<std::mutex> lock(recoveryMutex_);
          recoveryDevice_ = path ? path : "";
        }
        if (selected) dynarray_free(selected);
        if (!apart) {
          std::lock_guard<std::mutex> lock(recoveryMutex_);
          recoveryDevice_.clear();
          *line = __LINE__;
          return status::kFolderFailed;
        }
        const Keyref ref = Keyref::fromValue(keyref);
        ScanContext* scan = scx_for_keyref(ref.key, ref.subkey);
        // A drive that stopped answering in an earlier run is asked again: it may be back.
        failing_forget_gone();
        int rc = scan ? scx_recover_selected(scan, &target, &info) : status::kFailed;
        *line = __LINE__;
        // Whatever it wrote came through the set's layout: a guessed one is said at the end.
        if (scan && (info.files > 0 || info.failed.count > 0)) info.layout_guessed = guessedLayoutRivals(scan->media);
        // The drive stopped answering: the recovery stopped there and failed, whatever the
        // walk made of it; what it had not reached stays marked for a run once it is back.
        if (FailingDriveGone gone; failing_drive_gone(&gone)) {
          error_list_note_failure(failing_gone_text(gone.at));
          rc = status::kDisconnected;
        }
        if (rc == status::kCancelled && recoveryDetached_.load()) rc = status::kDisconnected;
        recoveryDetached_.store(false);
        {
          std::lock_guard<std::mutex> lock(recoveryMutex_);
          recoveryDevice_.clear();
        }
        return rc;
      },
      [&](int status) { cb->engineRecoverDidFinish(status, info); });
}

int TLEngine::asyncRecoverNode(int64_t keyref, const RecoverSettings& settings, bool isPreview) {
  TL::EngineCallbacks* cb = params_.callbacks;
  char buffer[1024] = {};
  return runCommand(
      "RecoverNode", 2, false, [cb] { cb->engineRecoverNodeWillStart(); },
      [&](int* line) {
        RecoverSettings target = resolveSettings(settings);
        RecoverFailures failures;
        if (isPreview) {
          target.failures = &failures;
          std::lock_guard<std::mutex> guard(failureMutex_);
          previewMissing_.clear();
        }
        if (!destinationWritable(target)) {
          *line = __LINE__;
          return status::kFolderFailed;
        }
        const Keyref ref = Keyref::fromValue(keyref);
        int rc = fs_recover_node(ref.key, ref.subkey, &target, isPreview ? 1 : 0, buffer,
                                 sizeof buffer);
        *line = __LINE__;
        // A file kept at its full size with the bytes the drive could not give filled is
        // previewed as kept; the preview says which bytes those are.
        if (isPreview && rc == status::kCopyShortRead && failures.listed.size() == 1 &&
            failures.listed[0].partial && !failures.listed[0].unreadable.empty() &&
            failures.listed[0].path.size() < sizeof buffer) {
          std::memcpy(buffer, failures.listed[0].path.c_str(), failures.listed[0].path.size() + 1);
          std::lock_guard<std::mutex> guard(failureMutex_);
          previewMissing_ = unreadable_ranges_text(failures.listed[0].unreadable);
          rc = status::kOk;
        }
        if (rc != 0) log_warning("Recovery failed: %s", errorText().c_str());
        return rc;
      },
      [&](int status) {
        buffer[sizeof buffer - 1] = '\0';
        norvale::u8string path;
        try {
          path = norvale::u8string(buffer);
        } catch (const std::exception& e) {
          log_error("%s: Invalid recoveredFile encoding \"%s\" (%s)", "TLEngine::asyncRecoverNode",
                    buffer, e.what());
          path = norvale::u8string();
        }
        cb->engineRecoverNodeDidFinish(status, path, isPreview);
      });
}
