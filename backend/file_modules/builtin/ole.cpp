// The OLE compound document module: Word, Excel, PowerPoint, Visio, Publisher, Project,
// Flash sources, Visual Studio option and macro files, Crystal Reports and Windows Installer
// packages. The header, the allocation table and the directory give the largest sector the
// file uses, which is its end; the root's class identifier or the stream names give the kind.
//
// The file's reads are bounded: every sector read lies between the start and the size limit,
// the allocation table may hold no more sectors than a file of that limit needs, and the
// directory chain is cut after 1,001 sectors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kOleId = fm_code("ole ");
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// With 512-byte sectors one table sector maps 128 sectors, so this cap stands for 131072 * 128 *
// 512 bytes, or 8 GiB. It is tested before the tighter limit worked out from the read bounds.
constexpr uint32_t kMaxFatSectors = 131072;
constexpr uint32_t kSpecial = 0xFFFFFFFC;  // this and above name no sector
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
// Also ends the walk over a directory chain that loops back on itself. With 512-byte sectors it
// allows 4,004 entries.
constexpr int kMaxDirectorySectors = 1001;
constexpr int64_t kUnlimited = 107374182400;  // 100 GiB
// Indexed by subtype, so the order must agree with the numbers in kClassIds and name_subtype.
// Entry 0 is the fallback for a file whose kind was not found.
constexpr const char* kExtensions[12] = {"ole", "doc", "xls", "ppt", "fla", "vsd",
                                         "suo", "vsmacros", "rpt", "pub", "mpp", "msi"};

// Pairs the 16 bytes found at offset 80 of a root entry with an index into kExtensions.
struct ClassId {
  uint8_t bytes[16];
  int subtype;
};

// A class identifier in the order the entry stores it (first three groups little-endian).
constexpr ClassId clsid(uint32_t a, uint16_t b, uint16_t c, uint64_t d, int subtype) {
  ClassId id{{}, subtype};
  // Low byte first: 0x00020906 is stored as 06 09 02 00, so parse_property can compare raw bytes
  // with memcmp.
  id.bytes[0] = uint8_t(a);
  id.bytes[1] = uint8_t(a >> 8);
  id.bytes[2] = uint8_t(a >> 16);
  id.bytes[3] = uint8_t(a >> 24);
  id.bytes[4] = uint8_t(b);
  id.bytes[5] = uint8_t(b >> 8);
  id.bytes[6] = uint8_t(c);
  id.bytes[7] = uint8_t(c >> 8);
  // The last eight bytes are not swapped: 0xC000000000000046 is stored as C0, six zero bytes, then
  // 46.
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = uint8_t(d >> (56 - 8 * i));
  return id;
}

constexpr ClassId kClassIds[] = {
    clsid(0x00020906, 0x0000, 0x0000, 0xC000000000000046, 1),
    clsid(0x00020900, 0x0000, 0x0000, 0xC000000000000046, 1),
    clsid(0x00020820, 0x0000, 0x0000, 0xC000000000000046, 2),
    clsid(0x00020810, 0x0000, 0x0000, 0xC000000000000046, 2),
    clsid(0x64818D10, 0x4F9B, 0x11CF, 0x86EA00AA00B929E8, 3),
    clsid(0xEA7BAE70, 0xFB3B, 0x11CD, 0xA90300AA00510EA3, 3),
    clsid(0x00044851, 0x0000, 0x0000, 0xC000000000000046, 3),
    clsid(0x00021A14, 0x0000, 0x0000, 0xC000000000000046, 5),
    clsid(0x00021A13, 0x0000, 0x0000, 0xC000000000000046, 5),
    clsid(0x00021201, 0x0000, 0x0000, 0x00C0000000000046, 9),
    clsid(0x597CAA70, 0x72AA, 0x11CF, 0x831E524153480000, 4),
    clsid(0x74B78F3A, 0xC8C8, 0x11D1, 0xBE1100C04FB6FAF1, 10),
    clsid(0x72FD3320, 0x9A05, 0x11CF, 0x85A400A0C904DE5F, 10),
    clsid(0x000C1084, 0x0000, 0x0000, 0xC000000000000046, 11),
    clsid(0x000C1086, 0x0000, 0x0000, 0xC000000000000046, 11),
    clsid(0x000C1082, 0x0000, 0x0000, 0xC000000000000046, 11),
};

// Holds the state of one parse. ole_parse clears it before and after the work, so nothing found in
// one file reaches the next; the output node and the sector buffer's storage outlive the clearing.
struct Context_ole : FilModule {
  // With lower, the absolute medium offsets that read_at keeps every read between.
  int64_t upper = 0;
  int64_t lower = 0;
  int32_t found_subtype = 0;
  // The highest sector number named so far by the tables, the directory chain or an entry;
  // ole_parse turns it into the file's length.
  uint32_t max_sector = 0;
  uint32_t fat_count = 0;
  uint32_t difat_count = 0;
  uint32_t first_difat = 0;
  uint32_t sector_size = 0;
  uint32_t first_directory = 0;
  int64_t header = 0;
  int64_t last_read = 0;
  // Kept in table order, because next_sector finds the table sector for sector n by position, at n
  // / (sector size / 4).
  std::vector<uint32_t> fat_sectors;
  std::vector<uint8_t> sector;  // one sector's bytes
  fm_out_node* out = nullptr;

  void clear() {
    upper = lower = 0;
    found_subtype = 0;
    max_sector = 0;
    fat_count = difat_count = first_difat = 0;
    sector_size = 0;
    first_directory = 0;
    header = last_read = 0;
    fat_sectors.clear();
  }
  // Markers such as end of chain are skipped, since taking one for a sector number would give a
  // length in the terabytes. The value only grows, so callers may pass raw table entries in any
  // order.
  void raise(uint32_t n) {
    if (n < kSpecial && n > max_sector) max_sector = n;
  }
};

bool ole_signature(const uint8_t* data, int length) {
  return length >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

// Narrows the byte values allowed at one position of a start: position 0 leaves only 0xD0.
// Positions outside the signature leave the caller's table as it was.
void ole_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[kSignature[position]] = 1;
}

int ole_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_ole*>(module);
  fm_node* node = fm_builtin_settings_node("Documents/Office/D.xxx", "Built-in Office module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  // The default is 10 MiB. A value of zero or less makes ole_parse use kUnlimited for its read
  // bounds and skip the cut to the size limit.
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "OLE starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_documents(), "Office");
  return 0;
}

int ole_prepare(FilModule* module) {
  ole_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int ole_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled || !ole_signature(data, length)) return 0;
  // The signature is the same for every kind, so the subtype stays 0 until ole_parse has read the
  // directory.
  module->subtype = 0;
  return fm_builtin_record_start(module, fil_score(64, 64), position);
}

int ole_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  const uint32_t score = data && ole_signature(data, length) ? fil_score(64, 64) : fil_score(0, 64);
  return fm_builtin_identify(module, score, "Documents/Office", results);
}

void ole_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.doc", "*.DOC", "*.ppt", "*.PPT", "*.xls", "*.XLS",
                                      "*.VSD", "*.vsd", "*.FLA", "*.fla", "*.SUO", "*.suo",
                                      "*.VSMACROS", "*.vsmacros", "*.RPT", "*.rpt", "*.PUB",
                                      "*.pub", "*.MPP", "*.mpp", "*.MSI", "*.msi", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Reads n bytes at an absolute medium offset that must lie inside the read bounds.
int read_at(Context_ole* ctx, Media* media, int64_t at, void* buffer, int32_t n) {
  // Tested before the seek, so a wild sector number from a damaged table costs no medium access
  // and gives -1.
  if (at < ctx->lower || at + n > ctx->upper || at + n > media_get_size(media)) return -1;
  int rc = media_seek(media, at);
  if (rc == 0) rc = fm_read(media, buffer, n);
  if (rc == 0) ctx->last_read = at;
  return rc != 0 ? -1 : 0;
}

// The header takes the slot before sector 0, hence the plus one: with 512-byte sectors, sector 0
// starts 512 bytes after the header and sector 3 starts at 2048. The number is widened before the
// addition, so large ones do not wrap.
int64_t sector_at(const Context_ole* ctx, uint32_t n) {
  return ctx->header + (int64_t(n) + 1) * ctx->sector_size;
}

// The number of FAT sector i: from the header's list, or from the DIFAT chain, each DIFAT
// sector holding (sector size / 4 - 1) numbers and the next DIFAT sector last.
int fat_sector_number(Context_ole* ctx, Media* media, const uint8_t* head, uint32_t i, uint32_t* n) {
  // The header's list starts at byte 76, and 109 numbers of four bytes end exactly at byte 512,
  // the size of the caller's buffer.
  if (i < 109) {
    *n = read_le32(head + 76 + 4 * i);
    return 0;
  }
  // With 512-byte sectors per is 127, so i = 236 gives index 1 and slot 0: the first number in the
  // second DIFAT sector.
  const uint32_t per = ctx->sector_size / 4 - 1;
  const uint32_t index = (i - 109) / per;
  if (index >= ctx->difat_count) return -1;
  uint32_t difat = ctx->first_difat;
  // Each call follows the links from the first DIFAT sector. The index has been checked against
  // the header's count, so a looping chain cannot hold it here.
  for (uint32_t k = 0; k < index; ++k) {
    if (difat >= kSpecial) return -1;
    uint8_t next[4];
    if (read_at(ctx, media, sector_at(ctx, difat) + int64_t(per) * 4, next, 4) != 0) return -1;
    difat = read_le32(next);
  }
  if (difat >= kSpecial) return -1;
  // DIFAT sectors are part of the file too. Only the last one reached is counted here; the earlier
  // ones were counted by the calls for lower i, as get_max_ole_block asks in rising order.
  ctx->raise(difat);
  uint8_t entry[4];
  if (read_at(ctx, media, sector_at(ctx, difat) + int64_t((i - 109) % per) * 4, entry, 4) != 0)
    return -1;
  *n = read_le32(entry);
  return 0;
}

// Gives the subtype a stream name stands for, or 0 for a name that tells nothing, which lets the
// next directory entry try.
int name_subtype(const uint8_t* entry, int name_length) {
  char name[33] = {};
  // The length is in bytes, two to a character. The cap of 32 leaves the last of the 33 zeroed
  // bytes as terminator, and keeping just the low byte of each character is enough for the names
  // compared below.
  const int chars = std::min(name_length / 2, 32);
  for (int i = 0; i < chars; ++i) name[i] = char(entry[2 * i]);
  auto equals = [&](const char* t) { return std::strcmp(name, t) == 0; };
  auto starts = [&](const char* t) { return std::strncmp(name, t, std::strlen(t)) == 0; };
  if (equals("WordDocument")) return 1;
  if (equals("Workbook") || equals("Book")) return 2;
  if (equals("PowerPoint Document") || equals("Pictures")) return 3;
  if (starts("Symbol ") || starts("Page ")) return 4;
  if (equals("VisioDocument")) return 5;
  if (equals("VisualStudioModeler") || equals("SolutionConfiguration")) return 6;
  if (std::strncmp(name, "VSM_Project_Data", 5) == 0) return 7;
  if (equals("CrystalReportDesignerStream") || starts("ReportParametersStream ")) return 8;
  if (starts("Quill")) return 9;
  if (starts("Props")) return 10;
  // The name begins with the byte 5; the hex escape ends at M, which is no hex digit.
  if (equals("\x05MsiDigitalSignatureEx")) return 11;
  return 0;
}

// One 128-byte directory entry: false when it fails.
bool parse_property(Context_ole* ctx, const uint8_t* e) {
  const uint16_t name_length = read_le16(e + 64);
  const uint8_t type = e[66];
  const uint8_t colour = e[67];
  // The name field is 64 bytes long, so a larger length would make the terminator test below read
  // outside it.
  if (name_length > 64) return false;
  if (type != 0 && type != 1 && type != 2 && type != 5) return false;
  if (colour > 1) return false;
  // Scores how much the field looks like UTF-16 text in plain letters. "WordDocument" gives 12 -
  // 20 for the even bytes and 32 for the zero odd ones: 24, or 3 after the division. Its
  // terminator adds 1 and, for a stream, the missing child adds 2.
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const uint8_t b = e[i];
    if (i & 1) {
      sum += b == 0 ? 1 : -1;
    } else {
      const bool ok = b == ' ' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      sum += ok ? 1 : -1;
    }
  }
  int score = sum / 8;
  score += name_length >= 2 && e[name_length - 1] == 0 && e[name_length - 2] == 0 ? 1 : -1;
  const uint32_t left = read_le32(e + 68), right = read_le32(e + 72), child = read_le32(e + 76);
  const uint32_t start = read_le32(e + 116), size = read_le32(e + 120);
  // Streams under 4096 bytes live in the mini stream, and their start counts small sectors;
  // raising it would mix two units. The root's start names the mini stream itself, in full
  // sectors, so it counts at any size.
  if (type == 5 || size >= 4096) {
    ctx->raise(start);
    // A sibling is believable when it is absent or a modest entry number; the same test serves the
    // right one.
    score += left == 0xFFFFFFFF || left < 0xFFFF ? 1 : -1;
    score += right == 0xFFFFFFFF || right < 0xFFFF ? 1 : -1;
  }
  // A stream cannot contain other entries, so a child number here weighs double against it.
  if (type == 2) score += child == 0xFFFFFFFF ? 2 : -2;
  if (score <= 0) return false;
  // The first kind found stands; later entries are still checked for form but cannot change it.
  if (ctx->found_subtype != 0) return true;
  if (type == 5) {
    for (const ClassId& id : kClassIds) {
      if (std::memcmp(e + 80, id.bytes, 16) == 0) {
        ctx->found_subtype = id.subtype;
        return true;
      }
    }
  }
  // Reached by a root with an unlisted class identifier as well as by other entries, so the stream
  // names then decide.
  ctx->found_subtype = name_subtype(e, name_length);
  return true;
}

// The successor of sector n in the allocation table.
int next_sector(Context_ole* ctx, Media* media, uint32_t n, uint32_t* next) {
  // With 512-byte sectors per is 128: the successor of sector 300 is in slot 44 of table sector
  // index 2.
  const uint32_t per = ctx->sector_size / 4;
  const uint32_t index = n / per;
  if (index >= ctx->fat_sectors.size()) return -1;
  uint8_t entry[4];
  if (read_at(ctx, media, sector_at(ctx, ctx->fat_sectors[index]) + int64_t(n % per) * 4, entry, 4) != 0)
    return -1;
  *next = read_le32(entry);
  return 0;
}

// Reads the header, then the whole allocation table, then the directory, raising max_sector on the
// way. Returns 0 only when the directory chain reaches its end marker, -1 when the header cannot
// be read and 2 for other failures; what was found until then stays in the context.
int get_max_ole_block(Context_ole* ctx, Media* media, FsContext* cbr) {
  (void)cbr;
  uint8_t head[512];
  if (read_at(ctx, media, ctx->header, head, 512) != 0) return -1;
  if (!ole_signature(head, 8)) return 2;
  const uint16_t shift = read_le16(head + 30);
  const uint16_t mini = read_le16(head + 32);
  // Allows sectors of 512 to 4096 bytes. This must come before sector_size is set, because
  // ole_parse takes a nonzero size as the sign that there is a file to record.
  if (shift < 9 || shift > 12 || mini < 5 || mini > 7) return 2;
  ctx->sector_size = 1u << shift;
  ctx->fat_count = read_le32(head + 44);
  ctx->first_directory = read_le32(head + 48);
  ctx->first_difat = read_le32(head + 68);
  ctx->difat_count = read_le32(head + 72);
  if (ctx->fat_count > kMaxFatSectors) return 2;
  // No more table than a file of the size limit needs: one table sector maps
  // sector size / 4 sectors.
  const int64_t span_sectors = (ctx->upper - ctx->header) / ctx->sector_size;
  // A 10 MiB limit with 512-byte sectors spans 20480 sectors, which need 160 table sectors; the
  // extra one allows for rounding, so 161 pass.
  const int64_t needed = span_sectors / (ctx->sector_size / 4) + 1;
  if (int64_t(ctx->fat_count) > needed) return 2;
  ctx->sector.resize(ctx->sector_size);
  for (uint32_t i = 0; i < ctx->fat_count; ++i) {
    if (progress_cancel_requested()) return 2;
    uint32_t n = 0;
    if (fat_sector_number(ctx, media, head, i, &n) != 0) return 2;
    if (n >= kSpecial) return 2;
    ctx->fat_sectors.push_back(n);
    ctx->raise(n);
    if (read_at(ctx, media, sector_at(ctx, n), ctx->sector.data(), int32_t(ctx->sector_size)) != 0)
      return 2;
    // Each entry names a successor, and a file must reach every sector its chains name.
    for (uint32_t k = 0; k < ctx->sector_size / 4; ++k) ctx->raise(read_le32(ctx->sector.data() + 4 * k));
  }
  // The table must cover the highest sector it names: one 512-byte table sector covers 0 to 127,
  // so a maximum of 128 fails. A table count of zero fails here as well.
  if (uint64_t(ctx->max_sector) >= uint64_t(ctx->fat_sectors.size()) * (ctx->sector_size / 4)) return 2;
  ctx->raise(ctx->first_directory);
  uint32_t current = ctx->first_directory;
  for (int step = 0; step < kMaxDirectorySectors; ++step) {
    if (progress_cancel_requested()) return 2;
    if (current >= kSpecial) return 2;
    uint32_t next = 0;
    // next_sector reads into its own four bytes, so the shared sector buffer stays free for the
    // directory data.
    if (next_sector(ctx, media, current, &next) != 0) return 2;
    const int64_t at = sector_at(ctx, current);
    if (read_at(ctx, media, at, ctx->sector.data(), int32_t(ctx->sector_size)) != 0) return 2;
    ctx->raise(next);
    for (uint32_t off = 0; off + 128 <= ctx->sector_size; off += 128) {
      if (!parse_property(ctx, ctx->sector.data() + off)) return 2;
      // Keeps the furthest end of an accepted entry, which ole_parse passes on as the fence.
      ctx->capture = std::max(ctx->capture, at + off + 128);
    }
    // Only the true end marker is success; other special values are refused at the top of the next
    // round.
    if (next == kEndOfChain) return 0;
    current = next;
  }
  return 2;
}

int ole_parse(FilModule* module) {
  auto* ctx = static_cast<Context_ole*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  const int64_t start = media_get_byte_pos(media);
  ctx->lower = start;
  const int64_t limit = ctx->max_file_size > 0 ? ctx->max_file_size : kUnlimited;
  // The cap keeps start + limit from overflowing, and also leaves room for the additions in
  // read_at.
  ctx->upper = start + std::min(limit, INT64_MAX / 2 - start);
  s->start = start;
  s->end = 0;
  s->fm_id = kOleId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->header = ctx->capture = start;
  int result = get_max_ole_block(ctx, media, cbr);
  // A file whose sector size is known is recorded even when its tables fail, sized by the
  // sectors seen; one without is no file.
  if (ctx->sector_size != 0) {
    const int64_t stop = media_get_size(media);
    // Plus two: one for the header's slot and one because the last sector itself belongs to the
    // file. A max_sector of 127 with 512-byte sectors gives 129 * 512 = 66048 bytes.
    const int64_t length = (int64_t(ctx->max_sector) + 2) * ctx->sector_size;
    int64_t end = ctx->header + length;
    bool damaged = result != 0;
    if (ctx->max_file_size > 0 && length > ctx->max_file_size) {
      end = start + ctx->max_file_size;
      damaged = true;
    }
    // Never past the medium, whatever the tables claim.
    if (end > stop) {
      end = stop;
      damaged = true;
    }
    if (end > start) {
      s->end = end;
      if (damaged) s->state |= SPAN_STATE_DAMAGED;
      s->subtype = uint16_t(ctx->found_subtype);
      cbr_raise_fence(cbr, ctx->capture);
      cbr_write_span(cbr);
      if (ctx->starts) ++*ctx->starts;
    }
  }
  ctx->clear();
  return result;
}

int ole_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_ole*>(module);
  if (!ctx->out) ole_load_settings(module);
  // The range check keeps an unexpected subtype in the span from indexing past the table.
  const char* ext = s->subtype < 12 ? kExtensions[s->subtype] : "ole";
  char name[64];
  std::snprintf(name, sizeof name, "D%s.%s", fm_out_node_seq_text(ctx->out), ext);
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void ole_init() {
  auto* ctx = fil_module_find_or_new<Context_ole>(kOleId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = ole_name_file;
  ctx->match = ole_match;
  ctx->identify = ole_identify;
  ctx->reload_settings = ole_load_settings;
  ctx->parse = ole_parse;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = ole_prepare;
  ctx->start_filter = ole_start_filter;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = ole_list_extensions;
  // These are the twelve indexes of kExtensions, all registered under the same path.
  for (int subtype : {1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 0})
    fm_path_register_subtype(ctx, localize_path("Documents/Office"), subtype);
  ole_load_settings(ctx);
}
