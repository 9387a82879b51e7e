#pragma once
// Small widgets the windows share (a tree view that can be deselected, a busy spinner, a
// tool button that follows light and dark palettes, a word-wrapping label) and pixmap helpers
// for high-density screens. GUI thread only.
#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QSize>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>

#include <array>

// A tree view where a press on empty space clears the selection.
class DeselectableTreeView : public QTreeView {
  Q_OBJECT
public:
  explicit DeselectableTreeView(QWidget* parent = nullptr);

signals:
  // A double click anywhere in the view, sent before the view handles it.
  void doubleClicked();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// Twelve bars in a ring whose black bar turns clockwise one step every 100 ms.
class Spinner : public QWidget {
  Q_OBJECT
public:
  explicit Spinner(QWidget* parent = nullptr);

  int frameIndex() const { return frame_; }
  // The side of the square frames (the smaller of width and height at the last resize).
  int frameSide() const { return frames_[0].width(); }
  const QPixmap& frame(int index) const { return frames_[static_cast<size_t>(index)]; }
  // Where the current frame is drawn.
  QRect frameRect() const;

protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private slots:
  void advance();

private:
  void buildFrames(int side);

  std::array<QPixmap, 12> frames_;
  int frame_ = 0;
  QTimer timer_;
};

// A tool button whose icon is shown inverted on dark palettes.
class ThemableToolButton : public QToolButton {
  Q_OBJECT
public:
  explicit ThemableToolButton(QWidget* parent = nullptr);
  void setThemedIcon(const QIcon& icon);
  // The inverted copy, null until a dark palette needed it.
  const QIcon& invertedIcon() const { return inverted_; }
  bool showsInverted() const { return showsInverted_; }

protected:
  void changeEvent(QEvent* event) override;

private:
  void applyPalette();

  QIcon icon_;
  QIcon inverted_;
  bool showsInverted_ = false;
};

// A button drawn as its icon with a small caption under it; darkened while pressed and
// whitened while disabled (or a pressed pixmap of the caller's).
class NVImagePushButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit NVImagePushButton(QWidget* parent = nullptr);
  void setIcon(const QIcon& icon);
  void setIconSize(const QSize& size);
  void setText(const QString& text);
  void setPressedPixmap(const QPixmap& pixmap);
  void setDarkenOnPress(bool darken) { darkenOnPress_ = darken; pressed_ = QPixmap(); }
  QSize sizeHint() const override;

  // What paint draws for the current state, and where (for the tests and the painter).
  QPixmap currentPixmap();
  QRect iconRect() const;
  QRect textRect() const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QSize textSize() const;
  QSize contentSize() const;
  QPixmap overlaid(const QColor& wash) const;

  QPixmap pressed_;
  QPixmap pressedGiven_;
  QPixmap disabled_;
  bool darkenOnPress_ = true;
};

// A label with word wrap that never lets a layout squeeze its wrapped text.
class LabelWithWordWrap : public QLabel {
  Q_OBJECT
public:
  explicit LabelWithWordWrap(const QString& text, QWidget* parent = nullptr);

protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A one-line label of plain text that a layout may make narrower than its text: the text is
// then drawn cut in the middle, and the whole of it is the label's tool tip. text() stays
// the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  // The text as it is drawn at the label's width.
  QString shownText() const;
  QSize minimumSizeHint() const override;

protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

// The pixel size divided by the (truncated) device pixel ratio.
QSize pixmapLogicalSize(const QPixmap& pixmap);
// An uninitialised pixmap of the logical size at the application's (truncated) pixel ratio.
QPixmap hiDpiPixmap(const QSize& logical);
// The pixmap without its blank (fully transparent) top and bottom rows, centred vertically
// in a side x side square; the pixmap itself when it has no blank rows at either end.
QPixmap trimmedSquarePixmap(const QPixmap& pixmap, int side);
