#pragma once
// File-module sources: where file-type definitions come from. The built-in modules and
// definitions are the source "BUILTIN"; every definition file loaded by the definition-text
// module is a source of its own. A source can be disabled as a whole; the flag survives
// restarts in settings.ini, section "FM_Src", one key per source name (a source without a
// key counts as enabled).
//
// A source's index is its position in the table and the bit it sets in the source masks
// of the settings tree, so entries never move: a removed entry is marked free and reused
// by the next new source.
//
// The table is shared with the settings tree's lock (module_settings.h): the front end
// lists and toggles sources from its own thread while the engine worker reads them.
#include <cstddef>
#include <cstdint>

struct DynArray;

constexpr size_t kFmSourceNameSize = 32;
constexpr size_t kFmSourcePathSize = 1024;
// Bytes of one entry as the front end receives it (fm_source_list).
constexpr size_t kFmSourceRecordSize = 1068;
// Source masks of the settings tree hold 512 bits.
constexpr int32_t kFmSourceMax = 512;
constexpr int32_t FM_SOURCE_KIND_BUILTIN = 0;
constexpr int32_t FM_SOURCE_KIND_USER_FILE = 1;  // a file of the user's "filemodules" folder

// One source. The in-memory record; fm_source_pack gives the front end's 1068-byte form.
struct fm_source {
  int32_t index = -1;   // position in the table; -1 = free entry
  int32_t enabled = 0;
  char name[kFmSourceNameSize] = {};  // at most 31 characters
  int32_t kind = 0;
  char path[kFmSourcePathSize] = {};  // definition file path; empty for the built-in source
};

// The 1068-byte little-endian form: index, enabled, name[32], kind, path[1024].
void fm_source_pack(const fm_source& source, uint8_t out[kFmSourceRecordSize]);
// 0, or -16 when fewer than kFmSourceRecordSize bytes are given. Both texts end terminated.
int fm_source_unpack(const uint8_t* in, size_t length, fm_source* source);

// Creates the table once.
void fm_sources_init();
// The in-use entry of that exact name; when missing and create is set, a new entry (the
// first free one, else appended) with its enabled flag from "FM_Src" (default 1). Null
// when missing and not created, for a null name, or when the table is full.
// The pointer stays valid while the entry is in use.
fm_source* fm_source_find_or_add(const char* name, int create);
// The in-use entry with that index, or null.
fm_source* fm_source_get(int32_t index);
// A new array (element size sizeof(fm_source*); freed with dynarray_free) of the in-use
// entries of that kind.
DynArray* fm_source_list_by_kind(int32_t kind);
// Appends the packed form of every in-use entry to array (element size 1068).
void fm_source_list(DynArray* array);
// Sets the flag of the in-use entry and writes "FM_Src"/name; nothing for other indexes.
void fm_source_set_enabled_entry(int32_t index, int32_t enabled);
// Frees the entry (index -1, enabled 0) and deletes its "FM_Src" key; the other bytes stay
// until reuse. Nothing for an index not in use.
void fm_source_remove(int32_t index);
// The enabled flag of the first built-in entry in table order; 0 when there is none.
int32_t fm_builtin_source_enabled();
// Once: creates the table, finds or adds "BUILTIN" (kind 0) and makes it the current
// source; logs "Built-in FMs disabled by user preference" when it is disabled.
void fm_builtin_source_open();
// Disabling drops from the "File Modules" subtree the marks of the source and the nodes
// that only it defined; in both cases stores the flag and posts "PrefsChanged". 0.
int fm_source_set_enabled(int32_t index, int32_t enabled);

// The source the module code and the built-in definitions mark the settings tree with;
// -1 until the built-in source is opened.
int32_t fm_current_source();
void fm_set_current_source(int32_t index);

// Forgets the table and the current source (process teardown and tests).
void fm_sources_reset();
