#include "common/build_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

TEST(BuildInfo, NamesTheBuild)
{
  EXPECT_STREQ(build_info_product(), "Tessaril");
  EXPECT_STREQ(build_info_version(), "6.0.9");
  ASSERT_EQ(std::strlen(build_info_commit()), 40u);
  ASSERT_EQ(std::strlen(build_info_commit_short()), 9u);
  EXPECT_EQ(std::strncmp(build_info_commit(), build_info_commit_short(), 9), 0);
  for (const char* p = build_info_commit(); *p; ++p) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(*p)));
}
