#include "backend/engine/engine_logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log_file.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::pair<int, std::string>> written;

void captureWriter(int fileLevel, const std::string& text) { written.emplace_back(fileLevel, text); }

class EngineLogger : public testing::Test {
protected:
  void SetUp() override { written.clear(); }
  void TearDown() override { NV::log::level = 4; }
};

TEST_F(EngineLogger, LevelMap) {
  const int want[] = {0, 1, 2, 3, 4, 10, 15, 16};
  for (int level = 0; level <= 7; ++level) EXPECT_EQ(tl::logFileLevel(level), want[level]) << level;
  for (int level : {-1, 8, 9, 16, INT_MIN, INT_MAX}) {
    try {
      tl::logFileLevel(level);
      ADD_FAILURE() << "no exception for " << level;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid log level") << level;
    }
  }
}

TEST_F(EngineLogger, FormatsAndWritesAtTheMappedLevel) {
  NV::log::set_logger(std::make_shared<tl::logger>(&captureWriter));
  NV::log::level = 7;
  for (int level = 0; level <= 7; ++level) NV::log::log(level, "%s: level %d", "f", level);
  NV::log::log<1>("%s: Can't read sector %llu", "MediaReader::read", 4096ULL);

  const std::vector<std::pair<int, std::string>> want = {
      {0, "f: level 0"},  {1, "f: level 1"},  {2, "f: level 2"},  {3, "f: level 3"},
      {4, "f: level 4"},  {10, "f: level 5"}, {15, "f: level 6"}, {16, "f: level 7"},
      {1, "MediaReader::read: Can't read sector 4096"}};
  EXPECT_EQ(written, want);
}

TEST_F(EngineLogger, InvalidLevelThrowsAndWritesNothing) {
  tl::logger logger(&captureWriter);
  const int value = 1;
  const PrintfArg arg = makePrintfArg(value);
  for (int level : {-1, 8}) {
    try {
      logger.log(level, "%d", PrintfArgList{&arg, 1});
      ADD_FAILURE() << "no exception for " << level;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid log level");
    }
  }
  EXPECT_TRUE(written.empty());
}

TEST_F(EngineLogger, DefaultWriterReachesTheLogFile) {
  testing_support::TempDir dir;
  const std::string path = (dir / "ScanEngineLog.txt").string();
  log_open(path.c_str());
  NV::log::set_logger(std::make_shared<tl::logger>());
  NV::log::log<1>("%s: failed", "open");
  NV::log::log<4>("user %d", 4);
  NV::log::log<6>("never");  // above the threshold of the log calls
  log_close();

  const std::string text = testing_support::readFile(path);
  EXPECT_NE(text.find("[E] open: failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[U] user 4\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("never"), std::string::npos) << text;
}

}  // namespace
