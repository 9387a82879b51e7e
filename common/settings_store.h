#pragma once
// The engine's preferences store: one INI document in memory behind "settings.ini" in the
// engine's home folder ($XDG_DATA_HOME/Tessaril). The file modules keep their settings
// here, each in its own section; the file-module sources live in "FM_Src"; the store
// itself only knows "Global", the one section a reset keeps.
//
// Section and key names match without ASCII case ("global" and "Global" are one section);
// values are text, passed through byte for byte. Integers are stored as "%lld", floats as
// "%.4f". The store does not announce changes: whoever changes a setting posts
// "PrefsChanged" (common/notifications.h).
//
// Saving is deferred while a batch is open: the engine brackets the start-up of the file
// modules in one batch, so their defaults reach the disk in one write. Outside a batch a
// change stays in memory until a flush or the close of an outermost batch. Once anything
// has changed, every close of an outermost batch saves. A default filled in (prefs_fill_*)
// after a save causes no save of its own while the file still holds what that save wrote:
// every start fills it in again, and it reaches the file with the next save that something
// else causes.
//
// A missing settings file is not an error; an unreadable or unparsable one empties the
// store, so the program starts with defaults, and is kept aside as "settings.ini.damaged"
// (logged) before the next save writes a new file. A "settings.ini" that is the process's
// own symbolic link stays one: the file it leads to is read and replaced.
//
// One lock guards everything; it is held for the whole read of a load and the whole write
// of a save. Any thread may call any function here.
#include <cstddef>
#include <cstdint>

#include "common/u8string.h"

// The folder that holds "settings.ini" by default: the engine home,
// $XDG_DATA_HOME/Tessaril (~/.local/share/Tessaril without the variable).
norvale::u8string prefs_default_folder();
// The settings file becomes folder + "/settings.ini". Touches no file.
void prefs_set_folder(const norvale::u8string& folder);
// The full path of the settings file; empty until a folder is set.
norvale::u8string prefs_path();
// Reads the file into the document (which keeps what it had when the file can't be
// opened or is empty; is emptied when the file can't be read or parsed).
void prefs_load();
// Saves now, unless a batch is open.
void prefs_flush();
// Opens a batch (nesting allowed).
void prefs_batch_begin();
// Closes a batch; closing the outermost one saves when anything has ever changed.
// Nothing at depth 0.
void prefs_batch_end();

// 0 and the value copied into buffer (cut to size - 1 bytes, terminated); -1 and the
// buffer zeroed when section or key is null or the value is absent.
int prefs_get_string(const char* section, const char* key, char* buffer, size_t size);
// 0 and the value parsed as a base-10 integer into *out (text that is not a number gives
// 0); -1 and *out untouched when absent.
int prefs_get_int64(const char* section, const char* key, int64_t* out);
// Sets the value, creating the section and the key as needed, and marks the store changed.
// Names and values that would not load back equal are refused: line breaks anywhere, outer
// blanks, a byte-order mark in front, a "]" in a section, an empty key, a "=" in a key or
// one starting with "[", ";" or "#". A refusal or a failure of the document is logged
// ("prefs: can't set value (%d)") and changes nothing. Always 0.
int prefs_set_string(const char* section, const char* key, const char* value);
int prefs_set_int64(const char* section, const char* key, int64_t value);
int prefs_set_float(const char* section, const char* key, float value);
// As prefs_set_*, for a default value filled in where the store held none.
int prefs_fill_string(const char* section, const char* key, const char* value);
int prefs_fill_int64(const char* section, const char* key, int64_t value);
int prefs_fill_float(const char* section, const char* key, float value);
// Removes the key (an emptied section stays). 1 when something was removed, else 0.
int prefs_delete(const char* section, const char* key);
// Deletes every section not spelled exactly "Global" and marks the store changed.
void prefs_reset();

// Returns the store to its start-up state: empty document, no folder, no open batch,
// nothing changed. Writes nothing.
void prefs_discard();
// How many saves so far waited for their file to reach the disk. A save that makes the first
// file and holds no change but filled-in defaults does not wait.
uint64_t prefs_sync_count();
