#include "qt/models/scan_tree_model.h"

#include <QApplication>
#include <QDateTime>
#include <QPainter>

#include <climits>

#include "qt/models/display_text.h"

// ---- ScanTreeNode ----

QString ScanTreeNode::mediaName() const {
  return scan_ ? QString::fromStdString(scan_->mediaNameText()) : QString();
}

int64_t ScanTreeNode::duration() const {
  if (!scan_) return 0;
  const auto& info = scan_->info();
  // Times come from an archive on disk: never let the difference overflow.
  int64_t d = 0;
  if (__builtin_sub_overflow(info.stop_time, info.start_time, &d)) return 0;
  // The time the scan was held paused is no part of how long it took.
  const int64_t paused = info.paused_ms > 0 ? info.paused_ms / 1000 + (info.paused_ms % 1000 >= 500 ? 1 : 0) : 0;
  if (paused > 0 && paused <= d) d -= paused;
  return d;
}

QString ScanTreeNode::scanTypeText() const {
  return scan_ ? QString::fromStdString(scan_->scanTypeString()) : QString();
}

QString ScanTreeNode::mediaStateText() const {
  return scan_ ? QString::fromStdString(scan_->mediaStateString()) : QString();
}

// ---- ScanTreeModel ----

ScanTreeModel::ScanTreeModel(std::shared_ptr<TL::Engine> engine, QObject* parent)
    : TreeModel(parent), engine_(std::move(engine)) {}

ScanTreeNode* ScanTreeModel::scanNodeOf(const QModelIndex& index) {
  return static_cast<ScanTreeNode*>(nodeOf(index));
}

QVariant ScanTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::ToolTipRole) {
    // The one state whose name alone does not say what to do.
    const ScanTreeNode* node = scanNodeOf(index);
    if (node && node->scan() && !node->scan()->isInterrupted() && node->scan()->info().media_match == MEDIA_MATCH_AMBIGUOUS)
      return tr("Ambiguous Media: more than one listed source matches the one this scan read (copies of one disk "
                "image, or drives alike), so it is not sure which one it read. Leave only the scanned source listed, "
                "or choose its drive with Assign Drive... in the scan's menu.");
    return {};
  }
  if (role != kNodeRole) return {};
  return QVariant::fromValue<quint64>(reinterpret_cast<quintptr>(index.internalPointer()));
}

QVariant ScanTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 0) return tr("Scan");
  return {};
}

void ScanTreeModel::reloadScans() {
  reloadDeferred_ = engine_ && engine_->state() != TL::kEngineIdle;
  if (reloadDeferred_) return;
  auto* r = new ScanTreeNode();
  if (engine_)
    for (const auto& scan : engine_->CopyScans())
      if (scan) r->appendChild(new ScanTreeNode(scan));
  setRoot(r);
}

void ScanTreeModel::engineIdle() {
  if (reloadDeferred_) reloadScans();
}

// ---- ScansItemDelegate ----

ScansItemDelegate::Layout ScansItemDelegate::layout(const ScanTreeNode* node, const QRect& rect,
                                                    const QFontMetrics& metrics) const {
  Layout out;
  out.name = node->mediaName();
  if (out.name.isEmpty()) out.name = tr("[No Name]");
  // A name longer than the row is cut in its middle: both its ends tell media apart.
  out.name = metrics.elidedText(out.name, Qt::ElideMiddle, rect.width());
  const QRect nameBounds = metrics.boundingRect(out.name);
  const int w = nameBounds.width();
  const int h = nameBounds.height();
  out.nameRect = QRect(rect.left(), rect.top(), w, h);
  out.dateRect = QRect(rect.left() + w, rect.top(), std::max(0, rect.width() - w), h);
  out.date = metrics.elidedText(unixDateText(node->stopTime()), Qt::ElideRight,
                                out.dateRect.width());
  // An interrupted scan was saved last as it started: how long it ran is not known, and a
  // duration of nothing would be wrong.
  const bool interrupted = node->scan() && node->scan()->isInterrupted();
  out.typeLine = interrupted ? node->scanTypeText()
                             : QStringLiteral("%1 (%2)").arg(node->scanTypeText(),
                                                             durationText(static_cast<double>(node->duration())));
  // A scan imported from a file says so: it is otherwise the image of the one exported.
  if (node->scan() && !node->scan()->importedFrom().empty())
    out.typeLine = metrics.elidedText(
        tr("%1, imported from %2").arg(out.typeLine, QString::fromStdString(node->scan()->importedFrom())),
        Qt::ElideMiddle, rect.width());
  out.typeRect = QRect(rect.left(), rect.top() + h, rect.width(), h);
  out.stateLine = node->mediaStateText();
  // A scan that could not read part of its source is no sound one, whatever its medium's state.
  out.lossy = !interrupted && node->losses() > 0;
  if (out.lossy)
    out.stateLine = metrics.elidedText(
        tr("%1, completed with losses: %n part(s) of the source could not be read", nullptr,
           static_cast<int>(std::min<int64_t>(node->losses(), INT_MAX)))
            .arg(out.stateLine),
        Qt::ElideRight, rect.width());
  out.stateRect = QRect(rect.left(), rect.top() + 2 * h, rect.width(), h);
  out.ready = node->isMediaReady();
  return out;
}

QColor ScansItemDelegate::stateColor(const Layout& layout) {
  if (!layout.ready) return Qt::red;
  return layout.lossy ? QColor(0xd0, 0x80, 0x00) : QColor(Qt::green);
}

void ScansItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  const auto* node = reinterpret_cast<const ScanTreeNode*>(
      static_cast<quintptr>(index.data(ScanTreeModel::kNodeRole).value<quint64>()));
  if (!node) return;
  const QRect rect = option.rect.adjusted(margin_, margin_, -margin_, -margin_);
  const QPalette::ColorRole textRole =
      option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::NoRole;
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();

  painter->save();
  painter->setFont(option.font);
  const Layout l = layout(node, rect, painter->fontMetrics());
  style->drawItemText(painter, l.nameRect, Qt::AlignLeft, option.palette, true, l.name, textRole);
  style->drawItemText(painter, l.dateRect, Qt::AlignRight, option.palette, true, l.date, textRole);
  style->drawItemText(painter, l.typeRect, Qt::AlignLeft, option.palette, true, l.typeLine, textRole);
  // The state line always uses the pen of its state.
  painter->setPen(stateColor(l));
  style->drawItemText(painter, l.stateRect, Qt::AlignLeft, option.palette, true, l.stateLine);
  painter->restore();
}

QSize ScansItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  const QFontMetrics metrics(QApplication::font());
  return QSize(2147483647, 3 * metrics.boundingRect(QStringLiteral("ScansItemDelegate::sizeHint")).height() + 2 * margin_);
}
