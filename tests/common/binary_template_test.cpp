// Binary templates: the field functions' values and errors over small byte strings, the
// sandbox (no system access, an endless loop ends, memory is capped), hostile templates that
// try to outlast their limits or hand the program gigabytes of names, abandoned templates,
// deeply nested sections, 64-bit offsets, and every built-in template over its structure in
// the fixtures and on a GPT disk sfdisk writes, checked against the answer keys, what
// sleuthkit's mmls and fsstat print, what sgdisk prints and what Python's struct and zlib
// read from the same bytes.
#include "common/binary_template.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"

namespace {

using NV::BinaryTemplate;
using Section = BinaryTemplate::Section;

// A stream over a copy of some bytes.
struct MemoryStream {
  explicit MemoryStream(const std::string& bytes) : buffer(bytes.data(), bytes.size()) {
    stream = std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead);
  }
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStream> stream;
};

std::string loadError(const std::string& script) {
  try {
    BinaryTemplate t(script);
  } catch (const std::string& error) {
    return error;
  }
  return {};
}

// The node at a "/"-separated path of names below root (the first of equal names).
const Section* find(const Section* root, const std::string& path) {
  size_t start = 0;
  while (root && start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                           : slash - start);
    const Section* next = nullptr;
    for (const auto& child : root->children)
      if (child->name == name) { next = child.get(); break; }
    root = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return root;
}

std::string value(const Section* root, const std::string& path) {
  const Section* s = find(root, path);
  return s ? s->value : "<missing " + path + ">";
}

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Applies a script over bytes; returns the root and the error text.
std::shared_ptr<Section> applyTo(const std::string& script, const std::string& bytes,
                                 std::string* error) {
  BinaryTemplate t(script);
  MemoryStream m(bytes);
  return t.apply(m.stream, error);
}

TEST(BinaryTemplate, LoadRefusals) {
  const std::string noName = "Script must supply a template name via the template() function.";
  struct Case { const char* script; std::string expected; };
  const Case cases[] = {
      {"template('')", noName},
      {"x = 1", noName},
      {"uint8('a')\ntemplate('t')", "template() must be the first function called."},
      {"template('t')\ntemplate('u')", "template() can only be called once."},
      {"template('t')\nuint8('a', 2)", "Incorrect number of arguments specified for uint8."},
      {"template('t')\nhex32('a', 4)", "Incorrect number of arguments specified for hex32."},
      {"template('t')\nchar('a', 0)", "Invalid count '0'"},
      {"template('t')\nhex('a', -3.5)", "Invalid count '-3'"},
      {"template('t')\nchar('a', 1e12)", "is too large"},
      {"template('t')\nendian('middle')", "Unknown endian 'middle'"},
      {"template('t')\nbeginSection()", "beginSection() can only take 1 argument."},
      {"template('t')\nbeginSection('a', 'b')", "beginSection() can only take 1 argument."},
      {"template('t')\nendSection(1)", "endSection() cannot take any arguments."},
      {"template('t')\nuint8({})", "bad argument #1 to 'uint8'"},
      {"template('t'", "expected near <eof>"},
  };
  for (const Case& c : cases) {
    const std::string error = loadError(c.script);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.script << " -> " << error;
  }
  // The position prefix quotes the script's first line and the failing line.
  EXPECT_NE(loadError("template('t')\n\nuint8('a', 2)").find(":3: "), std::string::npos);
  // endian may come before template; a load with it succeeds and keeps the name.
  BinaryTemplate t("endian('little')\ntemplate('Little One')\nuint32('x')");
  EXPECT_EQ(t.name(), "Little One");
}

TEST(BinaryTemplate, FieldValues) {
  struct Case { const char* body; std::string bytes; std::string expected; uint64_t size; };
  // "Name" in big-endian UTF-16, padded with NUL code units to 36 units.
  const std::string name = std::string("\0N\0a\0m\0e", 8) + std::string(64, '\0');
  const Case cases[] = {
      {"hex('f')", "\x80", "0x80", 1},
      {"hex('f', 2)", "\x55\xAA", "0x55AA", 2},
      {"char('f', 2.9)", "ABC", "AB", 2},
      {"uint32('f')", std::string("\0\0\1\0", 4), "256", 4},
      {"endian('little')\nuint32('f')", std::string("\0\0\1\0", 4), "65536", 4},
      {"int8('f')", std::string(1, '\0'), "0", 1},
      {"int8('f')", "\xFF", "-1", 1},
      {"int16('f')", std::string("\x80\x00", 2), "-32768", 2},
      {"int64('f')", std::string(8, '\xFF'), "-1", 8},
      {"uint64('f')", std::string(8, '\xFF'), "18446744073709551615", 8},
      {"endian('little')\nint32('f')", "\xFE\xFF\xFF\xFF", "-2", 4},
      {"macdatetime('f')", "\xE5\x7B\x3A\x80", "3850058368", 4},
      {"fourcc('f')", std::string("\x48\x2B\x00\x04", 4), "H+  ", 4},
      {"utf16('f', 36)", name, "Name", 72},
      {"endian('little')\nutf16('f', 2)", std::string("\xFC\0Z\0", 4), "\xC3\xBCZ", 4},
      {"char('f', 3)", std::string("a\0b", 3), std::string("a\0b", 3), 3},
      // Numbers in hexadecimal, every digit shown, in the byte order declared.
      {"endian('little')\nhex32('f')", "\x3B\x4A\xA6\xA7", "0xA7A64A3B", 4},
      {"hex32('f')", "\x3B\x4A\xA6\xA7", "0x3B4AA6A7", 4},
      {"endian('little')\nhex16('f')", std::string("\0\1", 2), "0x0100", 2},
      {"endian('little')\nhex64('f')", std::string("\1\0\0\0\0\0\0\x80", 8), "0x8000000000000001", 8},
      {"hex64('f')", std::string(8, '\0'), "0x0000000000000000", 8},
      // Identifiers as partitioning tools print them: under little-endian the first three
      // groups swapped (the EFI system partition's type as GPT stores it), under big-endian
      // the bytes as stored; uppercase either way.
      {"endian('little')\nguid('f')", std::string("\x28\x73\x2A\xC1\x1F\xF8\xD2\x11\xBA\x4B\x00\xA0\xC9\x3E\xC9\x3B", 16),
       "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 16},
      {"guid('f')", std::string("\xC1\x2A\x73\x28\xF8\x1F\x11\xD2\xBA\x4B\x00\xA0\xC9\x3E\xC9\x3B", 16),
       "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 16},
      {"endian('little')\nguid('f')", std::string("\xE0\x04\x25\x3F\x9F\x4F\x25\xD1\x1C\x6F\x00\x00\x00\x00\x00\x0a", 16),
       "3F2504E0-4F9F-D125-1C6F-00000000000A", 16},
      {"endian('little')\nguid('f')", std::string(16, '\0'), "00000000-0000-0000-0000-000000000000", 16},
  };
  for (const Case& c : cases) {
    std::string error;
    auto root = applyTo(std::string("template('t')\n") + c.body, c.bytes, &error);
    ASSERT_EQ(error, "") << c.body;
    ASSERT_EQ(root->children.size(), 1u) << c.body;
    EXPECT_EQ(root->children[0]->value, c.expected) << c.body;
    EXPECT_EQ(root->children[0]->size, c.size) << c.body;
  }
}

TEST(BinaryTemplate, SectionsSpansAndFailures) {
  std::string error;
  // Nested sections: the outer span covers its field and the inner section.
  auto root = applyTo(
      "template('t')\nuint8('a')\nbeginSection('outer')\nuint16('b')\n"
      "beginSection('inner')\nuint32('c')\nendSection()\nendSection()\nbeginSection('empty')\n"
      "endSection()",
      std::string(16, '\1'), &error);
  ASSERT_EQ(error, "");
  const Section* outer = find(root.get(), "outer");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->offset, 1u);
  EXPECT_EQ(outer->size, 6u);
  EXPECT_EQ(find(root.get(), "outer/inner")->offset, 3u);
  EXPECT_EQ(find(root.get(), "outer/inner")->size, 4u);
  EXPECT_EQ(find(root.get(), "empty")->offset, 7u);
  EXPECT_EQ(find(root.get(), "empty")->size, 0u);
  EXPECT_EQ(root->size, 7u);

  // Sections left open: only the innermost is closed at the end.
  root = applyTo("template('t')\nbeginSection('a')\nuint8('x')\nbeginSection('b')\nuint8('y')",
                 "\1\2", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(find(root.get(), "a/b")->offset, 1u);
  EXPECT_EQ(find(root.get(), "a/b")->size, 1u);
  EXPECT_EQ(find(root.get(), "a")->size, 0u);

  // A field crossing the end: the full byte count in the error, earlier fields kept.
  root = applyTo("template('t')\nuint8('a')\nuint32('b')", "\1\2\3", &error);
  EXPECT_NE(error.find("Can't read 4 bytes."), std::string::npos) << error;
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->value, "1");

  root = applyTo("template('t')\nbeginSection('a')\nendSection()\nendSection()", "", &error);
  EXPECT_NE(error.find("endSection() called too many times"), std::string::npos) << error;

  // Runs do not leak into each other: each starts at offset 0 with big-endian order.
  BinaryTemplate t("template('t')\nn = (n or 0) + 1\nuint16('v')\nendian('little')");
  MemoryStream m(std::string("\1\0", 2));
  EXPECT_EQ(t.apply(m.stream, &error)->children[0]->value, "256");
  EXPECT_EQ(t.apply(m.stream, &error)->children[0]->value, "256");
}

TEST(BinaryTemplate, SandboxStopsWhatATemplateMustNotDo) {
  struct Case { const char* body; const char* expected; };
  const Case cases[] = {
      {"while true do end", "instruction budget"},
      {"local function f() return f() + 1 end\nf()", "not enough memory"},
      {"os.execute('touch /tmp/should-not-exist')", "global 'os'"},
      {"io.open('/etc/passwd')", "global 'io'"},
      {"require('os')", "global 'require'"},
      {"load(string.char(27) .. 'Lua')()", "global 'load'"},
      {"dofile('/etc/passwd')", "global 'dofile'"},
      {"debug.sethook()", "global 'debug'"},
      {"string.dump(print)", "field 'dump'"},
      {"local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 100000) .. i end", "not enough memory"},
      {"x = string.rep('x', 1 << 30)", "not enough memory"},
      // The load run reads nothing, so only the budget ends this one there.
      {"while true do uint8('b') end", "instruction budget"},
  };
  for (const Case& c : cases) {
    // Load runs the script too (without data), so a body's failure shows at load already;
    // applying gives the same error with the stream present.
    const std::string error = loadError(std::string("template('t')\n") + c.body);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.body << " -> " << error;
  }
  // A coroutine does not escape the budget either.
  EXPECT_NE(loadError("template('t')\nlocal co = coroutine.wrap(function() while true do end end)\n"
                      "co()")
                .find("instruction budget"),
            std::string::npos);
  // After a failure the template stays usable: its state is not left broken.
  BinaryTemplate t("template('t')\nif stop then while true do end end\nuint8('a')");
  MemoryStream m("\7");
  std::string error;
  auto root = t.apply(m.stream, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(root->children.at(0)->value, "7");
}

// Templates that try to outlast the budget and the clock: catching the budget's error with
// pcall, xpcall or a coroutine, a looping error handler, metamethods (finalizers and weak
// tables run inside the collector, a __close method of a stopped coroutine with hooks off),
// library calls that do much work in one instruction, and C loops whose length comes from an
// argument. Each ends well within the watchdog's bound, stopped by whichever limit comes
// first ("ran past its ..."); `load` is what the load run says, `apply` what an apply says
// after a load that succeeded (both empty: no error). The same scripts seed the fuzz harness.
TEST(BinaryTemplate, HostileTemplatesEndInBoundedTime) {
  const std::string uncatchable = "while true do pcall(function() while true do end end) end";
  struct Case { std::string body; const char* load; const char* apply; };
  const Case cases[] = {
      {uncatchable, "ran past its", ""},
      {"local co = coroutine.wrap(function() " + uncatchable + " end)\nwhile true do pcall(co) end",
       "ran past its", ""},
      {"while true do xpcall(function() while true do end end, function() while true do end end) end",
       "ran past its", ""},
      {"local function f() while true do pcall(f) end end\nf()", "ran past its", ""},
      {"local n = 0\nwhile true do xpcall(error, function() n = n + 1 end) end", "ran past its", ""},
      // No metamethod can be attached, so nothing runs as a __close method of a coroutine
      // the budget stopped, where hooks are off.
      {"getmetatable('').__close = function() while true do end end\n"
       "coroutine.wrap(function() local s <close> = 'x' while true do end end)()",
       "attempt to index a boolean value", ""},
      // Only when applied: the load run is the first run of the state.
      {"runs = (runs or 0) + 1\nif runs > 1 then " + uncatchable + " end", "", "ran past its"},
      {"setmetatable({}, {__gc = function() while true do end end})\n"
       "local t = {} for i = 1, 1e6 do t[i % 10] = {} end",
       "global 'setmetatable'", ""},
      {"local mt = {}\nlocal a, b = setmetatable({}, mt), setmetatable({}, mt)\nmt.__mode = 'k'\n"
       "local keys = {} for i = 1, 100000 do keys[i] = {} end\n"
       "for i = 1, 99999 do (i % 2 == 0 and a or b)[keys[i]] = keys[i + 1] end\n"
       "local first = keys[1] keys = nil\nlocal g = {} for i = 1, 1e7 do g[i % 100] = {} end",
       "global 'setmetatable'", ""},
      {"local s = string.rep('x', 4 << 20)\nwhile true do s = s:upper():lower() end", "time limit", ""},
      {"local s = string.rep('x', 8 << 20)\nwhile true do local _ = s < s end", "time limit", ""},
      {"x = string.rep('', 1 << 50) .. string.rep('', 1 << 50, '')", "", ""},
      {"table.move({}, 1, 1 << 50, 2)", "too many elements to move", ""},
      // table.sort compares n log n times inside one call: strings of megabytes (hours of
      // comparisons), or through a comparator that is a library function, which no hook
      // sees (here one that builds a text of 7 MB each time).
      {"local s = string.rep('a', 4e6)\nlocal t = {} for i = 1, 2e5 do t[i] = s end\ntable.sort(t)",
       "time limit", ""},
      {"local t = {} for i = 1, 2e5 do t[i] = 1e6 end\ntable.sort(t, string.rep)", "time limit", ""},
      // The compiler runs no instructions, and a long chain of "or" takes it quadratic time
      // (a minute for this one).
      {"x = a" + repeated(" or a", 200000), "time limit", ""},
  };
  for (const Case& c : cases) {
    const std::string script = "template('t')\n" + c.body;
    testing_support::Watchdog watchdog(std::chrono::seconds(60), script);
    const std::string error = loadError(script);
    if (*c.load) {
      EXPECT_NE(error.find(c.load), std::string::npos) << c.body << " -> " << error;
      continue;
    }
    ASSERT_EQ(error, "") << c.body;
    // Twice: a template stopped by its limits is stopped again on the next apply.
    BinaryTemplate t(script);
    MemoryStream m("\1\2");
    for (int run = 0; run < 2; ++run) {
      std::string applyError;
      t.apply(m.stream, &applyError);
      if (*c.apply)
        EXPECT_NE(applyError.find(c.apply), std::string::npos) << c.body << " -> " << applyError;
      else
        EXPECT_EQ(applyError, "") << c.body;
    }
  }
  // A template stopped by its limits stays usable: here it loops only over too short data.
  BinaryTemplate t("template('t')\nif not pcall(uint8, 'a') then " + uncatchable + " end");
  MemoryStream empty(""), one("\7");
  std::string error;
  t.apply(empty.stream, &error);
  EXPECT_NE(error.find("ran past its"), std::string::npos) << error;
  auto root = t.apply(one.stream, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->value, "7");
  EXPECT_EQ(t.name(), "t");
}

// A program may give a template a smaller budget and time limit, never larger ones: the same
// checks stop it sooner, and the error names the limit it ran past.
TEST(BinaryTemplate, RunLimitsOnlyShrink) {
  const auto loadErrorWithin = [](const std::string& body, BinaryTemplate::RunLimits limits) {
    try {
      BinaryTemplate t("template('t')\n" + body, limits);
    } catch (const std::string& error) {
      return error;
    }
    return std::string();
  };
  using std::chrono::milliseconds;
  // 5,000 turns of a loop fit the default budget but not one of 1,000 instructions.
  const std::string counted = "for i = 1, 5000 do end";
  EXPECT_EQ(loadError("template('t')\n" + counted), "");
  EXPECT_NE(loadErrorWithin(counted, {1000, milliseconds(0)}).find("instruction budget"), std::string::npos);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(loadErrorWithin("local s = string.rep('x', 4 << 20)\nwhile true do s = s:upper():lower() end",
                            {0, milliseconds(30)})
                .find("time limit of 30 milliseconds"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Figures above the defaults are cut to them.
  testing_support::Watchdog watchdog(std::chrono::seconds(60), "an unbounded budget");
  EXPECT_NE(loadErrorWithin("while true do end", {~uint64_t(0), std::chrono::hours(1)}).find("instruction budget"),
            std::string::npos);
}

// A program that stops waiting for its template abandons it: the run going on, a load, and
// every later run end with "abandoned" at the next check, whatever the script does.
TEST(BinaryTemplate, AbandonedTemplateStops) {
  testing_support::Watchdog watchdog(std::chrono::seconds(60), "an abandoned template");
  const std::string stall = "template('t')\nruns = (runs or 0) + 1\n"
                            "if runs > 1 then while true do pcall(table.sort, {3, 2, 1}) end end";
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  BinaryTemplate t(stall, {0, std::chrono::milliseconds(0), abandon});
  MemoryStream m("\1");
  std::string error;
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *abandon = true;
  });
  t.apply(m.stream, &error);
  owner.join();
  EXPECT_NE(error.find("Template run abandoned."), std::string::npos) << error;
  t.apply(m.stream, &error);
  EXPECT_EQ(error, "Template run abandoned.");
  try {
    BinaryTemplate late("template('late')", {0, std::chrono::milliseconds(0), abandon});
    ADD_FAILURE() << "an abandoned template loaded";
  } catch (const std::string& loadError) {
    EXPECT_EQ(loadError, "Template run abandoned.");
  }
}

// What a script hands to the program is bounded: names of the template, of sections and of
// fields are cut (at a character, with an ellipsis), and so are error texts; every record
// counts with its name and value against the run's account. Names of 15 MB copied 200,000
// times once cost gigabytes.
TEST(BinaryTemplate, TextsHandedToTheProgramAreBounded) {
  testing_support::Watchdog watchdog(std::chrono::seconds(60), "long names");
  const std::string ellipsis = "\xE2\x80\xA6";
  auto cut = [&](const std::string& text, const std::string& kept) {
    EXPECT_LE(text.size(), BinaryTemplate::kMaxNameBytes);
    EXPECT_GE(text.size(), BinaryTemplate::kMaxNameBytes - 4);
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_EQ(text.substr(text.size() - ellipsis.size()), ellipsis);
  };
  BinaryTemplate named("template(string.rep('T', 1.5e7))");
  cut(named.name(), "TTTT");
  // Two-byte characters are never split.
  std::string error;
  auto root = applyTo("template('t')\nbeginSection(string.rep('\xC3\xA9', 200))\n"
                      "uint8(string.rep('N', 1.5e7))\nendSection()",
                      "\7", &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(root->children.size(), 1u);
  const std::string& section = root->children[0]->name;
  cut(section, "\xC3\xA9\xC3\xA9");
  EXPECT_EQ((section.size() - ellipsis.size()) % 2, 0u) << section;
  ASSERT_EQ(root->children[0]->children.size(), 1u);
  cut(root->children[0]->children[0]->name, "NNNN");
  EXPECT_EQ(root->children[0]->children[0]->value, "7");
  // A name is still taken up to its first NUL.
  root = applyTo("template('t')\nuint8('ab\\0cd')", "\7", &error);
  EXPECT_EQ(root->children.at(0)->name, "ab");

  // An error text of 15 MB.
  applyTo("template('t')\nif data then error(string.rep('E', 1.5e7), 0) end\ndata = true", "", &error);
  EXPECT_LE(error.size(), BinaryTemplate::kMaxErrorBytes);
  EXPECT_EQ(error.substr(0, 4), "EEEE");
  EXPECT_EQ(error.substr(error.size() - ellipsis.size()), ellipsis);

}

// The library functions the sandbox guards answer as the library does; a script shows its
// results through its template name.
TEST(BinaryTemplate, GuardedLibraryFunctionsKeepTheirResults) {
  struct Case { const char* script; const char* name; };
  const Case cases[] = {
      {"template(table.concat({tostring(xpcall(function(a, b) return a + b end, error, 40, 2))}, ' '))",
       "true"},
      {"local ok, a, b = xpcall(function(a, b) return a + b, a end, error, 40, 2)\n"
       "template(tostring(ok) .. ' ' .. a .. ' ' .. b)",
       "true 42 40"},
      {"template(tostring(select(2, xpcall(error, function(e) return 'handled ' .. e end, 'boom', 0))))",
       "handled boom"},
      {"local co = coroutine.wrap(function() return xpcall(function() coroutine.yield(1) return 2 end, error) end)\n"
       "local first = co()\nlocal ok, second = co()\ntemplate(first .. ' ' .. tostring(ok) .. ' ' .. second)",
       "1 true 2"},
      {"template(string.rep('ab', 3, ',') .. '|' .. ('x'):rep(2) .. '|' .. string.rep('', 5) .. '|')",
       "ab,ab,ab|xx||"},
      {"template(table.concat(table.move({1, 2, 3}, 1, 3, 2), ''))", "1123"},
      {"template(table.concat(table.move({1, 2}, 1, 2, 1, {}), ''))", "12"},
      {"template(select(2, pcall(table.move, nil, 1, 2, 3)))",
       "bad argument #1 to 'table.move' (table expected, got nil)"},
      {"template(tostring(getmetatable('')) .. ' ' .. ('abc'):upper())", "false ABC"},
      {"local t = {'pear', 'apple', 'fig', 'apple'}\ntable.sort(t)\ntemplate(table.concat(t, ' '))",
       "apple apple fig pear"},
      {"local t = {3, 1, 2, 5, 4}\ntable.sort(t, function(a, b) return a > b end)\n"
       "template(table.concat(t, ''))",
       "54321"},
      {"local t = {2, 1}\ntable.sort(t, nil)\ntable.sort({})\ntemplate(table.concat(t, ''))", "12"},
      {"template(select(2, pcall(table.sort, nil)))", "bad argument #1 to 'table.sort' (table expected, got nil)"},
      {"template(select(2, pcall(table.sort, {3, 1, 2}, 5)))",
       "bad argument #2 to 'table.sort' (function expected, got number)"},
      {"template(select(2, pcall(table.sort, {{}, {}})))", "attempt to compare two table values"},
      {"template(select(2, pcall(table.sort, {1, 2}, function() error('no', 0) end)))", "no"},
  };
  for (const Case& c : cases) {
    try {
      BinaryTemplate t(c.script);
      EXPECT_EQ(t.name(), c.name) << c.script;
    } catch (const std::string& error) {
      ADD_FAILURE() << c.script << " -> " << error;
    }
  }
  // The one message of its own in which the library names the caller's line.
  const std::string error = loadError("template('t')\nlocal t = {} for i = 1, 100 do t[i] = i end\n"
                                      "table.sort(t, function() return true end)");
  EXPECT_NE(error.find(":3: invalid order function for sorting"), std::string::npos) << error;
}

// As many nested sections as a run may record: built, walked and freed without recursion.
TEST(BinaryTemplate, DeeplyNestedSectionsAreBuiltAndFreed) {
  std::string error;
  auto root = applyTo("template('t')\nfor i = 1, 199999 do beginSection('s') end", "", &error);
  EXPECT_EQ(error, "");
  size_t depth = 0;
  for (const Section* s = root.get(); !s->children.empty(); s = s->children[0].get()) ++depth;
  EXPECT_EQ(depth, 199999u);
  root.reset();
}

// A stream of 6 GiB whose every byte is the low byte of its offset divided by 4096.
class LargeStream : public NV::ByteStream {
protected:
  uint64_t _length() override { return uint64_t(6) << 30; }
  bool _seek(uint64_t position) override { at_ = position; return position <= _length(); }
  int32_t _read(void* destination, uint32_t count) override {
    const uint64_t n = std::min<uint64_t>(count, _length() - at_);
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(destination)[i] = uint8_t((at_ + i) >> 12);
    at_ += n;
    return int32_t(n);
  }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }
  uint64_t at_ = 0;
};

TEST(BinaryTemplate, OffsetsPastFourGiB) {
  auto stream = std::make_shared<LargeStream>();
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  BinaryTemplate t("template('t')\nbeginSection('s')\nuint8('a')\nuint16('b')\nendSection()");
  const uint64_t start = (uint64_t(5) << 30) + 4095;
  std::string error;
  auto root = t.apply(stream, &error, start);
  ASSERT_EQ(error, "");
  const Section* s = find(root.get(), "s");
  EXPECT_EQ(s->offset, start);
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(find(root.get(), "s/b")->offset, start + 1);
  EXPECT_EQ(find(root.get(), "s/a")->value, std::to_string(((start) >> 12) & 0xFF));
  // Near the end of the stream a read that crosses it fails cleanly.
  root = t.apply(stream, &error, (uint64_t(6) << 30) - 2);
  EXPECT_NE(error.find("Can't read 2 bytes."), std::string::npos) << error;
  EXPECT_EQ(find(root.get(), "s/a")->offset, (uint64_t(6) << 30) - 2);
}

// Every record counts against the run's account with its name as cut: sections or fields
// named with 15 MB each (up to 200,000 of them, which once cost gigabytes) run out an
// account of 1 MiB at their cut length.
TEST(BinaryTemplate, NamesCountAgainstTheRecordAccount) {
  testing_support::Watchdog watchdog(std::chrono::seconds(60), "long names in the account");
  const size_t account = size_t(1) << 20;
  MemoryStream m(std::string(200000, '\1'));
  for (const char* record : {"beginSection(n) endSection()", "uint8(n)"}) {
    BinaryTemplate t(std::string("template('t')\nif data then local n = string.rep('N', 1.5e7)\n"
                                 "for i = 1, 200000 do ") + record + " end end\ndata = true",
                     {0, std::chrono::milliseconds(0), nullptr, account});
    std::string error;
    auto root = t.apply(m.stream, &error);
    EXPECT_NE(error.find("Template results exceed 1 MiB."), std::string::npos) << record << " -> " << error;
    // Each cost its overhead, its cut name (3 bytes of it the ellipsis) and a value of one
    // character.
    const size_t named = root->children.size();
    const size_t least = BinaryTemplate::kRecordOverhead + BinaryTemplate::kMaxNameBytes - 3;
    EXPECT_LE(named * least, account) << record;
    EXPECT_GT((named + 1) * (least + 4), account) << record;
    ASSERT_FALSE(root->children.empty()) << record;
    EXPECT_LE(root->children.back()->name.size(), BinaryTemplate::kMaxNameBytes) << record;
  }
}

// ---- The built-in templates over the fixtures ----
//
// Every expected value comes from the fixture's answer key or from what sleuthkit's mmls and
// fsstat print for the same image, so a template that misreads a field disagrees with an
// independent reader, not with a number copied from the template's own output.

QJsonObject fixtureKey(const std::string& fixture) {
  QFile file(QString::fromStdString((testing_support::fixturesDir() / "images" / (fixture + ".json")).string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// One row of mmls's table: the slot ("Meta", "-------" or the table's own number), the first
// and last sector, the length and the description.
struct MapRow {
  std::string slot;
  uint64_t start = 0, end = 0, length = 0;
  std::string description;
};

std::vector<MapRow> mmls(const std::filesystem::path& image) {
  std::string out;
  EXPECT_EQ(testing_support::runCommand("mmls '" + image.string() + "'", &out), 0) << out;
  std::vector<MapRow> rows;
  static const std::regex row(R"(^\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      rows.push_back({m[1], std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), m[5]});
  }
  return rows;
}

// mmls's rows of real partitions (neither its own "Meta" rows nor unallocated gaps).
std::vector<MapRow> partitionsOf(const std::vector<MapRow>& rows) {
  std::vector<MapRow> out;
  for (const MapRow& r : rows)
    if (r.slot != "Meta" && r.slot != "-------") out.push_back(r);
  return out;
}

// The text after "label" on the first line of fsstat's report that starts with it.
std::string fsstatField(const std::string& report, const std::string& label) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(label, 0) == 0) {
      std::string rest = line.substr(label.size());
      const size_t first = rest.find_first_not_of(" \t");
      return first == std::string::npos ? std::string() : rest.substr(first);
    }
  ADD_FAILURE() << "fsstat printed no '" << label << "'";
  return {};
}

// "A - B" as the pair of numbers.
std::pair<uint64_t, uint64_t> range(const std::string& text) {
  const size_t dash = text.find(" - ");
  if (dash == std::string::npos) return {0, 0};
  return {std::stoull(text.substr(0, dash)), std::stoull(text.substr(dash + 3))};
}

std::string str(uint64_t v) { return std::to_string(v); }

class BuiltinTemplates : public ::testing::Test {
protected:
  static std::string script(const std::string& file) {
    return testing_support::readFile(testing_support::sourceDir() / "qt/hexview/templates" / file);
  }
  // The unpacked fixture (empty when it is missing); its bytes are checked unchanged at the
  // end of each test.
  std::filesystem::path image(const std::string& fixture) {
    std::filesystem::path& path = images_[fixture];
    if (path.empty()) {
      path = testing_support::gunzipFixture("images/" + fixture + ".img.gz", dir_.path(), fixture + ".img");
      if (!path.empty()) digests_[fixture] = testing_support::sha256OfFile(path);
    }
    return path;
  }
  // Applies a built-in template at an offset of an unpacked fixture.
  std::shared_ptr<Section> apply(const std::string& fixture, const std::string& file,
                                 uint64_t offset, const std::string& expectedName) {
    const std::filesystem::path path = image(fixture);
    if (path.empty()) return nullptr;
    return applyToFile(path, file, offset, expectedName);
  }
  std::shared_ptr<Section> applyToFile(const std::filesystem::path& path, const std::string& file,
                                       uint64_t offset, const std::string& expectedName) {
    BinaryTemplate t(script(file));
    EXPECT_EQ(t.name(), expectedName);
    auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.string()));
    EXPECT_TRUE(stream->open(NV::ByteStream::kModeRead));
    std::string error;
    auto root = t.apply(stream, &error, offset);
    EXPECT_EQ(error, "") << file;
    return root;
  }
  std::string fsstat(const std::string& fixture) {
    std::string out;
    EXPECT_EQ(testing_support::runCommand("fsstat '" + image(fixture).string() + "'", &out), 0) << out;
    return out;
  }
  void TearDown() override {
    for (const auto& [fixture, path] : images_)
      if (!path.empty()) EXPECT_EQ(testing_support::sha256OfFile(path), digests_[fixture]) << fixture;
  }
  testing_support::TempDir dir_;
  std::map<std::string, std::filesystem::path> images_;
  std::map<std::string, std::string> digests_;
};

// A GUID as the templates show it: the text form partitioning tools print, in uppercase.
std::string guidText(const std::string& text) {
  std::string h;
  for (char c : text) h.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return h;
}

std::string keyText(const QJsonObject& o, const char* name) { return o.value(QLatin1String(name)).toString().toStdString(); }
uint64_t keyNumber(const QJsonObject& o, const char* name) { return uint64_t(o.value(QLatin1String(name)).toDouble()); }
QJsonArray keyPartitions(const QJsonObject& key) {
  return key.value(QLatin1String("partition_table")).toObject().value(QLatin1String("partitions")).toArray();
}
uint64_t keyImageSize(const QJsonObject& key) {
  return keyNumber(key.value(QLatin1String("files")).toArray().at(0).toObject(), "size");
}

TEST_F(BuiltinTemplates, MasterBootRecordOfDiskMbr) {
  auto root = apply("disk-mbr", "MBR.lua", 0, "Master Boot Record");
  REQUIRE_FIXTURE(root, "images/disk-mbr.img.gz");
  const QJsonArray keyed = keyPartitions(fixtureKey("disk-mbr"));
  const std::vector<MapRow> listed = partitionsOf(mmls(image("disk-mbr")));
  ASSERT_EQ(keyed.size(), 2);
  ASSERT_EQ(listed.size(), 2u);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "Partition " + std::to_string(i + 1) + "/";
    std::string type = "0", first = "0", count = "0", status = "0x00";
    if (i < keyed.size()) {
      const QJsonObject k = keyed.at(i).toObject();
      type = str(std::stoul(keyText(k, "type"), nullptr, 16));
      first = str(keyNumber(k, "start_sector"));
      count = str(keyNumber(k, "sectors"));
      status = k.value(QLatin1String("bootable")).toBool() ? "0x80" : "0x00";
      // mmls reads the same start, length and type from the table.
      EXPECT_EQ(str(listed[i].start), first);
      EXPECT_EQ(str(listed[i].length), count);
      EXPECT_NE(listed[i].description.find("(" + keyText(k, "type") + ")"), std::string::npos)
          << listed[i].description;
    }
    EXPECT_EQ(value(root.get(), p + "Partition Type"), type);
    EXPECT_EQ(value(root.get(), p + "First Sector LBA"), first);
    EXPECT_EQ(value(root.get(), p + "Num Sectors"), count);
    EXPECT_EQ(value(root.get(), p + "Status"), status);
    EXPECT_EQ(find(root.get(), p.substr(0, p.size() - 1))->offset, 446u + 16u * i);
    EXPECT_EQ(find(root.get(), p.substr(0, p.size() - 1))->size, 16u);
  }
  EXPECT_EQ(value(root.get(), "Signature"), "0x55AA");
  EXPECT_EQ(root->size, 512u);
}

TEST_F(BuiltinTemplates, GuidPartitionTableOfDiskGpt) {
  auto header = apply("disk-gpt", "GPTHeader.lua", 512, "GUID Partition Table Header");
  REQUIRE_FIXTURE(header, "images/disk-gpt.img.gz");
  const QJsonObject key = fixtureKey("disk-gpt");
  const std::vector<MapRow> rows = mmls(image("disk-gpt"));
  auto meta = [&](const std::string& description) {
    for (const MapRow& r : rows)
      if (r.slot == "Meta" && r.description == description) return r;
    ADD_FAILURE() << "mmls lists no " << description;
    return MapRow{};
  };
  const std::vector<MapRow> listed = partitionsOf(rows);
  const QJsonArray keyed = keyPartitions(key);
  ASSERT_EQ(keyed.size(), 2);
  ASSERT_EQ(listed.size(), 2u);

  EXPECT_EQ(value(header.get(), "Signature"), "0x4546492050415254");  // "EFI PART"
  EXPECT_EQ(value(header.get(), "Header Size"), "92");
  EXPECT_EQ(value(header.get(), "Current LBA"), str(meta("GPT Header").start));
  EXPECT_EQ(value(header.get(), "Partitions LBA"), str(meta("Partition Table").start));
  EXPECT_EQ(value(header.get(), "Backup LBA"), str(keyImageSize(key) / 512 - 1));  // the last sector
  // The first usable sector lies past the entries and no later than the first partition.
  const uint64_t firstUsable = std::stoull(value(header.get(), "First Usable LBA"));
  EXPECT_GT(firstUsable, meta("Partition Table").end);
  EXPECT_LE(firstUsable, listed[0].start);
  EXPECT_EQ(value(header.get(), "Partition Entry Size"), "128");
  EXPECT_EQ(value(header.get(), "Disk GUID"),
            guidText(keyText(key.value(QLatin1String("partition_table")).toObject(), "disk_guid")));
  EXPECT_EQ(header->offset, 512u);
  EXPECT_EQ(header->size, 92u);

  auto entries = apply("disk-gpt", "GPTEntry.lua", 512 * meta("Partition Table").start,
                       "GUID Partition Table Entry");
  for (int i = 0; i < 2; ++i) {
    const QJsonObject k = keyed.at(i).toObject();
    const std::string p = "Partition " + std::to_string(i + 1) + "/";
    const uint64_t first = keyNumber(k, "start_sector"), last = first + keyNumber(k, "sectors") - 1;
    EXPECT_EQ(value(entries.get(), p + "Name"), keyText(k, "name"));
    EXPECT_EQ(value(entries.get(), p + "Name"), listed[i].description);
    EXPECT_EQ(find(entries.get(), p + "Name")->size, 72u);
    EXPECT_EQ(value(entries.get(), p + "First LBA"), str(first));
    EXPECT_EQ(value(entries.get(), p + "Last LBA"), str(last));
    EXPECT_EQ(listed[i].start, first);
    EXPECT_EQ(listed[i].end, last);
    EXPECT_EQ(value(entries.get(), p + "GUID Type"), guidText(keyText(k, "type_guid")));
    EXPECT_EQ(value(entries.get(), p + "GUID Unique"), guidText(keyText(k, "guid")));
  }
  EXPECT_EQ(value(entries.get(), "Partition 3/Name"), "");
  EXPECT_EQ(value(entries.get(), "Partition 4/First LBA"), "0");
  EXPECT_EQ(entries->size, 512u);
}

TEST_F(BuiltinTemplates, ApplePartitionMapOfDiskApm) {
  auto ddr = apply("disk-apm", "APMDriveDescriptor.lua", 0, "Apple Drive Descriptor Record");
  REQUIRE_FIXTURE(ddr, "images/disk-apm.img.gz");
  const QJsonObject key = fixtureKey("disk-apm");
  const uint64_t blockSize = keyNumber(key.value(QLatin1String("partition_table")).toObject(), "sector_size");
  EXPECT_EQ(value(ddr.get(), "Signature"), "ER");
  EXPECT_EQ(value(ddr.get(), "Block Size"), str(blockSize));
  EXPECT_EQ(value(ddr.get(), "Block Count"), str(keyImageSize(key) / blockSize));

  // The key and mmls: the map itself, two Apple_HFS partitions and trailing free space.
  const QJsonArray keyed = keyPartitions(key);
  const std::vector<MapRow> listed = partitionsOf(mmls(image("disk-apm")));
  ASSERT_EQ(keyed.size(), 4);
  ASSERT_EQ(listed.size(), 4u);
  for (int i = 0; i < keyed.size(); ++i) {
    const QJsonObject k = keyed.at(i).toObject();
    auto entry = apply("disk-apm", "APMEntry.lua", blockSize * (i + 1), "Apple Partition Map Entry");
    EXPECT_EQ(value(entry.get(), "Signature"), "0x504D");
    EXPECT_EQ(value(entry.get(), "Num entries"), str(keyed.size()));
    EXPECT_STREQ(value(entry.get(), "Name").c_str(), keyText(k, "name").c_str());
    EXPECT_EQ(find(entry.get(), "Name")->size, 32u);
    EXPECT_STREQ(value(entry.get(), "Type").c_str(), keyText(k, "type").c_str());
    EXPECT_STREQ(value(entry.get(), "Type").c_str(), listed[i].description.c_str());
    EXPECT_EQ(value(entry.get(), "Physical Block Start"), str(keyNumber(k, "start_sector")));
    EXPECT_EQ(value(entry.get(), "Physical Block Start"), str(listed[i].start));
    EXPECT_EQ(value(entry.get(), "Physical Block Count"), str(keyNumber(k, "sectors")));
    EXPECT_EQ(value(entry.get(), "Physical Block Count"), str(listed[i].length));
    EXPECT_EQ(entry->size, 512u);
  }
}

TEST_F(BuiltinTemplates, ExfatBootSector) {
  auto root = apply("exfat", "ExFAT.lua", 0, "exFAT Boot Sector");
  REQUIRE_FIXTURE(root, "images/exfat.img.gz");
  const std::string report = fsstat("exfat");
  const uint64_t sector = std::stoull(fsstatField(report, "Sector Size:"));
  const uint64_t cluster = std::stoull(fsstatField(report, "Cluster Size:"));
  const auto fat = range(fsstatField(report, "* FAT 1:"));
  const auto heap = range(fsstatField(report, "** Cluster Heap:"));
  const auto clusters = range(fsstatField(report, "Cluster Range:"));
  const auto rootDirectory = range(fsstatField(report, "*** Root Directory:"));
  std::string serial = fsstatField(report, "Volume Serial Number:");
  serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
  const std::string revision = fsstatField(report, "File System Revision:");  // "major.minor"
  const unsigned major = std::stoul(revision), minor = std::stoul(revision.substr(revision.find('.') + 1));
  char revisionNumber[8];
  std::snprintf(revisionNumber, sizeof revisionNumber, "0x%02X%02X", major, minor);
  const int sectorShift = std::countr_zero(sector), clusterShift = std::countr_zero(cluster / sector);
  const std::pair<const char*, std::string> fields[] = {
      {"OEM", fsstatField(report, "File System Name (from MBR):")},
      {"Partition Offset", fsstatField(report, "Partition Offset:")},
      {"Volume Length", str(range(fsstatField(report, "Range:")).second + 1)},
      {"FAT Offset", str(fat.first)},
      {"FAT Length", str(fat.second - fat.first + 1)},
      {"Cluster Offset", str(heap.first)},
      {"Cluster Length", str(clusters.second - clusters.first + 1)},
      {"Root Cluster", str((rootDirectory.first - heap.first) * sector / cluster + 2)},
      {"Volume Serial", str(std::stoull(serial, nullptr, 16))},
      {"Revision", revisionNumber},
      {"Bytes Per Sector", str(sectorShift)},
      {"Sectors Per Cluster", str(clusterShift)},
      {"Num FATs", fsstatField(report, "Number of FATs:")},
      {"Signature", "0x55AA"}};
  for (const auto& [name, expected] : fields) EXPECT_EQ(value(root.get(), name), expected) << name;
  // The key's size of the volume, in sectors, agrees too.
  EXPECT_EQ(value(root.get(), "Volume Length"), str(keyImageSize(fixtureKey("exfat")) / sector));
  EXPECT_EQ(root->size, 512u);
}

TEST_F(BuiltinTemplates, HfsPlusVolumeHeaderAndNodeDescriptor) {
  auto root = apply("hfsplus", "HFSPlusVolumeHeader.lua", 1024, "HFS+ Volume Header");
  REQUIRE_FIXTURE(root, "images/hfsplus.img.gz");
  const std::string report = fsstat("hfsplus");
  const QJsonObject volume = fixtureKey("hfsplus").value(QLatin1String("volumes")).toArray().at(0).toObject();
  // "Unknown (482b4c78": the four bytes of the last mounter's signature in hexadecimal.
  const std::string mounter = fsstatField(report, "Last Mounted By:");
  const uint32_t signature = uint32_t(std::stoul(mounter.substr(mounter.find('(') + 1), nullptr, 16));
  const std::string mounterText{char(signature >> 24), char(signature >> 16), char(signature >> 8), char(signature)};
  // The creation date in seconds since 1904 (fsstat prints it in UTC, the tests run in UTC).
  std::tm created{};
  std::istringstream(fsstatField(report, "Creation Date:")) >> std::get_time(&created, "%Y-%m-%d %H:%M:%S");
  const int64_t since1904 = int64_t(timegm(&created)) + 2082844800;
  const auto blocks = range(fsstatField(report, "Block Range:"));
  std::string identifier = fsstatField(report, "Volume Identifier:");
  for (char& c : identifier) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<const char*, std::string> fields[] = {
      {"Signature", "H+"},
      {"Last Mounted Version", mounterText},
      {"Create Date", std::to_string(since1904)},
      {"Journal Info Block", fsstatField(report, "Journal Info Block:")},
      {"File Count", fsstatField(report, "Number of files:")},
      {"Folder Count", fsstatField(report, "Number of folders:")},
      {"Block Size", fsstatField(report, "Allocation Block Size:")},
      {"Block Size", str(keyNumber(volume, "block_size"))},
      {"Total Blocks", str(blocks.second - blocks.first + 1)},
      {"Total Blocks", str(keyNumber(volume, "size") / keyNumber(volume, "block_size"))},
      {"Free Blocks", fsstatField(report, "Number of Free Blocks:")},
      {"Finder Info/Volume ID", "0x" + identifier}};
  for (const auto& [name, expected] : fields) EXPECT_EQ(value(root.get(), name), expected) << name;
  EXPECT_EQ(find(root.get(), "Create Date")->kind, NV::kTemplateMacDateTime);
  const Section* catalog = find(root.get(), "Catalog File");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->offset, 1024u + 0x110);
  EXPECT_EQ(catalog->size, 80u);
  EXPECT_EQ(find(root.get(), "Catalog File/Extents")->children.size(), 16u);
  EXPECT_EQ(root->size, 512u);

  // The catalog B-tree's first node is its header node: kind 1 (header), height 0 and three
  // records (the header, user data and map records), as every HFS+ B-tree's node 0 is.
  const uint64_t start = std::stoull(value(root.get(), "Catalog File/Extents/Start Block"));
  auto node = apply("hfsplus", "HFSPlusNodeDescriptor.lua", start * keyNumber(volume, "block_size"),
                    "HFS+ Node Descriptor");
  EXPECT_EQ(value(node.get(), "kind"), "1");
  EXPECT_EQ(value(node.get(), "height"), "0");
  EXPECT_EQ(value(node.get(), "numRecords"), "3");
  EXPECT_EQ(node->size, 14u);
}

// A GPT disk that sfdisk writes from a script of the test's own, read by the template and by
// Python's struct and zlib: every field of the header and the entries agrees, the CRCs are
// the ones zlib computes over the bytes they cover, and what the script chose comes back.
TEST_F(BuiltinTemplates, GptThatSfdiskWroteReadsAsPythonReadsIt) {
  if (!testing_support::haveProgram("sfdisk") || !testing_support::haveProgram("python3")) {
    if (testing_support::underCI()) FAIL() << "sfdisk and python3 are needed";
    GTEST_SKIP() << "sfdisk or python3 is not installed";
  }
  const std::filesystem::path disk = dir_ / "gpt.img";
  testing_support::writeFile(disk, "");
  std::filesystem::resize_file(disk, 8 << 20);
  const std::string diskGuid = "6B1E4F0A-2C3D-4E5F-8091-A2B3C4D5E6F7";
  struct Made {
    const char* type;
    const char* guid;
    const char* name;
    uint64_t first, sectors;
    const char* flags;       // as sfdisk takes them
    const char* attributes;  // as the template shows them: bits 0, 2 and 63
  };
  const Made made[] = {
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "11111111-2222-4333-8444-555555555555", "Donn\xC3\xA9" "es",
       2048, 4096, "RequiredPartition,LegacyBIOSBootable,GUID:63", "0x8000000000000005"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "A1B2C3D4-E5F6-4789-8ABC-DEF012345678", "EFI", 8192, 6144, "",
       "0x0000000000000000"}};
  std::string layout = "label: gpt\nlabel-id: " + diskGuid + "\nunit: sectors\n";
  for (const Made& m : made)
    layout += "start=" + str(m.first) + ", size=" + str(m.sectors) + ", type=" + m.type + ", uuid=" + m.guid +
              ", name=\"" + m.name + "\", attrs=\"" + m.flags + "\"\n";
  testing_support::writeFile(dir_ / "layout.sfdisk", layout);
  std::string out;
  ASSERT_EQ(testing_support::runCommand("sfdisk --no-reread --no-tell-kernel -q '" + disk.string() + "' < '" +
                                            (dir_ / "layout.sfdisk").string() + "' 2>&1",
                                        &out),
            0)
      << out;
  const std::string digest = testing_support::sha256OfFile(disk);

  testing_support::writeFile(dir_ / "gpt.py", R"(import struct, sys, uuid, zlib
f = open(sys.argv[1], 'rb')
f.seek(512)
h = f.read(92)
(sig, rev, size, crc, _, cur, backup, first, last, guid, table, count, entry, tcrc) = \
    struct.unpack('<8sIIII4Q16sQIII', h)
x = lambda v, n: '0x%0*X' % (2 * n, v)
print('Revision=' + x(rev, 4))
print('Header Size=%d' % size)
print('Header CRC32=' + x(crc, 4))
print('computed Header CRC32=' + x(zlib.crc32(h[:16] + b'\0' * 4 + h[20:]), 4))
for name, v in (('Current LBA', cur), ('Backup LBA', backup), ('First Usable LBA', first),
                ('Last Usable LBA', last), ('Partitions LBA', table), ('Num Partitions', count),
                ('Partition Entry Size', entry)):
    print('%s=%d' % (name, v))
print('Disk GUID=' + str(uuid.UUID(bytes_le=guid)).upper())
print('Partitions CRC32=' + x(tcrc, 4))
f.seek(table * 512)
entries = f.read(count * entry)
print('computed Partitions CRC32=' + x(zlib.crc32(entries), 4))
for i in range(4):
    e = entries[i * entry:(i + 1) * entry]
    t, u, lo, hi, attrs, name = struct.unpack('<16s16sQQQ72s', e)
    p = 'Partition %d/' % (i + 1)
    print(p + 'GUID Type=' + str(uuid.UUID(bytes_le=t)).upper())
    print(p + 'GUID Unique=' + str(uuid.UUID(bytes_le=u)).upper())
    print(p + 'First LBA=%d' % lo)
    print(p + 'Last LBA=%d' % hi)
    print(p + 'Attributes=' + x(attrs, 8))
    print(p + 'Name=' + name.decode('utf-16-le').rstrip('\0'))
)");
  ASSERT_EQ(testing_support::runCommand("python3 '" + (dir_ / "gpt.py").string() + "' '" + disk.string() + "'", &out), 0)
      << out;
  std::map<std::string, std::string> python;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    python[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);

  auto header = applyToFile(disk, "GPTHeader.lua", 512, "GUID Partition Table Header");
  for (const char* field : {"Revision", "Header Size", "Header CRC32", "Current LBA", "Backup LBA", "First Usable LBA",
                            "Last Usable LBA", "Partitions LBA", "Num Partitions", "Partition Entry Size", "Disk GUID",
                            "Partitions CRC32"})
    EXPECT_EQ(value(header.get(), field), python[field]) << field;
  // The CRCs the header holds are the CRCs of what they cover.
  EXPECT_EQ(value(header.get(), "Header CRC32"), python["computed Header CRC32"]);
  EXPECT_EQ(value(header.get(), "Partitions CRC32"), python["computed Partitions CRC32"]);
  // What the script chose, and what every GPT header of revision 1.0 holds.
  EXPECT_EQ(value(header.get(), "Revision"), "0x00010000");
  EXPECT_EQ(value(header.get(), "Header Size"), "92");
  EXPECT_EQ(value(header.get(), "Current LBA"), "1");
  EXPECT_EQ(value(header.get(), "Backup LBA"), str((8 << 20) / 512 - 1));
  EXPECT_EQ(value(header.get(), "Disk GUID"), guidText(diskGuid));

  auto entries = applyToFile(disk, "GPTEntry.lua", 512 * std::stoull(python["Partitions LBA"]),
                             "GUID Partition Table Entry");
  for (int i = 0; i < 4; ++i) {
    const std::string p = "Partition " + std::to_string(i + 1) + "/";
    for (const char* field : {"GUID Type", "GUID Unique", "First LBA", "Last LBA", "Attributes", "Name"})
      EXPECT_EQ(value(entries.get(), p + field), python[p + field]) << p + field;
    if (i >= 2) continue;
    EXPECT_EQ(value(entries.get(), p + "GUID Type"), guidText(made[i].type));
    EXPECT_EQ(value(entries.get(), p + "GUID Unique"), guidText(made[i].guid));
    EXPECT_EQ(value(entries.get(), p + "First LBA"), str(made[i].first));
    EXPECT_EQ(value(entries.get(), p + "Last LBA"), str(made[i].first + made[i].sectors - 1));
    EXPECT_EQ(value(entries.get(), p + "Attributes"), made[i].attributes);
    EXPECT_EQ(value(entries.get(), p + "Name"), made[i].name);
  }
  // The identifiers read as sgdisk prints them.
  if (testing_support::haveProgram("sgdisk")) {
    const auto sgdiskField = [&](const std::string& args, const std::string& label) {
      std::string text;
      EXPECT_EQ(testing_support::runCommand("sgdisk " + args + " '" + disk.string() + "' 2>&1", &text), 0) << text;
      const size_t at = text.find(label);
      if (at == std::string::npos) return std::string("(no " + label + ")");
      return text.substr(at + label.size(), 36);
    };
    EXPECT_EQ(value(header.get(), "Disk GUID"), sgdiskField("-p", "Disk identifier (GUID): "));
    for (int i = 0; i < 2; ++i) {
      const std::string p = "Partition " + std::to_string(i + 1) + "/";
      const std::string args = "-i " + std::to_string(i + 1);
      EXPECT_EQ(value(entries.get(), p + "GUID Type"), sgdiskField(args, "Partition GUID code: ")) << p;
      EXPECT_EQ(value(entries.get(), p + "GUID Unique"), sgdiskField(args, "Partition unique GUID: ")) << p;
    }
  } else if (testing_support::underCI()) {
    ADD_FAILURE() << "sgdisk (gdisk) is needed";
  }
  EXPECT_EQ(testing_support::sha256OfFile(disk), digest);
}

// Where each number of a built-in template lies in its structure, by the format's own
// layout: offset from the structure's start, Python struct format, and whether the template
// shows it in hexadecimal. The hex() byte strings (signatures, GUIDs, code, packed CHS
// addresses, padding) are named apart, so that no number hides among them.
struct NumberAt {
  uint64_t offset;
  std::string name;
  std::string format;
  bool hex = false;
};
struct Layout {
  std::vector<NumberAt> numbers;
  std::vector<std::string> byteStrings;
};

Layout layoutOf(const std::string& file) {
  Layout l;
  auto add = [&](uint64_t offset, const std::string& name, const std::string& format, bool hex = false) {
    l.numbers.push_back({offset, name, format, hex});
  };
  if (file == "MBR.lua") {
    for (uint64_t at = 446; at < 510; at += 16) {
      add(at + 1, "Start Head", "B");
      add(at + 4, "Partition Type", "B");
      add(at + 5, "End Head", "B");
      add(at + 8, "First Sector LBA", "<I");
      add(at + 12, "Num Sectors", "<I");
    }
    l.byteStrings = {"Bootstrap Code", "Status", "Start Cylinder", "End Cylinder", "Signature"};
  } else if (file == "GPTHeader.lua") {
    add(8, "Revision", "<I", true);
    add(12, "Header Size", "<I");
    add(16, "Header CRC32", "<I", true);
    add(24, "Current LBA", "<Q");
    add(32, "Backup LBA", "<Q");
    add(40, "First Usable LBA", "<Q");
    add(48, "Last Usable LBA", "<Q");
    add(72, "Partitions LBA", "<Q");
    add(80, "Num Partitions", "<I");
    add(84, "Partition Entry Size", "<I");
    add(88, "Partitions CRC32", "<I", true);
    l.byteStrings = {"Signature", "Reserved"};
  } else if (file == "GPTEntry.lua") {
    for (uint64_t at = 0; at < 512; at += 128) {
      add(at + 32, "First LBA", "<Q");
      add(at + 40, "Last LBA", "<Q");
      add(at + 48, "Attributes", "<Q", true);
    }
    l.byteStrings = {};
  } else if (file == "APMDriveDescriptor.lua") {
    add(2, "Block Size", ">H");
    add(4, "Block Count", ">I");
  } else if (file == "APMEntry.lua") {
    add(2, "Reserved", ">H");
    add(4, "Num entries", ">I");
    add(8, "Physical Block Start", ">I");
    add(12, "Physical Block Count", ">I");
    add(80, "Logical Block Start", ">I");
    add(84, "Logical Block Count", ">I");
    add(92, "Boot Code Block Start", ">I");
    add(96, "Boot Code Num Bytes", ">I");
    add(100, "Boot Code Load Address", ">I");
    add(104, "Reserved", ">I");
    add(108, "Boot Code Jump Address", ">I");
    add(112, "Reserved", ">I");
    add(116, "Boot Code Checksum", ">I");
    // Big-endian: the status flags and the signature read the same as bytes and as numbers.
    l.byteStrings = {"Signature", "Flags", "Processor type", "Reserved"};
  } else if (file == "ExFAT.lua") {
    add(64, "Partition Offset", "<Q");
    add(72, "Volume Length", "<Q");
    const char* words[] = {"FAT Offset", "FAT Length", "Cluster Offset", "Cluster Length", "Root Cluster",
                           "Volume Serial"};
    for (int i = 0; i < 6; ++i) add(80 + 4 * i, words[i], "<I");
    add(104, "Revision", "<H", true);
    add(106, "Volume Flags", "<H", true);
    const char* bytes[] = {"Bytes Per Sector", "Sectors Per Cluster", "Num FATs", "Drive", "Percent In Use"};
    for (int i = 0; i < 5; ++i) add(108 + i, bytes[i], "B");
    l.byteStrings = {"Jump Code", "Unused", "Signature"};
  } else if (file == "HFSPlusVolumeHeader.lua") {
    add(2, "Version", ">H");
    const char* words[] = {"Journal Info Block", "Create Date", "Modify Date", "Backup Date", "Checked Date",
                           "File Count", "Folder Count", "Block Size", "Total Blocks", "Free Blocks",
                           "Next Allocation", "Rsrc Clump Size", "Data Clump Size", "Next Catalog ID", "Write Count"};
    for (int i = 0; i < 15; ++i) add(12 + 4 * i, words[i], ">I");
    const char* finder[] = {"Bootable Dir ID", "Startup Parent Dir ID", "Open Window Dir ID",
                            "Bootable Dir ID (Mac OS)", "Reserved", "Bootable Dir ID (Mac OS X)"};
    for (int i = 0; i < 6; ++i) add(80 + 4 * i, finder[i], ">I");
    for (uint64_t fork = 112; fork < 512; fork += 80) {
      add(fork, "Logical Size", ">Q");
      add(fork + 8, "Clump Size", ">I");
      add(fork + 12, "Total Blocks", ">I");
      for (uint64_t extent = fork + 16; extent < fork + 80; extent += 8) {
        add(extent, "Start Block", ">I");
        add(extent + 4, "Block Count", ">I");
      }
    }
    // Big-endian bit sets and the volume's identifier.
    l.byteStrings = {"Attributes", "Encodings Bitmap", "Volume ID"};
  } else if (file == "HFSPlusNodeDescriptor.lua") {
    add(0, "fLink", ">I");
    add(4, "bLink", ">I");
    add(8, "kind", "b");
    add(9, "height", "B");
    add(10, "numRecords", ">H");
    add(12, "reserved", ">H");
  }
  return l;
}

// What Python's struct module reads for each number of a layout at `base` of an image, as
// the template shows it: offset -> text.
std::map<uint64_t, std::string> pythonNumbers(const std::filesystem::path& image, uint64_t base, const Layout& layout,
                                              const testing_support::TempDir& dir) {
  std::string rows;
  for (const NumberAt& n : layout.numbers)
    rows += std::to_string(n.offset) + " " + n.format + " " + (n.hex ? "x" : "d") + "\n";
  testing_support::writeFile(dir / "rows.txt", rows);
  testing_support::writeFile(dir / "numbers.py", R"(import struct, sys
f = open(sys.argv[1], 'rb')
base = int(sys.argv[2])
for row in open(sys.argv[3]):
    offset, form, shown = row.split()
    f.seek(base + int(offset))
    size = struct.calcsize(form)
    v = struct.unpack(form, f.read(size))[0]
    print(offset, '0x%0*X' % (2 * size, v) if shown == 'x' else v)
)");
  std::string out;
  EXPECT_EQ(testing_support::runCommand("python3 '" + (dir / "numbers.py").string() + "' '" + image.string() + "' " +
                                            std::to_string(base) + " '" + (dir / "rows.txt").string() + "'",
                                        &out),
            0)
      << out;
  std::map<uint64_t, std::string> read;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    read[std::stoull(line.substr(0, line.find(' ')))] = line.substr(line.find(' ') + 1);
  return read;
}

// Every number every built-in template shows, on the fixtures (made by real tools, with
// answer keys), equals what Python's struct module reads where the format puts it; every
// other field of a template is a byte string or text it names as such.
TEST_F(BuiltinTemplates, EveryNumberAgreesWithAnIndependentReader) {
  if (!testing_support::haveProgram("python3")) {
    if (testing_support::underCI()) FAIL() << "python3 is needed";
    GTEST_SKIP() << "python3 is not installed";
  }
  REQUIRE_FIXTURE(!image("hfsplus").empty(), "images/hfsplus.img.gz");
  auto volume = apply("hfsplus", "HFSPlusVolumeHeader.lua", 1024, "HFS+ Volume Header");
  const uint64_t catalogNode = std::stoull(value(volume.get(), "Catalog File/Extents/Start Block")) *
                               std::stoull(value(volume.get(), "Block Size"));
  const uint64_t gptSectors = std::filesystem::file_size(image("disk-gpt")) / 512;
  struct Use { const char* fixture; const char* file; uint64_t offset; const char* name; };
  const Use uses[] = {
      {"disk-mbr", "MBR.lua", 0, "Master Boot Record"},
      {"disk-gpt", "MBR.lua", 0, "Master Boot Record"},  // the protective MBR
      {"disk-gpt", "GPTHeader.lua", 512, "GUID Partition Table Header"},
      {"disk-gpt", "GPTHeader.lua", 512 * (gptSectors - 1), "GUID Partition Table Header"},  // the backup
      {"disk-gpt", "GPTEntry.lua", 1024, "GUID Partition Table Entry"},
      {"disk-apm", "APMDriveDescriptor.lua", 0, "Apple Drive Descriptor Record"},
      {"disk-apm", "APMEntry.lua", 512, "Apple Partition Map Entry"},
      {"disk-apm", "APMEntry.lua", 1024, "Apple Partition Map Entry"},
      {"exfat", "ExFAT.lua", 0, "exFAT Boot Sector"},
      {"hfsplus", "HFSPlusVolumeHeader.lua", 1024, "HFS+ Volume Header"},
      {"hfsplus", "HFSPlusNodeDescriptor.lua", catalogNode, "HFS+ Node Descriptor"},
  };
  const std::set<int> numberKinds = {NV::kTemplateUint8, NV::kTemplateUint16, NV::kTemplateUint32,
                                     NV::kTemplateUint64, NV::kTemplateInt8,  NV::kTemplateInt16,
                                     NV::kTemplateInt32, NV::kTemplateInt64, NV::kTemplateMacDateTime,
                                     NV::kTemplateHex16, NV::kTemplateHex32, NV::kTemplateHex64};
  std::set<std::string> covered;
  for (const Use& use : uses) {
    const std::string where = std::string(use.file) + " at " + std::to_string(use.offset) + " of " + use.fixture;
    auto root = apply(use.fixture, use.file, use.offset, use.name);
    ASSERT_TRUE(root) << where;
    const Layout layout = layoutOf(use.file);
    ASSERT_FALSE(layout.numbers.empty()) << where;
    const std::map<uint64_t, std::string> python = pythonNumbers(image(use.fixture), use.offset, layout, dir_);
    std::map<uint64_t, const NumberAt*> numbers;
    for (const NumberAt& n : layout.numbers) numbers[n.offset] = &n;
    size_t shown = 0;
    std::vector<const Section*> pending{root.get()};
    while (!pending.empty()) {
      const Section* s = pending.back();
      pending.pop_back();
      for (const auto& child : s->children) pending.push_back(child.get());
      if (s->isSection) continue;
      const uint64_t at = s->offset - use.offset;
      if (!numberKinds.count(s->kind)) {
        if (s->kind == NV::kTemplateHex)
          EXPECT_NE(std::find(layout.byteStrings.begin(), layout.byteStrings.end(), s->name), layout.byteStrings.end())
              << where << ": " << s->name << " at " << at << " is shown as bytes";
        continue;
      }
      auto n = numbers.find(at);
      if (n == numbers.end()) {
        ADD_FAILURE() << where << ": no number of the format lies at " << at << " (" << s->name << ")";
        continue;
      }
      ++shown;
      EXPECT_EQ(s->name, n->second->name) << where << " at " << at;
      const bool hexKind = s->kind == NV::kTemplateHex16 || s->kind == NV::kTemplateHex32 || s->kind == NV::kTemplateHex64;
      EXPECT_EQ(hexKind, n->second->hex) << where << ": " << s->name;
      auto read = python.find(at);
      ASSERT_NE(read, python.end()) << where << ": " << s->name;
      EXPECT_EQ(s->value, read->second) << where << ": " << s->name << " at " << at;
    }
    EXPECT_EQ(shown, layout.numbers.size()) << where;
    covered.insert(use.file);
  }
  // Every built-in template took part.
  for (const auto& entry : std::filesystem::directory_iterator(testing_support::sourceDir() / "qt/hexview/templates"))
    EXPECT_TRUE(covered.count(entry.path().filename().string())) << entry.path().filename();
}

} // namespace
