// Allocation-block correlation benchmark: the gap alignment at its list limits (16,384
// catalog starts against 4,096 deep-scan starts), once with irregular gaps (a catalog of
// files of varied sizes) and once with equal gaps everywhere (evenly spaced files, where
// every start pair begins a long run); then the starts-and-lengths correlation over the
// same lists. Prints the time of each and the shift found.
//
// Usage: abl_correlation_bench   (files live in a folder under $TMPDIR or /tmp, removed at
// the end)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/abl_correlation.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "common/byte_order.h"
#include "common/storage.h"

namespace {

void writeRecords(const std::string& path, const std::vector<int64_t>& positions, uint64_t sizeBase) {
  std::string bytes;
  for (size_t i = 0; i < positions.size(); ++i) {
    uint8_t r[kAblCorrRecordSize] = {};
    write_le64(r, static_cast<uint64_t>(positions[i]));
    write_le64(r + 16, static_cast<uint64_t>(positions[i]));
    write_le64(r + 24, sizeBase - i);  // descending, unique
    bytes.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void run(HfsFsContext* ctx, const std::string& folder, const char* what, bool even) {
  std::vector<int64_t> first, second;
  uint32_t x = 12345;
  int64_t p = 1000;
  for (int i = 0; i < kAblCorrMaxFirst + 1; ++i) {
    x = x * 1103515245u + 12345u;
    p += even ? 8 : 1 + (x >> 16) % 61;
    first.push_back(p);
  }
  const int64_t shift = 4096;
  for (int i = 3000; i < 3000 + kAblCorrMaxSecond + 1; ++i) second.push_back(first[static_cast<size_t>(i)] - shift);
  writeRecords(folder + "/dc1", first, 1u << 30);
  writeRecords(folder + "/df1", second, (1u << 30) - 3000);
  for (int withLengths : {0, 1}) {
    std::vector<AblCorrResult> results;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = abl_correlate(ctx, "dc1", "df1", &results, withLengths);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-28s %-17s %7.3f s  rc=%d shift=%lld (expected %lld)\n", what,
                withLengths ? "starts+lengths" : "starts", s, rc,
                results.empty() ? 0LL : static_cast<long long>(results[0].shift),
                static_cast<long long>(shift));
  }
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/abl_correlation_bench." +
                             std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  storage* s = storage_new(nullptr, folder.c_str());
  auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
  ctx->common.storage = s;
  abl_correlate_init();
  run(ctx, folder, "irregular gaps", false);
  run(ctx, folder, "equal gaps", true);
  std::free(ctx);
  storage_free(&s);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
