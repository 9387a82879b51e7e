#pragma once
// NV::path: splitting, joining and trimming file-system paths as text, without touching the
// disk. Two syntaxes are understood, chosen per call by a Style: POSIX ("/" separators, "/" as
// root) and Windows ("\" separators, drive letters such as C:\, the device prefix "\\.\", the
// long-path prefix "\\?\" and the two backslashes before a network server). Windows syntax is
// still needed here for paths stored in scans and images made on that platform; the native
// syntax of this build is POSIX.
//
// The same operations exist for three kinds of string: byte strings (positions in bytes),
// norvale::u8string (positions in code points) and UTF-16 strings (positions in 16-bit
// units). "." and ".." are ordinary names: nothing here resolves them. No function fails:
// odd input gives an empty list, an empty string or an unchanged path.
#include <cstddef>
#include <string>
#include <vector>

#include "common/u8string.h"

namespace NV::path {

// 0 native (POSIX in this build), 1 POSIX, 2 Windows. Taken by value: resolving native never
// changes the caller's variable.
using Style = int;
inline constexpr Style kNative = 0;
inline constexpr Style kPosix = 1;
inline constexpr Style kWindows = 2;

// Native resolved to the concrete syntax; any other value is returned as given.
Style resolve(Style style);

// Shared constants, created once on first use (safe under concurrent first use), one set per
// string kind: S is std::string or norvale::u8string.
template <class S = std::string>
const S& separator(Style style);              // "/" for POSIX, "\" for Windows
template <class S = std::string>
const S& devicePrefix();                      // "\\.\"  (two backslashes, a dot, a backslash)
template <class S = std::string>
const S& longPrefix();                        // "\\?\"  (two backslashes, "?", a backslash)
template <class S = std::string>
const S& networkPrefix();                     // two backslashes

template <> const std::string& separator<std::string>(Style style);
template <> const norvale::u8string& separator<norvale::u8string>(Style style);
template <> const std::string& devicePrefix<std::string>();
template <> const norvale::u8string& devicePrefix<norvale::u8string>();
template <> const std::string& longPrefix<std::string>();
template <> const norvale::u8string& longPrefix<norvale::u8string>();
template <> const std::string& networkPrefix<std::string>();
template <> const norvale::u8string& networkPrefix<norvale::u8string>();

// True when at least two characters start at i, character i is an ASCII letter and
// character i + 1 is ":".
bool hasDriveLetter(const std::string& path, size_t i);
bool hasDriveLetter(const norvale::u8string& path, size_t i);

// True when exactly three characters remain from i: a drive letter, ":" and "\".
bool isDriveRoot(const std::string& path, size_t i);
bool isDriveRoot(const norvale::u8string& path, size_t i);

// True when the path starts with "\\?\" or "\\.\" and has a drive letter at position 4.
bool hasDevicePrefixedDrive(const std::string& path);
bool hasDevicePrefixedDrive(const norvale::u8string& path);

bool startsWith(const std::string& text, const std::string& prefix);

// Splits [begin, end) at every character that occurs in delimiters and appends the tokens to
// out. A leading delimiter never yields a token, nor does a trailing one; two delimiters in a
// row yield an empty token unless mode is kDropEmpty. An empty delimiter set never splits.
inline constexpr int kKeepEmpty = 0;
inline constexpr int kDropEmpty = 1;
void tokenize(const char* begin, const char* end, const std::string& delimiters,
              std::vector<std::string>& out, int mode);
// The range is given by iterators of the string's bytes that lie on code-point boundaries
// (text.begin(), text.end() for the whole text); the characters are code points.
void tokenize(norvale::u8string::const_iterator begin, norvale::u8string::const_iterator end,
              const norvale::u8string& delimiters, std::vector<norvale::u8string>& out, int mode);

// The component list: in POSIX syntax a leading "/" element for an absolute path, then the
// names; in Windows syntax a root element first when there is one (C:\, \\?\C:\, \\.\C:\,
// \\server, \\.\PhysicalDrive0). Empty separators are dropped. An empty path gives no elements.
std::vector<std::string> components(const std::string& path, Style style);
std::vector<norvale::u8string> components(const norvale::u8string& path, Style style);

// The last element of components, or an empty string when there is none.
std::string lastComponent(const std::string& path, Style style);
norvale::u8string lastComponent(const norvale::u8string& path, Style style);

// The characters after the last "." of the last component; empty when it has no ".".
std::string extension(const std::string& path, Style style);
// The last component, without its extension and the "." before it when keepExtension is
// false and the extension is not empty (so ".profile" gives an empty name).
std::string filename(const std::string& path, bool keepExtension, Style style);

// In place: the path of the parent folder. Roots stay (X:\, \\?\X:\, "/"); one trailing
// separator is ignored; a single name becomes empty; a Windows drive left bare gets its
// separator back (C:\a gives C:\).
void removeLastComponent(std::string& path, Style style);
void removeLastComponent(norvale::u8string& path, Style style);

// In place: appends component with one separator between. An empty component changes
// nothing; a separator already at the end of path or the start of component is not doubled
// by this call, and both are kept when both are there.
void append(norvale::u8string& path, const norvale::u8string& component, Style style);
// A new path of first and second (either may be empty) joined as by append in the native
// syntax.
norvale::u8string join(const norvale::u8string& first, const norvale::u8string& second);
// A new path of every non-empty element joined as by append with the style's separator; the
// root element "/" of a POSIX list ends with the separator, so this rebuilds the path.
norvale::u8string joinComponents(const std::vector<norvale::u8string>& list, Style style);

} // namespace NV::path

// The last component of a u8string path (NV::path::lastComponent).
norvale::u8string path_filename(const norvale::u8string& path,
                                NV::path::Style style = NV::path::kNative);
