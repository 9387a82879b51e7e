// The display texts as tables: sizes, durations, elapsed times, block sizes, plurals and the
// dates of found nodes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLocale>
#include <QTranslator>

#include "qt/models/display_text.h"
#include "tests/qt/models/model_check.h"  // readable QStrings

namespace {

// sizeText counts in steps of 1000 and sizeText1024 in steps of 1024. One decimal is shown and
// dropped when it is zero: 1024 by thousands is 1.024 and reads "1 KB". Negative sizes are printed
// as the bare number, without a unit.
TEST(DisplayText, Sizes) {
  struct Case {
    int64_t bytes;
    bool binary;
    const char* text;
  };
  const Case cases[] = {
      {-1, false, "-1"},           {-5000, true, "-5000"},  {0, false, "0 bytes"},
      {1, false, "1 byte"},        {999, false, "999 bytes"}, {1536, false, "1.5 KB"},
      {1536, true, "1.5 KB"},      {999, true, "999 bytes"}, {2500000, false, "2.5 MB"},
      {1048576, true, "1 MB"},     {1024, false, "1 KB"},
  };
  for (const Case& c : cases) {
    const QString got = c.binary ? sizeText1024(c.bytes) : sizeText(c.bytes);
    EXPECT_EQ(got.toStdString(), c.text) << c.bytes << (c.binary ? " (1024)" : "");
  }
}

// Seconds are rounded to whole ones before they are split, so 59.6 becomes 60 and reads "1m", not
// "60s". Whole hours and whole minutes stand alone ("1h", "3m"), but hours with any remainder show
// all three parts, as in "1h 0m 5s". The elapsed form pads minutes only behind an hour: "1:01" but
// "1:01:01". Hours never turn into days, and negative times read as zero.
TEST(DisplayText, DurationsAndElapsedTimes) {
  struct Case {
    double seconds;
    const char* duration;
    const char* elapsed;
  };
  const Case cases[] = {
      {0, "0s", "0:00"},          {42, "42s", "0:42"},         {59.4, "59s", "0:59"},
      {59.6, "1m", "1:00"},       {61, "1m 1s", "1:01"},        {180, "3m", "3:00"},
      {303, "5m 3s", "5:03"},     {3600, "1h", "1:00:00"},      {3605, "1h 0m 5s", "1:00:05"},
      {3661, "1h 1m 1s", "1:01:01"}, {3725, "1h 2m 5s", "1:02:05"}, {7200, "2h", "2:00:00"},
      {7260, "2h 1m 0s", "2:01:00"}, {-5, "0s", "0:00"},          {360000, "100h", "100:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(c.seconds).toStdString(), c.duration) << c.seconds;
    EXPECT_EQ(elapsedText(c.seconds).toStdString(), c.elapsed) << c.seconds;
  }
  // Absurd values from a damaged archive neither overflow nor crash.
  EXPECT_FALSE(durationText(1e300).isEmpty());
  // NaN fails every ordered comparison, so a range check alone can let it through; it has to read
  // like zero.
  EXPECT_EQ(durationText(std::numeric_limits<double>::quiet_NaN()).toStdString(), "0s");
}

// Exact multiples of 1024 are shortened to K and other sizes stay in bytes: 2048 + 512 leaves a
// remainder and reads "2560". Zero divides evenly, hence "0K".
TEST(DisplayText, BlockSizes) {
  // This default holds for the whole process and outlives the test. The tests below that format
  // numbers or dates compare with QLocale::system(), which setDefault does not change.
  QLocale::setDefault(QLocale::c());
  const std::pair<uint32_t, const char*> cases[] = {
      {512, "512"}, {520, "520"}, {1024, "1K"}, {4096, "4K"}, {2048 + 512, "2560"}, {0, "0K"}, {65536, "64K"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(blockSizeText(bytes).toStdString(), text) << bytes;
}

// Records the n each lookup is made with and answers a form that shows which one was picked.
class PluralTranslator : public QTranslator {
public:
  // The number is recorded before the context is checked, so lookups from other contexts are
  // recorded too. The answer keeps %1 for the caller to fill, which lets the test tell the capped
  // form from the number shown.
  QString translate(const char* context, const char* source, const char*, int n) const override {
    lastN = n;
    // A null string tells Qt that this translator has no entry, so the lookup goes on elsewhere.
    if (QByteArray(context) != "Test") return {};
    return n == 1 ? QStringLiteral("%1 file") : QStringLiteral("%1 files (") + QString::number(n) + QLatin1Char(')');
  }
  // Mutable because translate() is const. The start value matches no expected form, so the first
  // case fails if no lookup was made.
  mutable int lastN = -100;
};

// Qt takes the plural number as an int, so the form uses the magnitude capped at 2147483647, while
// the text shows the 64-bit number with its sign. INT64_MIN is listed because its magnitude does
// not fit in int64_t.
TEST(DisplayText, PluralsCapTheFormButShowTheWholeNumber) {
  PluralTranslator translator;
  QCoreApplication::installTranslator(&translator);
  struct Case {
    int64_t n;
    int form;
  };
  const Case cases[] = {{1, 1}, {-1, 1}, {2, 2}, {5000000000, 2147483647}, {-5000000000, 2147483647},
                        {INT64_MIN, 2147483647}};
  for (const Case& c : cases) {
    const QString text = translatePlural("Test", "%n file(s)", c.n);
    EXPECT_EQ(translator.lastN, c.form) << c.n;
    // The cast picks one toString overload, as int64_t is not the same type on every platform.
    EXPECT_TRUE(text.startsWith(QLocale::system().toString(static_cast<qlonglong>(c.n)))) << text.toStdString();
  }
  // The loop holds only EXPECT checks, so a failing case still gets here and later lookups do not
  // meet this translator.
  QCoreApplication::removeTranslator(&translator);
}

TEST(DisplayText, DatesOfNodesAndScans) {
  // Noon keeps the moment well away from either midnight.
  const QDateTime noon(QDate::currentDate(), QTime(12, 0));
  EXPECT_TRUE(unixDateText(noon.toSecsSinceEpoch()).startsWith("Today, "));
  // Zero is a real date here, not a mark for a missing one.
  EXPECT_EQ(unixDateText(0), QLocale::system().toString(QDateTime::fromSecsSinceEpoch(0), QLocale::ShortFormat));
  // A date no calendar holds (from a damaged record) has no text rather than reading as today.
  for (int64_t seconds : {INT64_MAX, INT64_MIN, int64_t{253402300800}}) {
    EXPECT_FALSE(dateFromUnixSeconds(seconds).isValid()) << seconds;
    EXPECT_EQ(unixDateText(seconds), "") << seconds;
  }
  // QDateTime compares moments, so this holds whichever time zone the result is expressed in.
  EXPECT_EQ(dateFromUnixSeconds(0), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
}

TEST(DisplayText, PathsAreCutInTheirFoldersKeepingTheName) {
  // Every width below is measured with these same metrics, so the cases still hold if the system
  // substitutes another font.
  const QFontMetrics metrics(QFont(QStringLiteral("DejaVu Sans"), 10));
  const QString path = QStringLiteral("Vol/Documents and papers/Correspondence 2019/Letters/letter_12.txt");
  const QString name = QStringLiteral("/letter_12.txt");
  const int ellipsis = metrics.horizontalAdvance(QStringLiteral("\u2026"));
  struct Case {
    QString text;
    int width;
    QString start, end;  // what the result begins and ends with; the text itself when it fits
  };
  // Widths are built from the text expected to remain. In the second case there is room for
  // "Vol/Doc", the ellipsis and "/letter_12.txt", so the cut must fall inside the folders.
  const Case cases[] = {
      {path, metrics.horizontalAdvance(path), path, path},
      {path, metrics.horizontalAdvance(QStringLiteral("Vol/Doc") + name) + ellipsis, QStringLiteral("Vol/"), name},
      // Too narrow for the name: cut in the middle of the whole text.
      {path, metrics.horizontalAdvance(QStringLiteral("letter")) + ellipsis, QStringLiteral("V"), QStringLiteral("t")},
      // A folder's own trailing "/" belongs to its name.
      {QStringLiteral("Vol/Documents and papers/Letters/"),
       metrics.horizontalAdvance(QStringLiteral("Vol/Letters/")) + ellipsis, QStringLiteral("V"), QStringLiteral("/Letters/")},
      {QStringLiteral("a long name without any folder"), metrics.horizontalAdvance(QStringLiteral("a long name")),
       QStringLiteral("a"), QStringLiteral("r")},
  };
  for (const Case& c : cases) {
    const QString cut = elidedPath(c.text, metrics, c.width);
    SCOPED_TRACE(cut.toStdString());
    EXPECT_LE(metrics.horizontalAdvance(cut), c.width);
    EXPECT_TRUE(cut.startsWith(c.start));
    EXPECT_TRUE(cut.endsWith(c.end));
    // The text comes back unchanged exactly when it fits; a needless cut fails here just like a
    // missing one.
    EXPECT_EQ(cut == c.text, metrics.horizontalAdvance(c.text) <= c.width);
    if (cut != c.text) EXPECT_TRUE(cut.contains(QChar(0x2026)));
  }
}

}  // namespace
