/*
 * Keeps the registry of file system types, creates and frees the contexts scanners work in, and
 * passes calls on to each scanner through the ops table in its context. Types and module ops must
 * be in place first: fs_new picks up a type record, attaches a zeroed context to a scan and lets
 * the module open it. fs_register_live then gives the context a folder and links it into the live
 * list, where key references and selections are resolved. That list is shared under a mutex, while
 * the type registry has no lock. Detection and quick scans build one context per registered type
 * and free those that do not match.
 */
#include "backend/scan_store/fs_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/archive.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/failing_reads.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/printf_format.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// Registered types, most recent first. Written at engine start (and by tests) only.
std::vector<FsTypeRecord> g_types;

// How a context reaches its module; installed by the module layer with the first type.
fs_module_ops g_module_ops{};

// The live contexts, newest first, linked through live_next.
std::mutex g_live_mutex;
// Guarded by g_live_mutex. The list links contexts without owning them, so fs_free has to unlink a
// context before releasing its memory.
FsContext* g_live_head = nullptr;

// Folder names of file systems stay within this many characters.
constexpr size_t kFsFolderNameMax = 31;

// Copies text into a fixed name field, cut to size - 1 bytes without splitting a UTF-8
// sequence.
void copyName(char* field, size_t size, const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n > size - 1) {
    // With size 4 and the bytes 61 62 C3 A9, n drops from 4 to 3. Byte 3 (A9) is a continuation
    // byte, so n becomes 2, where C3 starts a character, and the field receives "ab".
    n = size - 1;
    // Step back over continuation bytes so that a cut lands on a character boundary.
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// A null context or one without a scan counts as slot 0.
int32_t scanSlot(const FsContext* fs) { return fs && fs->scan ? fs->scan->slot : 0; }

// Reads fs without a null check, so callers test it first.
int32_t contextBits(const FsContext* fs) {
  return keyref_context_bits(scanSlot(fs), fs->fs_type, fs->index);
}

void unlinkLive(FsContext* fs) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  // Walking the links rather than the nodes lets one assignment remove the head or a middle entry
  // alike. A context that was not registered is simply not found.
  for (FsContext** link = &g_live_head; *link; link = &(*link)->live_next) {
    if (*link == fs) {
      *link = fs->live_next;
      break;
    }
  }
  fs->live_next = nullptr;
}

// Copies of the live list, so that callers can call into scanners without the lock.
std::vector<FsContext*> liveSnapshot() {
  // The lock covers the list only while it is copied. The pointers are borrowed, so the contexts
  // must outlive the caller's use of them.
  std::lock_guard<std::mutex> lock(g_live_mutex);
  std::vector<FsContext*> out;
  for (FsContext* fs = g_live_head; fs; fs = fs->live_next) out.push_back(fs);
  return out;
}

// An empty array whose elements are context pointers, the shape arrayHas and pushUnique rely on.
// Null when the allocation fails.
DynArray* newPointerArray() {
  DynArray* array = dynarray_alloc();
  if (array) array->elem_size = static_cast<int32_t>(sizeof(FsContext*));
  return array;
}

bool arrayHas(const DynArray* array, const FsContext* fs) {
  auto* items = static_cast<FsContext* const*>(array->data);
  for (int32_t i = 0; i < array->count; ++i)
    if (items[i] == fs) return true;
  return false;
}

// Skips null, so the result of a failed lookup can be passed straight in.
void pushUnique(DynArray* array, FsContext* fs) {
  if (fs && !arrayHas(array, fs)) dynarray_push(array, &fs);
}

std::string localized(const char* text) { return NVLocalizedString(text).bytes(); }

}  // namespace

// The flags lie inside fs_key as a little-endian 32-bit value, so they are archived with the
// "fskey" bytes and need no item of their own.
uint32_t fs_key_flags(const FsContext* fs) {
  return fs ? read_le32(fs->fs_key + kFsKeyFlagsOffset) : 0;
}

void fs_set_key_flags(FsContext* fs, uint32_t flags) {
  if (fs) write_le32(fs->fs_key + kFsKeyFlagsOffset, flags);
}

// ---- Types ----

void fs_set_module_ops(const fs_module_ops* ops) { g_module_ops = ops ? *ops : fs_module_ops{}; }

int fs_add_type(FilModule* module, int32_t type, size_t context_size) {
  if (!module) return status::kNoScan;
  // fs_new treats the start of the allocation as an FsContext, so a scanner's own context size
  // must cover at least that much.
  if (context_size < sizeof(FsContext)) {
    log_error("%s: context size %zu below %zu for type %d", "fs_register_type", context_size,
              sizeof(FsContext), type);
    return status::kFailed;
  }
  // A registered type is what identification needs; the media layer asks through its hook.
  fs_install_identify_hook();
  for (FsTypeRecord& record : g_types) {
    // Registering a type again swaps in the new module and keeps the record's place in the order,
    // so each type has one record.
    if (record.type == type) {
      record.module = module;
      return status::kOk;
    }
  }
  // Inserting at the front makes the latest type the first one tried by detection and quick scans.
  g_types.insert(g_types.begin(), FsTypeRecord{module, type, context_size});
  return status::kOk;
}

// Returns a copy, so a loop that calls into modules is not disturbed if the registry changes
// meanwhile.
std::vector<FsTypeRecord> fs_registered_types() { return g_types; }

// The pointer refers into the registry vector: adding a new type or clearing the registry
// invalidates it, so use it at once.
const FsTypeRecord* fs_find_type(int32_t type) {
  for (const FsTypeRecord& record : g_types)
    if (record.type == type) return &record;
  return nullptr;
}

// Existing contexts hold their own module pointer and do not look at these records again.
void fs_unregister_all_types() { g_types.clear(); }

// ---- Life cycle ----

FsContext* fs_new(ScanContext* scan, const FsTypeRecord* type, int32_t index) {
  if (!scan || !type || !type->module || type->context_size < sizeof(FsContext)) return nullptr;
  // The zero fill matters: the dispatch functions and fs_free take a null op as "not provided",
  // and fs_free relies on unset pointers being null.
  auto* fs = static_cast<FsContext*>(std::calloc(1, type->context_size));
  if (!fs) return nullptr;
  fs->root_id = -1;
  fs->media = scx_get_media(scan);
  fs->index = index;
  fs->fs_type = type->type;
  // Until the scan has accepted the context, a plain free undoes everything. Later failures go
  // through fs_free, which also detaches it from its scan.
  if (scx_new_fs_index(scan, fs) != 0) {
    std::free(fs);
    return nullptr;
  }
  fs->module = type->module;
  if (!g_module_ops.open_context) {
    log_error("%s: type %d has no context init", "fs_new", type->type);
    fs_free(&fs);
    return nullptr;
  }
  // The module is already set here, so a failed open still leads to close_context through fs_free.
  // A module's close must therefore cope with a half-opened context.
  if (g_module_ops.open_context(fs->module, fs) != 0) {
    fs_free(&fs);
    return nullptr;
  }
  // Has to follow open_context, because the display name may be built from the long_name that the
  // module's init fills in.
  fs_update_display_name(fs, 0);
  if (g_module_ops.apply_prefs) g_module_ops.apply_prefs(fs);
  return fs;
}

FsContext* fs_new_of_type(ScanContext* scan, int32_t type) {
  // An unregistered type gives a null record, which fs_new turns into a null result.
  return fs_new(scan, fs_find_type(type), 0);
}

FsContext* fs_new_with_index(ScanContext* scan, int32_t type, int32_t index) {
  return fs_new(scan, fs_find_type(type), index);
}

int fs_register_live(FsContext* fs) {
  if (!fs) return status::kNoScan;
  char name[kFsNameSize + 16];
  const int n = std::snprintf(name, sizeof name, "%s.%d", fs->short_name, fs->index);
  // snprintf returns the full length even when it cuts the text, so this also catches truncation.
  // A 29-character short name with index 3 makes 31 characters and passes; with index 10 it makes
  // 32 and is refused.
  if (n < 0 || static_cast<size_t>(n) > kFsFolderNameMax) {
    log_error("%s: folder name too long for \"%s\"", "fs_register_live", fs->short_name);
    return status::kFolderFailed;
  }
  storage* folder = fs->scan ? fs->scan->folder : nullptr;
  if (!folder) {
    log_error("%s: scan has no folder for \"%s\"", "fs_register_live", name);
    return status::kFolderFailed;
  }
  // A folder opened by an earlier registration is kept, so registering twice does not open a
  // second one.
  if (!fs->storage) fs->storage = storage_new(folder, name);
  if (!fs->storage) return status::kFolderFailed;
  std::lock_guard<std::mutex> lock(g_live_mutex);
  // Linking a context that is already in the list would overwrite its live_next and could close
  // the list into a loop.
  for (FsContext* it = g_live_head; it; it = it->live_next)
    if (it == fs) return status::kOk;
  fs->live_next = g_live_head;
  g_live_head = fs;
  return status::kOk;
}

void fs_free(FsContext** fsp) {
  if (!fsp || !*fsp) return;
  FsContext* fs = *fsp;
  *fsp = nullptr;
  // The context leaves its scan and the live list before anything is torn down, so lookups cannot
  // return one that is half destroyed.
  if (fs->scan) scx_remove_fs(fs->scan, fs);
  unlinkLive(fs);
  // The scanner's destroy runs while the storage and the module are still there, and the module is
  // closed last, after the storage is gone.
  if (fs->ops.destroy) fs->ops.destroy(fs);
  storage_free(&fs->storage);
  if (fs->module && g_module_ops.close_context) g_module_ops.close_context(fs->module, fs);
  std::memset(static_cast<void*>(fs), 0, sizeof(FsContext));
  std::free(fs);
}

// ---- References ----

FsContext* fs_for_keyref(int32_t key, int32_t subkey) {
  (void)key;
  // Bits 8 to 15 hold the index and bits 24 to 27 the scan slot: a subkey of 0x02000300 means
  // index 3 in slot 2. A context with an index above 255 or a slot above 15 cannot be matched. The
  // file system type is not compared, so with equal index and slot the newest registered context
  // wins.
  const uint32_t bits = static_cast<uint32_t>(subkey);
  const int32_t index = static_cast<int32_t>((bits >> 8) & 0xFF);
  const int32_t slot = static_cast<int32_t>((bits >> 24) & 0xF);
  std::lock_guard<std::mutex> lock(g_live_mutex);
  for (FsContext* fs = g_live_head; fs; fs = fs->live_next)
    if (fs->index == index && scanSlot(fs) == slot) return fs;
  return nullptr;
}

DynArray* fs_list_for_keyrefs(const DynArray* refs) {
  DynArray* out = newPointerArray();
  // Unusable input gives an empty array rather than null; null means the array itself could not be
  // allocated.
  if (!out || !refs || !refs->data || refs->elem_size != static_cast<int32_t>(sizeof(Keyref)))
    return out;
  auto* items = static_cast<const Keyref*>(refs->data);
  for (int32_t i = 0; i < refs->count; ++i) {
    const Keyref ref = items[i];
    // This reference already covers every live context, so the remaining ones are not read.
    if (keyref_is_all_scans(ref.key, ref.subkey)) {
      for (FsContext* fs : liveSnapshot()) pushUnique(out, fs);
      break;
    }
    // A whole-scan reference expands through the scan's own list, which can include contexts not
    // registered as live.
    if (keyref_is_scan(ref.key, ref.subkey)) {
      ScanContext* scan = scx_for_keyref(ref.key, ref.subkey);
      for (int32_t j = 0; j < scx_num_fs(scan); ++j) pushUnique(out, scx_fs_at(scan, j));
      continue;
    }
    pushUnique(out, fs_for_keyref(ref.key, ref.subkey));
  }
  return out;
}

// Selected contexts come newest first, as in the live list.
DynArray* fs_list_selected() {
  DynArray* out = newPointerArray();
  if (!out) return nullptr;
  for (FsContext* fs : liveSnapshot())
    if (fs->root_selection != 0) pushUnique(out, fs);
  return out;
}

int64_t fs_keyref_base(const FsContext* fs) {
  if (!fs) return 0;
  // The casts to unsigned keep a set top bit from being sign-extended and make the shift well
  // defined. A context word of 0x02000300 becomes 0x0200030000000000, leaving the low 32 bits free
  // for a key.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(contextBits(fs))) << 32);
}

int64_t fs_root_keyref(const FsContext* fs) {
  if (!fs) return 0;
  return keyref_for_fs_root(scanSlot(fs), fs->fs_type, fs->index).value();
}

// ---- Names and counters ----

void fs_update_display_name(FsContext* fs, int many) {
  if (!fs) return;
  if (fs->fs_type == FS_TYPE_CBR) {
    // The reconstructed-files tree shows its module's name; a context whose init named only
    // the display name keeps that one rather than going blank.
    if (fs->long_name[0]) copyName(fs->display_name, kFsNameSize, fs->long_name);
    return;
  }
  // With several trees to tell apart, the module's long name goes in the brackets: "Abc" gives
  // "Found Files (Abc)" before translation.
  if (many) {
    // The translation is a format with one text argument; the typed formatter keeps a
    // translator's stray conversions from reading arguments that are not there.
    const NV::ustring format = NVLocalizedString("Found Files (%s)");
    const std::string name = fs->long_name;
    const PrintfArg args[] = {makePrintfArg(name)};
    std::ostringstream out;
    printfFormat(out, format.c_str(), args, 1);
    copyName(fs->display_name, kFsNameSize, out.str().c_str());
  } else {
    copyName(fs->display_name, kFsNameSize, localized("Found Files").c_str());
  }
}

// Points into the context, so the text changes with fs_update_display_name and ends with fs_free.
const char* fs_display_name(const FsContext* fs) { return fs ? fs->display_name : nullptr; }

// Adds to what info already holds, so a caller can sum several contexts. Null arguments add
// nothing and still return kOk.
int fs_add_selected_counters(const FsContext* fs, TreeInfo* info) {
  if (fs && info) treeinfo_add(info, fs->selected);
  return status::kOk;
}

// ---- Persistence ----

namespace {

int archiveItems(FsContext* fs, Archive* ar) {
  uint8_t selected[kTreeInfoSize];
  uint8_t recovered[kTreeInfoSize];
  treeinfo_pack(fs->selected, selected);
  treeinfo_pack(fs->recovered, recovered);
  // unarchiveItems reads the same names in this same order, so a change to one needs the matching
  // change in the other. The first failure skips all later items and is the code returned.
  int rc = archive_long(ar, "fs_type", fs->fs_type);
  if (rc == 0) rc = archive_long(ar, "index", fs->index);
  if (rc == 0) rc = archive_long(ar, "subtype", fs->subtype);
  if (rc == 0) rc = archive_quad(ar, "id_root", fs->root_id);
  if (rc == 0) rc = archive_bytes(ar, "fskey", fs->fs_key, kFsKeySize);
  if (rc == 0) rc = archive_quad(ar, "max_dir_entries", fs->max_dir_entries);
  if (rc == 0) rc = archive_long(ar, "mode", fs->mode);
  if (rc == 0) rc = archive_long(ar, "cat_mode", fs->cat_mode);
  if (rc == 0) rc = archive_bytes(ar, "selected", selected, kTreeInfoSize);
  if (rc == 0) rc = archive_bytes(ar, "recovered", recovered, kTreeInfoSize);
  if (rc == 0) rc = archive_quad(ar, "biggest_id", fs->biggest_id);
  if (rc == 0) rc = archive_long(ar, "recurse_depth", fs->recurse_depth);
  if (rc == 0) rc = archive_long(ar, "filter", fs->filter);
  if (rc == 0) rc = archive_long(ar, "options", fs->options);
  if (rc == 0) rc = archive_bytes(ar, "path", fs->path, kFsPathSize);
  return rc;
}

// Reads the items of block "fs"; the stored index goes to *index for the caller to compare.
int unarchiveItems(FsContext* fs, Archive* ar, int32_t* index) {
  int32_t type = 0;
  uint8_t selected[kTreeInfoSize];
  uint8_t recovered[kTreeInfoSize];
  int rc = unarchive_long(ar, "fs_type", &type);
  // An unregistered type stops the read before any stored item is copied into fs.
  if (rc == 0 && !fs_find_type(type)) {
    log_error("%s: unknown fs type %d", "fs_unarchive_", type);
    rc = status::kFailed;
  }
  if (rc == 0) rc = unarchive_long(ar, "index", index);
  if (rc == 0) rc = unarchive_long(ar, "subtype", &fs->subtype);
  if (rc == 0) rc = unarchive_quad(ar, "id_root", &fs->root_id);
  if (rc == 0) rc = unarchive_bytes_copy(ar, "fskey", fs->fs_key, kFsKeySize);
  if (rc == 0) rc = unarchive_quad(ar, "max_dir_entries", &fs->max_dir_entries);
  if (rc == 0) rc = unarchive_long(ar, "mode", &fs->mode);
  if (rc == 0) rc = unarchive_long(ar, "cat_mode", &fs->cat_mode);
  if (rc == 0) rc = unarchive_bytes_copy(ar, "selected", selected, kTreeInfoSize);
  // Unpacked only after a complete read; a failed unpack ends the chain like a failed read.
  if (rc == 0) rc = treeinfo_unpack(selected, kTreeInfoSize, &fs->selected);
  if (rc == 0) rc = unarchive_bytes_copy(ar, "recovered", recovered, kTreeInfoSize);
  if (rc == 0) rc = treeinfo_unpack(recovered, kTreeInfoSize, &fs->recovered);
  if (rc == 0) rc = unarchive_quad(ar, "biggest_id", &fs->biggest_id);
  if (rc == 0) rc = unarchive_long(ar, "recurse_depth", &fs->recurse_depth);
  if (rc == 0) rc = unarchive_long(ar, "filter", &fs->filter);
  if (rc == 0) rc = unarchive_long(ar, "options", &fs->options);
  if (rc == 0) rc = unarchive_bytes_copy(ar, "path", fs->path, kFsPathSize);
  // Scanners read the path as text: a stored one without its terminator must not run on
  // into the fields behind it.
  fs->path[kFsPathSize - 1] = '\0';
  if (rc != 0) log_error("%s: archive error for %d", "fs_unarchive_", rc);
  return rc;
}

}  // namespace

int fs_archive(FsContext* fs, Archive* archive) {
  if (!fs || !archive) return status::kBadArgument;
  int rc = archive_start_block(archive, "fs", kFsArchiveBlockVersion);
  if (rc == 0) {
    rc = archiveItems(fs, archive);
    if (rc != 0) log_error("%s: archive error for %d", "fs_archive", rc);
  } else {
    log_error("%s: archive error for %d", "fs_archive", rc);
  }
  // The scanner's own data follows the common items inside the same block, and only when those
  // were written without error.
  if (rc == 0 && fs->ops.archive) rc = fs->ops.archive(fs, archive);
  // Runs after failures too, so that each start call has its matching end.
  archive_end_block(archive, "fs");
  return rc;
}

int fs_unarchive(FsContext* fs, Archive* archive) {
  if (!fs || !archive) return status::kBadArgument;
  int rc = archive_start_block(archive, "fs", kFsArchiveBlockVersion);
  if (rc != 0) {
    log_error("%s: archive error for %d", "fs_unarchive", rc);
  } else if (archive_get_compat_version(archive) < kFsMinCompatVersion) {
    rc = status::kFailed;
  } else {
    int32_t index = -1;
    // The stored index must equal that of the context being filled. By then the items have been
    // copied into fs, so after a failure its fields may be a mix of old and stored values.
    if (unarchiveItems(fs, archive, &index) != 0 || index != fs->index) {
      rc = status::kFailed;
    } else if (fs->ops.unarchive) {
      rc = fs->ops.unarchive(fs, archive);
    }
  }
  archive_end_block(archive, "fs");
  return rc;
}

// ---- Scanning ----

FsContext* fs_detect(ScanContext* scan) {
  for (const FsTypeRecord& type : fs_registered_types()) {
    FsContext* fs = fs_new(scan, &type, 0);
    if (!fs) continue;
    // The first match is returned still open and is the caller's to free. A type without a probe
    // cannot match here.
    if (fs->ops.probe && fs->ops.probe(fs)) return fs;
    fs_free(&fs);
  }
  return nullptr;
}

int fs_quick_scan_all(ScanContext* scan) {
  bool kept = false;
  for (const FsTypeRecord& type : fs_registered_types()) {
    // Each scanner says what it does in its own words, if at all: the words of the one
    // before it ("Finishing...") must not stand over another's search for its volume.
    progress_set_summary(localized("Looking for volumes...").c_str());
    FsContext* fs = fs_new(scan, &type, 0);
    // Unlike fs_detect, which skips a type whose context cannot be made, this ends the whole scan.
    // Contexts kept from earlier types stay with the scan.
    if (!fs) return status::kNoMemory;
    const int rc = fs->ops.quick_scan ? fs->ops.quick_scan(fs) : status::kFailed;
    if (rc == 0)
      kept = true;
    else
      fs_free(&fs);
    // A scanner stopped by a cancel may say only that it failed: the scan ends here, as
    // cancelled, without the other scanners looking for volumes on a source the person
    // asked to stop reading.
    if (rc == status::kCancelled || progress_cancel_requested()) return status::kCancelled;
  }
  // One successful scanner is enough; several may each have kept a context.
  return kept ? status::kOk : status::kFailed;
}

int media_identify_fs(Media* media) {
  if (!media) return status::kFailed;
  const char* name = media_get_name(media);
  // A medium that already has both a name and a file system code is not read again.
  if (name && name[0] && media_get_fs_type(media) != 0) return status::kOk;
  ScanContext* prescan = scx_new_prescan(media, storage_root());
  if (!prescan) return status::kFailed;
  const std::vector<FsTypeRecord> types = fs_registered_types();
  FsContext* found = nullptr;
  // Naming a medium's file system only looks (common/failing_reads.h): a failing drive is not
  // asked alone for the sectors a recogniser meets failing; the scans read what they need.
  const FailingReadsProbe probe;
  // Every type's probe is tried before any type's detect, so a probe match wins over a detect
  // match whatever the registration order.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (const FsTypeRecord& type : types) {
      FsContext* fs = fs_new(prescan, &type, 0);
      if (!fs) continue;
      bool (*test)(FsContext*) = pass == 0 ? fs->ops.probe : fs->ops.detect;
      if (test && test(fs)) {
        found = fs;
        break;
      }
      fs_free(&fs);
    }
  }
  int rc = status::kFailed;
  if (found) {
    // The type sits above the low four bits of the subtype: type 5 with subtype 2 gives 0x52.
    media_set_fs_code(media, found->fs_type << 4 | (found->subtype & 0xF));
    if (found->ops.volume_name) {
      char volume[kFsVolumeNameSize] = {};
      // Without a volume name the medium keeps the name it had, and identification still succeeds.
      if (found->ops.volume_name(found, volume, sizeof volume) == 0) {
        volume[sizeof volume - 1] = '\0';
        media_set_name(media, volume);
      }
    }
    // Must come before scx_free, because fs_free still removes the context from the prescan.
    fs_free(&found);
    rc = status::kOk;
  }
  scx_free(&prescan);
  return rc;
}

// Called on each fs_add_type that passes its checks; it installs the same function every time, so
// repeating it changes nothing.
void fs_install_identify_hook() { media_set_identify_fs_hook(media_identify_fs); }

// ---- Live list ----

std::vector<FsContext*> fs_live_contexts() { return liveSnapshot(); }

// ---- Single operations ----

int fs_deleted_scan(FsContext* fs) {
  // Like the wrappers below, this accepts a null context or a missing op and returns a neutral
  // result: kFailed for actions, 0 for counts, null or an empty list for data.
  return fs && fs->ops.deleted_scan ? fs->ops.deleted_scan(fs) : status::kFailed;
}

int32_t fs_root_child_count(FsContext* fs) {
  return fs && fs->ops.root_child_count ? fs->ops.root_child_count(fs) : 0;
}

int64_t fs_node_count(FsContext* fs) {
  return fs && fs->ops.node_count ? fs->ops.node_count(fs) : 0;
}

int fs_set_selection(FsContext* fs, DynArray* refs, int32_t value) {
  // An empty selection, or a scanner without selection support, counts as done rather than failed.
  if (!fs || !fs->ops.set_selection || !refs || refs->count <= 0) return status::kOk;
  return fs->ops.set_selection(fs, refs, value);
}

std::vector<AblLayoutRecord> fs_abl(FsContext* fs) {
  if (!fs || !fs->ops.abl_tables) return {};
  return fs->ops.abl_tables(fs);
}

void fs_set_abl(FsContext* fs, int32_t choice) {
  if (fs && fs->ops.choose_abl) fs->ops.choose_abl(fs, choice);
}

int32_t fs_abl_count(FsContext* fs) {
  // Here -1 means that there is no answer, which keeps it apart from a real count of 0.
  return fs && fs->ops.current_abl ? fs->ops.current_abl(fs) : -1;
}

void fs_flush(FsContext* fs) {
  if (fs && fs->ops.flush) fs->ops.flush(fs);
}

DynArray* fs_ext_attrs(FsContext* fs, int32_t key, int32_t keynum) {
  return fs && fs->ops.ext_attrs ? fs->ops.ext_attrs(fs, key, keynum) : nullptr;
}

int fs_refresh_root_selection(FsContext* fs) {
  return fs && fs->ops.refresh_root_selection ? fs->ops.refresh_root_selection(fs)
                                              : status::kFailed;
}

int fs_layout_params(FsContext* fs, void* record) {
  return fs && fs->ops.layout_params ? fs->ops.layout_params(fs, record) : status::kFailed;
}

int fs_list_pseudo_children(FsContext* fs, int32_t key, int32_t keynum, void* results,
                            int32_t* count) {
  return fs && fs->ops.list_pseudo_children
             ? fs->ops.list_pseudo_children(fs, key, keynum, results, count)
             : status::kFailed;
}

int fs_recover_hook(FsContext* fs, void* item, void* unused, int64_t value) {
  return fs && fs->ops.recovery_hook ? fs->ops.recovery_hook(fs, item, unused, value)
                                     : status::kFailed;
}

int fs_children(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  if (!out) return status::kFailed;
  // Done before the context is checked, so even a failed call leaves an array shaped for NodeInfo.
  // An array already in that shape keeps its entries and reaches the scanner with them.
  if (out->elem_size != static_cast<int32_t>(sizeof(NodeInfo))) {
    // The array is reshaped for NodeInfo records; what it held in another shape is gone.
    out->count = 0;
    out->elem_size = static_cast<int32_t>(sizeof(NodeInfo));
  }
  if (!fs || !fs->ops.children) return status::kFailed;
  return fs->ops.children(fs, key, keynum, out);
}

DynArray* fs_node_extents(FsContext* fs, int32_t key, int32_t keynum, int fork) {
  return fs && fs->ops.extents ? fs->ops.extents(fs, key, keynum, fork) : nullptr;
}
