#pragma once
// NV::Error: the error object of the class-based library. Operations that can fail take an
// optional std::shared_ptr<NV::Error>* out-parameter and store a new error there; callers that
// do not care pass null. An error is immutable once made and shared by reference.
#include <any>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/u8string.h"

namespace NV {

// Errors carrying a system error number (code = errno).
inline constexpr const char* kErrorDomainSystem = "NV::SYSTEM";
// Errors of the zip writer (code = minizip's result, or -1).
inline constexpr const char* kErrorDomainZip = "NV::Zip";
// User-info key of a nested underlying error; nothing fills it yet.
inline constexpr const char* kErrorSubErrorKey = "nv.error.suberr";

class Error {
public:
  Error(const std::string& domain, int code, norvale::u8string&& message);

  const std::string& domain() const { return domain_; }
  const norvale::u8string& message() const { return message_; }
  int code() const { return code_; }
  const std::unordered_map<std::string, std::any>& userInfo() const { return userInfo_; }

private:
  std::string domain_;
  norvale::u8string message_;
  int code_;
  std::unordered_map<std::string, std::any> userInfo_;
};

// Stores a new error in *out (replacing what was there); does nothing when out is null.
void setError(std::shared_ptr<Error>* out, std::string domain, int code, norvale::u8string message);

// An "NV::SYSTEM" error for errorNumber with the system's text (at most 127 characters).
// The calling thread's errno is unchanged.
std::shared_ptr<Error> errorFromErrno(int errorNumber);

} // namespace NV
