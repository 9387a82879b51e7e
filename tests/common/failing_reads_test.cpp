// The failing-read rules: one lookup of a byte range in the map of unreadable sectors, a
// scope of lookups that takes each file's key once, and the reads that only look, which ask a
// failing drive nothing alone and stop before what failed. Served through the project's FUSE
// program, which fails the reads that touch a bad range and logs every failed request.
#include "common/failing_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/file_layer.h"
#include "common/progress.h"
#include "common/unreadable_sectors.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

std::string bytesOf(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 131 % 251);
  return out;
}

// A lookup sees what the map holds of the file, sectors known to fail or in doubt as asked;
// inside a scope of lookups the file's key is taken once, so a change of the file is seen
// by the next scope, not halfway through one.
TEST(FailingReads, OneLookupOfARangeAndAScopeThatTakesTheKeyOnce) {
  TempDir dir;
  const auto file = dir.path() / "image";
  testing_support::writeFile(file, bytesOf(1 << 16));
  file_forget_unreadable();
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(failing_range_touches(fd, 0, 1 << 16, FailingLookup::kUnreadableOrDoubt));
  UnreadableKey key;
  ASSERT_TRUE(unreadable_key_of(fd, &key));
  unreadable_add(key, 4096, 4608);
  unreadable_doubt(key, 8192, 12288);
  const struct {
    int64_t at, length;
    bool unreadable, orDoubt;
  } cases[] = {{0, 4096, false, false},     {4000, 200, true, true},  {4608, 3584, false, false},
               {8191, 2, false, true},      {12288, 512, false, false}, {0, 1 << 16, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.length));
    EXPECT_EQ(failing_range_touches(fd, c.at, c.length, FailingLookup::kUnreadable), c.unreadable);
    EXPECT_EQ(failing_range_touches(fd, c.at, c.length, FailingLookup::kUnreadableOrDoubt), c.orDoubt);
  }
  {
    const FailingReadLookups once;
    EXPECT_TRUE(failing_range_touches(fd, 4096, 512, FailingLookup::kUnreadable));
    // The file changes: within the scope its key stands as first taken.
    testing_support::writeFile(file, bytesOf(1 << 15));
    EXPECT_TRUE(failing_range_touches(fd, 4096, 512, FailingLookup::kUnreadable));
  }
  // The next lookup sees the change: the file's sectors may read now.
  EXPECT_FALSE(failing_range_touches(fd, 4096, 512, FailingLookup::kUnreadable));
  ::close(fd);
  file_forget_unreadable();
}

// A read that only looks meets a failing stretch: the drive is asked once, for the read, and
// the count stops before it; the stretch waits in doubt, and a read that needs it asks its
// sectors alone, each once.
TEST(FailingReads, AReadThatOnlyLooksAsksNothingAlone) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string data = bytesOf(1 << 20);
  testing_support::writeFile(dir.path() / "image", data);
  testing_support::FaultyFuse fuse(dir.path() / "served", dir.path() / "image", {"--bad", "65536:73728"});
  ASSERT_TRUE(fuse.ready());
  for (const int kind : {FILE_KIND_FD, FILE_KIND_CACHED}) {
    SCOPED_TRACE(kind == FILE_KIND_FD ? "descriptor" : "cached");
    file_forget_unreadable();
    const size_t before = fuse.failedReads().size();
    FileRecord* f = file_open(fuse.file().c_str(), "rb", kind);
    ASSERT_NE(f, nullptr);
    std::string buffer(131072, '\0');
    {
      const FailingReadsProbe probe;
      const int n = file_pread(f, buffer.data(), 131072, 0);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, 65536);
      if (n > 0) EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), data.substr(0, static_cast<size_t>(n)));
      // Again: the map answers, the drive is not asked.
      const size_t once = fuse.failedReads().size();
      EXPECT_GE(file_pread(f, buffer.data(), 4096, 65536), 0);
      EXPECT_LE(file_pread(f, buffer.data(), 4096, 65536), 0);
      EXPECT_EQ(fuse.failedReads().size(), once);
    }
    EXPECT_LE(fuse.failedReads().size() - before, 2u) << "no sector asked alone while only looking";
    EXPECT_EQ(file_unreadable_bytes(), 0) << "nothing is known to fail yet, only in doubt";
    // A read that needs the stretch asks its sectors alone, once each.
    EXPECT_EQ(file_pread(f, buffer.data(), 8192, 65536), -1);
    EXPECT_EQ(file_unreadable_bytes(), 8192);
    file_free(&f);
  }
  file_forget_unreadable();
}

// A read that only looks inside a reach scope (the later phases of a deep scan ended early):
// of a file that failed a read it gives nothing from the reach on and asks the drive nothing
// there, though those bytes would read; the scope ends with it, and a sound file's bytes past
// the reach read whole (the reach holds only a source that failed).
TEST(FailingReads, AReachStopsTheReadsThatOnlyLookOfAFailingFileThere) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string data = bytesOf(1 << 20);
  testing_support::writeFile(dir.path() / "image", data);
  testing_support::FaultyFuse fuse(dir.path() / "served", dir.path() / "image", {"--bad", "65536:69632"});
  ASSERT_TRUE(fuse.ready());
  std::string buffer(65536, '\0');
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a file that failed a read" : "a sound file");
    file_forget_unreadable();
    FileRecord* f = file_open(fuse.file().c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    if (failing) EXPECT_EQ(file_pread(f, buffer.data(), 4096, 65536), -1);
    const size_t reads = fuse.reads().size();
    {
      const FailingReadsProbe probe;
      const FailingReadsReach reach(f->fd, 131072);
      EXPECT_EQ(failing_reads_past_reach(f->fd, 131072), failing);
      EXPECT_FALSE(failing_reads_past_reach(f->fd, 131071));
      // Across the reach: the bytes before it.
      const int n = file_pread(f, buffer.data(), 65536, 98304);
      EXPECT_EQ(n, failing ? 32768 : 65536);
      if (n > 0) EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), data.substr(98304, static_cast<size_t>(n)));
      EXPECT_EQ(file_pread(f, buffer.data(), 4096, 524288), failing ? 0 : 4096);
    }
    if (failing) EXPECT_LE(fuse.reads().size() - reads, 1u) << "the drive was asked past the reach";
    // The scope ended: the bytes past the reach read again.
    EXPECT_EQ(file_pread(f, buffer.data(), 4096, 524288), 4096);
    EXPECT_EQ(buffer.substr(0, 4096), data.substr(524288, 4096));
    file_free(&f);
  }
  file_forget_unreadable();
}

// Cancel or End Early while a failed read's sectors are asked alone, at 20 ms a failure: the
// read stops before the next sector, so the drive is asked at most the one sector already on
// its way; the read fails as stopped (ECANCELED), and what it did not ask
// stays in doubt, neither read nor named unreadable.
TEST(FailingReads, ARequestToStopEndsTheRetriesBeforeTheNextSector) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  testing_support::writeFile(dir.path() / "image", bytesOf(1 << 20));
  constexpr int64_t kBad = 262144, kBadEnd = kBad + 524288;
  testing_support::FaultyFuse fuse(dir.path() / "served", dir.path() / "image",
                                   {"--bad", std::to_string(kBad) + ":" + std::to_string(kBadEnd), "--failed-delay", "20"});
  ASSERT_TRUE(fuse.ready());
  const struct {
    const char* name;
    int kind;
    bool endEarly;
  } cases[] = {{"cancel, descriptor", FILE_KIND_FD, false},
               {"end early, descriptor", FILE_KIND_FD, true},
               {"cancel, cached", FILE_KIND_CACHED, false},
               {"end early, cached", FILE_KIND_CACHED, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_forget_unreadable();
    progress_reset();
    progress_set_end_early_allowed(c.endEarly ? 1 : 0);
    FileRecord* f = file_open(fuse.file().c_str(), "rb", c.kind);
    ASSERT_NE(f, nullptr);
    std::string buffer(524288, '\0');
    int n = 0;
    int err = 0;
    std::thread reader([&] {
      n = file_pread(f, buffer.data(), 524288, kBad);
      err = errno;
    });
    const size_t before = fuse.failedReads().size();
    // Well into the retries of single sectors.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fuse.failedReads().size() >= before + 10; }, 20000));
    const size_t atClick = fuse.failedReads().size();
    if (c.endEarly)
      EXPECT_TRUE(!progress_request_end_early());
    else
      progress_request_cancel();
    reader.join();
    EXPECT_LT(n, 0);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_LE(fuse.failedReads().size(), atClick + 1) << "at most the sector on its way when the request came";
    // Only the sectors asked are known to fail; the rest waits in doubt for a later read.
    const int64_t known = file_unreadable_bytes();
    EXPECT_GE(known, 512 * 8);
    EXPECT_LT(known, 512 * 64);
    const int fd = file_fileno(f);
    EXPECT_FALSE(failing_range_touches(fd, kBadEnd - 4096, 4096, FailingLookup::kUnreadable));
    EXPECT_TRUE(failing_range_touches(fd, kBadEnd - 4096, 4096, FailingLookup::kUnreadableOrDoubt));
    file_free(&f);
  }
  progress_reset();
  progress_set_end_early_allowed(0);
  file_forget_unreadable();
}

// A drive that stops answering is told from a patch of bad sectors: after a read fails, a
// sector read well before is asked again. On a bad patch it reads, and the patch costs only its
// sectors; on a drive gone (EIO, as a drive gone from the bus gives, or ENXIO at once) it fails:
// the drive is noted gone at the failed read's byte, and later reads fail at once (ENXIO)
// asking it nothing.
TEST(FailingReads, ADriveThatStopsAnsweringIsToldFromABadPatch) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool gone;
    size_t failedAtMost;  // failed requests of the read that meets the failure
  } cases[] = {
      {"bad patch", {"--bad", "65536:98304"}, false, 65},
      {"gone with EIO", {"--gone-after", "2:EIO"}, true, 2},
      {"gone with ENXIO", {"--gone-after", "2:ENXIO"}, true, 1},
  };
  const std::string data = bytesOf(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::writeFile(dir.path() / "image", data);
    testing_support::FaultyFuse fuse(dir.path() / "served", dir.path() / "image", c.args);
    ASSERT_TRUE(fuse.ready());
    FileRecord* f = file_open(fuse.file().c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    std::string buffer(32768, '\0');
    EXPECT_EQ(file_pread(f, buffer.data(), 4096, 0), 4096);
    EXPECT_EQ(file_pread(f, buffer.data(), 32768, 32768), 32768);
    EXPECT_EQ(file_pread(f, buffer.data(), 32768, 65536), -1);
    EXPECT_LE(fuse.failedReads().size(), c.failedAtMost);
    FailingDriveGone gone;
    EXPECT_EQ(failing_drive_gone(&gone), c.gone);
    if (c.gone) {
      EXPECT_EQ(gone.at, 65536);
      const size_t asked = fuse.failedReads().size();
      EXPECT_EQ(file_pread(f, buffer.data(), 4096, 131072), -1);
      EXPECT_EQ(errno, ENXIO);
      EXPECT_EQ(fuse.failedReads().size(), asked) << "a drive noted gone is asked nothing more";
    } else {
      // The bad patch cost its sectors only: the sectors after it read.
      EXPECT_EQ(file_pread(f, buffer.data(), 4096, 131072), 4096);
      EXPECT_EQ(buffer.substr(0, 4096), data.substr(131072, 4096));
    }
    file_free(&f);
    file_forget_unreadable();
  }
}

}  // namespace
