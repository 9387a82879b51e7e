#include "common/log_reader.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_file.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::utc;
using testing_support::writeFile;

std::vector<LogEntry> parse(const std::string& text)
{
    LogParser parser;
    return parse_log_text(parser, text.data(), text.size());
}

TEST(SplitLines, TakesFirstLineAndKeepsTheRest)
{
    struct Case {
        std::string buffer;
        bool taken;
        std::string line;
        std::string rest;
    };
    const Case cases[] = {
        {"a\nb", true, "a", "b"},
        {"a\r\nb\r\n", true, "a", "b\r\n"},
        {"a\r\r\n", true, "a\r", ""},   // only one CR is dropped
        {"a\rb\n", true, "a\rb", ""},   // a CR inside the line stays
        {"\n\n", true, "", "\n"},
        {"no end", false, "", "no end"},
        {"", false, "", ""},
        {"\r", false, "", "\r"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        std::string line = "untouched";
        EXPECT_EQ(split_lines(buffer, line), c.taken) << c.buffer;
        EXPECT_EQ(buffer, c.rest) << c.buffer;
        if (c.taken) {
            EXPECT_EQ(line, c.line) << c.buffer;
        }
    }
}

TEST(ParseLogText, MessageTimeComesFromHourHeaderMinutesAndSeconds)
{
    // The stamps of this version, and those of logs written before milliseconds had three
    // digits and the zone four.
    for (const char* log : {"2024-03-05 14:00:00 +0000\n:05:09.007: [I] x\n",
                            "2024-03-05 14:00:00 +000\n:05:09.7  : [I] x\n"}) {
        auto entries = parse(log);
        ASSERT_EQ(entries.size(), 1u) << log;
        EXPECT_EQ(entries[0].time, utc(2024, 3, 5, 14, 5, 9)) << log;
        EXPECT_EQ(entries[0].milliseconds, 7u) << log;
        EXPECT_EQ(entries[0].level, 3) << log;
        EXPECT_EQ(entries[0].text, "x") << log;
    }
}

TEST(ParseLogText, TagLetterGivesLevel)
{
    const std::pair<char, int> cases[] = {{'C', 0}, {'E', 1}, {'W', 2}, {'I', 3}, {'U', 4},
                                          {'V', 10}, {'D', 15}, {'T', 16}, {'X', 3}, {'e', 3}};
    for (auto [letter, level] : cases) {
        std::string text = "2024-03-05 14:00:00 +000\n:00:00.0  : [";
        text += letter;
        text += "] message\n";
        auto entries = parse(text);
        ASSERT_EQ(entries.size(), 1u) << letter;
        EXPECT_EQ(entries[0].level, level) << letter;
        EXPECT_EQ(entries[0].text, "message") << letter;
    }
}

TEST(ParseLogText, UntaggedAndShortLines)
{
    struct Case {
        std::string line;
        int level;
        std::string text;
        uint32_t millis;
    };
    const Case cases[] = {
        // the header line written at open has no tag
        {":00:01.999: **** Tessaril v6 ****", 3, "**** Tessaril v6 ****", 999},
        {":00:01.45 : [W]", 2, "", 45},          // tag without text
        {":00:01.45 : [W]x", 2, "", 45},         // text starts at byte 16
        {":00:01.0  : ", 3, "", 0},              // nothing after the time stamp
        {":00:01.0", 3, "", 0},                  // shorter than the time stamp
        {":00:01.0  : [W", 3, "[W", 0},          // no closing bracket
        {":00:01.0  : (W) x", 3, "(W) x", 0},    // not brackets: text from byte 12
    };
    for (const Case& c : cases) {
        auto entries = parse("2024-03-05 14:00:00 +000\n" + c.line + "\n");
        ASSERT_EQ(entries.size(), 1u) << c.line;
        EXPECT_EQ(entries[0].level, c.level) << c.line;
        EXPECT_EQ(entries[0].text, c.text) << c.line;
        EXPECT_EQ(entries[0].milliseconds, c.millis) << c.line;
    }
}

TEST(ParseLogText, ContinuationLinesJoinTheLastEntry)
{
    auto entries = parse("2024-03-05 14:00:00 +000\n"
                         ":00:01.0  : [E] first\n"
                         "second\n"
                         "\n"
                         "third\n"
                         ":00:02.0  : [I] next\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "first\nsecond\n\nthird");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[1].text, "next");
}

TEST(ParseLogText, CrLfLinesReadLikeLfLines)
{
    std::string lf = "2024-03-05 14:00:00 +000\n:00:01.5  : [W] a\nb\n2024-03-05 15:00:00 +000\n"
                     ":10:00.0  : [D] c\n";
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    auto a = parse(lf);
    auto b = parse(crlf);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].time, a[i].time);
        EXPECT_EQ(b[i].milliseconds, a[i].milliseconds);
        EXPECT_EQ(b[i].level, a[i].level);
        EXPECT_EQ(b[i].text, a[i].text);
    }
}

TEST(ParseLogText, LaterHourHeaderMovesTheBaseTime)
{
    auto entries = parse("2024-12-31 23:00:00 +000\n:59:59.0  : a\n"
                         "2025-01-01 00:00:00 +000\n:00:01.0  : b\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, utc(2024, 12, 31, 23, 59, 59));
    EXPECT_EQ(entries[1].time, utc(2025, 1, 1, 0, 0, 1));
}

TEST(ParseLogText, HeaderAtTheEpochStillCounts)
{
    // An hour header that converts to 0 is still a header: the lines after it are read.
    auto entries = parse("1970-01-01 00:00:00 +000\n:00:05.0  : [I] clock not set\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].time, 5);
    EXPECT_EQ(entries[0].text, "clock not set");
}

TEST(ParseLogText, StopsAtLinesThatCannotStartALog)
{
    const std::string cases[] = {
        ":00:01.0  : [I] message before any header\n2024-03-05 14:00:00 +000\n:00:02.0  : x\n",
        "not a log\n2024-03-05 14:00:00 +000\n:00:02.0  : x\n",
        "\n2024-03-05 14:00:00 +000\n:00:02.0  : x\n",
        "2024-03-05 14:00:00\n:00:02.0  : x\n",  // header without zone offset
    };
    for (const std::string& text : cases) {
        LogParser parser;
        EXPECT_TRUE(parse_log_text(parser, text.data(), text.size()).empty()) << text;
        // What was not parsed stays pending, the stopping line included.
        EXPECT_EQ(parser.pending, text) << text;
    }
}

TEST(ParseLogText, GarbageAfterHeaderBeforeAnyEntryStops)
{
    auto entries = parse("2024-03-05 14:00:00 +000\nstray\n:00:02.0  : x\n");
    EXPECT_TRUE(entries.empty());
}

TEST(ParseLogText, MessageLinesWithUnreadableTimeAreSkipped)
{
    auto entries = parse("2024-03-05 14:00:00 +000\n"
                         ":00:01.0  : [I] a\n"
                         ":ab:cd.e  : [I] skipped\n"
                         ":00:02    : [I] no milliseconds\n"
                         ":\n"
                         ":00:03.0  : [I] b\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "a");
    EXPECT_EQ(entries[1].text, "b");
}

TEST(ParseLogText, IncompleteLastLineWaitsForTheNextPiece)
{
    LogParser parser;
    std::string first = "2024-03-05 14:00:00 +000\n:00:01.0  : [I] a\n:00:02.0  : [W] hal";
    auto entries = parse_log_text(parser, first.data(), first.size());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(parser.pending, ":00:02.0  : [W] hal");

    std::string second = "f\n";
    entries = parse_log_text(parser, second.data(), second.size());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "half");
    EXPECT_EQ(entries[0].time, utc(2024, 3, 5, 14, 0, 2));
    EXPECT_TRUE(parser.pending.empty());
}

TEST(ParseLogText, NullOrEmptyInputIsNotTaken)
{
    LogParser parser;
    parser.pending = "keep";
    EXPECT_TRUE(parse_log_text(parser, nullptr, 10).empty());
    EXPECT_TRUE(parse_log_text(parser, "x\n", 0).empty());
    EXPECT_EQ(parser.pending, "keep");
}

TEST(ParseLogText, OutOfRangeNumbersDoNotBreakTheParse)
{
    // Fields far beyond their ranges (and beyond 32 bits) are taken as numbers; the
    // calendar conversion decides what they mean. Nothing may crash or overflow.
    auto entries = parse("99999999999999999999-99-99 99:99:99 +99999999999\n"
                         ":4294967295:4294967295.4294967295: [T] big\n"
                         "2024-13-40 25:61:61 -1\n"
                         ":-1:-1.-1 : [E] negative\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].milliseconds, 4294967295u);
    EXPECT_EQ(entries[0].level, 3);  // byte 12 is a digit here, not a tag
    EXPECT_EQ(entries[1].level, 1);
    EXPECT_EQ(entries[1].text, "negative");
}

TEST(ReadLogFile, ByteOrderMarkIsSkipped)
{
    TempDir dir;
    std::string text = "2024-03-05 14:00:00 +000\n:00:01.0  : [E] a\n";
    writeFile(dir / "plain.txt", text);
    writeFile(dir / "bom.txt", "\xEF\xBB\xBF" + text);
    auto plain = read_log_file(norvale::u8string((dir / "plain.txt").string()));
    auto bom = read_log_file(norvale::u8string((dir / "bom.txt").string()));
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(bom.size(), 1u);
    EXPECT_EQ(bom[0].text, plain[0].text);
    EXPECT_EQ(bom[0].time, plain[0].time);
    EXPECT_EQ(bom[0].level, 1);
}

TEST(ReadLogFile, MissingOrEmptyFileHasNoEntries)
{
    TempDir dir;
    writeFile(dir / "empty.txt", "");
    EXPECT_TRUE(read_log_file(norvale::u8string((dir / "missing.txt").string())).empty());
    EXPECT_TRUE(read_log_file(norvale::u8string((dir / "empty.txt").string())).empty());
    EXPECT_TRUE(read_log_file(norvale::u8string(dir.str())).empty());  // a folder
}

// What the log file library writes reads back as the same levels, times and texts.
TEST(ReadLogFile, ReadsBackWhatTheWriterWrote)
{
    TempDir dir;
    struct Sent {
        int level;
        std::string text;
    };
    const Sent sent[] = {
        {0, "critical"}, {1, "error 42"}, {2, "warning"}, {3, "info"}, {4, "user text"},
        {1, "two\nlines"}, {3, "ends with newline\n"},
    };
    for (int flags : {int(kLogWriteHeader), kLogWriteHeader | kLogByteOrderMark}) {
        std::string path = (dir / ("log" + std::to_string(flags) + ".txt")).string();
        int64_t before = time(nullptr);
        nvlog* log = nvlog_open(path.c_str(), flags);
        ASSERT_NE(log, nullptr);
        for (const Sent& s : sent) nvlog_printf(log, s.level, "%s", s.text.c_str());
        nvlog_close(log);
        int64_t after = time(nullptr);

        for (bool crlf : {false, true}) {
            std::string readPath = path;
            if (crlf) {
                std::string converted;
                for (char ch : readFile(path)) {
                    if (ch == '\n') converted += '\r';
                    converted += ch;
                }
                readPath = path + ".crlf";
                writeFile(readPath, converted);
            }
            auto entries = read_log_file(norvale::u8string(readPath));
            ASSERT_EQ(entries.size(), std::size(sent) + 1) << flags << crlf;
            EXPECT_EQ(entries[0].level, 3);
            EXPECT_EQ(entries[0].text.rfind("**** ", 0), 0u);
            for (size_t i = 0; i < std::size(sent); ++i) {
                const LogEntry& e = entries[i + 1];
                std::string expected = sent[i].text;
                if (!expected.empty() && expected.back() == '\n') expected.pop_back();
                EXPECT_EQ(e.level, sent[i].level) << i;
                EXPECT_EQ(e.text, expected) << i;
                EXPECT_GE(e.time, before) << i;
                EXPECT_LE(e.time, after) << i;
                EXPECT_LT(e.milliseconds, 1000u) << i;
            }
        }
    }
}

} // namespace
