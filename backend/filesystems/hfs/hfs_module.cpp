// The HFS file module: registration, settings and display counters.
#include "backend/filesystems/hfs/hfs_module.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/filesystems/hfs/abl_inference.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/filesystems/hfs/hfs_node_ops.h"
#include "backend/filesystems/hfs/hfs_vh_pairing.h"
#include "common/localized_string.h"
#include "common/progress.h"

// Connects the HFS and HFS+ scanner to the engine. hfs_init makes the module record, registers the
// bridge object over it, then hands a journal parser to the system-files module and three catalog
// readers to the disk-image module. The bridge object keeps no state of its own: its scan hooks
// pass the record on to the scanner's functions. Settings and counter slots live in that record
// and are filled by hfs_load_settings. A counter's name and its slot share one index, so
// reordering this table moves the labels to other counts.
const char* const kHfsCounterNames[kHfsCounterCount] = {
    "hfs+ vol hdrs", "hfs vol hdrs", "hfs hdr nodes", "hfs leafs",   "hfs+ leafs",   "hfs+ pairs",
    "hfs pairs",     "hfs+ folders", "hfs folders",   "hfs+ files",  "hfs files",    "hfs+ extents",
    "hfs extents",   "hfs+ links",   "hfs+ indirect", "hfs+ dlinks", "hfs+ attributes"};

// Null both when no record is registered and when the record found is of another type, so callers
// test the result.
Context_hfs* hfs_module() { return dynamic_cast<Context_hfs*>(fil_module_find(kHfsModuleId)); }

void hfs_clear_counters(Context_hfs* module) {
  if (!module) return;
  // Drops the pointers and leaves the counts behind them as they are; hfs_load_settings hands the
  // slots out again.
  for (auto& c : module->counters) c = nullptr;
  module->debug_level = 0;
}

void hfs_load_settings(Context_hfs* module) {
  if (!module) return;
  char path[64];
  // The category name is translated, so the path depends on the language in use; a name too long
  // for the buffer is cut and still terminated.
  std::snprintf(path, sizeof path, "%s/%s", NVLocalizedString("Scanning").c_str(), "HFS");
  if (fm_node* node = fm_node_get(path, FM_KIND_FS)) {
    module->enabled = static_cast<int32_t>(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
    module->hfs_qs_blocks =
        static_cast<int32_t>(fm_prop_get_int(node, FM_DESC_HFS_QS_BLOCKS, kHfsDefaultQsBlocks, 0));
    module->max_journal_size = fm_prop_get_int(node, FM_DESC_MAX_JOURNAL_SIZE, kHfsDefaultMaxJournal, FM_GET_MARK);
  }
  // Runs even when the settings node is missing, in which case the settings above keep their
  // former values.
  for (int i = 0; i < kHfsCounterCount; ++i)
    find_add_display_var(kHfsCounterNames[i], 6, "HFS", "%lu", &module->counters[i]);
}

namespace tl {

int32_t FileModuleHfs::fs_type() { return FS_TYPE_HFS; }
// Must be the size of the full HFS record: the scanner casts the common FsContext pointer to
// HfsFsContext.
size_t FileModuleHfs::context_size() { return sizeof(HfsFsContext); }
void FileModuleHfs::load_settings() { hfs_load_settings(dynamic_cast<Context_hfs*>(filModule())); }

FileSystem* FileModuleHfs::create_filesystem(FsContext* fs) {
  return new (std::nothrow) FileSystemHfs(fs);
}

void FileModuleHfs::scan_begin() { hfs_scan_begin(filModule()); }
void FileModuleHfs::prepare() { hfs_prepare(filModule()); }
void FileModuleHfs::reset() { hfs_reset(filModule()); }

uint8_t FileModuleHfs::match_block(const uint8_t* data, int length, int64_t) {
  // Reduced to 0 or 1 because the hook returns one byte: a result of 256 would otherwise narrow to
  // 0.
  return hfs_match_block(filModule(), data, length) != 0 ? 1 : 0;
}

fil_block_gate_fn FileModuleHfs::block_gate() { return hfs_block_may_match; }

int FileModuleHfs::end_matching() { return hfs_end_matching(filModule()); }
int FileModuleHfs::parse(Media* media, span* current) {
  return hfs_parse_span(filModule(), media, current);
}
int FileModuleHfs::end_parsing(int aborted) { return hfs_end_parsing(filModule(), aborted); }
int FileModuleHfs::scan_finished() { return hfs_scan_finished(filModule()); }

}  // namespace tl

namespace {

// The system-files module's journal kind, sized by this scanner's journal parser in the
// HFS context the deep scan made for itself.
int parse_carved_journal(ScanContext*, int64_t start, int64_t* end, int64_t* capture) {
  Context_hfs* module = hfs_module();
  auto* ctx = module ? reinterpret_cast<HfsFsContext*>(module->fs_context) : nullptr;
  HfsCarvedJournal out;
  const int rc = hfsp_parse_carved_journal(ctx, start, &out);
  // The outputs are written on success alone; after a failure the caller's values stand.
  if (rc == 0) {
    *end = out.span_end;
    *capture = out.capture;
  }
  return rc;
}

// The catalog readers the disk-image module walks an HFS+ catalog inside an image with.
bool dmg_header_node(const uint8_t* bytes, int32_t length, int32_t* nodeSize, uint32_t* total) {
  // The sign is tested before the cast, which would turn a length of -1 into 4294967295.
  if (!bytes || length < 0) return false;
  const ByteView node(bytes, static_cast<uint32_t>(length));
  HfsNodeDescriptor d;
  HfsBTreeHeader h;
  if (!hfs_read_node_descriptor(node, &d) || !hfs_read_btree_header(node, &h)) return false;
  if (d.forward != 0 || d.backward != 0 || d.kind != kHfsNodeHeader || d.height != 0 ||
      d.records != 3 || d.reserved != 0)
    return false;
  *nodeSize = h.node_size;
  *total = h.total_nodes;
  return true;
}

int64_t dmg_catalog_offset(const uint8_t* header, int64_t offset, int32_t blockSize) {
  constexpr uint32_t kCatalogExtents = 288;  // the catalog fork's extent record
  std::vector<HfsExtent> extents;
  // The caller must supply at least 352 bytes of header (288 + 64), since no length comes in to
  // check. Just the eight extents held there are used.
  if (!header || !hfs_read_extent_record(ByteView(header + kCatalogExtents, 64), true, &extents))
    return -1;
  return hfs_extent_offset(offset, blockSize, extents.data(), static_cast<int>(extents.size()), true);
}

bool dmg_catalog_node_ok(const uint8_t* bytes, int32_t nodeSize) {
  if (!bytes || nodeSize < kHfsNodeDescriptorSize) return false;
  const ByteView node(bytes, static_cast<uint32_t>(nodeSize));
  HfsNodeDescriptor d;
  if (!hfs_read_node_descriptor(node, &d)) return false;
  // A record needs a two-byte offset entry, so a 4096-byte node cannot have more than 2048.
  if (d.records == 0 || d.records > nodeSize / 2) return false;
  for (int64_t i = 0; i < d.records; ++i) {
    const int64_t last = hfs_offset_entry_at(nodeSize, i);
    const int32_t o = hfs_record_start(node, i, last);
    if (o < 0) return false;
    HfsCatalogKey key;
    if (!hfsp_read_catalog_key(slice(node, static_cast<uint32_t>(o)), &key)) return false;
    // 6 is the parent id and the name length with no name; 516 adds 255 UTF-16 units.
    if (key.key_length < 6 || key.key_length > 516) return false;
    // Skips the two-byte length field, the key and a pad byte after an odd key: a record at 14
    // with key length 16 has its data at 32, with 17 at 34.
    const int64_t data = o + 2 + key.key_length + (key.key_length & 1);
    // The record type (a leaf's) or the child's node number's high half (an index node's).
    if (data + 2 > last || node.peekBE16(static_cast<uint32_t>(data)) > 4) return false;
  }
  return true;
}

}  // namespace

void hfs_init() {
  // The record first, so that the bridge takes it (with its settings and counters) for the
  // module rather than making a plain one.
  Context_hfs* module = fil_module_find_or_new<Context_hfs>(kHfsModuleId);
  if (!module) throw std::runtime_error("hfs_init");
  module->date_correction = 0;
  if (!fs_module_register(new tl::FileModuleHfs())) throw std::runtime_error("hfs_init");
  etc_set_journal_parser(parse_carved_journal);
  // Static because the disk-image module is given the table's address, which must outlive this
  // call.
  static const dmg_hfs_readers kReaders{dmg_header_node, dmg_catalog_offset, dmg_catalog_node_ok};
  dmg_set_hfs_readers(&kReaders);
}
