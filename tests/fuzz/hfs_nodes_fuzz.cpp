// HFS and HFS+ B-tree nodes from the fuzz input, through the scanner's node parsers: the
// first byte picks the parser (bits 0-1: HFS+ catalog, HFS catalog, HFS+ extents, HFS
// extents; bit 2 set: HFS+ attributes) and the node size (512 << (bits 4-6)), the rest is
// the node. The records found are written into a scratch catalog or attribute store as a
// scan would, over a medium that is the input itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "common/fs_helpers.h"
#include "common/storage.h"

namespace {

struct Scratch {
  storage* store = nullptr;
  HfsFsContext* ctx = nullptr;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR first: the fuzz script gives each run a folder it removes afterwards.
    std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/hfs_nodes_fuzz.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    store = storage_new(nullptr, templ.c_str());
    ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
    if (!store || !ctx) abort();
    ctx->common.storage = store;
    if (hfs_context_setup(ctx) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static const int fd = memfd_create("hfs_nodes_fuzz", 0);
  if (size < 1 || fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Media* media = media_new_with_path(path.c_str());
  if (!media) return 0;
  HfsFsContext* ctx = scratch.ctx;
  ctx->common.media = media;
  if (hfs_set_work_mode(ctx, kWorkCreate) == 0) {
    const int which = data[0] & 3;
    const int32_t nodeSize = 512 << ((data[0] >> 4) & 7);
    std::vector<uint8_t> node(static_cast<size_t>(nodeSize), 0);
    std::copy(data + 1, data + std::min<size_t>(size, static_cast<size_t>(nodeSize) + 1), node.begin());
    if (data[0] & 4) {
      // Attribute values are read back from the medium where the records put them.
      HfsAttrs* writer = hfs_attrs_new(scratch.store, kHfsAttrsWrite);
      uint32_t next = 0;
      int kept = 0;
      // The node read twice, as two leaves of one walk: a fork-data value waiting at the end
      // of the first is continued (or dropped) by the second's records.
      // The volume's own structures in its first blocks: values there are kept marked damaged,
      // and the node read twice gives overlapping runs to mark when the store closes.
      HfsAttrFork pending;
      const HfsAttrVolume volume{512, 0, static_cast<int64_t>(size), {{0, 2048}}};
      for (int pass = 0; pass < 2; ++pass)
        parse_hfsp_attr_node(writer, volume, node.data(), nodeSize, 1, &next, &kept, &pending);
      hfs_attr_fork_drop(&pending);
      hfs_attrs_destroy(writer);
      if (kept > 0) {
        HfsAttrs* reader = hfs_attrs_new(scratch.store, kHfsAttrsRead);
        std::vector<HfsAttr> attrs;
        for (int64_t id : {int64_t{1}, int64_t{16}, int64_t{19}}) hfs_attrs_retrieve(media, reader, id, &attrs);
        hfs_attrs_destroy(reader);
      }
    } else switch (which) {
      case 0: parse_hfsp_cat_node(ctx, node.data(), nodeSize, 0); break;
      case 1: parse_hfss_cat_node(ctx, node.data(), nodeSize); break;
      case 2: parse_hfsp_ext_node(ctx, node.data(), nodeSize); break;
      default: parse_hfss_ext_node(ctx, node.data(), nodeSize); break;
    }
  }
  hfs_close_work_files(ctx);
  ctx->common.media = nullptr;
  media_free(&media);
  return 0;
}
