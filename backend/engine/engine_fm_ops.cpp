// The facade's file-module operations: the settings tree for the preferences, property
// setters, definition sources, hand-written definitions and learning sessions. They run on
// the caller's thread, most inside a command bracket; the settings tree has its own lock.
// Those that identify samples by every module or load and drop definitions take their turn
// on the modules (tl_engine.h) and are refused while a command works: its scan is using them.
// The property setters that make the modules re-read their settings take the turn too, but
// are not refused: while a command works the value is stored at once and the modules take
// it up when the command ends.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "backend/engine/tl_engine.h"
#include "backend/file_modules/file_module.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/generic/typesmith.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "common/dynarray.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/status.h"

namespace {

// The key (one trailing "/" dropped) split into the node's path and its last component,
// the property.
void split_key(const std::string& key, std::string* path, std::string* name) {
  std::string copy = key;
  if (!copy.empty() && copy.back() == '/') copy.pop_back();
  const size_t slash = copy.rfind('/');
  *name = slash == std::string::npos ? copy : copy.substr(slash + 1);
  *path = slash == std::string::npos ? std::string() : copy.substr(0, slash);
}

// What fm_prop_set_int does with flags 0 before it tells anyone: the value set in the tree
// and stored, without the node's enable hook and without "PrefsChanged", which both reach
// into the modules.
int store_int_property(const std::string& path, const std::string& name, int64_t value) {
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  fm_node* node = fm_node_find(path.c_str());
  const fm_prop_desc* desc = fm_prop_desc_find(name.c_str());
  if (!node || !desc) return status::kFailed;
  return fm_prop_set_int_value(node, desc, value, 1);
}

NV::Buffer to_buffer(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? NV::Buffer() : NV::Buffer(bytes.data(), bytes.size());
}

}  // namespace

NV::Buffer TLEngine::CopyFMInfo() {
  openBracket("CopyFMInfo");
  DynArray* output = dynarray_new(0, 0);
  if (!output) {
    finishCommand(-1, __LINE__);
    return {};
  }
  const int rc = fm_info_pack(output, -1);
  NV::Buffer result;
  if (rc == 0) result = NV::Buffer(output->data, size_t(output->count));
  dynarray_free(output);
  finishCommand(rc, __LINE__);
  return result;
}

bool TLEngine::SetLLProp(const std::string& key, int64_t value) {
  openBracket("SetLLProp");
  std::string path, name;
  split_key(key, &path, &name);
  const auto apply = [&] { return fm_prop_set_int(path.c_str(), name.c_str(), value, 0); };
  const auto keep = [&] {
    const int stored = store_int_property(path, name, value);
    if (stored != 0) return stored;
    keptSettings_.keep(path + "/" + name, value);
    // The drive-failure settings are read on every slow read and were made to change under a
    // running command: they apply at once.
    SlowReadMonitor::reloadSettings();
    return 0;
  };
  const int rc = changeModuleSettings(apply, keep);
  finishCommand(rc, __LINE__);
  return rc == 0;
}

bool TLEngine::SetFloatProp(const std::string& key, float value) {
  openBracket("SetFloatProp");
  std::string path, name;
  split_key(key, &path, &name);
  const int rc = fm_prop_set_float(path.c_str(), name.c_str(), value);
  finishCommand(rc, __LINE__);
  return rc == 0;
}

bool TLEngine::SetStrProp(const std::string& key, const std::string& text) {
  openBracket("SetStrProp");
  std::string path, name;
  split_key(key, &path, &name);
  const int rc = fm_prop_set_string(path.c_str(), name.c_str(), text.c_str());
  finishCommand(rc, __LINE__);
  return rc == 0;
}

void TLEngine::ResetProps() {
  openBracket("ResetProps");
  changeModuleSettings(
      [] {
        prefs_reset();
        prefs_flush();
        fm_props_reset();
        return 0;
      },
      [this] {
        prefs_reset();
        prefs_flush();
        fm_node_reset_props(fm_tree_root());
        keptSettings_.properties.clear();
        keptSettings_.reset = true;
        SlowReadMonitor::reloadSettings();
        return 0;
      });
  finishCommand(0, __LINE__);
  callbacksFMPrefsChanged();
}

void TLEngine::KeptSettings::keep(const std::string& key, int64_t value) {
  properties.erase(std::remove_if(properties.begin(), properties.end(),
                                  [&key](const std::pair<std::string, int64_t>& p) { return p.first == key; }),
                   properties.end());
  properties.emplace_back(key, value);
}

void TLEngine::takeUpKeptSettings() {
  KeptSettings kept;
  {
    std::lock_guard<std::mutex> turn(modulesMutex_);
    std::swap(kept, keptSettings_);
  }
  log_info("The file modules take up %zu settings changed while the command worked%s", kept.properties.size(),
           kept.reset ? ", after a reset of all" : "");
  {
    // The turn goes back however the modules' hooks end: every later call and command waits
    // for it.
    struct GiveBack {
      TLEngine& engine;
      ~GiveBack() {
        {
          std::lock_guard<std::mutex> turn(engine.modulesMutex_);
          engine.moduleCallRuns_ = false;
        }
        engine.modulesFree_.notify_all();
      }
    } giveBack{*this};
    // As the calls would have done: the reset's notice, then each change with its enable
    // hook, the modules re-reading their settings once for all the changes.
    if (kept.reset) notify_post("PrefsChanged", nullptr);
    fm_prefs_post_batch_begin();
    for (const auto& [key, value] : kept.properties) {
      std::string path, name;
      split_key(key, &path, &name);
      fm_prop_set_int(path.c_str(), name.c_str(), value, 0);
    }
    fm_prefs_post_batch_end();
  }
  // An enable hook may have switched other definitions off: the preferences show them anew.
  callbacksFMPrefsChanged();
}

std::vector<std::string> TLEngine::CopyExtensions() {
  std::vector<std::string> out;
  DynArray* patterns = fil_module_all_extensions();
  if (!patterns) return out;
  const auto* data = static_cast<const char*>(patterns->data);
  for (int32_t i = 0; data && i < patterns->count; ++i) {
    const char* element = data + size_t(i) * kFilExtensionPatternSize;
    std::string text(element, strnlen(element, kFilExtensionPatternSize));
    if (text.rfind("*.", 0) == 0) text.erase(0, 2);
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  dynarray_free(patterns);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<TL::FmSourceEntry> TLEngine::FMGetSources() {
  openBracket("FMGetSources");
  std::vector<TL::FmSourceEntry> out;
  DynArray* list = dynarray_new(0, 0);
  if (list) {
    list->elem_size = int32_t(kFmSourceRecordSize);
    fm_source_list(list);
    const auto* data = static_cast<const uint8_t*>(list->data);
    for (int32_t i = 0; data && i < list->count; ++i) {
      fm_source source;
      if (fm_source_unpack(data + size_t(i) * kFmSourceRecordSize, kFmSourceRecordSize, &source) != 0)
        continue;
      if (source.index < 0) continue;
      TL::FmSourceEntry entry;
      entry.index = source.index;
      entry.enabled = source.enabled;
      entry.name = source.name;
      entry.kind = source.kind;
      entry.path = norvale::u8string(source.path);
      out.push_back(entry);
    }
    dynarray_free(list);
  }
  finishCommand(0, __LINE__);
  return out;
}

int TLEngine::FMSourceSetEnabled(int32_t index, bool enabled) {
  openBracket("FMSourceSetEnabled");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return status::kBusy;
  }
  const int rc = fm_source_set_enabled(index, enabled ? 1 : 0);
  turn.release();
  finishCommand(rc, __LINE__);
  callbacksFMPrefsChanged();
  return rc;
}

int TLEngine::FMSourceDelete(const std::vector<int32_t>& indexes) {
  openBracket("FMSourceDelete");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return status::kBusy;
  }
  int rc = indexes.empty() ? -1 : 0;
  for (int32_t index : indexes) {
    rc = gfm_delete_source(index);
    if (rc != 0) break;
  }
  turn.release();
  finishCommand(rc, __LINE__);
  callbacksFMPrefsChanged();  // also after a failure: some sources may be gone
  return rc;
}

int TLEngine::GFMAdd(const TL::GfmUserDefinition& d) {
  openBracket("GFMAdd");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return status::kBusy;
  }
  const int rc = gfm_add_user_definition(d.startPattern.c_str(), d.maxFileSize.c_str(),
                                         d.nameTemplate.c_str(), d.title.c_str());
  finishCommand(rc, __LINE__);
  return rc;
}

bool TLEngine::ValidatePattern(const std::string& pattern, std::string* error) {
  char message[512] = {};
  const int rc = gfm_check_pattern(pattern.c_str(), message, sizeof message);
  if (error && message[0]) *error = message;
  return rc == 0;
}

bool TLEngine::ValidateSize(const std::string& size) { return gfm_parse_size(size.c_str()) != -1; }

bool TLEngine::ValidateDefinition(const TL::GfmUserDefinition& d, std::string* error) {
  // The writer's own checks, on the fields GFMAdd would write, without writing.
  std::string text;
  if (gfm_user_definition_text(d.startPattern.c_str(), d.maxFileSize.c_str(), d.nameTemplate.c_str(),
                               d.title.c_str(), "", &text) == 0)
    return true;
  if (error) *error = gfm_error_text();
  return false;
}

int32_t TLEngine::AGFMNew() {
  openBracket("AGFMNew");
  const int32_t id = agfm_new();
  finishCommand(id < 0 ? -1 : 0, __LINE__);
  return id;
}

NV::Buffer TLEngine::AGFMAddFiles(int32_t session, const std::vector<TL::AgfmSample>& samples) {
  openBracket("AGFMAddFiles");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return {};
  }
  std::vector<agfm_sample_ref> refs;
  for (const TL::AgfmSample& s : samples) refs.push_back({s.path.c_str(), s.id});
  progress_push(0, int64_t(samples.size()));
  const std::vector<uint8_t> result = agfm_add_files(session, refs);
  progress_pop();
  finishCommand(result.empty() ? -1 : 0, __LINE__);
  return to_buffer(result);
}

NV::Buffer TLEngine::AGFMRemoveFiles(int32_t session, const std::vector<int32_t>& ids) {
  openBracket("AGFMRemoveFiles");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return {};
  }
  progress_push(0, int64_t(ids.size()));
  const std::vector<uint8_t> result = agfm_remove_files(session, ids);
  progress_pop();
  turn.release();
  finishCommand(result.empty() ? -1 : 0, __LINE__);
  callbacksFMPrefsChanged();
  return to_buffer(result);
}

NV::Buffer TLEngine::AGFMEnable(int32_t session, const std::vector<std::string>& paths) {
  openBracket("AGFMEnable");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return {};
  }
  const std::vector<uint8_t> result = agfm_enable(session, paths);
  turn.release();
  finishCommand(result.empty() ? -1 : 0, __LINE__);
  callbacksFMPrefsChanged();
  return to_buffer(result);
}

NV::Buffer TLEngine::AGFMSetMatching(int32_t session, int32_t mode) {
  openBracket("AGFMSetMatching");
  const std::vector<uint8_t> result = agfm_set_matching(session, mode);
  finishCommand(result.empty() ? -1 : 0, __LINE__);
  return to_buffer(result);
}

std::string TLEngine::AGFMLastError(int32_t session) {
  openBracket("AGFMLastError");
  agfm_state state;
  const bool known = agfm_get_state(session, &state);
  std::string text = known ? agfm_last_error(session) : std::string();
  finishCommand(known ? 0 : -1, __LINE__);
  return text;
}

int TLEngine::AGFMSave(int32_t session, const NV::Buffer& fields) {
  openBracket("AGFMSave");
  ModulesTurn turn(*this);
  if (!turn.held()) {
    finishCommand(status::kBusy, __LINE__);
    return status::kBusy;
  }
  agfm_user_fields user;
  int rc = agfm_user_fields_unpack(fields.data(), fields.size(), &user) ? agfm_save(session, user) : -1;
  turn.release();
  finishCommand(rc, __LINE__);
  callbacksFMPrefsChanged();
  return rc;
}

void TLEngine::AGFMEnd(int32_t session) { agfm_end(session); }
