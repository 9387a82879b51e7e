/*
 * Draws and adapts a handful of Qt widgets by overriding their event handlers, most of which also
 * pass the event on to the base class. Derived pictures are kept in members: the spinner rebuilds
 * its frames on resize and a timer only moves the index that painting reads, while the two buttons
 * null their cached pictures when the icon changes and make them again on demand. Size hint, icon
 * place and caption place of the image button all come from one content size, so they must change
 * together. The pixmap helpers at the end work on plain pixmaps and keep no state.
 */
#include "qt/models/small_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

#include "qt/shell/app_style.h"

// ---- DeselectableTreeView ----

DeselectableTreeView::DeselectableTreeView(QWidget* parent) : QTreeView(parent) {}

void DeselectableTreeView::mousePressEvent(QMouseEvent* event) {
  // selectionModel() is null until a model is set, hence the second test. Clearing comes first, so
  // the base class handles the press with the selection already empty.
  if (!indexAt(event->pos()).isValid() && selectionModel()) selectionModel()->clearSelection();
  QTreeView::mousePressEvent(event);
}

void DeselectableTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  // This signal has no argument and hides the base view's doubleClicked(QModelIndex), which the
  // base handler still emits for a valid index.
  emit doubleClicked();
  QTreeView::mouseDoubleClickEvent(event);
}

// ---- Spinner ----

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  connect(&timer_, &QTimer::timeout, this, &Spinner::advance);
  timer_.start(100);
}

void Spinner::advance() {
  // The modulo keeps the index inside the twelve frames; at 100 ms a step, one turn takes 1.2
  // seconds.
  frame_ = (frame_ + 1) % 12;
  update();
}

void Spinner::buildFrames(int side) {
  // Greys by clockwise distance from the black bar. The bar just behind it is number 11, the
  // nearly black 25, and the greys lighten further back to 204, which makes the fading tail.
  static const int kGrey[12] = {0, 204, 204, 204, 204, 178, 153, 127, 102, 76, 51, 25};
  for (int f = 0; f < 12; ++f) {
    QPixmap pixmap(std::max(side, 0), std::max(side, 0));
    pixmap.fill(Qt::transparent);
    // A painter can't be opened on an empty pixmap, so a side of 0 just stores null frames.
    if (side > 0) {
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.translate(side / 2.0, side / 2.0);
      // The bars are laid out in a 64 x 64 square around the origin and scaled to the side: at
      // side 32 the 4 x 20 bar becomes 2 x 10 pixels.
      painter.scale(side / 64.0, side / 64.0);
      // Positive angles turn clockwise, so frame 3 starts at 90 degrees and has its black bar
      // pointing right.
      painter.rotate(30.0 * f);
      painter.setPen(Qt::NoPen);
      for (int bar = 0; bar < 12; ++bar) {
        painter.setBrush(QColor(kGrey[bar], kGrey[bar], kGrey[bar]));
        painter.drawRect(QRectF(-2, -32, 4, 20));
        painter.rotate(30.0);
      }
    }
    frames_[static_cast<size_t>(f)] = pixmap;
  }
}

QRect Spinner::frameRect() const {
  // The largest centred square: a 100 x 40 widget gives side 40 at x 30, y 0. It matches the side
  // used in resizeEvent, so frames are drawn unscaled.
  const int side = std::min(width(), height());
  return QRect((width() - side) / 2, (height() - side) / 2, side, side);
}

void Spinner::resizeEvent(QResizeEvent* event) {
  buildFrames(std::min(event->size().width(), event->size().height()));
  QWidget::resizeEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect r = frameRect();
  painter.drawPixmap(r.topLeft(), frames_[static_cast<size_t>(frame_)]);
}

// ---- ThemableToolButton ----

ThemableToolButton::ThemableToolButton(QWidget* parent) : QToolButton(parent) {}

void ThemableToolButton::setThemedIcon(const QIcon& icon) {
  icon_ = icon;
  // Nulling the inverted copy is what makes applyPalette build a new one; otherwise a dark palette
  // would go on showing the previous icon.
  inverted_ = QIcon();
  applyPalette();
}

void ThemableToolButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) applyPalette();
  QToolButton::changeEvent(event);
}

void ThemableToolButton::applyPalette() {
  const bool dark = palette().color(QPalette::Base).lightnessF() < 0.5;
  // Built once per icon, at each size the icon offers. InvertRgb leaves alpha alone, so
  // transparent parts stay transparent.
  if (dark && inverted_.isNull()) {
    for (const QSize& size : icon_.availableSizes(QIcon::Normal, QIcon::Off)) {
      QImage image = icon_.pixmap(size, QIcon::Normal, QIcon::Off).toImage();
      image.invertPixels(QImage::InvertRgb);
      inverted_.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    }
  }
  showsInverted_ = dark;
  setIcon(dark ? inverted_ : icon_);
}

// ---- NVImagePushButton ----

namespace {

// Used both for measuring and for painting the caption; a different font in either place would
// make the text miss its rectangle.
QFont captionFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}

}  // namespace

NVImagePushButton::NVImagePushButton(QWidget* parent) : QAbstractButton(parent) {}

void NVImagePushButton::setIcon(const QIcon& icon) {
  QAbstractButton::setIcon(icon);
  // Both washed pictures are made from the icon, so they are dropped here and in setIconSize. A
  // pixmap given by the caller is kept.
  pressed_ = QPixmap();
  disabled_ = QPixmap();
  updateGeometry();
}

void NVImagePushButton::setIconSize(const QSize& size) {
  QAbstractButton::setIconSize(size);
  pressed_ = QPixmap();
  disabled_ = QPixmap();
  updateGeometry();
}

void NVImagePushButton::setText(const QString& text) {
  QAbstractButton::setText(text);
  updateGeometry();
}

void NVImagePushButton::setPressedPixmap(const QPixmap& pixmap) {
  pressedGiven_ = pixmap;
  update();
}

QSize NVImagePushButton::textSize() const {
  if (text().isEmpty()) return {};
  return QFontMetrics(captionFont()).boundingRect(text()).size();
}

QSize NVImagePushButton::contentSize() const {
  const QSize icon = iconSize();
  const QSize caption = textSize();
  const int width = std::max(icon.width(), caption.width());
  // The 2 is the gap between icon and caption. A 32 x 32 icon with a 50 x 10 caption needs 50 x
  // 44; without text only the icon's height counts.
  const int height = icon.height() + (text().isEmpty() ? 0 : caption.height() + 2);
  return {width, height};
}

QSize NVImagePushButton::sizeHint() const { return contentSize(); }

QRect NVImagePushButton::iconRect() const {
  const QRect content = centeredFitRect(contentSize(), rect(), true);
  QRect r(QPoint(0, 0), iconSize());
  r.moveCenter(content.center());
  // Centring first sets the horizontal place; moveTop then changes only the vertical one. textRect
  // does the same against the bottom edge.
  r.moveTop(content.top());
  return r;
}

QRect NVImagePushButton::textRect() const {
  const QRect content = centeredFitRect(contentSize(), rect(), true);
  QRect r(QPoint(0, 0), textSize());
  r.moveCenter(content.center());
  r.moveBottom(content.bottom());
  return r;
}

QPixmap NVImagePushButton::overlaid(const QColor& wash) const {
  QPixmap pixmap = hiDpiPixmap(iconSize());
  // hiDpiPixmap returns uninitialised pixels, so they must be cleared before the icon is painted.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  const QRect target(QPoint(0, 0), iconSize());
  icon().paint(&painter, target, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
  // SourceAtop lays the wash only where the icon has already put pixels, so the surroundings stay
  // transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(target, wash);
  return pixmap;
}

QPixmap NVImagePushButton::currentPixmap() {
  // Disabled wins over pressed, and a caller's pressed pixmap wins over the computed one.
  if (!isEnabled()) {
    if (disabled_.isNull()) disabled_ = overlaid(QColor(255, 255, 255, 127));
    return disabled_;
  }
  if (isDown()) {
    if (!pressedGiven_.isNull()) return pressedGiven_;
    if (pressed_.isNull())
      pressed_ = darkenOnPress_ ? overlaid(QColor(0, 0, 0, 127)) : icon().pixmap(iconSize(), QIcon::Selected, QIcon::Off);
    return pressed_;
  }
  return icon().pixmap(iconSize(), QIcon::Normal, QIcon::Off);
}

void NVImagePushButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect iconArea = iconRect();
  if (isEnabled() && !isDown())
    icon().paint(&painter, iconArea, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
  else
    painter.drawPixmap(iconArea, currentPixmap());
  painter.setFont(captionFont());
  painter.drawText(textRect(), Qt::AlignCenter, text());
}

// ---- LabelWithWordWrap ----

LabelWithWordWrap::LabelWithWordWrap(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);
}

void LabelWithWordWrap::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  setMinimumHeight(0);
  // The minimum follows the width both ways: a narrower label wraps into more lines and grows, a
  // wider one gives the height back.
  setMinimumHeight(heightForWidth(width()));
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

// QLabel's own hint is as wide as its unwrapped text, so only its height is taken over.
QSize ElidedLabel::minimumSizeHint() const {
  // Room for a few characters around the ellipsis.
  return {fontMetrics().horizontalAdvance(QStringLiteral("MM\u2026MM")), QLabel::minimumSizeHint().height()};
}

bool ElidedLabel::event(QEvent* event) {
  // A tool tip set by the caller is left to QLabel. Otherwise the full text appears only when the
  // drawn one is cut.
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    const auto* help = static_cast<QHelpEvent*>(event);
    if (shownText() != text())
      QToolTip::showText(help->globalPos(), text(), this);
    else
      QToolTip::hideText();
    return true;
  }
  return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shownText(), foregroundRole());
}

// ---- Pixmap helpers ----

QSize pixmapLogicalSize(const QPixmap& pixmap) {
  // Truncation makes 1.5 count as 1, and the lower bound of 1 prevents a division by zero.
  const int ratio = std::max(1, static_cast<int>(pixmap.devicePixelRatio()));
  return pixmap.size() / ratio;
}

QPixmap hiDpiPixmap(const QSize& logical) {
  const int ratio = std::max(1, static_cast<int>(qApp ? qApp->devicePixelRatio() : 1.0));
  QPixmap pixmap(logical.width() * ratio, logical.height() * ratio);
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

namespace {

bool blankRow(const QImage& image, int y) {
  // Reading the row as QRgb needs a 32-bit format, which is why the caller converts to ARGB32
  // first.
  const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
  for (int x = 0; x < image.width(); ++x)
    if (qAlpha(line[x]) != 0) return false;
  return true;
}

}  // namespace

QPixmap trimmedSquarePixmap(const QPixmap& pixmap, int side) {
  const QImage source = pixmap.toImage();
  const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
  QRect r = source.rect();
  bool trimmed = false;
  // This loop leaves at least one row and the next may remove it, so a fully transparent picture
  // ends with height 0 and gives an empty square.
  while (r.height() > 1 && blankRow(argb, r.top())) {
    r.setTop(r.top() + 1);
    trimmed = true;
  }
  while (r.height() > 0 && blankRow(argb, r.bottom())) {
    r.setBottom(r.bottom() - 1);
    trimmed = true;
  }
  if (!trimmed) return pixmap;

  QImage square(std::max(side, 0), std::max(side, 0), source.format());
  square.fill(Qt::transparent);
  if (r.height() > 0 && side > 0) {
    const QRect whole = square.rect();
    QRect target = whole;
    target.setTop((whole.bottom() + r.top() - whole.top() - r.bottom()) / 2 + 1);
    target.setHeight(r.height());
    QPainter painter(&square);
    painter.drawImage(target, source, r);
  }
  return QPixmap::fromImage(square);
}
