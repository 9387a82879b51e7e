// "appdata.json" as it comes from the network: parsed strictly, versions compared as numbers,
// and relative paths resolved through the nodes without leaving the two folders.
#include "qt/appdata/app_data_config.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

TEST(AppDataConfig, VersionsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"10", "9", 1},       {"9", "10", -1},   {"1.10", "1.9", 1}, {"2", "2.0", 0},
               {"6.0.9", "6.0.10", -1}, {"7", "6.99.99", 1}, {"0010", "10", 0}};
  for (const Case& c : cases) {
    const int r = compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.", ".1", "1..2", "v1", "1.2.3.4.5.6.7.8.9", "1234567890", "1 2", "-1"})
    EXPECT_FALSE(isValidVersion(QString::fromLatin1(bad))) << bad;
}

TEST(AppDataConfig, ParseTakesOnlyAWholeValidFile) {
  AppDataConfig config(QStringLiteral("/data"), QStringLiteral("/opt"));
  ASSERT_TRUE(config.parse(R"({"version": "9", "nodes": [{"location": "help", "package": "helpfiles"},
      {"location": "locale/en", "package": "en-1"}], "other": 1})"));
  EXPECT_EQ(config.version(), QStringLiteral("9"));
  ASSERT_EQ(config.nodes().size(), 2);
  const char* refused[] = {
      "not json",
      R"({"nodes": []})",
      R"({"version": "", "nodes": []})",
      R"({"version": "ten", "nodes": []})",
      R"({"version": 10, "nodes": []})",
      R"({"version": "10", "nodes": {}})",
      R"({"version": "10", "nodes": [{"location": "help"}]})",
      R"({"version": "10", "nodes": [{"package": "p"}]})",
      R"({"version": "10", "nodes": [{"location": "../up", "package": "p"}]})",
      R"({"version": "10", "nodes": [{"location": "/abs", "package": "p"}]})",
      R"({"version": "10", "nodes": [{"location": "help/", "package": "p"}]})",
      R"({"version": "10", "nodes": [{"location": "help", "package": "../p"}]})",
      R"({"version": "10", "nodes": [{"location": "help", "package": "a/b"}]})",
      R"({"version": "10", "nodes": [{"location": "help", "package": ".."}]})",
      R"({"version": "10", "nodes": [{"location": "help", "package": "p.install"}]})",
      // A repeated name makes the file mean two things, whichever value a reader keeps.
      R"({"version": "10", "version": "11", "nodes": []})",
      R"({"version": "10", "nodes": [1], "nodes": []})",
      R"({"version": "10", "nodes": [{"location": {"a": 1}, "location": "help", "package": "p"}]})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(config.parse(text)) << text;
    EXPECT_EQ(config.version(), QStringLiteral("9")) << text;  // unchanged
    EXPECT_EQ(config.nodes().size(), 2) << text;
  }
}

TEST(AppDataConfig, ResolveFollowsNodesThenTheFolders) {
  AppDataConfig config(QStringLiteral("/data"), QStringLiteral("/opt"));
  ASSERT_TRUE(config.parse(R"({"version": "1", "nodes": [{"location": "help", "package": "helpfiles"},
      {"location": "help", "package": "second"}, {"location": "locale/en", "package": "en"}]})"));
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"help", "/data/helpfiles"},
      {"help/index.htm", "/data/helpfiles/index.htm"},
      {"locale/en/eula.txt", "/data/en/eula.txt"},
      {"helpdesk/x", "/opt/helpdesk/x"},        // a prefix of a name is no match
      {"Help/index.htm", "/opt/Help/index.htm"},  // case-sensitive
      {"", "/opt"},
      {"help/../../etc/passwd", "/opt/etc/passwd"},  // cleaned before matching
      {"../help/x", "/data/helpfiles/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(config.resolve(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(AppDataConfig, LoadReadsTheFolderAndSurvivesABrokenFile) {
  testing_support::TempDir dir;
  const QString folder = QString::fromStdString(dir.str());
  AppDataConfig config;
  config.load(folder, QStringLiteral("/opt"));  // nothing installed: empty, no error
  EXPECT_TRUE(config.version().isEmpty());
  testing_support::writeFile(dir / "appdata.json", R"({"version": "3", "nodes": [{"location": "a", "package": "b"}]})");
  config.load(folder, QStringLiteral("/opt"));
  EXPECT_EQ(config.version(), QStringLiteral("3"));
  EXPECT_EQ(config.resolve(QStringLiteral("a/x")), folder + QStringLiteral("/b/x"));
  testing_support::writeFile(dir / "appdata.json", "{\"version\": \"4\", \"nodes\": [");
  config.load(folder, QStringLiteral("/opt"));
  EXPECT_TRUE(config.version().isEmpty());
  EXPECT_TRUE(config.nodes().isEmpty());
  EXPECT_EQ(config.resolve(QStringLiteral("a/x")), QStringLiteral("/opt/a/x"));
}
