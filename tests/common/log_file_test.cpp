/*
 * Checks the log from the inside out: the formatting of one line, the naming and shifting of
 * numbered copies, the nvlog handle, and the process-wide log calls. The formatting tests pass in
 * fixed times and a key that remembers the last hour header, so whole lines can be compared. The
 * file tests write to a temporary folder, close the log and read it back. Their times come from
 * the real clock, so they match the stamp by shape or skip its 12 characters and compare the rest.
 */
#include "common/log_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_info.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::utc;
using testing_support::writeFile;

// Start value for the hour key, meaning that no hour header has been written yet. The first line
// that is written then gets a header and changes the key.
constexpr uint64_t kNoKey = ~uint64_t(0);

// Sets TZ for the life of the object (the tests otherwise run in UTC).
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid after setenv.
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed TZ; localtime_r, for one, need not look at it
        // again by itself.
        tzset();
    }
    // Restores the zone even when an ASSERT leaves the test early, so later tests run in UTC
    // again.
    ~ZoneScope()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Kept apart from old_ because a TZ set to an empty text is not the same as no TZ at all.
    bool hadOld_ = false;
    std::string old_;
};

// Splits at each line feed and drops it. A final line feed adds no empty entry, so "a\nb\n" gives
// two lines, while "a\n\nb" gives three with an empty one in the middle.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    // Keeps a last line that has no line feed.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// True when text has the shape: '9' stands for a digit, '_' for a digit or a blank,
// every other character for itself.
bool hasShape(const std::string& text, const std::string& shape)
{
    // Equal lengths are needed before the loop, which uses one index for both strings.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // The shape character picks the test: '9' fails on a non-digit, '_' fails on anything but
        // a digit or a blank, and the rest must be equal. A message used inside a shape must
        // therefore contain no '9' or '_' that is meant literally.
        if (shape[i] == '9' ? !digit : shape[i] == '_' ? !(digit || text[i] == ' ') : text[i] != shape[i])
            return false;
    }
    return true;
}

// Minutes and seconds are fixed at 00 because the header names the hour only, and the offset is
// fixed because these tests run in UTC.
constexpr const char* kHourHeaderShape = "9999-99-99 99:00:00 +0000";
// Minutes, seconds and milliseconds, 12 characters with the final blank. This length is the 12 in
// the substr calls below.
constexpr const char* kStampShape = ":99:99.999: ";

// Builds the expected program header from the same build information functions, so a new version
// or commit does not break the tests.
std::string headerText()
{
    return std::string("**** ") + build_info_product() + " v" + build_info_version() + " build " +
           build_info_build() + " [" + build_info_commit_short() + "] ****";
}

// ---- Line format --------------------------------------------------------------------

TEST(LogLineFormat, FirstLineGetsHourHeaderLaterLinesOfTheHourDoNot)
{
    uint64_t key = kNoKey;
    // 3000 seconds after 14:05:09 is 14:55:09, still the same hour, so the second call with the
    // same key returns no header. The fraction is passed in microseconds: 7000 becomes .007 and
    // 45000 becomes .045.
    int64_t t = utc(2024, 3, 5, 14, 5, 9);
    EXPECT_EQ(nvlog_format_line(kLogInfo, 4, "x", t, 7000, &key),
              "2024-03-05 14:00:00 +0000\n:05:09.007: [I] x\n");
    EXPECT_EQ(nvlog_format_line(kLogError, 4, "y", t + 3000, 45000, &key),
              ":55:09.045: [E] y\n");
}

TEST(LogLineFormat, NewHourDayMonthOrZoneGetsNewHourHeader)
{
    struct Case {
        int64_t first;
        int64_t second;
        const char* header;
    };
    // The second and third rows keep the hour at 14 and change only the day or the month, so
    // comparing the hour alone would miss them. The last row crosses the end of a year.
    const Case cases[] = {
        {utc(2024, 3, 5, 14, 59, 59), utc(2024, 3, 5, 15, 0, 0), "2024-03-05 15:00:00 +0000"},
        {utc(2024, 3, 5, 14, 0, 0), utc(2024, 3, 6, 14, 0, 0), "2024-03-06 14:00:00 +0000"},
        {utc(2024, 3, 5, 14, 0, 0), utc(2024, 4, 5, 14, 0, 0), "2024-04-05 14:00:00 +0000"},
        {utc(2024, 12, 31, 23, 30, 0), utc(2025, 1, 1, 0, 0, 0), "2025-01-01 00:00:00 +0000"},
    };
    for (const Case& c : cases) {
        // Each case starts with a fresh key; the first line uses up its header, so a header on the
        // second line can only come from the change of time.
        uint64_t key = kNoKey;
        nvlog_format_line(kLogInfo, 4, "a", c.first, 0, &key);
        auto out = lines(nvlog_format_line(kLogInfo, 4, "b", c.second, 0, &key));
        ASSERT_EQ(out.size(), 2u) << c.header;
        EXPECT_EQ(out[0], c.header);
    }

    // Same local hour, other zone offset: a header again.
    uint64_t key = kNoKey;
    int64_t t = utc(2024, 3, 5, 14, 0, 0);
    nvlog_format_line(kLogInfo, 4, "a", t, 0, &key);
    // In POSIX notation this is 30 minutes east of UTC. One minute after 14:00 UTC is 14:31 there,
    // so date and hour match the first line and only the offset differs.
    ZoneScope zone("XYZ-0:30");
    auto out = lines(nvlog_format_line(kLogInfo, 4, "b", t + 60, 0, &key));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "2024-03-05 14:00:00 +0030");
}

TEST(LogLineFormat, ZoneOffsetIsTheStandardOffsetAsHoursAndMinutes)
{
    struct Case {
        const char* zone;  // POSIX TZ: the sign is the offset west of UTC
        int64_t time;
        const char* header;
    };
    const int64_t winter = utc(2024, 1, 15, 12, 0, 0);
    // The headers follow from 12:00 UTC. For IST-5:30 the local time is 17:30, shown as hour 17
    // with +0530; for NST3:30 it is 08:30, shown as hour 08 with -0330. In the summer case the
    // clock reads 14:00, two hours ahead, while the offset stays at +0100.
    const Case cases[] = {
        {"UTC0", winter, "2024-01-15 12:00:00 +0000"},
        {"ONE-1", winter, "2024-01-15 13:00:00 +0100"},
        {"EST5", winter, "2024-01-15 07:00:00 -0500"},
        {"IST-5:30", winter, "2024-01-15 17:00:00 +0530"},
        {"AEST-10", winter, "2024-01-15 22:00:00 +1000"},
        {"NST3:30", winter, "2024-01-15 08:00:00 -0330"},
        // UTC-0:30 keeps its sign though its hours are 0.
        {"HALF0:30", winter, "2024-01-15 11:00:00 -0030"},
        // Summer time moves the clock but not the offset shown.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 1, 12, 0, 0), "2024-07-01 14:00:00 +0100"},
    };
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        uint64_t key = kNoKey;
        auto out = lines(nvlog_format_line(kLogInfo, 4, "x", c.time, 0, &key));
        ASSERT_EQ(out.size(), 2u) << c.zone;
        EXPECT_EQ(out[0], c.header) << c.zone;
    }
}

TEST(LogLineFormat, MillisecondsAreThreeDigits)
{
    // Microseconds are cut off, not rounded: 45999 gives 045. Rounding 999999 would give 1000,
    // which does not fit in three digits.
    const std::pair<long, const char*> cases[] = {
        {0, ":00:01.000: "}, {999, ":00:01.000: "}, {7000, ":00:01.007: "}, {93000, ":00:01.093: "},
        {45999, ":00:01.045: "}, {999000, ":00:01.999: "}, {999999, ":00:01.999: "},
    };
    for (auto [micros, prefix] : cases) {
        uint64_t key = kNoKey;
        // A kLogHeader line has no level tag, so the text follows directly after the stamp.
        auto out = lines(nvlog_format_line(kLogHeader, 4, "m", utc(2024, 1, 1, 0, 0, 1), micros, &key));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1], std::string(prefix) + "m") << micros;
    }
}

TEST(LogLineFormat, LevelsAndTags)
{
    struct Case {
        int level;
        const char* line;  // empty: not written
    };
    // With a threshold of 4, levels -1 to 4 are written and -1 gets no tag. Everything above is
    // dropped, and so is everything below -1, down to the smallest int.
    const Case cases[] = {
        {-1, ":00:00.000: t"}, {0, ":00:00.000: [C] t"}, {1, ":00:00.000: [E] t"},
        {2, ":00:00.000: [W] t"}, {3, ":00:00.000: [I] t"}, {4, ":00:00.000: [U] t"},
        {5, ""}, {9, ""}, {10, ""}, {15, ""}, {16, ""}, {17, ""}, {-2, ""}, {INT32_MIN, ""},
    };
    for (const Case& c : cases) {
        uint64_t key = kNoKey;
        std::string out = nvlog_format_line(c.level, 4, "t", utc(2024, 1, 1, 0, 0, 0), 0, &key);
        if (*c.line == 0) {
            EXPECT_EQ(out, "") << c.level;
            EXPECT_EQ(key, kNoKey) << c.level;  // a dropped line does not use up the header
        } else {
            EXPECT_EQ(out, std::string("2024-01-01 00:00:00 +0000\n") + c.line + "\n") << c.level;
        }
    }

    // The tags above the usual threshold, for a log that lets them through.
    const std::pair<int, const char*> high[] = {
        {10, "[V] "}, {15, "[D] "}, {16, "[T] "}, {17, "[T] "}, {1000, "[T] "}, {5, ""}, {14, ""}};
    // With the highest possible threshold all of these are written. Levels 5 and 14 have no tag of
    // their own and appear without one, while 16 and everything tested above it share [T].
    for (auto [level, tag] : high) {
        uint64_t key = kNoKey;
        // Time 0 is the start of 1970 in UTC, a full hour, so the stamp is all zeros.
        auto out = lines(nvlog_format_line(level, INT32_MAX, "t", 0, 0, &key));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1], std::string(":00:00.000: ") + tag + "t") << level;
    }
}

TEST(LogLineFormat, NewlinesInTheText)
{
    // A text that already ends in a line feed gets no second one. A line feed inside the text is
    // kept, and the part after it has no stamp or tag. A text that is just a line feed does not
    // count as empty and still gives a tagged line.
    const std::pair<const char*, const char*> cases[] = {
        {"ends\n", ":00:00.000: [I] ends\n"},
        {"two\nlines", ":00:00.000: [I] two\nlines\n"},
        {"\n", ":00:00.000: [I] \n"},
    };
    for (auto [text, line] : cases) {
        uint64_t key = kNoKey;  // the hour header is cut off below
        std::string out = nvlog_format_line(kLogInfo, 4, text, 0, 0, &key);
        EXPECT_EQ(out.substr(out.find('\n') + 1), line) << text;
    }
}

// A name from a medium can hold anything: what a terminal or the log's line structure would
// act on is written as "#XX", as recovered file names are, and the rest stays as it is.
TEST(LogName, ControlCharactersAndBrokenUtf8AreEscaped)
{
    // Each offending byte is escaped by itself with two upper-case hex digits, so the two bytes of
    // U+009B become #C2#9B. Valid sequences of two to four bytes pass through, while lone, cut
    // off, surrogate and overlong ones are escaped. The NUL case gives its length because the
    // literal would otherwise end at the NUL. A '#' in the name is not escaped, so the result
    // cannot always be turned back into the original name.
    const std::pair<std::string, const char*> cases[] = {
        {"Zone.Identifier", "Zone.Identifier"},
        {"bell\a", "bell#07"},
        {"\x1b[31mred\x1b]0;title\a", "#1B[31mred#1B]0;title#07"},
        {"two\nlines\r\tand\x7f", "two#0Alines#0D#09and#7F"},
        {std::string("nul\0in", 6), "nul#00in"},
        {"C1 \xc2\x9b" "2J", "C1 #C2#9B2J"},                         // U+009B, the 8-bit CSI
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81"},
        {"lone \x9b and \xc3 cut", "lone #9B and #C3 cut"},
        {"surrogate \xed\xa0\x80", "surrogate #ED#A0#80"},
        {"overlong \xc0\xaf", "overlong #C0#AF"},
        {"ends in \xe2\x82", "ends in #E2#82"},
        {"# stays", "# stays"},
        {"", ""},
    };
    for (const auto& [name, escaped] : cases) EXPECT_EQ(log_name(name), escaped) << name;
}

TEST(LogLineFormat, EmptyTextWritesNothing)
{
    uint64_t key = kNoKey;
    // No hour header is returned either, and the key stays as it was, so the next line with text
    // still gets its header.
    EXPECT_EQ(nvlog_format_line(kLogError, 4, "", 0, 0, &key), "");
    EXPECT_EQ(key, kNoKey);
}

// ---- Copy names and rotation --------------------------------------------------------

TEST(LogFilePath, CopiesAreNumberedBeforeTheExtension)
{
    struct Case {
        const char* path;
        int n;
        const char* copy;
    };
    // A number of -1 stands for the log itself. Other numbers go before the last dot of the file
    // name, so a.tar.gz becomes a.tar2.gz. A dot in a folder name does not count: /w.d/log has no
    // extension and gets the number at its end.
    const Case cases[] = {
        {"/w/ScanEngineLog.txt", -1, "/w/ScanEngineLog.txt"},
        {"/w/ScanEngineLog.txt", 0, "/w/ScanEngineLog0.txt"},
        {"/w/ScanEngineLog.txt", 4, "/w/ScanEngineLog4.txt"},
        {"/w/ScanEngineLog.txt", 12, "/w/ScanEngineLog12.txt"},
        {"ScanEngineLog.txt", 1, "ScanEngineLog1.txt"},
        {"/w/log", 3, "/w/log3"},
        {"/w/a.tar.gz", 2, "/w/a.tar2.gz"},
        {"/w.d/log", 0, "/w.d/log0"},
        {"/log.txt", 0, "/log0.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(nvlog_file_path(c.path, c.n), c.copy) << c.path << " " << c.n;
}

TEST(LogRotate, ShiftsCopiesAndDropsTheOldest)
{
    TempDir dir;
    std::string path = (dir / "ScanEngineLog.txt").string();
    writeFile(path, "current");
    // Every copy holds its own old number, which lets the checks below tell where each one went.
    for (int i = 0; i <= 4; ++i) writeFile(nvlog_file_path(path, i), "copy" + std::to_string(i));

    nvlog_rotate(path, 4, 4);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(nvlog_file_path(path, 0)), "current");
    // Copy i now holds what copy i-1 held: copy0 has moved to 1 and copy3 to 4. The text copy4 is
    // gone, as no copy 5 is made for it.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(readFile(nvlog_file_path(path, i)), "copy" + std::to_string(i - 1));
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 5)));
}

TEST(LogRotate, GapsInTheCopiesAreKept)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    writeFile(path, "current");
    writeFile(nvlog_file_path(path, 1), "copy1");
    nvlog_rotate(path, 4, 4);
    // Each file moves up by exactly one number, without closing gaps: the log goes to 0 and copy 1
    // to 2. Number 1 stays free because there was no copy 0 to move there.
    EXPECT_EQ(readFile(nvlog_file_path(path, 0)), "current");
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 1)));
    EXPECT_EQ(readFile(nvlog_file_path(path, 2)), "copy1");
}

TEST(LogRotate, FoldersAreNeverMovedOrDeleted)
{
    // A log path that names a folder must not cost the user that folder.
    TempDir dir;
    // The second name ends in a slash, so the path has no file name after its last separator.
    for (const std::string name : {"ScanEngineLog.txt", "sub/"}) {
        std::string path = (dir / name).string();
        std::filesystem::create_directories(path);
        // A file inside shows that the folder kept its contents, not just its name.
        writeFile(std::filesystem::path(path) / "keep", "k");
        // Rotation is requested on purpose: the open has to fail without having moved the folder
        // first.
        EXPECT_EQ(nvlog_open(path.c_str(), kLogWriteHeader | kLogRotate), nullptr) << name;
        EXPECT_EQ(readFile(std::filesystem::path(path) / "keep"), "k") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ScanEngineLog0.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sub0"));
}

TEST(LogRotate, DevicesAndPipesAreNeverMovedOrDeleted)
{
    // A log sent to a device node (/dev/null) or a pipe leaves the node where it is.
    TempDir dir;
    const std::string path = (dir / "log.txt").string();
    // Pipes stand at both ends of the range, at the log itself (-1) and at the oldest copy (4), so
    // the test covers both the move and the removal.
    for (const int n : {-1, 4}) ASSERT_EQ(::mkfifo(nvlog_file_path(path, n).c_str(), 0600), 0);
    nvlog_rotate(path, 4, 4);
    for (const int n : {-1, 4}) {
        struct stat st {};
        // lstat looks at the node without opening it; opening a pipe to read could block until a
        // writer appears.
        ASSERT_EQ(::lstat(nvlog_file_path(path, n).c_str(), &st), 0) << n;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << n;
    }
    // Neither pipe may turn up one number higher, from the log to 0 or from 4 to 5.
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 0)));
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 5)));
}

// ---- nvlog --------------------------------------------------------------------------

TEST(NvLog, OpenOverExistingLogRotatesAndStartsWithHeader)
{
    TempDir dir;
    std::string path = (dir / "ScanEngineLog.txt").string();
    // This text must end up in copy 0 and not in the new log, which is checked after the close.
    writeFile(path, "previous start\n");
    for (int i = 0; i <= 4; ++i) writeFile(nvlog_file_path(path, i), "copy" + std::to_string(i));

    nvlog* log = nvlog_open(path.c_str(), kLogWriteHeader | kLogRotate);
    ASSERT_NE(log, nullptr);
    nvlog_printf(log, kLogError, "failed with %d", -5);
    // The file is read only after the close, so the checks do not depend on when lines are
    // flushed.
    nvlog_close(log);

    EXPECT_EQ(readFile(nvlog_file_path(path, 0)), "previous start\n");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(readFile(nvlog_file_path(path, i)), "copy" + std::to_string(i - 1));

    auto out = lines(readFile(path));
    // Hour header, program header and message. The last two fall under the same hour header, which
    // is written once.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(hasShape(out[0], kHourHeaderShape)) << out[0];
    EXPECT_TRUE(hasShape(out[1].substr(0, 12), kStampShape)) << out[1];
    EXPECT_EQ(out[1].substr(12), headerText());
    EXPECT_TRUE(hasShape(out[2], std::string(kStampShape) + "[E] failed with -5")) << out[2];
}

TEST(NvLog, WithoutRotationAppendsToTheFile)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    writeFile(path, "kept\n");
    nvlog* log = nvlog_open(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    nvlog_printf(log, kLogInfo, "%s", "added");
    nvlog_close(log);
    auto out = lines(readFile(path));
    // The old line, a new hour header and the message. A newly opened handle writes its own hour
    // header even when the file already has content, and without kLogWriteHeader there is no
    // program header.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "kept");
    EXPECT_EQ(out[2].substr(12), "[I] added");
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 0)));
}

TEST(NvLog, ByteOrderMarkOnlyForANewFile)
{
    TempDir dir;
    std::string fresh = (dir / "fresh.txt").string();
    std::string existing = (dir / "existing.txt").string();
    writeFile(existing, "old\n");
    // Both files are opened with the same flag, so only the existing content can make the
    // difference.
    for (const std::string& path : {fresh, existing}) {
        nvlog* log = nvlog_open(path.c_str(), kLogByteOrderMark);
        ASSERT_NE(log, nullptr);
        nvlog_printf(log, kLogWarning, "w");
        nvlog_close(log);
    }
    std::string a = readFile(fresh);
    EXPECT_EQ(a.substr(0, 3), "\xEF\xBB\xBF");
    // The mark takes three bytes and stands before the hour header, so the shape is matched from
    // the fourth byte on.
    EXPECT_TRUE(hasShape(a.substr(3), std::string(kHourHeaderShape) + "\n" + kStampShape + "[W] w\n")) << a;
    // The old content still starts at byte 0, with no mark put in front of it.
    EXPECT_EQ(readFile(existing).substr(0, 4), "old\n");
}

TEST(NvLog, FileThatCannotBeOpenedGivesNull)
{
    TempDir dir;
    // The missing parent folder is not created for the caller.
    EXPECT_EQ(nvlog_open((dir / "missing" / "log.txt").c_str(), kLogWriteHeader), nullptr);
    EXPECT_EQ(nvlog_open(dir.str().c_str(), 0), nullptr);  // a folder
    EXPECT_EQ(nvlog_open(nullptr, 0), nullptr);
    // A null handle is accepted, so a caller may close the result of a failed open.
    nvlog_close(nullptr);
}

TEST(NvLog, LevelsAboveThresholdNeverReachTheFile)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    nvlog* log = nvlog_open(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    for (int level : {0, 1, 2, 3, 4, 5, 9, 10, 15, 16, 17, -2})
        nvlog_printf(log, level, "level %d", level);
    nvlog_close(log);
    auto out = lines(readFile(path));
    // Twelve messages are sent and five pass, levels 0 to 4; the hour header makes six lines.
    ASSERT_EQ(out.size(), 6u);
    const char* expected[] = {"[C] level 0", "[E] level 1", "[W] level 2", "[I] level 3", "[U] level 4"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i + 1].substr(12), expected[i]);
}

TEST(NvLog, PrefixesArePutInFrontInPushOrder)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    nvlog* log = nvlog_open(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    nvlog_push_prefix(log, "A");
    nvlog_push_prefix(log, "B");
    nvlog_printf(log, kLogInfo, "x");
    nvlog_pop_prefix(log);
    nvlog_printf(log, kLogInfo, "x");
    nvlog_pop_prefix(log);
    // An extra pop has no effect, so the null prefix pushed next is the only one on the third
    // line.
    nvlog_pop_prefix(log);  // nothing left to pop
    // A null prefix counts as an empty one. It still adds its separating blank, which is why two
    // blanks are expected after the tag.
    nvlog_push_prefix(log, nullptr);
    nvlog_printf(log, kLogInfo, "x");

    nvlog* other = nvlog_open((dir / "other.txt").c_str(), 0);
    ASSERT_NE(other, nullptr);
    nvlog_push_prefix(other, "gone");
    // The source comes first and the target second. The target's own prefixes are replaced, so
    // "gone" must not show up in its line.
    nvlog_copy_prefixes(log, other);
    // Copying a handle's prefixes onto itself must neither lose nor double them.
    nvlog_copy_prefixes(other, other);
    nvlog_printf(other, kLogInfo, "y");
    nvlog_close(other);
    nvlog_close(log);

    auto out = lines(readFile(path));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].substr(12), "[I] A B x");
    EXPECT_EQ(out[2].substr(12), "[I] A x");
    EXPECT_EQ(out[3].substr(12), "[I]  x");
    EXPECT_EQ(lines(readFile(dir / "other.txt")).at(1).substr(12), "[I]  y");
}

TEST(NvLog, EmptyMessageWritesNothing)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    nvlog* log = nvlog_open(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    nvlog_printf(log, kLogError, "%s", "");
    nvlog_close(log);
    // Not even an hour header is written, so the file exists but stays empty.
    EXPECT_EQ(readFile(path), "");
}

TEST(NvLog, LinesFromManyThreadsStayWholeAndInOrderPerThread)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    nvlog* log = nvlog_open(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    std::mutex mutex;  // the log API's mutex plays this part for real callers
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread is already running;
        // the log and the mutex are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                std::lock_guard<std::mutex> lock(mutex);
                nvlog_printf(log, kLogInfo, "thread %d line %d", t, i);
            }
        });
    }
    for (auto& th : threads) th.join();
    nvlog_close(log);

    // The next line number expected from each thread. Threads may mix freely in the file, but the
    // numbers of one thread must rise by one from 0.
    std::vector<int> next(kThreads, 0);
    int messages = 0;

    for (const std::string& l : lines(readFile(path))) {
        // Message lines start with the colon of their stamp and hour headers with a digit.
        if (l[0] != ':') continue;  // hour header
        int t = -1, i = -1;
        ASSERT_TRUE(hasShape(l.substr(0, 12), kStampShape)) << l;
        ASSERT_EQ(sscanf(l.c_str() + 12, "[I] thread %d line %d", &t, &i), 2) << l;
        // Must come before the next line of code, which uses t as an index.
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        EXPECT_EQ(i, next[t]++);
        ++messages;
    }
    // Together with the running numbers this shows that no line was lost: 4 threads with 500 lines
    // each give 2000.
    EXPECT_EQ(messages, kThreads * kLines);
}

// ---- Process-wide log API -----------------------------------------------------------

class LogApi : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so the process-wide log does not stay open for
    // the next test. Most tests have closed it by then, so a second close must do no harm. It also
    // runs before dir is destroyed, while the folder is still in use.
    void TearDown() override { log_close(); }
    TempDir dir;
};

TEST_F(LogApi, CallsWithoutAnOpenLogDoNothing)
{
    log_info("before open %d", 1);
    log_push_context("lost");  // pushed before the first open: lost
    std::string path = (dir / "ScanEngineLog.txt").string();
    log_open(path.c_str());
    log_info("inside");
    log_close();
    log_info("after close");
    log_error("after close");
    log_string(kLogUser, "after close");
    // A pop without an open log must be harmless too.
    log_pop_context();

    auto out = lines(readFile(path));
    // Hour header, program header and the one message sent while the log was open. That message
    // has no "lost" in front of it.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].substr(12), headerText());
    EXPECT_EQ(out[2].substr(12), "[I] inside");
}

TEST_F(LogApi, LevelsOfTheCalls)
{
    std::string path = (dir / "ScanEngineLog.txt").string();
    log_open(path.c_str());
    log_error("e %s", "1");
    log_warning("w %u", 2u);
    log_info("i %.1f", 3.0);
    log_string(kLogUser, "CMD Started");
    log_string(kLogVerbose, "hidden");
    // log_string takes its text as it is, so the %d must reach the file and not be read as a
    // format.
    log_string(kLogUser, "%d not a format");
    log_close();
    auto out = lines(readFile(path));
    // Two header lines and five messages; the kLogVerbose text is above the threshold and missing.
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[2].substr(12), "[E] e 1");
    EXPECT_EQ(out[3].substr(12), "[W] w 2");
    EXPECT_EQ(out[4].substr(12), "[I] i 3.0");
    EXPECT_EQ(out[5].substr(12), "[U] CMD Started");
    EXPECT_EQ(out[6].substr(12), "[U] %d not a format");
}

TEST_F(LogApi, ReopeningInAnotherFolderKeepsTheContexts)
{
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    std::string first = (dir / "one" / "ScanEngineLog.txt").string();
    std::string second = (dir / "two" / "ScanEngineLog.txt").string();

    log_open(first.c_str());
    log_push_context("CopyABL");
    log_info("CMD Started");
    // The first log is still open here. The new one takes over its contexts, so the next message
    // carries "CopyABL" although it was pushed earlier, and the pop below removes it from the new
    // log.
    log_open(second.c_str());
    log_info("CMD Succeeded");
    log_pop_context();
    log_info("done");
    log_close();

    auto a = lines(readFile(first));
    auto b = lines(readFile(second));
    // Each file begins with its own hour header and program header, so messages start at index 2
    // in both.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].substr(12), "[I] CopyABL CMD Started");
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[2].substr(12), "[I] CopyABL CMD Succeeded");
    EXPECT_EQ(b[3].substr(12), "[I] done");
}

TEST_F(LogApi, FailedOpenIsReportedInTheCurrentLogWhichStays)
{
    std::string path = (dir / "ScanEngineLog.txt").string();
    std::string bad = (dir / "no such folder" / "log.txt").string();
    log_open(path.c_str());
    // The parent folder does not exist, so this open fails. The earlier log stays current,
    // receives the error with the path that failed, and takes the messages that follow.
    log_open(bad.c_str());
    log_info("still here");
    EXPECT_EQ(log_rotated_path(0), path);
    log_close();

    auto out = lines(readFile(path));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].substr(12), "[E] nvlog_open(" + bad + ", ...) failed");
    EXPECT_EQ(out[3].substr(12), "[I] still here");
}

TEST_F(LogApi, RotatedPathsNameTheFileAndItsCopies)
{
    std::string path = (dir / "ScanEngineLog.txt").string();
    log_open(path.c_str());
    // Index 0 is the log itself and index n is copy n-1, so 5 gives ScanEngineLog4.txt, the oldest
    // copy that rotation keeps.
    EXPECT_EQ(log_rotated_path(0), path);
    EXPECT_EQ(log_rotated_path(1), (dir / "ScanEngineLog0.txt").string());
    EXPECT_EQ(log_rotated_path(5), (dir / "ScanEngineLog4.txt").string());
}

TEST_F(LogApi, EachOpenRotatesThePreviousStartIntoCopyZero)
{
    std::string path = (dir / "ScanEngineLog.txt").string();
    // Seven starts are one more than the log and its five copies can hold, so the first has to
    // drop out.
    for (int start = 0; start < 7; ++start) {
        log_open(path.c_str());
        log_info("start %d", start);
        log_close();
    }
    // The last start is the file itself; the five before it are the copies 0 to 4.
    EXPECT_NE(readFile(path).find("start 6\n"), std::string::npos);
    // Copy 0 holds start 5 and copy 4 holds start 1; start 0 was pushed out by the last open.
    for (int copy = 0; copy <= 4; ++copy)
        EXPECT_NE(readFile(nvlog_file_path(path, copy)).find("start " + std::to_string(5 - copy) + "\n"),
                  std::string::npos)
            << copy;
    EXPECT_FALSE(std::filesystem::exists(nvlog_file_path(path, 5)));
}

} // namespace
