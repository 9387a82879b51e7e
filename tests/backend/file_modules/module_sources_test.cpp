/*
 * Drives the table of module sources through its free functions and checks the entries, the stored
 * settings and the node tree they touch. The table and the settings outlive a single call, so the
 * tests rely on the fixture to begin with both empty. fm_builtin_source_open fills entry 0, and
 * sources added by name after it get the following indexes. An entry's enabled flag is also kept
 * under its name in the FM_Src section, and disabling a source reaches on to the nodes it defines.
 */
#include "backend/file_modules/module_sources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backend/file_modules/module_settings.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/notifications.h"
#include "tests/backend/file_modules/file_modules_test_support.h"

using file_modules_test::ModulesTest;

namespace {

class Sources : public ModulesTest {};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void count_post(const char*, void*, void* context) { ++*static_cast<int*>(context); }

TEST_F(Sources, BuiltinSourceTakesEntryZeroAndTheFlagFromTheStore) {
  struct Case {
    const char* ini;  // settings.ini before start
    int32_t enabled;
    size_t lines;     // "Built-in FMs disabled" lines
  };
  const Case cases[] = {
      {"", 1, 0},
      {"[FM_Src]\nBUILTIN = 1\n", 1, 0},
      {"[FM_Src]\nBUILTIN = 0\n", 0, 1},
      {"[FM_Src]\nOther = 0\n", 1, 0},
  };
  for (const Case& c : cases) {
    reset();
    prefs_set_folder(norvale::u8string(dir.str()));
    // The file has to be in place before prefs_load, and the log capture before the open call,
    // which reads the flag and writes the line about it.
    testing_support::writeFile(dir / "settings.ini", c.ini);
    prefs_load();
    startLog();
    fm_builtin_source_open();
    fm_builtin_source_open();  // later calls do nothing
    const std::string log = logged();
    EXPECT_EQ(fm_current_source(), 0) << c.ini;
    ASSERT_NE(fm_source_get(0), nullptr);
    EXPECT_STREQ(fm_source_get(0)->name, "BUILTIN");
    EXPECT_EQ(fm_source_get(0)->kind, FM_SOURCE_KIND_BUILTIN);
    EXPECT_EQ(fm_builtin_source_enabled(), c.enabled) << c.ini;
    EXPECT_EQ(count(log, "Built-in FMs disabled by user preference"), c.lines) << log;
  }
}

// The user entry is enabled, yet the query still answers 0, so an enabled entry of another kind
// doesn't pass for the built-in one. Adding an entry doesn't make it current either: the index
// stays -1.
TEST_F(Sources, NoBuiltinEntryMeansBuiltinDisabled) {
  EXPECT_EQ(fm_builtin_source_enabled(), 0);
  fm_source* user = fm_source_find_or_add("mine.gfm", 1);
  ASSERT_NE(user, nullptr);
  user->kind = FM_SOURCE_KIND_USER_FILE;
  EXPECT_EQ(fm_builtin_source_enabled(), 0);
  EXPECT_EQ(fm_current_source(), -1);
}

TEST_F(Sources, RemovedEntryIsReusedWithItsIndex) {
  fm_builtin_source_open();
  fm_source* a = fm_source_find_or_add("a.gfm", 1);
  fm_source* b = fm_source_find_or_add("b.gfm", 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->index, 1);
  EXPECT_EQ(b->index, 2);
  // Entry 1 is disabled before its removal so that a flag left behind in the reused entry would
  // show up as 0 in c.
  fm_source_set_enabled_entry(1, 0);
  EXPECT_EQ(stored("FM_Src", "a.gfm"), "0");

  fm_source_remove(1);
  EXPECT_EQ(fm_source_get(1), nullptr);
  // With 0 as the second argument a missing name yields null and takes no entry, which leaves
  // index 1 free for c.
  EXPECT_EQ(fm_source_find_or_add("a.gfm", 0), nullptr);
  EXPECT_EQ(stored("FM_Src", "a.gfm"), "<absent>");

  fm_source* c = fm_source_find_or_add("c.gfm", 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->index, 1);
  EXPECT_EQ(c, a);  // the same entry, so pointers to other entries stayed put
  EXPECT_STREQ(c->name, "c.gfm");
  EXPECT_EQ(c->enabled, 1);
  EXPECT_EQ(fm_source_get(2), b);
  EXPECT_EQ(fm_source_find_or_add("b.gfm", 1), b);
}

TEST_F(Sources, NamesAreCutTo31BytesAndFoundByTheLongName) {
  const std::string ascii(40, 'x');
  // 15 two-byte characters and one more: the cut must not split the 16th.
  std::string utf8;
  for (int i = 0; i < 16; ++i) utf8 += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {ascii, std::string(31, 'x')},
      {utf8, utf8.substr(0, 30)},
      {std::string(31, 'y'), std::string(31, 'y')},
  };
  for (const Case& c : cases) {
    fm_source* entry = fm_source_find_or_add(c.name.c_str(), 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->name), c.stored);
    // The lookup has to cut the name as the insertion did: the 40-byte name compared whole with
    // the 31 stored bytes would not match, and a duplicate would be added.
    EXPECT_EQ(fm_source_find_or_add(c.name.c_str(), 1), entry) << "a second call adds nothing";
  }
  DynArray* list = dynarray_new(0, 0);
  fm_source_list(list);
  EXPECT_EQ(list->count, 3);
  dynarray_free(list);
}

TEST_F(Sources, EnabledFlagSurvivesARestart) {
  fm_builtin_source_open();
  fm_source* user = fm_source_find_or_add("user.gfm", 1);
  ASSERT_NE(user, nullptr);
  fm_source_set_enabled_entry(user->index, 0);
  // The flag must reach the file before the discard. The table is reset as well, so the 0 read
  // back below can come from nowhere but settings.ini.
  prefs_flush();

  fm_sources_reset();
  prefs_discard();
  prefs_set_folder(norvale::u8string(dir.str()));
  prefs_load();
  fm_builtin_source_open();
  EXPECT_EQ(fm_builtin_source_enabled(), 1);
  fm_source* again = fm_source_find_or_add("user.gfm", 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->enabled, 0);
}

// A record holds the index at 0, the flag at 4, the name from 8 to 39, the kind at 40 and the path
// at 44, with the integers little-endian. Removed entries are skipped, so a record's position need
// not be its index.
TEST_F(Sources, ListCopiesInUseEntriesInTheFrontEndLayout) {
  fm_builtin_source_open();
  fm_source* a = fm_source_find_or_add("a.gfm", 1);
  a->kind = FM_SOURCE_KIND_USER_FILE;
  std::strcpy(a->path, "/home/u/filemodules/a.gfm");
  fm_source* gone = fm_source_find_or_add("gone.gfm", 1);
  fm_source_remove(gone->index);

  DynArray* list = dynarray_new(0, 0);
  fm_source_list(list);
  ASSERT_EQ(list->count, 2);
  ASSERT_EQ(list->elem_size, int32_t(kFmSourceRecordSize));
  const uint8_t* second = static_cast<const uint8_t*>(list->data) + kFmSourceRecordSize;
  EXPECT_EQ(read_le32(second), 1u);       // index
  EXPECT_EQ(read_le32(second + 4), 1u);   // enabled
  EXPECT_STREQ(reinterpret_cast<const char*>(second + 8), "a.gfm");
  EXPECT_EQ(read_le32(second + 40), 1u);  // kind
  EXPECT_STREQ(reinterpret_cast<const char*>(second + 44), "/home/u/filemodules/a.gfm");
  fm_source back;
  ASSERT_EQ(fm_source_unpack(second, kFmSourceRecordSize, &back), 0);
  EXPECT_STREQ(back.path, a->path);
  EXPECT_EQ(fm_source_unpack(second, kFmSourceRecordSize - 1, &back), -16);
  dynarray_free(list);

  DynArray* users = fm_source_list_by_kind(FM_SOURCE_KIND_USER_FILE);
  ASSERT_EQ(users->count, 1);
  // This list holds pointers to the table's own entries, not packed records, so the match is
  // tested by address.
  EXPECT_EQ(static_cast<fm_source**>(users->data)[0], a);
  dynarray_free(users);
}

// Index 1 lies inside the table but holds no entry, while -1 lies outside it. The empty settings
// file shows that no flag was written for such indexes.
TEST_F(Sources, UnknownIndexesAreIgnored) {
  fm_builtin_source_open();
  for (int32_t index : {-1, 1, 511, 512}) {
    EXPECT_EQ(fm_source_get(index), nullptr) << index;
    fm_source_set_enabled_entry(index, 0);
    fm_source_remove(index);
  }
  EXPECT_EQ(fm_builtin_source_enabled(), 1);
  EXPECT_EQ(settingsFile(), "");
}

TEST_F(Sources, TableHoldsAsManySourcesAsTheMasksHaveBits) {
  for (int i = 0; i < kFmSourceMax; ++i) {
    ASSERT_NE(fm_source_find_or_add(("s" + std::to_string(i)).c_str(), 1), nullptr) << i;
  }
  EXPECT_EQ(fm_source_find_or_add("one too many", 1), nullptr);
  fm_source_remove(7);
  fm_source* reused = fm_source_find_or_add("one too many", 1);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->index, 7);
}

TEST_F(Sources, DisablingASourceDropsOnlyTheNodesItAloneDefined) {
  fm_builtin_source_open();
  fm_source* user = fm_source_find_or_add("user.gfm", 1);
  ASSERT_NE(user, nullptr);
  const int32_t u = user->index;
  ASSERT_NE(fm_module_node("Images/JPEG"), nullptr);  // built-in
  ASSERT_NE(fm_node_get_source("File Modules/Images/JPEG", u, FM_KIND_MODULE), nullptr);
  // Asking for this node also creates its parent "Custom", which has no other source and so has to
  // vanish with it, while JPEG is shared with source 0 and must stay.
  ASSERT_NE(fm_node_get_source("File Modules/Custom/Thing", u, FM_KIND_MODULE), nullptr);
  int posts = 0;
  notify_add_observer("PrefsChanged", count_post, &posts);

  EXPECT_EQ(fm_source_set_enabled(u, 0), 0);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(stored("FM_Src", "user.gfm"), "0");
  EXPECT_EQ(fm_node_find("File Modules/Custom/Thing"), nullptr);
  EXPECT_EQ(fm_node_find("File Modules/Custom"), nullptr);
  fm_node* jpeg = fm_node_find("File Modules/Images/JPEG");
  ASSERT_NE(jpeg, nullptr);
  EXPECT_TRUE(fm_node_has_source(jpeg, 0));
  EXPECT_FALSE(fm_node_has_source(jpeg, u));
  EXPECT_FALSE(fm_node_has_source(fm_node_find("File Modules"), u));
  // A disabled source gets no module nodes.
  EXPECT_EQ(fm_node_get_source("File Modules/Custom", u, FM_KIND_MODULE), nullptr);

  EXPECT_EQ(fm_source_set_enabled(u, 1), 0);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(stored("FM_Src", "user.gfm"), "1");
  EXPECT_NE(fm_node_get_source("File Modules/Custom", u, FM_KIND_MODULE), nullptr);
  // The observer holds the address of the local counter, so it has to go before the test returns.
  notify_remove_observer("PrefsChanged", count_post, &posts);
}

} // namespace
