#pragma once
// Which attached media a saved scan reads from.
//
// Device names and numbers change between runs, so a scan keeps a private copy of its
// media record (the archived media) and, whenever scans are loaded or the drive list
// changes, asks the media layer for the attached media that match that copy best. The
// result is the scan's media match state (scan_context.h: MEDIA_MATCH_*), which gates
// recovery. The user may pin a choice; automatic matching then keeps it unless no media
// matches at all. A removed drive detaches the first scan made from it and, when that scan
// is running, stops it.
//
// C-style: plain records, int status codes (common/status.h). Runs on the engine's worker
// thread or on the engine's caller for its quick calls, one at a time, like the slot table.
#include <cstdint>
#include <string>
#include <vector>

struct DynArray;
struct Media;
struct ScanContext;

// Share of the possible score a candidate must reach to match an archived media.
constexpr double kMediaMatchLevel = 0.85;

// Kinds of scx_detach_device (the media kinds of a file and of a RAID set); any other
// value means a drive given by its device path.
constexpr int32_t SCX_DETACH_DRIVE = 0;
constexpr int32_t SCX_DETACH_FILE = 4;
constexpr int32_t SCX_DETACH_RAID_SET = 5;

// One element of scx_match_all_media's result.
struct MediaAttachChange {
  int32_t slot = 0;
  int32_t scan_state = 0;
  int32_t media_match = 0;
};

// Matches the scan's archived media against the attached media at kMediaMatchLevel: state
// 1 for one candidate, 3 for several (attached to the best), 2 for none (detached, even when
// pinned). A pinned scan keeps its media while any candidate exists. Stores the best score
// as the match score. True when the attached media or the state changed; false without an
// archived media (nothing changes).
bool scx_match_media(ScanContext* scan);
// scx_match_media for every used slot with an archived media, in slot order. A DynArray
// of MediaAttachChange (the slots whose attachment or state changed) that the caller frees
// with dynarray_free; null when the array cannot be had.
DynArray* scx_match_all_media();
// The paths that the archived media of the scans without an attached media were read
// through when the scans were made (as saved, unchecked), once each, in slot order: the
// sources a reload may look for again.
std::vector<std::string> scx_unattached_media_paths();
// The user's choice: attaches media (pinned, state 1), hands it to the file systems and
// posts "scans_changed". 0; -12 for a null scan.
int scx_set_media(ScanContext* scan, Media* media);
// Turns the attached media into the archived one: it is written into a temporary archive
// in the scan's folder and read back as a private copy (state 2, or 0 when that failed);
// the attached media is cleared. The file systems keep their media pointer.
void scx_detach_media(ScanContext* scan);
// A device went away. Kind 5: the first used slot attached to a RAID set of that name is
// detached; kind 4: the first attached to a plain file of that path; other kinds: the first
// attached to that device path (ignoring case). Only for a drive: true when a command is
// running, a scan is current and a slot was detached; then the cancel request is set and
// the path recorded in the current scan's detached devices, so the scan ends with -30.
bool scx_detach_device(const char* device_path, int32_t kind);
// A file the scans read from is gone (a disk image or plain file whose volume went away):
// every used slot attached to a media read through that path (ignoring case) is detached as
// scx_detach_media does, so that it matches again once the file is back. The number of
// slots detached.
int32_t scx_detach_path(const char* path);
// Gives every file system of the scan the scan's attached media, logging each change.
void scx_propagate_media(ScanContext* scan);
