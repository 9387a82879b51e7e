// The engine's table of file modules against the deep scan's per-block dispatch, which keeps
// one bit per module in a 64-bit mask: a module registered past the 64th would never be
// offered a block, and the generic definitions, registered last, would be the first lost.
#include "backend/file_modules/file_module.h"
#include "backend/file_modules/generic/gfm.h"
#include "tests/backend/engine/engine_test_support.h"

namespace {

using engine_testing::EngineHandle;

TEST(EngineModuleTable, EveryModuleFitsThePerBlockDispatch) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  const auto& modules = fil_module_list();
  ASSERT_FALSE(modules.empty());
  EXPECT_LE(modules.size(), 64u) << "the deep scan's block dispatch holds 64 modules";
  EXPECT_EQ(modules.back()->fm_id, kGfmId) << "the generic definitions come last";
  for (const uint32_t code : {fm_code("flv "), fm_code("mkv "), fm_code("zip ")})
    EXPECT_NE(fil_module_find(code), nullptr) << std::hex << code;
}

}  // namespace
