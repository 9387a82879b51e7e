#pragma once
// Progress, status and cancellation of the tree rebuilder. Every long-running object of
// the rebuilder (drives, tree maps, the sector scanner, the file-system search) derives
// from UsesInterfaceCallback and forwards to an InterfaceCallback that its caller (the
// NTFS front end) supplies. Without a callback every forward is a no-op, so the rebuilder
// works without any front end.
//
// Cancellation travels only as InterruptedException thrown from checkInterrupted. No code
// of the rebuilder catches it: it unwinds up to the front end, releasing what the unwound
// objects own.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Thrown by a callback's checkInterrupted when the user has asked to cancel.
class InterruptedException : public std::exception {
public:
  const char* what() const noexcept override;
};

// Implemented by the front end. The base operations do nothing.
class InterfaceCallback {
public:
  InterfaceCallback() = default;
  virtual ~InterfaceCallback();
  InterfaceCallback(const InterfaceCallback&) = delete;
  InterfaceCallback& operator=(const InterfaceCallback&) = delete;

  // Returns normally, or throws InterruptedException when the user has asked to cancel.
  virtual void checkInterrupted();
  // Names what is being done: kind 2 for the step now running ("Building Tree"), kind 0
  // for the path of the directory being read.
  virtual void showStatus(int64_t kind, const std::string& text);
  // Reports a counter; the codes belong to the operation that reports.
  virtual void showProgress(int64_t code, int64_t value);
};

// Implemented by the caller of the tree-map construction.
class FrTreeInterface {
public:
  FrTreeInterface() = default;
  virtual ~FrTreeInterface();
  FrTreeInterface(const FrTreeInterface&) = delete;
  FrTreeInterface& operator=(const FrTreeInterface&) = delete;

  // Shows a message to the user.
  virtual int showMessage(int32_t kind, const std::string& text) = 0;
  // A new callback for a long step; the caller owns it.
  virtual std::unique_ptr<InterfaceCallback> createInterfaceCallback(const std::string& title) = 0;
};

// Base of the rebuilder's long-running objects. The callback is not owned and may be null.
class UsesInterfaceCallback {
public:
  UsesInterfaceCallback() = default;
  virtual ~UsesInterfaceCallback();
  UsesInterfaceCallback(const UsesInterfaceCallback&) = default;
  UsesInterfaceCallback& operator=(const UsesInterfaceCallback&) = default;

  virtual void setInterfaceCallback(InterfaceCallback* callback);
  virtual InterfaceCallback* getInterfaceCallback() const;
  virtual bool hasInterfaceCallback() const;
  // Forward to the callback when one is set; checkInterrupted may throw
  // InterruptedException.
  virtual void checkInterrupted();
  virtual void showStatus(int64_t kind, const std::string& text);
  virtual void showProgress(int64_t code, int64_t value);

private:
  InterfaceCallback* callback_ = nullptr;
};
