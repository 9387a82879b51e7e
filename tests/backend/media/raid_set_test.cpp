/*
 * Checks striped and concatenated RAID sets built from member media by comparing what they return
 * with a deliberately simple model that places one set byte at a time. The fixture writes member
 * files to a temporary folder, wraps them as media and registers sets by name; its read helpers
 * then open those names as ordinary file records. Most tests follow that path and compare both the
 * returned count and the bytes with the model, while others look at geometry, logging, the media
 * layer, refused sets and failing members. Sets live in a registry keyed by name, so teardown
 * unregisters whatever a test made.
 */
#include "backend/media/raid_set.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/file_layer.h"
#include "common/virtual_file.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using media_read_test::prngBytes;
using testing_support::gunzipFixture;
using testing_support::LogFileCapture;
using testing_support::readFile;
using testing_support::sha256;
using testing_support::TempDir;
using testing_support::writeFile;

// The file kinds that must agree with one another; tests loop over these where the way a member is
// opened could change the outcome.
constexpr int kKinds[] = {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_CACHED};

// ---- The naive model: one set byte at a time ----

// Where set byte p lives: member index and byte offset inside that member.
struct Place {
  // Index into the member list, or -1 when a concatenated position lies past the last member.
  int member;
  // May lie beyond the member's data, since the striped mapping never looks at member sizes;
  // modelRead does that check.
  int64_t offset;
};

// Blocks go round the members row by row, and order says which member serves each column. With
// three members in order 0 1 2 and 64 KiB blocks, byte 200000 is in block 3, so column 0 of row 1:
// member 0 at 65536 + 3392 = 68928.
Place stripedPlace(int64_t p, const std::vector<int>& order, int64_t blockSize) {
  const int64_t n = static_cast<int64_t>(order.size());
  const int64_t block = p / blockSize;
  return {order[block % n], (block / n) * blockSize + p % blockSize};
}

// Walks the members in order, taking off each size that the position passes. With members of 1000
// and 2000 bytes, position 1500 becomes 500 in the second; position 3000 passes both and gives -1.
Place concatPlace(int64_t p, const std::vector<int>& order,
                  const std::vector<std::string>& members) {
  for (int m : order) {
    const int64_t size = static_cast<int64_t>(members[m].size());
    if (p < size) return {m, p};
    p -= size;
  }
  return {-1, 0};
}

// The bytes a read of length bytes at position should give: byte after byte until one
// lies beyond its member's data.
std::string modelRead(int type, const std::vector<std::string>& members,
                      const std::vector<int>& order, int64_t blockSize, int64_t position,
                      int64_t length) {
  std::string out;
  for (int64_t p = position; p < position + length; ++p) {
    const Place at = type == RAID_SET_STRIPED ? stripedPlace(p, order, blockSize)
                                              : concatPlace(p, order, members);
    // Stopping at the first byte without data, rather than skipping it, is what makes the model a
    // short read: later blocks on longer members are not reached once one member has run out.
    if (at.member < 0 || at.offset >= static_cast<int64_t>(members[at.member].size())) break;
    out.push_back(members[at.member][static_cast<size_t>(at.offset)]);
  }
  return out;
}

// An image dealt out to n members in blocks (the inverse of the striped model).
std::vector<std::string> splitStriped(const std::string& image, int n, int64_t blockSize) {
  // Identity order, so column i of a row lands in member i.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  // Members get equal sizes, so the image must be a whole number of rows. Otherwise the division
  // leaves members too small for the last partial row and the loop below would index past their
  // end.
  std::vector<std::string> members(n, std::string(image.size() / n, '\0'));
  for (int64_t p = 0; p < static_cast<int64_t>(image.size()); ++p) {
    const Place at = stripedPlace(p, order, blockSize);
    members[at.member][static_cast<size_t>(at.offset)] = image[static_cast<size_t>(p)];
  }
  return members;
}

// The count includes the descriptor that the directory walk itself holds, so a single value means
// little; compare two counts taken the same way.
int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class RaidSetTest : public ::testing::Test {
protected:
  // Runs even when an ASSERT leaves a test early. Names go first, so no registered set can be
  // looked up while its member media are being freed.
  void TearDown() override {
    // A name that a test registered several times appears here as often, so later passes ask for a
    // name that is already gone.
    for (const std::string& name : names_) vfile_unregister(name.c_str());
    for (Media*& media : media_) media_free(&media);
  }

  // A private file media over bytes written to the temporary folder.
  Media* member(const std::string& file, const std::string& bytes) {
    // Writing to a name already used in this test would replace the bytes behind an earlier media,
    // so callers pass distinct names.
    const fs::path path = dir_ / file;
    writeFile(path, bytes);
    return keep(media_new_with_path(path.c_str()));
  }
  // Hands the media to the fixture, which frees it in TearDown; tests must not free it themselves.
  // A null is reported as a failure but still returned, so a caller that goes on to use it needs
  // its own check.
  Media* keep(Media* media) {
    EXPECT_NE(media, nullptr);
    if (media) media_.push_back(media);
    return media;
  }
  std::vector<Media*> members(const std::vector<std::string>& bytes) {
    // The running serial_ keeps file names distinct across several calls in one test, so an
    // earlier set's members are not overwritten.
    std::vector<Media*> out;
    for (size_t i = 0; i < bytes.size(); ++i)
      out.push_back(member("member" + std::to_string(serial_++), bytes[i]));
    return out;
  }
  // A set under a name of this test (unregistered at the end).
  std::shared_ptr<RaidSet> make(const std::string& name, int32_t blockSize, int32_t type,
                                const std::vector<Media*>& parts) {
    // Recorded before creation, so the name is cleaned up whatever rs_create returns, including
    // for sets it refuses.
    names_.push_back(name);
    return rs_create(name.c_str(), blockSize, type, parts);
  }

  // Reads count bytes at position through a fresh record of the set; rc gets the result.
  static std::string readAt(const std::string& name, int64_t position, int32_t count, int* rc,
                            int kind = FILE_KIND_FD) {
    // Each call opens its own record, so no position or error carries over from an earlier read.
    // If the open fails, rc keeps the caller's value, which is why callers set it first.
    FileRecord* record = file_open(name.c_str(), "rb", kind);
    EXPECT_NE(record, nullptr);
    if (!record) return {};
    std::string out(static_cast<size_t>(count), '\0');
    EXPECT_EQ(file_seek(record, position), 0);
    *rc = file_read_next(record, out.data(), count);
    // Cuts the buffer to the bytes delivered; an error or an end of data gives an empty string,
    // and rc tells the two apart.
    out.resize(*rc > 0 ? static_cast<size_t>(*rc) : 0);
    file_free(&record);
    return out;
  }
  // The whole set through one record in chunks of `chunk` bytes; fails on a negative read.
  static std::string readAll(const std::string& name, int kind, int32_t chunk) {
    FileRecord* record = file_open(name.c_str(), "rb", kind);
    EXPECT_NE(record, nullptr);
    if (!record) return {};
    std::string out;
    std::string buffer(static_cast<size_t>(chunk), '\0');
    for (;;) {
      const int n = file_read_next(record, buffer.data(), chunk);
      EXPECT_GE(n, 0) << "at " << out.size();
      // Zero is the normal end. A negative result has already been reported above and must also
      // leave the loop, or a lasting error would repeat forever.
      if (n <= 0) break;
      out.append(buffer.data(), static_cast<size_t>(n));
    }
    file_free(&record);
    return out;
  }

  // Destroyed after TearDown has run, so the member files still exist while their media are freed.
  TempDir dir_;
  std::vector<std::string> names_;
  // Media owned by the fixture, filled through keep.
  std::vector<Media*> media_;
  int serial_ = 0;
};

// ---- Layout ----

TEST_F(RaidSetTest, StripedBytesComeFromTheirMemberAndOffset) {
  // Four blocks per member, twelve in the set. The expected places are written out by hand instead
  // of coming from stripedPlace, so this test also guards the model's arithmetic. The last one,
  // 786431, is in block 11: column 2, row 3, offset 3 * 65536 + 65535 = 262143.
  const std::vector<std::string> bytes = {prngBytes(262144, 1), prngBytes(262144, 2),
                                          prngBytes(262144, 3)};
  make("raid-test-place", 65536, RAID_SET_STRIPED, members(bytes));
  struct Case {
    int64_t position;
    int member;
    int64_t offset;
  } cases[] = {
      {0, 0, 0},          {65535, 0, 65535},  {65536, 1, 0},      {131071, 1, 65535},
      {131072, 2, 0},     {196608, 0, 65536}, {200000, 0, 68928}, {262144, 1, 65536},
      {786431, 2, 262143},
  };
  for (const Case& c : cases) {
    int rc = 0;
    const std::string got = readAt("raid-test-place", c.position, 1, &rc);
    ASSERT_EQ(rc, 1) << c.position;
    EXPECT_EQ(got[0], bytes[c.member][static_cast<size_t>(c.offset)]) << c.position;
  }
}

TEST_F(RaidSetTest, StripedReadsMatchTheModelAcrossBlocksRowsAndOrders) {
  // Unequal members: the set ends with the smallest, but reads past it still reach the
  // larger ones until a member's own end.
  const std::vector<std::string> bytes = {prngBytes(40960, 11), prngBytes(36864, 12),
                                          prngBytes(45056, 13)};
  // Order matters most past the set's end at 110592, where row 9 begins. For the 5000-byte read
  // from 110582, order 0 1 2 gives 10 + 4096 bytes before member 1 runs out, order 2 0 1 gives all
  // 5000, and order 1 2 0 gives just 10.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
  struct Case {
    int64_t position;
    int32_t length;
  } cases[] = {
      {0, 4096},         {4096 - 100, 4096},  // 100 bytes from one member, the rest from the next
      {3 * 4096 - 7, 20},                     // last member of a row into the next row
      {5000, 30000},                          // many blocks, every member
      {110592 - 10, 10},                      // the set's last bytes
      {110592 - 10, 5000},                    // past the set's size: until a member ends
      {0, 110592},       {400000, 16},        // far beyond every member: nothing
  };
  for (const std::vector<int>& order : orders) {
    std::shared_ptr<RaidSet> set =
        make("raid-test-model", 4096, RAID_SET_STRIPED, members(bytes));
    ASSERT_NE(set, nullptr);
    // Changes the order in the set after it was registered. This relies on the name leading to the
    // same object and on readAt opening a fresh record for each case.
    std::copy(order.begin(), order.end(), set->order);
    // Three times the smallest member; what the larger ones hold beyond that is not part of the
    // size.
    EXPECT_EQ(set->size, 3 * 36864);
    for (const Case& c : cases) {
      int rc = 0;
      const std::string got = readAt("raid-test-model", c.position, c.length, &rc);
      const std::string want =
          modelRead(RAID_SET_STRIPED, bytes, order, 4096, c.position, c.length);
      EXPECT_EQ(rc, static_cast<int>(want.size())) << c.position << "+" << c.length;
      EXPECT_TRUE(got == want) << c.position << "+" << c.length << " order " << order[0];
    }
  }
}

TEST_F(RaidSetTest, ReadStartingBeforeABlockBoundarySplitsOverTwoMembers) {
  const std::vector<std::string> bytes = {prngBytes(8192, 21), prngBytes(8192, 22)};
  make("raid-test-split", 4096, RAID_SET_STRIPED, members(bytes));
  int rc = 0;
  const std::string got = readAt("raid-test-split", 4096 - 100, 300, &rc);
  ASSERT_EQ(rc, 300);
  // The read covers set bytes 3996 to 4295: the last 100 bytes of the first member's block, then
  // 200 from the start of the second member.
  EXPECT_EQ(got.substr(0, 100), bytes[0].substr(4096 - 100, 100));
  EXPECT_EQ(got.substr(100), bytes[1].substr(0, 200));
}

TEST_F(RaidSetTest, ConcatenatedReadsFollowTheMembersEndToEnd) {
  const std::vector<std::string> bytes = {prngBytes(1000, 31), prngBytes(2000, 32)};
  make("raid-test-concat", 0, RAID_SET_CONCAT, members(bytes));
  int rc = 0;
  EXPECT_EQ(readAt("raid-test-concat", 1500, 1, &rc), bytes[1].substr(500, 1));
  // Set bytes 700 to 1299 cross the join at 1000, so each member supplies 300.
  const std::string split = readAt("raid-test-concat", 700, 600, &rc);
  EXPECT_EQ(split, bytes[0].substr(700) + bytes[1].substr(0, 300));

  struct Case {
    int64_t position;
    int32_t length;
    // The count expected by hand, so that the model is not the sole judge. A read of 200 at 2900
    // gets 100 because the set ends at 3000; positions at or past the end give 0, not an error.
    int expected;
  } cases[] = {{0, 3000, 3000}, {999, 2, 2}, {2900, 200, 100}, {3000, 10, 0}, {1 << 30, 10, 0}};
  for (const Case& c : cases) {
    const std::string got = readAt("raid-test-concat", c.position, c.length, &rc);
    EXPECT_EQ(rc, c.expected) << c.position;
    // A block size of 0 is harmless here, as the concatenated model does not divide by it.
    EXPECT_EQ(got, modelRead(RAID_SET_CONCAT, bytes, {0, 1}, 0, c.position, c.length));
  }
}

// Striped size is the smallest member times the count, 3 * 1000, and concatenated size is the sum,
// 6000. The smallest member is not rounded down to whole blocks, even though 1000 is no multiple
// of 512.
TEST_F(RaidSetTest, GeometryAndLengthFollowTheType) {
  const std::vector<std::string> bytes = {prngBytes(1000, 41), prngBytes(3000, 42),
                                          prngBytes(2000, 43)};
  struct Case {
    int32_t type;
    int32_t blockSize;
    int64_t size;
    // The block size right after creation: a striped set given 0 already has 32768, while a
    // concatenated set still holds 0.
    int32_t finalBlockSize;
    int32_t openedBlockSize;  // opening gives a block size of 0 the default
  } cases[] = {
      {RAID_SET_STRIPED, 512, 3000, 512, 512},
      {RAID_SET_STRIPED, 0, 3000, 32768, 32768},
      {RAID_SET_CONCAT, 0, 6000, 0, 32768},
      {RAID_SET_CONCAT, 4096, 6000, 4096, 4096},
  };
  for (const Case& c : cases) {
    std::shared_ptr<RaidSet> set = make("raid-test-geometry", c.blockSize, c.type, members(bytes));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->size, c.size);
    EXPECT_EQ(set->min_member_size, 1000);
    EXPECT_EQ(set->min_member_offset, 0);
    EXPECT_EQ(set->block_size, c.finalBlockSize);
    FileRecord* record = file_open("raid-test-geometry", "rb", FILE_KIND_FD);
    ASSERT_NE(record, nullptr);
    // Opening writes the default into the shared set itself, so the value read through the same
    // pointer has changed for the concatenated set created with 0.
    EXPECT_EQ(set->block_size, c.openedBlockSize);
    EXPECT_EQ(file_length(record), c.size);
    EXPECT_EQ(file_is_open(record), 1);
    // Closing leaves the record allocated, so its state can still be queried and it still has to
    // be freed.
    file_close(record);
    EXPECT_EQ(file_is_open(record), 0);
    file_free(&record);
  }
}

TEST_F(RaidSetTest, LayoutIsLogged) {
  // Has to exist before the set is made, since the layout lines are written during creation.
  LogFileCapture log;
  Media* a = member("first.img", prngBytes(1024, 51));
  Media* b = member("second.img", prngBytes(2048, 52));
  make("raid-test-log", 0, RAID_SET_STRIPED, {a, b});
  const std::string text = log.text();
  const std::string pathA = (dir_ / "first.img").string();
  // The members are 1024 and 2048 bytes, so the striped size is 2 * 1024 = 2048. Spacing is part
  // of the expected text, including the blank after the last order number.
  const std::vector<std::string> lines = {
           "[W] rs_justify: block size was 0, forcing to 32K",
           "[I] rs_justify: set \"raid-test-log\" comp=1 name=second.img dev=" +
               (dir_ / "second.img").string() + " bs=512 offset=0",
           "[I] raid-test-log: type=Striped, size=2048, order=0 1 ",
           "[I] RAID comp[0]: type=, " + pathA + " (first.img):",
           "[I]      start=0, offset=0, size=1024, bs=512, bc=0, ndx=0, hdr=0",
       };
  for (const std::string& line : lines) {
    // The added newline pins the end of each line, while the search leaves room for a prefix
    // before it.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n--- log:\n" << text;
  }
}

// ---- Real images ----

TEST_F(RaidSetTest, FatImageReadsBackThroughStripedAndConcatenatedSets) {
  const fs::path imagePath = gunzipFixture("images/fat12-floppy.img.gz", dir_.path(), "fat.img");
  REQUIRE_FIXTURE(!imagePath.empty(), "images/fat12-floppy.img.gz");
  const std::string image = readFile(imagePath);
  ASSERT_EQ(image.size(), 1474560u);

  // Striped over three members in 64 KiB blocks; the image is padded to whole rows.
  const int64_t row = 3 * 65536;
  // The image fills 7.5 rows of 196608 bytes, so it grows to 8 rows, 1572864 bytes, and each
  // member gets 524288. splitStriped needs whole rows.
  std::string padded = image;
  padded.resize(static_cast<size_t>((image.size() + row - 1) / row * row), '\0');
  const std::vector<std::string> stripes = splitStriped(padded, 3, 65536);
  const std::vector<Media*> stripeMedia = members(stripes);
  make("raid-test-fat-striped", 65536, RAID_SET_STRIPED, stripeMedia);
  // Concatenated over two members split at an odd place.
  const std::vector<std::string> halves = {image.substr(0, 600001), image.substr(600001)};
  make("raid-test-fat-concat", 0, RAID_SET_CONCAT, members(halves));

  for (int kind : kKinds) {
    // One chunk size that never lines up with the blocks, one equal to a block and one that spans
    // several rows, so reads are split in different ways.
    for (int32_t chunk : {12345, 65536, 1 << 20}) {
      const std::string striped = readAll("raid-test-fat-striped", kind, chunk);
      EXPECT_TRUE(striped == padded) << "kind " << kind << " chunk " << chunk;
      const std::string concat = readAll("raid-test-fat-concat", kind, chunk);
      EXPECT_TRUE(concat == image) << "kind " << kind << " chunk " << chunk;
    }
  }
  // Reading must leave the member files as they were written.
  for (size_t i = 0; i < stripes.size(); ++i)
    EXPECT_TRUE(readFile(media_get_path(stripeMedia[i])) == stripes[i]) << i;
}

TEST_F(RaidSetTest, MediaLayerReadsTheSetLikeADisk) {
  const std::vector<std::string> bytes = {prngBytes(1 << 20, 61), prngBytes(1 << 20, 62),
                                          prngBytes(1 << 20, 63)};
  std::shared_ptr<RaidSet> set = make("raid-test-media", 65536, RAID_SET_STRIPED, members(bytes));
  ASSERT_NE(set, nullptr);
  // Builds a media over the set by hand: the set and its end positions are filled in before
  // media_init, whose return value replaces the pointer and goes to the fixture for freeing.
  Media* media = media_alloc();
  media->raid_set = set;
  media->stop_pos = media->orig_stop_pos = set->size;
  media = keep(media_init(media, set->name, set->name, MEDIA_KIND_RAID_SET,
                          MEDIA_FLAG_RAID_SET | MEDIA_FLAG_PRIVATE));
  ASSERT_NE(media, nullptr);
  const std::string want = modelRead(RAID_SET_STRIPED, bytes, {0, 1, 2}, 65536, 0, set->size);

  ASSERT_EQ(media_retain(media), 0);
  // Straight through the file record...
  std::string direct(static_cast<size_t>(set->size), '\0');
  ASSERT_EQ(media_seek(media, 0), 0);
  // Advances by the count returned, because a read may deliver less than asked; requiring a
  // positive count also keeps a stalled read from looping forever. 100000 is not a multiple of the
  // block size, so reads begin in the middle of blocks.
  for (int64_t done = 0; done < set->size;) {
    const int n = media_read(media, direct.data() + done, 100000);
    ASSERT_GT(n, 0) << done;
    done += n;
  }
  EXPECT_TRUE(direct == want);
  // ...and through the read-ahead reader.
  ASSERT_EQ(setup_reader(media, 0), 0);
  std::string buffered;
  // The direct pass left the media at its end, so the buffered pass has to go back to the start.
  ASSERT_EQ(media_seek(media, 0), 0);
  while (static_cast<int64_t>(buffered.size()) < set->size) {
    const uint8_t* data = nullptr;
    int32_t count = 0;
    ASSERT_EQ(media_get_bytes(media, &data, 40000, &count), 0) << buffered.size();
    ASSERT_GT(count, 0);
    // The call returns a pointer instead of filling a buffer of ours, so the bytes are copied
    // before the next call.
    buffered.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  }
  EXPECT_TRUE(buffered == want);
  // The reader goes before the release that balances media_retain above.
  media_free_reader(media);
  EXPECT_GE(media_release(media), 0);
}

// The fixture's answer key.
QJsonObject key(const std::string& name) {
  const fs::path path = testing_support::fixturesDir() / "images" / (name + ".json");
  QFile file(QString::fromStdString(path.string()));
  // A file that cannot be opened gives an empty object, as does text that is not a JSON object;
  // the caller's fixture check tests for emptiness.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

TEST_F(RaidSetTest, FixturesAssembleToTheirKeys) {
  struct Case {
    const char* fixture;
    int32_t type;
    int32_t blockSize;
  } cases[] = {{"raid0", RAID_SET_STRIPED, 65536}, {"jbod", RAID_SET_CONCAT, 0}};
  for (const Case& c : cases) {
    const QJsonObject answers = key(c.fixture);
    REQUIRE_FIXTURE(!answers.isEmpty(), std::string("images/") + c.fixture + ".json");
    const QJsonObject raid = answers["raid"].toObject();
    std::vector<Media*> parts;
    std::vector<std::pair<fs::path, std::string>> unpacked;  // path, key sha256
    // The order of this array becomes the member order of the set, so it decides how the bytes are
    // assembled.
    for (const QJsonValue& f : answers["files"].toArray()) {
      const std::string file = f["file"].toString().toStdString();
      const fs::path path = gunzipFixture("images/" + file, dir_.path(), file + ".img");
      REQUIRE_FIXTURE(!path.empty(), "images/" + file);
      unpacked.emplace_back(path, f["sha256"].toString().toStdString());
      parts.push_back(keep(media_new_with_path(path.c_str())));
    }
    const std::string name = std::string("raid-test-") + c.fixture;
    std::shared_ptr<RaidSet> set = make(name, c.blockSize, c.type, parts);
    ASSERT_NE(set, nullptr);
    // Goes through a variant to get a 64-bit value; toInt would fall back to its default for a
    // size beyond the int range.
    EXPECT_EQ(set->size, raid["assembled_size"].toVariant().toLongLong()) << c.fixture;
    const std::string assembled = readAll(name, FILE_KIND_FD, 1000000);
    EXPECT_EQ(static_cast<int64_t>(assembled.size()), set->size);
    EXPECT_EQ(sha256(assembled), raid["assembled_sha256"].toString().toStdString()) << c.fixture;
    // Hashing the members after the set was read shows both that they unpacked correctly and that
    // reading did not alter them.
    for (const auto& [path, hash] : unpacked) EXPECT_EQ(sha256(readFile(path)), hash) << path;
  }
}

// ---- Failures ----

TEST_F(RaidSetTest, MissingMemberFailsTheOpenAndLeavesNothingOpen) {
  std::vector<Media*> parts =
      members({prngBytes(8192, 71), prngBytes(8192, 72), prngBytes(8192, 73)});
  make("raid-test-missing", 4096, RAID_SET_STRIPED, parts);
  // Removed after creation, so the set itself is valid and the failure belongs to the open. Two
  // members can still be opened, and the descriptor count shows whether either stays open after
  // the failure.
  fs::remove(media_get_path(parts[2]));
  const int before = openDescriptorCount();
  for (int kind : kKinds) EXPECT_EQ(file_open("raid-test-missing", "rb", kind), nullptr) << kind;
  EXPECT_EQ(openDescriptorCount(), before);

  // A record of the media layer (reopened rather than opened) fails the same way.
  FileRecord* record = file_new("raid-test-missing");
  // Attaching succeeds with a member gone; it is the reopen that touches the members and has to
  // report the failure.
  ASSERT_EQ(file_attach_virtual(record, "raid-test-missing"), 0);
  EXPECT_LT(file_reopen(record, "rb", FILE_KIND_CACHED), 0);
  EXPECT_EQ(file_is_open(record), 0);
  file_free(&record);
  EXPECT_EQ(openDescriptorCount(), before);
}

// Striped, the second member now ends inside its third block: a read from 0 gives 20480 + 2048 =
// 22528 bytes, although the first member has more data further on. Concatenated, the data ends at
// 16384 + 10240 = 26624, so a read of 1000 at 26000 gives 624.
TEST_F(RaidSetTest, ShortMemberEndsReadsAtItsEnd) {
  std::vector<std::string> bytes = {prngBytes(16384, 81), prngBytes(16384, 82)};
  std::vector<Media*> parts = members(bytes);
  make("raid-test-short-striped", 4096, RAID_SET_STRIPED, parts);
  make("raid-test-short-concat", 0, RAID_SET_CONCAT, parts);
  // The second member loses its last 6 KiB after the sets were made (whole sectors, as a
  // device would; the cached kind reads a partial last sector padded with zeros).
  fs::resize_file(media_get_path(parts[1]), 10240);
  // Keeps the model's copy in step with the shortened file.
  bytes[1].resize(10240);
  struct Case {
    int32_t type;
    const char* name;
    int64_t position;
    int32_t length;
  } cases[] = {
      {RAID_SET_STRIPED, "raid-test-short-striped", 0, 32768},
      {RAID_SET_STRIPED, "raid-test-short-striped", 20480, 8192},
      {RAID_SET_STRIPED, "raid-test-short-striped", 28672, 100},  // wholly in the lost part
      {RAID_SET_CONCAT, "raid-test-short-concat", 0, 32768},
      {RAID_SET_CONCAT, "raid-test-short-concat", 26000, 1000},
      {RAID_SET_CONCAT, "raid-test-short-concat", 27000, 100},
  };
  for (const Case& c : cases) {
    for (int kind : kKinds) {
      int rc = 0;
      const std::string got = readAt(c.name, c.position, c.length, &rc, kind);
      const std::string want = modelRead(c.type, bytes, {0, 1}, 4096, c.position, c.length);
      EXPECT_EQ(rc, static_cast<int>(want.size()))
          << c.name << " " << c.position << " kind " << kind;
      EXPECT_TRUE(got == want) << c.name << " " << c.position;
    }
  }
}

// A failing member must not look like the end of the data. When nothing has been read yet the
// result is negative; when bytes are already in hand they are returned, as at 4000, where 96 good
// bytes come before the bad block at 4096.
TEST_F(RaidSetTest, FailingMemberReadIsAnErrorUnlessDataCameFirst) {
  const std::vector<std::string> bytes = {prngBytes(8192, 91), prngBytes(8192, 92)};
  std::vector<Media*> parts = members(bytes);
  make("raid-test-failing", 4096, RAID_SET_STRIPED, parts);
  // The second member fails every read of its first block.
  media_read_test::FlakyDevice flaky(media_get_path(parts[1]));
  media_read_test::FlakyDevice::state().bad = {{0, 4096}};
  struct Case {
    int64_t position;
    int32_t length;
    int expected;  // count, or < 0 for a failure
  } cases[] = {
      {4096, 100, -1},     // only the failing member
      {4000, 200, 96},     // good bytes first: a short read
      {8192, 100, 100},    // another block of the first member
      {12288, 100, 100},   // the second member's second block
  };
  for (const Case& c : cases) {
    int rc = 0;
    const std::string got = readAt("raid-test-failing", c.position, c.length, &rc);
    if (c.expected < 0) {
      EXPECT_LT(rc, 0) << c.position;
    } else {
      EXPECT_EQ(rc, c.expected) << c.position;
      // Uses the expected count instead of the requested length, because the model knows nothing
      // of failing devices and would carry on into the bad block.
      EXPECT_EQ(got, modelRead(RAID_SET_STRIPED, bytes, {0, 1}, 4096, c.position, c.expected));
    }
  }
}

TEST_F(RaidSetTest, UpToEightMembers) {
  std::vector<std::string> bytes;
  // One more than a set accepts; the first eight make the valid set and all nine the refused one.
  for (int i = 0; i < 9; ++i) bytes.push_back(prngBytes(2048, 100 + i));
  std::vector<Media*> nine = members(bytes);

  std::vector<Media*> eight(nine.begin(), nine.begin() + 8);
  std::shared_ptr<RaidSet> set = make("raid-test-eight", 512, RAID_SET_STRIPED, eight);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->member_count, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(set->order[i], i);
    // The set refers to its members by media id, in the order they were passed.
    EXPECT_EQ(set->members[i].media_id, media_get_id(nine[i]));
    EXPECT_EQ(set->members[i].bs, 512);
  }
  std::vector<std::string> first8(bytes.begin(), bytes.begin() + 8);
  EXPECT_TRUE(readAll("raid-test-eight", FILE_KIND_FD, 3000) ==
              modelRead(RAID_SET_STRIPED, first8, {0, 1, 2, 3, 4, 5, 6, 7}, 512, 0, 8 * 2048));

  struct Case {
    const char* name;
    // The null sits between two valid media, so checking just the first or last member would miss
    // it.
    std::vector<Media*> parts;
  } refused[] = {
      {"raid-test-nine", nine},
      {"raid-test-null", {nine[0], nullptr, nine[1]}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(make(c.name, 512, RAID_SET_STRIPED, c.parts), nullptr) << c.name;
    // A refused set must not leave its name behind, or a later open would find it.
    EXPECT_EQ(vfile_lookup(c.name), nullptr) << c.name;
  }
}

TEST_F(RaidSetTest, SetsAreOpenedReadOnly) {
  const std::vector<std::string> bytes = {prngBytes(4096, 111), prngBytes(4096, 112)};
  std::vector<Media*> parts = members(bytes);
  make("raid-test-readonly", 1024, RAID_SET_STRIPED, parts);

  for (const char* mode : {"wb", "r+b", "ab", "Wb"}) {
    FileRecord* record = file_open("raid-test-readonly", mode, FILE_KIND_FD);
    // Opening with a writing mode is not refused; the write itself fails.
    ASSERT_NE(record, nullptr) << mode;
    EXPECT_EQ(file_write(record, "xx", 2), -1) << mode;
    // The media layer reopens its record: a writing mode must not reach the members either.
    file_close(record);
    EXPECT_LT(file_reopen(record, mode, FILE_KIND_FD), 0) << mode;
    // The refused reopen must leave the record usable, so the same record can still be reopened
    // for reading.
    EXPECT_EQ(file_reopen(record, "rb", FILE_KIND_FD), 0) << mode;
    EXPECT_EQ(file_is_open(record), 1);
    file_free(&record);
  }
  // A writing mode passed on to the members could have truncated or changed them, so their
  // contents are compared with what was written.
  for (size_t i = 0; i < parts.size(); ++i)
    EXPECT_TRUE(readFile(media_get_path(parts[i])) == bytes[i]) << i;

  // A reopen with a creating mode does not make a missing member.
  fs::remove(media_get_path(parts[1]));
  FileRecord* record = file_new("raid-test-readonly");
  ASSERT_EQ(file_attach_virtual(record, "raid-test-readonly"), 0);
  EXPECT_LT(file_reopen(record, "Rb", FILE_KIND_FD), 0);
  // The second failure, in a plain reading mode, shows that the attempt before it did not create
  // the member.
  EXPECT_LT(file_reopen(record, "rb", FILE_KIND_FD), 0);
  file_free(&record);
  EXPECT_FALSE(fs::exists(media_get_path(parts[1])));
}

// A member's device name may itself be the name of a set, so opening can recurse. The names are
// changed after creation to form a loop of one (a to a) and a loop of two (b to c to b). Both must
// end in a failed open, not in endless recursion.
TEST_F(RaidSetTest, SetsThatContainThemselvesFailToOpen) {
  std::vector<Media*> parts = members({prngBytes(4096, 121), prngBytes(4096, 122)});
  std::shared_ptr<RaidSet> a = make("raid-test-cycle-a", 1024, RAID_SET_STRIPED, parts);
  std::shared_ptr<RaidSet> b = make("raid-test-cycle-b", 0, RAID_SET_CONCAT, parts);
  ASSERT_TRUE(a && b);
  // a names itself; b names a set that names b.
  std::strcpy(a->members[1].device, "raid-test-cycle-a");
  EXPECT_EQ(file_open("raid-test-cycle-a", "rb", FILE_KIND_FD), nullptr);
  std::shared_ptr<RaidSet> c = make("raid-test-cycle-c", 0, RAID_SET_CONCAT, parts);
  std::strcpy(c->members[0].device, "raid-test-cycle-b");
  std::strcpy(b->members[0].device, "raid-test-cycle-c");
  EXPECT_EQ(file_open("raid-test-cycle-b", "rb", FILE_KIND_FD), nullptr);
  FileRecord* record = file_new("raid-test-cycle-b");
  ASSERT_EQ(file_attach_virtual(record, "raid-test-cycle-b"), 0);
  EXPECT_LT(file_reopen(record, "rb", FILE_KIND_FD), 0);
  file_free(&record);
}

TEST_F(RaidSetTest, PartitionMemberReadsOnlyItsOwnRange) {
  const std::string disk = prngBytes(32768, 131);
  Media* partition = member("disk.img", disk);
  // The partition covers 8192 bytes starting at 4096 on the disk. The range is set before the sets
  // are made, since their layout is taken from the media at creation.
  const MediaRange range{4096, 4096 + 8192};
  media_set_params(partition, &range);
  const std::string otherBytes = prngBytes(16384, 132);
  Media* other = member("other.img", otherBytes);
  make("raid-test-partition", 0, RAID_SET_CONCAT, {partition, other});
  make("raid-test-partition-striped", 2048, RAID_SET_STRIPED, {other, partition});
  int rc = 0;
  // 8192 bytes from the partition and then 9000 - 8192 = 808 from the other member.
  EXPECT_EQ(readAt("raid-test-partition", 0, 9000, &rc),
            disk.substr(4096, 8192) + otherBytes.substr(0, 808));
  // Past the striped set's size the larger member still reads, but the partition stops at
  // its own end, not at the disk's.
  const std::string tail = readAt("raid-test-partition-striped", 14336, 10000, &rc);
  // Position 14336 is block 7: the partition at offset 6144, with 2048 bytes left. Block 8 is the
  // other member at 8192 and gives 2048 more. Block 9 would start at the partition's end, so the
  // read stops at 4096 bytes although the disk goes on.
  EXPECT_EQ(tail, disk.substr(4096 + 6144, 2048) + otherBytes.substr(8192, 2048));
}

TEST_F(RaidSetTest, SetOfUnknownTypeCannotBeRead) {
  Media* part = member("part.img", prngBytes(4096, 141));
  // Even a real file carrying the set's name is not read in its place.
  const std::string name = (dir_ / "shadow").string();
  writeFile(name, "not the set");
  // Creation accepts the unknown type and registers the name; it is the open that refuses, without
  // falling back to the real file at that path.
  std::shared_ptr<RaidSet> set = make(name, 512, 3, {part});
  ASSERT_NE(set, nullptr);
  EXPECT_NE(vfile_lookup(name.c_str()), nullptr);
  EXPECT_EQ(file_open(name.c_str(), "rb", FILE_KIND_FD), nullptr);
}

TEST_F(RaidSetTest, MemberMediaAndTheSetList) {
  std::vector<Media*> parts = members({prngBytes(512, 151), prngBytes(512, 152)});
  std::shared_ptr<RaidSet> set = make("raid-test-list", 512, RAID_SET_CONCAT, parts);
  ASSERT_NE(set, nullptr);
  struct Case {
    int32_t id;
    int expected;
  } cases[] = {{media_get_id(parts[0]), 1}, {media_get_id(parts[1]), 1}, {0, 0}, {-1, 0},
               {media_get_id(parts[1]) + 1000, 0}};
  // Ids that belong to no member, among them 0 and -1, give 0.
  for (const Case& c : cases) EXPECT_EQ(rs_has_member_media(set.get(), c.id), c.expected) << c.id;
  EXPECT_EQ(rs_has_member_media(nullptr, 1), 0);

  const size_t before = rs_list().size();
  rs_list_add(set);
  ASSERT_EQ(rs_list().size(), before + 1);
  EXPECT_EQ(rs_list().back(), set);
  // The list outlives the test and TearDown does not touch it, so the entry is taken out again
  // here.
  rs_list().pop_back();
}

TEST_F(RaidSetTest, RegisteringANameAgainReplacesTheSet) {
  const std::vector<std::string> first = {prngBytes(4096, 161)};
  const std::vector<std::string> second = {prngBytes(4096, 162)};
  make("raid-test-again", 0, RAID_SET_CONCAT, members(first));
  // Opened before the name is registered again and read only afterwards. The test keeps no pointer
  // to the first set, so the record has to go on working without one.
  FileRecord* held = file_open("raid-test-again", "rb", FILE_KIND_FD);
  ASSERT_NE(held, nullptr);
  make("raid-test-again", 0, RAID_SET_CONCAT, members(second));
  // New opens read the new set; a record opened before keeps reading the old one.
  EXPECT_TRUE(readAll("raid-test-again", FILE_KIND_FD, 1000) == second[0]);
  std::string old(4096, '\0');
  EXPECT_EQ(file_read_next(held, old.data(), 4096), 4096);
  EXPECT_TRUE(old == first[0]);
  file_free(&held);
}

}  // namespace
