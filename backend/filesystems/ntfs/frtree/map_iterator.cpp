#include "backend/filesystems/ntfs/frtree/map_iterator.h"

#include <stdexcept>

namespace tree {

MapIterator::~MapIterator() = default;

MapIteratorImpl::MapIteratorImpl(Map& map, bool visibleOnly, bool directoriesOnly)
    : map_(map), visibleOnly_(visibleOnly), directoriesOnly_(directoriesOnly) {}

void MapIteratorImpl::setPosition(Position position) {
  Node* node = map_.getNode(position.key);
  if (!node) throw std::logic_error("frtree/MapIteratorImpl:247");
  node->elem(position.elem);  // std::logic_error when out of range
  position_ = position;
  node_ = node;
}

bool MapIteratorImpl::passes(const Elem& e) const {
  return (!visibleOnly_ || e.has(Elem::VISIBLE)) && (!directoriesOnly_ || e.has(Elem::DIRECTORY));
}

int64_t MapIteratorImpl::find(bool forward) const {
  const uint32_t count = node_->elemCount();
  if (forward) {
    for (uint64_t i = uint64_t{position_.elem} + 1; i < count; ++i)
      if (passes(node_->elem(static_cast<uint32_t>(i)))) return static_cast<int64_t>(i);
  } else {
    for (int64_t i = static_cast<int64_t>(std::min(position_.elem, count)) - 1; i >= 0; --i)
      if (passes(node_->elem(static_cast<uint32_t>(i)))) return i;
  }
  return -1;
}

bool MapIteratorImpl::hasPrevious() { return find(false) >= 0; }
bool MapIteratorImpl::hasNext() { return find(true) >= 0; }

bool MapIteratorImpl::previous() {
  const int64_t i = find(false);
  if (i < 0) return false;
  position_.elem = static_cast<uint32_t>(i);
  return true;
}

bool MapIteratorImpl::next() {
  const int64_t i = find(true);
  if (i < 0) return false;
  position_.elem = static_cast<uint32_t>(i);
  return true;
}

int64_t MapIteratorImpl::downTarget(Node** child) const {
  const Elem& e = elem();
  if (!e.has(Elem::DIRECTORY) || e.link() == Elem::TO) return -1;
  Node* node = map_.getNode(e.address);
  if (!node) throw std::logic_error("frtree/MapIteratorImpl:331");
  *child = node;
  for (uint32_t i = 0; i < node->elemCount(); ++i)
    if (passes(node->elem(i))) return i;
  return -1;
}

bool MapIteratorImpl::canGoDown() {
  Node* child = nullptr;
  return downTarget(&child) >= 0;
}

bool MapIteratorImpl::goDown() {
  Node* child = nullptr;
  const int64_t i = downTarget(&child);
  if (i < 0) return false;
  setPosition(Position{elem().address, static_cast<uint32_t>(i)});
  return true;
}

int64_t MapIteratorImpl::upTarget(Node** parent) const {
  const int64_t parentKey = node_->parentKey();
  if (parentKey == kNoKey) return -1;
  Node* node = map_.getNode(parentKey);
  if (!node) throw std::logic_error("frtree/MapIteratorImpl:305");
  *parent = node;
  for (uint32_t i = 0; i < node->elemCount(); ++i) {
    const Elem& e = node->elem(i);
    if (e.has(Elem::DIRECTORY) && e.address == position_.key && e.link() != Elem::TO &&
        (!visibleOnly_ || e.has(Elem::VISIBLE)))
      return i;
  }
  return -1;
}

bool MapIteratorImpl::canGoUp() {
  Node* parent = nullptr;
  return upTarget(&parent) >= 0;
}

bool MapIteratorImpl::goUp() {
  Node* parent = nullptr;
  const int64_t i = upTarget(&parent);
  if (i < 0) return false;
  setPosition(Position{node_->parentKey(), static_cast<uint32_t>(i)});
  return true;
}

bool MapIteratorImpl::readFile(DataSink& sink, void* argument) {
  const Elem e = elem();
  return map_.readFile(sink, argument, e);
}

std::vector<MediaExtent> MapIteratorImpl::fileExtents() {
  const Elem e = elem();
  return map_.fileExtents(e);
}

int64_t MapIteratorImpl::readFileData(void* buffer, uint64_t length, uint64_t offset) {
  const Elem e = elem();
  return map_.readFileData(e, buffer, length, offset);
}

bool MapIteratorImpl::matchesFilter(uint32_t filter) const {
  const Elem& e = elem();
  if (e.has(Elem::DIRECTORY)) return true;
  const bool unreadable = e.has(Elem::HAS_UNREADABLE), deleted = e.has(Elem::DELETED),
             system = e.has(Elem::SYSTEM);
  const Elem::Link link = e.link();
  const struct {
    uint32_t bit;
    bool hides;
  } rules[] = {
      {0x2, unreadable},          {0x4, !unreadable},         {0x8, deleted},
      {0x10, !deleted},           {0x20, system},             {0x40, !system},
      {0x80, link == Elem::TO},   {0x100, link != Elem::TO},  {0x200, link == Elem::FROM},
      {0x400, link != Elem::FROM}, {0x800, link == Elem::GOOD}, {0x1000, link != Elem::GOOD},
  };
  for (const auto& r : rules)
    if ((filter & r.bit) != 0 && r.hides) return false;
  return true;
}

namespace {

int linkStatus(const Elem& e, std::string& text, bool wantText) {
  switch (e.link()) {
    case Elem::GOOD:
      if (wantText) text = "Valid";
      return 0;
    case Elem::FROM:
      if (wantText) text = "Found";
      return 1;
    case Elem::TO:
      if (wantText) text = "Invalid";
      return 2;
    default:
      return 2;
  }
}

} // namespace

int MapIteratorImpl::statusText(std::string& text, bool wantText) const {
  return linkStatus(elem(), text, wantText);
}

std::unique_ptr<MapIterator> MapIteratorImpl::clone() const {
  auto copy = std::make_unique<MapIteratorImpl>(map_, visibleOnly_, directoriesOnly_);
  copy->position_ = position_;
  copy->node_ = node_;
  return copy;
}

bool FatMapIteratorImpl::matchesFilter(uint32_t filter) const {
  const Elem& e = elem();
  if (e.has(Elem::DIRECTORY)) return true;
  const bool unreadable = e.has(Elem::HAS_UNREADABLE), deleted = e.has(Elem::DELETED),
             system = e.has(Elem::SYSTEM);
  const bool good = e.fatStatus() == Elem::GOOD_IN_FAT, bad = e.fatStatus() == Elem::BAD_IN_FAT;
  const struct {
    uint32_t bit;
    bool hides;
  } rules[] = {
      {0x2, unreadable},        {0x4, !unreadable},          {0x8, deleted},
      {0x10, !deleted},         {0x20, system},              {0x40, !system},
      {0x80, !deleted && good}, {0x100, deleted || !good},   {0x200, !deleted && bad},
      {0x400, !(!deleted && bad)},
  };
  for (const auto& r : rules)
    if ((filter & r.bit) != 0 && r.hides) return false;
  return true;
}

int FatMapIteratorImpl::statusText(std::string& text, bool wantText) const {
  const Elem& e = elem();
  if (e.has(Elem::DIRECTORY)) return linkStatus(e, text, wantText);
  const bool deleted = e.has(Elem::DELETED);
  const char* t = nullptr;
  int code = 2;
  if (e.fatStatus() == Elem::GOOD_IN_FAT) {
    t = deleted ? "Possible FAT" : "Valid FAT";
    code = deleted ? 1 : 0;
  } else if (e.fatStatus() == Elem::BAD_IN_FAT) {
    t = deleted ? "Poor FAT" : "Invalid FAT";
  }
  if (wantText && t) text = t;
  return code;
}

std::unique_ptr<MapIterator> FatMapIteratorImpl::clone() const {
  auto copy = std::make_unique<FatMapIteratorImpl>(map_, visibleOnly_, directoriesOnly_);
  copy->position_ = position_;
  copy->node_ = node_;
  return copy;
}

std::unique_ptr<MapIterator> createMapIterator(Map& map, Position position, bool visibleOnly,
                                               bool directoriesOnly) {
  std::unique_ptr<MapIteratorImpl> it;
  if (map.isNtfs())
    it = std::make_unique<MapIteratorImpl>(map, visibleOnly, directoriesOnly);
  else
    it = std::make_unique<FatMapIteratorImpl>(map, visibleOnly, directoriesOnly);
  it->setPosition(position);
  return it;
}

} // namespace tree
