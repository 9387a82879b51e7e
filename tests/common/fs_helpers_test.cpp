/*
 * Exercises the C-style folder, delete, naming and copy helpers on real trees and checks result
 * codes, the recorded error list and what is left on disk. FsHelpersTest gives each test a TempDir
 * and empties the process-wide error list around it, so the lists compared as text, such as "[3
 * 27]", hold only that test's errors in the order they were recorded. The delete tests share
 * makeTree and expectOutsideIntact, which plant links to a neighbouring folder and prove that it
 * survives. Permission tests run their body through withoutPrivileges. LocalizePathTest adds a
 * translator on top of the same fixture.
 */
#include "common/fs_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "common/u8string.h"
#include "tests/support/test_support.h"
#include "tests/support/translator.h"

namespace {

namespace fs = std::filesystem;
using testing_support::errorListText;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Uses lstat, so a dangling link counts as present. With stat, a link that a delete had left
// behind could pass for gone.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Takes the names as raw bytes from the standard library, so it also shows entries that dir_read
// would leave out. The entries "." and ".." do not appear.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool rootUser() {
  return ::geteuid() == 0;
}

// Permission checks mean nothing to root. Runs body as the unprivileged user "nobody" in a
// child process when the tests run as root (the tree is handed to that user first), or
// directly otherwise. The child's failures fail the test; a child that can't reach the tree
// (a parent folder closed to others) skips it.
template <typename Body>
void withoutPrivileges(const fs::path& tree, Body body) {
  if (!rootUser()) {
    body();
    return;
  }
  // The numeric id conventionally given to "nobody" on Linux. It is used directly, so no user
  // database is needed.
  constexpr uid_t kNobody = 65534;
  // lchown changes a link itself and not its target, and the iterator does not enter linked
  // folders, so ownership changes stay inside the tree. The tree's own folder is not part of the
  // iteration and gets its call afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown(tree.c_str(), kNobody, kNobody), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group any more.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    // access checks the real user id, which setuid called by root has replaced together with the
    // effective one. Status 2 is kept for this case so that the parent can skip instead of fail.
    if (::access(tree.c_str(), R_OK | W_OK | X_OK) != 0) _exit(2);
    body();
    // Failures recorded in the child live in its own copy of memory, so only the exit status
    // carries them to the parent. _exit also keeps the child from running the remaining tests or
    // the parent's exit handlers.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so that case fails here. The assertions
  // and the skip leave only this helper; the caller goes on, which lets its closing chmod run.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the test folder is closed to unprivileged users";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (see its output above)";
}

// Shared state of the helpers under test that outlives one test: the error list and the workspace
// folder name. Both are put back in TearDown, so the tests can run in any order.
class FsHelpersTest : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override {
    clear_errors();
    // Needed because one test sets the name to "Scratch". Left that way, recursive_delete would
    // refuse every tree that makeTree builds.
    set_workspace_folder_name("Workspace");
  }
  TempDir dir;
};

// ---- Listing ----

TEST_F(FsHelpersTest, ListingIncludesDotEntriesAndRewinds) {
  writeFile(dir / "a", "1");
  writeFile(dir / "b", "2");
  fs::create_directory(dir / "sub");
  // Absent from the expected set: a name that is not UTF-8 is passed over without ending the
  // listing.
  writeFile(dir / "\xff\xfe", "not UTF-8");
  dir_stream* stream = dir_open(dir.str().c_str());
  ASSERT_NE(stream, nullptr);
  const std::set<std::string> expected = {".", "..", "a", "b", "sub"};
  // The second pass proves that dir_rewind restarts a stream that was read to its end. Within each
  // pass one more read after the end must still give null.
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> names;
    while (dir_entry* entry = dir_read(stream)) names.insert(entry->name);
    EXPECT_EQ(names, expected) << "pass " << pass;
    EXPECT_EQ(dir_read(stream), nullptr);
    dir_rewind(stream);
  }
  EXPECT_EQ(dir_close(stream), 0);

  const std::string missing = (dir / "missing").string();
  const std::string file = (dir / "a").string();
  // The cast gives the list its element type, as a bare nullptr could not be matched with the
  // other pointers. A null path, an empty one, a missing folder and a plain file all fail to open.
  for (const char* path : {static_cast<const char*>(nullptr), "", missing.c_str(), file.c_str()})
    EXPECT_EQ(dir_open(path), nullptr) << (path ? path : "(null)");
  EXPECT_EQ(dir_read(nullptr), nullptr);
  errno = 0;
  EXPECT_EQ(dir_close(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Folders ----

TEST_F(FsHelpersTest, MkdirCreatesFoldersAndParents) {
  writeFile(dir / "file", "x");
  struct Case {
    std::string path;
    // With 1 the last component is taken as a file name and only the folders above it are made, as
    // for x/y/f.txt, which creates x/y. With 0 the whole path becomes a folder.
    int parent;
    // 0 also covers folders that exist already and paths with nothing to make. -4 means that
    // something on disk is in the way, here a file used as a folder, and -12 that the argument
    // itself is unusable.
    int result;
    std::string created;  // a folder that exists afterwards
  } cases[] = {
      {(dir / "a" / "b" / "c").string(), 0, 0, (dir / "a" / "b" / "c").string()},
      {(dir / "x" / "y" / "f.txt").string(), 1, 0, (dir / "x" / "y").string()},
      {"/f.txt", 1, 0, "/"},          // the root's file: nothing beyond the root
      {"f.txt", 1, 0, ""},            // the current folder's file: nothing to make
      {(dir / "a").string(), 0, 0, (dir / "a").string()},
      {(dir / "file" / "sub").string(), 0, -4, ""},
      {"\xff/bad", 0, -12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mkdir_p_mode(c.path.c_str(), c.parent, 0755), c.result);
    if (!c.created.empty()) {
      EXPECT_TRUE(fs::is_directory(c.created));
    }
  }
  // The file part must not have turned into a folder, neither in the test tree nor in the current
  // folder for the bare name.
  EXPECT_FALSE(present(dir / "x" / "y" / "f.txt"));
  EXPECT_FALSE(present("f.txt"));
  EXPECT_EQ(mkdir_p(nullptr), -12);
  EXPECT_EQ(mkdir_parent((dir / "m" / "n.txt").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "m"));
}

TEST_F(FsHelpersTest, OpenFolderBelowFollowsOnlyTheChosenFolderItself) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "real", dir / "chosen");  // the person's own link: followed
  fs::create_directories(dir / "real" / "trap");
  fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "trap" / "link");
  writeFile(dir / "real" / "file", "x");
  const std::string chosen = (dir / "chosen").string();
  struct Case {
    // The trusted starting folder, which may itself be a link. When it is empty, the parent of
    // path takes its place, so only the last component is held to the no-links rule.
    std::string base;
    std::string path;
    int error;            // 0: opened
    // Names the first level that stopped the walk, not the whole request: for trap/link/x it is
    // trap/link. This holds for refused spellings too, where a/../../elsewhere stops at its first
    // "..".
    std::string failed;   // the level named on failure
    std::string made;     // a folder that exists afterwards (in the real tree)
  } cases[] = {
      {chosen, chosen + "/a/b/", 0, "", (dir / "real" / "a" / "b").string()},
      {chosen, chosen, 0, "", ""},
      {"", chosen + "/c", 0, "", (dir / "real" / "c").string()},  // base: the parent
      {chosen, chosen + "/trap/link/x", ELOOP, chosen + "/trap/link", ""},
      {"", chosen + "/trap/link", ELOOP, chosen + "/trap/link", ""},
      {chosen, chosen + "/file/x", ENOTDIR, chosen + "/file", ""},
      {chosen, chosen + "/a/../../elsewhere", EINVAL, chosen + "/a/..", ""},
      {chosen, (dir / "elsewhere").string(), EINVAL, (dir / "elsewhere").string(), ""},
      {chosen, chosen + "x/y", EINVAL, chosen + "x/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.path);
    std::string failed;
    errno = 0;
    const int fd = open_folder_below(c.base, c.path, &failed);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_TRUE(failed.empty());
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(failed, c.failed);
    }
    // symlink_status does not follow links, so the level that was made has to be a real folder
    // itself. The path checked goes through "real", which shows that the chosen link led there.
    if (!c.made.empty()) EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.made)));
  }
  // The refused paths through trap/link would have created "x" here if the link had been followed.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(FsHelpersTest, MkdirNarrowsANewFolderToItsMode) {
  const fs::path folder = dir / "private" / "inner";
  ASSERT_EQ(mkdir_p_with_mode(folder.c_str(), 0700), 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the group and other bits are compared, because the process mask may remove bits but never
  // add any. All of them must be off for mode 0700.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // An existing folder keeps its permissions.
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  ASSERT_EQ(mkdir_p_with_mode(folder.c_str(), 0700), 0);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// ---- Deleting trees ----

struct Tree {
  fs::path root;     // the folder to delete
  fs::path outside;  // a folder beside it that links inside point to
};

// The root lies below a folder named "Workspace", because recursive_delete accepts only paths
// inside a folder of the current workspace name. The tree holds nested files and three kinds of
// link: to a folder, to a file and to nothing.
Tree makeTree(const fs::path& base) {
  Tree tree{base / "Workspace" / "scan", base / "outside"};
  fs::create_directories(tree.root / "sub" / "deeper");
  fs::create_directories(tree.outside / "inner");
  writeFile(tree.root / "a.txt", "a");
  writeFile(tree.root / "sub" / "b.txt", "b");
  writeFile(tree.root / "sub" / "deeper" / "c.txt", "c");
  // A delete that walked the tree with a listing that skips such names would leave this file
  // behind, and removing its folder would then fail because it is not empty.
  writeFile(tree.root / "sub" / "\xff-not-utf8", "odd name");
  writeFile(tree.outside / "keep.txt", "keep");
  writeFile(tree.outside / "inner" / "keep2.txt", "keep");
  fs::create_directory_symlink(tree.outside, tree.root / "sub" / "folder-link");
  fs::create_symlink(tree.outside / "keep.txt", tree.root / "file-link");
  fs::create_symlink(tree.outside / "gone", tree.root / "dangling");
  return tree;
}

// Both files can be reached from the tree through folder-link. A delete that entered the link
// would take the inner one as well as the outer one.
void expectOutsideIntact(const Tree& tree) {
  EXPECT_EQ(readFile(tree.outside / "keep.txt"), "keep");
  EXPECT_EQ(readFile(tree.outside / "inner" / "keep2.txt"), "keep");
}

TEST_F(FsHelpersTest, RecursiveDeleteRemovesLinksNotTheirTargets) {
  const Tree tree = makeTree(dir.path());
  EXPECT_EQ(recursive_delete(tree.root.c_str()), 0);
  EXPECT_FALSE(present(tree.root));
  // The delete ends at the given folder; the workspace folder above it stays.
  EXPECT_TRUE(fs::is_directory(tree.root.parent_path()));
  expectOutsideIntact(tree);
}

TEST_F(FsHelpersTest, RecursiveDeleteRefusesPathsOutsideTheWorkspace) {
  const Tree tree = makeTree(dir.path());
  fs::create_directories(dir / "Workspaces" / "x");
  fs::create_directories(dir / "workspace" / "x");
  // Each path fails the guard in a different way: no workspace in it, a longer name, another
  // letter case, or ".." after the workspace. Scan/../.. resolves to the folder that holds both
  // the workspace and "outside", so accepting it would delete everything.
  const std::string cases[] = {
      tree.outside.string(),
      (dir / "Workspaces" / "x").string(),
      (dir / "workspace" / "x").string(),  // the name is compared exactly
      (tree.root / ".." / "..").string(),  // names the workspace, then climbs out
      (dir / "Workspace" / ".." / "outside").string(),
      "",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(recursive_delete(path.c_str()), -12);
  }
  EXPECT_EQ(recursive_delete(nullptr), -12);
  EXPECT_TRUE(present(tree.root / "a.txt"));
  EXPECT_TRUE(present(dir / "Workspaces" / "x"));
  EXPECT_TRUE(present(dir / "workspace" / "x"));
  expectOutsideIntact(tree);

  // The engine's own name takes over the guard.
  set_workspace_folder_name("Scratch");
  EXPECT_STREQ(workspace_folder_name(), "Scratch");
  // The same tree could be deleted under the old name. Setting a new name not only allows Scratch
  // but also takes the permission away from Workspace.
  EXPECT_EQ(recursive_delete(tree.root.c_str()), -12);
  fs::create_directories(dir / "Scratch" / "old");
  EXPECT_EQ(recursive_delete((dir / "Scratch" / "old").c_str()), 0);
  EXPECT_FALSE(present(dir / "Scratch" / "old"));
}

TEST_F(FsHelpersTest, RemoveTreeVariants) {
  const Tree tree = makeTree(dir.path());
  // Empties the folder and keeps it, where remove_tree takes the folder as well. Neither asks for
  // a workspace name, so callers have to choose the path with care.
  EXPECT_EQ(remove_tree_contents(tree.root.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(tree.root));
  EXPECT_TRUE(entries(tree.root).empty());
  expectOutsideIntact(tree);

  // A link given as the tree itself goes as a link.
  const fs::path link = dir / "link-to-outside";
  fs::create_directory_symlink(tree.outside, link);
  EXPECT_EQ(remove_tree(link.c_str()), 0);
  EXPECT_FALSE(present(link));
  expectOutsideIntact(tree);
  EXPECT_EQ(remove_tree_contents(link.c_str()), 0);  // not opened: nothing to do

  // Spellings that would make the kernel follow the link: still only the link goes.
  for (const char* suffix : {"/", "//", "/.", "/./"}) {
    SCOPED_TRACE(suffix);
    // Made anew in each round because the remove_tree call at the end of the round deletes it.
    fs::create_directory_symlink(tree.outside, link);
    const std::string spelled = link.string() + suffix;
    EXPECT_EQ(remove_tree_contents(spelled.c_str()), 0);
    expectOutsideIntact(tree);
    EXPECT_EQ(remove_tree(spelled.c_str()), 0);
    EXPECT_FALSE(present(link));
    expectOutsideIntact(tree);
  }
  // Builds a second tree, as the first root was emptied above. Here the slash-ended link lies
  // inside a workspace, so the guard passes and the link handling has to protect the outside
  // folder.
  const Tree again = makeTree(dir / "second");
  EXPECT_EQ(recursive_delete((again.root.string() + "/sub/folder-link/").c_str()), 0);
  EXPECT_TRUE(present(again.root / "sub"));
  expectOutsideIntact(again);

  EXPECT_EQ(remove_tree(tree.root.c_str()), 0);
  EXPECT_FALSE(present(tree.root));
  // The two differ on a missing path: there is no tree to remove, which is an error, but a missing
  // folder has no contents left, which counts as done.
  EXPECT_EQ(remove_tree((dir / "missing").c_str()), -1);
  EXPECT_EQ(remove_tree_contents((dir / "missing").c_str()), 0);
}

TEST_F(FsHelpersTest, RemoveTreeReportsAnEntryItCannotDelete) {
  const fs::path locked = dir / "Workspace" / "locked";
  fs::create_directories(locked / "inner");
  writeFile(locked / "inner" / "f", "x");
  // Deleting a file needs write permission on the folder that holds it, not on the file. Without
  // that bit on "inner", f cannot go, and neither can the folders above it. The mode is put back
  // afterwards so that the temporary tree can be cleaned up.
  ASSERT_EQ(::chmod((locked / "inner").c_str(), 0555), 0);
  withoutPrivileges(dir.path(), [&] {
    EXPECT_EQ(remove_tree(locked.c_str()), -1);
    EXPECT_TRUE(present(locked / "inner" / "f"));
  });
  ::chmod((locked / "inner").c_str(), 0755);
}

// ---- Writable folders ----

TEST_F(FsHelpersTest, EnsureWritableDirCreatesAndLeavesNothing) {
  const fs::path folder = dir / "new" / "nested";
  EXPECT_EQ(ensure_writable_dir(folder.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(folder));
  // Writability is tried out by creating a file in the folder, so an empty folder here shows that
  // the trial file was removed again.
  EXPECT_TRUE(entries(folder).empty());
  EXPECT_EQ(errorListText(), "[]");

  // A file of the test file's name belongs to someone: it is left as it was.
  writeFile(folder / "0", "mine");
  // The trial file would be called "0", and that name is taken now. The folder still counts as
  // writable, and the existing file is neither overwritten nor deleted by the clean-up.
  EXPECT_EQ(ensure_writable_dir(folder.c_str()), 0);
  EXPECT_EQ(entries(folder), std::set<std::string>{"0"});
  EXPECT_EQ(readFile(folder / "0"), "mine");
}

TEST_F(FsHelpersTest, EnsureWritableDirRefusesWhatIsNotAFolder) {
  writeFile(dir / "file", "x");
  struct Case {
    fs::path path;
    const char* errors;
  } cases[] = {
      {dir / "file", "[26]"},
      {dir / "file" / "below", "[24]"},  // the status cannot be read (not a folder on the way)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The result is -4 in both rows, so only the recorded error tells the causes apart. The list
    // is emptied each time to keep one row's entry out of the next.
    clear_errors();
    EXPECT_EQ(ensure_writable_dir(c.path.c_str()), -4);
    EXPECT_EQ(errorListText(), c.errors);
  }
  EXPECT_EQ(readFile(dir / "file"), "x");
}

TEST_F(FsHelpersTest, EnsureWritableDirInAReadOnlyFolder) {
  const fs::path readOnly = dir / "read-only";
  fs::create_directory(readOnly);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
  withoutPrivileges(dir.path(), [&] {
    clear_errors();
    EXPECT_EQ(ensure_writable_dir(readOnly.c_str()), -4);
    // Errors appear in the order they were recorded: the lower layer notes its failed open first,
    // then the helper adds its own reason. The child folder below fails earlier, at its creation,
    // and so records a different code.
    EXPECT_EQ(errorListText(), "[3 27]");  // 3: the file layer's own failed open
    clear_errors();
    EXPECT_EQ(ensure_writable_dir((readOnly / "child").c_str()), -4);
    EXPECT_EQ(errorListText(), "[25]");
  });
  ::chmod(readOnly.c_str(), 0755);
}

// ---- Sizes, existence, identity ----

TEST_F(FsHelpersTest, DirSizeCountsRegularFilesOnly) {
  fs::create_directories(dir / "empty");
  EXPECT_EQ(dir_size_u8(norvale::u8string((dir / "empty").string())), 0);
  fs::create_directories(dir / "tree" / "sub" / "deep");
  writeFile(dir / "tree" / "a", std::string(10, 'a'));
  writeFile(dir / "tree" / "sub" / "b", std::string(20, 'b'));
  writeFile(dir / "tree" / "sub" / "deep" / "c", std::string(300, 'c'));
  // Lies outside the tree and is much larger than its files. If the link to it were followed, the
  // sum would be 5330 instead of 10 + 20 + 300 = 330.
  writeFile(dir / "big", std::string(5000, 'x'));
  fs::create_symlink(dir / "big", dir / "tree" / "link-to-file");
  // Points back to the tree that contains it. Following it would count the same files again and
  // again.
  fs::create_directory_symlink(dir / "tree", dir / "tree" / "sub" / "loop");
  EXPECT_EQ(dir_size_u8(norvale::u8string((dir / "tree").string())), 330);
  EXPECT_EQ(dir_size((dir / "tree").c_str()), 330);
  // A missing folder, a null pointer and an unusable name all give 0, just like an empty folder,
  // so the result cannot serve as a test for existence.
  EXPECT_EQ(dir_size((dir / "missing").c_str()), 0);
  EXPECT_EQ(dir_size(nullptr), 0);
  EXPECT_EQ(dir_size("\xff"), 0);
}

TEST_F(FsHelpersTest, ExistenceQueries) {
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "file-link");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "nothing", dir / "dangling");
  struct Case {
    fs::path path;
    // The three answers are independent. A dangling link does not exist but still counts as a
    // file, so is_file may be 1 where path_exists is 0; a device such as /dev/null exists and is
    // neither. Links that lead somewhere are judged by their target.
    int exists, directory, file;
  } cases[] = {
      {dir / "file", 1, 0, 1},          {dir / "folder", 1, 1, 0},  {dir / "file-link", 1, 0, 1},
      {dir / "folder-link", 1, 1, 0},   {dir / "dangling", 0, 0, 1}, {dir / "missing", 0, 0, 0},
      {"/dev/null", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(path_exists(c.path.c_str()), c.exists);
    EXPECT_EQ(is_directory(c.path.c_str()), c.directory);
    EXPECT_EQ(is_file(c.path.c_str()), c.file);
  }
  EXPECT_EQ(path_exists(nullptr), 0);
  EXPECT_EQ(is_file(nullptr), 0);
}

TEST_F(FsHelpersTest, SamePathAndSameFile) {
  writeFile(dir / "a", "x");
  writeFile(dir / "b", "x");
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_directory(dir / "sub");
  writeFile(dir / "file", "x");
  struct Case {
    std::string a, b;
    // samePath asks whether two names lead to one place, and so can be 1 for files that do not
    // exist yet: "missing" and "sub/../missing" match. It is -1 when the question cannot be
    // settled. sameFile needs both files to exist and knows only 1 and 0.
    int samePath, sameFile;
  } cases[] = {
      {(dir / "a").string(), (dir / "a").string(), 1, 1},
      {(dir / "a").string(), (dir / "sub" / ".." / "a").string(), 1, 1},
      {(dir / "a").string(), (dir / "hard").string(), 1, 1},
      {(dir / "a").string(), (dir / "b").string(), 0, 0},
      {(dir / "a").string(), (dir / "missing").string(), 0, 0},
      {(dir / "missing").string(), (dir / "a").string(), 0, 0},
      {(dir / "missing").string(), (dir / "sub" / ".." / "missing").string(), 1, 0},
      {(dir / "gone" / "missing").string(), (dir / "gone" / "missing").string(), 1, 0},
      {(dir / "missing").string(), (dir / "other").string(), 0, 0},
      {(dir / "missing").string(), (dir / "sub" / "missing").string(), 0, 0},
      {(dir / "file" / "x").string(), (dir / "a").string(), -1, 0},  // not a folder on the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(same_path(c.a.c_str(), c.b.c_str()), c.samePath);
    EXPECT_EQ(same_file(c.a.c_str(), c.b.c_str()), c.sameFile);
  }
  // A null path shows the same difference: same_path reports an error with -1, while same_file
  // just says no. Testing same_path for non-zero would therefore take an error for a match.
  EXPECT_EQ(same_path(nullptr, "/"), -1);
  EXPECT_EQ(same_file(nullptr, "/"), 0);
  EXPECT_EQ(same_file("\xff", "/"), 0);
}

// ---- Names ----

TEST_F(FsHelpersTest, NamePieces) {
  struct Case {
    const char* path;
    NV::path::Style style;
    const char* stem;
    const char* name;
    const char* parent;
    const char* extension;
  } cases[] = {
      {"/d/a.txt", NV::path::kNative, "a", "a.txt", "/d", "txt"},
      {"/d/archive.tar.gz", NV::path::kNative, "archive.tar", "archive.tar.gz", "/d", "gz"},
      {"/d/noext", NV::path::kNative, "noext", "noext", "/d", ""},
      {"/d.x/noext", NV::path::kNative, "noext", "noext", "/d.x", ""},
      {"/d/\xc3\xa9t\xc3\xa9.jpg", NV::path::kNative, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9.jpg", "/d", "jpg"},
      {"a.txt", NV::path::kNative, "a", "a.txt", "", "txt"},
      {"C:\\dir\\a.txt", NV::path::kWindows, "a", "a.txt", "C:\\dir", "txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const norvale::u8string path(c.path);
    EXPECT_EQ(NV::path::filename(path, false, c.style).bytes(), c.stem);
    EXPECT_EQ(NV::path::filename(path, true, c.style).bytes(), c.name);
    EXPECT_EQ(NV::path::parentPath(path, c.style).bytes(), c.parent);
    EXPECT_EQ(path_extension_u8(path, c.style).bytes(), c.extension);
  }
}

TEST_F(FsHelpersTest, UniquePathTakesTheFirstFreeNumber) {
  const std::string base = dir.str();
  // Shortens the conversions to and from u8string. The path is only computed, so each step below
  // has to create the file before the next number is reached.
  auto unique = [](const std::string& path) { return unique_path(norvale::u8string(path)).bytes(); };
  EXPECT_EQ(unique(base + "/a.txt"), base + "/a.txt");
  writeFile(base + "/a.txt", "");
  EXPECT_EQ(unique(base + "/a.txt"), base + "/a-1.txt");
  writeFile(base + "/a-1.txt", "");
  EXPECT_EQ(unique(base + "/a.txt"), base + "/a-2.txt");
  // Candidates are built from the given name, never from an earlier candidate.
  EXPECT_EQ(unique(base + "/a-1.txt"), base + "/a-1-1.txt");
  fs::create_directory(base + "/folder");
  EXPECT_EQ(unique(base + "/folder"), base + "/folder-1");
  // A dangling link occupies its name too.
  fs::create_symlink(base + "/nowhere", base + "/link");
  EXPECT_EQ(unique(base + "/link"), base + "/link-1");

  // The namer receives the stem without folder and extension, along with a counter that starts at
  // 1. Both removed parts are put around its result, which is why " (1)" ends up before ".txt".
  const norvale::u8string custom = unique_path_with(
      norvale::u8string(base + "/a.txt"),
      [](const norvale::u8string& stem, uint32_t n) { return stem + norvale::u8string(" (" + std::to_string(n) + ")"); });
  EXPECT_EQ(custom.bytes(), base + "/a (1).txt");
  // The counter is unsigned and has to be printed that way: the same bits read as a signed number
  // would give -2.
  EXPECT_EQ(unique_path_default_namer(norvale::u8string("x"), 4294967294u).bytes(), "x-4294967294");
}

TEST_F(FsHelpersTest, MoveAsideRenamesToTheFirstFreeTwoDigitName) {
  writeFile(dir / "x.log", "first");
  // Calls for the same name count upwards, so the older file keeps the lower number: "first" stays
  // in x-01.log when "second" moves to x-02.log.
  EXPECT_EQ(move_aside((dir / "x.log").c_str()), 0);
  EXPECT_EQ(readFile(dir / "x-01.log"), "first");
  EXPECT_FALSE(present(dir / "x.log"));
  writeFile(dir / "x.log", "second");
  EXPECT_EQ(move_aside((dir / "x.log").c_str()), 0);
  EXPECT_EQ(readFile(dir / "x-02.log"), "second");

  fs::create_directory(dir / "plain");
  EXPECT_EQ(move_aside((dir / "plain").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "plain-01"));

  // Having nothing to move is a success, and so is a null path. Together with the full case below
  // this means that 0 does not promise that the name is free now.
  EXPECT_EQ(move_aside((dir / "missing.log").c_str()), 0);
  EXPECT_FALSE(present(dir / "missing-01.log"));
  EXPECT_EQ(move_aside(nullptr), 0);

  // Every name taken: nothing is renamed.
  writeFile(dir / "full.txt", "kept");
  // Takes all the two-digit numbers, 01 to 99. There is no step to a third digit, so the file
  // stays where it is and the call still returns 0.
  for (int n = 1; n <= 99; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "full-%02d.txt", n);
    writeFile(dir / name, "");
  }
  EXPECT_EQ(move_aside((dir / "full.txt").c_str()), 0);
  EXPECT_EQ(readFile(dir / "full.txt"), "kept");
}

// ---- Whole files ----

TEST_F(FsHelpersTest, ReadFileReturnsEveryByte) {
  std::string bytes;
  // 7 and 256 share no factor, so the products run through every byte value, among them NUL and
  // both newline characters, which a text-minded reader could cut or change.
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
  writeFile(dir / "data", bytes);
  EXPECT_EQ(read_file(norvale::u8string((dir / "data").string())), bytes);
  EXPECT_EQ(read_file(norvale::u8string((dir / "missing").string())), "");
}

TEST_F(FsHelpersTest, CopyFileIntoFilesAndFolders) {
  std::string bytes(9000, '\0');
  // The pattern repeats every 251 bytes, which fits no power-of-two buffer size. A block copied
  // twice or to the wrong place would therefore show up in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const fs::path source = dir / "source.bin";
  writeFile(source, bytes);
  fs::create_directory(dir / "into");
  const norvale::u8string from(source.string());

  EXPECT_TRUE(copy_file(from, norvale::u8string((dir / "copy.bin").string())));
  EXPECT_EQ(readFile(dir / "copy.bin"), bytes);
  // When the target is an existing folder, the copy goes into it under the source's own name.
  EXPECT_TRUE(copy_file(from, norvale::u8string((dir / "into").string())));
  EXPECT_EQ(readFile(dir / "into" / "source.bin"), bytes);

  // Never onto itself, by any name: that would empty the source.
  fs::create_hard_link(source, dir / "alias.bin");
  EXPECT_FALSE(copy_file(from, from));
  EXPECT_FALSE(copy_file(from, norvale::u8string((dir / "alias.bin").string())));
  // The target is the folder that already holds the source, so the resulting path would be the
  // source itself. This has to be noticed after the file name is added, not by comparing the two
  // arguments.
  EXPECT_FALSE(copy_file(from, norvale::u8string(dir.str())));
  EXPECT_EQ(readFile(source), bytes);

  EXPECT_FALSE(copy_file(norvale::u8string((dir / "missing").string()), norvale::u8string((dir / "c2").string())));
  // Missing folders on the way to the target are not created; the copy just fails.
  EXPECT_FALSE(copy_file(from, norvale::u8string((dir / "no" / "folder" / "c3").string())));

  // This variant has three results: 1 for copied, 0 for a copy that failed and -1 for arguments it
  // cannot use. Testing for non-zero would take bad arguments for success.
  EXPECT_EQ(tl_simple_copy_file(source.c_str(), (dir / "c4").c_str()), 1);
  EXPECT_EQ(readFile(dir / "c4"), bytes);
  EXPECT_EQ(tl_simple_copy_file((dir / "missing").c_str(), (dir / "c5").c_str()), 0);
  EXPECT_EQ(tl_simple_copy_file(nullptr, (dir / "c6").c_str()), -1);
  EXPECT_EQ(tl_simple_copy_file(source.c_str(), "\xff"), -1);
}

// ---- Copying between file records ----

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after very few steps. The
    // unsigned multiplication may wrap, which is well defined.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

TEST_F(FsHelpersTest, CopyBytesAcrossSeveralPieces) {
  // More than two pieces of the 2 MiB work buffer, into both kinds of destination: the
  // descriptor kind, whose writes keep the position, and the stream kind, whose writes move it.
  const std::string bytes = pattern(2 * kWorkBufferSize + 12345);
  writeFile(dir / "in", "skip" + bytes);
  struct Case {
    int kind;
    // Where file_tell stands after the copy. The bytes on disk are the same for both kinds, so
    // code that goes on writing at the current position has to know which kind it holds.
    int64_t positionAfter;
  } cases[] = {
      {FILE_KIND_FD, 0},
      {FILE_KIND_STREAM, static_cast<int64_t>(bytes.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FileRecord* source = file_open((dir / "in").c_str(), "rb", FILE_KIND_FD);
    FileRecord* target = file_open((dir / "out").c_str(), "wb", c.kind);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    // Starts behind the four bytes of "skip". The copy has to begin at the source's current
    // position and not at the start of the file, and it leaves that position after the last byte
    // read.
    ASSERT_EQ(file_seek(source, 4), 0);
    EXPECT_EQ(fp_copy_bytes(source, target, static_cast<int64_t>(bytes.size())), 0);
    EXPECT_EQ(file_tell(source), static_cast<int64_t>(bytes.size()) + 4);
    EXPECT_EQ(file_tell(target), c.positionAfter);
    // Freed before the comparison, because a stream may hold its last bytes in memory until it is
    // closed.
    EXPECT_EQ(file_free(&source), 0);
    EXPECT_EQ(file_free(&target), 0);
    // Compares inside EXPECT_TRUE, so a failure does not print two strings of more than four
    // million bytes each.
    EXPECT_TRUE(readFile(dir / "out") == bytes);
  }
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(FsHelpersTest, CopyBytesFailures) {
  writeFile(dir / "in", "0123456789");
  writeFile(dir / "read-only", "");
  // Each row changes one thing about copying from a 10-byte source. Asking for 11 bytes is a short
  // read, a target opened for reading refuses the write, and a count of zero or less succeeds
  // without touching either file.
  struct Case {
    const char* name;
    int64_t count;
    bool cancel;
    bool readOnlyTarget;
    int result;
    const char* errors;
  } cases[] = {
      {"nothing", 0, false, false, 0, "[]"},
      {"negative", -5, false, false, 0, "[]"},
      {"short read", 11, false, false, -34, "[69]"},
      {"write refused", 4, false, true, -3, "[13 70]"},  // 13: the descriptor write itself
      {"cancelled", 4, true, false, -5, "[68]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    FileRecord* source = file_open((dir / "in").c_str(), "rb", FILE_KIND_FD);
    FileRecord* target = c.readOnlyTarget ? file_open((dir / "read-only").c_str(), "rb", FILE_KIND_FD)
                                          : file_open((dir / "out").c_str(), "wb", FILE_KIND_STREAM);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    // The request is made before the copy starts, so even four bytes, far less than one piece, are
    // not copied without looking for it.
    if (c.cancel) progress_request_cancel();
    EXPECT_EQ(fp_copy_bytes(source, target, c.count), c.result);
    // Clears the cancel request, which would otherwise stay set in the process and stop later
    // copies.
    progress_reset();
    if (c.count <= 0) {
      EXPECT_EQ(file_tell(source), 0);
    }
    file_free(&source);
    file_free(&target);
    EXPECT_EQ(errorListText(), c.errors);
    if (c.count <= 0) {
      EXPECT_EQ(readFile(dir / "out"), "");
    }
  }
  EXPECT_EQ(fp_copy_bytes(nullptr, nullptr, 1), -1);
}

TEST_F(FsHelpersTest, SortBufferIsTheNamedTwoMegabyteArray) {
  DynArray* buffer = sort_buffer_new();
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer->name, "sort");
  // The count equals the full size right after creation, so the buffer can be indexed at once
  // without adding elements first.
  EXPECT_EQ(buffer->count, kWorkBufferSize);
  EXPECT_GE(buffer->capacity, kWorkBufferSize);
  static_cast<char*>(buffer->data)[kWorkBufferSize - 1] = 1;  // all of it is usable
  dynarray_free(buffer);
  // The freed array is handed out again at the same address. A pointer kept after dynarray_free
  // would therefore refer to the next user's buffer.
  EXPECT_EQ(sort_buffer_new(), buffer);
  dynarray_free(buffer);
}

// ---- Display paths ----

class LocalizePathTest : public FsHelpersTest {
protected:
  static void SetUpTestSuite() {
    testing_support::testApplication();
    // Created once and never deleted, and nothing uninstalls it, so it stays active for tests that
    // run after this suite. The application object has to exist before a translator can be
    // installed, hence the call before it.
    static auto* translator = new testing_support::TableTranslator({
        {"Images", QString::fromUtf8("Bilder")},
        {"GIF", QString::fromUtf8("GIF-Grafik")},
        {"Long", QString(1500, QChar('x'))},
        {"Wide", QString(600, QChar(0x00E9))},  // 1,200 bytes of two-byte characters
    });
    QCoreApplication::installTranslator(translator);
  }
};

TEST_F(LocalizePathTest, TranslatesEachComponent) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"", ""},
      {"Images/GIF", "Bilder/GIF-Grafik"},
      {"Images", "Bilder"},
      {"/Images", "/Bilder"},
      {"Images//GIF/", "Bilder//GIF-Grafik/"},
      {"Other/Images", "Other/Bilder"},
  };
  for (const Case& c : cases) EXPECT_STREQ(localize_path(c.input), c.output) << c.input;
  EXPECT_STREQ(localize_path(nullptr), "");
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(LocalizePathTest, TooLongResultIsCutAndRecordedOnce) {
  struct Case {
    const char* input;
    // The result holds at most 1023 bytes. In the second row the first component already uses up
    // that space, and the cut is still recorded as one error, not one for each component that no
    // longer fits.
    std::string output;
  } cases[] = {
      {"Long", std::string(1023, 'x')},
      {"Long/Long/Images", std::string(1023, 'x')},
      {"a/Wide", "a/" + [] {
         std::string e;
         // "a/" takes 2 bytes and 510 characters take 1020, together 1022. One more character
         // would need 1024, so the cut falls one byte short of the limit.
         for (int i = 0; i < 510; ++i) e += "\xc3\xa9";
         return e;
       }()},  // 1,023 bytes would end in half a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    clear_errors();
    const std::string result = localize_path(c.input);
    EXPECT_EQ(result, c.output);
    EXPECT_TRUE(norvale::u8string::is_valid_utf8(result.c_str()));
    EXPECT_EQ(errorListText(), "[550]");
  }
}

} // namespace
