#pragma once
// Shared set-up of the deep-scan tests: a clean settings store, module registry and
// naming tree, the built-in modules initialised as at engine start, a workspace, and
// helpers that run a deep scan over an image file and read back what it carved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/error_list.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace deep_scan_test {

// One file of the carved-file catalog.
struct Carved {
  std::string path;  // folder path and name below the root, "Images/JPEG/J404x291-00001.jpg"
  int64_t start = 0;
  int64_t size = 0;
  int64_t flags = 0;  // 1 complete, 2 damaged, 0 neither
  int64_t date = 0;
};

// Seeded bytes of 0x80-0xBF: no module's start and no text, to lay between samples.
inline std::string noise(uint32_t seed, size_t n) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    out[i] = char(0x80 | ((x >> 16) & 0x3F));
  }
  return out;
}

// A small baseline JPEG the carving module accepts: SOI, JFIF, a quantisation table, an
// 8x8 grey frame, two one-code Huffman tables, a scan of scanBytes bytes (seeded, free of
// 0xFF), EOI.
inline std::string smallJpeg(uint32_t seed, size_t scanBytes) {
  std::string j = "\xFF\xD8";
  j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  j += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
  for (const char cls : {'\x00', '\x10'}) {
    j += std::string("\xFF\xC4\x00\x14", 4) + cls + std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
  }
  j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < scanBytes; ++i) {
    x = x * 1103515245u + 12345;
    uint8_t b = static_cast<uint8_t>(x >> 16);
    if (b == 0xFF) b = 0x7F;
    j += static_cast<char>(b);
  }
  j += "\xFF\xD9";
  return j;
}

class DeepScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    set_workspace_folder_name("Workspace");
    prefs_set_folder(norvale::u8string(dir.str()));
    workspacePath = dir / "Workspace";
    std::filesystem::create_directories(workspacePath);
    workspace = storage_new(nullptr, workspacePath.c_str());
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(fm_builtin_modules_init());
  }
  void TearDown() override {
    scx_close_all();
    for (Media*& m : media) media_free(&m);
    storage_free(&workspace);
    log_close();
    reset();
  }
  static void reset() {
    cbr_shutdown();
    fil_module_unregister_all();
    fs_unregister_all_types();
    fm_tree_clear();
    fm_sources_reset();
    prefs_discard();
    clear_errors();
    progress_reset();
  }

  // Sets an integer property of a settings node the way the front end does.
  static void setProp(const std::string& path, const char* key, int64_t value) {
    ASSERT_EQ(fm_prop_set_int(path.c_str(), key, value, 0), 0) << path << " " << key;
  }
  // Lifts the size limits that drop small images and short recordings, for images that
  // hold small test files.
  static void acceptSmallFiles() {
    setProp("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0);
    setProp("File Modules/Images/GIF/G.gif", "min_image_dim", 0);
    setProp("File Modules/Images/PNG", "min_image_dim", 0);
    setProp("File Modules/Images/TIFF/T.tif", "min_image_dim", 0);
    setProp("File Modules/Audio/MP3/M.mp3", "min_duration", 1);
  }

  // A deep scan of the image file; the scan stays in its slot.
  ScanContext* deepScan(const std::filesystem::path& image, int* status = nullptr) {
    Media* m = media_new_with_path(image.c_str());
    EXPECT_NE(m, nullptr);
    if (!m) return nullptr;
    media.push_back(m);
    ScanContext* scan = scx_new(SCAN_TYPE_DEEP, m, workspace);
    EXPECT_NE(scan, nullptr);
    if (!scan) return nullptr;
    const int rc = cbr_run_deep_scan(scan);
    if (status) *status = rc;
    scx_end(scan, rc);
    return scan;
  }

  // Every file of the scan's carved-file catalog, in id order.
  static std::vector<Carved> carved(ScanContext* scan) {
    std::vector<Carved> out;
    FsContext* fs = scan ? scan->cbr_fs : nullptr;
    if (!fs) return out;
    char path[4096];
    get_file_path(fs->storage, "cat.db", path, sizeof path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    std::map<int64_t, std::pair<int64_t, std::string>> folders;  // id -> parent, name
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, pid, name FROM nodes WHERE is_dir = 1", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      folders[sqlite3_column_int64(stmt, 0)] = {
          sqlite3_column_int64(stmt, 1),
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))};
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db,
                       "SELECT pid, name, start, data_size, IFNULL(flags, 0), date_created FROM "
                       "nodes WHERE is_dir = 0 ORDER BY id",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Carved c;
      std::string p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      for (int64_t id = sqlite3_column_int64(stmt, 0); folders.count(id);) {
        const auto& [parent, name] = folders[id];
        if (name.empty()) break;
        p = name + "/" + p;
        id = parent;
      }
      c.path = p;
      c.start = sqlite3_column_int64(stmt, 2);
      c.size = sqlite3_column_int64(stmt, 3);
      c.flags = sqlite3_column_int64(stmt, 4);
      c.date = sqlite3_column_int64(stmt, 5);
      out.push_back(c);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // The bytes of a carved file, read from the image.
  static std::string bytesOf(const std::string& image, const Carved& c) {
    const std::string all = testing_support::readFile(image);
    if (c.start < 0 || c.size < 0 || size_t(c.start + c.size) > all.size()) return {};
    return all.substr(size_t(c.start), size_t(c.size));
  }

  testing_support::TempDir dir;
  std::filesystem::path workspacePath;
  storage* workspace = nullptr;
  std::vector<Media*> media;
};

}  // namespace deep_scan_test
