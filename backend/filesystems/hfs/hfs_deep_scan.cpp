#include "backend/filesystems/hfs/hfs_deep_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/file_modules/file_module.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/abl_inference.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_scores.h"
#include "backend/filesystems/hfs/hfs_vh_pairing.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"

namespace {

// Display counters zeroed when matching starts: everything but the extents and pairs
// counters, which keep their values.
constexpr int kZeroedCounters[] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 13, 14, 15, 16};

HfsFsContext* ownContext(FilModule* module) {
  if (!module || !module->fs_context || module->fs_context->fs_type != FS_TYPE_HFS) return nullptr;
  return reinterpret_cast<HfsFsContext*>(module->fs_context);
}

int compareRqs(void*, const void* a, const void* b) {
  const auto x = static_cast<int64_t>(read_le64(static_cast<const uint8_t*>(a)));
  const auto y = static_cast<int64_t>(read_le64(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

bool validNodeSize(uint32_t size) { return size >= 512 && size <= 32768 && (size & (size - 1)) == 0; }

std::string topFolderName(HfsFsContext* ctx, const HfsScanState* s) {
  if (s && !s->volume_name.empty()) return s->volume_name;
  const char* name = media_get_name(ctx->common.media);
  if (name && name[0]) return name;
  return "HFS";
}

constexpr const char* kDeepVolumesFile = "deep_volumes";
constexpr int kDeepVolumeRecordSize = 40;  // start, end, alloc0 (int64), block size, plus (int32)

}  // namespace

void hfs_deep_save_volumes(HfsFsContext* ctx) {
  const HfsScanState* s = ctx ? ctx->scan : nullptr;
  if (!s || !ctx->common.storage) return;
  FileRecord* f = storage_open(ctx->common.storage, kDeepVolumesFile, "wb", FILE_KIND_STREAM);
  if (!f) return;
  for (const HfsDeepVolume& v : s->deep_volumes) {
    uint8_t r[kDeepVolumeRecordSize] = {};
    write_le64(r, static_cast<uint64_t>(v.start));
    write_le64(r + 8, static_cast<uint64_t>(v.end));
    write_le64(r + 16, static_cast<uint64_t>(v.alloc0));
    write_le32(r + 24, static_cast<uint32_t>(v.block_size));
    write_le32(r + 28, static_cast<uint32_t>(v.plus));
    if (file_write_full(f, r, kDeepVolumeRecordSize) != 0) break;
  }
  file_free(&f);
}

namespace {

void loadDeepVolumes(HfsFsContext* ctx, HfsScanState* s) {
  s->deep_volumes_loaded = true;
  if (!s->deep_volumes.empty() || !ctx->common.storage) return;
  FileRecord* f = storage_open(ctx->common.storage, kDeepVolumesFile, "rb", FILE_KIND_STREAM);
  if (!f) return;
  uint8_t r[kDeepVolumeRecordSize];
  while (s->deep_volumes.size() < kHfsDeepVolumesMax && file_read_full(f, r, kDeepVolumeRecordSize) == 0) {
    HfsDeepVolume v;
    v.start = static_cast<int64_t>(read_le64(r));
    v.end = static_cast<int64_t>(read_le64(r + 8));
    v.alloc0 = static_cast<int64_t>(read_le64(r + 16));
    v.block_size = static_cast<int32_t>(read_le32(r + 24));
    v.plus = read_le32(r + 28) != 0;
    // A damaged file gives no volume rather than a layout that reads elsewhere.
    if (v.start < 0 || v.end <= v.start || v.alloc0 < v.start || v.alloc0 >= v.end || v.block_size < 512 ||
        (v.block_size & 511) != 0)
      continue;
    s->deep_volumes.push_back(v);
  }
  file_free(&f);
}

}  // namespace

uint32_t hfs_deep_tag(const HfsFsContext* ctx, uint32_t id) {
  const HfsScanState* s = ctx ? ctx->scan : nullptr;
  if (!s || s->deep_tag == 0 || id <= 1 || id >= (1u << kHfsDeepTagShift)) return id;
  return id | (s->deep_tag << kHfsDeepTagShift);
}

int64_t hfs_deep_tag_link(const HfsFsContext* ctx, uint32_t number) {
  const HfsScanState* s = ctx ? ctx->scan : nullptr;
  return static_cast<int64_t>((uint64_t{s ? s->deep_tag : 0u} << 32) | number);
}

void hfs_deep_note_header(HfsFsContext* ctx, const uint8_t* header, int64_t position, bool hfsPlus) {
  HfsScanState* s = ctx ? hfs_scan_state(ctx) : nullptr;
  if (!s || !header || position < 1024) return;
  uint8_t record[kHfsVhRecordSize];
  hfs_make_vh_record(header, position, 0, hfsPlus, record);
  HfsDeepVolume v;
  v.plus = hfsPlus ? 1 : 0;
  v.block_size = static_cast<int32_t>(read_le32(record + hfs_vh_field::kBlockSize));
  const uint64_t total = read_le32(record + hfs_vh_field::kTotalBlocks);
  v.start = position - 1024;
  v.alloc0 = static_cast<int64_t>(read_le64(record + hfs_vh_field::kOffset));
  if (v.block_size < 512 || (v.block_size & 511) != 0 || total == 0 || v.alloc0 < v.start) return;
  // No place on a medium lies near the int64 range: such a header is damage, never a volume.
  const uint64_t area = total * static_cast<uint64_t>(v.block_size);
  if (area > static_cast<uint64_t>(INT64_MAX / 4) || v.alloc0 > INT64_MAX / 4) return;
  // HFS+ counts the whole volume in blocks; HFS has its alternate block after the blocks.
  v.end = hfsPlus ? v.start + static_cast<int64_t>(area) : v.alloc0 + static_cast<int64_t>(area) + 1024;
  for (const HfsDeepVolume& known : s->deep_volumes)
    if (known.plus == v.plus && position >= known.start && position < known.end + 1024) return;
  if (static_cast<int>(s->deep_volumes.size()) >= kHfsDeepVolumesMax) return;
  s->deep_volumes.push_back(v);
  log_info("HFS%s volume at %lld: %lld bytes, blocks of %d from %lld", hfsPlus ? "+" : "",
           static_cast<long long>(v.start), static_cast<long long>(v.end - v.start), v.block_size,
           static_cast<long long>(v.alloc0));
}

const HfsDeepVolume* hfs_deep_volume_at(HfsFsContext* ctx, int64_t position) {
  HfsScanState* s = ctx ? hfs_scan_state(ctx) : nullptr;
  if (!s) return nullptr;
  if (!s->deep_volumes_loaded) loadDeepVolumes(ctx, s);
  const HfsDeepVolume* found = nullptr;
  for (const HfsDeepVolume& v : s->deep_volumes)
    if (position >= v.start && position < v.end && (!found || v.start > found->start)) found = &v;
  return found;
}

int hfs_item_layout(HfsFsContext* ctx, const uint8_t* key, int32_t* blockSize, int64_t* offset, int64_t* end) {
  if (end) *end = INT64_MAX;
  if (!ctx) return -1;
  // Only a deep scan notes volumes; the items it made itself lie nowhere. A layout the user
  // typed in is taken for every item.
  if (ctx->scan_type == SCAN_TYPE_DEEP && ctx->current_abl_set != kHfsUserAbl && key &&
      !(key_flags(key) & kKeySynthetic)) {
    if (const HfsDeepVolume* v = hfs_deep_volume_at(ctx, static_cast<int64_t>(read_le64(key + cat_key_field::kPosition)))) {
      if (blockSize) *blockSize = v->block_size;
      if (offset) *offset = v->alloc0;
      if (end) *end = v->end;
      return 0;
    }
  }
  return hfs_current_layout(ctx, blockSize, offset);
}

namespace {

// Parses one node of the deep scan that lay at position: its items carry that position, the
// group the caller set and the tag of the volume that holds it. The node parser's status.
int parseDeepNode(HfsFsContext* ctx, HfsScanState* s, const uint8_t* node, uint32_t size, int32_t code,
                  int64_t position, HfsNodeGaps* gaps = nullptr) {
  s->last_read_pos = position;
  const HfsDeepVolume* volume = hfs_deep_volume_at(ctx, position);
  s->deep_tag = volume ? static_cast<uint32_t>(volume - s->deep_volumes.data()) : 0;
  const bool catalog = code == HFS_NODE_HFSP_CATALOG || code == HFS_NODE_HFS_CATALOG;
  if (s->deep_tag == 0 && catalog) ++s->deep_untagged_nodes;
  if (catalog) s->deep_parsed_nodes.insert(position);
  s->prev_cat_loc = -1;
  int status = 0;
  switch (code) {
    case HFS_NODE_HFSP_CATALOG:
      // A node read with gaps is in the state's buffer.
      status = gaps ? hfsp_parse_catalog_node(ctx, "catalog node at byte " + std::to_string(position), position,
                                              static_cast<int32_t>(size), gaps)
                    : parse_hfsp_cat_node(ctx, node, static_cast<int32_t>(size), 0);
      ++s->deep_catalog_nodes;
      break;
    case HFS_NODE_HFS_CATALOG:
      status = parse_hfss_cat_node(ctx, node, static_cast<int32_t>(size));
      ++s->deep_catalog_nodes;
      break;
    case HFS_NODE_HFSP_EXTENTS:
      status = parse_hfsp_ext_node(ctx, node, static_cast<int32_t>(size));
      break;
    case HFS_NODE_HFS_EXTENTS:
      status = parse_hfss_ext_node(ctx, node, static_cast<int32_t>(size));
      break;
    default:
      // Attribute nodes go to the attribute store, which this scan does not keep.
      break;
  }
  s->deep_tag = 0;
  return status;
}

}  // namespace

int hfs_prepare(FilModule* module) {
  auto* hfs = dynamic_cast<Context_hfs*>(module);
  HfsFsContext* ctx = ownContext(module);
  if (!hfs || !ctx) return 0;
  HfsScanState* s = hfs_scan_state(ctx);
  if (s) {
    s->scratch.clear();
    s->deep_catalog_nodes = 0;
    s->match_window_pos = -1;
    s->deep_volumes.clear();
    s->deep_volumes_loaded = true;
    s->deep_tag = 0;
    s->deep_untagged_nodes = 0;
    s->deep_parsed_nodes.clear();
    s->match_bad_sectors.clear();
  }
  hfs_clear_counters(hfs);
  if (ctx->scan_type != SCAN_TYPE_DEEP) abl_table_clear(ctx->abl_table);
  hfs_load_settings(hfs);
  cat_reset_converted(ctx);
  ctx->cat_grp = 0;
  ctx->cat_loc = 0;
  ctx->last_node_pos = -1;
  ctx->group_length = 0;
  if (hfs_open_match_files(ctx) != 0) log_error("hfs_prepare: can't create the match files");
  for (int index : kZeroedCounters)
    if (hfs->counters[index]) *hfs->counters[index] = 0;
  if (const fil_framework_ops* framework = fil_module_framework(); framework && framework->path_register)
    framework->path_register("hfs", static_cast<int64_t>(kHfsModuleId) << 16, 0);
  return 0;
}

int hfs_scan_begin(FilModule* module) {
  if (!module || !module->scan || module->scan->scan_type != SCAN_TYPE_DEEP) return 0;
  FsContext* fs = fs_new_of_type(module->scan, FS_TYPE_HFS);
  if (!fs) return -1;
  module->fs_context = fs;
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -1;
  fs->options |= 0x8;
  file_free(&s->rqs);
  s->rqs = storage_open(fs->storage, "rqs", "wb", FILE_KIND_STREAM);
  // The deep scan may already be reading the medium in order: its position is put back.
  Media* media = scx_get_media(module->scan);
  const int64_t position = media_get_byte_pos(media);
  const int rc = hfs_quick_scan(ctx);
  if (media && position >= 0 && position < media_get_size(media)) media_seek(media, position);
  fs->options &= ~0x8;
  file_free(&s->rqs);
  if (rc == 0) {
    RecordFile* rqs = recfile_new(fs->storage, "rqs", 0);
    if (rqs && recfile_set_record_size(rqs, 16) == 0) {
      recfile_set_compare(rqs, compareRqs, nullptr);
      recfile_sort(rqs, 0);
    }
    recfile_free(&rqs);
  }
  return 0;
}

int hfs_parse_span(FilModule* module, Media* media, span* current) {
  if (!module) return -1;
  HfsFsContext* ctx = ownContext(module);
  if (!media) return -7;
  if (!ctx || !current) return 0;
  const int sought = media_seek(media, current->start);
  if (sought != 0) {
    add_error(engine_error::kHfsSpanSeek);
    return sought;
  }
  ctx->cat_loc = current->start;
  if (current->subtype == kHfsSpanHfspVh || current->subtype == kHfsSpanMdb) {
    // A volume's header: noted, so that the nodes after it are read as its own.
    const uint8_t* header = nullptr;
    uint8_t copy[kHfsHeaderSize];
    const int got = media_get_bytes_full(media, &header, kHfsHeaderSize);
    if (got == -15 && hfs_read_at(ctx, current->start, copy, kHfsHeaderSize) == kHfsHeaderSize) header = copy;
    else if (got != 0) header = nullptr;
    if (header) hfs_deep_note_header(ctx, header, current->start, current->subtype == kHfsSpanHfspVh);
    return 0;
  }
  if (current->subtype != kHfsSpanNode) return 0;
  const int32_t code = static_cast<int32_t>(current->words[0]);
  const uint32_t size = current->words[1];
  ctx->match_score.node_code = code;
  ctx->cat_grp = static_cast<int32_t>(current->words[2]);
  if (!validNodeSize(size)) return 0;
  ctx->match_score.nodesize = static_cast<int32_t>(size);
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -10;
  const uint8_t* node = nullptr;
  const int rc = media_get_bytes_full(media, &node, static_cast<int32_t>(size));
  if (rc == -15) {
    // No reader: read the node straight from the medium.
    s->node.resize(size);
    if (hfs_read_at(ctx, current->start, s->node.data(), static_cast<int32_t>(size)) != static_cast<int32_t>(size))
      return -1;
    node = s->node.data();
  } else if (rc != 0) {
    return rc;
  }
  const int status = parseDeepNode(ctx, s, node, size, code, current->start);
  ctx->cat_grp = static_cast<int32_t>(current->words[2]);
  // A damaged node is skipped, not the scan; a write failure ends it.
  return status == -3 ? -3 : 0;
}

namespace {

// The catalog nodes the catalog pass noted when the scan began that the parse phase did not
// read, each read and parsed on its own: a read of the scan that failed as a whole (and was
// searched as zeros) must not cost the nodes beside the sectors that failed. An HFS+ node
// with sectors that fail lists the records of the others; a node is reported once, by the
// catalog pass when it met the failure first. 0, or -3.
int parseMissedNodes(HfsFsContext* ctx, HfsScanState* s) {
  FileRecord* rqs = ctx->common.storage ? storage_open(ctx->common.storage, "rqs", "rb", FILE_KIND_STREAM) : nullptr;
  if (!rqs) return 0;
  int status = 0;
  int64_t read = 0;
  uint8_t r[16];
  while (status != -3 && !progress_cancel_requested() && file_read_full(rqs, r, sizeof r) == 0) {
    const auto position = static_cast<int64_t>(read_le64(r));
    const uint32_t size = read_le32(r + 8);
    const auto code = static_cast<int32_t>(read_le16(r + 12));
    // Only leaves hold items.
    if (read_le16(r + 14) == 0 || position < 0 || !validNodeSize(size) || s->deep_parsed_nodes.count(position) ||
        (code != HFS_NODE_HFSP_CATALOG && code != HFS_NODE_HFS_CATALOG))
      continue;
    s->node.resize(size);
    HfsNodeGaps gaps;
    const int32_t got = hfs_read_node(ctx, position, s->node.data(), static_cast<int32_t>(size), &gaps.unread);
    const bool holed = std::find(gaps.unread.begin(), gaps.unread.end(), true) != gaps.unread.end();
    const bool plus = code == HFS_NODE_HFSP_CATALOG;
    if (got != static_cast<int32_t>(size) || (holed && !plus)) {
      if (s->reported_nodes.insert(position).second)
        fs_report_unreadable(plus ? engine_error::kHfspNodeRead : engine_error::kHfsNodeRead, plus ? "HFS+" : "HFS",
                             "catalog node at byte " + std::to_string(position), position, int64_t{size},
                             position + int64_t{size} > hfs_medium_size(ctx),
                             "the folders and files it holds are not listed");
      continue;
    }
    ctx->cat_grp = 0;
    status = parseDeepNode(ctx, s, s->node.data(), size, code, position, holed ? &gaps : nullptr);
    ++read;
  }
  file_free(&rqs);
  if (read > 0)
    log_info("HFS deep scan: %lld catalog nodes the matching missed were read", static_cast<long long>(read));
  return status == -3 ? -3 : 0;
}

}  // namespace

int hfs_end_parsing(FilModule* module, int aborted) {
  HfsFsContext* ctx = ownContext(module);
  if (!ctx || (ctx->scan_type != SCAN_TYPE_QUICK && ctx->scan_type != SCAN_TYPE_DEEP)) return 0;
  HfsScanState* s = hfs_scan_state(ctx);
  // The volume's top folder, named after the volume's root folder when one was read; only
  // when catalog nodes were found, so that a medium without HFS shows no empty volume.
  if (!aborted && s && ctx->scan_type == SCAN_TYPE_DEEP && ctx->common.mode == kWorkCreate &&
      parseMissedNodes(ctx, s) == -3)
    log_error("hfs_end_parsing: can't write the items of the catalog nodes the matching missed");
  if (s && ctx->scan_type == SCAN_TYPE_DEEP) hfs_deep_save_volumes(ctx);
  if (!aborted && s && s->deep_untagged_nodes > 0 && ctx->common.mode == kWorkCreate) {
    const std::string top = topFolderName(ctx, s);
    if (cat_write_synthetic_folder(ctx, top.c_str(), ctx->id_catalog, kHfsIdRoot) < 0)
      log_error("hfs_end_parsing: can't write the top folder");
  }
  return hfs_parse_done_ctx(ctx);
}
