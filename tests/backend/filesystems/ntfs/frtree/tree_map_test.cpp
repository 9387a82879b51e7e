// The generic tree-map algorithms over a scripted volume (directories with listings and
// parent references, files with parent references): linking listed entries to what the
// children say, found entries, the Orphans Folder, folders whose own metadata cannot be read,
// folder loops and deep chains, a record listed twice, sorting and unique names, descriptions
// and the iterators.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/drive.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/filesystems/ntfs/frtree/tree_map.h"
#include "tests/support/readers.h"

namespace {

using tree::Elem;
using tree::Node;

Elem entry(const std::string& name, int64_t address, bool dir = false) {
  Elem e(name, address, 0, 10, 100);
  e.setFlag(Elem::DIRECTORY, dir);
  return e;
}

// A volume of directories and files held in memory; every address is read at most once.
class ScriptedMap : public tree::MapImpl {
public:
  struct Dir {
    int64_t parent;
    std::string name;
    std::vector<Elem> listing;
    bool deleted = false;
  };
  struct File {
    int64_t parent;
    std::string name;
    bool deleted = false;
  };

  ScriptedMap(std::map<int64_t, Dir> dirs, std::map<int64_t, File> files)
      : MapImpl(5, false, true), dirs_(std::move(dirs)), files_(std::move(files)),
        driver_(std::make_shared<dt::Driver>(std::make_shared<testing_support::ZeroReader>(8), 512)),
        drive_(driver_, &unreadable_) {
    Elem self;
    loadNode(5, self).setParentKey(tree::kRootKey);
  }

  void analyzeFoundFiles() override {
    for (const auto& [key, dir] : dirs_) {
      if (used_.count(key)) continue;
      Elem p;
      Node& n = loadNode(key, p);
      attachNode(&n, p);
    }
    for (const auto& [address, file] : files_) {
      Elem e;
      if (!elemFromAddress(address, e)) continue;
      const int64_t parent = e.address;
      e.address = address;
      addFoundElem(parent, e);
    }
  }
  bool readFile(tree::DataSink&, void*, const Elem&) override { return false; }
  std::vector<MediaExtent> fileExtents(const Elem&) override { return {}; }
  int64_t readFileData(const Elem&, void*, uint64_t, uint64_t) override { return -5; }
  int64_t addressToLba(int64_t) override { return -1; }
  bool isNtfs() const override { return true; }
  std::ostream& describeStatus(std::ostream& out, tree::Position, const Elem& e, bool) override {
    return out << "status of " << e.address << "\n";
  }
  void describeParameters(std::ostream&, bool) override {}
  Drive& drive() override { return drive_; }

  std::map<int64_t, int> reads;
  // Folders whose own metadata fail to read (loaded as missing ones are).
  std::set<int64_t> unreadDirs;

protected:
  bool isUnreadDirectory(int64_t key) const override { return unreadDirs.count(key) != 0; }
  Node& loadNode(int64_t key, Elem& self) override {
    Node q;
    auto it = dirs_.find(key);
    if (it != dirs_.end() && !unreadDirs.count(key) && used_.insert(key).second) {
      ++reads[key];
      self = entry(it->second.name, it->second.parent, true);
      self.setLink(Elem::FROM);
      self.setFlag(Elem::DELETED, it->second.deleted);
      q.setParentKey(it->second.parent);
      q.elems() = it->second.listing;
    } else {
      self = Elem();
      self.setLink(Elem::FROM);
      self.setFlag(Elem::DIRECTORY | Elem::INVALID_DIRECTORY, true);
    }
    self.address = key;
    return addPendingNode(key, std::move(q));
  }
  bool elemFromAddress(int64_t address, Elem& out) override {
    auto it = files_.find(address);
    if (it == files_.end() || !used_.insert(address).second) return false;
    ++reads[address];
    out = entry(it->second.name, it->second.parent);
    out.size = 1234;
    out.setLink(Elem::FROM);
    out.setFlag(Elem::DELETED, it->second.deleted);
    return true;
  }
  void checkStatuses(Node& node) override { node.setState(Node::STATUSES_CHECKED); }
  bool canLink(const Elem& listed, const Elem& self) override {
    return listed.has(Elem::DIRECTORY) == self.has(Elem::DIRECTORY) && listed.name == self.name;
  }

private:
  std::map<int64_t, Dir> dirs_;
  std::map<int64_t, File> files_;
  std::set<int64_t> used_;
  UnreadableList unreadable_;
  std::shared_ptr<dt::Driver> driver_;
  Drive drive_;
};

// Every element reachable from ROOT as "path" -> element, walked with an iterator.
std::map<std::string, Elem> walk(tree::Map& map) {
  std::map<std::string, Elem> out;
  auto it = tree::createMapIterator(map, tree::Position{}, false, false);
  EXPECT_TRUE(it->goDown());
  std::vector<std::string> prefix = {""};
  for (;;) {
    const std::string path = prefix.back() + "/" + it->name();
    out[path] = map.getNode(it->position().key)->elem(it->position().elem);
    if (it->isDirectory() && it->goDown()) {
      prefix.push_back(path);
      continue;
    }
    while (!it->next()) {
      if (prefix.size() == 1) return out;
      EXPECT_TRUE(it->goUp());
      prefix.pop_back();
    }
  }
}

std::unique_ptr<ScriptedMap> build(std::map<int64_t, ScriptedMap::Dir> dirs,
                                   std::map<int64_t, ScriptedMap::File> files,
                                   std::set<int64_t> unreadDirs = {}) {
  auto map = std::make_unique<ScriptedMap>(std::move(dirs), std::move(files));
  map->unreadDirs = std::move(unreadDirs);
  map->analyzeFoundFiles();
  map->completeTree();
  return map;
}

TEST(TreeMapTest, ListedEntriesFoundEntriesAndTheOrphansFolder) {
  auto map = build(
      {{5, {5, ".", {entry("Docs", 10, true), entry("a.txt", 20), entry("gone.txt", 29)}}},
       {10, {5, "Docs", {entry("b.txt", 21)}}},
       {40, {10, "Old", {}, true}}},
      {{20, {5, "a.txt"}},
       {21, {10, "b.txt"}},
       {22, {10, "deleted.txt", true}},   // unlisted, its folder exists
       {23, {5, "root-deleted.txt", true}},
       {24, {-1, "lost.txt"}},             // parent unknown
       {25, {99, "stray.txt"}},            // parent record unreadable
       {26, {40, "in-old.txt", true}}});
  const auto tree = walk(*map);

  struct Want {
    const char* path;
    Elem::Link link;
    bool deleted;
  } wants[] = {
      {"/Docs", Elem::GOOD, false},
      {"/a.txt", Elem::GOOD, false},
      {"/gone.txt", Elem::TO, false},  // listed, its record never confirmed it
      {"/Docs/b.txt", Elem::GOOD, false},
      {"/Docs/deleted.txt", Elem::FROM, true},
      {"/Docs/Old", Elem::FROM, true},
      {"/Docs/Old/in-old.txt", Elem::FROM, true},
      {"/root-deleted.txt", Elem::FROM, true},
      {"/Orphans Folder/lost.txt", Elem::FROM, false},
      {"/Orphans Folder/Orphans Folder.99/stray.txt", Elem::FROM, false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    auto it = tree.find(w.path);
    ASSERT_NE(it, tree.end());
    EXPECT_EQ(it->second.link(), w.link);
    EXPECT_EQ(it->second.has(Elem::DELETED), w.deleted);
  }
  EXPECT_EQ(tree.at("/Docs/b.txt").size, 1234);  // the size the file's own record gives
  EXPECT_TRUE(tree.at("/Orphans Folder/Orphans Folder.99").has(Elem::INVALID_DIRECTORY));
  // One Orphans Folder, added once; the root's own entry stays out.
  const Node* root = map->getNode(5);
  int orphanFolders = 0;
  for (const Elem& e : root->elems()) orphanFolders += e.name == "Orphans Folder";
  EXPECT_EQ(orphanFolders, 1);
  EXPECT_EQ(tree.size(), std::size(wants) + 2);
}

// Folders whose own metadata cannot be read take their places from the listings that name
// them, with what names them as its parent: Docs (its files found before its listing is
// checked), B below a readable folder, and Empty (loaded by its listing's check, nothing
// below it). The Orphans Folder their files first went to is no longer listed. Outer is
// named only by Inner's listing, which lies below it: taking that place would make a loop no
// walk from the root reaches, so it stays among the orphans.
TEST(TreeMapTest, UnreadFoldersTakeTheirPlacesFromTheListingsThatNameThem) {
  const std::map<int64_t, ScriptedMap::Dir> dirs = {
      {5, {5, ".", {entry("Docs", 10, true), entry("A", 11, true), entry("Empty", 13, true)}}},
      {10, {5, "Docs", {}}},
      {11, {5, "A", {entry("B", 12, true)}}},
      {12, {11, "B", {}}},
      {13, {5, "Empty", {}}}};
  const std::map<int64_t, ScriptedMap::File> files = {
      {20, {10, "b.txt"}}, {21, {10, "c.txt"}}, {22, {12, "in-b.txt"}}};
  {
    auto map = build(dirs, files, {10, 12, 13});
    const auto tree = walk(*map);
    for (const char* path : {"/Docs", "/A/B", "/Empty"}) {
      SCOPED_TRACE(path);
      ASSERT_EQ(tree.count(path), 1u);
      EXPECT_EQ(tree.at(path).link(), Elem::GOOD);
      EXPECT_TRUE(tree.at(path).has(Elem::HAS_UNREADABLE));
    }
    for (const char* path : {"/Docs/b.txt", "/Docs/c.txt", "/A/B/in-b.txt"}) EXPECT_EQ(tree.count(path), 1u) << path;
    EXPECT_EQ(tree.size(), 7u);
    EXPECT_EQ(tree.count("/Orphans Folder"), 0u);
  }
  {
    auto map = build({{5, {5, ".", {}}}, {14, {13, "Inner", {entry("Outer", 13, true)}}}, {13, {5, "Outer", {}}}},
                     {{30, {13, "x.txt"}}}, {13});
    const auto tree = walk(*map);
    EXPECT_EQ(tree.count("/Orphans Folder/Orphans Folder.13/Inner"), 1u);
    EXPECT_EQ(tree.count("/Orphans Folder/Orphans Folder.13/x.txt"), 1u);
    EXPECT_EQ(tree.at("/Orphans Folder/Orphans Folder.13/Inner/Outer").link(), Elem::TO);
  }
}

TEST(TreeMapTest, WithoutStrayEntriesNoOrphansFolderIsMade) {
  auto map = build({{5, {5, ".", {entry("a.txt", 20)}}}}, {{20, {5, "a.txt"}}});
  EXPECT_EQ(map->findNode(tree::kOrphansKey), nullptr);
  EXPECT_EQ(map->getNode(5)->elemCount(), 1u);
}

TEST(TreeMapTest, ARecordListedByTwoFoldersIsReadOnce) {
  auto map = build({{5, {5, ".", {entry("Docs", 10, true), entry("b.txt", 21)}}},
                    {10, {5, "Docs", {entry("b.txt", 21)}}}},
                   {{21, {10, "b.txt"}}});
  EXPECT_EQ(map->reads[21], 1);
  const auto tree = walk(*map);
  EXPECT_EQ(tree.at("/Docs/b.txt").link(), Elem::GOOD);
  EXPECT_EQ(tree.at("/b.txt").link(), Elem::TO);
}

// Found files of a large folder are looked up by their record number: listed in falling
// record order after 80 unlisted files were added to it, one record listed twice under its
// name (its first entry is the one confirmed) and one under another name (not confirmed).
TEST(TreeMapTest, FoundFilesOfALargeFolderConfirmTheFirstMatchingEntry) {
  std::vector<Elem> listing;
  std::map<int64_t, ScriptedMap::File> files;
  auto list = [&](const std::string& name, int64_t address) {
    Elem e = entry(name, address);
    e.index = static_cast<int64_t>(listing.size());
    listing.push_back(e);
  };
  for (int64_t a = 199; a >= 100; --a) {
    list("f" + std::to_string(a), a);
    files[a] = {10, "f" + std::to_string(a)};
  }
  list("f150", 150);
  list("renamed", 160);
  for (int64_t a = 20; a < 100; ++a) files[a] = {10, "u" + std::to_string(a)};
  auto map = build({{5, {5, ".", {entry("Docs", 10, true)}}}, {10, {5, "Docs", listing}}}, files);

  std::map<Elem::Link, int> links;
  for (const Elem& e : map->getNode(10)->elems()) {
    ++links[e.link()];
    if (e.address == 150) EXPECT_EQ(e.link() == Elem::GOOD, e.index == 49) << e.index;
    if (e.address == 160) EXPECT_EQ(e.link() == Elem::GOOD, e.name == "f160") << e.name;
  }
  EXPECT_EQ(links[Elem::GOOD], 100);
  EXPECT_EQ(links[Elem::TO], 2);
  EXPECT_EQ(links[Elem::FROM], 80);
}

TEST(TreeMapTest, FolderLoopsAndDeepChainsEndAtTheRoot) {
  std::map<int64_t, ScriptedMap::Dir> dirs = {{5, {5, ".", {}}},
                                              {30, {31, "loop-a", {}}},
                                              {31, {30, "loop-b", {}}},
                                              {32, {32, "self", {}}}};
  // A chain longer than any real tree: each folder names the next as its parent.
  const int64_t first = 1000, count = tree::MapImpl::kMaxDepth + 500;
  for (int64_t k = first; k < first + count; ++k)
    dirs[k] = {k + 1 == first + count ? int64_t{-1} : k + 1, "d" + std::to_string(k), {}};
  auto map = build(std::move(dirs), {});
  for (int64_t k : {int64_t{30}, int64_t{31}, int64_t{32}, first, first + count - 1})
    EXPECT_EQ(map->reads[k], 1) << k;

  // Every folder is reachable, and walking up from any of them reaches ROOT.
  const auto tree = walk(*map);
  EXPECT_EQ(tree.size(), static_cast<size_t>(count) + 3 + 1);
  for (int64_t k : {int64_t{30}, int64_t{32}, first}) {
    int64_t key = k;
    int steps = 0;
    while (key != tree::kRootKey && steps++ < count + 10) key = map->getNode(key)->parentKey();
    EXPECT_EQ(key, tree::kRootKey) << k;
  }
}

TEST(TreeMapTest, SortingPutsFoldersAndConfirmedEntriesFirstAndMakesNamesUnique) {
  Node n;
  auto add = [&](const std::string& name, bool dir, Elem::Link link) {
    Elem e = entry(name, 1, dir);
    e.setLink(link);
    n.addElem(e);
  };
  add("b.txt", false, Elem::TO);
  add("a.txt", false, Elem::FROM);
  add("Zed", true, Elem::TO);
  add("a.txt", false, Elem::GOOD);
  add("file.txt", false, Elem::GOOD);
  add("File.txt", false, Elem::GOOD);
  add("a.txt", false, Elem::GOOD);
  add("", false, Elem::TO);
  add(std::string("x/y\0z", 5), false, Elem::TO);
  add(".bashrc", false, Elem::TO);
  add(".bashrc", false, Elem::TO);
  add("noext", false, Elem::TO);
  add("noext", false, Elem::TO);
  n.sortElems();
  std::vector<std::string> names;
  for (const Elem& e : n.elems()) names.push_back(e.name);
  // Folders, then GOOD, FROM and TO entries, each by name without regard to case; then the
  // names made unique by exact comparison.
  const std::vector<std::string> want = {"Zed",   "a.txt",     "a-1.txt", "file.txt", "File.txt",
                                         "a-2.txt", "_",       ".bashrc", "-1.bashrc", "b.txt",
                                         "noext", "noext-1",   "x_y_z"};
  EXPECT_EQ(names, want);

  // Names that become equal only when "/" is replaced are made unique as well.
  Node slash;
  slash.addElem(entry("a/b", 1));
  slash.addElem(entry("a_b", 1));
  slash.sortElems();
  EXPECT_EQ(slash.elem(0).name, "a_b");
  EXPECT_EQ(slash.elem(1).name, "a_b-1");

  // 1001 entries of one name: x, x-1 ... x-999, then x-xxx.
  Node many;
  for (int i = 0; i < 1002; ++i) many.addElem(entry("x", 1));
  many.sortElems();
  EXPECT_EQ(many.elem(0).name, "x");
  EXPECT_EQ(many.elem(1).name, "x-1");
  EXPECT_EQ(many.elem(999).name, "x-999");
  EXPECT_EQ(many.elem(1000).name, "x-xxx");
  EXPECT_EQ(many.elem(1001).name, "x-xxx");
  EXPECT_THROW(many.elem(1002), std::logic_error);
}

TEST(TreeMapTest, DescribeNodeMasksDigits) {
  auto map = build({{5, {5, ".", {entry("a.txt", 20)}}}}, {{20, {5, "a.txt"}}});
  map->getNode(5);
  std::ostringstream plain, masked;
  map->describeNode(plain, tree::Position{5, 0}, false);
  map->describeNode(masked, tree::Position{5, 0}, true);
  EXPECT_EQ(plain.str(),
            "Name:\t\ta.txt\nAddress:\t20\nIndex:\t\t0\nSize:\t\t1234\nTime:\t\t100\n"
            "Link:\t\tGOOD\nFlags:\t\tVISIBLE \nstatus of 20\n"
            "\n--- Node Information ---\nParent:\t18446744073709551614\nState:\tELEMS_SORTED");
  EXPECT_NE(masked.str().find("Address:\tXX\n"), std::string::npos);
  EXPECT_NE(masked.str().find("status of 20"), std::string::npos);  // the status is not masked here
  EXPECT_EQ(masked.str().find("1234"), std::string::npos);
  EXPECT_THROW(map->describeNode(plain, tree::Position{777, 0}, false), std::logic_error);
}

TEST(MapIteratorTest, MovesFiltersAndStatus) {
  auto map = build({{5, {5, ".", {entry("Docs", 10, true), entry("Listed", 11, true),
                                  entry("a.txt", 20), entry("b.txt", 21), entry("c.txt", 22)}}},
                    {10, {5, "Docs", {}}},
                    {11, {77, "Listed", {}}}},
                   {{20, {5, "a.txt"}}, {21, {5, "b.txt"}}, {22, {5, "c.txt", true}}});
  auto it = tree::createMapIterator(*map, tree::Position{}, true, false);
  EXPECT_EQ(it->name(), "ROOT");
  EXPECT_FALSE(it->canGoUp());
  ASSERT_TRUE(it->goDown());
  EXPECT_EQ(it->position().key, 5);
  // Folders first: Docs and the Orphans Folder (GOOD), then Listed (TO: its record names
  // another parent, so it went to the Orphans Folder).
  EXPECT_EQ(it->name(), "Docs");
  EXPECT_FALSE(it->canGoDown());  // empty
  ASSERT_TRUE(it->next());
  EXPECT_EQ(it->name(), "Orphans Folder");
  ASSERT_TRUE(it->next());
  EXPECT_EQ(it->name(), "Listed");
  EXPECT_TRUE(map->findNode(11) != nullptr);
  EXPECT_FALSE(it->canGoDown());  // a listed folder nothing confirmed is not entered
  EXPECT_FALSE(it->goDown());
  std::string text;
  EXPECT_EQ(it->statusText(text, true), 2);
  EXPECT_EQ(text, "Invalid");

  ASSERT_TRUE(it->next());
  EXPECT_EQ(it->name(), "a.txt");
  EXPECT_EQ(it->statusText(text, true), 0);
  EXPECT_EQ(text, "Valid");
  auto copy = it->clone();
  ASSERT_TRUE(it->next());
  EXPECT_EQ(it->name(), "b.txt");
  it->setVisible(false);
  EXPECT_TRUE(copy->next());
  EXPECT_EQ(copy->name(), "c.txt");  // b.txt is hidden from visible-only moves
  EXPECT_TRUE(copy->isDeleted());
  EXPECT_FALSE(copy->matchesFilter(0x8));  // hides deleted files
  EXPECT_TRUE(copy->matchesFilter(0x10));
  EXPECT_FALSE(copy->matchesFilter(0x800));  // hides confirmed entries
  EXPECT_TRUE(copy->matchesFilter(0x200));

  // Up from the root directory lands on ROOT.
  ASSERT_TRUE(copy->goUp());
  EXPECT_EQ(copy->position().key, tree::kRootKey);
  EXPECT_EQ(copy->position().elem, 0u);
  EXPECT_FALSE(copy->canGoUp());
  EXPECT_THROW(copy->setPosition(tree::Position{5, 99}), std::logic_error);
}

TEST(MapIteratorTest, FatFilterAndStatusTable) {
  auto map = build({{5, {5, ".", {entry("a.txt", 20), entry("D", 10, true)}}}, {10, {5, "D", {}}}},
                   {{20, {5, "a.txt"}}});
  tree::FatMapIteratorImpl it(*map, false, false);
  it.setPosition(tree::Position{5, 1});
  ASSERT_EQ(it.name(), "a.txt");
  Elem& e = map->getNode(5)->elem(1);
  struct Case {
    bool deleted;
    Elem::FatStatus status;
    int code;
    const char* text;
    uint32_t hiddenBy;
  } cases[] = {
      {false, Elem::GOOD_IN_FAT, 0, "Valid FAT", 0x80},
      {true, Elem::GOOD_IN_FAT, 1, "Possible FAT", 0x100},
      {false, Elem::BAD_IN_FAT, 2, "Invalid FAT", 0x200},
      {true, Elem::BAD_IN_FAT, 2, "Poor FAT", 0x400},
  };
  for (const Case& c : cases) {
    e.setFlag(Elem::DELETED, c.deleted);
    e.setFatStatus(c.status);
    std::string text = "unchanged";
    EXPECT_EQ(it.statusText(text, false), c.code);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(it.statusText(text, true), c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(it.matchesFilter(c.hiddenBy)) << c.text;
    EXPECT_TRUE(it.matchesFilter(0x800 | 0x1000 | 0x1));
  }
  it.setPosition(tree::Position{5, 0});
  ASSERT_TRUE(it.isDirectory());
  EXPECT_TRUE(it.matchesFilter(0xFFFF));
  std::string text;
  EXPECT_EQ(it.statusText(text, true), 0);
  EXPECT_EQ(text, "Valid");
}

} // namespace
