#pragma once
// The scan drivers: start_scan makes a scan of a media in a free slot of the workspace and
// run_scan drives it, by the file-system modules (quick and deleted-files scans) or block by
// block through the file-module matcher (deep scan). The engine's Scan command and the RAID
// autodetection both come here.
//
// The deep scan's matcher belongs to the file-module layer; the engine installs its entry
// points (scan_file_module_hooks) with scan_set_deep_scan_hooks when it starts. Without hooks
// a deep scan reads every block, matches nothing and ends with -1 (nothing found).
//
// A process-wide pause lets the drive-failure warning hold a deep scan between two blocks.
//
// C-style, int status codes (common/status.h). Runs on the engine's worker thread; the pause
// calls come from any thread.
#include <cstdint>
#include <functional>

struct ScanContext;
struct storage;

// Entry points of the deep scan's file-module matcher. Any may be empty.
struct DeepScanHooks {
  // Before the first block: prepare the modules of the scan and build the start table.
  std::function<int(ScanContext* scan)> prepare;
  // One candidate block of `length` bytes at the media-relative position.
  std::function<void(ScanContext* scan, const uint8_t* block, int32_t length, int64_t position)>
      match_block;
  // After the last block (also after a cancel).
  std::function<void(ScanContext* scan)> end_matching;
  // After the file systems' post-processing of a scan that was not cancelled.
  std::function<void(ScanContext* scan)> scan_finished;
};
// Replaces the hooks (tests and the file-module layer at engine start).
void scan_set_deep_scan_hooks(const DeepScanHooks& hooks);
const DeepScanHooks& scan_deep_scan_hooks();
// The hooks that run the file-module layer's deep-scan pipeline (deep_scan.h) over the
// scan's reconstructed-files context: a scan without one matches nothing.
DeepScanHooks scan_file_module_hooks();

// Seconds between two checkpoint lines of a deep scan.
constexpr int kDeepScanCheckpointSeconds = 300;

// Scans the media of that id with the type (1 quick, 2 deleted files, anything else deep) in
// a new slot of workspace. -7 no such media, -12 media of no size, -39 no free slot, else
// run_scan's status. On success the scan is stored through out when given.
int start_scan(int32_t mediaId, int32_t scanType, storage* workspace, ScanContext** out);
// Drives a scan made by scx_new. Failed and cancelled scans are deleted.
int run_scan(ScanContext* scan);
// The final status of a scan: -30 or -5 after a cancel (detached device or user), -3 after a
// write error, the status itself when not 0; logs the outcome.
int scan_result_status(int status, ScanContext* scan);

// Pause states.
constexpr int kScanPauseIdle = 0;
constexpr int kScanPauseScanning = 1;
constexpr int kScanPausePaused = 2;

void scan_request_pause();
void scan_resume();
int scan_pause_state();
void scan_set_pause_state(int state);
