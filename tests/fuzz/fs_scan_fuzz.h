#pragma once
// What the file-system scanner harnesses share: the input becomes a medium (a file in the scratch folder,
// reached by its /proc path) on a drive that fails the sectors the input's head names
// (tests/fuzz/failing_medium.h), one scanner probes it, names it and quick-scans it through
// the scan store into a workspace of its own, the found tree is listed and its files read
// back, as the front end would, and the whole volume is recovered into a scratch folder. An
// input whose medium fails sectors, when a read of it did fail, is run again with every
// sector read whole, and the two recoveries compared (tests/fuzz/fuzz_recovery.h); that
// second pass only recovers.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"
#include "common/u8string.h"
#include "tests/fuzz/failing_medium.h"
#include "tests/fuzz/fuzz_recovery.h"
#include "tests/fuzz/scratch_base.h"
#include "tests/fuzz/sqlite_pool.h"

namespace fs_fuzz {

inline storage* workspace() {
  static storage* ws = [] {
    // The catalogs are written per input: a memory file system keeps that cheap, and they
    // go with the process, so they need no journal file and no syncs.
    catdb_set_scratch_catalogs(true);
    // With no zone named, the C library looks at the zone file again for every local time
    // it works out (dozens per FAT input); named, it reads the same file once.
    setenv("TZ", ":/etc/localtime", 0);
    // Below the run's scratch folder when it names one: a run that ends without the exit
    // handler (a crash, a kill) leaves the workspace where the fuzz script removes it.
    // Never destroyed: the exit handler removes the folder after later static destructors.
    static std::string& templ = *new std::string(fuzz_scratch::base() + "/fs_scan_fuzz.XXXXXX");
    if (!mkdtemp(templ.data())) abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(templ, ignored);
    });
    const std::string folder = templ + "/Workspace";
    if (mkdir_p(folder.c_str()) != 0) abort();
    set_workspace_folder_name("Workspace");
    storage* made = storage_new(nullptr, folder.c_str());
    if (!made) abort();
    return made;
  }();
  return ws;
}

// Lists a file's extended attributes as the inspector does: each value's head only.
inline void listAttributes(FsContext* fs, const NodeInfo& node) {
  DynArray* attributes = fs_ext_attrs(fs, node.key, node.subkey & 0xFF);
  if (!attributes) return;
  if (attributes->count > 0 && attributes->elem_size != static_cast<int32_t>(sizeof(FsExtAttr))) abort();
  auto* records = static_cast<FsExtAttr*>(attributes->data);
  for (int32_t i = 0; records && i < attributes->count; ++i) {
    if (records[i].length > kFsExtAttrHeadBytes) abort();
    std::free(records[i].name);
    std::free(records[i].data);
  }
  dynarray_free(attributes);
}

// Lists a folder's children, reads every file's first bytes and lists its attributes;
// bounded in nodes and depth.
inline void visit(FsContext* fs, const NodeInfo& folder, int depth, int* budget) {
  if (depth > 32 || *budget <= 0) return;
  DynArray* children = dynarray_new(0, 0);
  if (fs_children(fs, folder.key, folder.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count && --*budget > 0; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      if (child.flags & NodeFlags::kFolder) {
        visit(fs, child, depth + 1, budget);
      } else if (fs->ops.read_data) {
        uint64_t total = 0;
        fs->ops.read_data(fs, child.key, child.subkey & 0xFF, 0, 65536, FS_FORK_DATA,
                          [](const uint8_t*, uint32_t n, void* c) {
                            *static_cast<uint64_t*>(c) += n;
                            return true;
                          }, &total);
        if (total > 65536) abort();
      }
      if (!(child.flags & NodeFlags::kFolder)) listAttributes(fs, child);
    }
  }
  dynarray_free(children);
}

// The medium: a file in the workspace's folder, on the file system the recovery writes to, so
// that the recovery's kernel copies from it succeed (and fail where its sectors do).
inline int mediumFile() {
  static const int fd = [] {
    const std::string path = std::string(storage_path(workspace())) + "/../medium";
    const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0) abort();
    return made;
  }();
  return fd;
}

// mediumSize: the medium is at least that long, the part past the input reading as zeros
// (a hole in the file, so nothing is written for it). afterScan, when given, gets the
// quick-scanned context once its tree has been visited, in place of the recovery.
inline int scanOnce(const uint8_t* input, size_t inputSize, int32_t type, bool (*init)(),
                    size_t mediumSize = 0, void (*afterScan)(FsContext*) = nullptr) {
  const failing_medium::Split split = failing_medium::split(input, inputSize);
  const uint8_t* data = split.data;
  const size_t size = split.size;
  // Before anything opens a catalog: SQLite takes its allocator only before it starts.
  static const bool pooled = (sqlite_pool::install(), true);
  (void)pooled;
  static const bool registered = [init] {
    const bool ok = init();
    // The registry lives as long as the process; empty it before the leak check.
    std::atexit([] {
      fs_unregister_all_types();
      fil_module_unregister_all();
    });
    return ok;
  }();
  (void)registered;
  const int fd = mediumFile();
  // Written over the last input's bytes, then cut to the input: the file keeps its pages
  // instead of giving them all back and taking them anew for every input.
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) abort();
  if (mediumSize > size && ftruncate(fd, static_cast<off_t>(mediumSize)) != 0) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto pass = [&](const std::vector<failing_medium::FailingRun>& failing, const std::string& out,
                        fuzz_recovery::Recovered* recovered) {
    failing_medium::arm(fd, failing);
    Media* media = media_new_with_path(path.c_str());
    if (!media) {
      failing_medium::disarm();
      return;
    }
    // Held open for the whole input, as the engine's scan driver holds a medium for a scan and
    // recovery for its reads: released, every file read would open the medium again, with a
    // fresh cache and its first window read anew.
    const bool held = media_retain(media) == 0;
    media_init_characteristics(media);
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace());
    if (scan) {
      FsContext* probe = recovered->reference ? nullptr : fs_new_of_type(scan, type);
      if (probe) {
        probe->ops.probe(probe);
        probe->ops.detect(probe);
        char name[kFsVolumeNameSize];
        probe->ops.volume_name(probe, name, sizeof name);
        fs_free(&probe);
      }
      if (FsContext* fs = fs_new_of_type(scan, type)) {
        const int scanned = fs->ops.quick_scan(fs);
        // As a scan ends: each unreadable stretch of the medium named in the error list.
        fs_settle_losses(scan);
        fuzz_recovery::noteScanLosses(recovered);
        if (scanned == 0) {
          NodeInfo root;
          if (!recovered->reference && fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) == 0) {
            int budget = 2000;
            visit(fs, root, 0, &budget);
          }
          if (afterScan)
            afterScan(fs);
          else
            fuzz_recovery::recoverWholeVolume(fs, out, recovered);
        }
        fs_free(&fs);
      }
      scx_delete(&scan);
    }
    if (held) media_release(media);
    media_free(&media);
    failing_medium::disarm();
  };
  fuzz_recovery::withOracle(split.failing, std::string(storage_path(workspace())) + "/recovered", pass);
  return 0;
}

}  // namespace fs_fuzz
