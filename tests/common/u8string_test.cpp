#include "common/u8string.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

using norvale::u8string;

namespace {

constexpr size_t npos = u8string::npos;

// The same text built so that it is not flagged ASCII (UTF-16 input never is).
u8string unflagged(const std::string& ascii) {
    return u8string(std::u16string(ascii.begin(), ascii.end()));
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

} // namespace

TEST(U8String, Utf8InputIsKeptUnlessItCarriesCombiningMarks) {
    struct Case {
        std::string input;
        std::string stored;
        size_t length;
        bool ascii;
    };
    const std::vector<Case> cases = {
        {"hello", "hello", 5, true},
        {std::string("a\0b", 3), std::string("a\0b", 3), 3, true},
        {"cafe\u0301", "caf\u00e9", 4, false},           // composed
        {"caf\u00e9", "caf\u00e9", 4, false},            // already composed, kept
        {"\u212B", "\u212B", 1, false},                  // no marks: kept, though NFC differs
        {"e\u0323\u0302x", "\u1ec7x", 2, false},         // marks reordered and composed
        {"\U0001F600", "\U0001F600", 1, false},
    };
    for (const Case& c : cases) {
        const u8string s(c.input);
        EXPECT_EQ(s.bytes(), c.stored) << c.input;
        EXPECT_EQ(s.length(), c.length) << c.input;
        EXPECT_EQ(s.is_ascii(), c.ascii) << c.input;
        // Every byte-input form stores alike.
        EXPECT_EQ(u8string(c.input.data(), c.input.size()).bytes(), c.stored);
        EXPECT_EQ(u8string(std::string(c.input)).bytes(), c.stored);
    }
}

TEST(U8String, WideInputIsAlwaysNormalizedAndNeverFlaggedAscii) {
    EXPECT_EQ(u8string(std::u16string(u"\u212B")).bytes(), "\u00c5");
    EXPECT_EQ(u8string(std::u32string(U"\u212B")).bytes(), "\u00c5");
    EXPECT_EQ(u8string(std::wstring(L"cafe\u0301")).bytes(), "caf\u00e9");
    EXPECT_EQ(u8string(u"\U0001F600").bytes(), "\U0001F600");
    EXPECT_FALSE(u8string(std::u16string(u"abc")).is_ascii());
    EXPECT_FALSE(u8string(std::u32string(U"abc")).is_ascii());
}

TEST(U8String, PointerFormsWithCountZeroReadToTheTerminator) {
    EXPECT_EQ(u8string("abc\0def", 0).bytes(), "abc");
    EXPECT_EQ(u8string("abc\0def", 7).size(), 7u);
    EXPECT_EQ(u8string(u"ab\0c", 0).bytes(), "ab");
    EXPECT_EQ(u8string(U"ab\0c", 4).size(), 4u);
    EXPECT_TRUE(u8string("").empty());
}

TEST(U8String, NullPointersAreRejected) {
    const auto expectNull = [](auto build) {
        try {
            build();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "u8string NULL");
        }
    };
    expectNull([] { u8string s(static_cast<const char*>(nullptr), 3); });
    expectNull([] { u8string s(static_cast<const char16_t*>(nullptr)); });
    expectNull([] { u8string s(static_cast<const char32_t*>(nullptr)); });
    expectNull([] { u8string s(static_cast<const wchar_t*>(nullptr)); });
}

TEST(U8String, MalformedUtf8ThrowsWithTheFirstByteOfTheSequence) {
    struct Case {
        std::string bytes;
        uint8_t octet;
    };
    const std::vector<Case> cases = {
        {"\xC0\x80", 0xC0},               // overlong NUL
        {"\xE0\x80\xAF", 0xE0},           // overlong "/"
        {"ab\xED\xA0\x80", 0xED},         // encoded surrogate
        {"\xF4\x90\x80\x80", 0xF4},       // above U+10FFFF
        {"\xE2\x82", 0xE2},               // truncated at the end
        {"x\xE2\x82y", 0xE2},             // incomplete inside
        {"\x80", 0x80},                   // stray continuation byte
        {"ok\xFF", 0xFF},                 // never a UTF-8 byte
    };
    for (const Case& c : cases) {
        try {
            u8string s(c.bytes);
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.bytes);
        } catch (const utf8::invalid_utf8& e) {
            EXPECT_EQ(e.utf8_octet(), c.octet) << testing::PrintToString(c.bytes);
        }
        EXPECT_FALSE(u8string::is_valid_utf8(c.bytes.c_str()));
        EXPECT_THROW(u8string::classify(c.bytes.data(), c.bytes.data() + c.bytes.size()),
                     utf8::invalid_utf8);
    }
}

TEST(U8String, UnpairedSurrogatesAndBadCodePointsAreRejected) {
    struct Case {
        std::u16string units;
        uint16_t offending;
    };
    const std::vector<Case> cases = {
        {{0xD800}, 0xD800},                  // lead at the end
        {{u'a', 0xD83D, u'b'}, u'b'},        // lead followed by a non-trail
        {{0xD83D, 0xD83D, 0xDE00}, 0xD83D},  // two leads: the second is "the unit after"
        {{0xDC00}, 0xDC00},                  // lone trail
        {{u'x', 0xDE00, u'y'}, 0xDE00},
    };
    for (const Case& c : cases) {
        try {
            u8string s(c.units);
            ADD_FAILURE() << "accepted unit " << c.offending;
        } catch (const utf8::invalid_utf16& e) {
            EXPECT_EQ(e.utf16_word(), c.offending);
        }
    }
    for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
        try {
            u8string s(std::u32string(1, bad));
            ADD_FAILURE() << "accepted " << uint32_t(bad);
        } catch (const utf8::invalid_code_point& e) {
            EXPECT_EQ(e.code_point(), uint32_t(bad));
        }
    }
    EXPECT_THROW(u8string("a").push_back(0xD800), utf8::invalid_code_point);
}

TEST(U8String, Utf16RoundTrips) {
    const std::vector<std::string> texts = {
        "", "plain", "caf\u00e9", "\U0001F600", "a\U00010000z\U0010FFFF", "\uFFFF\uE000",
        std::string("nul\0inside", 10), "\u65e5\u672c\u8a9e.txt",
    };
    for (const std::string& t : texts) {
        const u8string s(t);
        const std::u16string wide = s.to_wstring();
        EXPECT_EQ(u8string(wide).bytes(), t);
        EXPECT_EQ(u8string(s.to_u32string()).bytes(), t);
    }
    EXPECT_EQ(u8string("\U0001F600").to_wstring(), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(u8string("a\U0010FFFF").to_wstring(), (std::u16string{u'a', 0xDBFF, 0xDFFF}));
}

TEST(U8String, AtCountsCodePoints) {
    const u8string s("h\u00e9\U0001F600o");
    EXPECT_EQ(s.at(1), U'\u00e9');
    EXPECT_EQ(s.at(2), U'\U0001F600');
    EXPECT_EQ(s.at(3), U'o');
    EXPECT_EQ(s.at(4), u8string::kNoCodePoint);
    EXPECT_EQ(u8string("abc").at(5), char32_t(0xFFFFFFFF));
}

TEST(U8String, AppendComposesALeadingMarkWithTheLeftPart) {
    u8string s("e");
    s.append(u8string("\u0301"));
    EXPECT_EQ(s.bytes(), "\u00e9");
    EXPECT_EQ(s.length(), 1u);
    EXPECT_FALSE(s.is_ascii());
    s.append(u8string("x"));
    EXPECT_EQ(s.bytes(), "\u00e9x");
    EXPECT_EQ(s.length(), 2u);

    // A mark-free left part is renormalized as a whole when a mark arrives.
    u8string angstrom("\u212B");
    angstrom.append(u8string("\u0301"));
    EXPECT_EQ(angstrom.bytes(), "\u01fa");

    u8string ascii("ab");
    ascii += u8string("cd");
    EXPECT_TRUE(ascii.is_ascii());
    EXPECT_EQ(ascii.length(), 4u);
    ascii += ascii;
    EXPECT_EQ(ascii.bytes(), "abcdabcd");
    EXPECT_EQ(ascii.length(), 8u);

    u8string pushed("e");
    pushed.push_back(U'!');
    pushed.push_back(0x301);  // follows "!", so nothing composes
    pushed.push_back(U'\U0001F600');
    EXPECT_EQ(pushed.bytes(), "e!\u0301\U0001F600");
    EXPECT_EQ(pushed.length(), 4u);
    u8string composed("a");
    composed.push_back(0x30A);
    EXPECT_EQ(composed.bytes(), "\u00e5");
}

TEST(U8String, PopBackRemovesWholeCodePoints) {
    struct Case {
        std::string before;
        std::string after;
        bool asciiAfter;
    };
    const std::vector<Case> cases = {
        {"\u00e9", "", true},  // one code point: empty and flagged ASCII
        {"a\U0001F600", "a", false},
        {"\U0001F600b", "\U0001F600", false},
        {"ab", "a", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        u8string s(c.before);
        s.pop_back();
        EXPECT_EQ(s.bytes(), c.after);
        EXPECT_EQ(s.is_ascii(), c.asciiAfter) << c.before;
        EXPECT_EQ(s.length(), u8string(c.after).length());
    }
}

TEST(U8String, ComparesPerCodePointWithOptionalCaseFolding) {
    struct Case {
        std::string a;
        std::string b;
        int options;
        int expected;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", 0, -1},
        {"ab", "abc", 0, -1},
        {"b", "abc", 0, 1},
        {"abc", "ABD", 1, -1},
        {"ABC", "abc", 1, 0},
        {"ABC", "abc", 0, -1},
        {"Stra\u00dfe", "STRASSE", 1, 1},    // ß folds to "ss" and meets "S" alone
        {"\u00c9cole", "\u00e9COLE", 1, 0},
        {"\u00c9cole", "\u00e9cole", 0, -1},
        {"\u212B", "\u00c5", 0, 0},          // canonically equivalent code points
        {"\u212Bx", "\u00c5y", 0, -1},
        {"\u0130", "i", 1, 1},               // İ folds to i + U+0307
        {"\U0001F600", "\U0001F601", 1, -1},
        {"", "", 0, 0},
        {"", "a", 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(u8string(c.a).compare(u8string(c.b), c.options)), c.expected)
            << c.a << " vs " << c.b << " options " << c.options;
        EXPECT_EQ(sign(u8string(c.b).compare(u8string(c.a), c.options)), -c.expected)
            << c.b << " vs " << c.a;
    }
}

TEST(U8String, ComparesRanges) {
    const u8string s("h\u00e9llo w\u00f6rld");
    EXPECT_EQ(s.compare(6, 5, u8string("w\u00f6rld")), 0);
    EXPECT_EQ(s.compare(6, npos, u8string("W\u00d6RLD"), 1), 0);
    EXPECT_EQ(s.compare(1, 4, u8string("x\u00e9llx"), 1, 3), 1);  // "éllo" vs "éll"
    EXPECT_EQ(s.compare(1, 3, u8string("x\u00e9llx"), 1, 3), 0);
    EXPECT_EQ(s.compare(11, 1, u8string("")), 0);                 // start at the end
    EXPECT_THROW(s.compare(12, 1, u8string("a")), utf8::not_enough_room);
    EXPECT_THROW(u8string("a").compare(0, 1, s, 13, 1), utf8::not_enough_room);

    const u8string ascii("hello world");
    EXPECT_EQ(ascii.compare(6, 5, u8string("world")), 0);
    EXPECT_EQ(sign(ascii.compare(0, 5, u8string("help"))), -1);
    EXPECT_THROW(ascii.compare(12, 1, u8string("a")), std::out_of_range);
}

TEST(U8String, FindsTextsAndCodePoints) {
    struct Case {
        std::string hay;
        std::string needle;
        size_t pos;
        int options;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"hello world", "o", 0, 0, 4},
        {"hello world", "o", 5, 0, 7},
        {"hello world", "world", 7, 0, npos},
        {"hello world", "WORLD", 0, 1, 6},
        {"hello world", "", 3, 0, 3},
        {"hello", "hello!", 0, 0, npos},
        {"say h\u00e9llo", "H\u00c9LLO", 0, 1, 4},
        {"say h\u00e9llo", "H\u00c9LLO", 0, 0, npos},
        {"say h\u00e9llo", "llo", 0, 0, 6},
        {"say h\u00e9llo", "llo", 7, 0, npos},
        {"\u00e9\u00e9\u00e9", "\u00e9\u00e9", 1, 0, 1},
        {"\u00e9ab", "", 1, 0, 1},
        {"\u00e9ab", "", 3, 0, npos},  // the end is no match for an empty text here
        {"Stra\u00dfe", "SS", 0, 1, npos},
        {"x\U0001F600y", "\U0001F600Y", 0, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8string(c.hay).find(u8string(c.needle), c.pos, c.options), c.expected)
            << c.hay << " / " << c.needle << " at " << c.pos;
    }

    const u8string mixed("A\u00e9b\u00c9");
    EXPECT_EQ(mixed.find(U'\u00c9'), 3u);
    EXPECT_EQ(mixed.find(U'\u00c9', 0, 1), 1u);
    EXPECT_EQ(mixed.find(U'B', 0, 1), 2u);
    EXPECT_EQ(mixed.find(U'b', 3), npos);
    EXPECT_EQ(u8string("\u212B").find(U'\u00c5'), 0u);  // canonically equivalent
    EXPECT_EQ(u8string("A").find(U'\u0141'), npos);
    EXPECT_EQ(u8string("abc").find(U'c', 3), npos);
}

TEST(U8String, FindsBackwards) {
    struct Case {
        std::string hay;
        std::string needle;
        size_t pos;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"abcabc", "bc", npos, 4},
        {"abcabc", "bc", 3, 1},
        {"abcabc", "bc", 0, npos},
        {"abcabc", "", 2, 2},
        {"abcabc", "", 99, 6},
        {"abc", "abcd", npos, npos},
        {"\u00e9b\u00e9b", "\u00e9b", npos, 2},
        {"\u00e9b\u00e9b", "\u00e9b", 1, 0},
        {"\u00e9b\u00e9b", "\u00c9B", npos, npos},  // always case-sensitive
        {"\u00e9b", "", 1, npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8string(c.hay).rfind(u8string(c.needle), c.pos), c.expected)
            << c.hay << " / " << c.needle << " at " << c.pos;
    }
    const u8string s("a\u00e9a\u00e9");
    EXPECT_EQ(s.rfind(U'\u00e9'), 3u);
    EXPECT_EQ(s.rfind(U'\u00e9', 2), 1u);
    EXPECT_EQ(s.rfind(U'a', 0), 0u);
    EXPECT_EQ(u8string("abca").rfind(U'a', 2), 0u);
    EXPECT_EQ(u8string("abc").rfind(U'\u00e9'), npos);
    EXPECT_EQ(u8string().rfind(U'a'), npos);
    EXPECT_EQ(u8string(std::u16string()).rfind(U'a'), npos);
}

TEST(U8String, AsciiFlagOnlyChangesTheSearchesForAnEmptyText) {
    const std::vector<std::string> hays = {"", "a", "abcabc", "Hello World"};
    const std::vector<std::string> needles = {"a", "bc", "world", "l", "abcabcd"};
    for (const std::string& h : hays) {
        const u8string flagged(h);
        const u8string plain = unflagged(h);
        for (const std::string& n : needles) {
            const u8string needle(n);
            for (size_t pos : {size_t(0), size_t(1), size_t(4), npos}) {
                EXPECT_EQ(flagged.find(needle, pos), plain.find(unflagged(n), pos)) << h << n << pos;
                EXPECT_EQ(flagged.rfind(needle, pos), plain.rfind(unflagged(n), pos)) << h << n << pos;
                EXPECT_EQ(flagged.find(needle.at(0), pos), plain.find(needle.at(0), pos));
                EXPECT_EQ(flagged.rfind(needle.at(0), pos), plain.rfind(needle.at(0), pos));
            }
            EXPECT_EQ(sign(flagged.compare(needle)), sign(plain.compare(unflagged(n))));
        }
    }
    EXPECT_EQ(u8string("abc").rfind(u8string(""), 2), 2u);
    EXPECT_EQ(unflagged("abc").rfind(unflagged(""), 2), npos);
}

TEST(U8String, Substrings) {
    const u8string s("h\u00e9llo");
    const u8string tail = s.substr(2);
    EXPECT_EQ(tail.bytes(), "llo");
    EXPECT_EQ(tail.length(), 3u);
    EXPECT_TRUE(tail.is_ascii());
    EXPECT_EQ(s.substr(1, 2).bytes(), "\u00e9l");
    EXPECT_FALSE(s.substr(1, 2).is_ascii());
    EXPECT_TRUE(s.substr(9, 1).empty());
    EXPECT_TRUE(s.substr(5).empty());
    EXPECT_EQ(s.substr(4, 100).bytes(), "o");
    EXPECT_EQ(u8string("hello").substr(1, 3).bytes(), "ell");
}

TEST(U8String, InsertsAndRenormalizes) {
    u8string s("h\u00e9llo");
    try {
        s.insert(7, u8string("x"));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "u8string insert");
    }
    s.insert(5, u8string("!"));
    EXPECT_EQ(s.bytes(), "h\u00e9llo!");
    s.insert(0, u8string("\U0001F600"));
    EXPECT_EQ(s.bytes(), "\U0001F600h\u00e9llo!");
    EXPECT_EQ(s.length(), 7u);

    u8string marks("ea");
    marks.insert(1, u8string("\u0301"));
    EXPECT_EQ(marks.bytes(), "\u00e9a");
    EXPECT_EQ(marks.length(), 2u);

    u8string ascii("ac");
    ascii.insert(1, u8string("b"));
    EXPECT_EQ(ascii.bytes(), "abc");
    EXPECT_EQ(ascii.length(), 3u);
    EXPECT_THROW(ascii.insert(4, u8string("x")), std::out_of_range);

    u8string self("\u00e9t\u00e9");
    self.insert(1, self);
    EXPECT_EQ(self.bytes(), "\u00e9\u00e9t\u00e9t\u00e9");
}

TEST(U8String, InsertAtBytePositionsAnswersWithACodePointStart) {
    u8string s("ab");
    auto at = s.insert(s.begin() + 1, U'\u00e9');
    EXPECT_EQ(s.bytes(), "a\u00e9b");
    EXPECT_EQ(at - s.begin(), 1);

    // The mark composes with the preceding "e"; the answer is that character's start.
    u8string e("xe");
    at = e.insert(e.end(), U'\u0301');
    EXPECT_EQ(e.bytes(), "x\u00e9");
    EXPECT_EQ(at - e.begin(), 1);

    // Normalizing shortens U+212B before the offset: the answer stays on a character start
    // inside the text.
    u8string shrink("\u212Be");
    at = shrink.insert(shrink.end(), U'\u0301');
    EXPECT_EQ(shrink.bytes(), "\u00c5\u00e9");
    EXPECT_EQ(at - shrink.begin(), 2);

    const u8string source("x\u00e9y");
    u8string target("ab");
    at = target.insert(target.begin() + 1, source.begin() + 1, source.end());
    EXPECT_EQ(target.bytes(), "a\u00e9yb");
    EXPECT_EQ(target.length(), 4u);

    u8string multi("\u00e9");
    EXPECT_THROW(multi.insert(multi.begin() + 1, U'x'), std::out_of_range);  // inside a sequence
    EXPECT_THROW(target.insert(target.begin(), source.begin() + 2, source.end()), utf8::invalid_utf8);
}

TEST(U8String, Erases) {
    struct Case {
        std::string before;
        size_t pos;
        size_t n;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"h\u00e9llo", 1, 2, "hlo"},
        {"h\u00e9llo", 1, npos, "h"},
        {"h\u00e9llo", 3, 100, "h\u00e9l"},
        {"h\u00e9llo", 5, 1, "h\u00e9llo"},
        {"hello", 1, 2, "hlo"},
        {"hello", 5, npos, "hello"},
    };
    for (const Case& c : cases) {
        u8string s(c.before);
        s.erase(c.pos, c.n);
        EXPECT_EQ(s.bytes(), c.after) << c.before << " " << c.pos;
        EXPECT_EQ(s.length(), u8string(c.after).length());
    }
    u8string wide("h\u00e9");
    EXPECT_THROW(wide.erase(3, 1), utf8::not_enough_room);
    u8string ascii("ab");
    EXPECT_THROW(ascii.erase(3, 1), std::out_of_range);

    u8string bytes("a\u00e9b");
    EXPECT_EQ(bytes.length(), 3u);
    auto at = bytes.erase(bytes.begin() + 1, bytes.begin() + 3);
    EXPECT_EQ(bytes.bytes(), "ab");
    EXPECT_EQ(at - bytes.begin(), 1);
    EXPECT_EQ(bytes.length(), 2u);  // the count follows the text
    u8string cut("\u00e9");
    EXPECT_THROW(cut.erase(cut.begin(), cut.begin() + 1), std::out_of_range);
}

TEST(U8String, CopyMoveSwapAndClearKeepTheirFields) {
    u8string a("h\u00e9");
    EXPECT_EQ(a.length(), 2u);
    u8string copy(a);
    EXPECT_EQ(copy.bytes(), a.bytes());
    EXPECT_FALSE(copy.is_ascii());

    u8string moved(std::move(a));
    EXPECT_EQ(moved.bytes(), "h\u00e9");
    EXPECT_TRUE(a.empty());  // NOLINT: a move leaves an empty string
    EXPECT_TRUE(a.is_ascii());

    u8string b("xyz");
    moved.swap(b);
    EXPECT_EQ(moved.bytes(), "xyz");
    EXPECT_TRUE(moved.is_ascii());
    EXPECT_EQ(b.length(), 2u);
    EXPECT_FALSE(b.is_ascii());

    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(b.is_ascii());
    EXPECT_EQ(b.length(), 0u);

    u8string given("\u00e9t\u00e9");
    const std::string out = std::move(given).take_bytes();
    EXPECT_EQ(out, "\u00e9t\u00e9");
    EXPECT_TRUE(given.empty());  // NOLINT
    EXPECT_EQ(given.length(), 0u);
}

TEST(U8String, ClassifiesAndValidates) {
    const auto kind = [](const std::string& s) { return u8string::classify(s.data(), s.data() + s.size()); };
    EXPECT_EQ(kind("abc"), 3);
    EXPECT_EQ(kind(""), 3);
    EXPECT_EQ(kind("\u00e9"), 2);
    EXPECT_EQ(kind("e\u0301"), 0);

    const std::string bad = "ab\xC3(";
    bool ascii = true;
    bool noMarks = false;
    const char* stop = u8string::validate(bad.data(), bad.data() + bad.size(), &ascii, &noMarks);
    EXPECT_EQ(stop - bad.data(), 2);
    EXPECT_FALSE(ascii);

    EXPECT_TRUE(u8string::is_valid_utf8("plain", &ascii));
    EXPECT_TRUE(ascii);
    EXPECT_TRUE(u8string::is_valid_utf8("\u00e9", &ascii));
    EXPECT_FALSE(ascii);
}

TEST(U8String, NormalizesAndDecomposesWithUtf8procOptions) {
    EXPECT_EQ(u8string::normalize("e\xCC\x81", 0, u8string::kNfcOptions), "\u00e9");
    EXPECT_EQ(u8string::normalize("A\xCC\x8A!", 3, u8string::kNfcOptions), "\u00c5");

    int32_t buffer[8];
    ASSERT_EQ(u8string::decompose(0x1E69, buffer, 8, u8string::kNfcOptions), 3u);  // ṩ
    EXPECT_EQ(buffer[0], 's');
    EXPECT_EQ(u8string::decompose(U'A', buffer, 8, u8string::kNfcCaseFoldOptions), 1u);
    EXPECT_EQ(buffer[0], 'a');
    try {
        u8string::decompose(0x1E69, buffer, 2, u8string::kNfcOptions);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UTF decomp buffer overflow");
    }
}

TEST(U8String, ComparesSingleCodePoints) {
    struct Case {
        char32_t a;
        char32_t b;
        bool ci;
        int expected;
    };
    const std::vector<Case> cases = {
        {U'a', U'b', false, -1},
        {U'b', U'a', false, 1},
        {U'A', U'a', true, 0},
        {0x212B, 0xC5, false, 0},
        {0x212A, U'k', true, 0},   // KELVIN SIGN
        {0xDF, U's', true, 1},     // "ss" is longer than "s"
        {0xD800, U'a', false, -1}, // not a scalar value
        {U'a', 0x110000, true, -1},
        {0x1F600, 0x1F600, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u8string::compare_code_points(c.a, c.b, c.ci), c.expected)
            << std::hex << uint32_t(c.a) << " " << uint32_t(c.b);
}

TEST(U8String, EqualityHashingAndTheCStringCheckAgree) {
    EXPECT_TRUE(u8string_equal(u8string("\u212B"), "\u00c5"));
    EXPECT_TRUE(u8string_equal(u8string("abc"), "abc"));
    EXPECT_FALSE(u8string_equal(u8string("abc"), "ABC"));
    EXPECT_FALSE(u8string_equal(u8string("a"), "a\xC3"));
    EXPECT_FALSE(u8string_equal(u8string(""), nullptr));

    const std::vector<std::pair<std::string, std::string>> equal = {
        {"\u212B", "\u00c5"}, {"\u212A", "K"}, {"caf\u00e9", "cafe\u0301"}, {"abc", "abc"}};
    for (const auto& [x, y] : equal) {
        const u8string a(x);
        const u8string b = y == "abc" ? unflagged(y) : u8string(y);
        EXPECT_TRUE(a == b) << x;
        EXPECT_EQ(std::hash<u8string>()(a), std::hash<u8string>()(b)) << x;
    }
    std::unordered_set<u8string> set = {u8string("\u212B"), u8string("K")};
    EXPECT_EQ(set.count(u8string("\u00c5")), 1u);
    EXPECT_EQ(set.count(u8string("\u212A")), 1u);
    EXPECT_EQ(set.count(u8string("k")), 0u);
    EXPECT_TRUE(u8string("a") < u8string("b"));
    EXPECT_EQ((u8string("e") + u8string("\u0301")).bytes(), "\u00e9");
}
