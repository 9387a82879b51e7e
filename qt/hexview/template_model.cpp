#include "qt/hexview/template_model.h"

#include <vector>

namespace {

// A field's value as the tree shows it: char fields hold raw bytes, shown as Latin-1 when
// they are not UTF-8, NULs dropped. Only the bytes that can make the characters shown are
// decoded (a value may be megabytes of hexadecimal digits), cut where a character begins.
QString shownValue(const std::string& value) {
  size_t length = value.size();
  const size_t enough = 4 * size_t(TemplateModel::kMaxShownChars) + 4;
  const bool cut = length > enough;
  if (cut) {
    length = enough;
    while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) --length;
  }
  QString text = QString::fromUtf8(value.data(), int(length));
  if (text.contains(QChar(0xFFFD))) text = QString::fromLatin1(value.data(), int(length));
  text.remove(QChar(0));
  text = TemplateModel::shownText(text);
  if (cut && !text.endsWith(QChar(0x2026))) text += QChar(0x2026);
  return text;
}

void describe(TemplateNode* node, const NV::BinaryTemplate::Section& section, uint64_t base) {
  node->name = TemplateModel::shownText(QString::fromUtf8(section.name.data(), int(section.name.size())));
  node->range = ByteRange(qint64(section.offset - base), qint64(section.size));
  node->isSection = section.isSection;
  if (!section.isSection) node->value = shownValue(section.value);
}

} // namespace

// Built with a list of pending records rather than recursion, and no deeper than kMaxDepth:
// a template can nest as many sections as it records fields, and the tree view lays out,
// and the nodes free, their levels recursively.
TemplateNode* TemplateModel::buildTree(const NV::BinaryTemplate::Section& root, uint64_t base) {
  struct Pending {
    TemplateNode* node;
    const NV::BinaryTemplate::Section* section;
    int depth;
  };
  auto* top = new TemplateNode;
  std::vector<Pending> pending{{top, &root, 0}};
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    describe(p.node, *p.section, base);
    if (!p.section->isSection || p.section->children.empty()) continue;
    if (p.depth == kMaxDepth) {
      auto* note = new TemplateNode;
      note->name = tr("Too deep");
      note->value = tr("Sections nested deeper than %1 levels are not shown.").arg(kMaxDepth);
      note->range = p.node->range;
      p.node->appendChild(note);
      continue;
    }
    for (const auto& child : p.section->children) {
      auto* c = new TemplateNode;
      p.node->appendChild(c);
      pending.push_back({c, child.get(), p.depth + 1});
    }
  }
  return top;
}

QString TemplateModel::shownText(const QString& text, int limit) {
  if (text.size() <= limit) return text;
  int keep = limit - 1;
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
  return text.left(keep) + QChar(0x2026);
}

QVariant TemplateModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const auto* node = static_cast<const TemplateNode*>(nodeOf(index));
  if (!node) return {};
  if (index.column() == 0) return node->name;
  if (index.column() == 1) return node->value;
  return {};
}

QVariant TemplateModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == 0 ? tr("Name") : tr("Value");
}

// Column 1 is editable only so that a value can be selected and copied; edits are refused.
Qt::ItemFlags TemplateModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = TreeModel::flags(index);
  if (index.isValid() && index.column() == 1) f |= Qt::ItemIsEditable;
  return f;
}
