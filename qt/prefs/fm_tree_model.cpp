/*
 * Decodes the engine's packed settings buffer into a tree of nodes with typed properties, and
 * merges later buffers into the tree already shown. The descriptors come first and form a table;
 * each node's properties then refer to it by position. Nodes are placed by their slash-separated
 * path, one level per part. A first load hands over a finished tree, a reload that added nodes
 * resets the model, and any other reload only repaints.
 */
#include "qt/prefs/fm_tree_model.h"

#include "common/byte_stream.h"
#include "common/log.h"
#include "common/msgpack.h"

// ---- FmProperty ----

FmProperty* FmProperty::clone() const {
  auto* copy = new FmProperty(schema);
  copy->flags = flags;
  copy->copyValues(*this);
  return copy;
}

// Copies all five value slots whatever the type, but not flags, so clone and loadBuffer assign
// those separately.
void FmProperty::copyValues(const FmProperty& other) {
  boolValue = other.boolValue;
  intValue = other.intValue;
  int64Value = other.int64Value;
  floatValue = other.floatValue;
  stringValue = other.stringValue;
}

FmProperty* FmProperty::findByKey(const QString& key) const {
  for (TreeNode* child : children()) {
    auto* property = static_cast<FmProperty*>(child);
    // The schema test skips children without a descriptor, such as a bare container.
    if (property->schema && property->schema->key == key) return property;
  }
  return nullptr;
}

// ---- Decoding ----

namespace {

class Reader {
public:
  // bytes_ must stay declared before pack_: members are built in declaration order, and the stream
  // takes the address of bytes_.
  explicit Reader(const NV::Buffer& buffer)
      : bytes_(buffer), pack_(std::make_shared<NV::ByteStreamBuffer>(&bytes_, NV::ByteStream::kModeRead)) {}
  bool int32(int32_t* v) { return pack_.readInt32(v); }
  bool int64(int64_t* v) { return pack_.readInt64(v); }
  bool floating(float* v) { return pack_.readFloat(v); }
  bool character(uint8_t* v) {
    char c = 0;
    if (!pack_.readChar(&c)) return false;
    *v = static_cast<uint8_t>(c);
    return true;
  }
  bool text(QString* out) {
    const char* p = nullptr;
    if (!pack_.readString(&p)) return false;
    *out = QString::fromUtf8(p ? p : "");
    return true;
  }
  // Reads past a binary field and drops its content, so that the next read starts at the field
  // after it.
  bool binary() {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    return pack_.readBinary(&data, &length);
  }

private:
  NV::Buffer bytes_;  // the reader's own copy: the stream needs a writable buffer
  NV::MsgPack pack_;
};

bool readSchema(Reader& in, FmPropertySchema* s) {
  uint8_t type = 0, kind = 0, flags = 0;
  QString options;
  // The order of this chain is the order of the fields in the buffer. It stops at the first failed
  // read.
  if (!in.character(&type) || !in.character(&kind) || !in.character(&flags) || !in.int64(&s->minimum) ||
      !in.int64(&s->maximum) || !in.text(&s->key) || !in.text(&s->label) || !in.text(&s->help) ||
      !in.text(&options))
    return false;
  // The type is not checked here: a byte of 255 is stored as -1, and decoding stops only when a
  // property uses that descriptor.
  s->type = static_cast<int8_t>(type);
  s->displayKind = kind;
  s->flags = flags;
  // Empty parts between two colons are choices too; an empty text means no choices.
  s->options = options.isEmpty() ? QStringList() : options.split(QLatin1Char(':'), Qt::KeepEmptyParts);
  return true;
}

bool readValue(Reader& in, FmProperty* p) {
  switch (p->schema->type) {
    case FmPropertySchema::Bool: {
      uint8_t c = 0;
      if (!in.character(&c)) return false;
      p->boolValue = c != 0;
      return true;
    }
    case FmPropertySchema::Int32: return in.int32(&p->intValue);
    case FmPropertySchema::Int64: return in.int64(&p->int64Value);
    case FmPropertySchema::String: return in.text(&p->stringValue);
    case FmPropertySchema::Float: return in.floating(&p->floatValue);
    // Without a known type the length of the value is unknown too, so nothing after it could be
    // read.
    default: return false;
  }
}

}  // namespace

// ---- FmTreeModel ----

FmTreeModel::FmTreeModel(std::shared_ptr<TL::Engine> engine) : TreeModel(0, nullptr), engine_(std::move(engine)) {
  reloadFmInfo();
}

FmTreeModel::~FmTreeModel() = default;

// Without an engine an empty buffer is loaded, which leaves the tree as it is.
void FmTreeModel::reloadFmInfo() { loadBuffer(engine_ ? engine_->CopyFMInfo() : NV::Buffer()); }

// Reads the descriptor table, then node records until a read fails. Nodes merged before a failure
// stay in the tree.
void FmTreeModel::loadBuffer(const NV::Buffer& buffer) {
  FmTreeNode* root = rootNode();
  bool grew = false;
  if (buffer.size() > 0) {
    Reader in(buffer);
    // Positions in this buffer refer to its own table, so the old one is emptied. The descriptors
    // themselves live on in schemaStore_.
    schema_.clear();
    int32_t count = 0;
    bool good = in.int32(&count) && count >= 0;
    for (int32_t i = 0; good && i < count; ++i) {
      auto schema = std::make_unique<FmPropertySchema>();
      if (!readSchema(in, schema.get())) break;
      schema_.push_back(schema.get());
      schemaStore_.push_back(std::move(schema));
    }
    // Catches a table cut short by a failed read: with a count of 5 and 3 descriptors read, no
    // node is decoded.
    good = good && schema_.size() == static_cast<size_t>(count);
    if (!good) {
      NV::log::log<1>("%s: Can't read data", "FmTreeModel::reloadFmInfo");
    } else {
      bool first = true;
      for (;;) {
        QString path, title;
        // The buffer has no node count, so a failed path read is the normal way out of the loop.
        if (!in.text(&path)) break;  // the end of the tree
        int32_t maskLength = 0, propertyCount = 0;
        uint8_t leaf = 0, kind = 0, extra = 0;
        if (!in.text(&title) || !in.int32(&maskLength) || (maskLength > 0 && !in.binary()) ||
            !in.character(&leaf) || !in.character(&kind) || !in.character(&extra) || !in.int32(&propertyCount))
          break;
        auto node = std::make_unique<FmTreeNode>(title, path, leaf == 1);
        bool complete = true;
        for (int32_t i = 0; i < propertyCount; ++i) {
          int32_t index = -1;
          // An index outside the schema is as undecodable as a failed read.
          if (!in.int32(&index) || index < 0 || static_cast<size_t>(index) >= schema_.size()) {
            complete = false;
            break;
          }
          auto property = std::make_unique<FmProperty>(schema_[static_cast<size_t>(index)]);
          int32_t flags = 0;
          if (!readValue(in, property.get()) || !in.int32(&flags)) {
            complete = false;
            break;
          }
          property->flags = flags;
          // Tested only after value and flags are read, because a hidden property still takes up
          // its bytes in the buffer.
          if (property->schema->flags & FmPropertySchema::kHidden) {
            NV::log::log<15>("Hiding invisible property %s", title.toUtf8().constData());
            continue;
          }
          node->properties.appendChild(property.release());
        }
        if (!complete) {
          NV::log::log<15>("Couldn't decode all props.");
          break;
        }
        // The first record is the root whatever its path says, so from the second record on root
        // is not null.
        if (first) {
          first = false;
          if (!root) {
            root = node.release();
            grew = true;
          }
          continue;  // a reload keeps its root
        }
        const QStringList parts = path.split(QLatin1Char('/'));
        FmTreeNode* current = root;
        for (int k = 0; k < parts.size(); ++k) {
          // Nodes store their full path, so each level compares a prefix: "a/b/c" is looked up as
          // "a", then "a/b", then "a/b/c".
          const QString accumulated = parts.mid(0, k + 1).join(QLatin1Char('/'));
          FmTreeNode* match = nullptr;
          FmTreeNode* attachedEarlier = nullptr;  // a node whose parent path was missing
          for (TreeNode* child : current->children()) {
            auto* candidate = static_cast<FmTreeNode*>(child);
            if (candidate->path == accumulated) {
              match = candidate;
              break;
            }
            if (candidate->path == path) attachedEarlier = candidate;
          }
          // If "a" is missing, "a/b" was attached directly to the root. The next reload finds it
          // there by its full path, and moving k to the last part makes the update below run
          // instead of adding a second copy.
          if (!match && attachedEarlier) {
            match = attachedEarlier;
            k = int(parts.size()) - 1;
          }
          // Either the node is new or one of its ancestors is missing; both ways it goes under the
          // deepest node reached.
          if (!match) {
            current->appendChild(node.release());
            grew = true;
            break;
          }
          if (k + 1 == parts.size()) {
            for (TreeNode* child : node->properties.children()) {
              auto* fresh = static_cast<FmProperty*>(child);
              // Matched by key text, since a reload creates new descriptor objects and the
              // existing property still points to an older one. Updating in place keeps pointers
              // to the property valid.
              if (FmProperty* existing = match->properties.findByKey(fresh->schema->key)) {
                existing->copyValues(*fresh);
                existing->flags = fresh->flags;
              }
            }
            break;
          }
          current = match;
        }
      }
    }
  }
  // True on a first load: the tree is complete before the model sees it, so one reset shows all of
  // it.
  if (root != this->root()) {
    TreeModel::setRoot(root);
  } else if (grew) {
    // New rows under an existing root: the views must learn about them.
    resetModel();
  } else {
    // With the same root this only repaints. An empty or unreadable buffer ends here as well.
    TreeModel::setRoot(root);
  }
}

QVariant FmTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  // The cast holds because loadBuffer builds the tree from FmTreeNode objects only.
  return static_cast<FmTreeNode*>(nodeOf(index))->title;
}

FmTreeNode* FmTreeModel::findPath(const QString& path) const {
  FmTreeNode* node = rootNode();
  if (!node || path.isEmpty()) return node;
  const QStringList parts = path.split(QLatin1Char('/'));
  // A level without a match sets node to null, which ends the loop and becomes the result.
  for (int k = 0; k < parts.size() && node; ++k) {
    const QString accumulated = parts.mid(0, k + 1).join(QLatin1Char('/'));
    FmTreeNode* next = nullptr;
    for (TreeNode* child : node->children())
      if (static_cast<FmTreeNode*>(child)->path == accumulated) next = static_cast<FmTreeNode*>(child);
    node = next;
  }
  return node;
}

QModelIndex FmTreeModel::indexOf(const FmTreeNode* node) const {
  // The root has no index of its own, and a row of -1 means that the parent does not list the
  // node.
  if (!node || node == root() || node->row() < 0) return {};
  return createIndex(node->row(), 0, const_cast<FmTreeNode*>(node));
}
