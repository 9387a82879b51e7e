// The drive commands Format (optionally zero the whole drive, then one partition with a file
// system) and Test (a read surface test that counts bad blocks). The drive operations layer
// does the erasing, partitioning and testing; this decides whether the drive may be used,
// takes it offline, orders the steps and reports progress, statuses and texts.
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "backend/drive_ops/partitioning.h"
#include "backend/drive_ops/raw_disk.h"
#include "backend/drive_ops/secure_overwrite.h"
#include "backend/drive_ops/surface_test.h"
#include "backend/engine/drive_target.h"
#include "backend/engine/tl_engine.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/printf_format.h"
#include "common/progress.h"
#include "common/rate_timer.h"
#include "common/status.h"

namespace {

// Engine state words of the two commands.
constexpr int32_t kFormatStateWord = 9;
constexpr int32_t kTestStateWord = 12;

// What the progress callbacks of one command share with it.
struct DriveProgress {
  rate_estimator rate{};
  const std::function<void(uint64_t, uint64_t)>* observer = nullptr;
};

// A frame of the progress stack for one step, popped however the step ends.
class ProgressStep {
public:
  ProgressStep() { progress_push(0, -1); }
  ~ProgressStep() { progress_pop(); }
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;
};

std::string localized(const char* english) { return NVLocalizedString(english).bytes(); }

// Why the format request can't be carried out as given, before anything touches the drive;
// empty when it can. The label goes to the formatting tool as one argument of its own, but
// a label the file system can't hold would only fail after the erase.
std::string formatRequestProblem(bool mbr, uint32_t fileSystem, const std::string& label,
                                 norvale::u8string* checkedLabel) {
  const int fs = fileSystem > static_cast<uint32_t>(INT_MAX) ? 0 : static_cast<int>(fileSystem);
  if (TL::partitionScript(mbr, fs).empty()) return localized("The file system is not supported.");
  try {
    *checkedLabel = norvale::u8string(label);
  } catch (const std::exception&) {
    return localized("The volume label is not valid text.");
  }
  const std::string problem = TL::checkVolumeLabel(fs, *checkedLabel);
  if (problem.empty()) return std::string();
  return stringPrintf(localized("The volume label can't be used (%s).").c_str(), problem.c_str());
}

}  // namespace

// ---- Posting ----

void TLEngine::beginFormat(const TL::Disk& disk, bool mbr, uint32_t fileSystem,
                           const std::string& label, bool erase) {
  push(pack_command_with([&](NV::MsgPack& pack) {
    pack.writeInt32(kMsgFormat);
    pack.writeInt32(disk.mediaId());
    pack.writeBool(mbr ? 1 : 0);
    pack.writeUInt32(fileSystem);
    pack.writeString(label.c_str());
    pack.writeBool(erase ? 1 : 0);
  }));
}

void TLEngine::beginTest(const TL::Disk& disk) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgTest), NV::MsgPack::Int32,
                    disk.mediaId(), 0));
}

// ---- Format ----

int TLEngine::asyncFormat(int32_t mediaId, bool mbr, uint32_t fileSystem,
                          const std::string& label, bool erase) {
  TL::EngineCallbacks* cb = params_.callbacks;
  std::string message;
  bool reloaded = false;
  return runCommand(
      "Format", kFormatStateWord, true, [cb] { cb->engineMediaPartitionAndFormatWillStart(); },
      [&](int* line) {
        *line = __LINE__;
        Media* media = media_with_id(mediaId);
        if (!media) return status::kNoMedia;
        const std::string path = media_get_path(media) ? media_get_path(media) : "";

        norvale::u8string checkedLabel;
        message = formatRequestProblem(mbr, fileSystem, label, &checkedLabel);
        if (message.empty())
          message = TL::driveTargetRefusal(media, workspace_, TL::DriveUse::kWrite, false);
        if (!message.empty()) {
          *line = __LINE__;
          log_error("%s: Refused %s: %s", "TLEngine::asyncFormat", media_describe(media),
                    message.c_str());
          return status::kBadArgument;
        }

        // From here the drive may lose its volumes and take new ones: whatever the outcome,
        // its entries are read again before the end is reported (after the hold is gone).
        ReloadAtEnd reloadAtEnd(*this);
        reloaded = true;
        // Also without the erase: nothing is written to a drive with a mounted volume.
        TL::DriveHold hold;
        {
          ProgressStep step;
          progress_set_message(NVLocalizedString("Unmounting...").c_str());
          progress_set_cancel_allowed(0);
          if (!hold.take(path)) {
            *line = __LINE__;
            return status::kUnmountFailed;
          }
        }
        // Asked again now that the drive is offline: this is the moment of writing.
        message = TL::driveTargetRefusal(media, workspace_, TL::DriveUse::kWrite, true);
        if (!message.empty()) {
          *line = __LINE__;
          log_error("%s: Refused %s: %s", "TLEngine::asyncFormat", media_describe(media),
                    message.c_str());
          return status::kBadArgument;
        }

        if (erase) {
          ProgressStep step;
          progress_set_message(NVLocalizedString("Wrote block $b of $B. $R remaining.").c_str());
          progress_set_cancel_allowed(1);
          DriveProgress context;
          rate_estimator_reset(&context.rate);

          // The whole drive, whatever range the drive parameters currently show.
          const int64_t size = media_get_orig_stop_pos(media) - media_get_orig_start_pos(media);
          if (size <= 0) {
            *line = __LINE__;
            return status::kFailed;
          }
          // The drive is written through a descriptor of its own; the medium's handle, whose
          // cache would hold what was there before, is closed and stays closed.
          file_close(media_get_fp(media));
          // Returns only after the pass was flushed to the drive (or with the flush's error).
          const int shredStatus =
              TL::zeroWholeDrive(path, media_get_sector_size(media), static_cast<uint64_t>(size),
                                 &TLEngine::formatProgress, &context);
          if (progress_cancel_requested()) {
            *line = __LINE__;
            return status::kCancelled;
          }
          if (shredStatus != 0) {
            log_error("Shred status: %d", shredStatus);
            *line = __LINE__;
            return status::kFailed;
          }
        }

        // The tools need the drive to themselves: the hold goes, the refusals stay checked.
        message = TL::driveTargetRefusal(media, workspace_, TL::DriveUse::kWrite, true);
        if (!message.empty()) {
          *line = __LINE__;
          log_error("%s: Refused %s: %s", "TLEngine::asyncFormat", media_describe(media),
                    message.c_str());
          return status::kBadArgument;
        }
        hold.release();
        ProgressStep step;
        progress_set_message(NVLocalizedString("Formatting").c_str());
        progress_set_cancel_allowed(0);
        std::string errorText;
        const bool formatted =
            TL::partitionAndFormatMedia(media, mbr, static_cast<int>(fileSystem), checkedLabel,
                                        &errorText);
        progress_set_cancel_allowed(1);
        message = errorText;
        *line = __LINE__;
        return formatted ? 0 : status::kFailed;
      },
      [&](int status) {
        norvale::u8string text;
        try {
          text = norvale::u8string(message);
        } catch (const std::exception&) {
          log_warning("Non-UTF8 error message: %s", message.c_str());
        }
        cb->engineMediaPartitionAndFormatDidFinish(status, text);
        if (reloaded) cb->engineMediaListDidReload();
      });
}

void TLEngine::formatProgress(void*, ShredStatus* status) {
  if (!status || !status->settings) return;
  if (progress_cancel_requested()) {
    shred_request_cancel();
    return;
  }
  auto* context = static_cast<DriveProgress*>(status->settings->context);
  const auto done = static_cast<int64_t>(status->blocks_done);
  const auto total = static_cast<int64_t>(status->block_count);
  progress_set_blocks(done);
  progress_set_blocks_total(total);
  progress_set_pos_total(done, total);
  if (context)
    progress_set_remaining(
        rate_estimator_update(&context->rate, status->blocks_done, status->block_count));
}

// ---- Test ----

int TLEngine::asyncTest(int32_t mediaId) {
  TL::EngineCallbacks* cb = params_.callbacks;
  std::string message;
  uint64_t badBlocks = 0;
  return runCommand(
      "Test", kTestStateWord, true, [cb] { cb->engineMediaTestWillStart(); },
      [&](int* line) {
        *line = __LINE__;
        Media* media = media_with_id(mediaId);
        if (!media) return status::kNoMedia;
        const std::string path = media_get_path(media) ? media_get_path(media) : "";
        message = TL::driveTargetRefusal(media, workspace_, TL::DriveUse::kRead, false);
        if (!message.empty()) {
          *line = __LINE__;
          log_error("%s: Refused %s: %s", "TLEngine::asyncTest", media_describe(media),
                    message.c_str());
          return status::kBadArgument;
        }

        TL::DriveHold hold;
        {
          ProgressStep step;
          progress_set_summary(NVLocalizedString("Unmounting...").c_str());
          progress_set_cancel_allowed(0);
          progress_set_end_early_allowed(0);
          if (!hold.take(path)) {
            *line = __LINE__;
            return status::kUnmountFailed;
          }
        }

        ProgressStep step;
        progress_set_summary(NVLocalizedString("Tested block $b of $B. $R remaining.").c_str());
        progress_set_cancel_allowed(1);
        NV::RawDisk disk(path);
        DriveProgress context;
        rate_estimator_reset(&context.rate);
        if (surfaceTestObserver) context.observer = &surfaceTestObserver;
        TL::TestDriveOptions options;
        options.maximumBadBlocks = INT32_MAX;
        options.progress = &TLEngine::testProgress;
        options.context = &context;
        TL::TestDriveResult result;
        const int rc = TL::testDrive(disk, options, result);
        message = result.message;
        badBlocks = result.badBlocks;

        *line = __LINE__;
        if (progress_cancel_requested()) return status::kCancelled;
        if (rc != 0) {
          log_warning("Test failed with status: %d", rc);
          return status::kFailed;
        }
        if (result.badBlocks != 0 || result.sparedBlocks != 0)
          log_warning("Test succeeded but blksBad=%llu, blksSpared=%llu",
                      static_cast<unsigned long long>(result.badBlocks),
                      static_cast<unsigned long long>(result.sparedBlocks));
        else
          log_info("Test succeeded with no bad blocks");
        return 0;
      },
      [&](int status) { cb->engineMediaTestDidFinish(status, message, badBlocks); });
}

bool TLEngine::testProgress(uint64_t done, uint64_t total, void* context) {
  if (progress_cancel_requested()) return false;
  auto* progress = static_cast<DriveProgress*>(context);
  if (progress && progress->observer && *progress->observer) (*progress->observer)(done, total);
  progress_set_blocks(static_cast<int64_t>(done));
  progress_set_blocks_total(static_cast<int64_t>(total));
  progress_set_pos_total(static_cast<int64_t>(done), static_cast<int64_t>(total));
  if (progress) progress_set_remaining(rate_estimator_update(&progress->rate, done, total));
  return true;
}
