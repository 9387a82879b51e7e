/*
 * Draws a window of rows over a large byte range and turns mouse and scroll input into a top row
 * and a selection. The top row is the master position: painting, hit testing and byteRect all
 * count from it, and the scroll bar only mirrors it. Painting takes what the page cache holds and
 * queues the rest; an arriving page comes back as a queued bytesArrived signal, which repaints. A
 * press fixes an anchor byte and a column, moves stretch the selection from that anchor, and the
 * release ends the drag.
 */
#include "qt/hexview/hex_view.h"

#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

#include <climits>
#include <cmath>

#include "common/byte_stream.h"

namespace {

constexpr int kBytesPerGroup = 4;
constexpr int kGroups = NVQHexView::kBytesPerRow / kBytesPerGroup;
// A scroll bar's value is an int, so this is the furthest it can count.
constexpr qint64 kSliderMax = INT_MAX;
const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

NVQHexView::NVQHexView(QWidget* parent) : QAbstractScrollArea(parent) {
  font_ = QFont(QStringLiteral("Monospace"));
  font_.setStyleHint(QFont::TypeWriter);
  font_.setPointSize(8);
  setFont(font_);
  const QFontMetrics metrics(font_);
  rowHeight_ = metrics.boundingRect(QStringLiteral("ABCabc123gj")).height() + 2;
  // The widest printable ASCII character sets the cell width, so the columns stay aligned even if
  // the font found is not truly fixed-width.
  for (int c = 32; c <= 126; ++c)
    charWidth_ = std::max(charWidth_, metrics.horizontalAdvance(QChar(c)));
  groupGap_ = int(charWidth_ * 0.75);
  // Sixteen bytes are 32 digits in four groups with three gaps between them. With 7-pixel
  // characters the gap is int(5.25) = 5 and the column 224 + 15 = 239 pixels.
  hexWidth_ = charWidth_ * 32 + groupGap_ * 3;
  offsetGap_ = 2 * groupGap_;
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &NVQHexView::sliderValueChanged);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &NVQHexView::contextMenuRequested);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  verticalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setPageStep(10);
  connect(this, &NVQHexView::bytesArrived, viewport(), qOverload<>(&QWidget::update));
}

NVQHexView::~NVQHexView() = default;

void NVQHexView::setByteStream(std::shared_ptr<NV::ByteStream> stream) {
  // The old cache goes first: its destructor silences the old reader, so no notification from the
  // previous stream can follow the new one's setup.
  cache_.reset();
  stream_ = std::move(stream);
  dataSize_ = stream_ ? qint64(stream_->length()) : 0;
  if (stream_ && dataSize_ > 0) {
    // The reader posts to this view through a queued signal; the cache's destructor drops
    // the notification before the view goes.
    cache_ = std::make_unique<HexPageCache>(stream_, uint64_t(dataSize_), [this] {
      QMetaObject::invokeMethod(this, "bytesArrived", Qt::QueuedConnection);
    });
  }
  // Listeners hear of the reset only if there was a selection to lose.
  if (!selection_.isEmpty()) {
    selection_ = ByteRange();
    emit selectionChanged();
  }
  pressPoint_ = QPoint(-1, -1);
  topRow_ = 0;
  updateLayout();
  viewport()->update();
}

// Selection changes by mouse or by the owner come through here. An equal range returns early, so a
// listener that sets the same selection again does not start an endless round of signals.
void NVQHexView::changeSelection(const ByteRange& range) {
  if (range == selection_) return;
  selection_ = range;
  viewport()->update();
  emit selectionChanged();
}

void NVQHexView::setSelection(const ByteRange& range) {
  changeSelection(range);
}

void NVQHexView::clearSelection() {
  pressPoint_ = QPoint(-1, -1);
  changeSelection(ByteRange());
}

int NVQHexView::addHighlight(const ByteRange& range, const QColor& color) {
  // The id is raised before use, so the first one is 1 and neither 0 nor -1 is handed out.
  highlights_.push_back(HexHighlight{range, color, ++nextHighlightId_});
  viewport()->update();
  return nextHighlightId_;
}

int NVQHexView::removeHighlight(int id) {
  for (int i = 0; i < highlights_.size(); ++i)
    if (highlights_[i].id == id) {
      // Stopping right after the removal matters, as the indexes behind it have shifted. An
      // unknown id leaves the list as it was.
      highlights_.remove(i);
      break;
    }
  viewport()->update();
  return -1;
}

void NVQHexView::setSectorShade(const QColor& color) {
  sectorShade_ = color;
  viewport()->update();
}

// Styles 0 and 1 are decimal, plain and with the locale's grouping; 2 and 3 are hexadecimal,
// without and with 0x; 4 and 5 are sector numbers, plain and grouped.
QString NVQHexView::offsetText(qint64 offset) const {
  const QLocale locale;
  switch (offsetStyle_) {
    case 1: return locale.toString(offset);
    case 2: return QString::number(offset, 16).toUpper();
    case 3: return QStringLiteral("0x") + QString::number(offset, 16).toUpper();
    case 4:
    case 5: {
      const QString sector = offsetStyle_ == 4 ? QString::number(offset / 512)
                                               : locale.toString(offset / 512);
      // Only the row that starts a sector shows its number: 1024 gives "2", while 1040 gives one
      // blank. The blanks keep the text's length, which geometry() measures.
      return offset % 512 == 0 ? sector : QString(sector.size(), QLatin1Char(' '));
    }
    default: return QString::number(offset);
  }
}

NVQHexView::Geometry NVQHexView::geometry() const {
  Geometry g;
  g.offsetLeft = margin_;
  // The minimum size can hold the offset column wider than the present data needs.
  const qint64 size = std::max(dataSize_, minimumDataSize_);
  // The last row has the longest offset text, so it sets the column's width: 1000 bytes end in row
  // 999 / 16 * 16 = 992, three characters.
  const qint64 lastRow = size > 0 ? ((size - 1) / kBytesPerRow) * kBytesPerRow : 0;
  g.offsetWidth = charWidth_ * offsetText(lastRow).size();
  g.hexLeft = g.offsetLeft + g.offsetWidth + offsetGap_;
  g.charLeft = g.hexLeft + hexWidth_ + 2 * charWidth_;
  return g;
}

QRect NVQHexView::byteRect(qint64 offset, bool characterColumn) const {
  const qint64 row = offset / kBytesPerRow - topRow_;
  // A row equal to visibleRows_ is let through because a partly visible row may be painted below
  // the full ones.
  if (offset < 0 || offset >= dataSize_ || row < 0 || row > visibleRows_) return {};
  const Geometry g = geometry();
  const int i = int(offset % kBytesPerRow);
  const int y = int(row) * rowHeight_;
  if (characterColumn) return QRect(g.charLeft + i * charWidth_, y, charWidth_, rowHeight_);
  // Byte 5 is in group 1, place 1: one group of 8 characters plus a gap, then 2 characters more.
  const int x = g.hexLeft + (i / kBytesPerGroup) * (8 * charWidth_ + groupGap_) +
                (i % kBytesPerGroup) * 2 * charWidth_;
  return QRect(x, y, 2 * charWidth_, rowHeight_);
}

QSize NVQHexView::minimumSizeHint() const {
  const Geometry g = geometry();
  return QSize(g.charLeft + kBytesPerRow * charWidth_ + verticalScrollBar()->sizeHint().width() +
                   2 * margin_,
               2 * kBytesPerRow);
}

// Recomputes the scroll model after the data or the viewport's height has changed. With 1000 bytes
// and room for 20 rows there are 63 rows in all and the top row goes up to 43.
void NVQHexView::updateLayout() {
  totalRows_ = (dataSize_ + kBytesPerRow - 1) / kBytesPerRow;
  const int fit = rowHeight_ > 0 ? viewport()->height() / rowHeight_ : 0;
  visibleRows_ = int(std::min<qint64>(fit, totalRows_));
  maxTopRow_ = totalRows_ - visibleRows_;
  // With 16 bytes a row this begins at about 32 GiB; from there one slider step can stand for
  // several rows.
  largeMode_ = maxTopRow_ > kSliderMax;
  // setRange may move the slider's value and so signal sliderValueChanged, which would overwrite
  // topRow_. The flag holds that off until setTopRow has placed the slider.
  settingSlider_ = true;
  verticalScrollBar()->setRange(0, int(std::min(maxTopRow_, kSliderMax)));
  settingSlider_ = false;
  // A taller viewport lowers the highest top row, so the old position is cut to the new limit.
  setTopRow(std::min(topRow_, maxTopRow_));
  updateGeometry();
}

// The one place the top row changes: the slider follows it (proportionally in large mode).
void NVQHexView::setTopRow(qint64 row) {
  topRow_ = std::clamp<qint64>(row, 0, std::max<qint64>(0, maxTopRow_));
  // Rounding down here loses rows: with maxTopRow_ twice kSliderMax, row 5 puts the slider at 2,
  // which would map back to row 4. That is why topRow_ is kept apart and the slider's echo is
  // ignored. Large mode implies maxTopRow_ above zero, so the division is sound.
  const qint64 value = largeMode_
                           ? qint64(std::floor(double(topRow_) / double(maxTopRow_) * double(kSliderMax)))
                           : topRow_;
  settingSlider_ = true;
  verticalScrollBar()->setValue(int(value));
  settingSlider_ = false;
  viewport()->update();
}

void NVQHexView::sliderValueChanged(int value) {
  // Past this point the change comes from the scroll bar itself, not from setTopRow or
  // updateLayout.
  if (settingSlider_) return;
  if (largeMode_)
    topRow_ = qint64(std::ceil(double(value) / double(kSliderMax) * double(maxTopRow_)));
  else
    topRow_ = value;
  // Rounding up in floating point could overshoot the last top row.
  topRow_ = std::clamp<qint64>(topRow_, 0, std::max<qint64>(0, maxTopRow_));
  viewport()->update();
}

void NVQHexView::scrollToOffset(qint64 offset) {
  // Puts the byte's row at the top, except near the end, where setTopRow stops at the last full
  // screen. A negative offset goes to the start.
  setTopRow(std::max<qint64>(0, offset) / kBytesPerRow);
}

void NVQHexView::contextMenuRequested(QPoint pos) {
  emit showContextMenu(pos);
}

void NVQHexView::wheelEvent(QWheelEvent* event) {
  // Three rows a notch in both modes; in large mode the slider could not move by single rows.
  const int delta = event->angleDelta().y();
  // A purely horizontal turn has no vertical part and scrolls nothing.
  if (delta == 0) return;
  setTopRow(topRow_ + (delta > 0 ? -3 : 3));
  event->accept();
}

void NVQHexView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateLayout();
}

bool NVQHexView::cachedBytes(qint64 offset, int count, QByteArray* out) {
  out->clear();
  // Comparing count with what is left after offset avoids a sum that could overflow. A count of 0
  // passes, even at the very end, and gives true with no bytes.
  if (!cache_ || offset < 0 || count < 0 || offset > dataSize_ || count > dataSize_ - offset)
    return false;
  bool whole = true;
  qint64 at = offset;
  const qint64 end = offset + count;
  while (at < end) {
    const uint64_t index = uint64_t(at) / HexPageCache::kPageSize;
    const qint64 pageStart = qint64(index) * HexPageCache::kPageSize;
    HexPageCache::Page page;
    if (!cache_->page(index, &page)) {
      // This replaces whatever list of pages was waiting. On this return, out may already hold
      // bytes of earlier pages, so callers must go by the result, not by its size.
      cache_->want(index, (uint64_t(end) - 1) / HexPageCache::kPageSize);
      return false;
    }
    const int from = int(at - pageStart);
    // Asking for 10 bytes at 4090 takes 6 from page 0, then 4 from the start of page 1.
    const int n = int(std::min<qint64>(end - at, page.bytes.size() - from));
    // An unreadable piece makes the result false, but the copy goes on, so out still gets its full
    // length.
    for (int p = from / HexPageCache::kPieceSize; p <= (from + n - 1) / HexPageCache::kPieceSize; ++p)
      if (page.failedPieces & (1u << p)) whole = false;
    out->append(page.bytes.constData() + from, n);
    at += n;
  }
  return whole;
}

void NVQHexView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setFont(font_);
  painter.setBackgroundMode(Qt::OpaqueMode);
  if (!cache_ || dataSize_ <= 0) return;
  const Geometry g = geometry();
  const qint64 top = topOffset();
  int rows = visibleRows_;
  // A leftover strip below the full rows gets one more row, cut off at the edge, if the data has
  // one.
  if (viewport()->height() % rowHeight_ != 0 && topRow_ + rows < totalRows_) ++rows;
  const qint64 end = std::min<qint64>(dataSize_, top + qint64(rows) * kBytesPerRow);
  if (end <= top) return;

  // The screenful's pages: cached ones now, the rest queued (nearest first).
  const uint64_t firstPage = uint64_t(top) / HexPageCache::kPageSize;
  const uint64_t lastPage = uint64_t(end - 1) / HexPageCache::kPageSize;
  QVector<HexPageCache::Page> pages;
  bool missing = false;
  for (uint64_t i = firstPage; i <= lastPage; ++i) {
    HexPageCache::Page page;
    if (!cache_->page(i, &page)) missing = true;
    // A missing page is added too, with present still false, so that a page's place in the list
    // remains its index less firstPage.
    pages.push_back(page);
  }
  // The read-ahead may point past the data, as want() stops at the end. Asking anew at each paint
  // with gaps also drops pages of a screen already scrolled away.
  if (missing) cache_->want(firstPage, lastPage + 2);  // and a little read-ahead

  const QPalette pal = palette();
  const QColor text = pal.color(QPalette::Text);
  const QColor highlight = pal.color(QPalette::Highlight);
  const QColor highlightedText = pal.color(QPalette::HighlightedText);
  QColor faint = text;
  faint.setAlpha(90);
  const QColor bad(200, 40, 40);
  const int ascent = QFontMetrics(font_).ascent() + 1;
  // The last selected byte, inclusive. With an empty selection it is -1, which no byte position
  // can be at or below.
  const qint64 selEnd = selection_.isEmpty() ? -1 : selection_.offset + selection_.length - 1;

  for (int row = 0; row < rows; ++row) {
    const qint64 rowStart = top + qint64(row) * kBytesPerRow;
    if (rowStart >= end) break;
    const int y = row * rowHeight_;
    // Every second sector is shaded: rows 512 to 1008 are, row 1024 is not.
    if (sectorShade_.isValid() && rowStart % 1024 >= 512)
      painter.fillRect(QRect(0, y, viewport()->width(), rowHeight_), sectorShade_);
    painter.setPen(text);
    // Opaque text would paint its own background over the shade and the highlights.
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.drawText(QRect(g.offsetLeft, y, g.offsetWidth, rowHeight_),
                     Qt::AlignRight | Qt::AlignVCenter, offsetText(rowStart));
    const int count = int(std::min<qint64>(kBytesPerRow, end - rowStart));
    for (int i = 0; i < count; ++i) {
      const qint64 p = rowStart + i;
      const HexPageCache::Page& page = pages[int(uint64_t(p) / HexPageCache::kPageSize - firstPage)];
      const int inPage = int(uint64_t(p) % HexPageCache::kPageSize);
      const bool known = page.present && inPage < page.bytes.size();
      // Byte 1500 of a page lies in piece 2, so bit 2 decides.
      const bool failed = known && (page.failedPieces & (1u << (inPage / HexPageCache::kPieceSize)));
      const bool selected = selection_.offset >= 0 && p >= selection_.offset && p <= selEnd;
      const int group = i / kBytesPerGroup;
      const int hx = g.hexLeft + group * (8 * charWidth_ + groupGap_) + (i % kBytesPerGroup) * 2 * charWidth_;
      const int cx = g.charLeft + i * charWidth_;
      QColor background;
      if (selected) {
        background = highlight;
        // Join the selection across the gap before a group.
        if (i % kBytesPerGroup == 0 && i > 0 && p - 1 >= selection_.offset)
          painter.fillRect(QRect(hx - groupGap_, y, groupGap_, rowHeight_), highlight);
      } else {
        // The selection hides highlights, and where highlights overlap the one added first wins.
        for (const HexHighlight& h : highlights_)
          if (h.range.contains(p)) { background = h.color; break; }
      }
      // A byte with neither selection nor highlight leaves the colour invalid, so the shade stays
      // visible.
      if (background.isValid()) {
        painter.fillRect(QRect(hx, y, 2 * charWidth_, rowHeight_), background);
        painter.fillRect(QRect(cx, y, charWidth_, rowHeight_), background);
      }
      QString digits, character;
      if (!known) {
        digits = QStringLiteral("\u00B7\u00B7");
        character = QStringLiteral("\u00B7");
        painter.setPen(faint);
      } else if (failed) {
        digits = QStringLiteral("??");
        character = QStringLiteral("?");
        painter.setPen(bad);
      } else {
        // QByteArray holds char, which may be signed; without the cast, 0xF0 could give a negative
        // digit index.
        const uint8_t b = uint8_t(page.bytes[inPage]);
        digits = QString(QChar(kHexDigits[b >> 4])) + QChar(kHexDigits[b & 15]);
        // Printable ASCII as itself (the blank a blank); every other byte, a control byte as
        // much as one of 0x7F and up, the same dot.
        character = b >= 0x20 && b < 0x7F ? QString(QChar(b)) : QStringLiteral(".");
        painter.setPen(selected ? highlightedText : text);
      }
      painter.drawText(hx, y + ascent, digits);
      if (!character.isEmpty()) painter.drawText(cx, y + ascent, character);
    }
  }
}

// Sets column to 1 for the offset, 2 for hexadecimal, 3 for characters and 0 elsewhere, and
// returns a byte for columns 2 and 3 only. The result may lie past the data's end, so callers
// check it. Outside a drag it also records the point as pressPoint_.
qint64 NVQHexView::hitTest(QPoint pos, int* column) {
  const Geometry g = geometry();
  int x = pos.x();
  int y = pos.y();
  const int hexRight = g.hexLeft + hexWidth_;
  const int charRight = g.charLeft + kBytesPerRow * charWidth_;
  if (dragColumn_ == 2 || dragColumn_ == 3) {
    const int left = dragColumn_ == 2 ? g.hexLeft : g.charLeft;
    const int right = dragColumn_ == 2 ? hexRight : charRight;
    // A drag stays in the column where it began. Outside it, a pointer above the press point
    // counts as the row's first byte, otherwise as its last, so the selection grows to whole row
    // ends.
    if (x < left || x >= right) x = y < pressPoint_.y() ? left : right - 1;
  } else {
    pressPoint_ = pos;
  }
  // A pointer above the viewport counts as being on the top row.
  const qint64 row = std::max(0, y / rowHeight_);
  const qint64 rowStart = topOffset() + row * kBytesPerRow;
  if (x >= g.charLeft && x < charRight) {
    *column = 3;
    return rowStart + (x - g.charLeft) / charWidth_;
  }
  if (x >= g.hexLeft && x < hexRight) {
    *column = 2;
    const int groupWidth = 8 * charWidth_;
    for (int group = 0; group < kGroups; ++group) {
      const int left = g.hexLeft + group * (groupWidth + groupGap_);
      int gx = x;
      if (gx >= left + groupWidth && group + 1 < kGroups && gx < left + groupWidth + groupGap_)
        gx = gx < left + groupWidth + groupGap_ / 2 ? left + groupWidth - 1 : -1;
      if (gx == -1) continue;  // the right half of a gap: the next group's first byte
      if (gx < left) gx = left;
      if (gx < left + groupWidth)
        return rowStart + group * kBytesPerGroup + (gx - left) / (2 * charWidth_);
    }
    return -1;
  }
  *column = x >= g.offsetLeft && x < g.offsetLeft + g.offsetWidth ? 1 : 0;
  return -1;
}

void NVQHexView::press(QMouseEvent* event) {
  // Cleared first, so that hitTest takes the true position and records a new press point.
  dragColumn_ = 0;
  int column = 0;
  const qint64 hit = hitTest(event->pos(), &column);
  pressOffset_ = hit;
  if (column == 1) {
    // A click on the offset column steps through the six styles. It starts no drag, and since the
    // text's width may change, the layout is told.
    offsetStyle_ = (offsetStyle_ + 1) % 6;
    updateGeometry();
    viewport()->update();
    return;
  }
  // A press past the data (below the last row) selects nothing.
  if (hit < 0 || hit >= dataSize_) {
    clearSelection();
    return;
  }
  dragColumn_ = column;
  if (event->modifiers() & Qt::ShiftModifier) {
    // Shift extends from the far end of the selection. With bytes 100 to 109 selected, a click on
    // 120 gives 100 to 120, and one on 50 gives 50 to 109. With nothing selected it extends from
    // byte 0.
    qint64 anchor = 0;
    if (!selection_.isEmpty())
      anchor = hit >= selection_.offset ? selection_.offset : selection_.offset + selection_.length - 1;
    pressOffset_ = anchor;
    const qint64 lo = std::min(anchor, hit), hi = std::max(anchor, hit);
    changeSelection(ByteRange(lo, hi - lo + 1));
  } else {
    changeSelection(ByteRange(hit, 1));
  }
}

void NVQHexView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  press(event);
}

void NVQHexView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(event);
  press(event);
  // Reports -1 when the press hit no byte. After a Shift press this is the anchor, not the byte
  // under the pointer.
  emit doubleClickedByte(pressOffset_ >= dataSize_ ? -1 : pressOffset_);
}

void NVQHexView::mouseMoveEvent(QMouseEvent* event) {
  // Only a press on a byte sets dragColumn_, so moves after a click on the offset column or past
  // the data do nothing.
  if (dragColumn_ == 0 || pressOffset_ < 0) return;
  int column = 0;
  qint64 hit = hitTest(event->pos(), &column);
  if (hit < 0) return;
  const qint64 lo = std::min(pressOffset_, hit);
  // Dragging below the last row selects up to the last byte.
  const qint64 hi = std::min(std::max(pressOffset_, hit), dataSize_ - 1);
  changeSelection(ByteRange(lo, hi - lo + 1));
}

void NVQHexView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  // Ends the drag but leaves the selection; hitTest goes back to plain positions.
  dragColumn_ = 0;
  pressOffset_ = -1;
}
