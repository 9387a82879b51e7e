/*
 * Checks two layers that turn a sector reader into something read by byte position: a byte stream
 * over the sectors, and file-layer records bound to a disk image. Most tests put both on a fake
 * reader whose bytes can be computed from their offset, so an expected range needs no stored data.
 * The record tests register that reader under a made-up path, open records on the path and then
 * compare bytes, positions and status codes. The last test opens a real container from disk
 * without registering it and follows who keeps the image alive.
 */
#include "backend/media/diskimage/disk_image_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_layer.h"
#include "common/status.h"
#include "common/virtual_file.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/nvrldsk_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoggerCapture;
using testing_support::TempDir;

// A reader whose sector bytes are a function of their offset, with sectors that fail on
// demand, and which notices calls that overlap.
class FakeImage : public NV::DiskImage {
public:
  FakeImage(uint32_t sectorSize, uint64_t sectorCount)
      : sectorSize_(sectorSize), sectorCount_(sectorCount) {}

  // The quotient term keeps sectors distinguishable. Offset * 31 alone repeats every 256 bytes, so
  // all 512-byte sectors would look alike; with it, offset 0 gives 0 while offset 512 gives 15872
  // + 1, which is 1 in the low byte. A read served from the wrong sector therefore shows up in a
  // comparison.
  static char byteAt(uint64_t offset) { return static_cast<char>(offset * 31 + offset / 509); }
  std::string bytes(uint64_t offset, size_t n) const {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(byteAt(offset + i));
    return s;
  }

  uint32_t sectorSize() override { return sectorSize_; }
  uint64_t sectorCount() override { return sectorCount_; }
  // The stream is still expected to report 32768 bytes over a reader that answers 0 here, so its
  // length has to come from sector count times sector size.
  uint64_t imageSize() override { return 0; }
  bool verify() override { return false; }
  // Succeeds only for exactly one whole sector inside the image that is not marked failing. A
  // refused call leaves the buffer untouched but is still counted in calls_.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override {
    // fetch_add returns the count before this call, so anything but 0 means another thread is
    // still inside. The flag is set once and stays set, which lets a test check it after its
    // threads have ended.
    if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const bool ok = buffer && length == sectorSize_ && sector < sectorCount_ && !failing_.count(sector);
    if (ok) {
      auto* out = static_cast<char*>(buffer);
      for (uint32_t i = 0; i < length; ++i) out[i] = byteAt(sector * sectorSize_ + i);
    }
    ++calls_;
    inFlight_.fetch_sub(1);
    return ok;
  }

  // Sector numbers, not byte offsets. The set has no lock, so fill it before other threads start
  // reading.
  std::set<uint64_t> failing_;
  // Holds each call open for 50 microseconds, which makes overlapping calls far more likely to
  // meet if nothing keeps them apart.
  bool slow_ = false;
  std::atomic<bool> overlapped_{false};
  std::atomic<int> calls_{0};

private:
  uint32_t sectorSize_;
  uint64_t sectorCount_;
  std::atomic<int> inFlight_{0};
};

// The stream's own operations, for the cases the base class never passes on.
struct OpenStream : NV::ByteStreamDiskImage {
  using NV::ByteStreamDiskImage::ByteStreamDiskImage;
  using NV::ByteStreamDiskImage::_read;
  using NV::ByteStreamDiskImage::_seek;
};

TEST(ByteStreamDiskImage, ReadsByteRangesAsSectors) {
  struct Case {
    uint32_t sectorSize;
    uint64_t position;
    uint32_t count;
    int32_t expected;  // bytes delivered
  };
  // Each image holds 32768 bytes: 64 sectors of 512 or 8 of 4096. Position 300 with 1000 bytes
  // ends at 1299, so it takes the tail of sector 0, all of sector 1 and the head of sector 2.
  // Reads that run past the end deliver what exists, and one starting at the end delivers 0 rather
  // than an error.
  const Case cases[] = {
      {512, 700, 100, 100},     // inside sector 1, through the bounce buffer
      {512, 0, 512, 512},       {512, 300, 1000, 1000},  // across three sectors
      {512, 32256, 1024, 512},  // two sectors from the last one: only the last exists
      {512, 32768, 512, 0},     // exactly the end
      {512, 1024, 0, 0},        {4096, 5000, 4000, 4000}, {4096, 28672, 8192, 4096},
  };
  for (const Case& c : cases) {
    auto image = std::make_shared<FakeImage>(c.sectorSize, 32768 / c.sectorSize);
    NV::ByteStreamDiskImage stream(image);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.length(), 32768u);
    EXPECT_EQ(stream.blockSize(), c.sectorSize);
    std::string buffer(c.count, '\0');
    ASSERT_EQ(stream.readAt(c.position, buffer.data(), c.count), c.expected)
        << c.sectorSize << "@" << c.position << "+" << c.count;
    // Only the delivered part is compared; after a short read the rest of the buffer has no
    // expected content.
    EXPECT_TRUE(buffer.substr(0, c.expected) == image->bytes(c.position, c.expected));
  }
}

TEST(ByteStreamDiskImage, PositionsAreValidatedAgainstSectors) {
  auto image = std::make_shared<FakeImage>(512, 8);
  OpenStream stream(image);
  struct Case {
    uint64_t position;
    int result;
    uint64_t sector;
  };
  // Result 1 is an aligned position inside the image, 2 is exactly the end, and 0 is a refusal.
  // With 8 sectors of 512, position 4096 is sector 8, the end, and 4608 is sector 9, which is
  // refused although its number is still handed back.
  const Case cases[] = {{0, 1, 0}, {512, 1, 1}, {3584, 1, 7}, {4096, 2, 8}, {700, 0, 0}, {4608, 0, 9}};
  for (const Case& c : cases) {
    // Reset for each case, so that a sector number left by the previous one cannot satisfy the
    // check.
    uint64_t sector = 0;
    EXPECT_EQ(stream.dmgValidatePosition(c.position, &sector), c.result) << c.position;
    EXPECT_EQ(sector, c.sector) << c.position;
  }
}

TEST(ByteStreamDiskImage, RefusalsAreLogged) {
  auto image = std::make_shared<FakeImage>(512, 8);
  OpenStream stream(image);
  LoggerCapture log;
  EXPECT_FALSE(stream._seek(700));
  EXPECT_TRUE(stream._seek(4096));
  EXPECT_FALSE(stream._seek(4608));
  char buffer[1024];
  EXPECT_EQ(stream._read(buffer, 100), -1);  // at position 0, not a whole sector
  // The whole list is compared, so order counts and the accepted seek to 4096 must log nothing. A
  // refused seek logs twice: first the reason from the validation, then the seek's own line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "2 NV::ByteStreamDiskImage::dmgValidatePosition: Position is not "
                             "sector aligned 700",
                             "6 NV::ByteStreamDiskImage::_seek: Invalid seek position 700",
                             "2 NV::ByteStreamDiskImage::dmgValidatePosition: Out of range sector "
                             "9 for position 4608",
                             "6 NV::ByteStreamDiskImage::_seek: Invalid seek position 4608",
                             "6 NV::ByteStreamDiskImage::_read: Invalid read length 100",
                         }));
}

TEST(ByteStreamDiskImage, AFailingSectorFailsTheRead) {
  auto image = std::make_shared<FakeImage>(512, 8);
  // Sector 3 covers bytes 1536 to 2047. The first read takes sectors 2 to 5 and fails as a whole,
  // even though sector 2 was readable. The second lies entirely within the bad sector, and the
  // third starts right behind it and succeeds, so an earlier failure does not stick to the stream.
  image->failing_ = {3};
  NV::ByteStreamDiskImage stream(image);
  char buffer[2048];
  EXPECT_EQ(stream.readAt(1024, buffer, 2048), -1);
  EXPECT_EQ(stream.readAt(1600, buffer, 100), -1);
  EXPECT_EQ(stream.readAt(2048, buffer, 2048), 2048);
  EXPECT_THROW(NV::ByteStreamDiskImage(nullptr), std::invalid_argument);
}

// A fake image registered as a virtual file under a path that names no real file.
struct Registered {
  std::shared_ptr<FakeImage> image;
  std::string path;
  Registered(uint32_t sectorSize, uint64_t sectorCount, const std::string& name)
      : image(std::make_shared<FakeImage>(sectorSize, sectorCount)), path("/nonexistent/" + name) {
    // The registered file shares the fake with this struct, so a test can still change failing_ or
    // slow_ and read the counters while records are open.
    vfile_register(path.c_str(), std::make_shared<VirtualFileDiskImage>(image));
  }
  // Takes the path out of the shared table again, so no later lookup finds this test's image.
  ~Registered() { vfile_unregister(path.c_str()); }
};

TEST(VirtualFileDiskImage, RecordsReadTheImage) {
  Registered r(512, 8, "records.img");
  FileRecord* a = file_open(r.path.c_str(), "rb", FILE_KIND_FD);
  FileRecord* b = file_open(r.path.c_str(), "rb", FILE_KIND_CACHED);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(file_is_open(a), 1);
  EXPECT_EQ(file_length(a), 4096);

  char buffer[4096];
  ASSERT_EQ(file_pread(a, buffer, 100, 700), 100);
  EXPECT_TRUE(std::string(buffer, 100) == r.image->bytes(700, 100));
  // Unlike POSIX pread, file_pread moves the record to the end of what it read, here 700 + 100.
  // The sequential read further down relies on this and starts at 800.
  EXPECT_EQ(file_tell(a), 800);
  // The other record keeps its own position.
  EXPECT_EQ(file_tell(b), 0);
  ASSERT_EQ(file_read_next(b, buffer, 512), 512);
  EXPECT_TRUE(std::string(buffer, 512) == r.image->bytes(0, 512));
  ASSERT_EQ(file_read_next(a, buffer, 50), 50);
  EXPECT_TRUE(std::string(buffer, 50) == r.image->bytes(800, 50));

  // Short reads at the end are failures, and leave the position where it was.
  struct Short {
    int64_t position;
    int32_t count;
  };
  // The image is 4096 bytes long, so each of these asks for more than is left: 4000 + 200 ends at
  // 4200, and 4095 + 2 one byte past the end. Having some of the bytes available does not turn the
  // failure into a partial count, unlike the byte stream's readAt.
  for (const Short s : {Short{4096, 512}, Short{3584, 1024}, Short{4000, 200}, Short{4095, 2}}) {
    ASSERT_EQ(file_seek(a, s.position), 0);
    EXPECT_EQ(file_read_next(a, buffer, s.count), status::kCopyShortRead) << s.position;
    EXPECT_EQ(file_tell(a), s.position);
  }
  // The end itself is a valid position and an empty read there succeeds; one byte further is
  // refused and leaves the record where it was.
  EXPECT_EQ(file_seek(a, 4096), 0);
  EXPECT_EQ(file_read_next(a, buffer, 0), 0);
  EXPECT_EQ(file_seek(a, 4097), status::kFailed);
  EXPECT_EQ(file_tell(a), 4096);
  // Goes straight to the operations table, so the answer is the disk image's own and not one given
  // earlier by file_seek.
  EXPECT_EQ(VirtualFileDiskImage::kOps.seek(a, -1), status::kBadArgument);
  EXPECT_EQ(file_write(a, buffer, 10), status::kBadArgument);

  // Taken while both records are open. Only a drop is checked afterwards, since the registered
  // file and this struct keep their own references.
  const long before = r.image.use_count();
  file_free(&a);
  file_free(&b);
  EXPECT_EQ(a, nullptr);
  EXPECT_LT(r.image.use_count(), before);  // the records' streams let go of the reader
}

TEST(VirtualFileDiskImage, AFailingSectorIsAShortRead) {
  Registered r(512, 8, "failing.img");
  // Sector 2 covers bytes 1024 to 1535, in the middle of the read from 600 to 1599. The caller
  // gets the same status as at the end of the image and an unmoved position, while the read at
  // 1536 starts just past the damage and works.
  r.image->failing_ = {2};
  FileRecord* f = file_open(r.path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  char buffer[1024];
  ASSERT_EQ(file_seek(f, 600), 0);
  EXPECT_EQ(file_read_next(f, buffer, 1000), status::kCopyShortRead);
  EXPECT_EQ(file_tell(f), 600);
  EXPECT_EQ(file_pread(f, buffer, 512, 1536), 512);
  file_free(&f);
}

TEST(VirtualFileDiskImage, ARecordThatWasNeverOpened) {
  Registered r(4096, 3, "unopened.img");
  FileRecord* f = file_new(r.path.c_str());
  // Binding alone is enough for the length, which needs no open stream. Reads and seeks do need
  // one, and must fail before any sector is asked of the reader.
  ASSERT_EQ(file_attach_virtual(f, r.path.c_str()), 0);
  EXPECT_EQ(file_length(f), 3 * 4096);
  EXPECT_EQ(file_is_open(f), 0);
  char buffer[512];
  EXPECT_LT(file_read_next(f, buffer, 512), 0);
  EXPECT_LT(file_seek(f, 0), 0);
  EXPECT_EQ(r.image->calls_.load(), 0);
  file_free(&f);
}

TEST(VirtualFileDiskImage, AnImageTooLargeForFilePositionsDoesNotOpen) {
  // 4096 * 2^52 is 2^64, which wraps to 0 in 64 unsigned bits and is far beyond a signed 64-bit
  // file position. A plain multiplication would make this image look empty instead of too large.
  Registered r(4096, uint64_t{1} << 52, "huge.img");
  EXPECT_EQ(file_open(r.path.c_str(), "rb", FILE_KIND_FD), nullptr);
}

// Four threads each open their own record on one shared reader. The records have separate
// positions, but sector reads all end in the same object, so calls into it have to be serialized
// below the records.
TEST(VirtualFileDiskImage, OneReaderIsNeverEnteredTwiceAtOnce) {
  Registered r(512, 64, "threads.img");
  // A plain bool, so it has to be set before the threads start.
  r.image->slow_ = true;
  const std::string expected = r.image->bytes(0, 64 * 512);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; everything else
    // is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      FileRecord* f = file_open(r.path.c_str(), "rb", FILE_KIND_FD);
      if (!f) {
        ++mismatches;
        return;
      }
      std::string got(expected.size(), '\0');
      for (int round = 0; round < 3; ++round) {
        // Pieces of 700, 800, 900 and 1000 bytes are no multiples of 512, so reads keep starting
        // and ending inside sectors and the threads drift apart.
        const int32_t piece = 700 + 100 * t;
        file_seek(f, 0);
        for (size_t done = 0; done < got.size();) {
          // The last piece is cut to what remains, because a read past the end fails outright.
          // With 700-byte pieces, 46 of them reach 32200 and the last asks for 568.
          const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, got.size() - done));
          if (file_read_next(f, got.data() + done, n) != n) ++mismatches;
          // Advances even after a failed read, so the loop still ends and the failure shows in the
          // count.
          done += static_cast<size_t>(n);
        }
        if (got != expected) ++mismatches;
      }
      file_free(&f);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(r.image->overlapped_.load());
}

TEST(VfDiskImageOpen, OpensOnlyWhatAReaderAcceptsAndRegistersNothing) {
  TempDir dir;
  const std::string image = (dir / "disk.nvrldsk").string();
  const std::string disk(8 * 4096, '\x42');
  const std::string container = nvrldsk_test::serialize(
      nvrldsk_test::fromDisk(disk, 4096, nvrldsk_test::kZlib, 0, nvrldsk_test::mixedKinds));
  testing_support::writeFile(image, container);
  const std::string plain = (dir / "plain.bin").string();
  testing_support::writeFile(plain, disk);

  std::shared_ptr<VirtualFileDiskImage> file;
  // Missing arguments and a path that is not valid UTF-8 are told apart from a usable path that
  // holds no readable image: the former give kNoScan, the latter kFailed.
  EXPECT_EQ(vf_disk_image_open(nullptr, &file), status::kNoScan);
  EXPECT_EQ(vf_disk_image_open(image.c_str(), nullptr), status::kNoScan);
  EXPECT_EQ(vf_disk_image_open("\xff\xfe.img", &file), status::kNoScan);
  EXPECT_EQ(vf_disk_image_open(plain.c_str(), &file), status::kFailed);
  EXPECT_FALSE(file);
  EXPECT_EQ(vf_disk_image_open((dir / "missing.img").c_str(), &file), status::kFailed);

  ASSERT_EQ(vf_disk_image_open(image.c_str(), &file), 0);
  ASSERT_TRUE(file);
  // Opening must leave the path table alone, or every later open of this path would get the disk
  // inside instead of the container.
  EXPECT_FALSE(vfile_lookup(image.c_str()));

  // A record bound to the file reads the disk inside; one opened on the path alone reads the
  // container file, before and after.
  FileRecord* f = file_open_virtual(file, image.c_str(), "rb", FILE_KIND_STREAM);
  ASSERT_NE(f, nullptr);
  std::string got(disk.size(), '\0');
  // file_read_full answers 0 once everything was read, not the byte count that file_read_next
  // returns.
  EXPECT_EQ(file_read_full(f, got.data(), static_cast<int32_t>(got.size())), 0);
  EXPECT_TRUE(got == disk);
  FileRecord* raw = file_open(image.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(file_length(raw), static_cast<int64_t>(container.size()));
  std::string head(64, '\0');
  EXPECT_EQ(file_read_full(raw, head.data(), 64), 0);
  EXPECT_TRUE(head == container.substr(0, 64));
  file_free(&raw);

  // Binding is sticky: opening the bound record again reads the image, on from where the
  // record stands (a stream record from the start), as a real file's record would.
  ASSERT_EQ(file_seek(f, 4096), 0);
  ASSERT_EQ(file_reopen(f, "rb", FILE_KIND_FD), 0);
  EXPECT_EQ(file_tell(f), 4096);
  EXPECT_EQ(file_length(f), static_cast<int64_t>(disk.size()));
  ASSERT_EQ(file_read_full(f, head.data(), 64), 0);
  EXPECT_TRUE(head == disk.substr(4096, 64));
  ASSERT_EQ(file_reopen(f, "rb", FILE_KIND_STREAM), 0);
  EXPECT_EQ(file_tell(f), 0);
  // Watches the image without owning it. After the test drops its own pointer the record is the
  // last owner, so freeing the record must destroy the image.
  const std::weak_ptr<VirtualFileDiskImage> alive = file;
  file.reset();
  EXPECT_FALSE(alive.expired());  // the record holds the image
  file_free(&f);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(file_open_virtual(nullptr, image.c_str(), "rb", FILE_KIND_FD), nullptr);
}

} // namespace
