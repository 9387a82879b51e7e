#include "common/c_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using Strings = std::vector<std::string>;
const uint64_t kAllOnes = ~uint64_t{0};

// ---- Text ----

TEST(CHelpers, CaseFoldingTouchesOnlyAsciiLetters) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"AbC-09_z", "abc-09_z", "ABC-09_Z"},
      {"\xC3\x84x", "\xC3\x84x", "\xC3\x84X"},
      {"", "", ""},
      {"@[`{", "@[`{", "@[`{"},
  };
  for (const auto& c : cases) {
    std::string lower = c.in, upper = c.in;
    str_lower(lower.data());
    str_upper(upper.data());
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(CHelpers, Trimming) {
  struct Case {
    const char* in;
    const char* rtrimmed;
    long lastKept;  // offset str_rtrim returns
    const char* trimmed;
  } cases[] = {
      {"abc \t\r\n", "abc", 2, "abc"},
      {"  abc", "  abc", 4, "abc"},
      {"\n\t\r a b ", "\n\t\r a b", 6, "a b"},
      {" \t\r\n", "", 0, ""},
      {"", "", 0, ""},
      {"x", "x", 0, "x"},
      {"a\v", "a\v", 1, "a\v"},
  };
  for (const auto& c : cases) {
    std::string r = c.in;
    char* last = str_rtrim(r.data());
    EXPECT_STREQ(r.c_str(), c.rtrimmed) << c.in;
    EXPECT_EQ(last - r.data(), c.lastKept) << c.in;

    std::string e = c.in;
    EXPECT_EQ(str_rtrim_end(e.data()) - e.data(), c.lastKept);

    std::string t = c.in;
    EXPECT_EQ(str_trim(t.data()), t.data());
    EXPECT_STREQ(t.c_str(), c.trimmed) << c.in;
  }
}

TEST(CHelpers, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int startsWith, equal, endsNoCase;
  } cases[] = {
      {"abcdef", "abc", 1, 0, 0},
      {"abc", "abc", 1, 1, 1},
      {"ab", "abc", 0, 0, 0},
      {"abc", "", 1, 0, 1},
      {"", "", 1, 1, 1},
      {"File.TXT", ".txt", 0, 0, 1},
      {"file.txt", "FILE.TXT", 0, 0, 1},
      {"\xC3\x84", "\xC3\xA4", 0, 0, 0},
      {nullptr, "a", 0, 0, 0},
      {"a", nullptr, 0, 0, 0},
      {nullptr, nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " | " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(str_starts_with(c.a, c.b), c.startsWith);
    EXPECT_EQ(str_equal(c.a, c.b), c.equal);
    EXPECT_EQ(str_ends_with_nocase(c.a, c.b), c.endsNoCase);
  }
}

TEST(CHelpers, StrCopyCount) {
  struct Case {
    const char* src;
    size_t size;
    size_t result;
    std::string written;  // including the terminator; the rest stays '#'
  } cases[] = {
      {"abcdefg", 5, 5, std::string("abcd\0", 5)},
      {"abc", 5, 4, std::string("abc\0", 4)},
      {"abcd", 5, 5, std::string("abcd\0", 5)},
      {"abc", 1, 1, std::string("\0", 1)},
      {"abc", 0, 0, ""},
      {"", 5, 1, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    std::string dst(8, '#');
    EXPECT_EQ(str_copy_count(dst.data(), c.src, c.size), c.result) << c.src << " " << c.size;
    EXPECT_EQ(dst, c.written + std::string(8 - c.written.size(), '#'));
  }
}

TEST(CHelpers, StrCopyLenCopiesNulsToo) {
  const char src[] = {'a', 'b', '\0', 'c', 'd'};
  struct Case {
    size_t size, n;
    std::string written;
  } cases[] = {
      {10, 5, std::string("ab\0cd\0", 6)},
      {4, 5, std::string("ab\0\0", 4)},
      {10, 0, std::string("\0", 1)},
      {1, 5, std::string("\0", 1)},
      {0, 5, ""},
  };
  for (const auto& c : cases) {
    std::string dst(10, '#');
    EXPECT_EQ(str_copy_len(dst.data(), c.size, src, c.n), dst.data());
    EXPECT_EQ(dst, c.written + std::string(10 - c.written.size(), '#')) << c.size << "/" << c.n;
  }
}

TEST(CHelpers, BoundedSearches) {
  const char buffer[] = {'x', 'x', '\0', 'a', 'b', 'c', 'a', 'b'};
  struct SearchN {
    size_t n;
    const char* pattern;
    long at;  // -1: not found
  } searches[] = {
      {8, "abc", 3}, {6, "abc", 3}, {5, "abc", -1}, {8, "ab", 3}, {8, "", 0}, {8, "abd", -1},
      {0, "a", -1},  {8, "cab", 5}, {8, "bab", -1},
  };
  for (const auto& c : searches) {
    const char* hit = str_search_n(buffer, c.n, c.pattern);
    EXPECT_EQ(hit ? hit - buffer : -1, c.at) << c.pattern << " in " << c.n;
  }

  struct Find {
    const char* text;
    const char* pattern;
    size_t bound;
    long at;
  } finds[] = {
      {"hello world", "world", 11, 6}, {"hello world", "world", 10, -1}, {"hello world", "o", 5, 4},
      {"hello world", "o", 4, -1},     {"hello", "", 0, 0},              {"ab", "abc", 10, -1},
      {"abcabc", "bc", 100, 1},
  };
  for (const auto& c : finds) {
    const char* hit = str_find_bounded(c.text, c.pattern, c.bound);
    EXPECT_EQ(hit ? hit - c.text : -1, c.at) << c.pattern << " in " << c.text << " / " << c.bound;
  }
  // The search stops at the text's NUL even when the bound reaches beyond it.
  const char nul[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  EXPECT_EQ(str_find_bounded(nul, "cd", 5), nullptr);
}

TEST(CHelpers, Hash131TakesBytesAsSigned) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 12805},
      {"\xFF", 0xFFFFFFFFu},
      {"a\x80", static_cast<uint32_t>(97 * 131 - 128)},
  };
  for (const auto& c : cases) EXPECT_EQ(str_hash131(c.text), c.hash) << c.text;
}

TEST(CHelpers, IsAscii) {
  EXPECT_EQ(str_is_ascii("abc\x7F", 4), 1);
  EXPECT_EQ(str_is_ascii("ab\x80", 3), 0);
  EXPECT_EQ(str_is_ascii("ab\x80", 2), 1);
  EXPECT_EQ(str_is_ascii("", 0), 1);
}

TEST(CHelpers, ParseUint64) {
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"123", 123},
      {"0", 0},
      {"007", 7},
      {"12a", kAllOnes},
      {"", kAllOnes},
      {"-1", kAllOnes},
      {" 1", kAllOnes},
      {"18446744073709551615", kAllOnes},
      {"18446744073709551616", 0},
      {nullptr, kAllOnes},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uint64(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(CHelpers, AsprintfDup) {
  char* text = asprintf_dup("%s-%03d", "scan", 7);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "scan-007");
  free_and_null(&text);
  EXPECT_EQ(text, nullptr);
  free_and_null(&text);  // a cleared pointer is fine
  free_and_null(static_cast<char**>(nullptr));
}

TEST(CHelpers, UnescapeStatic) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\nb", "a\nb"},   {"\\r\\t", "\r\t"}, {"\\q\\\\", "q\\"}, {"ab\\", "ab"},
      {"plain", "plain"}, {"", ""},           {"\\\\n", "\\n"},
  };
  for (const auto& c : cases) EXPECT_STREQ(unescape_static(c.in), c.out) << c.in;

  std::string longText(2000, 'x');
  EXPECT_EQ(std::strlen(unescape_static(longText.c_str())), 1023u);
  std::string escapes;
  for (int i = 0; i < 700; ++i) escapes += "\\n";
  EXPECT_EQ(std::string(unescape_static(escapes.c_str())), std::string(700, '\n'));
}

TEST(CHelpers, TempBuf16Rotates) {
  char* first[4];
  for (auto& b : first) {
    b = temp_buf16();
    std::memset(b, 'z', 15);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(first[i], first[j]);
  char* again = temp_buf16();
  EXPECT_EQ(again, first[0]);
  EXPECT_EQ(std::string(again, 16), std::string(16, '\0'));
}

TEST(CHelpers, Xmalloc) {
  void* p = xmalloc(32);
  ASSERT_NE(p, nullptr);
  free_and_null(&p);
  EXPECT_EQ(p, nullptr);
}

// ---- Numbers and bits ----

TEST(CHelpers, GetBits) {
  const uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
  struct Case {
    uint32_t offset;
    int width;
    uint32_t value;
  } cases[] = {
      {4, 8, 0xBC},
      {0, 1, 1},
      {1, 1, 0},
      {0, 16, 0xABCD},
      {12, 4, 0xD},
      {7, 2, 0x3},             // crosses a byte boundary: last bit of 0xAB, first of 0xCD
      {7, 31, 0x737BC48D},  // spans five bytes
      {17, 31, 0x6F123456}, // ends at the last bit of the sixth byte
      {0, 0, 0},
      {0, 32, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_bits(bytes, c.offset, c.width), c.value) << c.offset << "/" << c.width;
  }
}

TEST(CHelpers, NumberHelpers) {
  struct Pop {
    uint32_t v;
    int n;
  } pops[] = {{0, 0}, {1, 1}, {0xFFFFFFFFu, 32}, {0x80000001u, 2}};
  for (const auto& c : pops) EXPECT_EQ(popcount32(c.v), c.n);

  struct Gcd {
    int64_t a, b, g;
  } gcds[] = {
      {12, 18, 6}, {18, 12, 6}, {7, 0, 7}, {0, 7, 7}, {17, 5, 1}, {INT64_MIN, -1, -1}, {-1, INT64_MIN, -1},
  };
  for (const auto& c : gcds) EXPECT_EQ(gcd64(c.a, c.b), c.g) << c.a << "," << c.b;

  struct Pow {
    uint32_t v;
    int yes;
  } pows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {64, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 0}};
  for (const auto& c : pows) EXPECT_EQ(is_power_of_two(c.v), c.yes) << c.v;
}

TEST(CHelpers, NowUsecReadsTheWallClock) {
  // time() reads the kernel's coarse clock, which lags the precise one by up to a tick, so
  // the bounds come from the precise clock too.
  const auto wall_usec = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  const int64_t before = wall_usec();
  const int64_t now = now_usec();
  const int64_t after = wall_usec() + 1;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

// ---- Paths ----

TEST(CHelpers, BasenameExtensionAndStrip) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;       // null: none
    const char* stripped;  // after path_strip_extension
  } cases[] = {
      {"/a/b/file.txt", "file.txt", "txt", "/a/b/file"},
      {"file", "file", nullptr, "file"},
      {"dir.d/name", "name", nullptr, "dir"},
      {".profile", ".profile", "profile", ""},
      {"a/b/", "", nullptr, "a/b/"},
      {"archive.tar.gz", "archive.tar.gz", "gz", "archive.tar"},
      {"", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(path_basename(c.path), c.base);
    const char* ext = path_extension(c.path);
    if (c.ext) EXPECT_STREQ(ext, c.ext);
    else EXPECT_EQ(ext, nullptr);
    std::string s = c.path;
    char* cut = path_strip_extension(s.data());
    EXPECT_STREQ(s.c_str(), c.stripped);
    EXPECT_EQ(cut != nullptr, std::strchr(c.path, '.') != nullptr);
  }
}

TEST(CHelpers, BasenameNoExt) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* name;
  } cases[] = {
      {"/m/jpeg.txt", "txt", "jpeg"},      {"/m/jpeg.txt", ".txt", "jpeg"},  {"/m/jpeg.txt", "", "jpeg.txt"},
      {"/m/jpeg.txt", nullptr, "jpeg.txt"}, {"/m/jpeg.txt", "gif", "jpeg.txt"}, {"txt", "txt", "txt"},
      {"a/b", "x", "b"},
  };
  for (const auto& c : cases) EXPECT_STREQ(path_basename_noext(c.path, c.suffix), c.name) << c.path;

  std::string longName = "/" + std::string(400, 'n');
  EXPECT_EQ(std::strlen(path_basename_noext(longName.c_str(), nullptr)), 255u);

  // Four results stay valid at once.
  char* r[4];
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) r[i] = path_basename_noext(names[i], nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(r[i], names[i]);
}

TEST(CHelpers, Dirname) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/a", "/"},       {"a//b/", "a"},     {"a", "."},     {"//", "/"},       {"/a/b", "/a"},
      {"/a/b/", "/a"},   {"a/b//c", "a/b"}, {"", "."},      {nullptr, "."},    {"/", "/"},
      {"//a//b", "//a"}, {"a/", "."},
  };
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(path_dirname(c.path, out, sizeof out), 0);
    EXPECT_STREQ(out, c.dir) << (c.path ? c.path : "(null)");
  }

  char out[8] = "#######";
  EXPECT_EQ(path_dirname("/a/b", nullptr, 8), -1);
  EXPECT_EQ(path_dirname("/a/b", out, 1), -1);
  EXPECT_EQ(path_dirname("/abcdefgh/x", out, 8), -1);  // the folder does not fit
  EXPECT_STREQ(out, "");
  EXPECT_EQ(path_dirname("/abcdef/x", out, 8), 0);
  EXPECT_STREQ(out, "/abcdef");
}

TEST(CHelpers, DirnameInPlace) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/", "/"}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b", "a"}, {"a/b/", "a"}, {"a", ""}, {"", ""}, {"//", "/"},
  };
  for (const auto& c : cases) {
    std::string s = c.path;
    EXPECT_EQ(path_dirname_inplace(s.data()), s.data());
    EXPECT_STREQ(s.c_str(), c.dir) << c.path;
  }
}

TEST(CHelpers, Components) {
  struct Case {
    const char* path;
    Strings parts;
  } cases[] = {
      {"a//b", {"a", "b"}},
      {"/a", {"", "a"}},
      {"a/b/", {"a", "b"}},
      {"/usr//bin/", {"", "usr", "bin"}},
      {"name", {"name"}},
      {"/", {""}},
  };
  for (const auto& c : cases) {
    int count = -1;
    char** list = path_components(c.path, &count);
    ASSERT_NE(list, nullptr) << c.path;
    EXPECT_EQ(Strings(list, list + count), c.parts) << c.path;
    path_components_free(list, count);
  }
  int count = 5;
  EXPECT_EQ(path_components("", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(path_components(nullptr, &count), nullptr);
  EXPECT_EQ(path_components("a/b", nullptr), nullptr);
}

TEST(CHelpers, AfterPrefixAndDiskSlice) {
  struct After {
    const char* path;
    const char* prefix;
    const char* rest;  // null: none
  } afters[] = {
      {"/ws/Scan.01/cat.db", "/ws", "Scan.01/cat.db"},
      {"/ws", "/ws", nullptr},
      {"/wsx/a", "/ws", nullptr},
      {"/ws/", "/ws", ""},
      {"/other/a", "/ws", nullptr},
  };
  for (const auto& c : afters) {
    const char* rest = path_after_prefix(c.path, c.prefix);
    if (c.rest) EXPECT_STREQ(rest, c.rest) << c.path;
    else EXPECT_EQ(rest, nullptr) << c.path;
  }

  struct Slice {
    const char* name;
    int cut;
    const char* after;
  } slices[] = {
      {"/dev/disk2s1", 1, "/dev/disk2"},   {"/dev/disk2", 0, "/dev/disk2"}, {"/dev/rdisk3", 0, "/dev/rdisk3"},
      {"/dev/rdisk3s12", 1, "/dev/rdisk3"}, {"/dev/disk2s", 1, "/dev/disk2"}, {"/dev/disk2s1a", 0, "/dev/disk2s1a"},
      {"/dev/sda1", 0, "/dev/sda1"},
  };
  for (const auto& c : slices) {
    std::string s = c.name;
    EXPECT_EQ(path_strip_disk_slice(s.data()), c.cut) << c.name;
    EXPECT_EQ(s.c_str(), std::string(c.after));
  }
}

TEST(CHelpers, DrivePathsAndColons) {
  struct Drive {
    const char* path;
    int yes;
  } drives[] = {{"C:", 1}, {"c:\\x", 1}, {"C", 0}, {"1:", 0}, {":C", 0}, {"", 0}, {"/mnt", 0}};
  for (const auto& c : drives) EXPECT_EQ(is_drive_path(c.path), c.yes) << c.path;

  std::string s = "/a/b:c/";
  char* end = slashes_to_colons(s.data());
  EXPECT_EQ(s, ":a:b:c:");
  EXPECT_EQ(end, s.data() + s.size());
}

TEST(CHelpers, JoinDup) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"a/b", "c", "a/b/c"}, {"a/b/", "c", "a/b/c"}, {"", "c", "c"}, {"a", "", "a"},
  };
  for (const auto& c : cases) {
    char* joined = path_join_dup(c.folder, c.name);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, c.joined);
    free_and_null(&joined);
  }
  EXPECT_EQ(path_join_dup(nullptr, "c"), nullptr);
  EXPECT_EQ(path_join_dup("a", "\xFF"), nullptr);  // not UTF-8
}

TEST(CHelpers, FileSizes) {
  testing_support::TempDir dir;
  const std::string file = (dir / "data.bin").string();
  testing_support::writeFile(file, std::string(1234, 'x'));
  const std::string empty = (dir / "empty").string();
  testing_support::writeFile(empty, "");

  struct Case {
    std::string path;
    int64_t size;
  } cases[] = {
      {file, 1234},
      {empty, 0},
      {(dir / "missing").string(), 0},
      {dir.str() + "/bad\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(path_file_size(c.path.c_str()), c.size) << c.path;
  EXPECT_EQ(path_file_size(nullptr), 0);

  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd_file_size(fd), 1234);
  close(fd);
  EXPECT_EQ(fd_file_size(fd), 0);  // closed descriptor
  EXPECT_EQ(fd_file_size(-1), 0);
}

TEST(CHelpers, BlockDeviceSizesComeFromTheKernel) {
  // /sys/block/<name>/size counts 512-byte units whatever the device's sector size.
  // Tests running beside this one attach and detach loop devices, so a device
  // whose size moved while it was being measured is passed over, not failed.
  const auto sysSectors = [](const std::string& name) {
    std::ifstream sizeFile("/sys/block/" + name + "/size");
    int64_t sectors = -1;
    if (!(sizeFile >> sectors)) return int64_t{-1};
    return sectors;
  };
  DIR* sys = opendir("/sys/block");
  if (!sys) GTEST_SKIP() << "no /sys/block";
  int checked = 0;
  while (dirent* entry = readdir(sys)) {
    const std::string name = entry->d_name;
    if (name[0] == '.') continue;
    const int64_t sectors = sysSectors(name);
    if (sectors < 0) continue;
    const std::string dev = "/dev/" + name;
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const int64_t byFd = fd_file_size(fd);
    const int64_t byPath = path_file_size(dev.c_str());
    close(fd);
    if (sysSectors(name) != sectors) continue;
    EXPECT_EQ(byFd, sectors * 512) << dev;
    EXPECT_EQ(byPath, sectors * 512) << dev;
    ++checked;
  }
  closedir(sys);
  if (checked == 0) GTEST_SKIP() << "no readable block device (needs root)";
}

} // namespace
