#pragma once
// Parsers of the keys and values that b-tree nodes hold: directory records, file extents,
// inodes with their extended fields and extended attributes of file-system trees, snapshot
// metadata, and the object-map object itself. Each checks sizes and inner lengths before
// any use, keeps a handful of fields, and refuses the record with one diagnostic when
// something does not fit; the caller skips it and goes on with the rest of the node. No
// parser reads outside the key and value it was given.
#include <cstdint>

#include "backend/filesystems/apfs/record_storages.h"

namespace apfs {

// Hashed directory key (j_drec_hashed_key_t) and value (j_drec_val_t).
bool parseDirRec(const uint8_t* key, uint32_t keySize, const uint8_t* value, uint32_t valueSize,
                 DirRecStorage::DirRec& dirRec);
// j_file_extent_key_t and j_file_extent_val_t.
bool parseFileExtent(const uint8_t* key, uint32_t keySize, const uint8_t* value,
                     uint32_t valueSize, FileExtentStorage::FileExtent& extent);
// j_inode_val_t with its name and data-stream extended fields.
bool parseInode(const uint8_t* value, uint32_t valueSize, InodeStorage::Inode& inode);
// j_xattr_key_t and j_xattr_val_t at the given offsets of a node buffer of `nodeSize`
// bytes; records where embedded data lies in the node.
bool parseXattr(const uint8_t* node, uint32_t nodeSize, uint32_t keyOffset, uint32_t keySize,
                uint32_t valueOffset, uint32_t valueSize, XAttrStorage::XAttr& xattr);
// j_snap_metadata_val_t.
bool parseSnapMetadata(const uint8_t* value, uint32_t valueSize, Snapshot& snapshot);
// omap_phys_t: the address of its tree, which must be a physical b-tree.
bool parseOMap(const uint8_t* block, uint32_t size, uint64_t& treeOid);

} // namespace apfs
