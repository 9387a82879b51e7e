// A file of which one sector cannot be read is recovered in part, and the guided window says
// so: "Recovery Incomplete" (never "Recovery Failed"), the file counted as recovered in part,
// and the bar and the line over it under the message standing at what was written: the whole
// file, not where the last poll saw the copy. The source is a FAT volume made here, served
// through the project's FUSE program with one sector of the file's data failing. The box and the page under it are photographed into the build folder; the
// image is unchanged.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>

#include "qt/dialogs/destination_folder.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using testing_support::FaultyFuse;
using testing_support::TempDir;

constexpr size_t kFileSize = 600000;

TEST(GuidedPartialRecovery, AFileWithOneUnreadableSectorIsAnIncompleteRecoveryWithTheBarShowingWhatWasWritten) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  TempDir dir;
  // A 32 MiB FAT16 volume holding one file of 600,000 bytes, each 512-byte block of it
  // numbered so that its place in the image can be found.
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < kFileSize; ++i) content[i] = static_cast<char>('a' + (i / 512 + i) % 26);
  for (size_t block = 0; block * 512 + 16 <= kFileSize; ++block) {
    const std::string tag = "saffron#" + std::to_string(block) + "#";
    content.replace(block * 512, tag.size(), tag);
  }
  testing_support::writeFile(dir / "saffron-large.dat", content);
  const fs::path image = dir / "fat.img";
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 8 -n PARTIAL '" +
                                        image.string() + "' 32768 >/dev/null && mcopy -i '" + image.string() + "' '" +
                                        (dir / "saffron-large.dat").string() + "' ::/saffron-large.dat"),
            0);
  const std::string bytes = testing_support::readFile(image);
  const size_t bad = bytes.find("saffron#300#");
  ASSERT_NE(bad, std::string::npos);
  ASSERT_EQ(bad % 512, 0u);
  const std::string before = testing_support::sha256OfFile(image);
  auto fuse = std::make_unique<FaultyFuse>(
      dir.path(), image, std::vector<std::string>{"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
  ASSERT_TRUE(fuse->ready());

  RecoveringWindow run(dir.path(), QStringLiteral("guided_partial_recovery"));
  ASSERT_TRUE(run.reason().empty()) << run.reason();
  AppController*& app = run.app;
  std::shared_ptr<TL::Engine>& engine = run.engine;
  AssistedMainWindow* window = run.window;
  const fs::path& destination = run.destination;
  const RecoveryEnding& ending = run.ending;
  const QString& box = ending.box;
  const UnderTheMessage& under = ending.under;
  [&] {
    ASSERT_TRUE(onPage(window, AssistedMainWindow::kWelcome, 60000));
    app->addFileToScan(QString::fromStdString(fuse->file()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !app->mediaList()->items().empty(); }, 60000));
    ASSERT_TRUE(idle(engine));
    ASSERT_NO_FATAL_FAILURE(toScanPageWith(window, QStringLiteral("disk.img")));
    ASSERT_NO_FATAL_FAILURE(scanToResults(window, engine));
    // The one file is marked.
    ASSERT_NO_FATAL_FAILURE(markTopRow(window, engine, [](uint64_t marked) { return marked == 1; }));
    ASSERT_NO_FATAL_FAILURE(recoverToTheEnding(window, engine, ending));
  }();
  setModalHook(nullptr);
  DestinationFolder::setChooser(nullptr);

  // The file is written at its size, all but the sector the drive could not give.
  fs::path written;
  for (const auto& entry : fs::recursive_directory_iterator(destination))
    if (entry.is_regular_file()) written = entry.path();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.filename().string(), "saffron-large (incomplete).dat");
  const std::string copy = testing_support::readFile(written);
  ASSERT_EQ(copy.size(), kFileSize);
  const size_t badInFile = 300 * 512;
  EXPECT_EQ(copy.substr(0, badInFile), content.substr(0, badInFile));
  EXPECT_EQ(copy.substr(badInFile + 512), content.substr(badInFile + 512));

  EXPECT_TRUE(box.startsWith(QStringLiteral("Recovery Incomplete\n\nTessaril has recovered 0 file(s) whole and 1 in "
                                            "part.\n\n1 file(s) could not be recovered whole. It was recovered only in "
                                            "part")))
      << box.toStdString();
  EXPECT_FALSE(box.contains(QStringLiteral("Failed"))) << box.toStdString();
  expectEnded(under, QStringLiteral("Recovery Incomplete"), false);
  // The line over the bar counts what was written in the end, the whole file; the bar stands
  // at that count, short of full only because the recovery is incomplete.
  EXPECT_EQ(under.line, QStringLiteral("Recovered 600 KB of 600 KB, of which 512 bytes could not be read"));
  EXPECT_GT(under.barFraction, 0.99);
  EXPECT_LT(under.barFraction, 1.0);

  deleteApplication(app, engine);
  fuse.reset();
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
