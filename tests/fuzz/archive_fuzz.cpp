// Feeds arbitrary bytes to the scan archive reader as a file (a memory file, reached by its
// /proc path), then asks for everything it loaded the way the scan store does: every block
// by name, every item name with every getter, the cursor's name, and a media block.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/scan_store/archive.h"
#include "backend/scan_store/media_archive.h"

namespace {

// How many names are tried, so that one input stays quick.
constexpr size_t kMaxNames = 32;

void askEverything(Archive* a, const std::vector<std::string>& items) {
  for (const std::string& name : items) {
    int8_t c = 0;
    int32_t l = 0;
    int64_t q = 0;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    uint8_t copy[16];
    unarchive_char(a, name.c_str(), &c);
    unarchive_long(a, name.c_str(), &l);
    unarchive_quad(a, name.c_str(), &q);
    if (unarchive_bytes(a, name.c_str(), &data, &length) == 0 && length > 0) {
      volatile uint8_t sink = data[length - 1];
      (void)sink;
    }
    unarchive_bytes_copy(a, name.c_str(), copy, sizeof copy);
    if (unarchive_string(a, name.c_str()) == 0 &&
        archive_scratch_text(a)[archive_scratch_count(a)] != '\0')
      abort();  // the scratch text always ends
    unarchive_bytes_buffer(a, name.c_str());
    unarchive_peek_name(a);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("archive_fuzz", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Archive* a = archive_new(path.c_str(), ARCHIVE_READ, 0);
  if (!a) return 0;
  if (a->mode != ARCHIVE_READ || a->fp != nullptr) abort();
  if (a->items.size() > size) abort();  // every item takes bytes of the input

  std::vector<std::string> items;
  for (const ArchiveItem& item : a->items) {
    if (item.payload.size() > kArchiveMaxLength) abort();
    if (items.size() < kMaxNames) items.push_back(item.name);
  }
  std::vector<std::string> blocks;
  for (const ArchiveBlock& block : a->blocks) {
    if (blocks.size() < kMaxNames) blocks.push_back(block.name);
  }

  askEverything(a, items);
  for (const std::string& block : blocks) {
    archive_start_block(a, block.c_str(), 1);
    askEverything(a, items);
    archive_start_block(a, "media", 1);
    askEverything(a, items);
    archive_end_block(a, "media");
    archive_end_block(a, block.c_str());
  }
  if (a->depth != 0) abort();
  archive_free(&a);

  // The media layer's reading of its block from the same bytes.
  a = archive_new(path.c_str(), ARCHIVE_READ, 0);
  if (!a) abort();  // the same bytes loaded a moment ago
  Media* media = nullptr;
  if (media_unarchive(a, &media) == 0) {
    if (!media || media->checksum.ncs < 0 || media->checksum.ncs > kMediaChecksumCount) abort();
    media_free(&media);
  }
  archive_free(&a);
  return 0;
}
