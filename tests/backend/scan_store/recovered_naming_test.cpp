/*
 * Checks how names found on a scanned volume become names that can be written to a destination
 * folder: escaping what the folder cannot take, picking one that is free, and marking partial
 * copies. Sanitizing depends on a process-wide mode, which ModeGuard sets and puts back; tests
 * without a guard run in whatever mode is current. The free-name tests work on real files in a
 * temporary folder. There the result pointer leads into the same path buffer that holds the
 * folder, so a later call overwrites an earlier result.
 */
#include "backend/scan_store/recovered_naming.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/status.h"
#include "tests/support/test_support.h"

namespace {

// The old mode is read by the member initializer, which runs before the constructor body sets the
// new one. Restoring it in the destructor also covers a test that leaves early through a failed
// ASSERT.
struct ModeGuard {
    int saved = get_recover_name_mode();
    explicit ModeGuard(int mode) { set_recover_name_mode(mode); }
    ~ModeGuard() { set_recover_name_mode(saved); }
};

// The columns run from Windows to Unix, the reverse of the mode numbers.
struct NameCase {
    const char* in;
    const char* windows;  // mode 1
    const char* unix;     // mode 0
};

// A byte that cannot stay becomes "#" and two hex digits, and "#00" is added where a name may not
// stand as it is. Windows mode adds it after a trailing dot or space and after an upper-case
// device name, before the extension: "CON.txt" becomes "CON#00.txt", and "AUX." meets both rules
// and becomes "AUX#00.#00". Both modes escape the slash and invalid UTF-8 byte by byte, and drop a
// byte order mark at the start but not inside a name.
TEST(SanitizeFileName, TableOfNamesInBothModes) {
    const NameCase cases[] = {
        {"", "#00", "#00"},
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"a.", "a.#00", "a."},
        {"a ", "a #00", "a "},
        {"CON", "CON#00", "CON"},
        {"CON.txt", "CON#00.txt", "CON.txt"},
        {"CONSOLE", "CONSOLE", "CONSOLE"},
        {"con.txt", "con.txt", "con.txt"},
        {"NUL", "NUL#00", "NUL"},
        {"AUX.", "AUX#00.#00", "AUX."},
        {"LPT1.txt", "LPT1#00.txt", "LPT1.txt"},
        {"COM9", "COM9#00", "COM9"},
        {"COM0", "COM0", "COM0"},
        {"COM10", "COM10", "COM10"},
        {"a:b", "a#3Ab", "a:b"},
        {"a/b", "a#2Fb", "a#2Fb"},
        {"<>\"\\|?*", "#3C#3E#22#5C#7C#3F#2A", "<>\"\\|?*"},
        {"tab\there\x7F", "tab#09here#7F", "tab\there\x7F"},
        {"\x7F", "#7F", "\x7F"},
        {"del\x7F.txt", "del#7F.txt", "del\x7F.txt"},
        {"\xF4\x90\x80\x80", "#F4#90#80#80", "#F4#90#80#80"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"lone\xC3", "lone#C3", "lone#C3"},
        {"\xC3(x", "#C3(x", "#C3(x"},
        {"\xC0\xAF", "#C0#AF", "#C0#AF"},
        {"\xED\xA0\x80", "#ED#A0#80", "#ED#A0#80"},
        {"\xE0\x80\x80", "#E0#80#80", "#E0#80#80"},
        {"\xFF", "#FF", "#FF"},
        {"\xEF\xBB\xBFname", "name", "name"},
        {"\xEF\xBB\xBF", "#00", "#00"},
        {"a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},
        {"\xCD\xB8", "#CD#B8", "#CD#B8"},  // U+0378 is unassigned
        // Names that would lead out of, or stand for, the destination folder.
        {".", ".#00", ".#00"},
        {"..", "..#00", "..#00"},
        {"../etc/passwd", "..#2Fetc#2Fpasswd", "..#2Fetc#2Fpasswd"},
        {"...", "...#00", "..."},
        {".hidden", ".hidden", ".hidden"},
    };
    for (const NameCase& c : cases) {
        {
            // The guard has its own block so that the first mode is put back before the second one
            // is set.
            ModeGuard mode(kRecoverNameWindows);
            EXPECT_EQ(sanitize_file_name(c.in, 255), c.windows) << "mode 1: " << c.in;
        }
        {
            ModeGuard mode(kRecoverNameUnix);
            EXPECT_EQ(sanitize_file_name(c.in, 255), c.unix) << "mode 0: " << c.in;
        }
    }
}

// A character that does not fit is dropped whole: the last one of "ab\xC3\xA9" would end at byte
// 4, so a limit of 3 leaves "ab". If the cut leaves nothing, or just "..", the result is "#00". A
// limit below 3 counts as 3, which is why a limit of 0 still gives "abc".
TEST(SanitizeFileName, CutsWithoutSplittingCharacters) {
    ModeGuard mode(kRecoverNameUnix);
    struct Case { const char* in; size_t max; const char* out; };
    const Case cases[] = {
        {"abcdef", 4, "abcd"},
        {"ab\xC3\xA9", 3, "ab"},
        {"\xF0\x9F\x98\x80z", 3, "#00"},
        {"..\xC3\xA9", 3, "#00"},  // never "." or ".." after a cut
        {"abcdef", 0, "abc"},      // "#00" always fits
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(sanitize_file_name(nullptr, 10), "#00");
}

// The escape fills exactly three bytes and has no terminator, so the string is built with an
// explicit length.
TEST(EscapeNameByte, UpperCaseHex) {
    char out[3];
    escape_name_byte(0x2F, out);
    EXPECT_EQ(std::string(out, 3), "#2F");
    escape_name_byte(0xC3, out);
    EXPECT_EQ(std::string(out, 3), "#C3");
    escape_name_byte(0x00, out);
    EXPECT_EQ(std::string(out, 3), "#00");
}

struct RecoverFixture : ::testing::Test {
    testing_support::TempDir dir;
    recover_path path;
    char nameBuffer[512] = {};
    const char* out = nullptr;

    void SetUp() override {
        const std::string folder = dir.str();
        std::memcpy(path.text, folder.data(), folder.size());
        path.length = static_cast<int32_t>(folder.size());
        // The length does not include this slash; the name is written one byte behind it.
        path.text[path.length] = '/';
    }
    void touch(const std::string& name) { testing_support::writeFile(dir / name, "x"); }
    // By default a taken name is replaced with a suffixed one; the tests for the other behaviours
    // pass their own arguments.
    int recover(const char* name, bool keyNames = false, int behaviour = kRecoverExistingRename) {
        return get_recover_filename(&path, keyNames, behaviour, name, nameBuffer, sizeof nameBuffer, &out);
    }
    // Reads the shared path buffer, so it reflects the latest call and must be used before the
    // next.
    std::string chosen() const { return std::filesystem::path(out).filename().string(); }
};

// The suffix goes before the last dot, so "many.tar.gz" becomes "many.tar-01.gz", and numbers are
// tried in order: with "report-01.txt" present the answer is "report-02.txt". A folder makes a
// name taken just as a file does.
TEST_F(RecoverFixture, FreeNamesGetSuffixes) {
    ModeGuard mode(kRecoverNameWindows);
    touch("report.txt");
    touch("report-01.txt");
    touch("report");
    std::filesystem::create_directory(dir / "folder");
    touch("many.tar.gz");
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"new.txt", "new.txt"},
        {"report.txt", "report-02.txt"},
        {"report", "report-01"},
        {"folder", "folder-01"},
        {"many.tar.gz", "many.tar-01.gz"},
        {"a/b", "a#2Fb"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(recover(c.in), 0) << c.in;
        EXPECT_EQ(out, path.text);
        EXPECT_EQ(chosen(), c.out) << c.in;
        EXPECT_EQ(std::string(out), dir.str() + "/" + c.out);
    }
    // Repeated because the loop ended on another name and the buffer holds the candidates of the
    // latest call.
    ASSERT_EQ(recover("report.txt"), 0);
    EXPECT_STREQ(nameBuffer, "report-02.txt");  // the last unsanitized name formed
}

TEST_F(RecoverFixture, DotNamesStayInsideTheFolderInEveryMode) {
    for (int mode : {kRecoverNameUnix, kRecoverNameWindows}) {
        ModeGuard guard(mode);
        // Files made for one name stay for the later names and for the second mode, so some first
        // answers already carry a suffix; the checks therefore look at the location and not at an
        // exact name.
        for (const char* name : {".", "..", "a/b", "../x", "/", ""}) {
            ASSERT_EQ(recover(name), 0) << name;
            const std::filesystem::path chosenPath(out);
            EXPECT_EQ(chosenPath.parent_path(), dir.path()) << mode << " " << name;
            const std::string leaf = chosen();
            EXPECT_NE(leaf, ".");
            EXPECT_NE(leaf, "..");
            EXPECT_EQ(leaf.find('/'), std::string::npos);
            touch(leaf);  // taken now: the next call must pick a suffixed, still safe name
            ASSERT_EQ(recover(name), 0) << name;
            EXPECT_EQ(std::filesystem::path(out).parent_path(), dir.path()) << mode << " " << name;
            EXPECT_NE(chosen(), leaf);
        }
    }
}

TEST_F(RecoverFixture, ExistingNameKeptWhenNotRenaming) {
    touch("same.bin");
    // Overwrite and skip both return the taken name unchanged, and so does keyNames, even together
    // with the rename behaviour.
    for (auto [keyNames, behaviour] : {std::pair{false, kRecoverExistingOverwrite},
                                       std::pair{false, kRecoverExistingSkip},
                                       std::pair{true, kRecoverExistingRename}}) {
        ASSERT_EQ(recover("same.bin", keyNames, behaviour), 0);
        EXPECT_EQ(chosen(), "same.bin");
    }
}

TEST_F(RecoverFixture, DanglingLinkCountsAsTaken) {
    // The link's target does not exist, so a check that follows links would take the name for
    // free.
    std::filesystem::create_symlink(dir / "nowhere", dir / "link");
    ASSERT_EQ(recover("link"), 0);
    EXPECT_EQ(chosen(), "link-01");
}

TEST_F(RecoverFixture, GivesUpAfter4998Renames) {
    touch("busy");
    // These files take all the suffixes that may be used. The next candidate is still formed in
    // the path, but the call reports that no name is free; removing number 4998 shows that it is
    // the last one allowed.
    for (int n = 1; n <= 4998; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "busy-%02d", n);
        touch(name);
    }
    EXPECT_EQ(recover("busy"), status::kNoFreeName);
    EXPECT_EQ(chosen(), "busy-4999");  // the last candidate, not to be used
    std::filesystem::remove(dir / "busy-4998");
    ASSERT_EQ(recover("busy"), 0);
    EXPECT_EQ(chosen(), "busy-4998");
}

TEST_F(RecoverFixture, LongNamesKeepTheirSuffix) {
    ModeGuard mode(kRecoverNameWindows);
    // 300 ASCII bytes: shortened to fit 255 with the suffix and the extension.
    const std::string longName = std::string(296, 'n') + ".txt";
    // The name as plainly cut is taken first, which forces a suffix. "-01" and ".txt" need seven
    // bytes, leaving room for 248 letters.
    touch(sanitize_file_name(longName.c_str(), 255));
    ASSERT_EQ(recover(longName.c_str()), 0);
    EXPECT_EQ(chosen().size(), 255u);
    EXPECT_NE(chosen().find("-01"), std::string::npos);

    // Every byte escaped (three bytes each): the suffix must survive the cut too, or every
    // candidate would be the same taken name.
    const std::string invalid(250, '\xFF');
    // Escaping turns the 250 bytes into 750, so the cut falls inside the escaped text and not in
    // the original name.
    touch(sanitize_file_name(invalid.c_str(), 255));
    ASSERT_EQ(recover(invalid.c_str()), 0);
    EXPECT_LE(chosen().size(), 255u);
    EXPECT_EQ(chosen().substr(chosen().size() - 3), "-01");
}

// With a folder of 4090 bytes the name starts at 4091 and may run to 4096, so five of its ten
// letters remain. At 4093 two bytes are left, fewer than "#00" takes, and the call fails with -15
// even for a one-letter name; a negative length fails in the same way.
TEST_F(RecoverFixture, NameNeverPassesThePathLimit) {
    std::memset(path.text, 'd', 4090);
    path.length = 4090;
    path.text[4090] = '/';
    ASSERT_EQ(get_recover_filename(&path, true, 0, "abcdefghij", nameBuffer, sizeof nameBuffer, &out), 0);
    EXPECT_EQ(std::strlen(path.text), 4096u);
    EXPECT_STREQ(path.text + 4091, "abcde");
    path.length = 4093;
    EXPECT_EQ(get_recover_filename(&path, true, 0, "a", nameBuffer, sizeof nameBuffer, &out), -15);
    path.length = -1;
    EXPECT_EQ(get_recover_filename(&path, true, 0, "a", nameBuffer, sizeof nameBuffer, &out), -15);
}

TEST_F(RecoverFixture, EmptyFolderWritesNameAtStart) {
    path.length = 0;
    // With no folder the name starts at the first byte, without a slash. The name buffer may be
    // null, and no guard is set, so the expected text follows the current mode.
    ASSERT_EQ(get_recover_filename(&path, true, 0, "x:y", nullptr, 0, &out), 0);
    EXPECT_STREQ(path.text, get_recover_name_mode() == kRecoverNameUnix ? "x:y" : "x#3Ay");
}

// The mark takes 13 bytes. With 235 letters and ".txt" that makes 252, so one two-byte letter fits
// and a second would reach 256. A number above 0 follows the mark as a two-digit suffix, and 0
// adds none.
TEST(IncompleteFileName, MarksTheNameBeforeItsExtension) {
    struct Case {
        std::string leaf;
        int n;
        std::string expected;
    };
    const std::string eAcute = "\xC3\xA9";  // two bytes
    const Case cases[] = {
        {"report.pdf", 0, "report (incomplete).pdf"},
        {"archive.tar.gz", 0, "archive.tar (incomplete).gz"},
        {"big", 0, "big (incomplete)"},
        {".bashrc", 0, ".bashrc (incomplete)"},  // a leading dot starts no extension
        {"photo.jpg", 3, "photo (incomplete)-03.jpg"},
        // Cut to 255 bytes at a character boundary, the mark and the extension kept.
        {std::string(235, 'a') + eAcute + eAcute + ".txt", 0,
         std::string(235, 'a') + eAcute + " (incomplete).txt"},
        // An extension with no room beside the mark is cut like the stem.
        {"a." + std::string(250, 'x'), 0, "a." + std::string(240, 'x') + " (incomplete)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string name = incomplete_file_name(c.leaf, c.n);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), 255u);
    }
}

TEST_F(RecoverFixture, PartialCopiesAreKeptBesideTheFileNeverOverIt) {
    touch("clip.mov");                   // a file already there under the name
    touch("clip (incomplete).mov");      // and an earlier partial copy
    touch(".part");
    std::string kept;
    const int folder = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The folder is given as a descriptor and the names are relative to it. The plain marked name
    // is taken, so the partial file ends up under the next number, and that name is returned
    // through the last argument.
    EXPECT_EQ(keep_as_incomplete(folder, ".part", "clip.mov", &kept), 0);
    ::close(folder);
    EXPECT_EQ(kept, "clip (incomplete)-01.mov");
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.mov"));
    EXPECT_TRUE(std::filesystem::exists(dir / "clip (incomplete).mov"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".part"));
}

} // namespace
