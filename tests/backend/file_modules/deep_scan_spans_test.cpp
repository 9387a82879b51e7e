// Matching and the parse phase with modules of the test's own: the first-bytes table, the
// order of starts, the ring of spans read ahead, the fence and the gaps.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/dynarray.h"
#include "common/log_file.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using deep_scan_test::DeepScanTest;

struct Recorder : FilModule {
  std::vector<int64_t> parsed;
  int calls = 0;
  int max_ring = 0;
  int64_t last_start = 0;  // the last span's start: every start before it has a next one
  int64_t fence_at = -1, fence_to = 0;  // raise the fence at this start
  bool next_ok = true;
};

int recordParse(FilModule* module) {
  auto* r = static_cast<Recorder*>(module);
  FsContext* cbr = module->scan->cbr_fs;
  CbrFsContext* ctx = cbr_context(cbr);
  span* s = cbr_current_span(cbr);
  r->parsed.push_back(s->start);
  const int held = (ctx->sc_w - ctx->sc_r + ctx->span_cache_size) % ctx->span_cache_size;
  if (held > r->max_ring) r->max_ring = held;
  // The next start comes from the ring or, near the end of it, from the file beyond it.
  const span* next = cbr_next_start(cbr, nullptr, s->start, 0, 0, nullptr);
  if (s->start < r->last_start && (!next || next->start != s->start + 512)) r->next_ok = false;
  if (s->start == r->fence_at) cbr_raise_fence(cbr, r->fence_to);
  s->end = s->start + 512;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  cbr_write_span(cbr);
  return 0;
}

uint32_t acceptTestBlock(FilModule*, const uint8_t* data, int length) {
  return length >= 8 && std::memcmp(data, "TESTBLK!", 8) == 0 ? fil_score(64, 64)
                                                               : fil_score(0, 64);
}

void onlyT(int position, uint8_t allowed[256]) {
  if (position != 0) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t{'T'}] = 1;
}

int countCall(FilModule* module, const uint8_t*, int, int64_t) {
  ++static_cast<Recorder*>(module)->calls;
  return 0;
}

class SpansTest : public DeepScanTest {
 protected:
  void SetUp() override {
    DeepScanTest::SetUp();
    const std::filesystem::path image = dir / "blank.img";
    testing_support::writeFile(image, std::string(8192, '\0'));
    Media* m = media_new_with_path(image.c_str());
    ASSERT_NE(m, nullptr);
    media.push_back(m);
    scan = scx_new(SCAN_TYPE_DEEP, m, workspace);
    ASSERT_NE(scan, nullptr);
    cbr = scan->cbr_fs;
  }
  template <class T = Recorder>
  T* addModule(const char (&code)[5]) {
    T* module = fil_module_find_or_new<T>(fm_code(code));
    module->enabled = 1;
    return module;
  }
  std::vector<span> spansFile() {
    std::vector<span> out;
    const std::string bytes = readStorage("spans");
    for (size_t at = 0; at + kSpanRecordSize <= bytes.size(); at += kSpanRecordSize) {
      span s;
      span_unpack(reinterpret_cast<const uint8_t*>(bytes.data() + at), &s);
      out.push_back(s);
    }
    return out;
  }
  std::string readStorage(const char* name) {
    char path[4096];
    get_file_path(cbr->storage, name, path, sizeof path);
    return testing_support::readFile(path);
  }
  ScanContext* scan = nullptr;
  FsContext* cbr = nullptr;
};

TEST_F(SpansTest, ManySpansAreEachParsedOnceInOrderAndTheFenceDropsStartsInsideAFile) {
  Recorder* r = addModule("tst ");
  r->parse = recordParse;
  r->fence_at = 10 * 512;
  r->fence_to = 13 * 512;  // the file at sector 10 claims sectors 11 and 12
  cbr_attach_scan(scan);
  // The ring is sized to the spans up to its whole size: many more spans than it holds, one
  // and two more than a smaller ring would, and a few; one context parses each in turn, so
  // each parse also finds the last one's ring.
  for (const int count : {5000, kSpanCacheSize, kSpanCacheSize - 1, 16}) {
    SCOPED_TRACE(count);
    r->parsed.clear();
    r->max_ring = 0;
    r->last_start = int64_t(count - 1) * 512;
    std::string records;
    for (int i = 0; i < count; ++i) {
      span s;
      s.start = s.end = int64_t(i) * 512;
      s.fm_id = fm_code("tst ");
      s.state = SPAN_STATE_STARTED;
      s.score = fil_score(64, 64);
      uint8_t bytes[kSpanRecordSize];
      span_pack(s, bytes);
      records.append(reinterpret_cast<const char*>(bytes), kSpanRecordSize);
    }
    char path[4096];
    get_file_path(cbr->storage, "spans", path, sizeof path);
    testing_support::writeFile(path, records);
    cbr_context(cbr)->n_spans = count;

    ASSERT_EQ(cbr_parse_spans(cbr), 0);
    std::vector<int64_t> expected;
    for (int i = 0; i < count; ++i)
      if (i != 11 && i != 12) expected.push_back(int64_t(i) * 512);
    EXPECT_EQ(r->parsed, expected);
    // The ring is refilled after each record it hands out, so a parse sees one fewer.
    EXPECT_EQ(r->max_ring, std::min(count, kSpanCacheSize - 1) - 1);
    EXPECT_TRUE(r->next_ok);
    EXPECT_EQ(cbr_context(cbr)->n_spans, count - 2);
    EXPECT_EQ(spansFile().size(), size_t(count - 2));
    // One gap per parsed file after the first: 1 sector, except 3 across the claimed ones.
    const std::string gaps = readStorage("gaps");
    ASSERT_EQ(gaps.size(), size_t(count - 3) * 8);
    EXPECT_EQ(uint8_t(gaps[10 * 8]), 3);
    EXPECT_EQ(uint8_t(gaps[9 * 8]), 1);
  }
}

TEST_F(SpansTest, EmptySpansEndParsingAndLeaveAnEmptyFile) {
  struct Ender : Recorder {
    int ended = -1;
  };
  Ender* e = addModule<Ender>("end ");
  e->end_parsing = [](FilModule* m, int aborted) {
    static_cast<Ender*>(m)->ended = aborted;
    return 0;
  };
  cbr_attach_scan(scan);
  char path[4096];
  get_file_path(cbr->storage, "spans", path, sizeof path);
  testing_support::writeFile(path, "");
  const std::string log = testing_support::logOf([&] { EXPECT_EQ(cbr_parse_spans(cbr), 0); });
  EXPECT_NE(log.find("No CBR spans to process"), std::string::npos);
  EXPECT_EQ(e->ended, 0);
  EXPECT_TRUE(readStorage("spans").empty());
}

TEST_F(SpansTest, BlocksReachOnlyTheModulesTheirFirstBytesAllow) {
  // Two modules accept the same block: two spans of the same start, list order.
  Recorder* a = addModule("tsa ");
  a->match_start = acceptTestBlock;
  Recorder* b = addModule("tsb ");
  b->match_start = acceptTestBlock;
  // A file-system module before a third module: skipped in a deleted-files scan, while the
  // module after it is still tested against its own bit.
  Recorder* fs = addModule("tfs ");
  fs->is_fs = 1;
  fs->match = countCall;
  fs->start_filter = onlyT;
  Recorder* c = addModule("tsc ");
  c->match = countCall;
  c->start_filter = onlyT;
  cbr_attach_scan(scan);
  ASSERT_EQ(cbr_begin_matching(cbr), 0);
  uint8_t block[512] = {};
  cbr_match(cbr, block, 512, 0);  // no first byte 'T': neither counter moves
  std::memcpy(block, "TESTBLK!", 8);
  cbr_match(cbr, block, 512, 1536);
  scan->scan_type = SCAN_TYPE_DELETED;
  ASSERT_EQ(cbr_begin_matching(cbr), 0);
  cbr_match(cbr, block, 512, 2048);
  scan->scan_type = SCAN_TYPE_DEEP;
  cbr_end_matching(cbr);

  EXPECT_EQ(fs->calls, 1);
  EXPECT_EQ(c->calls, 2);
  const std::vector<span> spans = spansFile();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].fm_id, fm_code("tsa "));
  EXPECT_EQ(spans[1].fm_id, fm_code("tsb "));
  // The second matching wrote the spans file afresh: both spans start where its block was
  // offered.
  EXPECT_EQ(spans[0].start, 2048);
  EXPECT_EQ(spans[1].start, 2048);
  EXPECT_EQ(spans[0].state, SPAN_STATE_STARTED);
}

// The first-bytes table is kept between scans; a module whose filter changed, or a module
// added or taken away, is offered the blocks the filters of the moment allow.
TEST_F(SpansTest, EachScanOffersBlocksByTheFiltersOfTheMoment) {
  Recorder* c = addModule("tsc ");
  c->match = countCall;
  c->start_filter = onlyT;
  uint8_t tBlock[512] = {'T'};
  uint8_t zBlock[512] = {'Z'};
  const auto scanBoth = [&] {
    c->calls = 0;
    cbr_attach_scan(scan);
    EXPECT_EQ(cbr_begin_matching(cbr), 0);
    cbr_match(cbr, tBlock, 512, 0);
    cbr_match(cbr, zBlock, 512, 512);
    cbr_end_matching(cbr);
    return c->calls;
  };
  EXPECT_EQ(scanBoth(), 1);
  c->start_filter = [](int position, uint8_t allowed[256]) {
    if (position != 0) return;
    std::memset(allowed, 0, 256);
    allowed[uint8_t{'Z'}] = 1;
  };
  EXPECT_EQ(scanBoth(), 1);
  c->start_filter = nullptr;
  EXPECT_EQ(scanBoth(), 2);
  // A module added after it takes a bit of its own.
  c->start_filter = onlyT;
  Recorder* d = addModule("tsd ");
  d->match = countCall;
  d->start_filter = [](int position, uint8_t allowed[256]) {
    if (position == 1) allowed[0] = 0;
  };
  EXPECT_EQ(scanBoth(), 1);
  EXPECT_EQ(d->calls, 0);
  tBlock[1] = zBlock[1] = 1;
  EXPECT_EQ(scanBoth(), 1);
  EXPECT_EQ(d->calls, 2);
}

// Sectors of zeros, half of a typical medium, have their gates' answers from the start of
// the matching: a gate that turns zeros away keeps its module from every such sector, one
// that lets them through still has its module offered each. The modules offered a sector of
// zeros by cbr_match_sectors are told so, for that block alone; a block offered alone
// (cbr_match) is never said to be zeros.
TEST_F(SpansTest, SectorsOfZerosKeepTheirGatesAnswers) {
  struct Seer : Recorder {
    std::vector<std::pair<int64_t, bool>> seen;  // position, told it is zeros
  };
  const auto see = [](FilModule* module, const uint8_t* block, int, int64_t position) {
    static_cast<Seer*>(module)->seen.emplace_back(
        position, cbr_offered_zeros(module->scan->cbr_fs, block));
    // Any other pointer is not the sector offered.
    EXPECT_FALSE(cbr_offered_zeros(module->scan->cbr_fs, block + 1));
    return 0;
  };
  Seer* refusing = addModule<Seer>("tgr ");
  refusing->match = see;
  refusing->block_gate = [](const uint8_t* block, int length) {
    return length >= 512 && block[511] != 0;
  };
  Seer* passing = addModule<Seer>("tgp ");
  passing->match = see;
  passing->block_gate = [](const uint8_t* block, int length) {
    return length >= 512 && block[511] == 0;
  };
  Seer* open = addModule<Seer>("tgo ");
  open->match = see;
  cbr_attach_scan(scan);
  ASSERT_EQ(cbr_begin_matching(cbr), 0);
  // Zeros, a sector with only its last byte set, zeros, then a sector of zeros but its first.
  std::vector<uint8_t> sectors(4 * 512, 0);
  sectors[2 * 512 - 1] = 1;
  sectors[3 * 512] = 1;
  cbr_match_sectors(cbr, sectors.data(), int32_t(sectors.size()), 4096);
  const uint8_t zeros[512] = {};
  cbr_match(cbr, zeros, 512, 8192);
  cbr_end_matching(cbr);

  using Seen = std::vector<std::pair<int64_t, bool>>;
  EXPECT_EQ(refusing->seen, (Seen{{4608, false}}));
  EXPECT_EQ(passing->seen, (Seen{{4096, true}, {5120, true}, {5632, false}, {8192, false}}));
  EXPECT_EQ(open->seen,
            (Seen{{4096, true}, {4608, false}, {5120, true}, {5632, false}, {8192, false}}));
}

// A module that a sector of zeros leaves as it was is offered none by cbr_match_sectors, and
// learns at its next call how many came between from the count; other modules see each.
TEST_F(SpansTest, ZeroInertModulesAreNotOfferedSectorsOfZeros) {
  struct Counter : Recorder {
    std::vector<std::pair<int64_t, uint64_t>> seen;  // position, sectors of zeros met so far
  };
  const auto see = [](FilModule* module, const uint8_t*, int, int64_t position) {
    static_cast<Counter*>(module)->seen.emplace_back(position,
                                                     cbr_zero_sectors(module->scan->cbr_fs));
    return 0;
  };
  Counter* inert = addModule<Counter>("tzi ");
  inert->match = see;
  inert->zero_inert = 1;
  Counter* open = addModule<Counter>("tzo ");
  open->match = see;
  cbr_attach_scan(scan);
  ASSERT_EQ(cbr_begin_matching(cbr), 0);
  // Zeros, data, zeros, zeros, data: one read, then one more sector of zeros on its own read.
  std::vector<uint8_t> sectors(5 * 512, 0);
  sectors[512 + 7] = 1;
  sectors[4 * 512 + 511] = 1;
  const std::vector<uint8_t> before = sectors;
  cbr_match_sectors(cbr, sectors.data(), int32_t(sectors.size()), 0);
  cbr_match_sectors(cbr, sectors.data(), 512, 5 * 512);
  cbr_end_matching(cbr);
  EXPECT_EQ(sectors, before);

  using Seen = std::vector<std::pair<int64_t, uint64_t>>;
  EXPECT_EQ(inert->seen, (Seen{{512, 1}, {2048, 3}}));
  EXPECT_EQ(open->seen, (Seen{{0, 1}, {512, 1}, {1024, 2}, {1536, 3}, {2048, 3}, {2560, 4}}));
  // A new matching counts from zero again.
  ASSERT_EQ(cbr_begin_matching(cbr), 0);
  EXPECT_EQ(cbr_zero_sectors(cbr), 0u);
  cbr_end_matching(cbr);
}

TEST_F(SpansTest, ModulesBeyondSixtyFourAreNeverOffered) {
  cbr_attach_scan(scan);
  std::vector<Recorder*> extra;
  while (fil_module_list().size() < 66) {
    char code[5];
    std::snprintf(code, sizeof code, "x%03zu", fil_module_list().size());
    auto* m = new Recorder;
    m->enabled = 1;
    m->match = countCall;
    fil_module_register(m, fm_code(reinterpret_cast<const char(&)[5]>(code)));
    extra.push_back(m);
  }
  const std::string log = testing_support::logOf([&] { ASSERT_EQ(cbr_begin_matching(cbr), 0); });
  size_t count = 0;
  for (size_t at = log.find("Too many FMs"); at != std::string::npos;
       at = log.find("Too many FMs", at + 1))
    ++count;
  EXPECT_EQ(count, 8u);
  uint8_t block[512] = {'Z'};
  cbr_match(cbr, block, 512, 0);
  cbr_end_matching(cbr);
  EXPECT_EQ(extra.front()->calls, 1);
  EXPECT_EQ(extra.back()->calls, 0);
}

TEST_F(SpansTest, GapsGiveBlockSizeEstimates) {
  std::string gaps;
  auto add = [&](uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
      for (int b = 0; b < 8; ++b) gaps += char(value >> (8 * b));
  };
  add(8, 10);
  add(12, 5);
  char path[4096];
  get_file_path(cbr->storage, "gaps", path, sizeof path);
  testing_support::writeFile(path, gaps);
  ASSERT_EQ(cbr_estimate_block_sizes(cbr), 0);
  DynArray* estimates = cbr_bs_estimates(cbr);
  ASSERT_NE(estimates, nullptr);
  ASSERT_EQ(estimates->count, 1);
  const auto* e = static_cast<const cbr_bs_estimate*>(estimates->data);
  EXPECT_EQ(e[0].value, 4);
  EXPECT_EQ(e[0].score, 1000);

  testing_support::writeFile(path, "");
  EXPECT_EQ(cbr_estimate_block_sizes(cbr), -1);
}

TEST_F(SpansTest, PseudoKeysAreRefusedWithoutTouchingTheCatalog) {
  NodeInfo info;
  EXPECT_EQ(cbr->ops.node_info(cbr, kKeyScan, int32_t(kKeyrefPseudoByte), &info, FS_INFO_FULL), -15);
  EXPECT_EQ(cbr->ops.node_info(cbr, kKeyFsRoot, int32_t(kKeyrefPseudoByte), &info, FS_INFO_FULL), -15);
}

}  // namespace
