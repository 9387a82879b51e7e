#pragma once
// The result of a binary template as a two-column tree (name, value) for the hex window.
// Ranges are relative to the cursor the template was applied at.
#include <QString>

#include "common/binary_template.h"
#include "qt/hexview/hex_view.h"
#include "qt/models/tree_model.h"

class TemplateNode : public TreeNode {
public:
  TemplateNode() = default;
  QString name;
  QString value;
  ByteRange range{0, 0};
  bool isSection = false;
};

class TemplateModel : public TreeModel {
  Q_OBJECT
public:
  explicit TemplateModel(QObject* parent = nullptr) : TreeModel(parent) {}
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override { (void)parent; return 2; }

  // A node tree over a template's result; `base` is subtracted from every offset so that
  // ranges count from the cursor. The root record becomes the invisible root.
  static TemplateNode* buildTree(const NV::BinaryTemplate::Section& root, uint64_t base);

  // The deepest level of sections the tree shows; what lies deeper is one "Too deep" note.
  static constexpr int kMaxDepth = 100;

  // What a window shows of a template's text (a name, a value, an error): at most `limit`
  // characters, the last of them an ellipsis when the text is longer. The texts come from
  // the script or the bytes, and laying out megabytes of one text holds a window for minutes.
  // The tree keeps no more of a value either: the field's bytes are in the view.
  static constexpr int kMaxShownChars = 300;
  static QString shownText(const QString& text, int limit = kMaxShownChars);
};
