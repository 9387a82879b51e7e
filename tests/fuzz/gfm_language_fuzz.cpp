// Feeds arbitrary bytes as a definition text to the generic definitions' loader (every line
// through the tokenizer, the key parser and both pattern compilers, every definition through
// its finishing checks), then builds the matching table of what it accepted, matches the
// input itself and writes the accepted patterns back as text. Before that, the input cut at
// "|" gives the title, folder, name and extension of a learned definition: the writer
// refuses it or writes a text that loads back to exactly those values (else the harness
// aborts).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_sources.h"
#include "backend/file_modules/output_naming.h"
#include "common/dynarray.h"

namespace {

Context_gfm* module() {
  static Context_gfm* m = [] {
    fm_sources_init();
    auto* created = new Context_gfm();
    created->fm_id = kGfmId;
    return created;
  }();
  return m;
}

Context_gfm* writer_module() {
  static Context_gfm* m = [] {
    module();
    auto* created = new Context_gfm();
    created->fm_id = kGfmId;
    return created;
  }();
  return m;
}

// Forgets the module's definitions and every output path. A slot taken again is cleared as
// it is taken, so here only what the definitions own is let go.
void forget(Context_gfm* m) {
  for (int i = 0; i < m->definition_count; ++i) {
    if (m->definitions[i].ignore_list) dynarray_free(m->definitions[i].ignore_list);
    m->definitions[i].ignore_list = nullptr;
  }
  m->definition_count = 0;
  fm_path_registry_clear();
}

void check_written_values(const std::string& input) {
  std::string fields[4];
  size_t at = 0;
  for (int f = 0; f < 4 && at <= input.size(); ++f) {
    const size_t bar = std::min(input.find('|', at), input.size());
    fields[f] = input.substr(at, bar - at);
    at = bar + 1;
  }
  gfm_learned learned;
  learned.title = fields[0];
  learned.folder = fields[1];
  learned.base = fields[2];
  learned.extension = fields[3];
  learned.samples = {fields[0]};
  learned.ignore = {fields[1], fields[2]};
  learned.start_pattern = "@0 \"WRITTEN\"";
  std::string text;
  if (gfm_learned_text(learned, "\n", &text) != 0) return;
  Context_gfm* m = writer_module();
  gfm_load_text(m, "WRITTEN", text.c_str(), 0);
  if (m->definition_count != 1) abort();
  const gfm_definition& def = m->definitions[0];
  // Without a title of its own the definition is named after its folder.
  if ((!learned.title.empty() && learned.title != def.title) || learned.folder != def.folder ||
      learned.base != def.base || learned.extension != def.extension)
    abort();
  forget(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Context_gfm* m = module();
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_written_values(text);
  gfm_load_text(m, "BUILTIN", text.c_str(), 0);
  uint8_t block[kGfmExaminedBytes] = {};
  const int length = int(size < sizeof block ? size : sizeof block);
  std::memcpy(block, data, size_t(length));
  for (int i = 0; i < m->definition_count; ++i) {
    gfm_definition& def = m->definitions[i];
    def.enabled = 1;
    gfm_definition_matches(&def, block, length);
    std::string out;
    gfm_pattern_text(&out, def.end_bytes, def.end_mask, def.end_length, 2);
  }
  // A text that defines nothing leaves no table to build or match against.
  if (m->definition_count > 0) {
    gfm_build_start_table(m);
    gfm_match_definitions(m, block, length);
  }
  char message[512];
  gfm_check_pattern(text.c_str(), message, sizeof message);
  gfm_parse_size(text.c_str());
  forget(m);
  return 0;
}
