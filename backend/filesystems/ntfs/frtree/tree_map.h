#pragma once
// The rebuilt directory tree of one FAT or NTFS volume.
//
// A map is made of nodes, one per directory, each holding that directory's entries
// (elements). Nodes load lazily: the first time a key is needed the concrete map reads the
// directory, and the map then hangs it into the tree through the directory's own parent
// reference, confirms every listed entry against what the entry's own metadata says about
// its parent, and finally sorts the directory and makes its names unique. Entries that no
// directory claims and whose parent cannot be found go into the "Orphans Folder". A
// directory whose own metadata could not be read (a bad sector) knows no parent; when a
// listing names it, it takes its place there with its contents, instead of standing
// nameless among the orphans.
//
// Node keys: a directory's volume address (NTFS: its MFT record number; FAT: its first
// cluster, 1 for the fixed root of FAT12/16), or one of the pseudo keys below. Every walk
// over keys read from the volume is bounded: parent chains end at the root directory after
// a fixed number of steps, and a chain that comes back to a key already on it (a folder
// loop) ends at the root directory as well.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/tree_elem.h"
#include "backend/media/extent_reader.h"

class Drive;

namespace tree {

constexpr int64_t kNoKey = -1;
constexpr int64_t kRootKey = -2;     // the pseudo node above the volume's root directory
constexpr int64_t kOrphansKey = -3;  // made on first need
// Keys from -11 to -1 name no volume address.
inline bool isReservedKey(int64_t key) { return key >= -11 && key <= -1; }

// One element of a map: the node's key and the element's place in that node.
struct Position {
  int64_t key = kRootKey;
  uint32_t elem = 0;
};

struct FileHeader {
  std::string name;
  int64_t size = -1;
  int32_t time = -1;
};

// Receives a file read whole: begin, any number of writes, end.
class DataSink {
public:
  virtual ~DataSink();
  virtual void begin(const FileHeader& header, void* argument) = 0;
  virtual void write(const uint8_t* bytes, uint64_t count) = 0;
  virtual void end() = 0;
};

class Node {
public:
  enum State : int32_t { ATTACHED = 0, LINKS_CHECKED = 1, STATUSES_CHECKED = 2, ELEMS_SORTED = 3 };

  // std::logic_error when i is not below elemCount().
  Elem& elem(uint32_t i);
  const Elem& elem(uint32_t i) const;
  uint32_t elemCount() const { return static_cast<uint32_t>(elems_.size()); }
  void addElem(const Elem& e) { elems_.push_back(e); }
  std::vector<Elem>& elems() { return elems_; }
  const std::vector<Elem>& elems() const { return elems_; }

  State state() const { return state_; }
  void setState(State s) { state_ = s; }
  int64_t parentKey() const { return parent_; }
  void setParentKey(int64_t key) { parent_ = key; }

  // Directories first, then GOOD, FROM and TO entries, then names without regard to ASCII
  // case; then every name is made unique (exact byte comparison): "a.txt" twice becomes
  // "a.txt" and "a-1.txt". Empty names become "_", NUL bytes and "/" become "_".
  void sortElems();

private:
  State state_ = ATTACHED;
  int64_t parent_ = kNoKey;
  std::vector<Elem> elems_;
};

class Map : public UsesInterfaceCallback {
public:
  // The node of key, fully prepared (loaded, linked, checked and sorted).
  virtual Node* getNode(int64_t key) = 0;
  // Loads every directory reachable from the root and from the directories found so far.
  virtual void completeTree() = 0;
  // Places the files and directories found outside any listing.
  virtual void analyzeFoundFiles() = 0;
  // The element's data into the sink; false when it cannot be found (the sink is then not
  // called) or some of it could not be read.
  virtual bool readFile(DataSink& sink, void* argument, const Elem& e) = 0;
  virtual std::vector<MediaExtent> fileExtents(const Elem& e) = 0;
  // Bytes copied (the length clipped to the file), 0 at or past the end, -5 when the data
  // cannot be read.
  virtual int64_t readFileData(const Elem& e, void* buffer, uint64_t length, uint64_t offset) = 0;
  virtual int64_t addressToLba(int64_t address) = 0;
  virtual bool isNtfs() const = 0;
  virtual void describeNode(std::ostream& out, Position position, bool mask) = 0;
  virtual std::ostream& describeStatus(std::ostream& out, Position position, const Elem& e,
                                       bool mask) = 0;
  virtual void describeDrive(std::ostream& out) = 0;
  virtual void describeParameters(std::ostream& out, bool mask) = 0;
  virtual Drive& drive() = 0;
};

// The generic algorithms of both maps.
class MapImpl : public Map {
public:
  MapImpl(int64_t rootKey, bool prefer, bool sort);
  ~MapImpl() override;

  // Hands the callback to the drive first.
  void setInterfaceCallback(InterfaceCallback* callback) override;
  Node* getNode(int64_t key) override { return &prepareNode(key, 3); }
  void completeTree() override;
  void describeNode(std::ostream& out, Position position, bool mask) override;
  void describeDrive(std::ostream& out) override;

  int64_t rootKey() const { return rootKey_; }
  Node* findNode(int64_t key);
  size_t nodeCount() const { return nodes_.size(); }
  // std::logic_error when the key is present.
  Node& insertNode(int64_t key, Node node);
  Node& addPendingNode(int64_t key, Node node);
  // Loads the node when absent, then brings it to level: 0 attached, 1 links checked,
  // 2 statuses checked, 3 sorted.
  Node& prepareNode(int64_t key, int level);
  // Hangs a freshly loaded directory into the tree through its parent reference.
  void attachNode(Node* node, Elem self);
  // Merges an element into a directory. An element that no listed entry confirms is
  // appended; in the root directory it goes to the Orphans Folder instead when orphan is
  // set (its parent is unknown, or its chain of parents looped or ran too deep).
  void linkElem(int64_t parentKey, Node& parent, const Elem& e, uint32_t start, bool orphan);
  void appendElem(Node& node, Elem e);
  void checkLinks(int64_t key, Node& node);
  // An element found outside any listing, by the key of the directory it names.
  void addFoundElem(int64_t dirKey, const Elem& e);
  void showNodePath(int64_t key);

  // Parent chains longer than this end at the root directory.
  static constexpr int kMaxDepth = 4096;

protected:
  // Reads directory key, fills self from the directory's own metadata, registers the new
  // node through addPendingNode and returns it.
  virtual Node& loadNode(int64_t key, Elem& self) = 0;
  virtual bool elemFromAddress(int64_t address, Elem& out) = 0;
  virtual void checkStatuses(Node& node) = 0;
  virtual bool canLink(const Elem& listed, const Elem& self) = 0;
  virtual bool isPreferred(const Elem& candidate, const Elem& current);
  // Whether directory key's own metadata could not be read from the medium.
  virtual bool isUnreadDirectory(int64_t key) const;

private:
  Node& orphansNode(Node& root);
  // Places child, an unread directory that knows no parent, at entry i of the listing of
  // node key, which names it; false (nothing changed) when it is not such a directory or
  // when key lies below it.
  bool adoptUnread(int64_t key, Node& node, uint32_t i, int64_t childKey, Node& child);
  // The entry linkElem would choose from the start of the node's listing, through the
  // address index of that listing; null when none matches.
  Elem* findListed(Node& node, const Elem& e);
  // What linkElem does with an element no entry confirms.
  void placeUnlisted(int64_t parentKey, Node& parent, const Elem& e, bool orphan);

  int64_t rootKey_;
  // The root directory lists the Orphans Folder (which an adoption can leave empty and unlisted).
  bool orphansListed_ = false;
  std::map<int64_t, Node> nodes_;
  std::vector<int64_t> pending_;
  bool sort_;
  bool prefer_;
  int64_t lastStatusKey_ = -1;
  // The node findNode found last: found files come folder by folder, each asking for its
  // folder's node.
  int64_t lastFoundKey_ = kNoKey;
  Node* lastFound_ = nullptr;
  // The entries of one node's listing by address (then place), for the found files placed
  // one by one into it: each would otherwise be looked for in the whole listing. It covers
  // the node's first indexed entries; later ones are searched one by one. Made again for
  // another node, and dropped when the node is sorted (its places change) and when the
  // tree is complete.
  struct ListedIndex {
    const Node* node = nullptr;
    const Elem* elems = nullptr;
    size_t indexed = 0;
    size_t next = 0;  // in entries: after the last one found
    std::vector<std::pair<int64_t, uint32_t>> entries;
  };
  ListedIndex listed_;
};

// "Orphans Folder": the name of the folder of unplaced entries.
extern const char* const kOrphansFolderName;

} // namespace tree
