#pragma once
// A cursor on one element of a tree map: it moves among the elements of a directory, down
// into a subdirectory and up to the parent, reads the element's fields, changes the user
// flags and forwards reads of the element's data to the map. The NTFS and FAT iterators
// differ only in the filter test and the status text.
//
// The iterator keeps its node and the element's place, and looks the element up on every
// access, so a map that grew meanwhile never leaves it pointing at a moved element (an
// element that moved away is an std::logic_error, never a stray read). After the map was
// changed through other means, setPosition(position()) puts it right again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/tree_map.h"

namespace tree {

class MapIterator {
public:
  virtual ~MapIterator();
  virtual Position position() const = 0;
  virtual void setPosition(Position position) = 0;
  virtual bool hasPrevious() = 0;
  virtual bool hasNext() = 0;
  virtual bool canGoUp() = 0;
  virtual bool canGoDown() = 0;
  virtual bool previous() = 0;
  virtual bool next() = 0;
  virtual bool goUp() = 0;
  virtual bool goDown() = 0;
  virtual const std::string& name() const = 0;
  virtual int64_t size() const = 0;
  virtual int32_t time() const = 0;
  virtual bool isDirectory() const = 0;
  virtual bool isSelected() const = 0;
  virtual void setSelected(bool on) = 0;
  virtual bool isExpanded() const = 0;
  virtual void setExpanded(bool on) = 0;
  virtual bool isDeleted() const = 0;
  virtual uint8_t isHidden() const = 0;
  virtual bool hasUnreadable() const = 0;
  virtual bool readFile(DataSink& sink, void* argument) = 0;
  virtual std::vector<MediaExtent> fileExtents() = 0;
  virtual int64_t readFileData(void* buffer, uint64_t length, uint64_t offset) = 0;
  virtual int64_t address() const = 0;
  virtual int64_t addressToLba() = 0;
  virtual void setVisible(bool on) = 0;
  virtual bool matchesFilter(uint32_t filter) const = 0;
  // 0, 1 or 2; text is assigned only when wantText is set.
  virtual int statusText(std::string& text, bool wantText) const = 0;
  virtual std::unique_ptr<MapIterator> clone() const = 0;
};

class MapIteratorImpl : public MapIterator {
public:
  // The map is not owned and must outlive the iterator.
  MapIteratorImpl(Map& map, bool visibleOnly, bool directoriesOnly);

  Position position() const override { return position_; }
  void setPosition(Position position) override;
  bool hasPrevious() override;
  bool hasNext() override;
  bool canGoUp() override;
  bool canGoDown() override;
  bool previous() override;
  bool next() override;
  bool goUp() override;
  bool goDown() override;
  const std::string& name() const override { return elem().name; }
  int64_t size() const override { return elem().size; }
  int32_t time() const override { return elem().time; }
  bool isDirectory() const override { return elem().has(Elem::DIRECTORY); }
  bool isSelected() const override { return elem().has(Elem::SELECTED); }
  void setSelected(bool on) override { elem().setFlag(Elem::SELECTED, on); }
  bool isExpanded() const override { return elem().has(Elem::EXPANDED); }
  void setExpanded(bool on) override { elem().setFlag(Elem::EXPANDED, on); }
  bool isDeleted() const override { return elem().has(Elem::DELETED); }
  uint8_t isHidden() const override { return elem().hidden; }
  bool hasUnreadable() const override { return elem().has(Elem::HAS_UNREADABLE); }
  bool readFile(DataSink& sink, void* argument) override;
  std::vector<MediaExtent> fileExtents() override;
  int64_t readFileData(void* buffer, uint64_t length, uint64_t offset) override;
  int64_t address() const override { return elem().address; }
  int64_t addressToLba() override { return map_.addressToLba(elem().address); }
  void setVisible(bool on) override { elem().setFlag(Elem::VISIBLE, on); }
  bool matchesFilter(uint32_t filter) const override;
  int statusText(std::string& text, bool wantText) const override;
  std::unique_ptr<MapIterator> clone() const override;

protected:
  Elem& elem() const { return node_->elem(position_.elem); }
  bool passes(const Elem& e) const;
  // The next or previous passing element from the current one; -1 when none.
  int64_t find(bool forward) const;
  int64_t downTarget(Node** child) const;
  int64_t upTarget(Node** parent) const;

  Map& map_;
  Position position_;
  bool visibleOnly_;
  bool directoriesOnly_;
  Node* node_ = nullptr;
};

class FatMapIteratorImpl : public MapIteratorImpl {
public:
  using MapIteratorImpl::MapIteratorImpl;
  bool matchesFilter(uint32_t filter) const override;
  int statusText(std::string& text, bool wantText) const override;
  std::unique_ptr<MapIterator> clone() const override;
};

// An iterator for the map's kind, already at position.
std::unique_ptr<MapIterator> createMapIterator(Map& map, Position position, bool visibleOnly,
                                               bool directoriesOnly);

} // namespace tree
