// Runs fuzzed templates over fuzzed data. The input is a script, a NUL byte and the data; the
// script is loaded and, when it loads, applied at every one of a few starting offsets. Any
// outcome but a crash, a leak or a hang is fine: errors are the template's to report.
// The interpreter's budget and time limit end endless loops. Most seeds are hostile scripts
// that run until one of them stops them, and the product's limits (20 million instructions,
// two seconds) would make each of their mutants cost seconds: the harness gives every
// template a budget and a time limit a hundredfold smaller, which the same checks enforce.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/binary_template.h"
#include "common/buffer.h"
#include "common/byte_stream.h"

namespace {

const NV::BinaryTemplate::RunLimits kHarnessLimits{200'000, std::chrono::milliseconds(20)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t scriptSize = end ? size_t(end - data) : size;
  const std::string script(reinterpret_cast<const char*>(data), scriptSize);
  NV::Buffer bytes(end ? end + 1 : nullptr, end ? size - scriptSize - 1 : 0);
  std::unique_ptr<NV::BinaryTemplate> t;
  try {
    t = std::make_unique<NV::BinaryTemplate>(script, kHarnessLimits);
  } catch (const std::string&) {
    return 0;
  }
  auto stream = std::make_shared<NV::ByteStreamBuffer>(&bytes, NV::ByteStream::kModeRead);
  for (uint64_t start : {uint64_t(0), uint64_t(1), uint64_t(bytes.size()), ~uint64_t(0) - 3}) {
    std::string error;
    auto root = t->apply(stream, &error, start);
    if (!root) __builtin_trap();  // an apply always returns its root
  }
  return 0;
}
