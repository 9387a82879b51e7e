/*
 * Checks that scans written to a scan file come back as equal copies in free slots, and that a
 * damaged or oversized file leaves the folders as they were. The fixture builds slot folders on
 * disk with a stub file system and an SQLite catalog, then exports them as a plain container or
 * through the gzip save call. Import tests compare snapshots of the folder tree taken before and
 * after the call. For bytes that an exporter would not write, small string builders assemble the
 * container block by block and hand it to scx_import. Scans point at the fixture's workspace and
 * media, so teardown closes the scans before it frees either.
 */
#include "backend/scan_store/scan_export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/media/media.h"
#include "backend/scan_store/folder_archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/fs_helpers.h"
#include "common/notifications.h"
#include "common/storage.h"
#include "tests/backend/scan_store/stub_file_system.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The stub file system only has a folder: its catalog is whatever the test writes.
constexpr int32_t kStubType = FS_TYPE_FAT;

// ---- Raw containers, for what no exporter would write ----

std::string be64(uint64_t v) {
  // Fills from the last byte backwards, so the most significant byte comes first: 258 (0x0102)
  // gives six zero bytes, then 1, then 2.
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// One container block: a 4-byte marker, a 4-byte tag, 16 zero bytes, the payload length as 8
// big-endian bytes, then the payload, so 32 bytes come before the data. A declared length of 0 or
// more replaces the true one, which lets a test claim 100 bytes while supplying 3. The default of
// -1 means the payload's own size.
std::string chunk(const std::string& tag, const std::string& payload, int64_t declared = -1) {
  return std::string("Blk\0", 4) + tag + std::string(16, '\0') +
         be64(declared >= 0 ? static_cast<uint64_t>(declared) : payload.size()) + payload;
}

// The explicit length of 24 is needed because the literal contains zero bytes; without it the
// string would end right after the \x01, at 9 bytes.
std::string header() { return std::string("FileArch\x01\0\0\0\0\0\0\0TL3scan\0", 24); }

// Names are stored with their terminating zero, and that zero counts towards the block's length.
std::string nul(const std::string& text) { return text + std::string(1, '\0'); }

// A file member is two blocks in a fixed order, name first and data second; the "data without
// name" case below breaks exactly this pairing.
std::string member(const std::string& name, const std::string& data) {
  return chunk("fnam", nul(name)) + chunk("fdat", data);
}

std::string eof() { return chunk("eof ", ""); }

// A "ScanInfoList" payload listing the given old slotList, each declaring totalSize bytes.
std::string infoList(const std::vector<int32_t>& slotList, int64_t totalSize = 1 << 20) {
  std::string out;
  for (int32_t slot : slotList) {
    ScanInfo info;
    info.slot = slot;
    info.total_size = totalSize;
    // Slots outside 1 to 15 borrow the key of slot 1, while info.slot keeps the odd number. A
    // record for slot 0 or 16 can thus be built without asking for the key of a slot that does not
    // exist.
    const Keyref ref = keyref_for_scan(slot >= 1 && slot <= 15 ? slot : 1);
    info.key = ref.key;
    info.subkey = ref.subkey;
    uint8_t record[kScanInfoSize];
    scan_info_pack(info, record);
    out.append(reinterpret_cast<const char*>(record), kScanInfoSize);
  }
  return out;
}

// Lists folders as well as files, by path relative to root, so an empty folder left behind by a
// refused import also shows up as a difference.
std::set<std::string> entriesBelow(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(e.path(), root).string());
  return entries;
}

std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The symlink test is needed because is_regular_file follows links: a link to a file would
    // otherwise be read as if it were a file of its own.
    if (!e.is_symlink() && e.is_regular_file())
      files[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return files;
}

// The bytes of a small sound catalog database naming its scan, so that imported catalogs
// pass their check and a scan's catalog can be told from another's.
std::string catalogBytes(const std::string& tag) {
  TempDir dir;
  const std::string path = (dir / "cat.db").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The tag is pasted into the SQL text, so it must not contain a single quote. Tests call this
  // function again with the same tag and compare bytes, which relies on SQLite writing the same
  // file for the same statements.
  EXPECT_EQ(sqlite3_exec(db, ("CREATE TABLE t(x); INSERT INTO t VALUES('catalog of " + tag + "');").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Close before reading, so that the database file is complete and no handle is open when TempDir
  // goes away.
  sqlite3_close(db);
  return readFile(path);
}

class ScanExportTest : public testing::Test {
 protected:
  // The stub type must be registered before savedScan creates a file system of that type, and the
  // workspace folder must exist before storage is opened on it. The stop position is set to 64 KiB
  // to agree with the size of the image file written here.
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    scan_store_testing::registerStubFileSystem(kStubType);
    scan_store_testing::watchScansChanged();
    fs::create_directories(workspacePath());
    workspace_ = storage_new(nullptr, workspacePath().c_str());
    ASSERT_NE(workspace_, nullptr);
    writeFile(dir_ / "disk.img", std::string(64 * 1024, 'D'));
    media_ = media_init(media_alloc(), (dir_ / "disk.img").c_str(), "disk", MEDIA_KIND_FILE, 0);
    ASSERT_NE(media_, nullptr);
    media_->orig_stop_pos = media_->stop_pos = 64 * 1024;
  }

  void TearDown() override {
    // Scans made by savedScan hold the raw media_ pointer and live in slots of workspace_, so they
    // have to be closed while both still exist.
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
  }

  fs::path workspacePath() const { return dir_ / "Workspace"; }
  std::string scanFile() const { return (dir_ / "export.scan").string(); }

  static std::string slotName(int32_t slot) {
    char name[16];
    scx_slot_folder_name(slot, name, sizeof name);
    return name;
  }

  // A finished, saved scan in the slot with one file system whose folder holds a catalog
  // and a sub-folder; media null leaves it detached with an archived copy.
  ScanContext* savedScan(int32_t slot, Media* media, const std::string& tag) {
    // EXPECT with an explicit return is used because ASSERT macros work only in functions
    // returning void. Callers get null and have to check it where they use the pointer.
    ScanContext* scan = scx_alloc_slot(workspace_, slot);
    EXPECT_NE(scan, nullptr);
    if (!scan) return nullptr;
    // Number and stop time are derived from the slot so that a copy can be recognised: slot 7
    // gives number 107, the name "Scan 107" and a stop time of 1007 seconds.
    scan->number = 100 + slot;
    scan->name = strdup(("Scan " + std::to_string(scan->number)).c_str());
    scan->scan_type = SCAN_TYPE_QUICK;
    scan->state = SCAN_STATE_FINISHED;
    scan->stop_time.seconds = 1000 + slot;
    scan->media = media;
    if (!media) {
      scan->archived_media =
          media_init(media_alloc(), nullptr, "gone", MEDIA_KIND_ARCHIVED, MEDIA_FLAG_PRIVATE);
    }
    scan->media_match = media ? MEDIA_MATCH_UNIQUE : MEDIA_MATCH_NOT_ATTACHED;
    // The local variable fs hides the namespace alias for ordinary use, yet fs::path below still
    // compiles, because the lookup of a name before :: ignores variables.
    FsContext* fs = fs_new_of_type(scan, kStubType);
    EXPECT_NE(fs, nullptr);
    const fs::path folder = storage_path(fs->storage);
    writeFile(folder / "cat.db", catalogBytes(tag));
    fs::create_directories(folder / "sub/deeper");
    // The fill byte is the slot number, so the contents differ between scans, and 70000 bytes is
    // more than 64 KiB, so the copy has to cope with a member longer than that.
    writeFile(folder / "sub/deeper/spans", std::string(70000, static_cast<char>(slot)));
    // Archiving comes last, after all fields and the file system are set, so that the saved
    // context describes the complete scan.
    EXPECT_EQ(scx_archive(scan), 0);
    return scan;
  }

  // Exports with a plain container (readable by hand) or through the save command.
  int exportPlain(const std::vector<Keyref>& refs) {
    // Returns the first error met. The values -100 and -101 belong to this helper and mean that
    // the container could not be created or closed, which keeps them apart from the codes that
    // scx_export returns. A close error is reported only if nothing failed earlier.
    FolderArchive* far = far_new(scanFile().c_str(), workspacePath().c_str());
    if (!far) return -100;
    int rc = far_write_header(far, FILE_KIND_FD, kScanFileTag);
    if (rc == 0) rc = scx_export(far, refs.data(), static_cast<int32_t>(refs.size()));
    if (far_close(far) != 0 && rc == 0) rc = -101;
    far_free(&far);
    return rc;
  }

  std::vector<ScanInfo> exportedList() {
    DynArray* list = far_read_member(scanFile().c_str(), kScanInfoListMember, nullptr);
    std::vector<ScanInfo> infos;
    const auto* bytes = static_cast<const uint8_t*>(list->data);
    // The list's count is in bytes here, so the loop steps by the packed record size and stops
    // before a partial record at the end.
    for (int32_t off = 0; off + static_cast<int32_t>(kScanInfoSize) <= list->count;
         off += static_cast<int32_t>(kScanInfoSize)) {
      ScanInfo info;
      scan_info_unpack(bytes + off, kScanInfoSize, &info);
      infos.push_back(info);
    }
    dynarray_free(list);
    return infos;
  }

  void useSlots(std::initializer_list<int32_t> slotList) {
    // Allocating a slot without saving anything is enough to make it count as used, which is how
    // tests steer an import to a particular free slot.
    for (int32_t slot : slotList) ASSERT_NE(scx_alloc_slot(workspace_, slot), nullptr) << slot;
  }

  TempDir dir_;
  storage* workspace_ = nullptr;
  Media* media_ = nullptr;
};

// ---- Round trips ----

TEST_F(ScanExportTest, ExportedScanImportsIntoTheNextFreeSlot) {
  ScanContext* original = savedScan(7, media_, "seven");
  ASSERT_NE(original, nullptr);
  // Taken before the save, so the later comparison shows that neither export nor import altered
  // slot 7.
  const auto originalFiles = filesBelow(workspacePath() / "Scan.07");
  ASSERT_EQ(scx_save_scan_file(scanFile().c_str(), workspace_, keyref_for_scan(7)), 0);
  const std::string stored = readFile(scanFile());
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(stored[0]), 0x1F);  // gzip

  // With 1, 2 and 7 in use, the lowest free slot is 3, which is where the copy is expected.
  useSlots({1, 2});
  // The counter runs on across calls, so the test compares against its value just before the
  // import: one import posts one change, however many files it extracts.
  const int posted = scan_store_testing::scansChangedCount();
  int32_t loaded = -1;
  ASSERT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, &loaded), 0);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(scan_store_testing::scansChangedCount(), posted + 1);

  // Slot 3 holds an exact copy of slot 7's folder and a note of the file it came from, which
  // its record gives, so the lists tell the copy from its original; slot 7 is untouched.
  auto imported = originalFiles;
  // The marker file is the one permitted difference between the two folders. It holds the bare
  // file name, without the folder that the scan file lay in.
  imported[kScanImportedFromFile] = "export.scan";
  EXPECT_EQ(filesBelow(workspacePath() / "Scan.03"), imported);
  EXPECT_EQ(filesBelow(workspacePath() / "Scan.07"), originalFiles);
  ScanInfo copyInfo, originalInfo;
  ASSERT_TRUE(scan_info_fill(scx_slot(3), false, &copyInfo));
  ASSERT_TRUE(scan_info_fill(original, false, &originalInfo));
  EXPECT_STREQ(copyInfo.imported_from, "export.scan");
  EXPECT_STREQ(originalInfo.imported_from, "");
  ASSERT_TRUE(scx_slot_used(3));
  ScanContext* copy = scx_slot(3);
  EXPECT_EQ(copy->scan_type, SCAN_TYPE_QUICK);
  EXPECT_EQ(copy->state, SCAN_STATE_FINISHED);
  EXPECT_EQ(copy->stop_time.seconds, 1007);
  EXPECT_NE(copy->number, original->number);  // both listed, the copy under a new number
  EXPECT_EQ(scx_num_fs(copy), 1);
  EXPECT_EQ(copy->media, media_);
  EXPECT_EQ(copy->media_match, MEDIA_MATCH_UNIQUE);
  EXPECT_FALSE(scx_slot_used(4));
}

TEST_F(ScanExportTest, ScanInfoListRecordsEachExportedScanInOrder) {
  savedScan(2, media_, "two");
  savedScan(5, nullptr, "five");  // detached
  // Five references give two records: the second mention of 5 is dropped, {-2, -1} and the empty
  // slot 9 match no scan, and none of these is an error. The order follows the request, 5 before
  // 2, and not the slot numbers.
  ASSERT_EQ(exportPlain({keyref_for_scan(5), keyref_for_scan(2), keyref_for_scan(5), {-2, -1},
                         keyref_for_scan(9)}),
            0);
  const std::vector<ScanInfo> infos = exportedList();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].slot, 5);
  EXPECT_EQ(infos[0].media_id, 0);  // detached: no media named
  EXPECT_STREQ(infos[0].media_name, "");
  EXPECT_EQ(infos[1].slot, 2);
  EXPECT_EQ(infos[1].media_id, media_get_id(media_));
  EXPECT_STREQ(infos[1].media_name, "disk");
  EXPECT_EQ(infos[1].key, keyref_for_scan(2).key);
  EXPECT_EQ(infos[1].subkey, keyref_for_scan(2).subkey);

  // Every member lies in the slot folder of its scan.
  fs::create_directories(dir_ / "plain");
  ASSERT_EQ(far_extract(scanFile().c_str(), (dir_ / "plain").c_str(), nullptr, nullptr), 0);
  for (const std::string& entry : entriesBelow(dir_ / "plain")) {
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    EXPECT_TRUE(entry == "ScanInfoList" || entry.rfind("Scan.02", 0) == 0 || entry.rfind("Scan.05", 0) == 0)
        << entry;
  }
  EXPECT_TRUE(fs::exists(dir_ / "plain/Scan.05/context"));
  EXPECT_TRUE(fs::exists(dir_ / "plain/Scan.02/STB.1/key"));
  EXPECT_TRUE(fs::exists(dir_ / "plain/Scan.02/STB.1/sub/deeper/spans"));
}

TEST_F(ScanExportTest, AllScansAreExportedForNoReferenceOrTheNullOne) {
  savedScan(4, media_, "four");
  savedScan(1, media_, "one");
  // Slot 4 is saved before slot 1, yet the list must read 1, 4: exporting everything goes by slot
  // number, not by order of creation. Both spellings of "everything" are tried, an empty array and
  // a single null reference.
  for (const std::vector<Keyref>& refs : {std::vector<Keyref>{}, std::vector<Keyref>{{0, 0}}}) {
    ASSERT_EQ(exportPlain(refs), 0);
    const std::vector<ScanInfo> infos = exportedList();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].slot, 1);
    EXPECT_EQ(infos[1].slot, 4);
  }
}

TEST_F(ScanExportTest, ImportTakesOnlyTheReferencedScans) {
  savedScan(1, media_, "one");
  savedScan(2, media_, "two");
  ASSERT_EQ(exportPlain({}), 0);
  const Keyref wanted = keyref_for_scan(2);
  int32_t loaded = 0;
  // The originals still occupy slots 1 and 2, so the one wanted scan goes to slot 3. The absence
  // of Scan.04 shows that the other scan in the file was passed over.
  ASSERT_EQ(scx_import(scanFile().c_str(), &wanted, 1, workspace_, &loaded), 0);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(readFile(workspacePath() / "Scan.03/STB.1/cat.db"), catalogBytes("two"));
  EXPECT_FALSE(fs::exists(workspacePath() / "Scan.04"));
}

TEST_F(ScanExportTest, TooFewFreeSlotsExtractNothing) {
  savedScan(1, media_, "one");
  savedScan(2, media_, "two");
  ASSERT_EQ(exportPlain({}), 0);
  useSlots({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});  // only 15 is free
  const auto before = entriesBelow(workspacePath());
  int32_t loaded = -1;
  // Two scans need two slots and one is left. The import must refuse as a whole with -11 instead
  // of placing the first scan and failing on the second. Starting loaded at -1 shows that the
  // count is written on failure too.
  EXPECT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, &loaded), -11);
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(entriesBelow(workspacePath()), before);
  EXPECT_FALSE(scx_slot_used(15));
}

TEST_F(ScanExportTest, AFreeSlotWithALeftoverFolderIsNotUsed) {
  savedScan(1, media_, "one");
  ASSERT_EQ(exportPlain({}), 0);
  // Slot 2 is free in memory but its folder exists on disk. Importing there would mix old and new
  // files, so the scan has to go to slot 3.
  fs::create_directories(workspacePath() / "Scan.02");
  writeFile(workspacePath() / "Scan.02/leftover", "old");
  ASSERT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, nullptr), 0);
  EXPECT_EQ(readFile(workspacePath() / "Scan.02/leftover"), "old");
  EXPECT_FALSE(fs::exists(workspacePath() / "Scan.02/context"));
  EXPECT_TRUE(fs::exists(workspacePath() / "Scan.03/context"));
}

TEST_F(ScanExportTest, AFailingScanKeepsTheFirstErrorAndTheOthersAreWritten) {
  ScanContext* broken = savedScan(1, media_, "one");
  savedScan(2, media_, "two");
  // Removing the folder after the scan was saved leaves a scan that still lists its file system
  // but has no files to export. The call reports -1, and scan 2, which comes later, must still be
  // written completely.
  fs::remove_all(storage_path(scx_fs_at(broken, 0)->storage));
  EXPECT_EQ(exportPlain({}), -1);
  fs::create_directories(dir_ / "plain");
  ASSERT_EQ(far_extract(scanFile().c_str(), (dir_ / "plain").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(readFile(dir_ / "plain/Scan.02/STB.1/cat.db"), catalogBytes("two"));
  EXPECT_FALSE(fs::exists(dir_ / "plain/Scan.01/STB.1"));
}

TEST_F(ScanExportTest, AFailedSaveLeavesNoFile) {
  ScanContext* broken = savedScan(1, media_, "one");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"folder of the file missing", (dir_ / "missing/export.scan").string()},
      {"scan cannot be written", scanFile()},
  };
  fs::remove_all(storage_path(scx_fs_at(broken, 0)->storage));
  // The second path lies in a folder that exists, so there the failure comes from the scan's
  // missing folder, and a partly written output file must not remain.
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    EXPECT_NE(scx_save_scan_file(path.c_str(), workspace_, keyref_for_scan(1)), 0);
    EXPECT_FALSE(fs::exists(path));
  }
}

// ---- Damaged and crafted files ----

TEST_F(ScanExportTest, ScanListsThatImportNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  };
  // Two different refusals are covered. A missing or malformed list gives -1, including one that
  // declares 2^40 bytes, which must be turned down without trying to read that much. The sixteen
  // records are well formed but exceed the 15 slots and give -11; they all name slot 1, so the
  // need for slots is counted by record, not by distinct slot.
  const std::vector<Case> cases = {
      {"no list", header() + member("Scan.01/context", "x") + eof(), -1},
      {"empty list", header() + member("ScanInfoList", "") + eof(), -1},
      {"list one byte short", header() + member("ScanInfoList", std::string(671, '\0')) + eof(), -1},
      {"list length beyond memory members",
       header() + chunk("fnam", nul("ScanInfoList")) + chunk("fdat", "", int64_t(1) << 40), -1},
      {"not a container", "just text", -1},
      {"sixteen scans", header() + member("ScanInfoList", infoList(std::vector<int32_t>(16, 1))) + eof(),
       -11},
  };
  const auto before = entriesBelow(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(scanFile(), c.bytes);
    // Errors gathered by an earlier case would otherwise satisfy the text search below.
    clear_errors();
    int32_t loaded = -1;
    EXPECT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, &loaded), c.result);
    EXPECT_EQ(loaded, 0);
    if (c.result == -1) {
      char* errors = error_list_string();
      EXPECT_NE(std::string(errors ? errors : "").find("583"), std::string::npos);
      // The list comes back as a heap string that the caller releases; free accepts null, so the
      // fallback above needs no separate branch.
      std::free(errors);
    }
    EXPECT_EQ(scx_num_used_slots(), 0);
    auto after = entriesBelow(dir_.path());
    // The test itself writes the scan file inside the watched folder, so it is taken out of both
    // snapshots before they are compared.
    after.erase("export.scan");
    auto expected = before;
    expected.erase("export.scan");
    EXPECT_EQ(after, expected);
  }
}

TEST_F(ScanExportTest, EscapingOrDamagedMembersRefuseTheWholeImport) {
  const std::string list = member("ScanInfoList", infoList({3}));
  // Valid content for slot 3. Cases that place it before the bad member make sure something
  // acceptable comes first, so the import also has to undo work and not just stop.
  const std::string good = member("Scan.03/context", "ctx") + chunk("dnam", nul("Scan.03/STB.1")) +
                           member("Scan.03/STB.1/cat.db", catalogBytes("three"));
  struct Case {
    const char* what;
    std::string bytes;
    bool gzip = false;
  };
  // A single bad member refuses everything. The long name is 8 bytes of "Scan.03/" plus 252
  // letters plus the closing zero, 261 in all. The truncated case declares 100 bytes but supplies
  // 3. The damaged catalog keeps its first 1024 bytes, so its SQLite header is intact and the
  // fault lies further in.
  const std::vector<Case> cases = {
      {"absolute name", header() + list + good + member("/Scan.03/evil", "x") + eof()},
      // A catalog that is not a sound database is refused before anything opens it.
      {"damaged catalog", header() + list + member("Scan.03/context", "ctx") +
                              member("Scan.03/STB.1/cat.db", catalogBytes("three").substr(0, 1024) +
                                                                 std::string(1024, '\x5A')) +
                              eof()},
      // The slot folder as a plain file: it would take the new slot's name, load nothing and
      // keep the slot from being offered again.
      {"slot folder as a file", header() + list + member("Scan.03", "x") + eof()},
      // 17 MiB of zeros in a 17 KiB gzip file: more than a scan file that small can hold.
      {"expands a thousandfold", header() + list + good + member("Scan.03/big", std::string(17 << 20, '\0')) + eof(),
       true},
      {"parent components", header() + list + good + member("Scan.03/../../evil", "x") + eof()},
      {"parent folder", header() + list + good + chunk("dnam", nul("Scan.03/../evil")) + eof()},
      {"slot folder deeper down", header() + list + good + member("elsewhere/Scan.03/evil", "x") + eof()},
      {"slot name with more digits", header() + list + good + member("Scan.031/evil", "x") + eof()},
      {"slot name with a suffix", header() + list + good + chunk("dnam", nul("Scan.03x")) + eof()},
      {"truncated after good members", header() + list + good + chunk("fnam", nul("Scan.03/z")) +
                                           chunk("fdat", "abc", 100)},
      {"no eof", header() + list + good},
      {"data without name", header() + list + good + chunk("fdat", "x") + eof()},
      {"name of 261 bytes", header() + list + good + member("Scan.03/" + std::string(252, 'n'), "x") + eof()},
  };
  // With slot 1 taken, the scan recorded as slot 3 is headed for slot 2, so source and target
  // names differ in each case.
  useSlots({1});
  const auto before = entriesBelow(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gzip) {
      gzFile gz = gzopen(scanFile().c_str(), "wb9");
      ASSERT_NE(gz, nullptr);
      ASSERT_EQ(gzwrite(gz, c.bytes.data(), static_cast<unsigned>(c.bytes.size())),
                static_cast<int>(c.bytes.size()));
      // Closing flushes the last compressed bytes, so it has to succeed before the import reads
      // the file.
      ASSERT_EQ(gzclose(gz), Z_OK);
    } else {
      writeFile(scanFile(), c.bytes);
    }
    const int posted = scan_store_testing::scansChangedCount();
    int32_t loaded = -1;
    EXPECT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, &loaded), -1);
    EXPECT_EQ(loaded, 0);
    // A refused import that got as far as the members still posts one change, even though no scan
    // was added.
    EXPECT_EQ(scan_store_testing::scansChangedCount(), posted + 1);
    EXPECT_EQ(scx_num_used_slots(), 1);
    // Nothing of the import is left, inside or outside the workspace.
    auto after = entriesBelow(dir_.path());
    after.erase("export.scan");
    auto expected = before;
    expected.erase("export.scan");
    EXPECT_EQ(after, expected);
  }
}

TEST_F(ScanExportTest, ImportsBeyondTheirDeclaredSizeOrTheFreeSpaceAreRefused) {
  const std::string catalog = catalogBytes("declared");
  // The expected total is the catalog plus the 3 bytes of "ctx". The folder entry adds nothing to
  // it.
  const int64_t holds = static_cast<int64_t>(catalog.size()) + 3;
  const std::string members = member("Scan.03/context", "ctx") + chunk("dnam", nul("Scan.03/STB.1")) +
                              member("Scan.03/STB.1/cat.db", catalog);
  useSlots({1});
  const auto before = entriesBelow(dir_.path());
  struct Case {
    const char* what;
    int64_t declared;
    int expected;
  } cases[] = {{"expands past its declared size", holds - 1000, -1},
               {"declares more than any disk holds", INT64_MAX / 2, -3},
               {"declares what it holds", holds, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(scanFile(), header() + member("ScanInfoList", infoList({3}, c.declared)) + members + eof());
    EXPECT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, nullptr), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(readFile(workspacePath() / "Scan.02" / "STB.1" / "cat.db"), catalog);
      continue;
    }
    EXPECT_EQ(scx_num_used_slots(), 1);
    auto after = entriesBelow(dir_.path());
    after.erase("export.scan");
    auto expected = before;
    expected.erase("export.scan");
    EXPECT_EQ(after, expected);
  }
}

TEST_F(ScanExportTest, MembersOutsideImportedSlotsAreSkipped) {
  // No slot is in use, so the four records fit and slot 3 is placed in slot 1. Scan.04 is not in
  // the list, 0 and 16 are out of range, and the last two names contain no slot number. Such
  // members are skipped, whereas the previous cases such as Scan.031 or elsewhere/Scan.03, which
  // resemble the imported slot's folder, refuse the file.
  const std::string bytes = header() + member("ScanInfoList", infoList({3, 3, 0, 16})) +
                            member("Scan.03/context", "ctx") + member("Scan.04/context", "not listed") +
                            member("Scan.16/context", "no such slot") + member("Scan.ab/context", "bad") +
                            member("loose", "no slot") + eof();
  writeFile(scanFile(), bytes);
  int32_t loaded = -1;
  // Four records need four free slotList; the slot listed twice is placed once.
  ASSERT_EQ(scx_import(scanFile().c_str(), nullptr, 0, workspace_, &loaded), 0);
  EXPECT_EQ(entriesBelow(workspacePath()),
            (std::set<std::string>{"Scan.01", "Scan.01/context", "Scan.01/imported-from"}));
  EXPECT_EQ(readFile(workspacePath() / "Scan.01/context"), "ctx");
  EXPECT_EQ(scx_num_used_slots(), 1);
  EXPECT_EQ(loaded, 0);  // its context is not an archive: listed, but not loaded
}

} // namespace
