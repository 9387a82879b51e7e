// HFS catalog benchmark.
//
// 1. Post-processing: a synthetic raw catalog (folders of 50 files, written in random order,
//    with repeated items, id clashes, orphans, thread records and hard links) goes through
//    the whole post-processing pipeline; prints the time and the process's peak memory.
// 2. The external record sort alone against GNU sort: the same random 88-byte records,
//    sorted with duplicate dropping by the record sort, and written as fixed-width hex lines
//    for `LC_ALL=C sort -u` in the same run; prints both times and their ratio.
//
// Usage: hfs_catalog_bench [items [sort records]]   (defaults 2,000,000 and 2,000,000)
// Everything lives in a folder under $TMPDIR (or /tmp) that is removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_file.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/storage.h"

namespace {

// ru_maxrss is the high-water mark of the whole process on Linux, in KiB. It never falls, so it
// also covers what was used before the call.
long peakKiB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The second number in statm is the resident size in pages. It is scaled by the page size, so 1000
// pages of 4096 bytes give 4000 KiB; an unreadable file gives 0.
long currentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Builds one catalog key with its extra data in zeroed buffers, so unset fields stay 0, and writes
// it through the engine's own cat_write_node. Key and extra data depend on the arguments alone,
// the date included, so two calls with equal arguments describe the same item. For folders the
// size is ignored.
int addItem(HfsFsContext* ctx, int64_t id, int64_t pid, const std::string& name, bool folder, int64_t size,
            uint32_t flags = 0, int64_t link = 0) {
  uint8_t key[kCatKeySize] = {};
  uint8_t extra[kCatExtraSize] = {};
  key_set_id(key, id);
  key_set_parent_id(key, pid);
  key_set_flags(key, (folder ? kKeyFolder : 0) | flags);
  key_set_date(key, 1600000000u + static_cast<uint32_t>(id % 1000));
  key_set_link(key, link);
  write_le32(extra + cat_extra_field::kCreated, 1500000000u);
  if (!folder) {
    write_le64(extra + cat_extra_field::kDataSize, static_cast<uint64_t>(size));
    extra[cat_extra_field::kDataExtents] = 1;
    // One extent starts at the block numbered like the id. The count is rounded up by adding 1:
    // 10000 bytes give 3 blocks, and an empty file still gets 1.
    extra_set_extent(extra, 0, static_cast<uint32_t>(id), static_cast<uint32_t>(size / 4096 + 1));
  }
  return cat_write_node(ctx, name.c_str(), key, extra);
}

// Fills the work files with a synthetic catalog, closes them, then times hfs_postprocess on the
// result. Writing and post-processing are timed apart.
void postprocessBench(const std::string& root, int64_t items) {
  storage* s = storage_new(nullptr, (root + "/hfs").c_str());
  auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
  ctx->common.storage = s;
  ctx->scan_type = SCAN_TYPE_QUICK;
  hfs_context_setup(ctx);
  ctx->user_abl_block_size = 4096;
  ctx->current_abl_set = kHfsUserAbl;

  const double t0 = bench::seconds();
  hfs_set_work_mode(ctx, kWorkCreate);
  // The fixed seed repeats the same catalog for the same item count, so runs can be compared.
  std::mt19937_64 rng(7);
  const int64_t perFolder = 50;
  // A folder and its 50 files make 51 items: 2,000,000 items give 39,215 folders. At least one is
  // kept because the file branch takes a remainder by this count.
  const int64_t folders = std::max<int64_t>(1, items / (perFolder + 1));
  // Ids are handed out in a shuffled order so the catalog arrives unsorted.
  std::vector<int64_t> order(static_cast<size_t>(items));
  for (int64_t i = 0; i < items; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  int64_t written = 0;
  addItem(ctx, 2, 1, "Macintosh HD", true, 0);
  for (int64_t n : order) {
    // HFS+ reserves the ids below 16 for itself; the root folder is 2 and its parent 1.
    const int64_t id = 16 + n;
    if (n < folders) {
      // The parent is a folder with a lower number, so the tree can't contain a loop, though the
      // shuffle may write a child before its parent. Folder 0 hangs from the root, which also
      // avoids a remainder by zero.
      const int64_t parent = n == 0 ? 2 : 16 + static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
      addItem(ctx, id, parent, "folder " + std::to_string(n), true, 0);
      // Every folder also has a thread record, as HFS+ keeps one.
      uint8_t rec[kThreadRecordSize] = {};
      write_le32(rec, static_cast<uint32_t>(id));
      write_le32(rec + 4, static_cast<uint32_t>(parent));
      file_write_full(ctx->thread_file, rec, kThreadRecordSize);
    } else {
      const int64_t parent = 16 + static_cast<int64_t>(rng() % static_cast<uint64_t>(folders));
      const int64_t size = static_cast<int64_t>(rng() % 1000000);
      // Shares per thousand files: 5 orphans, 10 repeated, 5 id clashes, 2 hard links and 978
      // plain.
      const uint64_t kind = rng() % 1000;
      if (kind < 5) {
        // The offset puts the parent id far above the ids handed out, which end at 2,000,015 by
        // default, so no folder matches it.
        addItem(ctx, id, 900000000 + parent, "orphan " + std::to_string(n), false, size);  // parent lost
      } else if (kind < 15) {
        addItem(ctx, id, parent, "file " + std::to_string(n), false, size);
        addItem(ctx, id, parent, "file " + std::to_string(n), false, size);  // seen twice
        // Counts the second key; the increment at the end of the loop counts the first.
        ++written;
      } else if (kind < 20) {
        addItem(ctx, id, parent, "clash " + std::to_string(n), false, size);
        addItem(ctx, id, parent, "other " + std::to_string(n), false, size + 1);  // id reused
        ++written;
      } else if (kind < 22) {
        addItem(ctx, id, parent, "link " + std::to_string(n), false, 0, kKeyHardLink, n);
      } else {
        addItem(ctx, id, parent, "file " + std::to_string(n), false, size);
      }
    }
    ++written;
  }
  // Closed before t1 is taken, so the cost of closing counts as writing time.
  hfs_close_work_files(ctx);
  const double t1 = bench::seconds();
  // The shuffled order vector is still alive here, about 16 MB at the default count, and is part
  // of both memory figures.
  const long before = currentKiB();
  const int st = hfs_postprocess(ctx);
  const double t2 = bench::seconds();
  // The extra 1 is the root folder, written before the loop. Thread records are not counted.
  std::printf("catalog: %lld keys written in %.2f s\n", static_cast<long long>(written + 1), t1 - t0);
  std::printf("post-processing: status %d, %.2f s, %lld keys kept, %lld orphans\n", st, t2 - t1,
              static_cast<long long>(ctx->n_main_keys_total), static_cast<long long>(ctx->n_orphans));
  std::printf("memory: resident before %ld KiB, process peak %ld KiB\n", before, peakKiB());
  // The context holds a pointer to the storage, so the storage is freed last.
  hfs_destroy(&ctx->common);
  std::free(ctx);
  storage_free(&s);
}

// Compares all the key's bytes as unsigned values, the order `LC_ALL=C sort` gives their lowercase
// hex lines, since '0' to '9' come before 'a' to 'f' in ASCII. Both sorts thus drop the same
// duplicates.
int compareWhole(void*, const void* a, const void* b) { return std::memcmp(a, b, kCatKeySize); }

void sortBench(const std::string& root, int64_t records) {
  const std::string folder = root + "/sort";
  storage* s = storage_new(nullptr, folder.c_str());
  std::mt19937_64 rng(11);
  {
    FILE* raw = std::fopen((folder + "/keys").c_str(), "wb");
    FILE* lines = std::fopen((folder + "/keys.txt").c_str(), "wb");
    if (!raw || !lines) {
      std::fprintf(stderr, "can't create the sort inputs\n");
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    uint8_t rec[kCatKeySize];
    char line[2 * kCatKeySize + 1];
    for (int64_t i = 0; i < records; ++i) {
      // The seed alone decides a record, so equal seeds give equal records. 2,000,000 records
      // share 1,600,001 possible seeds, so repeats are certain.
      std::mt19937_64 fill(rng() % static_cast<uint64_t>(records - records / 5 + 1));  // about a fifth repeat
      for (size_t k = 0; k < kCatKeySize; k += 8) {
        const uint64_t w = fill();
        std::memcpy(rec + k, &w, 8);
      }
      for (size_t k = 0; k < kCatKeySize; ++k) {
        // The high half goes first to keep text order equal to byte order: 0x3f becomes "3f".
        line[2 * k] = kHex[rec[k] >> 4];
        line[2 * k + 1] = kHex[rec[k] & 15];
      }
      // The line is written by its size, 177 bytes, and has no terminating zero.
      line[2 * kCatKeySize] = '\n';
      std::fwrite(rec, 1, kCatKeySize, raw);
      std::fwrite(line, 1, sizeof line, lines);
    }
    std::fclose(raw);
    std::fclose(lines);
  }
  // Pushes the fresh inputs to disk first, so that their write-back doesn't run into the timed
  // sorts.
  sync();
  RecordFile* f = recfile_new(s, "keys", kRecfileLargeSort | kRecfileSortUnique);
  recfile_set_record_size(f, kCatKeySize);
  recfile_set_compare(f, compareWhole, nullptr);
  const double t0 = bench::seconds();
  const int st = recfile_sort(f, 0);
  const double t1 = bench::seconds();
  // Read before recfile_free, which takes the record file away.
  const int64_t kept = f->record_count;
  recfile_free(&f);
  const std::string cmd = "LC_ALL=C sort -u -o '" + folder + "/sorted.txt' '" + folder + "/keys.txt'";
  const double t2 = bench::seconds();
  const int rc = std::system(cmd.c_str());
  const double t3 = bench::seconds();
  // A second run limited to one thread shows how much of GNU sort's speed comes from parallel
  // work.
  const std::string cmd1 = "LC_ALL=C sort --parallel=1 -u -o '" + folder + "/sorted1.txt' '" + folder + "/keys.txt'";
  const double t4 = bench::seconds();
  const int rc1 = std::system(cmd1.c_str());
  const double t5 = bench::seconds();
  // Lines have a fixed width, so the file size gives their number: 1770 bytes are 10 lines. It
  // should equal the kept count above; the two are printed, not checked.
  const int64_t gnuLines =
      static_cast<int64_t>(std::filesystem::file_size(folder + "/sorted.txt") / (2 * kCatKeySize + 1));
  std::printf("record sort: %lld records of 88 bytes, %lld kept, status %d, %.2f s\n", static_cast<long long>(records),
              static_cast<long long>(kept), st, t1 - t0);
  // A ratio below 1 means the record sort was faster.
  std::printf("GNU sort -u (same records as %zu-byte lines): exit %d, %lld lines, %.2f s; ratio %.2f\n",
              2 * kCatKeySize + 1, rc, static_cast<long long>(gnuLines), t3 - t2, (t1 - t0) / (t3 - t2));
  std::printf("GNU sort -u --parallel=1: exit %d, %.2f s; ratio %.2f\n", rc1, t5 - t4, (t1 - t0) / (t5 - t4));
  storage_free(&s);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 100, like other small values.
  const int64_t items = argc > 1 ? std::max<long long>(100, std::atoll(argv[1])) : 2000000;
  const int64_t records = argc > 2 ? std::max<long long>(100, std::atoll(argv[2])) : 2000000;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, and the process id keeps simultaneous runs apart.
  const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/hfs_catalog_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/hfs");
  // sortBench opens its input files here directly with fopen, which doesn't create folders.
  std::filesystem::create_directories(root + "/sort");
  // HFS_BENCH_LOG=path keeps the engine's log (phase times) of the run.
  if (const char* log = std::getenv("HFS_BENCH_LOG")) log_open(log);
  // Runs first, so the peak memory it prints doesn't include the sort benchmark.
  postprocessBench(root, items);
  sortBench(root, records);
  std::filesystem::remove_all(root);
  log_close();
  return 0;
}
