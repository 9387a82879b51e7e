#include "qt/models/display_text.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/number_formatter.h"
#include "qt/shell/child_programs.h"

namespace {

QString bytesText(int64_t bytes, int unitSystem) {
  if (bytes < 0) return QString::number(bytes);
  static const NV::NumberFormatter formatter;
  return QString::fromStdString(formatter.formatBytes(static_cast<uint64_t>(bytes), unitSystem, 1));
}

// Rounded whole seconds; negative and non-finite values count as 0, huge ones are capped so
// the arithmetic below cannot overflow.
int64_t wholeSeconds(double seconds) {
  if (!(seconds > 0)) return 0;
  const double r = std::round(seconds);
  constexpr double kCap = 9.0e15;
  return static_cast<int64_t>(r > kCap ? kCap : r);
}

}  // namespace

QString sizeText(int64_t bytes) { return bytesText(bytes, 1); }

QString sizeText1024(int64_t bytes) { return bytesText(bytes, 2); }

QString translatePlural(const char* context, const char* text, int64_t n) {
  // |INT64_MIN| does not fit either; any magnitude past the int range picks the form of the
  // largest int.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const int form = magnitude > static_cast<uint64_t>(std::numeric_limits<int>::max())
                       ? std::numeric_limits<int>::max()
                       : static_cast<int>(magnitude);
  QString out = QCoreApplication::translate(context, text, nullptr, form);
  return out.replace(QLatin1String("%1"), QLocale::system().toString(static_cast<qlonglong>(n)));
}

QString durationText(double seconds) {
  const int64_t s = wholeSeconds(seconds);
  if (s < 60) return QStringLiteral("%1s").arg(s);
  if (s < 3600) {
    if (s % 60 == 0) return QStringLiteral("%1m").arg(s / 60);
    return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
  }
  const int64_t minutes = (s / 60) % 60;
  if (minutes == 0 && s % 60 == 0) return QStringLiteral("%1h").arg(s / 3600);
  return QStringLiteral("%1h %2m %3s").arg(s / 3600).arg(minutes).arg(s % 60);
}

QString elapsedText(double seconds) {
  const int64_t s = wholeSeconds(seconds);
  const QChar zero('0');
  if (s < 60) return QStringLiteral("0:%1").arg(s, 2, 10, zero);
  if (s < 3600) return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, zero);
  return QStringLiteral("%1:%2:%3").arg(s / 3600).arg((s / 60) % 60, 2, 10, zero).arg(s % 60, 2, 10, zero);
}

QString blockSizeText(uint32_t bytes) {
  const QLocale locale;
  if (bytes % 1024 != 0) return locale.toString(bytes);
  return QStringLiteral("%1K").arg(locale.toString(bytes / 1024));
}

QDateTime dateFromUnixSeconds(int64_t seconds) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return {};
  return QDateTime::fromSecsSinceEpoch(seconds);
}

QString unixDateText(int64_t seconds) {
  // The relative text of an invalid date would read as today.
  const QDateTime when = dateFromUnixSeconds(seconds);
  return when.isValid() ? relativeDateText(when) : QString();
}

int dateColumnWidth(const QFontMetrics& metrics) {
  // The relative texts hold only a time; the others a whole date. The widest digits and the
  // longest month and day give the widest text of each form.
  const QDateTime now = QDateTime::currentDateTime();
  const QTime late(23, 58, 58);
  int widest = 0;
  for (const QDateTime& when : {QDateTime(now.date(), late), QDateTime(now.date().addDays(-1), late),
                                QDateTime(QDate(2088, 12, 28), late), QDateTime(QDate(2088, 9, 28), late)})
    widest = std::max(widest, metrics.horizontalAdvance(relativeDateText(when, now)));
  // The view's margins around a cell's text, on either side, and a little air.
  return widest + 16;
}

QString elidedPath(const QString& text, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  const int slash = text.lastIndexOf(QLatin1Char('/'), text.size() - 2);  // a trailing "/" is the name's
  if (slash > 0) {
    const QString name = text.mid(slash);  // with its "/"
    const int room = width - metrics.horizontalAdvance(name);
    if (room >= metrics.horizontalAdvance(QStringLiteral("\u2026/")))
      return metrics.elidedText(text.left(slash), Qt::ElideMiddle, room) + name;
  }
  return metrics.elidedText(text, Qt::ElideMiddle, width);
}
