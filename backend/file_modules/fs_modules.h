#pragma once
// File-system modules: the file modules that scan a file system register its type here, and
// the settings tree feeds every file-system context its category settings ("Scanning/<name>"
// and "Recovery/<name>": the maximum of files per folder, the permission promotion and the
// owner change of recovered files).
//
// The scan store keeps the type list and the live contexts but sits below the file modules;
// registering a type installs the scan store's module table (fs_module_ops), through which
// a new context runs its module's fs_context_init and reads these settings.
#include <cstddef>
#include <cstdint>

struct FilModule;
struct FsContext;

// A size below sizeof(FsContext) is refused (-1). A code already registered takes the new
// module and keeps its size; otherwise the type goes to the head of the list. The module's
// fs_type becomes the code. -12 for a null module.
int fs_register_type(FilModule* module, int32_t type, size_t context_size);

// Reads "max_dir_entries" and the module's "perm_promote" and "chown" from the
// per-file-system settings nodes, then runs the context's settings_reloaded operation: 0.
int fs_apply_category_prefs(FsContext* fs);
// Subscribes fs_apply_prefs to "PrefsChanged", makes sure the category-level values exist
// and applies the settings to every live context.
void fs_init_categories();
// The "PrefsChanged" observer: category values, then every live context.
void fs_apply_prefs(const char* name, void* argument, void* context);
