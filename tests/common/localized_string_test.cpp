/*
 * Checks how a source text passes through NVLocalizedString: it comes back as it went in unless an
 * installed translator knows it in the right context. Translators belong to the one
 * QCoreApplication of the process, so a test that installs some takes them out again before it
 * ends. The first test needs a process without an application, so it must stay ahead of those that
 * call app(). The last tests cover two other pieces of shared state, the current language and the
 * unit names used for sizes.
 */
#include "common/localized_string.h"

#include <map>
#include <string>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "common/number_formatter.h"
#include "tests/support/test_support.h"
#include "tests/support/translator.h"

namespace {

using testing_support::TempDir;
using testing_support::haveProgram;
using testing_support::runCommand;
using testing_support::writeFile;

using testing_support::TableTranslator;

QCoreApplication& app() { return testing_support::testApplication(); }

// Holds an empty text, UTF-8 beyond ASCII and printf directives, because a text without a
// translation must come back byte for byte.
const char* const kUntranslated[] = {
    "Processing...", "", "Größe: %s", "Unmounting...", "日本語のテキスト", "Can't create directory: %s",
};

// Runs first in this program: no QCoreApplication exists yet.
TEST(NVLocalizedString, WithoutApplicationEveryTextComesBackUnchanged)
{
    // Stops here if an application already exists, as the loop would then test a different case.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    for (const char* text : kUntranslated) EXPECT_EQ(NVLocalizedString(text).bytes(), text);
}

TEST(NVLocalizedString, WithoutTranslatorEveryTextComesBackUnchanged)
{
    app();
    for (const char* text : kUntranslated) EXPECT_EQ(NVLocalizedString(text).bytes(), text);
}

TEST(NVLocalizedString, InstalledTranslatorIsUsedInItsContextOnly)
{
    app();
    TableTranslator ours({{"Processing...", QString::fromUtf8("Traitement…")},
                                              {"Größe: %s", QString::fromUtf8("Größe (übersetzt): %s")}});
    // The second argument puts this table in another context, so its entry must not be found by
    // NVLocalizedString.
    TableTranslator theirs({{"Unmounting...", QStringLiteral("Démontage...")}}, "MainWindow");
    // Qt keeps only the pointer and asks the translator installed last first, so "Processing..."
    // has to get past theirs before ours answers.
    ASSERT_TRUE(QCoreApplication::installTranslator(&ours));
    ASSERT_TRUE(QCoreApplication::installTranslator(&theirs));

    EXPECT_EQ(NVLocalizedString("Processing...").bytes(), "Traitement…");
    EXPECT_EQ(NVLocalizedString("Größe: %s").bytes(), "Größe (übersetzt): %s");
    EXPECT_EQ(NVLocalizedString("Unmounting...").bytes(), "Unmounting...");  // other context
    EXPECT_EQ(NVLocalizedString("Not in any table").bytes(), "Not in any table");

    QCoreApplication::removeTranslator(&theirs);
    QCoreApplication::removeTranslator(&ours);
    EXPECT_EQ(NVLocalizedString("Processing...").bytes(), "Processing...");
}

TEST(NVLocalizedString, MalformedOrMissingTextDoesNotThrow)
{
    app();
    // \xC3 opens a two-byte sequence that \x28 does not continue, and \xFF never occurs in UTF-8.
    // Only a non-empty result is required, not a particular replacement.
    EXPECT_NO_THROW({
        NV::ustring s = NVLocalizedString("bad \xC3\x28 bytes \xFF");
        EXPECT_FALSE(s.empty());
    });
    EXPECT_TRUE(NVLocalizedString(nullptr).empty());
}

TEST(NVLocalizedString, CompiledTranslationFile)
{
    if (!haveProgram("lrelease")) GTEST_SKIP() << "lrelease is not installed";
    app();
    TempDir dir;
    // "Cancelled" is translated only under ErrorString, so the lookup below must still return the
    // English text.
    writeFile(dir / "t.ts",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"de_DE\">\n"
              "<context><name>LocalizedStrings</name>\n"
              "<message><source>Processing...</source><translation>Verarbeitung...</translation></message>\n"
              "<message><source>Partition %d</source><translation>Partition Nr. %d</translation></message>\n"
              "</context>\n"
              "<context><name>ErrorString</name>\n"
              "<message><source>Cancelled</source><translation>Abgebrochen</translation></message>\n"
              "</context>\n</TS>\n");
    ASSERT_EQ(runCommand("lrelease -silent '" + (dir / "t.ts").string() + "' -qm '" + (dir / "t.qm").string() +
                         "' 2>&1"),
              0);
    QTranslator translator;
    ASSERT_TRUE(translator.load(QString::fromStdString((dir / "t.qm").string())));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    EXPECT_EQ(NVLocalizedString("Processing...").bytes(), "Verarbeitung...");
    EXPECT_EQ(NVLocalizedString("Partition %d").bytes(), "Partition Nr. %d");
    EXPECT_EQ(NVLocalizedString("Cancelled").bytes(), "Cancelled");
    QCoreApplication::removeTranslator(&translator);
}

TEST(CurrentLanguage, EmptyUntilSet)
{
    // Holds only while nothing earlier in the process has set a language; the test itself leaves
    // "en" behind.
    EXPECT_TRUE(currentLanguage().isEmpty());
    setCurrentLanguage(QStringLiteral("de"));
    EXPECT_EQ(currentLanguage(), QStringLiteral("de"));
    setCurrentLanguage(QStringLiteral("en"));
    EXPECT_EQ(currentLanguage(), QStringLiteral("en"));
}

TEST(RefreshLocalizedUnitNames, SizesUseTheInstalledTranslation)
{
    app();
    NV::NumberFormatter formatter;
    EXPECT_EQ(formatter.formatBytes(2048, 2, 1), "2 KB");
    TableTranslator french({{"KB", QStringLiteral("Ko")}, {"bytes", QStringLiteral("octets")}});
    ASSERT_TRUE(QCoreApplication::installTranslator(&french));
    // The formatter was built before the translator was installed, yet it must show the new names
    // after this call.
    refreshLocalizedUnitNames();
    EXPECT_EQ(formatter.formatBytes(2048, 2, 1), "2 Ko");
    EXPECT_EQ(formatter.formatBytes(10, 2, 1), "10 octets");
    QCoreApplication::removeTranslator(&french);
    // Puts the untranslated names back for whatever runs later in the process.
    refreshLocalizedUnitNames();
    EXPECT_EQ(formatter.formatBytes(2048, 2, 1), "2 KB");
}

} // namespace
