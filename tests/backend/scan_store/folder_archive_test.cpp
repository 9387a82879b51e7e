/*
 * Checks packing a folder into a chunked container and unpacking it again, with most weight on
 * what unpacking must refuse. Some containers come from the writer, called in the order far_new,
 * far_write_header, the far_add calls, far_close, far_free. Others are put together byte by byte
 * with the raw helpers, so that names, lengths and chunk order can be wrong on purpose. A
 * container is a 24-byte header followed by chunks: a file is a name chunk and then a data chunk,
 * and an "eof " chunk ends the stream. Source, destination and container lie side by side in a
 * temporary folder.
 */
#include "backend/scan_store/folder_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/dynarray.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "common/virtual_file.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// ---- A container written byte by byte, to say exactly what a reader gets ----

struct RawChunk {
  // With two arguments the length field matches the payload; a third makes it claim something
  // else, such as 1000 for the three bytes "abc". A plain literal ends at its first NUL, so
  // payloads that contain one are passed as sized strings.
  RawChunk(std::string t, std::string p, std::optional<uint64_t> d = std::nullopt)
      : tag(std::move(t)), payload(std::move(p)), declared(d) {}
  std::string tag;      // four characters
  std::string payload;  // bytes as stored (names with their NUL)
  std::optional<uint64_t> declared;  // the length field; none = the payload's size
};

std::string be64(uint64_t v) {
  std::string out(8, '\0');
  // Fills from the last byte backwards, so the highest byte comes first: 260 (0x104) ends in 01
  // 04.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// 8 bytes of magic, the version, 7 zero bytes and the 8-byte tag make 24 bytes. The explicit
// length keeps the NUL at the end of the tag.
std::string rawHeader(char version = 1) {
  std::string h = "FileArch";
  h.push_back(version);
  h.append(7, '\0');
  h.append(std::string("TL3scan\0", 8));
  return h;
}

// The chunk header takes 4 + 4 + 16 + 8 = 32 bytes, and the payload follows without padding.
std::string rawChunk(const RawChunk& c) {
  std::string out("Blk\0", 4);
  out += c.tag;
  out.append(16, '\0');
  out += be64(c.declared ? *c.declared : c.payload.size());
  out += c.payload;
  return out;
}

std::string name(const std::string& text) { return text + std::string(1, '\0'); }

// Without the closing chunk nothing follows the last payload, so a length that is too large runs
// off the end of the file instead of taking in the bytes of "eof ".
std::string rawContainer(const std::vector<RawChunk>& chunks, bool withEof = true) {
  std::string out = rawHeader();
  for (const RawChunk& c : chunks) out += rawChunk(c);
  if (withEof) out += rawChunk({"eof ", ""});
  return out;
}

// Every regular file below root, relative path -> contents.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  // An extraction may stop before it creates the destination. That counts as no files, where the
  // iterator would throw.
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so links are ruled out first. entriesBelow, in contrast,
    // lists links and folders too.
    if (!e.is_symlink() && e.is_regular_file())
      files[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return files;
}

std::set<std::string> entriesBelow(const fs::path& root) {
  std::set<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& e : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(e.path(), root).string());
  return entries;
}

std::string pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  // 31 is odd, so 256 bytes in a row hold each value once, and a lost or slightly shifted byte
  // shows in a comparison.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Records the callback's calls and answers with fixed flags per member path suffix.
struct CallbackLog {
  std::vector<std::string> calls;  // "<kind>:<path below destination>:<size>"
  std::map<std::string, uint32_t> answers;
  std::string destination;
};

uint32_t recordingCallback(void* context, char* path, size_t size, int kind, int64_t fileSize) {
  auto* log = static_cast<CallbackLog*>(context);
  EXPECT_EQ(size, kFarPathSize);
  const std::string full = path;
  // Cuts off the destination and one slash, so destination must be set, without a trailing slash,
  // before the extraction starts.
  const std::string below = full.substr(log->destination.size() + 1);
  log->calls.push_back(std::to_string(kind) + ":" + below + ":" + std::to_string(fileSize));
  auto it = log->answers.find(below);
  // Members without a listed answer get 0, which lets the extraction go on as usual.
  return it == log->answers.end() ? 0 : it->second;
}

class FolderArchiveTest : public testing::Test {
 protected:
  fs::path src() const { return dir_ / "src"; }
  fs::path out() const { return dir_ / "out"; }
  std::string container() const { return (dir_ / "c.far").string(); }

  // src/ with nested folders and files of sizes around the copy piece.
  std::map<std::string, std::string> makeTree() {
    // 32,768 bytes fill one copy piece exactly, 32,769 leave a single byte for a second one, and
    // 100,000 take three full pieces (98,304) plus 1,696 bytes.
    std::map<std::string, std::string> files = {
        {"empty", ""},
        {"one", "x"},
        {"a/piece", pattern(32768, 1)},
        {"a/piece_plus_one", pattern(32769, 2)},
        {"a/b/c/large", pattern(100000, 3)},
    };
    for (const auto& [rel, bytes] : files) {
      fs::create_directories((src() / rel).parent_path());
      writeFile(src() / rel, bytes);
    }
    // Holds no file, so only a folder chunk of its own can bring it back.
    fs::create_directories(src() / "a/empty_folder");
    return files;
  }

  // Writes the whole src/ folder into the container with the given kind.
  void writeTree(int kind) {
    // A failed ASSERT in here leaves only this helper; the calling test still runs on to its own
    // checks.
    FolderArchive* far = far_new(container().c_str(), src().c_str());
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(far_write_header(far, kind, "TL3scan"), 0);
    ASSERT_EQ(far_add_path(far, src().c_str(), 1), 0);
    ASSERT_EQ(far_close(far), 0);
    far_free(&far);
    EXPECT_EQ(far, nullptr);
  }

  int extract(far_extract_callback cb = nullptr, void* context = nullptr) {
    return far_extract(container().c_str(), out().c_str(), cb, context);
  }

  TempDir dir_;
};

// ---- Writing and reading back ----

TEST_F(FolderArchiveTest, TreeRoundTripsThroughBothKinds) {
  const auto files = makeTree();
  for (int kind : {FILE_KIND_FD, FILE_KIND_GZIP}) {
    SCOPED_TRACE(kind);
    // An extraction refuses files that already exist, so the second round needs the destination
    // gone.
    fs::remove_all(out());
    writeTree(kind);
    const std::string stored = readFile(container());
    if (kind == FILE_KIND_GZIP) {
      ASSERT_GE(stored.size(), 2u);
      // 0x1F 0x8B is the gzip signature, so the container's own header is compressed as well and
      // cannot be compared in place.
      EXPECT_EQ(static_cast<uint8_t>(stored[0]), 0x1F);
      EXPECT_EQ(static_cast<uint8_t>(stored[1]), 0x8B);
    } else {
      EXPECT_EQ(stored.substr(0, 8), "FileArch");
      EXPECT_EQ(stored[8], 1);
      EXPECT_EQ(stored[9], 0);
      EXPECT_EQ(stored.substr(16, 8), std::string("TL3scan\0", 8));
    }

    // No kind is passed: far_open has to find out from the file whether it is compressed.
    FileRecord* opened = far_open(container().c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->kind, kind);
    file_free(&opened);

    ASSERT_EQ(extract(), 0);
    EXPECT_EQ(filesBelow(out()), files);
    // Comparing all entries adds the folders, among them the empty one that filesBelow cannot
    // show.
    EXPECT_EQ(entriesBelow(out()), entriesBelow(src()));
  }
}

TEST_F(FolderArchiveTest, WriterLaysOutChunksAsStored) {
  fs::create_directories(dir_ / "base");
  writeFile(dir_ / "base/f", "abc");
  // The base ends in a slash here, and the stored name must still be a plain "f".
  FolderArchive* far = far_new(container().c_str(), (dir_ / "base/").c_str());
  ASSERT_NE(far, nullptr);
  // Longer than the 8-byte tag field: seven characters and a NUL are kept, which gives "averylo".
  ASSERT_EQ(far_write_header(far, FILE_KIND_FD, "averylongtag"), 0);
  ASSERT_EQ(far_add_file(far, (dir_ / "base/f").c_str()), 0);
  DynArray* array = dynarray_alloc();
  // Set before appending, since the 2 passed there counts elements of this size. The member
  // becomes 2 * 4 = 8 bytes in memory order, so 0x04030201 is stored as 01 02 03 04 on a
  // little-endian machine.
  array->elem_size = 4;
  const uint32_t words[2] = {0x04030201, 0x08070605};
  dynarray_append(array, words, 2);
  ASSERT_EQ(far_add_buffer(far, "mem", array), 0);
  dynarray_free(array);
  ASSERT_EQ(far_close(far), 0);
  far_free(&far);

  std::string expected = "FileArch";
  expected += std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("averyl\0\0", 8);
  expected.replace(16, 8, std::string("averylo\0", 8));
  expected += rawChunk({"fnam", name("f")}) + rawChunk({"fdat", "abc"});
  expected += rawChunk({"fnam", name("mem")}) + rawChunk({"fdat", "\x01\x02\x03\x04\x05\x06\x07\x08"});
  expected += rawChunk({"eof ", ""});
  EXPECT_EQ(readFile(container()), expected);
}

TEST_F(FolderArchiveTest, RelativePathsOfMembers) {
  FolderArchive* far = far_new(container().c_str(), "/w/base");
  ASSERT_NE(far, nullptr);
  // The result depends on the base folder and the path alone, so no header is needed first.
  // /w/basement/x is the delicate case: it begins with the text of the base, but the next
  // character is not a slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/w/base/Scan.01/context", "Scan.01/context"},
      {"/w/base", ""},
      {"/w/basement/x", "w/basement/x"},  // not below the base: without the leading '/'
      {"/w/base/", ""},
      {"///elsewhere/y", "elsewhere/y"},
      {"already/relative", "already/relative"},
  };
  for (const auto& [path, rel] : cases)
    EXPECT_EQ(std::string(far_relative_path(far, path.c_str())), rel) << path;
  far_free(&far);
}

TEST_F(FolderArchiveTest, CountOnlyModeSumsFilesAndWritesNoFileChunks) {
  const auto files = makeTree();
  int64_t sum = 0;
  for (const auto& [rel, bytes] : files) sum += static_cast<int64_t>(bytes.size());

  FolderArchive* far = far_new(container().c_str(), src().c_str());
  ASSERT_NE(far, nullptr);
  // Set before anything is added: file sizes are then summed in total while their chunks are left
  // out.
  far->count_only = true;
  ASSERT_EQ(far_write_header(far, FILE_KIND_FD, "t"), 0);
  ASSERT_EQ(far_add_path(far, src().c_str(), 1), 0);
  DynArray* list = dynarray_alloc();
  dynarray_append(list, "xyz", 3);
  ASSERT_EQ(far_add_buffer(far, "List", list), 0);
  dynarray_free(list);
  ASSERT_EQ(far_close(far), 0);
  // 0 + 1 + 32,768 + 32,769 + 100,000 = 165,538. The 3 bytes of "List" are written to the
  // container but are not part of this total.
  EXPECT_EQ(far->total, sum);
  far_free(&far);

  ASSERT_EQ(extract(), 0);
  // Folders and the in-memory member are written; no file from the tree is.
  EXPECT_EQ(filesBelow(out()), (std::map<std::string, std::string>{{"List", "xyz"}}));
  EXPECT_TRUE(fs::is_directory(out() / "a/b/c"));
}

TEST_F(FolderArchiveTest, CopyAdvancesProgressByEveryByte) {
  writeFile(dir_ / "f", pattern(70000, 9));
  FolderArchive* far = far_new(container().c_str(), dir_.path().c_str());
  ASSERT_NE(far, nullptr);
  ASSERT_EQ(far_write_header(far, FILE_KIND_GZIP, "t"), 0);
  // The range is as long as the source file, so the position counts bytes read from the source and
  // not the compressed bytes written. It has to be queried while this range is still pushed.
  progress_push(0, 70000);
  ASSERT_EQ(far_add_file(far, (dir_ / "f").c_str()), 0);
  int64_t pos = -1;
  progress_get_pos(&pos, nullptr);
  progress_pop();
  EXPECT_EQ(pos, 70000);
  EXPECT_EQ(far_close(far), 0);
  far_free(&far);
}

TEST_F(FolderArchiveTest, AddingSomethingElseThanFilesAndFoldersFails) {
  writeFile(dir_ / "target", "t");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  FolderArchive* far = far_new(container().c_str(), dir_.path().c_str());
  ASSERT_NE(far, nullptr);
  ASSERT_EQ(far_write_header(far, FILE_KIND_FD, "t"), 0);
  // Refused although the target is a regular file: what counts is the entry itself, not what it
  // points to.
  EXPECT_EQ(far_add_path(far, (dir_ / "link").c_str(), 0), -1);
  EXPECT_EQ(far_add_path(far, (dir_ / "missing").c_str(), 0), -1);
  EXPECT_EQ(far_add_dir(far, (dir_ / "target").c_str()), -1);
  far_free(&far);
}

TEST_F(FolderArchiveTest, FolderWalkLeavesSymbolicLinksOut) {
  fs::create_directories(src() / "sub");
  writeFile(src() / "sub/real", "r");
  writeFile(dir_ / "outside", "secret");
  fs::create_symlink(dir_ / "outside", src() / "sub/file_link");
  fs::create_directory_symlink(dir_.path(), src() / "sub/dir_link");  // would loop
  // Links met during the walk are passed over without an error, as writeTree expects 0, whereas a
  // link handed directly to far_add_path gives -1.
  writeTree(FILE_KIND_FD);
  ASSERT_EQ(extract(), 0);
  EXPECT_EQ(entriesBelow(out()), (std::set<std::string>{"sub", "sub/real"}));
}

// A source whose reads end early (the file shrank after its size was taken) or fail.
int g_source_limit = 0;
// Hands out bytes up to g_source_limit, then 0 as at the end of a file; a negative limit fails
// every read. The position must be advanced here, because the next call works out from it what is
// left.
int limitedRead(FileRecord* record, void* buffer, int32_t length) {
  if (g_source_limit < 0) return -1;
  const int64_t left = g_source_limit - record->position;
  const int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(left, length)));
  std::memset(buffer, 'z', static_cast<size_t>(n));
  record->position += n;
  return n;
}

TEST_F(FolderArchiveTest, ASourceThatEndsEarlyOrFailsFailsTheMember) {
  // Static, so that the table outlives the virtual file that is given its address.
  static const VirtualFileOps ops = [] {
    VirtualFileOps o;
    o.read = limitedRead;
    return o;
  }();
  const fs::path f = dir_ / "source";
  writeFile(f, pattern(50000, 4));  // stat sees 50,000 bytes
  vfile_register(f.c_str(), std::make_shared<VirtualFile>(&ops));
  // 40,000 ends 10,000 bytes short of the size that stat reports, 0 delivers no data at all, and
  // -1 fails on the first read.
  for (int limit : {40000, 0, -1}) {
    SCOPED_TRACE(limit);
    g_source_limit = limit;
    FolderArchive* far = far_new(container().c_str(), dir_.path().c_str());
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(far_write_header(far, FILE_KIND_FD, "t"), 0);
    EXPECT_EQ(far_add_file(far, f.c_str()), -1);
    far_free(&far);
  }
  // The registration goes by path, so it is removed before the test ends.
  vfile_unregister(f.c_str());
}

// ---- Reading hostile containers ----

struct BadContainer {
  const char* what;
  std::string bytes;
};

TEST_F(FolderArchiveTest, DamagedOrEscapingContainersFailWithoutWritingOutside) {
  // The cases cover names that leave or bend the path, names whose NUL is missing, early or alone,
  // chunks that are unknown or lack their name, and lengths or streams that do not fit. 260
  // letters plus the NUL make 261 bytes, one over the limit. "Blx" plus 29 zero bytes fills all 32
  // bytes of a chunk header, so that case is not refused merely for being short.
  std::vector<BadContainer> cases = {
      {"absolute name", rawContainer({{"fnam", name("/tmp/evil")}, {"fdat", "x"}})},
      {"parent component", rawContainer({{"fnam", name("../evil")}, {"fdat", "x"}})},
      {"parent inside", rawContainer({{"fnam", name("a/../../evil")}, {"fdat", "x"}})},
      {"parent folder", rawContainer({{"dnam", name("a/../../evilfolder")}})},
      {"dot component", rawContainer({{"fnam", name("./a")}, {"fdat", "x"}})},
      {"empty component", rawContainer({{"fnam", name("a//b")}, {"fdat", "x"}})},
      {"trailing slash", rawContainer({{"dnam", name("a/")}})},
      {"empty name", rawContainer({{"fnam", name("")}, {"fdat", "x"}})},
      {"name without NUL", rawContainer({{"fnam", "abc"}, {"fdat", "x"}})},
      {"embedded NUL", rawContainer({{"fnam", std::string("ab\0c\0", 5)}, {"fdat", "x"}})},
      {"zero-length name", rawContainer({{"fnam", ""}, {"fdat", "x"}})},
      {"name of 261 bytes", rawContainer({{"fnam", name(std::string(260, 'n'))}, {"fdat", "x"}})},
      {"data without name", rawContainer({{"fdat", "x"}})},
      {"unknown tag", rawContainer({{"junk", "x"}})},
      {"bad chunk magic", rawHeader() + "Blx" + std::string(29, '\0')},
      {"length with top bit", rawContainer({{"fnam", name("f")}, {"fdat", "", 0x8000000000000000ull}})},
      {"data longer than stream", rawContainer({{"fnam", name("f")}, {"fdat", "abc", 1000}}, false)},
      {"name longer than stream", rawHeader() + rawChunk({"fnam", "ab", 200})},
      {"no eof chunk", rawContainer({{"fnam", name("f")}, {"fdat", "abc"}}, false)},
      {"truncated header", rawHeader().substr(0, 20)},
      {"wrong version", rawHeader(2) + rawChunk({"eof ", ""})},
      {"empty file", ""},
  };
  // The destination lies one level down, so that "../" would land in a watched folder.
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  const fs::path destination = watched / "dest";
  for (const BadContainer& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(container(), c.bytes);
    fs::remove_all(destination);
    fs::create_directories(destination);
    EXPECT_EQ(far_extract(container().c_str(), destination.c_str(), nullptr, nullptr), -1);
    std::set<std::string> outside = entriesBelow(watched);
    for (auto it = outside.begin(); it != outside.end();) {
      // Drops "dest" and what lies below it, so that only entries beside the destination remain.
      // erase already returns the next element, hence no extra step after it.
      it = it->rfind("dest", 0) == 0 ? outside.erase(it) : std::next(it);
    }
    // The streamed part runs only when the check fails, so begin() is not dereferenced on an empty
    // set.
    EXPECT_TRUE(outside.empty()) << *outside.begin();
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST_F(FolderArchiveTest, NameLengthLimitIsInclusive) {
  // 260 bytes with its NUL; components stay below the file system's name limit.
  const std::string longest = std::string(200, 'a') + "/" + std::string(58, 'b');
  ASSERT_EQ(longest.size() + 1, kFarMaxNameSize);
  writeFile(container(), rawContainer({{"fnam", name(longest)}, {"fdat", "ok"}}));
  ASSERT_EQ(extract(), 0);
  EXPECT_EQ(readFile(out() / longest), "ok");
  writeFile(container(), rawContainer({{"fnam", name(longest + "c")}, {"fdat", "no"}}));
  EXPECT_EQ(extract(), -1);
  EXPECT_FALSE(fs::exists(out() / (longest + "c")));
}

TEST_F(FolderArchiveTest, JoinedOutputPathMustStayBelowItsBuffer) {
  // Each name is legal; joined to a long destination the path passes 1,023 bytes.
  const fs::path deep = dir_ / std::string(200, 'd') / std::string(200, 'e') / std::string(200, 'f') /
                        std::string(200, 'g');
  // The four folders take 4 * 201 = 804 characters with their slashes, and a slash plus this
  // member adds 252. That is 1,056 before the temporary folder's own path is counted.
  const std::string member = std::string(200, 'm') + "/" + std::string(50, 'n');
  writeFile(container(), rawContainer({{"fnam", name(member)}, {"fdat", "x"}}));
  EXPECT_EQ(far_extract(container().c_str(), deep.c_str(), nullptr, nullptr), -1);
  EXPECT_FALSE(fs::exists(deep / member));
}

TEST_F(FolderArchiveTest, SymbolicLinksInsideTheDestinationAreNotFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "victim", "original");
  fs::create_directories(out());
  fs::create_directory_symlink(outside, out() / "dirlink");
  fs::create_symlink(outside / "victim", out() / "filelink");

  const std::vector<BadContainer> cases = {
      {"file below a folder link", rawContainer({{"fnam", name("dirlink/new")}, {"fdat", "x"}})},
      {"folder below a folder link", rawContainer({{"dnam", name("dirlink/newfolder")}})},
      {"file onto a file link", rawContainer({{"fnam", name("filelink")}, {"fdat", "overwritten"}})},
  };
  for (const BadContainer& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(container(), c.bytes);
    // A link in the way is an error, not a silent skip. Nothing in the destination is cleared
    // between the cases, because the links must still be there for the next one.
    EXPECT_EQ(extract(), -1);
    EXPECT_EQ(entriesBelow(outside), (std::set<std::string>{"victim"}));
    EXPECT_EQ(readFile(outside / "victim"), "original");
  }
}

// Files are only created: an existing file (here a hard link to one outside) is not written
// through, and an existing FIFO is not opened (it would wait for a reader forever). Should
// the extraction block on the FIFO, a reader is attached so that the test ends and fails.
TEST_F(FolderArchiveTest, ExistingEntriesAreNeverWrittenThrough) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "victim", "original");
  fs::create_directories(out());
  fs::create_hard_link(outside / "victim", out() / "hardlink");
  ASSERT_EQ(mkfifo((out() / "fifo").c_str(), 0600), 0);
  for (const char* member : {"hardlink", "fifo"}) {
    SCOPED_TRACE(member);
    writeFile(container(), rawContainer({{"fnam", name(member)}, {"fdat", "overwritten"}}));
    // Runs on a second thread, so that this one can notice when opening the FIFO blocks.
    auto result = std::async(std::launch::async, [&] { return extract(); });
    if (result.wait_for(std::chrono::seconds(60) * testing_support::timeScale()) != std::future_status::ready) {
      ADD_FAILURE() << "the extraction waits on the FIFO";
      // With O_NONBLOCK this open returns even when there is no writer, and it releases an open
      // for writing that is waiting. The reader is closed only after the extraction has ended.
      const int reader = ::open((out() / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      result.wait();
      if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(result.get(), -1);
    // The hard link shares its data with "victim", so a write through it would show up here.
    EXPECT_EQ(readFile(outside / "victim"), "original");
  }
}

TEST_F(FolderArchiveTest, ACallbackCannotRedirectOutsideTheDestination) {
  writeFile(container(), rawContainer({{"fnam", name("f")}, {"fdat", "x"}}));
  auto redirect = [](void*, char* path, size_t size, int, int64_t) -> uint32_t {
    // The callback gets the joined path in a buffer that it may change. Here out/f becomes
    // out/../escaped, which would land beside the destination, so checking only the name stored in
    // the container would not be enough.
    std::string p = path;
    p = p.substr(0, p.rfind('/')) + "/../escaped";
    std::snprintf(path, size, "%s", p.c_str());
    return 0;
  };
  EXPECT_EQ(extract(redirect), -1);
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

// ---- Callback flags ----

TEST_F(FolderArchiveTest, CallbackSeesEveryMemberAndItsFlagsApply) {
  writeFile(container(), rawContainer({
                             {"dnam", name("kept")},
                             {"dnam", name("skipped_folder")},
                             {"fnam", name("kept/f")},
                             {"fdat", "12345"},
                             {"fnam", name("skipped_file")},
                             {"fdat", "abc"},
                             {"fnam", name("last")},
                             {"fdat", ""},
                         }));
  CallbackLog log;
  log.destination = out().string();
  log.answers = {{"skipped_folder", FAR_SKIP_FOLDER}, {"skipped_file", FAR_SKIP_DATA | FAR_SKIP_FOLDER}};
  ASSERT_EQ(extract(recordingCallback, &log), 0);
  // Kind 1 is a folder and 3 a file. A file is reported once, with the length of its data chunk.
  // Skipped members are reported too, and the walk goes on after them.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"1:kept:0", "1:skipped_folder:0", "3:kept/f:5",
                                                 "3:skipped_file:3", "3:last:0"}));
  // "last" has an empty data chunk and must still be created.
  EXPECT_EQ(entriesBelow(out()), (std::set<std::string>{"kept", "kept/f", "last"}));
  EXPECT_EQ(readFile(out() / "kept/f"), "12345");
}

TEST_F(FolderArchiveTest, AbortAndStopReturnTheFlags) {
  const std::string bytes = rawContainer({
      {"fnam", name("first")}, {"fdat", "1"}, {"dnam", name("second")}, {"fnam", name("third")},
      {"fdat", "3"}});
  struct Case {
    std::string member;
    uint32_t flags;
    std::set<std::string> left;
  };
  // FAR_ABORT ends the walk before the member is created, FAR_STOP_AFTER once it is there. For
  // "second" the folder is therefore missing in one case and present in the other.
  const std::vector<Case> cases = {
      {"first", FAR_ABORT, {}},
      {"first", FAR_STOP_AFTER, {"first"}},
      {"second", FAR_ABORT, {"first"}},
      {"second", FAR_STOP_AFTER, {"first", "second"}},
      {"third", FAR_STOP_AFTER | FAR_SKIP_DATA, {"first", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " " + std::to_string(c.flags));
    // A "first" left over from an earlier case would be refused as an existing file.
    fs::remove_all(out());
    writeFile(container(), bytes);
    CallbackLog log;
    log.destination = out().string();
    log.answers = {{c.member, c.flags}};
    const int rc = extract(recordingCallback, &log);
    if (c.flags & FAR_SKIP_DATA) {
      // Skipping wins: the data is passed over and the walk reaches "eof ".
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, static_cast<int>(c.flags));
    }
    EXPECT_EQ(entriesBelow(out()), c.left);
  }
}

TEST_F(FolderArchiveTest, CallbackMayRenameBelowTheDestination) {
  writeFile(container(), rawContainer({{"fnam", name("Scan.07/context")}, {"fdat", "ctx"}}));
  auto rename = [](void*, char* path, size_t, int, int64_t) -> uint32_t {
    char* digits = std::strstr(path, "Scan.07");
    // Overwrites the two digits in place, so the path keeps its length and its NUL.
    if (digits) std::memcpy(digits + 5, "03", 2);
    return 0;
  };
  ASSERT_EQ(extract(rename), 0);
  // The container has no folder chunk, so the parent folder is made from the file's path as the
  // callback left it. That is why Scan.07 must not appear at all.
  EXPECT_EQ(readFile(out() / "Scan.03/context"), "ctx");
  EXPECT_FALSE(fs::exists(out() / "Scan.07"));
}

// ---- One member into memory ----

TEST_F(FolderArchiveTest, ReadMemberFindsNameAtTopOrInsideAFolder) {
  struct Case {
    const char* what;
    std::vector<RawChunk> chunks;
    std::string expected;
  };
  // A match needs the whole last component in the same case: "List" is the tail of the wanted name
  // and still does not count. With two matches the first in the stream wins.
  const std::vector<Case> cases = {
      {"at the top", {{"fnam", name("ScanInfoList")}, {"fdat", "top"}}, "top"},
      {"inside a folder",
       {{"dnam", name("Scan.01")}, {"fnam", name("Scan.01/ScanInfoList")}, {"fdat", "inner"}},
       "inner"},
      {"first of two",
       {{"fnam", name("ScanInfoList")}, {"fdat", "one"}, {"fnam", name("x/ScanInfoList")}, {"fdat", "two"}},
       "one"},
      {"after other data",
       {{"fnam", name("other")}, {"fdat", pattern(40000, 5)}, {"fnam", name("ScanInfoList")}, {"fdat", "late"}},
       "late"},
      {"shorter name never matches", {{"fnam", name("List")}, {"fdat", "no"}}, ""},
      {"case differs", {{"fnam", name("scaninfolist")}, {"fdat", "no"}}, ""},
      {"missing", {{"fnam", name("context")}, {"fdat", "no"}}, ""},
      {"truncated data", {{"fnam", name("ScanInfoList")}, {"fdat", "abc", 10}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The truncated case promises 10 bytes and stores 3. A closing chunk would add 32 more and so
    // supply the missing 7, so this container must end right after its data.
    writeFile(container(), rawContainer(c.chunks, std::string(c.what) != "truncated data"));
    // Given null, the function returns a new array that the caller frees. A member that is missing
    // or cut short gives an empty array, not null.
    DynArray* array = far_read_member(container().c_str(), "ScanInfoList", nullptr);
    ASSERT_NE(array, nullptr);
    // data can be null when nothing was read, and a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(std::string(static_cast<const char*>(array->data) ? static_cast<const char*>(array->data) : "",
                          static_cast<size_t>(array->count)),
              c.expected);
    dynarray_free(array);
  }
}

TEST_F(FolderArchiveTest, ReadMemberRefusesOversizedMembersBeforeAllocating) {
  // Cut to 32 bits, 0x100000000 would become 0 and 0x7FFFFFFFFFFFFFFF would become -1, and both
  // would slip under the limit. The comparison therefore has to use the full 64-bit length.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {kFarMaxMemberSize + 1, "one byte over"},
      {0x7FFFFFFFFFFFFFFFull, "largest valid length"},
      {0x100000000ull, "beyond 32 bits"},
  };
  for (const auto& [length, what] : cases) {
    SCOPED_TRACE(what);
    writeFile(container(),
              rawContainer({{"fnam", name("ScanInfoList")}, {"fdat", "abc", length}},
                           false));
    DynArray* array = dynarray_new(0, 0);
    ASSERT_EQ(far_read_member(container().c_str(), "ScanInfoList", array), array);
    EXPECT_EQ(array->count, 0);
    // The array started with capacity 0, so an unchanged capacity shows that the refusal came
    // before any memory was reserved.
    EXPECT_EQ(array->capacity, 0);
    dynarray_free(array);
  }
}

TEST_F(FolderArchiveTest, ReadMemberOfExactlyTheLimitSucceeds) {
  const std::string big = pattern(static_cast<size_t>(kFarMaxMemberSize), 7);
  writeFile(container(), rawContainer({{"fnam", name("ScanInfoList")}, {"fdat", big}}));
  DynArray* array = far_read_member(container().c_str(), "ScanInfoList", nullptr);
  ASSERT_NE(array, nullptr);
  // Asserted before the comparison, since memcmp reads big.size() bytes from the array.
  ASSERT_EQ(array->count, static_cast<int32_t>(kFarMaxMemberSize));
  EXPECT_EQ(std::memcmp(array->data, big.data(), big.size()), 0);
  dynarray_free(array);
}

TEST_F(FolderArchiveTest, ReadMemberEmptiesAGivenArray) {
  DynArray* array = dynarray_alloc();
  // Old content must not pass for the member's data, so the given array comes back emptied when
  // nothing matches and also when the container cannot be opened.
  dynarray_append(array, "stale", 5);
  writeFile(container(), rawContainer({{"fnam", name("other")}, {"fdat", "x"}}));
  EXPECT_EQ(far_read_member(container().c_str(), "ScanInfoList", array), array);
  EXPECT_EQ(array->count, 0);
  EXPECT_EQ(far_read_member((dir_ / "missing").c_str(), "ScanInfoList", array), array);
  EXPECT_EQ(array->count, 0);
  dynarray_free(array);
}

TEST_F(FolderArchiveTest, ChunkHeaderCodes) {
  // Only the 32-byte chunk header is read here, so lengths need no payload behind them:
  // 0x7FFFFFFFFFFFFFFF passes, and the same field with its top bit set fails. The fourth magic
  // byte must be NUL, tags are case-sensitive, and 31 bytes are one too few.
  const std::vector<std::tuple<std::string, int, uint64_t, bool>> cases = {
      {rawChunk({"eof ", ""}), FAR_CHUNK_EOF, 0, true},
      {rawChunk({"dnam", "", 3}), FAR_CHUNK_DNAM, 3, true},
      {rawChunk({"fnam", "", 260}), FAR_CHUNK_FNAM, 260, true},
      {rawChunk({"fdat", "", 0x7FFFFFFFFFFFFFFF}), FAR_CHUNK_FDAT, 0x7FFFFFFFFFFFFFFFull, true},
      {rawChunk({"fdat", "", 0x8000000000000000ull}), 0, 0, false},
      {rawChunk({"EOF ", ""}), 0, 0, false},
      {std::string("Blk\x01", 4) + rawChunk({"eof ", ""}).substr(4), 0, 0, false},
      {rawChunk({"eof ", ""}).substr(0, 31), 0, 0, false},
  };
  for (const auto& [bytes, type, length, ok] : cases) {
    writeFile(container(), bytes);
    FileRecord* f = file_open(container().c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(f, nullptr);
    int gotType = -1;
    // No valid case has length 1, so a call that leaves this variable untouched fails the
    // comparison.
    uint64_t gotLength = 1;
    EXPECT_EQ(far_read_chunk_header(f, &gotType, &gotLength), ok ? 0 : -1);
    if (ok) {
      EXPECT_EQ(gotType, type);
      EXPECT_EQ(gotLength, length);
    }
    file_free(&f);
  }
}

} // namespace
