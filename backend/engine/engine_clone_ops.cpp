// The facade's clone operations: posting the clone commands and the qualification of
// clone destinations.
#include "backend/engine/tl_engine.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "backend/engine/clone.h"
#include "backend/media/disks.h"
#include "backend/media/media.h"
#include "backend/scan_store/scan_context.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// The kernel learns the partitions a clone wrote onto a whole disk only when asked.
void rereadPartitions(const std::string& device) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile; read
  // access is enough for the ioctl below.
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // BLKRRPART fails with EBUSY while a partition of the disk is in use. The failure is only
  // logged, because the data is already written and the clone's status must not change.
  if (::ioctl(fd, BLKRRPART) != 0) log_info("Partition table of %s not reread (%d)", device.c_str(), errno);
  ::close(fd);
}

// stat follows symbolic links, so a link to a device node counts as a block device. A path that
// can't be examined gives false.
bool isBlockDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

const char* clone_strategy_name(int32_t strategy) {
  switch (strategy) {
    case kCloneStraight: return "straight";
    case kCloneReverse: return "reverse";
    case kCloneBisect: return "bisect";
    case kCloneSegment: return "segment";
    // The strategy arrives as a plain integer, so a value outside the four still gets a printable
    // name.
    default: return "unknown";
  }
}

void TLEngine::beginClone(const TL::Disk& source, const TL::Disk& destination,
                          const CloneOptions& options) {
  // Each value follows its type tag and the final 0 ends the argument list. The arguments are
  // variadic, so nothing converts them to the tagged type: hence the explicit casts.
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgClone), NV::MsgPack::Int32,
                    source.mediaId(), NV::MsgPack::Int32, destination.mediaId(),
                    NV::MsgPack::Int32, options.strategy, NV::MsgPack::Char,
                    static_cast<int>(options.fillByte), 0));
}

void TLEngine::beginCloneToFile(const TL::Disk& source, const norvale::u8string& path,
                                const CloneOptions& options) {
  // Same layout as kMsgClone, except that the third field is a path string instead of a
  // destination media id.
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgCloneToFile), NV::MsgPack::Int32,
                    source.mediaId(), NV::MsgPack::String, path.c_str(), NV::MsgPack::Int32,
                    options.strategy, NV::MsgPack::Char, static_cast<int>(options.fillByte), 0));
}

namespace {

// Only blocked and warning entries are kept, so a medium absent from the map has nothing against
// it. The flag is true for a warning and false for a block.
CloneQualificationMap toMap(const std::vector<CloneQualEntry>& entries) {
  CloneQualificationMap map;
  for (const CloneQualEntry& entry : entries)
    if (entry.level == kCloneBlocked || entry.level == kCloneWarning)
      map[entry.mediaId] = CloneQualification{entry.message, entry.level == kCloneWarning};
  return map;
}

}  // namespace

CloneGuards TLEngine::cloneGuards() {
  CloneGuards guards;
  const char* workspace = storage_path(workspace_);
  // A null path would be undefined behaviour for std::string, so it becomes an empty one.
  guards.workspace = workspace ? workspace : "";
  // Tells whether a running scan uses the medium, directly or through a shared source file. It
  // captures nothing, so it may outlive this call.
  guards.scanning = [](const Media* media) {
    // Collected once, before the loop, and compared with the files of each running scan's medium.
    const std::vector<MediaFileIdentity> target = media_source_files(media);
    for (int32_t slot = 1; slot <= 15; ++slot) {
      const ScanContext* scan = scx_slot(slot);
      if (!scan || scan->state != SCAN_STATE_RUNNING || !scan->media) continue;
      if (scan->media == media) return true;
      for (const MediaFileIdentity& id : media_source_files(scan->media))
        if (std::find(target.begin(), target.end(), id) != target.end()) return true;
    }
    return false;
  };
  return guards;
}

CloneQualificationMap TLEngine::CloneQual() {
  openBracket("CloneQual");
  // A null source asks about destinations before any source is chosen.
  const CloneQualificationMap map = toMap(clone_qualify(nullptr, false, cloneGuards()));
  finishCommand(0, __LINE__);
  return map;
}

CloneQualificationMap TLEngine::CloneQual(const TL::Disk& source, bool allowSmaller) {
  openBracket("CloneQual");
  const CloneQualificationMap map =
      toMap(clone_qualify(media_with_id(source.mediaId()), allowSmaller, cloneGuards()));
  finishCommand(0, __LINE__);
  return map;
}

// Resolves both ids to a path and a sector range, then hands over to Clone, which looks the media
// up again before writing.
int TLEngine::asyncClone(int32_t sourceId, int32_t destinationId, const CloneOptions& options) {
  openBracket("AsyncClone");
  Media* source = media_with_id(sourceId);
  Media* destination = media_with_id(destinationId);
  TL::EngineCallbacks* cb = params_.callbacks;
  if (!source || !destination) {
    // Clone is never reached here, so the finish callback has to be sent from this branch; no
    // start callback precedes it.
    callOut("engineMediaCloneDidFinish", [cb] { cb->engineMediaCloneDidFinish(status::kNoMedia, 0, 0); });
    finishCommand(status::kNoMedia, __LINE__);
    return status::kNoMedia;
  }
  const char* path = media_get_path(destination);
  const std::string destinationPath = path ? path : "";
  // The whole disk under the destination goes offline, partitions included.
  std::vector<std::string> offline;
  // Only a disk whose device path equals the destination path is collected. For any other path the
  // list stays empty, and Clone relies on its own mount check for block devices.
  for (const NV::Disk& disk : NV::listDisks())
    if (!destinationPath.empty() && disk.devicePath() == destinationPath) offline.push_back(disk.devicePath());
  const int rc = Clone(sourceId, destinationPath, media_get_start_pos(destination),
                       media_get_stop_pos(destination), options, offline, destinationId);
  finishCommand(rc, __LINE__);
  return rc;
}

// A destinationId of 0 means the destination is a file path rather than a listed medium. That
// choice decides which refusal check runs and whether the media list is reloaded.
int TLEngine::Clone(int32_t sourceId, const std::string& destination, int64_t destinationStart,
                    int64_t destinationStop, const CloneOptions& options,
                    const std::vector<std::string>& offlineDisks, int32_t destinationId) {
  TL::EngineCallbacks* cb = params_.callbacks;
  // The work step fills report and reloaded and the finish step reads them. Both are captured by
  // reference, so they must live until runCommand returns.
  CloneReport report;
  bool reloaded = false;
  return runCommand(
      "Clone", kCloneStateWord, false, [cb] { cb->engineMediaCloneWillStart(); },
      [&](int* line) {
        Media* source = media_with_id(sourceId);
        if (!source) {
          *line = __LINE__;
          return status::kNoMedia;
        }
        // Nothing is written that was not qualified now, on this thread: media change while a
        // command waits in the queue.
        if (destinationId != 0) {
          const CloneQualEntry entry =
              clone_qualify_one(media_with_id(destinationId), source, true, cloneGuards());
          // Only a block stops the clone; a warning lets it go ahead.
          if (entry.level == kCloneBlocked) {
            log_error("Clone to %s refused: %s", destination.c_str(), entry.message.c_str());
            error_list_note_failure(entry.message);
            *line = __LINE__;
            return status::kFailed;
          }
        } else {
          // An empty text means the file may be written; otherwise it is the reason for refusing.
          const std::string why = clone_file_refusal(source, destination);
          if (!why.empty()) {
            log_error("Clone to %s refused: %s", destination.c_str(), why.c_str());
            error_list_note_failure(clone_refusal_text(destination, why));
            *line = __LINE__;
            return status::kFailed;
          }
        }
        // From here the drive may lose its volumes and take new contents: whatever the
        // outcome, its entries are read again before the end is reported (after the hold
        // below is given up).
        std::optional<ReloadAtEnd> reloadAtEnd;
        if (destinationId != 0) {
          reloadAtEnd.emplace(*this);
          // Set only past the refusals, so a refused clone reports its end without announcing a
          // reloaded list.
          reloaded = true;
        }
        std::vector<std::string> held;
        // Leaves held filled, because the partition reread after the clone still walks it.
        const auto release = [&held] {
          for (const std::string& device : held) NV::releaseDisk(device);
        };
        for (const std::string& device : offlineDisks) {
          NV::Disk disk;
          disk.setDevicePath(device);
          if (!NV::takeDiskOffline(disk)) {
            log_error("Failed to unmount %s", device.c_str());
            // The failing disk is not in held yet. If the second of two disks fails, only the
            // first is released.
            release();
            *line = __LINE__;
            return status::kUnmountFailed;
          }
          held.push_back(device);
        }
        // A drive is written only while nothing on it is mounted.
        if (destinationId != 0 && isBlockDevice(destination) && clone_device_mounted(destination)) {
          // Reached also when offlineDisks was empty, so a mounted destination is refused even if
          // the caller listed nothing to take offline.
          log_error("Failed to unmount %s", destination.c_str());
          release();
          *line = __LINE__;
          return status::kUnmountFailed;
        }
        *line = __LINE__;
        const int rc = clone_media(source, media_get_start_pos(source), media_get_stop_pos(source),
                                   destination.c_str(), destinationStart, destinationStop, options,
                                   &report);
        // The holds go before the reread, which then runs for every held disk, even after a failed
        // clone, since part of the destination may have been written.
        release();
        for (const std::string& device : held) rereadPartitions(device);
        return rc;
      },
      [this, cb, &report, &reloaded](int status) {
        {
          // The inner scope frees the mutex before the callbacks run, so a callback that needs it
          // can't deadlock. A refused clone also replaces the previous figures, with those of an
          // untouched report.
          std::lock_guard<std::mutex> guard(failureMutex_);
          lastClone_ = {report.bytesDone, report.length};
        }
        cb->engineMediaCloneDidFinish(status, report.unwrittenBytes, report.badBytes);
        if (reloaded) cb->engineMediaListDidReload();
      });
}
