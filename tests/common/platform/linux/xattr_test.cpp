#include "common/platform/linux/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

std::string text(const NV::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class XattrTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = (dir_ / "file").string();
    writeFile(file_, "contents");
    if (::setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "the test folder's file system refuses user xattrs (errno " << errno << ")";
    ::removexattr(file_.c_str(), "user.probe");
  }

  TempDir dir_;
  std::string file_;
};

TEST_F(XattrTest, SetGetListRemove) {
  EXPECT_EQ(NV::xattr::set(file_, "com.apple.FinderInfo", "TEXTttxt", 8), 0);
  EXPECT_EQ(NV::xattr::set(file_, "ünïcödé", "v", 1), 0);
  EXPECT_EQ(NV::xattr::set(file_, "empty", nullptr, 0), 0);
  // Attributes of other namespaces are not ours to list.
  ::setxattr(file_.c_str(), "trusted.other", "x", 1, 0);  // refused unless root; either way

  std::vector<std::string> names;
  EXPECT_EQ(NV::xattr::list(file_, names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.FinderInfo", "empty", "ünïcödé"}));

  NV::Buffer value(5);
  EXPECT_EQ(NV::xattr::get(file_, "com.apple.FinderInfo", value), 0);
  EXPECT_EQ(text(value), "TEXTttxt");
  EXPECT_EQ(NV::xattr::get(file_, "empty", value), 0);
  EXPECT_EQ(value.size(), 0u);

  EXPECT_EQ(NV::xattr::remove(file_, "ünïcödé"), 0);
  EXPECT_EQ(NV::xattr::get(file_, "ünïcödé", value), ENODATA);
  EXPECT_EQ(NV::xattr::remove(file_, "ünïcödé"), ENODATA);
  EXPECT_EQ(NV::xattr::list(file_, names), 0);
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(XattrTest, DescriptorFormFollowsTheOpenFileNotThePath) {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path now names another file; the attribute still lands on the one that is open.
  const std::string moved = (dir_ / "moved").string();
  ASSERT_EQ(::rename(file_.c_str(), moved.c_str()), 0);
  writeFile(file_, "impostor");
  EXPECT_EQ(NV::xattr::set(fd, "com.apple.FinderInfo", "TEXTttxt", 8), 0);
  ::close(fd);
  NV::Buffer value;
  EXPECT_EQ(NV::xattr::get(moved, "com.apple.FinderInfo", value), 0);
  EXPECT_EQ(text(value), "TEXTttxt");
  EXPECT_EQ(NV::xattr::get(file_, "com.apple.FinderInfo", value), ENODATA);
  EXPECT_EQ(NV::xattr::set(-1, "x", "v", 1), EINVAL);
}

TEST_F(XattrTest, ErrorsAreReturnedNotThrown) {
  NV::Buffer value;
  std::vector<std::string> names{"stale"};
  const std::string missing = (dir_ / "missing").string();
  const std::string withNul("a\0b", 3);
  const struct {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"get absent", NV::xattr::get(file_, "absent", value), ENODATA},
      {"get missing file", NV::xattr::get(missing, "a", value), ENOENT},
      {"set missing file", NV::xattr::set(missing, "a", "x", 1), ENOENT},
      {"list missing file", NV::xattr::list(missing, names), ENOENT},
      {"remove missing file", NV::xattr::remove(missing, "a"), ENOENT},
      {"empty name", NV::xattr::set(file_, "", "x", 1), EINVAL},
      {"NUL in name", NV::xattr::set(file_, withNul, "x", 1), EINVAL},
      {"NUL in path", NV::xattr::get(file_ + withNul, "a", value), EINVAL},
      {"null data", NV::xattr::set(file_, "a", nullptr, 3), EINVAL},
      {"name too long", NV::xattr::set(file_, std::string(300, 'n'), "x", 1), ERANGE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(value.size(), 0u);

  // More than one file's attributes may hold.
  const std::vector<char> big(1 << 20, 'x');
  const int tooBig = NV::xattr::set(file_, "big", big.data(), big.size());
  EXPECT_TRUE(tooBig == E2BIG || tooBig == ENOSPC) << tooBig;
}

TEST_F(XattrTest, SymbolicLinksAreNotWrittenThrough) {
  const std::string link = (dir_ / "link").string();
  fs::create_symlink(file_, link);
  EXPECT_NE(NV::xattr::set(link, "a", "x", 1), 0);
  NV::Buffer value;
  EXPECT_EQ(NV::xattr::get(file_, "a", value), ENODATA);
  // Reading goes through to the target.
  EXPECT_EQ(NV::xattr::set(file_, "a", "y", 1), 0);
  EXPECT_EQ(NV::xattr::get(link, "a", value), 0);
  EXPECT_EQ(text(value), "y");
}

} // namespace
