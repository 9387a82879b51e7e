#include "backend/file_modules/file_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/notifications.h"
#include "tests/backend/file_modules/file_modules_test_support.h"

using file_modules_test::FakeFramework;
using file_modules_test::ModulesTest;

namespace {

class Modules : public ModulesTest {
protected:
  void SetUp() override {
    ModulesTest::SetUp();
    framework.install();
    fm_builtin_source_open();
    scan = ScanContext{};
  }
  void TearDown() override {
    if (media) {
      media_release(media);
      media_free(&media);
    }
    ModulesTest::TearDown();
  }

  // A scan over a 64 KiB file whose bytes are their offsets' low bytes.
  void attachMedia() {
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i);
    testing_support::writeFile(dir / "media.bin", bytes);
    media = media_new_with_path((dir / "media.bin").c_str());
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media_retain(media), 0);
    scan.media = media;
    scan.cbr_fs = reinterpret_cast<FsContext*>(&scan);  // only its identity matters here
  }

  template <class T = FilModule>
  T* registered(const char (&code)[5]) {
    T* module = new T();
    fil_module_register(module, fm_code(code));
    module->scan = &scan;
    return module;
  }

  FakeFramework framework;
  ScanContext scan{};
  Media* media = nullptr;
};

// ---- Codes and registry ----

TEST(FourCharacterCodes, FirstCharacterIsTheMostSignificantByte) {
  struct Case {
    const char* text;
    uint32_t code;
  };
  const Case cases[] = {
      {"jpeg", 0x6A706567}, {"gfm ", 0x67666D20}, {"xar!", 0x78617221},
      {"OggS", 0x4F676753}, {"au  ", 0x61752020},
  };
  for (const Case& c : cases) {
    char text[5];
    std::memcpy(text, c.text, 5);
    EXPECT_EQ(fm_code(text), c.code) << c.text;
    char back[5];
    fm_id_text(c.code, back);
    EXPECT_STREQ(back, c.text);
  }
  static_assert(fm_code("cbr ") == 0x63627220);
}

TEST(PackedScores, LowHalfIsSignedPoints) {
  struct Case {
    uint32_t score;
    bool match;
  };
  const Case cases[] = {
      {0x400000, false}, {0x400040, true}, {0x408000, false}, {0x40FFFF, false},
      {0x400001, true},  {0x7FFF, true},   {0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fil_score_matches(c.score), c.match) << std::hex << c.score;
  EXPECT_EQ(fil_score(48, 48), 0x300030u);
  EXPECT_EQ(fil_score_maximum(0x400010), 64);
}

TEST_F(Modules, RegistryKeepsRegistrationOrder) {
  const char* codes[] = {"cbr ", "apfs", "jpeg", "OggS", "jpeg"};
  std::vector<FilModule*> made;
  for (const char* code : codes) {
    char text[5];
    std::memcpy(text, code, 5);
    made.push_back(registered(text));
  }
  ASSERT_EQ(fil_module_list().size(), 5u);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(fil_module_list()[i], made[i]);
  EXPECT_EQ(fil_module_find(fm_code("jpeg")), made[2]) << "the first in list order";
  EXPECT_EQ(fil_module_find(fm_code("OggS")), made[3]);
  EXPECT_EQ(fil_module_find(fm_code("oggs")), nullptr) << "codes are case-sensitive";
  EXPECT_EQ(made[3]->fm_id, 0x4F676753u);
}

struct FirstStyle : FilModule {
  int own_state = 0;
};

TEST_F(Modules, FirstStyleInitReusesItsRegisteredRecord) {
  FirstStyle* first = fil_module_find_or_new<FirstStyle>(fm_code("gif "));
  ASSERT_NE(first, nullptr);
  first->own_state = 5;
  EXPECT_EQ(fil_module_find_or_new<FirstStyle>(fm_code("gif ")), first);
  EXPECT_EQ(fil_module_list().size(), 1u);
  registered("ico ");
  EXPECT_EQ(fil_module_find_or_new<FirstStyle>(fm_code("ico ")), nullptr) << "not a FirstStyle";
}

// ---- Initialisation ----

// One init per row: registers a first-style module of the row's code, or a second-style
// one that fails on a taken code.
template <const char (&code)[5]>
void register_row() {
  fil_module_register(new FilModule(), fm_code(code));
}
constexpr char kCbr[5] = "cbr ", kApfs[5] = "apfs", kExft[5] = "exft", kAcad[5] = "acad",
               kAiff[5] = "AIFF", kArri[5] = "arri", kPlst[5] = "plst", kZip[5] = "zip ",
               kGfm[5] = "gfm ";
int g_after_failure_runs = 0;
void second_style_acad() { fil_module_new<FilModule>(fm_code("acad")); }
void aiff_without_tree() {
  FilModule* module = fil_module_new<FilModule>(fm_code("AIFF"));
  fil_module_add_subtype_or_throw(module, 0, "Audio/AIFF/A.aiff", 0, "aiff");
}
void counts_runs() { ++g_after_failure_runs; }
void throws_other() { throw std::logic_error("broken table"); }

TEST_F(Modules, InitRunsTheTablesInOrderAndSkipsEmptyRows) {
  const fil_module_init_row rows[] = {
      {"apfs", register_row<kApfs>}, {"exfat", register_row<kExft>},
      {"acad", register_row<kAcad>}, {"aiff", register_row<kAiff>},
      {"arri", register_row<kArri>}, {"pdf", nullptr},
      {"xml", register_row<kPlst>},  {"zip", register_row<kZip>},
      {"gfm", register_row<kGfm>},
  };
  const fil_module_init_steps steps{nullptr, register_row<kCbr>, rows, std::size(rows)};
  EXPECT_TRUE(fil_modules_init(&steps));
  const char* expected[] = {"cbr ", "apfs", "exft", "acad", "AIFF", "arri", "plst", "zip ", "gfm "};
  ASSERT_EQ(fil_module_list().size(), std::size(expected));
  for (size_t bit = 0; bit < std::size(expected); ++bit) {
    char text[5];
    fm_id_text(fil_module_list()[bit]->fm_id, text);
    EXPECT_STREQ(text, expected[bit]) << "bit " << bit;
  }
  // The scanning settings were made, and the batch saved them.
  EXPECT_NE(fm_node_find("Scanning/Reconstructed Files"), nullptr);
  EXPECT_NE(testing_support::readFile(dir / "settings.ini").find("[Scanning/Reconstructed Files]"),
            std::string::npos);
}

TEST_F(Modules, InitStopsAtTheFirstFailingRow) {
  struct Case {
    void (*failing)();
    const char* message;
    bool drop_tree;
  };
  const Case cases[] = {
      {second_style_acad, "cbr_init_fms: fil_module_new exception", false},
      {aiff_without_tree, "cbr_init_fms: aiff_init exception", true},
      {throws_other, "cbr_init_fms: broken table exception", false},
  };
  for (const Case& c : cases) {
    reset();
    prefs_set_folder(norvale::u8string(dir.str()));
    framework.have_tree = !c.drop_tree;
    framework.install();
    g_after_failure_runs = 0;
    const fil_module_init_row rows[] = {
        {"acad", register_row<kAcad>},
        {"failing", c.failing},
        {"later", counts_runs},
    };
    const fil_module_init_steps steps{nullptr, nullptr, rows, std::size(rows)};
    startLog();
    EXPECT_FALSE(fil_modules_init(&steps));
    const std::string log = logged();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(g_after_failure_runs, 0) << "the remaining inits are skipped";
    EXPECT_EQ(fil_module_find(fm_code("acad")), fil_module_list()[0]) << "earlier ones stay";
    EXPECT_EQ(fm_node_find("Scanning"), nullptr) << "no scanning settings after a failure";
    if (c.failing == second_style_acad) {
      EXPECT_NE(log.find("fil_module_new: Existing module with id \"acad\""), std::string::npos);
      EXPECT_EQ(fil_module_list().size(), 1u);
    }
  }
}

// ---- Subtypes and naming ----

TEST_F(Modules, SubtypeTemplatesSplitIntoFolderBaseAndExtension) {
  FilModule* module = registered("AIFF");
  struct Case {
    int32_t number;
    const char* templ;
    const char* folder;
    const char* base;
    const char* ext;
    const char* first_name;
  };
  const Case cases[] = {
      {0, "Audio/AIFF/A.aiff", "Audio/AIFF", "A", "aiff", "A00001.aiff"},
      {1, "Misc/Blob/B", "Misc/Blob", "B", "", "B00001"},
      {2, "Images/Raw/x.tar.gz", "Images/Raw", "x.tar", "gz", "x.tar00001.gz"},
  };
  for (const Case& c : cases) {
    fil_subtype* subtype = fil_module_add_subtype(module, c.number, c.templ, 1000);
    ASSERT_NE(subtype, nullptr) << c.templ;
    EXPECT_STREQ(subtype->folder, c.folder);
    EXPECT_STREQ(subtype->base, c.base);
    EXPECT_STREQ(subtype->ext, c.ext);
    EXPECT_EQ(subtype->owner, module);
    EXPECT_EQ(fil_module_find_subtype(module, c.number), subtype);
    span s;
    s.subtype = uint16_t(c.number);
    fil_module_name_file(module, &s);
    fil_module_name_file(module, &s);
    const auto& files = framework.folders.at(c.folder)->files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], c.first_name);
    EXPECT_NE(files[1], files[0]) << "the sequence advances";
  }
  // Folders are registered under the module's code and the subtype number.
  ASSERT_EQ(framework.registered.size(), 3u);
  EXPECT_EQ(framework.registered[0].first, "Audio/AIFF");
  EXPECT_EQ(framework.registered[0].second, int64_t(fm_code("AIFF")) << 16);
  EXPECT_EQ(framework.registered[2].second, (int64_t(fm_code("AIFF")) << 16) | 2);

  // Refused: a taken number, no folder part, a number beyond 16 bits, no naming tree.
  EXPECT_EQ(fil_module_add_subtype(module, 1, "Misc/Other/O.o", 0), nullptr);
  EXPECT_EQ(fil_module_add_subtype(module, 3, "O.o", 0), nullptr);
  EXPECT_EQ(fil_module_add_subtype(module, 0x10000, "Misc/Other/O.o", 0), nullptr);
  framework.have_tree = false;
  EXPECT_EQ(fil_module_add_subtype(module, 4, "Misc/Other/O.o", 0), nullptr);
  EXPECT_EQ(module->subtypes.size(), 3u);
  // A span whose subtype the module lacks names nothing.
  span unknown;
  unknown.subtype = 9;
  EXPECT_EQ(fil_module_name_file(module, &unknown), 0);
}

int make_name_result = 0;
bool make_name_empty = false;
int custom_name(FilModule*, fil_subtype*, FsContext*, span*, char* buffer, int size,
                const char* base, const char* sequence, const char* ext) {
  if (make_name_empty) {
    buffer[0] = '\0';
  } else {
    std::snprintf(buffer, size_t(size), "%s-%s-%s", base, sequence, ext ? ext : "(none)");
  }
  return make_name_result;
}

TEST_F(Modules, MakeNameIsUsedOnlyWhenItGivesAName) {
  FilModule* module = registered("riff");
  module->make_name = custom_name;
  ASSERT_NE(fil_module_add_subtype(module, 0, "Audio/WAV/W.wav", 0), nullptr);
  struct Case {
    int result;
    bool empty;
    const char* name;
  };
  const Case cases[] = {
      {0, false, "W-00001-wav"},
      {0, true, "W00002.wav"},
      {1, false, "W00003.wav"},
  };
  span s;
  for (const Case& c : cases) {
    make_name_result = c.result;
    make_name_empty = c.empty;
    fil_module_name_file(module, &s);
    EXPECT_EQ(framework.folders.at("Audio/WAV")->files.back(), c.name);
  }
}

// ---- Matching ----

uint32_t g_score = 0;
int g_match_start_calls = 0;
uint32_t scripted_match_start(FilModule*, const uint8_t*, int) {
  ++g_match_start_calls;
  return g_score;
}
int g_match_calls = 0;
int own_match(FilModule*, const uint8_t*, int, int64_t) {
  ++g_match_calls;
  return 1;
}
int fs_init(FilModule*, FsContext*) { return 0; }

TEST_F(Modules, DefaultMatchRecordsAStartForAPositiveScore) {
  attachMedia();
  FilModule* module = registered("dpx ");
  module->match_start = scripted_match_start;
  fil_subtype* subtype = fil_module_add_subtype(module, 0, "Images/DPX/D.dpx", 0);
  uint32_t starts = 0;
  subtype->starts = &starts;
  module->enabled = 1;
  // The medium's read position lies elsewhere: the span starts where the block was offered.
  ASSERT_EQ(media_seek(media, 4096), 0);
  uint8_t block[512];
  ASSERT_EQ(media_read(media, block, sizeof block), 512);
  ASSERT_EQ(media_seek(media, 0), 0);

  struct Case {
    uint32_t score;
    int result;
  };
  const Case cases[] = {{0x400000, 0}, {0x400040, 1}, {0x408000, 0}, {0x40FFFF, 0}, {0x400001, 1}};
  for (const Case& c : cases) {
    g_score = c.score;
    EXPECT_EQ(fil_module_match(module, block, 512, 4096), c.result) << std::hex << c.score;
  }
  ASSERT_EQ(framework.written.size(), 2u);
  const span& s = framework.written[0];
  EXPECT_EQ(s.state, SPAN_STATE_STARTED);
  EXPECT_EQ(s.start, 4096);
  EXPECT_EQ(s.end, 4096);
  EXPECT_EQ(s.fm_id, fm_code("dpx "));
  EXPECT_EQ(s.subtype, 0);
  EXPECT_EQ(s.score, 0x400040u);
  EXPECT_EQ(starts, 2u);
}

TEST_F(Modules, DefaultMatchDeclines) {
  attachMedia();
  g_score = 0x400040;
  struct Case {
    const char* what;
    void (*prepare)(FilModule*, ScanContext*);
  };
  const Case cases[] = {
      {"disabled", [](FilModule* m, ScanContext*) { m->enabled = 0; }},
      {"file-system module", [](FilModule* m, ScanContext*) { m->fs_context_init = fs_init; }},
      {"no media", [](FilModule*, ScanContext* s) { s->media = nullptr; }},
      {"no scan", [](FilModule* m, ScanContext*) { m->scan = nullptr; }},
      {"no match_start", [](FilModule* m, ScanContext*) { m->match_start = nullptr; }},
  };
  for (const Case& c : cases) {
    FilModule module;
    module.scan = &scan;
    module.enabled = 1;
    module.match_start = scripted_match_start;
    scan.media = media;
    c.prepare(&module, &scan);
    g_match_start_calls = 0;
    EXPECT_EQ(fil_module_match(&module, nullptr, 0, 0), 0) << c.what;
    EXPECT_EQ(g_match_start_calls, 0) << c.what;
  }
  EXPECT_TRUE(framework.written.empty());
}

TEST_F(Modules, OwnMatchHookReplacesMatchStart) {
  FilModule* module = registered("ole ");
  module->match = own_match;
  module->match_start = scripted_match_start;
  g_match_calls = g_match_start_calls = 0;
  EXPECT_EQ(fil_module_match(module, nullptr, 0, 0), 1);
  EXPECT_EQ(g_match_calls, 1);
  EXPECT_EQ(g_match_start_calls, 0);
}

// ---- Parsing ----

int g_find_end_result = 0;
int64_t g_seen_start = -1;
int scripted_find_end(FilModule* module, Media* media, FsContext*, int64_t* start) {
  g_seen_start = *start;
  module->end = *start + 1000;
  module->subtype = 1;
  return g_find_end_result;
}

TEST_F(Modules, DefaultParseAsksFindEndAndWritesTheSpan) {
  attachMedia();
  FilModule* module = registered("mxf ");
  module->find_end = scripted_find_end;
  fil_module_add_subtype(module, 0, "Movies/MXF/M.mxf", 0);
  fil_subtype* other = fil_module_add_subtype(module, 1, "Movies/MXF2/M.mxf", 0);
  uint32_t starts = 0;
  other->starts = &starts;

  framework.current = span{};
  framework.current.start = 2048;
  g_find_end_result = 0;
  EXPECT_EQ(fil_module_parse(module), 0);
  EXPECT_EQ(g_seen_start, 2048);
  ASSERT_EQ(framework.written.size(), 1u);
  EXPECT_EQ(framework.written[0].state, SPAN_STATE_STARTED | SPAN_STATE_PARSED);
  EXPECT_EQ(framework.written[0].end, 3048);
  EXPECT_EQ(framework.written[0].subtype, 1);
  EXPECT_EQ(framework.written[0].fm_id, fm_code("mxf "));
  EXPECT_EQ(starts, 1u);

  framework.current.start = 2048;
  g_find_end_result = 2;
  EXPECT_EQ(fil_module_parse(module), 2);
  EXPECT_EQ(framework.written.size(), 1u) << "a refused start is not written";

  framework.current.start = 70000;  // beyond the media
  g_find_end_result = 0;
  EXPECT_EQ(fil_module_parse(module), 2);
  module->find_end = nullptr;
  EXPECT_EQ(fil_module_parse(module), 2);
  EXPECT_EQ(fil_module_parse(nullptr), 2);
  EXPECT_EQ(framework.written.size(), 1u);
}

// ---- End limits ----

TEST_F(Modules, MaxEndIsTheLeastOfMediaEndSizeLimitAndNextStrongStart) {
  attachMedia();
  FilModule* module = registered("png ");
  fil_subtype* subtype = fil_module_add_subtype(module, 0, "Images/PNG/P.png", 0);
  auto recorded = [](int64_t start, uint16_t points) {
    span s;
    s.start = start;
    s.score = fil_score(points, 64);
    return s;
  };
  struct Case {
    const char* what;
    int64_t start;
    int64_t max_file_size;
    std::vector<span> spans;
    int64_t end;
  };
  const Case cases[] = {
      {"media end", 1000, 0, {}, 65536},
      {"size limit", 1000, 5000, {}, 6000},
      {"no limit when 0", 60000, 0, {}, 65536},
      {"strong next start", 1000, 50000, {recorded(512, 64), recorded(9000, 32)}, 9000},
      {"weak start ignored", 1000, 50000, {recorded(9000, 31)}, 51000},
      {"start beyond limit", 1000, 5000, {recorded(9000, 64)}, 6000},
      {"saturates", 1000, INT64_MAX, {}, 65536},
  };
  for (const Case& c : cases) {
    module->start = c.start;
    subtype->max_file_size = c.max_file_size;
    framework.recorded = c.spans;
    EXPECT_EQ(fil_module_max_end(module, media, scan.cbr_fs, 0), c.end) << c.what;
  }
  // Offsets count from the media's start: a partition ends at its size.
  MediaRange range{4096, 8192};
  ASSERT_EQ(media_set_params(media, &range), 0);
  module->start = 0;
  subtype->max_file_size = 0;
  framework.recorded.clear();
  EXPECT_EQ(fil_module_max_end(module, media, scan.cbr_fs, 0), 4096);
  EXPECT_EQ(fil_module_max_end(module, media, scan.cbr_fs, 7), 4096) << "unknown subtype";
}

// ---- Settings of second-style modules ----

TEST_F(Modules, ReloadReadsEachSubtypesSettingsFromItsFolderNode) {
  fm_category_prefs_init();
  FilModule* module = registered("jpeg");
  fil_subtype* jpeg = fil_module_add_subtype(module, 0, "Images/JPEG/J.jpg", 20000000);
  fil_subtype* thumb = fil_module_add_subtype(module, 1, "Images/Thumbs/T.jpg", 100000);
  thumb->min_image_dim_default = 16;
  ASSERT_EQ(fil_module_reload_settings(module), 0);
  EXPECT_EQ(module->enabled, 1);
  EXPECT_EQ(jpeg->enabled, 1);
  EXPECT_EQ(fil_subtype_max_file_size(jpeg), 20000000);
  EXPECT_EQ(fil_subtype_min_image_dim(jpeg), 0);
  EXPECT_EQ(fil_subtype_min_image_dim(thumb), 16);
  EXPECT_STREQ(fm_node_find("File Modules/Images/JPEG")->title, "JPEG");
  ASSERT_NE(jpeg->starts, nullptr) << "bound to the display counter named after the folder";
  EXPECT_EQ(stored("File Modules/Images/JPEG", "max_file_size"), "<absent>")
      << "the subtype's default counts as set without being stored";

  // Turning the category off disables both subtypes and so the module.
  ASSERT_EQ(fm_prop_set_int("File Modules/Images", "enabled", 0, 0), 0);
  fil_module_reload_settings(module);
  EXPECT_EQ(jpeg->enabled, 0);
  EXPECT_EQ(module->enabled, 0);
  // One subtype back on is enough.
  ASSERT_EQ(fm_prop_set_int("File Modules/Images/Thumbs", "enabled", 1, 0), 0);
  fil_module_reload_settings(module);
  EXPECT_EQ(thumb->enabled, 1);
  EXPECT_EQ(module->enabled, 1);

  fil_subtype_set_min_image_dim(jpeg, 32);
  EXPECT_EQ(fil_subtype_min_image_dim(jpeg), 32);
  EXPECT_EQ(fil_subtype_min_image_dim(nullptr), 0);
  EXPECT_EQ(fil_subtype_enabled(nullptr), 0);
  EXPECT_EQ(fil_subtype_max_file_size(nullptr), 0);
}

TEST_F(Modules, ReloadAllAnswersPrefsChanged) {
  fm_category_prefs_init();
  FilModule* module = registered("gif ");
  fil_module_add_subtype(module, 0, "Images/GIF/G.gif", 0);
  notify_add_observer("PrefsChanged", fm_reload_all_settings, nullptr);
  fm_reload_all_settings("PrefsChanged", nullptr, nullptr);
  EXPECT_EQ(module->enabled, 1);
  fm_prop_set_int("File Modules/Images/GIF", "enabled", 0, 0);
  EXPECT_EQ(module->enabled, 0);
  notify_remove_observer("PrefsChanged", fm_reload_all_settings, nullptr);
}

// ---- Counters, reports, extensions ----

int g_reset_calls = 0;
int count_reset(FilModule*) { return ++g_reset_calls; }

TEST_F(Modules, ResetReportAndExtensions) {
  FilModule* module = registered("tiff");
  fil_subtype* a = fil_module_add_subtype(module, 0, "Images/TIFF/T.tif", 0);
  fil_subtype* b = fil_module_add_subtype(module, 1, "Images/NEF/N.nef", 0);
  fil_module_add_subtype(module, 2, "Images/Raw/R", 0);
  uint32_t ca = 3, cb = 0, cm = 9;
  a->starts = &ca;
  b->starts = &cb;
  module->starts = &cm;

  DynArray* list = dynarray_new(0, 0);
  fil_module_report_starts(module, list, 0);
  ASSERT_EQ(list->count, 1);
  const fil_start_count* item = static_cast<const fil_start_count*>(list->data);
  EXPECT_EQ(item->module, module);
  EXPECT_EQ(item->subtype, 0);
  EXPECT_EQ(item->starts, 3);
  fil_module_report_module_starts(module, list, 0);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(item[1].starts, 9);
  dynarray_free(list);

  module->reset = count_reset;
  g_reset_calls = 0;
  fil_module_reset(module);
  EXPECT_EQ(ca, 0u);
  EXPECT_EQ(cm, 0u);
  EXPECT_EQ(g_reset_calls, 1);

  FilModule* other = registered("png ");
  fil_module_add_subtype(other, 0, "Images/PNG/P.png", 0);
  // "*.abcdefghijklmn" does not fit a 15-character element: left out, not cut to another.
  fil_module_add_subtype(other, 1, "Images/Long/L.abcdefghijklmn", 0);
  DynArray* patterns = fil_module_all_extensions();
  ASSERT_EQ(patterns->elem_size, kFilExtensionPatternSize);
  std::vector<std::string> got;
  for (int i = 0; i < patterns->count; ++i) {
    got.emplace_back(static_cast<const char*>(patterns->data) + i * kFilExtensionPatternSize);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"*.tif", "*.TIF", "*.nef", "*.NEF", "*.png", "*.PNG"}));
  dynarray_free(patterns);
}

// ---- Identification ----

int g_identify_calls = 0;
int identify_at_second_sector(FilModule*, const uint8_t* data, int length, DynArray* results) {
  ++g_identify_calls;
  if (data[0] == 0xAB) {
    fil_identify_result r;
    std::strcpy(r.folder, "Found");
    dynarray_push(results, &r);
  }
  return 0;
}

TEST_F(Modules, IdentifyReportsTheSubtypeFolder) {
  FilModule* module = registered("crw ");
  fil_module_add_subtype(module, 0, "Images/CRW/C.crw", 0);
  fil_module_add_subtype(module, 3, "Images/CR2/C.cr2", 0);
  module->match_start = scripted_match_start;
  const uint8_t data[16] = {};
  DynArray* results = dynarray_new(0, 0);
  struct Case {
    uint32_t score;
    uint16_t subtype;
    int enabled;
    const char* folder;  // null: no result
    int32_t flags;
  };
  const Case cases[] = {
      {0x400040, 0, 1, "Images/CRW", 0},
      {0x400040, 3, 0, "Images/CR2", FIL_IDENTIFY_DISABLED},
      {0x400000, 0, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    dynarray_clear(results);
    g_score = c.score;
    module->subtype = c.subtype;
    module->enabled = c.enabled;
    EXPECT_EQ(fil_module_identify(module, data, sizeof data, results), 1);
    if (!c.folder) {
      EXPECT_EQ(results->count, 0);
      continue;
    }
    ASSERT_EQ(results->count, 1);
    const fil_identify_result* r = static_cast<const fil_identify_result*>(results->data);
    EXPECT_STREQ(r->folder, c.folder);
    EXPECT_EQ(r->flags, c.flags);
  }
  EXPECT_EQ(fil_module_identify(nullptr, data, 16, results), -1);
  EXPECT_EQ(fil_module_identify(module, nullptr, 16, results), -1);
  EXPECT_EQ(fil_module_identify(module, data, 16, nullptr), -1);

  FilModule* bare = registered("mrw ");
  dynarray_clear(results);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fil_module_identify(bare, data, sizeof data, results), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No match_start implementation for mrw .\n");
  EXPECT_EQ(results->count, 0);
  dynarray_free(results);
}

TEST_F(Modules, IdentifyRangeStopsAtTheFirstSectorThatIdentifies) {
  FilModule* module = registered("misc");
  DynArray* results = dynarray_new(0, 0);
  results->elem_size = sizeof(fil_identify_result);
  std::vector<uint8_t> data(2048, 0);
  EXPECT_EQ(fil_module_identify_range(module, nullptr, results, data.data(), 2048), 0);

  module->identify = identify_at_second_sector;
  data[1024] = 0xAB;
  data[1536] = 0xAB;
  g_identify_calls = 0;
  EXPECT_EQ(fil_module_identify_range(module, nullptr, results, data.data(), 2048), 1);
  EXPECT_EQ(g_identify_calls, 3);  // offsets 0, 512, 1024
  EXPECT_EQ(results->count, 1);
  g_identify_calls = 0;
  EXPECT_EQ(fil_module_identify_range(module, nullptr, results, data.data(), 512), 1);
  EXPECT_EQ(g_identify_calls, 0) << "no offset below length - 512";
  dynarray_free(results);
}

} // namespace
