// Catalog benchmark: loads a catalog the way a scanner does (rows in large write
// transactions), opens it for reading (the per-keynum caches and the children cache are
// built), then lists one folder of 10,000 children. Prints each time and the peak memory.
//
// Usage: catalog_bench [nodes [children of the listed folder]]
// The catalog lives in a folder under $TMPDIR (or /tmp) that is removed at the end.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "bench/bench_file.h"
#include "common/dynarray.h"
#include "common/storage.h"

namespace {

// A minimal scanner catalog: the base columns only, rows through a kept insert statement
// and NodeInfo records read back by id.
class BenchCat : public CatDB {
 public:
  explicit BenchCat(FsContext* fs) : CatDB(fs) {}
  ~BenchCat() override { close(); }

  int create_schema(int mode) override {
    if (mode != kModeWriting) return 0;
    int rc = create_nodes_table();
    return rc != 0 ? rc : create_extents_table();
  }

  int add_node(int64_t id, int64_t pid, const char* name, bool dir, int64_t size) {
    int rc = ensure_writing();
    if (rc != 0) return rc;
    if (!insert_ && prepare("INSERT INTO nodes (id, pid, name, is_dir, data_size) VALUES "
                            "(?, ?, ?, ?, ?);",
                            &insert_, true) != SQLITE_OK)
      return -40;
    sqlite3_bind_int64(insert_, 1, id);
    sqlite3_bind_int64(insert_, 2, pid);
    sqlite3_bind_text(insert_, 3, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 4, dir ? 1 : 0);
    sqlite3_bind_int64(insert_, 5, size);
    const int step = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return step == SQLITE_DONE ? 0 : -40;
  }

  int node_info(int64_t keynum, NodeInfo* out, int mode) override {
    int rc = ensure_reading();
    if (rc != 0) return rc;
    nodeinfo_clear(out);
    int state = 0;
    get_selection(keynum, &state);
    if (mode == FS_INFO_SELECTION_ONLY) {
      out->flags = static_cast<uint32_t>(state);
      return 0;
    }
    if (!select_ && prepare("SELECT name, pid, is_dir, data_size, num_children FROM nodes "
                            "WHERE id = ?;",
                            &select_, true) != SQLITE_OK)
      return -40;
    sqlite3_bind_int64(select_, 1, keynum);
    rc = -12;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const Keyref ref = keyref_for_node(0, 0, 0, keynum);
      out->key = ref.key;
      out->subkey = ref.subkey;
      out->id = keynum;
      nodeinfo_set_name(out, reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
      out->parent_id = sqlite3_column_int64(select_, 1);
      out->flags = static_cast<uint32_t>(state) |
                   (sqlite3_column_int(select_, 2) ? NodeFlags::kFolder : 0u);
      out->data_size = sqlite3_column_int64(select_, 3);
      out->child_count = sqlite3_column_int(select_, 4);
      rc = 0;
    }
    sqlite3_reset(select_);
    return rc;
  }

 private:
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

int benchNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  return static_cast<BenchCat*>(fs->fs_object)->node_info(keyref_keynum(key, keynum), info, detail);
}

long peakRssKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(const char* what, double seconds) {
  std::printf("  %-44s %10.1f ms   peak RSS %7.1f MiB\n", what, seconds * 1000.0,
              static_cast<double>(peakRssKiB()) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t nodes = argc > 1 ? std::max<int64_t>(100, std::atoll(argv[1])) : 1000000;
  const int64_t wide = argc > 2 ? std::max<int64_t>(1, std::atoll(argv[2])) : 10000;
  if (wide + 2 > nodes) {
    std::fprintf(stderr, "the listed folder needs fewer children than nodes\n");
    return 2;
  }
  constexpr int64_t kRootId = 1;
  constexpr int64_t kWideFolderId = 2;
  constexpr int64_t kFolderSize = 100;            // children per ordinary folder
  constexpr int64_t kRowsPerTransaction = 250000;  // a scanner commits in large batches

  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/catalog_bench." +
                             std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  auto* fs = static_cast<FsContext*>(calloc(1, sizeof(FsContext)));
  fs->storage = storage_new(nullptr, folder.c_str());
  fs->root_id = kRootId;
  fs->ops.node_info = benchNodeInfo;
  auto cat = std::make_unique<BenchCat>(fs);
  fs->fs_object = cat.get();

  std::printf("catalog: %lld nodes, listed folder of %lld children\n",
              static_cast<long long>(nodes), static_cast<long long>(wide));
  int failures = 0;

  // Layout: the root (1) holds the wide folder (2) and ordinary folders; the wide folder
  // holds `wide` files; the rest are files in folders of kFolderSize children each.
  double start = bench::seconds();
  char name[64];
  int64_t id = kRootId;
  int rc = cat->add_node(id++, 0, "", true, 0);
  if (rc == 0) rc = cat->add_node(id++, kRootId, "wide", true, 0);
  for (int64_t i = 0; rc == 0 && i < wide; ++i) {
    std::snprintf(name, sizeof name, "file%06lld.dat", static_cast<long long>(i));
    rc = cat->add_node(id++, kWideFolderId, name, false, 4096 + i);
  }
  int64_t currentFolder = 0, inFolder = kFolderSize;
  while (rc == 0 && id <= nodes) {
    if (inFolder == kFolderSize) {
      std::snprintf(name, sizeof name, "folder%07lld", static_cast<long long>(id));
      currentFolder = id;
      rc = cat->add_node(id++, kRootId, name, true, 0);
      inFolder = 0;
      continue;
    }
    std::snprintf(name, sizeof name, "doc%07lld.txt", static_cast<long long>(id));
    rc = cat->add_node(id, currentFolder, name, false, id * 3);
    ++id;
    ++inFolder;
    if (id % kRowsPerTransaction == 0 && cat->close() != 0) rc = -40;
  }
  if (rc == 0) rc = cat->update_num_children();
  if (rc == 0) rc = cat->close();
  report("insert (bulk, committed)", bench::seconds() - start);
  if (rc != 0) {
    std::fprintf(stderr, "loading the catalog failed: %d\n", rc);
    ++failures;
  }

  start = bench::seconds();
  rc = cat->ensure_reading();
  report("open for reading (caches built)", bench::seconds() - start);
  if (rc != 0) {
    std::fprintf(stderr, "opening for reading failed: %d\n", rc);
    ++failures;
  }

  int64_t* keys = nullptr;
  start = bench::seconds();
  const int count = cat->children_keynums(kWideFolderId, &keys);
  report("children keynums of the listed folder", bench::seconds() - start);
  free(keys);

  // The listing a browser asks for: one NodeInfo per child.
  double best = 1e9, first = 0;
  int listed = 0;
  for (int run = 0; run < 5; ++run) {
    DynArray* out = dynarray_new(0, 0);
    start = bench::seconds();
    rc = cat->get_children(kWideFolderId, out);
    const double took = bench::seconds() - start;
    if (run == 0) first = took;
    best = std::min(best, took);
    listed = out->count;
    dynarray_free(out);
    if (rc != 0) break;
  }
  report("children listing (first run)", first);
  report("children listing (best of 5)", best);
  if (rc != 0 || count != wide || listed != wide) {
    std::fprintf(stderr, "listing gave %d keynums, %d records (expected %lld), status %d\n",
                 count, listed, static_cast<long long>(wide), rc);
    ++failures;
  }
  std::printf("  target: listing under 100 ms: %s\n",
              first < 0.1 && best < 0.1 ? "met" : "MISSED");
  std::printf("  peak memory (ru_maxrss): %.1f MiB\n", static_cast<double>(peakRssKiB()) / 1024.0);

  cat.reset();
  storage_free(&fs->storage);
  free(fs);
  std::filesystem::remove_all(folder, ec);
  return failures == 0 ? 0 : 1;
}
