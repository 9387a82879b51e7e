#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <utf8.h>
#include <utf8proc.h>

#include "common/log_file.h"
#include "tests/support/test_support.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string utf8Of(char32_t cp) {
    std::string out;
    utf8::append(static_cast<uint32_t>(cp), std::back_inserter(out));
    return out;
}

} // namespace

TEST(TextEncoding, DecodesTheFourOnDiskEncodings) {
    struct Case {
        std::string input;
        TextEncoding encoding;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {bytes({0x41, 0x00, 0x42}), kTextEncodingUtf16LE, "A"},  // odd last byte ignored
        {bytes({0x41, 0x00, 0x42}), kTextEncodingUtf16BE, ""},   // odd length refused
        {bytes({0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}), kTextEncodingUtf16LE, "\u00e9\U0001F600"},
        {bytes({0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}), kTextEncodingUtf16BE, "\u00e9\U0001F600"},
        // Byte-order marks are not interpreted: each becomes a character.
        {bytes({0xFF, 0xFE, 0x41, 0x00}), kTextEncodingUtf16LE, "\uFEFFA"},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), kTextEncodingUtf16BE, "\uFEFFA"},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), kTextEncodingUtf16LE, "\uFFFE\u4100"},
        {bytes({0x41, 0x00, 0x00, 0x00}), kTextEncodingUtf16LE, "A"},  // trailing NULs dropped
        {bytes({0x00, 0xD8, 0x41, 0x00}), kTextEncodingUtf16LE, "\uFFFDA"},  // lone surrogate
        {bytes({0x8A, 0x41, 0xDB, 0xF0}), kTextEncodingMacRoman, "\u00e4A\u20ac\uF8FF"},
        {bytes({0x80, 0x81, 0x9F, 0xE9}), kTextEncodingWindows1252, "\u20ac\u0081\u0178\u00e9"},
        {"", kTextEncodingWindows1252, ""},
        {"abc", static_cast<TextEncoding>(4), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeToUtf8(c.input.data(), c.encoding, static_cast<ptrdiff_t>(c.input.size())),
                  c.expected)
            << testing::PrintToString(c.input) << " as " << c.encoding;
    }
    // Length -1 stops at the first NUL byte.
    EXPECT_EQ(decodeToUtf8("caf\x8E", kTextEncodingMacRoman, -1), "caf\u00e9");
    EXPECT_EQ(decodeToUtf8("A\0B", kTextEncodingUtf16LE, -1), "");
}

TEST(TextEncoding, SingleByteCodePagesRoundTripEveryByte) {
    for (unsigned codePage : {kCodePageMac, kCodePageWindows1252, kCodePageLatin1}) {
        std::string all;
        for (int b = 1; b < 256; ++b)
            all.push_back(static_cast<char>(b));
        const std::u16string wide =
            multiByteToWide(all.data(), static_cast<ptrdiff_t>(all.size()), codePage);
        ASSERT_EQ(wide.size(), all.size());
        EXPECT_EQ(wideToMultiByte(wide.data(), static_cast<ptrdiff_t>(wide.size()), codePage), all)
            << codePage;
    }
    const std::u16string missing = u"\u0100\U0001F600";
    EXPECT_EQ(wideToMultiByte(missing.data(), 2, kCodePageWindows1252), "??");
}

TEST(TextEncoding, CodePageWrappersFollowThePlatformContract) {
    const std::u16string withNul = multiByteToWide("h\xC3\xA9", -1, kCodePageUtf8);
    EXPECT_EQ(withNul, (std::u16string{u'h', 0xE9, 0}));
    EXPECT_EQ(wideToMultiByte(withNul.data(), -1, kCodePageUtf8), "h\u00e9");
    EXPECT_EQ(wideToMultiByte(withNul.data(), 3, kCodePageUtf8), "h\u00e9");  // NUL removed

    EXPECT_EQ(multiByteToWide("a\xFF\xE2\x82z", 5, kCodePageUtf8), u"a\uFFFD\uFFFDz");
    const std::u16string lone = {u'x', 0xDC00};
    EXPECT_EQ(wideToMultiByte(lone.data(), 2, kCodePageUtf8), "x\uFFFD");

    EXPECT_TRUE(multiByteToWide("abc", 0, kCodePageUtf8).empty());
    EXPECT_TRUE(multiByteToWide(nullptr, 3, kCodePageUtf8).empty());
    EXPECT_TRUE(multiByteToWide("abc", 3, 37).empty());  // a code page it does not know
    EXPECT_TRUE(wideToMultiByte(u"abc", -2, kCodePageUtf8).empty());
    EXPECT_EQ(wideToUtf8(u"\U0001F600"), "\U0001F600");
    EXPECT_EQ(wideToUtf8(std::u16string()), "");
}

TEST(TextEncoding, UnicodeToUtf8WritesABoundedTerminatedCopy) {
    struct Case {
        std::string source;
        int encoding;
        size_t destinationSize;
        int status;
        std::string written;
    };
    const std::string hfsAscii = bytes({0, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0, 'F'});
    const std::vector<Case> cases = {
        {hfsAscii, 2, 4, 0, "ABC"},
        {hfsAscii, 2, 64, 0, "ABCDEF"},
        {bytes({0, 'a', 0, 0xE9}), 2, 64, 0, "a\u00e9"},
        {bytes({'a', 0, 0xE9, 0}), 1, 64, 0, "a\u00e9"},
        {bytes({'a', 0, 0xE9, 0}), 1, 3, 0, "a"},  // a cut character is dropped whole
        {bytes({'a', 0, 0x3D, 0xD8, 0x00, 0xDE}), 1, 5, 0, "a"},
        {"caf\x8E", 3, 64, 0, "caf\u00e9"},
        {"\x80 5", 4, 64, 0, "\u20ac 5"},
        {"\x80 5", 4, 1, 0, ""},
        {"abcde", 1, 64, -1, ""},
        {"abcd", 5, 64, -15, ""},
        {"abcd", 0, 64, -15, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> out(c.destinationSize + 1, 'Z');
        const int status = unicode_to_utf8(c.source.data(), static_cast<unsigned>(c.source.size()),
                                           c.encoding, out.data(), c.destinationSize);
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.source) << " " << c.encoding;
        if (status == 0) {
            EXPECT_EQ(std::string(out.data()), c.written) << testing::PrintToString(c.source);
        }
        EXPECT_EQ(out[c.destinationSize], 'Z') << "wrote past the destination";
    }
    char out[8] = "keep";
    EXPECT_EQ(unicode_to_utf8("ab", 0, 1, out, sizeof out), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(unicode_to_utf8("ab", 2, 1, out, 0), -1);
}

TEST(TextEncoding, ShorthandsPickTheirEncodings) {
    char out[32];
    EXPECT_EQ(cp1252_to_utf8("\x93quoted\x94", 8, out, sizeof out), 0);
    EXPECT_STREQ(out, "\u201cquoted\u201d");
    EXPECT_EQ(cp1252_to_utf8("x", 0, out, sizeof out), -1);

    const std::string bigEndian = bytes({0, 'n', 0, 0xE4, 0, 'm'});
    const std::string little = bytes({'n', 0, 0xE4, 0, 'm', 0});
    EXPECT_EQ(utf16_to_utf8(little.data(), 3, out, sizeof out, false), 0);
    EXPECT_STREQ(out, "n\u00e4m");
    EXPECT_EQ(utf16_to_utf8(bigEndian.data(), 3, out, sizeof out, true), 0);
    EXPECT_STREQ(out, "n\u00e4m");
    EXPECT_EQ(utf16_to_utf8(little.data(), 0, out, sizeof out, false), -1);
}

TEST(TextEncoding, ConversionProblemsAreLogged) {
    testing_support::TempDir dir;
    const std::string path = (dir / "conversion.log").string();
    log_open(path.c_str());
    char out[16];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(unicode_to_utf8("abcde", 5, 1, out, sizeof out), -1);
    // Only NUL units: the conversion yields nothing, which is logged but is no failure.
    EXPECT_EQ(unicode_to_utf8(std::string(4, '\0').data(), 4, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(cp1252_to_utf8("\0", 1, out, sizeof out), 0);
    EXPECT_EQ(unicode_to_utf8("ab", 0, 1, out, sizeof out), -1);
    log_close();

    const std::string log = testing_support::readFile(path);
    EXPECT_NE(log.find("unicode_to_utf8: Uneven number of bytes passed in"), std::string::npos) << log;
    EXPECT_NE(log.find("unicode_to_utf8: Couldn't convert 4 bytes to utf8 from 1"), std::string::npos);
    EXPECT_NE(log.find("unicode_to_utf8: Couldn't convert 1 bytes to utf8 from 4"), std::string::npos);
    EXPECT_EQ(log.find("Couldn't convert 0 bytes"), std::string::npos);
}

TEST(TextEncoding, NameCharactersExcludeWhatUnicode12_1LeavesUnassigned) {
    struct Case {
        std::string character;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"a", true},
        {"/", false},
        {std::string(1, '\0'), false},
        {"\xFF", true},                 // single bytes are not checked further
        {"\u00e9", true},
        {"\u0378", false},              // CD B8
        {"\u037F", true},
        {"\u07FC", false},              // last two-byte row
        {"\u08BE", false},              // assigned only in Unicode 13.0
        {"\u0D04", false},
        {"\uFFFD", true},
        {"\uFFFE", false},              // noncharacter
        {"\uFDD0", false},
        {"\uE000", true},               // private use is assigned
        {"\U0001F600", true},           // Unicode 6.1
        {"\U0001000C", false},
        {"\U0010FFFF", false},
        {"\U00100000", true},
        {"", false},
        {"abcde", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_name_char(c.character.data(), c.character.size()), c.valid)
            << testing::PrintToString(c.character);
    }
}

TEST(TextEncoding, NameCharTableIsOrderedAndCoversEveryCodePointStillUnassigned) {
    const struct {
        const NameCharRange* rows;
        size_t count;
        size_t expected;
    } tables[] = {{kUnassignedUtf8Two, kUnassignedUtf8TwoCount, 17},
                  {kUnassignedUtf8Three, kUnassignedUtf8ThreeCount, 330},
                  {kUnassignedUtf8Four, kUnassignedUtf8FourCount, 319}};
    for (const auto& t : tables) {
        EXPECT_EQ(t.count, t.expected);
        for (size_t i = 0; i < t.count; ++i) {
            EXPECT_LE(t.rows[i].first, t.rows[i].last);
            if (i > 0) {
                EXPECT_LT(t.rows[i - 1].last, t.rows[i].first);
            }
        }
    }
    // Whatever is unassigned in the newer data that utf8proc carries was unassigned in 12.1.
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CN) {
            const std::string c = utf8Of(cp);
            ASSERT_FALSE(valid_name_char(c.data(), c.size())) << std::hex << uint32_t(cp);
        }
    }
}

// Names a folder that folds case takes as one get one key; names it keeps apart keep theirs.
TEST(TextEncoding, FoldedNamesJoinWhatCaseFoldingFoldersTakeAsOneName) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Case.txt", "CASE.TXT", true},
        {"case.txt", "cAsE.TxT", true},
        {"caf\xC3\xA9", "CAF\xC3\x89", true},          // é and É
        {"caf\xC3\xA9", "cafe\xCC\x81", true},         // é precomposed and decomposed
        {"\xC4\xB1nfo", "INFO", true},                 // dotless ı upper-cases to I
        {"Stra\xC3\x9F" "e", "STRASSE", true},         // ß folds to ss
        {"\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x83", true},  // Σος and σοσ
        {"\xE2\x84\xAA", "k", true},                   // the Kelvin sign
        {"case.txt", "case.tx", false},
        {"a#7F", "a#7f", true},
        {"caf\xC3\xA9", "cafe", false},
        {"lone\xC3", "LONE\xC3", true},                // not UTF-8: ASCII letters still fold
        {"lone\xC3", "lone\xC4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(fold_name_case(c.a) == fold_name_case(c.b), c.same);
    }
}
