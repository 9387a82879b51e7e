/*
 * Presents what a scan found as a tree with check boxes, loading a folder's children from the
 * engine when a view asks for them. showScan builds the top level and fetchChildren the levels
 * below. Marks go to the engine, the affected nodes are flagged stale, and data rereads a flagged
 * node when it is next shown. The model does not wait for a busy engine: scans and fetches are put
 * off in two flags, and a timer runs engineIdle once the engine is free.
 */
#include "qt/models/node_tree_model.h"

#include <QBrush>
#include <QDateTime>
#include <QDebug>
#include <QItemSelectionModel>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <limits>

#include "qt/models/display_text.h"

namespace {

// Horizontal and vertical centre bits with right alignment: drawn right-aligned, centred.
constexpr int kRightAligned = 0x86;

// Walks the children already loaded; an unfetched folder has none to flag. out, when given,
// collects the flagged nodes, parents before children.
void flagSubtree(NodeTreeNode* node, std::vector<TreeNode*>* out = nullptr) {
  node->setNeedsRefresh(true);
  if (out) out->push_back(node);
  for (TreeNode* child : node->children()) flagSubtree(static_cast<NodeTreeNode*>(child), out);
}

// Leaves the node itself alone and goes up to and including the root, since a change below can
// alter an ancestor's mixed state.
void flagAncestors(NodeTreeNode* node, std::vector<TreeNode*>* out = nullptr) {
  for (NodeTreeNode* p = node->parentNode(); p; p = p->parentNode()) {
    p->setNeedsRefresh(true);
    if (out) out->push_back(p);
  }
}

// A keyref path from the top-level ancestor down to the node, without the root's -1.
std::vector<int64_t> pathFromTop(const NodeTreeNode* node) {
  // For node 42 inside top-level node 7, keyrefPath gives 42, 7, -1; dropping the last and
  // reversing leaves 7, 42.
  std::vector<int64_t> path = node->keyrefPath();
  if (!path.empty()) path.pop_back();
  std::reverse(path.begin(), path.end());
  return path;
}

NodeTreeNode* childWithKeyref(const NodeTreeNode* parent, int64_t keyref) {
  for (TreeNode* child : parent->children()) {
    auto* n = static_cast<NodeTreeNode*>(child);
    if (n->node() && n->keyref() == keyref) return n;
  }
  return nullptr;
}

}  // namespace

// ---- NodeTreeNode ----

NodeTreeNode::NodeTreeNode() = default;

NodeTreeNode::NodeTreeNode(NodeTreeNode* parent, std::shared_ptr<TL::Node> node) : TreeNode(parent) {
  setNode(std::move(node));
}

// Before the fetch this is the engine's count, held between 0 and the largest int; afterwards it
// is the number of loaded children.
int NodeTreeNode::childCount() const {
  if (node_ && !fetched_) {
    const int64_t n = node_->childCount();
    return static_cast<int>(std::clamp<int64_t>(n, 0, std::numeric_limits<int>::max()));
  }
  return TreeNode::childCount();
}

std::vector<int64_t> NodeTreeNode::keyrefPath() const {
  std::vector<int64_t> path;
  for (const NodeTreeNode* n = this; n; n = n->parentNode()) path.push_back(n->keyref());
  return path;
}

// Anything that is not a folder counts as fetched from the start, so it is not asked for children.
// The old children belong to the previous node and are deleted without notifying views.
void NodeTreeNode::setNode(std::shared_ptr<TL::Node> node) {
  node_ = std::move(node);
  name_ = node_ ? QString::fromStdString(node_->name()) : QString();
  fetched_ = !isFolder();
  deleteChildren();
}

// The stored states are numbered differently from Qt's, where partial is 1 and checked is 2, so a
// plain cast would swap them.
Qt::CheckState NodeTreeNode::checkState() const {
  switch (node_ ? node_->selectionState() : 0) {
    case 1:
      return Qt::Checked;
    case 2:
      return Qt::PartiallyChecked;
    default:
      return Qt::Unchecked;
  }
}

// Copies the node's info, replaces the selection bits and writes it back, so the other flags
// survive. The engine is not told to select anything; markNode does that.
void NodeTreeNode::setCheckState(Qt::CheckState state) {
  if (!node_) return;
  NodeInfo info;
  node_->copyInfo(&info);
  const uint32_t bits = state == Qt::Checked ? 1u : state == Qt::PartiallyChecked ? 2u : 0u;
  info.flags = (info.flags & ~NodeFlags::kSelectionMask) | bits;
  node_->assign(&info);
}

QString NodeTreeNode::sizeDisplayText() const {
  if (!node_) return sizeText(0);
  return sizeText(std::max<int64_t>(node_->dataSize(), 0) + std::max<int64_t>(node_->rsrcSize(), 0));
}

void NodeTreeNode::sortChildrenByName() {
  sortChildren([](const TreeNode* a, const TreeNode* b) {
    return QString::localeAwareCompare(static_cast<const NodeTreeNode*>(a)->name(),
                                       static_cast<const NodeTreeNode*>(b)->name()) < 0;
  });
}

// ---- NodeTreeModel ----

NodeTreeModel::NodeTreeModel(std::shared_ptr<TL::Engine> engine, std::vector<NodeColumn> columns, QObject* parent)
    : TreeModel(0, parent), engine_(std::move(engine)), columns_(std::move(columns)) {
  qRegisterMetaType<std::vector<NodeTreeNode*>>("std::vector<NodeTreeNode*>");
  idleTimer_ = new QTimer(this);
  idleTimer_->setInterval(100);
  connect(idleTimer_, &QTimer::timeout, this, [this] {
    if (engineBusy()) return;
    // Stopped first, because engineIdle may find new work to put off and start the timer again.
    idleTimer_->stop();
    if (scanDeferred_ || fetchDeferred_) engineIdle();
  });
}

void NodeTreeModel::watchForIdle() {
  // Starting a running timer would restart its interval, so frequent calls could keep putting the
  // check off.
  if (!idleTimer_->isActive()) idleTimer_->start();
}

int NodeTreeModel::columnKind(int column) const {
  return column >= 0 && static_cast<size_t>(column) < columns_.size() ? columns_[static_cast<size_t>(column)].kind
                                                                        : -1;
}

int NodeTreeModel::columnCount(const QModelIndex&) const { return static_cast<int>(columns_.size()); }

QVariant NodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || static_cast<size_t>(section) >= columns_.size()) return {};
  if (role == Qt::DisplayRole) return columns_[static_cast<size_t>(section)].header;
  if (role == Qt::TextAlignmentRole && columnKind(section) == kSizeColumn) return kRightAligned;
  return {};
}

void NodeTreeModel::synchronise(NodeTreeNode* node) const {
  // While the engine is busy the flag stays set and the old state is shown, to be reread later.
  if (!node->needsRefresh() || engineBusy()) return;
  if (node->isSynthetic()) {
    int marked = 0;
    int unmarked = 0;
    const int count = static_cast<int>(node->children().size());
    for (TreeNode* c : node->children()) {
      auto* child = static_cast<NodeTreeNode*>(c);
      synchronise(child);
      const uint32_t state = child->node() ? child->node()->selectionState() : 0;
      if (state == 0) ++unmarked;
      if (state == 1) ++marked;
    }
    // Partly marked children enter neither count. States 1, 0, 0 give marked 1 and unmarked 2 of
    // 3, hence partial; two children in state 2 give 0 and 0 of 2, partial as well.
    node->setCheckState(marked == count     ? Qt::Checked
                        : unmarked != count ? Qt::PartiallyChecked
                                            : Qt::Unchecked);
  } else if (node->node() && engine_) {
    // A failed read keeps the old state and the flag: the next paint asks again.
    if (engine_->RefreshNode(*node->node()) != 0) return;
  }
  node->setNeedsRefresh(false);
}

QVariant NodeTreeModel::data(const QModelIndex& index, int role) const {
  NodeTreeNode* node = nodeAt(index);
  if (!node || !node->node()) return {};
  synchronise(node);
  const int kind = columnKind(index.column());
  switch (role) {
    case Qt::DisplayRole:
      if (kind == kNameColumn) return node->name();
      if (kind == kDateColumn) {
        const int64_t date = node->modificationDate();
        if (date == 0) return QStringLiteral("--");
        return unixDateText(date);
      }
      if (kind == kSizeColumn) return node->isFolder() ? QStringLiteral("--") : node->sizeDisplayText();
      return {};
    case Qt::DecorationRole:
      if (kind == kNameColumn) return const_cast<NodeTreeModel*>(this)->nodePixmap(node);
      return {};
    case Qt::TextAlignmentRole:
      if (kind == kSizeColumn) return kRightAligned;
      return {};
    case Qt::ForegroundRole:
      if (kind == kNameColumn && node->isHidden()) return QBrush(Qt::gray);
      return {};
    case Qt::CheckStateRole:
      if (kind == kNameColumn) return static_cast<int>(node->checkState());
      return {};
    default:
      return {};
  }
}

Qt::ItemFlags NodeTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = TreeModel::flags(index);
  if (columnKind(index.column()) == kNameColumn) f |= Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate;
  return f;
}

bool NodeTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  NodeTreeNode* node = nodeAt(index);
  if (!node || role != Qt::CheckStateRole || columnKind(index.column()) != kNameColumn) return false;
  return markNode(node, value.toInt());
}

int NodeTreeModel::rowCount(const QModelIndex& parent) const {
  // An unfetched folder has no rows yet, only an expander (hasChildren); its rows appear
  // through fetchMore. Reporting the engine's count as rows before they exist would give
  // views row numbers without indexes.
  if (parent.isValid() && parent.column() != 0) return 0;
  const NodeTreeNode* node = parent.isValid() ? nodeAt(parent) : nodeRoot();
  return node ? static_cast<int>(node->children().size()) : 0;
}

// An unfetched folder of 12 answers true while rowCount says 0, which makes a view draw the
// expander and ask for fetchMore.
bool NodeTreeModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return true;
  if (parent.column() != 0) return false;
  const NodeTreeNode* node = nodeAt(parent);
  return node && node->childCount() != 0;
}

bool NodeTreeModel::canFetchMore(const QModelIndex& parent) const {
  const NodeTreeNode* node = nodeAt(parent);
  return node && node != root() && !node->isFetched();
}

void NodeTreeModel::fetchMore(const QModelIndex& parent) {
  if (NodeTreeNode* node = nodeAt(parent); node && node != root() && !node->isFetched())
    fetchChildren(node, parent);
}

// A valid parentIndex means that views know the node, so row changes are announced; with an
// invalid one the children change silently.
void NodeTreeModel::fetchChildren(NodeTreeNode* node, const QModelIndex& parentIndex) {
  if (!node) return;
  if (engineBusy()) {
    fetchDeferred_ = true;
    watchForIdle();
    return;
  }
  std::vector<std::shared_ptr<TL::Node>> children;
  if (engine_ && node->node()) children = engine_->NodeChildren(*node->node());
  // Null entries go before the count is taken, so that the announced rows match those appended.
  std::erase(children, nullptr);
  const bool announce = parentIndex.isValid();
  // Rows of an earlier fetch go first (with notifications when views know them).
  if (announce && !node->children().empty()) {
    beginRemoveRows(parentIndex, 0, static_cast<int>(node->children().size()) - 1);
    node->deleteChildren();
    endRemoveRows();
  } else {
    node->deleteChildren();
  }
  const int n = static_cast<int>(std::min<size_t>(children.size(), std::numeric_limits<int>::max()));
  if (announce && n > 0) beginInsertRows(parentIndex, 0, n - 1);
  for (int i = 0; i < n; ++i) node->appendChild(new NodeTreeNode(node, children[static_cast<size_t>(i)]));
  // Sorting before endInsertRows means that views first see the new rows in their final order.
  node->sortChildrenByName();
  // Set for an empty answer too; otherwise canFetchMore would keep asking.
  node->setFetched(true);
  if (announce && n > 0) endInsertRows();
}

QPixmap NodeTreeModel::nodePixmap(NodeTreeNode* node) {
  if (!node || !node->node()) return {};
  return icons().nodePixmap(*node->node());
}

// A synthetic node is not passed to SelectNode: its non-synthetic children are marked one by one,
// each emitting its own nodeMarked, and its own state is then written directly.
bool NodeTreeModel::markNode(NodeTreeNode* node, int checkState) {
  if (!node || engineBusy()) return false;
  if (node->isSynthetic()) {
    for (TreeNode* c : node->children()) {
      auto* child = static_cast<NodeTreeNode*>(c);
      if (!child->isSynthetic()) markNode(child, checkState);
    }
    node->setCheckState(static_cast<Qt::CheckState>(checkState));
  } else {
    std::vector<Keyref> path;
    // The path runs from the node up to the root and keeps the root's key, unlike pathFromTop,
    // which drops it and reverses the rest.
    for (int64_t k : node->keyrefPath()) path.push_back(Keyref::fromValue(k));
    const int status = engine_ ? engine_->SelectNode(path, checkState != Qt::Unchecked ? 1 : 0) : -1;
    if (status != 0) qDebug() << "selectNode failed:" << status;
    // States above and below may have changed, so both are flagged, even after a failed call; the
    // next reread then shows what the engine holds.
    flagSubtree(node);
    flagAncestors(node);
    notifyNodesRefreshed();
  }
  emit nodeMarked({node});
  return true;
}

void NodeTreeModel::refreshCheckStates() {
  if (auto* r = nodeRoot()) flagSubtree(r);
  notifyNodesRefreshed();
}

void NodeTreeModel::notifyNodesRefreshed() {
  refresh();
  emit nodesRefreshed();
}

// Matches nodes of another tree by keyref through children already loaded, fetching none. With the
// path 7, 42, 99 and 42 not yet fetched, the walk stops at 42, which is flagged with its subtree
// and ancestors. Nodes sharing an ancestor put it into out more than once.
void NodeTreeModel::findLowestNodeForKeyrefPath(const std::vector<NodeTreeNode*>& nodes,
                                                std::vector<TreeNode*>& out) {
  for (NodeTreeNode* other : nodes) {
    if (!other) continue;
    NodeTreeNode* at = nodeRoot();
    NodeTreeNode* deepest = nullptr;
    for (int64_t keyref : pathFromTop(other)) {
      NodeTreeNode* next = at ? childWithKeyref(at, keyref) : nullptr;
      if (!next) break;
      deepest = at = next;
    }
    if (!deepest) {
      qDebug().noquote() << QStringLiteral("findLowestNodeForKeyrefPath failed for %1 (%2)")
                                .arg(other->name())
                                .arg(static_cast<qulonglong>(other->keyref()), 0, 16);
      continue;
    }
    flagSubtree(deepest, &out);
    flagAncestors(deepest, &out);
    notifyNodesRefreshed();
  }
}

void NodeTreeModel::expandTopLevel(QTreeView* view) {
  NodeTreeNode* r = nodeRoot();
  if (!view || !r) return;
  const int rows = static_cast<int>(r->children().size());
  for (int i = 0; i < rows; ++i) view->expand(index(i, 0));
  if (rows != 1) return;
  const QModelIndex top = index(0, 0);
  NodeTreeNode* only = r->childNode(0);
  // expand may have fetched the node already. Without its rows there would be no second-level
  // indexes to expand.
  if (!only->isFetched()) fetchChildren(only, top);
  for (int i = 0; i < static_cast<int>(only->children().size()); ++i) view->expand(index(i, 0, top));
}

// Matches by keyref, as the node belongs to another tree, and fetches folders on the way down. A
// false return can leave the folders above the missing one expanded; an unfetched folder on the
// path leads to that while the engine is busy.
bool NodeTreeModel::selectAndReveal(NodeTreeNode* fromAnotherTree, QTreeView* view) {
  if (!fromAnotherTree || !nodeRoot()) return false;
  const std::vector<int64_t> path = pathFromTop(fromAnotherTree);
  if (path.empty()) return false;
  NodeTreeNode* at = nodeRoot();
  QModelIndex atIndex;
  for (size_t step = 0; step < path.size(); ++step) {
    NodeTreeNode* next = childWithKeyref(at, path[step]);
    if (!next) return false;
    const QModelIndex nextIndex = index(next->row(), 0, atIndex);
    // Announced like any fetch: an unfetched folder has no rows yet, so rows added silently
    // would contradict what views and proxies were told.
    if (!next->isFetched()) fetchChildren(next, nextIndex);
    if (view) {
      view->expand(nextIndex);
      view->update();
      if (step + 1 == path.size() && view->selectionModel()) {
        view->selectionModel()->select(nextIndex, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->scrollTo(nextIndex, QAbstractItemView::EnsureVisible);
      }
    }
    at = next;
    atIndex = nextIndex;
  }
  return true;
}

// A put-off scan comes first, as it replaces the root; the fetches and check states then apply to
// the new tree.
void NodeTreeModel::engineIdle() {
  if (engineBusy()) return;
  if (scanDeferred_) showScan(scan_);
  if (fetchDeferred_) {
    // Views lay out again and fetch the folders they show expanded.
    fetchDeferred_ = false;
    // The flag is cleared before these signals, because a fetch they set off may find the engine
    // busy and set it again.
    emit layoutAboutToBeChanged();
    emit layoutChanged();
  }
  refreshCheckStates();
}

// A null scan shows an empty tree. With a busy engine the root also stays empty until engineIdle
// calls this again, and that call works out scanDeferred_ anew.
void NodeTreeModel::showScan(std::shared_ptr<TL::Scan> scan) {
  setScan(scan);
  auto* r = new NodeTreeNode();
  scanDeferred_ = scan && engineBusy();
  if (scanDeferred_) watchForIdle();
  if (scan && engine_ && !scanDeferred_) {
    for (const auto& fs : engine_->ScanChildren(*scan))
      if (fs) r->appendChild(new NodeTreeNode(r, fs));
    r->sortChildrenByName();
  }
  // The root is handed over with its children in place, so the appends above need no row
  // notifications.
  setRoot(r);
}
