#pragma once
// Texts the windows show for numbers and times: byte sizes, plural counts, scan durations,
// elapsed times, block sizes and the dates of found nodes and scans. All of them run on the
// GUI thread (they read the default QLocale and the installed translators).
#include <QDateTime>
#include <QString>

class QFontMetrics;

#include <cstdint>

// A byte count in steps of 1000 ("1.5 KB"), one decimal; a negative count as a plain
// integer ("-1").
QString sizeText(int64_t bytes);
// The same in steps of 1024 with the same unit names ("1.5 KB" for 1536).
QString sizeText1024(int64_t bytes);

// The plural form of `text` in `context` for n (the translator sees |n| capped to the int
// range), with %1 replaced by n in the system locale's grouping.
QString translatePlural(const char* context, const char* text, int64_t n);

// A scan's duration in whole seconds (rounded): "42s", "5m", "5m 3s", "2h", "1h 0m 5s".
QString durationText(double seconds);

// The elapsed time of a running operation: "0:59", "1:01", "1:01:01" (rounded seconds).
QString elapsedText(double seconds);

// A block size: the number in the default locale, or "%1K" when it is a multiple of 1024
// ("4K" for 4096, "520" for 520).
QString blockSizeText(uint32_t bytes);

// Seconds since 1970 as a date; invalid outside the years 1 to 9999 (a damaged record's date
// would otherwise overflow the conversion and show as some other day).
QDateTime dateFromUnixSeconds(int64_t seconds);

// The relative date text (relativeDateText of the shell's helpers) of seconds since 1970;
// empty for a date no calendar holds.
QString unixDateText(int64_t seconds);

// The width a column of such dates needs in this font, the cell's margins included: the widest
// of the texts the locale gives ("Yesterday, 11:58 PM", a date of two-digit day and month), so
// that no date is cut.
int dateColumnWidth(const QFontMetrics& metrics);

// The text cut to width with an ellipsis in its middle; of a path ("Vol/Letters/a.txt") the
// last component stays whole, the ellipsis going into the folders, when that fits. The text
// unchanged when it fits.
QString elidedPath(const QString& text, const QFontMetrics& metrics, int width);
