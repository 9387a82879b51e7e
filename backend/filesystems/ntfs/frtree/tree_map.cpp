#include "backend/filesystems/ntfs/frtree/tree_map.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/drive.h"
#include "common/number_formatter.h"

namespace tree {

const char* const kOrphansFolderName = "Orphans Folder";

DataSink::~DataSink() = default;

// ---------------------------------------------------------------------------------------
// Node

Elem& Node::elem(uint32_t i) {
  if (i >= elems_.size()) throw std::logic_error("frtree/Node:226");
  return elems_[i];
}

const Elem& Node::elem(uint32_t i) const {
  if (i >= elems_.size()) throw std::logic_error("frtree/Node:220");
  return elems_[i];
}

namespace {

int foldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool lessNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = foldAscii(static_cast<unsigned char>(a[i]));
    const int y = foldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool sortsBefore(const Elem& a, const Elem& b) {
  const bool da = a.has(Elem::DIRECTORY), db = b.has(Elem::DIRECTORY);
  if (da != db) return da;
  if (a.link() != b.link()) return a.link() > b.link();
  return lessNoCase(a.name, b.name);
}

constexpr int kMaxDuplicate = 999;

// A listed entry that the element's own metadata confirms takes its state from them.
void confirm(Elem& listed, const Elem& e) {
  listed.setLink(Elem::GOOD);
  listed.setFlag(Elem::DELETED, e.has(Elem::DELETED));
  listed.size = e.size;
  if (e.time != -1) listed.time = e.time;
  if (e.has(Elem::HAS_UNREADABLE)) listed.setFlag(Elem::HAS_UNREADABLE, true);
}

} // namespace

void Node::sortElems() {
  // A folder of files alone usually comes in this order from its index already: one pass
  // shows it, and the (stable, so unchanged) sort is skipped.
  if (!std::is_sorted(elems_.begin(), elems_.end(), sortsBefore))
    std::stable_sort(elems_.begin(), elems_.end(), sortsBefore);
  for (Elem& e : elems_) {
    if (e.name.empty()) e.name.push_back('_');
    std::replace(e.name.begin(), e.name.end(), '\0', '_');
    std::replace(e.name.begin(), e.name.end(), '/', '_');
  }
  // Most folders hold no name twice: sorted pointers to the names show that at little cost,
  // and then no name is renamed below.
  {
    std::vector<const std::string*> names;
    names.reserve(elems_.size());
    for (const Elem& e : elems_) names.push_back(&e.name);
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    if (std::adjacent_find(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
          return *a == *b;
        }) == names.end())
      return;
  }
  std::unordered_map<std::string, int> counters;
  counters.reserve(elems_.size());
  for (Elem& e : elems_) {
    const auto [it, fresh] = counters.try_emplace(e.name, 0);
    if (fresh) continue;
    const std::string name = e.name;
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    bool placed = false;
    for (int n = it->second + 1; n <= kMaxDuplicate; ++n) {
      std::string candidate = base + "-" + std::to_string(n) + ext;
      if (counters.count(candidate) != 0) continue;
      it->second = n;
      counters.emplace(candidate, 0);
      e.name = std::move(candidate);
      placed = true;
      break;
    }
    if (!placed) {
      it->second = kMaxDuplicate;
      std::string last = name + "-xxx";
      counters.emplace(last, 0);
      e.name = std::move(last);
    }
  }
}

// ---------------------------------------------------------------------------------------
// MapImpl

MapImpl::MapImpl(int64_t rootKey, bool prefer, bool sort)
    : rootKey_(rootKey), sort_(sort), prefer_(prefer) {
  Node root;
  root.setState(Node::ELEMS_SORTED);
  root.setParentKey(kNoKey);
  Elem e("ROOT", rootKey, -1, -1, -1);
  e.setFlag(Elem::DIRECTORY, true);
  e.setLink(Elem::GOOD);
  root.addElem(e);
  nodes_.emplace(kRootKey, std::move(root));
}

MapImpl::~MapImpl() = default;

void MapImpl::setInterfaceCallback(InterfaceCallback* callback) {
  drive().setInterfaceCallback(callback);
  UsesInterfaceCallback::setInterfaceCallback(callback);
}

bool MapImpl::isPreferred(const Elem&, const Elem&) { return false; }

bool MapImpl::isUnreadDirectory(int64_t) const { return false; }

Node* MapImpl::findNode(int64_t key) {
  // Nodes are never removed and keep their place in the map: the last one found stays valid.
  if (lastFound_ != nullptr && key == lastFoundKey_) return lastFound_;
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return nullptr;
  lastFoundKey_ = key;
  lastFound_ = &it->second;
  return lastFound_;
}

Node& MapImpl::insertNode(int64_t key, Node node) {
  auto [it, inserted] = nodes_.emplace(key, std::move(node));
  if (!inserted) throw std::logic_error("frtree/MapImpl:51");
  return it->second;
}

Node& MapImpl::addPendingNode(int64_t key, Node node) {
  pending_.push_back(key);
  return insertNode(key, std::move(node));
}

Node& MapImpl::prepareNode(int64_t key, int level) {
  Node* node = findNode(key);
  if (!node) {
    // Pseudo keys exist from the start or not at all; only volume addresses load.
    if (key < 0) throw std::logic_error("frtree/MapImpl:97");
    Elem self;
    node = &loadNode(key, self);
    attachNode(node, self);
  }
  const Node::State s = node->state();
  if (s == Node::ELEMS_SORTED) return *node;
  if (s == Node::ATTACHED) {
    if (level == 0) return *node;
    checkLinks(key, *node);
  }
  if (s == Node::ATTACHED || s == Node::LINKS_CHECKED) {
    if (level < 2) return *node;
    checkStatuses(*node);
  }
  if (level <= 2) return *node;
  if (listed_.node == node) listed_.node = nullptr;
  if (sort_) node->sortElems();
  node->setState(Node::ELEMS_SORTED);
  return *node;
}

void MapImpl::attachNode(Node* node, Elem self) {
  std::set<int64_t> visited = {kNoKey, kRootKey, self.address};
  for (int depth = 0;; ++depth) {
    int64_t p = node->parentKey();
    bool orphan = false;
    if (visited.count(p) != 0 || depth >= kMaxDepth) {
      // A missing parent, ROOT, a loop or a chain too deep: the root directory.
      orphan = p != rootKey_;
      p = rootKey_;
      node->setParentKey(p);
    } else {
      visited.insert(p);
    }
    if (Node* parent = findNode(p)) {
      linkElem(p, *parent, self, 0, orphan);
      return;
    }
    Elem pself;
    Node& created = loadNode(p, pself);
    linkElem(p, created, self, 0, false);
    node = &created;
    self = pself;
  }
}

Node& MapImpl::orphansNode(Node& root) {
  Node* orphans = findNode(kOrphansKey);
  if (!orphans) {
    Node n;
    n.setState(Node::ATTACHED);
    n.setParentKey(rootKey_);
    orphans = &insertNode(kOrphansKey, std::move(n));
  }
  if (orphansListed_) return *orphans;
  orphansListed_ = true;
  Elem e(kOrphansFolderName, kOrphansKey, -1, -1, -1);
  e.setFlag(Elem::DIRECTORY, true);
  e.setLink(Elem::GOOD);
  root.addElem(e);
  if (root.state() == Node::ELEMS_SORTED) root.setState(Node::STATUSES_CHECKED);
  return *orphans;
}

bool MapImpl::adoptUnread(int64_t key, Node& node, uint32_t i, int64_t childKey, Node& child) {
  if (childKey == key || key < 0 || childKey < 0 || !isUnreadDirectory(childKey)) return false;
  const int64_t from = child.parentKey();
  if (from != kNoKey && from != kOrphansKey) return false;
  // A listing below the child would make a loop that no walk from the root reaches.
  int64_t up = key;
  for (int depth = 0; up != rootKey_; ++depth) {
    if (up == childKey || depth >= kMaxDepth) return false;
    const Node* n = findNode(up);
    if (!n) break;
    up = n->parentKey();
    if (up == kNoKey || up == kRootKey) break;
  }
  if (from == kOrphansKey) {
    Node* orphans = findNode(kOrphansKey);
    if (!orphans) return false;
    std::vector<Elem>& elems = orphans->elems();
    const auto it = std::find_if(elems.begin(), elems.end(), [&](const Elem& e) {
      return e.address == childKey && e.has(Elem::DIRECTORY) && e.link() == Elem::FROM;
    });
    if (it == elems.end()) return false;
    if (listed_.node == orphans) listed_.node = nullptr;
    // The root directory's listing may be the one being checked: an Orphans Folder this
    // leaves empty is unlisted once the tree is complete.
    elems.erase(it);
  }
  child.setParentKey(key);
  // The listing names the directory and its contents name it as their parent: it is
  // confirmed, though what its own metadata held (its times, its index) is lost.
  Elem& listed = node.elem(i);
  listed.setLink(Elem::GOOD);
  listed.setFlag(Elem::HAS_UNREADABLE, true);
  return true;
}

void MapImpl::linkElem(int64_t parentKey, Node& parent, const Elem& e, uint32_t start,
                       bool orphan) {
  std::vector<Elem>& elems = parent.elems();
  const size_t count = elems.size();
  Elem* chosen = nullptr;
  auto consider = [&](size_t i) {
    Elem& c = elems[i];
    if (c.address != e.address || c.link() != Elem::TO || !canLink(c, e)) return false;
    if (!chosen || (prefer_ && isPreferred(c, *chosen))) chosen = &c;
    return !prefer_;
  };
  bool done = false;
  for (size_t i = std::min<size_t>(start, count); i < count && !done; ++i) done = consider(i);
  if (!chosen || prefer_)
    for (size_t i = 0; i < std::min<size_t>(start, count) && !done; ++i) done = consider(i);

  if (chosen) {
    confirm(*chosen, e);
    return;
  }
  placeUnlisted(parentKey, parent, e, orphan);
}

void MapImpl::placeUnlisted(int64_t parentKey, Node& parent, const Elem& e, bool orphan) {
  if (parentKey != rootKey_ || !orphan) {
    appendElem(parent, e);
    return;
  }
  Node& orphans = orphansNode(parent);
  appendElem(orphans, e);
  if (e.has(Elem::DIRECTORY))
    if (Node* child = findNode(e.address)) child->setParentKey(kOrphansKey);
}

void MapImpl::appendElem(Node& node, Elem e) {
  if (e.name.empty())
    e.name = std::string(kOrphansFolderName) + "." + std::to_string(static_cast<uint64_t>(e.address));
  node.addElem(e);
  if (node.state() == Node::ELEMS_SORTED) node.setState(Node::STATUSES_CHECKED);
}

void MapImpl::checkLinks(int64_t key, Node& node) {
  const uint32_t count = node.elemCount();
  for (uint32_t i = 0; i < count; ++i) {
    // Loading children may add elements to this node: work on a copy of the entry.
    const Elem listed = node.elem(i);
    Elem tmp;
    Node* child = nullptr;
    int64_t pk;
    if (listed.has(Elem::DIRECTORY)) {
      if (listed.address < 0) continue;
      if (Node* known = findNode(listed.address)) {
        if (listed.link() == Elem::TO) adoptUnread(key, node, i, listed.address, *known);
        continue;
      }
      child = &loadNode(listed.address, tmp);
      if (listed.link() == Elem::TO && adoptUnread(key, node, i, listed.address, *child)) continue;
      pk = child->parentKey();
    } else {
      if (!elemFromAddress(listed.address, tmp)) continue;
      pk = tmp.address;
      tmp.address = listed.address;
    }
    if (pk == key) {
      linkElem(key, node, tmp, i, false);
    } else if (child) {
      attachNode(child, tmp);
    } else {
      const bool orphan = pk == kNoKey || pk == kRootKey;
      if (orphan) pk = rootKey_;
      linkElem(pk, prepareNode(pk, 0), tmp, 0, orphan);
    }
  }
  node.setState(Node::LINKS_CHECKED);
}

void MapImpl::addFoundElem(int64_t dirKey, const Elem& e) {
  const bool orphan = dirKey == kNoKey || dirKey == kRootKey;
  if (orphan) dirKey = rootKey_;
  Node& parent = prepareNode(dirKey, 0);
  // A found file is most often an entry of a large listing: there it is looked up by its
  // address, and the choice is the one linkElem's walk from the first entry makes.
  constexpr size_t kIndexedListing = 32;
  if (prefer_ || parent.elemCount() < kIndexedListing) {
    linkElem(dirKey, parent, e, 0, orphan);
    return;
  }
  if (Elem* c = findListed(parent, e)) {
    confirm(*c, e);
    return;
  }
  placeUnlisted(dirKey, parent, e, orphan);
}

Elem* MapImpl::findListed(Node& node, const Elem& e) {
  std::vector<Elem>& elems = node.elems();
  const auto matches = [&](Elem& c) {
    return c.address == e.address && c.link() == Elem::TO && canLink(c, e);
  };
  // Entries appended after the index was made are searched one by one; when they are many,
  // the index is made again.
  constexpr size_t kUnindexedLimit = 64;
  if (listed_.node != &node || listed_.elems != elems.data() || listed_.indexed > elems.size() ||
      elems.size() - listed_.indexed > kUnindexedLimit) {
    listed_.node = &node;
    listed_.elems = elems.data();
    listed_.indexed = elems.size();
    listed_.next = 0;
    listed_.entries.clear();
    listed_.entries.reserve(elems.size());
    for (size_t i = 0; i < elems.size(); ++i)
      listed_.entries.emplace_back(elems[i].address, static_cast<uint32_t>(i));
    // Files made one after the other have ascending record numbers and sit in their
    // folder's listing in that order: then the entries are in order already.
    if (!std::is_sorted(listed_.entries.begin(), listed_.entries.end()))
      std::sort(listed_.entries.begin(), listed_.entries.end());
  }
  // Places ascend within one address: the first match is the one a walk from the start finds.
  // Found files come in record order, most often that of the entries as well: the entry
  // after the last one found is tried first, when it is the first of its address.
  const std::vector<std::pair<int64_t, uint32_t>>& entries = listed_.entries;
  size_t k = listed_.next;
  if (k >= entries.size() || entries[k].first != e.address ||
      (k > 0 && entries[k - 1].first == e.address))
    k = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(),
                                             std::make_pair(e.address, uint32_t{0})) -
                            entries.begin());
  for (; k < entries.size() && entries[k].first == e.address; ++k)
    if (matches(elems[entries[k].second])) {
      listed_.next = k + 1;
      return &elems[entries[k].second];
    }
  for (size_t i = listed_.indexed; i < elems.size(); ++i)
    if (matches(elems[i])) return &elems[i];
  return nullptr;
}

void MapImpl::completeTree() {
  listed_ = ListedIndex();
  prepareNode(rootKey_, 1);
  while (!pending_.empty()) {
    std::vector<int64_t> keys;
    keys.swap(pending_);
    for (int64_t key : keys) {
      prepareNode(key, 1);
      showNodePath(key);
    }
  }
  // An Orphans Folder whose entries all found their places is not listed (another orphan
  // lists it again).
  Node* orphans = findNode(kOrphansKey);
  Node* root = findNode(rootKey_);
  if (orphansListed_ && orphans && orphans->elemCount() == 0 && root) {
    std::vector<Elem>& top = root->elems();
    const auto entry = std::find_if(top.begin(), top.end(), [](const Elem& e) { return e.address == kOrphansKey; });
    if (entry != top.end()) {
      listed_ = ListedIndex();
      top.erase(entry);
      orphansListed_ = false;
    }
  }
}

void MapImpl::showNodePath(int64_t key) {
  if (!hasInterfaceCallback() || key == lastStatusKey_) return;
  lastStatusKey_ = key;
  std::string path;
  int64_t current = key;
  const Node* node = findNode(key);
  for (int depth = 0; node && node->parentKey() != kNoKey && depth < kMaxDepth; ++depth) {
    const int64_t parentKey = node->parentKey();
    const Node* parent = findNode(parentKey);
    if (!parent) break;
    for (const Elem& e : parent->elems()) {
      if (e.has(Elem::DIRECTORY) && e.address == current && e.link() != Elem::TO) {
        path = path.empty() ? e.name : e.name + "\\" + path;
        break;
      }
    }
    if (parentKey == rootKey_) break;
    current = parentKey;
    node = parent;
  }
  showStatus(0, path);
  checkInterrupted();
}

void MapImpl::describeNode(std::ostream& out, Position position, bool mask) {
  Node* node = findNode(position.key);
  if (!node) throw std::logic_error("frtree/MapImpl:97");
  const Elem& e = node->elem(position.elem);
  std::ostringstream block;
  block << "Name" << ":\t\t" << e.name << "\n"
        << "Address" << ":\t" << static_cast<uint64_t>(e.address) << "\n"
        << "Index" << ":\t\t" << static_cast<uint64_t>(e.index) << "\n"
        << "Size" << ":\t\t" << static_cast<uint64_t>(e.size) << "\n"
        << "Time" << ":\t\t" << static_cast<uint32_t>(e.time) << "\n"
        << "Link" << ":\t\t";
  switch (e.link()) {
    case Elem::TO: block << "TO"; break;
    case Elem::FROM: block << "FROM"; break;
    case Elem::GOOD: block << "GOOD"; break;
    default: break;
  }
  block << "\n" << "Flags" << ":\t\t";
  out << (mask ? digitMask(block.str()) : block.str());
  const std::pair<uint16_t, const char*> names[] = {
      {Elem::DIRECTORY, "DIRECTORY"}, {Elem::DELETED, "DELETED"},
      {Elem::VISIBLE, "VISIBLE"},     {Elem::SELECTED, "SELECTED"},
      {Elem::EXPANDED, "EXPANDED"},   {Elem::INVALID_DIRECTORY, "INVALID_DIRECTORY"},
      {Elem::HAS_UNREADABLE, "HAS_UNREADABLE"}};
  for (const auto& [flag, name] : names)
    if (e.has(flag)) out << name << " ";
  out << "\n";
  if (!isReservedKey(e.address)) describeStatus(out, position, e, mask);
  static const char* const states[] = {"ATTACHED", "LINKS_CHECKED", "STATUSES_CHECKED",
                                        "ELEMS_SORTED"};
  std::ostringstream tail;
  tail << "\n--- " << "Node Information" << " ---" << "\n"
       << "Parent" << ":\t" << static_cast<uint64_t>(node->parentKey()) << "\n"
       << "State" << ":\t" << states[node->state() & 3];
  out << (mask ? digitMask(tail.str()) : tail.str());
}

void MapImpl::describeDrive(std::ostream& out) {
  const dt::Driver& driver = *drive().driver();
  const uint64_t heads = std::max<uint64_t>(1, driver.number(dt::kAttrHeads, 255));
  const uint64_t spt = std::max<uint64_t>(1, driver.number(dt::kAttrSectors, 63));
  const uint64_t total = driver.sectorCount() / (heads * spt) * heads * spt;
  out << "ID" << ": " << driver.text(dt::kAttrId) << "\n"
      << "Description" << ": " << driver.text(dt::kAttrDescription) << "\n"
      << "Total Sectors" << ": " << total << " (" << "Size" << ": "
      << format_size(total * driver.sectorSize()) << ")\n\n";
}

} // namespace tree
