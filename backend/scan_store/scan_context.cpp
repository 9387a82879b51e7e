#include "backend/scan_store/scan_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/media_archive.h"
#include "backend/scan_store/media_attach.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/posix_shims.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"
#include "common/u8string.h"

namespace {

// The fifteen slots; slot n is g_slots[n - 1]. A record without a folder is a free slot.
ScanContext g_slots[kScanSlotCount];
// The scan between scx_begin and scx_end.
ScanContext* g_current = nullptr;
// Scan numbers name the scans; the first scan of a run is number 1.
int32_t g_scan_counter = 0;
bool g_subscribed = false;

ScanTime timeNow() {
  compat_timeval tv{};
  compat_gettimeofday(&tv, nullptr);
  ScanTime t{};
  t.seconds = static_cast<int32_t>(tv.tv_sec);
  t.microseconds = static_cast<int32_t>(tv.tv_usec);
  return t;
}

bool slotInRange(int32_t slot) { return slot >= 1 && slot <= kScanSlotCount; }

void logArchiveError(const char* function, int rc) {
  log_error("%s: archive error for %d", function, rc);
}

// Copies text into a fixed field of size bytes, cut and always terminated.
void copyField(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text) str_copy_bounded(field, size, text);
}

// ---- File-system list ----

int32_t fsCount(const ScanContext* scan) { return scan && scan->fs_list ? scan->fs_list->count : 0; }

FsContext* fsAt(const ScanContext* scan, int32_t i) {
  if (!scan || !scan->fs_list || i < 0 || i >= scan->fs_list->count) return nullptr;
  return static_cast<FsContext**>(scan->fs_list->data)[i];
}

DynArray* newPointerArray() {
  DynArray* a = dynarray_new(0, 0);
  if (a) a->elem_size = sizeof(void*);
  return a;
}

// Frees the malloc'ed texts of a DynArray of char* elements.
void freeStringElements(DynArray* array) {
  if (!array) return;
  auto** texts = static_cast<char**>(array->data);
  for (int32_t i = 0; i < array->count; ++i) std::free(texts[i]);
  array->count = 0;
}

// ---- Archive of one scan ----

int writeTime(Archive* ar, const char* name, const ScanTime& t) {
  uint8_t b[8];
  write_le32(b, static_cast<uint32_t>(t.seconds));
  write_le32(b + 4, static_cast<uint32_t>(t.microseconds));
  return archive_bytes(ar, name, b, sizeof b);
}

// Reads a time item of 8 bytes (int32 seconds, int32 microseconds) or 16 bytes (int64
// each, low halves kept). 0, -1 when the item is missing, -16 for another length.
int readTime(Archive* ar, const char* name, ScanTime* t) {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  const int rc = unarchive_bytes(ar, name, &data, &length);
  if (rc != 0) return rc;
  if (length == 8 && data) {
    t->seconds = static_cast<int32_t>(read_le32(data));
    t->microseconds = static_cast<int32_t>(read_le32(data + 4));
    return 0;
  }
  if (length == 16 && data) {
    t->seconds = static_cast<int32_t>(read_le32(data));
    t->microseconds = static_cast<int32_t>(read_le32(data + 8));
    return 0;
  }
  return status::kArchiveRead;
}

// The items of block "scx" after the media block, up to and including "n_fs_list".
int writeScalars(ScanContext* scan, Archive* ar, Media* media) {
  int rc = writeTime(ar, "start_time", scan->start_time);
  if (rc == 0) rc = writeTime(ar, "stop_time", scan->stop_time);
  if (rc == 0) rc = archive_long(ar, "scan_type", scan->scan_type);
  if (rc == 0) rc = archive_long(ar, "scan_state", scan->state);
  if (rc == 0) rc = archive_quad(ar, "start_pos", media_get_start_pos(media));
  if (rc == 0) rc = archive_quad(ar, "stop_pos", media_get_stop_pos(media));
  if (rc == 0) rc = archive_quad(ar, "byte_pos", media_get_byte_pos(media));
  if (rc == 0) rc = archive_quad(ar, "data_pos", media_get_data_pos(media));
  if (rc == 0) rc = archive_long(ar, "status0", scan->status0);
  if (rc == 0) rc = archive_long(ar, "num_children", scan->num_children);
  if (rc == 0) rc = archive_long(ar, "many_file_systems", scan->many_file_systems ? 1 : 0);
  if (rc == 0) rc = archive_long(ar, "n_fs_list", fsCount(scan));
  if (rc == 0) rc = archive_quad(ar, "paused_ms", scan->paused_ms);
  return rc;
}

int readScalars(ScanContext* scan, Archive* ar, int32_t* fsListCount) {
  int32_t many = 0;
  int rc = unarchive_long(ar, "scan_type", &scan->scan_type);
  if (rc == 0) rc = unarchive_long(ar, "scan_state", &scan->state);
  if (rc == 0) rc = unarchive_quad(ar, "start_pos", &scan->start_pos);
  if (rc == 0) rc = unarchive_quad(ar, "stop_pos", &scan->stop_pos);
  if (rc == 0) rc = unarchive_quad(ar, "byte_pos", &scan->byte_pos);
  if (rc == 0) rc = unarchive_quad(ar, "data_pos", &scan->data_pos);
  if (rc == 0) rc = unarchive_long(ar, "status0", &scan->status0);
  if (rc == 0) rc = unarchive_long(ar, "num_children", &scan->num_children);
  if (rc == 0) rc = unarchive_long(ar, "many_file_systems", &many);
  if (rc == 0) rc = unarchive_long(ar, "n_fs_list", fsListCount);
  scan->many_file_systems = many != 0;
  // Archives from before the item have none: their scans were never held paused. A value
  // from a damaged or foreign archive counts only when it could be a pause.
  int64_t paused = 0;
  if (rc == 0 && unarchive_quad(ar, "paused_ms", &paused) == 0 && paused > 0) scan->paused_ms = paused;
  return rc;
}

// Reads the "key" and "treeinfo" files of one file system.
int readFsFiles(FsContext* fs) {
  FileRecord* fp = storage_open(fs->storage, "key", "rb", FILE_KIND_STREAM);
  if (!fp) return status::kFailed;
  uint8_t key[kFsKeySize];
  int rc = file_read_full(fp, key, sizeof key);
  file_free(&fp);
  if (rc != 0) return rc;
  // The reloaded key is marked so that the scanner knows it came back from disk.
  write_le32(key + kFsKeyFlagsOffset, read_le32(key + kFsKeyFlagsOffset) | kFsKeyFlagReloaded);
  std::memcpy(fs->fs_key, key, sizeof key);

  fp = storage_open(fs->storage, "treeinfo", "rb", FILE_KIND_STREAM);
  if (fp) {
    uint8_t counters[kTreeInfoSize];
    if (file_read_full(fp, counters, sizeof counters) == 0) {
      treeinfo_unpack(counters, sizeof counters, &fs->selected);
    }
    file_free(&fp);
  }
  return 0;
}

// What this process last wrote into each key and treeinfo file and saw synced, by path. A
// scan's start, its end and the program's exit each save every file system's pair; a save
// that would write the bytes the file already holds from such a write leaves it alone, so
// that each file is synced once per change rather than once per save.
std::mutex gSyncedMutex;
std::map<std::string, std::vector<uint8_t>>& syncedFiles() {
  static auto* files = new std::map<std::string, std::vector<uint8_t>>;
  return *files;
}

// True when the file at path holds exactly these bytes (read without following a link).
bool fileHolds(const std::string& path, const uint8_t* bytes, size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> held(length + 1);
  size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == length && std::memcmp(held.data(), bytes, length) == 0;
}

// One key or treeinfo file on its way to the disk. It is written beside its name (NAME.new)
// and renamed over it once synced, so that a save cut short leaves the file as it was, never
// cut or missing. Its bytes are handed to the kernel with their write-back started when it
// opens; the sync waits until every file of the save has got that far. Synced one after the
// other as each is written, a dozen new small files cost a journal commit each (some 40 ms);
// started together, the first sync commits them all and the others only wait.
struct PendingWrite {
  storage* folder = nullptr;
  std::string name;  // the file's own name, which the written file is renamed to
  std::string path;  // and its path
  std::vector<uint8_t> bytes;
  FileRecord* fp = nullptr;  // the file written beside it
  int rc = 0;
};

std::string besideName(const std::string& name) { return name + ".new"; }

// False when the file already holds these bytes from a write this process saw synced:
// nothing to do. Otherwise true, with the file written beside its name (or rc set) in *out.
bool startWrite(storage* folder, const char* name, const uint8_t* bytes, size_t length,
                PendingWrite* out) {
  out->folder = folder;
  out->name = name;
  char* pathText = storage_file_path_dup(folder, name);
  out->path = pathText ? pathText : "";
  std::free(pathText);
  out->bytes.assign(bytes, bytes + length);
  if (!out->path.empty()) {
    std::lock_guard<std::mutex> lock(gSyncedMutex);
    const auto it = syncedFiles().find(out->path);
    if (it != syncedFiles().end() && it->second == out->bytes && fileHolds(out->path, bytes, length))
      return false;
  }
  const std::string beside = besideName(out->name);
  // What an earlier save cut short left there goes first: the file is made anew.
  storage_delete(folder, beside.c_str());
  out->fp = storage_open(folder, beside.c_str(), "wb", FILE_KIND_FD);
  if (!out->fp) {
    out->rc = status::kFailed;
    return true;
  }
  out->rc = file_write_full(out->fp, bytes, length);
#ifdef __linux__
  const int fd = file_fileno(out->fp);
  if (out->rc == 0 && fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

// Closes the written file, which syncs it, and renames it over the file's name unless
// `abandon` (an earlier file of the save failed): then, or when it fails, the written file
// is removed and the named one left as it was. 0, -1 when the file could not be opened,
// -3 when it could not be written, synced or put in place.
int finishWrite(PendingWrite* write, bool abandon) {
  const bool opened = write->fp != nullptr;
  int rc = opened ? write->rc : status::kFailed;
  if (opened) {
    const int closed = file_free(&write->fp);
    if (rc == 0 && closed != 0) rc = closed;
  }
  const std::string beside = besideName(write->name);
  if (opened && rc == 0 && !abandon &&
      storage_rename(write->folder, beside.c_str(), write->name.c_str()) != 0) {
    log_error("%s: Can't put \"%s\" in place: %s", "scx_write_fs_files", write->path.c_str(),
              std::strerror(errno));
    rc = status::kWriteFailed;
  }
  if (opened && (rc != 0 || abandon)) storage_delete(write->folder, beside.c_str());
  if (!write->path.empty()) {
    std::lock_guard<std::mutex> lock(gSyncedMutex);
    if (rc == 0 && !abandon)
      syncedFiles()[write->path] = write->bytes;
    else
      syncedFiles().erase(write->path);
  }
  if (!opened) return status::kFailed;
  return rc == 0 ? 0 : status::kWriteFailed;
}

// Waits until the folder's entries (the renames into it) are on the disk. False when they
// cannot be; a file system that cannot sync a folder has nothing more to wait for.
bool syncFolder(storage* folder) {
  const int fd = ::open(storage_path(folder), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

// ---- Slots ----

void onWorkspaceChanged(const char*, void* argument, void*) {
  scx_close_all();
  if (argument) scx_load_all(static_cast<storage*>(argument));
}

void onEngineQuitting(const char*, void*, void*) { scx_close_all(); }

void subscribeOnce() {
  if (g_subscribed) return;
  g_subscribed = true;
  scx_subscribe();
}

// Frees a used slot and deletes its folder tree; post tells whether "scans_changed" goes
// out now.
int deleteScan(ScanContext** scan, bool post) {
  if (!scan || !*scan) return status::kNoScan;
  char* path = nullptr;
  if ((*scan)->folder) {
    path = strdup(storage_path((*scan)->folder));
    if (!path) {
      add_error(engine_error::kScanDeleteNoMemory);
      return status::kNoScan;
    }
  }
  scx_free(scan);
  int rc = 0;
  if (path) {
    const int del = recursive_delete(path);
    if (del != 0) {
      log_error("Failed to delete scan dir \"%s\" (%d)", path, del);
      rc = status::kFolderFailed;
    }
    std::free(path);
  }
  if (post) notify_post("scans_changed", nullptr);
  return rc;
}

}  // namespace

// ---- Records ----

void treeinfo_pack(const TreeInfo& info, uint8_t out[kTreeInfoSize]) {
  write_le64(out, info.files);
  write_le64(out + 8, info.folders);
  write_le64(out + 16, info.hard_links);
  write_le64(out + 24, info.symlinks);
  write_le64(out + 32, info.bytes);
}

int treeinfo_unpack(const uint8_t* in, size_t length, TreeInfo* info) {
  if (!in || !info) return status::kNoScan;
  if (length < kTreeInfoSize) return status::kArchiveRead;
  info->files = read_le64(in);
  info->folders = read_le64(in + 8);
  info->hard_links = read_le64(in + 16);
  info->symlinks = read_le64(in + 24);
  info->bytes = read_le64(in + 32);
  return 0;
}

void treeinfo_add(TreeInfo* a, const TreeInfo& b) {
  if (!a) return;
  a->files += b.files;
  a->folders += b.folders;
  a->hard_links += b.hard_links;
  a->symlinks += b.symlinks;
  a->bytes += b.bytes;
}

void scan_info_pack(const ScanInfo& info, uint8_t out[kScanInfoSize]) {
  std::memset(out, 0, kScanInfoSize);
  write_le32(out + 0, static_cast<uint32_t>(info.slot));
  write_le32(out + 4, static_cast<uint32_t>(info.number));
  write_le32(out + 8, static_cast<uint32_t>(info.media_id));
  std::memcpy(out + 16, info.name, strnlen(info.name, sizeof info.name - 1));
  std::memcpy(out + 48, info.media_name, strnlen(info.media_name, sizeof info.media_name - 1));
  write_le32(out + 560, static_cast<uint32_t>(info.key));
  write_le32(out + 564, static_cast<uint32_t>(info.subkey));
  write_le64(out + 568, static_cast<uint64_t>(info.start_time));
  write_le64(out + 576, static_cast<uint64_t>(info.stop_time));
  write_le64(out + 584, static_cast<uint64_t>(info.total_size));
  write_le32(out + 592, static_cast<uint32_t>(info.scan_type));
  write_le32(out + 596, static_cast<uint32_t>(info.scan_state));
  write_le32(out + 600, static_cast<uint32_t>(info.media_match));
  write_le64(out + 604, static_cast<uint64_t>(info.paused_ms));
}

int scan_info_unpack(const uint8_t* in, size_t length, ScanInfo* info) {
  if (!in || !info) return status::kNoScan;
  *info = ScanInfo{};
  if (length < kScanInfoSize) return status::kArchiveRead;
  info->slot = static_cast<int32_t>(read_le32(in + 0));
  info->number = static_cast<int32_t>(read_le32(in + 4));
  info->media_id = static_cast<int32_t>(read_le32(in + 8));
  std::memcpy(info->name, in + 16, sizeof info->name - 1);
  std::memcpy(info->media_name, in + 48, sizeof info->media_name - 1);
  info->key = static_cast<int32_t>(read_le32(in + 560));
  info->subkey = static_cast<int32_t>(read_le32(in + 564));
  info->start_time = static_cast<int64_t>(read_le64(in + 568));
  info->stop_time = static_cast<int64_t>(read_le64(in + 576));
  info->total_size = static_cast<int64_t>(read_le64(in + 584));
  info->scan_type = static_cast<int32_t>(read_le32(in + 592));
  info->scan_state = static_cast<int32_t>(read_le32(in + 596));
  info->media_match = static_cast<int32_t>(read_le32(in + 600));
  info->paused_ms = static_cast<int64_t>(read_le64(in + 604));
  return 0;
}

bool scan_info_fill(const ScanContext* scan, bool archived, ScanInfo* out) {
  if (!scan || !out) return false;
  *out = ScanInfo{};
  out->slot = scan->slot;
  out->number = scan->number;
  const Media* media = scan->media ? scan->media : (archived ? scan->archived_media : nullptr);
  out->media_id = media_get_id(media);
  copyField(out->name, sizeof out->name, scan->name);
  const char* title = scan->media_title && *scan->media_title ? scan->media_title : nullptr;
  copyField(out->media_name, sizeof out->media_name, media ? (title ? title : media_get_name(media)) : nullptr);
  const Keyref ref = keyref_for_scan(scan->slot);
  out->key = ref.key;
  out->subkey = ref.subkey;
  out->start_time = scan->start_time.seconds;
  out->start_microseconds = scan->start_time.microseconds;
  out->stop_time = scan->stop_time.seconds;
  out->total_size = scan->folder ? dir_size(storage_path(scan->folder)) : 0;
  if (const char* folder = scan->folder ? storage_path(scan->folder) : nullptr) {
    // A name the import wrote; read as far as the field holds, up to the first control byte.
    const std::string marker = std::string(folder) + "/" + kScanImportedFromFile;
    const int fd = sys_open_regular(AT_FDCWD, marker.c_str());
    if (fd >= 0) {
      const ssize_t n = ::read(fd, out->imported_from, sizeof out->imported_from - 1);
      ::close(fd);
      const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
      size_t end = 0;
      while (end < length && static_cast<unsigned char>(out->imported_from[end]) >= 0x20) ++end;
      std::memset(out->imported_from + end, 0, sizeof out->imported_from - end);
    }
    const std::string losses = std::string(folder) + "/" + kScanLossesFile;
    const int lossesFd = sys_open_regular(AT_FDCWD, losses.c_str());
    if (lossesFd >= 0) {
      // Digits only, at most 18 of them: anything else in the file counts as no note.
      char digits[20] = {};
      const ssize_t n = ::read(lossesFd, digits, sizeof digits - 1);
      ::close(lossesFd);
      int64_t count = 0;
      for (ssize_t i = 0; i < n && i < 18 && digits[i] >= '0' && digits[i] <= '9'; ++i)
        count = count * 10 + (digits[i] - '0');
      out->losses = count;
    }
  }
  out->scan_type = scan->scan_type;
  out->scan_state = scan->state;
  out->media_match = scan->media_match;
  out->paused_ms = scan->paused_ms;
  return true;
}

bool scx_note_losses(const ScanContext* scan, int64_t losses) {
  const char* folder = scan && scan->folder ? storage_path(scan->folder) : nullptr;
  if (!folder) return false;
  const std::string marker = std::string(folder) + "/" + kScanLossesFile;
  u8_unlink(marker.c_str());
  if (losses <= 0) return true;
  const std::string text = std::to_string(losses);
  const int fd = u8_open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  const bool written = fd >= 0 && sys_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// ---- Slots ----

ScanContext* scx_slot(int32_t slot) { return slotInRange(slot) ? &g_slots[slot - 1] : nullptr; }

bool scx_slot_used(int32_t slot) { return slotInRange(slot) && g_slots[slot - 1].folder != nullptr; }

int32_t scx_num_used_slots() {
  int32_t n = 0;
  for (int32_t s = 1; s <= kScanSlotCount; ++s) n += scx_slot_used(s) ? 1 : 0;
  return n;
}

void scx_slot_folder_name(int32_t slot, char* buffer, size_t size) {
  if (buffer && size > 0) snprintf(buffer, size, "Scan.%02d", slot);
}

ScanContext* scx_current() { return g_current; }

ScanContext* scx_alloc_slot(storage* workspace, int32_t slot) {
  subscribeOnce();
  if (!workspace) return nullptr;
  if (slot == 0) {
    for (int32_t s = 1; s <= kScanSlotCount && slot == 0; ++s) {
      if (!scx_slot_used(s)) slot = s;
    }
    if (slot == 0) return nullptr;
  } else if (!slotInRange(slot) || scx_slot_used(slot)) {
    return nullptr;
  }
  ScanContext* scan = &g_slots[slot - 1];
  std::memset(scan, 0, sizeof *scan);
  char name[16];
  scx_slot_folder_name(slot, name, sizeof name);
  scan->folder = storage_new(workspace, name);
  scan->fs_list = newPointerArray();
  if (!scan->folder || !scan->fs_list || !is_directory(storage_path(scan->folder))) {
    // A slot without its folder would fail every later write; leave it free.
    storage_free(&scan->folder);
    dynarray_free(scan->fs_list);
    std::memset(scan, 0, sizeof *scan);
    return nullptr;
  }
  scan->slot = slot;
  return scan;
}

namespace {

constexpr const char* kMediaTitleFile = "medianame";
// The longest title kept: what the scan record's media name field holds.
constexpr int64_t kMediaTitleMax = sizeof(ScanInfo::media_name) - 1;

// The slot's kept media title, or null when there is none or it is not a whole, valid text
// (the file is outside data like the rest of the folder).
char* readMediaTitle(storage* folder) {
  const int64_t size = storage_file_size(folder, kMediaTitleFile);
  if (size <= 0 || size > kMediaTitleMax) return nullptr;
  FileRecord* fp = storage_open(folder, kMediaTitleFile, "rb", FILE_KIND_STREAM);
  if (!fp) return nullptr;
  std::string text(static_cast<size_t>(size), '\0');
  const int rc = file_read_full(fp, text.data(), static_cast<int32_t>(size));
  file_free(&fp);
  if (rc != 0 || text.find('\0') != std::string::npos || !norvale::u8string::is_valid_utf8(text.c_str()))
    return nullptr;
  return strdup(text.c_str());
}

}  // namespace

int scx_set_media_title(ScanContext* scan, const char* title) {
  if (!scan) return status::kNoScan;
  std::free(scan->media_title);
  scan->media_title = nullptr;
  if (!title || !*title) {
    if (scan->folder) storage_delete(scan->folder, kMediaTitleFile);
    return 0;
  }
  // Cut to what the record holds, at a character boundary.
  size_t length = std::min(std::strlen(title), static_cast<size_t>(kMediaTitleMax));
  while (length > 0 && length < std::strlen(title) && (static_cast<unsigned char>(title[length]) & 0xC0) == 0x80)
    --length;
  scan->media_title = strndup(title, length);
  if (!scan->media_title || !scan->folder) return 0;
  // Written beside and renamed over: a program that ends meanwhile leaves no cut name.
  const std::string temporary = std::string(kMediaTitleFile) + ".new";
  FileRecord* fp = storage_open(scan->folder, temporary.c_str(), "wb", FILE_KIND_STREAM);
  int rc = fp ? file_write_full(fp, scan->media_title, static_cast<int32_t>(length)) : status::kWriteFailed;
  if (fp && file_free(&fp) != 0 && rc == 0) rc = status::kWriteFailed;
  if (rc == 0 && storage_rename(scan->folder, temporary.c_str(), kMediaTitleFile) != 0) rc = status::kWriteFailed;
  if (rc != 0) {
    storage_delete(scan->folder, temporary.c_str());
    log_warning("%s: Can't keep the media name of the scan in slot %d", "scx_set_media_title", scan->slot);
    return status::kWriteFailed;
  }
  return 0;
}

ScanContext* scx_new(int32_t scan_type, Media* media, storage* workspace) {
  ScanContext* scan = scx_alloc_slot(workspace, 0);
  if (!scan) return nullptr;
  scan->number = ++g_scan_counter;
  scan->name = asprintf_dup("Scan %d", scan->number);
  scan->media = media;
  scan->start_time = timeNow();
  scan->stop_time = scan->start_time;
  std::memset(scan->fs_index_map, 0, sizeof scan->fs_index_map);
  scan->scan_type = scan_type;
  scan->state = SCAN_STATE_RUNNING;
  if (scan_type == SCAN_TYPE_DELETED || scan_type == SCAN_TYPE_DEEP) {
    scan->cbr_fs = fs_new_of_type(scan, FS_TYPE_CBR);
    if (!scan->cbr_fs) {
      scx_free(&scan);
      return nullptr;
    }
  }
  return scan;
}

ScanContext* scx_new_prescan(Media* media, storage* parent) {
  subscribeOnce();
  auto* scan = static_cast<ScanContext*>(std::calloc(1, sizeof(ScanContext)));
  if (!scan) return nullptr;
  scan->heap_allocated = true;
  scan->media = media;
  const char* path = media_get_path(media);
  const char* last = path ? std::strrchr(path, '/') : nullptr;
  const char* component = last ? last + 1 : (path ? path : "");
  char* name = asprintf_dup("Prescan.%s", component);
  scan->folder = name ? storage_new(parent, name) : nullptr;
  std::free(name);
  scan->fs_list = newPointerArray();
  if (!scan->folder || !scan->fs_list) {
    storage_free(&scan->folder);
    dynarray_free(scan->fs_list);
    std::free(scan);
    return nullptr;
  }
  return scan;
}

ScanContext* scx_new_transient(Media* media) {
  subscribeOnce();
  auto* scan = static_cast<ScanContext*>(std::calloc(1, sizeof(ScanContext)));
  if (!scan) return nullptr;
  scan->transient = true;
  scan->media = media;
  return scan;
}

namespace {
std::atomic<bool> gScratchScans{false};
}  // namespace

void scx_set_scratch_scans(bool on) { gScratchScans.store(on); }

void scx_begin(ScanContext* scan) {
  if (!scan) return;
  g_current = scan;
  scan->start_time = timeNow();
  scan->stop_time = scan->start_time;
  scan->paused_ms = 0;
  scan->start_pos = media_get_start_pos(scan->media);
  scan->stop_pos = media_get_stop_pos(scan->media);
  if (scan->slot != 0 && scan->folder && !gScratchScans.load()) {
    const int rc = scx_archive(scan);
    if (rc != 0) log_warning("%s: Can't save scan %d as it starts (%d)", "scx_begin", scan->slot, rc);
  }
}

int scx_end(ScanContext* scan, int status) {
  if (!scan) return status::kNoScan;
  if (g_current == scan) g_current = nullptr;
  scan->stop_time = timeNow();
  if (status == status::kCancelled || status == status::kDisconnected) {
    scan->state = SCAN_STATE_STOPPED;
  } else {
    int32_t withResults = 0;
    int32_t nonCbr = 0;
    for (int32_t i = 0; i < fsCount(scan); ++i) {
      FsContext* fs = fsAt(scan, i);
      if (fs_root_child_count(fs) > 0) {
        ++withResults;
        if (fs->fs_type != FS_TYPE_CBR) ++nonCbr;
      }
    }
    scan->num_children = withResults;
    scan->many_file_systems = nonCbr > 1;
    scan->state = SCAN_STATE_FINISHED;
    scx_update_fs_names(scan);
  }
  scan->media_match = MEDIA_MATCH_UNIQUE;
  const int rc = scx_archive(scan);
  if (scan->detached_devices) {
    auto** paths = static_cast<char**>(scan->detached_devices->data);
    for (int32_t i = 0; i < scan->detached_devices->count; ++i) media_detach_device(paths[i]);
    freeStringElements(scan->detached_devices);
    dynarray_free(scan->detached_devices);
    scan->detached_devices = nullptr;
  }
  notify_post("scans_changed", nullptr);
  return rc;
}

namespace {

std::string errorText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

// The media's description, or the archived media's when the scan has none attached.
const char* mediaDescription(const ScanContext* scan) {
  Media* media = scan->media ? scan->media : scan->archived_media;
  return media ? media_describe(media) : "";
}

// True when a file system of the scan found something.
bool hasResults(const ScanContext* scan) {
  for (int32_t i = 0; i < fsCount(scan); ++i)
    if (fs_node_count(fsAt(scan, i)) > 0 || fs_root_child_count(fsAt(scan, i)) > 0) return true;
  return false;
}

}  // namespace

int scx_result_status(int status, ScanContext* scan) {
  if (progress_cancel_requested()) {
    if (scx_has_detached_devices(scan)) {
      log_info("aborted due to media detach");
      return status::kDisconnected;
    }
    log_info("user abort");
    return status::kCancelled;
  }
  if (file_write_error()) {
    log_error("write error: %s", errorText().c_str());
    return status::kWriteFailed;
  }
  if (status != 0) {
    log_error("Failed with errors: %s (%d)", errorText().c_str(), status);
    return status;
  }
  if (n_errors() > 0) {
    log_error("Scan of %s completed with some errors: %s", scan ? mediaDescription(scan) : "",
              errorText().c_str());
    return 0;
  }
  log_info("Scan of %s completed with no errors.", scan ? mediaDescription(scan) : "");
  return 0;
}

int scx_conclude(ScanContext* scan, int status, bool requireResults) {
  int result = scx_result_status(status, scan);
  scx_end(scan, result);
  const bool empty = requireResults && !hasResults(scan);
  if (result == 0 && empty) result = status::kFailed;
  // A run that failed with nothing found (a read or write that failed) is no more worth
  // listing than one that found nothing; one cut short by its drive's removal stays, stopped.
  if (result == status::kCancelled || (result == status::kFailed && requireResults) ||
      (empty && result != 0 && result != status::kDisconnected))
    scx_delete(&scan);
  return result;
}

int scx_abandon(ScanContext* scan, int status) {
  // A cancel that came from the removal of the scanned drive is reported as such, not as the
  // user's own cancel; scx_end hands the recorded devices on, so ask first.
  const int result =
      status == status::kCancelled && scx_has_detached_devices(scan) ? status::kDisconnected
                                                                      : status;
  scx_end(scan, result);
  scx_delete(&scan);
  return result;
}

// ---- Saving and loading ----

namespace {

// Puts the context just written ("context.new") in place of the saved one.
int replaceContext(storage* folder) {
  char* written = storage_file_path_dup(folder, "context.new");
  char* saved = storage_file_path_dup(folder, "context");
  int rc = 0;
  if (!written || !saved || std::rename(written, saved) != 0) {
    log_error("%s: Can't put the scan's context in place: %s", "scx_archive", std::strerror(errno));
    rc = status::kWriteFailed;
  }
  std::free(written);
  std::free(saved);
  return rc;
}

}  // namespace

int scx_archive(ScanContext* scan) {
  if (!scan || !scan->folder) return status::kNoScan;
  // Written beside the saved context and renamed over it once whole: a program ended while
  // it saved leaves the previous context (or none), never a cut one.
  // Put together in memory and written with one write: a few dozen small items, each of
  // which would otherwise be a write of its own on every save of the scan.
  Archive* ar = archive_new_in(scan->folder, "context.new", ARCHIVE_WRITE_WHOLE);
  if (!ar) return status::kWriteFailed;
  int fsStatus = 0;
  int rc = archive_start_block(ar, "scx", 1);
  if (rc == 0) rc = archive_long(ar, "compat_version", kScanCompatVersion);
  Media* media = scan->media ? scan->media : scan->archived_media;
  if (rc == 0) {
    // The attached media is sampled afresh; the archived copy keeps what it had.
    rc = media_archive(media, ar, scan->media ? 1 : 0);
    if (rc == 0) {
      rc = writeScalars(scan, ar, media);
      for (int32_t i = 0; rc == 0 && i < fsCount(scan); ++i) {
        FsContext* fs = fsAt(scan, i);
        rc = archive_long(ar, "fs_type", fs->fs_type);
        if (rc == 0) rc = archive_long(ar, "fs_index", fs->index);
        if (rc == 0) {
          const int frc = fs_archive(fs, ar);
          if (frc != 0 && fsStatus == 0) fsStatus = frc;
        }
      }
      if (rc != 0) logArchiveError("scx_archive", rc);
    }
  } else {
    logArchiveError("scx_archive", rc);
  }
  archive_end_block(ar, "scx");
  // The context goes in place last: every other file of the save is whole under its name
  // before it, so a save cut short leaves the previous context (or none) beside files at
  // least as new, never a context whose files are missing or cut.
  // A file system whose own block failed still has its files written and the context put
  // in place; its failure is what the save returns.
  const int files = rc == 0 ? scx_write_fs_files(scan) : 0;
  const int written = archive_finish(&ar);
  if (rc == 0) rc = written;
  if (rc == 0) rc = files;
  if (rc == 0) rc = replaceContext(scan->folder);
  if (rc != 0) {
    storage_delete(scan->folder, "context.new");
    return rc;
  }
  return fsStatus;
}

int scx_write_fs_files(ScanContext* scan) {
  if (!scan) return status::kNoScan;
  // Every file is written before the first is synced; the first failure stops the writing,
  // and what was opened is still closed. Each goes in under its name once synced, in order,
  // none after a failure; then the folders that took one are synced, so that the names are
  // on the disk before a context that relies on them.
  std::vector<PendingWrite> writes;
  writes.reserve(static_cast<size_t>(std::max(fsCount(scan), 0)) * 2);
  bool failed = false;
  for (int32_t i = 0; i < fsCount(scan) && !failed; ++i) {
    FsContext* fs = fsAt(scan, i);
    uint8_t counters[kTreeInfoSize];
    treeinfo_pack(fs->selected, counters);
    const std::pair<const char*, std::pair<const uint8_t*, size_t>> files[] = {
        {"key", {fs->fs_key, kFsKeySize}}, {"treeinfo", {counters, sizeof counters}}};
    for (const auto& [name, data] : files) {
      PendingWrite write;
      if (!startWrite(fs->storage, name, data.first, data.second, &write)) continue;
      failed = write.rc != 0;
      writes.push_back(std::move(write));
      if (failed) break;
    }
  }
  int rc = 0;
  std::vector<storage*> renamedIn;
  for (PendingWrite& write : writes) {
    if (rc != 0) {
      finishWrite(&write, true);
      continue;
    }
    rc = finishWrite(&write, false);
    if (rc == 0 && (renamedIn.empty() || renamedIn.back() != write.folder))
      renamedIn.push_back(write.folder);
  }
  for (storage* folder : renamedIn) {
    if (syncFolder(folder)) continue;
    log_error("%s: Can't sync \"%s\": %s", "scx_write_fs_files", storage_path(folder),
              std::strerror(errno));
    if (rc == 0) rc = status::kWriteFailed;
  }
  return rc;
}

int scx_init_with_archive(ScanContext* scan, Archive* ar) {
  if (!scan || !ar) return status::kNoScan;
  int rc = archive_start_block(ar, "scx", 1);
  if (rc != 0) {
    logArchiveError("scx_init_with_archive", rc);
    archive_end_block(ar, "scx");
    return rc;
  }
  // Archives from before the version item count as version 0.
  int32_t version = 0;
  if (unarchive_peek_name(ar) == 0 && std::strcmp(archive_scratch_text(ar), "compat_version") == 0) {
    rc = unarchive_long(ar, "compat_version", &version);
    if (rc != 0) version = 0;
  }
  archive_set_compat_version(ar, version);
  if (version != kScanCompatVersion) {
    scan->media_match = MEDIA_MATCH_INCOMPATIBLE;
    if (version < kScanCompatVersion) {
      log_error("Scan archive too old. Current scan compat version = %d, archive = %d",
                kScanCompatVersion, version);
      rc = status::kArchiveTooOld;
    } else {
      log_error("Scan archive too new. Current scan compat version = %d, archive = %d",
                kScanCompatVersion, version);
      rc = status::kArchiveTooNew;
    }
    archive_end_block(ar, "scx");
    return rc;
  }

  scan->media = nullptr;
  media_free(&scan->archived_media);
  const int mediaStatus = media_unarchive(ar, &scan->archived_media);
  scan->media_match = mediaStatus == 0 ? MEDIA_MATCH_NOT_ATTACHED : MEDIA_MATCH_NONE;

  rc = readTime(ar, "start_time", &scan->start_time);
  if (rc == 0) rc = readTime(ar, "stop_time", &scan->stop_time);
  if (rc == status::kArchiveRead) {
    // A time of another size: the rest of the context keeps its zero values.
    archive_end_block(ar, "scx");
    return mediaStatus;
  }
  int32_t fsListCount = 0;
  if (rc == 0) rc = readScalars(scan, ar, &fsListCount);
  // Every file system needs its own index 1..255, so no honest archive lists more.
  if (rc == 0 && (fsListCount < 0 || fsListCount > kMaxFsIndex)) rc = status::kArchiveRead;
  for (int32_t i = 0; rc == 0 && i < fsListCount; ++i) {
    int32_t type = 0;
    int32_t index = 0;
    rc = unarchive_long(ar, "fs_type", &type);
    if (rc == 0) rc = unarchive_long(ar, "fs_index", &index);
    if (rc != 0) break;
    FsContext* fs = fs_new_with_index(scan, type, index);
    if (!fs) {
      rc = status::kFailed;
      break;
    }
    rc = fs_unarchive(fs, ar);
    if (rc != 0) break;
    if (type == FS_TYPE_CBR) scan->cbr_fs = fs;
  }
  for (int32_t i = 0; rc == 0 && i < fsCount(scan); ++i) rc = readFsFiles(fsAt(scan, i));
  if (rc != 0) logArchiveError("scx_init_with_archive", rc);
  archive_end_block(ar, "scx");
  return rc;
}

ScanContext* scx_load_slot(storage* workspace, int32_t slot, int* status) {
  if (status) *status = status::kFailed;
  ScanContext* scan = scx_alloc_slot(workspace, slot);
  if (!scan) return nullptr;
  Archive* ar = archive_new_in(scan->folder, "context", ARCHIVE_READ);
  scan->number = ++g_scan_counter;
  scan->name = asprintf_dup("Scan %d", scan->number);
  scan->media_title = readMediaTitle(scan->folder);
  scan->match_score = 0;
  std::memset(scan->fs_index_map, 0, sizeof scan->fs_index_map);
  if (ar) {
    const int rc = scx_init_with_archive(scan, ar);
    if (status) *status = rc;
  } else {
    scan->media_match = MEDIA_MATCH_NONE;
  }
  archive_free(&ar);
  // No scan of an earlier run is still running: this one's program ended while it ran.
  if (scan->state == SCAN_STATE_RUNNING) {
    log_warning("%s: The scan in slot %d was interrupted while it ran", "scx_load_slot", slot);
    scan->state = SCAN_STATE_INTERRUPTED;
  }
  if (scan->media_match == MEDIA_MATCH_NOT_ATTACHED) scx_match_media(scan);
  scx_update_fs_names(scan);
  return scan;
}

int scx_load_all(storage* workspace) {
  if (!workspace) return 0;
  int loaded = 0;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    char name[16];
    scx_slot_folder_name(slot, name, sizeof name);
    norvale::u8string path;
    storage_join(path, workspace, name);
    if (scx_slot_used(slot) || !is_directory(path.c_str())) continue;
    const std::string context = std::string(path.c_str()) + "/context";
    if (!path_exists(context.c_str())) {
      log_warning("%s: Removing \"%s\", a scan that ended before it was first saved", "scx_load_all",
                  path.c_str());
      if (recursive_delete(path.c_str()) != 0) log_warning("Failed to remove scan dir \"%s\"", path.c_str());
      continue;
    }
    if (scx_load_slot(workspace, slot)) ++loaded;
  }
  return loaded;
}

// ---- Freeing and deleting ----

void scx_free(ScanContext** scanp) {
  if (!scanp || !*scanp) return;
  ScanContext* scan = *scanp;
  *scanp = nullptr;
  if (g_current == scan) g_current = nullptr;
  const bool heap = scan->heap_allocated;
  const bool transient = scan->transient;
  if (heap && scan->folder) {
    const char* path = storage_path(scan->folder);
    if (recursive_delete(path) != 0) log_warning("Failed to remove scan dir in free \"%s\"", path);
  }
  if (!transient) {
    // fs_free takes each file system off the list; one that stays is dropped here so that
    // the loop always ends.
    while (fsCount(scan) > 0) {
      const int32_t before = fsCount(scan);
      FsContext* fs = fsAt(scan, before - 1);
      fs_free(&fs);
      if (fsCount(scan) == before) dynarray_remove(scan->fs_list, nullptr, before - 1, 1);
    }
    media_free(&scan->archived_media);
    storage_free(&scan->folder);
    std::free(scan->name);
    std::free(scan->media_title);
    dynarray_free(scan->fs_list);
    freeStringElements(scan->detached_devices);
    dynarray_free(scan->detached_devices);
  }
  std::memset(scan, 0, sizeof *scan);
  if (heap || transient) std::free(scan);
}

int scx_delete(ScanContext** scan) { return deleteScan(scan, true); }

int scx_delete_all() {
  int first = 0;
  bool any = false;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    any = true;
    ScanContext* scan = &g_slots[slot - 1];
    const int rc = deleteScan(&scan, false);
    if (rc != 0 && first == 0) first = rc;
  }
  if (any) notify_post("scans_changed", nullptr);
  return first;
}

void scx_close_all() {
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanContext* scan = &g_slots[slot - 1];
    if (scan->media_match != MEDIA_MATCH_NONE) scx_write_fs_files(scan);
    scx_free(&scan);
  }
  std::memset(g_slots, 0, sizeof g_slots);
}

// ---- Queries ----

ScanContext* scx_for_keyref(int32_t key, int32_t subkey) {
  if (keyref_is_all_scans(key, subkey)) return nullptr;
  const int32_t slot = keyref_slot(subkey);
  return scx_slot_used(slot) ? &g_slots[slot - 1] : nullptr;
}

Media* scx_get_media(const ScanContext* scan) { return scan ? scan->media : nullptr; }

int32_t scx_num_children(const ScanContext* scan) { return scan ? scan->num_children : 0; }

int32_t scx_num_fs(const ScanContext* scan) { return fsCount(scan); }

FsContext* scx_fs_at(const ScanContext* scan, int32_t i) { return fsAt(scan, i); }

bool scx_has_detached_devices(const ScanContext* scan) {
  return scan && scan->detached_devices && scan->detached_devices->count > 0;
}

bool scx_is_finished(const ScanContext* scan) {
  return scan && scan->state == SCAN_STATE_FINISHED && scan->media_match == MEDIA_MATCH_UNIQUE;
}

FsContext* scx_find_fs_of_type(const ScanContext* scan, int32_t type) {
  for (int32_t i = 0; i < fsCount(scan); ++i) {
    FsContext* fs = fsAt(scan, i);
    if (fs && fs->fs_type == type) return fs;
  }
  return nullptr;
}

void scx_collect_fs(const ScanContext* scan, DynArray* array) {
  if (!array) return;
  for (int32_t i = 0; i < fsCount(scan); ++i) {
    FsContext* fs = fsAt(scan, i);
    dynarray_push(array, &fs);
  }
}

int scx_add_detached_device(ScanContext* scan, const char* path) {
  if (!scan || !path) return status::kNoScan;
  if (!scan->detached_devices) {
    scan->detached_devices = newPointerArray();
    if (!scan->detached_devices) return status::kNoMemory;
  }
  char* copy = strdup(path);
  if (!copy) return status::kNoMemory;
  if (!dynarray_push(scan->detached_devices, &copy)) {
    std::free(copy);
    return status::kNoMemory;
  }
  return 0;
}

// ---- File systems of a scan ----

int scx_new_fs_index(ScanContext* scan, FsContext* fs) {
  if (!scan || !fs || !scan->fs_list) return status::kFailed;
  int32_t index = fs->index;
  if (index == 0) {
    for (int32_t i = 1; i <= kMaxFsIndex && index == 0; ++i) {
      if (!scan->fs_index_map[i]) index = i;
    }
    if (index == 0) {
      log_error("scx_new_fs_index couldn't assign new index");
      add_error(engine_error::kFsIndexExhausted);
      return status::kFailed;
    }
  } else if (index < 1 || index > kMaxFsIndex || scan->fs_index_map[index]) {
    log_error("Bad existing fs index value %d", index);
    add_error(engine_error::kFsIndexBad);
    return status::kFailed;
  }
  if (!dynarray_push(scan->fs_list, &fs)) return status::kNoMemory;
  scan->fs_index_map[index] = 1;
  fs->index = index;
  fs->scan = scan;
  return 0;
}

void scx_remove_fs(ScanContext* scan, FsContext* fs) {
  if (!scan || !fs) return;
  if (fs->index >= 1 && fs->index <= kMaxFsIndex) scan->fs_index_map[fs->index] = 0;
  for (int32_t i = fsCount(scan) - 1; i >= 0; --i) {
    if (fsAt(scan, i) == fs) dynarray_remove(scan->fs_list, nullptr, i, 1);
  }
  if (scan->cbr_fs == fs) scan->cbr_fs = nullptr;
}

void scx_update_fs_names(ScanContext* scan) {
  for (int32_t i = 0; i < fsCount(scan); ++i) {
    fs_update_display_name(fsAt(scan, i), scan->many_file_systems ? 1 : 0);
  }
}

int scx_sum_fs_counters(ScanContext* scan, TreeInfo* info) {
  for (int32_t i = 0; info && i < fsCount(scan); ++i) fs_add_selected_counters(fsAt(scan, i), info);
  return 0;
}

DynArray* scx_scan_info_list() {
  std::vector<std::pair<ScanInfo, int32_t>> timed;  // with the microseconds of the stop time
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanInfo info;
    scan_info_fill(&g_slots[slot - 1], true, &info);
    timed.emplace_back(info, g_slots[slot - 1].stop_time.microseconds);
  }
  // Newest first by the low 32 bits of the stop times, to the microsecond: the window shows
  // the first as the scan that just ended, and two scans of one source often end within a
  // second (a quick scan of a small image again after a refresh). Equal times keep slot order.
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    const auto secondsA = static_cast<int32_t>(a.first.stop_time);
    const auto secondsB = static_cast<int32_t>(b.first.stop_time);
    return secondsA != secondsB ? secondsA > secondsB : a.second > b.second;
  });
  std::vector<ScanInfo> infos;
  infos.reserve(timed.size());
  for (const auto& [info, microseconds] : timed) infos.push_back(info);
  DynArray* list = dynarray_new(0, 0);
  if (!list) return nullptr;
  list->elem_size = sizeof(ScanInfo);
  if (!infos.empty() &&
      !dynarray_append(list, infos.data(), static_cast<int32_t>(infos.size()))) {
    dynarray_free(list);
    return nullptr;
  }
  return list;
}

void scx_subscribe() {
  g_subscribed = true;
  notify_add_observer("WorkspaceChanged", onWorkspaceChanged, nullptr);
  notify_add_observer("EngineQuitting", onEngineQuitting, nullptr);
}
