#pragma once
// Checks one APFS b-tree node (btree_node_phys_t) held in a block buffer and lists where
// its keys and values lie, without interpreting them. Strict: any inconsistency in the node
// header, in the tree information of a root node or in the table of contents rejects the
// whole node with one diagnostic. Every listed key and value lies inside the buffer.
//
// The node's layout and the reader of its entries are btree_node.h's; a root's tree
// information (btree_info_t, its last 40 bytes) is checked here.
#include <cstdint>
#include <vector>

#include "backend/filesystems/apfs/btree_node.h"

namespace apfs {

struct BTreeNode {
  bool isLeaf = false;
  std::vector<BTreeEntry> entries;  // table-of-contents order
};

class BTreeParser {
public:
  // Entry sizes of a tree with fixed-size entries. Callers clear them or preset them for
  // the tree kind; parsing a root replaces them from its tree information, so one parser
  // serves a root and then the nodes below it.
  uint32_t keySize = 0;
  uint32_t valueSize = 0;

  // `objectType` is the type word the node must carry (its own o_type, or for a node
  // without object header the one the caller expects); `noHeader` whether the node must
  // be flagged as having none. Appends the entries to `node.entries`; on false the node
  // must be discarded.
  bool parse(const uint8_t* buffer, uint32_t size, uint32_t objectType, bool noHeader,
             BTreeNode& node);
};

} // namespace apfs
