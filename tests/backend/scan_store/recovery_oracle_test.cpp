// The fuzz harnesses' oracle: what a recovery from a failing drive wrote, against what the
// same recovery wrote with every sector read whole.
#include "tests/fuzz/recovery_oracle.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// Cycles through 23 letters from the seed, so with the seeds used here no byte is zero and each
// byte zeroed later is a real difference.
std::string text(size_t n, char seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(seed + i % 23);
  return out;
}

// The whole run: a file of 1000 bytes, its stream file, a folder with a file and a link.
void writeWhole(const fs::path& root) {
  fs::create_directories(root / "Vol" / "Folder");
  writeFile(root / "Vol" / "a.txt", text(1000, 'a'));
  // A stream is kept as a file of its own, named after its file with a colon and the stream's
  // name. Its ten bytes matter to the case that names them unreadable as 0-10.
  writeFile(root / "Vol" / "a.txt:notes", "the stream");
  writeFile(root / "Vol" / "Folder" / "b.txt", text(300, 'B'));
  // The target is relative, so in the copied tree the link leads to that tree's own a.txt.
  fs::create_symlink("a.txt", root / "Vol" / "link");
}

// The file's bytes with [from, to) zeroed, as a partial copy fills what it could not read.
std::string filled(size_t from, size_t to) {
  std::string bytes = text(1000, 'a');
  for (size_t i = from; i < to; ++i) bytes[i] = '\0';
  return bytes;
}

// The whole run kept "c.txt" in part too: its first 10 bytes filled.
void keptInPartByTheWholeRun(const fs::path& damaged, recovery_oracle::DamagedRun* run) {
  // The run keeps a pointer to this list after the function returns, so it is static. It is
  // emptied on each call because two cases use it and would otherwise add up their entries.
  static RecoverFailures whole;
  whole = RecoverFailures{};
  const fs::path copy = damaged.parent_path() / "whole" / "Vol" / "c (incomplete).txt";
  writeFile(copy, filled(0, 10));
  whole.add(copy.string(), true, {{0, 10}});
  run->whole_failures = &whole;
}

// Sets a user attribute on the file.
void setAttribute(const fs::path& path, const std::string& name, const std::string& value) {
  // Linux sets attributes of regular files for ordinary users under the "user." prefix, and the
  // temporary folder's file system has to support them. A failed ASSERT leaves just this helper,
  // and the test goes on.
  ASSERT_EQ(::setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path;
}

// The damaged run's scan placed a.txt's 1000 bytes at byte 8192 of the medium, of which the
// sector at 8704 (the file's bytes 512 to 1000) fails, and so do those of `more`.
void placed(recovery_oracle::DamagedRun* run, recovery_oracle::Ranges more = {}) {
  // The file covers bytes 8192 to 9192 of the medium. File byte 512 lies at 8704, and the failing
  // sector runs on past the file's end to 9216. The key is the path relative to the run's folder.
  run->layouts["Vol/a.txt"] = {{0, 1000, 8192, false}};
  run->failing = {{8704, 9216}};
  // Appended behind the first range, so the list can be out of order, as when [8192, 8704) is
  // added.
  run->failing.insert(run->failing.end(), more.begin(), more.end());
}

// The problems are none (expected empty), or one that holds the expected words.
void expectProblem(const std::vector<std::string>& problems, const std::string& expected) {
  // Exactly one problem is accepted, so a loss that is reported twice fails as well. The front()
  // in the message is evaluated only when the check fails, which means the list has an entry.
  if (expected.empty()) {
    EXPECT_TRUE(problems.empty()) << problems.front();
    return;
  }
  ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems.front());
  EXPECT_NE(problems.front().find(expected), std::string::npos) << problems.front();
}

// One edit made to a fresh pair of trees and the verdict it must bring. The whole tree can be
// edited too, through the parent of the damaged one.
struct Case {
  const char* name;
  // Changes the damaged run (a copy of the whole one) and what it reported.
  std::function<void(const fs::path& damaged, RecoverFailures* failures, recovery_oracle::DamagedRun* run)> damage;
  // Words of the one problem reported, empty for none.
  std::string problem;
};

// Each case starts from two equal trees, edits them and compares. A file under its own name claims
// to be complete, so a difference there is a problem; one that is partial or missing needs an
// entry in the failure list, and the entry may not claim more damage than there was.
TEST(RecoveryOracle, ReportsWhatTheFailingRunLostWithoutSayingSo) {
  // a.txt dropped whole, its entry saying so.
  const auto dropped = [](const fs::path& d, RecoverFailures* f) {
    fs::remove(d / "Vol" / "a.txt");
    // The false marks an entry for something not written at all; partial copies are added with
    // true and their unreadable ranges. Entries carry the full path in the damaged tree.
    f->add((d / "Vol" / "a.txt").string(), false);
  };
  // Replaces a.txt with a marked copy holding the given bytes. The original must go, or the tree
  // would still have the complete file. With listed set to false the copy is made but no entry
  // tells of it.
  const auto partial = [](const fs::path& d, RecoverFailures* f, std::string bytes,
                          std::vector<std::pair<uint64_t, uint64_t>> ranges, bool listed = true) {
    fs::remove(d / "Vol" / "a.txt");
    writeFile(d / "Vol" / "a (incomplete).txt", bytes);
    if (listed) f->add((d / "Vol" / "a (incomplete).txt").string(), true, std::move(ranges));
  };
  // The lambdas that call partial or dropped capture them by reference, so both must outlive this
  // table.
  const std::vector<Case> cases = {
      {"the same trees", [](const fs::path&, RecoverFailures*, recovery_oracle::DamagedRun*) {}, ""},
      {"other bytes under the file's own name",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         // Eight zeroed bytes and no entry: the name says the file is complete, so the first of
         // them is reported.
         writeFile(d / "Vol" / "a.txt", filled(512, 520));
       },
       "\"Vol/a.txt\" holds other bytes under its own name (first at byte 512)"},
      {"a file cut short under its own name",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         writeFile(d / "Vol" / "Folder" / "b.txt", "");
       },
       "\"Vol/Folder/b.txt\" holds other bytes under its own name"},
      {"a partial copy whose ranges cover what differs",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         partial(d, f, filled(0, 512), {{0, 512}});
       },
       ""},
      {"a partial copy with several ranges",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         std::string bytes = filled(0, 10);
         for (size_t i = 512; i < 1000; ++i) bytes[i] = '\0';
         // Both zeroed stretches are named, while bytes 10 to 512 between them still have to
         // match.
         partial(d, f, bytes, {{0, 10}, {512, 1000}});
       },
       ""},
      {"a partial copy that differs outside its ranges",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         // The zeros begin at 500 but the range at 512, so the twelve bytes from 500 on are
         // unexplained.
         partial(d, f, filled(500, 1000), {{512, 1000}});
       },
       "differs outside the ranges it names (byte 500)"},
      {"a partial copy short of the file's size",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         // An unreadable part is expected to be filled, not left off, so a short copy is a problem
         // as long as the drive stayed.
         partial(d, f, text(512, 'a'), {});
       },
       "holds 512 of its 1000 bytes"},
      {"a partial copy that ends where the drive went away",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         partial(d, f, text(512, 'a'), {});
         // The same short copy passes once the drive is said to have gone away, since nothing
         // after that point could be read.
         run->went_away = true;
       },
       ""},
      {"a partial copy that ends where the drive went away, other bytes before it",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // A drive gone away excuses the missing end but not the zeros from byte 100 on, which no
         // range names.
         partial(d, f, filled(100, 512).substr(0, 512), {});
         run->went_away = true;
       },
       "differs outside the ranges it names (byte 100)"},
      {"a partial copy longer than its file where the drive went away",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // It does not excuse extra bytes either: four are added to 1000.
         partial(d, f, text(1000, 'a') + "more", {});
         run->went_away = true;
       },
       "holds 1004 of its 1000 bytes"},
      {"a carved file's partial copy found at another length",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // The copy is 1000 + 2072 = 3072 bytes, longer than the whole run's. Where lengths are
         // found from the content this passes, because the named range reaches to the copy's end.
         partial(d, f, filled(512, 1000) + std::string(2072, '\0'), {{512, 3072}});
         run->lengths_from_content = true;
       },
       ""},
      {"a carved file's partial copy that differs outside its ranges",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // The range [512, 512) is empty and covers nothing, so the zeros from byte 100 on stay
         // unexplained.
         partial(d, f, filled(100, 512), {{512, 512}});
         run->lengths_from_content = true;
       },
       "differs outside the ranges it names (byte 100)"},
      {"a carved file found shorter under its own name",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         // The 600 bytes agree with the start of the file, but a file found shorter under its own
         // name is still reported, even when lengths come from the content.
         writeFile(d / "Vol" / "a.txt", text(600, 'a'));
         run->lengths_from_content = true;
       },
       "\"Vol/a.txt\" holds other bytes under its own name (600 bytes where the whole run has 1000)"},
      // The whole run carved a second file after b.txt; the failing one lost b.txt with the
      // damage and named the second as the first.
      {"a carved file under the number of one the damage hid",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         // The trees are already copied here, so c.txt exists in the whole run alone. The damaged
         // run's b.txt holds its bytes, which stands for carved files numbered one lower after a
         // loss.
         writeFile(d.parent_path() / "whole" / "Vol" / "Folder" / "c.txt", text(200, 'C'));
         writeFile(d / "Vol" / "Folder" / "b.txt", text(200, 'C'));
         run->lengths_from_content = true;
         run->scan_named_losses = true;
         run->found = {"Vol", "Vol/a.txt", "Vol/Folder", "Vol/Folder/b.txt"};
       },
       ""},
      {"a carved file under the number of one lost without a loss named",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         // The same shift without a named loss: the bytes are recognised as those of c.txt, so the
         // real b.txt counts as missing.
         writeFile(d.parent_path() / "whole" / "Vol" / "Folder" / "c.txt", text(200, 'C'));
         writeFile(d / "Vol" / "Folder" / "b.txt", text(200, 'C'));
         run->lengths_from_content = true;
         run->found = {"Vol", "Vol/a.txt", "Vol/Folder", "Vol/Folder/b.txt"};
       },
       "\"Vol/Folder/b.txt\" is missing and no failure names it"},
      {"another volume's file under the name of one lost",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         // Without lengths found from the content, b.txt is held to its own name and its bytes are
         // wrong. The missing c.txt adds no second problem, since the scan named losses and did
         // not list it as found.
         writeFile(d.parent_path() / "whole" / "Vol" / "Folder" / "c.txt", text(200, 'C'));
         writeFile(d / "Vol" / "Folder" / "b.txt", text(200, 'C'));
         run->scan_named_losses = true;
       },
       "\"Vol/Folder/b.txt\" holds other bytes under its own name"},
      {"a partial copy in both runs, filled further in the failing one",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         keptInPartByTheWholeRun(d, run);
         std::string bytes = filled(0, 10);
         for (size_t i = 512; i < 1000; ++i) bytes[i] = '\0';
         writeFile(d / "Vol" / "c (incomplete).txt", bytes);
         // This entry names its own new range alone. The first ten bytes are zero in both runs, so
         // they do not differ.
         f->add((d / "Vol" / "c (incomplete).txt").string(), true, {{512, 1000}});
       },
       ""},
      {"a partial copy in both runs that differs outside both runs' ranges",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         keptInPartByTheWholeRun(d, run);
         std::string bytes = filled(0, 10);
         for (size_t i = 512; i < 1000; ++i) bytes[i] = '\0';
         writeFile(d / "Vol" / "c (incomplete).txt", bytes);
         // The zeros start at 512 but the range at 600, and the whole run's range ends at 10, so
         // byte 512 is covered by neither.
         f->add((d / "Vol" / "c (incomplete).txt").string(), true, {{600, 1000}});
       },
       "\"Vol/c (incomplete).txt\", partial in both runs: \"Vol/c (incomplete).txt\" differs outside the ranges it "
       "names (byte 512)"},
      {"a partial copy the failure list does not name",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         // The bytes and the marked name are right, yet a partial copy has to be in the failure
         // list too.
         partial(d, f, filled(512, 1000), {{512, 1000}}, false);
       },
       "is not listed as partial"},
      {"a file missing without a failure",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         fs::remove(d / "Vol" / "Folder" / "b.txt");
       },
       "\"Vol/Folder/b.txt\" is missing and no failure names it"},
      {"a file missing that the failure list names",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         fs::remove(d / "Vol" / "Folder" / "b.txt");
         f->add((d / "Vol" / "Folder" / "b.txt").string(), false);
       },
       ""},
      {"a folder missing that the failure list names",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         fs::remove_all(d / "Vol" / "Folder");
         // One entry for the folder also answers for the file inside it. Without the entry, the
         // next case expects one problem for the folder and none for its file.
         f->add((d / "Vol" / "Folder").string(), false);
       },
       ""},
      {"a folder missing, said once",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) { fs::remove_all(d / "Vol" / "Folder"); },
       "\"Vol/Folder\" is missing and no failure names it"},
      {"a file the scan lost with its folder's listing",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         fs::remove(d / "Vol" / "Folder" / "b.txt");
         run->scan_named_losses = true;
         // The scan named losses and its list lacks b.txt, so the recovery is not held to a file
         // it was never given.
         run->found = {"Vol", "Vol/a.txt", "Vol/Folder"};
       },
       ""},
      {"a file the scan found but the recovery dropped",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun* run) {
         fs::remove(d / "Vol" / "Folder" / "b.txt");
         run->scan_named_losses = true;
         // Here the scan did find b.txt, so its own losses do not excuse the recovery, and the
         // message says so.
         run->found = {"Vol", "Vol/a.txt", "Vol/Folder", "Vol/Folder/b.txt"};
       },
       "\"Vol/Folder/b.txt\" is missing and no failure names it (the scan found it)"},
      {"a stream dropped with its file's data damaged",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         partial(d, f, filled(512, 1000), {{512, 1000}});
         // The entry for the partial copy speaks of the file's data; it does not cover the stream,
         // which needs words of its own.
         fs::remove(d / "Vol" / "a.txt:notes");
       },
       "\"Vol/a.txt:notes\" is missing and no failure names it"},
      {"a stream its file's entry names as left out",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         fs::remove(d / "Vol" / "a.txt:notes");
         // The stream is named inside the entry of its file, with its name in quotes, and that
         // accounts for the loss.
         f->add_left_out((d / "Vol" / "a.txt").string(), "stream \"notes\"");
       },
       ""},
      {"a stream dropped beside its file's partial copy, the scan having named a loss",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         partial(d, f, filled(512, 1000), {{512, 1000}});
         fs::remove(d / "Vol" / "a.txt:notes");
         run->scan_named_losses = true;
         // The list holds a.txt but not its stream. Finding the file is enough for the stream to
         // count as found, so its loss is reported.
         run->found = {"Vol", "Vol/a.txt", "Vol/Folder", "Vol/Folder/b.txt"};
       },
       "\"Vol/a.txt:notes\" is missing and no failure names it (the scan found it)"},
      {"a stream kept beside its file's partial copy",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         partial(d, f, filled(512, 1000), {{512, 1000}});
         // The stream goes by its file's name, so beside a partial copy it is looked for under the
         // marked name.
         fs::rename(d / "Vol" / "a.txt:notes", d / "Vol" / "a (incomplete).txt:notes");
       },
       ""},
      {"a stream beside its file's partial copy with other bytes",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         partial(d, f, filled(512, 1000), {{512, 1000}});
         fs::remove(d / "Vol" / "a.txt:notes");
         writeFile(d / "Vol" / "a (incomplete).txt:notes", "the other");
       },
       "\"Vol/a (incomplete).txt:notes\" beside its file's partial copy holds other bytes"},
      {"a stream with other bytes that its file's entry names",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         writeFile(d / "Vol" / "a.txt:notes", std::string(10, '\0'));
         // The zeroed stream passes because its file's entry names it together with the unreadable
         // bytes.
         f->add_left_out((d / "Vol" / "a.txt").string(), "stream \"notes\" (unreadable 0-10)");
       },
       ""},
      {"a range over the failing sectors",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         partial(d, f, filled(512, 1000), {{512, 1000}});
         // Range bytes 512 to 1000 lie at 8704 to 9192, wholly within the failing sector, so the
         // claim holds.
         placed(run);
       },
       ""},
      {"a range over sectors that read",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // Byte 0 lies at 8192, which reads, so the range claims more damage than the medium had.
         partial(d, f, filled(0, 1000), {{0, 1000}});
         placed(run);
       },
       "names the range [0, 1000) unreadable, but its byte 0 lies on a sector that reads"},
      {"a range over a sector that reads, behind the failing one",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         run->layouts["Vol/a.txt"] = {{0, 1000, 8192, false}};
         // The failing sector comes first this time. The range starts on it and runs on to byte
         // 512, at 8704, which reads; checking just the start of a range would miss this.
         run->failing = {{8192, 8704}};
         partial(d, f, filled(0, 1000), {{0, 1000}});
       },
       "names the range [0, 1000) unreadable, but its byte 512 lies on a sector that reads"},
      {"a range whose bytes are not the fill",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         std::string bytes = filled(512, 1000);
         // A named range must hold the zero fill throughout, so that a reader of the copy can tell
         // what is missing; one other byte in it is reported.
         bytes[600] = 'x';
         partial(d, f, bytes, {{512, 1000}});
       },
       "holds other bytes than the fill in the range [512, 1000) it names (byte 600)"},
      {"a file dropped whole though part of it reads",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         // Part of the file could be read, so it should have been kept as a partial copy and not
         // dropped.
         dropped(d, f);
         placed(run);
       },
       "\"Vol/a.txt\" is dropped whole, though its byte 0 lies on a sector that reads"},
      {"a file dropped whole, none of it readable",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         dropped(d, f);
         // With the first sector failing too, none of the file's bytes can be read and dropping it
         // is right.
         placed(run, {{8192, 8704}});
       },
       ""},
      {"a file dropped whole where the drive went away",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun* run) {
         dropped(d, f);
         placed(run);
         // The sectors would read, but a drive that went away explains why nothing was kept.
         run->went_away = true;
       },
       ""},
      {"attributes kept",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         // Both trees exist by now, so the attribute is set on each of them.
         setAttribute(d.parent_path() / "whole" / "Vol" / "a.txt", "fork", "the fork");
         setAttribute(d / "Vol" / "a.txt", "fork", "the fork");
       },
       ""},
      {"an attribute lost",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         setAttribute(d.parent_path() / "whole" / "Vol" / "a.txt", "fork", "the fork");
       },
       "\"Vol/a.txt\": \"Vol/a.txt\" lacks its attribute user.fork and no failure names it"},
      {"an attribute with other bytes",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) {
         setAttribute(d.parent_path() / "whole" / "Vol" / "a.txt", "fork", "the fork");
         setAttribute(d / "Vol" / "a.txt", "fork", "the fog");
       },
       "holds other bytes in its attribute user.fork"},
      {"an attribute lost that the file's entry names",
       [](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         setAttribute(d.parent_path() / "whole" / "Vol" / "a.txt", "fork", "the fork");
         // The entry names the attribute without the "user." prefix, while the problem messages
         // show it in full.
         f->add_left_out((d / "Vol" / "a.txt").string(), "attribute \"fork\"");
       },
       ""},
      {"an attribute lost from a partial copy",
       [&](const fs::path& d, RecoverFailures* f, recovery_oracle::DamagedRun*) {
         // A partial copy is held to the file's attributes as well, and its entry, which names
         // just data ranges, does not account for the lost one.
         setAttribute(d.parent_path() / "whole" / "Vol" / "a.txt", "fork", "the fork");
         partial(d, f, filled(512, 1000), {{512, 1000}});
       },
       "\"Vol/a (incomplete).txt\" lacks its attribute user.fork"},
      {"a link missing",
       [](const fs::path& d, RecoverFailures*, recovery_oracle::DamagedRun*) { fs::remove(d / "Vol" / "link"); },
       "\"Vol/link\" is missing and no failure names it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeWhole(dir / "whole");
    // Without copy_symlinks the copy would hold the link's target as a regular file, and the trees
    // would differ before any damage.
    fs::copy(dir / "whole", dir / "damaged", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    RecoverFailures failures;
    recovery_oracle::DamagedRun run;
    run.folder = (dir / "damaged").string();
    run.failures = &failures;
    // Runs after the run's fields are set, so a case can add to them or replace them.
    c.damage(dir / "damaged", &failures, &run);
    const std::vector<std::string> problems = recovery_oracle::compare((dir / "whole").string(), run);
    expectProblem(problems, c.problem);
  }
}

// A copy that meets a drive gone away keeps what it copied before the read that met it: it
// ends at most one read before the first byte that lies where the drive went away, never past it.
TEST(RecoveryOracle, HoldsACopyCutByADriveGoneAwayToTheReadThatMetIt) {
  // The drive goes away 4096 bytes into the third read's worth of data. A copy may end there or up
  // to one longest read earlier, so 2 * longest passes and 0 does not; an end 512 bytes further on
  // lies past it. With no layout the place cannot be worked out, and the cut at 0 is accepted.
  const uint64_t longest = recovery_oracle::kLongestRead;
  const uint64_t size = 3 * longest;
  const uint64_t gone = 2 * longest + 4096;  // in the file, and on the medium
  struct Cut {
    uint64_t at;
    bool placed;  // the scan knows where the file's data lies
    std::string problem;
  };
  const std::vector<Cut> cuts = {
      {gone, true, ""},
      {2 * longest, true, ""},
      {0, false, ""},
      {0, true, "ends at byte 0, not at the read that met the drive gone away (at byte " + std::to_string(gone) + ")"},
      {gone + 512, true, "ends at byte " + std::to_string(gone + 512)},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(std::to_string(c.at) + (c.placed ? " placed" : ""));
    TempDir dir;
    fs::create_directories(dir / "whole" / "Vol");
    fs::create_directories(dir / "damaged" / "Vol");
    const std::string bytes = text(size, 'a');
    writeFile(dir / "whole" / "Vol" / "big.bin", bytes);
    writeFile(dir / "damaged" / "Vol" / "big (incomplete).bin", bytes.substr(0, c.at));
    RecoverFailures failures;
    failures.add((dir / "damaged" / "Vol" / "big (incomplete).bin").string(), true);
    recovery_oracle::DamagedRun run;
    run.folder = (dir / "damaged").string();
    run.failures = &failures;
    // Saying that the drive went away excuses the short copy; the range set next is what its end
    // is measured against.
    run.went_away = true;
    run.gone = {{gone, gone + 512}};
    // The data lies at the start of the medium, so offsets in the file and on the medium are the
    // same numbers.
    if (c.placed) run.layouts["Vol/big.bin"] = {{0, size, 0, false}};
    const std::vector<std::string> problems = recovery_oracle::compare((dir / "whole").string(), run);
    expectProblem(problems, c.problem);
  }
}

// Past the ranges a full list names, nothing is known of what was filled: only the bytes up
// to the last one listed are held to them.
TEST(RecoveryOracle, HoldsAFullRangeListOnlyAsFarAsItReaches) {
  TempDir dir;
  writeWhole(dir / "whole");
  fs::copy(dir / "whole", dir / "damaged", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string bytes = text(1000, 'a');
  // The list is filled to its maximum with one-byte ranges at the even offsets, leaving each odd
  // byte between them uncovered.
  for (uint64_t i = 0; i < UnreadableRanges::kMaxListed; ++i) {
    ranges.push_back({i * 2, i * 2 + 1});
    bytes[i * 2] = '\0';
  }
  // This byte has to lie behind the last range, which starts at 2 * kMaxListed - 2, so the test
  // works while kMaxListed is no more than 450.
  bytes[900] = '\0';  // past the last listed range
  fs::remove(dir / "damaged" / "Vol" / "a.txt");
  writeFile(dir / "damaged" / "Vol" / "a (incomplete).txt", bytes);
  RecoverFailures failures;
  failures.add((dir / "damaged" / "Vol" / "a (incomplete).txt").string(), true, ranges);
  recovery_oracle::DamagedRun run;
  run.folder = (dir / "damaged").string();
  run.failures = &failures;
  EXPECT_TRUE(recovery_oracle::compare((dir / "whole").string(), run).empty());

  // Byte 1 lies between [0, 1) and [2, 3), where the list still says all it knows, so this zero is
  // reported while the one at 900 goes on passing.
  bytes[1] = '\0';  // between two listed ranges
  writeFile(dir / "damaged" / "Vol" / "a (incomplete).txt", bytes);
  const std::vector<std::string> problems = recovery_oracle::compare((dir / "whole").string(), run);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems.front().find("(byte 1)"), std::string::npos) << problems.front();
}

// The files are compared a piece at a time: a difference either side of a piece's edge, or in
// the last short piece, is found where it lies, and a named range reaching over the edge
// covers it on both sides.
TEST(RecoveryOracle, FindsADifferenceAtTheEdgeOfAPiece) {
  const uint64_t piece = recovery_oracle::detail::kPiece;
  // Two full pieces and a last one of five bytes, whose final byte is at 2 * piece + 4.
  const std::string whole = text(2 * piece + 5, 'a');
  struct Edge {
    std::vector<uint64_t> changed;                      // bytes the damaged run's copy differs at
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // empty: the copy keeps the file's name
    std::string problem;                                // empty for none
  };
  // The first three rows change one byte under the file's own name. The next two change a byte on
  // either side of the edge and name just one of them, so the other must be reported; after that a
  // single range covers both. The last row names a range far from the change, which must not cover
  // it.
  const std::vector<Edge> edges = {
      {{piece - 1}, {}, "first at byte " + std::to_string(piece - 1)},
      {{piece}, {}, "first at byte " + std::to_string(piece)},
      {{2 * piece + 4}, {}, "first at byte " + std::to_string(2 * piece + 4)},
      {{piece - 1, piece}, {{piece - 1, piece}}, "(byte " + std::to_string(piece) + ")"},
      {{piece - 1, piece}, {{piece, piece + 1}}, "(byte " + std::to_string(piece - 1) + ")"},
      {{piece - 1, piece}, {{piece - 1, piece + 1}}, ""},
      {{2 * piece + 4}, {{0, 1}}, "(byte " + std::to_string(2 * piece + 4) + ")"},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.problem.empty() ? "covered" : e.problem);
    TempDir dir;
    fs::create_directories(dir / "whole" / "Vol");
    fs::create_directories(dir / "damaged" / "Vol");
    writeFile(dir / "whole" / "Vol" / "big.bin", whole);
    std::string bytes = whole;
    for (uint64_t at : e.changed) bytes[at] = '\0';
    RecoverFailures failures;
    // A copy without ranges keeps its own name and gets no entry, so its message reads "first at
    // byte"; a marked copy is reported with the byte in brackets.
    const fs::path copy = dir / "damaged" / "Vol" / (e.ranges.empty() ? "big.bin" : "big (incomplete).bin");
    writeFile(copy, bytes);
    if (!e.ranges.empty()) failures.add(copy.string(), true, e.ranges);
    recovery_oracle::DamagedRun run;
    run.folder = (dir / "damaged").string();
    run.failures = &failures;
    const std::vector<std::string> problems = recovery_oracle::compare((dir / "whole").string(), run);
    expectProblem(problems, e.problem);
  }
}

// A hole both files have is not read, however long; a byte of data across from a hole in the
// other file is.
TEST(RecoveryOracle, PassesOverHolesBothFilesHaveButNotDataAcrossFromOne) {
  // The files are 1 TiB long with the byte in the middle, so reading them through would take far
  // too long for a test. The temporary folder's file system has to support sparse files of this
  // size.
  const uint64_t size = uint64_t{1} << 40;
  const uint64_t at = uint64_t{1} << 39;
  struct Sparse {
    const char* name;
    bool byteInDamaged;  // the damaged run's copy has the whole run's byte at `at` too
    std::string problem;
  };
  // In the second case the whole run has an "x" where the damaged copy has a hole, which reads as
  // zero. Skipping whatever is a hole in one of the files would miss it.
  for (const Sparse& c : std::vector<Sparse>{{"same", true, ""}, {"missing byte", false, std::to_string(at)}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "whole" / "Vol");
    fs::create_directories(dir / "damaged" / "Vol");
    const auto sparse = [&](const fs::path& path, bool withByte) {
      writeFile(path, "");
      // Growing an empty file this way adds no data, so the whole length is a hole.
      fs::resize_file(path, size);
      if (!withByte) return;
      // Opening for reading as well as writing keeps the file's length; opened for writing alone,
      // it would be truncated to nothing first.
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(at));
      out.put('x');
    };
    sparse(dir / "whole" / "Vol" / "huge.bin", true);
    sparse(dir / "damaged" / "Vol" / "huge.bin", c.byteInDamaged);
    recovery_oracle::DamagedRun run;
    run.folder = (dir / "damaged").string();
    const std::vector<std::string> problems = recovery_oracle::compare((dir / "whole").string(), run);
    expectProblem(problems, c.problem.empty() ? "" : "first at byte " + c.problem);
  }
}

}  // namespace
