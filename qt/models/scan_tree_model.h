#pragma once
// The list of saved scans: one ScanTreeNode per TL::Scan under a root without scan. Rows
// carry no text of their own; ScansItemDelegate paints each as three lines (media name and
// date, scan type and duration, media state). GUI thread only.
#include <QStyledItemDelegate>

#include <memory>

#include "backend/engine/engine.h"
#include "qt/models/tree_model.h"

class ScanTreeNode : public TreeNode {
public:
  ScanTreeNode() = default;
  explicit ScanTreeNode(std::shared_ptr<TL::Scan> scan) : scan_(std::move(scan)) {}

  std::shared_ptr<TL::Scan> scan() const { return scan_; }
  QString mediaName() const;
  int64_t stopTime() const { return scan_ ? scan_->info().stop_time : 0; }
  // Seconds from start to stop, less the time the scan was held paused.
  int64_t duration() const;
  QString scanTypeText() const;
  QString mediaStateText() const;
  bool isMediaReady() const { return scan_ && scan_->isMediaReady(); }
  bool isInterrupted() const { return scan_ && scan_->isInterrupted(); }
  // How many parts of its source the scan could not read.
  int64_t losses() const { return scan_ ? scan_->losses() : 0; }

private:
  std::shared_ptr<TL::Scan> scan_;
};

class ScanTreeModel : public TreeModel {
  Q_OBJECT
public:
  // The role whose value is the row's ScanTreeNode pointer (as an unsigned 64-bit number).
  static constexpr int kNodeRole = Qt::UserRole + 100;

  // The engine is needed only by reloadScans.
  explicit ScanTreeModel(std::shared_ptr<TL::Engine> engine = nullptr, QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  static ScanTreeNode* scanNodeOf(const QModelIndex& index);

public slots:
  // Rebuilds the list from the engine's saved scans, in the engine's order (a model reset);
  // connected to the engine's "scans changed" notification. While a long command holds the
  // engine the list stays as it is and is rebuilt in engineIdle().
  void reloadScans();
  void engineIdle();

private:
  std::shared_ptr<TL::Engine> engine_;
  bool reloadDeferred_ = false;
};

class ScansItemDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  explicit ScansItemDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The three lines of a row and where paint puts them inside rect (the row shrunk by the
  // margin), for painting and for tests. The date is elided to the room right of the name.
  struct Layout {
    QString name;
    QRect nameRect;
    QString date;
    QRect dateRect;
    QString typeLine;
    QRect typeRect;
    QString stateLine;
    QRect stateRect;
    bool ready = false;
    bool lossy = false;  // completed, but could not read part of its source
  };
  // The state line's colour: green for a ready scan that read all it asked, amber for a
  // ready one that could not, red when its files can't be read.
  static QColor stateColor(const Layout& layout);
  Layout layout(const ScanTreeNode* node, const QRect& rect, const QFontMetrics& metrics) const;

private:
  int margin_ = 4;
};
