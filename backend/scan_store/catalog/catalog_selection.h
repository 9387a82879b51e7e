#pragma once
// Selection of a catalog: the mark of every node, saved in "sel-state".
//
// Each node of a catalog carries a three-valued state (0 not marked, 1 marked, 2 partly
// marked: a folder whose children differ). The root of the file system keeps its state in
// FsContext::root_selection, every other keynum in the catalog's TriboolArray. Marking a node
// propagates the value down its subtree and recomputes its ancestors up to the root, keeping
// the file system's selected counters (files, folders, bytes) current. The members that do
// this are CatDB's (catdb.h); this header holds the pieces of the format and the path form.
//
// "sel-state" (little-endian) for a catalog of N keynums, B = (2N + 7) / 8:
//   0      B  the selection array's bytes, four states per byte, first in the top bits
//   B      1  root state
//   B + 1  8  selected folders
//   B + 9  8  selected files
//   B + 17 8  selected bytes
// It is valid only at exactly B + 25 bytes and absent while nothing is marked.
//
// Saving runs on the thread "catdb_write_selection", fed by a queue of int32 values: the
// stop value ends it, any other value asks for one complete rewrite from a snapshot of the
// selection taken under the catalog's selection lock.
#include <cstdint>

constexpr const char* kSelStateFileName = "sel-state";
constexpr const char* kSelWriterThreadName = "catdb_write_selection";
constexpr int32_t kSelWriterStop = 0x0EADBEEF;
constexpr uint64_t kSelStateTrailerSize = 25;

// One entry of a selection path (8 bytes in a DynArray): the node first, then its
// ancestors nearest first, ended by {-1, 0xff}.
struct SelPathEntry {
  int32_t key;
  int32_t high;  // high byte of the keynum
};
constexpr int32_t kSelPathEndKey = -1;
constexpr int32_t kSelPathEndHigh = 0xff;

// Byte size of a valid "sel-state" for a catalog of keyCount keynums.
constexpr uint64_t sel_state_file_size(uint64_t keyCount) {
  return (2 * keyCount + 7) / 8 + kSelStateTrailerSize;
}
