/*
 * Judges single blocks met during a quick or deep scan as HFS or HFS+ volume headers and B-tree
 * nodes. Cheap byte tests turn blocks away first, then scorers run in a fixed order, and the first
 * to give at least one point decides what the block is. Accepted headers and header nodes are
 * appended to record files, and accepted blocks are also reported as spans. The shared score state
 * carries the node size and node code between calls, while the context tracks runs of adjacent
 * nodes, so blocks depend on those seen before them. The record files must be opened before
 * matching if headers are to be kept, and the reset turns the collected tallies into a volume type
 * and creates the work files.
 */
#include "backend/filesystems/hfs/hfs_block_matcher.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/file_module.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/log_file.h"

namespace {

// Saturating arithmetic for positions derived from on-disk fields.
int64_t clampWide(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Null when the module is missing or has no context yet; callers test for it before touching any
// scan state.
HfsFsContext* contextOf(FilModule* module) {
  if (!module || !module->fs_context) return nullptr;
  return reinterpret_cast<HfsFsContext*>(module->fs_context);
}

// Matching and resetting do nothing for other scan types, so both entry points ask here first.
bool scanTypeActs(const HfsFsContext* ctx) {
  return ctx->scan_type == SCAN_TYPE_QUICK || ctx->scan_type == SCAN_TYPE_DEEP;
}

// Display only. A module of another class, an index out of range or a counter that was not
// supplied is skipped, so callers need no checks of their own.
void count(FilModule* module, int index) {
  auto* hfs = dynamic_cast<Context_hfs*>(module);
  if (hfs && index >= 0 && index < kHfsCounterCount && hfs->counters[index]) *hfs->counters[index] += 1;
}

// Display counters (kHfsCounterNames).
constexpr int kCounterHfspVhs = 0;
// These values index the module's counters array, so their order has to stay in step with the
// displayed names.
constexpr int kCounterHfsVhs = 1;
constexpr int kCounterHdrNodes = 2;
constexpr int kCounterHfsLeafs = 3;
constexpr int kCounterHfspLeafs = 4;

// The hot-file B-tree's header node says what it is in its user data record.
constexpr char kHotFilesSignature[] = "CLUSTERED HOT FILES B-TREE";
// The text is looked for 32 bytes into the header node's user data record, so a block must reach
// past this point before it is compared.
constexpr int kHotFilesSignatureAt = kHfsUserRecordAt + 32;

// The low half of a packed score holds the points as a signed 16-bit number: 0xFFF8 comes back as
// -8, which a plain mask would turn into 65528.
int16_t pointsOf(uint32_t score) { return static_cast<int16_t>(score & 0xFFFF); }

// A block that could be a volume header or a master directory block (the 512 bytes given
// are enough to judge it).
bool mayBeHeader(const uint8_t* b) {
  // The last test looks at the version field at offset 2 (4 for HFS+, 5 for HFSX), so a volume
  // header whose signature is damaged still reaches the scorer.
  return b[0] == 'H' || (b[0] == 'B' && b[1] == 'D') || (b[2] == 0 && (b[3] == 4 || b[3] == 5));
}

// A block that could start a B-tree node (whose bytes run on past the block).
bool mayBeNode(const uint8_t* b) {
  HfsNodeDescriptor d;
  hfs_read_node_descriptor(ByteView(b, kHfsNodeDescriptorSize), &d);
  // 3276 is 32768 / 10, the largest node size tried here over ten bytes a record; an empty node is
  // turned away as well.
  return (d.kind == kHfsNodeIndex || d.kind == kHfsNodeHeader || d.kind == kHfsNodeMap || d.kind == kHfsNodeLeaf) &&
         d.records >= 1 && d.records <= 3276;
}

// The bytes of the node that may start at position, read from the scan's medium without
// moving the scan's own read position: their count (at most kHfsNodeBufferSize), or 0.
// The medium is read in pieces twice a node's largest size, so that however many blocks
// look like nodes, no byte is read more than about twice. A piece that fails is read again
// a sector at a time: the window ends at the first sector that cannot be read, so that a
// bad sector costs only the nodes that hold it, and that sector is not asked for again.
int readNodeWindow(FilModule* module, HfsFsContext* ctx, int64_t position, const uint8_t** bytes) {
  Media* media = module->scan ? scx_get_media(module->scan) : nullptr;
  HfsScanState* s = hfs_scan_state(ctx);
  if (!media || !s || position < 0) return 0;
  const int64_t size = media_get_size(media);
  if (position >= size) return 0;
  // Close to the end of the medium fewer bytes than a full node buffer are left, and a shorter
  // window is then a complete answer.
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(kHfsNodeBufferSize, size - position));
  // The cached window serves only a request it covers entirely. One cut short by a bad sector
  // therefore does not answer for a node that runs into that sector; the read below is made again
  // and stops at the same place.
  if (s->match_window_pos >= 0 && position >= s->match_window_pos &&
      position + want <= s->match_window_pos + static_cast<int64_t>(s->match_window_length)) {
    *bytes = s->match_window.data() + (position - s->match_window_pos);
    return want;
  }
  const int32_t piece = static_cast<int32_t>(std::min<int64_t>(2 * kHfsNodeBufferSize, size - position));
  s->match_window.resize(static_cast<size_t>(2 * kHfsNodeBufferSize));
  // The old window stops being valid here because its buffer is about to be overwritten; position
  // and length are set again once the new bytes are in.
  s->match_window_pos = -1;
  uint8_t* out = s->match_window.data();
  // A piece that holds a sector known to be bad is not asked for whole.
  const auto known = s->match_bad_sectors.lower_bound(position / 512 * 512);
  // Bad sectors are kept by their start, so the search begins at the sector that contains
  // position: for position 1000 it starts from 512, not from 1000.
  const bool holdsBad = known != s->match_bad_sectors.end() && *known < position + piece;
  int32_t done = holdsBad ? 0 : media_read_aside(media, position, out, piece);
  if (done < piece) {
    // Sector by sector from where the read stopped, up to the first sector that fails.
    while (done < piece) {
      const int64_t at = position + done;
      // The first step may be a partial sector, which brings later reads onto sector boundaries:
      // at 1000 the sector ends at 1024, so 24 bytes are read, then 512 at a time.
      const int64_t sectorEnd = (at / 512 + 1) * 512;
      const int32_t step = static_cast<int32_t>(std::min<int64_t>(sectorEnd - at, piece - done));
      if (s->match_bad_sectors.count(at / 512 * 512)) break;
      const int32_t got = media_read_aside(media, at, out + done, step);
      if (got < step) {
        // Remembered by sector start, so that a later window overlapping this sector stops before
        // it without another slow read.
        s->match_bad_sectors.insert(at / 512 * 512);
        break;
      }
      done += got;
    }
  }
  s->match_window_pos = position;
  // Even a short or empty window is recorded with its true length; the reuse test above relies on
  // it.
  s->match_window_length = done;
  *bytes = out;
  // The window may hold more than one node's worth, but the caller is told only of the bytes it
  // asked for.
  return std::min(done, want);
}

// Any earlier file of that name is replaced. The caller gets a file ready for appending or null,
// never one half set up.
RecordFile* openMatchFile(HfsFsContext* ctx, const char* name, int32_t recordSize) {
  RecordFile* file = recfile_new(ctx->common.storage, name, kRecfileDeleteExisting);
  if (!file) return nullptr;
  if (recfile_set_record_size(file, recordSize) != 0 || recfile_open_write(file) != 0) {
    recfile_free(&file);
    return nullptr;
  }
  return file;
}

}  // namespace

// Turns a raw header into a fixed-size record with the positions that follow from it. The block
// may be the primary header or the alternate one, which cannot be told from its bytes, so
// positions are worked out for both cases. Fields are read big-endian from the medium and written
// little-endian.
void hfs_make_vh_record(const uint8_t* h, int64_t position, uint32_t score, bool hfsPlus,
                        uint8_t out[kHfsVhRecordSize]) {
  using namespace hfs_vh_field;
  // Each branch leaves some fields unwritten (the HFS one sets no catalog position, the HFS+ one
  // no embedded volume), and those must read as zero.
  std::memset(out, 0, kHfsVhRecordSize);
  const __int128 p = position;
  write_le32(out + kScore, score);
  write_le64(out + kPosition, static_cast<uint64_t>(position));
  if (hfsPlus) {
    const uint32_t b = read_be32(h + hfsp_header_field::kBlockSize), t = read_be32(h + hfsp_header_field::kTotalBlocks);
    const uint32_t catalog = read_be32(h + hfsp_header_field::kCatalogExtents);  // first block of each file
    const uint32_t extents = read_be32(h + hfsp_header_field::kExtentsExtents);
    // Two 32-bit factors can give nearly 2^64, more than a signed 64-bit position holds, so the
    // sums are made in 128 bits and clamped only when stored.
    const __int128 size = static_cast<__int128>(b) * t;
    // A primary header lies 1024 bytes into its volume, so this is where the volume begins if the
    // block is the primary.
    const int64_t offset = clampWide(p - 1024);
    // The alternate header lies 1024 bytes before the volume's end. With the primary at 1024 and
    // 1000 blocks of 4096 bytes, it is at 1024 + 4096000 - 2048 = 4094976.
    write_le64(out + kAlternate, static_cast<uint64_t>(clampWide(p + size - 2048)));
    // The same distance backwards, for a block that is itself the alternate: 4094976 - 4096000 +
    // 2048 = 1024.
    write_le64(out + kPrimary, static_cast<uint64_t>(clampWide(p - size + 2048)));
    write_le64(out + kOffset, static_cast<uint64_t>(offset));
    write_le64(out + kAlternateOffset, static_cast<uint64_t>(clampWide(p - size + 1024)));
    write_le64(out + kCatalog,
               static_cast<uint64_t>(clampWide(static_cast<__int128>(offset) +
                                               static_cast<__int128>(catalog) * b)));
    write_le64(out + kExtents,
               static_cast<uint64_t>(clampWide(static_cast<__int128>(offset) +
                                               static_cast<__int128>(extents) * b)));
    write_le32(out + kBlockSize, b);
    write_le32(out + kTotalBlocks, t);
    write_le32(out + kIsHfsPlus, 1);
    write_le16(out + kSignature, read_be16(h + hfsp_header_field::kSignature));
    std::memcpy(out + kHeader, h, kHfsHeaderSize);
  } else {
    const uint32_t t = read_be16(h + hfs_mdb_field::kAllocationBlocks), b = read_be32(h + hfs_mdb_field::kBlockSize);
    // The first allocation block is given in 512-byte sectors from the volume's start, whatever
    // the allocation block size is.
    const __int128 start = static_cast<__int128>(read_be16(h + hfs_mdb_field::kFirstBlock)) * 512;
    const __int128 size = static_cast<__int128>(b) * t;
    // For HFS the offset is that of allocation block 0, not of the volume. With the block at 1024
    // and a first block of 16, it is 1024 - 1024 + 8192 = 8192.
    const int64_t offset = clampWide(p - 1024 + start);
    const bool embedded = read_be16(h + hfs_mdb_field::kEmbedSignature) == 0x482B;  // "H+"
    write_le64(out + kAlternate, static_cast<uint64_t>(clampWide(static_cast<__int128>(offset) + size)));
    write_le64(out + kPrimary, static_cast<uint64_t>(clampWide(p - start - size)));
    write_le32(out + kEmbedded, embedded ? 1 : 0);
    if (embedded) {
      const __int128 embeddedStart = static_cast<__int128>(read_be16(h + hfs_mdb_field::kEmbedStart)) * b;
      // Points at the embedded volume's header, not its start, because p is already 1024 into the
      // outer volume. Continuing the example with 4096-byte blocks and embedded start 10: 1024 +
      // 8192 + 40960 = 50176, which is 1024 past 49152.
      write_le64(out + kEmbeddedPosition, static_cast<uint64_t>(clampWide(p + start + embeddedStart)));
    }
    write_le64(out + kOffset, static_cast<uint64_t>(offset));
    write_le64(out + kAlternateOffset, static_cast<uint64_t>(clampWide(p - size - 1024)));
    write_le32(out + kBlockSize, b);
    write_le32(out + kTotalBlocks, t);
    write_le32(out + kIsHfsPlus, 0);
    write_le16(out + kSignature, read_be16(h + hfs_mdb_field::kSignature));
    std::memcpy(out + kHeader, h, kHfsMdbCopySize);
  }
}

// Starts a new collection: closes files still open, creates the three anew and clears the tallies
// and run state that go with them. It is all or nothing; if one file cannot be created, the others
// are closed too and -1 is returned.
int hfs_open_match_files(HfsFsContext* ctx) {
  if (!ctx || !ctx->common.storage) return -1;
  hfs_close_match_files(ctx);
  ctx->bt_hnodes = openMatchFile(ctx, "bt_hnodes", kHfsHnodeRecordSize);
  ctx->hfsp_vh_file = openMatchFile(ctx, "hfsp_vh", kHfsVhRecordSize);
  ctx->hfs_vh_file = openMatchFile(ctx, "hfs_vh", kHfsVhRecordSize);
  ctx->n_hdr_nodes = ctx->n_hfsp_vhs = ctx->n_hfs_vhs = 0;
  ctx->n_hfs_leafs = ctx->n_hfsp_leafs = 0;
  // -1 means no node has been seen, so the first one cannot be taken for the continuation of a
  // run.
  ctx->last_node_pos = -1;
  ctx->group_length = 0;
  ctx->match_score.hfsp_embedded_offset = -1;
  ctx->match_score.hfs_part_start = -1;
  if (!ctx->bt_hnodes || !ctx->hfsp_vh_file || !ctx->hfs_vh_file) {
    hfs_close_match_files(ctx);
    return -1;
  }
  return 0;
}

void hfs_close_match_files(HfsFsContext* ctx) {
  if (!ctx) return;
  recfile_free(&ctx->bt_hnodes);
  recfile_free(&ctx->hfsp_vh_file);
  recfile_free(&ctx->hfs_vh_file);
}

// Scores a block as a B-tree node of any kind from its descriptor and its record offset table,
// packing points with the maximum reachable. An index node of height 2 whose table fits the known
// node size at an aligned position gets 4 + 4 + 16 + 4 = 28 of 28; a leaf gets 8 + 8 + 16 + 4 = 36
// of 36.
uint32_t hfsp_node_points(HfsFsContext* ctx, const uint8_t* node, int length, int64_t position) {
  HfsNodeDescriptor d;
  if (!node || length < kHfsNodeDescriptorSize ||
      !hfs_read_node_descriptor(ByteView(node, static_cast<uint32_t>(length)), &d))
    return fil_score(0, 0);
  int points = 0, maximum = 0;
  const uint8_t kind = d.kind;
  const uint8_t height = d.height;
  const int numRecords = d.records;
  const int reserved = d.reserved;
  // Without a context the node size is 0, which no fitting size equals, so the bonus for a
  // matching size cannot be earned.
  const int32_t nodesize = ctx ? ctx->match_score.nodesize : 0;
  const bool inGroup = ctx && ctx->group_length > 0;
  // The kind byte is 0 for index, 1 for header, 2 for map and 0xFF (-1 as a signed byte) for leaf
  // nodes.
  switch (kind) {
    case 0: points = 4; maximum = 4; break;
    case 1:
    case 2: points = 8; maximum = 8; break;
    case 0xFF: points = 8; maximum = 8; break;
    default: points = -8; maximum = 8; break;
  }
  if (kind == 0xFF) {
    maximum += 8;
    // Leaves form the lowest level of the tree, which is level 1.
    points += height == 1 ? 8 : -8;
  } else if ((kind == 1 || kind == 2) && height != 0) {
    points -= 8;
  } else if (height < 2) {
    points -= 8;
  } else if (height < 16) {
    maximum += 4;
    points += 4;
  } else {
    maximum += 4;
    points -= 4;
  }
  // The descriptor's reserved field is zero in a real node, so anything else weighs heavily
  // against it.
  if (reserved != 0) points -= 16;
  if (numRecords == 0 || numRecords > 3276) {
    // A penalty larger than the points a kind and height can earn together, so an impossible
    // record count outweighs them.
    points -= 32;
  } else if (inGroup && numRecords > nodesize / 10) {
    points -= 8;
  }
  // Caps the table walk for a nonsense count, which has already cost its points.
  const int n = std::min(numRecords, 3276);
  int fitting = 0;
  // The offset table grows back from the node's end, so each possible size puts it elsewhere.
  // Sizes are tried from the smallest up, and the first whose table makes sense is taken.
  for (int s = 512; s <= 32768 && fitting == 0; s <<= 1) {
    if (s > length) break;  // only the bytes given are read
    const ByteView view(node, static_cast<uint32_t>(s));
    int previous = hfs_record_offset(view, 0);
    // The first record must begin right after the descriptor, which rejects most wrong sizes
    // before their tables are walked.
    if (previous != kHfsNodeDescriptorSize) continue;
    bool fits = true;
    // Runs to n itself, not n - 1: a node has one offset more than its records, the last marking
    // the start of free space.
    for (int j = 1; j <= n && fits; ++j) {
      // Each record begins at least 8 bytes after the one before and before its own entry.
      const int offset = hfs_record_start(view, j, hfs_offset_entry_at(s, j));
      fits = offset >= previous + 8;
      previous = offset;
    }
    if (fits) fitting = s;
  }
  if (fitting == 0) {
    points -= 32;
  } else if (fitting == nodesize) {
    points += 16;
    // Alignment is tested against the medium, not the volume, so it is worth only a few points
    // either way.
    points += position % fitting == 0 ? 4 : -4;
    maximum += 20;
  } else if (inGroup) {
    // A table that fits another size than the run's node size speaks against the block only while
    // a run is going on.
    points -= 8;
  }
  // Negative points pass through int16_t into the low half, from which pointsOf recovers the sign.
  return fil_score(static_cast<uint16_t>(static_cast<int16_t>(points)), static_cast<uint16_t>(maximum));
}

// The same tests hfs_match_block begins with, so a block refused here would have been refused
// there too. At least 512 bytes must be given.
bool hfs_block_may_match(const uint8_t* block, int length) {
  return block && length >= 512 && (mayBeNode(block) || mayBeHeader(block));
}

// Returns 1 when a span was written for the block and 0 otherwise, except that a hot-file header
// node returns whatever etc_match_block says and leaves the run state untouched. A result of 0
// does not mean nothing happened: index and map nodes extend the run, and records are kept even
// when no span can be written.
int hfs_match_block(FilModule* module, const uint8_t* block, int length) {
  HfsFsContext* ctx = contextOf(module);
  if (!ctx || !module->enabled || !block || length < 512 || !scanTypeActs(ctx)) return 0;
  const int64_t position = module->start;
  // Every other block is turned away before any scoring.
  const bool nodeLike = mayBeNode(block);
  if (!nodeLike && !mayBeHeader(block)) return 0;
  // A B-tree node is longer than the block offered: its bytes come from the medium.
  if (nodeLike && length < kHfsNodeBufferSize && module->scan) {
    const uint8_t* window = nullptr;
    const int got = readNodeWindow(module, ctx, position, &window);
    // The window replaces the block only when it is longer. If a bad sector cut it short, the
    // bytes already offered are scored instead; both start at the same position, so the header
    // tests see the same bytes.
    if (got > length && window) {
      block = window;
      length = got;
    }
  }
  HfsScoreState* state = &ctx->match_score;
  int kind = 0;
  uint32_t score = 0;
  uint8_t record[kHfsVhRecordSize];

  // Volume headers are tried before nodes because their leading bytes can also pass for a node
  // descriptor's; each scorer runs only if those before it gave less than one point.
  if (const int32_t s = hfsp_vh_score(state, block, position, 0); packed_score_points(s) >= 1) {
    using namespace hfs_vh_field;
    score = static_cast<uint32_t>(s);
    hfs_make_vh_record(block, position, score, true, record);
    const int64_t offset = static_cast<int64_t>(read_le64(record + kOffset));
    log_info("TRACE HFSP VH offset=%llx, cat=%llx, ext=%llx, alt=%llx, neg_offset=%llx, bs=0x%x",
             static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(read_le64(record + kCatalog)),
             static_cast<unsigned long long>(read_le64(record + kExtents)),
             static_cast<unsigned long long>(read_le64(record + kAlternate)),
             static_cast<unsigned long long>(read_le64(record + kAlternateOffset)),
             read_le32(record + kBlockSize));
    // A header within the first 1024 bytes of the medium would place its volume before the medium
    // (512 gives -512), so it is shown and reported but not recorded.
    if (offset >= 0 && ctx->hfsp_vh_file && recfile_append(ctx->hfsp_vh_file, record))
      ctx->n_hfsp_vhs += 1;
    count(module, kCounterHfspVhs);
    kind = kHfsSpanHfspVh;
  } else if (const int32_t m = hfss_mdb_score(state, block, position, 0);
             packed_score_points(m) >= 1) {
    using namespace hfs_vh_field;
    score = static_cast<uint32_t>(m);
    hfs_make_vh_record(block, position, score, false, record);
    log_info("TRACE HFS VH offset=%llx, alt=%llx, hfsp_embed=%d, neg_offset=%llx, bs=0x%x",
             static_cast<unsigned long long>(read_le64(record + kOffset)),
             static_cast<unsigned long long>(read_le64(record + kAlternate)),
             static_cast<int>(read_le32(record + kEmbedded)),
             static_cast<unsigned long long>(read_le64(record + kAlternateOffset)),
             read_le32(record + kBlockSize));
    // Counted only when kept, so that the pairing never looks for a header it lacks.
    if (ctx->hfs_vh_file && recfile_append(ctx->hfs_vh_file, record)) ctx->n_hfs_vhs += 1;
    count(module, kCounterHfsVhs);
    kind = kHfsSpanMdb;
  } else if (const int32_t hn = hfs_header_node_points(state, block, length);
             packed_score_points(hn) >= 1) {
    // The hot-file B-tree's header is a system file's business, not a catalog's: the
    // system-files module judges it (its own start filter never lets this header through).
    if (length >= kHotFilesSignatureAt + static_cast<int>(sizeof kHotFilesSignature) - 1 &&
        std::memcmp(block + kHotFilesSignatureAt, kHotFilesSignature, sizeof kHotFilesSignature - 1) == 0)
      return etc_match_block(block, length, position);
    score = static_cast<uint32_t>(hn);
    uint8_t h[kHfsHnodeRecordSize] = {};
    write_le32(h + hfs_hnode_field::kScore, score);
    write_le64(h + hfs_hnode_field::kPosition, static_cast<uint64_t>(position));
    // Only the descriptor and the header record are kept, not the whole node.
    std::memcpy(h + hfs_hnode_field::kNode, block, kHfsHeaderRecordAt + kHfsHeaderRecordSize);
    if (ctx->bt_hnodes) recfile_append(ctx->bt_hnodes, h);
    ctx->n_hdr_nodes += 1;
    count(module, kCounterHdrNodes);
    kind = kHfsSpanHeaderNode;
  } else if (const int32_t ln = hfs_leaf_node_points(state, block, length, 0);
             packed_score_points(ln) >= 1) {
    score = static_cast<uint32_t>(ln);
    // The tree a leaf belongs to comes from the score state rather than from the score, so it is
    // read after the leaf scorer has run.
    const int32_t code = state->node_code;
    if (code == HFS_NODE_HFSP_CATALOG || code == HFS_NODE_HFSP_EXTENTS ||
        code == HFS_NODE_HFSP_ATTRIBUTES) {
      ctx->n_hfsp_leafs += 1;
      count(module, kCounterHfspLeafs);
    } else {
      ctx->n_hfs_leafs += 1;
      count(module, kCounterHfsLeafs);
    }
    kind = kHfsSpanNode;
  } else {
    const uint32_t np = hfsp_node_points(ctx, block, length, position);
    HfsNodeDescriptor d;
    hfs_read_node_descriptor(ByteView(block, static_cast<uint32_t>(length)), &d);
    // Index and map nodes only keep a run of adjacent nodes unbroken between leaves; they get no
    // record and no span.
    if (pointsOf(np) >= 1 && (d.kind == kHfsNodeIndex || d.kind == kHfsNodeMap)) {
      // A node continues the run only if it begins exactly one node size after the last. With
      // 4096-byte nodes and the last at 40960, only 45056 does; any other position opens a new
      // group.
      if (ctx->last_node_pos >= 0 && position == ctx->last_node_pos + state->nodesize) {
        ctx->group_length += 1;
      } else {
        ctx->cat_grp += 1;
        ctx->group_length = 0;
      }
      ctx->last_node_pos = position;
    }
    return 0;
  }

  if (kind == kHfsSpanHeaderNode || kind == kHfsSpanNode) {
    if (ctx->last_node_pos >= 0 && position == ctx->last_node_pos + state->nodesize) {
      // Counts the nodes after the first, so a run's first node leaves it at 0 and the stricter
      // tests of hfsp_node_points apply once a second has followed.
      ctx->group_length += 1;
    } else {
      ctx->cat_grp += 1;
      ctx->group_length = 0;
    }
  } else {
    // A volume header interrupts the run, so the next node is scored without the run's stricter
    // tests; the group number itself stays.
    ctx->group_length = 0;
  }
  ctx->last_node_pos = position;

  const fil_framework_ops* framework = fil_module_framework();
  if (!module->scan || !module->scan->cbr_fs || !framework || !framework->current_span ||
      !framework->write_span)
    return 0;
  span* s = framework->current_span(module->scan->cbr_fs);
  if (!s) return 0;
  s->start = position;
  // The span marks a place, not a stretch: start and end are equal, and a node's size travels in
  // words[1].
  s->end = position;
  s->fm_id = kHfsModuleId;
  s->subtype = static_cast<uint16_t>(kind);
  s->score = score;
  const bool node = kind == kHfsSpanHeaderNode || kind == kHfsSpanNode;
  s->words[0] = node ? static_cast<uint32_t>(state->node_code) : 0;
  s->words[1] = node ? static_cast<uint32_t>(state->nodesize) : 0;
  // The group number lets spans of the same run of nodes be recognised as belonging together.
  s->words[2] = static_cast<uint32_t>(ctx->cat_grp);
  framework->write_span(module->scan->cbr_fs);
  return 1;
}

// Sums up what scoring has tallied, clears the run state and creates the work files. The tallies
// are read from the score state, so it has to follow the matching they come from.
int hfs_reset(FilModule* module) {
  HfsFsContext* ctx = contextOf(module);
  if (!ctx || !scanTypeActs(ctx)) return 0;
  const HfsScoreState& s = ctx->match_score;
  ctx->prev_cat_loc = -1;
  ctx->cat_grp = 0;
  ctx->last_node_pos = -1;
  ctx->group_length = 0;
  // An item total is the extents overflow records plus the four kinds of catalog record.
  ctx->n_hfs_items = s.n_hfs_extents_ovf;
  ctx->n_hfsp_items = s.n_hfsp_extents_ovf;
  for (int i = 0; i < 4; ++i) {
    ctx->n_hfs_items += s.n_hfs_cat_records[i];
    ctx->n_hfsp_items += s.n_hfsp_cat_records[i];
  }
  ctx->hfs_type = 0;
  // A type is chosen only when one side has more than 4 items, so a few stray matches decide
  // nothing: 4 and 4 leave 0, 5 HFS against 3 HFS+ give 1, and a tie of 6 and 6 goes to HFS+ as 2.
  if (ctx->n_hfs_items > 4 || ctx->n_hfsp_items > 4) ctx->hfs_type = ctx->n_hfs_items > ctx->n_hfsp_items ? 1 : 2;
  // A failure goes to the error list only; the return value stays 0.
  if (hfs_set_work_mode(ctx, kWorkCreate) != 0) add_error(engine_error::kHfsResetWorkFiles);
  return 0;
}
