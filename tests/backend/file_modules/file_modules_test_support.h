#pragma once
// Shared set-up of the file-module tests: a clean settings store in a temporary folder, an
// empty settings tree, source table and module registry, and a recording stand-in for the
// deep-scan framework (naming tree, path registry, span files).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/settings_store.h"
#include "tests/support/test_support.h"

namespace file_modules_test {

// One output folder of the stand-in naming tree.
struct FakeFolder {
  std::string path;
  int sequence = 1;
  std::string sequence_text;
  std::vector<std::string> files;
};

// What the framework stand-in saw and what it answers.
struct FakeFramework {
  bool have_tree = true;
  std::map<std::string, std::unique_ptr<FakeFolder>> folders;
  std::vector<std::pair<std::string, int64_t>> registered;  // path and key, flags 1 only
  span current;
  std::vector<span> written;
  std::vector<span> recorded;  // what next_start searches, in start order

  static FakeFramework*& instance() {
    static FakeFramework* active = nullptr;
    return active;
  }
  static FakeFolder* folder(fm_out_node* node) { return reinterpret_cast<FakeFolder*>(node); }

  static fm_out_node* out_folder_node(const char* path) {
    FakeFramework* f = instance();
    if (!f->have_tree) return nullptr;
    std::unique_ptr<FakeFolder>& slot = f->folders[path];
    if (!slot) {
      slot = std::make_unique<FakeFolder>();
      slot->path = path;
    }
    return reinterpret_cast<fm_out_node*>(slot.get());
  }
  static const char* out_seq_text(fm_out_node* node) {
    FakeFolder* folder = FakeFramework::folder(node);
    char text[16];
    std::snprintf(text, sizeof text, "%05d", folder->sequence);
    folder->sequence_text = text;
    return folder->sequence_text.c_str();
  }
  static int out_add_file(fm_out_node* node, const char* name, span*) {
    FakeFolder* folder = FakeFramework::folder(node);
    folder->files.push_back(name);
    ++folder->sequence;
    return 0;
  }
  static void path_register(const char* path, int64_t key, int flags) {
    // Parents are registered too with flags bit 0; the test only looks at the path given.
    instance()->registered.emplace_back(path, key);
  }
  static span* current_span(FsContext*) { return &instance()->current; }
  static void write_span(FsContext*) { instance()->written.push_back(instance()->current); }
  static const span* next_start(FsContext*, DynArray*, int64_t after, int64_t limit,
                                int16_t min_points, int64_t* last_seen) {
    for (const span& s : instance()->recorded) {
      if (limit != 0 && s.start > limit) return nullptr;
      if (s.start > after && fil_score_points(s.score) >= min_points) return &s;
    }
    return nullptr;
  }

  void install() {
    instance() = this;
    static const fil_framework_ops ops = {out_folder_node, out_seq_text, out_add_file,
                                          path_register,   current_span, write_span,
                                          next_start};
    fil_module_set_framework(&ops);
  }
};

// Everything the file-module code keeps process-wide, emptied before and after each test.
class ModulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset();
    prefs_set_folder(norvale::u8string(dir.str()));
  }
  void TearDown() override {
    log_close();
    reset();
  }
  static void reset() {
    fil_module_unregister_all();
    fil_module_set_framework(nullptr);
    FakeFramework::instance() = nullptr;
    fm_tree_clear();
    fm_sources_reset();
    prefs_discard();
    clear_errors();
  }

  // Starts the log file of the test; logged() reads it back after closing it.
  void startLog() { log_open((dir / "ScanEngineLog.txt").c_str()); }
  std::string logged() {
    log_close();
    return testing_support::readFile(dir / "ScanEngineLog.txt");
  }
  std::string settingsFile() {
    prefs_flush();
    return testing_support::readFile(dir / "settings.ini");
  }
  std::string stored(const char* section, const char* key) {
    char buffer[256];
    if (prefs_get_string(section, key, buffer, sizeof buffer) != 0) return "<absent>";
    return buffer;
  }

  testing_support::TempDir dir;
};

} // namespace file_modules_test
