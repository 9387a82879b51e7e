// HFS+ journal walk benchmark: the record walk over a journal-sized file (random bytes with
// a catalog folder and file record every 64 KiB), against plain 1 MiB reads of the same
// file. The walk steps two bytes at a time, so its speed bounds how long a scan spends on
// the largest journal it copies (the default limit is 512 MiB).
//
// Usage: hfs_journal_bench [file [size in MiB]]   (default: a 512 MiB file in $TMPDIR)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "bench/bench_file.h"

namespace {

// A catalog key with an ASCII name followed by a record of the type.
std::string record(const std::string& name, int type) {
  std::string k(8 + 2 * name.size() + (type == 1 ? 88 : 248), '\0');
  const size_t keyLength = 6 + 2 * name.size();
  k[0] = static_cast<char>(keyLength >> 8);
  k[1] = static_cast<char>(keyLength);
  k[5] = 16;
  k[7] = static_cast<char>(name.size());
  for (size_t i = 0; i < name.size(); ++i) k[9 + 2 * i] = name[i];
  k[9 + 2 * name.size()] = static_cast<char>(type);
  k[8 + 2 * name.size() + 11] = 42;  // the item's id
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const bool given = argc > 1;
  const std::string path =
      given ? argv[1] : std::string(tmp && *tmp ? tmp : "/tmp") + "/hfs_journal_bench." + std::to_string(::getpid());
  const int64_t mib = argc > 2 ? std::max<int64_t>(1, std::atoll(argv[2])) : 512;
  if (!given) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::vector<uint8_t> chunk(bench::kMiB);
    std::mt19937_64 random(1);
    for (int64_t m = 0; m < mib; ++m) {
      for (auto& b : chunk) b = static_cast<uint8_t>(random());
      for (size_t at = 0; at + 1024 < chunk.size(); at += 65536) {
        const std::string r = record("Budget " + std::to_string(at), at % 131072 ? 2 : 1);
        std::copy(r.begin(), r.end(), chunk.begin() + static_cast<long>(at));
      }
      if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) return 1;
    }
    std::fclose(f);
  }
  uint64_t total = 0;
  double t0 = bench::seconds();
  const int64_t plain = bench::readPlain(path, &total, [](const uint8_t* d, int64_t n, int64_t) { return d[n - 1]; });
  const double plainSeconds = bench::seconds() - t0;

  auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
  hfs_context_setup(ctx);
  Media* media = media_new_with_path(path.c_str());
  if (!media || media_retain(media) != 0 || media_seek(media, 0) != 0) return 1;
  std::vector<HfsJournalPosition> list;
  int64_t end = 0;
  t0 = bench::seconds();
  const int rc = hfs_walk_journal(ctx, media, media_get_size(media), &end, 1, &list);
  const double walkSeconds = bench::seconds() - t0;
  media_release(media);
  media_free(&media);
  hfs_destroy(&ctx->common);
  std::free(ctx);
  const double size = static_cast<double>(plain) / bench::kMiB;
  std::printf("plain read: %.0f MiB in %.2f s (%.0f MiB/s)\n", size, plainSeconds, size / plainSeconds);
  std::printf("journal walk: rc %d, %zu records, %.2f s (%.0f MiB/s), %.1fx the plain read\n", rc, list.size(),
              walkSeconds, size / walkSeconds, walkSeconds / plainSeconds);
  if (!given) std::remove(path.c_str());
  return rc == 0 ? 0 : 1;
}
