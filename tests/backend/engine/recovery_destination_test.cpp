// Recovery through the engine into destinations that are hostile or cannot hold what is asked
// of them, on images the tests build: files with holes of a tebibyte written as holes into a
// destination of a few mebibytes, a file larger than the free space refused before it is
// written (FAT and HFS), links planted at the recovery's own folder levels never followed, the source image
// never replaced by a recovered file, a read-only destination refused saying why, and the
// streams of NTFS files and folders kept in files beside them on a destination without
// extended attributes, never over a file of the same name nor under it. Onto the destinations
// people plug in (ext4, exfat-fuse, ntfs-3g, lowntfs-3g with ignore_case): a damaged file kept
// at its full size, a user's file where a folder goes left as it is, the source image under
// another spelling never replaced, and user files named like the recovery's chosen names
// untouched. A destination that is full before a file or fills up in the middle of one names
// the reason for every file and reads no more of the source; a file whose name holds a link or
// a folder takes a free "-NN" name in every mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/status.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

constexpr uint64_t kTiB = uint64_t{1} << 40;

// A tmpfs of the given size mounted on a folder of the test for the test's life: a
// destination with little room, or (remounted) a read-only one. reason() says why it could not
// be mounted; only what was mounted here is unmounted.
class ScopedTmpfs {
public:
  ScopedTmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::geteuid() != 0) {
      reason_ = "needs root to mount a tmpfs";
      return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  const std::string& reason() const { return reason_; }
  bool makeReadOnly() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

private:
  fs::path at_;
  std::string reason_;
  bool mounted_ = false;
};

std::string randomBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A FAT image holding each (name, bytes) pair in its root; "" when mkfs.fat or mcopy is
// missing or fails.
fs::path makeFatImage(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy")) return {};
  const fs::path image = dir / "fat.img";
  if (testing_support::runCommand("mkfs.fat -C -n SOURCE " + image.string() + " 8192 >/dev/null 2>&1") != 0)
    return {};
  for (const auto& [name, bytes] : files) {
    const fs::path local = dir / ("in-" + name);
    testing_support::writeFile(local, bytes);
    if (testing_support::runCommand("mcopy -i " + image.string() + " " + local.string() + " ::" + name) != 0) return {};
    fs::remove(local);
  }
  return image;
}

struct Scanned {
  std::shared_ptr<TL::Scan> scan;
  std::string root;    // the file system's folder: the first level the recovery makes
  std::string volume;  // the volume's folder below it
  std::vector<std::string> files;  // names listed in the volume's top folder
  // Set by scanAndFindFolder: the file system's folder node, and the keyrefs that mark the
  // folder it looked for.
  std::shared_ptr<TL::Node> rootNode;
  std::vector<Keyref> folder;
};

// Adds the image (as a disk image when asked, as the application does for VMDK and the like),
// quick-scans it and marks everything it lists.
void scanAndMarkAll(EngineHandle& h, const fs::path& image, Scanned* out, bool diskImage = false) {
  std::shared_ptr<TL::Disk> disk;
  if (!diskImage)
    disk = h.addFile(image);
  else if (h.engine->AddDiskImage(norvale::u8string(image.string().c_str())))
    disk = h.reloadAndFind(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto roots = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(roots.size(), 1u);
  auto volumes = h.engine->NodeChildren(*roots[0]);
  ASSERT_FALSE(volumes.empty());
  out->scan = scans[0];
  out->root = roots[0]->name();
  out->volume = volumes[0]->name();
  for (const auto& child : h.engine->NodeChildren(*volumes[0])) out->files.push_back(child->name());
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
}

// The existing-file choices a test runs through, each named as the folder its run recovers
// into.
struct ExistingChoice {
  const char* name;
  int behaviour;
};
constexpr ExistingChoice kEveryChoice[] = {{"overwrite", kRecoverExistingOverwrite},
                                           {"skip", kRecoverExistingSkip},
                                           {"rename", kRecoverExistingRename}};
constexpr ExistingChoice kOverwriteOrSkip[] = {{"overwrite", kRecoverExistingOverwrite},
                                               {"skip", kRecoverExistingSkip}};

int recover(EngineHandle& h, const Scanned& s, const fs::path& destination, int behaviour = 0) {
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string().c_str());
  settings.merge = true;
  settings.existing_file_behaviour = behaviour;
  return h.run([&] { h.engine->beginRecoverMarked(s.scan->keyref().value(), settings); }, "RecoverEnd");
}

// Marks everything the scan lists again, as scanAndMarkAll did, for one more recovery.
void markAllAgain(EngineHandle& h, const Scanned& s) {
  const auto roots = h.engine->ScanChildren(*s.scan);
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
}

// What the recovery puts beside its files only while it writes them (the folders' probes) is
// gone again from everything below folder.
void expectNoProbesBelow(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    EXPECT_NE(entry.path().filename().string().rfind(".tessaril-", 0), 0u) << entry.path();
}

// The listed name that matches name whatever its case; name itself when none does.
std::string listedName(const Scanned& s, const std::string& name) {
  for (const std::string& listed : s.files)
    if (strcasecmp(listed.c_str(), name.c_str()) == 0) return listed;
  return name;
}

// The first regular file named name below folder; links are not followed.
fs::path findFile(const fs::path& folder, const std::string& name) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    if (it->is_regular_file() && !it->is_symlink() && it->path().filename() == name) return it->path();
  return {};
}

std::string readRange(const fs::path& path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string engineLog(EngineHandle& h) { return testing_support::readFile(h.workspace() / "ScanEngineLog.txt"); }

// Whether the engine's log holds text: its lines reach the file through a queue of their own,
// so a line logged just before a command ended may still be on its way.
bool logShows(EngineHandle& h, const std::string& text) {
  for (int waited = 0; waited < 10000; waited += 20) {
    if (engineLog(h).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---- Holes ----

// A file of an image that claims far more bytes than it stores: its size and the SHA-256 of
// the bytes it stores at the start and at the end.
struct SparseImage {
  fs::path image;
  std::string file;
  uint64_t size = 0;
  std::string headSha;
  size_t headLength = 0;
  std::string tailSha;
  size_t tailLength = 0;
};

// NTFS made by mkntfs; the file copied in with ntfscp and grown to 1 TiB by ntfstruncate, which
// leaves the growth as one sparse run.
std::string buildNtfs(const fs::path& dir, SparseImage* out) {
  for (const char* program : {"mkntfs", "ntfscp", "ntfstruncate"})
    if (!testing_support::haveProgram(program)) return std::string(program) + " is not installed";
  out->image = dir / "ntfs.img";
  out->file = "big.bin";
  out->size = kTiB;
  const std::string head = randomBytes(5000, 7);
  testing_support::writeFile(dir / "head.bin", head);
  const std::string image = out->image.string();
  if (testing_support::runCommand("truncate -s 16M " + image) != 0 ||
      testing_support::runCommand("mkntfs -F -Q -q " + image + " >/dev/null 2>&1") != 0 ||
      testing_support::runCommand("ntfscp -q " + image + " " + (dir / "head.bin").string() + " big.bin") != 0 ||
      testing_support::runCommand("ntfstruncate -q " + image + " 64 0x80 \"\" " + std::to_string(kTiB) +
                                  " >/dev/null 2>&1") != 0)
    return "could not build the NTFS image";
  out->headSha = testing_support::sha256(head);
  out->headLength = head.size();
  out->tailSha = testing_support::sha256(std::string(4096, '\0'));
  out->tailLength = 4096;
  return std::string();
}

// APFS written by the test's own writer, with "hole.bin": a block, a 1 TiB hole, a block.
std::string buildApfs(const fs::path& dir, SparseImage* out) {
  if (!testing_support::haveProgram("python3")) return "python3 is not installed";
  const fs::path writer = testing_support::sourceDir() / "tests/support/tools/mkapfs_tree.py";
  out->image = dir / "apfs.img";
  const fs::path manifest = dir / "apfs.json";
  if (testing_support::runCommand("python3 " + writer.string() + " --no-snapshot --hole-file " + std::to_string(kTiB) +
                                  " " + out->image.string() + " " + manifest.string()) != 0)
    return "the APFS writer failed";
  QFile file(QString::fromStdString(manifest.string()));
  if (!file.open(QIODevice::ReadOnly)) return "no manifest";
  for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).object()["entries"].toArray()) {
    const QJsonObject e = v.toObject();
    if (e["path"].toString() != "/hole.bin") continue;
    out->file = "hole.bin";
    out->size = static_cast<uint64_t>(e["size"].toVariant().toLongLong());
    out->headSha = e["head_sha256"].toString().toStdString();
    out->headLength = 4096;
    out->tailSha = e["tail_sha256"].toString().toStdString();
    out->tailLength = 4096;
  }
  return out->file.empty() ? "the manifest lists no hole.bin" : std::string();
}

TEST(RecoveryDestination, FilesWithHolesOfATebibyteAreRecoveredAsHolesIntoAFewMebibytes) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path&, SparseImage*)> build;
  } cases[] = {{"NTFS sparse run", buildNtfs}, {"APFS hole", buildApfs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SparseImage sparse;
    const std::string skip = c.build(dir.path(), &sparse);
    if (skip.find("not installed") != std::string::npos) GTEST_SKIP() << skip;
    ASSERT_TRUE(skip.empty()) << skip;
    ScopedTmpfs destination(dir / "dest", "16m");
    if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
    const std::string before = testing_support::sha256OfFile(sparse.image);

    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, sparse.image, &s));
    // Before, the copy wrote a tebibyte of zeros until the disk was full.
    EXPECT_EQ(recover(h, s, dir / "dest" / "out"), 0) << engineLog(h);
    const fs::path recovered = findFile(dir / "dest" / "out", sparse.file);
    ASSERT_FALSE(recovered.empty());
    struct stat st {};
    ASSERT_EQ(::stat(recovered.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), sparse.size);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20) << "the hole was written out";
    EXPECT_EQ(testing_support::sha256(readRange(recovered, 0, sparse.headLength)), sparse.headSha);
    EXPECT_EQ(testing_support::sha256(readRange(recovered, sparse.size - sparse.tailLength, sparse.tailLength)),
              sparse.tailSha);
    EXPECT_EQ(testing_support::sha256OfFile(sparse.image), before);
  }
}

// The same files on a classic HFS volume made by hformat and hcopy; "" when hfsutils are
// missing or fail.
fs::path makeHfsImage(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  if (!testing_support::haveProgram("hformat") || !testing_support::haveProgram("hcopy")) return {};
  const fs::path image = dir / "hfs.img";
  testing_support::writeFile(image, "");
  fs::resize_file(image, 8 << 20);
  // hfsutils keep the mounted volume in a file of the home folder.
  const std::string env = "HOME='" + dir.string() + "' ";
  if (testing_support::runCommand(env + "hformat -l SOURCE '" + image.string() + "' >/dev/null 2>&1") != 0 ||
      testing_support::runCommand(env + "hmount '" + image.string() + "' >/dev/null 2>&1") != 0)
    return {};
  bool copied = true;
  for (const auto& [name, bytes] : files) {
    const fs::path local = dir / ("in-" + name);
    testing_support::writeFile(local, bytes);
    copied = copied && testing_support::runCommand(env + "hcopy -r '" + local.string() + "' ':" + name + "'") == 0;
    fs::remove(local);
  }
  testing_support::runCommand(env + "humount >/dev/null 2>&1");
  return copied ? image : fs::path();
}

// Scans the image, marks every file and recovers them into a destination that cannot hold
// them all: the recovery reports its failure.
void recoverAllIntoTooSmall(EngineHandle& h, const fs::path& image, const fs::path& destination, Scanned* s) {
  ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, s));
  EXPECT_NE(recover(h, *s, destination), 0);
}

// What a recovery that ran out of space leaves: no incomplete copy anywhere below the
// destination, the reason in the log, and the source as it was.
void expectStoppedForSpace(EngineHandle& h, const fs::path& destination, const fs::path& image,
                           const std::string& before) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(destination, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    EXPECT_EQ(it->path().filename().string().find("incomplete"), std::string::npos) << it->path();
  EXPECT_TRUE(logShows(h, "Not enough free space"));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// On FAT and on HFS alike: the file that does not fit is refused before it is created (no
// part of it, not even an incomplete copy, is left), the one that fits is recovered whole.
TEST(RecoveryDestination, AFileLargerThanTheFreeSpaceIsRefusedBeforeAnythingOfItIsWritten) {
  const std::string big = randomBytes(3 << 20, 1), small = "kept whole\n";
  const struct {
    const char* name;
    fs::path (*make)(const fs::path&, const std::vector<std::pair<std::string, std::string>>&);
  } kinds[] = {{"FAT", makeFatImage}, {"HFS", makeHfsImage}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path image = kind.make(dir.path(), {{"BIG.BIN", big}, {"SMALL.TXT", small}});
    ASSERT_FALSE(image.empty()) << "the tools that make the volume failed";
    ScopedTmpfs destination(dir / "dest", "1m");
    if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
    const std::string before = testing_support::sha256OfFile(image);

    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(recoverAllIntoTooSmall(h, image, dir / "dest" / "out", &s));
    EXPECT_TRUE(findFile(dir / "dest", listedName(s, "BIG.BIN")).empty()) << "a part of the file was left";
    const fs::path kept = findFile(dir / "dest", listedName(s, "SMALL.TXT"));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(testing_support::readFile(kept), small);
    expectStoppedForSpace(h, dir / "dest", image, before);
  }
}

TEST(RecoveryDestination, FilesThatFitOneByOneButNotTogetherStopBeforeTheOneThatNoLongerFits) {
  // Each file alone fits the destination, the three together do not: the free space is
  // counted down as files are written, so the last is refused before it is started rather
  // than cut short by a full disk.
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ONE.BIN", randomBytes(400 << 10, 11)}, {"TWO.BIN", randomBytes(400 << 10, 12)},
      {"THREE.BIN", randomBytes(400 << 10, 13)}};
  const fs::path image = makeFatImage(dir.path(), files);
  ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
  ScopedTmpfs destination(dir / "dest", "1m");
  if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(recoverAllIntoTooSmall(h, image, dir / "dest" / "out", &s));
  int whole = 0;
  for (const auto& [name, bytes] : files) {
    const fs::path found = findFile(dir / "dest", listedName(s, name));
    if (found.empty()) continue;
    EXPECT_EQ(testing_support::readFile(found), bytes) << name;
    ++whole;
  }
  EXPECT_EQ(whole, 2);
  expectStoppedForSpace(h, dir / "dest", image, before);
}

// ---- Links ----

TEST(RecoveryDestination, LinksAtTheRecoverysOwnFolderLevelsAreNeverFollowed) {
  // Each case plants a link after the scan (the names come from it); "elsewhere" must stay
  // empty. The folder the person chose may itself be a link: that one is followed.
  enum Plant { FileSystemFolderIsLink, RecoveryFolderIsLink, ChosenFolderIsLink };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {
      {"the file system's folder is a link", FileSystemFolderIsLink},
      {"the merged recovery folder is a link", RecoveryFolderIsLink},
      {"the chosen folder is a link", ChosenFolderIsLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = randomBytes(1481, 3);
    const fs::path image = makeFatImage(dir.path(), {{"DATA.BIN", data}});
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));

    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::path chosen = dir / "chosen";
    fs::create_directories(chosen);
    switch (c.plant) {
      case FileSystemFolderIsLink:
        fs::create_directories(chosen / "out");
        fs::create_directory_symlink(elsewhere, testing_support::recoveredPath(chosen / "out", "/" + s.root));
        break;
      case RecoveryFolderIsLink:
        fs::create_directory_symlink(elsewhere, chosen / "out");
        break;
      case ChosenFolderIsLink:
        fs::create_directory_symlink(elsewhere, dir / "chosen-link");
        chosen = dir / "chosen-link";
        break;
    }
    const int status = recover(h, s, chosen / "out");
    if (c.plant == ChosenFolderIsLink) {
      EXPECT_EQ(status, 0) << engineLog(h);
      const fs::path recovered = findFile(elsewhere / "out", listedName(s, "DATA.BIN"));
      ASSERT_FALSE(recovered.empty());
      EXPECT_EQ(testing_support::readFile(recovered), data);
    } else {
      EXPECT_EQ(status, status::kFolderFailed);
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
      EXPECT_TRUE(logShows(h, "it is a symbolic link"));
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// ---- The source ----

TEST(RecoveryDestination, TheSourceImageIsNeverReplacedByARecoveredFile) {
  // The image lies in the destination where its own file "SRC.IMG" is recovered to; both
  // behaviours that replace a file (a skip replaces one of another size) must leave it.
  for (const auto& c : kOverwriteOrSkip) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = randomBytes(1481, 5), other = "recovered beside it\n";
    const fs::path built = makeFatImage(dir.path(), {{"SRC.IMG", data}, {"OTHER.TXT", other}});
    ASSERT_FALSE(built.empty()) << "mkfs.fat or mcopy failed";
    const std::string before = testing_support::sha256OfFile(built);
    // A first scan names the folders the recovery will make; the image is then put where
    // its own file goes and scanned from there.
    fs::path image;
    {
      EngineHandle first;
      Scanned names;
      ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(first, built, &names));
      const fs::path volume = testing_support::recoveredPath(dir / "out", "/" + names.root + "/" + names.volume);
      image = testing_support::recoveredPath(volume, "/" + listedName(names, "SRC.IMG"));
    }
    fs::create_directories(image.parent_path());
    fs::rename(built, image);
    struct stat was {};
    ASSERT_EQ(::stat(image.c_str(), &was), 0);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));

    EXPECT_NE(recover(h, s, dir / "out", c.behaviour), 0);
    struct stat now {};
    ASSERT_EQ(::stat(image.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    EXPECT_TRUE(logShows(h, "it is the source being recovered"));
    const fs::path beside = findFile(dir / "out", listedName(s, "OTHER.TXT"));
    ASSERT_FALSE(beside.empty()) << engineLog(h);
    EXPECT_EQ(testing_support::readFile(beside), other);
  }
}

// A split VMDK reads extent files beside its descriptor: recovering a file named like one of
// them into that folder must leave the extent as it was.
TEST(RecoveryDestination, TheExtentFilesOfAVmdkSourceAreNeverReplacedByARecoveredFile) {
  TempDir dir;
  const std::string data = randomBytes(1481, 6), other = "recovered beside it\n";
  const fs::path fat = makeFatImage(dir.path(), {{"src-s001.vmdk", data}, {"OTHER.TXT", other}});
  ASSERT_FALSE(fat.empty()) << "mkfs.fat or mcopy failed";
  const fs::path built = dir / "src.vmdk";
  if (testing_support::runCommand("qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse " + fat.string() +
                                  " " + built.string() + " >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "qemu-img is not installed";
  ASSERT_TRUE(fs::exists(dir / "src-s001.vmdk"));
  // A first scan names the folders; the descriptor and its extent then move to where the
  // extent's namesake is recovered, and are scanned from there.
  fs::path extent;
  {
    EngineHandle first;
    Scanned names;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(first, built, &names, true));
    const fs::path volume = testing_support::recoveredPath(dir / "out", "/" + names.root + "/" + names.volume);
    extent = testing_support::recoveredPath(volume, "/" + listedName(names, "src-s001.vmdk"));
  }
  ASSERT_EQ(extent.filename(), "src-s001.vmdk");
  fs::create_directories(extent.parent_path());
  fs::rename(dir / "src-s001.vmdk", extent);
  const fs::path descriptor = extent.parent_path() / "src.vmdk";
  fs::rename(built, descriptor);
  const std::string before = testing_support::sha256OfFile(extent);
  struct stat was {};
  ASSERT_EQ(::stat(extent.c_str(), &was), 0);
  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, descriptor, &s, true));

  EXPECT_NE(recover(h, s, dir / "out", kRecoverExistingOverwrite), 0);
  struct stat now {};
  ASSERT_EQ(::stat(extent.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(testing_support::sha256OfFile(extent), before);
  EXPECT_TRUE(logShows(h, "it is the source being recovered"));
  const fs::path beside = findFile(dir / "out", listedName(s, "OTHER.TXT"));
  ASSERT_FALSE(beside.empty()) << engineLog(h);
  EXPECT_EQ(testing_support::readFile(beside), other);
}

// ---- Streams on a destination without attributes ----

// An NTFS volume made by mkntfs in an image file of the test and served by ntfs-3g (or its
// sibling lowntfs-3g, which alone takes ignore_case) on a folder of the test with the given
// options, in the foreground: once unmount() returns, the program has ended and everything it
// writes is in the image. reason() says why there is none.
class Ntfs3gVolume {
public:
  Ntfs3gVolume(const fs::path& image, const fs::path& at, const std::string& options,
               const std::string& driver = "ntfs-3g")
      : at_(at) {
    if (::geteuid() != 0) {
      reason_ = "needs root to mount through FUSE";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse";
      return;
    }
    std::string program;
    if (!testing_support::haveProgram("mkntfs") ||
        testing_support::runCommand("command -v " + driver, &program) != 0) {
      reason_ = "mkntfs or " + driver + " is not installed";
      return;
    }
    while (!program.empty() && (program.back() == '\n' || program.back() == ' ')) program.pop_back();
    if (testing_support::runCommand("truncate -s 16M '" + image.string() + "' && mkntfs -F -Q -q '" + image.string() +
                                    "' >/dev/null 2>&1") != 0) {
      reason_ = "mkntfs failed";
      return;
    }
    fs::create_directories(at);
    std::vector<std::string> args = {program, "-o", "no_detach," + options, image.string(), at.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its messages, which it writes to the terminal in the foreground, stay out of the test's.
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0 || !testing_support::waitUntil([this] { return served(); }, 10000)) {
      reason_ = driver + " did not serve the volume";
      unmount();
    }
  }
  ~Ntfs3gVolume() { unmount(); }
  Ntfs3gVolume(const Ntfs3gVolume&) = delete;
  Ntfs3gVolume& operator=(const Ntfs3gVolume&) = delete;

  const std::string& reason() const { return reason_; }
  // Unmounts and waits for the program: true when it ended by itself.
  bool unmount() {
    if (pid_ <= 0) return false;
    if (served()) testing_support::runCommand("umount '" + at_.string() + "' 2>/dev/null");
    int status = 0;
    bool ended = testing_support::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!ended) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  bool served() const {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    return ::statfs(at_.c_str(), &st) == 0 && st.f_type == kFuseMagic;
  }
  fs::path at_;
  pid_t pid_ = -1;
  std::string reason_;
};

// The path of keyrefs (the node, its folders, the end entry) that marks the first node named
// name below from (depth first); empty when there is none.
std::vector<Keyref> markPath(EngineHandle& h, const std::shared_ptr<TL::Node>& from,
                             const std::vector<Keyref>& above, const std::string& name, int depth = 4) {
  if (depth == 0) return {};
  for (const auto& child : h.engine->NodeChildren(*from)) {
    std::vector<Keyref> path = {Keyref::fromValue(child->keyref())};
    path.insert(path.end(), above.begin(), above.end());
    if (child->name() == name) return path;
    if (!child->isFolder()) continue;
    std::vector<Keyref> below = markPath(h, child, path, name, depth - 1);
    if (!below.empty()) return below;
  }
  return {};
}

// The first scan's root (the file system's folder) in *root, and the path of keyrefs that
// marks its first node named name (markPath); empty when there is none.
std::vector<Keyref> pathInScan(EngineHandle& h, const std::string& name, std::shared_ptr<TL::Node>* root) {
  const auto scans = h.engine->CopyScans();
  if (scans.empty()) return {};
  const auto roots = h.engine->ScanChildren(*scans[0]);
  if (roots.empty()) return {};
  *root = roots[0];
  return markPath(h, *root, {Keyref::fromValue((*root)->keyref()), Keyref{-1, 0xff}}, name);
}

// scanAndMarkAll, then the scan's first folder named name, which recoverFolder recovers alone.
void scanAndFindFolder(EngineHandle& h, const fs::path& image, const std::string& name, Scanned* out) {
  ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, out));
  out->folder = pathInScan(h, name, &out->rootNode);
  ASSERT_FALSE(out->folder.empty()) << "the folder \"" << name << "\" is not listed";
}

// Marks the folder scanAndFindFolder found and nothing else, and recovers it into out: the
// recovery ends well and names no file it failed.
void recoverFolder(EngineHandle& h, const Scanned& s, const fs::path& out, int behaviour) {
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(s.rootNode->keyref()), Keyref{-1, 0xff}}, 0), 0);
  ASSERT_EQ(h.engine->SelectNode(s.folder, 1), 0);
  EXPECT_EQ(recover(h, s, out, behaviour), 0) << engineLog(h);
  EXPECT_EQ(h.callbacks.recoverInfo.failed.count, 0u) << engineLog(h);
}

// Recovers the folder scanAndFindFolder found `runs` times under each of choices, into
// destination/<the choice's name> (recoverFolder); check looks at each run's output: the
// choice, the run (from 1) and the output folder. A fatal failure in check ends it all.
void recoverFolderRuns(EngineHandle& h, const Scanned& s, std::span<const ExistingChoice> choices,
                       const fs::path& destination, int runs,
                       const std::function<void(const ExistingChoice& c, int run, const fs::path& out)>& check) {
  for (const ExistingChoice& c : choices) {
    SCOPED_TRACE(c.name);
    const fs::path out = destination / c.name;
    for (int run = 1; run <= runs; ++run) {
      SCOPED_TRACE(run);
      ASSERT_NO_FATAL_FAILURE(recoverFolder(h, s, out, c.behaviour));
      ASSERT_NO_FATAL_FAILURE(check(c, run, out));
    }
  }
}

// A file "doc.txt" with a stream "s", a real file "doc.txt:s" beside it (the stream file's own
// name under either name rule) and a folder "dir" with a stream "t", recovered from an NTFS
// volume made by ntfs-3g onto an NTFS volume served with streams_interface=none, which refuses
// every extended attribute: the streams go into files beside their file and folder, the real
// file keeps its name, and nothing replaces anything else, whether existing files are
// overwritten, skipped or renamed, in a first recovery into the folder and in a second.
TEST(RecoveryDestination, StreamsKeptBesideTheirFilesNeverReplaceAFileOfTheirName) {
  TempDir dir;
  const fs::path source = dir / "source.img";
  const std::string body = "the file's own bytes\n", stream = "the bytes of its stream s\n",
                    real = "a real file named as the stream's file would be\n",
                    folderStream = "the bytes of the folder's stream t\n", inner = "inside the folder\n";
  {
    Ntfs3gVolume volume(source, dir / "source", "streams_interface=xattr");
    if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
    const fs::path at = dir / "source" / "case";
    fs::create_directories(at / "dir");
    testing_support::writeFile(at / "doc.txt", body);
    ASSERT_EQ(::setxattr((at / "doc.txt").c_str(), "user.s", stream.data(), stream.size(), 0), 0);
    testing_support::writeFile(at / "doc.txt:s", real);
    ASSERT_EQ(::setxattr((at / "dir").c_str(), "user.t", folderStream.data(), folderStream.size(), 0), 0);
    testing_support::writeFile(at / "dir" / "inner.txt", inner);
    ASSERT_TRUE(volume.unmount());
  }
  const std::string before = testing_support::sha256OfFile(source);
  Ntfs3gVolume destination(dir / "destination.img", dir / "dest", "streams_interface=none");
  ASSERT_EQ(destination.reason(), "");
  testing_support::writeFile(dir / "dest" / "probe", "");
  ASSERT_NE(::setxattr((dir / "dest" / "probe").c_str(), "user.probe", "x", 1, 0), 0) << "attributes are kept";

  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, source, "case", &s));
  const std::map<std::string, std::string> expected = {{"doc.txt", body},
                                                       {"doc.txt#3As", real},
                                                       {"doc.txt#3As-01", stream},
                                                       {"dir#3At", folderStream}};
  const auto check = [&](const ExistingChoice& c, int run, const fs::path& out) {
    const fs::path found = findFile(out, "doc.txt");
    ASSERT_FALSE(found.empty()) << engineLog(h);
    const fs::path at = found.parent_path();
    for (const auto& [name, bytes] : expected) EXPECT_EQ(testing_support::readFile(at / name), bytes) << name;
    EXPECT_EQ(testing_support::readFile(at / "dir" / "inner.txt"), inner);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(at))
      if (entry.is_regular_file()) files[entry.path().filename().string()] = testing_support::readFile(entry.path());
    // Under new names a second recovery adds a second copy of each beside the first.
    EXPECT_EQ(files.size(), c.behaviour == kRecoverExistingRename ? expected.size() * run : expected.size());
  };
  ASSERT_NO_FATAL_FAILURE(recoverFolderRuns(h, s, kEveryChoice, dir / "dest", 2, check));
  EXPECT_TRUE(destination.unmount());
  EXPECT_EQ(testing_support::sha256OfFile(source), before);
}

// On an HFS volume (made by hformat and hcopy, every file with a Finder type) files named as
// the AppleDouble companions of their neighbours ("._a.txt" beside "a.txt", met before it, and
// "._-x" beside "-x", met after it) are recovered under their own names onto a destination
// without extended attributes, whether existing files are overwritten or renamed; the files
// whose companions gave way are listed as recovered without their Finder information.
TEST(RecoveryDestination, AppleDoubleCompanionsGiveWayToFilesOfTheirNames) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "the file a.txt\n"}, {"._a.txt", "a file named as a.txt's companion\n"},
      {"-x", "the file -x\n"}, {"._-x", "a file named as -x's companion\n"}};
  const fs::path image = makeHfsImage(dir.path(), files);
  if (image.empty()) GTEST_SKIP() << "hformat or hcopy is missing or failed";
  const std::string before = testing_support::sha256OfFile(image);
  Ntfs3gVolume destination(dir / "destination.img", dir / "dest", "streams_interface=none");
  if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();

  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
  for (const int behaviour : {kRecoverExistingOverwrite, kRecoverExistingRename}) {
    SCOPED_TRACE(behaviour);
    const fs::path out = dir / "dest" / std::to_string(behaviour);
    ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
    EXPECT_NE(recover(h, s, out, behaviour), 0);
    const fs::path found = findFile(out, "a.txt");
    ASSERT_FALSE(found.empty()) << engineLog(h);
    for (const auto& [name, bytes] : files) EXPECT_EQ(testing_support::readFile(found.parent_path() / name), bytes) << name;
    std::vector<std::pair<std::string, std::string>> failed;
    for (const RecoverFailure& f : h.callbacks.recoverInfo.failed.listed)
      failed.push_back({fs::path(f.path).filename().string(), f.left_out});
    EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"-x", "Finder information"},
                                                                          {"a.txt", "Finder information"}}));
  }
  EXPECT_TRUE(destination.unmount());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// ---- Destinations that fold case ----

// An NTFS volume (made by ntfs-3g with its POSIX names) whose folder "case" holds
// "Case.txt", "case.txt", "CASE.TXT" and "other.txt", each with bytes of its own, and
// "doc.txt" with a stream "s" beside "DOC.TXT:S", a file named as that stream's file is in
// another case ("doc.txt#3As" and "DOC.TXT#3AS" under the Windows name rules).
const std::map<std::string, std::string> kCaseVariants = {{"Case.txt", "the bytes of Case.txt\n"},
                                                          {"case.txt", "the bytes of case.txt\n"},
                                                          {"CASE.TXT", "THE BYTES OF CASE.TXT\n"},
                                                          {"other.txt", "the bytes of other.txt\n"},
                                                          {"doc.txt", "the bytes of doc.txt\n"},
                                                          {"DOC.TXT:S", "the bytes of DOC.TXT:S\n"}};
const std::string kCaseStream = "the bytes of doc.txt's stream s\n";

// The reason there is no such volume, or "".
std::string makeCaseVariantsVolume(const fs::path& dir, const fs::path& image) {
  Ntfs3gVolume volume(image, dir / "source", "streams_interface=xattr");
  if (!volume.reason().empty()) return volume.reason();
  const fs::path at = dir / "source" / "case";
  fs::create_directories(at);
  for (const auto& [name, bytes] : kCaseVariants) testing_support::writeFile(at / name, bytes);
  if (::setxattr((at / "doc.txt").c_str(), "user.s", kCaseStream.data(), kCaseStream.size(), 0) != 0)
    return "ntfs-3g keeps no stream";
  std::error_code error;
  size_t listed = 0;
  for (auto it = fs::directory_iterator(at, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++listed;
  if (listed != kCaseVariants.size()) return "ntfs-3g keeps no names that differ in case alone";
  return volume.unmount() ? "" : "ntfs-3g did not end cleanly";
}

// Recovers that volume's folder "case" into destination twice under each existing-file
// choice: every file of the source (and the stream's file, on a destination without
// attributes: streamFiles) is in the output with its own bytes, whatever the choice, and
// nothing of the recovery's own replaces or stands for another of its outputs. A second
// recovery into the same folder finds the first one's files there before it: it renames past
// them, or overwrites or skips each under its own name.
void expectEveryCaseVariantRecovered(const fs::path& image, const fs::path& destination, bool streamFiles) {
  const std::string before = testing_support::sha256OfFile(image);
  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, image, "case", &s));
  const auto check = [&](const ExistingChoice& c, int run, const fs::path& out) {
    const fs::path found = findFile(out, "other.txt");
    ASSERT_FALSE(found.empty()) << engineLog(h);
    std::map<std::string, int> copies;  // bytes -> files holding them
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(found.parent_path())) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      ++files;
      ++copies[testing_support::readFile(entry.path())];
    }
    const int each = c.behaviour == kRecoverExistingRename ? run : 1;
    EXPECT_EQ(files, (kCaseVariants.size() + (streamFiles ? 1 : 0)) * static_cast<size_t>(each));
    for (const auto& [name, bytes] : kCaseVariants) EXPECT_EQ(copies[bytes], each) << name;
    if (streamFiles) EXPECT_EQ(copies[kCaseStream], each) << "the stream file";
  };
  ASSERT_NO_FATAL_FAILURE(recoverFolderRuns(h, s, kEveryChoice, destination, 2, check));
  // The folders' probes are gone again.
  expectNoProbesBelow(destination);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// NTFS served with ignore_case takes "Case.txt", "case.txt" and "CASE.TXT" as one name, as
// FAT, exFAT and SMB shares do; served without attributes, it gets the stream's file too.
TEST(RecoveryDestination, OntoAFolderThatFoldsCaseNoFileReplacesAnotherOfTheRecovery) {
  TempDir dir;
  const fs::path source = dir / "source.img";
  const std::string reason = makeCaseVariantsVolume(dir.path(), source);
  if (!reason.empty()) GTEST_SKIP() << reason;
  Ntfs3gVolume destination(dir / "destination.img", dir / "dest", "ignore_case,streams_interface=none",
                           "lowntfs-3g");
  if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
  testing_support::writeFile(dir / "dest" / "Probe", "");
  ASSERT_TRUE(fs::exists(dir / "dest" / "PROBE")) << "ignore_case does not fold case";
  ASSERT_NE(::setxattr((dir / "dest" / "Probe").c_str(), "user.probe", "x", 1, 0), 0) << "attributes are kept";
  fs::remove(dir / "dest" / "Probe");
  expectEveryCaseVariantRecovered(source, dir / "dest", true);
  EXPECT_TRUE(destination.unmount());
}

// An ext4 folder with casefold (chattr +F) folds case per folder, and its subfolders with it.
TEST(RecoveryDestination, OntoAnExt4CasefoldFolderNoFileReplacesAnotherOfTheRecovery) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "chattr"}); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  const fs::path source = dir / "source.img";
  const std::string reason = makeCaseVariantsVolume(dir.path(), source);
  if (!reason.empty()) GTEST_SKIP() << reason;
  testing_support::LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 32ull << 20, false));
  if (testing_support::runCommand("mkfs.ext4 -q -F -O casefold " + loop.path() + " >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkfs.ext4 makes no file system with casefold";
  if (!loop.mount(loop.path(), (dir / "dest").string(), "ext4"))
    GTEST_SKIP() << "this kernel mounts no ext4 with casefold";
  const fs::path folded = dir / "dest" / "folded";
  fs::create_directories(folded);
  if (testing_support::runCommand("chattr +F '" + folded.string() + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "this kernel folds no ext4 folder's case";
  // ext4 keeps the stream as an attribute of the file.
  expectEveryCaseVariantRecovered(source, folded, false);
}

// An NTFS volume (made by ntfs-3g) whose folder "merged" holds folders that differ in case
// alone, at two levels, each with files of the same names and bytes of their own, and Unicode
// case pairs among folders and files: a destination that folds case merges each set of
// folders into one.
const std::map<std::string, std::string> kMergedFolders = {
    {"Docs/readme.txt", "the readme of Docs\n"},
    {"docs/readme.txt", "the readme of docs\n"},
    {"DOCS/readme.txt", "the readme of DOCS\n"},
    {"Docs/only.txt", "only in Docs\n"},
    {"Docs/Sub/deep.txt", "deep in Docs/Sub\n"},
    {"docs/SUB/deep.txt", "deep in docs/SUB\n"},
    {"\xc3\x89t\xc3\xa9/note.txt", "the note of \xc3\x89t\xc3\xa9\n"},           // "Été"
    {"\xc3\xa9t\xc3\xa9/note.txt", "the note of \xc3\xa9t\xc3\xa9\n"},           // "été"
    {"pairs/\xc3\x84rger.txt", "the bytes of \xc3\x84rger.txt\n"},                   // "Ärger.txt"
    {"pairs/\xc3\xa4rger.txt", "the bytes of \xc3\xa4rger.txt\n"}};                  // "ärger.txt"

// The reason there is no such volume, or "".
std::string makeMergedFoldersVolume(const fs::path& dir, const fs::path& image) {
  Ntfs3gVolume volume(image, dir / "source", "streams_interface=xattr");
  if (!volume.reason().empty()) return volume.reason();
  const fs::path at = dir / "source" / "merged";
  for (const auto& [name, bytes] : kMergedFolders) {
    fs::create_directories((at / name).parent_path());
    testing_support::writeFile(at / name, bytes);
  }
  size_t listed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(at)) listed += entry.is_regular_file() ? 1 : 0;
  if (listed != kMergedFolders.size()) return "ntfs-3g keeps no names that differ in case alone";
  return volume.unmount() ? "" : "ntfs-3g did not end cleanly";
}

// exFAT served by exfat-fuse, as most USB sticks and SD cards are read on Linux, folds case
// and gives one folder another inode number under each spelling ("Docs", "docs" and "DOCS"):
// the folders that it merges share their names all the same, so that under every existing-file
// choice, in a first recovery into the folder and in a second, every file of the source is in
// the output with its own bytes and nothing of the recovery replaces or stands for another of
// its outputs (a second run renames past the first run's files, or overwrites or skips each).
TEST(RecoveryDestination, OntoExfatFuseFoldersMergedByCaseKeepEveryFile) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.exfat", "mount.exfat-fuse"}); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  const fs::path source = dir / "source.img";
  const std::string reason = makeMergedFoldersVolume(dir.path(), source);
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string before = testing_support::sha256OfFile(source);
  testing_support::LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64ull << 20, false));
  ASSERT_EQ(testing_support::runCommand("mkfs.exfat '" + loop.path() + "' >/dev/null 2>&1"), 0);
  const fs::path destination = dir / "dest";
  ASSERT_TRUE(loop.mount(loop.path(), destination.string(), "exfat-fuse"));
  fs::create_directories(destination / "Probe");
  ASSERT_TRUE(fs::exists(destination / "PROBE")) << "exfat-fuse does not fold case";
  fs::remove(destination / "Probe");

  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, source, "merged", &s));
  const auto check = [&](const ExistingChoice& c, int run, const fs::path& out) {
    const fs::path only = findFile(out, "only.txt");
    ASSERT_FALSE(only.empty()) << engineLog(h);
    std::map<std::string, int> copies;  // bytes -> files holding them
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(only.parent_path().parent_path())) {
      if (!entry.is_regular_file()) continue;
      ++files;
      ++copies[testing_support::readFile(entry.path())];
    }
    const int each = c.behaviour == kRecoverExistingRename ? run : 1;
    EXPECT_EQ(files, kMergedFolders.size() * static_cast<size_t>(each));
    for (const auto& [name, bytes] : kMergedFolders) EXPECT_EQ(copies[bytes], each) << name;
  };
  ASSERT_NO_FATAL_FAILURE(recoverFolderRuns(h, s, kEveryChoice, destination, 2, check));
  // The folders' probes are gone again.
  expectNoProbesBelow(destination);
  EXPECT_EQ(testing_support::sha256OfFile(source), before);
}

// ---- The destinations people plug in ----

// Where recoveries go on Linux: ext4, an exFAT stick through exfat-fuse, an NTFS drive through
// ntfs-3g, and one through lowntfs-3g with ignore_case. Each is made in an image file of the
// test and mounted on dir/"dest"; reason() says why there is none.
enum class Plugged { Ext4, ExfatFuse, Ntfs3g, LowNtfs3gIgnoreCase };
const struct {
  const char* name;
  Plugged kind;
  bool folds;  // takes a name and its case variants as one
} kPlugged[] = {{"ext4", Plugged::Ext4, false},
                {"exfat-fuse", Plugged::ExfatFuse, true},
                {"ntfs-3g", Plugged::Ntfs3g, false},
                {"lowntfs-3g ignore_case", Plugged::LowNtfs3gIgnoreCase, true}};

class PluggedDestination {
public:
  PluggedDestination(const TempDir& dir, Plugged kind) : at_(dir / "dest") {
    if (kind == Plugged::Ntfs3g || kind == Plugged::LowNtfs3gIgnoreCase) {
      const bool low = kind == Plugged::LowNtfs3gIgnoreCase;
      ntfs_ = std::make_unique<Ntfs3gVolume>(dir / "dest-ntfs.img", at_,
                                             low ? "ignore_case,streams_interface=xattr" : "streams_interface=xattr",
                                             low ? "lowntfs-3g" : "ntfs-3g");
      reason_ = ntfs_->reason();
      return;
    }
    const bool ext4 = kind == Plugged::Ext4;
    reason_ = testing_support::loopUnavailable({ext4 ? "mkfs.ext4" : "mkfs.exfat", ext4 ? "mount" : "mount.exfat-fuse"});
    if (!reason_.empty()) return;
    if (!loop_.attach(dir, 64ull << 20, false)) {
      reason_ = "no loop device could be attached";
      return;
    }
    const std::string format = ext4 ? "mkfs.ext4 -q -F '" : "mkfs.exfat '";
    if (testing_support::runCommand(format + loop_.path() + "' >/dev/null 2>&1") != 0 ||
        !loop_.mount(loop_.path(), at_.string(), ext4 ? "ext4" : "exfat-fuse"))
      reason_ = std::string("could not make or mount ") + (ext4 ? "ext4" : "exFAT");
  }
  PluggedDestination(const PluggedDestination&) = delete;
  PluggedDestination& operator=(const PluggedDestination&) = delete;

  const std::string& reason() const { return reason_; }
  const fs::path& at() const { return at_; }
  // Whether it is still served: a FUSE program that ended leaves a folder that answers
  // "Transport endpoint is not connected".
  bool served() const {
    struct statfs st {};
    return ::statfs(at_.c_str(), &st) == 0;
  }

private:
  fs::path at_;
  std::string reason_;
  testing_support::LoopDevice loop_;
  std::unique_ptr<Ntfs3gVolume> ntfs_;
};

// A FAT image whose folder `folder` holds each (name, bytes) pair; "" when mtools fail.
fs::path makeFatFolderImage(const fs::path& dir, const std::string& folder,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path image = makeFatImage(dir, {});
  if (image.empty() || testing_support::runCommand("mmd -i " + image.string() + " ::" + folder) != 0) return {};
  for (const auto& [name, bytes] : files) {
    const fs::path local = dir / ("in-" + name);
    testing_support::writeFile(local, bytes);
    if (testing_support::runCommand("mcopy -i " + image.string() + " " + local.string() + " ::" + folder + "/" + name) !=
        0)
      return {};
    fs::remove(local);
  }
  return image;
}

// The names of the destinations that could not be made, for a test that ran on none.
std::string skippedText(const std::vector<std::string>& skipped) {
  std::string out;
  for (const std::string& s : skipped) out += (out.empty() ? "" : "; ") + s;
  return out;
}

using PluggedKind = std::remove_extent_t<decltype(kPlugged)>;

// Runs body once on each destination that can be made here, each in a folder of its own;
// the test is skipped, naming why, when none can be.
void onEachPlugged(const std::function<void(const PluggedKind& d, const TempDir& dir,
                                            PluggedDestination& destination)>& body) {
  std::vector<std::string> skipped;
  for (const auto& d : kPlugged) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    PluggedDestination destination(dir, d.kind);
    if (!destination.reason().empty()) {
      skipped.push_back(std::string(d.name) + ": " + destination.reason());
      continue;
    }
    body(d, dir, destination);
    if (::testing::Test::IsSkipped()) return;
  }
  if (skipped.size() == std::size(kPlugged)) GTEST_SKIP() << skippedText(skipped);
}

// How many files and folders lie below folder, at every level.
size_t entriesBelow(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator()));
}

// The bytes of the file in folder whose name is name in any case; "" when there is none.
std::string readAnyCase(const fs::path& folder, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0) return testing_support::readFile(entry.path());
  return {};
}

// After one of several runs into out: folder holds each of files with its bytes (in whatever
// case the destination lists its name), and out holds as many files and folders as the first
// run left there (*afterFirst, which run 1 sets).
void expectRecoveredInto(EngineHandle& h, const fs::path& folder,
                         const std::vector<std::pair<std::string, std::string>>& files, const fs::path& out, int run,
                         size_t* afterFirst) {
  ASSERT_TRUE(fs::is_directory(folder)) << engineLog(h);
  for (const auto& [name, bytes] : files) EXPECT_EQ(readAnyCase(folder, name), bytes) << name;
  const size_t entries = entriesBelow(out);
  if (run == 1) *afterFirst = entries;
  EXPECT_EQ(entries, *afterFirst);
}

// A FAT file served through a FUSE file that fails one sector inside it, recovered onto each
// destination in every existing-file mode, twice into the same folder, where a file of the
// user's has the name its first incomplete copy would take: the copy is kept at the full size
// under an incomplete name, every byte but the bad sector's as the source holds it, and the
// failure list names that sector's range; the user's file stays as it was. Renaming, each run
// keeps a copy of its own; overwriting or skipping, the second run's copy is the first's, and
// the folder holds nothing more than after the first run. Most FUSE file systems refuse the rename that keeps a name from
// being replaced; the copy must be kept all the same.
TEST(RecoveryDestination, ADamagedFileComesBackAtItsFullSizeOnEveryDestination) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  onEachPlugged([](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const std::string data = randomBytes(600000, 11);
    const fs::path image = makeFatImage(dir.path(), {{"saffron-large.dat", data}});
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
    const std::string bytes = testing_support::readFile(image);
    const size_t start = bytes.find(data.substr(0, 4096));
    ASSERT_NE(start, std::string::npos);
    ASSERT_EQ(start % 512, 0u);
    const uint64_t bad = start + 100 * 512;
    const size_t hole = static_cast<size_t>(bad - start);
    const std::string before = testing_support::sha256OfFile(image);
    testing_support::FaultyFuse fuse(dir, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    {
      EngineHandle h;
      Scanned s;
      ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, fuse.file(), &s));
      // A file of the user's lies under the name the first partial copy would take: it is not
      // the recovery's, so no mode replaces it or takes it for the copy.
      const std::string incomplete = incomplete_file_name(listedName(s, "saffron-large.dat"), 0);
      const std::string users = "the user's own file\n";
      for (const auto& c : kEveryChoice) {
        SCOPED_TRACE(c.name);
        const fs::path out = destination.at() / c.name;
        const fs::path volume = testing_support::recoveredPath(out, "/" + s.root + "/" + s.volume);
        fs::create_directories(volume);
        testing_support::writeFile(volume / incomplete, users);
        // Twice into the same folder: each run keeps its copy at the full size, only the bad
        // sector filled, and the first run's copy stays as it was.
        std::vector<fs::path> kept;
        size_t entriesAfterFirst = 0;
        for (int run = 1; run <= 2; ++run) {
          SCOPED_TRACE(run);
          recover(h, s, out, c.behaviour);
          fs::path copy;
          for (const RecoverFailure& f : h.callbacks.recoverInfo.failed.listed) {
            if (fs::path(f.path).filename().string().rfind("saffron-large", 0) != 0) continue;
            EXPECT_TRUE(f.partial);
            EXPECT_EQ(f.unreadable, (std::vector<std::pair<uint64_t, uint64_t>>{{hole, hole + 512}}));
            copy = f.path;
          }
          ASSERT_FALSE(copy.empty()) << engineLog(h);
          ASSERT_EQ(copy.parent_path(), volume);
          EXPECT_NE(copy.filename(), incomplete);
          const size_t entries = entriesBelow(out);
          if (run == 1) {
            entriesAfterFirst = entries;
            kept.push_back(copy);
          } else if (c.behaviour == kRecoverExistingRename) {
            EXPECT_NE(copy, kept.front());
            kept.push_back(copy);
          } else {
            EXPECT_EQ(copy, kept.front());
            EXPECT_EQ(entries, entriesAfterFirst);
          }
          for (const fs::path& each : kept) {
            const std::string written = testing_support::readFile(each);
            ASSERT_EQ(written.size(), data.size()) << each;
            EXPECT_TRUE(written.compare(0, hole, data, 0, hole) == 0) << each;
            EXPECT_TRUE(written.compare(hole + 512, std::string::npos, data, hole + 512, std::string::npos) == 0)
                << each;
          }
          EXPECT_EQ(testing_support::readFile(volume / incomplete), users);
          for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_EQ(entry.path().filename().string().find(".tessaril-"), std::string::npos) << entry.path();
        }
      }
    }
    fuse.stop();
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// A user's file named "Backup" lies where the recovered folder "Backup" goes: under every
// existing-file choice it stays as it was, and the folder with all its files is recovered
// under a free name beside it, past a folder of the user's under "Backup-01". Recovered again
// with overwrite or skip, the files go into the first run's folder, and nothing is added.
TEST(RecoveryDestination, AUsersFileWhereAFolderGoesStaysAndTheFolderTakesAFreeName) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ONE.TXT", "one\n"}, {"TWO.TXT", "two\n"}, {"THREE.BIN", randomBytes(3000, 12)}, {"FOUR.BIN", randomBytes(5000, 13)}};
  const std::string users = "the user's own file named Backup\n";
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path image = makeFatFolderImage(dir.path(), "Backup", files);
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mtools failed";
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
    const std::string folder = listedName(s, "Backup");
    for (const int behaviour : {kRecoverExistingRename, kRecoverExistingOverwrite, kRecoverExistingSkip}) {
      SCOPED_TRACE(behaviour);
      const fs::path out = destination.at() / ("out" + std::to_string(behaviour));
      const fs::path volume = testing_support::recoveredPath(out, "/" + s.root + "/" + s.volume);
      fs::create_directories(volume);
      testing_support::writeFile(volume / folder, users);
      // A folder of the user's under the first free name is no earlier recovery's: it is
      // passed, and what it holds stays.
      fs::create_directories(volume / (folder + "-01"));
      testing_support::writeFile(volume / (folder + "-01") / "notes.txt", users);
      // Overwriting or skipping, a second run finds the first run's folder and adds nothing.
      size_t entriesAfterFirst = 0;
      for (int run = 1; run <= (behaviour == kRecoverExistingRename ? 1 : 2); ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
        EXPECT_EQ(recover(h, s, out, behaviour), 0) << engineLog(h);
        EXPECT_EQ(testing_support::readFile(volume / folder), users);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(volume / folder)));
        EXPECT_EQ(testing_support::readFile(volume / (folder + "-01") / "notes.txt"), users);
        EXPECT_EQ(std::distance(fs::directory_iterator(volume / (folder + "-01")), fs::directory_iterator()), 1);
        ASSERT_NO_FATAL_FAILURE(expectRecoveredInto(h, volume / (folder + "-02"), files, out, run, &entriesAfterFirst));
      }
    }
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// A bind mount of folder at point while it lives; mounted() says whether it could be made.
class BindMount {
public:
  BindMount(const fs::path& folder, const fs::path& point) : point_(point) {
    fs::create_directories(point);
    mounted_ = testing_support::runCommand("mount --bind '" + folder.string() + "' '" + point.string() +
                                           "' >/dev/null 2>&1") == 0;
  }
  ~BindMount() {
    if (mounted_) testing_support::runCommand("umount '" + point_.string() + "' >/dev/null 2>&1");
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }

private:
  fs::path point_;
  bool mounted_ = false;
};

// A user's file lies where the recovery's top folder goes: it stays as it was, and the files
// are recovered into the first free "NAME-01" beside it; a second overwrite or skip run goes
// into that folder again and adds nothing.
TEST(RecoveryDestination, AUsersFileWhereTheTopFolderGoesStaysAndTheFilesGoBesideIt) {
  const std::vector<std::pair<std::string, std::string>> files = {{"ONE.TXT", "one\n"}, {"TWO.BIN", randomBytes(4000, 21)}};
  const std::string users = "the user's own file\n";
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path image = makeFatFolderImage(dir.path(), "DOCS", files);
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mtools failed";
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
    for (const auto& c : kOverwriteOrSkip) {
      SCOPED_TRACE(c.name);
      const fs::path out = destination.at() / c.name;
      const fs::path top = testing_support::recoveredPath(out, "/" + s.root);
      fs::create_directories(out);
      testing_support::writeFile(top, users);
      size_t entriesAfterFirst = 0;
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
        EXPECT_EQ(recover(h, s, out, c.behaviour), 0) << engineLog(h);
        EXPECT_EQ(testing_support::readFile(top), users);
        const fs::path folder = testing_support::recoveredPath(
            fs::path(top.string() + "-01"), "/" + s.volume + "/" + listedName(s, "DOCS"));
        ASSERT_NO_FATAL_FAILURE(expectRecoveredInto(h, folder, files, out, run, &entriesAfterFirst));
      }
    }
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// Gives the file access and modification dates 400 days back (both at once: exfat-fuse
// drops a change of the modification date alone).
bool dateInThePast(const fs::path& file) {
  struct timespec times[2] = {};
  times[0].tv_sec = ::time(nullptr) - 400 * 24 * 3600;
  times[1] = times[0];
  struct stat st {};
  return ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && ::lstat(file.c_str(), &st) == 0 &&
         st.st_mtime == times[1].tv_sec;
}

// A user's file has the top folder's name, and a folder of the user's has its first free
// "NAME-01", laid out as the recovery lays out its files, each level named like the
// recovery's: a file of the recovered name and size with a date of its own, or one more file
// of the user's deep down. That folder is the user's, not an earlier recovery's: the files go
// into "NAME-02", nothing of the user's is replaced, and a second overwrite or skip run goes
// into "NAME-02" again and adds nothing.
TEST(RecoveryDestination, AUsersFolderUnderTheTopFoldersFreeNameIsNotTaken) {
  const std::string other = randomBytes(3000, 31);
  const std::vector<std::pair<std::string, std::string>> files = {{"OTHER.TXT", other}, {"ONE.BIN", randomBytes(700, 32)}};
  // What the user's folder holds beyond the mirrored folders, relative to their lowest level.
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
  } kUsers[] = {{"a file of the recovered name and size", "OTHER.TXT", randomBytes(3000, 33)},
                {"one more file of the user's", "mine.txt", "the user's own notes\n"}};
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path image = makeFatFolderImage(dir.path(), "STREAMS", files);
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mtools failed";
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
    const std::string streams = listedName(s, "STREAMS");
    for (const auto& users : kUsers) {
      for (const auto& c : kOverwriteOrSkip) {
        SCOPED_TRACE(std::string(users.name) + ", " + c.name);
        const fs::path out = destination.at() / (std::string(c.name) + "-" + users.file);
        const fs::path top = testing_support::recoveredPath(out, "/" + s.root);
        fs::create_directories(out);
        testing_support::writeFile(top, "the user's file named like the top folder\n");
        // The user's folder, its levels named as the recovery names its own; a file named
        // as a recovered one is older than any the recovery writes.
        const fs::path mine = testing_support::recoveredPath(fs::path(top.string() + "-01"), "/" + s.volume + "/" + streams);
        fs::create_directories(mine);
        testing_support::writeFile(mine / users.file, users.bytes);
        ASSERT_TRUE(dateInThePast(mine / users.file));
        std::map<fs::path, std::string> usersFiles;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(top.string() + "-01")))
          if (entry.is_regular_file()) usersFiles[entry.path()] = testing_support::sha256OfFile(entry.path());
        size_t entriesAfterFirst = 0;
        for (int run = 1; run <= 2; ++run) {
          SCOPED_TRACE(run);
          ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
          EXPECT_EQ(recover(h, s, out, c.behaviour), 0) << engineLog(h);
          // The user's file and folder stay as they were, nothing added to the folder.
          EXPECT_EQ(testing_support::readFile(top), "the user's file named like the top folder\n");
          std::map<fs::path, std::string> now;
          for (const auto& entry : fs::recursive_directory_iterator(fs::path(top.string() + "-01")))
            if (entry.is_regular_file()) now[entry.path()] = testing_support::sha256OfFile(entry.path());
          EXPECT_EQ(now, usersFiles);
          // The recovery is in a folder of its own.
          const fs::path folder = testing_support::recoveredPath(fs::path(top.string() + "-02"), "/" + s.volume + "/" + streams);
          EXPECT_FALSE(fs::exists(fs::path(top.string() + "-03")));
          ASSERT_NO_FATAL_FAILURE(expectRecoveredInto(h, folder, files, out, run, &entriesAfterFirst));
        }
      }
    }
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// ---- Forks and attributes recovered again ----

// What a recovered Mac file holds beside its data, from its own attributes or, where the
// destination refused them, its AppleDouble companion: the resource fork and the named
// attribute's value ("" for what is in neither).
struct MacExtras {
  std::string fork, attribute, finder;
};
MacExtras macExtras(const fs::path& file, const std::string& attribute) {
  const auto get = [&file](const std::string& name) {
    const ssize_t size = ::lgetxattr(file.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return std::string();
    std::string value(static_cast<size_t>(size), '\0');
    return ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size()) == size ? value : std::string();
  };
  MacExtras out{get("user.com.apple.ResourceFork"), get("user." + attribute), get("user.com.apple.FinderInfo")};
  const fs::path side = file.parent_path() / ("._" + file.filename().string());
  if (!fs::is_regular_file(side)) return out;
  const auto companion = testing_support::parseAppleDouble(testing_support::readFile(side));
  if (!companion) return out;
  if (out.fork.empty() && companion->fork) out.fork = *companion->fork;
  if (out.attribute.empty() && companion->attributes.count(attribute)) out.attribute = companion->attributes.at(attribute);
  if (out.finder.empty()) out.finder = companion->finder;
  return out;
}

// An HFS+ volume whose files have resource forks more than ext4 keeps as an attribute, a
// Finder type and an extended attribute each, two of them in one folder under names that are
// one under the name rules (the second takes a "-01" name), recovered twice into one folder
// under overwrite and under skip: the second run, like the first, reports no loss, and every
// file keeps its fork, its attribute and its Finder type (as attributes, or in its AppleDouble
// companion where the destination refuses them), also one whose fork was taken away between
// the runs when skipping; the second run adds nothing.
TEST(RecoveryDestination, ASecondRunReportsNoLossAndLeavesForksAndAttributesWhole) {
  if (testing_support::fixturesDir().empty()) GTEST_SKIP() << "TESSARIL_FIXTURES is not set";
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path image = dir / "companions.img", key = dir / "companions.key.json";
    ASSERT_EQ(testing_support::runCommand(
                  "python3 '" + (testing_support::sourceDir() / "tests/backend/filesystems/data/make-hfsplus-catalog.py").string() +
                  "' '" + testing_support::fixturesDir().string() + "' companions '" + image.string() + "' '" +
                  key.string() + "'"),
              0);
    // The files by the SHA-256 of their data: their forks' and attributes' digests.
    struct Want {
      std::string fork, attributeName, attribute;
    };
    std::map<std::string, Want> want;
    QFile keyFile(QString::fromStdString(key.string()));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    for (const QJsonValue v : QJsonDocument::fromJson(keyFile.readAll()).object()["volumes"].toArray())
      for (const QJsonValue e : v["entries"].toArray()) {
        if (e["type"].toString() != "file") continue;
        const QJsonObject attrs = e["xattrs"].toObject();
        want[e["sha256"].toString().toStdString()] = {e["resource_fork"]["sha256"].toString().toStdString(),
                                                     attrs.keys().front().toStdString(),
                                                     attrs.begin().value().toString().toStdString()};
      }
    ASSERT_EQ(want.size(), 3u);
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
    for (const auto& c : kOverwriteOrSkip) {
      SCOPED_TRACE(c.name);
      const fs::path out = destination.at() / c.name;
      size_t entriesAfterFirst = 0;
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
        EXPECT_EQ(recover(h, s, out, c.behaviour), 0) << engineLog(h);
        for (const RecoverFailure& f : h.callbacks.recoverInfo.failed.listed)
          ADD_FAILURE() << f.path << (f.left_out.empty() ? "" : " without " + f.left_out);
        std::map<std::string, fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
          if (!entry.is_regular_file() || entry.path().filename().string().rfind("._", 0) == 0) continue;
          const std::string digest = testing_support::sha256OfFile(entry.path());
          if (want.count(digest)) found[digest] = entry.path();
        }
        ASSERT_EQ(found.size(), want.size()) << engineLog(h);
        for (const auto& [digest, file] : found) {
          SCOPED_TRACE(file.string());
          const Want& w = want.at(digest);
          const MacExtras extras = macExtras(file, w.attributeName);
          EXPECT_EQ(testing_support::sha256(extras.fork), w.fork);
          EXPECT_EQ(testing_support::sha256(extras.attribute), w.attribute);
          EXPECT_EQ(extras.finder.substr(0, 8), "TEXTttxt");
        }
        const size_t entries = entriesBelow(out);
        if (run == 1) entriesAfterFirst = entries;
        EXPECT_EQ(entries, entriesAfterFirst);
        // Skipping, a file whose fork went missing after the first run (a copy that lost it,
        // a run ended before the companion) is not kept as it is: the second run writes it
        // again whole.
        if (run == 1 && c.behaviour == kRecoverExistingSkip)
          for (const auto& [digest, file] : found) {
            if (file.filename() != "Report.txt") continue;
            ::removexattr(file.c_str(), "user.com.apple.ResourceFork");
            fs::remove(file.parent_path() / "._Report.txt");
            EXPECT_TRUE(macExtras(file, want.at(digest).attributeName).fork.empty());
          }
      }
    }
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// The scanned image lies in the destination where its own file "SRC.IMG" is recovered to,
// spelled in another case: where the destination takes both spellings as one name (and
// exfat-fuse gives each its own inode number), neither overwrite nor skip may replace it, and
// the destination stays served; so too where the recovery reaches the destination through a
// bind mount of the folder that holds it.
TEST(RecoveryDestination, TheSourceImageUnderAnotherSpellingIsNeverReplaced) {
  std::vector<std::string> skipped;
  for (const auto& d : kPlugged) {
   for (const bool bound : {false, true}) {
    for (const int behaviour : {kRecoverExistingOverwrite, kRecoverExistingSkip}) {
      SCOPED_TRACE(std::string(d.name) + (behaviour == kRecoverExistingOverwrite ? " overwrite" : " skip") +
                   (bound ? " through a bind mount" : ""));
      TempDir dir;
      const std::string data = randomBytes(1481, 14), other = "recovered beside it\n";
      const fs::path built = makeFatImage(dir.path(), {{"SRC.IMG", data}, {"OTHER.TXT", other}});
      ASSERT_FALSE(built.empty()) << "mkfs.fat or mcopy failed";
      const std::string before = testing_support::sha256OfFile(built);
      PluggedDestination destination(dir, d.kind);
      if (!destination.reason().empty()) {
        skipped.push_back(std::string(d.name) + ": " + destination.reason());
        continue;
      }
      // Through a bind mount of a folder of the destination, the image has another path and
      // (on exfat-fuse) another inode number than the recovered file's name reaches.
      const fs::path store = destination.at() / "b";
      fs::create_directories(store);
      std::unique_ptr<BindMount> bind = bound ? std::make_unique<BindMount>(store, dir / "bound") : nullptr;
      if (bind && !bind->mounted()) {
        skipped.push_back(std::string(d.name) + ": no bind mount");
        continue;
      }
      const fs::path out = (bound ? dir / "bound" : store) / "out";
      fs::path image;
      {
        EngineHandle first;
        Scanned names;
        ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(first, built, &names));
        const fs::path volume = testing_support::recoveredPath(out, "/" + names.root + "/" + names.volume);
        std::string spelled = listedName(names, "SRC.IMG");
        for (char& c : spelled) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
        image = store / fs::relative(volume, out.parent_path()) / spelled;
      }
      fs::create_directories(image.parent_path());
      fs::copy_file(built, image);
      {
        EngineHandle h;
        Scanned s;
        ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
        const int status = recover(h, s, out, behaviour);
        if (d.folds) {
          EXPECT_NE(status, 0);
          EXPECT_TRUE(logShows(h, "it is the source being recovered")) << engineLog(h);
        }
        ASSERT_TRUE(destination.served());
        EXPECT_EQ(testing_support::sha256OfFile(image), before);
        // Looked up by name: lowntfs-3g with ignore_case lists names in lower case.
        const fs::path beside = image.parent_path() / listedName(s, "OTHER.TXT");
        ASSERT_TRUE(fs::exists(beside)) << engineLog(h);
        EXPECT_EQ(testing_support::readFile(beside), other);
        for (const auto& entry : fs::recursive_directory_iterator(out))
          EXPECT_EQ(entry.path().filename().string().find(".tessaril-"), std::string::npos) << entry.path();
      }
    }
   }
  }
  if (skipped.size() == 4 * std::size(kPlugged)) GTEST_SKIP() << skippedText(skipped);
}

// The folder "case" of an NTFS volume ("Case.txt", "case.txt" and "CASE.TXT" among its files)
// recovered where the user keeps files named as the recovery would name the variants that
// collide ("Case-01.txt", "case-02.txt", "CASE-03.TXT"): under every existing-file choice they
// stay as they were, and every file of the source is in the output with its own bytes. A
// second overwrite or skip adds nothing.
TEST(RecoveryDestination, UserFilesNamedLikeTheNamesTheRecoveryChoosesAreUntouched) {
  const std::map<std::string, std::string> users = {{"Case-01.txt", "the user's Case-01.txt\n"},
                                                    {"case-02.txt", "the user's case-02.txt\n"},
                                                    {"CASE-03.TXT", "the user's CASE-03.TXT\n"}};
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path source = dir / "source.img";
    const std::string reason = makeCaseVariantsVolume(dir.path(), source);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string before = testing_support::sha256OfFile(source);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, source, "case", &s));
    for (const auto& c : kEveryChoice) {
      SCOPED_TRACE(c.name);
      const fs::path out = destination.at() / c.name;
      const fs::path at = testing_support::recoveredPath(out, "/" + s.root + "/" + s.volume + "/case");
      fs::create_directories(at);
      for (const auto& [name, bytes] : users) testing_support::writeFile(at / name, bytes);
      size_t first = 0;
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(recoverFolder(h, s, out, c.behaviour));
        ASSERT_TRUE(fs::exists(at / "other.txt")) << engineLog(h);
        for (const auto& [name, bytes] : users) EXPECT_EQ(testing_support::readFile(at / name), bytes) << name;
        std::map<std::string, int> copies;  // bytes -> files holding them
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(at)) {
          if (!entry.is_regular_file()) continue;
          ++files;
          ++copies[testing_support::readFile(entry.path())];
        }
        for (const auto& [name, bytes] : kCaseVariants) EXPECT_GE(copies[bytes], 1) << name;
        for (const auto& [name, bytes] : users) EXPECT_EQ(copies[bytes], 1) << name;
        if (run == 1) first = files;
        else if (c.behaviour != kRecoverExistingRename) EXPECT_EQ(files, first) << "a second run added files";
      }
    }
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(source), before);
  });
}

// Names that fold_name_case joins but that a folder folding case by a one-to-one upper-case
// table (exFAT, NTFS) may keep apart, each pair in the folder "fold" of an NTFS volume: a file
// of each name, and a folder of each name with ".d" holding a file "inner.txt".
const std::vector<std::pair<std::string, std::string>> kFoldPairs = {
    {"Stra\xC3\x9F" "e.txt", "STRASSE.txt"},     // ß and SS
    {"\xC4\xB1nfo.txt", "INFO.txt"},             // dotless ı and I
    {"\xC5\xBFum.txt", "Sum.txt"},               // long ſ and S
    {"\xC2\xB5.txt", "\xCE\x9C.txt"},            // micro sign and capital mu
    {"\xE2\x84\xAA.txt", "K.txt"},               // Kelvin sign and K
    {"\xC3\x84.txt", "A\xCC\x88.txt"}};          // Ä precomposed and decomposed

// The reason there is no such volume, or "".
std::string makeFoldPairsVolume(const fs::path& dir, const fs::path& image) {
  Ntfs3gVolume volume(image, dir / "source", "streams_interface=xattr");
  if (!volume.reason().empty()) return volume.reason();
  const fs::path at = dir / "source" / "fold";
  fs::create_directories(at);
  for (const auto& [a, b] : kFoldPairs)
    for (const std::string& name : {a, b}) {
      testing_support::writeFile(at / name, "the bytes of " + name + "\n");
      fs::create_directories(at / (name + ".d"));
      testing_support::writeFile(at / (name + ".d") / "inner.txt", "the bytes of " + name + ".d/inner.txt\n");
    }
  std::error_code error;
  size_t listed = 0;
  for (auto it = fs::directory_iterator(at, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++listed;
  if (listed != 4 * kFoldPairs.size()) return "ntfs-3g keeps no names that differ in case alone";
  return volume.unmount() ? "" : "ntfs-3g did not end cleanly";
}

// Those pairs recovered twice with overwrite, and twice with skip, onto each destination: after the first run every
// file's bytes are in the output, whichever pairs the destination takes as one name (folders
// it takes as one are merged); the second run finds each output under its own name and adds
// nothing. No probe is left.
TEST(RecoveryDestination, ASecondOverwriteOrSkipAddsNothingWhereTheDestinationKeepsFoldedNamesApart) {
  onEachPlugged([&](const PluggedKind&, const TempDir& dir, PluggedDestination& destination) {
    const fs::path source = dir / "source.img";
    const std::string reason = makeFoldPairsVolume(dir.path(), source);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string before = testing_support::sha256OfFile(source);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, source, "fold", &s));
    for (const auto& c : kOverwriteOrSkip) {
      SCOPED_TRACE(c.name);
      const fs::path out = destination.at() / c.name;
      const fs::path at = testing_support::recoveredPath(out, "/" + s.root + "/" + s.volume + "/fold");
      std::map<std::string, int> first;  // name -> bytes' length, after the first run
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(recoverFolder(h, s, out, c.behaviour));
        std::map<std::string, int> copies;  // bytes -> files holding them
        std::map<std::string, int> names;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(at, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
          if (it->is_directory()) continue;
          EXPECT_TRUE(it->is_regular_file()) << it->path();
          const std::string bytes = testing_support::readFile(it->path());
          ++copies[bytes];
          names[fs::relative(it->path(), at).string()] = static_cast<int>(bytes.size());
        }
        ASSERT_FALSE(error) << engineLog(h);
        for (const auto& [a, b] : kFoldPairs)
          for (const std::string& name : {a, b}) {
            EXPECT_EQ(copies["the bytes of " + name + "\n"], 1) << name;
            EXPECT_EQ(copies["the bytes of " + name + ".d/inner.txt\n"], 1) << name << ".d/inner.txt";
          }
        if (run == 1) first = names;
        else EXPECT_EQ(names, first) << "the second run changed the folder's names";
      }
    }
    expectNoProbesBelow(destination.at());
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(source), before);
  });
}

// ---- A recovery that is ended part way ----

// The headless driver recovering a FAT volume of four 512 KiB files, served slowly through FUSE
// so that it is in the middle of a file when it is ended from outside: by SIGKILL (nothing of
// it runs after) or by SIGTERM (which it takes as Cancel), in the first file or the third,
// under each existing-file choice, onto each destination. Whatever it left, no file is under
// its own name with other bytes than the source's; a second run completes every file and
// leaves no temporary file behind, and the user's own files (one named like the recovery's
// temporary files, of a process that runs) stay.
TEST(RecoveryDestination, ARecoveryEndedPartWayLeavesNoFileUnderItsOwnNameThatDiffersFromTheSource) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    int signal;
    size_t atFile;
    const char* existing;
  } kEnds[] = {{"SIGKILL in the first file, overwrite", SIGKILL, 0, "overwrite"},
               {"SIGKILL in the third file, rename", SIGKILL, 2, "rename"},
               {"SIGTERM in the first file, skip", SIGTERM, 0, "skip"},
               {"SIGTERM in the third file, overwrite", SIGTERM, 2, "overwrite"}};
  std::map<std::string, std::string> files;  // name -> bytes
  for (unsigned i = 0; i < 4; ++i) files["F" + std::to_string(i) + ".BIN"] = randomBytes(512 << 10, 40 + i);
  onEachPlugged([&](const PluggedKind& d, const TempDir& dir, PluggedDestination& destination) {
    // A folder that folds case may list a name in another case than it was given.
    const auto named = [&d](const fs::path& path) {
      std::string name = path.filename().string();
      if (d.folds)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return name;
    };
    const fs::path image = makeFatImage(dir.path(), {files.begin(), files.end()});
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
    const std::string bytes = testing_support::readFile(image);
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // each file's bytes in the image, in name order
    for (const auto& [name, data] : files) {
      const size_t start = bytes.find(data.substr(0, 4096));
      ASSERT_NE(start, std::string::npos) << name;
      spans.emplace_back(start, start + data.size());
    }
    const std::string before = testing_support::sha256OfFile(image);
    // Every read of the files' data waits a little: a file takes many reads to copy.
    testing_support::FaultyFuse fuse(
        dir, image, {"--slow", std::to_string(spans.front().first) + ":" + std::to_string(spans.back().second) + ":10"});
    ASSERT_TRUE(fuse.ready());
    for (const auto& end : kEnds) {
      SCOPED_TRACE(end.name);
      const fs::path out = destination.at() / (std::to_string(end.signal) + "-" + end.existing + "-" +
                                               std::to_string(end.atFile));
      const auto run = [&](bool ended) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
          const int quiet = ::open("/dev/null", O_WRONLY);
          if (quiet >= 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
          }
          ::execl(HEADLESS_SCAN_BENCH, HEADLESS_SCAN_BENCH, "--scan", "quick", "--recover", out.c_str(), "--existing",
                  end.existing, fuse.file().c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        if (pid < 0) return -1;
        if (ended) {
          // Once the copy is half way through the file, the next read stalls: the signal
          // lands while the file is being written. Only reads after the first file was made
          // are the copy's (the scan reads too).
          size_t copying = 0;
          const bool made = testing_support::waitUntil([&] {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(out, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error))
              if (it->is_regular_file()) return true;
            copying = fuse.readCount();
            return false;
          });
          const uint64_t start = spans[end.atFile].first, stop = spans[end.atFile].second;
          const bool reached = made && testing_support::waitUntil([&] {
            const auto reads = fuse.reads();
            for (size_t i = copying; i < reads.size(); ++i)
              if (static_cast<uint64_t>(reads[i].first) >= start + (stop - start) / 2 &&
                  static_cast<uint64_t>(reads[i].first) < stop)
                return true;
            return false;
          });
          EXPECT_TRUE(reached) << "the recovery never reached the file";
          ::kill(pid, end.signal);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
      };
      // What the destination holds: every file's name relative to out, and its bytes.
      const auto held = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(out))
          if (entry.is_regular_file() && !entry.is_symlink())
            found[fs::relative(entry.path(), out).string()] = testing_support::readFile(entry.path());
        return found;
      };
      const auto temporary = [](const std::string& path) {
        return fs::path(path).filename().string().rfind(".tessaril-", 0) == 0;
      };
      run(true);
      fs::path folder;
      for (const auto& [path, data] : held()) {
        const std::string name = named(path);
        folder = out / fs::path(path).parent_path();
        if (files.count(name) != 0) EXPECT_EQ(data, files.at(name)) << path << " differs from the source";
        else if (temporary(path)) EXPECT_EQ(end.signal, SIGKILL) << path << " is left by a recovery that was cancelled";
        else EXPECT_NE(name.find(d.folds ? " (INCOMPLETE)" : " (incomplete)"), std::string::npos) << path;
      }
      // The user's own files beside what it left, one named as the recovery names its
      // temporary files, of a process that runs (init's).
      const std::map<std::string, std::string> users = {{"notes.txt", "the user's notes\n"},
                                                        {".tessaril-1-1.part", "the user's own file\n"}};
      if (!folder.empty())
        for (const auto& [name, data] : users) testing_support::writeFile(folder / name, data);
      EXPECT_EQ(run(false), 0);
      std::map<std::string, int> whole;    // source name -> copies under its own name or a "-NN" one
      std::map<std::string, int> ownName;  // source name -> files under that name
      for (const auto& [path, data] : held()) {
        const std::string name = fs::path(path).filename().string();
        if (users.count(name) != 0) {
          EXPECT_EQ(data, users.at(name)) << path;
          continue;
        }
        EXPECT_FALSE(temporary(path)) << path << " is left behind";
        if (files.count(named(path)) != 0) {
          EXPECT_EQ(data, files.at(named(path))) << path << " differs from the source";
          ++ownName[named(path)];
        }
        for (const auto& [source, bytes] : files)
          if (data == bytes && fs::path(named(path)).extension() == ".BIN") ++whole[source];
      }
      // Every file is whole under its own name; renaming, one the first run put in place is
      // copied again under a "-NN" name.
      const bool renaming = std::string(end.existing) == "rename";
      for (const auto& [name, data] : files) {
        EXPECT_EQ(ownName[name], 1) << name;
        if (!renaming) EXPECT_EQ(whole[name], 1) << name;
      }
      fs::remove_all(out);  // room for the next
    }
    fuse.stop();
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  });
}

// ---- Long names ----

// Names at the longest a folder takes and one short of it, each in the folder "long" of an
// NTFS volume, with and without an extension.
const std::vector<std::pair<std::string, std::string>> kLongNames = {
    {std::string(255, 'L'), "the bytes of the 255-character name\n"},
    {std::string(254, 'W'), "the bytes of the 254-character name\n"},
    {std::string(251, 'E') + ".txt", "the bytes of the 255-character name with an extension\n"},
    {std::string(250, 'e') + ".txt", "the bytes of the 254-character name with an extension\n"}};

// The reason there is no such volume, or "".
std::string makeLongNamesVolume(const fs::path& dir, const fs::path& image) {
  Ntfs3gVolume volume(image, dir / "source", "streams_interface=xattr");
  if (!volume.reason().empty()) return volume.reason();
  const fs::path at = dir / "source" / "long";
  fs::create_directories(at);
  for (const auto& [name, bytes] : kLongNames) testing_support::writeFile(at / name, bytes);
  return volume.unmount() ? "" : "ntfs-3g did not end cleanly";
}

// Those files recovered three times with overwrite, and three times with skip, onto each
// destination: every run finds each file under its own name, the second and third add
// nothing, and no temporary file is left beside them, however little room a name leaves.
TEST(RecoveryDestination, NamesAtTheLongestAFolderTakesAreRecoveredAgainAddingNothing) {
  onEachPlugged([&](const PluggedKind& d, const TempDir& dir, PluggedDestination& destination) {
    // A folder that folds case may list a name in another case than it was given.
    const auto named = [&d](std::string name) {
      if (d.folds)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    };
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : kLongNames) expected[named(name)] = bytes;
    const fs::path source = dir / "source.img";
    const std::string reason = makeLongNamesVolume(dir.path(), source);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::string before = testing_support::sha256OfFile(source);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndFindFolder(h, source, "long", &s));
    const auto check = [&](const ExistingChoice&, int, const fs::path& out) {
      std::map<std::string, std::string> found;  // name -> bytes
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(out, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error))
        if (!it->is_directory()) found[named(it->path().filename().string())] = testing_support::readFile(it->path());
      ASSERT_FALSE(error) << engineLog(h);
      EXPECT_EQ(found, expected);
    };
    ASSERT_NO_FATAL_FAILURE(recoverFolderRuns(h, s, kOverwriteOrSkip, destination.at(), 3, check));
    EXPECT_TRUE(destination.served());
    EXPECT_EQ(testing_support::sha256OfFile(source), before);
  });
}

// ---- A destination that fills up ----

// Fills the folder's file system with a file of the test's ("filler.bin") until at most
// `left` bytes are free (fewer where its last block took them); with left 0, until it takes
// no more, the blocks kept for root included. The free bytes left.
uint64_t leaveFree(const fs::path& folder, uint64_t left) {
  const auto available = [&] {
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
  };
  const int fd = ::open((folder / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return available();
  // The bulk at once where the file system can set room aside without writing it.
  if (const uint64_t now = available(); now > left + (2 << 20))
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(now - left - (1 << 20)));
  ::lseek(fd, 0, SEEK_END);
  const std::string chunk(1 << 20, 'f');
  for (uint64_t now = available(); left == 0 || now > left; now = available()) {
    size_t n = chunk.size();
    if (left > 0) n = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(now - left, 512)));
    else if (now < n) n = 4096;
    if (::write(fd, chunk.data(), n) <= 0) break;
  }
  ::fsync(fd);
  ::close(fd);
  return available();
}

// Where each file's bytes lie in the image (the files' contents are unique): [first, end).
std::map<std::string, std::pair<long long, long long>> placesIn(const fs::path& image,
                                                                const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string bytes = testing_support::readFile(image);
  std::map<std::string, std::pair<long long, long long>> out;
  for (const auto& [name, content] : files) {
    const size_t at = bytes.find(content.substr(0, 512));
    if (at != std::string::npos) out[name] = {static_cast<long long>(at), static_cast<long long>(at + content.size())};
  }
  return out;
}

// Whether any of the reads touches [first, end).
bool readsTouch(const std::vector<std::pair<long long, long long>>& reads, std::pair<long long, long long> range) {
  for (const auto& [offset, length] : reads)
    if (offset < range.second && offset + length > range.first) return true;
  return false;
}

// Whether any of the reads starts in [first, end): the source reads ahead of what a copy asks
// (a read of a file may run on into the next), but a file that is never read starts none.
bool readsStartIn(const std::vector<std::pair<long long, long long>>& reads, std::pair<long long, long long> range) {
  for (const auto& read : reads)
    if (read.first >= range.first && read.first < range.second) return true;
  return false;
}

// The destinations people plug in that a test can fill: ext4 and an exFAT stick through
// exfat-fuse.
const Plugged kFillable[] = {Plugged::Ext4, Plugged::ExfatFuse};

using Places = std::map<std::string, std::pair<long long, long long>>;

// One run onto a destination that can be filled: the FAT image of the files, where each
// file's bytes lie in it, and the image served through the FUSE program.
struct FillableRun {
  PluggedDestination& destination;
  const Places& places;
  testing_support::FaultyFuse& fuse;
};

// Runs body once on each destination that can be filled here, the image of files served with
// the FUSE program's arguments fuseArgs gives for where the files lie; the image's bytes are
// checked unchanged after each. The test is skipped, naming why, when no destination can be
// made.
void onEachFillable(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::function<std::vector<std::string>(const Places&)>& fuseArgs,
                    const std::function<void(FillableRun&)>& body) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> skipped;
  for (const Plugged kind : kFillable) {
    SCOPED_TRACE(kind == Plugged::Ext4 ? "ext4" : "exfat-fuse");
    TempDir dir;
    PluggedDestination destination(dir, kind);
    if (!destination.reason().empty()) {
      skipped.push_back(destination.reason());
      continue;
    }
    const fs::path image = makeFatImage(dir.path(), files);
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
    const Places places = placesIn(image, files);
    ASSERT_EQ(places.size(), files.size());
    const std::string before = testing_support::sha256OfFile(image);
    testing_support::FaultyFuse fuse(dir, image, fuseArgs(places));
    ASSERT_TRUE(fuse.ready());
    FillableRun run{destination, places, fuse};
    body(run);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
  if (skipped.size() == std::size(kFillable)) GTEST_SKIP() << skippedText(skipped);
}

// Every file the recovery could not write onto a destination with 21,504 bytes free is listed
// with the reason and the bytes free, none of them under its own name; the source is never
// asked for the bytes of a file that has no room (the reads through the FUSE file show it);
// the end counts them; every file written is whole.
TEST(RecoveryDestination, AFullDestinationNamesTheReasonForEveryFileAndReadsNoneItCannotWrite) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 6; ++i) files.push_back({"TINY" + std::to_string(i) + ".TXT", randomBytes(700, 40 + i)});
  for (int i = 1; i <= 4; ++i) files.push_back({"BIG" + std::to_string(i) + ".BIN", randomBytes(48 << 10, 50 + i)});
  onEachFillable(files, [](const Places&) { return std::vector<std::string>(); }, [&](FillableRun& run) {
    PluggedDestination& destination = run.destination;
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, run.fuse.file(), &s));
    const uint64_t freeBytes = leaveFree(destination.at(), 21504);
    ASSERT_LT(freeBytes, 48u << 10);
    const size_t readsBefore = run.fuse.readCount();
    EXPECT_NE(recover(h, s, destination.at() / "out"), 0);
    const RecoverFailures& failed = h.callbacks.recoverInfo.failed;
    const std::vector<std::pair<long long, long long>> all = run.fuse.reads();
    const std::vector<std::pair<long long, long long>> reads(all.begin() + static_cast<std::ptrdiff_t>(readsBefore),
                                                             all.end());

    size_t whole = 0;
    for (const auto& [name, bytes] : files) {
      const fs::path found = findFile(destination.at() / "out", listedName(s, name));
      if (!found.empty()) {
        EXPECT_EQ(testing_support::readFile(found), bytes) << name;
        ++whole;
        continue;
      }
      bool listed = false;
      for (const RecoverFailure& f : failed.listed)
        listed = listed || fs::path(f.path).filename() == listedName(s, name);
      EXPECT_TRUE(listed) << name << " is neither written nor listed";
      EXPECT_FALSE(readsStartIn(reads, run.places.at(name))) << name << " was read though it had no room";
    }
    EXPECT_LT(whole, files.size());
    for (const auto& [name, bytes] : files)
      if (name.rfind("BIG", 0) == 0) EXPECT_TRUE(findFile(destination.at() / "out", listedName(s, name)).empty()) << name;
    EXPECT_EQ(whole + failed.count, files.size());
    EXPECT_EQ(failed.no_space, failed.count);
    for (const RecoverFailure& f : failed.listed) {
      EXPECT_FALSE(f.partial) << f.path;
      EXPECT_EQ(f.reason.rfind("no space left on the destination, ", 0), 0u) << f.path << ": " << f.reason;
      EXPECT_NE(f.reason.find(" bytes free"), std::string::npos) << f.reason;
    }
    EXPECT_LE(failed.free_bytes, freeBytes);
    EXPECT_TRUE(logShows(h, "Not enough free space for"));
  });
}

// A destination that fills up while a file is copied (another program takes the room, as
// the copy waits on a slow read of the source): the file is kept in part as
// "NAME (incomplete).EXT" holding the source's bytes, listed with the reason; the copy reads
// its source no further; every file after it is listed with the reason and never read.
TEST(RecoveryDestination, ADestinationThatFillsUpInTheMiddleOfAFileStopsReadingAndSaysWhy) {
  const std::string first = randomBytes(1 << 20, 61);
  std::vector<std::pair<std::string, std::string>> files = {{"FIRST.BIN", first}};
  for (int i = 1; i <= 4; ++i) files.push_back({"NEXT" + std::to_string(i) + ".BIN", randomBytes(40 << 10, 70 + i)});
  // The read half way through the first file waits, so that the destination is full before
  // the copy is done, however busy the machine.
  const auto middleOf = [](const Places& places) { return places.at("FIRST.BIN").first + (512 << 10); };
  const auto slowMiddle = [&](const Places& places) {
    const long long middle = middleOf(places);
    return std::vector<std::string>{"--slow", std::to_string(middle) + ":" + std::to_string(middle + 1) + ":" +
                                                  std::to_string(4000 * testing_support::timeScale())};
  };
  onEachFillable(files, slowMiddle, [&](FillableRun& run) {
    PluggedDestination& destination = run.destination;
    const long long middle = middleOf(run.places);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, run.fuse.file(), &s));
    const size_t readsBefore = run.fuse.readCount();
    RecoverSettings settings;
    settings.destination = norvale::u8string((destination.at() / "out").string().c_str());
    settings.merge = true;
    settings.existing_file_behaviour = kRecoverExistingOverwrite;
    const size_t ends = h.callbacks.countNamed("RecoverEnd");
    h.engine->beginRecoverMarked(s.scan->keyref().value(), settings);
    // Once the first file's first step is written (its copy reads the next), another program
    // takes every free byte. The copy's glances of a few bytes at each step, which look for
    // steps of zeros, are not its data's reads.
    const auto dataReads = [&] {
      const auto all = run.fuse.reads();
      std::vector<std::pair<long long, long long>> out;
      for (size_t i = readsBefore; i < all.size(); ++i)
        if (all[i].second >= 4096) out.push_back(all[i]);
      return out;
    };
    ASSERT_TRUE(testing_support::waitUntil([&] {
      return readsStartIn(dataReads(), {run.places.at("FIRST.BIN").first + (128 << 10), middle});
    }));
    leaveFree(destination.at(), 0);
    ASSERT_TRUE(h.callbacks.waitForNamed("RecoverEnd", ends + 1));
    const RecoverFailures& failed = h.callbacks.recoverInfo.failed;
    const std::vector<std::pair<long long, long long>> reads = dataReads();

    EXPECT_EQ(h.callbacks.recoverInfo.files, 0u);
    EXPECT_EQ(failed.count, files.size());
    EXPECT_EQ(failed.no_space, files.size());
    EXPECT_TRUE(failed.full);
    EXPECT_EQ(failed.partial, 1u);
    for (const RecoverFailure& f : failed.listed)
      EXPECT_EQ(f.reason.rfind("no space left on the destination, ", 0), 0u) << f.path << ": " << f.reason;
    const fs::path kept = findFile(destination.at() / "out", listedName(s, "FIRST (incomplete).BIN"));
    ASSERT_FALSE(kept.empty());
    const std::string held = testing_support::readFile(kept);
    EXPECT_LT(held.size(), first.size());
    EXPECT_EQ(held, first.substr(0, held.size()));
    EXPECT_TRUE(findFile(destination.at() / "out", listedName(s, "FIRST.BIN")).empty());
    // The copy read at most a few steps past the read it waited on, nothing of the files after.
    EXPECT_FALSE(readsTouch(reads, {middle + (256 << 10), run.places.at("FIRST.BIN").second}));
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "NEXT" + std::to_string(i) + ".BIN";
      EXPECT_FALSE(readsStartIn(reads, run.places.at(name))) << name;
      EXPECT_TRUE(findFile(destination.at() / "out", listedName(s, name)).empty()) << name;
    }
  });
}

// ---- A name held by a link or a folder ----

// Where a recovered file's name holds the user's link (to a file of the user's), a dangling
// link or a folder, the file is recovered under a free "-NN" name in every existing-file
// mode: nothing is written through the link, the folder and the user's files stay as they
// were, and a second run into the same folder adds nothing (Rename aside, which adds one copy).
TEST(RecoveryDestination, AFileWhoseNameHoldsALinkOrAFolderTakesAFreeNameAndChangesNothingOfTheUsers) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "mount"}); !why.empty())
    GTEST_SKIP() << why;
  const std::vector<std::pair<std::string, std::string>> files = {{"LINKED.TXT", randomBytes(3000, 81)},
                                                                  {"DANGLE.TXT", randomBytes(2000, 82)},
                                                                  {"FOLDER.TXT", randomBytes(1000, 83)}};
  for (const ExistingChoice& mode : kEveryChoice) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    PluggedDestination destination(dir, Plugged::Ext4);
    if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
    const fs::path image = makeFatImage(dir.path(), files);
    ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    Scanned s;
    ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
    // The folder the files go into, with the user's things planted under their names.
    const fs::path out = destination.at() / "out";
    const fs::path folder = out / s.root / s.volume;
    fs::create_directories(folder);
    const fs::path users = destination.at() / "users.txt";
    testing_support::writeFile(users, "the user's own file\n");
    fs::create_symlink(users, folder / listedName(s, "LINKED.TXT"));
    fs::create_symlink(destination.at() / "nowhere.txt", folder / listedName(s, "DANGLE.TXT"));
    fs::create_directories(folder / listedName(s, "FOLDER.TXT"));
    testing_support::writeFile(folder / listedName(s, "FOLDER.TXT") / "inside.txt", "kept\n");

    const auto listing = [&] {
      std::map<std::string, std::string> out;
      for (const auto& entry : fs::recursive_directory_iterator(destination.at()))
        out[entry.path().string()] = entry.is_symlink()        ? "-> " + fs::read_symlink(entry.path()).string()
                                     : entry.is_regular_file() ? testing_support::sha256OfFile(entry.path())
                                                               : "folder";
      return out;
    };
    // The copies of a file: what in its folder holds its bytes under a "-NN" name of its own.
    const auto copies = [&](const std::string& name, const std::string& bytes) {
      const std::string listed = listedName(s, name);
      const std::string stem = listed.substr(0, listed.rfind('.')) + "-";
      int n = 0;
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string found = entry.path().filename().string();
        if (found.rfind(stem, 0) != 0 || !entry.is_regular_file() || entry.is_symlink()) continue;
        EXPECT_EQ(testing_support::readFile(entry.path()), bytes) << found;
        ++n;
      }
      return n;
    };
    std::map<std::string, std::string> first;
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (run == 2) {
        ASSERT_NO_FATAL_FAILURE(markAllAgain(h, s));
      }
      EXPECT_EQ(recover(h, s, out, mode.behaviour), 0) << engineLog(h);
      EXPECT_EQ(h.callbacks.recoverInfo.files, files.size());
      for (const RecoverFailure& f : h.callbacks.recoverInfo.failed.listed) ADD_FAILURE() << f.path << ": " << f.reason;
      const int each = run == 2 && mode.behaviour == kRecoverExistingRename ? 2 : 1;
      for (const auto& [name, bytes] : files) EXPECT_EQ(copies(name, bytes), each) << name;
      // The user's things as they were.
      EXPECT_EQ(testing_support::readFile(users), "the user's own file\n");
      EXPECT_EQ(fs::read_symlink(folder / listedName(s, "LINKED.TXT")), users);
      EXPECT_EQ(fs::read_symlink(folder / listedName(s, "DANGLE.TXT")), destination.at() / "nowhere.txt");
      EXPECT_FALSE(fs::exists(destination.at() / "nowhere.txt"));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / listedName(s, "FOLDER.TXT"))));
      EXPECT_EQ(testing_support::readFile(folder / listedName(s, "FOLDER.TXT") / "inside.txt"), "kept\n");
      if (run == 1) first = listing();
      if (run == 2 && mode.behaviour != kRecoverExistingRename) EXPECT_EQ(listing(), first) << "a second run changed the destination";
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// ---- Read-only ----

TEST(RecoveryDestination, AReadOnlyDestinationIsRefusedWithItsFolderAndReasonInTheLog) {
  TempDir dir;
  const fs::path image = makeFatImage(dir.path(), {{"DATA.BIN", randomBytes(1481, 9)}});
  ASSERT_FALSE(image.empty()) << "mkfs.fat or mcopy failed";
  ScopedTmpfs destination(dir / "dest", "1m");
  if (!destination.reason().empty()) GTEST_SKIP() << destination.reason();
  ASSERT_TRUE(destination.makeReadOnly());
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  Scanned s;
  ASSERT_NO_FATAL_FAILURE(scanAndMarkAll(h, image, &s));
  EXPECT_EQ(recover(h, s, dir / "dest" / "out"), status::kFolderFailed);
  EXPECT_EQ(h.callbacks.recoverInfo.files, 0u);
  EXPECT_TRUE(logShows(h, "Can't recover into \"" + (dir / "dest").string() + "\": This location is read-only."));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
