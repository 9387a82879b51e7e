#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(Error, ConstructorKeepsFieldsAndStartsWithoutUserInfo) {
  NV::Error e("NV::Zip", -1, norvale::u8string("zip failed"));
  EXPECT_EQ(e.domain(), "NV::Zip");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.message().bytes(), "zip failed");
  EXPECT_TRUE(e.userInfo().empty());
}

TEST(Error, SetErrorStoresOnlyWhenAsked) {
  NV::setError(nullptr, NV::kErrorDomainZip, 5, norvale::u8string("ignored"));

  std::shared_ptr<NV::Error> out;
  NV::setError(&out, NV::kErrorDomainZip, 5, norvale::u8string("first"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->domain(), "NV::Zip");
  EXPECT_EQ(out->code(), 5);

  // A second error replaces the first; a holder of the first still has it intact.
  std::shared_ptr<NV::Error> first = out;
  NV::setError(&out, NV::kErrorDomainSystem, 2, norvale::u8string("second"));
  EXPECT_NE(out, first);
  EXPECT_EQ(out->message().bytes(), "second");
  EXPECT_EQ(first->message().bytes(), "first");
}

TEST(Error, FromErrnoUsesSystemTextAndKeepsErrno) {
  struct Case {
    int number;
  } cases[] = {{ENOENT}, {EACCES}, {EIO}, {0}, {99999}};
  for (const auto& c : cases) {
    errno = 77;
    auto e = NV::errorFromErrno(c.number);
    EXPECT_EQ(errno, 77) << c.number;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain(), "NV::SYSTEM");
    EXPECT_EQ(e->code(), c.number);
    EXPECT_EQ(e->message().bytes(), std::string(std::strerror(c.number)).substr(0, 127));
    EXPECT_TRUE(e->userInfo().empty());
  }
}

} // namespace
