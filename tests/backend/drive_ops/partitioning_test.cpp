/*
 * Checks how a drive is given one partition with a FAT32, NTFS or exFAT file system, from the
 * plain rules up to real runs. The first tests need no loop device: they compare partition
 * scripts, label rules and node names, and try paths that are no drive. The fixture's tests then
 * work on loop devices over image files and read the outcome back with blkid or from the image. A
 * refused request leaves the drive and the error text as they were, while a failing tool has its
 * output appended to that text.
 */
#include "backend/drive_ops/partitioning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/media/media.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::loopUnavailable;
using testing_support::makeImage;
using norvale::u8string;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;

// The one type that the GPT scripts name for all three file systems; the MBR scripts tell FAT32
// (c) from NTFS and exFAT (both 7).
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

TEST(Partitioning, ScriptForEachSchemeAndFileSystem) {
  struct Case {
    bool mbr;
    int fileSystem;
    std::string script;
  };
  // An unsupported file system number gets an empty script, whichever the scheme.
  const Case cases[] = {
      {true, TL::kFormatFat32, "label: dos\ntype=c\n"},
      {true, TL::kFormatNtfs, "label: dos\ntype=7\n"},
      {true, TL::kFormatExfat, "label: dos\ntype=7\n"},
      {false, TL::kFormatFat32, std::string("label: gpt\ntype=") + kBasicData + "\n"},
      {false, TL::kFormatNtfs, std::string("label: gpt\ntype=") + kBasicData + "\n"},
      {false, TL::kFormatExfat, std::string("label: gpt\ntype=") + kBasicData + "\n"},
      {true, 3, ""},
      {false, 0, ""},
      {true, 8, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TL::partitionScript(c.mbr, c.fileSystem), c.script) << c.mbr << c.fileSystem;
}

TEST(Partitioning, VolumeLabelRules) {
  struct Case {
    int fileSystem;
    const char* label;
    const char* problem;
  };
  // An empty problem means the label is accepted. FAT32 takes 11 characters: "ELEVEN CHRS" just
  // fits and "TWELVE CHARS" has 12. The 11 of exFAT are UTF-16 units, not bytes: the accented
  // label ending in 202 has 12 bytes but 11 units and passes, while six emoji of two units each
  // make 12 and fail. That literal is split after \xA9 because the e behind it would be read as
  // another hex digit.
  const Case cases[] = {
      {TL::kFormatFat32, "RESCUE", ""},
      {TL::kFormatFat32, "", ""},
      {TL::kFormatFat32, "ELEVEN CHRS", ""},
      {TL::kFormatFat32, "Lower-case_", ""},
      {TL::kFormatFat32, "TWELVE CHARS", "too long"},
      {TL::kFormatFat32, "A\"B", "invalid character"},
      {TL::kFormatFat32, "A.B", "invalid character"},
      {TL::kFormatFat32, "A+B", "invalid character"},
      {TL::kFormatFat32, "CAF\xC3\x89", "invalid character"},  // not ASCII
      {TL::kFormatFat32, "A\nB", "invalid character"},
      {TL::kFormatExfat, "Backup 2", ""},
      {TL::kFormatExfat, "Donn\xC3\xA9" "es 202", ""},  // 11 characters
      {TL::kFormatExfat, "Donn\xC3\xA9" "es 2024", "too long"},
      {TL::kFormatExfat, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                         "\xF0\x9F\x98\x80", ""},  // 10 UTF-16 units
      {TL::kFormatExfat, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "too long"},  // 12 units
      {TL::kFormatExfat, "a:b", "invalid character"},
      {TL::kFormatExfat, "tab\there", "invalid character"},
      {TL::kFormatNtfs, "Recovered files", ""},
      {TL::kFormatNtfs, "x\"y", "invalid character"},
      {TL::kFormatNtfs, "line\nbreak", "invalid character"},
      {TL::kFormatNtfs, "cr\r", "invalid character"},
      {TL::kFormatNtfs, "del\x7F", "invalid character"},
      {TL::kFormatNtfs, "c1\xC2\x85", "invalid character"},
      {TL::kFormatNtfs, "back\\slash", "invalid character"},
      {TL::kFormatNtfs, "-L", ""},  // only ever one argument of the tool
      {3, "A", "unsupported file system"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TL::checkVolumeLabel(c.fileSystem, u8string(c.label)), c.problem)
        << c.fileSystem << " [" << c.label << "]";
  // The NTFS limit from both sides: 128 characters pass, 129 don't.
  EXPECT_EQ(TL::checkVolumeLabel(TL::kFormatNtfs, u8string(std::string(128, 'n'))), "");
  EXPECT_EQ(TL::checkVolumeLabel(TL::kFormatNtfs, u8string(std::string(129, 'n'))), "too long");
}

TEST(Partitioning, PartitionNodes) {
  // A drive name that ends in a digit gets a "p" before the partition number: loop0 gives loop0p1,
  // since loop01 would read like another drive.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/sdb", "/dev/sdb1"},
      {"/dev/loop0", "/dev/loop0p1"},
      {"/dev/nvme0n1", "/dev/nvme0n1p1"},
      {"/dev/mmcblk0", "/dev/mmcblk0p1"},
      {"/dev/vda", "/dev/vda1"},
  };
  for (const auto& [disk, partition] : cases)
    EXPECT_EQ(TL::partitionDevicePath(disk, 1), partition);
}

TEST(Partitioning, RefusesWhatIsNotAWholeDrive) {
  TempDir dir;
  const std::string original(1 << 16, 'o');
  testing_support::writeFile(dir / "plain", original);
  for (const std::string& path :
       {(dir / "plain").string(), dir.str(), std::string("/dev/null"),
        (dir / "missing").string(), std::string("relative/path"), std::string("-rf"),
        std::string()}) {
    SCOPED_TRACE(path);
    // The text set here must survive: a refusal returns false without a message, so a caller has
    // to supply its own.
    std::string errorText = "before";
    EXPECT_FALSE(TL::partitionAndFormatMedia(path, true, TL::kFormatFat32, u8string("RESCUE"),
                                             &errorText));
    EXPECT_EQ(errorText, "before");
  }
  EXPECT_EQ(readFile(dir / "plain"), original);
}

// Skips a test when a tool or the loop devices can't be had; a skip in SetUp keeps the test body
// from running at all.
class PartitioningLoop : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string why =
        loopUnavailable({"sfdisk", "partx", "blkid", "mkfs.vfat", "mkfs.exfat", "mkfs.ntfs"});
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // blkid's value of tag for device, low-level probing (no cache).
  static std::string probe(const std::string& device, const char* tag) {
    // Stays empty when blkid fails or finds no such tag, so an expected "" stands for "not
    // recognised" or "no label".
    std::string out;
    runCommand(std::string("blkid -p -o value -s ") + tag + " " + device + " 2>/dev/null",
               &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Outlives the LoopDevice that is local to a test body, so the image's folder is still there
  // while the device is taken down.
  TempDir dir_;
};

TEST_F(PartitioningLoop, PartitionsAndFormatsADrive) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 64 << 20, 0xA5));
  LoopDevice loop(dir_, image, "-P");
  const std::string device = loop.path();
  ASSERT_FALSE(device.empty());

  struct Case {
    bool mbr;
    int fileSystem;
    const char* label;
    const char* table;
    const char* type;
    const char* version;  // blkid's VERSION, where it tells the variant apart
    bool viaLink;         // named by a symbolic link to the node, as /dev/disk/by-id does
  };
  // One drive, formatted again and again: every run replaces the layout of the last.
  const Case cases[] = {
      {true, TL::kFormatFat32, "RESCUE", "dos", "vfat", "FAT32", false},
      {false, TL::kFormatExfat, "Backup 2", "gpt", "exfat", nullptr, true},
      {true, TL::kFormatNtfs, "Recovered files", "dos", "ntfs", nullptr, false},
      {false, TL::kFormatExfat, "", "gpt", "exfat", nullptr, false},
  };
  const auto link = dir_ / "drive-link";
  std::filesystem::create_symlink(device, link);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.table + " [" + c.label + "]");
    std::string errorText;
    ASSERT_TRUE(TL::partitionAndFormatMedia(c.viaLink ? link.string() : device, c.mbr, c.fileSystem, u8string(c.label),
                                            &errorText))
        << errorText;
    EXPECT_EQ(errorText, "");
    // The partition's node sits beside the real device and not beside the link, so its name is
    // built from device even when the run was given the link.
    const std::string partition = TL::partitionDevicePath(device, 1);
    EXPECT_EQ(probe(device, "PTTYPE"), c.table);
    EXPECT_EQ(probe(partition, "TYPE"), c.type);
    EXPECT_EQ(probe(partition, "LABEL"), c.label);
    if (c.version) {
      EXPECT_EQ(probe(partition, "VERSION"), c.version);
    }
    // One partition only, and the whole drive's old contents are no longer recognised.
    EXPECT_FALSE(std::filesystem::exists(TL::partitionDevicePath(device, 2)));
    EXPECT_EQ(probe(device, "TYPE"), "");
  }
  // Through a media record of the drive.
  Media* media = media_new_with_path(device.c_str());
  ASSERT_NE(media, nullptr);
  std::string errorText;
  // No earlier run used this label, so finding it afterwards shows that this call did the
  // formatting.
  EXPECT_TRUE(TL::partitionAndFormatMedia(media, true, TL::kFormatFat32, u8string("VIA MEDIA"),
                                          &errorText))
      << errorText;
  media_free(&media);
  EXPECT_EQ(probe(TL::partitionDevicePath(device, 1), "LABEL"), "VIA MEDIA");
  EXPECT_FALSE(TL::partitionAndFormatMedia(static_cast<const Media*>(nullptr), true,
                                           TL::kFormatFat32, u8string("X"), &errorText));

  // The flush reached the image behind the drive: its first sector is a partition table.
  const std::string bytes = readFile(image);
  ASSERT_GE(bytes.size(), 512u);
  // The image began as 0xA5 throughout, so 0x55 0xAA, the signature that closes a boot sector, can
  // only have been written by a run.
  EXPECT_EQ(static_cast<uint8_t>(bytes[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(bytes[511]), 0xAA);
}

TEST_F(PartitioningLoop, RefusalsComeBeforeAnyToolRuns) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 8 << 20, 0xA5));
  LoopDevice loop(dir_, image, "-P");
  ASSERT_FALSE(loop.path().empty());
  struct Case {
    int fileSystem;
    const char* label;
  };
  // The first three labels each carry a quote or a line break, which the label rules refuse; the
  // last pairs a good label with an unsupported file system number.
  const Case cases[] = {
      {TL::kFormatFat32, "RES\"CUE"},
      {TL::kFormatNtfs, "two\nlines"},
      {TL::kFormatExfat, "label\" -L x"},
      {3, "RESCUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string errorText = "kept";
    EXPECT_FALSE(TL::partitionAndFormatMedia(loop.path(), true, c.fileSystem,
                                             u8string(c.label), &errorText));
    EXPECT_EQ(errorText, "kept");
  }
  // Not a byte of the drive changed.
  EXPECT_EQ(readFile(image), std::string(8 << 20, '\xA5'));
}

TEST_F(PartitioningLoop, ToolFailureReturnsItsOutput) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 8 << 20, 0xA5));
  LoopDevice loop(dir_, image, "-r");  // read-only: sfdisk can't write its table
  ASSERT_FALSE(loop.path().empty());
  std::string errorText = "earlier text\n";
  // The request itself passes the checks, so the failure comes from the tool, whose text is added
  // behind what the caller already had.
  EXPECT_FALSE(TL::partitionAndFormatMedia(loop.path(), false, TL::kFormatExfat,
                                           u8string("X"), &errorText));
  EXPECT_EQ(errorText.rfind("earlier text\n", 0), 0u);  // appended
  // Finding the device's path in the text shows that the message is about this drive and not just
  // a general failure note.
  EXPECT_NE(errorText.find(loop.path()), std::string::npos) << errorText;
  EXPECT_EQ(readFile(image), std::string(8 << 20, '\xA5'));
}

}  // namespace
