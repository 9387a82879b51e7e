// The APFS block scanner as a deep scan drives it: a medium in memory handed over in
// 512-byte pieces, once with no APFS block in it and once with a file-system tree leaf in
// every eighth 4 KiB block (each one put back together, checksummed and inserted), and rows
// inserted straight into the scan tables of a catalog file. Targets: at least 1 GB/s over
// plain data, so that the scanner never slows a deep scan that reads a disk, and at least
// 100,000 rows per second, which only holds when rows do not each wait for a sync.
//
// Usage: apfs_scan_bench [size in MiB] (default 256).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "bench/bench_file.h"
#include "common/byte_order.h"

namespace {

// A sealed virtual file-system tree leaf of 4 KiB.
void putLeaf(uint8_t* b, uint64_t oid) {
  std::fill_n(b, 4096, 0);
  write_le(b + 8, oid, 8);
  write_le(b + 16, 7, 8);
  write_le(b + 24, 3, 4);
  write_le(b + 28, 14, 4);
  write_le(b + 32, 2, 2);
  write_le(b + 36, 1, 4);
  write_le(b + 42, 8, 2);
  write_le(b, apfs::fletcher64(b + 8, 4088), 8);
}

struct Result {
  double seconds = 0;
  uint64_t rows = 0;
};

Result scan(sqlite3* conn, const std::vector<uint8_t>& medium) {
  auto db = std::make_shared<apfs::DB>(conn);
  Result r;
  const double start = bench::seconds();
  {
    apfs::Scanner scanner(db);
    scanner.init();
    for (size_t at = 0; at + 512 <= medium.size(); at += 512) scanner.scanBlock(at, medium.data() + at, 512);
  }
  db->commit();
  r.seconds = bench::seconds() - start;
  db->loopBtree([&](uint64_t) { return ++r.rows, true; });
  return r;
}

// Rows straight into the scan tables, timed up to the last commit.
double insertRows(sqlite3* conn, uint64_t count) {
  auto db = std::make_shared<apfs::DB>(conn);
  db->initScan();
  const double start = bench::seconds();
  for (uint64_t i = 0; i < count; ++i) db->insertBtree(i * 4096);
  db->commit();
  return static_cast<double>(count) / (bench::seconds() - start);
}

} // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/apfs_scan_bench." + std::to_string(::getpid());
  sqlite3* conn = nullptr;
  if (sqlite3_open(path.c_str(), &conn) != SQLITE_OK) {
    std::fprintf(stderr, "apfs_scan_bench: can't open %s\n", path.c_str());
    return 1;
  }
  sqlite3_exec(conn, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);

  std::vector<uint8_t> medium(mib * bench::kMiB);
  for (size_t i = 0; i < medium.size(); i += 8) medium[i] = static_cast<uint8_t>(i / 8 + 1);
  const Result plain = scan(conn, medium);
  for (size_t b = 0; b + 4096 <= medium.size(); b += 8 * 4096) putLeaf(medium.data() + b, b / 4096 + 1);
  const Result leaves = scan(conn, medium);

  const double rowsPerSecond = insertRows(conn, 500000);

  const double mb = static_cast<double>(medium.size()) / 1e6;
  std::printf("plain data:  %.0f MB/s (target >= 1000), %llu rows\n", mb / plain.seconds,
              static_cast<unsigned long long>(plain.rows));
  std::printf("leaf blocks: %.0f MB/s, %llu rows\n", mb / leaves.seconds,
              static_cast<unsigned long long>(leaves.rows));
  std::printf("inserts:     %.0f rows/s (target >= 100000)\n", rowsPerSecond);
  sqlite3_close(conn);
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  return 0;
}
