// The HFS volume-header search, detection, naming, and the quick scan of a catalog.
#include "backend/filesystems/hfs/hfs_volume.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_alloc_file.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/media/hfs_headers.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"

using namespace engine_error;

namespace {

constexpr int64_t kNccFallbackOffset = 0xC805000;
constexpr int64_t kNameSearchLength = 5120000;

std::string tr(const char* text) { return NVLocalizedString(text).c_str(); }
int16_t points(int32_t score) { return packed_score_points(score); }

// Retains the context's medium and makes the stream the scores measure it by; released
// with the object.
class MediumUse {
 public:
  explicit MediumUse(HfsFsContext* ctx) : ctx_(ctx) {
    state_ = hfs_scan_state(ctx);
    if (!state_ || !ctx->common.media) {
      status_ = -7;
      return;
    }
    status_ = media_retain(ctx->common.media);
    if (status_ != 0) return;
    if (!state_->stream) {
      state_->stream = TL::ByteStreamMedia::make(ctx->common.media);
      owner_ = true;
    }
    state_->score.medium = state_->stream.get();
  }
  ~MediumUse() {
    if (status_ != 0) return;
    if (owner_) {
      state_->score.medium = nullptr;
      state_->stream.reset();
    }
    media_release(ctx_->common.media);
  }
  MediumUse(const MediumUse&) = delete;
  MediumUse& operator=(const MediumUse&) = delete;
  int status() const { return status_; }
  HfsScanState* state() const { return state_; }

 private:
  HfsFsContext* ctx_;
  HfsScanState* state_ = nullptr;
  int status_ = 0;
  bool owner_ = false;
};

const char* mediaPath(HfsFsContext* ctx) {
  const char* p = media_get_path(ctx->common.media);
  return p ? p : "";
}

// The medium's path as the log holds names from outside.
std::string loggedPath(HfsFsContext* ctx) { return log_name(mediaPath(ctx)); }

// Whether the node is a B-tree node as its own descriptor and record-offset
// table describe it: a known kind, records that begin right after the descriptor and in order,
// and free space that ends before the table. 1 when it is, 0 for a node that holds nothing
// (all zeros, as unused nodes are), -1 for one whose descriptor the rest of it contradicts.
int nodeFits(ByteView node) {
  HfsNodeDescriptor d;
  if (!hfs_read_node_descriptor(node, &d)) return -1;
  if (d.records == 0) return d.forward == 0 && d.backward == 0 && d.kind == 0 && d.height == 0 ? 0 : -1;
  const bool kind = d.kind == kHfsNodeLeaf || d.kind == kHfsNodeIndex || d.kind == kHfsNodeHeader ||
                    d.kind == kHfsNodeMap;
  if (!kind || d.height > 16 || (d.kind == kHfsNodeLeaf && d.height != 1)) return -1;
  const int64_t table = hfs_offset_entry_at(node.size(), d.records);
  if (table < kHfsNodeDescriptorSize || hfs_record_offset(node, 0) != kHfsNodeDescriptorSize) return -1;
  int32_t previous = kHfsNodeDescriptorSize;
  for (int64_t i = 1; i <= d.records; ++i) {
    const int32_t offset = hfs_record_offset(node, i);
    if (offset <= previous || offset > table) return -1;
    previous = offset;
  }
  return 1;
}

// The catalog's tree found without its header node (which holds no records, only where the
// tree begins and how large its nodes are): the node size is the smallest the volume's
// catalog allows (512 for HFS, from 4096 up for HFS+) whose nodes in the first stretch of the
// catalog file all fit their own descriptors, at least one of them holding records; the
// count is what the catalog file's extents hold. The first leaf is taken where one with no
// previous leaf was seen. false when no size fits.
bool treeWithoutHeader(HfsFsContext* ctx, int64_t start, const std::vector<HfsExtent>& extents, int32_t blockSize,
                       bool plus, BTI* bti) {
  // The block size and the extents come from the volume's own header: a catalog file is no
  // larger than the medium (and a block of up to 1 GiB times a count of 32 bits stays far
  // inside 64 bits).
  if (blockSize < 512 || blockSize > (1 << 30)) return false;
  const int64_t medium = hfs_medium_size(ctx);
  int64_t bytes = 0;
  for (const HfsExtent& e : extents) {
    if (e.count == 0) break;
    bytes = std::min(bytes + int64_t{e.count} * blockSize, medium);
  }
  constexpr int64_t kProbed = 8;  // nodes after the header node looked at per size
  std::vector<uint8_t> node;
  for (int32_t size = plus ? 4096 : 512; size <= (plus ? 32768 : 512); size *= 2) {
    if (bytes < 2 * int64_t{size} || bytes % size != 0) continue;
    const int64_t nodes = bytes / size;
    node.assign(static_cast<size_t>(size), 0);
    int good = 0;
    bool contradicted = false;
    uint32_t firstLeaf = 0;
    for (int64_t k = 1; k < nodes && k <= kProbed && !contradicted; ++k) {
      const int64_t offset =
          hfs_extent_offset(k * size, blockSize, extents.data(), static_cast<int>(extents.size()), plus);
      if (offset < 0 || hfs_read_at(ctx, start + offset, node.data(), size) != size) continue;
      const ByteView view(node.data(), static_cast<uint32_t>(size));
      const int fits = nodeFits(view);
      contradicted = fits < 0;
      if (fits <= 0) continue;
      ++good;
      HfsNodeDescriptor d;
      if (firstLeaf == 0 && hfs_read_node_descriptor(view, &d) && d.kind == kHfsNodeLeaf && d.backward == 0)
        firstLeaf = static_cast<uint32_t>(k);
    }
    if (contradicted || good == 0) continue;
    bti->node_size = size;
    bti->total_nodes = static_cast<uint32_t>(std::min<int64_t>(nodes, UINT32_MAX));
    bti->first_leaf = firstLeaf;
    // The longest catalog key each format allows: a parent id and a name of 255 UTF-16 units
    // (HFS+), or of 31 bytes (HFS).
    bti->max_key_length = plus ? 516 : 37;
    log_info("catalog header node unreadable: %lld nodes of %d bytes from the catalog file's extents",
             static_cast<long long>(nodes), size);
    return true;
  }
  return false;
}

// Reads the B-tree header node at position: 0 and bti, or the error code's failure. A header
// node the drive failed is not recorded as an error here (-2): the caller may find the tree
// without it.
int readHeaderNode(HfsFsContext* ctx, HfsScanState* s, int64_t position, BTI* bti, int seekError, int readError,
                   int btiError) {
  s->node.assign(kHfsNodeBufferSize, 0);
  if (position < 0 || position >= hfs_medium_size(ctx)) {
    add_error(seekError);
    return -1;
  }
  const int32_t got = hfs_read_at(ctx, position, s->node.data(), kHfsNodeBufferSize);
  if (got < 512) {
    if (fs_range_unreadable(ctx->common.media, position, 512)) return -2;
    add_error(readError);
    return -1;
  }
  if (hfs_read_bti(&s->score, s->node.data(), got, bti) != 0) {
    add_error(btiError);
    return -1;
  }
  bti->position = position;
  return 0;
}

}  // namespace

// ---- Detection ----

bool hfs_apt_fs(HfsFsContext* ctx) {
  MediumUse use(ctx);
  if (use.status() != 0) return false;
  uint8_t block[kHfsHeaderSize];
  if (hfs_read_at(ctx, 1024, block, kHfsHeaderSize) != kHfsHeaderSize) return false;
  int32_t score = hfsp_vh_points(block);
  log_info("%s(%s) hfsp vh score=%d", "hfs_apt_fs", loggedPath(ctx).c_str(), points(score));
  if (points(score) >= 1) {
    ctx->common.subtype = 2;
    return true;
  }
  score = hfss_mdb_points(block);
  log_info("%s(%s) hfs vh score=%d", "hfs_apt_fs", loggedPath(ctx).c_str(), points(score));
  if (points(score) > 0)
    ctx->common.subtype =
        (block[hfs_mdb_field::kEmbedSignature] == 'H' && block[hfs_mdb_field::kEmbedSignature + 1] == '+') ? 2 : 1;
  return points(score) > 0;
}

bool hfs_verify(HfsFsContext* ctx) {
  MediumUse use(ctx);
  if (use.status() != 0) return false;
  hfs_ncc_check(ctx);
  return use.state()->ncc_n_volumes > 0;
}

int hfs_ncc_check(HfsFsContext* ctx) {
  if (!ctx || !ctx->common.media) {
    log_error("No media for scan");
    return -7;
  }
  MediumUse use(ctx);
  if (use.status() != 0) {
    log_error("NCC media could not be opened");
    return use.status();
  }
  HfsScanState* s = use.state();
  log_push_context("NCC");
  log_info("Checking %s", media_describe(ctx->common.media));
  s->score.doing_ncc = 1;
  s->ncc_n_volumes = 0;
  Media* media = ctx->common.media;
  PartitionTable* table = media_get_partition_table(media);
  if (table && !table->entries.empty()) {
    const int64_t base = media_get_start_pos(media);
    for (const PartitionEntry& e : table->entries) {
      if (s->ncc_n_volumes >= kHfsNccMaxVolumes) break;
      const int64_t start = e.start - base;
      if (start < 0 || start >= hfs_medium_size(ctx)) continue;
      ncc_check_volume(ctx, start, s->ncc_n_volumes, std::min(e.size, hfs_medium_size(ctx) - start));
    }
  } else {
    ncc_check_volume(ctx, 0, 0);
  }
  s->score.doing_ncc = 0;
  log_info("Found %d volumes", s->ncc_n_volumes);
  log_pop_context();
  return s->ncc_n_volumes > 0 ? 0 : -1;
}

int ncc_check_volume(HfsFsContext* ctx, int64_t partitionStart, int index, int64_t partitionSize) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || index < 0 || index >= kHfsNccMaxVolumes) return -1;
  uint8_t block[kHfsHeaderSize];
  int64_t position = partitionStart + 1024;
  bool alternate = false;
  if (hfs_read_at(ctx, position, block, kHfsHeaderSize) != kHfsHeaderSize) {
    log_error("%s: Couldn't read 512 bytes", "ncc_check_volume");
    if (!fs_range_unreadable(ctx->common.media, position, kHfsHeaderSize)) return -1;
    if (s->primary_header_unread < 0) s->primary_header_unread = position;
    // The drive failed the primary block: a volume that fills its partition keeps its
    // alternate 1024 bytes before the partition's end.
    const int64_t other = partitionStart + partitionSize - 1024;
    if (partitionSize < 4096 || other + kHfsHeaderSize > hfs_medium_size(ctx) ||
        hfs_read_at(ctx, other, block, kHfsHeaderSize) != kHfsHeaderSize)
      return -1;
    position = other;
    alternate = true;
    log_info("Alternate volume hdr @%llx", static_cast<long long>(position));
  }
  s->ncc_alternate[index] = alternate;
  std::vector<HfsExtent> extents;
  BTI bti;
  if (block[0] == 'B' && block[1] == 'D') {
    if (block[hfs_mdb_field::kEmbedSignature] == 'H' && block[hfs_mdb_field::kEmbedSignature + 1] == '+') {
      // The embedded volume's place is counted from the wrapper's start, which only the
      // primary block's place gives.
      if (alternate) return -1;
      using namespace hfs_mdb_field;
      position = partitionStart + int64_t{read_be16(block + kEmbedStart)} * read_be32(block + kBlockSize) +
                 (int64_t{read_be16(block + kFirstBlock)} + 2) * 512;
      if (hfs_read_at(ctx, position, block, kHfsHeaderSize) != kHfsHeaderSize) return -1;
      if (block[0] == 'H' && block[1] == '+') log_info("Embedded HFS+ volume hdr @%llx", static_cast<long long>(position));
    } else {
      log_info("HFS volume hdr @%llx", static_cast<long long>(position));
      s->ncc_vh_pos[index] = position;
      if (hfss_vh_via_cat_bti(ctx, position, &extents, &bti, alternate ? 1 : 0) != 0) return -1;
      s->ncc_catpos[index] = s->catpos;
      s->ncc_vol_type[index] = 0;
      ++s->ncc_n_volumes;
      ctx->common.subtype = 1;
      return 0;
    }
  } else if ((block[0] == 'H' && block[1] == '+') || (block[0] == 'H' && block[1] == 'X')) {
    log_info("HFS+ volume hdr @%llx", static_cast<long long>(position));
  } else {
    return -1;
  }
  // A journal, when the header says there is one and its header carries the magic.
  int64_t jib = 0, journal = 0;
  if (read_be32(block + hfsp_header_field::kAttributes) & kHfspJournaled) {
    using namespace hfsp_header_field;
    // Both fields are the header's to claim: their product can pass any signed offset.
    const uint64_t offset = uint64_t{read_be32(block + kJournalInfoBlock)} * read_be32(block + kBlockSize);
    uint8_t info[kHfsHeaderSize];
    if (offset > 512 && offset < static_cast<uint64_t>(hfs_medium_size(ctx)) &&
        hfs_read_at(ctx, partitionStart + static_cast<int64_t>(offset), info, kHfsHeaderSize) == kHfsHeaderSize) {
      const uint64_t at = read_be64(info + hfsp_jib_field::kOffset);
      uint8_t header[kHfsHeaderSize];
      if (at < static_cast<uint64_t>(hfs_medium_size(ctx)) &&
          hfs_read_at(ctx, partitionStart + static_cast<int64_t>(at), header, kHfsHeaderSize) == kHfsHeaderSize &&
          std::memcmp(header, "xLNJ", 4) == 0) {
        jib = partitionStart + static_cast<int64_t>(offset);
        journal = partitionStart + static_cast<int64_t>(at);
      }
    }
  }
  s->ncc_vh_pos[index] = position;
  if (hfsp_vh_via_cat_bti(ctx, position, &extents, &bti, alternate ? 1 : 0) != 0) return -1;
  s->ncc_catpos[index] = s->catpos;
  s->ncc_vol_type[index] = 1;
  ++s->ncc_n_volumes;
  ctx->common.subtype = 2;
  if (journal > 0 && s->journal_pos == 0) {
    s->jib_pos = jib;
    s->journal_pos = journal;
  }
  return 0;
}

// ---- Header search ----

int hfs_scan_headers(HfsFsContext* ctx, int64_t start, int64_t end, int32_t window, int64_t* searched) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || window < 512 || start < 0) return -1;
  s->hfs_vh_pos = s->hfsp_vh_pos = s->hfs_root_pos = s->hfs_hdr_node_pos = -1;
  s->score.hfs_part_start = -1;
  s->score.hfsp_embedded = 0;
  s->score.hfsp_embedded_offset = -1;
  s->score.n_hfs_root_folders = s->score.n_hfsp_root_folders = 0;
  end = std::min(end, hfs_medium_size(ctx));
  int best[4] = {-1, -1, -1, -1};
  // The window moves on 512 bytes a step through a buffer that holds kSlideSteps steps more
  // than the window. The buffer is filled kSlideSteps sectors at a time, in one read, and
  // the window is moved back to the buffer's start once every kSlideSteps steps rather than
  // moving the whole window every step: a call through the medium per sector cost about a
  // third of the search.
  constexpr int32_t kSlideSteps = 256;
  if (start >= end) return 0;
  // The last window ends here; nothing past it is read.
  const int64_t lastX = start + (end - start - 1) / 512 * 512;
  const int64_t needed = lastX + window;
  // A short search (a small medium) gets a buffer of just the bytes it reads: every byte
  // of the buffer is written before it is searched, so a larger one only cost clearing
  // and faulting in memory that nothing reads.
  const size_t capacity = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(window) + int64_t{kSlideSteps} * 512, needed - start));
  try {
    s->scratch.assign(capacity, 0);
  } catch (...) {
    add_error(kHfsSearchBuffer);
    return -1;
  }
  uint8_t* const base = s->scratch.data();
  // base[0] holds the medium's byte basePos; the bytes up to base + filled have been read
  // (zeros past the end of the medium and where the drive failed).
  int64_t basePos = start;
  size_t filled = 0;
  const int64_t mediumSize = hfs_medium_size(ctx);
  // The search only looks for headers: it asks a failing drive nothing alone
  // (common/failing_reads.h). A read that fails stops before its failing stretch, and the
  // search passes over the bytes after it without reading them, twice as many after each
  // further failure (as a rescue's first pass skips), searching zeros there. A read that
  // comes whole starts the skipping over.
  FailingReadsProbe probe;
  constexpr int64_t kFirstSkip = 65536;
  int64_t skipUntil = -1;
  int64_t nextSkip = kFirstSkip;
  const auto readInto = [&](int64_t from, uint8_t* to, size_t room) {
    size_t passed = 0;
    if (skipUntil > from) {
      passed = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), skipUntil - from));
      std::memset(to, 0, passed);
      if (passed == room) return;
    }
    from += static_cast<int64_t>(passed);
    to += passed;
    room -= passed;
    const int32_t got = hfs_read_at(ctx, from, to, static_cast<int32_t>(room));
    const size_t whole = got > 0 ? static_cast<size_t>(got) : 0;
    std::memset(to + whole, 0, room - whole);
    if (whole == room || (got >= 0 && from + got >= mediumSize)) {
      nextSkip = kFirstSkip;
      return;
    }
    skipUntil = from + static_cast<int64_t>(room) + nextSkip;
    nextSkip = std::min<int64_t>(nextSkip * 2, int64_t{1} << 30);
  };
  if (window > 512) {
    readInto(start, base, static_cast<size_t>(window - 512));
    filled = static_cast<size_t>(window - 512);
  }
  // A medium read through a reader refuses larger requests than the reader hands out.
  const int32_t readerMost = media_get_max_read_size(ctx->common.media) / 512 * 512;
  const size_t most = readerMost > 0 ? static_cast<size_t>(readerMost) : capacity;
  // Fills the buffer from `filled` on, up to its capacity or the last window's end, or as
  // much of that as one read may ask for.
  const auto fill = [&]() {
    const int64_t from = basePos + static_cast<int64_t>(filled);
    const size_t room = std::min({capacity - filled, static_cast<size_t>(needed - from), most});
    readInto(from, base + filled, room);
    filled += room;
  };
  const int64_t before = searched ? *searched : 0;
  if (!searched) {
    progress_push(0, end - start);
    progress_set_message(tr("Looked for volume headers in $z of $Z.").c_str());
  }
  int result = 0;
  for (int64_t x = start; x < end; x += 512) {
    progress_set_pos(before + (x - start));
    if (progress_cancel_requested()) {
      result = -5;
      break;
    }
    size_t offset = static_cast<size_t>(x - basePos);
    if (offset + static_cast<size_t>(window) > filled) {
      if (offset + static_cast<size_t>(window) > capacity) {
        // The bytes of this window already read go to the buffer's start.
        std::memmove(base, base + offset, filled - offset);
        filled -= offset;
        basePos = x;
        offset = 0;
      }
      while (offset + static_cast<size_t>(window) > filled) fill();
    }
    uint8_t* const buf = base + offset;
    int p = points(hfss_mdb_score(&s->score, buf, x, 0));
    if (p > 0 && p > best[0]) {
      best[0] = p;
      s->hfs_vh_pos = x;
      s->mdb.score = hfss_mdb_score(&s->score, buf, x, 0);
      s->mdb.position = x;
      std::memset(s->mdb.header, 0, sizeof s->mdb.header);
      std::memcpy(s->mdb.header, buf, kHfsMdbCopySize);
    }
    const int32_t vh = hfsp_vh_score(&s->score, buf, x, 0);
    p = points(vh);
    if (p > 0 && p > best[1]) {
      best[1] = p;
      s->hfsp_vh_pos = x;
      s->vh.score = vh;
      s->vh.position = x;
      std::memcpy(s->vh.header, buf, kHfsHeaderSize);
    }
    p = points(hfs_leaf_node_points(&s->score, buf, window, 0));
    if (p > 0 && p > best[2]) {
      best[2] = p;
      s->hfs_root_pos = x;
    }
    p = points(hfs_header_node_points(&s->score, buf, window));
    if (p > 0 && p > best[3]) {
      best[3] = p;
      s->hfs_hdr_node_pos = x;
    }
    p = points(apm_entry_points(&s->score, buf));
    if (p > 0)
      log_info("Apple HFS partition @%llx, points=%d, start=%llx", static_cast<long long>(x), p,
               static_cast<long long>(s->score.hfs_part_start));
  }
  if (searched)
    *searched = before + (end - start);
  else
    progress_pop();
  return result;
}

int hfs_find_header_candidates(HfsFsContext* ctx, int64_t start, int64_t length, int32_t window, HfsHeaderRecord* hfsp,
                               HfsHeaderRecord* hfs, int64_t* searched) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return -1;
  hfsp->position = hfs->position = -1;
  const int st = hfs_scan_headers(ctx, start, start + length, window, searched);
  if (st != 0) {
    add_error(kHfsSearchFailed);
    return st;
  }
  if (s->hfsp_vh_pos < 0 && s->score.hfsp_embedded_offset >= 0 && s->hfs_vh_pos >= 0) {
    const int64_t position = s->score.hfsp_embedded_offset + s->hfs_vh_pos;
    s->hfsp_embedded_vh_pos = s->hfsp_vh_pos = position;
    if (hfs_read_at(ctx, position, s->vh.header, kHfsHeaderSize) != kHfsHeaderSize ||
        points(hfsp_vh_score(&s->score, s->vh.header, position, 0)) <= 0)
      s->hfsp_vh_pos = -1;
  }
  if (s->hfsp_vh_pos >= 0) {
    *hfsp = s->vh;
    hfsp->position = s->hfsp_vh_pos;
    hfsp->score = hfsp_vh_score(&s->score, s->vh.header, s->hfsp_vh_pos, 0);
  }
  if (s->hfs_vh_pos >= 0) {
    *hfs = s->mdb;
    hfs->position = s->hfs_vh_pos;
    hfs->score = hfss_mdb_score(&s->score, s->mdb.header, s->hfs_vh_pos, 0);
  }
  return s->hfsp_vh_pos > 0 || s->hfs_vh_pos > 0 ? 0 : -1;
}

int hfs_find_volume_headers(HfsFsContext* ctx) {
  HfsScanState* s = hfs_scan_state(ctx);
  Context_hfs* module = hfs_module();
  if (!s) return -1;
  const int64_t q = int64_t{module && module->hfs_qs_blocks > 0 ? module->hfs_qs_blocks : kHfsDefaultQsBlocks} * 512;
  const int64_t size = hfs_medium_size(ctx);
  HfsHeaderRecord hfsp[4], hfs[4];
  s->alternate = 0;
  log_info("Looking for volume headers on %s", loggedPath(ctx).c_str());
  const auto take = [&](const HfsHeaderRecord& c) {
    s->hfsp_vh_pos = c.position;
    s->vh = c;
    return 0;
  };
  // One progress step for the whole search, wherever it looks: the medium's start and end,
  // and the start and end of a partition the first look finds named.
  int64_t total = std::min(q, size) + (size - std::max<int64_t>(size - q, 0));
  int64_t searched = 0;
  progress_push(0, total);
  ProgressGuard frame;
  progress_set_message(tr("Looked for volume headers in $z of $Z.").c_str());
  const auto lookAlsoAt = [&](int64_t length) {
    total += std::max<int64_t>(length, 0);
    progress_set_pos_total(searched, total);
  };
  int st = hfs_find_header_candidates(ctx, 0, std::min(q, size), 0x8000, &hfsp[0], &hfs[0], &searched);
  if (st == -5) return st;
  if (hfsp[0].position >= 0) return take(hfsp[0]);
  const int64_t partStart = s->score.hfs_part_start;
  const int64_t partSize = s->score.hfs_part_size;
  if (partStart >= 0 && partStart < size) {
    const int64_t partEnd = std::min(size, partStart + partSize);
    log_push_context("Part");
    log_info("Using partition information for partition @%llx", static_cast<long long>(partStart));
    lookAlsoAt(std::min(q, size - partStart));
    st = hfs_find_header_candidates(ctx, partStart, std::min(q, size - partStart), 0x8000, &hfsp[1], &hfs[1],
                                    &searched);
    if (st == -5 || hfsp[1].position >= 0) {
      log_pop_context();
      return st == -5 ? st : take(hfsp[1]);
    }
    log_info("Looking for alternate headers at end of partition @%llx", static_cast<long long>(partStart));
    s->alternate = 1;
    const int64_t from = std::max(partEnd - q, partStart);
    if (partEnd - from > 0) {
      lookAlsoAt(partEnd - from);
      st = hfs_find_header_candidates(ctx, from, partEnd - from, 512, &hfsp[2], &hfs[2], &searched);
      if (st == -5 || hfsp[2].position >= 0) {
        log_pop_context();
        return st == -5 ? st : take(hfsp[2]);
      }
    }
    log_pop_context();
  }
  s->alternate = 1;
  const int64_t from = std::max<int64_t>(size - q, 0);
  log_info("Looking for alternate headers at end of media @%llx", static_cast<long long>(from));
  if (size - from > 0) {
    st = hfs_find_header_candidates(ctx, from, size - from, 512, &hfsp[3], &hfs[3], &searched);
    if (st == -5) return st;
    if (hfsp[3].position >= 0) return take(hfsp[3]);
  }
  s->alternate = 0;
  s->hfsp_vh_pos = -1;
  s->mdb = hfs[0];
  for (int i = 1; i < 4; ++i)
    if (hfs[i].position >= 0 && (s->mdb.position < 0 || points(hfs[i].score) > points(s->mdb.score))) {
      s->mdb = hfs[i];
      s->alternate = i >= 2;
    }
  s->hfs_vh_pos = s->mdb.position;
  return s->mdb.position >= 0 && points(s->mdb.score) > 0 ? 0 : -1;
}

// ---- Catalog location ----

int hfsp_vh_via_cat_bti(HfsFsContext* ctx, int64_t position, std::vector<HfsExtent>* extents, BTI* bti, int alternate) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || !extents || !bti) return -1;
  extents->clear();
  uint8_t h[kHfsHeaderSize];
  if (position < 0 || position >= hfs_medium_size(ctx)) {
    add_error(kHfspVhSeek);
    return -1;
  }
  if (hfs_read_at(ctx, position, h, kHfsHeaderSize) != kHfsHeaderSize) {
    add_error(kHfspVhRead);
    return -1;
  }
  const int32_t score = hfsp_vh_score(&s->score, h, position, -2);
  if (points(score) <= 0) {
    add_error(kHfspVhScore);
    return -1;
  }
  s->hfsp_block_size = static_cast<int32_t>(read_be32(h + hfsp_header_field::kBlockSize));
  // A header is the primary (1024 bytes into the volume) or the alternate (1024 bytes
  // before its end); a search that took one for the other finds no catalog there and
  // tries the other reading.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool asAlternate = (alternate != 0) != (attempt == 1);
    const int64_t start =
        asAlternate ? position + 1024 - int64_t{read_be32(h + hfsp_header_field::kTotalBlocks)} * s->hfsp_block_size
                    : position - 1024;
    if (start < 0 && attempt == 0 && asAlternate) continue;
    s->hfsp_start = std::max<int64_t>(start, 0);
    extents->clear();
    hfs_read_extent_record(ByteView(h + hfsp_header_field::kCatalogExtents, kHfspExtentRecordSize), true, extents);
    if ((*extents)[7].count != 0 && get_hfsp_ovf_extents(ctx, h, extents, 0x00, 4) != 0) add_error(kHfspCatOverflow);
    s->catpos = int64_t{(*extents)[0].start} * s->hfsp_block_size + s->hfsp_start;
    log_info("catpos=%llx", static_cast<long long>(s->catpos));
    const int header = readHeaderNode(ctx, s, s->catpos, bti, kHfspCatSeek, kHfspCatRead, kHfspCatBti);
    if (header == -2) {
      // The drive failed the header node: the catalog's nodes, where this reading puts the
      // volume, say themselves how large they are.
      if (!treeWithoutHeader(ctx, s->hfsp_start, *extents, s->hfsp_block_size, true, bti)) {
        add_error(kHfspCatRead);
        continue;
      }
      bti->position = s->catpos;
      s->catalog_header_unread = s->catpos;
      s->catalog_header_length = bti->node_size;
    } else if (header != 0) {
      continue;
    }
    if (bti->node_size <= 4095) {
      add_error(kHfspCatNodeSize);
      return -1;
    }
    abl_add_k2_bs_offset(ctx->abl_table, "HFSP VH via cat bti", static_cast<uint32_t>(score), s->hfsp_block_size,
                         s->hfsp_start);
    return 0;
  }
  return -1;
}

int hfss_vh_via_cat_bti(HfsFsContext* ctx, int64_t position, std::vector<HfsExtent>* extents, BTI* bti, int alternate) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || !extents || !bti) return -1;
  extents->clear();
  uint8_t m[kHfsHeaderSize];
  if (position < 0 || position >= hfs_medium_size(ctx)) {
    add_error(kHfsMdbSeek);
    return -1;
  }
  if (hfs_read_at(ctx, position, m, kHfsHeaderSize) != kHfsHeaderSize) {
    add_error(kHfsMdbRead);
    return -1;
  }
  const int32_t score = hfss_mdb_score(&s->score, m, position, -2);
  if (points(score) <= 0) {
    add_error(kHfsMdbScore);
    return -1;
  }
  const int32_t blockSize = static_cast<int32_t>(read_be32(m + hfs_mdb_field::kBlockSize));
  if (blockSize < 512) {
    add_error(kHfsMdbScore);
    return -1;
  }
  s->hfs_block_size = blockSize;
  const int64_t firstSector = read_be16(m + hfs_mdb_field::kFirstBlock);
  const int64_t blocks = read_be16(m + hfs_mdb_field::kAllocationBlocks);
  hfs_read_extent_record(ByteView(m + hfs_mdb_field::kCatalogExtents, kHfsExtentRecordSize), false, extents);
  // A block the search took for the primary may be the alternate: when no catalog lies
  // where the primary reading puts it, the alternate reading is tried.
  // A header node the drive failed where the primary reading puts it: the primary reading
  // holds when the catalog's other nodes lie there.
  BTI walked;
  bool headerUnread = false;
  if (!alternate) {
    s->hfs_start = std::max<int64_t>(position + (firstSector - 2) * 512, 0);
    uint8_t node[4096] = {};
    BTI probe;
    const int64_t cat = int64_t{(*extents)[0].start} * blockSize + s->hfs_start;
    const int32_t got = hfs_read_at(ctx, cat, node, sizeof node);
    if (got < 512 && fs_range_unreadable(ctx->common.media, cat, 512) &&
        treeWithoutHeader(ctx, s->hfs_start, *extents, blockSize, false, &walked))
      headerUnread = true;
    else if (got < 1024 || hfs_read_bti(&s->score, node, got, &probe) != 0)
      alternate = 1;
  }
  if (!alternate) {
    s->hfs_start = std::max<int64_t>(position + (firstSector - 2) * 512, 0);
    s->catpos = int64_t{(*extents)[0].start} * blockSize + s->hfs_start;
  } else {
    // The alternate block lies 1024 bytes before the volume's end; the volume holds its
    // allocation blocks, the sectors before them, two sectors at its end and less than one
    // block of slack: try each place the slack allows and keep the one whose catalog
    // header node is there.
    const int64_t core = firstSector * 512 + blocks * blockSize + 1024;
    bool found = false;
    for (int64_t slack = 0; slack < blockSize && !found; slack += 512) {
      const int64_t volumeStart = position + 1024 - core - slack;
      if (volumeStart < 0) break;
      const int64_t start = volumeStart + firstSector * 512;
      const int64_t cat = int64_t{(*extents)[0].start} * blockSize + start;
      uint8_t node[4096] = {};
      BTI probe;
      const int32_t got = hfs_read_at(ctx, cat, node, sizeof node);
      if (got >= 1024 && hfs_read_bti(&s->score, node, got, &probe) == 0 && probe.node_size == 512) {
        s->hfs_start = start;
        s->catpos = cat;
        found = true;
      }
    }
    if (!found) {
      s->hfs_start = std::max<int64_t>(position + 1024 - blocks * blockSize, 0);
      s->catpos = int64_t{(*extents)[0].start} * blockSize + s->hfs_start;
    }
  }
  abl_add_k2_bs_offset(ctx->abl_table, "HFSS VH via cat bti", static_cast<uint32_t>(score), blockSize, s->hfs_start);
  log_info("catpos=%llx", static_cast<long long>(s->catpos));
  if (headerUnread) {
    *bti = walked;
    bti->position = s->catpos;
    s->catalog_header_unread = s->catpos;
    s->catalog_header_length = bti->node_size;
  } else if (const int header = readHeaderNode(ctx, s, s->catpos, bti, kHfsCatSeek, kHfsCatRead, kHfsCatBti);
             header != 0) {
    if (header == -2) add_error(kHfsCatRead);
    return -1;
  }
  if (bti->node_size != 512) {
    add_error(kHfsCatNodeSize);
    return -1;
  }
  return 0;
}

// ---- Names ----

int hfsp_volume_name_from_catalog(HfsFsContext* ctx, int64_t position, char* name, size_t size) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || !name || size == 0) return -1;
  name[0] = '\0';
  std::vector<HfsExtent> extents;
  BTI bti;
  if (hfsp_vh_via_cat_bti(ctx, position, &extents, &bti, 0) != 0) {
    add_error(kHfsNameCatalog);
    return -1;
  }
  if (bti.total_nodes == 0 || bti.first_leaf == 0) {
    add_error(kHfsNameEmpty);
    return -1;
  }
  const int64_t offset = hfs_extent_offset(int64_t{bti.first_leaf} * bti.node_size, s->hfsp_block_size,
                                           extents.data(), static_cast<int>(extents.size()), true);
  if (offset < 0) {
    add_error(kHfsNameLeafOffset);
    return -1;
  }
  s->node.assign(static_cast<size_t>(bti.node_size), 0);
  if (hfs_read_at(ctx, s->hfsp_start + offset, s->node.data(), bti.node_size) != bti.node_size) {
    add_error(kHfsNameRead);
    return -1;
  }
  const int32_t nodeSize = bti.node_size;
  const ByteView node(s->node.data(), static_cast<uint32_t>(nodeSize));
  HfsNodeDescriptor d;
  if (!hfs_read_node_descriptor(node, &d) || d.records == 0) {
    add_error(kHfsNameNoRecords);
    return -1;
  }
  // Keys sort by parent id first: the first record of the first leaf is the root folder's,
  // whose parent is the root's parent (1) and whose name is the volume's.
  const int32_t o = hfs_record_offset(node, 0);
  if (o <= 13 || o >= nodeSize - 6 - 8) {
    add_error(kHfsNameRecordOffset);
    return -1;
  }
  HfsCatalogKey key;
  hfsp_read_catalog_key(ByteView(node.data() + o, nodeSize - o), &key);
  const int32_t keyLength = key.key_length;
  if (key.parent != 1) {
    add_error(kHfsNameParent);
    return -1;
  }
  if (keyLength < 6 || keyLength > std::max(bti.max_key_length, 6)) {
    add_error(kHfsNameKeyLength);
    return -1;
  }
  const int units = std::min<int>({key.name_length, (keyLength - 6) / 2, (nodeSize - 2 - o - 8) / 2});
  std::string text = hfs_utf16be_name(key.name.data(), units);
  std::replace(text.begin(), text.end(), '/', ':');
  std::snprintf(name, size, "%s", text.c_str());
  return 0;
}

int hfs_name_from_volume(HfsFsContext* ctx, char* name, size_t size) {
  if (!name || size == 0) return -1;
  name[0] = '\0';
  if (Context_hfs* module = hfs_module()) hfs_load_settings(module);
  MediumUse use(ctx);
  if (use.status() != 0) return use.status();
  HfsScanState* s = use.state();
  int status = -1;
  if (hfs_ncc_check(ctx) == 0) {
    if (s->ncc_vol_type[0] == 1) {
      status = hfsp_volume_name_from_catalog(ctx, s->ncc_vh_pos[0], name, size);
    } else {
      uint8_t m[kHfsHeaderSize];
      if (hfs_read_at(ctx, s->ncc_vh_pos[0], m, kHfsHeaderSize) == kHfsHeaderSize) {
        const uint8_t* volumeName = m + hfs_mdb_field::kVolumeName;  // length byte first
        const std::string text = hfs_macroman_name(volumeName + 1, std::min<int>(volumeName[0], kHfsVolumeNameMax));
        std::snprintf(name, size, "%s", text.c_str());
        status = 0;
      }
    }
  }
  if (status != 0) {
    int64_t from = 0;
    bool triedPartition = false;
    for (int round = 0; round < 2 && status != 0; ++round) {
      if (hfs_scan_headers(ctx, from, from + kNameSearchLength, 0x8000) != 0) {
        log_error("Can't find structures for volume name on %s: %s", loggedPath(ctx).c_str(), "search failed");
        add_error(kHfsNameSearch);
        return -1;
      }
      if (points(s->score.hfsp_root_folder_score) > 0) {
        const int units = std::min<int>(read_be16(s->score.hfsp_vol_name), 255);
        std::string text = hfs_utf16be_name(s->score.hfsp_vol_name + 2, units);
        std::replace(text.begin(), text.end(), '/', ':');
        std::snprintf(name, size, "%s", text.c_str());
        status = 0;
      } else if (s->hfsp_vh_pos >= 0 && hfsp_volume_name_from_catalog(ctx, s->hfsp_vh_pos, name, size) == 0) {
        status = 0;
      } else if (points(s->score.hfs_root_folder_score) > 0) {
        const std::string text = hfs_macroman_name(s->score.hfs_vol_name + 1, std::min<int>(s->score.hfs_vol_name[0], 31));
        std::snprintf(name, size, "%s", text.c_str());
        status = 0;
      }
      if (status != 0 && s->score.hfs_part_start >= 0 && !triedPartition) {
        triedPartition = true;
        from = s->score.hfs_part_start;
        log_info("Using partition information, partition @%llx", static_cast<long long>(from));
      } else {
        break;
      }
    }
  }
  if (status != 0) {
    log_info("Can't determine volume name for %s", loggedPath(ctx).c_str());
    add_error(kHfsNameNone);
    return status;
  }
  log_info("Volume name for %s = \"%s\"", loggedPath(ctx).c_str(), log_name(name).c_str());
  return 0;
}

// ---- Quick scan ----

namespace {

// The nodes a catalog can hold: its header's count, but no more than its extents cover, so
// that a damaged count cannot make the node loop run on.
int64_t catalogNodes(const BTI& bti, const std::vector<HfsExtent>& extents, int32_t blockSize) {
  int64_t bytes = 0;
  for (const HfsExtent& e : extents) {
    if (e.count == 0) break;
    bytes += int64_t{e.count} * blockSize;
  }
  return std::min<int64_t>(bti.total_nodes, bti.node_size > 0 ? bytes / bti.node_size : 0);
}

// A catalog node the quick scan could not read whole: the items it holds are missing from
// the listing, so it is logged by its number and place as well as recorded under code.
void reportNodeUnread(HfsFsContext* ctx, int code, const char* fsName, int64_t node, int64_t position,
                      int32_t nodeSize) {
  fs_report_unreadable(code, fsName, "catalog node " + std::to_string(node), position, nodeSize,
                       position + nodeSize > hfs_medium_size(ctx),
                       "the folders and files it holds are not listed");
  if (HfsScanState* s = hfs_scan_state(ctx)) s->reported_nodes.insert(position);
}

void pushCatalogFrame(int64_t n) {
  progress_push(0, n);
  progress_set_summary(tr("Processed $p of $P catalog items (phase $e of $E).").c_str());
  progress_set_message(tr("Processed $p of $P catalog items").c_str());
}

// Selects the layout of the volume just read: the probe may have recorded the layouts of
// other volumes of the medium, which must not decide where this one's files lie.
void selectLayout(HfsFsContext* ctx, int32_t blockSize, int64_t start) {
  const std::vector<AblEntry> sorted = abl_copy_sorted(ctx->abl_table, 0);
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].block_size == blockSize && (sorted[i].flags & kAblHasOffset) && sorted[i].offset == start) {
      ctx->current_abl_set = static_cast<int32_t>(i);
      return;
    }
}

std::string topFolderName(HfsFsContext* ctx) {
  const char* name = media_get_name(ctx->common.media);
  if (name && name[0]) return name;
  std::string path = mediaPath(ctx);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) path = path.substr(slash + 1);
  return path.empty() ? std::string("HFS") : path;
}

std::string volumeInLine(HfsFsContext* ctx) { return hfs_volume_in_line(ctx); }

}  // namespace

std::string hfs_volume_in_line(HfsFsContext* ctx) {
  HfsScanState* s = hfs_scan_state(ctx);
  const std::string name = !s                       ? topFolderName(ctx)
                           : !s->volume_name.empty() ? s->volume_name
                           : !s->root_name.empty()   ? s->root_name
                                                     : topFolderName(ctx);
  return "\"/" + log_name(name) + "\"";
}

namespace {

// Names the special files of the HFS+ volume whose header lies at position (the alternate
// when alternate) that the scan reads only in part or not at all, with what losing them
// costs, for the scan's end to name where they turn out unreadable: the allocation file, the
// extents-overflow file (what its records hold for the forks the catalog lists), the
// attributes file and the other volume header.
void nameHfspStructures(HfsFsContext* ctx, int64_t position, bool alternate) {
  HfsScanState* s = hfs_scan_state(ctx);
  uint8_t h[kHfsHeaderSize];
  if (!s || hfs_read_at(ctx, position, h, kHfsHeaderSize) != kHfsHeaderSize) return;
  const int64_t blockSize = read_be32(h + hfsp_header_field::kBlockSize);
  const int64_t totalBlocks = read_be32(h + hfsp_header_field::kTotalBlocks);
  const int64_t size = hfs_medium_size(ctx);
  if (blockSize < 512 || blockSize > kHfsAllocMaxBlockSize) return;
  const std::string volume = " of " + volumeInLine(ctx);
  const auto name = [&](uint32_t extentsField, int code, const std::string& what, const std::string& consequence) {
    std::vector<HfsExtent> extents;
    hfs_read_extent_record(ByteView(h + extentsField, kHfspExtentRecordSize), true, &extents);
    for (const HfsExtent& e : extents) {
      if (e.count == 0 || e.start == 0) break;
      const int64_t at = s->hfsp_start + int64_t{e.start} * blockSize;
      if (at < size)
        fs_name_structure(code, "HFS+", what + volume, at, std::min(int64_t{e.count} * blockSize, size - at),
                          consequence);
    }
  };
  const bool deleted = ctx->common.scan && ctx->common.scan->scan_type == SCAN_TYPE_DELETED;
  name(hfsp_header_field::kAllocationExtents, kUnreadServedOtherwise, "the allocation file",
       deleted ? "the blocks it marks there are taken as in use and not searched for deleted files"
               : "the scan does not need it, nothing lost");
  const int64_t past = s->forks_past_extents;
  name(hfsp_header_field::kExtentsExtents, past > 0 ? kHfspTreeHeaderUnreadable : kUnreadServedOtherwise,
       "the extents-overflow file",
       past > 0 ? "its records are not read: the " + std::to_string(past) +
                      " forks that continue past their first eight extents are listed only as far as those go"
                : "no fork the catalog lists continues past its first eight extents, nothing lost");
  name(hfsp_header_field::kAttributesExtents, kHfspNodeRead, "the attributes file",
       "the extended attributes it records there are not listed");
  // The journal's info block and its header, through which the scan finds the journal and
  // the catalog records it keeps.
  if (read_be32(h + hfsp_header_field::kAttributes) & kHfspJournaled) {
    const std::string lost = "the journal is not read: the catalog records it keeps are not looked for there";
    const int64_t jib = s->hfsp_start + int64_t{read_be32(h + hfsp_header_field::kJournalInfoBlock)} * blockSize;
    uint8_t info[kHfsHeaderSize];
    if (jib > s->hfsp_start && jib < size) {
      fs_name_structure(kHfsJournalHeaderRead, "HFS+", "the journal info block" + volume, jib,
                        std::min(blockSize, size - jib), lost);
      const uint64_t at = hfs_read_at(ctx, jib, info, kHfsHeaderSize) == kHfsHeaderSize
                              ? read_be64(info + hfsp_jib_field::kOffset)
                              : 0;
      if (at > 0 && at < static_cast<uint64_t>(size - s->hfsp_start))
        fs_name_structure(kHfsJournalHeaderRead, "HFS+", "the journal header" + volume,
                          s->hfsp_start + static_cast<int64_t>(at),
                          std::min<int64_t>(512, size - s->hfsp_start - static_cast<int64_t>(at)), lost);
    }
  }
  // The other header: the alternate 1024 bytes before the volume's end, or the primary.
  const int64_t volumeStart = alternate ? position + 1024 - totalBlocks * blockSize : position - 1024;
  const int64_t other = alternate ? volumeStart + 1024 : volumeStart + totalBlocks * blockSize - 1024;
  if (volumeStart >= 0 && other >= 0 && other < size)
    fs_name_structure(kUnreadServedOtherwise, "HFS+",
                      (alternate ? "the volume header" : "the alternate volume header") + volume, other, kHfsHeaderSize,
                      std::string("the volume is read through its ") + (alternate ? "alternate" : "primary") +
                          " header at byte " + std::to_string(position) + ", nothing lost");
}

// A catalog whose header node the drive failed, walked node by node instead, or whose header
// node was read only up to a failed sector past its header record: named among the scan's
// losses with what served (the header node holds no folder or file).
void reportHeaderNodeWalkedAround(HfsFsContext* ctx, bool plus, const BTI& bti) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return;
  const std::string what = "the catalog header node of " + volumeInLine(ctx);
  const char* fsName = plus ? "HFS+" : "HFS";
  if (s->catalog_header_unread >= 0) {
    fs_report_served(fsName, what, s->catalog_header_unread, s->catalog_header_length,
                     std::string("its catalog is walked node by node from the catalog file's extents in the ") +
                         (plus ? "volume header" : "master directory block"));
    return;
  }
  for (int64_t at = 512; at < bti.node_size; at += 512)
    if (fs_range_unreadable(ctx->common.media, bti.position + at, 512)) {
      fs_report_served(fsName, what, bti.position + at, bti.node_size - at,
                       "its header record was read; the rest is the map of nodes in use, which the scan does not "
                       "need");
      return;
    }
}

}  // namespace

int hfsp_quick_cat_scan(HfsFsContext* ctx, int64_t position, int alternate) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) {
    add_error(kHfspQuickExtents);
    return -10;
  }
  std::vector<HfsExtent> extents;
  BTI bti;
  s->catalog_header_unread = -1;
  if (hfsp_vh_via_cat_bti(ctx, position, &extents, &bti, alternate) != 0) {
    add_error(kHfspQuickLocate);
    return -1;
  }
  if (s->ncc_n_volumes > 0 && s->catpos != s->ncc_catpos[0])
    log_info("NCC catpos mismatch, %llx != ncc %llx", static_cast<long long>(s->catpos),
             static_cast<long long>(s->ncc_catpos[0]));
  abl_add_k2_bs_offset(ctx->abl_table, "Quickscan", 0x00640064u, s->hfsp_block_size, s->hfsp_start);
  const int64_t n = catalogNodes(bti, extents, s->hfsp_block_size);
  log_info("# nodes in catalog = %llx", static_cast<long long>(n));
  s->nodesize = bti.node_size;
  pushCatalogFrame(n);
  int64_t d = 1;
  for (; d < n; ++d) {
    if (progress_cancel_requested()) {
      progress_pop();
      return -5;
    }
    if (progress_take_end_early()) break;
    const int64_t offset = hfs_extent_offset(int64_t{bti.node_size} * d, s->hfsp_block_size, extents.data(),
                                             static_cast<int>(extents.size()), true);
    if (offset < 0) {
      add_error(kHfspNodeLocate);
      continue;
    }
    // Only a node read whole, or sector by sector with its gaps known, is parsed, so the
    // buffer is not cleared between nodes.
    s->node.resize(static_cast<size_t>(bti.node_size));
    const int64_t at = s->hfsp_start + offset;
    HfsNodeGaps gaps;
    const int32_t got = hfs_read_node(ctx, at, s->node.data(), bti.node_size, &gaps.unread);
    if (got != bti.node_size) {
      reportNodeUnread(ctx, got == -18 ? kHfspNodeSeek : kHfspNodeRead, "HFS+", d, at, bti.node_size);
      continue;
    }
    if (hfsp_parse_catalog_node(ctx, "catalog node " + std::to_string(d), at, bti.node_size, &gaps) == -3) {
      progress_pop();
      return -3;
    }
    progress_set_pos(d);
  }
  progress_pop();
  reportHeaderNodeWalkedAround(ctx, true, bti);
  nameHfspStructures(ctx, position, alternate != 0);
  if (hfsp_copy_ext_ovf(ctx, position) == -3) return -3;
  const int attributes = hfsp_process_attributes(ctx, position);
  if (attributes == -5) return -5;
  log_info("hfsp_process_attributes returned %d", attributes);
  // Catalog records of files deleted since survive in the journal: they become journal items.
  if (s->journal_pos > 0)
    log_info("copy_and_parse_journal returned %d", copy_and_parse_journal(ctx, s->journal_pos, "j0"));
  selectLayout(ctx, s->hfsp_block_size, s->hfsp_start);
  log_info("hfsp_quick_cat_scan: %d nodes", static_cast<int>(d - 1));
  return 0;
}

int hfss_quick_cat_scan(HfsFsContext* ctx, int64_t position, int alternate) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) {
    add_error(kHfsQuickExtents);
    return -1;
  }
  std::vector<HfsExtent> extents;
  BTI bti;
  s->catalog_header_unread = -1;
  if (hfss_vh_via_cat_bti(ctx, position, &extents, &bti, alternate) != 0) {
    add_error(kHfsQuickLocate);
    return -1;
  }
  if (s->ncc_n_volumes > 0 && s->catpos != s->ncc_catpos[0])
    log_info("NCC catpos mismatch, %llx != ncc %llx", static_cast<long long>(s->catpos),
             static_cast<long long>(s->ncc_catpos[0]));
  abl_add_k1_bs_offset(ctx->abl_table, "Quickscan", 0x00640064u, s->hfs_block_size, s->hfs_start);
  const int64_t n = catalogNodes(bti, extents, s->hfs_block_size);
  log_info("# nodes in catalog = %llx", static_cast<long long>(n));
  s->nodesize = bti.node_size;
  pushCatalogFrame(n);
  int64_t d = 1;
  for (; d < n; ++d) {
    progress_set_pos(d);
    if (progress_take_end_early()) break;
    if (progress_cancel_requested()) {
      progress_pop();
      return -5;
    }
    const int64_t offset = hfs_extent_offset(int64_t{bti.node_size} * d, s->hfs_block_size, extents.data(),
                                             static_cast<int>(extents.size()), false);
    if (offset < 0) {
      add_error(kHfsNodeLocate);
      continue;
    }
    s->node.assign(static_cast<size_t>(bti.node_size), 0);
    const int32_t got = hfs_read_at(ctx, s->hfs_start + offset, s->node.data(), bti.node_size);
    if (got != bti.node_size) {
      reportNodeUnread(ctx, got == -18 ? kHfsNodeSeek : kHfsNodeRead, "HFS", d, s->hfs_start + offset,
                       bti.node_size);
      continue;
    }
    if (parse_hfss_cat_node(ctx, s->node.data(), bti.node_size) == -3) {
      progress_pop();
      return -3;
    }
  }
  progress_pop();
  reportHeaderNodeWalkedAround(ctx, false, bti);
  if (hfs_copy_ext_ovf(ctx, position) == -3) return -3;
  selectLayout(ctx, s->hfs_block_size, s->hfs_start);
  log_info("hfss_quick_cat_scan: %d nodes", static_cast<int>(d - 1));
  return 0;
}

int hfsp_parse_catalog_node(HfsFsContext* ctx, const std::string& what, int64_t position, int32_t nodeSize,
                            HfsNodeGaps* gaps) {
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s || static_cast<int64_t>(s->node.size()) < nodeSize) return -1;
  const auto bad = std::find(gaps->unread.begin(), gaps->unread.end(), true);
  if (bad == gaps->unread.end()) return parse_hfsp_cat_node(ctx, s->node.data(), nodeSize, 0);
  const int parsed = parse_hfsp_cat_node(ctx, s->node.data(), nodeSize, 0, gaps);
  if (!s->reported_nodes.insert(position).second) return parsed;
  // The items of the records that lie wholly in the sectors that were read are listed.
  const std::string lost = parsed == -1 ? std::string("the folders and files it holds are not listed")
                                        : std::to_string(gaps->skipped) + " of its " + std::to_string(gaps->records) +
                                              " records are not listed";
  // The line names the node's sectors from the first unread one to the last.
  const auto last = std::find(gaps->unread.rbegin(), gaps->unread.rend(), true).base();
  const int64_t at = position + 512 * (bad - gaps->unread.begin());
  fs_report_unreadable(kHfspNodeRead, "HFS+", what, at, 512 * (last - bad), false, lost.c_str());
  // The files of the lost records are named on the line once the catalog is sorted, from
  // their thread records (hfs_name_lost_records).
  if (parsed != -1 && gaps->skipped > 0)
    s->gap_node_lines.push_back(
        {error_list_loss_text("HFS+", what, at, false, lost), gaps->minParent, gaps->maxParent});
  return parsed;
}

int hfs_quick_scan(HfsFsContext* ctx) {
  HfsScanState* s = hfs_scan_state(ctx);
  Context_hfs* module = hfs_module();
  if (!s || !module) return -1;
  s->reported_nodes.clear();
  s->gap_node_lines.clear();
  s->primary_header_unread = -1;
  s->catalog_header_unread = -1;
  s->forks_past_extents = 0;
  s->forks_past_extents_files.clear();
  s->root_name.clear();
  const bool deep = (ctx->common.options & 0x8) != 0;
  s->scratch.clear();
  if (!deep) abl_table_clear(ctx->abl_table);
  s->jib_pos = s->journal_pos = 0;
  hfs_load_settings(module);
  cat_reset_converted(ctx);
  if (module->enabled != 1) {
    log_info("hfs_quick_scan: disabled");
    return -9;
  }
  MediumUse use(ctx);
  if (use.status() != 0) return use.status();
  s->prev_cat_loc = -1;
  int status = 0;
  const bool writeErrorBefore = file_write_error() != 0;
  s->volume_name.clear();
  if (!deep) hfs_set_work_mode(ctx, kWorkCreate);
  bool read = false;
  // Where the volume read has the alternate header (or master directory block) it was read
  // through, -1 when it was read through its primary one.
  int64_t alternateUsed = -1;
  bool alternatePlus = false;
  {
    if (hfs_ncc_check(ctx) != 0) {
      s->score.doing_ncc = 1;
      s->ncc_n_volumes = 0;
      if (kNccFallbackOffset < hfs_medium_size(ctx)) ncc_check_volume(ctx, kNccFallbackOffset, 0);
      s->score.doing_ncc = 0;
    }
    for (int i = 0; i < s->ncc_n_volumes; ++i) {
      if (s->ncc_vol_type[i] != 0 && s->ncc_vol_type[i] != 1) continue;
      s->score.doing_ncc = 1;
      const int alternate = s->ncc_alternate[i] ? 1 : 0;
      status = s->ncc_vol_type[i] == 1 ? hfsp_quick_cat_scan(ctx, s->ncc_vh_pos[i], alternate)
                                       : hfss_quick_cat_scan(ctx, s->ncc_vh_pos[i], alternate);
      s->score.doing_ncc = 0;
      read = status == 0;
      if (read && alternate) {
        // The alternate the probe read in place of the partition's failed primary block.
        alternateUsed = s->ncc_vh_pos[i];
        alternatePlus = s->ncc_vol_type[i] == 1;
      }
      break;
    }
    if (status == -3 || status == -5) {
      hfs_close_work_files(ctx);
      return status;
    }
    if (!read) {
      status = hfs_find_volume_headers(ctx);
      if (status != 0) {
        log_error("hfs_quick_scan: Can't locate any volume headers to use.");
        hfs_close_work_files(ctx);
        return status == -5 ? -5 : -1;
      }
      if (s->ncc_n_volumes > 0 && s->hfsp_vh_pos != s->ncc_vh_pos[0])
        log_info("NCC vol hdr pos mismatch, %llx != ncc %llx", static_cast<long long>(s->hfsp_vh_pos),
                 static_cast<long long>(s->ncc_vh_pos[0]));
      if (s->hfsp_vh_pos >= 0) {
        log_info("Using volume header at %llx", static_cast<long long>(s->hfsp_vh_pos));
        ctx->common.subtype = 2;
        status = hfsp_quick_cat_scan(ctx, s->hfsp_vh_pos, s->alternate);
      } else {
        // A master directory block found only by the search (its primary copy lost) is
        // read too: its catalog is located through the block the search chose.
        log_info("Using master directory block at %llx", static_cast<long long>(s->mdb.position));
        ctx->common.subtype = 1;
        status = hfss_quick_cat_scan(ctx, s->mdb.position, s->alternate);
      }
      if (status != 0) {
        hfs_close_work_files(ctx);
        return status;
      }
    }
  }
  if (status < 0) {
    hfs_close_work_files(ctx);
    return status;
  }
  // A volume whose primary header the drive failed, read through its alternate (found by the
  // probe at its partition's end, or by the search).
  if (!read && s->alternate) {
    alternatePlus = s->hfsp_vh_pos >= 0;
    alternateUsed = alternatePlus ? s->hfsp_vh_pos : s->mdb.position;
  }
  if (alternateUsed >= 0 && s->primary_header_unread >= 0) {
    const bool plus = alternatePlus;
    const int64_t used = alternateUsed;
    if (used > s->primary_header_unread)
      fs_report_served(plus ? "HFS+" : "HFS",
                       std::string(plus ? "the volume header" : "the master directory block") + " of " +
                           volumeInLine(ctx),
                       s->primary_header_unread, kHfsHeaderSize,
                       std::string("the volume is read through its alternate ") +
                           (plus ? "header" : "master directory block") + " at byte " + std::to_string(used));
  }
  if (!deep) {
    // The top folder of the catalog, named after the volume (the medium when its root
    // folder was not found).
    const std::string top = s->volume_name.empty() ? topFolderName(ctx) : s->volume_name;
    status = cat_write_synthetic_folder(ctx, top.c_str(), ctx->id_catalog, kHfsIdRoot);
    if (status < 0) {
      add_error(kHfsTopFolder);
      hfs_close_work_files(ctx);
      return status;
    }
    status = 0;
  }
  if (!writeErrorBefore && file_write_error()) {
    hfs_close_work_files(ctx);
    return 0;
  }
  progress_next_pass();
  progress_set_summary(tr("Finishing (phase $e of $E).").c_str());
  if (!deep) {
    // Post-processing follows at once in this process: it reads the thread lists and deletes
    // them, and its sort by name replaces "keys", so none of the three has to reach the disk.
    // Their syncs held up the quick listing of a 50,000-file volume by a tenth. "extra" and
    // "names" stay as the listing reads them: they are synced at the end of post-processing
    // (hfs_sync_kept_files).
    if (ctx->thread_file) file_skip_sync(ctx->thread_file);
    if (ctx->tnames_file) file_skip_sync(ctx->tnames_file);
    if (ctx->cat && ctx->cat->keys) file_skip_sync(ctx->cat->keys);
    if (ctx->cat && ctx->cat->extra) file_skip_sync(ctx->cat->extra);
    if (ctx->cat && ctx->cat->names) file_skip_sync(ctx->cat->names);
  }
  hfs_close_work_files(ctx);
  if (deep) return status;
  hfs_start_kept_write_back(ctx->common.storage);
  return hfs_postprocess(ctx);
}
