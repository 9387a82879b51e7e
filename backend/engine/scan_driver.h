#pragma once
// The scan drivers: start_scan makes a scan of a media in a free slot of the workspace and
// run_scan drives it, by the file-system modules (quick and deleted-files scans) or block by
// block through the file-module matcher (deep scan). The engine's Scan command and the RAID
// autodetection both come here.
//
// Every scan ends by settling its losses against the stretches of its medium known to be
// unreadable (fs_settle_losses): each stretch is named once, by what it held and what served
// in its place where a file system said so, else by the scan's own line, before the scan's
// outcome is told (whoever hears of its end reads its error list and lines then).
//
// A deep scan runs the file-module layer's deep-scan sequence (cbr_run_deep_scan,
// backend/file_modules/deep_scan_driver.h) over the scan's reconstructed-files context; a
// scan without one, or whose medium cannot be read, ends with -1 and is not kept; neither is
// a deleted-files scan that failed or found nothing. How a run ends (its outcome, the scan
// kept or deleted) is the scan store's (scx_conclude).
//
// A process-wide pause lets the drive-failure warning hold a deep scan between two blocks;
// the time it is held is kept as the scan's paused time, outside its duration.
//
// C-style, int status codes (common/status.h). Runs on the engine's worker thread; the pause
// calls come from any thread.
#include <cstdint>
#include <string>

struct ScanContext;
struct storage;

// Scans the media of that id with the type (1 quick, 2 deleted files, anything else deep) in
// a new slot of workspace. -7 no such media, -12 media of no size, -39 no free slot, else
// run_scan's status. On success the scan is stored through out when given. mediaTitle, when
// not empty, is the name the media list gives the medium (scx_set_media_title). The engine's
// error list (common/error_list.h) is cleared first, so that at the end it holds this scan's
// errors and losses alone, also for a scan refused before it ran.
int start_scan(int32_t mediaId, int32_t scanType, storage* workspace, ScanContext** out,
               const std::string& mediaTitle = std::string());
// Drives a scan made by scx_new. Failed and cancelled scans are deleted.
int run_scan(ScanContext* scan);

// Pause states.
constexpr int kScanPauseIdle = 0;
constexpr int kScanPauseScanning = 1;
constexpr int kScanPausePaused = 2;

void scan_request_pause();
void scan_resume();
int scan_pause_state();
void scan_set_pause_state(int state);
