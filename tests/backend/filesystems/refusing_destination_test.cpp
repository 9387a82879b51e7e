// Recovery onto a destination that refuses extended attributes of a few kilobytes: ext4,
// whose attributes hold about one block. An NTFS stream of 7,230 bytes (disk-mbr fixture) and
// an HFS+ extended attribute of 43,822 bytes (a volume the test makes with
// data/make-hfsplus-catalog.py) are kept beside their files (the stream as "NAME:STREAM", the
// attribute in the AppleDouble companion "._NAME") and the recovery reports success; what the
// destination holds stays an attribute. Where the companion cannot be made, the file is
// reported as recovered only in part. The destination is an image made by mkfs.ext4,
// loop-mounted.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::readFile;
using testing_support::sha256;
using testing_support::sha256OfFile;

// The digests of a key entry: its data, and the named stream or attribute.
struct Expected {
  std::string data, extra;
};

Expected expectedOf(const stdfs::path& key, const std::string& path, const char* list, const std::string& name) {
  QFile file(QString::fromStdString(key.string()));
  Expected out;
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QJsonValue v : QJsonDocument::fromJson(file.readAll()).object()["volumes"].toArray())
    for (const QJsonValue e : v["entries"].toArray()) {
      if (e["path"].toString().toStdString() != path) continue;
      out.data = e["sha256"].toString().toStdString();
      const QJsonValue extras = e[list];
      if (extras.isArray()) {
        for (const QJsonValue s : extras.toArray())
          if (s["name"].toString().toStdString() == name) out.extra = s["sha256"].toString().toStdString();
      } else {
        out.extra = extras[QString::fromStdString(name)].toString().toStdString();
      }
    }
  return out;
}

// Whether the folder's file system stores a user attribute of that size.
bool holdsAttribute(const stdfs::path& folder, size_t size) {
  const stdfs::path probe = folder / ".probe";
  testing_support::writeFile(probe, "");
  const std::string value(size, 'x');
  const bool holds = setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
  stdfs::remove(probe);
  return holds;
}

// The HFS+ volume whose files carry extended attributes, and its answer key, as the
// generator makes them; false when it failed.
bool makeAttributesImage(const stdfs::path& image, const stdfs::path& key) {
  return testing_support::runCommand(
             "python3 '" + (testing_support::sourceDir() / "tests/backend/filesystems/data/make-hfsplus-catalog.py").string() +
             "' '" + testing_support::fixturesDir().string() + "' attrs '" + image.string() + "' '" + key.string() + "'") == 0;
}

// Makes an ext4 volume of that many bytes in the folder and mounts it at `mounted` through the
// loop device; the test is skipped when no loop device can be attached or the volume mounted.
void mountExt4(testing_support::LoopDevice& loop, const testing_support::TempDir& dir, const stdfs::path& mounted,
               uint64_t size) {
  const stdfs::path volume = dir / "ext4.img";
  ASSERT_TRUE(testing_support::makeImage(volume, size));
  ASSERT_EQ(testing_support::runCommand("mkfs.ext4 -q -F -b 4096 '" + volume.string() + "' >/dev/null 2>&1"), 0);
  if (!loop.attach(dir, volume)) GTEST_SKIP() << "no loop device could be attached";
  if (!loop.mount(loop.path(), mounted.string(), "ext4")) GTEST_SKIP() << "ext4 could not be mounted";
}

TEST(RefusingDestination, StreamsAndAttributesItRefusesAreKeptBesideTheirFiles) {
  registerScanners();
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "python3"});
  if (!why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir dir;
  const stdfs::path mbr = testing_support::gunzipFixture("images/disk-mbr.img.gz", dir.path(), "disk-mbr.img");
  REQUIRE_FIXTURE(!mbr.empty(), "images/disk-mbr.img.gz");
  const stdfs::path attrs = dir / "attrs.img", attrsKey = dir / "attrs.key.json";
  ASSERT_TRUE(makeAttributesImage(attrs, attrsKey));
  const std::string mbrBefore = sha256OfFile(mbr), attrsBefore = sha256OfFile(attrs);

  struct Check {
    std::string file;        // below the volume folder
    bool stream;             // a named stream, else an extended attribute
    std::string extra;       // its name
    size_t size;             // its length
  };
  const struct {
    const char* name;
    stdfs::path image, key;
    int32_t type;
    std::vector<Check> checks;
  } sources[] = {
      {"NTFS", mbr, testing_support::fixturesDir() / "images/disk-mbr.json", FS_TYPE_NTFS,
       {{"/Documents/Dolphin/2004/Q2/ribbon-willow.txt", true, "comet-notes", 7230},
        {"/small-resident.txt", true, "Zone.Identifier", 26}}},
      {"HFS+", attrs, attrsKey, FS_TYPE_HFS, {{"/attributed", false, "org.example.big", 43822}}},
  };
  // ext4 holds attributes of about a block.
  const stdfs::path mounted = dir / "ext4";
  testing_support::LoopDevice loop;
  ASSERT_NO_FATAL_FAILURE(mountExt4(loop, dir, mounted, 128 << 20));
  if (IsSkipped()) return;
  // The case this test is about: the destination refuses an attribute of a few kilobytes.
  ASSERT_FALSE(holdsAttribute(mounted, 7230));
  {
    for (const auto& c : sources) {
      SCOPED_TRACE(c.name);
      Workspace workspace(dir.path() / c.name);
      QuickScan scan(c.image, workspace.get());
      ASSERT_EQ(scan.status(), 0);
      std::vector<NodeInfo> volumes;
      scan.nodes(c.type, &volumes);
      ASSERT_FALSE(volumes.empty());
      FsContext* fs = scan.fs(c.type);
      const stdfs::path destination = mounted / c.name;
      stdfs::create_directories(destination);
      RecoverFailures failures;
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      settings.failures = &failures;
      char written[kRecRecoveredPathSize] = {};
      EXPECT_EQ(fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written),
                0);
      EXPECT_EQ(failures.count, 0u);
      for (const Check& check : c.checks) {
        SCOPED_TRACE(check.file);
        const Expected expected = expectedOf(c.key, check.file, check.stream ? "streams" : "xattrs", check.extra);
        ASSERT_FALSE(expected.extra.empty());
        const stdfs::path file = testing_support::recoveredPath(destination / volumes[0].name, check.file);
        EXPECT_EQ(sha256OfFile(file), expected.data);
        std::string value(65536, '\0');
        const ssize_t got = getxattr(file.c_str(), ("user." + check.extra).c_str(), value.data(), value.size());
        if (holdsAttribute(mounted, check.size)) {
          // Small enough to stay an attribute.
          ASSERT_GE(got, 0);
          value.resize(static_cast<size_t>(got));
          EXPECT_EQ(sha256(value), expected.extra);
          continue;
        }
        EXPECT_LT(got, 0) << "the destination took the attribute after all";
        const std::string leaf = file.filename().string();
        if (check.stream) {
          EXPECT_EQ(sha256(readFile(file.parent_path() / sanitize_file_name((leaf + ":" + check.extra).c_str(), 255))),
                    expected.extra);
        } else {
          const std::optional<testing_support::AppleDouble> companion =
              testing_support::parseAppleDouble(readFile(file.parent_path() / (kRecAppleDoublePrefix + leaf)));
          ASSERT_TRUE(companion.has_value());
          ASSERT_TRUE(companion->attributes.count(check.extra));
          EXPECT_EQ(sha256(companion->attributes.at(check.extra)), expected.extra);
        }
      }
    }
  }
  EXPECT_EQ(sha256OfFile(mbr), mbrBefore);
  EXPECT_EQ(sha256OfFile(attrs), attrsBefore);
}

// Where even the companion cannot be made (another file has its name), the file is written
// whole but reported as recovered only in part, naming the attribute it lacks, and stays
// marked; the other file stays as it was.
TEST(RefusingDestination, AFileWhoseCompanionCannotBeMadeIsRecoveredOnlyInPart) {
  registerScanners();
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "python3"});
  if (!why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir dir;
  const stdfs::path attrs = dir / "attrs.img", attrsKey = dir / "attrs.key.json";
  ASSERT_TRUE(makeAttributesImage(attrs, attrsKey));
  const std::string before = sha256OfFile(attrs);
  const stdfs::path mounted = dir / "ext4";
  testing_support::LoopDevice loop;
  ASSERT_NO_FATAL_FAILURE(mountExt4(loop, dir, mounted, 32 << 20));
  if (IsSkipped()) return;
  ASSERT_FALSE(holdsAttribute(mounted, 43822));
  {
    Workspace workspace(dir.path());
    QuickScan scan(attrs, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    std::vector<NodeInfo> volumes;
    const auto nodes = scan.nodes(FS_TYPE_HFS, &volumes);
    ASSERT_FALSE(volumes.empty());
    const auto it = nodes.find("/0/attributed");
    ASSERT_NE(it, nodes.end());
    FsContext* fs = scan.fs(FS_TYPE_HFS);
    DynArray* refs = dynarray_new(0, 0);
    refs->elem_size = sizeof(Keyref);
    for (const Keyref& r : {it->second.info.keyref(), volumes[0].keyref()})
      dynarray_push(refs, &r);
    ASSERT_EQ(fs_set_selection(fs, refs, 1), 0);
    dynarray_free(refs);
    const stdfs::path destination = mounted / "out";
    const stdfs::path folder = destination / fs->display_name / volumes[0].name;
    stdfs::create_directories(folder);
    const stdfs::path taken = folder / (std::string(kRecAppleDoublePrefix) + "attributed");
    testing_support::writeFile(taken, "someone else's");
    RecoverFailures failures;
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    settings.failures = &failures;
    EXPECT_NE(fs_recover_selected(fs, &settings), 0);
    const stdfs::path file = folder / "attributed";
    EXPECT_EQ(sha256OfFile(file), expectedOf(attrsKey, "/attributed", "xattrs", "org.example.big").data);
    EXPECT_EQ(readFile(taken), "someone else's");
    ASSERT_EQ(failures.count, 1u);
    EXPECT_EQ(failures.left_out, 1u);
    EXPECT_EQ(failures.listed[0].path, file.string());
    EXPECT_EQ(failures.listed[0].left_out, "attribute \"org.example.big\"");
    EXPECT_NE(fs->root_selection, 0);  // still marked: not recovered whole
  }
  EXPECT_EQ(sha256OfFile(attrs), before);
}

}  // namespace
