#pragma once
// File-system contexts.
//
// Every file system a scan finds, and the tree of reconstructed files a deleted-files or deep
// scan builds, is one FsContext. The scan store owns the record's common part and its life
// cycle; the scanner that made it (a file-system scanner, the deep scan's reconstructed-files
// module) owns the rest and plugs its behaviour in through the operation table
// fs_context_ops, filled in its module's fs_context_init hook. Every scanner fills it the same
// way: its tl::FileSystem, kept in fs_object, and the bridge's forwarders into it
// (backend/file_modules/fs_bridge.h).
//
// File-system types are registered by the file modules at engine start. The type list keeps
// the most recently registered type first, and every walk over all types (detection, media
// identification, quick scan) uses that order: registering reconstructed files, then apfs,
// exfat, fat, hfs, mfs, ntfs yields the probing order NTFS, MFS, HFS, FAT, exFAT, APFS,
// reconstructed files.
//
// A context is allocated zero-filled with the size registered for its type: the common part
// (FsContext) comes first and the scanner's own fields follow it, so a scanner declares
//   struct MyContext { FsContext common; ...own fields... };
// and registers sizeof(MyContext). The record is released with free(), never deleted: a
// scanner's fields must be plain data whose clean-up happens in the destroy operation.
//
// Each context owns the folder "<short name>.<index>" inside its scan's folder, holding the
// scanner's catalog and working files and the scan store's "key" (the 88-byte fs key) and
// "treeinfo" (the selected counters).
//
// Live contexts are linked in one process-wide list under one mutex; fs_register_live,
// fs_free, fs_for_keyref and fs_list_for_keyrefs take it for the list walk only. Everything
// else runs on the engine's worker thread or on the engine's caller without a lock.
//
// C-style: plain records, int status codes (common/status.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/scan_store/node.h"
#include "backend/scan_store/scan_context.h"
#include "common/u8string.h"

struct Archive;
struct DynArray;
struct FilModule;
struct FsContext;
struct Media;
struct storage;

// File-system type codes (FS_TYPE_CBR, 2, is in scan_context.h).
constexpr int32_t FS_TYPE_HFS = 3;
constexpr int32_t FS_TYPE_FAT = 4;
constexpr int32_t FS_TYPE_NTFS = 5;
constexpr int32_t FS_TYPE_MFS = 6;
constexpr int32_t FS_TYPE_APFS = 7;
constexpr int32_t FS_TYPE_EXFAT = 8;

constexpr size_t kFsNameSize = 64;
constexpr size_t kFsPathSize = 4104;
// Buffer handed to the volume-name operation.
constexpr size_t kFsVolumeNameSize = 128;
// Size of the process-wide "copy" buffer scanners copy file data through.
constexpr size_t kFsCopyBufferSize = 131072;
// Default of the setting "Maximum files/folder".
constexpr int64_t kFsDefaultMaxDirEntries = 10000;
// Version of block "fs" in the "context" archive.
constexpr int32_t kFsArchiveBlockVersion = 1;
// Oldest "context" archive whose file-system blocks can be read.
constexpr int32_t kFsMinCompatVersion = 4;

// Forks of a node.
constexpr int FS_FORK_DATA = 0;
constexpr int FS_FORK_RSRC = 1;

// Detail of the node-info operation.
constexpr int FS_INFO_FULL = 0;            // the full record
constexpr int FS_INFO_SELECTION_ONLY = 1;  // only the selection bits of the flags
constexpr int FS_INFO_NO_SELECTION = 2;    // the full record without the selection state

// One file or folder a recovery could not write whole. A file whose data hold sectors the
// drive could not give, or whose copy was cut short by a failed read or write, is kept, but
// never under its own name: `path` is then where its partial copy lies (its name marked
// " (incomplete)") and `partial` is set. A file whose bytes are all there under its own name
// but which lacks streams or attributes that no place on the destination kept has them named
// in `left_out` ("stream \"x\", attribute \"y\""). A partial copy names there what its streams,
// fork or attributes lack besides its data's ranges. Otherwise `path` is where the item was to
// go and nothing of it is there.
struct RecoverFailure {
  std::string path;
  bool partial = false;
  std::string left_out;
  // Of a partial copy written at its full size: the byte ranges [first, end) of the file
  // written as zeros (kUnreadableFillByte, backend/media/extent_reader.h) in place of data
  // that could not be read, the first 64 of them (unreadable_ranges_text names them).
  std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  // Why it was not written (whole), when the destination said: "no space left on the
  // destination, 21504 bytes free".
  std::string reason;
};

// The failures of one recovery: all are counted, the first kMaxListed are listed (a full
// destination can fail every remaining file of a large selection).
struct RecoverFailures {
  static constexpr size_t kMaxListed = 1000;
  uint64_t count = 0;
  uint64_t partial = 0;   // of them, partial copies kept as "NAME (incomplete).EXT"
  uint64_t left_out = 0;  // of them, files written whole without some streams or attributes (or bytes of them)
  std::vector<RecoverFailure> listed;
  // The destination ran out of room: how many of the failures it caused, whether it filled up
  // (every file with data after that was refused unread), and the bytes it had free when it
  // last refused one. no_space_reason is the reason the destination side gave the failure it
  // is about to cause; the next add takes it.
  uint64_t no_space = 0;
  bool full = false;
  uint64_t free_bytes = 0;
  std::string no_space_reason;

  void add(std::string path, bool isPartial, std::vector<std::pair<uint64_t, uint64_t>> unreadable = {},
           std::string leftOut = {}) {
    ++count;
    if (isPartial) ++partial;
    std::string reason = take_reason();
    if (listed.size() < kMaxListed)
      listed.push_back({std::move(path), isPartial, std::move(leftOut), std::move(unreadable), std::move(reason)});
  }
  void add_left_out(std::string path, std::string what) {
    ++count;
    ++left_out;
    std::string reason = take_reason();
    if (listed.size() < kMaxListed) listed.push_back({std::move(path), false, std::move(what), {}, std::move(reason)});
  }
  std::string take_reason() {
    std::string reason;
    reason.swap(no_space_reason);
    if (!reason.empty()) ++no_space;
    return reason;
  }
};

// The engine's recovery settings. Scanners recover into `destination`; the merge flag and
// the existing-file behaviour (0 recover under a new name, 1 overwrite, 2 skip when both
// have the same size) pass through the scan store unchanged. `failures`, when set, is where
// the scanners note every item they could not recover whole (the engine points it into the
// recovery's RecoverInfo; it is never sent between threads). `base` is the folder the person
// chose (empty: the destination's parent folder); it may be reached through links, every
// level of the destination below it is opened without following one (open_folder_below).
struct RecoverSettings {
  norvale::u8string destination;
  bool merge = false;
  int32_t existing_file_behaviour = 0;
  RecoverFailures* failures = nullptr;
  norvale::u8string base;
};

// Counts of a finished recovery. `files` counts only files written whole; what failed, and
// which partial copies were kept, is in `failed`.
struct RecoverInfo {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t bytes = 0;
  RecoverFailures failed;
  // The bytes of data the recovery wrote, partial copies' included, and the bytes of the
  // marked files it set out to write: what its "Recovered $U0 of $U1" line counted last.
  uint64_t written = 0;
  uint64_t asked = 0;
  // Read through a RAID set whose members read as well through other layouts: those
  // layouts, named and joined with "; " ("stripe 32768; the concatenation"). The set's own
  // layout was then a guess, and a file that crosses a stripe edge may hold another's bytes.
  // Empty otherwise.
  std::string layout_guessed;
};

// One candidate allocation-block layout of a file system (block size and the medium offset
// of allocation block 0, with how well the scanner believes in it), 280 bytes in memory.
constexpr size_t kAblSourcesSize = 128;
struct AblLayoutRecord {
  int32_t reserved = 0;
  int32_t kind = 0;
  int32_t block_size = 0;
  int32_t percent = 0;  // 0..100
  char block_size_sources[kAblSourcesSize] = {};
  int64_t offset = 0;
  char offset_sources[kAblSourcesSize] = {};
};
static_assert(sizeof(AblLayoutRecord) == 280);

// The most bytes of one extended attribute's value the ext_attrs operation hands over: a
// value is shown, not copied, there, and a damaged volume may claim values of any size.
constexpr uint32_t kFsExtAttrHeadBytes = 64 << 10;

// One extended attribute of a node, as the ext_attrs operation lists them: the name and the
// data are malloc'ed and owned by whoever receives the array. data holds the value's first
// bytes (at most kFsExtAttrHeadBytes), size the value's whole length.
struct FsExtAttr {
  char* name;
  uint8_t* data;   // null when the attribute has no data
  uint32_t length;
  uint64_t size;
};

// Receives the bytes of a node's fork piece by piece; false stops the read.
using fs_read_callback = bool (*)(const uint8_t* bytes, uint32_t count, void* context);

// The operations of a context. key and keynum are a local reference: the 32-bit key and the
// keynum byte of the subkey. A null entry is absent; each caller's fallback is noted. The
// class-based scanners fill every entry through the bridge (tl::FileSystem,
// backend/file_modules/fs_bridge.h), whose defaults are these fallbacks.
struct fs_context_ops {
  // Releases the scanner's own state, before the common part is released.
  void (*destroy)(FsContext* fs);
  // Builds the tree once a deep or deleted-files scan has read the medium; absent: nothing.
  int (*postprocess)(FsContext* fs);
  // The strict test: does the scan's medium hold this file system?
  bool (*probe)(FsContext* fs);
  // The looser test, tried when no type's probe accepted the medium.
  bool (*detect)(FsContext* fs);
  // Scans the free space of the file system for deleted files; absent: -1.
  int (*deleted_scan)(FsContext* fs);
  // Finds the file system's volumes and builds its tree: 0 keeps the context, -5 stops the
  // quick scan of every type; absent: -1.
  int (*quick_scan)(FsContext* fs);
  // Recovers the marked nodes into the settings' destination.
  int (*recover_selected)(FsContext* fs, const RecoverSettings* settings);
  // Recovers one node and writes the recovered file's path.
  int (*recover_node)(FsContext* fs, int32_t key, int32_t keynum, const RecoverSettings* settings,
                      char* path, size_t path_size);
  // Marks or unmarks a node and everything below it. refs holds Keyref elements (8 bytes:
  // key, keynum), the node first, then its ancestors nearest first; only called with a
  // non-empty array.
  int (*set_selection)(FsContext* fs, DynArray* refs, int32_t value);
  // Recomputes the selection state of the file system's root from its children; absent: -1.
  int (*refresh_root_selection)(FsContext* fs);
  // The number of children of the file system's root; absent: 0.
  int32_t (*root_child_count)(FsContext* fs);
  // The number of nodes found; absent: 0.
  int64_t (*node_count)(FsContext* fs);
  // The record of a node; absent: -1.
  int (*node_info)(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail);
  // Appends NodeInfo records of the node's children; absent: -1.
  int (*children)(FsContext* fs, int32_t key, int32_t keynum, DynArray* out);
  // Where a fork lies on the medium: a new DynArray of MediaExtent elements owned by the
  // caller, or null.
  DynArray* (*extents)(FsContext* fs, int32_t key, int32_t keynum, int fork);
  // Hands `length` bytes at `offset` of a fork to the callback; absent: the data is read
  // through the fork's extents and the medium.
  int (*read_data)(FsContext* fs, int32_t key, int32_t keynum, int64_t offset, uint32_t length,
                   int fork, fs_read_callback callback, void* context);
  // Fills a scanner-defined record with the parameters of the selected layout; absent: -1.
  int (*layout_params)(FsContext* fs, void* record);
  // The candidate allocation-block layouts, best first; absent: none.
  std::vector<AblLayoutRecord> (*abl_tables)(FsContext* fs);
  // Selects one of the candidate layouts (or the user's own).
  void (*choose_abl)(FsContext* fs, int32_t choice);
  // The selected layout; absent: -1.
  int32_t (*current_abl)(FsContext* fs);
  // The block size and the offset of the user's own layout.
  int (*set_layout_value)(FsContext* fs, int32_t value);
  int (*set_layout_offset)(FsContext* fs, int64_t offset);
  // The volume's name into the buffer: 0 when the buffer holds a name.
  int (*volume_name)(FsContext* fs, char* buffer, size_t size);
  // Writes and closes the work files, before the folder is exported.
  void (*flush)(FsContext* fs);
  // The scanner's own items inside block "fs", when the scan is saved and loaded.
  int (*archive)(FsContext* fs, Archive* archive);
  int (*unarchive)(FsContext* fs, Archive* archive);
  // Lists the pseudo children a scanner shows below a node into results; absent: -1.
  int (*list_pseudo_children)(FsContext* fs, int32_t key, int32_t keynum, void* results,
                              int32_t* count);
  // Reads the module's settings again after they changed.
  void (*settings_reloaded)(FsContext* fs);
  // The node's extended attributes: a new DynArray of FsExtAttr owned by the caller, or null.
  DynArray* (*ext_attrs)(FsContext* fs, int32_t key, int32_t keynum);
  // Lets the scanner act on one item of a recovery; absent: -1.
  int (*recovery_hook)(FsContext* fs, void* item, void* unused, int64_t value);
  // The compression information of a compressed node into record; absent: -1.
  int (*compression_info)(FsContext* fs, int32_t key, int32_t keynum, void* record);
};

// The common part of every file-system context.
struct FsContext {
  FsContext* live_next;           // next context in the live list
  char short_name[kFsNameSize];   // names the folder: "HFS", "CBR"
  char long_name[kFsNameSize];    // the module's display name
  char display_name[kFsNameSize]; // the root folder's name in the tree
  FilModule* module;
  fs_context_ops ops;
  ScanContext* scan;
  int32_t fs_type;
  Media* media;                   // the scan's media
  struct storage* storage;        // the file system's folder
  int32_t child_state_counts[3];  // children in selection state 0, 1, 2 of the last listing
  int32_t index;                  // 1..255, unique within the scan
  int32_t subtype;                // scanner-defined variant of the type
  int64_t root_id;                // root folder's id in the catalog; -1 until known
  uint8_t fs_key[kFsKeySize];     // scanner-defined; flags word (LE32) at kFsKeyFlagsOffset
  int32_t root_selection;         // 0 none, 1 all, 2 partly
  int64_t max_dir_entries;
  int32_t mode;                   // scanner's catalog access mode
  int32_t cat_mode;               // scanner's catalog mode
  TreeInfo selected;              // counters of the marked nodes
  TreeInfo recovered;             // counters of the last recovery
  int64_t biggest_id;
  int32_t recurse_depth;
  int32_t filter;
  int32_t options;                // recovery option word
  char path[kFsPathSize];         // scanner-defined, saved with the scan
  void* fs_object;                // the scanner's tl::FileSystem (fs_attach_filesystem)
};

// The flags word of a key record.
uint32_t fs_key_flags(const FsContext* fs);
void fs_set_key_flags(FsContext* fs, uint32_t flags);

// ---- Types ----

// One registered file-system type.
struct FsTypeRecord {
  FilModule* module;
  int32_t type;
  size_t context_size;
};

// The file modules sit above the scan store: a context reaches the module that scans it,
// and that module's settings, only through this table, which the module layer installs when
// it registers a type (fs_register_type, backend/file_modules/fs_modules.h).
struct fs_module_ops {
  // Makes fs the module's current context and runs the module's context init: 0, or
  // non-zero when the module has no init or its init failed.
  int (*open_context)(FilModule* module, FsContext* fs);
  // Clears the module's current context when it is fs.
  void (*close_context)(FilModule* module, FsContext* fs);
  // Reads the context's settings (fs_apply_category_prefs); run once its names are set.
  void (*apply_prefs)(FsContext* fs);
};
// Installs the table (null empties it). Without one, fs_new makes no context.
void fs_set_module_ops(const fs_module_ops* ops);
// Adds a type to the list: a size below sizeof(FsContext) is refused (-1). A code already
// registered takes the new module and keeps its size; otherwise the type goes to the head
// of the list. -12 for a null module.
int fs_add_type(FilModule* module, int32_t type, size_t context_size);
// The registered types, most recent first.
std::vector<FsTypeRecord> fs_registered_types();
// The record of a code, or null.
const FsTypeRecord* fs_find_type(int32_t type);
// Empties the type list (process teardown and tests).
void fs_unregister_all_types();

// ---- Life cycle ----

// A new context of a registered type for the scan: zero-filled, root id -1, the scan's
// media, the index (0 = the lowest free one) checked and taken in the scan, the module's
// fs_context_init run through the module table (it fills the operations and names and calls
// fs_register_live), the display name set and the settings applied. Null on any failure (nothing is left behind).
FsContext* fs_new(ScanContext* scan, const FsTypeRecord* type, int32_t index);
FsContext* fs_new_of_type(ScanContext* scan, int32_t type);
FsContext* fs_new_with_index(ScanContext* scan, int32_t type, int32_t index);
// Creates the folder "<short name>.<index>" in the scan's folder and links the context at
// the head of the live list: 0, or -4 when the folder cannot be made (the context is then
// not linked).
int fs_register_live(FsContext* fs);
// Takes the context off its scan and the live list, runs its destroy operation, releases the folder
// handle (the folder stays on disk), clears the module's current context when it is this
// one, and frees the record; *fs becomes null. Null is ignored.
void fs_free(FsContext** fs);

// ---- References ----

// The live context whose index and scan slot match the subkey's (type bits ignored).
FsContext* fs_for_keyref(int32_t key, int32_t subkey);
// A new DynArray of FsContext* (caller frees with dynarray_free): the all-scans reference
// gives every live context; a scan reference that scan's file systems; any other its
// context; no duplicates. refs holds Keyref elements.
DynArray* fs_list_for_keyrefs(const DynArray* refs);
// A new DynArray of the live contexts whose root selection is not 0.
DynArray* fs_list_selected();
// (slot << 24 | type << 20 | index << 8) in the high half.
int64_t fs_keyref_base(const FsContext* fs);
// The reference of the root folder: {-4, slot << 24 | type << 20 | index << 8 | 0xFF}.
int64_t fs_root_keyref(const FsContext* fs);

// ---- Names and counters ----

// Type 2 takes its long name; otherwise "Found Files (<long name>)" when many, else
// "Found Files" (translated).
void fs_update_display_name(FsContext* fs, int many);
const char* fs_display_name(const FsContext* fs);
// Adds the selected counters of the context into info: 0.
int fs_add_selected_counters(const FsContext* fs, TreeInfo* info);

// ---- Persistence ----

// Block "fs" of the "context" archive, the scanner's own items (its archive operation) at
// its end.
int fs_archive(FsContext* fs, Archive* archive);
// Reads block "fs" back into a context made with the stored type and index; -1 when the
// archive is older than version 4, an item is missing, the stored type is not registered
// or the stored index differs from the context's.
int fs_unarchive(FsContext* fs, Archive* archive);

// ---- Scanning ----

// The first type whose probe accepts the scan's media; the others are freed. Null if none.
FsContext* fs_detect(ScanContext* scan);
// Every type tries the media with its quick scan; the scan keeps each context that
// succeeded. 0 when one was kept, -1 when none, -5 when cancelled, -10 when a context
// cannot be made.
int fs_quick_scan_all(ScanContext* scan);
// Names the media's file system (code type << 4 | subtype, and the volume name when the
// scanner gives one). 0 when found (or when the media was already named and typed), -1
// otherwise. This is the media layer's identify hook.
int media_identify_fs(Media* media);
// Installs media_identify_fs as the media layer's identify hook.
void fs_install_identify_hook();

// ---- Live list ----

// A copy of the live contexts, newest first, so that callers can call into scanners without
// the list's lock.
std::vector<FsContext*> fs_live_contexts();

// ---- Single operations ----
// Each returns the operation's fallback when the context is null or the operation absent.

int fs_deleted_scan(FsContext* fs);
int32_t fs_root_child_count(FsContext* fs);
int64_t fs_node_count(FsContext* fs);
int fs_set_selection(FsContext* fs, DynArray* refs, int32_t value);
std::vector<AblLayoutRecord> fs_abl(FsContext* fs);
void fs_set_abl(FsContext* fs, int32_t choice);
int32_t fs_abl_count(FsContext* fs);
void fs_flush(FsContext* fs);
DynArray* fs_ext_attrs(FsContext* fs, int32_t key, int32_t keynum);
int fs_refresh_root_selection(FsContext* fs);
int fs_layout_params(FsContext* fs, void* record);
int fs_list_pseudo_children(FsContext* fs, int32_t key, int32_t keynum, void* results,
                            int32_t* count);
int fs_recover_hook(FsContext* fs, void* item, void* unused, int64_t value);
// The children operation into out, which is made an array of NodeInfo elements first; -1
// without an array or the operation.
int fs_children(FsContext* fs, int32_t key, int32_t keynum, DynArray* out);
// The extents operation: a DynArray of MediaExtent elements owned by the caller, or null.
DynArray* fs_node_extents(FsContext* fs, int32_t key, int32_t keynum, int fork);
