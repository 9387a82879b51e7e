// The destination side of a recovery in a folder of the test: a file in the way of a folder
// is left as it is while the folder takes a free name, names the recovery chooses past its own
// outputs never replace nor stand for a file already there, and a Mac file whose companion
// cannot be made is reported without exactly what its own attributes do not hold.
#include "backend/scan_store/recovery_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error_list.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A destination whose attributes are kept in memory, or refused as a file system without them
// refuses them.
class MemoryAttributes : public RecoveryOutput {
 public:
  bool refuse = false;
  std::map<std::string, std::string> stored;
  int set_attribute(int, const char* name, const void* data, size_t size) override {
    if (refuse) return ENOTSUP;
    if (size > static_cast<size_t>(kRecMaxXattrValue)) return E2BIG;
    stored[name].assign(static_cast<const char*>(data), size);
    return 0;
  }
};

// One recovery into dir: its folder open and a path buffer naming it.
struct Destination {
  explicit Destination(const fs::path& dir, RecoveryOutput& out) : folder(dir) {
    RecoverSettings request;
    request.base = norvale::u8string(dir.string().c_str());
    out.begin(request, nullptr);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    reset();
  }
  ~Destination() {
    if (fd >= 0) ::close(fd);
  }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  // The path names the folder again, with its separator.
  void reset() {
    const std::string text = folder.string();
    std::memcpy(path.text, text.data(), text.size());
    path.length = static_cast<int32_t>(text.size());
    path.text[path.length] = '/';
    path.text[path.length + 1] = '\0';
  }
  fs::path folder;
  int fd = -1;
  recover_path path;
};

// Writes bytes as the recovered file name under the existing-file choice: 0, or the failure.
// The name the file got is in *placed.
int recoverFile(RecoveryOutput& out, Destination& d, const std::string& name, const std::string& bytes, int behaviour,
                std::string* placed = nullptr) {
  d.reset();
  RecoveryTarget target;
  int rc = out.name_file(&d.path, d.fd, name.c_str(), false, behaviour, &target);
  if (rc != 0) return rc;
  if (out.keeps_existing(target, behaviour, static_cast<int64_t>(bytes.size()))) {
    if (placed) *placed = target.leaf;
    return 0;
  }
  rc = out.open_file(&target);
  if (rc != 0) return rc;
  const int result = ::write(target.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
  std::string kept;
  rc = out.close_file(&target, result, &kept);
  if (placed) *placed = target.leaf;
  return rc;
}

std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) out[entry.path().filename().string()] = testing_support::readFile(entry.path());
  return out;
}

TEST(RecoveryOutput, AFileWhereAFolderGoesStaysAndTheFolderTakesAFreeName) {
  TempDir dir;
  testing_support::writeFile(dir / "Backup", "the user's own file\n");
  testing_support::writeFile(dir / "Backup-01", "the user's next file\n");
  RecoveryOutput out;
  Destination d(dir.path(), out);
  int fd = -1;
  bool created = false;
  ASSERT_EQ(out.make_folder(&d.path, d.fd, "Backup", &fd, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::path(d.path.text), dir / "Backup-02");
  ::close(fd);
  // A folder of the same name met again in the recovery merges into the same free name.
  d.reset();
  ASSERT_EQ(out.make_folder(&d.path, d.fd, "Backup", &fd, &created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(fs::path(d.path.text), dir / "Backup-02");
  ::close(fd);
  EXPECT_EQ(testing_support::readFile(dir / "Backup"), "the user's own file\n");
  EXPECT_EQ(testing_support::readFile(dir / "Backup-01"), "the user's next file\n");
  EXPECT_TRUE(fs::is_directory(dir / "Backup-02"));
  clear_errors();
}

TEST(RecoveryOutput, NamesChosenPastAnotherOutputNeverReplaceNorStandForAFileThere) {
  // Two found files with one name: the second takes a "-NN" name. The user's "a-01.txt" (of
  // the second file's size) is neither replaced nor taken for it, whatever the choice.
  const struct {
    const char* name;
    int behaviour;
  } cases[] = {{"overwrite", kRecoverExistingOverwrite},
               {"skip", kRecoverExistingSkip},
               {"rename", kRecoverExistingRename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string user = "the user's a-01\n", first = "first found a.txt\n", second = "second found a.\n";
    ASSERT_EQ(user.size(), second.size());
    testing_support::writeFile(dir / "a-01.txt", user);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      RecoveryOutput out;
      Destination d(dir.path(), out);
      std::string placed;
      ASSERT_EQ(recoverFile(out, d, "a.txt", first, c.behaviour), 0);
      ASSERT_EQ(recoverFile(out, d, "a.txt", second, c.behaviour, &placed), 0);
      const std::map<std::string, std::string> files = filesIn(dir.path());
      EXPECT_EQ(files.at("a-01.txt"), user);
      if (c.behaviour == kRecoverExistingRename) {
        // Renaming adds copies on each run, past everything there.
        EXPECT_EQ(files.size(), run == 1 ? 3u : 5u);
        continue;
      }
      // The second run finds its own copies: they are overwritten or skipped, or stand for
      // themselves, and nothing is added.
      EXPECT_EQ(placed, "a-02.txt");
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.txt", first}, {"a-01.txt", user}, {"a-02.txt", second}}));
    }
  }
  clear_errors();
}

TEST(RecoveryOutput, ACompanionThatCannotBeMadeNamesOnlyWhatTheFileLacks) {
  // "._Report.txt" is an item of the folder, so the companion of "Report.txt" gives way.
  const struct {
    const char* name;
    bool refuse;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"attributes kept", false, {"attribute \"org.example.big\""}},
      {"attributes refused", true, {"Finder information", "resource fork", "attribute \"org.example.big\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryAttributes out;
    out.refuse = c.refuse;
    out.folder_items = [](std::vector<std::string>* names) { *names = {"Report.txt", "._Report.txt"}; };
    Destination d(dir.path(), out);
    RecoveryTarget target;
    ASSERT_EQ(out.name_file(&d.path, d.fd, "Report.txt", false, kRecoverExistingRename, &target), 0);
    ASSERT_EQ(out.open_file(&target), 0);
    RecoveryOutput::Companion companion;
    uint8_t finder[kRecFinderInfoSize] = {'T', 'E', 'X', 'T', 't', 't', 'x', 't'};
    out.keep_finder_info(target, finder, true, &companion);
    const std::string fork(300, 'r'), big(100 * 1024, 'b');
    const auto from = [](const std::string& bytes) -> AppleDoubleForkSource {
      return [&bytes](const RecoverSink& sink) {
        return sink(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size())) ? 0 : -1;
      };
    };
    ASSERT_EQ(out.keep_resource_fork(target, static_cast<int64_t>(fork.size()), from(fork), &companion), 0);
    ASSERT_EQ(out.keep_attribute(target, "org.example.big", static_cast<int64_t>(big.size()), from(big), &companion), 0);
    std::string kept;
    ASSERT_EQ(out.close_file(&target, 0, &kept), 0);
    ASSERT_TRUE(companion.needed);
    std::vector<std::string> leftOut;
    EXPECT_NE(out.write_companion(target, companion, static_cast<int64_t>(fork.size()), from(fork), &leftOut), 0);
    EXPECT_EQ(leftOut, c.leftOut);
    if (!c.refuse) {
      EXPECT_EQ(out.stored.at(kRecXattrResourceFork), fork);
      EXPECT_EQ(out.stored.at(kRecXattrFinderInfo), std::string(reinterpret_cast<char*>(finder), kRecFinderInfoSize));
    }
    EXPECT_FALSE(fs::exists(dir / "._Report.txt"));
  }
  clear_errors();
}

}  // namespace
