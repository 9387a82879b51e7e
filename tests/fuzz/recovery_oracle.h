#pragma once
// Compares what a recovery wrote from a medium on a failing drive with what it wrote from the
// same medium read whole, as a person who has both would: each item of the whole run's tree
// must be in the damaged run's tree
//
// - under its own name with the very same bytes (a link: the same target), or
// - as its partial copy "NAME (incomplete).EXT", listed as partial in the recovery's failure
//   list, at its full size (a carved file: at whatever size, see lengths_from_content), with
//   the listed unreadable ranges covering every byte that differs, or
// - missing, and then accounted for: the failure list names it or a folder above it (a
//   stream file "NAME:STREAM" or companion "._NAME" is also accounted for by its file's entry
//   that names what was left out of it), or the damaged run's scan named a loss and did not
//   find the item at all (a lost folder listing hides its items from the scan, which names
//   the structure it lost, not each item).
//
// Carved files are named by their kind and the order they were found in, so a file the damage
// hid entirely moves the numbers of those after it: a carved file may also be under another
// plain name of its folder with the very same bytes, where that name in the whole run is a
// different file; the name it had is then free, and the file it named there held to the rule.
//
// A file the whole run itself could only keep in part (its partial copy is then the item) is
// held to the same rule, the bytes either run filled aside.
//
// Whatever the damaged run has beyond that (partial copies, items the whole run lacks) is not
// looked at. Every problem found is one line of the result; empty when the trees agree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"

namespace recovery_oracle {

// What the damaged run reported beside its tree.
struct DamagedRun {
  std::string folder;             // where it recovered to
  const RecoverFailures* failures = nullptr;
  bool scan_named_losses = false;  // its scan noted at least one loss
  // The items its scan found, as paths relative to the recovery's folder (names as the
  // recovery writes them): an item of the whole run's tree missing here was never found.
  std::set<std::string> found;
  // The items are carved files, whose length the scan reads from their own bytes: one whose
  // bytes could not all be read may be found at another length. Its partial copy is then held
  // to the ranges it names over the bytes both runs have, whatever its length: a walk that read
  // the damage's zeros may stop on the bytes after them, which in the whole run lay inside a
  // structure the damage hid. Under its own name it is held to the very same bytes.
  bool lengths_from_content = false;
  // The whole run's own failure list: a damaged medium can leave even the whole run with
  // partial copies (a file running past the medium's end), whose filled bytes are no data.
  const RecoverFailures* whole_failures = nullptr;
};

namespace detail {

inline bool readAll(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The path relative to root, "" when it does not lie below it.
inline std::string relativeTo(const std::string& root, const std::string& path) {
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(root).lexically_normal());
  const std::string text = rel.generic_string();
  if (text.empty() || text == "." || text.rfind("..", 0) == 0) return "";
  return text;
}

inline bool below(const std::string& folder, const std::string& item) {
  return item.size() > folder.size() && item.compare(0, folder.size(), folder) == 0 && item[folder.size()] == '/';
}

// The name of the file a stream file "NAME:STREAM" or companion "._NAME" belongs with, "" for
// any other name.
inline std::string ownerOf(const std::string& leaf) {
  if (leaf.rfind("._", 0) == 0 && leaf.size() > 2) return leaf.substr(2);
  const size_t colon = leaf.find(':');
  if (colon != std::string::npos && colon > 0) return leaf.substr(0, colon);
  // Under Windows name rules ":" is written "#3A".
  const size_t escaped = leaf.find("#3A");
  if (escaped != std::string::npos && escaped > 0) return leaf.substr(0, escaped);
  return "";
}

class Checker {
 public:
  Checker(const std::string& intact, const DamagedRun& damaged) : intact_(intact), damaged_(damaged) {
    if (damaged.failures)
      for (const RecoverFailure& f : damaged.failures->listed) entries_.push_back({relativeTo(damaged.folder, f.path), &f});
    if (damaged.whole_failures)
      for (const RecoverFailure& f : damaged.whole_failures->listed)
        if (f.partial) wholePartial_.push_back({relativeTo(intact, f.path), &f});
  }

  std::vector<std::string> run() {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(intact_, ec), end;
    if (ec) return problems_;
    if (damaged_.lengths_from_content) indexCarved();
    for (; it != end; it.increment(ec)) {
      if (ec) {
        problems_.push_back("the whole run's tree cannot be listed: " + ec.message());
        break;
      }
      const std::string rel = relativeTo(intact_, it->path().string());
      const std::filesystem::file_status st = it->symlink_status(ec);
      if (ec || rel.empty()) continue;
      const std::filesystem::path there = std::filesystem::path(damaged_.folder) / rel;
      const std::filesystem::file_status other = std::filesystem::symlink_status(there, ec);
      if (std::filesystem::is_directory(st)) {
        if (std::filesystem::is_directory(other)) continue;
        missing(rel, std::filesystem::exists(other) ? "is not a folder there" : "is missing");
        // What it held is accounted for (or not) with it.
        it.disable_recursion_pending();
      } else if (std::filesystem::is_symlink(st)) {
        if (std::filesystem::is_symlink(other)) {
          if (std::filesystem::read_symlink(it->path(), ec) != std::filesystem::read_symlink(there, ec))
            problems_.push_back("\"" + rel + "\": the link's target differs");
        } else {
          missing(rel, "is missing");
        }
      } else if (std::filesystem::is_regular_file(st)) {
        file(rel, it->path(), there, other);
      }
    }
    return problems_;
  }

 private:
  struct Entry {
    std::string rel;
    const RecoverFailure* failure;
  };

  void file(const std::string& rel, const std::filesystem::path& whole, const std::filesystem::path& there,
            const std::filesystem::file_status& other) {
    std::string expected;
    if (!readAll(whole, &expected)) return;
    const std::filesystem::path relPath(rel);
    const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
    // The name holds another file the whole run found: see renumbered below.
    bool nameTaken = false;
    if (std::filesystem::is_regular_file(other)) {
      std::string got;
      if (!readAll(there, &got)) {
        problems_.push_back("\"" + rel + "\" cannot be read back");
        return;
      } else if (got != expected) {
        const RecoverFailure* whole = findWhole(rel);
        if (damaged_.lengths_from_content && !whole && wholeHolds(folder, got)) {
          nameTaken = true;
        } else if (!whole) {
          // Its own name says these are its bytes.
          problems_.push_back("\"" + rel + "\" holds other bytes under its own name (" +
                              firstDifference(expected, got) + ")");
        } else {
          // A partial copy in both runs: what differs lies in the ranges either run filled.
          const std::string why = partialProblem(rel, expected, got, whole->unreadable);
          if (!why.empty()) problems_.push_back("\"" + rel + "\", partial in both runs: " + why);
        }
      }
      if (!nameTaken) return;
    } else if (std::filesystem::exists(other)) {
      problems_.push_back("\"" + rel + "\" is not a file there");
      return;
    }
    if (damaged_.lengths_from_content && renumbered(folder, expected)) return;
    // Its partial copies, "NAME (incomplete).EXT", then "NAME (incomplete)-01.EXT", ...
    std::string why;
    bool sawCopy = false;
    for (int n = 0; n < 100; ++n) {
      const std::string candidate = folder + incomplete_file_name(relPath.filename().string(), n);
      const std::filesystem::path at = std::filesystem::path(damaged_.folder) / candidate;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(at, ec))) {
        if (n > 0) break;
        continue;
      }
      sawCopy = true;
      std::string got;
      if (!readAll(at, &got)) continue;
      if (got == expected) return;
      const RecoverFailure* whole = findWhole(rel);
      const std::string problem = partialProblem(candidate, expected, got, whole ? whole->unreadable : kNoRanges);
      if (problem.empty()) return;
      why = "its partial copy " + problem;
    }
    if (sawCopy) {
      problems_.push_back("\"" + rel + "\": " + why);
      return;
    }
    missing(rel, "is missing", nameTaken);
  }

  // Carved files are named by kind and a number in the order they were found: a file the
  // damage hid entirely moves the numbers of the later ones of its kind. Notes the bytes of
  // the damaged run's files that are not their own name's in the whole run, and of the whole
  // run's files, by folder.
  void indexCarved() {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(damaged_.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!std::filesystem::is_regular_file(it->symlink_status(ec))) continue;
      const std::string rel = relativeTo(damaged_.folder, it->path().string());
      std::string got, own;
      if (rel.empty() || !readAll(it->path(), &got)) continue;
      const std::filesystem::path relPath(rel);
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(std::filesystem::path(intact_) / rel, ec)) &&
          readAll(std::filesystem::path(intact_) / rel, &own) && own == got)
        continue;
      const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
      moved_.insert({folder, std::move(got)});
    }
    std::filesystem::recursive_directory_iterator wit(intact_, ec);
    for (; !ec && wit != end; wit.increment(ec)) {
      if (!std::filesystem::is_regular_file(wit->symlink_status(ec))) continue;
      const std::string rel = relativeTo(intact_, wit->path().string());
      std::string bytes;
      if (rel.empty() || !readAll(wit->path(), &bytes)) continue;
      const std::filesystem::path relPath(rel);
      wholeFiles_.insert({relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "", std::move(bytes)});
    }
  }

  // Whether the whole run found a file of these very bytes in the folder.
  bool wholeHolds(const std::string& folder, const std::string& bytes) const {
    return wholeFiles_.count({folder, bytes}) > 0;
  }

  // Whether the damaged run holds these very bytes under another plain name of the folder (its
  // number moved); each such file answers for one file of the whole run.
  bool renumbered(const std::string& folder, const std::string& bytes) {
    const auto at = moved_.find({folder, bytes});
    if (at == moved_.end()) return false;
    moved_.erase(at);
    return true;
  }

  // nameTaken: the damaged run's file of that name is another file, so that its scan finding
  // the name says nothing of this one.
  void missing(const std::string& rel, const std::string& how, bool nameTaken = false) {
    for (const Entry& e : entries_) {
      if (e.rel.empty()) continue;
      if (e.rel == rel || below(e.rel, rel)) return;
    }
    const std::filesystem::path relPath(rel);
    const std::string owner = ownerOf(relPath.filename().string());
    if (!owner.empty()) {
      const std::string ownerRel =
          (relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : std::string()) + owner;
      for (const Entry& e : entries_)
        if (e.rel == ownerRel && !e.failure->left_out.empty()) return;
    }
    if (damaged_.scan_named_losses && (nameTaken || !damaged_.found.count(rel))) return;
    problems_.push_back("\"" + rel + "\" " + how + " and no failure names it" +
                        (damaged_.found.count(rel) ? " (the scan found it)" : ""));
  }

  // What is wrong with the partial copy at rel (the damaged run's) of a file whose whole
  // run's bytes are expected, bytes the whole run filled (wholeFilled) aside; "" when nothing.
  std::string partialProblem(const std::string& rel, const std::string& expected, const std::string& got,
                             const std::vector<std::pair<uint64_t, uint64_t>>& wholeFilled) const {
    const RecoverFailure* entry = find(rel);
    if (!entry || !entry->partial) return "\"" + rel + "\" is not listed as partial";
    if (got.size() != expected.size() && !damaged_.lengths_from_content)
      return "\"" + rel + "\" holds " + std::to_string(got.size()) + " of its " + std::to_string(expected.size()) +
             " bytes";
    const std::string uncovered = uncoveredDifference(expected, got, entry->unreadable, wholeFilled);
    if (uncovered.empty()) return "";
    return "\"" + rel + "\" differs outside the ranges it names (" + uncovered + ")";
  }

  const RecoverFailure* findWhole(const std::string& rel) const {
    for (const Entry& e : wholePartial_)
      if (e.rel == rel) return e.failure;
    return nullptr;
  }

  const RecoverFailure* find(const std::string& rel) const {
    for (const Entry& e : entries_)
      if (e.rel == rel) return e.failure;
    return nullptr;
  }

  static std::string firstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
      return std::to_string(b.size()) + " bytes where the whole run has " + std::to_string(a.size());
    const auto at = std::mismatch(a.begin(), a.end(), b.begin());
    return "first at byte " + std::to_string(at.first - a.begin());
  }

  // The first differing byte that no listed range of either list covers, "" when there is none.
  static std::string uncoveredDifference(const std::string& a, const std::string& b,
                                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                         const std::vector<std::pair<uint64_t, uint64_t>>& more) {
    // Only the first ranges are listed: past the last one listed, when a list is full, nothing
    // is known of what was filled.
    uint64_t unlistedFrom = UINT64_MAX;
    for (const auto* list : {&ranges, &more})
      if (list->size() >= UnreadableRanges::kMaxListed) unlistedFrom = std::min(unlistedFrom, list->back().second);
    const auto in = [](const std::vector<std::pair<uint64_t, uint64_t>>& list, uint64_t i) {
      return std::any_of(list.begin(), list.end(),
                         [i](const std::pair<uint64_t, uint64_t>& r) { return r.first <= i && i < r.second; });
    };
    for (uint64_t i = 0; i < a.size() && i < b.size() && i < unlistedFrom; ++i) {
      if (a[i] != b[i] && !in(ranges, i) && !in(more, i)) return "byte " + std::to_string(i);
    }
    return "";
  }

  std::string intact_;
  const DamagedRun& damaged_;
  std::vector<Entry> entries_;
  std::vector<Entry> wholePartial_;
  // Of carved items: see indexCarved.
  std::multiset<std::pair<std::string, std::string>> moved_;
  std::set<std::pair<std::string, std::string>> wholeFiles_;
  inline static const std::vector<std::pair<uint64_t, uint64_t>> kNoRanges;
  std::vector<std::string> problems_;
};

}  // namespace detail

// The problems of the damaged run's tree against the whole run's tree (see above).
inline std::vector<std::string> compare(const std::string& intactFolder, const DamagedRun& damaged) {
  return detail::Checker(intactFolder, damaged).run();
}

}  // namespace recovery_oracle
