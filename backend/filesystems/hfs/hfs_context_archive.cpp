// The HFS context saved into and restored from the scan archive.
#include "backend/filesystems/hfs/hfs_context_archive.h"

#include <cstring>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/scan_store/archive.h"
#include "common/byte_order.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// Saves the scanner's context as one archive block and restores it. The block holds the layout
// table, a fixed run of named values, the four catalog files, the sparse indexes when their counts
// are above zero, and the matcher's files. Reading follows the same order but collects everything
// in a Loaded, checks it there and copies it over only when nothing was refused, so a refused
// archive leaves the context as it was. What is still done after that copy is handing over files
// and indexes, making record-file objects and opening the keys cache.
constexpr int32_t kHostile = status::kArchiveRead;
// Keynums and catalog ids are 40-bit numbers; no count of a scan reaches past them.
constexpr int64_t kMaxKeynum = int64_t{1} << 40;
// An index entry takes 16 bytes, so a count up to this limit gives a byte length an archive item
// can have. unarchiveIndex multiplies the count in 32 bits and depends on it.
constexpr int32_t kMaxIndexEntries = static_cast<int32_t>(kArchiveMaxLength / sizeof(KeyIndexEntry));
constexpr int32_t kAblEntries = 128;

// Writes or reads the items of the block in one order, so both directions agree. Items the
// context does not keep (yet) are written as zeros and read past.
struct Items {
  Archive* archive;
  bool writing;
  int rc = 0;
  // Stands in for values the context does not keep: the source when writing, a dump for the bytes
  // when reading. It starts at the size of a packed header and b enlarges it on demand.
  std::vector<uint8_t> zeros = std::vector<uint8_t>(528);

  // The first error stays in rc and turns the calls after it into no-ops, so fields can list its
  // items without checking each one. With a null value the item is still written as 0, or read and
  // thrown away, which keeps the position in the archive right.
  void l(const char* name, int32_t* value) {
    if (rc) return;
    if (writing) {
      rc = archive_long(archive, name, value ? *value : 0);
    } else {
      int32_t v = 0;
      rc = unarchive_long(archive, name, &v);
      if (rc == 0 && value) *value = v;
    }
  }
  void q(const char* name, int64_t* value) {
    if (rc) return;
    if (writing) {
      rc = archive_quad(archive, name, value ? *value : 0);
    } else {
      int64_t v = 0;
      rc = unarchive_quad(archive, name, &v);
      if (rc == 0 && value) *value = v;
    }
  }
  // A byte item of size bytes; null data: a value the context does not keep.
  void b(const char* name, void* data, int32_t size) {
    // The buffer is enlarged before it is used, since a null data pointer makes the archive call
    // read or fill size bytes of it.
    if (rc) return;
    if (static_cast<size_t>(size) > zeros.size()) zeros.resize(static_cast<size_t>(size));
    if (writing) {
      rc = archive_bytes(archive, name, data ? data : zeros.data(), size);
    } else {
      rc = unarchive_bytes_copy(archive, name, data ? data : zeros.data(), size);
      // The read has just put archive bytes in the buffer; clearing it restores the rule that it
      // holds zeros between calls.
      if (!data) std::memset(zeros.data(), 0, zeros.size());
    }
  }
};

// The user's layout as stored: int32 block size, int32 0, int64 offset, 8 zero bytes.
void packUserAbl(const HfsFsContext* ctx, uint8_t out[24]) {
  std::memset(out, 0, 24);
  // Fixed offsets and little-endian bytes keep the item independent of struct padding. A block
  // size of 4096 becomes 00 10 00 00 at offset 0, and the layout's offset starts at byte 8.
  write_le(out, static_cast<uint32_t>(ctx->user_abl_block_size), 4);
  write_le(out + 8, static_cast<uint64_t>(ctx->user_abl_offset), 8);
}

// What the archive keeps of the volume search's state (hfs_scan_state.h), as plain values so
// that a refused archive changes nothing.
struct SearchItems {
  int32_t nodesize = 0;
  // These defaults are what gets archived for a context without a scan state: positions -1,
  // everything else 0. plausibleSearch accepts them, so such an archive can be read back.
  int64_t hfs_vh_pos = -1, hfsp_vh_pos = -1, hfs_hdr_node_pos = -1, hfs_root_pos = -1;
  int64_t hfsp_embedded_vh_pos = -1, catpos = -1;
  uint8_t vh[528] = {}, mdb[528] = {};  // int32 score, int32 0, int64 position, 512 bytes
  int32_t alternate = 0;
  int32_t ncc_n_volumes = 0;
  // Room for eight volumes: 8 x 8 bytes for each position list and 8 x 4 for the types. The loops
  // in fromScan and toScan run to kHfsNccMaxVolumes, which therefore must not grow past 8 unless
  // these arrays and the item sizes in fields grow too.
  uint8_t ncc_vh_pos[64] = {}, ncc_catpos[64] = {}, ncc_vol_type[32] = {};
};

void packHeader(const HfsHeaderRecord& h, uint8_t out[528]) {
  // The memset gives the padding at bytes 4 to 7 a defined value. The header copy starts at 16,
  // and 16 + 512 fills the 528 bytes exactly.
  std::memset(out, 0, 528);
  write_le(out, static_cast<uint32_t>(h.score), 4);
  write_le(out + 8, static_cast<uint64_t>(h.position), 8);
  std::memcpy(out + 16, h.header, kHfsHeaderSize);
}
void unpackHeader(const uint8_t in[528], HfsHeaderRecord* h) {
  h->score = static_cast<int32_t>(read_le(in, 4));
  h->position = static_cast<int64_t>(read_le(in + 8, 8));
  std::memcpy(h->header, in + 16, kHfsHeaderSize);
}

SearchItems fromScan(const HfsScanState* s) {
  SearchItems x;
  if (!s) return x;
  x.nodesize = s->nodesize;
  x.hfs_vh_pos = s->hfs_vh_pos;
  x.hfsp_vh_pos = s->hfsp_vh_pos;
  x.hfs_hdr_node_pos = s->hfs_hdr_node_pos;
  x.hfs_root_pos = s->hfs_root_pos;
  x.hfsp_embedded_vh_pos = s->hfsp_embedded_vh_pos;
  x.catpos = s->catpos;
  packHeader(s->vh, x.vh);
  packHeader(s->mdb, x.mdb);
  x.alternate = s->alternate;
  x.ncc_n_volumes = s->ncc_n_volumes;
  for (int i = 0; i < kHfsNccMaxVolumes; ++i) {
    // Volume 3, for example, has its positions at byte 24 of their lists and its type at byte 12.
    write_le(x.ncc_vh_pos + 8 * i, static_cast<uint64_t>(s->ncc_vh_pos[i]), 8);
    write_le(x.ncc_catpos + 8 * i, static_cast<uint64_t>(s->ncc_catpos[i]), 8);
    write_le(x.ncc_vol_type + 4 * i, static_cast<uint32_t>(s->ncc_vol_type[i]), 4);
  }
  return x;
}

// Overwrites the live search state without checks of its own; apply calls it only after
// plausibleSearch has bounded the values, the volume count among them.
void toScan(const SearchItems& x, HfsScanState* s) {
  s->nodesize = x.nodesize;
  s->hfs_vh_pos = x.hfs_vh_pos;
  s->hfsp_vh_pos = x.hfsp_vh_pos;
  s->hfs_hdr_node_pos = x.hfs_hdr_node_pos;
  s->hfs_root_pos = x.hfs_root_pos;
  s->hfsp_embedded_vh_pos = x.hfsp_embedded_vh_pos;
  s->catpos = x.catpos;
  unpackHeader(x.vh, &s->vh);
  unpackHeader(x.mdb, &s->mdb);
  s->alternate = x.alternate;
  s->ncc_n_volumes = x.ncc_n_volumes;
  for (int i = 0; i < kHfsNccMaxVolumes; ++i) {
    s->ncc_vh_pos[i] = static_cast<int64_t>(read_le(x.ncc_vh_pos + 8 * i, 8));
    s->ncc_catpos[i] = static_cast<int64_t>(read_le(x.ncc_catpos + 8 * i, 8));
    s->ncc_vol_type[i] = static_cast<int32_t>(read_le(x.ncc_vol_type + 4 * i, 4));
  }
}

// Every item from "user_abl" to "n_ext_index" (the table comes first, on its own).
void fields(Items& io, HfsFsContext* c, uint8_t userAbl[24], SearchItems& x, uint8_t hfsHistogram[256]) {
  // The sequence, names and sizes of these calls are the stored format. Both directions run this
  // one list, so they cannot drift apart, but archives already written keep the old sequence when
  // an item is added, moved or resized.
  io.b("user_abl", userAbl, 24);
  io.l("current_abl_set", &c->current_abl_set);
  io.q("n_main_keys_total", &c->n_main_keys_total);
  io.q("n_keys_total", &c->n_keys_total);
  io.q("max_keynum", &c->max_keynum);
  io.q("start_converted_keynum", &c->start_converted_keynum);
  io.q("num_converted_keynums", &c->num_converted_keynums);
  io.l("n_threads", &c->n_threads);
  io.l("last_trid", &c->last_trid);
  io.l("hfs_type", &c->hfs_type);
  // Items the context does not keep are written as zeros and read past.
  io.b("nodesize_count", nullptr, 28);
  io.l("nodesize", &x.nodesize);
  for (const char* n : {"node_code", "n_hfsp_extents_ovf", "n_hfs_extents_ovf"}) io.l(n, nullptr);
  io.b("n_hfsp_cat_records", nullptr, 16);
  io.b("n_hfs_cat_records", nullptr, 16);
  io.l("n_hfs_items", &c->n_hfs_items);
  io.l("n_hfsp_items", &c->n_hfsp_items);
  io.l("doing_ncc", nullptr);
  io.l("embedded", nullptr);
  io.q("root_folder_pos", nullptr);
  io.q("hfs_vh_pos", &x.hfs_vh_pos);
  io.q("hfsp_vh_pos", &x.hfsp_vh_pos);
  io.q("hfs_hdr_node_pos", &x.hfs_hdr_node_pos);
  io.q("hfs_root_pos", &x.hfs_root_pos);
  io.q("hfsp_start", &c->hfsp_start);
  io.q("hfs_start", &c->hfs_start);
  io.q("hfs_part_start", nullptr);
  io.q("hfs_part_size", nullptr);
  io.b("vh", x.vh, 528);
  io.b("mdb", x.mdb, 528);
  io.l("alternate", &x.alternate);
  io.l("hfs_root_folder_flag", nullptr);
  io.b("hfs_root_folder_score", nullptr, 4);
  io.b("tmp_hfs_vol_name", nullptr, 32);
  io.b("hfs_vol_name", nullptr, 32);
  io.l("hfsp_root_folder_flag", nullptr);
  io.b("hfsp_root_folder_score", nullptr, 4);
  io.b("tmp_hfsp_vol_name", nullptr, 512);
  io.b("hfsp_vol_name", nullptr, 512);
  for (const char* n : {"n_hfs_root_folders", "n_hfsp_root_folders", "hfsp_embedded"}) io.l(n, nullptr);
  io.q("hfsp_embedded_offset", nullptr);
  io.q("hfsp_embedded_vh_pos", &x.hfsp_embedded_vh_pos);
  io.l("hfsp_block_size", &c->hfsp_block_size);
  io.l("hfsp_offset", nullptr);
  io.l("hfs_block_size", &c->hfs_block_size);
  io.l("starts_alignment", &c->starts_alignment);
  io.l("starts_block_size", &c->starts_block_size);
  io.l("n_hdr_nodes", &c->n_hdr_nodes);
  io.l("n_hfsp_vhs", &c->n_hfsp_vhs);
  io.l("n_hfs_vhs", &c->n_hfs_vhs);
  io.l("n_hfsp_pairs", &c->n_hfsp_pairs);
  io.l("n_hfs_pairs", &c->n_hfs_pairs);
  io.l("n_pairs", &c->n_pairs);
  io.l("n_hfs_leafs", &c->n_hfs_leafs);
  io.l("n_hfsp_leafs", &c->n_hfsp_leafs);
  io.q("n_inode_files", nullptr);
  // Six int32 counters, 24 bytes, passed as they lie in memory instead of being packed first.
  io.b("hfsp_bs_histogram", c->hfsp_bs_histogram, 24);
  io.l("hfsp_primary_block_size", &c->hfsp_primary_block_size);
  io.l("hfsp_secondary_block_size", &c->hfsp_secondary_block_size);
  // The item is 256 bytes while the context's table of 31 pairs takes 31 x 8 = 248. The callers
  // therefore pass a 256-byte buffer and copy 248 bytes of it; passing the table itself would run
  // 8 bytes past its end.
  io.b("hfs_bs_histogram", hfsHistogram, 256);
  io.l("n_hfs_bs_histogram", &c->n_hfs_bs_histogram);
  io.l("hfs_primary_block_size", &c->hfs_primary_block_size);
  io.l("hfs_secondary_block_size", nullptr);
  io.l("ncc_n_volumes", &x.ncc_n_volumes);
  io.b("ncc_vh_pos", x.ncc_vh_pos, 64);
  io.b("ncc_catpos", x.ncc_catpos, 64);
  io.b("ncc_vol_type", x.ncc_vol_type, 32);
  io.l("cat_grp", &c->cat_grp);
  io.q("cat_loc", &c->cat_loc);
  io.q("prev_cat_loc", &c->prev_cat_loc);
  io.q("catpos", &x.catpos);
  io.q("n_orphans", &c->n_orphans);
  io.q("id_catalog", &c->id_catalog);
  io.q("id_orphans", &c->id_orphans);
  io.q("kn_catalog", &c->kn_catalog);
  io.q("kn_orphans", &c->kn_orphans);
  io.l("sort", &c->sort);
  // The two index counts have to come before the indexes: hfs_archive leaves out an index whose
  // count is 0, and the reader knows only from these values whether to expect one.
  io.l("n_key_index", &c->n_key_index);
  io.l("n_ext_index", &c->n_ext_index);
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// 0 means no size is known, as in a zero-filled context. Otherwise the size is a multiple of 512
// from 512 to 2^30: 4096 passes, 1000 does not because 488 is left over.
bool blockSize(int64_t v) { return v == 0 || (v >= 512 && v <= (1 << 30) && v % 512 == 0); }

// The search and layout values: array counts within their arrays, sizes a volume can have.
bool plausibleSearch(const HfsFsContext* c, const SearchItems& x) {
  // Widened to int64 so that one list can hold them all. They have no upper limit here; a negative
  // count is what gets refused.
  for (int64_t count : {int64_t{c->n_hfs_items}, int64_t{c->n_hfsp_items}, int64_t{c->n_hdr_nodes},
                        int64_t{c->n_hfsp_vhs}, int64_t{c->n_hfs_vhs}, int64_t{c->n_hfsp_pairs},
                        int64_t{c->n_hfs_pairs}, int64_t{c->n_pairs}, int64_t{c->n_hfs_leafs},
                        int64_t{c->n_hfsp_leafs}})
    if (count < 0) return false;
  for (int64_t bs : {int64_t{c->hfsp_block_size}, int64_t{c->hfs_block_size}, int64_t{c->starts_block_size},
                     int64_t{c->hfsp_primary_block_size}, int64_t{c->hfsp_secondary_block_size},
                     int64_t{c->hfs_primary_block_size}})
    if (!blockSize(bs)) return false;
  // -1 is the unset position. The upper end is 2^40 x 512 = 2^49 bytes.
  for (int64_t pos : {x.hfs_vh_pos, x.hfsp_vh_pos, x.hfs_hdr_node_pos, x.hfs_root_pos, x.hfsp_embedded_vh_pos,
                      x.catpos, c->prev_cat_loc, c->hfsp_start, c->hfs_start})
    if (!inRange(pos, -1, kMaxKeynum * 512)) return false;
  // The volume count and the histogram count tell how many array entries are in use, so they are
  // held to the array sizes: kHfsNccMaxVolumes, and 31 pairs.
  return inRange(x.ncc_n_volumes, 0, kHfsNccMaxVolumes) && (x.nodesize == 0 || inRange(x.nodesize, 512, 32768)) &&
         inRange(x.alternate, 0, 1) && inRange(c->n_hfs_bs_histogram, 0, 31) && c->starts_alignment >= 0;
}

// True when every value read could have come from a scan.
bool plausible(const HfsFsContext* c) {
  const int32_t bs = c->user_abl_block_size;
  if (bs != 0 && (bs < 512 || bs > (1 << 30) || bs % 512 != 0)) return false;
  // Unlike the positions in plausibleSearch, the user's offset may lie well below zero, so the
  // range is symmetric.
  if (!inRange(c->user_abl_offset, -kMaxKeynum * 512, kMaxKeynum * 512)) return false;
  if (c->current_abl_set != kHfsUserAbl && !inRange(c->current_abl_set, -1, kAblEntries - 1)) return false;
  // The lower bounds leave room for the special values in use: -1 for keynums not set, and down to
  // -6 for the two pseudo folders. The limits on the index counts are what keeps the length
  // arithmetic in unarchiveIndex from overflowing.
  return inRange(c->n_main_keys_total, 0, kMaxKeynum) && inRange(c->n_keys_total, 0, kMaxKeynum) &&
         c->n_main_keys_total <= c->n_keys_total && inRange(c->max_keynum, -1, kMaxKeynum) &&
         inRange(c->start_converted_keynum, -1, kMaxKeynum) && inRange(c->num_converted_keynums, 0, kMaxKeynum) &&
         c->n_threads >= 0 && c->last_trid >= 0 && inRange(c->hfs_type, 0, 3) && c->cat_grp >= 0 &&
         inRange(c->n_orphans, 0, kMaxKeynum) && inRange(c->id_catalog, 0, kMaxKeynum) &&
         inRange(c->id_orphans, 0, kMaxKeynum) && inRange(c->kn_catalog, -6, kMaxKeynum) &&
         inRange(c->kn_orphans, -6, kMaxKeynum) && inRange(c->sort, kCatUnsorted, kCatSortByName) &&
         inRange(c->n_key_index, 0, kMaxIndexEntries) && inRange(c->n_ext_index, 0, kMaxIndexEntries);
}

// Entry i is stored at byte 16 * i, its key first and its record 8 bytes later. The length comes
// from the vector while the count was archived from the context's own field; if the two disagree,
// unarchiveIndex drops the index.
int archiveIndex(Archive* archive, const char* name, const std::vector<KeyIndexEntry>& index) {
  std::vector<uint8_t> bytes(index.size() * sizeof(KeyIndexEntry));
  for (size_t i = 0; i < index.size(); ++i) {
    write_le(bytes.data() + 16 * i, static_cast<uint64_t>(index[i].key), 8);
    write_le(bytes.data() + 16 * i + 8, static_cast<uint64_t>(index[i].record), 8);
  }
  return archive_bytes(archive, name, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Reads an index of count entries: 0 with it in out (empty when the stored length does not
// match the count); -16 for entries no sort could have made; or the reader's error.
int unarchiveIndex(Archive* archive, const char* name, int32_t count, std::vector<KeyIndexEntry>* out) {
  out->clear();
  const uint8_t* data = nullptr;
  int32_t length = 0;
  const int rc = unarchive_bytes(archive, name, &data, &length);
  if (rc != 0) return rc;
  // Three entries need exactly 48 bytes. A mismatch is not an error: the result stays empty, and
  // hfs_unarchive then sets the context's count to 0.
  if (length != count * static_cast<int32_t>(sizeof(KeyIndexEntry)) || !data) {
    log_info("%s: %s holds %d bytes for %d entries, dropped", "hfs_unarchive", name, length, count);
    return 0;
  }
  out->resize(static_cast<size_t>(count));
  // Neither keys nor records may go down from one entry to the next, but equal keys are allowed.
  // In an order by parent id, a folder with 100 children spans several blocks of 32, and those
  // blocks can end in the same parent id.
  for (int32_t i = 0; i < count; ++i) {
    KeyIndexEntry& e = (*out)[static_cast<size_t>(i)];
    e.key = static_cast<int64_t>(read_le(data + 16 * i, 8));
    e.record = static_cast<int64_t>(read_le(data + 16 * i + 8, 8));
    // Lookups search the index by halving and read the records it names.
    if (e.record < 0 || e.record > kMaxKeynum ||
        (i > 0 && (e.key < (*out)[i - 1].key || e.record < (*out)[i - 1].record))) {
      out->clear();
      return kHostile;
    }
  }
  return 0;
}

// The catalog store's files in archive order.
FileRecord** storeFile(HfsFsContext* c, int i) {
  // Returns the address of the handle so that callers can free or replace it; the catalog state
  // must exist. The numbering has to match kStoreNames, and "keys" is the default case.
  switch (i) {
    case 0: return &c->cat->extra;
    case 1: return &c->cat->names;
    case 2: return &c->cat->extents;
    default: return &c->cat->keys;
  }
}
const char* const kStoreNames[4] = {"extra", "names", "extents", "keys"};
// The same order as the files written by hfs_archive and as the object and size tables in
// hfs_unarchive; the index ties them together.
const char* const kMatchNames[3] = {"bt_hnodes", "hfsp_vh", "hfs_vh"};

// Reopens a work file and checks it is the one of that name in the scan folder (the archive
// could name another file of the folder): 0, -16, or the reader's error.
int reopen(Archive* archive, const char* base, storage* folder, const char* expected, FileRecord** file) {
  int rc = unarchive_fp(archive, file, base);
  // A handle that was null when archived comes back as null with status 0, which counts as
  // success. Callers must therefore accept a missing file.
  if (rc != 0 || !*file) return rc;
  norvale::u8string path;
  storage_join(path, folder, expected);
  const char* opened = file_path(*file);
  if (!opened || path.bytes() != opened) {
    log_error("%s: %s is not %s", "hfs_unarchive", opened ? opened : "(null)", expected);
    // The wrong file is closed here, before the error goes back, so no caller ends up holding it.
    file_free(file);
    return kHostile;
  }
  return 0;
}

}  // namespace

int hfs_archive(HfsFsContext* ctx, Archive* archive) {
  // The catalog state is required because storeFile reads its handles through ctx->cat.
  if (!ctx || !archive || !ctx->cat) return status::kBadArgument;
  const char* base = storage_path(ctx->common.storage);
  int rc = archive_start_block(archive, "hfs", kHfsArchiveVersion);
  if (rc == 0) rc = abl_archive(archive, "abl_table", ctx->abl_table);
  uint8_t userAbl[24];
  packUserAbl(ctx, userAbl);
  SearchItems search = fromScan(ctx->scan);
  // The table fills the first 248 bytes; the zero initialiser defines the last 8 that the item
  // also stores.
  uint8_t hfsHistogram[256] = {};
  std::memcpy(hfsHistogram, ctx->hfs_bs_histogram, sizeof ctx->hfs_bs_histogram);
  Items io{archive, true};
  if (rc == 0) {
    fields(io, ctx, userAbl, search, hfsHistogram);
    rc = io.rc;
  }
  // Handles are recorded in storeFile's order whether open or null, so the reader finds four
  // entries every time.
  for (int i = 0; rc == 0 && i < 4; ++i) rc = archive_fp(archive, *storeFile(ctx, i), base);
  if (rc == 0 && ctx->n_key_index > 0) rc = archiveIndex(archive, "key_index", ctx->cat->key_index);
  if (rc == 0 && ctx->n_ext_index > 0) rc = archiveIndex(archive, "ext_index", ctx->cat->ext_index);
  // The deep-scan matcher's record files, when open.
  for (RecordFile* f : {ctx->bt_hnodes, ctx->hfsp_vh_file, ctx->hfs_vh_file})
    if (rc == 0) rc = archive_fp(archive, f ? f->file : nullptr, base);
  // The iNode and private-directory lists are deleted by post-processing: nothing to keep.
  if (rc != 0) log_error("%s: archive error for %d", "hfs_archive", rc);
  // The block is closed after an error too, and the first error is what the caller gets.
  archive_end_block(archive, "hfs");
  return rc;
}

namespace {

// Everything the block holds, read and checked before any of it reaches the context.
struct Loaded {
  // A byte copy of the context with archived values laid over it. Its pointers are the context's
  // own, so Loaded does not own them and the destructor leaves them alone.
  HfsFsContext work;  // the context's plain fields with the archived values
  SearchItems search;
  AblTable* table = nullptr;
  FileRecord* store[4] = {};
  std::vector<KeyIndexEntry> index[2];
  // Cleans up after a refused archive. On success apply and hfs_unarchive set the pointers they
  // take over to null, which leaves nothing here to free twice.
  ~Loaded() {
    abl_table_free(table);
    for (FileRecord*& f : store) file_free(&f);
  }
};

int readFields(Archive* archive, HfsFsContext* ctx, Loaded* l) {
  int rc = abl_unarchive(archive, "abl_table", &l->table);
  if (rc != 0) return rc;
  // Starting from the live context lets fields that are not archived, the common part included,
  // keep their present values when apply copies the whole struct back.
  std::memcpy(&l->work, ctx, sizeof l->work);
  uint8_t userAbl[24] = {};
  uint8_t hfsHistogram[256] = {};
  Items io{archive, false};
  fields(io, &l->work, userAbl, l->search, hfsHistogram);
  if (io.rc != 0) return io.rc;
  // The packed items have to be unpacked before the checks, since plausible looks at the user's
  // block size and offset.
  l->work.user_abl_block_size = static_cast<int32_t>(read_le(userAbl, 4));
  l->work.user_abl_offset = static_cast<int64_t>(read_le(userAbl + 8, 8));
  std::memcpy(l->work.hfs_bs_histogram, hfsHistogram, sizeof l->work.hfs_bs_histogram);
  if (!plausible(&l->work) || !plausibleSearch(&l->work, l->search)) {
    log_error("%s: implausible values, refused", "hfs_unarchive");
    return kHostile;
  }
  return 0;
}

// Moves what was read into the context.
int apply(HfsFsContext* ctx, Loaded* l) {
  // Fetched before anything is changed, so running out of memory leaves the context intact.
  HfsScanState* scan = hfs_scan_state(ctx);
  if (!scan) return status::kNoMemory;
  HfsCatalogState* cat = ctx->cat;
  std::memcpy(ctx, &l->work, sizeof l->work);
  ctx->cat = cat;
  // The copied struct carries the scan pointer from the time of readFields, which is null if the
  // state was created only just now; without this line it would be lost.
  ctx->scan = scan;
  toScan(l->search, scan);
  // Still the context's old table, because the copy brought back the same pointer. An archive
  // without a table leads to a new empty one.
  abl_table_free(ctx->abl_table);
  ctx->abl_table = l->table ? l->table : abl_table_new();
  // Ownership has passed to the context; otherwise the destructor of Loaded would free the table
  // in use.
  l->table = nullptr;
  return 0;
}

}  // namespace

// Restores the layout table and the plain values alone, touching no files or indexes. It neither
// opens nor closes a block, so the archive must already stand at "abl_table".
int hfs_unarchive_fields(Archive* archive, HfsFsContext* ctx) {
  if (!ctx || !archive) return status::kBadArgument;
  Loaded l;
  const int rc = readFields(archive, ctx, &l);
  return rc != 0 ? rc : apply(ctx, &l);
}

int hfs_unarchive(HfsFsContext* ctx, Archive* archive) {
  if (!ctx || !archive || !ctx->cat) return status::kBadArgument;
  int rc = archive_start_block(archive, "hfs", kHfsArchiveVersion);
  if (rc != 0) {
    archive_end_block(archive, "hfs");
    return rc;
  }
  if (archive_get_compat_version(archive) < kHfsArchiveMinCompat) {
    archive_end_block(archive, "hfs");
    return status::kFailed;
  }
  const char* base = storage_path(ctx->common.storage);
  Loaded l;
  rc = readFields(archive, ctx, &l);
  // Reopened in the order hfs_archive wrote them. The handles stay in Loaded until everything else
  // has passed.
  for (int i = 0; rc == 0 && i < 4; ++i) rc = reopen(archive, base, ctx->common.storage, kStoreNames[i], &l.store[i]);
  int32_t* counts[2] = {&l.work.n_key_index, &l.work.n_ext_index};
  const char* names[2] = {"key_index", "ext_index"};
  // An index is read only when its count says one was stored. The count is then set to the number
  // of entries kept, so the context never claims entries of an index that was dropped.
  for (int i = 0; rc == 0 && i < 2; ++i) {
    if (*counts[i] > 0) rc = unarchiveIndex(archive, names[i], *counts[i], &l.index[i]);
    *counts[i] = static_cast<int32_t>(l.index[i].size());
  }
  bool matchExists[3] = {};
  for (int i = 0; rc == 0 && i < 3; ++i) {
    FileRecord* file = nullptr;
    rc = reopen(archive, base, ctx->common.storage, kMatchNames[i], &file);
    // The entry has to be read to get past it and to check its name, but the handle is not kept.
    // Whether an object is made later depends on the file being in the folder, even if it was
    // closed when archived.
    file_free(&file);
    norvale::u8string path;
    storage_join(path, ctx->common.storage, kMatchNames[i]);
    bool isFolder = false;
    matchExists[i] = sys_exists(path.bytes(), &isFolder) && !isFolder;
  }
  archive_end_block(archive, "hfs");
  if (rc == 0 && ctx->common.cat_mode == kCatModeNodes) {
    // The cache serves keys by record number: it may not promise more than "keys" holds.
    const int64_t bytes = storage_file_size(ctx->common.storage, "keys");
    // Records are 88 bytes, so a "keys" file of 8800 bytes backs at most 100 main keys. A negative
    // size, as for a file that cannot be measured, is refused as well.
    if (bytes < 0 || l.work.n_main_keys_total > bytes / static_cast<int64_t>(kCatKeySize)) {
      log_error("%s: %lld keys promised, \"keys\" holds %lld bytes", "hfs_unarchive",
                static_cast<long long>(l.work.n_main_keys_total), static_cast<long long>(bytes));
      rc = kHostile;
    }
  }
  // The turning point: up to here a failure leaves the context unchanged, after it the archived
  // values are in place.
  if (rc == 0) rc = apply(ctx, &l);
  if (rc != 0) {
    log_error("%s: archive error for %d", "hfs_unarchive", rc);
    return rc;
  }
  for (int i = 0; i < 4; ++i) {
    // The old handle is closed before its slot takes the new one, and clearing the entry in Loaded
    // stops its destructor from closing the file again.
    file_free(storeFile(ctx, i));
    *storeFile(ctx, i) = l.store[i];
    l.store[i] = nullptr;
  }
  // The matching counts arrived with apply, so vector and count agree again from here on.
  ctx->cat->key_index = std::move(l.index[0]);
  ctx->cat->ext_index = std::move(l.index[1]);
  // The matcher's record files: each one the folder holds gets its object back (opened when
  // next used).
  RecordFile** matchFiles[3] = {&ctx->bt_hnodes, &ctx->hfsp_vh_file, &ctx->hfs_vh_file};
  const int32_t matchSizes[3] = {kHfsHnodeRecordSize, kHfsVhRecordSize, kHfsVhRecordSize};
  // Objects from before the restore are freed in any case; a file the folder lacks leaves its slot
  // without a new one. A new object gets its record size here, 144 bytes for header nodes and 608
  // for volume headers.
  for (int i = 0; i < 3; ++i) {
    recfile_free(matchFiles[i]);
    if (!matchExists[i]) continue;
    recfile_new_quiet(ctx->common.storage, kMatchNames[i], matchFiles[i]);
    if (*matchFiles[i]) recfile_set_record_size(*matchFiles[i], matchSizes[i]);
  }
  // The iNode and private-directory lists were deleted by post-processing: empty objects.
  recfile_free(&ctx->inodes);
  recfile_free(&ctx->pvt_dirs);
  const struct {
    RecordFile** file;
    const char* name;
    const char* title;
  } lists[2] = {{&ctx->inodes, "ds_inodes", "HFS+ iNodes"}, {&ctx->pvt_dirs, "ds_pvt_dirs", "HFS+ private dirs"}};
  for (const auto& list : lists) {
    recfile_new_quiet(ctx->common.storage, list.name, list.file);
    // A list that cannot be created is passed over and does not fail the restore.
    if (!*list.file) continue;
    recfile_set_title(*list.file, "%s", list.title);
    recfile_set_record_size(*list.file, 16);
    recfile_set_flags(*list.file, kRecfileLargeSort);
  }
  // Done last, when the context holds the restored counts and indexes. A failure is returned to
  // the caller, but the context has already been replaced by then.
  if (ctx->common.cat_mode == kCatModeNodes) rc = cat_open_keys_cache(ctx);
  if (rc != 0) log_error("%s: archive error for %d", "hfs_unarchive", rc);
  return rc;
}
