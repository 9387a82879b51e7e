// The template result as the window's tree: names, values and ranges relative to the cursor,
// and a result nested deeper than the tree shows, built and freed without recursion.
#include <gtest/gtest.h>

#include "common/binary_template.h"
#include "qt/hexview/template_model.h"

namespace {

using Section = NV::BinaryTemplate::Section;

std::shared_ptr<Section> section(const std::string& name, uint64_t offset, uint64_t size) {
  auto s = Section::create();
  s->name = name;
  s->isSection = true;
  s->offset = offset;
  s->size = size;
  return s;
}

TEST(TemplateModel, NodesCarryNamesValuesAndRangesFromTheCursor) {
  auto root = section("", 1000, 6);
  auto outer = section("Outer", 1002, 4);
  auto field = Section::create();
  field->name = "Signature";
  field->kind = NV::kTemplateChar;
  field->value = std::string("A\0B\xE9", 4);  // not UTF-8: shown as Latin-1, NUL dropped
  field->offset = 1002;
  field->size = 4;
  outer->children.push_back(field);
  root->children.push_back(outer);

  std::unique_ptr<TemplateNode> tree(TemplateModel::buildTree(*root, 1000));
  ASSERT_EQ(tree->childCount(), 1);
  const auto* o = static_cast<const TemplateNode*>(tree->child(0));
  EXPECT_EQ(o->name, QStringLiteral("Outer"));
  EXPECT_TRUE(o->isSection);
  EXPECT_EQ(o->range, ByteRange(2, 4));
  ASSERT_EQ(o->childCount(), 1);
  const auto* f = static_cast<const TemplateNode*>(o->child(0));
  EXPECT_FALSE(f->isSection);
  EXPECT_EQ(f->value, QString::fromLatin1("AB\xE9"));
  EXPECT_EQ(f->range, ByteRange(2, 4));
}

TEST(TemplateModel, DeepResultsStopAtTheDepthLimitWithANote) {
  const int depth = 200000;
  auto root = section("", 0, 0);
  Section* at = root.get();
  for (int i = 0; i < depth; ++i) {
    auto s = section("Level " + std::to_string(i + 1), uint64_t(i), 1);
    at->children.push_back(s);
    at = s.get();
  }
  std::unique_ptr<TemplateNode> tree(TemplateModel::buildTree(*root, 0));
  int shown = 0;
  const TemplateNode* node = tree.get();
  while (node->childCount() > 0 && static_cast<const TemplateNode*>(node->child(0))->isSection) {
    node = static_cast<const TemplateNode*>(node->child(0));
    ++shown;
  }
  EXPECT_EQ(shown, TemplateModel::kMaxDepth);
  EXPECT_EQ(node->name, QStringLiteral("Level %1").arg(TemplateModel::kMaxDepth));
  // The last section shown holds one note in place of what lies deeper.
  ASSERT_EQ(node->childCount(), 1);
  const auto* note = static_cast<const TemplateNode*>(node->child(0));
  EXPECT_EQ(note->name, QStringLiteral("Too deep"));
  EXPECT_TRUE(note->value.contains(QString::number(TemplateModel::kMaxDepth))) << note->value.toStdString();
  EXPECT_EQ(note->childCount(), 0);
  tree.reset();
  root.reset();
}

} // namespace
