#pragma once
// The scan drivers: start_scan makes a scan of a media in a free slot of the workspace and
// run_scan drives it, by the file-system modules (quick and deleted-files scans) or block by
// block through the file-module matcher (deep scan). The engine's Scan command and the RAID
// autodetection both come here.
//
// A deep scan hands every block to the deep scan's matcher (backend/file_modules/deep_scan.h)
// over the scan's reconstructed-files context; a scan without one reads every block, matches
// nothing and ends with -1 (nothing found).
//
// A process-wide pause lets the drive-failure warning hold a deep scan between two blocks.
//
// C-style, int status codes (common/status.h). Runs on the engine's worker thread; the pause
// calls come from any thread.
#include <cstdint>

struct ScanContext;
struct storage;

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
