// Recovery through the engine into destinations that are hostile or cannot hold what is asked
// of them, on images the tests build: files with holes of a tebibyte written as holes into a
// destination of a few mebibytes, a file larger than the free space refused before it is
// written (FAT and HFS), links planted at the recovery's own folder levels never followed, the source image
// never replaced by a recovered file, and a read-only destination refused saying why.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/status.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"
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

int recover(EngineHandle& h, const Scanned& s, const fs::path& destination, int behaviour = 0) {
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string().c_str());
  settings.merge = true;
  settings.existing_file_behaviour = behaviour;
  return h.run([&] { h.engine->beginRecoverMarked(s.scan->keyref().value(), settings); }, "RecoverEnd");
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
  const struct {
    const char* name;
    int behaviour;
  } cases[] = {{"overwrite", kRecoverExistingOverwrite}, {"skip", kRecoverExistingSkip}};
  for (const auto& c : cases) {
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
