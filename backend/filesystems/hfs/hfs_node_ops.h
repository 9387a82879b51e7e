#pragma once
// The operations through which the engine browses, selects and recovers an HFS scan, and
// the HFS and HFS+ scanner on the bridge (tl::FileSystemHfs), which reaches them and the
// scanner's other units.
//
// Below the file system's root ({-4, 255}) the tree has two pseudo nodes: {-5, 255} the
// volume's catalog (the item id_catalog) and {-6, 255} the orphans folder (id_orphans);
// every other node is a catalog keynum.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/file_modules/fs_bridge.h"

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

// The attributes of an item, each with its length and at most the first kFsExtAttrHeadBytes
// of its value: a new DynArray of FsExtAttr (names and data allocated with malloc, owned by
// the caller), or null.
DynArray* hfs_node_xattrs(HfsFsContext* ctx, int64_t keynum);
// The compression information of a compressed item into record (16 bytes, little-endian:
// compressed bytes held in the attribute, 0 when they are in the resource fork; a zero
// word; the uncompressed size): 0, or -1.
int hfs_compression_info(HfsFsContext* ctx, int64_t keynum, void* record);

namespace tl {

// The HFS and HFS+ scanner. Its state is the context's own record (HfsFsContext, which
// starts with the common part and is allocated by the scan store with the size the module
// registers), so the object only forwards; destroying it releases what the record owns.
class FileSystemHfs : public FileSystem {
public:
  explicit FileSystemHfs(FsContext* fs);
  ~FileSystemHfs() override;

  const char* name() override { return "HFS"; }
  // The context needs its folder for the keys cache and every work file: -4 without it.
  int opened(int registered) override;

  bool verify(Media* media) override;
  bool detect(Media* media) override;
  int quick_scan(Media* media) override;
  int deleted_scan() override;
  // A deep scan's context holds a catalog only when the scan found catalog nodes.
  int postprocess() override;
  int volume_name(Media* media, char* buffer, size_t size) override;

  int32_t root_child_count() override;
  int64_t node_count() override;
  int node_info(Keyref ref, NodeInfo* info, int which) override;
  int children(Keyref parent, DynArray* out) override;
  DynArray* extents(Keyref ref, int fork) override;
  int set_selection(DynArray* refs, int32_t selection) override;
  int refresh_root_selection() override;
  int recover_selected(const RecoverSettings* settings) override;
  int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                   size_t size) override;
  DynArray* ext_attrs(Keyref ref) override;
  int compression_info(Keyref ref, void* record) override;

  std::vector<AblLayoutRecord> abl_tables() override;
  void choose_abl(int32_t choice) override;
  int32_t current_abl() override;
  int set_layout_value(int32_t value) override;
  int set_layout_offset(int64_t offset) override;

  void flush() override;
  int archive(Archive* archive) override;
  int unarchive(Archive* archive) override;
  void settings_reloaded() override;

private:
  HfsFsContext* hfs() const;
};

}  // namespace tl
