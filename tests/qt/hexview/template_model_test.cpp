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

// Names and values of megabytes (a template's own texts, a hex field of 1 MiB) are cut to
// what a window can lay out at once, ending in an ellipsis, whatever their encoding.
TEST(TemplateModel, LongTextsAreCutWithAnEllipsis) {
  const QChar ellipsis(0x2026);
  struct Case { std::string name; std::string value; QString shownStart; };
  const Case cases[] = {
      {std::string(15 << 20, 'N'), "0x" + std::string(2 << 20, 'A'), QStringLiteral("0xAAAA")},
      // Two-byte characters are never split, and bytes that are not UTF-8 are Latin-1.
      {std::string(3000, 'n'), std::string(1 << 20, '\xE9'), QString::fromLatin1("\xE9\xE9")},
      {"n", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "\xC3\xA9"; return s; }(),
       QString::fromUtf8("\xC3\xA9\xC3\xA9")},
      // Surrogate pairs stay whole: 2,000 emoji.
      {"n", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "\xF0\x9F\x98\x80"; return s; }(),
       QString::fromUtf8("\xF0\x9F\x98\x80")},
      // A value of NULs and a few letters: the NULs go, the cut stays marked.
      {"n", std::string(8000, '\0') + "tail", QString(ellipsis)},
  };
  for (const Case& c : cases) {
    auto root = section("", 0, 1);
    auto field = Section::create();
    field->name = c.name;
    field->kind = NV::kTemplateChar;
    field->value = c.value;
    field->size = 1;
    root->children.push_back(field);
    std::unique_ptr<TemplateNode> tree(TemplateModel::buildTree(*root, 0));
    const auto* f = static_cast<const TemplateNode*>(tree->child(0));
    for (const QString& text : {f->name, f->value}) {
      if (text == QStringLiteral("n")) continue;
      EXPECT_LE(text.size(), TemplateModel::kMaxShownChars) << c.name.size();
      EXPECT_TRUE(text.endsWith(ellipsis)) << text.left(20).toStdString();
      if (text.size() >= 2) EXPECT_FALSE(text.at(text.size() - 2).isHighSurrogate());
    }
    EXPECT_TRUE(f->value.startsWith(c.shownStart)) << f->value.left(20).toStdString();
    EXPECT_FALSE(f->value.contains(QChar(0xFFFD))) << f->value.left(20).toStdString();
  }
  // Texts within the bound are shown whole.
  EXPECT_EQ(TemplateModel::shownText(QString(300, QLatin1Char('x'))), QString(300, QLatin1Char('x')));
  EXPECT_EQ(TemplateModel::shownText(QStringLiteral("abcdef"), 4), QStringLiteral("abc") + ellipsis);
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
