// The HFS+ attributes B-tree read into the scan's attribute store.
#include "backend/filesystems/hfs/hfs_attributes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/codecs/decmpfs.h"
#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_scores.h"
#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "common/byte_order.h"
#include "common/log_file.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kAttrInline = 0x10;
constexpr uint32_t kAttrForkData = 0x20;
constexpr uint32_t kAttrExtents = 0x30;
constexpr int32_t kMinKeyLength = 12;
constexpr int32_t kMaxKeyLength = 266;
constexpr int kMaxNameUnits = 127;
// The module's "hfs+ attributes" display counter.
constexpr int kCounterAttributes = 16;

// Adds the extents (8 of 8 bytes at extents) to the waiting fork until its size is covered:
// false for an extent that is damaged (at block 0, past or across the end of the volume or
// the medium) or one run too many.
bool addExtents(HfsAttrFork* fork, const HfsAttrVolume& volume, const uint8_t* extents) {
  const ByteView record(extents, kHfspExtentRecordSize);
  HfsExtent e;
  int64_t end = volume.mediumSize;
  if (volume.end > 0 && (end <= 0 || volume.end < end)) end = volume.end;
  for (int i = 0; fork->remaining > 0 && hfs_read_extent(record, i, true, &e); ++i) {
    const uint64_t start = e.start;
    const uint64_t count = e.count;
    if (count == 0) break;
    // Block numbers are 32 bits and block sizes at most 2^24: no product overflows.
    const int64_t offset = volume.start + static_cast<int64_t>(start) * volume.blockSize;
    if (start == 0 || fork->runs.size() >= static_cast<size_t>(kHfsAttrMaxRuns)) return false;
    const uint64_t bytes = std::min<uint64_t>(count * static_cast<uint64_t>(volume.blockSize), fork->remaining);
    if (end > 0 && (offset >= end || static_cast<int64_t>(bytes) > end - offset)) return false;
    fork->runs.push_back({offset, static_cast<int64_t>(bytes)});
    fork->remaining -= bytes;
    fork->blocks += count;
  }
  return true;
}

// A fork-data attribute whose fork cannot be read: kept in store (when given) marked damaged,
// so that its file is reported without it, never counted whole.
void dropFork(HfsAttrs* store, HfsAttrFork* fork, const char* why) {
  if (fork->active) {
    log_info("Fork-data attribute kept as damaged (%s): name=%s size=%llu", why, log_name(fork->name).c_str(),
             static_cast<unsigned long long>(fork->size));
    hfs_attrs_store_damaged(store, fork->fileId, fork->name.c_str(), fork->size, kHfsAttrUnreadable);
  }
  *fork = HfsAttrFork{};
}

// Stores the waiting fork once its runs cover it, marked damaged when one of them lies in
// the volume's own structures: true when it was stored.
bool storeWhenWhole(HfsAttrs* store, const HfsAttrVolume& volume, HfsAttrFork* fork) {
  if (fork->remaining > 0) return false;
  int damage = 0;
  for (const HfsAttrRun& r : fork->runs)
    for (const HfsAttrRun& m : volume.metadata)
      if (r.offset < m.offset + m.length && m.offset < r.offset + r.length) damage = kHfsAttrInMetadata;
  if (damage != 0)
    log_info("Fork-data attribute lies in the volume's structures: name=%s", log_name(fork->name).c_str());
  hfs_attrs_store_runs(store, fork->fileId, fork->name.c_str(), fork->runs, damage);
  *fork = HfsAttrFork{};
  return true;
}

// One record [p, end) of the node: true when it was kept in the store (or, for a fork-data
// record, taken to wait for its extents records).
bool parseRecord(HfsAttrs* store, const HfsAttrVolume& volume, const uint8_t* node, int32_t p, int32_t end,
                 int64_t nodePosition, HfsAttrFork* pending) {
  const int32_t length = end - p;
  if (length <= 13) return false;
  using namespace hfsp_attr_key_field;
  const uint8_t* r = node + p;
  const int32_t k = read_be16(r + kKeyLength);
  if (k < kMinKeyLength || k > kMaxKeyLength || length < k + 2) return false;
  const int u = read_be16(r + kNameLength);
  if (u < 1 || u > kMaxNameUnits || k < 12 + 2 * u || length < 2 * u + static_cast<int32_t>(kName)) return false;
  const std::string name = hfs_utf16be_name(r + kName, u);
  if (name.empty()) return false;
  const int64_t fileId = read_be32(r + kFileId);
  const int32_t data = k + 2;  // record data after the key
  if (length < data + 4) return false;
  const uint32_t type = read_be32(r + data);
  if (type == kAttrExtents) {
    // reserved (4), then 8 extents.
    const bool continues = pending && pending->active && pending->fileId == fileId && pending->name == name &&
                           read_be32(r + kStartBlock) == pending->blocks && length >= data + 8 + 64;
    if (!continues) {
      log_info("Unhandled kHFSPlusAttrExtents record.");
      if (pending) dropFork(store, pending, "its extents records do not follow on");
      return false;
    }
    if (!addExtents(pending, volume, r + data + 8)) {
      dropFork(store, pending, "a damaged extent");
      return true;
    }
    if (storeWhenWhole(store, volume, pending)) return true;
    if (pending->blocks == read_be32(r + kStartBlock)) {
      // No extent at all: nothing can follow on.
      dropFork(store, pending, "an empty extents record");
      return true;
    }
    return true;
  }
  // Any other record ends the wait of a fork-data attribute before it.
  if (pending) dropFork(store, pending, "its extents records are missing");
  if (type == kAttrInline) {
    if (length < data + 16) return false;
    const uint32_t valueLength = read_be32(r + data + 12);
    if (valueLength >= static_cast<uint32_t>(length) || valueLength > static_cast<uint32_t>(length - data - 16)) {
      log_info("Bad attribute data length: bytes_len=%u name=%s", valueLength, log_name(name).c_str());
      return false;
    }
    if (valueLength == 0) return false;
    hfs_attrs_store(store, fileId, name.c_str(), r + data + 16, static_cast<int32_t>(valueLength),
                    nodePosition + p + data + 16);
    return true;
  }
  if (type == kAttrForkData) {
    // reserved (4), then the fork: logical size (8), clump (4), blocks (4), 8 extents.
    if (length < data + 8 + 80) return false;
    const uint8_t* fork = r + data + 8;
    const uint64_t size = read_be64(fork);
    if (volume.blockSize <= 0 || size == 0) {
      log_info("Fork-data attribute not kept (damaged): name=%s size=%llu", log_name(name).c_str(),
               static_cast<unsigned long long>(size));
      return false;
    }
    HfsAttrFork local;
    HfsAttrFork* f = pending ? pending : &local;
    *f = HfsAttrFork{true, fileId, name, size, 0, {}, size};
    if (size > static_cast<uint64_t>(kHfsAttrMaxLength)) {
      dropFork(store, f, "larger than an attribute is read");
      return true;
    }
    if (!addExtents(f, volume, fork + 16)) {
      dropFork(store, f, "a damaged extent");
      return true;
    }
    if (storeWhenWhole(store, volume, f)) return true;
    if (!pending) {
      dropFork(store, f, "fragmented");
      return true;
    }
    return true;
  }
  return false;
}

// The byte ranges of the medium that the volume of header vh, its block 0 at start, takes for
// its own structures: the boot blocks and header, the alternate header, the special files (their
// extents in the header) and, on a journaled volume, the journal info block and the journal.
std::vector<HfsAttrRun> volumeMetadata(HfsFsContext* ctx, const uint8_t* vh, int64_t start, int32_t blockSize) {
  std::vector<HfsAttrRun> out;
  const auto add = [&](int64_t offset, int64_t length) {
    if (length > 0 && offset >= 0) out.push_back({start + offset, length});
  };
  add(0, 1536);
  const int64_t totalBytes = int64_t{read_be32(vh + hfsp_header_field::kTotalBlocks)} * blockSize;
  if (totalBytes >= 1024) add(totalBytes - 1024, 512);
  using namespace hfsp_header_field;
  for (uint32_t fork : {kAllocationFork, kExtentsFork, kCatalogFork, kAttributesFork, kStartupFork}) {
    const ByteView record(vh + fork + hfsp_fork_field::kExtents, kHfspExtentRecordSize);
    HfsExtent e;
    for (int i = 0; hfs_read_extent(record, i, true, &e) && e.count != 0; ++i)
      add(int64_t{e.start} * blockSize, int64_t{e.count} * blockSize);
  }
  const uint32_t jib = read_be32(vh + kJournalInfoBlock);
  if ((read_be32(vh + kAttributes) & kHfspJournaled) && jib != 0) {
    add(int64_t{jib} * blockSize, blockSize);
    uint8_t info[hfsp_jib_field::kSize + 8];
    if (hfs_read_at(ctx, start + int64_t{jib} * blockSize, info, sizeof info) == sizeof info) {
      const uint64_t offset = read_be64(info + hfsp_jib_field::kOffset), size = read_be64(info + hfsp_jib_field::kSize);
      if (offset < (1ull << 62) && size < (1ull << 62)) add(static_cast<int64_t>(offset), static_cast<int64_t>(size));
    }
  }
  return out;
}

}  // namespace

void hfs_attr_fork_drop(HfsAttrFork* pending, HfsAttrs* store) {
  if (pending) dropFork(store, pending, "its extents records are missing");
}

int parse_hfsp_attr_node(HfsAttrs* store, const HfsAttrVolume& volume, const uint8_t* node, int32_t nodeSize,
                         int64_t nodePosition, uint32_t* next, int* kept, HfsAttrFork* pending) {
  if (kept) *kept = 0;
  HfsNodeDescriptor d;
  if (!node || nodeSize < kHfsNodeDescriptorSize + 2) return -1;
  const ByteView view(node, static_cast<uint32_t>(nodeSize));
  hfs_read_node_descriptor(view, &d);
  if (next) *next = d.forward;
  const int records = d.records;
  if (d.kind != kHfsNodeLeaf || records == 0) return -1;
  int count = 0;
  int32_t previous = 0;
  for (int i = 0; i < records; ++i) {
    const int32_t p = hfs_record_offset(view, i);
    if (p < 0) break;
    if ((i == 0 && p != kHfsNodeDescriptorSize) || p <= previous) break;
    previous = p;
    // Records lie between the descriptor and the offset table; the last one ends where the
    // table's free-space entry says, or at the table when that entry is damaged.
    const auto tableStart = static_cast<int32_t>(hfs_offset_entry_at(nodeSize, records));
    if (p >= tableStart) break;
    int32_t end = tableStart;
    if (hfs_offset_entry_at(nodeSize, i + 1) >= tableStart) {
      const int32_t following = hfs_record_offset(view, i + 1);
      if (i + 1 < records && (following <= p || following > tableStart)) break;
      if (following > p && following <= tableStart) end = following;
    } else if (i + 1 < records) {
      break;
    }
    if (store && parseRecord(store, volume, node, p, end, nodePosition, pending)) ++count;
  }
  if (count < records) log_info("Warning: Only %u out of %u attribute records processed.", count, records);
  if (kept) *kept = count;
  return 0;
}

int hfsp_process_attributes(HfsFsContext* ctx, int64_t position) {
  uint8_t vh[kHfsHeaderSize];
  if (hfs_read_at(ctx, position, vh, kHfsHeaderSize) != kHfsHeaderSize) return -34;
  const int32_t blockSize = static_cast<int32_t>(read_be32(vh + hfsp_header_field::kBlockSize));
  if (blockSize < 512 || blockSize > (1 << 24) || (blockSize & (blockSize - 1)) != 0) return -34;
  HfsExtent extents[kHfspExtentsPerRecord];
  const ByteView forkExtents(vh + hfsp_header_field::kAttributesExtents, kHfspExtentRecordSize);
  for (int i = 0; i < kHfspExtentsPerRecord; ++i) hfs_read_extent(forkExtents, i, true, &extents[i]);
  if (extents[0].start == 0 || extents[0].count == 0) return -34;
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -34;
  const int64_t start = s->hfsp_start;
  const int64_t mediumSize = hfs_medium_size(ctx);
  uint8_t header[kHfsHeaderRecordAt + kHfsHeaderRecordSize];  // the header node up to its header record's end
  if (hfs_read_at(ctx, start + int64_t{extents[0].start} * blockSize, header, sizeof header) != sizeof header)
    return -34;
  BTI bti;
  if (hfs_read_bti(&s->score, header, sizeof header, &bti) != 0 || bti.node_size < 512 ||
      bti.node_size > kHfsNodeBufferSize)
    return -34;
  log_info("Processing %u attributes", bti.total_nodes);
  hfs_attrs_destroy(ctx->attrs);
  ctx->attrs = hfs_attrs_new(ctx->common.storage, kHfsAttrsWrite);
  if (!ctx->attrs) return -34;
  std::vector<uint8_t> node(static_cast<size_t>(bti.node_size));
  const int64_t volumeEnd = start + int64_t{read_be32(vh + hfsp_header_field::kTotalBlocks)} * blockSize;
  const HfsAttrVolume volume{blockSize, start, mediumSize, volumeMetadata(ctx, vh, start, blockSize), volumeEnd};
  progress_push(0, bti.total_nodes);
  progress_set_summary("Processed $p of $P attributes (phase $e of $E).");
  progress_set_message("Processed $v0 of $v1 attributes");
  int result = 0;
  HfsAttrFork pending;
  uint32_t current = bti.first_leaf;
  for (uint32_t visited = 0; current != 0 && visited < bti.total_nodes; ++visited) {
    if (progress_cancel_requested()) {
      result = -5;
      break;
    }
    if (current >= bti.total_nodes) break;
    const int64_t offset =
        hfs_extent_offset(int64_t{bti.node_size} * current, blockSize, extents, 8, true);
    if (offset < 0) break;
    const int64_t at = start + offset;
    if (hfs_read_at(ctx, at, node.data(), bti.node_size) != bti.node_size) break;
    uint32_t next = 0;
    parse_hfsp_attr_node(ctx->attrs, volume, node.data(), bti.node_size, at, &next, nullptr, &pending);
    if (auto* module = dynamic_cast<Context_hfs*>(ctx->common.module); module && module->counters[kCounterAttributes])
      *module->counters[kCounterAttributes] += 1;
    current = next;
    progress_set_pos(visited + 1);
  }
  hfs_attr_fork_drop(&pending, ctx->attrs);
  progress_pop();
  // Closing the writer removes duplicates and builds the index.
  hfs_attrs_destroy(ctx->attrs);
  ctx->attrs = nullptr;
  return result;
}

int hfs_open_attrs_for_reading(HfsFsContext* ctx) {
  if (ctx->attrs && hfs_attrs_mode(ctx->attrs) != kHfsAttrsRead) {
    hfs_attrs_destroy(ctx->attrs);
    ctx->attrs = nullptr;
  }
  if (!ctx->attrs) ctx->attrs = hfs_attrs_new(ctx->common.storage, kHfsAttrsRead);
  return ctx->attrs ? 0 : -1;
}

// ---- Transparent compression ----

namespace {

constexpr const char* kDecmpfsName = "com.apple.decmpfs";
constexpr uint32_t kDecmpfsMagic = 0x636d7066;  // "fpmc" as stored

using Decoder = bool (*)(const uint8_t*, uint32_t, uint8_t**, uint8_t*);

int decmpfsHeader(HfsFsContext* ctx, const uint8_t* key, HfsDecmpfsInfo* info, std::vector<uint8_t>* value) {
  if (!ctx || !key || !(key_flags(key) & kKeyCompressed)) return -1;
  if (hfs_open_attrs_for_reading(ctx) != 0) return -1;
  if (hfs_attrs_retrieve_attribute(ctx->common.media, ctx->attrs, key_id(key), kDecmpfsName, value) != 0)
    return -1;
  if (value->size() < kDecmpfsHeaderSize || read_le32(value->data()) != kDecmpfsMagic) return -1;
  info->type = read_le32(value->data() + 4);
  info->size = read_le64(value->data() + 8);
  info->length = static_cast<uint32_t>(value->size() - kDecmpfsHeaderSize);
  return 0;
}

}  // namespace

int hfs_decmpfs_info(HfsFsContext* ctx, const uint8_t* key, HfsDecmpfsInfo* info) {
  std::vector<uint8_t> value;
  HfsDecmpfsInfo found;
  if (!info || decmpfsHeader(ctx, key, &found, &value) != 0) return -1;
  switch (found.type) {
    case DECMPFS_TYPE_ZLIB_XATTR:
    case DECMPFS_TYPE_LZVN_XATTR:
    case DECMPFS_TYPE_RAW_XATTR: break;
    case DECMPFS_TYPE_ZLIB_RSRC:
    case DECMPFS_TYPE_LZVN_RSRC:
    case DECMPFS_TYPE_SPARSE: found.length = 0; break;
    default: return -1;
  }
  *info = found;
  return 0;
}

int hfs_decmpfs_stream(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, const HfsDecmpfsSink& sink,
                       uint64_t* produced, HfsDecmpfsDamage* damage) {
  if (produced) *produced = 0;
  if (damage) *damage = HfsDecmpfsDamage{};
  std::vector<uint8_t> value;
  HfsDecmpfsInfo info;
  if (!extra || !sink || decmpfsHeader(ctx, key, &info, &value) != 0) return -1;
  Decoder decoder = nullptr;
  switch (info.type) {
    case DECMPFS_TYPE_SPARSE:
      // Nothing stored: the file is its header's size of zeros.
      if (info.size != 0 && !sink(nullptr, info.size)) return -3;
      if (produced) *produced = info.size;
      return 0;
    case DECMPFS_TYPE_ZLIB_RSRC:
    case DECMPFS_TYPE_LZVN_RSRC: {
      HfsForkMap map;
      hfs_fork_map(ctx, key, extra, 1, &map);
      // Only the bytes its blocks hold are the fork's: a size claimed past them (2^31 bytes over
      // 16 blocks) is damage, and what the blocks hold is decoded as far as it goes.
      const uint64_t held = hfs_fork_held(map);
      const bool forkShort = held < map.size;
      if (damage) damage->fork_short = forkShort;
      // A file whose data is in a fork that has none is not recovered, never an empty file.
      if (held == 0) return info.size == 0 && !forkShort ? 0 : 1;
      Media* media = ctx->common.media;
      if (!media || media_retain(media) != 0) return -1;
      const DecmpfsReader read = [ctx, &map](uint64_t offset, uint8_t* buffer, uint32_t n) {
        return hfs_fork_read(ctx, map, offset, buffer, n);
      };
      const DecmpfsSink pieces = [&sink](const uint8_t* data, uint32_t n) { return sink(data, n); };
      DecmpfsStreamResult r = decmpfs_rsrc_stream(info.type, held, info.size, read, pieces);
      media_release(media);
      if (produced) *produced = r.produced;
      if (r.refused) return -3;
      // A table that lists fewer chunks than the size needs (or a walk that stopped at a
      // damaged chunk) leaves the rest of the file with nothing to decode: once something
      // decoded, the file keeps its size, the rest zeros named with the unreadable. A size past
      // what its volume holds is a damaged header's unless its table lists the chunks for it:
      // the file is then filled out only as far as those chunks could reach (the most they
      // decode to), and is not whole. Either end depends on nothing the drive may fail to give
      // but the table's head, so a copy from a failing drive keeps the same length.
      const uint64_t volumeBytes = static_cast<uint64_t>(std::max<int64_t>(hfs_item_volume_bytes(ctx, key), 0));
      const uint64_t end =
          info.size <= volumeBytes ? info.size : std::min<uint64_t>(info.size, r.chunks * kDecmpfsChunk);
      if (r.produced > 0 && end < info.size)
        log_error("The compression header of item %lld claims %llu bytes, more than its volume holds and its "
                  "table's %llu chunks give: kept at %llu bytes",
                  static_cast<long long>(key_id(key)), static_cast<unsigned long long>(info.size),
                  static_cast<unsigned long long>(r.chunks),
                  static_cast<unsigned long long>(std::max(end, r.produced)));
      if (r.produced > 0 && r.produced < end) {
        if (!sink(nullptr, end - r.produced)) return -3;
        if (!r.unreadable.empty() && r.unreadable.back().end == r.produced) r.unreadable.back().end = end;
        else r.unreadable.push_back({r.produced, end});
        if (produced) *produced = end;
      }
      const bool unreadable = !r.unreadable.empty();
      if (damage) damage->unreadable = std::move(r.unreadable);
      return r.produced == info.size && !forkShort && !unreadable ? 0 : 1;
    }
    case DECMPFS_TYPE_ZLIB_XATTR: decoder = decmpfs_zlib_xattr_decode; break;
    case DECMPFS_TYPE_LZVN_XATTR: decoder = decmpfs_lzvn_xattr_decode; break;
    case DECMPFS_TYPE_RAW_XATTR: decoder = decmpfs_raw_xattr_decode; break;
    default: return -1;
  }
  // The data is in the attribute (at most kHfsAttrMaxLength bytes); an LZVN stream's matches
  // reach back over the whole output, which is held. The header's size is a claim: the buffer
  // is bounded and only decoded bytes go on.
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(info.size, kHfsDecmpfsMaxSize)), 0);
  uint8_t* cursor = out.data();
  if (!out.empty() && value.size() <= UINT32_MAX)
    decoder(value.data(), static_cast<uint32_t>(value.size()), &cursor, out.data() + out.size());
  const auto made = static_cast<uint64_t>(cursor - out.data());
  for (uint64_t at = 0; at < made;) {
    const uint64_t n = std::min<uint64_t>(made - at, kDecmpfsPiece);
    if (!sink(out.data() + at, n)) return -3;
    at += n;
    if (produced) *produced = at;
  }
  return made == info.size ? 0 : 1;
}

int hfs_decmpfs_read(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, std::vector<uint8_t>* out) {
  if (!out) return -1;
  out->clear();
  const int st = hfs_decmpfs_stream(ctx, key, extra, [out](const uint8_t* data, uint64_t n) {
    if (n > kHfsDecmpfsMaxSize - out->size()) return false;
    if (data) out->insert(out->end(), data, data + n);
    else out->resize(out->size() + static_cast<size_t>(n), 0);
    return true;
  });
  if (st == -3) return 1;  // past what memory holds
  return st;
}

int hfs_decmpfs_locate(HfsFsContext* ctx, const uint8_t* key, int64_t* offset, int64_t* length) {
  if (!ctx || !key || !(key_flags(key) & kKeyCompressed) || hfs_open_attrs_for_reading(ctx) != 0) return -1;
  return hfs_attrs_locate_attribute(ctx->common.media, ctx->attrs, key_id(key), kDecmpfsName, offset, length);
}

int hfs_item_xattr_list(HfsFsContext* ctx, int64_t id, std::vector<HfsAttrEntry>* out) {
  if (!ctx || !out || hfs_open_attrs_for_reading(ctx) != 0) return -1;
  return hfs_attrs_list(ctx->attrs, id, out);
}

int hfs_item_xattr_check(HfsFsContext* ctx, int64_t id, const HfsAttrEntry& entry) {
  if (!ctx || hfs_open_attrs_for_reading(ctx) != 0) return -1;
  return hfs_attrs_check(ctx->common.media, ctx->attrs, id, entry);
}

int hfs_item_xattr_read(HfsFsContext* ctx, int64_t id, const HfsAttrEntry& entry, const HfsAttrSink& sink,
                        UnreadableRanges* filled) {
  if (!ctx || hfs_open_attrs_for_reading(ctx) != 0) return -1;
  return hfs_attrs_read(ctx->common.media, ctx->attrs, id, entry, sink, filled);
}
