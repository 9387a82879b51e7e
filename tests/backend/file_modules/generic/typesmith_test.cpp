// Learning a file type from samples: the rating and messages of sample sets, the three
// matching strengths, and a learned definition that finds its files in a carving image and
// nothing else.
#include <random>

#include "backend/file_modules/file_identify.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/generic/typesmith.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"

namespace {

using namespace deep_scan_test;

// The generator is seeded, so the same seed gives the same bytes on each run and a failure can be
// repeated. Each byte is the top 8 bits of one 32-bit output.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(random() >> 24);
  return out;
}

// The explicit length 6 keeps the zero byte after "TSML"; without it the string would end there.
// The whole header is 6 + 17 = 23 bytes, shared by each learned sample.
const std::string kHeader = std::string("TSML\x00\x01", 6) + "LEARNED-FORMAT v1";
const std::string kTrailer = "~TSML-END~";

// Gives each test its own definitions folder inside the temporary directory, so a saved definition
// can be checked on disk without touching a real folder.
class TypesmithTest : public DeepScanTest {
 protected:
  void SetUp() override {
    DeepScanTest::SetUp();
    // The folder is set before gfm_init so that the module starts on the test's folder and not on
    // another one.
    gfm_set_folder((dir / "filemodules").c_str());
    gfm_init();
  }
  void TearDown() override {
    agfm_reset_all();
    DeepScanTest::TearDown();
    gfm_set_folder(nullptr);
  }
  // The number makes the file name, so using one number twice in a test would overwrite the
  // earlier sample.
  std::string sample(int i, const std::string& bytes) {
    const auto path = dir / ("sample" + std::to_string(i) + ".tsm");
    testing_support::writeFile(path, bytes);
    return path.string();
  }
  // A sample of the made-up format: header, a body of its own, trailer.
  std::string learnedFile(int i) {
    // Length and seed both depend on i: samples 0 to 4 get bodies of 3,000 to 5,800 bytes with
    // different contents, which leaves the header and trailer as their common parts.
    std::string body = noise(3000 + 700 * size_t(i), uint32_t(i) + 1);
    for (char& c : body)
      if (c == '~') c = '-';  // the trailer's first byte never appears before it
    return kHeader + body + kTrailer;
  }
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  agfm_state state(int id) {
    agfm_state st;
    EXPECT_TRUE(agfm_get_state(id, &st));
    return st;
  }
};

TEST_F(TypesmithTest, FiveSamplesGiveADefinitionThatFindsThemAndNothingElse) {
  const int id = agfm_new();
  ASSERT_GT(id, 0);
  std::vector<agfm_sample_ref> refs;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(learnedFile(i));
    // The second value is the caller's id for the sample; it comes back as the first four bytes of
    // that sample's record.
    refs.push_back({sample(i, files.back()), i + 1});
  }
  const std::vector<uint8_t> buffer = agfm_add_files(id, refs);
  // The buffer is one result part followed by one fixed-size record for each of the five samples.
  ASSERT_EQ(buffer.size(), size_t(kAgfmResultPart + 5 * kAgfmSampleRecord));
  EXPECT_EQ(agfm_last_error(id), "");
  agfm_state st = state(id);
  EXPECT_EQ(st.acceptable, 1);
  EXPECT_EQ(st.messages, "");
  EXPECT_DOUBLE_EQ(st.variety, 4 * 0.5 + 4);
  EXPECT_GE(st.strength, 32);
  EXPECT_EQ(st.end_state, 0);
  EXPECT_EQ(st.end_rating, 4);  // no maximum size given
  EXPECT_EQ(st.end_text, "\"~TSML-END~\"");
  EXPECT_EQ(st.mode, 1);
  // The packed result part says the same.
  int32_t acceptable = 0;
  // Copied out with memcpy because a byte buffer promises no alignment for an int32_t. The start
  // text sits at offset 4 as a zero-terminated string.
  std::memcpy(&acceptable, buffer.data() + 5164, 4);
  EXPECT_EQ(acceptable, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 4)), st.start_text);
  uint32_t firstId = 0;
  std::memcpy(&firstId, buffer.data() + kAgfmResultPart, 4);
  EXPECT_EQ(firstId, 1u);
  // Tight uses more bytes than normal, normal more than loose.
  EXPECT_LT(st.candidates[0], st.candidates[1]);
  EXPECT_LT(st.candidates[1], st.candidates[2]);

  agfm_user_fields fields;
  fields.folder = "Learned";
  fields.base = "L";
  fields.extension = "tsm";
  fields.use_end_pattern = 1;
  ASSERT_EQ(agfm_save(id, fields), 0) << agfm_last_error(id);
  const auto saved = dir / "filemodules" / "Learned.agfm";
  ASSERT_TRUE(std::filesystem::exists(saved));
  Context_gfm* module = gfm_module();
  const gfm_definition* def = nullptr;
  for (int i = 0; i < module->definition_count; ++i)
    if (module->definitions[i].kind == GFM_KIND_AGFM) def = &module->definitions[i];
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->title, "User-defined file type: Learned");
  EXPECT_STREQ(def->parent, "User Defined");
  EXPECT_GT(def->end_length, 0);
  // The file reads back to the session's pattern.
  std::string text;
  gfm_pattern_text(&text, nullptr, nullptr, 0, 0);
  std::vector<uint8_t> bytes(kGfmMaxPattern, 0), mask(kGfmMaxPattern, 0);
  int length = 0;
  // The definition stores its pattern as pairs of offset and byte, while the text function takes
  // flat arrays. Each pair sets its byte and a 0xFF mask, gaps keep mask 0, and the length is one
  // past the highest offset: offsets 0, 1 and 5 would give 6.
  for (int k = 0; k < def->start_length; ++k) {
    bytes[def->start_offsets[k]] = def->start_bytes[k];
    mask[def->start_offsets[k]] = 0xFF;
    length = std::max(length, def->start_offsets[k] + 1);
  }
  gfm_pattern_text(&text, bytes.data(), mask.data(), length, 0);
  EXPECT_EQ(text, st.start_text);
  EXPECT_EQ(agfm_save(id, fields), -13);

  // A carving image: the five among 100 other files of many kinds.
  std::string image;
  std::vector<int64_t> starts;
  size_t next = 0;
  for (int i = 0; i < 105; ++i) {
    std::string file;
    // True for i = 10, 31, 52, 73 and 94, exactly the five learned files, so next stays within the
    // vector. It is tested first because these numbers also fall under the i % 3 cases.
    if (i % 21 == 10) {
      starts.push_back(int64_t(image.size()));
      file = files[next++];
    } else if (i % 3 == 0) {
      file = smallJpeg(uint32_t(i), 900);
    } else if (i % 3 == 1) {
      file = "TSML" + noise(2000, uint32_t(i) + 50);  // a near miss
    } else {
      file = noise(1500 + size_t(i) * 13, uint32_t(i) + 500);
    }
    // Pads to a whole sector so that the next file starts on a 512-byte boundary: 2,004 bytes
    // become 2,048. The size check below therefore shows that carving stops at the trailer and
    // leaves the padding out.
    file.resize((file.size() + 511) / 512 * 512, '\0');
    image += file;
  }
  const auto path = dir / "carve.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::vector<Carved> learned;
  for (const Carved& c : carved(scan))
    if (c.path.rfind("User Defined/Learned/", 0) == 0) learned.push_back(c);
  // Fatal, since the loop below indexes both lists up to 5. It also compares them by position, so
  // the carved files must come in image order.
  ASSERT_EQ(learned.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(learned[i].start, starts[i]);
    EXPECT_EQ(learned[i].size, int64_t(files[i].size()));
    EXPECT_EQ(bytesOf(path.string(), learned[i]), files[i]);
  }
  EXPECT_EQ(testing_support::readFile(path), image);
}

TEST_F(TypesmithTest, WeakSetsAreRatedWithTheirMessages) {
  const std::string one = learnedFile(1);
  // Two copies of one file: nothing tells the samples apart.
  int id = agfm_new();
  agfm_add_files(id, {{sample(1, one), 1}, {sample(2, one), 2}});
  agfm_state st = state(id);
  EXPECT_DOUBLE_EQ(st.variety, 0);
  EXPECT_EQ(st.acceptable, 0);
  EXPECT_EQ(st.messages, "The number of sample files is inadequate. Please add another.");
  // A start that recurs inside a sample at a sector boundary.
  std::string recurring = learnedFile(2);
  // Copies the first sector, header included, over the one at 1,024. The file keeps its length,
  // but its start now also matches at a sector boundary inside it.
  recurring.replace(1024, 512, recurring.substr(0, 512));
  id = agfm_new();
  agfm_add_files(id, {{sample(3, recurring), 1}, {sample(4, learnedFile(3)), 2}});
  st = state(id);
  EXPECT_EQ(st.acceptable, 0);
  EXPECT_NE(st.messages.find("A pattern was found, but it recurs within the files themselves."),
            std::string::npos);
  // Samples that share only their first two bytes: one strength only, holding both.
  id = agfm_new();
  std::vector<agfm_sample_ref> refs;
  // Different seeds leave "QZ", hex 51 5A, as the only common start.
  for (int i = 0; i < 4; ++i) refs.push_back({sample(10 + i, "QZ" + noise(700, uint32_t(i) + 70)), i + 1});
  agfm_add_files(id, refs);
  st = state(id);
  EXPECT_FALSE(st.available[0]);
  EXPECT_FALSE(st.available[2]);
  EXPECT_EQ(st.mode, 1);
  EXPECT_EQ(st.start_text, "51 5A");
  EXPECT_EQ(st.acceptable, 0);  // 16 points of pattern
  // Problems with samples are reported per file.
  id = agfm_new();
  agfm_add_files(id, {{dir.str(), 1}, {sample(20, "abc"), 2}, {(dir / "missing").string(), 3}});
  const std::string errors = agfm_last_error(id);
  EXPECT_NE(errors.find("is a folder or file bundle and cannot be used as a sample."), std::string::npos);
  EXPECT_NE(errors.find("is too short (minimum = 4 bytes)"), std::string::npos);
  EXPECT_NE(errors.find("is not an ordinary file"), std::string::npos);
  // Reading the messages also clears them, so a second read is empty.
  EXPECT_EQ(agfm_last_error(id), "");
  EXPECT_EQ(state(id).messages, "There are not enough sample files (minimum = 2)");
}

TEST_F(TypesmithTest, SavingChecksItsFieldsAndKeepsSlashesOutOfTheFolder) {
  const int id = agfm_new();
  std::vector<agfm_sample_ref> refs;
  for (int i = 0; i < 3; ++i) refs.push_back({sample(i, learnedFile(i)), i + 1});
  agfm_add_files(id, refs);
  agfm_user_fields fields;
  // The folder is left unset for the first save. That refusal keeps the session usable, as the
  // next save with the same id succeeds.
  fields.base = "L";
  EXPECT_EQ(agfm_save(id, fields), -1);
  EXPECT_EQ(agfm_last_error(id), "The folder name may not be empty or blank\n");
  // The outer blanks are trimmed and the slash becomes a colon, giving "A:B".
  fields.folder = " A/B ";
  ASSERT_EQ(agfm_save(id, fields), 0) << agfm_last_error(id);
  Context_gfm* module = gfm_module();
  bool found = false;
  for (int i = 0; i < module->definition_count; ++i)
    found = found || std::strcmp(module->definitions[i].folder, "A:B") == 0;
  EXPECT_TRUE(found);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "filemodules"))
    EXPECT_EQ(entry.path().parent_path(), dir / "filemodules");
  EXPECT_EQ(agfm_save(12345, fields), -12);
  EXPECT_TRUE(agfm_add_files(12345, refs).empty());
  // Changing the strength returns the result part alone, without sample records. Once the session
  // has ended, the same call returns nothing.
  EXPECT_EQ(agfm_set_matching(id, 2).size(), size_t(kAgfmResultPart));
  agfm_end(id);
  EXPECT_TRUE(agfm_set_matching(id, 1).empty());
}

TEST_F(TypesmithTest, IdentificationNamesTheModulesOfAFileAndOfItsInterior) {
  // The length 10 keeps the zero bytes of the MIDI header: a chunk length of 6, format 1, one
  // track and the time division.
  std::string file = "MThd" + std::string("\x00\x00\x00\x06\x00\x01\x00\x01\x00\x60", 10);
  file.resize(2048, '\x11');
  // Offset 1,024 is a sector boundary, so the block-wise identification meets "%PDF-1." as the
  // start of a block.
  file.replace(1024, 5, "%PDF-");
  file.replace(1029, 2, "1.");
  const std::string path = sample(1, file);
  bool midi = false;
  for (const fil_identify_result& r : fm_identify_file(path.c_str()))
    midi = midi || std::string(r.folder) == "Audio/MIDI";
  EXPECT_TRUE(midi);
  bool pdf = false;
  for (const fil_identify_result& r : fm_identify_file_blocks(path.c_str()))
    pdf = pdf || std::string(r.folder) == "Documents/PDF";
  EXPECT_TRUE(pdf);
}

// The inputs cover no data, less than one 64-byte block, and 1,000 bytes, which are 15 full blocks
// and 40 bytes left over.
TEST(AgfmMd5, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}};
  for (const auto& [text, hex] : cases) {
    agfm_md5 md5;
    md5.update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    uint8_t digest[16];
    md5.finish(digest);
    char out[33];
    // Size 3 allows two digits and the terminator, which the next round overwrites; the last one
    // lands in out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(out, hex);
  }
}

}  // namespace
