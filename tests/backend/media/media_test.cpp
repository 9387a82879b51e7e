/*
 * Exercises the media record functions: handing out ids, the shared list of records, opening and
 * closing the backing file by use count, detaching devices, position ranges and lookups on null.
 * Most tests use a fixture that supplies a temporary folder and an empty error list, make records
 * over small files in that folder, and pass them to an OwnedMedia. The id counter and the media
 * list are shared by the whole process, so tests compare ids relative to each other and pick their
 * own records out of the list. A record must go through media_init before it can be listed, and a
 * retain must come before its matching release.
 */
#include "backend/media/media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/media/volumes.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "tests/support/owned_media.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::errorListText;
using testing_support::OwnedMedia;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Matches by pointer rather than by id, so it can still find a media whose id lookup fails, as
// happens after a detach.
bool listed(const Media* media) {
  return media_find_if([media](Media* m) { return m == media; }) != nullptr;
}

// Errors are cleared on both sides of each test because several tests compare the whole error
// text, such as "[554 555]"; a code left over from an earlier test would break them.
class MediaRecord : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override { clear_errors(); }

  // A listed kind-4 media over a new file of the given size, ranged over the whole file.
  Media* fileMedia(const std::string& name, size_t size) {
    const std::string path = (dir_ / name).string();
    std::string bytes(size, '\0');
    // The product is cut to one byte, so the pattern wraps: byte 36 is 252 and byte 37 is 259 -
    // 256 = 3.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    writeFile(path, bytes);
    Media* media = media_init(media_alloc(), path.c_str(), name.c_str(), MEDIA_KIND_FILE, 0);
    // Both stops are set, giving the same state that media_new_with_path produces for a whole
    // file. A null from media_init is passed on, so callers must assert before using the result.
    if (media) media->stop_pos = media->orig_stop_pos = static_cast<int64_t>(size);
    return media;
  }

  // A fixture member outlives the locals of the test body, so the folder is still there while the
  // OwnedMedia records made over its files are destroyed.
  TempDir dir_;
};

// Expectations that fail inside the child would not count in the parent, so the verdict travels as
// the exit code: 0 if the first id is 1 and the one allocated after its free is 2, otherwise 1.
TEST(MediaIds, TheFirstMediaOfTheProcessHasIdOne) {
  // The threadsafe style starts the test binary again instead of continuing from a plain fork. A
  // forked child would inherit an id counter that earlier tests had already moved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this test alone in a fresh process.
  EXPECT_EXIT(
      {
        Media* first = media_alloc();
        const bool one = first->id == 1;
        media_free(&first);
        Media* second = media_alloc();
        const bool two = second->id == 2;
        media_free(&second);
        std::exit(one && two ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MediaRecord, IdsRiseAndAreNeverReusedAfterFree) {
  Media* a = media_alloc();
  const int32_t idA = a->id;
  EXPECT_GE(idA, 1);
  media_free(&a);
  // media_free takes the address of the pointer and nulls it, which is why the id was copied out
  // first.
  EXPECT_EQ(a, nullptr);
  OwnedMedia b(media_alloc());
  // Counted from idA because other tests in this process may have allocated records before; a
  // reused id would show up here as idA itself.
  EXPECT_EQ(b->id, idA + 1);
  EXPECT_EQ(media_with_id(idA), nullptr);
}

TEST_F(MediaRecord, AllocatedRecordDefaults) {
  OwnedMedia m(media_alloc());
  EXPECT_EQ(m->read_only, 1);
  EXPECT_EQ(m->sector_size, 512u);
  EXPECT_EQ(m->retain_count, 0);
  EXPECT_EQ(m->fp, nullptr);
  EXPECT_FALSE(listed(m.get()));  // not listed before media_init
}

TEST_F(MediaRecord, ListIsNewestFirst) {
  OwnedMedia a(fileMedia("a", 100));
  OwnedMedia b(fileMedia("b", 100));
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  DynArray* all = media_list_all();
  ASSERT_NE(all, nullptr);
  // The array is untyped, so the element size is checked before its data is read as Media
  // pointers.
  EXPECT_EQ(all->elem_size, static_cast<int32_t>(sizeof(Media*)));
  auto** items = static_cast<Media**>(all->data);
  std::vector<Media*> ours;
  for (int32_t i = 0; i < all->count; ++i) {
    // Records belonging to others may be in the list too, so the order is judged on these two
    // alone.
    if (items[i] == a.get() || items[i] == b.get()) ours.push_back(items[i]);
  }
  // This gives up the array of pointers, not the records: a and b are compared and walked again
  // below.
  dynarray_free(all);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0], b.get());
  EXPECT_EQ(ours[1], a.get());

  std::vector<Media*> walked;
  media_for_each([&](Media* m) {
    if (m == a.get() || m == b.get()) walked.push_back(m);
  });
  // The callback walk must visit records in the same order as the array, newest first.
  EXPECT_EQ(walked, ours);
}

TEST_F(MediaRecord, FreeUnlistsAndPrivateRecordsAreNeverListed) {
  Media* m = fileMedia("x", 10);
  ASSERT_NE(m, nullptr);
  const int32_t id = m->id;
  EXPECT_EQ(media_with_id(id), m);
  media_free(&m);
  EXPECT_EQ(media_with_id(id), nullptr);

  const std::string path = (dir_ / "p").string();
  writeFile(path, "abc");
  // The private flag keeps the record out of the shared list, so both the search by pointer and
  // the lookup by id must miss it although media_init succeeded.
  OwnedMedia p(media_init(media_alloc(), path.c_str(), "p", MEDIA_KIND_FILE, MEDIA_FLAG_PRIVATE));
  ASSERT_NE(p.get(), nullptr);
  EXPECT_FALSE(listed(p.get()));
  EXPECT_EQ(media_with_id(p->id), nullptr);
}

TEST_F(MediaRecord, InitStoresKindNameAndAFreeLockedRecord) {
  OwnedMedia m(fileMedia("disk.bin", 10));
  ASSERT_NE(m.get(), nullptr);
  EXPECT_EQ(m->kind, MEDIA_KIND_FILE);
  EXPECT_TRUE(m->attached);
  EXPECT_STREQ(media_get_name(m.get()), "disk.bin");
  EXPECT_STREQ(media_get_path(m.get()), (dir_ / "disk.bin").c_str());
  EXPECT_EQ(file_is_open(m->fp), 0);  // made, not opened
  // Only the media may free its file record.
  FileRecord* fp = m->fp;
  // The refusal must also leave the caller's pointer as it was. A local copy is passed, so m->fp
  // itself is not exposed to being nulled.
  EXPECT_EQ(file_free(&fp), -1);
  EXPECT_EQ(fp, m->fp);

  // A new path replaces the record.
  const std::string other = (dir_ / "other").string();
  EXPECT_EQ(media_set_path(m.get(), other.c_str()), 0);
  EXPECT_STREQ(media_get_path(m.get()), other.c_str());
}

TEST_F(MediaRecord, ImageOrRaidMediaWithoutVirtualFileIsNotMade) {
  const std::string path = (dir_ / "no-image").string();
  writeFile(path, std::string(512, 'x'));
  // The list size is compared instead of searching for the record, since a failed media_init
  // returns no pointer to search for.
  const size_t before = media_list().media.size();
  EXPECT_EQ(media_init(media_alloc(), path.c_str(), "img", MEDIA_KIND_DISK_IMAGE, 0), nullptr);
  EXPECT_EQ(media_list().media.size(), before);
}

TEST_F(MediaRecord, RetainOpensReleaseClosesAndMovesToTheEnd) {
  OwnedMedia m(fileMedia("r", 1000));
  ASSERT_NE(m.get(), nullptr);
  // An arbitrary position away from the end, so that the move to 1000 by the last release is
  // visible.
  m->byte_pos = 17;
  EXPECT_EQ(media_retain(m.get()), 0);
  EXPECT_EQ(file_is_open(m->fp), 1);
  EXPECT_EQ(media_retain(m.get()), 0);
  EXPECT_EQ(m->retain_count, 2);
  // The result has two meanings: while holders remain it is the count left, here 2 - 1 = 1, and
  // for the last holder it is the outcome of closing the file.
  EXPECT_EQ(media_release(m.get()), 1);  // the new count
  EXPECT_EQ(file_is_open(m->fp), 1);
  EXPECT_EQ(media_release(m.get()), 0);  // the close's result
  EXPECT_EQ(file_is_open(m->fp), 0);
  EXPECT_EQ(m->byte_pos, 1000);
  EXPECT_EQ(errorListText(), "[]");

  // A release without an outstanding retain is recorded; the count stays at 0.
  EXPECT_EQ(media_release(m.get()), -1);
  EXPECT_EQ(m->retain_count, 0);
  EXPECT_EQ(errorListText(), "[556]");

  // Retaining again reopens the record.
  EXPECT_EQ(media_retain(m.get()), 0);
  EXPECT_EQ(file_is_open(m->fp), 1);
  EXPECT_EQ(media_release(m.get()), 0);
}

TEST_F(MediaRecord, MisuseOfTheUseCountIsRecorded) {
  EXPECT_EQ(media_retain(nullptr), -1);
  EXPECT_EQ(media_release(nullptr), -1);
  EXPECT_EQ(errorListText(), "[554 555]");

  // A placeholder has no file record: the retain fails and the count does not move.
  OwnedMedia placeholder(media_init(media_alloc(), nullptr, nullptr, MEDIA_KIND_ARCHIVED,
                               MEDIA_FLAG_PRIVATE));
  ASSERT_NE(placeholder.get(), nullptr);
  // media_init accepts a null path for this kind, so the missing file record shows up at the
  // retain. As the count stays 0, no release is owed.
  EXPECT_EQ(media_retain(placeholder.get()), -12);
  EXPECT_EQ(placeholder->retain_count, 0);
}

TEST_F(MediaRecord, RetainOfAMissingFileFailsWithoutCounting) {
  const std::string path = (dir_ / "gone").string();
  // The file was deliberately not written. media_init still succeeds because it does not open the
  // file; the failure comes with the first retain.
  OwnedMedia m(media_init(media_alloc(), path.c_str(), "gone", MEDIA_KIND_FILE, 0));
  ASSERT_NE(m.get(), nullptr);
  EXPECT_LT(media_retain(m.get()), 0);
  EXPECT_EQ(m->retain_count, 0);
}

TEST_F(MediaRecord, HolderReleasesOnceWhenItsScopeEnds) {
  OwnedMedia m(fileMedia("h", 100));
  ASSERT_NE(m.get(), nullptr);
  ASSERT_EQ(media_retain(m.get()), 0);
  {
    // The holder takes over the retain made above and adds none of its own, as the count of 1
    // shows. Constructing one without a prior retain would leave its release unmatched.
    MediaHolder holder(m.get());
    EXPECT_EQ(m->retain_count, 1);
  }
  EXPECT_EQ(m->retain_count, 0);
  EXPECT_EQ(file_is_open(m->fp), 0);

  Media* held = nullptr;
  media_holder_release(&held);  // nothing held: nothing recorded
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(MediaRecord, DetachedMediaIsNotFoundById) {
  OwnedMedia m(fileMedia("Disk.Img", 10));
  ASSERT_NE(m.get(), nullptr);
  ASSERT_EQ(media_with_id(m->id), m.get());
  std::string upper = (dir_ / "DISK.IMG").string();
  media_detach_device(upper.c_str());  // compared without case
  EXPECT_FALSE(m->attached);
  EXPECT_EQ(media_with_id(m->id), nullptr);
  EXPECT_TRUE(listed(m.get()));  // it stays in the list
}

TEST_F(MediaRecord, DetachingADiskDetachesItsPartitions) {
  OwnedMedia disk(fileMedia("sdz", 4096));
  ASSERT_NE(disk.get(), nullptr);
  // The partition record shares the disk's path, and that is what ties the two together for the
  // detach.
  OwnedMedia part(media_init(media_alloc(), media_get_path(disk.get()), "Partition 1",
                        MEDIA_KIND_PARTITION, 0));
  ASSERT_NE(part.get(), nullptr);
  // Detaching therefore must not match by prefix, unlike media_same_device, which does.
  OwnedMedia unrelated(fileMedia("sdz2", 10));  // a path that merely begins the same way
  media_detach_device(media_get_path(disk.get()));
  EXPECT_FALSE(disk->attached);
  EXPECT_FALSE(part->attached);
  EXPECT_TRUE(unrelated->attached);
}

TEST_F(MediaRecord, SizeOfWellAndBadlyFormedRanges) {
  struct Case {
    int64_t start, stop, size, mid;
  };
  // The size is stop - start, floored at 0, while the midpoint comes from the raw bounds: 500..100
  // has size 0 but midpoint 300. For 0..-1 the half of -1 is cut toward zero, giving 0.
  const Case cases[] = {
      {0, 1000, 1000, 500},
      {512, 1024, 512, 768},
      {100, 100, 0, 100},
      {500, 100, 0, 300},  // stop below start
      {0, -1, 0, 0},       // negative stop
  };
  OwnedMedia m(media_alloc());
  for (const Case& c : cases) {
    MediaRange range{c.start, c.stop};
    EXPECT_EQ(media_set_params(m.get(), &range), 0);
    EXPECT_EQ(media_get_size(m.get()), c.size) << c.start << ".." << c.stop;
    EXPECT_EQ(media_get_mid_pos(m.get()), c.mid) << c.start << ".." << c.stop;
  }
  EXPECT_EQ(media_get_size(nullptr), 0);
}

TEST_F(MediaRecord, ParamsCopyTheRecord) {
  OwnedMedia m(media_alloc());
  // Each field gets a different value, so two fields swapped in the copy would be noticed.
  m->sector_size = 4096;
  m->orig_start_pos = 1;
  m->orig_stop_pos = 2;
  m->start_pos = 3;
  m->stop_pos = 4;
  MediaParams p;
  EXPECT_EQ(media_get_params(m.get(), &p), 0);
  EXPECT_EQ(p.sector_size, 4096u);
  EXPECT_EQ(p.orig_start_pos, 1);
  EXPECT_EQ(p.orig_stop_pos, 2);
  EXPECT_EQ(p.start_pos, 3);
  EXPECT_EQ(p.stop_pos, 4);
}

TEST_F(MediaRecord, ReadOnlyIgnoresRaidSetRecords) {
  struct Case {
    uint32_t flags;
    uint8_t readOnly;
    int expected;
  };
  // The stored read_only value counts when neither the RAID-set bit nor bit 4 is set; with either
  // one the answer is 0 even for a record marked read-only. The private bit has no influence.
  const Case cases[] = {
      {0, 1, 1},
      {0, 0, 0},
      {MEDIA_FLAG_RAID_SET, 1, 0},
      {MEDIA_FLAG_RAID_SET | MEDIA_FLAG_PRIVATE, 1, 0},
      {MEDIA_FLAG_PRIVATE, 1, 1},
      {4, 1, 0},  // the bit above the RAID-set flag counts the same way
  };
  OwnedMedia m(media_alloc());
  for (const Case& c : cases) {
    m->flags = c.flags;
    m->read_only = c.readOnly;
    // The cast prints the uint8_t as a number; streamed directly it would come out as a character.
    EXPECT_EQ(media_is_read_only(m.get()), c.expected) << c.flags << "/" << int(c.readOnly);
  }
  EXPECT_EQ(media_is_read_only(nullptr), 0);
}

TEST_F(MediaRecord, FileSystemCodes) {
  struct Case {
    int32_t code, type, subtype;
  };
  // The low four bits are the subtype and the rest is the type: 0x43 splits into 4 and 3. 0x7F1
  // gives 0x7F and 1, showing that the type is not limited to four bits. Setting a code returns
  // the type.
  const Case cases[] = {{0x43, 4, 3}, {0x32, 3, 2}, {0x81, 8, 1}, {0, 0, 0}, {0x7F1, 0x7F, 1}};
  OwnedMedia m(media_alloc());
  for (const Case& c : cases) {
    EXPECT_EQ(media_set_fs_code(m.get(), c.code), c.type);
    EXPECT_EQ(m->fs_type, c.type);
    EXPECT_EQ(m->fs_subtype, c.subtype);
    EXPECT_EQ(media_get_fs_code(m.get()), c.code);
  }
}

TEST_F(MediaRecord, NullSafeQueries) {
  EXPECT_EQ(media_get_id(nullptr), 0);
  EXPECT_EQ(media_get_kind(nullptr), 0);
  EXPECT_EQ(media_get_slice(nullptr), -1);
  EXPECT_EQ(media_get_name(nullptr), nullptr);
  EXPECT_EQ(media_get_path(nullptr), nullptr);
  EXPECT_EQ(media_get_fp(nullptr), nullptr);
  EXPECT_EQ(media_get_partition_table(nullptr), nullptr);
  EXPECT_EQ(media_num_partitions(nullptr), 0);
  EXPECT_EQ(media_get_partition(nullptr, 0), nullptr);
  EXPECT_EQ(media_num_children(nullptr), 0);
  EXPECT_EQ(media_get_child_id(nullptr, 0), 0);
  EXPECT_EQ(media_get_checksum(nullptr), nullptr);
  EXPECT_FALSE(media_is_file(nullptr));
  EXPECT_FALSE(media_is_top_level(nullptr));
  EXPECT_FALSE(media_is_attached(nullptr));
  EXPECT_EQ(media_set_name(nullptr, "x"), 0);
  media_set_raid_set(nullptr, nullptr);
  // Describing null yields printable text instead of a null pointer, unlike the name and path
  // getters above.
  EXPECT_STREQ(media_describe(nullptr), "(null)");
}

TEST_F(MediaRecord, PartitionEntriesAndChildren) {
  OwnedMedia m(media_alloc());
  // This is the record's own table, not a copy: entries added through it are counted by
  // media_num_partitions.
  PartitionTable* table = media_get_partition_table(m.get());
  PartitionEntry* e = partition_table_add(table, 1, 1048576, 4096);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->slice, 1u);
  partition_table_add(table, 2, 2097152, 8192);
  EXPECT_EQ(media_num_partitions(m.get()), 2);
  // Lookup is by index from 0, while slices here are numbered from 1, so index 1 is the entry with
  // slice 2.
  EXPECT_EQ(media_get_partition(m.get(), 1)->start, 2097152);
  EXPECT_EQ(media_get_partition(m.get(), 2), nullptr);
  EXPECT_EQ(media_get_partition(m.get(), -1), nullptr);

  m->child_ids = {7, 9};
  EXPECT_EQ(media_num_children(m.get()), 2);
  EXPECT_EQ(media_get_child_id(m.get(), 1), 9);

  TempDir logDir;
  const std::string logPath = (logDir / "log.txt").string();
  // The log has to be open before the failing lookup and closed before the file is read back, so
  // that the message is in it.
  log_open(logPath.c_str());
  EXPECT_EQ(media_get_child_id(m.get(), 2), 0);
  log_close();
  EXPECT_NE(readFile(logPath).find("[E] Invalid media child id 2"), std::string::npos);

  partition_table_clear(table);
  // Clearing resets the scheme along with the entries.
  EXPECT_EQ(table->scheme, PARTITION_SCHEME_NONE);
  EXPECT_EQ(media_num_partitions(m.get()), 0);
}

TEST_F(MediaRecord, DescribeNamesIdPathAndName) {
  OwnedMedia m(fileMedia("d", 10));
  ASSERT_NE(m.get(), nullptr);
  const std::string expected =
      "id=" + std::to_string(m->id) + ", path=" + (dir_ / "d").string() + ", name=d";
  EXPECT_EQ(media_describe(m.get()), expected);
  // The returned text is also kept in the record's description field.
  EXPECT_EQ(m->description, expected);

  OwnedMedia bare(media_alloc());
  EXPECT_EQ(std::string(media_describe(bare.get())),
            "id=" + std::to_string(bare->id) + ", path=(null), name=(null)");
}

TEST_F(MediaRecord, SameDeviceComparesPathPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The relation is one-sided: the second path must be a prefix of the first. "/dev/sdb1" is on
  // "/dev/sdb", but swapping the arguments gives false.
  const Case cases[] = {
      {"/dev/sdb", "/dev/sdb", true},
      {"/dev/sdb1", "/dev/sdb", true},
      {"/dev/sdb", "/dev/sdb1", false},
      {"/dev/sdc", "/dev/sdb", false},
      {"/dev/SDB", "/dev/sdb", false},  // bytes, not case-folded
  };
  for (const Case& c : cases) {
    OwnedMedia a(media_alloc());
    OwnedMedia b(media_alloc());
    ASSERT_EQ(media_set_path(a.get(), c.a), 0);
    ASSERT_EQ(media_set_path(b.get(), c.b), 0);
    EXPECT_EQ(media_same_device(a.get(), b.get()), c.same) << c.a << " vs " << c.b;
  }
  OwnedMedia pathless(media_alloc());
  OwnedMedia b(media_alloc());
  ASSERT_EQ(media_set_path(b.get(), "/dev/sdb"), 0);
  // A record without a path matches nothing, whichever side it stands on; a missing path is not
  // treated as an empty prefix.
  EXPECT_FALSE(media_same_device(pathless.get(), b.get()));
  EXPECT_FALSE(media_same_device(b.get(), pathless.get()));
}

TEST_F(MediaRecord, ContainsTheVolumeOfAPath) {
  OwnedMedia none(media_alloc());
  EXPECT_FALSE(media_contains_volume_of(none.get(), "/"));

  OwnedMedia elsewhere(media_alloc());
  ASSERT_EQ(media_set_path(elsewhere.get(), "/dev/no-such-disk"), 0);
  EXPECT_FALSE(media_contains_volume_of(elsewhere.get(), dir_.str().c_str()));

  const NV::Volume home = NV::volumeForPath(dir_.str());
  // The positive case needs a real device path, which depends on the machine running the test, so
  // it is skipped where the volume has none.
  if (home.path().empty() || home.devicePath().empty())
    GTEST_SKIP() << "the test folder lies on no block-device volume";
  OwnedMedia disk(media_alloc());
  ASSERT_EQ(media_set_path(disk.get(), home.devicePath().c_str()), 0);
  EXPECT_TRUE(media_contains_volume_of(disk.get(), dir_.str().c_str()));
}

TEST_F(MediaRecord, FreeingAParentLeavesNoDanglingPointerInItsChildren) {
  // Held as a raw pointer because the parent must be freed in the middle of the test, while its
  // child is still alive.
  Media* parent = fileMedia("parent", 4096);
  ASSERT_NE(parent, nullptr);
  OwnedMedia child(media_init(media_alloc(), media_get_path(parent), "Partition 1",
                         MEDIA_KIND_PARTITION, 0));
  ASSERT_NE(child.get(), nullptr);
  // media_init does not link the two records, so both directions are set by hand: the child's
  // pointer and the parent's id list.
  child->parent = parent;
  parent->child_ids.push_back(child->id);
  EXPECT_FALSE(media_is_top_level(child.get()));
  media_free(&parent);
  EXPECT_EQ(child->parent, nullptr);
}

TEST_F(MediaRecord, PathMediaIsAPrivateWholeFile) {
  const std::string path = (dir_ / "scan.db").string();
  writeFile(path, std::string(1234, 'q'));
  OwnedMedia m(media_new_with_path(path.c_str()));
  ASSERT_NE(m.get(), nullptr);
  EXPECT_EQ(m->kind, MEDIA_KIND_FILE);
  // The flags are compared as a whole, so any extra bit would fail the test too.
  EXPECT_EQ(m->flags, MEDIA_FLAG_PRIVATE);
  EXPECT_FALSE(listed(m.get()));
  EXPECT_STREQ(media_get_name(m.get()), "scan.db");
  EXPECT_EQ(m->stop_pos, 1234);
  EXPECT_EQ(m->orig_stop_pos, 1234);
  EXPECT_EQ(media_get_size(m.get()), 1234);
  EXPECT_FALSE(m->characteristics_done);
  EXPECT_EQ(media_num_children(m.get()), 0);
  EXPECT_TRUE(media_is_file(m.get()));
  EXPECT_TRUE(media_is_top_level(m.get()));
}

} // namespace
