/*
 * Plain descriptions of folders and files become binary catalog records through cat_write_node, so
 * a test starts from the same files that sorting and browsing read. A Catalog owns a temporary
 * folder, a storage over it and one context; write() opens the work files, appends items and then
 * threads, and closes the files again. The order of the items is the order of the keys until a
 * test sorts them. A test that calls add() by itself must first set a work mode, and must close
 * the files before it calls keys().
 */
#pragma once
// A synthetic HFS catalog for tests: a table of items (and thread records) written into a
// scan folder through the scanner's own record writers, as a scan would leave them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/scan_store/scan_context.h"
#include "common/file_layer.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace hfs_test {

struct Item {
  int64_t id = 0;
  int64_t pid = 0;
  std::string name;
  uint32_t flags = 0;          // kKey* flags
  int64_t data = 0;            // data fork size
  uint32_t rsrc = 0;           // resource fork size
  uint32_t date = 1000;        // modification date
  int64_t link = 0;            // link reference (inode or directory number)
  // Each pair is a start block and a block count: {107, 1} is one block at block 107.
  std::vector<std::pair<uint32_t, uint32_t>> extents = {};  // data extents, then resource
  int dataExtents = -1;        // -1: all extents are data extents
  uint32_t created = 500;
  uint32_t accessed = 0;
  uint32_t word28 = 0;
  uint32_t source = 0;
};

struct Thread {
  uint32_t id;
  uint32_t pid;
  std::string name;
};

inline Item folder(int64_t id, int64_t pid, std::string name) {
  Item i;
  i.id = id;
  i.pid = pid;
  i.name = std::move(name);
  i.flags = kKeyFolder;
  return i;
}

inline Item file(int64_t id, int64_t pid, std::string name, int64_t size = 100) {
  Item i;
  i.id = id;
  i.pid = pid;
  i.name = std::move(name);
  i.data = size;
  // The start block follows from the id, so a test can tell whose extent it sees: file 20 starts
  // at block 200.
  i.extents = {{static_cast<uint32_t>(id * 10), 1}};
  return i;
}

// An HFS context over a fresh scan folder.
class Catalog {
public:
  // The context starts zero-filled, and setup runs after the storage and scan type are in place.
  // Setup is checked with EXPECT because a fatal ASSERT cannot be used in a constructor. The block
  // size and offset set last turn block 107 into byte 1048576 + 107 * 4096 = 1486848.
  Catalog() {
    store = storage_new(nullptr, dir.str().c_str());
    ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
    ctx->common.storage = store;
    std::snprintf(ctx->common.display_name, sizeof ctx->common.display_name, "%s", "Volume");
    ctx->scan_type = SCAN_TYPE_QUICK;
    EXPECT_EQ(hfs_context_setup(ctx), 0);
    ctx->user_abl_block_size = 4096;
    ctx->user_abl_offset = 1 << 20;
    ctx->current_abl_set = kHfsUserAbl;
  }
  // The context is torn down while its storage still exists, and its memory goes back with free
  // because it came from calloc.
  ~Catalog() {
    hfs_destroy(&ctx->common);
    std::free(ctx);
    storage_free(&store);
  }
  // The destructor releases raw pointers, so a copy would release them a second time.
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Writes the items and thread records as a fresh scan would.
  void write(const std::vector<Item>& items, const std::vector<Thread>& threads = {}) {
    ASSERT_EQ(hfs_set_work_mode(ctx, kWorkCreate), 0);
    for (const Item& it : items) ASSERT_EQ(add(it), 0);
    // Running position in the thread names file, stored in each record to point at its full name.
    // A two-byte name takes four bytes there, so the next record gets offset 4.
    int64_t offset = 0;
    for (const Thread& t : threads) {
      uint8_t rec[kThreadRecordSize] = {};
      write_le32(rec, t.id);
      write_le32(rec + 4, t.pid);
      write_le32(rec + 8, static_cast<uint32_t>(offset));
      // The record itself holds no more than the first seven bytes of the name; unused bytes stay
      // zero.
      std::memcpy(rec + 12, t.name.data(), std::min<size_t>(t.name.size(), 7));
      ASSERT_EQ(file_write_full(ctx->thread_file, rec, kThreadRecordSize), 0);
      // A length byte, the name and a closing zero byte; the name must not exceed 255 bytes for
      // the length to fit.
      std::string entry(1, static_cast<char>(t.name.size()));
      entry += t.name;
      entry.push_back('\0');
      ASSERT_EQ(file_write_full(ctx->tnames_file, entry.data(), static_cast<int32_t>(entry.size())), 0);
      offset += static_cast<int64_t>(entry.size());
    }
    hfs_close_work_files(ctx);
  }

  // Returns the status of cat_write_node. The name's hash, its offset and the key's size are not
  // set here.
  int add(const Item& it) {
    uint8_t key[kCatKeySize] = {};
    uint8_t extra[kCatExtraSize] = {};
    key_set_id(key, it.id);
    key_set_parent_id(key, it.pid);
    key_set_flags(key, it.flags);
    key_set_date(key, it.date);
    key_set_link(key, it.link);
    key_set_source(key, it.source);
    write_le32(extra + cat_extra_field::kCreated, it.created);
    write_le32(extra + cat_extra_field::kAccessed, it.accessed);
    write_le32(extra + cat_extra_field::kReserved28, it.word28);
    write_le64(extra + cat_extra_field::kDataSize, static_cast<uint64_t>(it.data));
    write_le32(extra + cat_extra_field::kRsrcSize, it.rsrc);
    const int n = static_cast<int>(it.extents.size());
    // With one extent, -1 counts it as data, while 0 counts it as resource.
    const int nData = it.dataExtents < 0 ? n : it.dataExtents;
    extra[cat_extra_field::kDataExtents] = static_cast<uint8_t>(nData);
    extra[cat_extra_field::kRsrcExtents] = static_cast<uint8_t>(n - nData);
    for (int i = 0; i < n && i < 16; ++i) extra_set_extent(extra, i, it.extents[static_cast<size_t>(i)].first,
                                                            it.extents[static_cast<size_t>(i)].second);
    // Keys the writer must not stamp keep the source word given.
    if (!(it.flags & kKeySynthetic) && it.source) {
      // The source word is put in the context for this one call and cleared again, so that it does
      // not carry over to later items.
      ctx->cat_grp = static_cast<int32_t>(it.source);
      const int st = cat_write_node(ctx, it.name.c_str(), key, extra);
      ctx->cat_grp = 0;
      return st;
    }
    return cat_write_node(ctx, it.name.c_str(), key, extra);
  }

  // All keys of "keys" in file order.
  std::vector<std::vector<uint8_t>> keys() const {
    const std::string bytes = testing_support::readFile(dir / "keys");
    std::vector<std::vector<uint8_t>> out;
    // Stops before an incomplete key at the end of the file.
    for (size_t at = 0; at + kCatKeySize <= bytes.size(); at += kCatKeySize)
      out.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kCatKeySize));
    return out;
  }

  // Declared first, so the folder exists when the constructor opens the storage and is removed
  // only after the destructor body has run.
  testing_support::TempDir dir;
  storage* store = nullptr;
  HfsFsContext* ctx = nullptr;
};

}  // namespace hfs_test
