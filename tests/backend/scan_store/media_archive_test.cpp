/*
 * Checks how a media record is saved into an archive block, restored as a private placeholder, and
 * later compared with attached media to find the same disk again. The fixture builds records in
 * two ways: over real files, where checksums are read from the bytes, and by hand without a file,
 * where each field can be changed alone. The archive tests write through a callback, reopen the
 * file for reading and inspect the stored items before restoring them. The comparison tests pin
 * down exact points and maximums, so a change to the scoring rules shows up as a changed number.
 * Records sit in OwnedMedia holders, while archives and arrays are freed by hand.
 */
#include "backend/scan_store/media_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/media/partition_map.h"
#include "backend/scan_store/archive.h"
#include "common/dynarray.h"
#include "common/log_file.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/owned_media.h"
#include "tests/support/terminal_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fixturesDir;
using testing_support::OwnedMedia;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFile;

// The inner call with Z_NULL yields zlib's starting value, which the outer call continues over the
// bytes. An empty string therefore gives that starting value.
uint32_t crcOf(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Repeatable filler: the unsigned multiply wraps modulo 2^32, so the same size gives the same
// bytes in every run, and a shorter result is a prefix of a longer one. The top byte is taken
// because the low bits of such a generator repeat after short periods. Varied content lets a
// sample read at the wrong offset show as a wrong checksum.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

class MediaArchiveTest : public ::testing::Test {
protected:
  TempDir dir_;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A listed kind-4 media over a file, ranged over the whole file.
  Media* listedFileMedia(const std::string& file, const char* name) {
    // Flags of 0 leave out MEDIA_FLAG_PRIVATE, which puts the record among those that
    // media_find_matching looks through.
    Media* media = media_init(media_alloc(), file.c_str(), name, MEDIA_KIND_FILE, 0);
    if (!media) return nullptr;
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
    // Both ends are needed: the comparison cases work on the orig_ positions, while the checksum
    // sampling follows start_pos and stop_pos.
    media->stop_pos = media->orig_stop_pos = size;
    return media;
  }

  // Reads the partition table and samples the checksums, as characterisation does.
  void characterise(Media* media) {
    // The partition table is read while the media is retained. An ASSERT here leaves just this
    // helper, not the calling test, so the caller has to check the results it depends on.
    ASSERT_EQ(media_retain(media), 0);
    partition_table_clear(&media->partition_table);
    // EXPECT rather than ASSERT, so that a failed read still reaches the release below and the
    // retain stays balanced.
    EXPECT_EQ(media_read_partition_table(media, &media->partition_table), 0);
    media_release(media);
    // Runs after the release, since the refresh retains the media itself and reports its own
    // failure to do so.
    ASSERT_EQ(media_refresh_checksum(media, &media->checksum, 1), 0);
  }

  // A private record without file, as the comparison rules see it: name "Disk", 1,000,000
  // bytes, an MBR with two entries and sixteen non-zero checksums.
  static Media* record() {
    Media* m = media_init(media_alloc(), nullptr, "Disk", MEDIA_KIND_FILE, MEDIA_FLAG_PRIVATE);
    m->orig_start_pos = m->start_pos = 0;
    m->orig_stop_pos = m->stop_pos = 1000000;
    m->partition_table.scheme = PARTITION_SCHEME_MBR;
    partition_table_add(&m->partition_table, 1, 512, 1000);
    partition_table_add(&m->partition_table, 2, 2048, 4000);
    m->checksum.ncs = 16;
    // The values 0x1000 to 0x100F are distinct and non-zero. Zero would weigh differently in the
    // score, as the end of the comparison rules test shows.
    for (int i = 0; i < 16; ++i) m->checksum.csum[i] = 0x1000u + static_cast<uint32_t>(i);
    return m;
  }

  // Writes an archive with body and opens it for reading.
  Archive* archived(const std::function<void(Archive*)>& body, const std::string& name = "m.arch") {
    // Returns null when the file can't be opened for writing, and body doesn't run then. An ASSERT
    // inside body returns from the callback alone, so the archive is still closed and reopened.
    // The caller owns the returned reader and frees it with archive_free.
    Archive* w = archive_new(path(name).c_str(), ARCHIVE_WRITE, 0);
    if (!w) return nullptr;
    body(w);
    // The writer has to be finished before the same path is opened for reading, or the reader
    // could meet an incomplete file.
    archive_free(&w);
    return archive_new(path(name).c_str(), ARCHIVE_READ, 0);
  }

  // Unzips a fixture image into the temporary folder; empty when it is not there.
  std::string unzipFixture(const std::string& image, const std::string& as) {
    const std::filesystem::path source = fixturesDir() / "images" / image;
    // A missing fixture gives an empty path instead of a failure, and the caller hands that to
    // REQUIRE_FIXTURE. A failed gzip run below ends the same way.
    if (fixturesDir().empty() || !std::filesystem::exists(source)) return {};
    const std::string target = path(as);
    if (runCommand("gzip -dc '" + source.string() + "' > '" + target + "'") != 0) return {};
    return target;
  }
};

// Runs the whole path on real images: characterise, archive, restore, then search the attached
// media with the placeholder. The MBR image must win with a full score, a renamed copy must stay
// above the 0.85 level and the GPT image must fall below it.
TEST_F(MediaArchiveTest, SavedMediaFindsItsDiskAgainAfterARenameButNotAnotherDisk) {
  const std::string diskA = unzipFixture("disk-mbr.img.gz", "a.img");
  const std::string diskB = unzipFixture("disk-gpt.img.gz", "b.img");
  REQUIRE_FIXTURE(!diskA.empty(), "images/disk-mbr.img.gz");
  REQUIRE_FIXTURE(!diskB.empty(), "images/disk-gpt.img.gz");
  std::filesystem::copy_file(diskA, path("copy.img"));
  // Taken before anything opens the images, to be compared at the end of the test.
  const uint32_t crcA = crcOf(readFile(diskA));
  const uint32_t crcB = crcOf(readFile(diskB));

  OwnedMedia a(listedFileMedia(diskA, "Disk A"));
  OwnedMedia b(listedFileMedia(diskB, "Disk B"));
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  characterise(a.get());
  characterise(b.get());
  // The scores expected below depend on this shape: two MBR entries and sixteen samples, as in
  // record().
  ASSERT_EQ(a->partition_table.scheme, PARTITION_SCHEME_MBR);
  ASSERT_EQ(a->partition_table.entries.size(), 2u);
  ASSERT_EQ(a->checksum.ncs, 16);

  // Saved with the scan (the checksums sampled again) and read back as a placeholder.
  Archive* r = archived([&](Archive* w) { EXPECT_EQ(media_archive(a.get(), w, 1), 0); });
  ASSERT_NE(r, nullptr);
  OwnedMedia saved;
  ASSERT_EQ(media_unarchive(r, saved.out()), 0);
  archive_free(&r);
  ASSERT_NE(saved.get(), nullptr);
  EXPECT_EQ(saved->kind, MEDIA_KIND_ARCHIVED);

  // The candidate comes first and the saved record second. One int32_t carries both the points and
  // the maximum, which the media_score_ functions take apart.
  const int32_t self = media_match(a.get(), saved.get(), nullptr);
  EXPECT_EQ(media_score_points(self), 108);
  EXPECT_EQ(media_score_maximum(self), 108);
  const int32_t other = media_match(b.get(), saved.get(), nullptr);
  EXPECT_LT(media_score_ratio(other), 0.85);

  // A copy of the disk under another name: 92 of 108, just above the scan store's level.
  OwnedMedia copy(listedFileMedia(path("copy.img"), "Renamed"));
  ASSERT_NE(copy.get(), nullptr);
  characterise(copy.get());
  // The level is a ratio: the copy reaches 92 / 108, about 0.852, and passes 0.85. The placeholder
  // is private and so doesn't turn up as a match for itself.
  DynArray* found = media_find_matching(saved.get(), 0.85, 0);
  ASSERT_NE(found, nullptr);
  // An ASSERT, because the two elements are read by index right after. The better score is
  // expected first.
  ASSERT_EQ(found->count, 2);
  const auto* matches = static_cast<const MediaMatch*>(found->data);
  EXPECT_EQ(matches[0].media, a.get());
  EXPECT_EQ(matches[0].score, self);
  EXPECT_EQ(matches[1].media, copy.get());
  EXPECT_EQ(media_score_points(matches[1].score), 92);
  EXPECT_EQ(media_score_maximum(matches[1].score), 108);
  // Frees the array, so matches must not be used after this. The media it pointed to still belong
  // to their holders.
  dynarray_free(found);

  // Level 0 lists every attached media, the other disk last.
  found = media_find_matching(saved.get(), 0, 0);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->count, 3);
  EXPECT_EQ(static_cast<const MediaMatch*>(found->data)[2].media, b.get());
  dynarray_free(found);

  // Asked to explain, the search writes its reasons to the log and nothing to the terminal.
  testing_support::TerminalCapture terminal(path("terminal.txt"));
  // The explanation text starts with a line break of its own, which is why the log shows
  // "Comparing" on the line after the heading.
  const std::string log = testing_support::logOf([&] { dynarray_free(media_find_matching(saved.get(), 0.85, 1)); });
  EXPECT_EQ(terminal.text(), "");
  EXPECT_NE(log.find("Media matching info: \nComparing "), std::string::npos) << log;

  // Reading the disks left their bytes as they were.
  EXPECT_EQ(crcOf(readFile(diskA)), crcA);
  EXPECT_EQ(crcOf(readFile(diskB)), crcB);
}

// Compares pairs of records that are equal except for one change, so each expected pair of numbers
// shows the weight of a single rule. A difference can lower the points, the maximum or both:
// leaving a property out removes it from both sides, while a mismatch keeps or even raises the
// maximum. A sample count of 40 scores like 16, so the comparison must not run past the stored
// values.
TEST_F(MediaArchiveTest, ComparisonRulesScorePointsAndMaximum) {
  struct Case {
    const char* what;
    std::function<void(Media*)> change;  // applied to the candidate
    int points;
    int maximum;
  };
  // The numbers fit together as follows. Without samples 44 of 44 remain, so sixteen equal samples
  // are worth 64, or 4 each. A differing sample costs a point and adds one to the maximum: with
  // eight of them the points are 44 + 32 - 8 = 68 and the maximum is 44 + 32 + 8 = 84. The name is
  // worth 8: without it the result is 100 of 100, and a different name takes 8 away instead of
  // adding it, giving 92 of 108.
  const std::vector<Case> cases = {
      {"identical", [](Media*) {}, 108, 108},
      {"renamed", [](Media* m) { m->name = "Other"; }, 92, 108},
      {"unnamed", [](Media* m) { m->name.clear(); }, 100, 100},
      {"other slice", [](Media* m) { m->slice = 3; }, 88, 104},
      {"bigger", [](Media* m) { m->orig_stop_pos += 512; }, 91, 109},
      {"smaller", [](Media* m) { m->orig_stop_pos -= 512; }, 84, 116},
      {"moved, same size",
       [](Media* m) {
         // Both ends move by 512, so the size is still 1,000,000 bytes and the position alone
         // differs.
         m->orig_start_pos += 512;
         m->orig_stop_pos += 512;
       },
       76, 108},
      {"other scheme", [](Media* m) { m->partition_table.scheme = PARTITION_SCHEME_GPT; }, 76, 92},
      {"one more partition",
       [](Media* m) { partition_table_add(&m->partition_table, 3, 8192, 100); }, 106, 108},
      {"partition start", [](Media* m) { m->partition_table.entries[1].start += 1; }, 100, 108},
      {"partition size", [](Media* m) { m->partition_table.entries[0].size += 1; }, 100, 108},
      {"not top level", [](Media* m) { m->parent = m; }, 92, 92},
      {"half the samples differ",
       [](Media* m) {
         // Flips the low 16 bits, for example 0x1008 to 0xEFF7, which leaves each value different
         // from its partner and still non-zero.
         for (int i = 8; i < 16; ++i) m->checksum.csum[i] ^= 0xFFFF;
       },
       68, 84},
      {"no samples", [](Media* m) { m->checksum.ncs = 0; }, 44, 44},
      {"count beyond the values", [](Media* m) { m->checksum.ncs = 40; }, 108, 108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair for each case keeps one change from leaking into the next.
    OwnedMedia saved(record());
    OwnedMedia candidate(record());
    c.change(candidate.get());
    const int32_t score = media_match(candidate.get(), saved.get(), nullptr);
    // Undoes the "not top level" case, where the candidate is its own parent, before the holder
    // releases the record.
    candidate->parent = nullptr;
    EXPECT_EQ(media_score_points(score), c.points);
    EXPECT_EQ(media_score_maximum(score), c.maximum);
  }
  // Equal zero values count one point each.
  OwnedMedia saved(record());
  OwnedMedia candidate(record());
  // Sixteen equal zeros add 16 to the 44 points that remain without samples, which makes 60 on
  // both sides.
  for (Media* m : {saved.get(), candidate.get()}) {
    for (uint32_t& v : m->checksum.csum) v = 0;
  }
  const int32_t score = media_match(candidate.get(), saved.get(), nullptr);
  EXPECT_EQ(media_score_points(score), 60);
  EXPECT_EQ(media_score_maximum(score), 60);
}

// Points and maximum share one int32_t, so a table of 5002 entries must not push either out of its
// part of the value. The ratio has to survive whatever the scoring does to fit them in.
TEST_F(MediaArchiveTest, ThousandsOfPartitionsKeepTheRatio) {
  OwnedMedia saved(record());
  OwnedMedia candidate(record());
  for (Media* m : {saved.get(), candidate.get()}) {
    // Slices continue at 3, after the two entries that record() already added.
    for (uint32_t i = 0; i < 5000; ++i) partition_table_add(&m->partition_table, i + 3, i * 4096, 4096);
  }
  const int32_t same = media_match(candidate.get(), saved.get(), nullptr);
  // A sum that ran over could come back as zero or negative.
  EXPECT_GT(media_score_points(same), 0);
  EXPECT_DOUBLE_EQ(media_score_ratio(same), 1.0);
  candidate->name = "Other";
  // One different name must still count against thousands of equal entries, not vanish in
  // rounding.
  EXPECT_LT(media_score_ratio(media_match(candidate.get(), saved.get(), nullptr)), 1.0);
}

// Passing an array as the third argument makes media_match append its reasons as text. The first
// half compares the complete wording and the second half looks for the parts about position and
// size.
TEST_F(MediaArchiveTest, ExplanationNamesEveryDifference) {
  OwnedMedia saved(record());
  OwnedMedia candidate(record());
  candidate->name = "Other";
  partition_table_add(&candidate->partition_table, 3, 8192, 100);
  // Replaces 0x1003, so one sample of sixteen differs.
  candidate->checksum.csum[3] = 7;
  // Described after the changes, so that the expected text carries the new name.
  const std::string da = media_describe(candidate.get());
  const std::string db = media_describe(saved.get());
  DynArray* text = dynarray_alloc();
  ASSERT_NE(text, nullptr);
  const int32_t score = media_match(candidate.get(), saved.get(), text);
  // From 108 the name takes 16 points, the extra partition 2 and the sample 5 (4 lost, 1
  // deducted), which leaves 85. The maximum loses the sample's 4 and gains 1, giving 105.
  EXPECT_EQ(media_score_points(score), 85);
  EXPECT_EQ(media_score_maximum(score), 105);
  // The name and the samples get sentences of their own, so the "1 details" counts the partition
  // number alone.
  const std::string want = "\nComparing " + da + " and " + db + "\n" +
                           "Media name: Other vs Disk. Number of partitions: 3 vs 2. "
                           "1 of 16 checksums mismatched. The names don't match (Other versus "
                           "Disk). The configurations differ in 1 details. The contents differ "
                           "in 1 of 16 places sampled.";
  // Built from data and count, so the check doesn't rely on a terminating zero.
  EXPECT_EQ(std::string(static_cast<const char*>(text->data), static_cast<size_t>(text->count)), want);
  dynarray_free(text);

  // The offsets and the size are named too.
  text = dynarray_alloc();
  // Moving the start alone also shrinks the size, from 1,000,000 to 999,488 bytes. With the
  // partition count that makes the 3 details expected below.
  candidate->orig_start_pos = 512;
  media_match(candidate.get(), saved.get(), text);
  const std::string moved(static_cast<const char*>(text->data), static_cast<size_t>(text->count));
  EXPECT_NE(moved.find("Start offset: 512 vs 0."), std::string::npos) << moved;
  EXPECT_NE(moved.find(" Size: "), std::string::npos) << moved;
  EXPECT_NE(moved.find("The configurations differ in 3 details."), std::string::npos) << moved;
  dynarray_free(text);
}

// Checks each stored checksum against one computed from the same 4096 bytes of the file. At 1 MiB
// the samples lie 69,120 bytes apart, so the last one starts at 1,036,800 and ends at 1,040,896,
// inside the file. Ranges of 4096 or 4097 bytes leave no room to spread, and all sixteen samples
// then read the same place. A range shorter than one sample succeeds with a count of 0.
TEST_F(MediaArchiveTest, ChecksumSamplesSpreadOverTheMedia) {
  struct Case {
    const char* what;
    size_t fileSize;
    int64_t start;     // the media's range inside the file
    int64_t stop;
    int ncs;
    int64_t step;      // between samples, relative to start
  };
  const std::vector<Case> cases = {
      {"one sample's size", 4096, 0, 4096, 16, 0},
      {"100 bytes", 100, 0, 100, 0, 0},
      {"1 MiB", 1048576, 0, 1048576, 16, 69120},
      {"a range inside the file", 20480, 8192, 12288, 16, 0},
      {"one byte more than a sample", 4097, 0, 4097, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = patterned(c.fileSize);
    writeFile(path("f.bin"), bytes);
    OwnedMedia m(media_new_with_path(path("f.bin").c_str()));
    ASSERT_NE(m.get(), nullptr);
    // Narrows the range after the record is made. In the case of a range inside the file the
    // samples must start at 8192, not at the beginning of the file.
    m->start_pos = c.start;
    m->stop_pos = c.stop;
    ASSERT_EQ(media_refresh_checksum(m.get(), &m->checksum, 1), 0);
    EXPECT_EQ(m->checksum.ncs, c.ncs);
    for (int k = 0; k < 16; ++k) {
      // Places beyond the count must hold 0, so the 100-byte case expects sixteen zeros.
      const uint32_t want =
          k < c.ncs ? crcOf(bytes.substr(static_cast<size_t>(c.start + k * c.step), 4096)) : 0;
      EXPECT_EQ(m->checksum.csum[k], want) << k;
    }
    EXPECT_EQ(readFile(path("f.bin")), bytes);
  }
}

// Covers three ways to fail: no media, a media without a path, and a path whose file has gone. The
// first two give -1, and the second leaves the earlier checksums in place.
TEST_F(MediaArchiveTest, RefreshNeedsAMediaWithAPath) {
  MediaChecksum checksum;
  EXPECT_EQ(media_refresh_checksum(nullptr, &checksum, 1), -1);
  OwnedMedia placeholder(record());
  EXPECT_EQ(media_refresh_checksum(placeholder.get(), &placeholder->checksum, 1), -1);
  EXPECT_EQ(placeholder->checksum.ncs, 16);  // untouched

  writeFile(path("gone.bin"), patterned(8192));
  OwnedMedia gone(media_new_with_path(path("gone.bin").c_str()));
  ASSERT_NE(gone.get(), nullptr);
  // Removed after the record exists, so the failure comes from opening the file during the
  // refresh.
  std::filesystem::remove(path("gone.bin"));
  const std::string logPath = path("log.txt");
  log_open(logPath.c_str());
  EXPECT_LT(media_refresh_checksum(gone.get(), &gone->checksum, 1), 0);
  // Closed before the log is read back, so that its text is complete in the file.
  log_close();
  EXPECT_NE(readFile(logPath).find("[E] Failed to retain media: "), std::string::npos);
}

// Fixes the stored format: item names, types and order, then the values after restoring. Each
// position gets a number of its own, so two swapped fields would be noticed. The third argument of
// media_archive is 0 here because the record has no file to sample again, and its checksums go in
// as they are.
TEST_F(MediaArchiveTest, BlockHoldsTheItemsInOrderAndRestoresAPlaceholder) {
  OwnedMedia original(record());
  original->start_pos = 10;
  original->stop_pos = 999990;
  original->byte_pos = 77;
  original->data_pos = 66;
  original->slice = 2;
  original->checksum.csum[0] = 0x01020304;
  Archive* r = archived([&](Archive* w) { EXPECT_EQ(media_archive(original.get(), w, 0), 0); });
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->has_table);
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_STREQ(r->blocks[0].name, "media");
  EXPECT_EQ(r->blocks[0].version, 1);
  // Each partition entry writes its three items in turn, so two entries repeat the group. The type
  // of the table comes last, after the entries.
  const std::vector<std::pair<std::string, char>> want = {
      {"media_path", 's'}, {"name", 's'}, {"start_pos", 'q'}, {"stop_pos", 'q'},
      {"byte_pos", 'q'}, {"data_pos", 'q'}, {"orig_start_pos", 'q'}, {"orig_stop_pos", 'q'},
      {"slice", 'l'}, {"ncs", 'l'}, {"csum", 'b'}, {"partition_num_entries", 'l'},
      {"partition_entry_slice", 'l'}, {"partition_entry_start", 'q'}, {"partition_entry_size", 'q'},
      {"partition_entry_slice", 'l'}, {"partition_entry_start", 'q'}, {"partition_entry_size", 'q'},
      {"partition_type", 'l'}};
  ASSERT_EQ(r->items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->items[i].name, want[i].first) << i;
    EXPECT_EQ(r->items[i].type, want[i].second) << i;
  }
  // A media without a path still writes the item, as a single zero byte, so the order of the items
  // stays fixed.
  EXPECT_EQ(std::string(r->items[0].payload.begin(), r->items[0].payload.end()), std::string(1, '\0'));
  // Item 10 is "csum": sixteen values of 4 bytes each. The first value, 0x01020304, must start
  // with its lowest byte whatever the machine's own byte order.
  ASSERT_EQ(r->items[10].payload.size(), 64u);
  EXPECT_EQ(r->items[10].payload[0], 0x04);  // little-endian
  EXPECT_EQ(r->items[10].payload[3], 0x01);

  OwnedMedia saved;
  ASSERT_EQ(media_unarchive(r, saved.out()), 0);
  archive_free(&r);
  Media* p = saved.get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, MEDIA_KIND_ARCHIVED);
  EXPECT_EQ(p->flags & MEDIA_FLAG_PRIVATE, MEDIA_FLAG_PRIVATE);
  EXPECT_EQ(p->fp, nullptr);
  EXPECT_TRUE(p->characteristics_done);
  // A private record stays off the media list, so a search over the list must not meet it.
  EXPECT_EQ(media_find_if([p](Media* m) { return m == p; }), nullptr);
  // The archive is already freed here, so these checks also show that the placeholder keeps its
  // own data.
  EXPECT_EQ(p->name, "Disk");
  EXPECT_EQ(p->start_pos, 10);
  EXPECT_EQ(p->stop_pos, 999990);
  EXPECT_EQ(p->byte_pos, 77);
  EXPECT_EQ(p->data_pos, 66);
  EXPECT_EQ(p->orig_start_pos, 0);
  EXPECT_EQ(p->orig_stop_pos, 1000000);
  EXPECT_EQ(p->slice, 2u);
  EXPECT_EQ(p->checksum.ncs, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p->checksum.csum[i], original->checksum.csum[i]) << i;
  EXPECT_EQ(p->partition_table.scheme, PARTITION_SCHEME_MBR);
  ASSERT_EQ(p->partition_table.entries.size(), 2u);
  EXPECT_EQ(p->partition_table.entries[1].slice, 2u);
  EXPECT_EQ(p->partition_table.entries[1].start, 2048);
  EXPECT_EQ(p->partition_table.entries[1].size, 4000);
}

// Reads the item by hand, because what matters is the stored text and not the restored record.
TEST_F(MediaArchiveTest, MediaPathIsThePathOfTheFileRecord) {
  writeFile(path("p.bin"), patterned(4096));
  OwnedMedia m(media_new_with_path(path("p.bin").c_str()));
  ASSERT_NE(m.get(), nullptr);
  Archive* r = archived([&](Archive* w) { EXPECT_EQ(media_archive(m.get(), w, 0), 0); });
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(archive_start_block(r, "media", 1), 0);
  ASSERT_EQ(unarchive_string(r, "media_path"), 0);
  // Copied into a string first, as the text sits in a buffer reached through the archive.
  EXPECT_EQ(std::string(archive_scratch_text(r)), path("p.bin"));
  archive_end_block(r, "media");
  archive_free(&r);
}

// A count of 0 ends the table: neither entries nor a partition type follow. The reader has to
// accept that and must not ask for the type.
TEST_F(MediaArchiveTest, EmptyTableWritesOnlyTheCount) {
  PartitionTable empty;
  Archive* r = archived([&](Archive* w) {
    // The table functions write bare items, so the caller opens and closes the block around them.
    ASSERT_EQ(archive_start_block(w, "t", 1), 0);
    EXPECT_EQ(media_partition_table_archive(&empty, w), 0);
    ASSERT_EQ(archive_end_block(w, "t"), 0);
  });
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "partition_num_entries");
  EXPECT_EQ(r->items[0].value, 0u);
  PartitionTable table;
  // Filled beforehand, so the test can tell a cleared table from one that was left alone.
  table.scheme = PARTITION_SCHEME_GPT;
  partition_table_add(&table, 1, 2, 3);
  ASSERT_EQ(archive_start_block(r, "t", 1), 0);
  EXPECT_EQ(media_partition_table_unarchive(&table, r), 0);
  EXPECT_EQ(table.scheme, PARTITION_SCHEME_NONE);
  EXPECT_TRUE(table.entries.empty());
  archive_end_block(r, "t");
  archive_free(&r);
}

// The null check comes before the block is opened, so the archive remains readable and holds
// neither blocks nor items.
TEST_F(MediaArchiveTest, NullMediaWritesNothing) {
  Archive* r = archived([&](Archive* w) { EXPECT_EQ(media_archive(nullptr, w, 1), -12); });
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->items.empty());
  EXPECT_TRUE(r->blocks.empty());
  archive_free(&r);
}

// Each case spoils one item of an otherwise complete block. The restore must then return -16, set
// the output to null and leave the block, rather than hand back a half-filled record.
TEST_F(MediaArchiveTest, DamagedBlocksGiveNoPlaceholder) {
  // The items of a block, each of which a case may leave out or replace.
  auto block = [](Archive* w, const std::function<bool(Archive*, const std::string&)>& override) {
    archive_start_block(w, "media", 1);
    auto put = [&](const std::string& name, const std::function<void()>& standard) {
      if (!override(w, name)) standard();
    };
    put("media_path", [&] { archive_string(w, "media_path", "/dev/x"); });
    put("name", [&] { archive_string(w, "name", "Disk"); });
    for (const char* q : {"start_pos", "stop_pos", "byte_pos", "data_pos", "orig_start_pos",
                          "orig_stop_pos"}) {
      put(q, [&] { archive_quad(w, q, 0); });
    }
    put("slice", [&] { archive_long(w, "slice", 0); });
    put("ncs", [&] { archive_long(w, "ncs", 16); });
    const std::vector<uint8_t> csum(64, 0x11);
    put("csum", [&] { archive_bytes(w, "csum", csum.data(), 64); });
    put("partition_num_entries", [&] { archive_long(w, "partition_num_entries", 1); });
    put("partition_entry_slice", [&] { archive_long(w, "partition_entry_slice", 1); });
    put("partition_entry_start", [&] { archive_quad(w, "partition_entry_start", 512); });
    put("partition_entry_size", [&] { archive_quad(w, "partition_entry_size", 1024); });
    put("partition_type", [&] { archive_long(w, "partition_type", 3); });
    archive_end_block(w, "media");
  };
  auto leaveOut = [](const char* item) {
    // Compares the text of the names, not the pointers. Returning true without writing anything is
    // what leaves the item out.
    return [item](Archive*, const std::string& name) { return name == item; };
  };
  auto longValue = [](const char* item, int32_t value) {
    return [item, value](Archive* w, const std::string& name) {
      if (name != item) return false;
      archive_long(w, item, value);
      return true;
    };
  };
  struct Case {
    const char* what;
    std::function<bool(Archive*, const std::string&)> override;
  };
  // The count of samples must lie between 0 and 16, so 17 and -1 are tried on either side. With a
  // count of 1,000,000 entries and one stored, reading has to stop at the first item that isn't
  // there.
  const std::vector<Case> cases = {
      {"no slice", leaveOut("slice")},
      {"no name", leaveOut("name")},
      {"name of the wrong type", longValue("name", 5)},
      {"no csum", leaveOut("csum")},
      {"ncs above 16", longValue("ncs", 17)},
      {"negative ncs", longValue("ncs", -1)},
      {"more entries than stored", longValue("partition_num_entries", 1000000)},
      {"no partition type", leaveOut("partition_type")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Archive* r = archived([&](Archive* w) { block(w, c.override); });
    ASSERT_NE(r, nullptr);
    // A junk pointer that isn't null and is never followed. It proves that a failed restore sets
    // the output itself; a null here would hide it if that didn't happen.
    Media* placeholder = reinterpret_cast<Media*>(&r);
    EXPECT_EQ(media_unarchive(r, &placeholder), -16);
    EXPECT_EQ(placeholder, nullptr);
    // A depth of 0 means the block was left again on the failing path, so the archive could be
    // read further.
    EXPECT_EQ(r->depth, 0);
    archive_free(&r);
  }

  // A "csum" of another length leaves the values 0 and keeps the count.
  Archive* r = archived([&](Archive* w) {
    block(w, [](Archive* w2, const std::string& name) {
      if (name != "csum") return false;
      // One byte short of the 64 that sixteen values need. Unlike a missing item, this is
      // accepted.
      const std::vector<uint8_t> shortCsum(63, 0x11);
      archive_bytes(w2, "csum", shortCsum.data(), 63);
      return true;
    });
  });
  ASSERT_NE(r, nullptr);
  OwnedMedia saved;
  ASSERT_EQ(media_unarchive(r, saved.out()), 0);
  EXPECT_EQ(saved->checksum.ncs, 16);
  for (uint32_t v : saved->checksum.csum) EXPECT_EQ(v, 0u);
  archive_free(&r);

  // No block at all.
  r = archived([](Archive* w) { archive_long(w, "x", 1); }, "none.arch");
  ASSERT_NE(r, nullptr);
  Media* none = nullptr;
  EXPECT_EQ(media_unarchive(r, &none), -16);
  EXPECT_EQ(none, nullptr);
  archive_free(&r);
}

} // namespace
