#pragma once
// NV::PropertyList: a read-only tree of typed values parsed from an XML property list (the
// plist format). Disk images keep their resource lists in it ("resource-fork", "blkx" and the
// base64 "Data" of each block table). There is no writer.
//
// A list holds one value, or nothing when it is not valid. What each plist element becomes:
//
//   dict     shared_ptr<Dictionary>   (u8string key -> PropertyList; a repeated key keeps
//                                      the later value)
//   array    shared_ptr<Array>
//   data     shared_ptr<NV::Buffer>   (the decoded base64 bytes)
//   date     shared_ptr<std::string>  (the text as written; not parsed)
//   string   shared_ptr<u8string>     (empty for an empty element)
//   true, false  bool
//   integer  int64_t
//   real     double
//
// Copies share the containers, texts and data: values are built once by the parse and then
// only read, so sharing is safe from any number of threads.
//
// Parsing is for outside input: it never throws, and anything malformed anywhere in the
// document (unknown element, bad base64, a key without a value, a number that does not
// convert, nesting deeper than kMaxDepth) gives an invalid list, never a partial one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/any.hpp>

#include "common/buffer.h"
#include "common/u8string.h"

namespace NV {

class PropertyList {
public:
  using Dictionary = std::unordered_map<norvale::u8string, PropertyList>;
  using Array = std::vector<PropertyList>;

  // Containers nested deeper than this make the parse fail: the reader recurses once per
  // level, and no list the system reads comes close.
  static constexpr int kMaxDepth = 64;

  // An invalid (empty) list.
  PropertyList() = default;

  // Parses the buffer's used bytes; an invalid list on any failure.
  static PropertyList parse(const Buffer& xml);
  // Parses length bytes; a null pointer or a length of 0 gives an invalid list.
  static PropertyList parse(const void* bytes, size_t length);

  // True when a value is held.
  bool isValid() const { return !value_.empty(); }
  bool isDictionary() const;
  bool isArray() const;
  bool isData() const;
  bool isDate() const;
  bool isString() const;
  bool isBool() const;
  bool isInteger() const;
  bool isReal() const;

  // The dictionary member under key (compared as u8string, so both sides are normalized
  // alike); an invalid list when this is not a dictionary or has no such key.
  PropertyList valueForKey(const std::string& key) const;

  // The held value. Each throws boost::bad_any_cast when the value has another type; test
  // with the type tests first.
  std::shared_ptr<Dictionary> dictionary() const;
  std::shared_ptr<Array> array() const;
  std::shared_ptr<Buffer> data() const;
  std::shared_ptr<std::string> date() const;
  std::shared_ptr<norvale::u8string> string() const;
  bool boolean() const;
  int64_t integer() const;
  double real() const;

private:
  explicit PropertyList(boost::any value) : value_(std::move(value)) {}
  friend class PropertyListReader;

  boost::any value_;
};

} // namespace NV
