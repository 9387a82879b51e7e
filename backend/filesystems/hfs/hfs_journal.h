#pragma once
// The HFS+ journal: a circular buffer of recent metadata writes. Catalog records of files
// deleted since often survive in it, so the scanner copies the journal into the scan folder
// ("j0") and scans the copy for catalog folder and file records, which become catalog items
// flagged kKeyJournal.
//
// Journal header (little-endian, as an Intel Mac writes it; the other byte order is
// refused): 0 magic "xLNJ" (0x4A4E4C78), 4 endian marker 0x12345678, 8 int64 start (the
// oldest transaction, from the journal's start), 16 int64 end (where the next transaction
// goes), 24 int64 size (of the whole journal), 32 uint32 block-list header size, 36
// checksum, 40 uint32 header size h (a power of two, at least 512). The buffer is
// [h, size): offsets past its end wrap round to h.
//
// A transaction is a block list header (block-list-header-size bytes: 0 uint16 max blocks,
// 2 uint16 block count n counting the reserved entry 0, 4 uint32 bytes used by the
// transaction including the header, 8 checksum, 12 flags, then 16-byte entries {int64
// block number on the volume, uint32 size, uint32 next}) followed by the data of entries 1
// to n - 1 back to back.
//
// Everything read from a journal is hostile: every length and offset is checked against the
// header, the buffer and the medium before it is used; a transaction chain that does not
// arrive at the end within one lap of the buffer is refused (that is how a cycle shows);
// walks poll the cancel request.
#include <cstdint>
#include <vector>

struct HfsFsContext;
struct Media;

constexpr uint32_t kHfsJournalMagic = 0x4A4E4C78;
constexpr uint32_t kHfsJournalEndian = 0x12345678;
constexpr int kHfsJournalHeaderBytes = 44;
// Folder and file records of the catalog, and the longest catalog key (length word
// included: 2 + 6 + 255 * 2).
constexpr int kHfspFolderRecordSize = 88;
constexpr int kHfspFileRecordSize = 248;
constexpr int kHfspCatKeyMax = 516;

struct HfsJournalHeader {
  uint32_t magic = 0;
  uint32_t endian = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t size = 0;
  uint32_t blhdr_size = 0;
  uint32_t checksum = 0;
  uint32_t jhdr_size = 0;
};

// One entry of a journal walk: where a catalog record's key lies in the walked range and,
// for a file record, its id.
struct HfsJournalPosition {
  uint32_t offset = 0;
  uint32_t file_id = 0;
};

// A stretch of the journal buffer copied, by offset from the journal's start.
struct HfsJournalPiece {
  int64_t offset = 0;
  int64_t length = 0;
};

// One block a transaction carries: its number on the volume, its size, and where its data
// lies, as an offset from the journal's start.
struct HfsJournalBlock {
  int64_t block = 0;
  uint32_t size = 0;
  int64_t offset = 0;
};

struct HfsJournalTransaction {
  int64_t offset = 0;      // of its block list header, from the journal's start
  uint32_t bytes_used = 0;
  uint32_t flags = 0;
  std::vector<HfsJournalBlock> blocks;
};

// The 44 header bytes: 0 when magic, endian marker and header size hold, else -1.
int hfs_journal_parse_header(const uint8_t* bytes, HfsJournalHeader* out);
// The pieces hfs_copy_journal copies after the header for a journal of that header whose
// copy may hold at most maxSize bytes: the kept bytes are the last min(size - h, maxSize -
// h) bytes of the buffer read circularly from the start, ending just before it. Empty when
// the header's geometry does not allow a copy.
std::vector<HfsJournalPiece> hfs_journal_copy_plan(const HfsJournalHeader& header, int64_t maxSize);

// Validates the journal whose header lies at position of the context's medium and copies
// it (header, then the kept buffer) to the named work file of the scan folder: 0, or -1.
int hfs_copy_journal(HfsFsContext* ctx, int64_t position, const char* name);
// Walks the named copy for catalog records and writes them (flag kKeyJournal): 0, or -1
// when it could not be opened, held no record or a record could not be read; -5 when
// cancelled.
int hfs_parse_journal_file(HfsFsContext* ctx, const char* name);
// hfs_copy_journal, then on success hfs_parse_journal_file.
int copy_and_parse_journal(HfsFsContext* ctx, int64_t position, const char* name);

// What the deep scan learns of a carved HFS+ journal span.
struct HfsCarvedJournal {
  int64_t span_end = 0;          // the journal's end: its start plus its size
  int64_t capture = 0;           // how far the scan may skip: past the journal's records, or
                                 // to a B-tree header node right after it
  bool header_node_after = false;
  bool good = false;             // records were found in it
};

// The deep scan's parse step for a span of the context's medium that starts like an HFS+
// journal header: 0 with out filled (a good journal is copied and parsed as "j0" unless
// the journal items are taken already); 2 when the span is no journal (a size below 4096 or
// one that runs within 512 bytes of the medium's end); -1 without an HFS context; or the
// media status of a failed read.
int hfsp_parse_carved_journal(HfsFsContext* ctx, int64_t spanStart, HfsCarvedJournal* out);

// Walks the medium from its current position up to limit in steps of 2 bytes for catalog
// records. With walk set the catalog writers store nothing meanwhile (options bit 0x10);
// without it a max_journal_size of 0 gives -1. end receives the position after the last
// record found (the start when none); list (optional) receives one entry per record.
// 0, or -5 when cancelled.
int hfs_walk_journal(HfsFsContext* ctx, Media* media, int64_t limit, int64_t* end, int walk,
                     std::vector<HfsJournalPosition>* list);
// The packed score (hfs_headers.h) of a catalog key at key, of which avail bytes can be
// read: 0 when it is no folder or file key or its record does not fit; otherwise type (1
// folder, 2 file) and data (the record after the key) are set.
int32_t hfs_journal_record_points(const uint8_t* key, int64_t avail, int* type, const uint8_t** data);

// Lists the transactions of the journal whose header lies at position of the medium, from
// start to end, with their blocks: 0; -1 when the header or a transaction is damaged (a
// length or count out of bounds, a chain that misses the end); -5 when cancelled.
int hfs_journal_transactions(Media* media, int64_t position, std::vector<HfsJournalTransaction>* out);
