#include "backend/filesystems/ntfs/frtree/interface_callback.h"

const char* InterruptedException::what() const noexcept { return "interrupted"; }

InterfaceCallback::~InterfaceCallback() = default;
void InterfaceCallback::checkInterrupted() {}
void InterfaceCallback::showStatus(int64_t, const std::string&) {}
void InterfaceCallback::showProgress(int64_t, int64_t) {}

FrTreeInterface::~FrTreeInterface() = default;

UsesInterfaceCallback::~UsesInterfaceCallback() = default;

void UsesInterfaceCallback::setInterfaceCallback(InterfaceCallback* callback) {
  callback_ = callback;
}

InterfaceCallback* UsesInterfaceCallback::getInterfaceCallback() const { return callback_; }

bool UsesInterfaceCallback::hasInterfaceCallback() const { return callback_ != nullptr; }

void UsesInterfaceCallback::checkInterrupted() {
  if (callback_) callback_->checkInterrupted();
}

void UsesInterfaceCallback::showStatus(int64_t kind, const std::string& text) {
  if (callback_) callback_->showStatus(kind, text);
}

void UsesInterfaceCallback::showProgress(int64_t code, int64_t value) {
  if (callback_) callback_->showProgress(code, value);
}
