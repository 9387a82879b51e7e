/*
 * Splits, trims and joins paths purely as text, through templates over the string type. The
 * std::string functions forward to them; most u8string functions run them on the UTF-8 bytes and
 * wrap the result without checking it again. Code-point positions are first turned into byte
 * offsets by byteOffsetOf, and the u8string tokenize has a decoding loop of its own because its
 * delimiters may be any code point. The last component, extension and file name all build on
 * componentsT, while join and joinComponents build on append. The only shared state is a set of
 * constants created on first use.
 */
#include "common/path.h"

#include <utf8.h>

namespace NV::path {

namespace {

// The byte-string and UTF-16 forms share one implementation over their unit type. The
// u8string forms work on the UTF-8 bytes: every character these functions look for is ASCII,
// and an ASCII byte in UTF-8 is always a whole code point, so byte positions of those
// characters are exact and every cut lies on a code-point boundary.

template <class S>
S fromAscii(const char* text) {
  S s;
  for (; *text; ++text) s.push_back(static_cast<typename S::value_type>(*text));
  return s;
}

template <class S>
struct Constants {
  S posixSeparator = fromAscii<S>("/");
  S windowsSeparator = fromAscii<S>("\\");
  S device = fromAscii<S>("\\\\.\\");
  S longPath = fromAscii<S>("\\\\?\\");
  S network = fromAscii<S>("\\\\");
};

template <class S>
const Constants<S>& constants() {
  // Lives until the program ends, so separator and the prefix functions can return references into
  // it.
  static const Constants<S> c;  // thread-safe first-use initialisation
  return c;
}

template <class C>
bool isAsciiLetter(C c) {
  return (c >= C('A') && c <= C('Z')) || (c >= C('a') && c <= C('z'));
}

template <class S>
bool startsWithT(const S& text, const S& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <class S>
bool hasDriveLetterT(const S& path, size_t i) {
  using C = typename S::value_type;
  // The test i <= size comes first because the subtraction is unsigned and would wrap for a larger
  // i.
  return i <= path.size() && path.size() - i >= 2 && isAsciiLetter(path[i]) && path[i + 1] == C(':');
}

template <class S>
bool isDriveRootT(const S& path, size_t i) {
  using C = typename S::value_type;
  // Exactly three units must remain, so "C:\a" is not a root at 0, while "\\?\C:\" is one at 4.
  return i <= path.size() && path.size() - i == 3 && hasDriveLetterT(path, i) && path[i + 2] == C('\\');
}

template <class S>
bool hasDevicePrefixedDriveT(const S& path) {
  const Constants<S>& c = constants<S>();
  // Both prefixes are four units long, hence the fixed position 4.
  return (startsWithT(path, c.longPath) || startsWithT(path, c.device)) && hasDriveLetterT(path, 4);
}

// Walks the range once and emits a token when it meets the delimiter that ends it. With "/" as the
// delimiter, "a//b" gives "a", an empty token unless mode is kDropEmpty, and "b"; "/a/" gives just
// "a".
template <class S>
void tokenizeT(const typename S::value_type* begin, const typename S::value_type* end,
               const S& delimiters, std::vector<S>& out, int mode) {
  if (!begin || end <= begin) return;
  const size_t count = static_cast<size_t>(end - begin);
  const size_t none = static_cast<size_t>(-1);
  size_t previous = none;  // index of the previous delimiter
  const auto* start = begin;
  for (size_t i = 0; i < count; ++i) {
    if (delimiters.find(begin[i]) == S::npos) continue;
    if (i != 0) {
      // If the previous unit was a delimiter too, nothing lies between them and the token is
      // empty. The check i != 0 above keeps i - 1 from wrapping.
      if (previous == none || previous != i - 1) out.emplace_back(start, begin + i);
      else if (mode != kDropEmpty) out.emplace_back();
    }
    previous = i;
    start = begin + i + 1;
  }
  if (start < end) out.emplace_back(start, end);
}

template <class S>
const S& separatorT(Style style) {
  return resolve(style) == kPosix ? constants<S>().posixSeparator : constants<S>().windowsSeparator;
}

template <class S>
std::vector<S> componentsT(const S& path, Style style) {
  std::vector<S> out;
  if (path.empty()) return out;
  style = resolve(style);
  const S& sep = separatorT<S>(style);
  const Constants<S>& c = constants<S>();
  if (style == kPosix) {
    tokenizeT(path.data(), path.data() + path.size(), sep, out, kDropEmpty);
    // The tokenizer drops the leading separator, so the root is put back as an element: "/usr/lib"
    // gives "/", "usr", "lib", and "/" alone gives "/".
    if (path[0] == sep[0]) out.insert(out.begin(), sep);
    return out;
  }
  const S* prefix = nullptr;
  // The order matters: the long-path and device prefixes both begin with the two backslashes of
  // the network prefix, which would match them first.
  if (startsWithT(path, c.longPath)) prefix = &c.longPath;
  else if (startsWithT(path, c.device)) prefix = &c.device;
  else if (startsWithT(path, c.network)) prefix = &c.network;
  if (prefix) {
    tokenizeT(path.data() + prefix->size(), path.data() + path.size(), sep, out, kDropEmpty);
    // The prefix was skipped while splitting, so its backslashes made no tokens, and now rejoins
    // the first name: "\\server\share" gives "\\server" and "share". A path that is nothing but a
    // prefix gives no elements.
    if (!out.empty()) out[0].insert(0, *prefix);
  } else {
    tokenizeT(path.data(), path.data() + path.size(), sep, out, kDropEmpty);
  }
  // Splitting removed the separator that makes a drive a root, so it is added again: "C:\a" gives
  // "C:\" and "a". A bare "C:" also becomes "C:\" here.
  if (!out.empty() && (hasDriveLetterT(out[0], 0) || hasDevicePrefixedDriveT(path))) out[0] += sep;
  return out;
}

// Cuts the string at its last separator instead of rebuilding it from componentsT, so doubled
// separators further left survive: "a//b/c" becomes "a//b".
template <class S>
void removeLastComponentT(S& path, Style style) {
  if (path.empty()) return;
  style = resolve(style);
  const auto sep = separatorT<S>(style)[0];
  if (style == kPosix) {
    if (path.size() == 1 && path[0] == sep) return;
  } else {
    if (path.size() == 3 && isDriveRootT(path, 0)) return;
    if (startsWithT(path, constants<S>().longPath) && isDriveRootT(path, 4)) return;
  }
  // Without this, the cut below would remove just the trailing separator: "/a/b/" has to become
  // "/a", not "/a/b".
  if (path.back() == sep) path.pop_back();
  const size_t last = path.rfind(sep);
  if (last == S::npos) {
    path.clear();
    return;
  }
  if (style == kPosix && last == 0) {
    path.resize(1);  // "/x" gives "/", and "/" stays
    return;
  }
  path.resize(last);
  // The cut may leave a bare drive, two units for "C:" or six for "\\?\C:", and the separator
  // turns it back into a root.
  if (style != kPosix &&
      ((path.size() == 2 && hasDriveLetterT(path, 0)) || (path.size() == 6 && hasDevicePrefixedDriveT(path))))
    path += sep;
}

// Byte offset of code point `index` of a UTF-8 text; npos when the text is shorter.
size_t byteOffsetOf(const std::string& bytes, size_t index) {
  // Counts the bytes that begin a code point: in "éC:" index 1 is the "C" at byte 2.
  size_t seen = 0;
  for (size_t b = 0; b < bytes.size(); ++b) {
    if ((static_cast<unsigned char>(bytes[b]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == index) return b;
    ++seen;
  }
  // An index equal to the number of code points is the end position, not an error.
  return seen == index ? bytes.size() : std::string::npos;
}

// A u8string of bytes cut from (or built from ASCII additions to) a valid string: the bytes
// are valid and as normalized as their source, so they are kept as they are.
norvale::u8string fromValidBytes(std::string bytes, bool sourceIsAscii) {
  return norvale::u8string(norvale::u8string::valid_bytes, std::move(bytes), -1, sourceIsAscii);
}

} // namespace

// Callers compare the result with kPosix alone, so a value outside the three constants behaves as
// Windows syntax.
Style resolve(Style style) {
  return style == kNative ? kPosix : style;
}

template <>
const std::string& separator<std::string>(Style style) {
  return separatorT<std::string>(style);
}
template <>
const norvale::u8string& separator<norvale::u8string>(Style style) {
  // Static because the function returns a reference, which must outlive the call.
  static const norvale::u8string posix("/"), windows("\\");
  return resolve(style) == kPosix ? posix : windows;
}

template <>
const std::string& devicePrefix<std::string>() {
  return constants<std::string>().device;
}
template <>
const norvale::u8string& devicePrefix<norvale::u8string>() {
  static const norvale::u8string s(constants<std::string>().device);
  return s;
}

template <>
const std::string& longPrefix<std::string>() {
  return constants<std::string>().longPath;
}
template <>
const norvale::u8string& longPrefix<norvale::u8string>() {
  static const norvale::u8string s(constants<std::string>().longPath);
  return s;
}

template <>
const std::string& networkPrefix<std::string>() {
  return constants<std::string>().network;
}
template <>
const norvale::u8string& networkPrefix<norvale::u8string>() {
  static const norvale::u8string s(constants<std::string>().network);
  return s;
}

bool hasDriveLetter(const std::string& path, size_t i) {
  return hasDriveLetterT(path, i);
}
bool hasDriveLetter(const norvale::u8string& path, size_t i) {
  const size_t b = byteOffsetOf(path.bytes(), i);
  return b != std::string::npos && hasDriveLetterT(path.bytes(), b);
}

bool isDriveRoot(const std::string& path, size_t i) {
  return isDriveRootT(path, i);
}
bool isDriveRoot(const norvale::u8string& path, size_t i) {
  const size_t b = byteOffsetOf(path.bytes(), i);
  // Three bytes remaining means three code points here, since the test accepts only ASCII in each
  // of them.
  return b != std::string::npos && isDriveRootT(path.bytes(), b);
}

bool hasDevicePrefixedDrive(const std::string& path) {
  return hasDevicePrefixedDriveT(path);
}
bool hasDevicePrefixedDrive(const norvale::u8string& path) {
  // The prefix is ASCII, so position 4 is the same in bytes and in code points.
  return hasDevicePrefixedDriveT(path.bytes());
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return startsWithT(text, prefix);
}

void tokenize(const char* begin, const char* end, const std::string& delimiters,
              std::vector<std::string>& out, int mode) {
  tokenizeT(begin, end, delimiters, out, mode);
}

void tokenize(norvale::u8string::const_iterator begin, norvale::u8string::const_iterator end,
              const norvale::u8string& delimiters, std::vector<norvale::u8string>& out, int mode) {
  if (end <= begin) return;
  // The range comes from a valid string and starts on a code-point boundary, so the unchecked
  // decoder cannot run past it; a range that ends inside a code point is cut before it.
  size_t index = 0;
  // Here index and previous count code points, while start and it are byte positions. The flag
  // stands for "no delimiter yet", which tokenizeT marks with a special index.
  bool havePrevious = false;
  size_t previous = 0;
  auto start = begin;
  auto it = begin;
  while (it < end) {
    auto next = it;
    const size_t remaining = static_cast<size_t>(end - it);
    const auto lead = static_cast<unsigned char>(*it);
    // The lead byte tells the length of the code point, so the loop can stop before decoding one
    // that crosses the end of the range.
    const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (width > remaining) break;
    const char32_t cp = utf8::unchecked::next(next);
    if (delimiters.find(cp, 0, norvale::u8string::kCaseSensitive) != norvale::u8string::npos) {
      if (index != 0) {
        if (!havePrevious || previous != index - 1)
          out.push_back(fromValidBytes(std::string(start, it), false));
        else if (mode != kDropEmpty)
          out.emplace_back();
      }
      havePrevious = true;
      previous = index;
      // Continues after the whole delimiter, which may be several bytes long.
      start = next;
    }
    it = next;
    ++index;
  }
  // Ends at it rather than end, so the bytes of a cut code point stay out of the last token.
  if (start < it) out.push_back(fromValidBytes(std::string(start, it), false));
}

std::vector<std::string> components(const std::string& path, Style style) {
  return componentsT(path, style);
}

std::vector<norvale::u8string> components(const norvale::u8string& path, Style style) {
  std::vector<norvale::u8string> out;
  // The pieces of an ASCII path stay ASCII, because componentsT adds nothing but separators and
  // prefixes.
  for (std::string& c : componentsT(path.bytes(), style)) out.push_back(fromValidBytes(std::move(c), path.is_ascii()));
  return out;
}

std::string lastComponent(const std::string& path, Style style) {
  std::vector<std::string> list = componentsT(path, style);
  return list.empty() ? std::string() : std::move(list.back());
}

norvale::u8string lastComponent(const norvale::u8string& path, Style style) {
  std::vector<std::string> list = componentsT(path.bytes(), style);
  return list.empty() ? norvale::u8string() : fromValidBytes(std::move(list.back()), path.is_ascii());
}

std::string extension(const std::string& path, Style style) {
  // Searching only the last component keeps dots in folder names out: "/a.b/c" has no extension,
  // and "x.tar.gz" gives "gz".
  const std::string last = lastComponent(path, style);
  const size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

std::string filename(const std::string& path, bool keepExtension, Style style) {
  std::string last = lastComponent(path, style);
  if (!keepExtension) {
    const size_t dot = last.rfind('.');
    // A dot at the very end has no extension after it and stays: "name." is unchanged, while
    // "x.tar.gz" becomes "x.tar".
    if (dot != std::string::npos && dot + 1 < last.size()) last.resize(dot);
  }
  return last;
}

void removeLastComponent(std::string& path, Style style) {
  removeLastComponentT(path, style);
}

void removeLastComponent(norvale::u8string& path, Style style) {
  std::string bytes = path.bytes();
  removeLastComponentT(bytes, style);
  // The work is done on a copy, and the path is replaced only if the text changed, so a root keeps
  // its existing object.
  if (bytes != path.bytes()) path = fromValidBytes(std::move(bytes), path.is_ascii());
}

void append(norvale::u8string& path, const norvale::u8string& component, Style style) {
  if (component.empty()) return;
  const norvale::u8string& sep = separator<norvale::u8string>(style);
  const char s = sep.bytes()[0];
  // An empty path gets no separator, otherwise a relative component would become absolute. The
  // early return above guarantees that component has a first byte.
  if (!path.empty() && path.bytes().back() != s && component.bytes().front() != s) path.append(sep);
  path.append(component);
}

norvale::u8string join(const norvale::u8string& first, const norvale::u8string& second) {
  norvale::u8string result;
  // Starting from an empty result, this copies first unchanged, so an empty first simply gives
  // second.
  append(result, first, kNative);
  append(result, second, kNative);
  return result;
}

norvale::u8string joinComponents(const std::vector<norvale::u8string>& list, Style style) {
  norvale::u8string result;
  // A root element already ends in the separator and gets no other: "/", "usr", "lib" give
  // "/usr/lib", and in Windows syntax "C:\" and "a" give "C:\a".
  for (const norvale::u8string& element : list) append(result, element, style);
  return result;
}

} // namespace NV::path

norvale::u8string path_filename(const norvale::u8string& path, NV::path::Style style) {
  return NV::path::lastComponent(path, style);
}
