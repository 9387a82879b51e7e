/*
 * Turns one file-system node into property and value text for a flat two-column table. setNode
 * refills two parallel lists inside a model reset, first with the node's own properties, then
 * through helpers with its extents and extended attributes. The view-facing methods take their
 * rows from those lists, so painting calls neither the node nor the engine. The rows are copied
 * text, so a later change to the node shows after the next setNode.
 */
#include "qt/models/node_key_value_list_model.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

#include "qt/models/display_text.h"

namespace {

// Upper-casing touches the digits before the prefix is joined on, so 255 gives 0xFF and the x
// stays small.
QString hex64(int64_t value) {
  // The keyref as a signed 64-bit number in upper-case hexadecimal: a negative one keeps
  // its minus sign ("0x-3" style), as the record's signed fields are shown elsewhere.
  return QStringLiteral("0x%1").arg(QString::number(static_cast<qlonglong>(value), 16).toUpper());
}

QString number(uint64_t value) { return QLocale::system().toString(static_cast<qulonglong>(value)); }

// Indexed by the three-bit kind that addExtents reads from an extent, so it needs an entry for
// each value from 0 to 7, in the order of the cases there.
const char* const kKindNames[8] = {"PLAIN",
                                   "NTFS_RESIDENT_INIT",
                                   "NTFS_RESIDENT_DATA",
                                   "NTFS_COMPRESSED_INIT",
                                   "NTFS_COMPRESSED_DATA",
                                   "SPARSE",
                                   "APFS_COMPRESSED_INIT",
                                   "APFS_COMPRESSED_DATA"};

constexpr uint64_t kLow60 = (uint64_t{1} << 60) - 1;
constexpr uint64_t kLow32 = 0xFFFFFFFFu;

}  // namespace

NodeKeyValueListModel::NodeKeyValueListModel(std::shared_ptr<TL::Engine> engine) : engine_(std::move(engine)) {}

NodeKeyValueListModel::~NodeKeyValueListModel() = default;

// Appending to both lists keeps them equally long: rowCount looks at keys_ alone, and data relies
// on values_ having the same row. No row notifications are sent, so call it between
// beginResetModel and endResetModel.
void NodeKeyValueListModel::add(const QString& key, const QString& value) {
  keys_.append(key);
  values_.append(value);
}

void NodeKeyValueListModel::setNode(const TL::Node* node) {
  beginResetModel();
  keys_.clear();
  values_.clear();
  if (node) {
    const QLocale locale = QLocale::system();
    const QString na = tr("N/A");
    auto yesNo = [](bool b) { return b ? tr("Yes") : tr("No"); };
    // Zero keeps the short text alone; any other size gets its exact byte count in brackets.
    auto sizeValue = [&](int64_t size) {
      QString text = sizeText(size);
      if (size != 0) text = QStringLiteral("%1 (%2 bytes)").arg(text, locale.toString(static_cast<qlonglong>(size)));
      return text;
    };
    const NodeInfo& info = node->info();
    const bool folder = node->isFolder();

    add(tr("Name"), QString::fromStdString(node->name()));
    add(tr("Keyref"), hex64(node->keyref()));
    add(tr("iNode Ref"), hex64(node->inodeRef()));
    add(tr("ID"), hex64(node->id()));
    add(tr("Data Size"), folder ? na : sizeValue(info.data_size));
    add(tr("Rsrc Size"), folder ? na : sizeValue(info.rsrc_size));
    add(tr("Num Children"), folder ? locale.toString(static_cast<qlonglong>(node->childCount())) : na);
    add(tr("Hidden?"), yesNo(node->isHidden()));
    add(tr("Deleted?"), yesNo(node->isDeleted()));
    add(tr("Symbolic Link?"), yesNo(node->isSymlink()));
    add(tr("Hard Link?"), yesNo(node->isHardLink()));
    add(tr("Alias?"), yesNo(node->isAlias()));
    add(tr("Compressed?"), yesNo(node->isCompressed()));
    add(tr("Sparse?"), yesNo(node->isSparse()));
    add(tr("Converted?"), yesNo(node->isConverted()));
    if (node->hfsType() != 0 || node->hfsCreator() != 0) {
      add(tr("HFS Type"), QString::fromStdString(node->hfsTypeString()));
      add(tr("HFS Creator"), QString::fromStdString(node->hfsCreatorString()));
    }
    if (node->modifyDate() > 0)
      add(tr("Date Modified"), unixDateText(node->modifyDate()));
    if (node->createDate() > 0)
      add(tr("Date Created"), unixDateText(node->createDate()));
    // Sizes, and so extents, apply to files only.
    if (!folder && info.data_size > 0) addExtents(*node);
    if (!folder && info.rsrc_size > 0) addRsrcExtents(*node);
    addExtendedAttributes(*node);
  }
  endResetModel();
}

void NodeKeyValueListModel::addExtents(const TL::Node& node) {
  add(tr("Num Data Extents"), QLocale::system().toString(node.numDataExtents()));
  const QString bars = QStringLiteral("\u2015\u2015");
  int n = 0;
  for (const MediaExtent& e : node.dataExtents()) {
    ++n;
    // w0 is the low half and w1 the high half, widened before the shift so that its bits are not
    // lost. With w0 = 0x10 and w1 = 0x30000000, q0 is 0x3000000000000010: kind 3, and q0 & kLow60
    // leaves a Starting LBA of 16.
    const uint64_t q0 = static_cast<uint64_t>(e.w0) | (static_cast<uint64_t>(e.w1) << 32);
    const uint64_t q1 = e.length;
    // The mask drops bit 63 and holds kind within 0 to 7, so the lookup in kKindNames stays in
    // range.
    const auto kind = static_cast<unsigned>((q0 >> 60) & 7);
    add(QStringLiteral("  %1 %2 %3").arg(bars).arg(n).arg(bars), QString::fromLatin1(kKindNames[kind]));
    auto row = [&](const QString& label, uint64_t value) { add(QStringLiteral("  ") + label, number(value)); };
    switch (kind) {
      case 0:
        row(tr("Start"), q0);
        row(tr("Length"), q1);
        break;
      case 1:
        row(tr("File Record LBA"), q0 & kLow60);
        row(tr("File Record Size"), q1 & kLow32);
        break;
      case 2:
        row(tr("Stream Offset"), q0 & kLow32);
        row(tr("Stream Size"), q1 & kLow32);
        break;
      case 3:
        row(tr("Starting LBA"), q0 & kLow60);
        row(tr("Sectors Per Cluster"), q1 & kLow32);
        break;
      case 4:
        row(tr("LCN"), q0 & kLow60);
        // Two 16-bit counts share the length word: 0x00100004 gives 16 clusters and 4 disk
        // clusters.
        row(tr("Clusters"), (q1 >> 16) & 0xFFFF);
        row(tr("Disk Clusters"), q1 & 0xFFFF);
        break;
      case 5:
        row(tr("Size"), q1);
        break;
      case 6:
        row(tr("Compression Type"), q0 & kLow32);
        row(tr("Uncompressed Size"), q1);
        break;
      default:
        row(tr("Start"), q0 & kLow60);
        row(tr("Size"), q1);
        break;
    }
  }
}

void NodeKeyValueListModel::addRsrcExtents(const TL::Node& node) {
  add(tr("Num Rsrc Extents"), QLocale::system().toString(node.numRsrcExtents()));
  int n = 0;
  for (const MediaExtent& e : node.rsrcExtents()) {
    const uint64_t start = static_cast<uint64_t>(e.w0) | (static_cast<uint64_t>(e.w1) << 32);
    const uint64_t length = e.length;
    // A zero length ends the list, so fewer extents may be listed than the count row says.
    if (length == 0) break;
    ++n;
    // Start and length are byte values, shown first in units of 512 bytes: 1048576 becomes 2048.
    // The division drops a remainder; the byte count in brackets keeps it.
    add(QStringLiteral("  ") + tr("Extent %1 Start").arg(n),
        QStringLiteral("%1 (%2 bytes)").arg(number(start / 512), number(start)));
    add(QStringLiteral("  ") + tr("Extent %1 Length").arg(n),
        QStringLiteral("%1 (%2 bytes)").arg(number(length / 512), number(length)));
  }
}

void NodeKeyValueListModel::addExtendedAttributes(const TL::Node& node) {
  // The attributes come through the engine's lock, which a running command holds for its
  // whole run: while the engine is busy the inspector shows the record's own rows only.
  if (!engine_ || engine_->state() != TL::kEngineIdle) return;
  const std::vector<TL::NodeExtAttribute> attributes = engine_->NodeExtAttr(node);
  // No attributes means no count row either, so its absence can mean that none were found or that
  // the engine was busy.
  if (attributes.empty()) return;
  add(tr("Num Extended Attributes"), QLocale::system().toString(static_cast<qulonglong>(attributes.size())));
  for (const TL::NodeExtAttribute& a : attributes) {
    // The engine hands over only the value's first bytes: the row names its whole length.
    const size_t held = a.data.size();
    const auto* bytes = static_cast<const unsigned char*>(a.data.data());
    QString preview;
    // At most 16 bytes are previewed, with a dot for anything outside printable ASCII: the bytes
    // 41 00 42 (hexadecimal) show as A.B.
    for (size_t i = 0; i < std::min<size_t>(16, held); ++i) {
      const unsigned char c = bytes ? bytes[i] : 0;
      preview.append(c >= 0x20 && c <= 0x7E ? QChar(c) : QChar('.'));
    }
    // The larger of the two lengths is named: 64 bytes held of a 4096-byte value give [4096].
    add(QStringLiteral("  %1[%2]")
            .arg(QString::fromStdString(a.name))
            .arg(static_cast<qulonglong>(std::max<uint64_t>(a.size, held))),
        preview);
  }
}

int NodeKeyValueListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(keys_.size());
}

int NodeKeyValueListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QModelIndex NodeKeyValueListModel::index(int row, int column, const QModelIndex& parent) const {
  return hasIndex(row, column, parent) ? createIndex(row, column) : QModelIndex();
}

// The edit role returns the same text as the display role, so an editor opens with the value
// already in it.
QVariant NodeKeyValueListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= keys_.size() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  if (index.column() == 0) return keys_.at(index.row());
  if (index.column() == 1) return values_.at(index.row());
  return {};
}

QVariant NodeKeyValueListModel::headerData(int section, Qt::Orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  return section == 0 ? tr("Property") : tr("Value");
}

// setData is not overridden and the base class refuses the edit, so values_ keeps what setNode
// wrote.
Qt::ItemFlags NodeKeyValueListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractListModel::flags(index);
  if (index.isValid() && index.column() == 1) f |= Qt::ItemIsEditable;
  return f;
}
