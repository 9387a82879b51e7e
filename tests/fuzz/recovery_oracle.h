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
// A drive that went away (a read that fails otherwise than on the medium) is no bad sector:
// the copy that meets it stops there, keeping what it copied before, and nothing past it is
// filled. When the failing drive fails so, a partial copy may be short of its file, and is
// held to the whole run's bytes as far as it goes.
//
// Whatever the damaged run has beyond that (partial copies, items the whole run lacks) is not
// looked at. Every problem found is one line of the result; empty when the trees agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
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
  // Some of the drive's reads fail as from a drive that went away: a partial copy may end
  // where a copy met one.
  bool went_away = false;
};

namespace detail {

// The files are read side by side a piece at a time, so that memory does not grow with their
// size (a damaged entry can make a recovery write gigabytes).
constexpr uint64_t kPiece = 1u << 20;

// Where two files differ: their sizes, and the first byte within both (and before limit)
// where they differ in a way that matters, UINT64_MAX when there is none. readable: both
// files could be read through (a_readable: the first one).
struct Compared {
  bool a_readable = false;
  bool readable = false;
  uint64_t a_size = 0;
  uint64_t b_size = 0;
  uint64_t at = UINT64_MAX;
  bool same() const { return readable && a_size == b_size && at == UINT64_MAX; }
};

// Where the next bytes of data lie in fd from offset on: past the end where only a hole
// follows, offset itself where the file system cannot tell.
inline uint64_t nextData(int fd, uint64_t offset, uint64_t size) {
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (at >= 0) return static_cast<uint64_t>(at);
  return errno == ENXIO ? size : offset;
}

// Reads n bytes at offset whole.
inline bool readAt(int fd, uint64_t offset, char* buffer, size_t n) {
  while (n > 0) {
    const ssize_t k = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buffer += k;
    offset += static_cast<uint64_t>(k);
    n -= static_cast<size_t>(k);
  }
  return true;
}

// An open file, closed with it.
struct OpenFile {
  int fd = -1;
  uint64_t size = 0;
  explicit OpenFile(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_size < 0)) {
      ::close(fd);
      fd = -1;
    }
    size = fd >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Compares files a and b up to the first differing byte i < limit for which matters(i),
// stopping there. Where both files have a hole nothing is read: a damaged entry can make a
// recovery write a hole of terabytes.
template <typename Matters>
Compared compareFiles(const std::filesystem::path& a, const std::filesystem::path& b, uint64_t limit,
                      const Matters& matters) {
  Compared c;
  const OpenFile fileA(a);
  if (fileA.fd < 0) return c;
  c.a_readable = true;
  c.a_size = fileA.size;
  const OpenFile fileB(b);
  if (fileB.fd < 0) return c;
  c.b_size = fileB.size;
  const uint64_t end = std::min({c.a_size, c.b_size, limit});
  std::vector<char> pieceA(static_cast<size_t>(std::min(end, kPiece)));
  std::vector<char> pieceB(pieceA.size());
  for (uint64_t from = 0; from < end;) {
    const uint64_t data = std::min(nextData(fileA.fd, from, c.a_size), nextData(fileB.fd, from, c.b_size));
    if (data > from) {
      // Zeros in both.
      from = std::min(data, end);
      continue;
    }
    const size_t n = static_cast<size_t>(std::min(end - from, kPiece));
    if (!readAt(fileA.fd, from, pieceA.data(), n)) {
      c.a_readable = false;
      return c;
    }
    if (!readAt(fileB.fd, from, pieceB.data(), n)) return c;
    const bool alike = std::memcmp(pieceA.data(), pieceB.data(), n) == 0;
    for (size_t i = 0; i < n && !alike; ++i) {
      if (pieceA[i] != pieceB[i] && matters(from + i)) {
        c.readable = true;
        c.at = from + i;
        return c;
      }
    }
    from += n;
  }
  c.readable = true;
  return c;
}

// Compares a and b up to their first difference.
inline Compared compareFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compareFiles(a, b, UINT64_MAX, [](uint64_t) { return true; });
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
    // A file the whole run's tree holds but that cannot be read is no measure.
    if (OpenFile(whole).fd < 0) return;
    const std::filesystem::path relPath(rel);
    const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
    // The name holds another file the whole run found: see renumbered below.
    bool nameTaken = false;
    if (std::filesystem::is_regular_file(other)) {
      const Compared c = compareFiles(whole, there);
      if (!c.a_readable) return;
      if (!c.readable) {
        problems_.push_back("\"" + rel + "\" cannot be read back");
        return;
      } else if (!c.same()) {
        const RecoverFailure* wholeEntry = findWhole(rel);
        std::string got;
        if (damaged_.lengths_from_content && !wholeEntry && carvedBytes(there, &got) && wholeHolds(folder, got)) {
          nameTaken = true;
        } else if (!wholeEntry) {
          // Its own name says these are its bytes.
          problems_.push_back("\"" + rel + "\" holds other bytes under its own name (" + firstDifference(c) + ")");
        } else {
          // A partial copy in both runs: what differs lies in the ranges either run filled.
          const std::string why = partialProblem(rel, whole, there, c, wholeEntry->unreadable);
          if (!why.empty()) problems_.push_back("\"" + rel + "\", partial in both runs: " + why);
        }
      }
      if (!nameTaken) return;
    } else if (std::filesystem::exists(other)) {
      problems_.push_back("\"" + rel + "\" is not a file there");
      return;
    }
    if (damaged_.lengths_from_content) {
      std::string expected;
      if (carvedBytes(whole, &expected) && renumbered(folder, expected)) return;
    }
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
      const Compared c = compareFiles(whole, at);
      if (!c.a_readable) return;
      if (!c.readable) continue;
      if (c.same()) return;
      const RecoverFailure* wholeEntry = findWhole(rel);
      const std::string problem =
          partialProblem(candidate, whole, at, c, wholeEntry ? wholeEntry->unreadable : kNoRanges);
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
      if (rel.empty() || !carvedBytes(it->path(), &got)) continue;
      const std::filesystem::path relPath(rel);
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(std::filesystem::path(intact_) / rel, ec)) &&
          carvedBytes(std::filesystem::path(intact_) / rel, &own) && own == got)
        continue;
      const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
      moved_.insert({folder, std::move(got)});
    }
    std::filesystem::recursive_directory_iterator wit(intact_, ec);
    for (; !ec && wit != end; wit.increment(ec)) {
      if (!std::filesystem::is_regular_file(wit->symlink_status(ec))) continue;
      const std::string rel = relativeTo(intact_, wit->path().string());
      std::string bytes;
      if (rel.empty() || !carvedBytes(wit->path(), &bytes)) continue;
      const std::filesystem::path relPath(rel);
      wholeFiles_.insert({relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "", std::move(bytes)});
    }
  }

  // A carved file's bytes, whole: carved files lie within the medium, so they are small; one
  // larger than kCarvedLimit (or unreadable) answers false and takes no part in renumbering.
  static bool carvedBytes(const std::filesystem::path& path, std::string* out) {
    static constexpr uint64_t kCarvedLimit = 64ull << 20;
    OpenFile f(path);
    if (f.fd < 0 || f.size > kCarvedLimit) return false;
    out->assign(f.size, '\0');
    size_t done = 0;
    while (done < out->size()) {
      const ssize_t n = ::pread(f.fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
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

  // What is wrong with the partial copy at rel (the damaged run's, read from got) of a file
  // whose whole run's bytes are in expected (c: how the two compare), bytes the whole run
  // filled (wholeFilled) aside; "" when nothing.
  std::string partialProblem(const std::string& rel, const std::filesystem::path& expected,
                             const std::filesystem::path& got, const Compared& c,
                             const std::vector<std::pair<uint64_t, uint64_t>>& wholeFilled) const {
    const RecoverFailure* entry = find(rel);
    if (!entry || !entry->partial) return "\"" + rel + "\" is not listed as partial";
    // A copy that met a drive gone away stops there (see above).
    const bool cutShort = damaged_.went_away && c.b_size < c.a_size;
    if (c.b_size != c.a_size && !damaged_.lengths_from_content && !cutShort)
      return "\"" + rel + "\" holds " + std::to_string(c.b_size) + " of its " + std::to_string(c.a_size) + " bytes";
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

  static std::string firstDifference(const Compared& c) {
    if (c.a_size != c.b_size)
      return std::to_string(c.b_size) + " bytes where the whole run has " + std::to_string(c.a_size);
    return "first at byte " + std::to_string(c.at);
  }

  // The first differing byte that no listed range of either list covers, "" when there is none.
  static std::string uncoveredDifference(const std::filesystem::path& a, const std::filesystem::path& b,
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
    const Compared c =
        compareFiles(a, b, unlistedFrom, [&](uint64_t i) { return !in(ranges, i) && !in(more, i); });
    if (c.at == UINT64_MAX) return "";
    return "byte " + std::to_string(c.at);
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
