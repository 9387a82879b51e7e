#pragma once
// NVQHexView: the bytes of a stream as rows of an offset column, a hexadecimal column and a
// character column, with a mouse selection, coloured highlights set by the owner and a
// scroll model that reaches every row of a multi-terabyte drive with a 31-bit scroll bar.
//
// The view never reads on the GUI thread: its HexPageCache reads on a thread of its own and
// the view repaints when pages arrive. Bytes not read yet are painted as "··" and bytes
// that could not be read as "??", so a slow or failing drive leaves the window responsive.
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QVector>

#include <cstdint>
#include <memory>

#include "qt/hexview/hex_page_cache.h"

namespace NV {
class ByteStream;
}

// A range of bytes; both values -1 when empty. Negative values given become -1.
struct ByteRange {
  qint64 offset = -1;
  qint64 length = -1;
  ByteRange() = default;
  ByteRange(qint64 o, qint64 l) : offset(o < 0 ? -1 : o), length(l < 0 ? -1 : l) {}
  bool isEmpty() const { return offset < 0 || length <= 0; }
  bool contains(qint64 p) const { return !isEmpty() && p >= offset && p - offset < length; }
  bool operator==(const ByteRange& o) const { return offset == o.offset && length == o.length; }
  bool operator!=(const ByteRange& o) const { return !(*this == o); }
};

struct HexHighlight {
  ByteRange range;
  QColor color;
  int id = 0;
};

class NVQHexView : public QAbstractScrollArea {
  Q_OBJECT
public:
  explicit NVQHexView(QWidget* parent = nullptr);
  ~NVQHexView() override;

  // The stream must be open; the view's reader becomes its only user. Resets selection,
  // cache and scroll position; highlights and the offset style stay.
  void setByteStream(std::shared_ptr<NV::ByteStream> stream);
  std::shared_ptr<NV::ByteStream> byteStream() const { return stream_; }
  qint64 dataSize() const { return dataSize_; }

  ByteRange selection() const { return selection_; }
  void setSelection(const ByteRange& range);
  void clearSelection();
  int addHighlight(const ByteRange& range, const QColor& color);
  int removeHighlight(int id);  // always -1, for the caller to store
  void setSectorShade(const QColor& color);
  void setMinimumDataSize(qint64 size) { minimumDataSize_ = size; }
  void scrollToOffset(qint64 offset);
  qint64 topOffset() const { return topRow_ * kBytesPerRow; }
  int offsetStyle() const { return offsetStyle_; }
  int visibleRows() const { return visibleRows_; }
  bool largeMode() const { return largeMode_; }

  // The bytes of [offset, offset + count) when every one of them is cached and readable;
  // false otherwise (the missing pages are then queued). Never reads on this thread.
  bool cachedBytes(qint64 offset, int count, QByteArray* out);

  // Where a byte of the screen is drawn in the viewport (hexadecimal or character cell), for
  // the window's tests; an empty rectangle when it is not on screen.
  QRect byteRect(qint64 offset, bool characterColumn) const;
  const QVector<HexHighlight>& highlights() const { return highlights_; }

  // The offset text of a row start in the current style.
  QString offsetText(qint64 offset) const;

  QSize minimumSizeHint() const override;

  static constexpr int kBytesPerRow = 16;

signals:
  void selectionChanged();
  void doubleClickedByte(qint64 byte);
  void showContextMenu(QPoint pos);
  // Emitted (on the GUI thread) when pages the view waited for have arrived.
  void bytesArrived();

public slots:
  void sliderValueChanged(int value);
  void contextMenuRequested(QPoint pos);

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  struct Geometry {
    int offsetLeft, offsetWidth, hexLeft, charLeft;
  };
  Geometry geometry() const;
  void updateLayout();
  void setTopRow(qint64 row);
  qint64 hitTest(QPoint pos, int* column);
  void press(QMouseEvent* event);
  void changeSelection(const ByteRange& range);

  QFont font_;
  int rowHeight_ = 0;
  int charWidth_ = 0;
  int groupGap_ = 0;
  int hexWidth_ = 0;
  int offsetGap_ = 0;
  int margin_ = 4;
  std::shared_ptr<NV::ByteStream> stream_;
  std::unique_ptr<HexPageCache> cache_;
  qint64 dataSize_ = 0;
  ByteRange selection_;
  qint64 pressOffset_ = -1;
  QPoint pressPoint_{-1, -1};
  int dragColumn_ = 0;
  QColor sectorShade_;
  QVector<HexHighlight> highlights_;
  int nextHighlightId_ = 0;
  qint64 minimumDataSize_ = 0;
  int offsetStyle_ = 0;
  int visibleRows_ = 0;
  qint64 totalRows_ = 0;
  qint64 maxTopRow_ = 0;
  bool largeMode_ = false;
  qint64 topRow_ = 0;
  bool settingSlider_ = false;
};
