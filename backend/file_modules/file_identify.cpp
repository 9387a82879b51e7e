// Identification of a whole file by every file module, for learning from samples.
#include "backend/file_modules/file_identify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/files.h"
#include "common/progress.h"
#include "common/settings_store.h"

namespace {

// Modules are given this many bytes whatever the file's size; a shorter file leaves zeros after
// its own bytes.
constexpr int32_t kHead = 1024;
constexpr int64_t kPiece = 1 << 20;

// Opens the file as a medium with a transient scan handed to every module; undone on
// destruction.
struct Attached {
  // If the medium can't be opened, saved stays empty and no module is touched, so the destructor
  // has no scans to put back.
  explicit Attached(const char* path) {
    media = path ? media_new_with_path(path) : nullptr;
    if (!media) return;
    scan = scx_new_transient(media);
    for (FilModule* module : fil_module_list()) {
      saved.push_back(module->scan);
      module->scan = scan;
    }
  }
  ~Attached() {
    const auto& modules = fil_module_list();
    // Former scans go back by list position, before the transient one is freed, so that no module
    // keeps a pointer to it. The module list must keep its order while an Attached exists.
    for (size_t i = 0; i < modules.size() && i < saved.size(); ++i) modules[i]->scan = saved[i];
    scx_free(&scan);
    media_free(&media);
  }
  Media* media = nullptr;
  ScanContext* scan = nullptr;
  std::vector<ScanContext*> saved;
};

// Exactly n bytes of the file at the offset.
bool read_at(const char* path, int64_t offset, uint8_t* buffer, size_t n) {
  FILE* file = u8_fopen(path, "rb");
  if (!file) return false;
  const bool ok = fseeko(file, off_t(offset), SEEK_SET) == 0 && std::fread(buffer, 1, n, file) == n;
  std::fclose(file);
  return ok;
}

// Takes over results: the entries are copied out and the array is freed, so the caller must not
// use it again.
std::vector<fil_identify_result> take(DynArray* results) {
  std::vector<fil_identify_result> out;
  if (results && results->elem_size == int32_t(sizeof(fil_identify_result))) {
    const auto* first = static_cast<const fil_identify_result*>(results->data);
    if (first) out.assign(first, first + results->count);
  }
  dynarray_free(results);
  return out;
}

}  // namespace

// Judges by the start of the file alone: a 300-byte file is offered as its 300 bytes and 724
// zeros. An empty or unreadable file gives an empty list.
std::vector<fil_identify_result> fm_identify_file(const char* path) {
  Attached attached(path);
  if (!attached.media || !attached.scan) return {};
  uint8_t head[kHead] = {};
  const int64_t size = media_get_size(attached.media);
  const int32_t n = int32_t(std::min<int64_t>(kHead, size));
  if (n <= 0 || !read_at(path, 0, head, n)) return {};
  DynArray* results = dynarray_new(0, 0);
  if (!results) return {};
  results->elem_size = int32_t(sizeof(fil_identify_result));
  prefs_batch_begin();
  for (FilModule* module : fil_module_list())
    if (!module->is_fs && module->fs_type == 0) fil_module_identify(module, head, kHead, results);
  prefs_batch_end();
  return take(results);
}

// Searches from the second sector on and gathers the finds of all pieces in one list. A cancel or
// a failed read ends the search and returns what was found until then.
std::vector<fil_identify_result> fm_identify_file_blocks(const char* path) {
  Attached attached(path);
  if (!attached.media || !attached.scan) return {};
  const int64_t size = media_get_size(attached.media);
  DynArray* results = dynarray_new(0, 0);
  if (!results) return {};
  results->elem_size = int32_t(sizeof(fil_identify_result));
  std::vector<FilModule*> modules;
  for (FilModule* module : fil_module_list())
    if (!module->is_fs && module->fs_type == 0) modules.push_back(module);
  for (FilModule* module : modules)
    if (module->prepare) module->prepare(module);
  std::vector<uint8_t> piece;
  for (int64_t offset = 512; offset < size; offset += kPiece) {
    if (progress_cancel_requested()) break;
    int64_t length = std::min<int64_t>(kPiece, size - offset);
    // Keeps whole sectors only: a 1300-byte file has 788 bytes after offset 512, cut to 512; a
    // 900-byte file has 388, cut to 0, which ends the loop.
    if (length < kPiece && length % 512) length -= length % 512;
    if (length <= 0) break;
    // Refilled with zeros for each piece, so the extra sector never holds bytes of the piece
    // before.
    piece.assign(size_t(length) + 512, 0);  // room for the last step's whole sector
    if (!read_at(path, offset, piece.data(), size_t(length))) break;
    for (FilModule* module : modules)
      fil_module_identify_range(module, attached.media, results, piece.data(), int(length) + 512);
  }
  return take(results);
}
