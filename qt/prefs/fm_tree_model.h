#pragma once
// The file-module settings tree as the Scan Engine preferences page shows it. The engine hands
// over one packed buffer (TL::Engine::CopyFMInfo): the property descriptors, then the nodes
// depth-first, root first, each with its properties. FmTreeModel decodes it into FmTreeNode
// records with FmProperty children; a reload refreshes the values and flags of the nodes it
// already has in place, so the views keep their expansion and selection.
//
// The buffer comes from the engine, but it is still read as untrusted bytes: every read is
// checked, a descriptor index outside the schema ends the decoding like any other bad read.
// GUI thread only.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/models/tree_model.h"

// One property descriptor.
struct FmPropertySchema {
  // Value types.
  enum Type : int8_t { Bool = 0, Int32 = 1, Int64 = 2, String = 3, Float = 4 };
  // Display kinds.
  enum Kind : uint8_t {
    Plain = 0, Bytes = 1, BytesMiB = 2, Duration = 3, FourCC = 4, Hex = 5, BytesKiB = 6, Choice = 7
  };
  // Descriptor flags.
  static constexpr int kEditable = 1;
  static constexpr int kAppliesToDescendants = 2;
  static constexpr int kHidden = 4;

  QString key, label, help;
  int8_t type = Bool;
  uint8_t displayKind = Plain;
  int flags = 0;
  int64_t minimum = 0, maximum = 0;
  QStringList options;
};

// A property of a node; without schema, the container of a node's properties.
class FmProperty : public TreeNode {
public:
  // Flags as received, and the page's own.
  static constexpr int kSetHere = 0x1;
  static constexpr int kFromAncestor = 0x4;
  static constexpr int kInherited = 0x8;
  static constexpr int kNotOverridden = 0x8000;
  // The page's own: a folder's switch whose modules are partly on and partly off.
  static constexpr int kPartly = 0x10000;

  explicit FmProperty(const FmPropertySchema* schema = nullptr) : schema(schema) {}
  // A copy with the same schema, flags and values, without parent or children.
  FmProperty* clone() const override;
  void copyValues(const FmProperty& other);
  // The first child whose schema key is key; null when none.
  FmProperty* findByKey(const QString& key) const;
  FmProperty* property(int index) const { return static_cast<FmProperty*>(child(index)); }

  const FmPropertySchema* schema = nullptr;
  int flags = 0;
  bool boolValue = false;
  int32_t intValue = 0;
  int64_t int64Value = 0;
  float floatValue = 0;
  QString stringValue;
};

class FmTreeNode : public TreeNode {
public:
  FmTreeNode(QString title, QString path, bool leaf)
      : title(std::move(title)), path(std::move(path)), leaf(leaf) {}
  FmTreeNode* node(int index) const { return static_cast<FmTreeNode*>(child(index)); }

  QString title;
  QString path;
  FmProperty properties;  // children: the visible properties, in buffer order
  bool leaf = false;
};

class FmTreeModel : public TreeModel {
  Q_OBJECT
public:
  // Loads the engine's buffer at once.
  explicit FmTreeModel(std::shared_ptr<TL::Engine> engine);
  ~FmTreeModel() override;

  void reloadFmInfo();
  QVariant data(const QModelIndex& index, int role) const override;
  FmTreeNode* rootNode() const { return static_cast<FmTreeNode*>(root()); }
  // The node of a path ("" the root); null when there is none.
  FmTreeNode* findPath(const QString& path) const;
  QModelIndex indexOf(const FmTreeNode* node) const;

  // Decodes a buffer into the model's tree, as reloadFmInfo does with the engine's (tests).
  void loadBuffer(const NV::Buffer& buffer);

private:
  std::shared_ptr<TL::Engine> engine_;
  // Every schema ever decoded: properties of earlier reloads still point into them.
  std::vector<std::unique_ptr<FmPropertySchema>> schemaStore_;
  std::vector<FmPropertySchema*> schema_;
};
