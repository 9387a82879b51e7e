// The QuickBooks module ('qbw '): identifies QuickBooks data files for the sample-file
// identification but is never enabled, so a deep scan records none.
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/output_naming.h"
#include "common/fs_helpers.h"

namespace {

// Scores a sample by fixed bytes for identification, while the scan callbacks are stubs: the match
// accepts nothing and the parse returns 2. The enabled flag is cleared at registration and again
// by the settings, prepare and identify callbacks, so a settings reload cannot switch the module
// on.
constexpr uint32_t kQbwId = fm_code("qbw ");

uint32_t qbw_score(const uint8_t* d, int length) {
  // The last bytes compared are the four at offset 96, so 100 bytes are the least that can be
  // scored.
  if (!d || length < 100) return fil_score(0, 72);
  if (d[4] != 'V' || d[5] || d[6] || d[7] || d[16] != 'A' || d[20] != 'L' || d[24] != 'I' ||
      d[32] != 'D' || std::memcmp(d + 96, "MAUI", 4) != 0)
    return fil_score(0, 72);
  return fil_score(72, 72);
}

void qbw_start_filter(int position, uint8_t allowed[256]) {
  // Positions 0 to 3 are not tested by qbw_score, so their tables stay as they were; 4 to 7 admit
  // 'V', 0, 0, 0.
  if (position < 4 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[position == 4 ? uint8_t('V') : 0] = 1;
}

int qbw_disable(FilModule* module) {
  module->enabled = 0;
  return 0;
}

int qbw_match(FilModule*, const uint8_t*, int, int64_t) { return 0; }
int qbw_parse(FilModule*) { return 2; }
int qbw_name_file(FilModule*, span*) { return 0; }
void qbw_report(FilModule*, DynArray*, int) {}

int qbw_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  module->enabled = 0;
  return fm_builtin_identify(module, qbw_score(data, length), "Documents/QuickBooks", results);
}

}  // namespace

void qbw_init() {
  // A repeated call reuses the registered module instead of adding a second under the same id.
  FilModule* module = fil_module_find(kQbwId);
  if (!module) {
    module = new FilModule();
    fil_module_register(module, kQbwId);
  }
  module->name_file = qbw_name_file;
  module->match = qbw_match;
  module->identify = qbw_identify;
  module->reload_settings = qbw_disable;
  module->parse = qbw_parse;
  module->start_filter = qbw_start_filter;
  module->reset = fil_module_reset_module_starts;
  module->prepare = qbw_disable;
  module->report = qbw_report;
  fm_path_register_subtype(module, localize_path("Documents/QuickBooks/Q.qc"), 0);
  module->enabled = 0;
}
