/*
 * Saves a media record as the "media" block of an archive, reads it back as a placeholder, and
 * finds which attached media resemble such a placeholder. The block holds the record's items, then
 * the checksums, then the partition table, and the readers ask for the items in the order the
 * writers put them. Status codes are chained, so the first failing item skips the remaining ones.
 * Matching compares two records field by field into points and a reachable maximum, packs both
 * into one int32_t, and ranks candidates by the ratio of the two.
 */
#include "backend/scan_store/media_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/media/media_read.h"
#include "backend/scan_store/archive.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/log_file.h"
#include "common/number_formatter.h"
#include "common/status.h"

namespace {

// Writing and reading both open the block with this number, so a changed item list affects both
// sides.
constexpr int32_t kMediaBlockVersion = 1;
constexpr int32_t kChecksumBytes = kMediaChecksumCount * 4;

void logArchiveError(const char* function, int code) {
  log_error("%s: archive error for %d", function, code);
}

// The range size without overflow for any pair of positions (a placeholder's come from a
// file).
int64_t rangeSize(int64_t start, int64_t stop) {
  // Unsigned subtraction wraps where signed overflow would be undefined. A stop below its start
  // gives a negative size, which sizeText prints as zero bytes.
  return static_cast<int64_t>(static_cast<uint64_t>(stop) - static_cast<uint64_t>(start));
}

std::string sizeText(int64_t size) {
  return NV::NumberFormatter().formatBytes(size < 0 ? 0 : static_cast<uint64_t>(size), 0, 1);
}

// Keeps the comparison loop inside csum whatever count a record carries: -3 becomes 0, and a count
// above the array's length becomes that length.
int32_t validCount(const MediaChecksum& checksum) {
  return std::clamp<int32_t>(checksum.ncs, 0, kMediaChecksumCount);
}

// The nine items from "media_path" to "slice".
int archiveRecordItems(Media* media, Archive* archive) {
  // A media without a path still writes the item, as empty text, because the reader fails when an
  // item is absent.
  const char* path = media_get_path(media);
  int rc = archive_string(archive, "media_path", path ? path : "");
  if (rc == 0) rc = archive_string(archive, "name", media->name.c_str());
  if (rc == 0) rc = archive_quad(archive, "start_pos", media->start_pos);
  if (rc == 0) rc = archive_quad(archive, "stop_pos", media->stop_pos);
  if (rc == 0) rc = archive_quad(archive, "byte_pos", media->byte_pos);
  if (rc == 0) rc = archive_quad(archive, "data_pos", media->data_pos);
  if (rc == 0) rc = archive_quad(archive, "orig_start_pos", media->orig_start_pos);
  if (rc == 0) rc = archive_quad(archive, "orig_stop_pos", media->orig_stop_pos);
  // The unsigned slice travels as a signed long and is cast back on reading, so 0xFFFFFFFF is
  // stored as -1 and returns unchanged.
  if (rc == 0) rc = archive_long(archive, "slice", static_cast<int32_t>(media->slice));
  return rc;
}

// Mirrors archiveRecordItems name by name and type by type; an item added, moved or retyped there
// must change here too. On failure the record stays partly filled, and media_unarchive then frees
// it.
int unarchiveRecordItems(Media* media, Archive* archive) {
  // The placeholder has no file record: the saved path is kept as text only, to find the
  // source again (outside data: checked before any use).
  int rc = unarchive_string(archive, "media_path");
  if (rc == 0) media->archived_path = archive_scratch_text(archive);
  if (rc == 0) rc = unarchive_string(archive, "name");
  if (rc == 0) rc = media_set_name(media, archive_scratch_text(archive));
  if (rc == 0) rc = unarchive_quad(archive, "start_pos", &media->start_pos);
  if (rc == 0) rc = unarchive_quad(archive, "stop_pos", &media->stop_pos);
  if (rc == 0) rc = unarchive_quad(archive, "byte_pos", &media->byte_pos);
  if (rc == 0) rc = unarchive_quad(archive, "data_pos", &media->data_pos);
  if (rc == 0) rc = unarchive_quad(archive, "orig_start_pos", &media->orig_start_pos);
  if (rc == 0) rc = unarchive_quad(archive, "orig_stop_pos", &media->orig_stop_pos);
  int32_t slice = 0;
  if (rc == 0) rc = unarchive_long(archive, "slice", &slice);
  if (rc == 0) media->slice = static_cast<uint32_t>(slice);
  return rc;
}

// Appends one finding: the first line of a comparison with dynarray_printf, every later
// one separated by a blank.
template <typename... Args>
void explain(DynArray* explanation, bool first, const char* format, Args... args) {
  if (!explanation) return;
  if (first) {
    dynarray_printf(explanation, format, args...);
  } else {
    dynarray_printf_word(explanation, format, args...);
  }
}

// Packs the counters. The fields are 16 bits wide; a comparison of thousands of partitions
// could pass them, so both are then scaled down alike and the ratio stays right.
int32_t packScore(int32_t points, int32_t maximum) {
  // The larger magnitude sets the scale, since penalties can push the points further below zero
  // than the maximum is above it.
  const int32_t largest = std::max(maximum, points < 0 ? -points : points);
  if (largest > INT16_MAX) {
    // For example, 40000 points of 80000 become 16383 of about 32767, still a ratio of one half.
    const double scale = static_cast<double>(INT16_MAX) / largest;
    points = static_cast<int32_t>(points * scale);
    maximum = static_cast<int32_t>(maximum * scale);
  }
  // The maximum fills the high half and the points the low half: 20 of 28 gives 0x001C0014. The
  // mask keeps the sign bits of negative points out of the maximum, so -8 is stored as 0xFFF8.
  return static_cast<int32_t>((static_cast<uint32_t>(maximum) << 16) |
                              (static_cast<uint32_t>(points) & 0xFFFF));
}

} // namespace

double media_score_ratio(int32_t score) {
  // A maximum of 0, which is what media_match returns for a null media, gives 0.0 instead of a
  // division by zero.
  const uint16_t maximum = media_score_maximum(score);
  if (maximum == 0) return 0.0;
  return static_cast<double>(media_score_points(score)) / maximum;
}

// ---- Archive block ----

int media_checksum_archive(const MediaChecksum* checksum, Archive* archive) {
  if (!checksum) return status::kBadArgument;
  uint8_t bytes[kChecksumBytes];
  for (int i = 0; i < kMediaChecksumCount; ++i) {
    // Least significant byte first whatever the machine, as read_le32 expects on reading:
    // 0x11223344 is written as 44 33 22 11. The whole array is stored, also the values past ncs.
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(checksum->csum[i] >> (8 * k));
  }
  int rc = archive_long(archive, "ncs", checksum->ncs);
  if (rc == 0) rc = archive_bytes(archive, "csum", bytes, kChecksumBytes);
  if (rc != 0) logArchiveError("media_checksum_archive", rc);
  return rc;
}

int media_checksum_unarchive(MediaChecksum* checksum, Archive* archive) {
  if (!checksum) return status::kBadArgument;
  int32_t ncs = 0;
  int rc = unarchive_long(archive, "ncs", &ncs);
  // The count indexes the sixteen values: a larger one is damage, not data.
  if (rc == 0 && (ncs < 0 || ncs > kMediaChecksumCount)) rc = status::kArchiveRead;
  if (rc == 0) rc = unarchive_bytes_buffer(archive, "csum");
  if (rc != 0) {
    logArchiveError("media_checksum_unarchive", rc);
    return rc;
  }
  // The target is touched only from here on, so a failed read leaves the caller's checksum as it
  // was.
  checksum->ncs = ncs;
  std::fill(std::begin(checksum->csum), std::end(checksum->csum), 0u);
  // A "csum" item of another length is not an error: the values stay zero while ncs keeps the
  // stored count.
  if (archive_scratch_count(archive) == kChecksumBytes) {
    const uint8_t* p = archive_scratch_data(archive);
    for (int i = 0; i < kMediaChecksumCount; ++i, p += 4) {
      checksum->csum[i] = read_le32(p);
    }
  }
  return status::kOk;
}

int media_partition_table_archive(const PartitionTable* table, Archive* archive) {
  if (!table) return status::kBadArgument;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(table->entries.size(), INT32_MAX));
  int rc = archive_long(archive, "partition_num_entries", count);
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    const PartitionEntry& entry = table->entries[static_cast<size_t>(i)];
    rc = archive_long(archive, "partition_entry_slice", static_cast<int32_t>(entry.slice));
    if (rc == 0) rc = archive_quad(archive, "partition_entry_start", entry.start);
    if (rc == 0) rc = archive_quad(archive, "partition_entry_size", entry.size);
  }
  // The scheme is written only after at least one entry. The reader tests the same condition, so
  // the two must change together.
  if (rc == 0 && count > 0) rc = archive_long(archive, "partition_type", table->scheme);
  if (rc != 0) logArchiveError("media_partition_table_archive", rc);
  return rc;
}

int media_partition_table_unarchive(PartitionTable* table, Archive* archive) {
  if (!table) return status::kBadArgument;
  // Cleared first because entries are appended; without it a reused table would keep its old ones.
  // A zero or negative count then succeeds with no entries.
  partition_table_clear(table);
  int32_t count = 0;
  int rc = unarchive_long(archive, "partition_num_entries", &count);
  // The count comes from the file: entries are added as their items are found, never
  // reserved ahead, so a false count ends at the first missing item.
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    int32_t slice = 0;
    int64_t start = 0;
    int64_t size = 0;
    rc = unarchive_long(archive, "partition_entry_slice", &slice);
    if (rc == 0) rc = unarchive_quad(archive, "partition_entry_start", &start);
    if (rc == 0) rc = unarchive_quad(archive, "partition_entry_size", &size);
    if (rc == 0) partition_table_add(table, static_cast<uint32_t>(slice), start, size);
  }
  if (rc == 0 && count > 0) rc = unarchive_long(archive, "partition_type", &table->scheme);
  if (rc != 0) logArchiveError("media_partition_table_unarchive", rc);
  return rc;
}

// Returns the first item error, or else the result of closing the block. The block is closed on
// the failure path too, so the archive is not left inside it.
int media_archive(Media* media, Archive* archive, int refresh) {
  if (!media) return status::kNoScan;
  int rc = archive_start_block(archive, "media", kMediaBlockVersion);
  if (rc == 0) rc = archiveRecordItems(media, archive);
  if (rc != 0) {
    logArchiveError("media_archive", rc);
    archive_end_block(archive, "media");
    return rc;
  }
  // A failed refresh is only logged, and the checksum as it then stands in the record is saved, so
  // an unreadable media does not stop the scan from being saved.
  if (refresh && media_refresh_checksum(media, &media->checksum, 1) != 0)
    log_error("%s: can't refresh csum", "media_archive");
  rc = media_checksum_archive(&media->checksum, archive);
  if (rc == 0) rc = media_partition_table_archive(&media->partition_table, archive);
  const int end = archive_end_block(archive, "media");
  return rc != 0 ? rc : end;
}

// Builds a private placeholder and hands it over only when every item was read; otherwise out
// stays null and the placeholder is freed. Whatever item failed, the caller gets kArchiveRead, and
// the precise code is only in the log.
int media_unarchive(Archive* archive, Media** out) {
  if (!out) return status::kBadArgument;
  *out = nullptr;
  Media* media = media_init(media_alloc(), nullptr, nullptr, MEDIA_KIND_ARCHIVED, MEDIA_FLAG_PRIVATE);
  if (!media) return status::kNoMemory;
  int rc = archive_start_block(archive, "media", kMediaBlockVersion);
  if (rc == 0) rc = unarchiveRecordItems(media, archive);
  if (rc != 0) logArchiveError("media_unarchive", rc);
  if (rc == 0) rc = media_checksum_unarchive(&media->checksum, archive);
  if (rc == 0) {
    media->characteristics_done = true;  // a placeholder is never sampled
    rc = media_partition_table_unarchive(&media->partition_table, archive);
  }
  archive_end_block(archive, "media");
  if (rc != 0) {
    media_free(&media);
    return status::kArchiveRead;
  }
  // The record keeps the scheme in a second field, which must agree with the table just read.
  media->partition_scheme = media->partition_table.scheme;
  *out = media;
  return status::kOk;
}

// ---- Matching ----

int32_t media_match(Media* a, Media* b, DynArray* explanation) {
  // Here p collects the points, m the maximum they are measured against, d the differing
  // configuration details and c the differing checksums. Two identical partitions with names and
  // sixteen equal non-zero checksums reach 8 + 8 + 4 + 8 + 64 = 92 of 92. A difference subtracts
  // points, so p can fall below zero.
  if (!a || !b) return 0;
  int32_t p = 0;
  int32_t m = 0;
  int32_t d = 0;
  bool first = true;
  if (explanation) {
    // media_describe keeps its text in the record: copy both before the next call.
    const std::string da = media_describe(a);
    const std::string db = media_describe(b);
    explain(explanation, first, "\nComparing %s and %s\n", da.c_str(), db.c_str());
    first = false;
  }
  // Arguments are evaluated even without an explanation; only the output is skipped.
  auto note = [&](const char* format, auto... args) {
    explain(explanation, first, format, args...);
    first = false;
  };

  if (a->orig_start_pos == b->orig_start_pos) {
    p += 8;
  } else {
    p -= 8;
    ++d;
    note("Start offset: %lld vs %lld.", static_cast<long long>(a->orig_start_pos),
         static_cast<long long>(b->orig_start_pos));
  }
  m = 8;
  if (a->orig_stop_pos == b->orig_stop_pos) {
    p += 8;
  } else {
    p -= 8;
    ++d;
    note("Stop offset: %lld vs %lld.", static_cast<long long>(a->orig_stop_pos),
         static_cast<long long>(b->orig_stop_pos));
  }
  m = 16;

  const int64_t sizeA = rangeSize(a->orig_start_pos, a->orig_stop_pos);
  const int64_t sizeB = rangeSize(b->orig_start_pos, b->orig_stop_pos);
  // Equal sizes add nothing, as the offsets have already counted. The test is not symmetric: with
  // equal starts, a larger a ends at -1 of 17, a smaller a at -8 of 24. Swapping the arguments
  // therefore changes the score.
  if (sizeA != sizeB) {
    ++d;
    note("Size: %s vs %s", sizeText(sizeA).c_str(), sizeText(sizeB).c_str());
    if (sizeA >= sizeB) {
      m += 1;
      p -= 1;
    } else {
      m += 8;
      p -= 8;
    }
  }

  if (a->slice == b->slice) {
    m += 4;
    p += 4;
  } else {
    // The penalty leaves m alone, so a different slice weighs more than its 4 possible points: it
    // can undo two matching offsets, 16 - 16 = 0 of 16.
    p -= 16;
    note("Media slice number: %d vs %d.", static_cast<int>(a->slice), static_cast<int>(b->slice));
  }

  bool namesDiffer = false;
  // A missing name says nothing either way, so it changes neither p nor m.
  if (!a->name.empty() && !b->name.empty()) {
    m += 8;
    if (a->name == b->name) {
      p += 8;
    } else {
      p -= 8;
      namesDiffer = true;
      note("Media name: %s vs %s.", a->name.c_str(), b->name.c_str());
    }
  }

  // Only whole media have their tables compared. Different schemes cost 16 points and skip the
  // entries.
  if (media_is_top_level(a) && media_is_top_level(b)) {
    const PartitionTable& ta = a->partition_table;
    const PartitionTable& tb = b->partition_table;
    if (ta.scheme != tb.scheme) {
      p -= 16;
      ++d;
      note("Partition table type: %d vs %d.", static_cast<int>(ta.scheme), static_cast<int>(tb.scheme));
    } else {
      const size_t na = ta.entries.size();
      const size_t nb = tb.entries.size();
      if (na != nb) {
        p -= 2;
        ++d;
        note("Number of partitions: %d vs %d.", static_cast<int>(na), static_cast<int>(nb));
      }
      // Entries are paired by position, and surplus ones cost only the 2 points above. Three
      // entries against four, the first three equal, give 22 of 24. An extra entry at the front
      // shifts every later pair.
      const size_t n = std::min(na, nb);
      for (size_t i = 0; i < n; ++i) {
        const PartitionEntry& ea = ta.entries[i];
        const PartitionEntry& eb = tb.entries[i];
        m += 8;
        if (ea.start == eb.start) {
          p += 4;
        } else {
          p -= 4;
          ++d;
          note("Partition %d start: %lld vs %lld.", static_cast<int>(i),
               static_cast<long long>(ea.start), static_cast<long long>(eb.start));
        }
        if (ea.size == eb.size) {
          p += 4;
        } else {
          p -= 4;
          ++d;
          note("Partition %d size: %lld vs %lld.", static_cast<int>(i),
               static_cast<long long>(ea.size), static_cast<long long>(eb.size));
        }
      }
    }
  }

  // Only the places both records sampled are compared.
  const int32_t compared = std::min(validCount(a->checksum), validCount(b->checksum));
  int32_t c = 0;
  for (int32_t i = 0; i < compared; ++i) {
    const uint32_t va = a->checksum.csum[i];
    const uint32_t vb = b->checksum.csum[i];
    // Equal non-zero values weigh 4 and equal zeros just 1, so zeros prove little. A mismatch
    // costs 1. Ten equal, two zero and four different values give 40 + 2 - 4 = 38 of 46.
    if (va == vb && va != 0) {
      m += 4;
      p += 4;
    } else if (va == vb) {
      m += 1;
      p += 1;
    } else {
      m += 1;
      p -= 1;
      ++c;
    }
  }

  if (c > 0) note("%d of %d checksums mismatched.", c, compared);
  if (namesDiffer) note("The names don't match (%s versus %s).", a->name.c_str(), b->name.c_str());
  if (d > 0) note("The configurations differ in %d details.", d);
  if (c > 0) note("The contents differ in %d of %d places sampled.", c, compared);
  return packScore(p, m);
}

// Returns an array of MediaMatch that the caller frees, best ratio first, empty when nothing
// reaches the level; null means the array could not be allocated.
DynArray* media_find_matching(Media* archived, double level, int explain) {
  DynArray* result = dynarray_alloc();
  if (!result) return nullptr;
  result->elem_size = static_cast<int32_t>(sizeof(MediaMatch));
  DynArray* explanation = explain ? dynarray_alloc() : nullptr;
  // Compared after the list is let go, as every walk that does more than read a field.
  for (Media* media : media_listed()) {
    if (!media_is_attached(media) || media == archived) continue;
    // The attached media goes first, so one larger than the archived media loses little and a
    // smaller one much more.
    const int32_t score = media_match(media, archived, explanation);
    const double ratio = media_score_ratio(score);
    // Level 0 accepts every attached media, even one with a negative ratio.
    if (level == 0 || level <= ratio) {
      MediaMatch match;
      match.media = media;
      match.score = score;
      dynarray_push(result, &match);
    }
  }
  auto* matches = static_cast<MediaMatch*>(result->data);
  if (matches && result->count > 1) {
    // Sorted by ratio, because the packed value would rank by maximum first: 40 of 92 would come
    // before 28 of 28. Equal ratios keep the order of the media list.
    std::stable_sort(matches, matches + result->count, [](const MediaMatch& x, const MediaMatch& y) {
      return media_score_ratio(x.score) > media_score_ratio(y.score);
    });
  }
  if (explanation) {
    if (explanation->count > 0 && explanation->data) {
      const char* text = static_cast<const char*>(explanation->data);
      // The explanation is a diagnostic for the log; the terminal stays quiet.
      log_info("Media matching info: %s", text);
    }
    dynarray_free(explanation);
  }
  return result;
}
