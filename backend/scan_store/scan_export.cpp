// Scan files: export of slots into a folder archive and import into free slots. See
// scan_export.h.
#include "backend/scan_store/scan_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/folder_archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

constexpr const char kSlotPrefix[] = "Scan.";
constexpr size_t kSlotPrefixLength = sizeof kSlotPrefix - 1;

// The scans an export covers, in order and each once.
std::vector<ScanContext*> scansToExport(const Keyref* refs, int32_t count) {
  std::vector<ScanContext*> scans;
  const bool all = count <= 0 || !refs || (count == 1 && refs[0].key == 0 && refs[0].subkey == 0);
  if (all) {
    for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
      if (scx_slot_used(slot)) scans.push_back(scx_slot(slot));
    }
    return scans;
  }
  for (int32_t i = 0; i < count; ++i) {
    ScanContext* scan = scx_for_keyref(refs[i].key, refs[i].subkey);
    if (!scan) continue;
    bool seen = false;
    for (ScanContext* s : scans) seen = seen || s == scan;
    if (!seen) scans.push_back(scan);
  }
  return scans;
}

// The members of one scan: its "context" file, then each file system's folder with the
// counters rewritten just before. The first failure ends the scan.
int exportScan(FolderArchive* far, ScanContext* scan) {
  const char* folder = storage_path(scan->folder);
  if (!folder) return status::kFailed;
  const std::string context = std::string(folder) + "/context";
  int rc = far_add_path(far, context.c_str(), 0);
  if (rc != 0) return rc;
  rc = scx_write_fs_files(scan);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    if (!fs) continue;
    fs_flush(fs);
    const char* fsFolder = storage_path(fs->storage);
    if (!fsFolder) return status::kFailed;
    rc = far_add_path(far, fsFolder, 1);
    if (rc != 0) return rc;
  }
  return status::kOk;
}

std::string errorListText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

// ---- Import ----

struct ImportContext {
  std::string destination;             // the workspace folder
  int32_t newSlot[kScanSlotCount + 1];  // old slot -> new slot, 0 when not imported
  int64_t declared = 0;                // bytes the imported scans' records declare
  int64_t extracted = 0;               // bytes of the files placed so far
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Places a member of the container: a member of an imported slot folder is renamed into its
// new slot folder; everything else is skipped. A member that names an imported slot
// anywhere but as its first component would land outside the slot folder: the whole
// import is refused.
uint32_t importMember(void* context, char* path, size_t size, int kind, int64_t fileSize) {
  auto* import = static_cast<ImportContext*>(context);
  const std::string& dest = import->destination;
  if (std::strncmp(path, dest.c_str(), dest.size()) != 0 || path[dest.size()] != '/')
    return FAR_ABORT;
  char* relative = path + dest.size() + 1;

  // The first component that starts with "Scan.".
  char* slotText = nullptr;
  for (char* p = relative; *p; ++p) {
    if ((p == relative || p[-1] == '/') && std::strncmp(p, kSlotPrefix, kSlotPrefixLength) == 0) {
      slotText = p + kSlotPrefixLength;
      break;
    }
  }
  if (!slotText) return FAR_SKIP_DATA | FAR_SKIP_FOLDER;
  if (!isDigit(slotText[0]) || !isDigit(slotText[1])) {
    log_error("Bad Scan.%%d in far path %s", path);
    return FAR_SKIP_DATA | FAR_SKIP_FOLDER;
  }
  const int32_t oldSlot = (slotText[0] - '0') * 10 + (slotText[1] - '0');
  if (oldSlot < 1 || oldSlot > kScanSlotCount || import->newSlot[oldSlot] == 0)
    return FAR_SKIP_DATA | FAR_SKIP_FOLDER;
  const bool firstComponent = slotText == relative + kSlotPrefixLength;
  if (!firstComponent || (slotText[2] != '/' && slotText[2] != '\0')) {
    log_error("Scan member outside its slot folder in far path %s", path);
    return FAR_ABORT;
  }
  // The slot folder itself as a file would take the new slot's name and hold nothing.
  if (kind == FAR_MEMBER_FILE && slotText[2] == '\0') {
    log_error("Scan slot folder given as a file in far path %s", path);
    return FAR_ABORT;
  }
  // A file that would take the import past what its records declared is refused with the
  // whole import: the free-space check was made against the declared sizes.
  if (kind == FAR_MEMBER_FILE) {
    const int64_t size = fileSize > 0 ? fileSize : 0;
    if (size > import->declared - import->extracted) {
      log_error("Scan file expands beyond its declared size (%lld bytes) at %s",
                static_cast<long long>(import->declared), path);
      return FAR_ABORT;
    }
    import->extracted += size;
  }
  const int32_t slot = import->newSlot[oldSlot];
  slotText[0] = static_cast<char>('0' + slot / 10);
  slotText[1] = static_cast<char>('0' + slot % 10);
  return 0;
}

std::string slotFolderPath(const std::string& workspace, int32_t slot) {
  char name[16];
  scx_slot_folder_name(slot, name, sizeof name);
  return workspace + "/" + name;
}

} // namespace

int scx_export(FolderArchive* far, const Keyref* refs, int32_t count) {
  if (!far) return status::kFailed;
  const std::vector<ScanContext*> scans = scansToExport(refs, count);

  DynArray* list = dynarray_alloc();
  if (!list) return status::kNoMemory;
  for (ScanContext* scan : scans) {
    // Media id and name only from the attached media: a detached scan names no media.
    ScanInfo info;
    scan_info_fill(scan, false, &info);
    uint8_t record[kScanInfoSize];
    scan_info_pack(info, record);
    if (!dynarray_append(list, record, static_cast<int32_t>(kScanInfoSize))) {
      dynarray_free(list);
      return status::kNoMemory;
    }
  }
  int rc = far_add_buffer(far, kScanInfoListMember, list);
  dynarray_free(list);
  if (rc != 0) return rc;

  int first = status::kOk;
  for (ScanContext* scan : scans) {
    rc = exportScan(far, scan);
    if (rc != 0 && first == status::kOk) first = rc;
  }
  return first;
}

int scx_save_scan_file(const char* path, storage* workspace, Keyref ref) {
  const char* base = storage_path(workspace);
  if (!path || !base) return status::kFailed;
  int64_t total = -1;
  int rc = status::kOk;
  // The first pass only sums the file sizes, so that the second has a progress total.
  for (int pass = 0; pass < 2 && rc == 0; ++pass) {
    FolderArchive* far = far_new(path, base);
    if (!far) {
      log_error("Scan file creation of %s failed: %s", path, errorListText().c_str());
      rc = status::kFailed;
      break;
    }
    far->count_only = pass == 0;
    if (pass == 1) progress_push(0, total);
    if ((rc = far_write_header(far, FILE_KIND_GZIP, kScanFileTag)) != 0) {
      log_error("Scan file creation of %s failed: %s", path, errorListText().c_str());
    } else if ((rc = scx_export(far, &ref, 1)) != 0) {
      log_error("Scan file save of %s failed: %s", path, errorListText().c_str());
    } else if ((rc = far_close(far)) != 0) {
      log_error("Scan file completion of %s failed: %s", path, errorListText().c_str());
    }
    if (pass == 1) progress_pop();
    total = far->total;
    far_free(&far);
  }
  // A file that cannot be imported is not left behind looking like a scan file.
  if (rc != 0) u8_unlink(path);
  return rc;
}

int scx_import(const char* container_path, const Keyref* refs, int32_t count, storage* workspace,
               int32_t* loaded) {
  if (loaded) *loaded = 0;
  const char* workspacePath = storage_path(workspace);
  if (!container_path || !workspacePath) return status::kFailed;

  DynArray* list = far_read_member(container_path, kScanInfoListMember, nullptr);
  const int64_t bytes = list ? static_cast<int64_t>(list->count) : 0;
  if (bytes < static_cast<int64_t>(kScanInfoSize)) {
    dynarray_free(list);
    add_error(engine_error::kScanImportNoList);
    return status::kFailed;
  }
  const int32_t n = static_cast<int32_t>(bytes / static_cast<int64_t>(kScanInfoSize));

  // A free slot whose folder is still on disk (a delete that failed) is not offered: the
  // import would mix its files with the old ones, and undoing a failed import would
  // delete them.
  const std::string dest = workspacePath;
  std::vector<int32_t> freeSlots;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (scx_slot_used(slot)) continue;
    struct stat st {};
    if (::lstat(slotFolderPath(dest, slot).c_str(), &st) == 0) continue;
    freeSlots.push_back(slot);
  }
  if (static_cast<size_t>(n) > freeSlots.size()) {
    log_error("Request to load %d scans, but only %d slots available", n,
              static_cast<int32_t>(freeSlots.size()));
    dynarray_free(list);
    return status::kNoFreeSlots;
  }

  ImportContext import;
  import.destination = dest;
  std::memset(import.newSlot, 0, sizeof import.newSlot);
  size_t nextFree = 0;
  const auto* records = static_cast<const uint8_t*>(list->data);
  for (int32_t i = 0; i < n; ++i) {
    ScanInfo info;
    scan_info_unpack(records + static_cast<size_t>(i) * kScanInfoSize, kScanInfoSize, &info);
    bool taken = !refs || count <= 0;
    for (int32_t r = 0; !taken && r < count; ++r)
      taken = refs[r].key == info.key && refs[r].subkey == info.subkey;
    // A slot listed twice is placed once: a second new slot would stay without files.
    if (!taken || info.slot < 1 || info.slot > kScanSlotCount || import.newSlot[info.slot] != 0)
      continue;
    import.newSlot[info.slot] = freeSlots[nextFree++];
    const int64_t size = info.total_size > 0 ? info.total_size : 0;
    import.declared = size > INT64_MAX - import.declared ? INT64_MAX : import.declared + size;
  }
  dynarray_free(list);

  struct statvfs space {};
  if (::statvfs(dest.c_str(), &space) == 0) {
    const unsigned __int128 available =
        static_cast<unsigned __int128>(space.f_bavail) * static_cast<unsigned __int128>(space.f_frsize);
    if (available < static_cast<unsigned __int128>(import.declared)) {
      log_error("Not enough free space in %s for %lld bytes of scans", dest.c_str(),
                static_cast<long long>(import.declared));
      return status::kWriteFailed;
    }
  }

  int result = status::kOk;
  bool extracted = far_extract(container_path, dest.c_str(), importMember, &import) == 0;
  if (!extracted) log_error("Errors extracting scans from %s", container_path);
  // Catalogs are databases from outside: a damaged or hostile one is refused before any
  // part of the engine opens it.
  for (int32_t old = 1; extracted && old <= kScanSlotCount; ++old) {
    if (import.newSlot[old] == 0) continue;
    std::error_code error;
    const std::filesystem::path folder = slotFolderPath(dest, import.newSlot[old]);
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         extracted && !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() != kCatDbFileName) continue;
      if (!catdb_file_is_sound(it->path().c_str())) {
        log_error("Damaged catalog %s in %s", it->path().c_str(), container_path);
        extracted = false;
      }
    }
  }
  if (!extracted) {
    result = status::kFailed;
    for (int32_t old = 1; old <= kScanSlotCount; ++old) {
      if (import.newSlot[old] == 0) continue;
      const std::string folder = slotFolderPath(dest, import.newSlot[old]);
      if (!path_exists(folder.c_str())) continue;
      if (recursive_delete(folder.c_str()) != 0)
        log_warning("Failed to remove scan dir in load \"%s\"", folder.c_str());
    }
  } else {
    const std::string fileName = std::filesystem::path(container_path).filename().string();
    for (int32_t old = 1; old <= kScanSlotCount; ++old) {
      const int32_t slot = import.newSlot[old];
      if (slot == 0) continue;
      // The list names the file the scan came from, so that it is told from its original.
      // Made anew: whatever the file brought under that name goes first.
      const std::string marker = slotFolderPath(dest, slot) + "/" + kScanImportedFromFile;
      u8_unlink(marker.c_str());
      const int fd = u8_open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL);
      if (fd < 0 || sys_write(fd, fileName.data(), fileName.size()) != static_cast<ssize_t>(fileName.size()))
        log_warning("Could not note where the scan in slot %d came from", slot);
      if (fd >= 0) ::close(fd);
      ScanContext* scan = scx_load_slot(workspace, slot);
      // A slot whose context could not be read stays listed, but it did not load.
      const bool ok = scan && scan->media_match != MEDIA_MATCH_NONE &&
                      scan->media_match != MEDIA_MATCH_INCOMPATIBLE;
      log_info("Loading scan slot %d from %s %s.", slot, container_path, ok ? "succeeded" : "failed");
      if (ok && loaded) ++*loaded;
    }
  }
  notify_post("scans_changed", nullptr);
  return result;
}
