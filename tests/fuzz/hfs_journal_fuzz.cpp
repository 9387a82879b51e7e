// Feeds arbitrary bytes to the HFS+ journal readers as a medium whose journal header lies at
// its start: the transaction listing follows the block lists, the copy plan is made from
// the header, and the record walk scans the whole medium for catalog records (converting
// each one found, storing nothing).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "tests/fuzz/scratch_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHfsJournalHeaderBytes) return 0;
  static const std::string path = [] {
    return fuzz_scratch::base() + "/hfs_journal_fuzz." + std::to_string(::getpid());
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  HfsJournalHeader header;
  if (hfs_journal_parse_header(data, &header) == 0) (void)hfs_journal_copy_plan(header, 0x20000000);

  Media* media = media_new_with_path(path.c_str());
  if (media) {
    std::vector<HfsJournalTransaction> list;
    hfs_journal_transactions(media, 0, &list);
    auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
    hfs_context_setup(ctx);
    if (media_retain(media) == 0) {
      std::vector<HfsJournalPosition> positions;
      int64_t end = 0;
      if (media_seek(media, 0) == 0) hfs_walk_journal(ctx, media, media_get_size(media), &end, 1, &positions);
      media_release(media);
    }
    hfs_destroy(&ctx->common);
    std::free(ctx);
    media_free(&media);
  }
  std::remove(path.c_str());
  return 0;
}
