// Parses arbitrary bytes as a property list. The parse must never throw or crash; a valid
// result is walked whole, and every value must answer exactly one type test and its accessor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/property_list.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void walk(const NV::PropertyList& value, int depth) {
  check(depth <= NV::PropertyList::kMaxDepth);
  const int types = value.isDictionary() + value.isArray() + value.isData() + value.isDate() +
                    value.isString() + value.isBool() + value.isInteger() + value.isReal();
  check(types == 1);
  if (value.isDictionary()) {
    for (const auto& [key, member] : *value.dictionary()) {
      walk(member, depth + 1);
      check(value.valueForKey(key.bytes()).isValid());
    }
  } else if (value.isArray()) {
    for (const auto& item : *value.array()) walk(item, depth + 1);
    check(!value.valueForKey("Data").isValid());
  } else if (value.isData()) {
    const auto data = value.data();
    check(data != nullptr);
    for (size_t i = 0; i < data->size(); ++i) (void)data->data()[i];
  } else if (value.isString()) {
    check(value.string() != nullptr);
  } else if (value.isDate()) {
    check(value.date() != nullptr);
  } else if (value.isBool()) {
    (void)value.boolean();
  } else if (value.isInteger()) {
    (void)value.integer();
  } else {
    (void)value.real();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NV::PropertyList list = NV::PropertyList::parse(data, size);
  if (list.isValid()) walk(list, 0);
  return 0;
}
