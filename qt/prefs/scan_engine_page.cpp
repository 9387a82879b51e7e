/*
 * Shows the file-module settings as a tree and, for the one selected node, a flat list of editable
 * properties. Selecting a node makes showSelectedProperties build a list of copies, merge in what
 * the ancestors set, and hand it to the property model. An edit runs from the delegate to setData,
 * which parses the value, writes it to the engine and emits propertyChanged; the page then reloads
 * the module tree and builds the list anew. The copies point into the module model's descriptors,
 * so the property model has to be deleted before the module model.
 */
#include "qt/prefs/scan_engine_page.h"

#include <QColor>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSplitter>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include "common/log.h"
#include "common/number_formatter.h"
#include "qt/models/display_text.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/engine_bridge.h"

namespace {

void warn(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QString(), text);
  box.exec();
}

bool isInteger(const FmPropertySchema& s) { return s.type == FmPropertySchema::Int32 || s.type == FmPropertySchema::Int64; }

// Needs a schema for which isInteger holds: anything but Int32 is read from int64Value.
int64_t intValue(const FmProperty& p) { return p.schema->type == FmPropertySchema::Int32 ? p.intValue : p.int64Value; }

// A switch as the node's module works with it: its own value when set there, else the nearest
// ancestor's that was set, else its own default. Empty when the node has no such switch.
std::optional<bool> switchValue(const FmTreeNode* node, const QString& key) {
  const FmProperty* own = node->properties.findByKey(key);
  if (!own || !own->schema || own->schema->type != FmPropertySchema::Bool) return std::nullopt;
  if (own->flags & FmProperty::kSetHere) return own->boolValue;
  // An ancestor's value counts with or without kAppliesToDescendants, the same rule
  // showSelectedProperties follows for a property the node has itself. If the parent set nothing
  // and the grandparent set off, the answer is off, whatever the node's default.
  for (const TreeNode* up = node->parent(); up; up = up->parent())
    if (const FmProperty* given = static_cast<const FmTreeNode*>(up)->properties.findByKey(key);
        given && (given->flags & FmProperty::kSetHere))
      return given->boolValue;
  return own->boolValue;
}

// Counts the switches of the modules below a folder (the nodes without children) that are on
// and that are off.
void countSwitches(const FmTreeNode* folder, const QString& key, int* on, int* off) {
  // Adds to the counters without clearing them, so the caller starts both at 0. A subfolder's own
  // switch is not counted, only the modules below it; a module without the switch counts as
  // neither.
  for (const TreeNode* child : folder->children()) {
    const auto* node = static_cast<const FmTreeNode*>(child);
    if (node->childCount() > 0) {
      countSwitches(node, key, on, off);
    } else if (const std::optional<bool> value = switchValue(node, key)) {
      ++*(*value ? on : off);
    }
  }
}

// Rounds half up to a multiple of step.
int64_t roundTo(uint64_t value, uint64_t step) {
  // With a step of 1024, 1535 becomes 1024 and 1536 becomes 2048. The cap keeps a result above
  // INT64_MAX from turning negative in the cast.
  const uint64_t rounded = (value + step / 2) / step * step;
  return rounded > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(rounded);
}

}  // namespace

// ---- FmPropertyModel ----

FmPropertyModel::FmPropertyModel(std::shared_ptr<TL::Engine> engine, FmTreeModel* moduleModel)
    : TreeModel(0, nullptr), moduleModel_(moduleModel), engine_(std::move(engine)) {}

int FmPropertyModel::columnCount(const QModelIndex&) const { return 2; }

QVariant FmPropertyModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return tr("Property");
  if (section == 1) return tr("Value");
  return {};
}

QString FmPropertyModel::valueText(const FmProperty& p) {
  const FmPropertySchema& s = *p.schema;
  switch (s.type) {
    case FmPropertySchema::String: return p.stringValue;
    case FmPropertySchema::Float: return QString::number(double(p.floatValue), 'f', 4);
    case FmPropertySchema::Int32:
    case FmPropertySchema::Int64: break;
    default: return {};
  }
  // Only the integer types get here; displayKind then decides how the number is written.
  const int64_t v = intValue(p);
  switch (s.displayKind) {
    case FmPropertySchema::Bytes:
    case FmPropertySchema::BytesMiB:
    case FmPropertySchema::BytesKiB: return sizeText1024(v);
    case FmPropertySchema::Duration:
      // 3725 shows as 1:2:5, without leading zeros, and setData takes that form back.
      return QStringLiteral("%1:%2:%3").arg(v / 3600).arg((v / 60) % 60).arg(v % 60);
    case FmPropertySchema::FourCC: {
      // Reads the low 32 bits as characters, highest byte first, and stops at the first zero byte:
      // 0x61766331 gives avc1, 0x61620000 gives ab.
      QByteArray bytes;
      for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((uint64_t(v) >> shift) & 0xFF);
        if (c == 0) break;
        bytes.append(c);
      }
      return QString::fromLatin1(bytes);
    }
    case FmPropertySchema::Hex: return QStringLiteral("0x") + QString::number(qulonglong(v), 16);
    case FmPropertySchema::Choice:
      // A value outside the list shows as its number.
      return v >= 0 && v < s.options.size() ? s.options.at(int(v)) : QString::number(v);
    default: return QString::number(v);
  }
}

QVariant FmPropertyModel::data(const QModelIndex& index, int role) const {
  FmProperty* p = propertyOf(index);
  if (!p || !p->schema) return {};
  const FmPropertySchema& s = *p->schema;
  if (role == Qt::DisplayRole || role == Qt::EditRole) {
    if (index.column() == 0) return s.label;
    // A switch has no text; its state goes out under CheckStateRole below.
    if (s.type == FmPropertySchema::Bool) return {};
    // Goes out as a number, not as text. The test leans on the order of the displayKind
    // enumerators: a kind declared after Choice also shows as a bare number and is not formatted
    // by valueText.
    if (isInteger(s) && (s.displayKind == FmPropertySchema::Plain || s.displayKind > FmPropertySchema::Choice))
      return qlonglong(intValue(*p));
    return valueText(*p);
  }
  // kPartly is tested before the value, because a folder with mixed modules also has boolValue set
  // to false.
  if (role == Qt::CheckStateRole && index.column() == 1 && s.type == FmPropertySchema::Bool)
    return (p->flags & FmProperty::kPartly) ? Qt::PartiallyChecked : p->boolValue ? Qt::Checked : Qt::Unchecked;
  // Green marks an editable property whose value this node has not set, be it a default or a
  // folder's value. A row listed only because an ancestor has the property is not coloured;
  // flags() disables it.
  if (role == Qt::ForegroundRole && index.column() == 0 && !(p->flags & FmProperty::kFromAncestor) &&
      (s.flags & FmPropertySchema::kEditable) && !(p->flags & FmProperty::kSetHere))
    return QColor(QStringLiteral("green"));
  return {};
}

Qt::ItemFlags FmPropertyModel::flags(const QModelIndex& index) const {
  FmProperty* p = propertyOf(index);
  if (!p || !p->schema) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if ((p->flags & FmProperty::kFromAncestor) || !(p->schema->flags & FmPropertySchema::kEditable))
    return f & ~Qt::ItemIsEnabled;
  if (index.column() == 1) {
    f |= Qt::ItemIsEditable;
    // The check box is the only way to edit a switch, since the delegate makes no editor for one.
    if (p->schema->type == FmPropertySchema::Bool) f |= Qt::ItemIsUserCheckable;
  }
  return f;
}

// Parses by type and display kind first, then writes to the engine, and only then touches the
// model, so refused input changes nothing. The role is not looked at, because check box clicks
// arrive under CheckStateRole and editor values under EditRole.
bool FmPropertyModel::setData(const QModelIndex& index, const QVariant& value, int) {
  FmProperty* p = propertyOf(index);
  if (!p || !p->schema) return false;
  const FmPropertySchema& s = *p->schema;
  int64_t v = 0;
  bool boolValue = false;
  QString text;
  float floatValue = 0;
  switch (s.type) {
    case FmPropertySchema::Bool: boolValue = value.toBool(); break;
    case FmPropertySchema::String: text = value.toString(); break;
    case FmPropertySchema::Float: {
      bool ok = false;
      floatValue = value.toFloat(&ok);
      // toFloat also accepts words such as inf and nan, so finiteness needs a test of its own.
      if (!ok || !std::isfinite(floatValue)) {
        warn(tr("Invalid value."));
        return false;
      }
      break;
    }
    case FmPropertySchema::Int32:
    case FmPropertySchema::Int64:
      switch (s.displayKind) {
        case FmPropertySchema::Plain:
        case FmPropertySchema::Choice: v = value.toLongLong(); break;
        case FmPropertySchema::Duration: {
          const QStringList parts = value.toString().split(QLatin1Char(':'));
          if (parts.size() != 3) {
            warn(tr("Invalid value. Format must be \"HH:MM:SS\"."));
            return false;
          }
          // 01:02:05 gives 3600 + 120 + 5 = 3725. Minutes and seconds above 59 simply add up:
          // 0:90:0 is stored as 5400 and shows as 1:30:0.
          v = parts[0].toLongLong() * 3600 + parts[1].toLongLong() * 60 + parts[2].toLongLong();
          break;
        }
        case FmPropertySchema::FourCC: {
          QByteArray bytes = value.toString().toLatin1();
          // Characters from the first zero byte on do not count, so the length test sees just what
          // stands before it.
          const int zero = bytes.indexOf('\0');
          if (zero >= 0) bytes.truncate(zero);
          if (bytes.size() != 4) {
            warn(tr("Invalid value. Must be 4 characters."));
            return false;
          }
          // Each character as its byte, whatever its top bit.
          v = int64_t(int32_t(uint32_t(uint8_t(bytes[0])) << 24 | uint32_t(uint8_t(bytes[1])) << 16 |
                              uint32_t(uint8_t(bytes[2])) << 8 | uint32_t(uint8_t(bytes[3]))));
          break;
        }
        case FmPropertySchema::Hex: {
          QString hex = value.toString().trimmed();
          // valueText writes the 0x prefix, so it has to be accepted here; 1F and 0x1F both give
          // 31.
          if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) hex.remove(0, 2);
          v = hex.toLongLong(nullptr, 16);
          break;
        }
        case FmPropertySchema::Bytes:
        case FmPropertySchema::BytesMiB:
        case FmPropertySchema::BytesKiB: {
          uint64_t bytes = 0;
          if (!NV::NumberFormatter::parseBytes(value.toString().trimmed().toStdString(), 2, &bytes)) {
            warn(tr("Invalid size."));
            return false;
          }
          // The value stays in bytes and is only rounded to whole units: for BytesMiB an input of
          // 1572864 bytes (1.5 MiB) is stored as 2097152.
          if (s.displayKind == FmPropertySchema::BytesMiB)
            v = roundTo(bytes, 1048576);
          else if (s.displayKind == FmPropertySchema::BytesKiB)
            v = roundTo(bytes, 1024);
          else
            v = bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes);
          break;
        }
        default: return false;
      }
      break;
    default: return false;
  }
  // The page sets a current node only while exactly one tree row is selected; without it no
  // settings path can be formed.
  if (!currentNode_ || !engine_) {
    NV::log::log<15>("NULL treeNode");
    return false;
  }
  QString path = currentNode_->path;
  // Path and key are joined by a single slash: a/b and enabled give a/b/enabled. An empty path
  // leaves the key on its own.
  if (!path.isEmpty() && !path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  const std::string key = (path + s.key).toStdString();
  bool ok = false;
  switch (s.type) {
    case FmPropertySchema::Bool: ok = engine_->SetBoolProp(key, boolValue); break;
    case FmPropertySchema::Int32: ok = engine_->SetIntProp(key, int32_t(v)); break;
    case FmPropertySchema::Int64: ok = engine_->SetLLProp(key, v); break;
    case FmPropertySchema::Float: ok = engine_->SetFloatProp(key, floatValue); break;
    case FmPropertySchema::String: ok = engine_->SetStrProp(key, text.toStdString()); break;
    default: break;
  }
  if (!ok) {
    warn(tr("Error setting value"));
    return false;
  }
  // The shown copy held a folder's value and now counts as the node's own, so it is no longer
  // green. The new value is not written into the copy; it comes with the reload that
  // propertyChanged starts.
  if (p->flags & FmProperty::kNotOverridden) {
    p->flags &= ~FmProperty::kNotOverridden;
    p->flags |= FmProperty::kSetHere;
  }
  // Both columns are announced, since the label's colour in column 0 depends on the flags just
  // changed.
  emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(1));
  emit propertyChanged();
  return true;
}

// ---- ComboBoxItemDelegate ----

namespace {
// Int32 only, because setEditorData reads the index from intValue. A 64-bit choice gets the
// standard editor.
const FmProperty* choiceProperty(const QModelIndex& index) {
  const FmProperty* p = static_cast<const FmProperty*>(TreeModel::nodeOf(index));
  return p && p->schema && p->schema->type == FmPropertySchema::Int32 &&
                 p->schema->displayKind == FmPropertySchema::Choice
             ? p
             : nullptr;
}
}  // namespace

QWidget* ComboBoxItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
  if (choiceProperty(index)) {
    auto* box = new QComboBox(parent);
    box->addItems(choiceProperty(index)->schema->options);
    return box;
  }
  const auto* p = static_cast<const FmProperty*>(TreeModel::nodeOf(index));
  if (p && p->schema && p->schema->type == FmPropertySchema::Bool) return nullptr;
  return QStyledItemDelegate::createEditor(parent, option, index);
}

void ComboBoxItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (const FmProperty* p = choiceProperty(index)) {
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
      // Taken from the property itself, because the model's EditRole data for a choice is the
      // option's text.
      box->setCurrentIndex(p->intValue);
      return;
    }
  }
  QStyledItemDelegate::setEditorData(editor, index);
}

void ComboBoxItemDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  // The base class would send the box's current text, which is its user property, but setData
  // needs the index.
  if (auto* box = qobject_cast<QComboBox*>(editor)) {
    model->setData(index, box->currentIndex(), Qt::EditRole);
    return;
  }
  QStyledItemDelegate::setModelData(editor, model, index);
}

QSize ComboBoxItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {-1, 24}; }

// ---- ScanEngine ----

ScanEngine::ScanEngine(QWidget* parent, AppController* controller)
    : ScanEngine(parent, controller ? controller->engine() : nullptr,
                 controller ? static_cast<QObject*>(controller->callbacks()) : nullptr) {}

ScanEngine::ScanEngine(QWidget* parent, std::shared_ptr<TL::Engine> engine, QObject* callbacks)
    : QWidget(parent), engine_(std::move(engine)) {
  // The views must exist before rebuildModels sets models on them.
  build();
  rebuildModels();
  // callbacks is known here only as a QObject, so the connection is made by name and checked at
  // run time: if the signal is renamed, the code still compiles but the page stops following the
  // engine.
  if (callbacks) connect(callbacks, SIGNAL(engineFMPrefsDidChange()), this, SLOT(fmPrefsChanged()));
}

// Setting a model on a view does not pass ownership, so both models are deleted here.
ScanEngine::~ScanEngine() {
  // The property copies point into the module model's descriptors.
  delete propertyModel_;
  delete moduleModel_;
}

void ScanEngine::build() {
  setObjectName(QStringLiteral("ScanEngine"));
  resize(647, 395);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName(QStringLiteral("splitter"));
  splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  splitter->setChildrenCollapsible(false);
  layout->addWidget(splitter);

  nodesTreeView_ = new DeselectableTreeView(splitter);
  nodesTreeView_->setObjectName(QStringLiteral("nodesTreeView"));
  nodesTreeView_->setUniformRowHeights(true);
  nodesTreeView_->setHeaderHidden(true);

  auto* right = new QWidget(splitter);
  right->setObjectName(QStringLiteral("widget"));
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setObjectName(QStringLiteral("verticalLayout_3"));
  rightLayout->setContentsMargins(0, 0, 0, 0);
  propsTreeView_ = new DeselectableTreeView(right);
  propsTreeView_->setObjectName(QStringLiteral("propsTreeView"));
  propsTreeView_->setRootIsDecorated(false);
  propsTreeView_->setUniformRowHeights(true);
  propsTreeView_->setItemsExpandable(false);
  propsTreeView_->header()->setStretchLastSection(false);
  propsTreeView_->setItemDelegateForColumn(1, new ComboBoxItemDelegate(propsTreeView_));
  // CurrentChanged opens an editor as soon as the current cell moves to an editable one, without a
  // double click.
  propsTreeView_->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked);
  rightLayout->addWidget(propsTreeView_);

  auto* lower = new QVBoxLayout;
  lower->setObjectName(QStringLiteral("verticalLayout_5"));
  lower->setContentsMargins(6, 6, 6, 0);
  auto* group = new QGroupBox(tr("Description"), right);
  group->setObjectName(QStringLiteral("groupBox"));
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->setObjectName(QStringLiteral("verticalLayout_4"));
  const QMargins m = groupLayout->contentsMargins();
  groupLayout->setContentsMargins(m.left(), 2, m.right(), 6);
  propDescLabel_ = new QLabel(group);
  propDescLabel_->setObjectName(QStringLiteral("propDescLabel"));
  propDescLabel_->setMinimumHeight(40);
  // Without this the label would guess the format, and help text that looks like HTML would be
  // rendered instead of shown literally.
  propDescLabel_->setTextFormat(Qt::PlainText);
  propDescLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  propDescLabel_->setWordWrap(true);
  groupLayout->addWidget(propDescLabel_);
  lower->addWidget(group);
  auto* buttons = new QHBoxLayout;
  buttons->setObjectName(QStringLiteral("horizontalLayout"));
  buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  resetButton_ = new QPushButton(tr("Reset…"), right);
  resetButton_->setObjectName(QStringLiteral("resetButton"));
  // Buttons in a QDialog are auto-default, so Enter pressed elsewhere in the window could
  // otherwise open the reset question.
  resetButton_->setAutoDefault(false);
  connect(resetButton_, &QPushButton::clicked, this, &ScanEngine::on_resetButton_clicked);
  buttons->addWidget(resetButton_);
  lower->addLayout(buttons);
  rightLayout->addLayout(lower);
}

// Replaces both models, and also serves the first build, when there is nothing to disconnect or
// delete. Slots are disconnected first so that none runs while old and new models are mixed, and
// the old models go last, once the views have let go of them. Afterwards no node is selected and
// no current node is set.
void ScanEngine::rebuildModels() {
  FmTreeModel* oldModules = moduleModel_;
  FmPropertyModel* oldProperties = propertyModel_;
  if (oldProperties) {
    disconnect(oldProperties, nullptr, this, nullptr);
    disconnect(nodesTreeView_->selectionModel(), nullptr, this, nullptr);
    disconnect(propsTreeView_->selectionModel(), nullptr, this, nullptr);
  }
  // setModel gives a view a new selection model, so the old pointers must be fetched before it. On
  // the first build they are null, and deleting null does nothing.
  QItemSelectionModel* oldNodeSelection = nodesTreeView_->selectionModel();
  QItemSelectionModel* oldPropertySelection = propsTreeView_->selectionModel();
  moduleModel_ = new FmTreeModel(engine_);
  nodesTreeView_->setModel(moduleModel_);
  propertyModel_ = new FmPropertyModel(engine_, moduleModel_);
  propsTreeView_->setModel(propertyModel_);
  // A view does not delete the selection models it made for earlier models.
  delete oldNodeSelection;
  delete oldPropertySelection;
  // Resize modes belong to sections, which exist only once the header has a model with columns, so
  // they are set after setModel.
  propsTreeView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  propsTreeView_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  connect(nodesTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ScanEngine::nodesTreeSelectionChanged);
  connect(propsTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ScanEngine::propsTreeSelectionChanged);
  // Queued: the list is rebuilt after the view has finished committing the edit.
  connect(propertyModel_, &FmPropertyModel::propertyChanged, this, &ScanEngine::propertyChanged, Qt::QueuedConnection);
  delete oldProperties;
  delete oldModules;
}

void ScanEngine::nodesTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  if (!nodesTreeView_->selectionModel()->hasSelection()) propDescLabel_->clear();
  showSelectedProperties();
}

// Builds the list in three steps: copies of the node's own properties, then values from its
// ancestors, then a folder's Enabled worked out from its modules. With no selected node, or
// several, the list is emptied.
void ScanEngine::showSelectedProperties() {
  const QModelIndexList rows = nodesTreeView_->selectionModel()->selectedRows();
  if (rows.size() != 1) {
    propertyModel_->setRoot(nullptr);
    propertyModel_->setCurrentNode(nullptr);
    return;
  }
  auto* node = static_cast<FmTreeNode*>(TreeModel::nodeOf(rows.first()));
  auto* list = new FmProperty;
  // Clones, because the merge below overwrites values and flags, and that must not reach the
  // module tree.
  for (TreeNode* child : node->properties.children()) list->appendChild(static_cast<FmProperty*>(child)->clone());
  // Goes from the parent outwards. With a default of 10, 20 set by the parent and 30 by the
  // grandparent, the 20 is copied and marked kInherited, and that mark then stops the 30.
  for (TreeNode* up = node->parent(); up; up = up->parent()) {
    for (TreeNode* child : static_cast<FmTreeNode*>(up)->properties.children()) {
      auto* given = static_cast<FmProperty*>(child);
      if (!(given->flags & FmProperty::kSetHere)) continue;
      if (FmProperty* own = list->findByKey(given->schema->key)) {
        // The nearest ancestor wins; a value set here is never replaced.
        if (!(own->flags & (FmProperty::kSetHere | FmProperty::kInherited))) {
          own->copyValues(*given);
          // kNotOverridden lets setData turn the entry into one set here after an edit.
          own->flags |= FmProperty::kInherited | FmProperty::kNotOverridden;
        }
      } else if (given->schema->flags & FmPropertySchema::kAppliesToDescendants) {
        FmProperty* copy = given->clone();
        // Assigned rather than added, so the ancestor's kSetHere is dropped. kFromAncestor makes
        // flags() disable the row, and kInherited keeps a farther ancestor's value from replacing
        // it.
        copy->flags = FmProperty::kFromAncestor | FmProperty::kInherited;
        list->appendChild(copy);
      }
    }
  }
  // A folder's Enabled is what its modules are: all on, all off, or partly on (a folder's own
  // value, or one it takes from above, says nothing of a module switched on or off below it).
  if (node->childCount() > 0) {
    if (FmProperty* enabled = list->findByKey(QStringLiteral("enabled"));
        enabled && enabled->schema && enabled->schema->type == FmPropertySchema::Bool) {
      int on = 0, off = 0;
      countSwitches(node, enabled->schema->key, &on, &off);
      // If no module below has the switch, the folder keeps the value found above. Two on and one
      // off give false with kPartly; three on give true.
      if (on + off > 0) {
        enabled->boolValue = off == 0;
        if (on > 0 && off > 0) enabled->flags |= FmProperty::kPartly;
      }
    }
  }
  // Sorting follows the merge, so that ancestors' properties take their place among the node's
  // own. Labels are read through the schema, so every entry needs one.
  list->sortChildren([](const TreeNode* a, const TreeNode* b) {
    return static_cast<const FmProperty*>(a)->schema->label < static_cast<const FmProperty*>(b)->schema->label;
  });
  // List and node must change together: setData takes the property from one and the settings path
  // from the other.
  propertyModel_->setRoot(list);
  propertyModel_->setCurrentNode(node);
}

void ScanEngine::propsTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  const QModelIndexList rows = propsTreeView_->selectionModel()->selectedRows();
  FmProperty* p = rows.size() == 1 ? FmPropertyModel::propertyOf(rows.first()) : nullptr;
  propDescLabel_->setText(p && p->schema ? p->schema->help : QString());
}

void ScanEngine::propertyChanged() {
  // The reload comes first, since the list is copied from the module tree's nodes.
  moduleModel_->reloadFmInfo();
  reselectProperty();
}

void ScanEngine::reselectProperty() {
  // The row has to be read before the list is replaced. If the new list has no such row, nothing
  // is selected.
  const int row = propsTreeView_->currentIndex().row();
  showSelectedProperties();
  // Column 0 is never editable, so making it current opens no editor in spite of the
  // CurrentChanged trigger.
  const QModelIndex again = propertyModel_->index(row, 0);
  if (again.isValid())
    propsTreeView_->selectionModel()->setCurrentIndex(again, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void ScanEngine::on_resetButton_clicked() {
  QMessageBox box(QMessageBox::Information, QString(), tr("Reset all Scan Engine preferences?"),
                  QMessageBox::Reset | QMessageBox::Cancel);
  // Any answer but Reset, Escape included, leaves the settings as they are.
  if (box.exec() != QMessageBox::Reset) return;
  engine_->ResetProps();
  moduleModel_->reloadFmInfo();
  reselectProperty();
}

// Builds new models rather than calling reloadFmInfo, so the tree selection is lost.
void ScanEngine::fmPrefsChanged() { rebuildModels(); }
