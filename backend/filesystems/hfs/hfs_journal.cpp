// The HFS+ journal: copying it into the scan folder, walking the copy for catalog records,
// and listing its transactions.
#include "backend/filesystems/hfs/hfs_journal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scores.h"
#include "backend/media/hfs_headers.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"
#include "common/u8string.h"

using namespace engine_error;

namespace {

// Options bit of the context while a walk only looks for records: the catalog writers
// store nothing.
constexpr int32_t kOptionJournalWalk = 0x10;
// Bytes a walk reads at a time; a record never needs more than kWindow bytes from its key.
constexpr int32_t kChunk = 1 << 20;
// The key's own length word adds 2 bytes to the longest key and the larger of the two record sizes
// follows: 516 + 2 + 248 = 766 bytes.
constexpr int64_t kWindow = kHfspCatKeyMax + 2 + kHfspFileRecordSize;
// Bytes copied at a time.
constexpr int32_t kCopyChunk = 1 << 20;
// The largest block a transaction may announce, and the most transactions listed.
constexpr uint32_t kMaxJournalBlock = 64u << 20;
// The cap bounds the memory that a long chain of tiny transactions can take;
// hfs_journal_transactions fails with -1 on reaching it instead of returning a shortened list.
constexpr size_t kMaxTransactions = 1u << 20;

// The limit comes from the context's own module when that is an HFS one, else from the shared
// module. With neither, the result is 0, which hfs_copy_journal and a storing walk both take as a
// refusal.
int64_t maxJournalSize(HfsFsContext* ctx) {
  Context_hfs* module = ctx ? dynamic_cast<Context_hfs*>(ctx->common.module) : nullptr;
  if (!module) module = hfs_module();
  return module ? module->max_journal_size : 0;
}

// Reads exactly length bytes at position of the medium: 0, or a negative status.
int readAt(Media* media, int64_t position, void* buffer, int32_t length) {
  if (position < 0 || length < 0) return -18;
  const int64_t size = media_get_size(media);
  // Comparing length with size - position, after position is known to be at most size, avoids a
  // sum that could overflow for a position near the int64 limit.
  if (position > size || length > size - position) return -18;
  if (media_seek(media, position) != 0) return -18;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  // media_read may deliver less than was asked for, so the loop goes on until the count is
  // complete. A read of 0 bytes before that becomes -34, which keeps an early end apart from the
  // -18 of a bad range or seek.
  while (done < length) {
    const int got = media_read(media, out + done, length - done);
    if (got <= 0) return got < 0 ? got : -34;
    done += got;
  }
  return 0;
}

// Copies length bytes at position of the medium to the file: 0, -5 cancelled, or -1.
int copyRange(Media* media, int64_t position, int64_t length, FileRecord* out, std::vector<uint8_t>& buffer) {
  while (length > 0) {
    if (progress_cancel_requested()) return -5;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(length, kCopyChunk));
    if (readAt(media, position, buffer.data(), n) != 0) return -1;
    if (file_write_full(out, buffer.data(), n) != 0) return -1;
    position += n;
    length -= n;
  }
  return 0;
}

// Writes the record at key (avail bytes readable) when it scores: its total length (key
// and record), 0 when it is no record, or -3 when the writer failed.
int64_t takeRecord(HfsFsContext* ctx, const uint8_t* key, int64_t avail, HfsJournalPosition* entry) {
  int type = 0;
  const uint8_t* data = nullptr;
  if (packed_score_points(hfs_journal_record_points(key, avail, &type, &data)) < 1) return 0;
  // The scorer puts data just past the key, so this is the key with its length word. For a
  // 5-character name the key length field is 16 and keyLength 18; a file record then makes the
  // returned total 18 + 248 = 266.
  const int32_t keyLength = static_cast<int32_t>(data - key);
  int rc;
  int64_t size;
  if (type == 1) {
    rc = hfsp_folder_record(ctx, key, keyLength, data, kHfspFolderRecordSize, kHfsFromJournal);
    size = kHfspFolderRecordSize;
  } else {
    // The walk's entry: its offset, and the file id the record handler fills in.
    uint32_t words[2] = {entry ? entry->offset : 0, 0};
    rc = hfsp_file_record(ctx, key, keyLength, data, kHfspFileRecordSize, entry ? words : nullptr, kHfsFromJournal);
    if (entry) entry->file_id = words[1];
    size = kHfspFileRecordSize;
  }
  if (rc == -3) return -3;
  // A writer's refusal other than -3 counts as no record, so the walk goes on 2 bytes later
  // instead of jumping over bytes that may hold a real key.
  return rc == 0 ? keyLength + size : 0;
}

}  // namespace

// ---- Header and copy ----

int hfs_journal_parse_header(const uint8_t* p, HfsJournalHeader* out) {
  if (!p || !out) return -1;
  HfsJournalHeader h;
  h.magic = read_le32(p);
  h.endian = read_le32(p + 4);
  h.start = static_cast<int64_t>(read_le64(p + 8));
  h.end = static_cast<int64_t>(read_le64(p + 16));
  h.size = static_cast<int64_t>(read_le64(p + 24));
  h.blhdr_size = read_le32(p + 32);
  h.checksum = read_le32(p + 36);
  h.jhdr_size = read_le32(p + 40);
  *out = h;
  // The fields are handed out before these checks, so a caller that gets -1 may still find out
  // filled in. A header size is a power of two when h & (h - 1) is 0: 512 passes, 768 leaves 512
  // and is refused.
  if (h.magic != kHfsJournalMagic || h.endian != kHfsJournalEndian) return -1;
  if (h.jhdr_size < 512 || (h.jhdr_size & (h.jhdr_size - 1)) != 0) return -1;
  return 0;
}

std::vector<HfsJournalPiece> hfs_journal_copy_plan(const HfsJournalHeader& header, int64_t maxSize) {
  const int64_t h = header.jhdr_size;
  if (h <= 0 || maxSize <= h || header.start < h || header.size < h + 1024 || header.start > header.size ||
      header.end < 0 || header.end > header.size)
    return {};
  // L is the buffer's length, G the distance of the oldest transaction from the buffer's start,
  // and K how much is kept. With h 512, size 8704, start 1536 and maxSize 4608, L is 8192, G 1024
  // and K 4096.
  const int64_t L = header.size - h;
  const int64_t G = header.start - h;
  const int64_t K = std::min(L, maxSize - h);
  // (G + L - K) modulo L, without adding two sizes a header may set near the int64 limit.
  const int64_t A = G >= K ? G - K : G + (L - K);
  std::vector<HfsJournalPiece> pieces;
  // A is where the kept bytes begin. With the numbers above it is 1024 + 4096 = 5120, so the kept
  // range wraps: 3072 bytes from offset 5632, then 1024 from offset 512. With start 6656, G is
  // 6144 and A 2048, so one piece of 4096 bytes from offset 2560 is enough.
  if (A >= G) {
    pieces.push_back({h + A, L - A});
    if (G > 0) pieces.push_back({h, G});
  } else {
    pieces.push_back({h + A, G - A});
  }
  return pieces;
}

int hfs_copy_journal(HfsFsContext* ctx, int64_t position, const char* name) {
  if (!ctx || !ctx->common.media || !ctx->common.storage || !name) return -1;
  const int64_t maxSize = maxJournalSize(ctx);
  if (maxSize <= 0) return -1;
  Media* media = ctx->common.media;
  if (media_retain(media) != 0) return -1;
  MediaHolder hold(media);
  const int64_t mediumSize = media_get_size(media);
  uint8_t raw[kHfsJournalHeaderBytes];
  if (position < 0 || position >= mediumSize || media_seek(media, position) != 0) {
    add_error(kHfsJournalSeek);
    return -1;
  }
  if (readAt(media, position, raw, kHfsJournalHeaderBytes) != 0) {
    add_error(kHfsJournalHeaderRead);
    return -1;
  }
  HfsJournalHeader header;
  // A limit that leaves no room beyond the header is refused before the geometry checks, without
  // adding an error.
  if (hfs_journal_parse_header(raw, &header) != 0 || maxSize <= header.jhdr_size) return -1;
  const int64_t h = header.jhdr_size;
  // Both ends of the live part and the whole journal must lie on the medium.
  if (header.start < h || header.size < h + 1024 || header.start > header.size || header.end < 0 ||
      header.end > header.size || header.start > mediumSize - position || header.end > mediumSize - position ||
      header.size > mediumSize - position) {
    add_error(kHfsJournalGeometry);
    return -1;
  }
  // The pieces are written in circular order, so a record split by the end of the buffer lies in
  // one run in the copy, where the linear walk of hfs_parse_journal_file can find it.
  const std::vector<HfsJournalPiece> pieces = hfs_journal_copy_plan(header, maxSize);
  if (pieces.empty()) return -1;
  log_info("Copying HFS journal from %llx, size %llx/%llx.", static_cast<unsigned long long>(position),
           static_cast<unsigned long long>(header.size), static_cast<unsigned long long>(maxSize));
  norvale::u8string path;
  storage_join(path, ctx->common.storage, name);
  FileRecord* out = file_open(path.c_str(), "wb", FILE_KIND_STREAM);
  if (!out) {
    add_error(kHfsJournalCreateCopy);
    return -1;
  }
  std::vector<uint8_t> buffer(kCopyChunk);
  // The whole header area of h bytes goes first, not only the 44 bytes parsed. It is copied
  // unchanged, so its start and end still describe the source journal and not positions in the
  // copy.
  int rc = copyRange(media, position, h, out, buffer);
  for (size_t i = 0; rc == 0 && i < pieces.size(); ++i) {
    rc = copyRange(media, position + pieces[i].offset, pieces[i].length, out, buffer);
    // Only a real failure is reported as an error; a cancelled copy gives -5 here, which skips
    // this message and is turned into -1 at the return.
    if (rc == -1) add_error(pieces.size() == 1 ? kHfsJournalCopyPiece : kHfsJournalCopy);
  }
  // Closing can fail too, for instance when buffered data cannot be written, so a copy counts as
  // complete only once this has succeeded.
  if (file_free(&out) != 0 && rc == 0) rc = -1;
  return rc == 0 ? 0 : -1;
}

// ---- Walking for catalog records ----

int32_t hfs_journal_record_points(const uint8_t* key, int64_t avail, int* type, const uint8_t** data) {
  HfsCatalogKey ck;
  if (!key || avail < 8 ||
      !hfsp_read_catalog_key(ByteView(key, static_cast<uint32_t>(std::min<int64_t>(avail, UINT32_MAX))), &ck))
    return 0;
  const int k = ck.key_length;
  if (k > kHfspCatKeyMax) return 0;
  const int u = ck.name_length;
  // A catalog key is a 4-byte parent id, a 2-byte name length and 2 bytes per UTF-16 unit, so a
  // 10-character name needs exactly 26. This equality rejects most chance matches in arbitrary
  // bytes.
  if (k != 2 * u + 6) return 0;
  if (avail < k + 4) return 0;
  const int recordType = read_be16(key + k + 2);
  // Types 3 and 4 are the catalog's thread records, which carry no folder or file metadata, so
  // they are passed over.
  if (recordType != 1 && recordType != 2) return 0;
  const int64_t recordSize = recordType == 1 ? kHfspFolderRecordSize : kHfspFileRecordSize;
  if (avail < k + 2 + recordSize) return 0;
  if (type) *type = recordType;
  if (data) *data = key + k + 2;
  // After the equality above, this is the empty name, with a key length of 6. Its negative points
  // make takeRecord reject it, although type and data are already set.
  if (k < 7) return packed_score(8, -8);
  int maximum = 8, points = 8;
  if (u < 2) return packed_score(maximum, 4);
  // Names of 2 to 32 units start with 8 points and longer ones with 4, as a long name is likelier
  // to be chance data. At least 91% printable ASCII raises the maximum to 12 and adds 4: 10 of 10
  // printable gives 12 of 12, while 9 of 10 stays at 8 of 8.
  if (u > 32) points = 4;
  int printable = 0;
  for (int i = 0; i < u; ++i) {
    const uint16_t c = ck.name.peekBE16(2 * static_cast<uint32_t>(i));
    if (c >= 32 && c <= 126) ++printable;
  }
  if (printable * 100 >= u * 91) {
    maximum = 12;
    points += 4;
  }
  return packed_score(maximum, points);
}

// Candidates are tried every 2 bytes from the starting position, and a record found is skipped
// whole. Record totals are even, so that alignment holds throughout. A failed read or a writer's
// -3 ends the walk early yet returns 0, with end after the last record accepted.
int hfs_walk_journal(HfsFsContext* ctx, Media* media, int64_t limit, int64_t* end, int walk,
                     std::vector<HfsJournalPosition>* list) {
  if (!ctx || !media) return -1;
  if (!walk && maxJournalSize(ctx) == 0) return -1;
  const int64_t start = media_get_byte_pos(media);
  int64_t last = start;
  if (end) *end = start;
  if (start < 0) return -1;
  limit = std::min(limit, media_get_size(media));
  const int32_t savedOptions = ctx->common.options;
  if (walk) ctx->common.options |= kOptionJournalWalk;
  // A read never asks for more than what lies between the start and the limit, so a short
  // medium needs a buffer of its own length only.
  std::vector<uint8_t> buffer(static_cast<size_t>(
      std::clamp<int64_t>(limit - start, 0, kChunk + kWindow)));
  int rc = 0;
  int64_t pos = start;
  // Each chunk holds the candidates [base, base + kChunk) and the window after the last of
  // them, so a record is seen whole wherever it starts.
  while (pos + 8 <= limit) {
    if (progress_cancel_requested()) {
      rc = -5;
      break;
    }
    const int64_t base = pos;
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(limit - base, kChunk + kWindow));
    if (readAt(media, base, buffer.data(), want) != 0) break;
    // Only starts below this point are tried in this chunk; the bytes beyond serve as look-ahead.
    // A record may carry pos past stop, and the next chunk then begins at pos, so no record is
    // taken twice.
    const int64_t stop = std::min<int64_t>(base + kChunk, limit);
    while (pos < stop) {
      const int64_t at = pos - base;
      HfsJournalPosition entry;
      entry.offset = static_cast<uint32_t>(pos - start);
      const int64_t taken = takeRecord(ctx, buffer.data() + at, want - at, &entry);
      if (taken < 0) {
        rc = -3;
        break;
      }
      if (taken == 0) {
        pos += 2;
        continue;
      }
      pos += taken;
      last = pos;
      // Offsets are stored in 32 bits, so a record ending more than UINT32_MAX bytes from the
      // start is left out of the list, though it still moves last.
      if (list && pos - start <= UINT32_MAX) list->push_back(entry);
    }
    if (rc != 0) break;
  }
  // Only the walk bit goes back to its saved state, so a walk inside another walk leaves it set,
  // and changes made to other option bits meanwhile survive.
  if (walk) ctx->common.options = (ctx->common.options & ~kOptionJournalWalk) | (savedOptions & kOptionJournalWalk);
  if (end) *end = last;
  return rc == -5 ? -5 : 0;
}

// This works in two passes: a walk with storing switched off collects the positions, then each one
// is read again and passed to takeRecord with the walk bit no longer set by it. When journal_items
// is already set, only the first pass runs and nothing is listed.
int hfs_parse_journal_file(HfsFsContext* ctx, const char* name) {
  if (!ctx || !ctx->common.storage || !name) return -1;
  norvale::u8string path;
  storage_join(path, ctx->common.storage, name);
  Media* copy = media_new_with_path(path.c_str());
  if (!copy) {
    add_error(kHfsJournalOpenCopy);
    return -1;
  }
  int rc = -1;
  if (media_retain(copy) != 0) {
    add_error(kHfsJournalCopyReader);
    media_free(&copy);
    return -1;
  }
  const int64_t limit = media_get_size(copy);
  int64_t end = 0;
  std::vector<HfsJournalPosition> list;
  if (media_seek(copy, 0) != 0) {
    add_error(kHfsJournalRecordSeek);
  } else if (ctx->journal_items) {
    rc = hfs_walk_journal(ctx, copy, limit, &end, 1, nullptr);
  } else if ((rc = hfs_walk_journal(ctx, copy, limit, &end, 1, &list)) == 0) {
    rc = list.empty() ? -1 : 0;
    std::sort(list.begin(), list.end(),
              [](const HfsJournalPosition& a, const HfsJournalPosition& b) { return a.offset < b.offset; });
    // unique drops only neighbouring duplicates, which is why the sort comes first; each offset is
    // then written at most once.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const HfsJournalPosition& a, const HfsJournalPosition& b) { return a.offset == b.offset; }),
               list.end());
    std::vector<uint8_t> window(static_cast<size_t>(kWindow));
    for (const HfsJournalPosition& entry : list) {
      if (rc != 0) break;
      // The walk began at offset 0 of the copy, so an entry's offset is also its file position.
      // Near the end fewer than kWindow bytes remain, and the scorer checks that the record fits
      // in them.
      const int64_t avail = std::min<int64_t>(kWindow, limit - entry.offset);
      if (avail <= 0 || media_seek(copy, entry.offset) != 0) {
        add_error(kHfsJournalRecordSeek);
        rc = -1;
        break;
      }
      if (readAt(copy, entry.offset, window.data(), static_cast<int32_t>(avail)) != 0) {
        add_error(kHfsJournalRecordRead);
        rc = -1;
        break;
      }
      // Only a writer's -3 stops the pass. A position that gives 0 this time is passed over, and
      // the result stays 0.
      if (takeRecord(ctx, window.data(), avail, nullptr) < 0) rc = -1;
    }
  }
  media_release(copy);
  media_free(&copy);
  return rc;
}

int copy_and_parse_journal(HfsFsContext* ctx, int64_t position, const char* name) {
  const int rc = hfs_copy_journal(ctx, position, name);
  return rc == 0 ? hfs_parse_journal_file(ctx, name) : rc;
}

int hfsp_parse_carved_journal(HfsFsContext* ctx, int64_t spanStart, HfsCarvedJournal* out) {
  if (!ctx || ctx->common.fs_type != FS_TYPE_HFS || !ctx->common.media || !out) return -1;
  *out = HfsCarvedJournal{};
  Media* media = ctx->common.media;
  if (media_retain(media) != 0) return -1;
  MediaHolder hold(media);
  uint8_t head[64];
  int rc = readAt(media, spanStart, head, sizeof head);
  if (rc != 0) return rc;
  const int64_t size = static_cast<int64_t>(read_le64(head + 24));
  const int64_t mediumSize = media_get_size(media);
  // The 513 bytes kept free past the span ensure that the 512-byte node read at span_end below
  // stays on the medium. A size with the top bit set turns negative and fails the lower bound.
  if (size < 4096 || spanStart > mediumSize || size > mediumSize - spanStart - 512 - 1) return 2;
  out->span_end = spanStart + size;
  out->capture = spanStart;
  int64_t end = spanStart;
  if (media_seek(media, spanStart) != 0) return -18;
  // The span is walked in place and in physical order, only to learn whether it holds records and
  // where the last one ends. The storing happens later, from the copy.
  rc = hfs_walk_journal(ctx, media, out->span_end, &end, 1, nullptr);
  if (rc == -5) return rc;
  out->capture = end;
  if (end > spanStart) {
    log_info("Good hfsp journal at %llx length %llx", static_cast<unsigned long long>(spanStart),
             static_cast<unsigned long long>(out->span_end));
    out->good = true;
  }
  uint8_t node[512];
  if (readAt(media, out->span_end, node, sizeof node) == 0) {
    HfsScoreState state;
    if (packed_score_points(hfs_header_node_points(&state, node, sizeof node)) > 0) {
      out->header_node_after = true;
      // A header node right after the span confirms the journal's stated size, so the scan may
      // skip the whole span even when no records were found.
      out->capture = out->span_end;
    }
  }
  // The holder gives up its reference before the explicit release, so it is dropped once;
  // hfs_copy_journal takes its own.
  hold.take();
  media_release(media);
  // The result of copying is not passed on: the span's description in out holds whether or not the
  // copy succeeds.
  if (out->good && !ctx->journal_items) copy_and_parse_journal(ctx, spanStart, "j0");
  return 0;
}

// ---- Transactions ----

int hfs_journal_transactions(Media* media, int64_t position, std::vector<HfsJournalTransaction>* out) {
  if (!media || !out) return -1;
  out->clear();
  if (media_retain(media) != 0) return -1;
  MediaHolder hold(media);
  const int64_t mediumSize = media_get_size(media);
  uint8_t raw[kHfsJournalHeaderBytes];
  HfsJournalHeader jh;
  if (position < 0 || readAt(media, position, raw, kHfsJournalHeaderBytes) != 0 ||
      hfs_journal_parse_header(raw, &jh) != 0) {
    log_info("%s: no journal header at %lld", "hfs_journal_transactions", static_cast<long long>(position));
    return -1;
  }
  const int64_t h = jh.jhdr_size;
  const int64_t bl = jh.blhdr_size;
  // Unlike the copy plan, this needs start and end strictly inside the buffer, since the ring
  // arithmetic below corrects for at most one wrap. The block list size is capped at 16 MiB
  // because it sets an allocation.
  if (jh.size < h + 1024 || jh.size > mediumSize - position || jh.start < h || jh.start >= jh.size || jh.end < h ||
      jh.end >= jh.size || bl < 32 || bl > jh.size - h || bl > (int64_t{1} << 24)) {
    log_info("%s: journal geometry start %lld end %lld size %lld block list %lld", "hfs_journal_transactions",
             static_cast<long long>(jh.start), static_cast<long long>(jh.end), static_cast<long long>(jh.size),
             static_cast<long long>(bl));
    return -1;
  }
  const int64_t ring = jh.size - h;
  // Distance from a to b going forward round the buffer.
  auto forward = [&](int64_t a, int64_t b) { return b >= a ? b - a : ring - (a - b); };
  // Reads length bytes at a buffer offset, wrapping round to h.
  auto readRing = [&](int64_t at, uint8_t* buffer, int64_t length) {
    const int64_t first = std::min(length, jh.size - at);
    if (readAt(media, position + at, buffer, static_cast<int32_t>(first)) != 0) return false;
    return first == length || readAt(media, position + h, buffer + first, static_cast<int32_t>(length - first)) == 0;
  };
  auto wrap = [&](int64_t at) { return at >= jh.size ? h + (at - jh.size) : at; };
  // With h 512, size 8704, start 8192 and end 1024, the live part is 8192 - 7168 = 1024 bytes: 512
  // up to the end of the buffer and 512 from h. Equal start and end mean an empty journal, which
  // returns 0 with no transactions.
  const int64_t live = forward(jh.start, jh.end);
  std::vector<uint8_t> list(static_cast<size_t>(bl));
  int64_t at = jh.start;
  int64_t walked = 0;
  while (walked < live) {
    if (progress_cancel_requested()) return -5;
    if (out->size() >= kMaxTransactions) return -1;
    if (!readRing(at, list.data(), bl)) return -1;
    const uint16_t maxBlocks = read_le16(list.data());
    const uint16_t n = read_le16(list.data() + 2);
    const uint32_t used = read_le32(list.data() + 4);
    // A transaction holds its header and ends at or before the journal's end; a chain that
    // would step past the end (or round the buffer again) is damaged, not followed.
    if (n < 1 || n > maxBlocks || 16 + int64_t{n} * 16 > bl || used < bl || int64_t{used} > live - walked) {
      log_info("%s: transaction at %lld: %u of %u blocks, %u bytes", "hfs_journal_transactions",
               static_cast<long long>(at), n, maxBlocks, used);
      return -1;
    }
    HfsJournalTransaction t;
    t.offset = at;
    t.bytes_used = used;
    t.flags = read_le32(list.data() + 12);
    // Block data follows the block list, so the running offset starts at bl; used >= bl keeps the
    // remaining space used - data from going negative.
    int64_t data = bl;
    for (int i = 1; i < n; ++i) {
      const uint8_t* b = list.data() + 16 + i * 16;
      HfsJournalBlock block;
      block.block = static_cast<int64_t>(read_le64(b));
      block.size = read_le32(b + 8);
      if (block.size == 0 || block.size > kMaxJournalBlock || int64_t{block.size} > int64_t{used} - data) {
        log_info("%s: transaction at %lld: block %d of %u bytes beyond its %u", "hfs_journal_transactions",
                 static_cast<long long>(at), i, block.size, used);
        return -1;
      }
      // Only the start of the data is wrapped. A block may itself run over the end of the buffer,
      // so whoever reads it must continue at h.
      block.offset = wrap(at + data);
      data += block.size;
      t.blocks.push_back(block);
    }
    out->push_back(std::move(t));
    walked += used;
    at = wrap(at + used);
  }
  return 0;
}
