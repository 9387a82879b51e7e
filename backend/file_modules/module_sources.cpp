#include "backend/file_modules/module_sources.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "backend/file_modules/module_settings.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/settings_store.h"
#include "common/status.h"

namespace {

constexpr const char* kSourceSection = "FM_Src";
constexpr const char* kBuiltinName = "BUILTIN";

// A deque keeps every entry where it is while the table grows, so entry pointers handed
// out stay valid; the index of an entry is its position.
struct SourceTable {
  bool created = false;
  std::deque<fm_source> entries;
  int32_t current = -1;
};

SourceTable& table() {
  static SourceTable t;
  return t;
}

// The name as the table stores it: at most 31 bytes, not cutting a UTF-8 sequence.
void cut_name(const char* name, char out[kFmSourceNameSize]) {
  size_t n = strnlen(name, kFmSourceNameSize);
  if (n > kFmSourceNameSize - 1) {
    n = kFmSourceNameSize - 1;
    while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, name, n);
  out[n] = '\0';
}

fm_source* find_in_use(const char* stored_name) {
  for (fm_source& entry : table().entries) {
    if (entry.index >= 0 && std::strcmp(entry.name, stored_name) == 0) return &entry;
  }
  return nullptr;
}

} // namespace

void fm_source_pack(const fm_source& source, uint8_t out[kFmSourceRecordSize]) {
  std::memset(out, 0, kFmSourceRecordSize);
  write_le32(out, source.index);
  write_le32(out + 4, source.enabled);
  std::memcpy(out + 8, source.name, kFmSourceNameSize);
  out[8 + kFmSourceNameSize - 1] = '\0';
  write_le32(out + 40, source.kind);
  std::memcpy(out + 44, source.path, kFmSourcePathSize);
  out[44 + kFmSourcePathSize - 1] = '\0';
}

int fm_source_unpack(const uint8_t* in, size_t length, fm_source* source) {
  if (!in || !source || length < kFmSourceRecordSize) return status::kArchiveRead;
  source->index = int32_t(read_le32(in));
  source->enabled = int32_t(read_le32(in + 4));
  std::memcpy(source->name, in + 8, kFmSourceNameSize);
  source->name[kFmSourceNameSize - 1] = '\0';
  source->kind = int32_t(read_le32(in + 40));
  std::memcpy(source->path, in + 44, kFmSourcePathSize);
  source->path[kFmSourcePathSize - 1] = '\0';
  return status::kOk;
}

void fm_sources_init() {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  fm_settings_changed();
  table().created = true;
}

fm_source* fm_source_find_or_add(const char* name, int create) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  SourceTable& t = table();
  // Look up the name as it would be stored, so a long name finds its own cut entry
  // instead of adding a new one on every call.
  char stored[kFmSourceNameSize];
  cut_name(name, stored);
  if (fm_source* found = find_in_use(stored)) return found;
  if (!create) return nullptr;
  t.created = true;
  fm_settings_changed();

  // The first free entry keeps its position (and so its index); else a new one at the end.
  size_t position = 0;
  while (position < t.entries.size() && t.entries[position].index >= 0) ++position;
  if (position == t.entries.size()) {
    if (t.entries.size() >= size_t(kFmSourceMax)) return nullptr;
    t.entries.emplace_back();
  }
  fm_source* entry = &t.entries[position];
  const int32_t index = int32_t(position);
  *entry = fm_source{};
  std::memcpy(entry->name, stored, kFmSourceNameSize);
  entry->index = index;
  int64_t flag = 1;
  prefs_get_int64(kSourceSection, entry->name, &flag);
  entry->enabled = flag != 0 ? 1 : 0;
  return entry;
}

fm_source* fm_source_get(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  SourceTable& t = table();
  if (index < 0 || size_t(index) >= t.entries.size()) return nullptr;
  fm_source& entry = t.entries[size_t(index)];
  return entry.index == index ? &entry : nullptr;
}

DynArray* fm_source_list_by_kind(int32_t kind) {
  DynArray* list = dynarray_new(0, 0);
  if (!list) return nullptr;
  list->elem_size = int32_t(sizeof(fm_source*));
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  for (fm_source& entry : table().entries) {
    if (entry.index < 0 || entry.kind != kind) continue;
    fm_source* pointer = &entry;
    dynarray_push(list, &pointer);
  }
  return list;
}

void fm_source_list(DynArray* array) {
  if (!array) return;
  if (array->count == 0) array->elem_size = int32_t(kFmSourceRecordSize);
  if (array->elem_size != int32_t(kFmSourceRecordSize)) return;
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  uint8_t record[kFmSourceRecordSize];
  for (const fm_source& entry : table().entries) {
    if (entry.index < 0) continue;
    fm_source_pack(entry, record);
    dynarray_push(array, record);
  }
}

void fm_source_set_enabled_entry(int32_t index, int32_t enabled) {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  fm_source* entry = fm_source_get(index);
  if (!entry) return;
  fm_settings_changed();
  entry->enabled = enabled;
  prefs_set_int64(kSourceSection, entry->name, enabled);
}

void fm_source_remove(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  fm_source* entry = fm_source_get(index);
  if (!entry) return;
  fm_settings_changed();
  entry->index = -1;
  entry->enabled = 0;
  prefs_delete(kSourceSection, entry->name);
}

int32_t fm_builtin_source_enabled() {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  for (const fm_source& entry : table().entries) {
    if (entry.index >= 0 && entry.kind == FM_SOURCE_KIND_BUILTIN) return entry.enabled;
  }
  return 0;
}

void fm_builtin_source_open() {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  SourceTable& t = table();
  if (t.current != -1) return;
  fm_sources_init();
  fm_source* builtin = fm_source_find_or_add(kBuiltinName, 1);
  if (!builtin) return;
  t.current = builtin->index;
  fm_settings_changed();
  builtin->kind = FM_SOURCE_KIND_BUILTIN;
  if (!builtin->enabled) log_info("Built-in FMs disabled by user preference");
}

int fm_source_set_enabled(int32_t index, int32_t enabled) {
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    if (!enabled) {
      const NV::ustring folder = NVLocalizedString("File Modules");
      fm_node* node = fm_node_get(folder.c_str(), FM_KIND_STRUCTURE);
      if (node) fm_node_remove_source(node, index);
    }
    fm_source_set_enabled_entry(index, enabled);
  }
  notify_post("PrefsChanged", nullptr);
  return status::kOk;
}

int32_t fm_current_source() {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  return table().current;
}

void fm_set_current_source(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  if (table().current != index) fm_settings_changed();
  table().current = index;
}

void fm_sources_reset() {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  SourceTable& t = table();
  fm_settings_changed();
  t.entries.clear();
  t.created = false;
  t.current = -1;
}
