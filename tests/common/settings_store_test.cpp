#include "common/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_file.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

std::string get(const char* section, const char* key) {
  char buffer[256];
  if (prefs_get_string(section, key, buffer, sizeof buffer) != 0) return "<absent>";
  return buffer;
}

class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
  }
  void TearDown() override { prefs_discard(); }

  fs::path file() const { return dir / "settings.ini"; }
  bool saved() const { return fs::exists(file()); }

  TempDir dir;
};

TEST_F(Settings, PathAndDefaultFolder) {
  EXPECT_EQ(prefs_path().bytes(), dir.str() + "/settings.ini");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(prefs_default_folder().bytes(), std::string(data) + "/Tessaril");
}

TEST_F(Settings, ABatchOfSetsWritesTheFileOnceWhenItCloses) {
  prefs_batch_begin();
  prefs_set_string("FM_Src", "a", "1");
  prefs_set_int64("FM_Src", "b", 2);
  EXPECT_FALSE(saved());
  prefs_set_float("FM_Src", "c", 3.0f);
  EXPECT_FALSE(saved());
  prefs_flush();  // deferred while the batch is open
  EXPECT_FALSE(saved());
  prefs_batch_end();
  ASSERT_TRUE(saved());
  EXPECT_EQ(readFile(file()), "[FM_Src]\na = 1\nb = 2\nc = 3.0000\n");
  EXPECT_FALSE(fs::exists(dir / "settings.ini.tmp"));
}

TEST_F(Settings, ChangesOutsideABatchWaitForAFlush) {
  prefs_set_string("S", "k", "v");
  prefs_set_int64("S", "n", 5);
  EXPECT_FALSE(saved());
  prefs_flush();
  EXPECT_EQ(readFile(file()), "[S]\nk = v\nn = 5\n");
}

TEST_F(Settings, NestedBatches) {
  prefs_batch_end();  // at depth 0: nothing, and the depth does not go below 0
  prefs_batch_begin();
  prefs_batch_begin();
  prefs_set_string("S", "k", "v");
  prefs_batch_end();
  EXPECT_FALSE(saved());
  prefs_batch_end();
  EXPECT_TRUE(saved());
}

TEST_F(Settings, EveryOutermostCloseSavesOnceSomethingChanged) {
  prefs_batch_begin();
  prefs_batch_end();
  EXPECT_FALSE(saved()) << "nothing has changed yet";
  prefs_set_string("S", "k", "v");
  prefs_flush();
  fs::remove(file());
  prefs_batch_begin();
  prefs_batch_end();
  EXPECT_TRUE(saved());
}

// Each save writes the document as it is at that moment, whatever changed it since the save
// before; with nothing changed the same text is written again.
TEST_F(Settings, EverySaveWritesTheDocumentOfTheMoment) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& file);
    const char* text;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path& f) { writeFile(f, "[Other]\nx = 1\n"); },
       "[Global]\ng = 1\n\n\n[S]\nk = v\n"},
      {"set", [](const fs::path&) { prefs_set_string("S", "k", "w"); },
       "[Global]\ng = 1\n\n\n[S]\nk = w\n"},
      {"set to what it held, the file changed",
       [](const fs::path& f) {
         prefs_set_string("S", "k", "v");
         writeFile(f, "[Other]\nx = 1\n");
       },
       "[Global]\ng = 1\n\n\n[S]\nk = v\n"},
      {"deleted", [](const fs::path&) { prefs_delete("S", "k"); }, "[Global]\ng = 1\n\n\n[S]\n"},
      {"reset", [](const fs::path&) { prefs_reset(); }, "[Global]\ng = 1\n"},
      {"loaded",
       [](const fs::path& f) {
         writeFile(f, "[New]\nn = 2\n");
         prefs_load();
       },
       "[Global]\ng = 1\n\n\n[S]\nk = v\n\n\n[New]\nn = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
    fs::remove(file());
    prefs_set_string("Global", "g", "1");
    prefs_set_string("S", "k", "v");
    prefs_flush();
    c.change(file());
    prefs_batch_begin();
    prefs_batch_end();
    EXPECT_EQ(readFile(file()), c.text);
  }
}

// A save that would write again what the file already holds, over the very file the last
// save left, is skipped: the file stays the same file. A changed document, or a file that no
// longer holds the saved text or is another file, is saved again.
TEST_F(Settings, ASaveOfWhatTheFileAlreadyHoldsIsSkipped) {
  const auto overwrite = [](const fs::path& f, const char* bytes) {
    std::FILE* out = std::fopen(f.c_str(), "r+");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes, 1, std::strlen(bytes), out);
    std::fclose(out);
  };
  std::string value = "v";
  const auto expected = [&] { return "[S]\nk = " + value + "\n"; };
  prefs_set_string("S", "k", "v");
  prefs_flush();
  ASSERT_EQ(readFile(file()), expected());

  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> touch;
    bool savedAgain;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"a value set to what it was", [](const fs::path&) { prefs_set_string("S", "k", "v"); },
       false},
      {"rewritten in place with the same bytes", [&](const fs::path& f) { overwrite(f, "[S]"); },
       false},
      {"rewritten in place with other bytes", [&](const fs::path& f) { overwrite(f, "[T]"); }, true},
      {"a value changed",
       [&](const fs::path&) {
         value = "w";
         prefs_set_string("S", "k", "w");
       },
       true},
      {"replaced by a copy",
       [&](const fs::path& f) {
         writeFile(f.string() + ".copy", expected());
         fs::rename(f.string() + ".copy", f);
       },
       true},
      {"grown", [](const fs::path& f) { writeFile(f, readFile(f) + "\n"); }, true},
      {"removed", [](const fs::path& f) { fs::remove(f); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.touch(file());
    struct stat touched {};
    const bool present = ::stat(file().c_str(), &touched) == 0;
    prefs_batch_begin();
    prefs_batch_end();
    prefs_flush();
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(readFile(file()), expected());
    // A save renames a new file into place; a removed file's number may be handed to it.
    if (present) EXPECT_EQ(after.st_ino != touched.st_ino, c.savedAgain);
  }
}

// A default filled in after a save writes nothing of its own while the file holds what that
// save wrote (each start fills it in again); the next save something else causes takes it
// along. Before any save, as at a first start, the batch that filled it saves it.
TEST_F(Settings, AFilledInDefaultWaitsForTheNextRealSave) {
  struct Case {
    const char* name;
    bool savedBefore;
    std::function<void(const fs::path& file)> after;  // after the fill, before the saves
    const char* text;                                  // the file at the end
    bool savedAgain;
  };
  const Case cases[] = {
      {"only filled", true, [](const fs::path&) {}, "[S]\nk = v\n", false},
      {"a value set as well", true, [](const fs::path&) { prefs_set_string("S", "k", "w"); },
       "[S]\nk = w\n\n\n[D]\nd = 1\n", true},
      {"a key deleted as well", true, [](const fs::path&) { prefs_delete("S", "k"); },
       "[S]\n\n\n[D]\nd = 1\n", true},
      {"the file removed", true, [](const fs::path& f) { fs::remove(f); },
       "[S]\nk = v\n\n\n[D]\nd = 1\n", true},
      {"the file rewritten", true, [](const fs::path& f) { writeFile(f, "[S]\nk = x\n"); },
       "[S]\nk = v\n\n\n[D]\nd = 1\n", true},
      {"no save before", false, [](const fs::path&) {}, "[S]\nk = v\n\n\n[D]\nd = 1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
    fs::remove(file());
    prefs_set_string("S", "k", "v");
    if (c.savedBefore) prefs_flush();
    struct stat before {};
    const bool present = ::stat(file().c_str(), &before) == 0;
    prefs_batch_begin();
    prefs_fill_int64("D", "d", 1);
    prefs_batch_end();
    c.after(file());
    prefs_batch_begin();
    prefs_batch_end();
    prefs_flush();
    EXPECT_EQ(readFile(file()), c.text);
    EXPECT_EQ(get("D", "d"), "1");
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // The text shows a save that took the default along; one left out keeps the very file.
    if (present && !c.savedAgain) EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(Settings, OnlyAFirstFileOfFilledInDefaultsGoesUnsynced) {
  struct Case {
    const char* name;
    const char* before;                 // the file before the start; null: none
    std::function<void()> change;       // what the start changes, in one batch
    const char* text;                   // the file after
    bool synced;
  };
  const Case cases[] = {
      {"first file, defaults only", nullptr, [] { prefs_fill_int64("D", "d", 1); }, "[D]\nd = 1\n",
       false},
      {"first file, a value set", nullptr,
       [] {
         prefs_fill_int64("D", "d", 1);
         prefs_set_string("S", "k", "v");
       },
       "[D]\nd = 1\n\n\n[S]\nk = v\n", true},
      // A file there may hold the person's settings: replacing it always waits for the disk.
      {"a file there, defaults only", "[S]\nk = v\n", [] { prefs_fill_int64("D", "d", 1); },
       "[S]\nk = v\n\n\n[D]\nd = 1\n", true},
      {"a file there, a key deleted", "[S]\nk = v\nj = w\n", [] { prefs_delete("S", "j"); },
       "[S]\nk = v\n", true},
      // Values changed and set back leave the text the file holds: nothing to write.
      {"a file there, a value set back", "[S]\nk = v\n",
       [] {
         prefs_set_string("S", "k", "w");
         prefs_set_string("S", "k", "v");
       },
       "[S]\nk = v\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
    fs::remove(file());
    if (c.before) writeFile(file(), c.before);
    prefs_load();
    const uint64_t syncs = prefs_sync_count();
    prefs_batch_begin();
    c.change();
    prefs_batch_end();
    EXPECT_EQ(readFile(file()), c.text);
    EXPECT_EQ(prefs_sync_count() - syncs, c.synced ? 1u : 0u);
  }
  // A real change after an unsynced first file is synced.
  prefs_discard();
  prefs_set_folder(norvale::u8string(dir.str()));
  fs::remove(file());
  const uint64_t syncs = prefs_sync_count();
  prefs_batch_begin();
  prefs_fill_int64("D", "d", 1);
  prefs_batch_end();
  ASSERT_EQ(prefs_sync_count(), syncs);
  prefs_set_string("S", "k", "w");
  prefs_flush();
  EXPECT_EQ(prefs_sync_count() - syncs, 1u);
}

TEST_F(Settings, StringReads) {
  prefs_set_string("S", "ten", "0123456789");
  char small[4];
  EXPECT_EQ(prefs_get_string("S", "ten", small, sizeof small), 0);
  EXPECT_STREQ(small, "012");

  struct Case {
    const char* section;
    const char* key;
  };
  for (const Case& c : {Case{"S", "absent"}, Case{"Absent", "ten"}, Case{nullptr, "ten"},
                        Case{"S", nullptr}}) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(prefs_get_string(c.section, c.key, buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
  }
}

TEST_F(Settings, IntegerReads) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"abc", 0},   {"-1", -1}, {"123abc", 123}, {"+42", 42}, {"", 0},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},  // saturates
      {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) {
    prefs_set_string("N", "k", c.text);
    int64_t out = 77;
    EXPECT_EQ(prefs_get_int64("N", "k", &out), 0) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  int64_t untouched = 77;
  EXPECT_EQ(prefs_get_int64("N", "absent", &untouched), -1);
  EXPECT_EQ(untouched, 77);
}

TEST_F(Settings, NumbersAreStoredAsText) {
  struct Case {
    const char* key;
    std::string expected;
  };
  prefs_set_float("N", "half", 0.5f);
  prefs_set_float("N", "third", 1.0f / 3.0f);
  prefs_set_float("N", "negative", -2.25f);
  prefs_set_int64("N", "minus", -1);
  prefs_set_int64("N", "min", INT64_MIN);
  const Case cases[] = {{"half", "0.5000"},  {"third", "0.3333"},
                        {"negative", "-2.2500"}, {"minus", "-1"},
                        {"min", "-9223372036854775808"}};
  for (const Case& c : cases) EXPECT_EQ(get("N", c.key), c.expected) << c.key;
}

TEST_F(Settings, NamesMatchWithoutCaseButResetKeepsOnlyGlobal) {
  prefs_set_string("Global", "Key", "1");
  prefs_set_string("global", "KEY", "2");
  EXPECT_EQ(get("GLOBAL", "key"), "2");
  prefs_set_string("global2", "k", "x");
  prefs_set_string("FM_Src", "k", "y");
  prefs_reset();
  EXPECT_EQ(get("Global", "Key"), "2");
  EXPECT_EQ(get("global2", "k"), "<absent>");
  EXPECT_EQ(get("FM_Src", "k"), "<absent>");
  prefs_flush();
  EXPECT_EQ(readFile(file()), "[Global]\nKey = 2\n");
}

// Sections that share long beginnings, as node paths do, are told apart at their first
// difference: only ASCII letters fold, a name that is the beginning of another stays apart,
// and bytes above 0x7F are compared as they are.
TEST_F(Settings, NamesWithLongCommonBeginningsStayApartUnlessOnlyTheirCaseDiffers) {
  const std::string base = "File Modules/Images/JPEG/";
  const struct {
    std::string stored;
    std::string asked;  // the same section as stored
  } names[] = {
      {base + "J.jpg", "file modules/IMAGES/jpeg/j.JPG"},
      {base + "J.jpgx", base + "J.JPGX"},
      {base, "FILE MODULES/IMAGES/JPEG/"},
      {base + "\xC3\x89t\xC3\xA9", base + "\xC3\x89T\xC3\xA9"},
      {base + "\xC3\xA9t\xC3\xA9", base + "\xC3\xA9T\xC3\xA9"},
      {base + "(Z)", base + "(z)"},
      {base + "@", base + "@"},
      {base + "`", base + "`"},
  };
  for (size_t i = 0; i < std::size(names); ++i)
    prefs_set_int64(names[i].stored.c_str(), "k", int64_t(i));
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].asked);
    int64_t value = -1;
    ASSERT_EQ(prefs_get_int64(names[i].asked.c_str(), "k", &value), 0);
    EXPECT_EQ(value, int64_t(i));
  }
  int64_t untouched = 77;
  EXPECT_EQ(prefs_get_int64((base + "J.jp").c_str(), "k", &untouched), -1);
  EXPECT_EQ(prefs_get_int64((base + "\xC3\xA9T\xC3\x89").c_str(), "k", &untouched), -1);
  EXPECT_EQ(untouched, 77);
}

// Reads answered once are answered again after every kind of change, whatever the case of
// the names it was made with; names that only run together the same stay apart.
TEST_F(Settings, ReadsSeeEveryChangeMadeAfterThem) {
  fs::create_directories(dir / "other");
  writeFile(dir / "other" / "settings.ini", "[Sec]\nkey = from file\n");
  struct Case {
    const char* change;
    std::function<void()> apply;
    const char* expected;
  } cases[] = {
      {"set", [] { prefs_set_string("SEC", "Key", "set"); }, "set"},
      {"fill", [] { prefs_fill_string("sec", "KEY", "filled"); }, "filled"},
      {"delete", [] { prefs_delete("Sec", "KEY"); }, "<absent>"},
      {"set again", [] { prefs_set_int64("sec", "key", 7); }, "7"},
      {"reset", [] { prefs_reset(); }, "<absent>"},
      {"load", [&] {
         prefs_set_folder(norvale::u8string((dir / "other").string()));
         prefs_load();
       }, "from file"},
      {"discard", [] { prefs_discard(); }, "<absent>"},
  };
  prefs_set_string("Sec", "key", "first");
  for (const Case& c : cases) {
    EXPECT_NE(get("sec", "KEY"), "");  // read before the change
    c.apply();
    EXPECT_EQ(get("sec", "key"), c.expected) << c.change;
    EXPECT_EQ(get("SEC", "Key"), c.expected) << c.change;
  }
  prefs_set_string("ab", "c", "1");
  EXPECT_EQ(get("ab", "c"), "1");
  EXPECT_EQ(get("a", "bc"), "<absent>");
  prefs_set_string("a", "bc", "2");
  EXPECT_EQ(get("ab", "c"), "1");
  EXPECT_EQ(get("a", "bc"), "2");
}

TEST_F(Settings, ResetDropsAGlobalSectionSpelledOtherwise) {
  prefs_set_string("global", "k", "1");
  prefs_reset();
  EXPECT_EQ(get("Global", "k"), "<absent>");
  // The reset counts as a change: the next close of a batch saves it.
  prefs_batch_begin();
  prefs_batch_end();
  EXPECT_TRUE(saved());
}

TEST_F(Settings, DeletingTheLastKeyKeepsTheSection) {
  prefs_set_string("S", "k", "v");
  EXPECT_EQ(prefs_delete("S", "k"), 1);
  EXPECT_EQ(prefs_delete("S", "k"), 0);
  EXPECT_EQ(prefs_delete(nullptr, "k"), 0);
  prefs_flush();
  EXPECT_EQ(readFile(file()), "[S]\n");
}

TEST_F(Settings, LoadRoundTrip) {
  prefs_set_string("FM_Src", "path", "/home/u/Modules/jpeg.txt");
  prefs_set_string("Global", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac");  // bytes pass through
  prefs_flush();
  prefs_discard();
  prefs_set_folder(norvale::u8string(dir.str()));
  prefs_load();
  EXPECT_EQ(get("FM_Src", "path"), "/home/u/Modules/jpeg.txt");
  EXPECT_EQ(get("Global", "\xc3\xa9t\xc3\xa9"), "\xe2\x82\xac");
}

TEST_F(Settings, LoadingDamagedOrMissingFiles) {
  static const char kBinary[] = "[S]\nk = v\n\0\x01\x02\xff garbage";
  struct Case {
    const char* name;
    std::string contents;  // what settings.ini holds; "<dir>" makes it a folder
    bool keepsEarlier;     // what was loaded before stays
  };
  const Case cases[] = {
      {"missing", "<missing>", true},
      {"empty", "", true},
      {"binary", std::string(kBinary, sizeof kBinary - 1), false},
      {"folder", "<dir>", false},
  };
  for (const Case& c : cases) {
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
    fs::remove_all(file());
    writeFile(file(), "[Earlier]\nk = 1\n");
    prefs_load();
    ASSERT_EQ(get("Earlier", "k"), "1");
    fs::remove(file());
    if (c.contents == "<dir>")
      fs::create_directory(file());
    else if (c.contents != "<missing>")
      writeFile(file(), c.contents);
    prefs_load();
    EXPECT_EQ(get("Earlier", "k"), c.keepsEarlier ? "1" : "<absent>") << c.name;
    EXPECT_EQ(get("S", "k"), "<absent>") << c.name;
  }
  fs::remove_all(file());
}

TEST_F(Settings, ValuesThatWouldBreakTheFileAreRefused) {
  const std::string log = (dir / "ScanEngineLog.txt").string();
  log_open(log.c_str());
  prefs_set_string("S", "k", "v\n[Global]\nforged = 1");
  prefs_set_string("S\r", "k", "v");
  prefs_set_string("S", "k\n", "v");
  prefs_set_string(nullptr, "k", "v");
  prefs_set_string("S", nullptr, "v");
  log_close();
  EXPECT_EQ(get("S", "k"), "<absent>");
  EXPECT_EQ(get("Global", "forged"), "<absent>");
  prefs_flush();
  EXPECT_EQ(readFile(file()), "");

  const std::string text = readFile(log);
  size_t count = 0;
  for (size_t at = text.find("[E] prefs: can't set value (-1)"); at != std::string::npos;
       at = text.find("[E] prefs: can't set value (-1)", at + 1))
    ++count;
  EXPECT_EQ(count, 5u) << text;
}

// Whatever is accepted loads back as it was set; what would not is refused.
TEST_F(Settings, NamesAndValuesSurviveASaveOrAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"S", "a=b", "v", false},      {"S", ";k", "v", false},      {"S", "#k", "v", false},
      {"S", "[k", "v", false},       {"S", " k", "v", false},      {"S", "k\t", "v", false},
      {"S", "\xEF\xBB\xBFk", "v", false}, {"S", "", "v", false},   {"S]", "k", "v", false},
      {" S", "k", "v", false},       {"S", "k", " v", false},      {"S", "k", "v ", false},
      {"S", "a;b#c[d]", "v", true},  {"S[x", "k", "v", true},      {"", "top", "v", true},
      {"S", "k2", "=;#[x] \"q\"", true}, {"S", "empty", "", true},
  };
  for (const Case& c : cases) prefs_set_string(c.section, c.key, c.value);
  prefs_set_string("S", "after", "1");  // a key the ones before must not swallow
  prefs_flush();
  prefs_discard();
  prefs_set_folder(norvale::u8string(dir.str()));
  prefs_load();
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.section, c.key), c.accepted ? c.value : "<absent>")
        << "[" << c.section << "] " << c.key << " = " << c.value;
  }
  EXPECT_EQ(get("S", "after"), "1");
}

// A settings file that cannot be loaded is kept aside before the next save replaces it.
TEST_F(Settings, DamagedFilesAreKeptAside) {
  const std::string withNul("[S]\nk = v\n\0tail", 16);
  for (const bool oversized : {false, true}) {
    SCOPED_TRACE(oversized);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
    writeFile(file(), withNul);
    if (oversized) fs::resize_file(file(), (64u << 20) + 1);  // sparse: costs no disk
    const std::string log = (dir / "ScanEngineLog.txt").string();
    log_open(log.c_str());
    prefs_load();
    log_close();
    EXPECT_EQ(get("S", "k"), "<absent>");
    prefs_set_string("S", "new", "1");
    prefs_flush();
    const fs::path aside = dir / "settings.ini.damaged";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), oversized ? (64u << 20) + 1 : withNul.size());
    EXPECT_EQ(readFile(file()), "[S]\nnew = 1\n");
    EXPECT_NE(readFile(log).find("[E] prefs: " + file().string() + " could not be loaded; kept as " +
                                 aside.string()),
              std::string::npos)
        << readFile(log);
  }
}

// The process's own link stays a link, and the file it leads to is what is read and saved.
// A temporary file name already taken by a hard link is replaced, not written through.
TEST_F(Settings, ALinkedFileStaysLinkedAndTheTemporaryIsNeverWrittenThrough) {
  fs::create_directories(dir / "real");
  writeFile(dir / "real" / "mine.ini", "[Old]\nk = 1\n");
  fs::create_symlink("real/mine.ini", file());
  writeFile(dir / "outside", "keep");
  fs::create_hard_link(dir / "outside", dir / "real" / "mine.ini.tmp");
  prefs_load();
  EXPECT_EQ(get("Old", "k"), "1");
  prefs_set_string("New", "k", "2");
  prefs_flush();
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(readFile(dir / "real" / "mine.ini").find("[New]\nk = 2\n"), std::string::npos);
  EXPECT_EQ(readFile(dir / "outside"), "keep");
  EXPECT_FALSE(fs::exists(dir / "real" / "mine.ini.tmp"));
}

TEST_F(Settings, SaveFailuresAreLogged) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir);
    std::string folder;  // below dir
    std::string message;
  };
  const Case cases[] = {
      {"folder under a file", [](const fs::path& d) { writeFile(d / "blocker", "x"); },
       "blocker/sub", "[E] prefs: couldn't create path to file "},
      {"temporary is a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "t");
         writeFile(d / "t" / "settings.ini", "[Old]\nk = 1\n");
         fs::create_directory(d / "t" / "settings.ini.tmp");
       },
       "t", "[E] prefs: can't open file "},
      {"target is a folder",
       [](const fs::path& d) { fs::create_directories(d / "f" / "settings.ini" / "x"); }, "f",
       "[E] prefs: couldn't save to "},
  };
  for (const Case& c : cases) {
    TempDir work;
    c.prepare(work.path());
    const std::string log = (work / "ScanEngineLog.txt").string();
    prefs_discard();
    prefs_set_folder(norvale::u8string((work.path() / c.folder).string()));
    prefs_set_string("S", "k", "v");
    log_open(log.c_str());
    prefs_flush();
    log_close();
    const std::string text = readFile(log);
    EXPECT_NE(text.find(c.message + (work.path() / c.folder / "settings.ini").string()),
              std::string::npos)
        << c.name << "\n" << text;
    EXPECT_EQ(get("S", "k"), "v") << c.name;  // memory keeps the change
  }
}

TEST_F(Settings, FailedSaveLeavesThePreviousFile) {
  writeFile(file(), "[Old]\nk = 1\n");
  fs::create_directory(dir / "settings.ini.tmp");
  prefs_set_string("New", "k", "2");
  prefs_flush();
  EXPECT_EQ(readFile(file()), "[Old]\nk = 1\n");
  fs::remove(dir / "settings.ini.tmp");
  prefs_flush();  // the next save tries again
  EXPECT_EQ(readFile(file()), "[New]\nk = 2\n");
}

TEST_F(Settings, WithoutAFolderASaveOnlyFails) {
  prefs_discard();
  prefs_set_string("S", "k", "v");
  prefs_flush();
  EXPECT_EQ(get("S", "k"), "v");
}

TEST_F(Settings, ConcurrentUseIsSerialised) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string section = "T" + std::to_string(t);
      for (int i = 0; i < kKeys; ++i) {
        if (i % 50 == 0) prefs_batch_begin();
        const std::string key = "k" + std::to_string(i);
        prefs_set_int64(section.c_str(), key.c_str(), i);
        int64_t back = -1;
        EXPECT_EQ(prefs_get_int64(section.c_str(), key.c_str(), &back), 0);
        EXPECT_EQ(back, i);
        if (i % 7 == 0) prefs_delete("Shared", "x");
        prefs_set_string("Shared", "x", section.c_str());
        if (i % 50 == 49) prefs_batch_end();
        if (i % 31 == 0) prefs_flush();
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) prefs_load();
  });
  for (auto& thread : threads) thread.join();
  // Loads merge the file into memory, so every key set is still there.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kKeys; i += 37) {
      const std::string section = "T" + std::to_string(t);
      EXPECT_EQ(get(section.c_str(), ("k" + std::to_string(i)).c_str()), std::to_string(i));
    }
  prefs_flush();
  prefs_discard();
  prefs_set_folder(norvale::u8string(dir.str()));
  prefs_load();
  EXPECT_EQ(get("T3", "k199"), "199");
}

} // namespace
