#pragma once
// The two-column list (property, value) behind the node inspector: every recorded property
// of one found file or folder (keys, sizes, flags, Mac type and creator, dates, data and
// resource-fork extents, extended attributes), rebuilt in one model reset whenever the
// selection changes. GUI thread only; the extended attributes are a quick engine call, left
// out while a long command holds the engine.
#include <QAbstractListModel>
#include <QStringList>

#include <memory>

#include "backend/engine/engine.h"

class NodeKeyValueListModel : public QAbstractListModel {
  Q_OBJECT
public:
  explicit NodeKeyValueListModel(std::shared_ptr<TL::Engine> engine);
  ~NodeKeyValueListModel() override;

  // Rebuilds the rows for node (null: no rows).
  void setNode(const TL::Node* node);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Values are editable only so that an editor can select and copy them; edits are dropped.
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A list model's rows have no children (the base's answer would allow them for column 1).
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;

  const QStringList& keys() const { return keys_; }
  const QStringList& values() const { return values_; }

private:
  void add(const QString& key, const QString& value);
  void addExtents(const TL::Node& node);
  void addRsrcExtents(const TL::Node& node);
  void addExtendedAttributes(const TL::Node& node);

  std::shared_ptr<TL::Engine> engine_;
  QStringList keys_;
  QStringList values_;
};
