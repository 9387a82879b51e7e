#pragma once
// The operations through which the engine browses, selects and recovers an HFS scan, and
// the filling of a context's operation table with them.
//
// Below the file system's root ({-4, 255}) the tree has two pseudo nodes: {-5, 255} the
// volume's catalog (the item id_catalog) and {-6, 255} the orphans folder (id_orphans);
// every other node is a catalog keynum.
#include <cstddef>
#include <cstdint>
#include <vector>

struct DynArray;
struct FsContext;
struct HfsFsContext;
struct NodeInfo;
struct RecoverSettings;

// The keynum of an operation's (key, keynum byte): a pseudo keynum (-4, -5, -6) or a
// catalog keynum.
int64_t hfs_keynum_of(int32_t key, int32_t keynumByte);

int hfs_node_info(HfsFsContext* ctx, int64_t keynum, NodeInfo* info, int detail);
int hfs_children(HfsFsContext* ctx, int64_t keynum, std::vector<NodeInfo>* out);
int32_t hfs_root_child_count(HfsFsContext* ctx);
int hfs_set_selection(HfsFsContext* ctx, DynArray* refs, int32_t state);
int hfs_update_root_selection(HfsFsContext* ctx);

// The attributes of an item with their bytes: a new DynArray of FsExtAttr (names and data
// allocated with malloc, owned by the caller), or null.
DynArray* hfs_node_xattrs(HfsFsContext* ctx, int64_t keynum);
// The compression information of a compressed item into record (16 bytes, little-endian:
// compressed bytes held in the attribute, 0 when they are in the resource fork; a zero
// word; the uncompressed size): 0, or -1.
int hfs_compression_info(HfsFsContext* ctx, int64_t keynum, void* record);

// Fills the operation slots of an HFS context.
void hfs_install_ops(FsContext* fs);
