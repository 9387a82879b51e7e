#include "common/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using norvale::u8string;
namespace P = NV::path;

namespace {

// Every case runs over both string kinds: bytes and u8string (code points).

std::vector<std::string> bytesOf(const std::vector<u8string>& list) {
  std::vector<std::string> out;
  for (const u8string& s : list) out.push_back(s.bytes());
  return out;
}

using List = std::vector<std::string>;

struct ComponentsCase {
  std::string path;
  P::Style style;
  List expected;
};

const ComponentsCase kComponents[] = {
    {"/usr//bin/", P::kPosix, {"/", "usr", "bin"}},
    {"usr", P::kPosix, {"usr"}},
    {"", P::kPosix, {}},
    {"", P::kWindows, {}},
    {"/", P::kPosix, {"/"}},
    {"///", P::kPosix, {"/"}},
    {"a\\b/c", P::kPosix, {"a\\b", "c"}},  // "\" is an ordinary character in POSIX
    {"./a/../b", P::kPosix, {".", "a", "..", "b"}},
    {"/home/zoë/Fotos/été.jpg", P::kPosix, {"/", "home", "zoë", "Fotos", "été.jpg"}},
    {"C:/temp/x", P::kWindows, {"C:/temp/x\\"}},  // "/" does not split Windows paths
    {"\\\\?\\", P::kWindows, {}},
    {"C:\\a\\b", P::kWindows, {"C:\\", "a", "b"}},
    {"C:", P::kWindows, {"C:\\"}},
    {"\\\\?\\C:\\x", P::kWindows, {"\\\\?\\C:\\", "x"}},
    {"\\\\.\\C:\\x", P::kWindows, {"\\\\.\\C:\\", "x"}},
    {"\\\\server\\share\\f", P::kWindows, {"\\\\server", "share", "f"}},
    {"\\\\.\\PhysicalDrive0", P::kWindows, {"\\\\.\\PhysicalDrive0"}},
    {"dir\\\\sub\\", P::kWindows, {"dir", "sub"}},
    // The native syntax of this build is POSIX.
    {"/a/b", P::kNative, {"/", "a", "b"}},
    {"C:\\a", P::kNative, {"C:\\a"}},
};

TEST(PathComponents, AllStringKinds) {
  for (const ComponentsCase& c : kComponents) {
    SCOPED_TRACE(c.path + " style " + std::to_string(c.style));
    EXPECT_EQ(P::components(c.path, c.style), c.expected);
    EXPECT_EQ(bytesOf(P::components(u8string(c.path), c.style)), c.expected);
  }
}

TEST(PathComponents, StyleArgumentIsTakenByValue) {
  P::Style style = P::kNative;
  P::components(std::string("/a"), style);
  EXPECT_EQ(style, P::kNative);
}

TEST(PathComponents, JoiningTheListRebuildsThePath) {
  const struct {
    const char* path;
    P::Style style;
  } cases[] = {
      {"/", P::kPosix},
      {"/usr/local/bin", P::kPosix},
      {"relative/dir/file.txt", P::kPosix},
      {"/home/zoë/été/😀.png", P::kPosix},
      {"C:\\a\\b", P::kWindows},
      {"\\\\server\\share\\f", P::kWindows},
      {"\\\\?\\C:\\x\\y", P::kWindows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const u8string path(c.path);
    const u8string rebuilt = P::joinComponents(P::components(path, c.style), c.style);
    EXPECT_EQ(rebuilt.bytes(), path.bytes());
  }
}

TEST(PathComponents, PiecesOfNonAsciiPathsKeepTheirBytesAndLengths) {
  // U+212B ANGSTROM SIGN is kept as given in UTF-8 (no combining marks); splitting must not
  // normalize it to U+00C5.
  const u8string path("/x/\xE2\x84\xAB\xC3\xA9/y");
  const std::vector<u8string> parts = P::components(path, P::kPosix);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].bytes(), "\xE2\x84\xAB\xC3\xA9");
  EXPECT_EQ(parts[2].length(), 2u);
  EXPECT_FALSE(parts[2].is_ascii());
  EXPECT_TRUE(parts[3].is_ascii());
}

struct ParentCase {
  std::string path;
  P::Style style;
  std::string expected;
};

const ParentCase kParents[] = {
    {"C:\\a\\b", P::kWindows, "C:\\a"},
    {"C:\\a", P::kWindows, "C:\\"},
    {"C:\\", P::kWindows, "C:\\"},
    {"C:\\a\\", P::kWindows, "C:\\"},
    {"\\\\?\\C:\\a", P::kWindows, "\\\\?\\C:\\"},
    {"\\\\?\\C:\\a\\b", P::kWindows, "\\\\?\\C:\\a"},
    {"\\\\?\\C:\\", P::kWindows, "\\\\?\\C:\\"},
    {"\\\\.\\C:\\a", P::kWindows, "\\\\.\\C:\\"},
    {"a/b", P::kWindows, ""},  // no Windows separator: a single name
    {"/usr/bin/", P::kPosix, "/usr"},
    {"/usr", P::kPosix, "/"},
    {"/", P::kPosix, "/"},
    {"//", P::kPosix, "/"},
    {"name", P::kPosix, ""},
    {"name/", P::kPosix, ""},
    {"", P::kPosix, ""},
    {"a/b", P::kPosix, "a"},
    {"dir\\file", P::kPosix, ""},
    {"/home/zoë/été", P::kPosix, "/home/zoë"},
    {"/a/b", P::kNative, "/a"},
};

TEST(PathRemoveLastComponent, BytesAndU8string) {
  for (const ParentCase& c : kParents) {
    SCOPED_TRACE(c.path);
    std::string bytes = c.path;
    P::removeLastComponent(bytes, c.style);
    EXPECT_EQ(bytes, c.expected);
    u8string text(c.path);
    P::removeLastComponent(text, c.style);
    EXPECT_EQ(text.bytes(), c.expected);
    EXPECT_EQ(text.length(), u8string(c.expected).length());
  }
}

TEST(PathRemoveLastComponent, RepeatedUseEndsAtTheRoot) {
  u8string path("/a/é/c/");
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    P::removeLastComponent(path, P::kPosix);
    seen.push_back(path.bytes());
  }
  EXPECT_EQ(seen, (List{"/a/é", "/a", "/", "/", "/"}));
}

TEST(PathAppend, SeparatorRules) {
  const struct {
    const char* path;
    const char* component;
    P::Style style;
    const char* expected;
  } cases[] = {
      {"C:\\dir\\", "\\file", P::kWindows, "C:\\dir\\\\file"},  // both separators kept
      {"C:\\dir", "file", P::kWindows, "C:\\dir\\file"},
      {"C:\\dir\\", "file", P::kWindows, "C:\\dir\\file"},
      {"C:\\dir", "\\file", P::kWindows, "C:\\dir\\file"},
      {"/a", "", P::kPosix, "/a"},
      {"", "b", P::kPosix, "b"},
      {"", "", P::kPosix, ""},
      {"/", "b", P::kPosix, "/b"},
      {"/a/", "b", P::kPosix, "/a/b"},
      {"/a", "/b", P::kPosix, "/a/b"},
      {"/a", "b", P::kNative, "/a/b"},
      {"/zoë", "été", P::kPosix, "/zoë/été"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.component);
    u8string path(c.path);
    P::append(path, u8string(c.component), c.style);
    EXPECT_EQ(path.bytes(), c.expected);
  }
}

TEST(PathJoin, UsesTheNativeSeparator) {
  const struct {
    const char* first;
    const char* second;
    const char* expected;
  } cases[] = {
      {"a/b", "c", "a/b/c"},
      {"", "c", "c"},
      {"a", "", "a"},
      {"", "", ""},
      {"/dir/", "file", "/dir/file"},
      {"/dir", "/file", "/dir/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    EXPECT_EQ(P::join(u8string(c.first), u8string(c.second)).bytes(), c.expected);
  }
}

TEST(PathJoinComponents, SkipsEmptyElementsAndPicksTheSeparator) {
  const std::vector<u8string> list{u8string("a"), u8string(""), u8string("b")};
  EXPECT_EQ(P::joinComponents(list, P::kPosix).bytes(), "a/b");
  EXPECT_EQ(P::joinComponents(list, P::kWindows).bytes(), "a\\b");
  EXPECT_EQ(P::joinComponents(list, P::kNative).bytes(), "a/b");
  EXPECT_EQ(P::joinComponents({}, P::kPosix).bytes(), "");
}

struct NameCase {
  std::string path;
  P::Style style;
  std::string last;
  std::string extension;
  std::string stem;  // filename without extension
};

const NameCase kNames[] = {
    {"archive.tar.gz", P::kPosix, "archive.tar.gz", "gz", "archive.tar"},
    {".profile", P::kPosix, ".profile", "profile", ""},
    {"notes.", P::kPosix, "notes.", "", "notes."},
    {"README", P::kPosix, "README", "", "README"},
    {"dir.d/name", P::kPosix, "name", "", "name"},
    {"a/b/", P::kPosix, "b", "", "b"},
    {"/", P::kPosix, "/", "", "/"},
    {"", P::kPosix, "", "", ""},
    {"C:\\x\\y.txt", P::kWindows, "y.txt", "txt", "y"},
    {"C:\\x\\y.txt", P::kPosix, "C:\\x\\y.txt", "txt", "C:\\x\\y"},
    {"/photos/été.JPG", P::kNative, "été.JPG", "JPG", "été"},
};

TEST(PathNames, LastComponentExtensionAndFilename) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(P::lastComponent(c.path, c.style), c.last);
    EXPECT_EQ(P::lastComponent(u8string(c.path), c.style).bytes(), c.last);
    EXPECT_EQ(path_filename(u8string(c.path), c.style).bytes(), c.last);
    EXPECT_EQ(P::extension(c.path, c.style), c.extension);
    EXPECT_EQ(P::filename(c.path, true, c.style), c.last);
    EXPECT_EQ(P::filename(c.path, false, c.style), c.stem);
  }
}

TEST(PathDrives, LetterRootAndPrefixTests) {
  const struct {
    const char* path;
    size_t i;
    bool letter;
    bool root;
  } cases[] = {
      {"C:\\", 0, true, true},     {"z:\\", 0, true, true},      {"C:/", 0, true, false},
      {"C:\\x", 0, true, false},   {"C:", 0, true, false},       {"C", 0, false, false},
      {"1:\\", 0, false, false},   {"@:\\", 0, false, false},    {"[:\\", 0, false, false},
      {"", 0, false, false},       {"C:\\", 3, false, false},    {"C:\\", 4, false, false},
      {"\\\\?\\C:\\", 4, true, true}, {"xx", 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.i));
    EXPECT_EQ(P::hasDriveLetter(std::string(c.path), c.i), c.letter);
    EXPECT_EQ(P::hasDriveLetter(u8string(c.path), c.i), c.letter);
    EXPECT_EQ(P::isDriveRoot(std::string(c.path), c.i), c.root);
    EXPECT_EQ(P::isDriveRoot(u8string(c.path), c.i), c.root);
  }
}

TEST(PathDrives, U8stringIndexesCountCodePoints) {
  const u8string text("éC:\\");  // "é" is two bytes, one code point
  EXPECT_TRUE(P::hasDriveLetter(text, 1));
  EXPECT_TRUE(P::isDriveRoot(text, 1));
  EXPECT_FALSE(P::hasDriveLetter(text, 2));
  EXPECT_FALSE(P::hasDriveLetter(text, 9));
}

TEST(PathDrives, DevicePrefixedDrive) {
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"\\\\?\\C:\\x", true}, {"\\\\.\\d:", true},         {"\\\\?\\", false},
      {"\\\\server\\C:", false}, {"C:\\", false},          {"\\\\.\\PhysicalDrive0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(P::hasDevicePrefixedDrive(std::string(c.path)), c.expected);
    EXPECT_EQ(P::hasDevicePrefixedDrive(u8string(c.path)), c.expected);
  }
  EXPECT_TRUE(P::startsWith("abc", "ab"));
  EXPECT_TRUE(P::startsWith("abc", ""));
  EXPECT_FALSE(P::startsWith("ab", "abc"));
}

struct TokenCase {
  std::string text;
  std::string delimiters;
  int mode;
  List expected;
};

const TokenCase kTokens[] = {
    {"a==b", "=", P::kKeepEmpty, {"a", "", "b"}},
    {"a==b", "=", P::kDropEmpty, {"a", "b"}},
    {"=a", "=", P::kKeepEmpty, {"a"}},  // a leading delimiter yields nothing
    {"a=", "=", P::kKeepEmpty, {"a"}},  // nor does a trailing one
    {"==", "=", P::kKeepEmpty, {""}},
    {"==", "=", P::kDropEmpty, {}},
    {"a,b;;c", ",;", P::kKeepEmpty, {"a", "b", "", "c"}},
    {"abc", "", P::kKeepEmpty, {"abc"}},
    {"", "=", P::kKeepEmpty, {}},
    {"key = value", "=", P::kKeepEmpty, {"key ", " value"}},
    {"é·ü··x", "·", P::kKeepEmpty, {"é", "ü", "", "x"}},
    {"·é", "·", P::kKeepEmpty, {"é"}},
};

TEST(PathTokenize, AllStringKinds) {
  for (const TokenCase& c : kTokens) {
    SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
    if (u8string(c.delimiters).is_ascii() && u8string(c.text).is_ascii()) {
      List bytes;
      P::tokenize(c.text.data(), c.text.data() + c.text.size(), c.delimiters, bytes, c.mode);
      EXPECT_EQ(bytes, c.expected);
    }
    const u8string text(c.text);
    std::vector<u8string> u8;
    P::tokenize(text.begin(), text.end(), u8string(c.delimiters), u8, c.mode);
    EXPECT_EQ(bytesOf(u8), c.expected);
  }
}

TEST(PathTokenize, AppendsToWhatIsThere) {
  List out{"x"};
  const std::string text = "a b";
  P::tokenize(text.data(), text.data() + text.size(), " ", out, P::kKeepEmpty);
  EXPECT_EQ(out, (List{"x", "a", "b"}));
}

TEST(PathConstants, SeparatorsAndPrefixes) {
  EXPECT_EQ(P::separator(P::kNative), "/");
  EXPECT_EQ(P::separator(P::kPosix), "/");
  EXPECT_EQ(P::separator(P::kWindows), "\\");
  EXPECT_EQ(P::separator<u8string>(P::kWindows).bytes(), "\\");
  EXPECT_EQ(P::devicePrefix(), "\\\\.\\");
  EXPECT_EQ(P::longPrefix<u8string>().bytes(), "\\\\?\\");
  EXPECT_EQ(P::networkPrefix(), "\\\\");
  EXPECT_EQ(P::resolve(P::kNative), P::kPosix);
  EXPECT_EQ(P::resolve(P::kWindows), P::kWindows);
}

} // namespace
