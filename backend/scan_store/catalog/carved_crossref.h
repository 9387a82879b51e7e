#pragma once
// Cross-reference of carved files with file systems.
//
// A deleted-files or deep scan finds many files twice: through a file system's metadata and
// by content among the reconstructed files. While the scan's file systems are read, their
// writers record where each file starts (set); after the deep scan, process deletes every
// reconstructed file that starts at one of those places.
//
// One object per reconstructed-files context, used on the scan's worker thread only;
// nothing is locked. The map is not archived: a reloaded scan starts empty.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

struct FsContext;
class CbrDB;

namespace tl {

class CbrCrossRefFS {
 public:
  // The source of a location that is an absolute byte offset on the medium.
  static constexpr int64_t kAbsolute = -1;

  // fs: the reconstructed-files context that owns this object; catalog: its CbrDB, from
  // which process deletes (neither is owned).
  CbrCrossRefFS(FsContext* fs, CbrDB* catalog);

  // Records a file start: an absolute offset (source -1) or an allocation-block number of
  // the file system whose keyref base is source. The last source of a location wins.
  bool set(uint64_t location, int64_t source);
  // The recorded starts as absolute medium offsets; block numbers of a file system that is
  // gone or has no allocation-block layout are left out.
  std::unordered_set<uint64_t> convertCache();
  // Deletes the reconstructed files (never folders) that start at a recorded offset and
  // empties the map. 0, the walk's status or the deletion's.
  int process();

  size_t size() const { return starts_.size(); }

 private:
  FsContext* fs_;
  CbrDB* catalog_;
  std::unordered_map<uint64_t, int64_t> starts_;
};

}  // namespace tl
