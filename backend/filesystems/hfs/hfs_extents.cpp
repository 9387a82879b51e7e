// Fork offsets through extents, overflow extents, the extents-overflow copy, the byte
// extents of an item and the fork copy of recovery.
#include "backend/filesystems/hfs/hfs_extents.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>

#include "backend/codecs/decmpfs.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"

using namespace engine_error;

namespace {

// Overflow records looked at per fork at most: more than any volume can hold for one fork.
constexpr int kOverflowLookupLimit = 1 << 20;

// Reads a B-tree header node at position: 0 and bti, or -1.
int readBti(HfsFsContext* ctx, HfsScanState* s, int64_t position, BTI* bti) {
  s->node.assign(kHfsNodeBufferSize, 0);
  const int32_t got = hfs_read_at(ctx, position, s->node.data(), kHfsNodeBufferSize);
  if (got < 512) return -1;
  if (hfs_read_bti(&s->score, s->node.data(), got, bti) != 0) return -1;
  bti->position = position;
  return 0;
}

// Walks the leaf chain of a B-tree whose file lies in extents, from its first leaf:
// visit(node, size) for each; 0 when the chain ended, -1 on a failure or a loop.
int walkLeaves(HfsFsContext* ctx, HfsScanState* s, const char* name, int64_t start, int32_t blockSize,
               const std::vector<HfsExtent>& extents, bool hfsPlus, int limit,
               const std::function<int(const uint8_t*, int32_t)>& visit,
               const std::function<void(uint32_t, int64_t, int32_t)>& unread = nullptr) {
  BTI bti;
  const int64_t header = hfs_extent_offset(0, blockSize, extents.data(), static_cast<int>(extents.size()), hfsPlus);
  if (header < 0 || readBti(ctx, s, start + header, &bti) != 0) return -1;
  if (bti.first_leaf == 0) return 0;
  uint32_t node = bti.first_leaf;
  for (int visited = 0; node != 0; ++visited) {
    if (visited >= limit) {
      log_error("%s: loop protection n=%d", name, visited);
      return -1;
    }
    if (progress_cancel_requested()) return -5;
    const int64_t offset = hfs_extent_offset(int64_t{node} * bti.node_size, blockSize, extents.data(),
                                             static_cast<int>(extents.size()), hfsPlus);
    if (offset < 0) return -1;
    s->node.assign(static_cast<size_t>(bti.node_size), 0);
    if (hfs_read_at(ctx, start + offset, s->node.data(), bti.node_size) != bti.node_size) {
      if (unread) unread(node, start + offset, bti.node_size);
      return -1;
    }
    HfsNodeDescriptor d;
    if (!hfs_read_node_descriptor(ByteView(s->node.data(), static_cast<uint32_t>(bti.node_size)), &d) ||
        d.kind != kHfsNodeLeaf)
      return -1;
    const int st = visit(s->node.data(), bti.node_size);
    if (st != 0) return st;
    node = d.forward;
  }
  return 0;
}

}  // namespace

int64_t hfs_extent_offset(int64_t offset, int32_t blockSize, const HfsExtent* extents, int n, bool hfsPlus) {
  if (offset < 0 || blockSize <= 0 || !extents) return -1;
  const int64_t b = offset / blockSize;
  int64_t covered = 0;
  for (int i = 0; i < n; ++i) {
    const HfsExtent& e = extents[i];
    if (e.count == 0 || (hfsPlus && e.start == 0)) break;
    if (b < covered + e.count) return offset + (int64_t{e.start} - covered) * blockSize;
    covered += e.count;
  }
  return -1;
}

int get_hfsp_ovf_extents(HfsFsContext* ctx, const uint8_t* header, std::vector<HfsExtent>* out, uint8_t forkType,
                         uint32_t fileId) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || !header || !out) return -1;
  const int32_t blockSize = static_cast<int32_t>(read_be32(header + hfsp_header_field::kBlockSize));
  if (blockSize < 512) return -1;
  std::vector<HfsExtent> file;
  hfs_read_extent_record(ByteView(header + hfsp_header_field::kExtentsExtents, kHfspExtentRecordSize), true, &file);
  return walkLeaves(ctx, s, "get_hfsp_ovf_extents", s->hfsp_start, blockSize, file, true, kHfsLeafChainLimit + 1,
                    [&](const uint8_t* node, int32_t size) {
                      const ByteView view(node, static_cast<uint32_t>(size));
                      HfsNodeDescriptor d;
                      hfs_read_node_descriptor(view, &d);
                      const int n = d.records;
                      // Records end before the offsets of all n of them.
                      const int64_t tableStart = hfs_offset_entry_at(size, n - 1);
                      for (int i = 0; i < n; ++i) {
                        const int32_t o = hfs_record_start(view, i, tableStart - kHfspExtentLeafRecordSize);
                        if (o < 0) break;
                        HfsExtentKey key;
                        hfsp_read_extent_key(ByteView(node + o, kHfspExtentKeySize), &key);
                        if (key.fork_type == forkType && key.file_id == fileId)
                          hfs_read_extent_record(ByteView(node + o + kHfspExtentKeySize, kHfspExtentRecordSize), true,
                                                 out);
                      }
                      return 0;
                    });
}

int hfsp_copy_ext_ovf(HfsFsContext* ctx, int64_t position) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -1;
  uint8_t header[kHfsHeaderSize];
  if (hfs_read_at(ctx, position, header, kHfsHeaderSize) != kHfsHeaderSize) return -1;
  const int32_t blockSize = static_cast<int32_t>(read_be32(header + hfsp_header_field::kBlockSize));
  if (blockSize < 512) return -1;
  std::vector<HfsExtent> file;
  hfs_read_extent_record(ByteView(header + hfsp_header_field::kExtentsExtents, kHfspExtentRecordSize), true, &file);
  // A leaf the drive cannot give ends the walk: its records, and those of the leaves after
  // it, are named by the forks that needed them (where none did, the extents-overflow file's
  // own naming says nothing was lost).
  const auto unread = [&](uint32_t node, int64_t at, int32_t size) {
    const int64_t past = s->forks_past_extents;
    if (past <= 0 || !fs_range_unreadable(ctx->common.media, at, size) || !s->reported_nodes.insert(at).second)
      return;
    // The files that needed it, the first few by name.
    std::string files;
    for (const std::string& name : s->forks_past_extents_files)
      files += (files.empty() ? "\"" : ", \"") + log_name(name) + "\"";
    if (s->forks_past_extents_files.size() >= kNamedForksPastExtents) files += ", ...";
    const std::string consequence =
        "the overflow extents it and the leaves after it hold are not read: the " + std::to_string(past) +
        " forks that continue past their first eight extents" + (files.empty() ? "" : " (of " + files + ")") +
        " are recovered at their full size, the bytes past those extents filled and named";
    fs_report_unreadable(kHfspNodeRead, "HFS+",
                         "extents-overflow node " + std::to_string(node) + " of " + hfs_volume_in_line(ctx), at, size,
                         at + size > hfs_medium_size(ctx), consequence.c_str());
  };
  return walkLeaves(
      ctx, s, "hfsp_copy_ext_ovf", s->hfsp_start, blockSize, file, true, kHfsLeafChainLimit,
      [&](const uint8_t* node, int32_t size) {
        const int st = parse_hfsp_ext_node(ctx, node, size);
        return st == -3 ? -3 : 0;
      },
      unread);
}

int hfs_copy_ext_ovf(HfsFsContext* ctx, int64_t position) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -1;
  uint8_t mdb[kHfsMdbCopySize];
  if (hfs_read_at(ctx, position, mdb, kHfsMdbCopySize) != kHfsMdbCopySize) return -1;
  const int32_t blockSize = static_cast<int32_t>(read_be32(mdb + hfs_mdb_field::kBlockSize));
  if (blockSize < 512) return -1;
  std::vector<HfsExtent> file;
  hfs_read_extent_record(ByteView(mdb + hfs_mdb_field::kExtentsExtents, kHfsExtentRecordSize), false, &file);
  return walkLeaves(ctx, s, "hfs_copy_ext_ovf", s->hfs_start, blockSize, file, false, kHfsLeafChainLimit,
                    [&](const uint8_t* node, int32_t size) {
                      const int st = parse_hfss_ext_node(ctx, node, size);
                      return st == -3 ? -3 : 0;
                    });
}

bool hfs_find_ovf_record(HfsFsContext* ctx, uint32_t fileId, int fork, uint32_t firstBlock, uint8_t* out) {
  if (!ctx || !ctx->cat || !ctx->cat->extents || !out) return false;
  // "extents" is sorted by file id, fork and first block: the record is found by halving,
  // a few reads however many records a damaged tree left.
  const auto order = [&](const uint8_t* r) {
    const uint32_t id = read_le32(r + cat_ext_field::kFileId);
    if (id != fileId) return id < fileId ? -1 : 1;
    const int f = static_cast<int>(read_le32(r + cat_ext_field::kFlags) & 1);
    if (f != fork) return f < fork ? -1 : 1;
    const uint32_t first = read_le32(r + cat_ext_field::kFirstBlock);
    return first == firstBlock ? 0 : first < firstBlock ? -1 : 1;
  };
  const auto read = [&](int64_t record) {
    return file_pread(ctx->cat->extents, out, kCatExtentSize, record * static_cast<int64_t>(kCatExtentSize)) ==
           static_cast<int>(kCatExtentSize);
  };
  int64_t lo = 0, hi = file_length(ctx->cat->extents) / static_cast<int64_t>(kCatExtentSize);
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (!read(mid)) return false;
    if (order(out) < 0) lo = mid + 1;
    else hi = mid;
  }
  return read(lo) && order(out) == 0 && !(read_le32(out + cat_ext_field::kFlags) & 2);
}

namespace {

// The catalog extents of a fork in the extra record, then its overflow records while the
// size needs more blocks.
void forkRuns(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, int fork, int64_t blockSize,
              std::vector<HfsBlockRun>* out) {
  const int nData = std::min<int>(extra_data_extents(extra), cat_extra_field::kMaxExtents);
  const int nRsrc = std::min<int>(extra_rsrc_extents(extra), cat_extra_field::kMaxExtents - nData);
  const int first = fork == 0 ? 0 : nData;
  const int n = fork == 0 ? nData : nRsrc;
  const int64_t size = fork == 0 ? extra_data_size(extra) : static_cast<int64_t>(extra_rsrc_size(extra));
  uint64_t covered = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t start = 0, count = 0;
    if (!extra_extent(extra, first + i, &start, &count) || count == 0) break;
    out->push_back({start, count});
    covered += count;
  }
  uint8_t rec[kCatExtentSize];
  for (int lookups = 0; lookups < kOverflowLookupLimit; ++lookups) {
    if (blockSize > 0 && static_cast<int64_t>(covered) * blockSize >= size) break;
    if (covered > 0xFFFFFFFFu ||
        !hfs_find_ovf_record(ctx, static_cast<uint32_t>(key_id(key)), fork, static_cast<uint32_t>(covered), rec))
      break;
    const int count = std::min<int>(rec[cat_ext_field::kCount], 8);
    uint64_t added = 0;
    for (int i = 0; i < count; ++i) {
      const uint32_t start = read_le32(rec + cat_ext_field::kExtents + 8 * static_cast<size_t>(i));
      const uint32_t blocks = read_le32(rec + cat_ext_field::kExtents + 8 * static_cast<size_t>(i) + 4);
      if (blocks == 0) break;
      out->push_back({start, blocks});
      added += blocks;
    }
    if (added == 0) break;
    covered += added;
  }
}

int requireNodes(HfsFsContext* ctx) {
  if (ctx->common.mode != 0 && ctx->common.mode != kWorkNodes) hfs_close_thread_files(ctx);
  const int st = cat_require_mode(ctx, kCatModeNodes);
  if (st == 0) ctx->common.mode = kWorkNodes;
  return st;
}

}  // namespace

int hfs_node_block_extents(HfsFsContext* ctx, int64_t keynum, int fork, std::vector<HfsBlockRun>* out) {
  if (!ctx || !out) return -1;
  if (fork < 0 || fork > 1) {
    add_error(kHfsExtentsFork);
    return -1;
  }
  const uint8_t* found = cat_get_key_by_num(ctx, keynum, 0);
  if (!found) {
    add_error(kHfsExtentsKey);
    return -1;
  }
  uint8_t key[kCatKeySize];
  std::memcpy(key, found, kCatKeySize);
  int32_t blockSize = 0;
  int64_t offset = 0;
  if (hfs_item_layout(ctx, key, &blockSize, &offset, nullptr) != 0) {
    add_error(kHfsExtentsLayout);
    return -1;
  }
  const uint8_t* e = cat_get_extra(ctx, key, 0);
  if (!e) {
    add_error(kHfsExtentsExtra);
    return -1;
  }
  uint8_t extra[kCatExtraSize];
  std::memcpy(extra, e, kCatExtraSize);
  forkRuns(ctx, key, extra, fork, blockSize, out);
  return 0;
}

namespace {

// A compressed file's data as the media layer's compressed extents: the head (type and size)
// then the compressed bytes, the whole attribute or the resource fork's runs cut to its size.
// False when the item is not a compressed file read here.
bool compressedExtents(HfsFsContext* ctx, int64_t keynum, int32_t blockSize, int64_t layoutOffset,
                       std::vector<MediaExtent>* out) {
  const uint8_t* found = cat_get_key_by_num(ctx, keynum, 0);
  if (!found || !(key_flags(found) & kKeyCompressed)) return false;
  uint8_t key[kCatKeySize];
  std::memcpy(key, found, kCatKeySize);
  const uint8_t* e = cat_get_extra(ctx, key, 0);
  if (!e || extra_data_size(e) != 0) return false;
  const uint64_t rsrcSize = extra_rsrc_size(e);
  HfsDecmpfsInfo info;
  int64_t at = 0, length = 0;
  if (hfs_decmpfs_info(ctx, key, &info) != 0 || hfs_decmpfs_locate(ctx, key, &at, &length) != 0) return false;
  out->push_back(MediaExtent::apfsCompressedInit(info.type, info.size));
  if (info.length > 0 || (info.type != DECMPFS_TYPE_ZLIB_RSRC && info.type != DECMPFS_TYPE_LZVN_RSRC)) {
    out->push_back(MediaExtent::apfsCompressedData(static_cast<uint64_t>(at), static_cast<uint64_t>(length)));
    return true;
  }
  std::vector<HfsBlockRun> runs;
  if (hfs_node_block_extents(ctx, keynum, 1, &runs) != 0) return false;
  uint64_t remaining = rsrcSize;
  for (const HfsBlockRun& r : runs) {
    if (remaining == 0) break;
    const uint64_t n = std::min<uint64_t>(remaining, r.count * static_cast<uint64_t>(blockSize));
    out->push_back(MediaExtent::apfsCompressedData(
        static_cast<uint64_t>(layoutOffset) + r.start * static_cast<uint64_t>(blockSize), n));
    remaining -= n;
  }
  return out->size() > 1;
}

}  // namespace

DynArray* hfs_node_extents(HfsFsContext* ctx, int64_t keynum, int fork) {
  if (!ctx || requireNodes(ctx) != 0) return nullptr;
  int32_t blockSize = 0;
  int64_t offset = 0, end = INT64_MAX;
  {
    const uint8_t* found = cat_get_key_by_num(ctx, keynum, 0);
    uint8_t key[kCatKeySize];
    if (found) std::memcpy(key, found, kCatKeySize);
    if (hfs_item_layout(ctx, found ? key : nullptr, &blockSize, &offset, &end) != 0) return nullptr;
  }
  if (fork == 0) {
    std::vector<MediaExtent> compressed;
    if (compressedExtents(ctx, keynum, blockSize, offset, &compressed)) {
      DynArray* array = dynarray_new(0, 0);
      if (!array) return nullptr;
      array->elem_size = sizeof(MediaExtent);
      for (const MediaExtent& m : compressed) dynarray_push(array, &m);
      return array;
    }
  }
  std::vector<HfsBlockRun> runs;
  if (hfs_node_block_extents(ctx, keynum, fork, &runs) != 0) return nullptr;
  DynArray* array = dynarray_new(0, 0);
  if (!array) return nullptr;
  array->elem_size = sizeof(MediaExtent);
  for (const HfsBlockRun& r : runs) {
    const MediaExtent m = MediaExtent::plain(static_cast<uint64_t>(offset) + r.start * static_cast<uint64_t>(blockSize),
                                             r.count * static_cast<uint64_t>(blockSize));
    // Blocks past the item's volume are another volume's bytes: no extents at all.
    if (m.value() + m.length > static_cast<uint64_t>(end)) {
      dynarray_free(array);
      return nullptr;
    }
    dynarray_push(array, &m);
  }
  return array;
}

void hfs_fork_map(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, int fork, HfsForkMap* out) {
  *out = HfsForkMap{};
  if (!ctx || !key || !extra) return;
  int32_t blockSize = 4096;
  int64_t offset = 0, end = INT64_MAX;
  if (hfs_item_layout(ctx, key, &blockSize, &offset, &end) != 0) {
    blockSize = 4096;
    offset = 0;
    end = INT64_MAX;
  }
  out->blockSize = blockSize;
  out->offset = offset;
  out->volumeEnd = end;
  const int64_t size = fork == 0 ? extra_data_size(extra) : static_cast<int64_t>(extra_rsrc_size(extra));
  out->size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  forkRuns(ctx, key, extra, fork, blockSize, &out->runs);
}

uint32_t hfs_fork_read(HfsFsContext* ctx, const HfsForkMap& map, uint64_t offset, uint8_t* buffer, uint32_t n) {
  if (!ctx || !buffer || map.blockSize <= 0 || offset >= map.size) return 0;
  n = static_cast<uint32_t>(std::min<uint64_t>(n, map.size - offset));
  const int64_t mediumSize = hfs_medium_size(ctx);
  const auto bs = static_cast<uint64_t>(map.blockSize);
  uint32_t done = 0;
  uint64_t runStart = 0;  // of the fork, where the current run begins
  for (const HfsBlockRun& run : map.runs) {
    if (done == n) break;
    const uint64_t runLength = run.count * bs;
    const uint64_t want = offset + done;
    if (want >= runStart + runLength) {
      runStart += runLength;
      continue;
    }
    const uint64_t into = want - runStart;
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(n - done, runLength - into));
    // Blocks numbers are 32 bits: the product stays far inside int64_t.
    const int64_t position = map.offset + static_cast<int64_t>(run.start * bs + into);
    if (position < 0 || position >= mediumSize || position >= map.volumeEnd ||
        static_cast<int64_t>(k) > std::min(mediumSize, map.volumeEnd) - position)
      break;
    const int32_t got = hfs_read_at(ctx, position, buffer + done, static_cast<int32_t>(k));
    if (got > 0) done += static_cast<uint32_t>(std::min<int32_t>(got, static_cast<int32_t>(k)));
    if (got != static_cast<int32_t>(k)) break;
    runStart += runLength;
  }
  return done;
}

namespace {

// A byte range [start, end) of the medium.
struct Span {
  int64_t start;
  int64_t end;
};

// The byte ranges of the medium a mapped fork's runs hold, up to its size.
std::vector<Span> forkSpans(const HfsForkMap& map) {
  std::vector<Span> out;
  uint64_t left = map.size;
  for (const HfsBlockRun& r : map.runs) {
    if (left == 0) break;
    const uint64_t bytes = std::min<uint64_t>(left, r.count * static_cast<uint64_t>(map.blockSize));
    const int64_t at = map.offset + static_cast<int64_t>(r.start * static_cast<uint64_t>(map.blockSize));
    out.push_back({at, at + static_cast<int64_t>(bytes)});
    left -= bytes;
  }
  return out;
}

// Sorts spans and joins the ones that overlap or touch.
void joinSpans(std::vector<Span>* spans) {
  std::sort(spans->begin(), spans->end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  size_t kept = 0;
  for (const Span& s : *spans) {
    if (kept > 0 && s.start <= (*spans)[kept - 1].end) (*spans)[kept - 1].end = std::max((*spans)[kept - 1].end, s.end);
    else (*spans)[kept++] = s;
  }
  spans->resize(kept);
}

// Whether [start, end) overlaps one of the joined spans.
bool overlapsAny(const std::vector<Span>& joined, int64_t start, int64_t end) {
  auto it = std::upper_bound(joined.begin(), joined.end(), start, [](int64_t v, const Span& s) { return v < s.start; });
  if (it != joined.begin() && std::prev(it)->end > start) return true;
  return it != joined.end() && it->start < end;
}

// Walks the files of the catalog (a hard link stands for its inode, whose own key maps the
// forks; one extra record reached twice is met once) with their key and extra record: false
// when cancelled.
template <typename Visit>
bool eachFile(HfsFsContext* ctx, Visit visit) {
  std::unordered_set<int64_t> records;
  for (int64_t kn = 0; kn < ctx->n_main_keys_total; ++kn) {
    if ((kn & 0xFFFF) == 0 && progress_cancel_requested()) return false;
    const uint8_t* found = cat_get_key_by_num(ctx, kn, 1);
    if (!found || (key_flags(found) & (kKeyFolder | kKeyHardLink))) continue;
    uint8_t key[kCatKeySize];
    std::memcpy(key, found, kCatKeySize);
    if (!records.insert(key_extra_index(key)).second) continue;
    const uint8_t* e = cat_get_extra(ctx, key, 1);
    if (!e) continue;
    uint8_t extra[kCatExtraSize];
    std::memcpy(extra, e, kCatExtraSize);
    visit(key, extra);
  }
  return true;
}

// Maps the resource forks of every item once: the extra records whose fork overlaps another
// resource fork, itself or any data fork.
void mapResourceForks(HfsFsContext* ctx, HfsScanState* s) {
  s->rsrc_overlaps_known = true;
  struct Range {
    int64_t start;
    int64_t end;
    int64_t id;  // the file's
    size_t claim;
  };
  std::vector<Range> ranges;
  std::vector<std::vector<int64_t>> claims;  // per fork: the extra records that hold it
  std::map<std::tuple<int64_t, int64_t, uint64_t>, size_t> byFork;  // (id, first byte, size)
  const auto cancelled = [s] {
    // Asked again next time: a cancelled map knows only some of the forks.
    s->rsrc_overlaps_known = false;
    s->rsrc_overlaps.clear();
  };
  const bool walked = eachFile(ctx, [&](const uint8_t* key, const uint8_t* extra) {
    if (extra_rsrc_size(extra) == 0) return;
    HfsForkMap map;
    hfs_fork_map(ctx, key, extra, 1, &map);
    const std::vector<Span> own = forkSpans(map);
    if (own.empty()) return;
    const auto id = std::make_tuple(key_id(key), own.front().start, map.size);
    const auto [it, made] = byFork.emplace(id, claims.size());
    if (!made) {
      claims[it->second].push_back(key_extra_index(key));
      return;
    }
    claims.push_back({key_extra_index(key)});
    for (const Span& r : own) ranges.push_back({r.start, r.end, key_id(key), it->second});
  });
  if (!walked) return cancelled();
  // In the order of where runs begin (at one place, the older file first: the lower id), a
  // run that begins before an earlier one ends overlaps it, and its fork is damaged.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.id != b.id ? a.id < b.id : a.claim < b.claim;
  });
  int64_t reach = INT64_MIN;
  std::vector<bool> damaged(claims.size(), false);
  for (const Range& r : ranges) {
    if (r.start < reach) damaged[r.claim] = true;
    reach = std::max(reach, r.end);
  }
  // A data fork keeps its blocks: a resource fork on any of them is damaged. Only the pieces
  // of data forks that meet a resource fork are kept, so memory follows the resource forks.
  if (!ranges.empty()) {
    std::vector<Span> resource;
    for (const Range& r : ranges) resource.push_back({r.start, r.end});
    joinSpans(&resource);
    std::vector<Span> met;
    const bool walkedData = eachFile(ctx, [&](const uint8_t* key, const uint8_t* extra) {
      if (extra_data_size(extra) <= 0) return;
      HfsForkMap map;
      hfs_fork_map(ctx, key, extra, 0, &map);
      for (const Span& d : forkSpans(map))
        if (overlapsAny(resource, d.start, d.end)) met.push_back(d);
    });
    if (!walkedData) return cancelled();
    joinSpans(&met);
    for (const Range& r : ranges)
      if (!damaged[r.claim] && overlapsAny(met, r.start, r.end)) damaged[r.claim] = true;
  }
  for (size_t c = 0; c < claims.size(); ++c)
    if (damaged[c]) s->rsrc_overlaps.insert(claims[c].begin(), claims[c].end());
  if (!s->rsrc_overlaps.empty())
    log_info("%zu resource forks share blocks with another fork or with themselves", s->rsrc_overlaps.size());
}

}  // namespace

bool hfs_rsrc_fork_overlaps(HfsFsContext* ctx, const uint8_t* key) {
  HfsScanState* s = ctx && key ? hfs_scan_state(ctx) : nullptr;
  if (!s) return false;
  if (!s->rsrc_overlaps_known) mapResourceForks(ctx, s);
  return s->rsrc_overlaps.count(key_extra_index(key)) != 0;
}

uint64_t hfs_fork_held(const HfsForkMap& map) {
  uint64_t held = 0;
  for (const HfsBlockRun& r : map.runs) {
    if (held >= map.size) break;
    held += std::min<uint64_t>(map.size - held, r.count * static_cast<uint64_t>(std::max(map.blockSize, 0)));
  }
  return held;
}

bool hfs_rsrc_fork_short(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra) {
  if (!ctx || !key || !extra || extra_rsrc_size(extra) == 0) return false;
  HfsForkMap map;
  hfs_fork_map(ctx, key, extra, 1, &map);
  return hfs_fork_held(map) < map.size;
}

namespace {

// After a read of length bytes at position that failed or came back short (got bytes, or a
// negative status), reads the rest again a sector at a time up to the first sector that
// fails: how many bytes from the start of buffer now hold the medium's bytes.
int32_t readablePrefix(HfsFsContext* ctx, int64_t position, uint8_t* buffer, int32_t length, int32_t got) {
  const int64_t sector = std::max<int64_t>(media_get_sector_size(ctx->common.media), 1);
  int32_t done = std::clamp<int32_t>(got, 0, length);
  while (done < length) {
    const int64_t at = position + done;
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(length - done, sector - at % sector));
    const int32_t read = hfs_read_at(ctx, at, buffer + done, piece);
    if (read > 0) done += std::min(read, piece);
    if (read != piece) break;
  }
  return done;
}

}  // namespace

int64_t hfs_item_volume_bytes(HfsFsContext* ctx, const uint8_t* key) {
  if (!ctx || !ctx->common.media) return 0;
  int32_t blockSize = 4096;
  int64_t offset = 0, volumeEnd = INT64_MAX;
  if (hfs_item_layout(ctx, key, &blockSize, &offset, &volumeEnd) != 0) offset = 0;
  return std::min(media_get_size(ctx->common.media), volumeEnd) - std::max<int64_t>(offset, 0);
}

int hfs_copy_fork(HfsFsContext* ctx, const HfsForkWriter& writer, const uint8_t* key, const uint8_t* extra, int fork,
                  const char* name, int* errorFlag, bool countProgress, UnreadableRanges* unreadable) {
  if (!ctx || !key || !extra || !writer) return -1;
  if (!name) name = "";
  int64_t remaining = fork == 0 ? extra_data_size(extra) : static_cast<int64_t>(extra_rsrc_size(extra));
  if (remaining <= 0) return 0;
  const int64_t forkSize = remaining;
  Media* media = ctx->common.media;
  // Without its medium a fork cannot be read: that is a failure, never an empty file.
  if (!media) {
    if (errorFlag) *errorFlag = 1;
    return -7;
  }
  int st = media_retain(media);
  if (st != 0) {
    if (errorFlag) *errorFlag = 1;
    return st;
  }
  int32_t blockSize = 4096;
  int64_t offset = 0, volumeEnd = INT64_MAX;
  if (hfs_item_layout(ctx, key, &blockSize, &offset, &volumeEnd) != 0) {
    blockSize = 4096;
    offset = 0;
  }
  const int64_t mediumSize = media_get_size(media);
  std::vector<uint8_t> buffer(kFsCopyBufferSize);
  const auto fail = [&](int status) {
    if (errorFlag) *errorFlag = 1;
    return status;
  };
  int result = 0;
  std::vector<HfsBlockRun> runs;
  forkRuns(ctx, key, extra, fork, blockSize, &runs);
  size_t next = 0;
  bool done = false;
  while (!done && result != -3 && result != -5 && result != -18) {
    if (next >= runs.size()) {
      log_error("Missing %lld bytes of data in the %s fork of file: %s", static_cast<long long>(remaining),
                fork == 0 ? "data" : "resource", log_name(name).c_str());
      add_error(kHfsForkMissing);
      // The extents past those known (their overflow records lost with a node the drive
      // could not give): the fork keeps its size, the bytes with no known place filled and
      // named. A size past the volume's bytes is no fork's: the copy stops there as before.
      if (unreadable && forkSize <= hfs_item_volume_bytes(ctx, key)) {
        const int64_t at = forkSize - remaining;
        std::fill(buffer.begin(), buffer.end(), kUnreadableFillByte);
        while (remaining > 0) {
          if (progress_cancel_requested()) {
            result = -5;
            break;
          }
          const int64_t n = std::min<int64_t>(remaining, static_cast<int64_t>(buffer.size()));
          if (!writer(buffer.data(), static_cast<uint32_t>(n))) {
            log_error("Write error for file: %s (error=%d)", log_name(name).c_str(), errno);
            add_error_errno(kHfsForkWriteError);
            result = fail(-3);
            break;
          }
          if (countProgress) {
            progress_add(n);
            progress_add_bytes(0, n);
          }
          remaining -= n;
        }
        if (result == -5 || result == -3) break;
        unreadable->add(at, forkSize);
        result = fail(-34);
        break;
      }
      result = fail(-35);
      break;
    }
    const HfsBlockRun run = runs[next++];
    int64_t position = offset + static_cast<int64_t>(run.start) * blockSize;
    int64_t left = static_cast<int64_t>(run.count) * blockSize;
    // A run outside the item's volume reads another volume's bytes: never a recovered file.
    if (position < 0 || position >= mediumSize || position >= volumeEnd || left > volumeEnd - position) {
      log_error("Bad starting address for file: %s (error=%d)", log_name(name).c_str(), EINVAL);
      add_error(kHfsForkBadStart);
      result = fail(-18);
      break;
    }
    while (left > 0 && remaining > 0) {
      if (progress_cancel_requested()) {
        result = -5;
        break;
      }
      int64_t chunk = std::min<int64_t>({left, static_cast<int64_t>(buffer.size()), (remaining + 511) / 512 * 512});
      if (position + chunk > mediumSize) chunk = mediumSize - position;
      if (chunk <= 0) {
        log_error("File extends beyond media: %s", log_name(name).c_str());
        add_error(kHfsForkBeyondMedia);
        result = fail(-18);
        break;
      }
      const int32_t got = hfs_read_at(ctx, position, buffer.data(), static_cast<int32_t>(chunk));
      if (got != chunk) {
        log_error("Read error in file: %s (error=%d)", log_name(name).c_str(), EIO);
        add_error(kHfsForkReadError);
        int32_t readable = 0;
        if (unreadable) {
          // Only the sectors the drive cannot give are lost: the reading goes on past each,
          // which is noted by its place in the fork (the chunk may run past the fork's end).
          const int64_t at = forkSize - remaining;
          const auto note = [&](int64_t a, int64_t b) {
            unreadable->add(std::min(at + (a - position), forkSize), std::min(at + (b - position), forkSize));
          };
          readable = static_cast<int32_t>(
              media_read_filling(media, position, buffer.data(), chunk, got, kUnreadableFillByte, note));
          // A drive that stopped answering was not reached for the rest: the copy ends with
          // what was read, and nothing is filled in for it.
          if (failing_drive_gone()) {
            const int64_t kept = std::min<int64_t>(readable, remaining);
            if (kept > 0 && !writer(buffer.data(), static_cast<uint32_t>(kept))) {
              add_error_errno(kHfsForkWriteError);
              result = fail(-3);
              break;
            }
            result = fail(-34);
            done = true;
            break;
          }
          if (readable < chunk) note(position + readable, position + chunk);
        } else {
          // Read again a sector at a time up to the first sector that fails: only the bytes
          // from there to the chunk's end become zeros, not the readable ones before it.
          readable = readablePrefix(ctx, position, buffer.data(), static_cast<int32_t>(chunk), got);
        }
        std::fill(buffer.begin() + readable, buffer.begin() + chunk, 0);
        result = fail(-34);
      }
      const int64_t out = std::min(chunk, remaining);
      if (!writer(buffer.data(), static_cast<uint32_t>(out))) {
        log_error("Write error for file: %s (error=%d)", log_name(name).c_str(), errno);
        add_error_errno(kHfsForkWriteError);
        result = fail(-3);
        break;
      }
      if (countProgress) {
        progress_add(out);
        progress_add_bytes(0, out);
      }
      remaining -= out;
      left -= chunk;
      position += chunk;
    }
    if (remaining <= 0) done = true;
  }
  media_release(media);
  return result;
}
