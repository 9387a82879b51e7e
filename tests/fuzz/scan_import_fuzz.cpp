// Feeds arbitrary bytes as a scan file (a memory file, reached by its /proc path) to the
// folder-archive reader and to the scan import, into a workspace of its own. Beside memory
// errors it checks what the import promises: a member never lands outside the folder it is
// extracted into, a failed import leaves nothing behind, and a member read into memory
// stays within its limit.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "backend/scan_store/folder_archive.h"
#include "backend/scan_store/scan_context.h"
#include "backend/scan_store/scan_export.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"
#include "tests/fuzz/scratch_base.h"

namespace {

struct Setup {
  std::string base;       // holds only "Workspace" and "out"
  std::string workspace;
  std::string out;
  storage* ws = nullptr;
};

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) abort();
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

const Setup& setup() {
  static Setup s = [] {
    Setup made;
    std::string templ = fuzz_scratch::base() + "/scan_import_fuzz.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    made.base = templ;
    made.workspace = made.base + "/Workspace";
    made.out = made.base + "/out";
    if (mkdir_p(made.workspace.c_str()) != 0 || mkdir_p(made.out.c_str()) != 0) abort();
    set_workspace_folder_name("Workspace");
    made.ws = storage_new(nullptr, made.workspace.c_str());
    if (!made.ws) abort();
    return made;
  }();
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = setup();
  static const int fd = memfd_create("scan_import_fuzz", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::set<std::string> expectedBase = {"Workspace", "out"};

  DynArray* list = far_read_member(path.c_str(), kScanInfoListMember, nullptr);
  if (!list || static_cast<uint64_t>(list->count) > kFarMaxMemberSize) abort();
  dynarray_free(list);

  // Plain extraction: whatever it writes stays below "out".
  far_extract(path.c_str(), s.out.c_str(), nullptr, nullptr);
  if (namesIn(s.base) != expectedBase) abort();
  remove_tree_contents(s.out.c_str());

  int32_t loaded = -1;
  const int rc = scx_import(path.c_str(), nullptr, 0, s.ws, &loaded);
  if (loaded < 0 || loaded > kScanSlotCount) abort();
  if (namesIn(s.base) != expectedBase) abort();
  // A failed import leaves nothing; a successful one only slot folders of used slots.
  for (const std::string& name : namesIn(s.workspace)) {
    if (rc != 0) abort();
    if (name.size() != 7 || name.compare(0, 5, "Scan.") != 0) abort();
    if (!scx_slot_used(std::atoi(name.c_str() + 5))) abort();
  }
  scx_delete_all();
  if (!namesIn(s.workspace).empty()) abort();
  return 0;
}
