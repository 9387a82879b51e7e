#include "backend/filesystems/ntfs/frtree/interface_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

class MockCallback : public InterfaceCallback {
public:
  MOCK_METHOD(void, checkInterrupted, (), (override));
  MOCK_METHOD(void, showStatus, (int64_t, const std::string&), (override));
  MOCK_METHOD(void, showProgress, (int64_t, int64_t), (override));
};

TEST(InterfaceCallbackTest, WithoutCallbackEveryForwardIsANoOp) {
  UsesInterfaceCallback user;
  EXPECT_FALSE(user.hasInterfaceCallback());
  EXPECT_EQ(user.getInterfaceCallback(), nullptr);
  EXPECT_NO_THROW(user.checkInterrupted());
  EXPECT_NO_THROW(user.showStatus(2, "Building Tree"));
  EXPECT_NO_THROW(user.showProgress(3, 42));
}

TEST(InterfaceCallbackTest, BaseCallbackDoesNothing) {
  InterfaceCallback callback;
  UsesInterfaceCallback user;
  user.setInterfaceCallback(&callback);
  EXPECT_NO_THROW(user.checkInterrupted());
  EXPECT_NO_THROW(user.showStatus(0, "dir"));
  EXPECT_NO_THROW(user.showProgress(7, -1));
}

TEST(InterfaceCallbackTest, ForwardsToTheCallbackAndLetsCancellationThrough) {
  testing::StrictMock<MockCallback> callback;
  UsesInterfaceCallback user;
  user.setInterfaceCallback(&callback);
  EXPECT_TRUE(user.hasInterfaceCallback());
  EXPECT_EQ(user.getInterfaceCallback(), &callback);

  EXPECT_CALL(callback, showStatus(2, "Building Tree"));
  EXPECT_CALL(callback, showProgress(5, 1234));
  EXPECT_CALL(callback, checkInterrupted()).WillOnce(testing::Throw(InterruptedException()));
  user.showStatus(2, "Building Tree");
  user.showProgress(5, 1234);
  EXPECT_THROW(user.checkInterrupted(), InterruptedException);

  // Copies share the (unowned) callback; clearing it stops the forwarding.
  UsesInterfaceCallback copy = user;
  EXPECT_EQ(copy.getInterfaceCallback(), &callback);
  copy.setInterfaceCallback(nullptr);
  EXPECT_NO_THROW(copy.checkInterrupted());
}

} // namespace
