/*
 * Shows search results as rows of nodes that stand outside the full found-files tree, and keeps
 * their marks in step with it. setResults turns the results into SearchTreeNode rows under a new
 * root, flat or gathered by extension, and hands that root to the model. A selection change first
 * rebuilds the path bar below the tree and is then announced. Marks made here run from the model's
 * nodeMarked signal through treeViewNodeMarked to the outside, while updateMarks flags rows that
 * another view has changed. Group rows carry the keyref -1, which the marking code uses to tell
 * them from real nodes.
 */
#include "qt/dialogs/search_results_widget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "qt/models/display_text.h"

namespace {

// The keyref of a group: both halves all ones.
constexpr int32_t kNoKey = -1;

// Makes up a record for a group row, which stands for no single found file. It is cleared first
// because only the key, the folder flag and the name are set here. The key of -1 is what
// updateMarks and treeViewNodeMarked test for.
std::shared_ptr<TL::Node> groupRecord(const QString& text) {
  NodeInfo info;
  nodeinfo_clear(&info);
  info.key = kNoKey;
  info.subkey = kNoKey;
  info.flags |= NodeFlags::kFolder;
  nodeinfo_set_name(&info, text.toUtf8().constData());
  return std::make_shared<TL::Node>(&info);
}

// The grouping key of a result: empty for names that begin with "." or have no ".".
QString extensionOf(const QString& name) {
  // "photo.JPG" gives "JPG" and "a.tar.gz" gives "gz", while ".profile" and "name." both give an
  // empty key. Case is kept, so "JPG" and "jpg" form two groups.
  if (name.startsWith(QLatin1Char('.'))) return {};
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot + 1);
}

// Draws a result's path cut in the middle of its folders, so that the file's own name stays
// whole as long as it fits.
class PathDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
    // The style leaves a margin on either side of the text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    item.text = elidedPath(item.text, item.fontMetrics, textRect.width() - 2 * margin);
    // The style draws the item directly. QStyledItemDelegate::paint would call initStyleOption
    // again and put the uncut text back.
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
  }
};

// The menu texts are kept untranslated and passed through tr() at each use. Building the menu and
// dispatching an entry must translate the same constant, since entries are recognised by their
// text alone.
const char* const kShowInAllFiles = QT_TRANSLATE_NOOP("SearchResultsWidget", "Show in All Files");
const char* const kSelectAll = QT_TRANSLATE_NOOP("SearchResultsWidget", "Select All");
const char* const kSelectNone = QT_TRANSLATE_NOOP("SearchResultsWidget", "Select None");
const char* const kMarkSelection = QT_TRANSLATE_NOOP("SearchResultsWidget", "Mark Selection");
const char* const kUnmarkSelection = QT_TRANSLATE_NOOP("SearchResultsWidget", "Unmark Selection");

}  // namespace

// ---- SearchTreeNode ----

SearchTreeNode::SearchTreeNode(const SearchResult& result, bool fullPath)
    : NodeTreeNode(nullptr, result.node), ancestors_(result.ancestors) {
  // Kept in the order of ancestors_, nearest first, so that keyrefPath can append the list as it
  // is.
  for (const SearchAncestor& a : ancestors_) ancestorKeyrefs_.push_back(a.keyref.value());
  setFetched(true);  // results never ask the engine for children
  if (fullPath) setDisplayName(pathText());
}

// Ancestors are stored nearest first, so they are walked backwards: ancestors {b, a} of "c.txt"
// give "a/b/c.txt".
QString SearchTreeNode::pathText() const {
  QString text;
  for (auto it = ancestors_.rbegin(); it != ancestors_.rend(); ++it)
    text += QString::fromStdString(it->name) + QLatin1Char('/');
  return text + (node() ? QString::fromStdString(node()->name()) : QString());
}

SearchTreeNode::SearchTreeNode(const QString& text) : NodeTreeNode(nullptr, groupRecord(text)) {
  setSynthetic(true);
  setFetched(true);
}

SearchTreeNode::SearchTreeNode() = default;

// A result with keyref 7 in folder 5, itself in folder 2, gives {7, 5, 2, -1}.
std::vector<int64_t> SearchTreeNode::keyrefPath() const {
  std::vector<int64_t> path{keyref()};
  path.insert(path.end(), ancestorKeyrefs_.begin(), ancestorKeyrefs_.end());
  path.push_back(-1);
  return path;
}

// ---- SearchTreeModel ----

QVariant SearchTreeModel::data(const QModelIndex& index, int role) const {
  if (role == Qt::ToolTipRole && columnKind(index.column()) == kNameColumn) {
    // The cast and the two tests leave groups and nodes without a record with no tool tip.
    const auto* result = dynamic_cast<const SearchTreeNode*>(nodeAt(index));
    if (result && !result->isSynthetic() && result->node()) return result->pathText();
    return {};
  }
  return NodeTreeModel::data(index, role);
}

// ---- SearchResultsWidget ----

SearchResultsWidget::SearchResultsWidget(int mode, std::shared_ptr<TL::Engine> engine, bool embedded, QWidget* parent)
    : QWidget(parent), mode_(mode), embedded_(embedded) {
  setObjectName(QStringLiteral("SearchResultsWidget"));
  resize(400, 300);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  resultsLabel_ = new QLabel(this);
  resultsLabel_->setObjectName(QStringLiteral("resultsLabel"));
  layout->addWidget(resultsLabel_);
  treeView_ = new QTreeView(this);
  treeView_->setObjectName(QStringLiteral("treeView"));
  treeView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  treeView_->setRootIsDecorated(false);
  treeView_->setUniformRowHeights(true);
  treeView_->setItemsExpandable(false);
  treeView_->header()->setStretchLastSection(false);
  // A long path keeps its start and the file's own name; the tool tip has all of it.
  treeView_->setTextElideMode(Qt::ElideMiddle);
  // The view does not take ownership of a column delegate, so the delegate is made a child of the
  // tree to be deleted with it.
  treeView_->setItemDelegateForColumn(0, new PathDelegate(treeView_));
  layout->addWidget(treeView_);

  model_ = new SearchTreeModel(std::move(engine),
                               {{NodeTreeModel::kNameColumn, tr("Name")},
                                {NodeTreeModel::kDateColumn, tr("Date Modified")},
                                {NodeTreeModel::kSizeColumn, tr("Size")}},
                               treeView_);
  connect(model_, &NodeTreeModel::nodeMarked, this, &SearchResultsWidget::treeViewNodeMarked);
  treeView_->setModel(model_);
  // The header has sections only once the model is set, so the column sizes must come after
  // setModel.
  treeView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Wide enough for every date the locale writes, and for its header.
  treeView_->header()->resizeSection(1, std::max(treeView_->header()->sectionSizeHint(1), dateColumnWidth(treeView_->fontMetrics())));
  treeView_->header()->resizeSection(2, 100);
  treeView_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(treeView_, &QWidget::customContextMenuRequested, this,
          &SearchResultsWidget::on_treeView_customContextMenuRequested);
  // setModel gives the view a new selection model. Connected any earlier, this would miss the
  // selection of the model in use.
  connect(treeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &SearchResultsWidget::treeSelectionChanged);

  // Any mode other than kList is treated as grouped: the groups need expanders and indentation,
  // and the count line is hidden.
  if (mode_ == kList) {
    treeView_->setIndentation(0);
  } else {
    resultsLabel_->hide();
    treeView_->setItemsExpandable(true);
    treeView_->setRootIsDecorated(true);
  }
  if (embedded_) {
    resultsLabel_->hide();
    treeView_->setAttribute(Qt::WA_MacShowFocusRect, false);
    layout->setContentsMargins(0, 0, 0, 0);
  }
}

void SearchResultsWidget::setResults(const std::vector<SearchResult>& results) {
  // The path bar describes a node of the old results, so it goes before they are replaced.
  delete pathBar_;
  pathBar_ = nullptr;
  if (results.empty()) {
    resultsLabel_->setText(tr("No results found"));
    model_->setRoot(nullptr);
    return;
  }
  auto* root = new SearchTreeNode;
  if (mode_ == kList) {
    for (const SearchResult& result : results) {
      if (!result.node) continue;
      // An embedded list has no path bar, so its rows show the whole path as their name.
      auto* node = new SearchTreeNode(result, embedded_);
      root->appendChild(node);
    }
    root->sortChildrenByName();
  } else {
    // Tallies the children's marks. A state other than 0 or 1 is counted in neither field, which
    // makes the group partially checked.
    struct Group {
      SearchTreeNode* node = nullptr;
      int marked = 0;
      int unmarked = 0;
    };
    QHash<QString, Group> groups;
    // QHash iterates in no useful order, so the extensions are also noted as they first appear.
    std::vector<QString> order;
    SearchTreeNode* none = nullptr;
    for (const SearchResult& result : results) {
      if (!result.node) continue;
      auto* node = new SearchTreeNode(result, false);
      const QString extension = extensionOf(node->name());
      auto it = groups.find(extension);
      if (it == groups.end()) {
        auto* group = new SearchTreeNode(extension.isEmpty() ? tr("[none]") : extension);
        if (extension.isEmpty()) none = group;
        it = groups.insert(extension, Group{group, 0, 0});
        order.push_back(extension);
      }
      it->node->appendChild(node);
      const uint32_t state = result.node->selectionState();
      if (state == 1) ++it->marked;
      if (state == 0) ++it->unmarked;
    }
    for (const QString& extension : order) {
      const Group& g = groups[extension];
      g.node->sortChildrenByName();
      const int count = static_cast<int>(g.node->children().size());
      // Of three results, three marked give Checked, three unmarked give Unchecked, and two marked
      // with one unmarked give PartiallyChecked. A group is only created for a result, so count is
      // at least 1 and an empty group cannot pass as checked.
      g.node->setCheckState(g.marked == count     ? Qt::Checked
                            : g.unmarked != count ? Qt::PartiallyChecked
                                                  : Qt::Unchecked);
      // The group without an extension is held back from the sort and appended afterwards, so it
      // always comes last.
      if (g.node == none) continue;
      root->appendChild(g.node);
    }
    root->sortChildrenByName();
    if (none) {
      root->appendChild(none);
    }
  }
  model_->setRoot(root);
  // Counts the root's children, so results skipped for lack of a node are left out. In the grouped
  // mode these are the groups, but there the label is hidden.
  resultsLabel_->setText(tr("%Ln result(s) found", nullptr, static_cast<int>(root->children().size())));
}

NodeTreeNode* SearchResultsWidget::selectedNode() const {
  const QModelIndexList rows = treeView_->selectionModel()->selectedRows();
  return rows.size() == 1 ? NodeTreeModel::nodeAt(rows.first()) : nullptr;
}

void SearchResultsWidget::updateMarks(const std::vector<NodeTreeNode*>& nodes) {
  // Groups are left out because they share the keyref -1, which identifies none of them.
  std::set<int64_t> keyrefs;
  for (const NodeTreeNode* node : nodes)
    if (node && node->keyref() != -1) keyrefs.insert(node->keyref());
  bool any = false;
  // Depth first; a synthetic node is flagged when anything below it is.
  const auto walk = [&](const auto& self, NodeTreeNode* node) -> bool {
    bool below = false;
    // The recursive call stands on the left of || so that every child is visited. The other way
    // round, the first flagged child would stop the walk from reaching its siblings.
    for (TreeNode* child : node->children()) below = self(self, static_cast<NodeTreeNode*>(child)) || below;
    bool flag = false;
    // A result is flagged when its own keyref was marked or when an ancestor's was: marking folder
    // 5 elsewhere flags a result whose ancestors include 5, although that folder has no row here.
    if (node->keyref() != -1) {
      flag = keyrefs.count(node->keyref()) != 0;
      if (const auto* result = dynamic_cast<const SearchTreeNode*>(node); result && !flag)
        for (const SearchAncestor& a : result->ancestors())
          if (keyrefs.count(a.keyref.value())) {
            flag = true;
            break;
          }
    } else if (node->isSynthetic()) {
      flag = below;
    }
    if (flag) {
      node->setNeedsRefresh(true);
      any = true;
    }
    return flag || below;
  };
  if (NodeTreeNode* root = model_->nodeRoot()) walk(walk, root);
  // The model is told once, after all flags are set, and not at all when no row was touched.
  if (any) model_->notifyNodesRefreshed();
}

void SearchResultsWidget::markSelection(int checkState) {
  // The nodes are gathered before any is marked, so the loop does not depend on model indexes
  // while marking changes the model. Each state is read just before its own call, so a row that
  // already has the wanted state is passed over.
  std::vector<NodeTreeNode*> nodes;
  for (const QModelIndex& row : treeView_->selectionModel()->selectedRows())
    if (NodeTreeNode* node = NodeTreeModel::nodeAt(row)) nodes.push_back(node);
  for (NodeTreeNode* node : nodes)
    if (node->checkState() != checkState) model_->markNode(node, checkState);
}

QStringList SearchResultsWidget::contextMenuTexts() const {
  QStringList texts;
  if (embedded_) texts << tr(kShowInAllFiles) << QString();
  texts << tr(kSelectAll) << tr(kSelectNone) << QString() << tr(kMarkSelection) << tr(kUnmarkSelection);
  return texts;
}

void SearchResultsWidget::triggerContextMenuEntry(const QString& text) {
  // Acts only on a single selected row; with none or several selected nothing is emitted. A text
  // that matches no entry does nothing.
  if (text == tr(kShowInAllFiles)) {
    if (auto* node = dynamic_cast<SearchTreeNode*>(selectedNode())) emit showInAllFiles(node);
  } else if (text == tr(kSelectAll)) {
    treeView_->selectAll();
  } else if (text == tr(kSelectNone)) {
    treeView_->clearSelection();
  } else if (text == tr(kMarkSelection)) {
    markSelection(Qt::Checked);
  } else if (text == tr(kUnmarkSelection)) {
    markSelection(Qt::Unchecked);
  }
}

void SearchResultsWidget::on_treeView_customContextMenuRequested(const QPoint& pos) {
  auto* menu = new QMenu(this);
  // popup() returns at once, so the menu must outlive this method; it deletes itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const QString& text : contextMenuTexts()) {
    if (text.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(text);
    if (text == tr(kShowInAllFiles)) action->setEnabled(selectedNode() != nullptr);
  }
  connect(menu, &QMenu::triggered, this, [this](QAction* action) { triggerContextMenuEntry(action->text()); });
  // The position arrives in the viewport's coordinates, not those of the tree view with its
  // header.
  menu->popup(treeView_->viewport()->mapToGlobal(pos));
}

void SearchResultsWidget::treeSelectionChanged() {
  // The path bar is brought up to date first, so listeners of the signal find it matching the new
  // selection.
  updatePathBar();
  emit itemSelectionChanged();
}

void SearchResultsWidget::treeViewNodeMarked(const std::vector<NodeTreeNode*>& nodes) {
  // Only nodes with a keyref of their own are passed on, since a group means nothing to another
  // view.
  std::vector<NodeTreeNode*> real;
  for (NodeTreeNode* node : nodes)
    if (node && node->keyref() != -1 && !node->isSynthetic()) real.push_back(node);
  emit nodesMarked(real);
}

void SearchResultsWidget::updatePathBar() {
  if (mode_ != kList || embedded_) return;
  // The bar is rebuilt from nothing on each selection change. Deleting the widget also takes it
  // out of the layout, and without a single selected row none is put back.
  delete pathBar_;
  pathBar_ = nullptr;
  auto* node = dynamic_cast<SearchTreeNode*>(selectedNode());
  if (!node) return;
  pathBar_ = new QWidget(this);
  auto* bar = new QHBoxLayout(pathBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  // A label holds either a picture or a text; the text is used when the pixmap is null.
  const auto addLabel = [&](const QString& text, const QPixmap& pixmap) {
    auto* label = new QLabel(pathBar_);
    if (pixmap.isNull())
      label->setText(text);
    else
      label->setPixmap(pixmap);
    bar->addWidget(label);
  };
  // Runs from the outermost folder inwards, giving each one an icon, its name and a "›" before the
  // file's own icon and name.
  for (auto it = node->ancestors().rbegin(); it != node->ancestors().rend(); ++it) {
    addLabel({}, model_->icons().folderPixmap());
    addLabel(QString::fromStdString(it->name), {});
    addLabel(QString(QChar(0x203A)), {});
  }
  addLabel({}, model_->nodePixmap(node));
  addLabel(node->name(), {});
  bar->addStretch();
  layout()->addWidget(pathBar_);
}
