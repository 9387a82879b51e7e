#pragma once
// Scan contexts and the fifteen scan slots.
//
// A scan lives in one of fifteen slots of the workspace. Its ScanContext records what was
// scanned (the media), how (the scan type), how far it got (the scan state), the file
// systems it found or built, and how its saved media matches the drives attached now. Slot
// n owns the workspace folder "Scan.NN" (two digits), holding the scan's "context" archive
// and one folder per file system; scans are loaded back from those folders at start-up and
// whenever the workspace changes.
//
// Beside the slots there are prescan contexts (heap records with their own folder, used
// while a media is probed for file systems) and transient contexts (heap records that only
// carry a media and own nothing).
//
// The "context" archive: one top-level block "scx" (version 1) with, in order,
// "compat_version" 'l' (4), block "media", "start_time" and "stop_time" 'b' (int32 seconds,
// int32 microseconds), "scan_type", "scan_state" 'l', "start_pos", "stop_pos", "byte_pos",
// "data_pos" 'q', "status0", "num_children", "many_file_systems", "n_fs_list" 'l', "paused_ms"
// 'q' (absent from older archives: 0), then per file system "fs_type", "fs_index" 'l' and
// its block "fs". Beside it, each file system's
// folder holds "key" (its 88-byte key) and "treeinfo" (its selected counters, 40 bytes).
//
// A context archive is outside input (scans are imported from users' files): a file system
// whose index is outside 1..255 or already taken, or a list count beyond what the slot can
// hold, ends the load as a damaged archive.
//
// C-style: plain records, int status codes (common/status.h). The slot table has no lock of
// its own: slot operations run on the engine's worker thread, or on the engine's caller for
// its quick calls, one at a time.
#include <cstddef>
#include <cstdint>

#include "backend/scan_store/node.h"

struct Archive;
struct DynArray;
struct FsContext;
struct Media;
struct storage;

constexpr int32_t kScanSlotCount = 15;
// Version of the "context" archive this build writes and accepts.
constexpr int32_t kScanCompatVersion = 4;
// Bytes of a file system's key record; the flags word lies at kFsKeyFlagsOffset.
constexpr size_t kFsKeySize = 88;
constexpr size_t kFsKeyFlagsOffset = 80;
// Flag the scan store sets in a key reloaded from its "key" file.
constexpr uint32_t kFsKeyFlagReloaded = 0x200;

// Scan types.
constexpr int32_t SCAN_TYPE_QUICK = 1;
constexpr int32_t SCAN_TYPE_DELETED = 2;
constexpr int32_t SCAN_TYPE_DEEP = 3;

// Scan states.
constexpr int32_t SCAN_STATE_FREE = 0;
constexpr int32_t SCAN_STATE_RUNNING = 1;
constexpr int32_t SCAN_STATE_FINISHED = 2;
constexpr int32_t SCAN_STATE_STOPPED = 3;  // cancelled, or its drive was removed
// Saved as running by a program that ended while it scanned (killed, crashed, power lost):
// the state a loaded scan gets when its archive says running. Its results are not used.
constexpr int32_t SCAN_STATE_INTERRUPTED = 4;

// Media match states.
constexpr int32_t MEDIA_MATCH_NONE = 0;          // no media information
constexpr int32_t MEDIA_MATCH_UNIQUE = 1;        // attached to the one matching media
constexpr int32_t MEDIA_MATCH_NOT_ATTACHED = 2;  // no matching media attached
constexpr int32_t MEDIA_MATCH_AMBIGUOUS = 3;     // attached to the best of several
constexpr int32_t MEDIA_MATCH_INCOMPATIBLE = 4;  // the scan archive is too old or too new

// File-system type of the reconstructed-files tree.
constexpr int32_t FS_TYPE_CBR = 2;

// A time of day since 1970 UTC. Plain data, like ScanContext, which is zero-filled.
struct ScanTime {
  int32_t seconds;
  int32_t microseconds;
};

// Counters of marked or recovered nodes; also the content of a "treeinfo" file (five
// little-endian uint64 in this order). Plain data: start one from TreeInfo{}.
struct TreeInfo {
  uint64_t files;
  uint64_t folders;
  uint64_t hard_links;
  uint64_t symlinks;
  uint64_t bytes;
};
constexpr size_t kTreeInfoSize = 40;
void treeinfo_pack(const TreeInfo& info, uint8_t out[kTreeInfoSize]);
// 0, or -16 when fewer than kTreeInfoSize bytes are given (info unchanged).
int treeinfo_unpack(const uint8_t* in, size_t length, TreeInfo* info);
// Adds the counters of b into a.
void treeinfo_add(TreeInfo* a, const TreeInfo& b);

struct ScanContext {
  bool heap_allocated;      // prescan record: freeing deletes its folder and the record
  bool transient;           // owns nothing; freeing releases only the record
  int32_t number;           // from a process-wide counter; names the scan
  int32_t slot;             // 1..15; 0 for prescan and transient contexts
  uint8_t fs_index_map[256];  // byte i is 1 when a file system uses index i (1..255)
  ScanTime start_time;
  ScanTime stop_time;
  char* name;               // "Scan %d" of the number (malloc'ed)
  char* media_title;        // the medium's name in the media list when the scan started
                            // (malloc'ed; kept in the slot's "medianame" file), or null
  Media* media;             // attached media, or null
  Media* archived_media;    // private copy saved with the scan, or null
  storage* folder;          // the slot folder; null for a free slot
  DynArray* fs_list;        // FsContext* elements, in creation order
  DynArray* detached_devices;  // malloc'ed device paths removed while the scan ran
  FsContext* cbr_fs;        // the reconstructed-files file system, or null
  int32_t state;            // SCAN_STATE_*
  int32_t media_match;      // MEDIA_MATCH_*
  bool media_pinned;        // the user chose the media; automatic matching keeps it
  uint32_t match_score;     // best match: points low 16 bits, maximum high 16 bits
  int32_t scan_type;        // SCAN_TYPE_*
  int64_t start_pos;        // absolute offsets of the scanned range on the media
  int64_t stop_pos;
  int64_t byte_pos;         // read positions of the media when the scan was saved
  int64_t data_pos;
  int32_t status0;          // status word, saved and restored
  int32_t num_children;     // file systems whose root has at least one child
  bool many_file_systems;   // more than one non-reconstructed file system has results
  int64_t paused_ms;        // time the run was held paused, not part of its duration
};

// One used slot as the front end lists it, and the records of an exported scan file's
// "ScanInfoList". Stored as 672 little-endian bytes:
//   0 slot, 4 number, 8 media id, 12 zero, 16 scan name[32], 48 media name[512],
//   560 key, 564 subkey (the scan's reference), 568 start seconds (int64),
//   576 stop seconds (int64), 584 total size of the slot folder's files (int64),
//   592 scan type, 596 scan state, 600 media match, 604 milliseconds the run was held
//   paused (int64), 612..671 zero.
struct ScanInfo {
  int32_t slot = 0;
  int32_t number = 0;
  int32_t media_id = 0;
  char name[32] = {};
  char media_name[512] = {};
  int32_t key = 0;
  int32_t subkey = 0;
  int64_t start_time = 0;
  int64_t stop_time = 0;
  int64_t total_size = 0;
  int32_t scan_type = 0;
  int32_t scan_state = 0;
  int32_t media_match = 0;
  int64_t paused_ms = 0;  // the scan took stop - start less this long
  // Not part of the stored record: the name of the scan file the scan was imported from (the
  // slot folder's kScanImportedFromFile), empty for a scan made here.
  char imported_from[256] = {};
  // Not part of the stored record either: how many parts of its source the scan could not
  // read (the slot folder's kScanLossesFile), 0 for a scan that read all it asked for.
  int64_t losses = 0;
  // Not part of the stored record either: the microseconds of start_time. A slot is reused
  // once its scan is deleted, so slot and start second alone can name two scans; with these
  // they name one, in this run and the next (the scan's archive keeps them).
  int32_t start_microseconds = 0;
};
constexpr size_t kScanInfoSize = 672;
// The file in a slot folder that names the scan file its scan was imported from: so the list
// tells an imported scan from the one it was exported from, also after a restart. It is not
// exported with the scan.
inline constexpr const char* kScanImportedFromFile = "imported-from";
// The file in a slot folder that counts the parts of the source its scan could not read, in
// decimal: so the list tells a scan that completed with losses from a sound one, also after a
// restart. Absent for a scan that lost nothing.
inline constexpr const char* kScanLossesFile = "losses";
// Notes in the scan's slot folder how many parts of its source it could not read (none:
// removes the note). Returns false when the note could not be written.
bool scx_note_losses(const ScanContext* scan, int64_t losses);
void scan_info_pack(const ScanInfo& info, uint8_t out[kScanInfoSize]);
// 0; -16 when fewer than kScanInfoSize bytes are given; both texts end NUL-terminated.
int scan_info_unpack(const uint8_t* in, size_t length, ScanInfo* info);
// The record of a slot's scan (media id and name from the attached media, else from the
// archived media when archived is set; with either, the name is the scan's media title when
// it has one). Returns false for a null scan.
bool scan_info_fill(const ScanContext* scan, bool archived, ScanInfo* out);

// ---- Slots ----

// The record of slot 1..15 (used or free), or null for another number.
ScanContext* scx_slot(int32_t slot);
// True when the slot's record has a folder.
bool scx_slot_used(int32_t slot);
int32_t scx_num_used_slots();
// "Scan.NN" of a slot into buffer (at least 8 bytes).
void scx_slot_folder_name(int32_t slot, char* buffer, size_t size);
// The scan between scx_begin and scx_end, or null.
ScanContext* scx_current();

// Gives the scan the name its medium goes by in the media list ("STICK" for a drive that
// holds one labelled volume, an image's file name), and keeps it in the slot folder's
// "medianame" file: the scan's record names its medium so, whether the medium is there or
// not, in this run and the next. Empty or null: none. 0, or -3 when it could not be kept.
int scx_set_media_title(ScanContext* scan, const char* title);

// A new scan in the first free slot: named, the media attached, start and stop time now,
// scan state 1; scan types 2 and 3 also get the reconstructed-files file system. Null when
// no slot is free or that file system cannot be made (the slot is then freed).
ScanContext* scx_new(int32_t scan_type, Media* media, storage* workspace);
// Slot 0 takes the first free slot; 1..15 must be free. Creates (or reopens) the slot
// folder and the empty file-system list. Null when no slot can be had.
ScanContext* scx_alloc_slot(storage* workspace, int32_t slot);
// A heap context with the folder "Prescan.<last component of the media's path>" in parent.
ScanContext* scx_new_prescan(Media* media, storage* parent);
// A heap context that only carries the media.
ScanContext* scx_new_transient(Media* media);

// Makes the scan current, stamps its start time and takes the media's range. A slot's scan
// is saved right away (as running), so that a program that ends while it runs leaves a scan
// the next start can name and date.
void scx_begin(ScanContext* scan);
// For a process whose scans are thrown away with it (the fuzz harnesses), never for the
// application: scx_begin no longer saves a slot's scan as it starts, so a crash leaves no
// record of the running scan. Saving at the end and on request is unchanged. Off unless set.
void scx_set_scratch_scans(bool on);
// Ends the scan with the scan driver's status: -5 and -30 stop it (state 3), anything else
// counts its results and finishes it (state 2); then it is saved, recorded detached devices
// are passed on and "scans_changed" is posted. Returns the status of saving.
int scx_end(ScanContext* scan, int status);
// The outcome of a scan's run: -30 or -5 after a cancel (a device of the scan detached, or
// the user), -3 after a write error in the workspace, else the run's own status; logs it.
// The scan may be null.
int scx_result_status(int status, ScanContext* scan);
// Ends a run (scx_end) with its outcome (scx_result_status); a cancelled scan is deleted,
// and with requireResults so is one that failed (-1), one that ended with another failure
// (but not a disconnection) having found nothing, and a finished one in which no file system
// found anything (-1). Returns the outcome.
int scx_conclude(ScanContext* scan, int status, bool requireResults);
// Ends a run that failed before it found anything and deletes it: the status, -30 for a
// cancel that came from the removal of the scanned drive.
int scx_abandon(ScanContext* scan, int status);

// Saves the scan. The "context" archive is put together as "context.new"; then every file
// system's "key" and "treeinfo" are written beside their names, synced, renamed over them
// and their folders synced (scx_write_fs_files); only then is "context.new" renamed over
// "context". A save cut short (a crash, a full disk) thus leaves the previous context, or
// none, beside files at least as new, never a context whose files are missing or cut. A
// file system whose own block failed still has its files written and the context put in
// place; its failure is what the save returns.
int scx_archive(ScanContext* scan);
// Writes "key" and "treeinfo" into every file system's folder, each beside its name and
// renamed over it once synced, then syncs the folders: 0, -1 when a file cannot be opened,
// -3 on a short write; the first failure stops.
int scx_write_fs_files(ScanContext* scan);
// Reads a "context" archive into a freshly loaded scan: 0 or the first failure (-24 too
// old, -25 too new, both with media match 4).
int scx_init_with_archive(ScanContext* scan, Archive* archive);

// Loads one slot folder of the workspace; the slot stays in use whatever the result (its
// media match tells why). Null only when the slot cannot be allocated. With status, the
// result of reading the context goes there: 0, -1 when there is no readable "context",
// else scx_init_with_archive's failure. A scan saved as running gets SCAN_STATE_INTERRUPTED.
ScanContext* scx_load_slot(storage* workspace, int32_t slot, int* status = nullptr);
// Loads every slot 1..15 whose folder exists in the workspace: the number loaded. A slot
// folder without a "context" file was left by a program that ended before its scan was
// first saved: nothing in it can be named or used, and it is removed.
int scx_load_all(storage* workspace);

// Frees a context and clears *scan (null is ignored). A slot record becomes a free slot;
// its folder stays on disk. Prescan contexts delete their folder first.
void scx_free(ScanContext** scan);
// Frees the scan and deletes its folder tree: 0, -4 when the folder cannot be deleted,
// -12 when out of memory. Posts "scans_changed".
int scx_delete(ScanContext** scan);
// Deletes every used slot: the first error or 0.
int scx_delete_all();
// Frees every used slot (rewriting the per-fs files of matched scans); folders stay.
void scx_close_all();

// The scan of a reference's slot when that slot is used; null for {-2, -1} and slot 0.
ScanContext* scx_for_keyref(int32_t key, int32_t subkey);
Media* scx_get_media(const ScanContext* scan);
int32_t scx_num_children(const ScanContext* scan);
int32_t scx_num_fs(const ScanContext* scan);
// The file system at position i of the scan's list, or null.
FsContext* scx_fs_at(const ScanContext* scan, int32_t i);
bool scx_has_detached_devices(const ScanContext* scan);
// Scan state 2 and media match 1.
bool scx_is_finished(const ScanContext* scan);
FsContext* scx_find_fs_of_type(const ScanContext* scan, int32_t type);
// Appends the scan's file systems (FsContext* elements) to array.
void scx_collect_fs(const ScanContext* scan, DynArray* array);
// Records a device path removed while the scan ran.
int scx_add_detached_device(ScanContext* scan, const char* path);

// Index 0 gets the lowest free index 1..255; a given index must be 1..255 and free. The
// index is marked used, the fs points to the scan and joins its list. -1 otherwise.
int scx_new_fs_index(ScanContext* scan, FsContext* fs);
// Clears the fs's index and removes it from the list.
void scx_remove_fs(ScanContext* scan, FsContext* fs);
// Renames the file systems with the scan's many-file-systems flag.
void scx_update_fs_names(ScanContext* scan);
// Adds the selected counters of every file system into info: 0.
int scx_sum_fs_counters(ScanContext* scan, TreeInfo* info);

// One ScanInfo per used slot, newest stop time first, in a DynArray the caller frees with
// dynarray_free.
DynArray* scx_scan_info_list();
// Subscribes the slots to "WorkspaceChanged" (reload) and "EngineQuitting" (close).
void scx_subscribe();
