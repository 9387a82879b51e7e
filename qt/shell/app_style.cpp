#include "qt/shell/app_style.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>
#include <QSettings>
#include <QStyleFactory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/build_info.h"
#include "common/log.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"

QString qtMessageText(const QMessageLogContext& context, const QString& message) {
  QString file = context.file ? QString::fromUtf8(context.file) : QString();
  file.replace('\\', '/');
  const QStringList parts = file.split('/', Qt::SkipEmptyParts);
  const QString name = parts.isEmpty() ? QString() : parts.last();
  return QStringLiteral("%1 (%2:%3, %4)")
      .arg(message, name)
      .arg(static_cast<unsigned>(context.line))
      .arg(QString::fromUtf8(context.function ? context.function : ""));
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString text = qtMessageText(context, message);
  const std::string utf8 = text.toStdString();
  const char* kind = "Debug";
  int level = 6;
  switch (type) {
  case QtDebugMsg: kind = "Debug"; level = 6; break;
  case QtWarningMsg: kind = "Warning"; level = 2; break;
  case QtCriticalMsg: kind = "Critical"; level = 1; break;
  case QtFatalMsg: kind = "Fatal"; level = 1; break;
  case QtInfoMsg: kind = "Info"; level = 3; break;
  }
  // Debug and information lines are diagnostics for the log only; the terminal hears of
  // warnings and worse. The X connection's own error reports (a focus request that races a
  // window being mapped) are the display server's business, not the user's: log only.
  const bool displayServerNoise = context.category && std::strncmp(context.category, "qt.qpa.xcb", 10) == 0;
  if (type != QtDebugMsg && type != QtInfoMsg && !displayServerNoise) {
    std::fprintf(stderr, "Qt %s Message: %s\n", kind, utf8.c_str());
    std::fflush(stderr);
  }
  const std::string format = std::string("Qt ") + kind + " Message %s";
  NV::log::log(level, format.c_str(), utf8.c_str());
  if (type == QtFatalMsg) {
    showErrorMessageBox(
        QCoreApplication::translate("AppController", "Fatal error"),
        QCoreApplication::translate(
            "AppController",
            "An internal fatal error occurred. Please contact support if this happens again.\n\n%1")
            .arg(text));
    std::abort();
  }
}

namespace {

int lightness(const QColor& color) { return color.toHsl().lightness(); }

// Fusion draws the frame of a check box in a shade of the window colour, which on the dark
// palette is as dark as the box's own base: an unchecked box vanished. The indicators get a
// frame drawn from a window colour that stands apart from the base.
class ApplicationStyle : public QProxyStyle {
public:
  ApplicationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("fusion"))) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // Fusion draws the item views' check marks as check boxes through the proxy, so this one
    // element covers the trees and lists too.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element == PE_IndicatorCheckBox && button) {
      const QColor base = option->palette.color(QPalette::Base);
      // The frame Fusion would draw: the window colour darkened by 140 %, then lightened by 110 %.
      const QColor frame = option->palette.color(QPalette::Window).darker(140).lighter(110);
      if (std::abs(lightness(frame) - lightness(base)) < kMinimumContrast) {
        QStyleOptionButton copy(*button);
        copy.palette.setColor(QPalette::Window, contrastingWindow(option->palette));
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
        return;
      }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

private:
  static constexpr int kMinimumContrast = 60;

  // A window colour whose Fusion frame lies two thirds of the way from the base to the text.
  static QColor contrastingWindow(const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base);
    const QColor text = palette.color(QPalette::Text);
    const auto mix = [](int a, int b) { return a + (b - a) * 2 / 3; };
    const QColor frame(mix(base.red(), text.red()), mix(base.green(), text.green()), mix(base.blue(), text.blue()));
    // Undo the darkening and lightening Fusion applies to the window colour.
    return frame.lighter(140).darker(110);
  }
};

QPalette darkPalette() {
  QPalette palette;
  const QColor disabled(127, 127, 127);
  palette.setColor(QPalette::Window, QColor(53, 53, 53));
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  palette.setColor(QPalette::Base, QColor(42, 42, 42));
  palette.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
  palette.setColor(QPalette::ToolTipBase, Qt::white);
  palette.setColor(QPalette::ToolTipText, QColor(53, 53, 53));
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
  palette.setColor(QPalette::Dark, QColor(35, 35, 35));
  palette.setColor(QPalette::Shadow, QColor(20, 20, 20));
  palette.setColor(QPalette::Button, QColor(53, 53, 53));
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  palette.setColor(QPalette::BrightText, Qt::red);
  palette.setColor(QPalette::Link, QColor(42, 130, 218));
  palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
  palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, disabled);
  return palette;
}

}  // namespace

namespace {

// The person's own choice of look ("AppsUseLightTheme": 0 dark, another number light); an
// invalid value when they never chose.
QVariant ownLookSetting() {
  QSettings settings(QString::fromUtf8(build_info_company()), QString::fromUtf8(build_info_product()));
  return settings.value(QStringLiteral("AppsUseLightTheme"));
}

// The latest setup of the style: the desktop's answer to an earlier one comes too late.
int gStyleSetups = 0;

}  // namespace

void setupApplicationStyle() {
  initShellResources();
  const int setup = ++gStyleSetups;
  // The person's own setting decides when there is one; otherwise the look follows the
  // desktop's light or dark preference, light when it states none.
  const QVariant setting = ownLookSetting();
  if (setting.isValid()) {
    applyApplicationStyle(setting.toInt() == 0);
    return;
  }
  // Light until the desktop answers: the start does not wait for it.
  applyApplicationStyle(false);
  if (!serviceFactories().desktopPrefersDark) return;
  serviceFactories().desktopPrefersDark([setup](std::optional<bool> dark) {
    if (setup != gStyleSetups || !dark.value_or(false) || ownLookSetting().isValid()) return;
    applyApplicationStyle(true);
  });
}

void applyApplicationStyle(bool dark) {
  initShellResources();
  QApplication::setStyle(new ApplicationStyle);
  if (!dark) {
    qApp->setStyleSheet(QString());
    QApplication::setPalette(QApplication::style()->standardPalette());
    return;
  }
  QApplication::setPalette(darkPalette());
  QFile sheet(QStringLiteral(":/darkstyle.qss"));
  if (sheet.open(QIODevice::ReadOnly | QIODevice::Text))
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
  // The window manager draws the title bars here; they follow the desktop's own theme.
}

QPixmap applicationIconPixmap() {
  initShellResources();
  return QPixmap(QStringLiteral(":/appIcon.png"));
}

QPixmap pixmapFromIcon(const NV::IconPtr& icon) {
  if (!icon || icon->name.empty()) return QPixmap();
  const QIcon themed = QIcon::fromTheme(QString::fromStdString(icon->name));
  if (themed.isNull()) return QPixmap();
  const int size = icon->size > 0 ? icon->size : 32;
  return themed.pixmap(size, size);
}

QRect centeredFitRect(const QRect& source, const QRect& bounds, bool shrink) {
  QSize size = source.size();
  const bool larger = source.width() > bounds.width() || source.height() > bounds.height();
  const bool notSmaller = source.width() >= bounds.width() && source.height() >= bounds.height();
  if (shrink && larger && notSmaller && source.size() != bounds.size() && bounds.width() > 0 &&
      bounds.height() > 0) {
    const double rh = double(source.height()) / bounds.height();
    const double rw = double(source.width()) / bounds.width();
    const double r = std::max(rh, rw);
    size = QSize(int(std::ceil(source.width() / r)), int(std::ceil(source.height() / r)));
  }
  return QRect(bounds.left() + (bounds.width() - size.width()) / 2,
               bounds.top() + (bounds.height() - size.height()) / 2, size.width(), size.height());
}

QRect centeredFitRect(const QSize& source, const QRect& bounds, bool shrink) {
  return centeredFitRect(QRect(QPoint(0, 0), source), bounds, shrink);
}

QRect centeredFitRect(int width, int height, const QRect& bounds, bool shrink) {
  return centeredFitRect(QSize(width, height), bounds, shrink);
}

QString applicationDirPath() { return QCoreApplication::applicationDirPath(); }

void initShellResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(shell);
    return true;
  }();
  (void)done;
}
