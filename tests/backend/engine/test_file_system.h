#pragma once
// TSTFS: a small catalog-backed file system for the engine's tests and benchmarks, found by
// the quick scan on images they build.
//
// A TSTFS image starts with the text "TSTFS\n" followed by one line per entry
// "<id> <pid> <dir> <offset> <size> <name>\n" (id 1 is the root and is not listed), ended
// by an empty line, all within the first 4096 bytes; file data lies at the given byte
// offsets. The catalog and the recovery are the scan store's own (CatDB, CatalogRecovery).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/fs_context.h"
#include "common/dynarray.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"

namespace engine_testing {

// ---- TSTFS ----

constexpr int32_t kTestFsType = 9;

struct TestEntry {
  int64_t id;
  int64_t pid;
  bool dir;
  std::string name;
  std::string data;  // files only
};

// Hooks a test may set; reset by EngineTest's set-up.
struct TestFsHooks {
  std::function<int(FsContext*)> quickScan;          // replaces the parsing quick scan
  std::function<int(FsContext*, const RecoverSettings*)> recoverSelected;
};
inline TestFsHooks& testFsHooks() {
  static TestFsHooks hooks;
  return hooks;
}

inline catalog_test::TestCat* catOf(FsContext* fs) {
  return static_cast<catalog_test::TestCat*>(fs->fs_object);
}

// Fills the full reference (slot, type, index) into records the catalog answers locally.
inline int tstNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  const int rc = catOf(fs)->node_info(keyref_keynum(key, keynum), info, detail);
  if (rc == 0) info->subkey |= static_cast<int32_t>(fs_keyref_base(fs) >> 32);
  return rc;
}
inline int tstChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  return catOf(fs)->get_children(keyref_keynum(key, keynum), out);
}
inline int tstSetSelection(FsContext* fs, DynArray* refs, int32_t value) {
  return catOf(fs)->set_selection(refs, value);
}
inline int tstRecoverSelected(FsContext* fs, const RecoverSettings* settings) {
  if (testFsHooks().recoverSelected) return testFsHooks().recoverSelected(fs, settings);
  CatalogRecovery recovery(*catOf(fs));
  return recovery.recover_selected(*settings);
}
inline int tstRecoverNode(FsContext* fs, int32_t key, int32_t keynum, const RecoverSettings* settings,
                          char* path, size_t size) {
  CatalogRecovery recovery(*catOf(fs));
  return recovery.recover_node(keyref_keynum(key, keynum), *settings, path, static_cast<int>(size));
}
inline int64_t tstNodeCount(FsContext* fs) {
  int64_t n = 0;
  if (!catOf(fs) || catOf(fs)->ensure_reading() != 0) return 0;
  catOf(fs)->get_int64_for_sql("SELECT COUNT(*) - 1 FROM nodes;", &n);
  return n;
}
inline int32_t tstRootChildCount(FsContext* fs) {
  int count = 0;
  if (!catOf(fs)) return 0;
  catOf(fs)->get_num_children(1, &count);
  return count;
}
inline void tstDestroy(FsContext* fs) {
  delete catOf(fs);
  fs->fs_object = nullptr;
}

// Parses the listing at the start of the media into the catalog: 0, or -1 when the media is
// not a TSTFS image.
inline int tstQuickScan(FsContext* fs) {
  if (testFsHooks().quickScan) return testFsHooks().quickScan(fs);
  char header[4096] = {};
  if (media_seek(fs->media, 0) != 0) return -1;
  const int n = media_read(fs->media, header, sizeof header - 1);
  if (n < 6 || std::memcmp(header, "TSTFS\n", 6) != 0) return -1;
  auto* cat = new catalog_test::TestCat(fs);
  fs->fs_object = cat;
  fs->root_id = 1;
  if (cat->add_node(1, std::nullopt, "", true, 0) != 0) return -1;
  std::istringstream lines(std::string(header + 6, static_cast<size_t>(n - 6)));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    long long id = 0, pid = 0, offset = 0, size = 0;
    int dir = 0, used = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %d %lld %lld %n", &id, &pid, &dir, &offset, &size, &used) < 5)
      break;
    std::vector<MediaExtent> extents;
    if (!dir && size > 0)
      extents.push_back(MediaExtent::plain(static_cast<uint64_t>(offset), static_cast<uint64_t>(size)));
    if (cat->add_node(id, pid, line.substr(static_cast<size_t>(used)), dir != 0, dir ? 0 : size, extents) != 0)
      return -1;
  }
  cat->update_num_children();
  cat->close();
  return 0;
}

inline int tstInit(FilModule*, FsContext* fs) {
  std::strcpy(fs->short_name, "TST");
  std::strcpy(fs->long_name, "TSTFS");
  fs->ops.destroy = tstDestroy;
  fs->ops.quick_scan = tstQuickScan;
  fs->ops.node_info = tstNodeInfo;
  fs->ops.children = tstChildren;
  fs->ops.extents = catalog_test::testExtents;
  fs->ops.set_selection = tstSetSelection;
  fs->ops.recover_selected = tstRecoverSelected;
  fs->ops.recover_node = tstRecoverNode;
  fs->ops.node_count = tstNodeCount;
  fs->ops.root_child_count = tstRootChildCount;
  return fs_register_live(fs);
}

inline void registerTestFs() {
  static FilModule module;
  static bool done = false;
  if (done) return;
  done = true;
  module.fs_context_init = tstInit;
  fs_register_type(&module, kTestFsType, sizeof(FsContext));
}

// Writes a TSTFS image: the listing, then every file's data at 4096-byte aligned offsets.
inline void writeTestImage(const std::filesystem::path& path, const std::vector<TestEntry>& entries,
                           size_t minimumSize = 0) {
  std::string listing = "TSTFS\n";
  std::string data;
  const size_t base = 4096;
  for (const TestEntry& e : entries) {
    const size_t offset = base + data.size();
    listing += std::to_string(e.id) + " " + std::to_string(e.pid) + " " + (e.dir ? "1" : "0") + " " +
               std::to_string(e.dir ? 0 : offset) + " " + std::to_string(e.dir ? 0 : e.data.size()) +
               " " + e.name + "\n";
    if (!e.dir) {
      data += e.data;
      data.resize((data.size() + 4095) / 4096 * 4096, '\0');
    }
  }
  listing += "\n";
  listing.resize(base, '\0');
  std::string image = listing + data;
  if (image.size() < minimumSize) image.resize(minimumSize, '\0');
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(image.data(),
                                                                 static_cast<std::streamsize>(image.size()));
}

}  // namespace engine_testing
