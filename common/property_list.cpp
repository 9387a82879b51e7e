#include "common/property_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

namespace NV {

namespace {

// Every reading failure is thrown as this and caught once, at the top of the parse: the
// caller only ever sees an invalid list.
struct ParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw ParseFailure(message); }

// Value of a base64 character, -1 for a character to skip, -2 for one outside the alphabet.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
    return -1;
  return -2;
}

// Padding and white space may stand anywhere (property lists wrap their data lines freely);
// only the count of alphabet characters decides how the last group ends.
std::shared_ptr<Buffer> decodeBase64(const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) fail("PropertyList: Invalid base 64 data");
  auto out = std::make_shared<Buffer>();
  out->resize((length + 3) / 4 * 3);
  uint8_t* bytes = out->data();
  size_t produced = 0;
  uint32_t group = 0;
  int inGroup = 0;
  for (size_t i = 0; i < length; ++i) {
    const int v = base64Value(static_cast<unsigned char>(text[i]));
    if (v == -1) continue;
    if (v == -2) fail("PropertyList: Invalid base 64 data");
    group = group << 6 | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      bytes[produced++] = static_cast<uint8_t>(group >> 16);
      bytes[produced++] = static_cast<uint8_t>(group >> 8);
      bytes[produced++] = static_cast<uint8_t>(group);
      group = 0;
      inGroup = 0;
    }
  }
  if (inGroup == 1) fail("PropertyList: Invalid base 64 data");
  if (inGroup == 2) {
    bytes[produced++] = static_cast<uint8_t>(group >> 4);
  } else if (inGroup == 3) {
    bytes[produced++] = static_cast<uint8_t>(group >> 10);
    bytes[produced++] = static_cast<uint8_t>(group >> 2);
  }
  out->resize(produced);
  return out;
}

// The number conversions of the C++ library, but with the "C" locale's decimal point: the
// application sets the user's locale at start-up, and a property list always writes '.'.
double toDouble(const char* text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) fail("PropertyList: no C locale");
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(text, &end, cLocale);
  if (end == text) fail("invalid stod argument");
  if (errno == ERANGE) fail("stod argument out of range");
  return value;
}

int64_t toInteger(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text) fail("invalid stoll argument");
  if (errno == ERANGE) fail("stoll argument out of range");
  return value;
}

} // namespace

// Builds values from the elements of a parsed document; throws on the first malformed one.
class PropertyListReader {
public:
  static PropertyList read(const tinyxml2::XMLElement* element, int depth) {
    const char* name = element->Name();
    if (std::strcmp(name, "dict") == 0) return readDictionary(element, depth);
    if (std::strcmp(name, "array") == 0) return readArray(element, depth);
    if (std::strcmp(name, "data") == 0) {
      const char* text = element->GetText();
      return PropertyList(text ? decodeBase64(text) : std::make_shared<Buffer>());
    }
    if (std::strcmp(name, "date") == 0) {
      // Dates are kept as written; an empty element keeps an empty text.
      const char* text = element->GetText();
      return PropertyList(std::make_shared<std::string>(text ? text : ""));
    }
    if (std::strcmp(name, "string") == 0) {
      const char* text = element->GetText();
      return PropertyList(std::make_shared<norvale::u8string>(std::string(text ? text : "")));
    }
    if (std::strcmp(name, "true") == 0 || std::strcmp(name, "false") == 0) {
      if (element->FirstChild() != nullptr) fail("PropertyList: bool element must be empty");
      return PropertyList(name[0] == 't');
    }
    if (std::strcmp(name, "integer") == 0) {
      const char* text = element->GetText();
      if (!text) fail("PropertyList: empty integer element not allowed");
      return PropertyList(toInteger(text));
    }
    if (std::strcmp(name, "real") == 0) {
      const char* text = element->GetText();
      if (!text) fail("PropertyList: empty real element not allowed");
      return PropertyList(toDouble(text));
    }
    fail(std::string("PropertyList: Unknown node: ") + name);
  }

private:
  static void enter(int depth) {
    if (depth >= PropertyList::kMaxDepth) fail("PropertyList: nesting too deep");
  }

  static PropertyList readDictionary(const tinyxml2::XMLElement* element, int depth) {
    enter(depth);
    auto dictionary = std::make_shared<PropertyList::Dictionary>();
    const tinyxml2::XMLElement* key = element->FirstChildElement();
    while (key) {
      if (std::strcmp(key->Name(), "key") != 0)
        fail(std::string("Invalid dictionary object element: ") + key->Name());
      const char* keyText = key->GetText();
      const std::string keyBytes(keyText ? keyText : "");
      const tinyxml2::XMLElement* value = key->NextSiblingElement();
      if (!value) fail("No object element for key: " + keyBytes);
      dictionary->insert_or_assign(norvale::u8string(keyBytes), read(value, depth + 1));
      key = value->NextSiblingElement();
    }
    return PropertyList(dictionary);
  }

  static PropertyList readArray(const tinyxml2::XMLElement* element, int depth) {
    enter(depth);
    auto array = std::make_shared<PropertyList::Array>();
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement())
      array->push_back(read(child, depth + 1));
    return PropertyList(array);
  }
};

PropertyList PropertyList::parse(const Buffer& xml) { return parse(xml.data(), xml.size()); }

PropertyList PropertyList::parse(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return PropertyList();  // "PropertyList invalid data"
  try {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(static_cast<const char*>(bytes), length) != tinyxml2::XML_SUCCESS)
      fail("PropertyList: Invalid XML");
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (!root) fail("PropertyList: No root element");
    const tinyxml2::XMLElement* value = root;
    if (std::strcmp(root->Name(), "plist") == 0) {
      value = root->FirstChildElement();
      if (!value) fail("PropertyList: No root element");
    }
    return PropertyListReader::read(value, 0);
  } catch (...) {
    // Malformed text, invalid UTF-8 in a string or key, a failed conversion or exhausted
    // memory: the caller gets an invalid list and nothing else.
    return PropertyList();
  }
}

bool PropertyList::isDictionary() const {
  return value_.type() == typeid(std::shared_ptr<Dictionary>);
}
bool PropertyList::isArray() const { return value_.type() == typeid(std::shared_ptr<Array>); }
bool PropertyList::isData() const { return value_.type() == typeid(std::shared_ptr<Buffer>); }
bool PropertyList::isDate() const {
  return value_.type() == typeid(std::shared_ptr<std::string>);
}
bool PropertyList::isString() const {
  return value_.type() == typeid(std::shared_ptr<norvale::u8string>);
}
bool PropertyList::isBool() const { return value_.type() == typeid(bool); }
bool PropertyList::isInteger() const { return value_.type() == typeid(int64_t); }
bool PropertyList::isReal() const { return value_.type() == typeid(double); }

PropertyList PropertyList::valueForKey(const std::string& key) const {
  if (!isDictionary()) return PropertyList();
  try {
    const auto& members = *boost::any_cast<const std::shared_ptr<Dictionary>&>(value_);
    const auto found = members.find(norvale::u8string(key));
    return found == members.end() ? PropertyList() : found->second;
  } catch (const std::exception&) {
    return PropertyList();  // a key that is not valid UTF-8 names no member
  }
}

std::shared_ptr<PropertyList::Dictionary> PropertyList::dictionary() const {
  return boost::any_cast<std::shared_ptr<Dictionary>>(value_);
}
std::shared_ptr<PropertyList::Array> PropertyList::array() const {
  return boost::any_cast<std::shared_ptr<Array>>(value_);
}
std::shared_ptr<Buffer> PropertyList::data() const {
  return boost::any_cast<std::shared_ptr<Buffer>>(value_);
}
std::shared_ptr<std::string> PropertyList::date() const {
  return boost::any_cast<std::shared_ptr<std::string>>(value_);
}
std::shared_ptr<norvale::u8string> PropertyList::string() const {
  return boost::any_cast<std::shared_ptr<norvale::u8string>>(value_);
}
bool PropertyList::boolean() const { return boost::any_cast<bool>(value_); }
int64_t PropertyList::integer() const { return boost::any_cast<int64_t>(value_); }
double PropertyList::real() const { return boost::any_cast<double>(value_); }

} // namespace NV
