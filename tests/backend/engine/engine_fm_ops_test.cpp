// The facade's file-module operations as the preferences and the learning dialog use them.
#include <cstring>

#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/generic/typesmith.h"
#include "tests/backend/engine/engine_test_support.h"

namespace {

using engine_testing::EngineHandle;
namespace fs = std::filesystem;

NV::Buffer userFields(const std::string& folder, const std::string& base) {
  NV::Buffer fields{size_t(kAgfmUserFields)};
  std::memcpy(fields.data() + 320, folder.data(), std::min<size_t>(folder.size(), 63));
  std::memcpy(fields.data() + 384, base.data(), std::min<size_t>(base.size(), 31));
  return fields;
}

TEST(EngineFmOps, DefinitionsSourcesAndPropertiesThroughTheFacade) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();

  std::string error = "untouched";
  EXPECT_TRUE(e.ValidatePattern("@0 \"ABCD\" 00", &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(e.ValidatePattern("@0 zz", &error));
  EXPECT_EQ(error, "Bad hexadecimal byte zz");
  EXPECT_TRUE(e.ValidateSize("50MB"));
  EXPECT_FALSE(e.ValidateSize("50"));

  TL::GfmUserDefinition def{"@0 \"TESSARIL\" 00 01", "2MB", "T.tsr", "Tessaril Test"};
  ASSERT_EQ(e.GFMAdd(def), 0);
  EXPECT_EQ(e.GFMAdd(def), -13);
  const fs::path file = h.dir / "settings" / "filemodules" / "Tessaril Test.gfm";
  EXPECT_TRUE(fs::exists(file));

  int32_t mine = -1, builtin = -1;
  for (const TL::FmSourceEntry& source : e.FMGetSources()) {
    if (source.name == "Tessaril Test") mine = source.index;
    if (source.name == "BUILTIN") builtin = source.index;
  }
  ASSERT_GE(mine, 0);
  ASSERT_GE(builtin, 0);

  const std::vector<std::string> extensions = e.CopyExtensions();
  EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "eps"), 1);
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "tsr"), 1);

  EXPECT_TRUE(e.SetBoolProp("File Modules/User Defined/Tessaril Test/T.tsr/enabled", false));
  EXPECT_FALSE(e.SetIntProp("File Modules/Nowhere/enabled", 1));
  EXPECT_FALSE(e.CopyFMInfo().size() == 0);

  const int before = h.callbacks.fmPrefsChanged;
  EXPECT_EQ(e.FMSourceDelete({}), -1);
  EXPECT_EQ(e.FMSourceDelete({builtin}), -1);
  EXPECT_EQ(e.FMSourceDelete({mine}), 0);
  EXPECT_EQ(h.callbacks.fmPrefsChanged, before + 3);
  EXPECT_FALSE(fs::exists(file));
}

TEST(EngineFmOps, ALearningSessionThroughTheFacade) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  const int32_t id = e.AGFMNew();
  ASSERT_GT(id, 0);
  std::vector<TL::AgfmSample> samples;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = h.dir / ("s" + std::to_string(i));
    testing_support::writeFile(path, "FACADE-SAMPLE" + std::string(600 + size_t(i) * 100, char('a' + i)));
    samples.push_back({norvale::u8string(path.c_str()), i + 1});
  }
  samples.push_back({norvale::u8string((h.dir / "missing").c_str()), 9});
  const NV::Buffer result = e.AGFMAddFiles(id, samples);
  EXPECT_EQ(result.size(), size_t(kAgfmResultPart + 3 * kAgfmSampleRecord));
  EXPECT_NE(e.AGFMLastError(id), "");
  EXPECT_EQ(e.AGFMLastError(id), "");  // each message is given once
  EXPECT_EQ(e.AGFMSetMatching(id, 2).size(), size_t(kAgfmResultPart));
  EXPECT_EQ(e.AGFMSave(id, userFields("", "F")), -1);
  EXPECT_EQ(e.AGFMLastError(id), "The folder name may not be empty or blank\n");
  EXPECT_EQ(e.AGFMSave(id, userFields("Facade", "F")), 0);
  EXPECT_TRUE(fs::exists(h.dir / "settings" / "filemodules" / "Facade.agfm"));
  EXPECT_EQ(e.AGFMRemoveFiles(id, {1}).size(), size_t(kAgfmResultPart + 2 * kAgfmSampleRecord));
  e.AGFMEnd(id);
  EXPECT_EQ(e.AGFMSetMatching(id, 1).size(), 0u);
  EXPECT_EQ(e.AGFMSave(id, userFields("Facade2", "F")), -12);
}

}  // namespace
