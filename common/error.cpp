#include "common/error.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "common/posix_shims.h"

namespace NV {

Error::Error(const std::string& domain, int code, norvale::u8string&& message)
    : domain_(domain), message_(std::move(message)), code_(code) {}

void setError(std::shared_ptr<Error>* out, std::string domain, int code, norvale::u8string message) {
  if (!out) return;
  *out = std::make_shared<Error>(domain, code, std::move(message));
}

std::shared_ptr<Error> errorFromErrno(int errorNumber) {
  const int saved = errno;
  char text[128];
  if (compat_strerror_r(errorNumber, text, sizeof text) != 0) text[0] = '\0';
  // Error texts of the C library are ASCII in every locale this program sets; should one not
  // be valid UTF-8, the number alone is better than no error object.
  norvale::u8string message;
  try {
    message = norvale::u8string(text);
  } catch (const std::exception&) {
    message = norvale::u8string("error " + std::to_string(errorNumber));
  }
  auto error = std::make_shared<Error>(kErrorDomainSystem, errorNumber, std::move(message));
  errno = saved;
  return error;
}

} // namespace NV
