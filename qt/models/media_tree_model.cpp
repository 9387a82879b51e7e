/*
 * Shows a MediaList as a tree of top-level items and their children. reload() wraps the items in
 * new MediaTreeNodes, sorts them and installs the new root; when sources go away the rows stay and
 * are refreshed. columns_ maps a column number to a kind, and data() and headerData() answer by
 * kind. Because a reload replaces the nodes, a selection can be carried across it as a Choice:
 * choiceOf() before, findChoice() after, then indexForNode() for the view.
 */
#include "qt/models/media_tree_model.h"

#include <QHash>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

#include <algorithm>
#include <climits>
#include <utility>

#include "qt/models/display_text.h"

namespace {

constexpr int kRightAligned = 0x86;

}  // namespace

// ---- MediaTreeNode ----

QString MediaTreeNode::rawPath() const { return item_ ? item_->rawPathText() : QString(); }
QString MediaTreeNode::name() const { return item_ ? item_->nameText() : QString(); }
int64_t MediaTreeNode::size() const { return disk() ? static_cast<int64_t>(disk()->size()) : 0; }
// The :: is needed because the plain name finds this method here. An item without a disk() shows
// the text for 0 bytes.
QString MediaTreeNode::sizeText() const { return item_ ? ::sizeText(size()) : QString(); }
uint32_t MediaTreeNode::blockSize() const { return disk() ? disk()->blockSize() : 0; }
QString MediaTreeNode::busText() const { return item_ ? item_->busText() : QString(); }
QString MediaTreeNode::contentType() const { return item_ ? item_->contentTypeText() : QString(); }
// A RAID set counts as having a file path too, so its path column shows filePath() and a choice of
// it is matched by raw path alone.
bool MediaTreeNode::hasFilePath() const { return disk() && (disk()->hasFilePath() || disk()->raidSet()); }
QString MediaTreeNode::filePath() const { return item_ ? item_->filePathText() : QString(); }
QString MediaTreeNode::driveLetters() const { return item_ ? item_->driveLetters() : QString(); }
QString MediaTreeNode::volumeName() const { return item_ ? item_->volumeNameText() : QString(); }
QString MediaTreeNode::displayName() const { return item_ ? item_->displayName() : QString(); }
QString MediaTreeNode::singleVolumeName() const { return item_ ? item_->driveDisplayName() : QString(); }
QString MediaTreeNode::serialNumber() const { return item_ ? item_->serialNumberText() : QString(); }

// ---- MediaTreeModel ----

MediaTreeModel::Choice MediaTreeModel::choiceOf(const MediaTreeNode* node) {
  Choice choice;
  if (!node) return choice;
  choice.chosen = true;
  // For these the raw path is enough. For other sources findChoice() also compares name and size,
  // so a medium that differs in either is not taken for the chosen one when it turns up under the
  // same raw path.
  choice.byPathAlone = node->isSourceGone() || node->hasFilePath();
  choice.rawPath = node->rawPath();
  choice.name = node->displayName();
  choice.size = node->size();
  return choice;
}

MediaTreeNode* MediaTreeModel::findChoice(const Choice& choice) const {
  if (!choice.chosen) return nullptr;
  return findNode([&](const MediaTreeNode* node) {
    return node->rawPath() == choice.rawPath &&
           (choice.byPathAlone || (node->displayName() == choice.name && node->size() == choice.size));
  });
}

MediaTreeModel::MediaTreeModel(MediaList* list, int iconSizeKind, int flags)
    : TreeModel(iconSizeKind, nullptr), list_(list), flags_(flags) {
  // The rows stay; those of the sources that went away read and act differently.
  if (list_) connect(list_, &MediaList::sourcesGone, this, &MediaTreeModel::refresh);
}

int MediaTreeModel::columnOfKind(int kind) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].kind == kind) return static_cast<int>(i);
  return -1;
}

int MediaTreeModel::kindOf(int column) const {
  return column >= 0 && static_cast<size_t>(column) < columns_.size() ? columns_[static_cast<size_t>(column)].kind
                                                                        : -1;
}

int MediaTreeModel::columnCount(const QModelIndex&) const { return static_cast<int>(columns_.size()); }

int MediaTreeModel::rowCount(const QModelIndex& parent) const {
  // A valid grandparent means the parent is itself a child row: in compact mode it reports no
  // rows, while top-level rows still count theirs.
  if ((flags_ & kCompact) && parent.parent().isValid()) return 0;
  return TreeModel::rowCount(parent);
}

QVariant MediaTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  const int kind = kindOf(section);
  if (orientation != Qt::Horizontal || kind < 0) return {};
  if (role == Qt::DisplayRole) return columns_[static_cast<size_t>(section)].header;
  if (role == Qt::TextAlignmentRole && (kind == kSize || kind == kBlockSize)) return kRightAligned;
  return {};
}

QPixmap MediaTreeModel::nodePixmap(TreeNode* node) {
  auto* media = static_cast<MediaTreeNode*>(node);
  // 16-pixel rows take the small pixmap and 32-pixel rows the large one; an invalid size has width
  // -1 and so takes the small one.
  return icons().pixmapSize().width() < 17 ? media->smallPixmap() : media->largePixmap();
}

QVariant MediaTreeModel::data(const QModelIndex& index, int role) const {
  auto* node = static_cast<MediaTreeNode*>(nodeOf(index));
  if (!node) return {};
  const int kind = kindOf(index.column());
  const QLocale locale;
  switch (role) {
    case Qt::DisplayRole:
      switch (kind) {
        case kName: {
          const QString name = (flags_ & kCompact) ? node->singleVolumeName() : node->displayName();
          return node->isSourceGone() ? tr("%1 (disconnected)").arg(name) : name;
        }
        case kSize:
          return node->sizeText();
        case kBlockSize:
          return blockSizeText(node->blockSize());
        case kInterface:
          return node->busText();
        case kContent:
          return node->contentType();
        case kPath: {
          // A disk image is told apart from other images of the same volume by its file.
          if (node->hasFilePath()) return node->filePath();
          auto* parent = dynamic_cast<MediaTreeNode*>(node->parent());
          // A child's raw path is left blank when its parent has a file path, or when
          // kTopLevelPaths keeps raw paths to the top-level rows.
          if (parent && parent != root() && (parent->hasFilePath() || (flags_ & kTopLevelPaths))) return QString();
          return node->rawPath();
        }
        case kSerial:
          return node->serialNumber();
        default:
          return {};
      }
    case Qt::DecorationRole:
      if (kind == kName) return const_cast<MediaTreeModel*>(this)->nodePixmap(node);
      return {};
    case Qt::ToolTipRole: {
      const QString own = toolTipText(node);
      if (!own.isEmpty()) return own;
      if (kind == kSize) {
        const uint32_t block = node->blockSize();
        // A block size of 0 would divide by zero, so it counts as 0 sectors. An incomplete last
        // block is dropped: 1,000,000 bytes in blocks of 512 are 1953 sectors.
        const int64_t sectors = block == 0 ? 0 : node->size() / block;
        return tr("%1 bytes\n%2 sectors\n%3 block size")
            .arg(locale.toString(static_cast<qlonglong>(node->size())), locale.toString(static_cast<qlonglong>(sectors)),
                 locale.toString(block));
      }
      if (kind == kName) return node->hasFilePath() ? node->filePath() : node->rawPath();
      // A long path is shortened in its column: the whole of it here.
      if (kind == kPath) return data(index, Qt::DisplayRole);
      return {};
    }
    case Qt::TextAlignmentRole:
      if (kind == kSize || kind == kBlockSize) return kRightAligned;
      return {};
    default:
      return {};
  }
}

Qt::ItemFlags MediaTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // A disabled row can still be selected: it shows greyed out. Nothing can be done with a
  // source that went away.
  auto* node = static_cast<MediaTreeNode*>(nodeOf(index));
  if (!isNodeEnabled(node) || (node && node->isSourceGone())) return Qt::ItemIsSelectable;
  return TreeModel::flags(index);
}

// Visits a top-level node before its children and returns the first match; deeper levels are not
// searched.
MediaTreeNode* MediaTreeModel::findNode(const std::function<bool(const MediaTreeNode*)>& accept) const {
  if (!root()) return nullptr;
  for (TreeNode* top : root()->children()) {
    auto* node = static_cast<MediaTreeNode*>(top);
    if (accept(node)) return node;
    for (TreeNode* child : top->children())
      if (accept(static_cast<MediaTreeNode*>(child))) return static_cast<MediaTreeNode*>(child);
  }
  return nullptr;
}

// A top-level node gets its index directly, a child through its parent's index in column 0. A
// detached node, the root or a deeper node gives an invalid index.
QModelIndex MediaTreeModel::indexForNode(MediaTreeNode* node) const {
  if (!node || !root() || !node->parent()) return {};
  if (node->parent() == root()) {
    const int row = node->row();
    return row < 0 ? QModelIndex() : index(row, 0);
  }
  TreeNode* top = node->parent();
  if (top->parent() != root()) return {};
  const int topRow = top->row();
  const int row = node->row();
  if (topRow < 0 || row < 0) return {};
  return index(row, 0, index(topRow, 0));
}

// The new tree is complete and sorted before setRoot() takes it. A null list gives an empty tree.
void MediaTreeModel::reload() {
  auto* r = new MediaTreeNode();
  if (list_) {
    const std::vector<std::shared_ptr<MediaItem>> items = list_->items();  // a copy
    for (const auto& item : items) {
      if (!item) continue;
      auto* node = new MediaTreeNode(item);
      r->appendChild(node);
      for (const auto& child : item->children())
        if (child) node->appendChild(new MediaTreeNode(child));
    }
  }
  const auto byName = [](const TreeNode* a, const TreeNode* b) {
    return QString::localeAwareCompare(static_cast<const MediaTreeNode*>(a)->name(),
                                       static_cast<const MediaTreeNode*>(b)->name()) < 0;
  };
  if (!keepOrder_) {
    r->sortChildren(byName);
  } else {
    // Raw path and name together identify a row across reloads; the line break keeps the parts
    // apart, so "a" with "bc" differs from "ab" with "c".
    const auto keyOf = [](const TreeNode* node) {
      const auto* media = static_cast<const MediaTreeNode*>(node);
      return media->rawPath() + QLatin1Char('\n') + media->name();
    };
    QHash<QString, int> rank;
    for (int i = 0; i < order_.size(); ++i) rank.insert(order_[i], i);
    // A row without a remembered place ranks last, and rows of equal rank go by name. With the
    // order C, A remembered and A, B, C, D in the list, the rows come out as C, A, B, D; with
    // nothing remembered they are sorted by name.
    const auto rankOf = [&](const TreeNode* node) { return rank.value(keyOf(node), INT_MAX); };
    r->sortChildren([&](const TreeNode* a, const TreeNode* b) {
      const int ra = rankOf(a), rb = rankOf(b);
      return ra != rb ? ra < rb : byName(a, b);
    });
    // Remembers the order as it now stands, so newcomers keep their place at the next reload,
    // while a row that is gone loses its place and would come back as a newcomer.
    order_.clear();
    for (int i = 0; i < r->childCount(); ++i) order_ << keyOf(r->child(i));
  }
  setRoot(r);
  refresh();
}

void setupMediaTreeHeader(QTreeView* view) {
  if (!view || !view->header()) return;
  QHeaderView* header = view->header();
  // The view needs its model first, because the header has no sections without one. The widths
  // below go by column number, not by kind, so they depend on the order in columns_.
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  // Never narrower than the header's own text.
  for (const auto& [column, width] : {std::pair{1, 80}, {3, 80}, {4, 65}})
    header->resizeSection(column, std::max(width, header->sectionSizeHint(column)));
}
