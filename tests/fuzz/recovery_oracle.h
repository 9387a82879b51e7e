#pragma once
// Compares what a recovery wrote from a medium on a failing drive with what it wrote from the
// same medium read whole, as a person who has both would: each item of the whole run's tree
// must be in the damaged run's tree
//
// - under its own name with the very same bytes (a link: the same target), or
// - as its partial copy "NAME (incomplete).EXT", listed as partial in the recovery's failure
//   list, at its full size (a carved file: at whatever size, see lengths_from_content), with
//   the listed unreadable ranges covering every byte that differs, holding the fill and
//   nothing else, and lying over the sectors that failed where the scan knows where the
//   file's data lies (a range elsewhere names readable bytes as lost), or
// - missing, and then accounted for: the failure list names it or a folder above it (a
//   stream file "NAME:STREAM" or companion "._NAME" is also accounted for by its file's entry
//   that names what was left out of it, or that drops the file), or the damaged run's scan
//   named a loss before the recovery began and did not find the item at all (a lost folder
//   listing hides its items from the scan, which names the structure it lost, not each
//   item). A file whose own entry drops it whole, though the scan knew where its data lies
//   and some of it lies on sectors that read, should have been kept in part.
//
// A stream file or companion of a file kept in part is written beside that partial copy,
// named after it, and held there to the same rule; one whose file's entry names what was left
// out of it may hold other bytes (a stream's own unreadable sectors are named there). A
// file's extended attributes (user.*: small streams and forks, Finder information) go with
// it: the copy, whole or partial, has each with the same value unless its entry names what
// was left out, or the scan named a loss (of the structure that may have held them).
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
// held to the whole run's bytes as far as it goes; where the scan knows where the file's data
// lies and some of it lies on the sectors that went away, the copy ends at the read that met
// them: not past the first such byte, nor further before it than one read reaches.
//
// Whatever the damaged run has beyond that (partial copies, items the whole run lacks) is not
// looked at. Every problem found is one line of the result; empty when the trees agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"

namespace recovery_oracle {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Where a file's data lies on the medium, piece by piece in the file's order.
struct Piece {
  uint64_t at = 0;      // in the file
  uint64_t length = 0;
  uint64_t medium = 0;  // where it starts on the medium
  bool hole = false;    // no sectors at all: reads as zeros
};
using Layout = std::vector<Piece>;

// The most a copy asks of the drive in one read: a copy that meets a drive gone away keeps
// what it had before that read.
constexpr uint64_t kLongestRead = 1u << 20;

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
  // The medium's byte ranges whose reads fail as bad sectors, and as from a drive gone away.
  Ranges failing;
  Ranges gone;
  // Where the damaged run's scan put the files' data, by path (named as in found): only files
  // whose data it knows whole, in plain runs and holes.
  std::map<std::string, Layout> layouts;
};

namespace detail {

// The files are read side by side a piece at a time, so that memory does not grow with their
// size (a damaged entry can make a recovery write gigabytes).
constexpr uint64_t kPiece = 1u << 20;

// Room for a piece of each of two files, kept for the process: a comparison runs for every
// file of every input, and room taken anew each time was a megabyte cleared, and mapped and
// unmapped again (each unmapping flushing every CPU's address cache), twice over.
inline char* pieceRoom(int which) {
  static thread_local std::unique_ptr<char[]> room[2];
  if (!room[which]) room[which].reset(new char[kPiece]);
  return room[which].get();
}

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
  char* const pieceA = pieceRoom(0);
  char* const pieceB = pieceRoom(1);
  for (uint64_t from = 0; from < end;) {
    const uint64_t data = std::min(nextData(fileA.fd, from, c.a_size), nextData(fileB.fd, from, c.b_size));
    if (data > from) {
      // Zeros in both.
      from = std::min(data, end);
      continue;
    }
    const size_t n = static_cast<size_t>(std::min(end - from, kPiece));
    if (!readAt(fileA.fd, from, pieceA, n)) {
      c.a_readable = false;
      return c;
    }
    if (!readAt(fileB.fd, from, pieceB, n)) return c;
    const bool alike = std::memcmp(pieceA, pieceB, n) == 0;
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

// The name of a stream file or companion (leaf) of the file `owner` when that file is named
// `as` instead, "" when leaf is neither.
inline std::string besideName(const std::string& leaf, const std::string& owner, const std::string& as) {
  if (leaf == "._" + owner) return "._" + as;
  for (const char* mark : {":", "#3A"})
    if (leaf.rfind(owner + mark, 0) == 0) return as + leaf.substr(owner.size());
  return "";
}

// The first byte of [from, to) that no range of the lists covers, UINT64_MAX when there is none.
inline uint64_t firstUncovered(const std::vector<const Ranges*>& lists, uint64_t from, uint64_t to) {
  while (from < to) {
    uint64_t past = from;
    for (const Ranges* list : lists)
      for (const auto& [first, end] : *list)
        if (first <= from && from < end) past = std::max(past, end);
    if (past == from) return from;
    from = past;
  }
  return UINT64_MAX;
}

// The parts of [first, end) that no range of the list covers.
inline Ranges outside(uint64_t first, uint64_t end, const Ranges& list) {
  Ranges out;
  while (first < end) {
    uint64_t past = first;
    uint64_t next = end;
    for (const auto& [from, to] : list) {
      if (from <= first && first < to) past = std::max(past, to);
      if (from > first) next = std::min(next, from);
    }
    if (past == first) out.push_back({first, next});
    first = past > first ? past : next;
  }
  return out;
}

// Calls each(first, end, medium, hole) for the parts of the layout in [from, to) of the file,
// in order, until it answers false.
template <typename Each>
void eachPart(const Layout& layout, uint64_t from, uint64_t to, const Each& each) {
  for (const Piece& p : layout) {
    const uint64_t first = std::max(from, p.at);
    const uint64_t end = std::min(to, p.at + p.length);
    if (first < end && !each(first, end, p.medium + (first - p.at), p.hole)) return;
  }
}

// The first byte of the file whose data lies in the medium's ranges, UINT64_MAX when none does.
inline uint64_t firstOn(const Layout& layout, const Ranges& ranges) {
  uint64_t at = UINT64_MAX;
  for (const Piece& p : layout) {
    if (p.hole) continue;
    for (const auto& [first, end] : ranges) {
      const uint64_t from = std::max(first, p.medium);
      if (from < std::min(end, p.medium + p.length)) at = std::min(at, p.at + (from - p.medium));
    }
  }
  return at;
}

// A file's extended attributes in the user's namespace, by name; an attribute that cannot be
// read has no value.
inline std::map<std::string, std::string> userAttributes(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  const ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::string names(static_cast<size_t>(n), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  if (got <= 0) return out;
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::string value;
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size > 0) {
      value.resize(static_cast<size_t>(size));
      const ssize_t read = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      value.resize(read > 0 ? static_cast<size_t>(read) : 0);
    }
    out[name] = std::move(value);
  }
  return out;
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
          // Its own name says these are its bytes, unless it is a stream or companion whose
          // file's entry names what of it was left out.
          if (!ownerLeftOut(rel))
            problems_.push_back("\"" + rel + "\" holds other bytes under its own name (" + firstDifference(c) + ")");
        } else {
          // A partial copy in both runs: what differs lies in the ranges either run filled.
          const std::string why = partialProblem(rel, rel, whole, there, c, wholeEntry->unreadable);
          if (!why.empty()) problems_.push_back("\"" + rel + "\", partial in both runs: " + why);
        }
      } else {
        attributes(rel, rel, whole, there);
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
    if (besidePartialCopy(rel, whole)) return;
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
      const RecoverFailure* wholeEntry = findWhole(rel);
      const std::string problem =
          c.same() ? "" : partialProblem(candidate, rel, whole, at, c, wholeEntry ? wholeEntry->unreadable : kNoRanges);
      if (problem.empty()) {
        attributes(rel, candidate, whole, at);
        return;
      }
      why = "its partial copy " + problem;
    }
    if (sawCopy) {
      problems_.push_back("\"" + rel + "\": " + why);
      return;
    }
    missing(rel, "is missing", nameTaken, true);
  }

  // A stream file or companion of a file kept in part is written beside that partial copy,
  // named after it: whether it is there (held to the same bytes unless its file's entry names
  // what was left out of it, and then a problem is noted when not).
  bool besidePartialCopy(const std::string& rel, const std::filesystem::path& whole) {
    const std::filesystem::path relPath(rel);
    const std::string leaf = relPath.filename().string();
    const std::string owner = ownerOf(leaf);
    if (owner.empty()) return false;
    const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
    std::error_code ec;
    for (int n = 0; n < 100; ++n) {
      const std::string copy = incomplete_file_name(owner, n);
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(std::filesystem::path(damaged_.folder) / folder / copy, ec)))
        return false;
      const std::string name = besideName(leaf, owner, copy);
      const std::filesystem::path at = std::filesystem::path(damaged_.folder) / folder / name;
      if (name.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(at, ec))) continue;
      const Compared c = compareFiles(whole, at);
      const RecoverFailure* entry = find(folder + copy);
      if (c.same())
        attributes(rel, folder + name, whole, at);
      else if (!entry || entry->left_out.empty())
        problems_.push_back("\"" + rel + "\": \"" + folder + name + "\" beside its file's partial copy holds other bytes (" +
                            firstDifference(c) + ")");
      return true;
    }
    return false;
  }

  // The user's extended attributes of the whole run's file against its copy's (copyRel, at
  // copy): each there with the same value, unless the copy's entry names what was left out of
  // it or the scan lost a structure (which may have held them).
  void attributes(const std::string& rel, const std::string& copyRel, const std::filesystem::path& whole,
                  const std::filesystem::path& copy) {
    if (damaged_.scan_named_losses) return;
    const RecoverFailure* entry = find(copyRel);
    if (entry && !entry->left_out.empty()) return;
    const std::map<std::string, std::string> theirs = userAttributes(copy);
    for (const auto& [name, value] : userAttributes(whole)) {
      const auto at = theirs.find(name);
      if (at == theirs.end())
        problems_.push_back("\"" + rel + "\": \"" + copyRel + "\" lacks its attribute " + name + " and no failure names it");
      else if (at->second != value)
        problems_.push_back("\"" + rel + "\": \"" + copyRel + "\" holds other bytes in its attribute " + name);
    }
  }

  // Whether the entry of the file a stream file or companion belongs with names what was left
  // out of it.
  bool ownerLeftOut(const std::string& rel) const {
    const std::filesystem::path relPath(rel);
    const std::string owner = ownerOf(relPath.filename().string());
    if (owner.empty()) return false;
    const RecoverFailure* entry =
        find((relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : std::string()) + owner);
    return entry && !entry->left_out.empty();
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
  // the name says nothing of this one. isFile: the item is a file (of data the scan may have
  // placed on the medium).
  void missing(const std::string& rel, const std::string& how, bool nameTaken = false, bool isFile = false) {
    for (const Entry& e : entries_) {
      if (e.rel.empty()) continue;
      if (below(e.rel, rel)) return;
      if (e.rel != rel) continue;
      if (isFile && !e.failure->partial) droppedWhole(rel);
      return;
    }
    const std::filesystem::path relPath(rel);
    const std::string folder = relPath.has_parent_path() ? relPath.parent_path().generic_string() + "/" : "";
    const std::string owner = ownerOf(relPath.filename().string());
    if (!owner.empty()) {
      // Its file's entry names what was left out of it, or drops the file and all that goes
      // with it: under the file's own name or that of its partial copy.
      for (const Entry& e : entries_) {
        if (e.rel == folder + owner && (!e.failure->left_out.empty() || !e.failure->partial)) return;
        for (int n = 0; n < 100 && !e.failure->left_out.empty(); ++n)
          if (e.rel == folder + incomplete_file_name(owner, n)) return;
      }
    }
    // A stream file or companion is found with its file.
    const bool found = damaged_.found.count(rel) || (!owner.empty() && damaged_.found.count(folder + owner));
    if (damaged_.scan_named_losses && (nameTaken || !found)) return;
    problems_.push_back("\"" + rel + "\" " + how + " and no failure names it" + (found ? " (the scan found it)" : ""));
  }

  // A file that its entry drops whole: right only where nothing of it could be kept (where the
  // scan knows where its data lies, none of it on a sector that reads). A drive that went away
  // drops whole the files its recovery did not reach.
  void droppedWhole(const std::string& rel) {
    const auto layout = damaged_.layouts.find(rel);
    if (damaged_.went_away || layout == damaged_.layouts.end()) return;
    uint64_t readable = UINT64_MAX;
    eachPart(layout->second, 0, UINT64_MAX, [&](uint64_t first, uint64_t end, uint64_t medium, bool hole) {
      const uint64_t u = hole ? UINT64_MAX : firstUncovered({&damaged_.failing, &damaged_.gone}, medium, medium + (end - first));
      if (u != UINT64_MAX) readable = first + (u - medium);
      return readable == UINT64_MAX;
    });
    if (readable != UINT64_MAX)
      problems_.push_back("\"" + rel + "\" is dropped whole, though its byte " + std::to_string(readable) +
                          " lies on a sector that reads: it could be kept in part");
  }

  // What is wrong with the partial copy at rel (the damaged run's, read from got) of the file
  // fileRel, whose whole run's bytes are in expected (c: how the two compare), bytes the whole
  // run filled (wholeFilled) aside; "" when nothing.
  std::string partialProblem(const std::string& rel, const std::string& fileRel, const std::filesystem::path& expected,
                             const std::filesystem::path& got, const Compared& c, const Ranges& wholeFilled) const {
    const RecoverFailure* entry = find(rel);
    if (!entry || !entry->partial) return "\"" + rel + "\" is not listed as partial";
    // A copy that met a drive gone away stops there (see above).
    const bool cutShort = damaged_.went_away && c.b_size < c.a_size;
    if (c.b_size != c.a_size && !damaged_.lengths_from_content && !cutShort)
      return "\"" + rel + "\" holds " + std::to_string(c.b_size) + " of its " + std::to_string(c.a_size) + " bytes";
    const auto layout = damaged_.layouts.find(fileRel);
    const bool placed = layout != damaged_.layouts.end();
    if (cutShort && placed) {
      const uint64_t gone = firstOn(layout->second, damaged_.gone);
      if (gone != UINT64_MAX && (c.b_size > gone || gone - c.b_size > kLongestRead))
        return "\"" + rel + "\" ends at byte " + std::to_string(c.b_size) + ", not at the read that met the drive gone away (at byte " +
               std::to_string(gone) + ")";
    }
    const std::string uncovered = uncoveredDifference(expected, got, entry->unreadable, wholeFilled);
    if (!uncovered.empty()) return "\"" + rel + "\" differs outside the ranges it names (" + uncovered + ")";
    for (const auto& [first, end] : entry->unreadable) {
      const std::string range = "[" + std::to_string(first) + ", " + std::to_string(end) + ")";
      const uint64_t other = firstNotFill(got, first, end);
      if (other != UINT64_MAX)
        return "\"" + rel + "\" holds other bytes than the fill in the range " + range + " it names (byte " +
               std::to_string(other) + ")";
      if (!placed) continue;
      // Where the scan knows where these bytes lie, they lie on sectors that failed (or where
      // the whole run could not read them either: past the medium's end).
      uint64_t readable = UINT64_MAX;
      for (const auto& [part, partEnd] : outside(first, end, wholeFilled)) {
        eachPart(layout->second, part, partEnd, [&](uint64_t from, uint64_t to, uint64_t medium, bool hole) {
          const uint64_t u =
              hole ? medium : firstUncovered({&damaged_.failing, &damaged_.gone}, medium, medium + (to - from));
          if (u != UINT64_MAX) readable = from + (u - medium);
          return readable == UINT64_MAX;
        });
        if (readable != UINT64_MAX) break;
      }
      if (readable != UINT64_MAX)
        return "\"" + rel + "\" names the range " + range + " unreadable, but its byte " + std::to_string(readable) +
               " lies on a sector that reads";
    }
    return "";
  }

  // The first byte of [first, end) of the file that is not the fill, UINT64_MAX when there is
  // none (or the file cannot be read).
  static uint64_t firstNotFill(const std::filesystem::path& path, uint64_t first, uint64_t end) {
    const OpenFile f(path);
    if (f.fd < 0) return UINT64_MAX;
    end = std::min(end, f.size);
    char* const piece = pieceRoom(0);
    for (uint64_t from = first; from < end;) {
      const uint64_t data = nextData(f.fd, from, f.size);
      if (data > from) {
        from = data;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min(end - from, kPiece));
      if (!readAt(f.fd, from, piece, n)) return UINT64_MAX;
      for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(piece[i]) != kUnreadableFillByte) return from + i;
      from += n;
    }
    return UINT64_MAX;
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
