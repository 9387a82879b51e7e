/*
 * Lets the user pick the volume that holds the engine's temporary storage. A reload asks the
 * engine about each volume and turns the answers into sorted rows. The view reads them through the
 * model, while the delegate paints the first column straight from the row's node. accept() hands
 * the path of the selected row to the engine and closes the dialog only on success. The
 * constructor lists nothing, so setScanInfo or a reload has to run before rows appear.
 */
#include "qt/shell/workspace_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "common/number_formatter.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/error_string.h"
#include "qt/shell/media_list.h"

namespace {

constexpr int kRowHeight = 36;
// Leaves (42 - 32) / 2 = 5 pixels on either side of the icon; the text starts where this column
// ends.
constexpr int kIconColumn = 42;
constexpr int kIconSide = 32;
// Kept as an int so that a QVariant carries it as a plain number for the alignment role.
constexpr int kRightVCenter = Qt::AlignRight | Qt::AlignVCenter;

// One lister shared by all models and built on first use; while it is empty, reload() falls back
// to NV::listVolumes.
std::function<std::vector<NV::Volume>()>& volumeLister() {
  static std::function<std::vector<NV::Volume>()> lister;
  return lister;
}

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// A click on an empty area clears the selection.
class VolumeView : public QTreeView {
public:
  using QTreeView::QTreeView;

protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Done before the base class handles the press; the cleared selection reaches
    // Workspace::selectionChanged, which disables Choose.
    if (!indexAt(event->pos()).isValid()) clearSelection();
    QTreeView::mousePressEvent(event);
  }
};

// The icon scaled to 32 pixels wide and centred in a 32 x 32 square.
QPixmap squareIcon(const QPixmap& source) {
  if (source.isNull()) return QPixmap();
  // Only the width is fixed and the height follows: a 64 x 32 source becomes 32 x 16 and is drawn
  // 8 pixels down. A source taller than wide loses its top and bottom edges equally.
  const QPixmap scaled = source.scaledToWidth(kIconSide, Qt::SmoothTransformation);
  QPixmap square(kIconSide, kIconSide);
  // A new pixmap starts with undefined contents, so the area around the icon has to be cleared.
  square.fill(Qt::transparent);
  QPainter painter(&square);
  painter.drawPixmap((kIconSide - scaled.width()) / 2, (kIconSide - scaled.height()) / 2, scaled);
  return square;
}

}  // namespace

// ---- Model ----

WorkspaceModel::WorkspaceModel(std::shared_ptr<TL::Engine> engine, QObject* parent)
    : QAbstractTableModel(parent), engine_(std::move(engine)) {}

// Takes effect at the next reload of any model; an empty function brings the default back.
void WorkspaceModel::setVolumeLister(std::function<std::vector<NV::Volume>()> lister) {
  volumeLister() = std::move(lister);
}

// Both values are stored before the reload because the engine judges each volume by them.
void WorkspaceModel::setScanInfo(int scanType, std::shared_ptr<TL::Disk> disk) {
  scanType_ = scanType;
  disk_ = std::move(disk);
  reload();
}

// Builds the rows aside and swaps them in within the model reset, so a view never sees a
// half-filled list. Without an engine every volume comes out unusable.
void WorkspaceModel::reload() {
  std::vector<WorkspaceNode> nodes;
  const std::string current = engine_ ? engine_->CopyWorkspace().bytes() : std::string();
  const NV::Volume currentVolume = NV::volumeForPath(current);
  const std::vector<NV::Volume> volumes = volumeLister() ? volumeLister()() : NV::listVolumes();
  for (const NV::Volume& volume : volumes) {
    WorkspaceNode node;
    node.volume = volume;
    std::string message;
    node.usable = engine_ && engine_->CheckTempLocation(norvale::u8string(volume.path()), scanType_, disk_.get(), &message);
    node.message = fromUtf8(message);
    // The engine may accept a volume and still have something to say; only then is its text marked
    // as a warning.
    if (node.usable && !node.message.isEmpty()) node.message = tr("Warning: %1").arg(node.message);
    const NV::Volume own = NV::volumeForPath(volume.path());
    // Both sides are resolved by volumeForPath before comparing. An empty result never matches, or
    // two unresolved volumes would pass for the same one.
    node.current = !currentVolume.path().empty() && !own.path().empty() && currentVolume.path() == own.path();
    node.name = fromUtf8(volume.displayName());
    // A volume without a name shows its path less one trailing separator: "/mnt/data/" becomes
    // "/mnt/data", while a lone "/" stays.
    if (node.name.isEmpty()) {
      node.name = fromUtf8(volume.path());
      if (node.name.size() > 1 && (node.name.endsWith('/') || node.name.endsWith('\\'))) node.name.chop(1);
    }
    nodes.push_back(std::move(node));
  }
  // Names that differ only in case compare equal and keep the lister's order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const WorkspaceNode& a, const WorkspaceNode& b) {
    if (a.current != b.current) return a.current;
    if (a.usable != b.usable) return a.usable;
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
  beginResetModel();
  nodes_ = std::move(nodes);
  endResetModel();
}

// The pointer leads into nodes_ and is valid only until the next reload. Null for an invalid index
// or a row past the end.
const WorkspaceNode* WorkspaceModel::node(const QModelIndex& index) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(nodes_.size())) return nullptr;
  return &nodes_[static_cast<size_t>(index.row())];
}

int WorkspaceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(nodes_.size());
}

int WorkspaceModel::columnCount(const QModelIndex&) const { return 2; }

QVariant WorkspaceModel::data(const QModelIndex& index, int role) const {
  const WorkspaceNode* n = node(index);
  if (!n) return {};
  // No display text for the name column: the delegate draws the title itself, and text from here
  // would be painted beneath it.
  if (index.column() == 0) {
    if (role == Qt::ToolTipRole) return fromUtf8(n->volume.path());
    return {};
  }
  if (role == Qt::DisplayRole) {
    static const NV::NumberFormatter formatter;
    return fromUtf8(formatter.formatBytes(n->volume.freeSpace(), 1, 1));
  }
  if (role == Qt::TextAlignmentRole) return kRightVCenter;
  return {};
}

QVariant WorkspaceModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) return section == 0 ? tr("Name") : tr("Free Space");
  if (role == Qt::TextAlignmentRole && section == 1) return kRightVCenter;
  return {};
}

Qt::ItemFlags WorkspaceModel::flags(const QModelIndex& index) const {
  const WorkspaceNode* n = node(index);
  if (!n) return Qt::NoItemFlags;
  // Without ItemIsEnabled the view does not let a row be selected. accept() does not look at
  // usable, so this flag is what keeps refused volumes out of it.
  return n->usable ? (Qt::ItemIsSelectable | Qt::ItemIsEnabled) : Qt::ItemIsSelectable;
}

// ---- Delegate ----

QSize WorkspaceItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(kRowHeight);
  return size;
}

void WorkspaceItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  // The cast fails for any other model, a proxy included, and the cell is then painted the
  // standard way.
  const auto* model = qobject_cast<const WorkspaceModel*>(index.model());
  const WorkspaceNode* node = model ? model->node(index) : nullptr;
  if (index.column() != 0 || !node) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // The style draws the background and the selection first; icon and text go on top.
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

  painter->save();
  const QRect row = option.rect;
  const QPixmap icon = squareIcon(pixmapFromIcon(node->volume.icons().second));
  if (!icon.isNull()) {
    const QPixmap shown = node->usable ? icon : QIcon(icon).pixmap(kIconSide, kIconSide, QIcon::Disabled);
    painter->drawPixmap(row.left() + (kIconColumn - kIconSide) / 2, row.top() + (row.height() - kIconSide) / 2,
                        shown);
  }
  const QString title = node->current ? tr("%1 (current)").arg(node->name) : node->name;
  QFont titleFont = widget ? widget->font() : option.font;
  QFont subtitleFont = titleFont;
  // Two points below the title, so 9 gives 7, but at least 1 because Qt rejects sizes of zero or
  // less.
  subtitleFont.setPointSizeF(std::max(1.0, titleFont.pointSizeF() - 2));
  const QFontMetrics titleMetrics(titleFont);
  const QFontMetrics subtitleMetrics(subtitleFont);
  const int width = row.width() - kIconColumn;
  const bool hasSubtitle = !node->message.isEmpty();
  // Title and message are centred as one block. With heights of 16 and 12 the block is 16 + 2 + 12
  // = 30, which starts 3 pixels down in a 36 pixel row; a title alone starts 10 down.
  const int block = titleMetrics.height() + (hasSubtitle ? 2 + subtitleMetrics.height() : 0);
  const int top = row.top() + (row.height() - block) / 2;
  const QColor grey(127, 127, 127);
  const bool selected = option.state & QStyle::State_Selected;
  const QColor text = !node->usable ? grey
                                    : opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  painter->setPen(text);
  painter->setFont(titleFont);
  // Only the horizontal part of the cell's alignment is kept, since the rectangles already fix the
  // vertical position.
  const Qt::Alignment align = (option.displayAlignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop;
  painter->drawText(QRect(row.left() + kIconColumn, top, width, titleMetrics.height()), int(align), title);
  if (hasSubtitle) {
    painter->setFont(subtitleFont);
    painter->drawText(QRect(row.left() + kIconColumn, top + titleMetrics.height() + 2, width, subtitleMetrics.height()),
                      int(align), subtitleMetrics.elidedText(node->message, Qt::ElideRight, width));
  }
  // The painter is shared with the cells drawn next, so the pen and font set above must not stay.
  painter->restore();
}

// ---- Dialog ----

Workspace::Workspace(QWidget* parent, AppController* controller, std::shared_ptr<TL::Engine> engine)
    : QDialog(parent), engine_(std::move(engine)) {
  setObjectName(QStringLiteral("Workspace"));
  setWindowModality(Qt::WindowModal);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(564, 372);
  setWindowTitle(tr("Temporary Storage Location"));

  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(tr("Temporary Storage Location"), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  layout->addWidget(new QLabel(tr("Tessaril requires temporary storage on a fully functional drive to use during a scan."), this));
  layout->addWidget(new QLabel(tr("Select a location to use from the list below."), this));

  model_ = new WorkspaceModel(engine_, this);
  view_ = new VolumeView(this);
  view_->setObjectName(QStringLiteral("treeView"));
  view_->setRootIsDecorated(false);
  // Holds because the delegate gives every row the same height.
  view_->setUniformRowHeights(true);
  view_->setItemsExpandable(false);
  view_->setModel(model_);
  // A view does not take ownership of its delegate; the parent given here deletes it.
  view_->setItemDelegate(new WorkspaceItemDelegate(view_));
  // Off so that the name column takes the spare width and the free space column stays at 100
  // pixels.
  view_->header()->setStretchLastSection(false);
  view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  view_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  view_->header()->resizeSection(1, 100);
  layout->addWidget(view_);

  auto* row = new QHBoxLayout;
  auto* refresh = new QPushButton(tr("Refresh"), this);
  refresh->setObjectName(QStringLiteral("refreshButton"));
  row->addWidget(refresh);
  auto* buttons = new QDialogButtonBox(Qt::Horizontal, this);
  buttons->setObjectName(QStringLiteral("buttonBox"));
  chooseButton_ = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
  chooseButton_->setEnabled(false);
  buttons->addButton(QDialogButtonBox::Cancel);
  row->addWidget(buttons);
  layout->addLayout(row);

  connect(buttons, &QDialogButtonBox::accepted, this, &Workspace::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &Workspace::reject);
  connect(refresh, &QPushButton::clicked, this, &Workspace::on_refreshButton_clicked);
  // setModel gives the view a new selection model, so this connection has to come after it.
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Workspace::selectionChanged);
  connect(view_, &QTreeView::doubleClicked, this, &Workspace::doubleClicked);
  if (controller && controller->mediaList())
    connect(controller->mediaList(), &MediaList::reloaded, this, &Workspace::mediaListReloaded);
}

void Workspace::setScanInfo(int scanType, std::shared_ptr<TL::Disk> disk) {
  model_->setScanInfo(scanType, std::move(disk));
}

void Workspace::selectionChanged(const QItemSelection&, const QItemSelection&) {
  // Asks for the whole selection because the signal's arguments carry only what changed.
  chooseButton_->setEnabled(view_->selectionModel()->selectedRows().size() == 1);
}

void Workspace::doubleClicked() { accept(); }

void Workspace::on_refreshButton_clicked() { model_->reload(); }

void Workspace::mediaListReloaded() { model_->reload(); }

void Workspace::accept() {
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  // Checked here as well because a double click arrives without passing through the Choose button.
  if (rows.size() != 1 || !engine_) return;
  const WorkspaceNode* node = model_->node(rows.first());
  if (!node) return;
  const int status = engine_->SetWorkspace(norvale::u8string(node->volume.path()));
  if (status == 0) {
    QDialog::accept();
    return;
  }
  QMessageBox box(this);
  box.setWindowModality(Qt::WindowModal);
  box.setText(tr("Failed to change temporary storage location: %1").arg(ErrorString::message(status)));
  execModal(box);
}
