#pragma once
// Generic file types: definitions written in a small line-oriented text language, loaded
// from the built-in text and from the user's "filemodules" folder, and matched by one file
// module ('gfm ') in the deep scan. Each definition is a subtype of that module: the subtype
// number of a span is the definition's slot.
//
// A definition names a display title, an output folder under a category folder, a name
// template, the bytes a file starts with (each at its own offset) and optionally the bytes
// it ends with. Matching a block costs one lookup per anchor offset (a start-byte table;
// most blocks end there) and then at most 32 table lookups of eight 64-bit words before any
// definition is compared byte by byte, whatever the number of definitions, and never
// allocates. A start-pattern byte may lie anywhere in the first 2,048 bytes of a file: in
// the deep scan, where a sector of 512 bytes is offered, the bytes that follow it in the
// same read are used as they are, and only a definition whose earlier bytes all agree has
// the rest read from the medium (up to its end). No byte is compared beyond what is given
// or read.
//
// The language (every key and its short form):
//   Title:/T:, Folder:/D:, ParentFolder:/P:, NameTemplate:/N:, StartPattern:/S:,
//   StartPatternRepeats:, EndPattern:/E:, L:, Ignore:/I:, Disabled:, MaxFileSize:,
//   MinCaptureSize:, MinFileSize:, CreatorType:/C:, SampleFile:.
// Pattern tokens: hexadecimal bytes ("0A"), "x" (any byte), "@offset" (hex), "#count" (hex
// repeat of the next token) and quoted texts with backslash escapes. ";" starts a comment.
//
// C-style status codes; the engine calls these from one thread at a time (the deep scan's
// worker or the thread of the engine facade). The parser's error text and the path-text
// buffer are shared and not reentrant.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_settings.h"

struct DynArray;
struct fm_node;
struct fm_out_node;

constexpr uint32_t kGfmId = fm_code("gfm ");
constexpr int kGfmMaxDefinitions = 512;
constexpr int kGfmMaxPattern = 512;
constexpr int kGfmMaxTokens = 512;
constexpr int kGfmLineSize = 1024;
constexpr int kGfmPositions = 32;
constexpr int kGfmExaminedBytes = 2048;  // bytes of a file start that matching may look at
constexpr int kGfmBlockBytes = 512;      // the sector the deep scan offers at each position
constexpr int kGfmMaskWords = kGfmMaxDefinitions / 64;
constexpr int kGfmAnchors = 4;
constexpr int kGfmZeroWitnesses = 16;
constexpr int kGfmMaxIgnore = 32;
constexpr int64_t kGfmDefaultMaxFileSize = 4194304;

// Kinds of definition text (also the definition's kind byte).
constexpr uint8_t GFM_KIND_BUILTIN = 0;
constexpr uint8_t GFM_KIND_GFM = 1;
constexpr uint8_t GFM_KIND_AGFM = 2;

// Line flags.
constexpr uint32_t GFM_LINE_MAX_SIZE = 1;
constexpr uint32_t GFM_LINE_MIN_CAPTURE = 2;
constexpr uint32_t GFM_LINE_MIN_FILE = 4;
constexpr uint32_t GFM_LINE_REPEATS = 8;
constexpr uint32_t GFM_LINE_DISABLED = 16;

struct gfm_token {
  std::string text;
  int quoted = 0;
};

struct gfm_definition {
  fm_node* node = nullptr;
  char folder[256] = {};
  char title[256] = {};
  char parent[256] = {};
  char base[256] = {};
  char extension[16] = {};
  fm_out_node* out_node = nullptr;
  uint32_t creator_default = 0, type_default = 0;
  uint32_t creator = 0, type = 0;
  int enabled = 0;
  int live = 0;
  int group = 0;
  int start_length = 0;
  int points = 0;
  int64_t max_file_size = 0, min_capture_size = 0, min_file_size = 0;
  int64_t max_file_size_given = 0, min_capture_given = 0, min_file_size_given = 0;
  uint32_t line_flags = 0;
  int repeats_default = 0;
  uint8_t start_bytes[kGfmMaxPattern] = {};
  uint16_t start_offsets[kGfmMaxPattern] = {};
  std::vector<gfm_token> length_tokens;
  std::vector<gfm_token> end_tokens;
  uint8_t end_bytes[kGfmMaxPattern] = {};
  uint8_t end_mask[kGfmMaxPattern] = {};
  int end_length = 0;
  int source = 0;
  uint32_t source_flags = 0;
  DynArray* ignore_list = nullptr;  // fm_path_entry* elements; owned
  uint32_t* starts = nullptr;
  int repeats = 0;
  uint8_t kind = 0;
};

// The definition slots. Room for every slot is reserved at once, so a slot never moves and
// its number is its offset from the first, but a slot is built (and its memory touched) only
// when a definition first takes it: the built-in text fills fewer than half of them, and a
// process that never loads more keeps the rest of the 2.5 MiB out of its resident memory.
// Slots below built() hold a definition or a cleared one; no slot above is ever read.
class gfm_slots {
 public:
  gfm_slots()
      : base_(static_cast<gfm_definition*>(::operator new(
            sizeof(gfm_definition) * kGfmMaxDefinitions, std::align_val_t{alignof(gfm_definition)}))) {}
  ~gfm_slots() {
    for (int i = built_ - 1; i >= 0; --i) base_[i].~gfm_definition();
    ::operator delete(base_, std::align_val_t{alignof(gfm_definition)});
  }
  gfm_slots(const gfm_slots&) = delete;
  gfm_slots& operator=(const gfm_slots&) = delete;
  // Slot i, built first (with every slot below it) when it has not been; i is below
  // kGfmMaxDefinitions.
  gfm_definition* take(int i) {
    while (built_ <= i) {
      new (base_ + built_) gfm_definition();
      ++built_;
    }
    return base_ + i;
  }
  int built() const { return built_; }
  operator gfm_definition*() { return base_; }
  operator const gfm_definition*() const { return base_; }

 private:
  gfm_definition* base_;
  int built_ = 0;
};

struct gfm_position {
  uint16_t offset = 0;
  uint64_t masks[256][kGfmMaskWords] = {};
};

// The start-byte dispatch: every enabled definition is filed under one byte of its start
// pattern (its anchor), at one of a few offsets shared by many definitions. A block's byte
// at each anchor offset picks the definitions that may start there; most blocks pick none
// and cost one lookup per anchor offset.
struct gfm_anchor {
  uint16_t offset = 0;
  uint64_t masks[256][kGfmMaskWords] = {};
  uint64_t anchored[kGfmMaskWords] = {};  // every definition filed here, whatever its byte
};

struct Context_gfm : FilModule {
  ~Context_gfm() override;
  int use_matcher = 0;
  gfm_position positions[kGfmPositions];
  int positions_in_use = 0;
  int16_t offset_map[kGfmExaminedBytes] = {};
  uint64_t enabled_mask[kGfmMaskWords] = {};
  // What the start table above was built from (each matching definition's slot and start
  // pattern): a build from the same definitions is skipped.
  std::vector<uint8_t> start_table_source;
  int words_in_use = 1;
  gfm_anchor anchors[kGfmAnchors];
  int anchors_in_use = 0;
  uint64_t unanchored_mask[kGfmMaskWords] = {};  // definitions beyond the anchor offsets
  // Zero blocks (the commonest blocks of a disk) are refused before the start table: every
  // matching definition wants a non-zero byte at one of these offsets, so a block with zeros
  // at all of them (or too short to hold them) starts none. No offsets when some definition
  // can start with zeros only or the offsets would be too many.
  uint16_t zero_witnesses[kGfmZeroWitnesses] = {};
  int zero_witness_count = 0;
  int zero_refused = 0;
  int definition_count = 0;
  gfm_slots definitions;  // slots below definition_count are built
  int current_source = -1;
  uint32_t current_source_flags = 0;
  int last_load_result = 0;
  gfm_definition* current = nullptr;
  int definition_open = 0;
  // While a text loads: slots by a hash of their output fields (parent, folder, name, extension),
  // so a finished definition meets only the few that may share its output, not every slot.
  // Null outside a load: a finish then looks through every slot.
  std::unordered_map<uint64_t, std::vector<int>>* output_slots = nullptr;
  int busy = 0;
  // The settings count and the number of definitions when the settings were last applied:
  // a scan applies them again only when either has moved.
  FmSettingsStamp applied_generation;
  int applied_count = -1;
  int good_count = 0;
  uint8_t current_kind = 0;
  struct Bmatch8* matcher = nullptr;  // end-pattern search, kept between files
  // Bytes read from the medium for candidates whose start pattern reaches past the bytes
  // offered: look_length bytes at look_position (-1: none). Twice what one start needs, so
  // that the candidates of the next few sectors find theirs here too.
  uint8_t look[2 * kGfmExaminedBytes] = {};
  int64_t look_position = -1;
  int look_length = 0;
  uint8_t window_ring[kGfmMaxPattern] = {};  // end-pattern search without the matcher
};

// ---- Language ----

// Cuts the line into tokens (at most max): the count.
int gfm_tokenize(const char* line, std::vector<gfm_token>* tokens, int max);
// 0 accepted, -1 refused (message in gfm_error_text()).
int gfm_parse_line(Context_gfm* module, const std::vector<gfm_token>& tokens);
// 0 accepted, 1 accepted into another slot, -1 refused.
int gfm_finish_definition(Context_gfm* module);
// After a Title: line finished the previous definition (result `finished`): takes the slot
// of the new one. 0, or -1 when all slots are in use (the lines up to the next title then
// change nothing).
int gfm_begin_definition(Context_gfm* module, int finished);
// Compiles tokens[first..] as a start pattern into the definition: 0 or -1.
int gfm_compile_start_pattern(gfm_definition* def, const std::vector<gfm_token>& tokens,
                              size_t first);
// The pattern length, or -1.
int gfm_compile_end_pattern(const std::vector<gfm_token>& tokens, size_t first, uint8_t* bytes,
                            uint8_t* mask, int capacity);
// 0 valid, -1 invalid (message in the buffer), -12 no text.
int gfm_check_pattern(const char* text, char* message, size_t size);
// Bytes, or -1 when the text is not a size.
int64_t gfm_parse_size(const char* text);
// Appends the pattern text of a byte/mask pattern. Flags: 1 every any-byte as "x" (with 2),
// 2 end-pattern style (no "@"), 4 no quoted texts.
void gfm_pattern_text(std::string* out, const uint8_t* bytes, const uint8_t* mask, int length,
                      int flags);
// The size text ("50.0MB"; at most 1,024 bytes as "<n>B" so that it reads back).
const char* gfm_size_text(int64_t value, char* buffer, size_t size);
// The parser's last message (and the writers' refusals).
const char* gfm_error_text();
// A value token's text as the definition means it (Title:, Folder:, ParentFolder:,
// NameTemplate:, SampleFile:, Ignore:): a backslash before a double quote escapes it; every
// other backslash stands as it is.
std::string gfm_value(const std::string& token);
// Appends the quoted token that reads back as the value: true, or false with the message
// in the error text ("what" names the field) when no token can hold it (a line break, a
// zero byte, a backslash at its end).
bool gfm_quote_value(const std::string& value, const char* what, std::string* out);

// ---- Engine ----

// Creates or resets the module and loads the built-in text and the folder.
void gfm_init();
Context_gfm* gfm_module();
// kind 0: the given text (the built-in one); 1 a file. 0, or -4 when it cannot be read.
int gfm_load_text(Context_gfm* module, const char* path, const char* text, int kind);
// Loads every ".gfm" and ".agfm" file of the folder. A file is read only when it is a
// regular file of at most 1 MiB, opened beneath the folder without blocking and without
// following a link out of it: a FIFO would hold the engine's start for good, a device could
// answer without end, and a huge file would cost its size at every start. What is passed
// over is logged with the reason.
int gfm_load_folder(Context_gfm* module, const char* folder, int kind);
// Copies a definition file into the folder and reloads: the reload's result, -1, -13 when
// the target exists and overwrite is 0, or a copy or folder error.
int gfm_load_file(const char* path, int overwrite);
int gfm_unload_source(int index, int delete_file);
int gfm_delete_source(int index);
// The "filemodules" folder: the engine home (the settings folder) joined with it.
const char* gfm_folder();
// Tests and embedders: another folder (null returns to the default).
void gfm_set_folder(const char* folder);
int gfm_apply_settings(Context_gfm* module);
// Every definition on, the ones a colliding group switches off included, with the settings
// applied and the start table built again: the set-up of benchmark and fuzzing runs that
// match with every definition; the application never calls it.
void gfm_enable_every_definition(Context_gfm* module);
int gfm_check_duplicates(Context_gfm* module);
int gfm_on_enable(fm_node* node, void* module, int value, int query);
gfm_definition* gfm_find_definition(Context_gfm* module, const char* path);
// Flags: 1 without the translated "File Modules", 2 without the name component.
const char* gfm_definition_path(const gfm_definition* def, int flags);
// Appends 264-byte records {path[256], fm_id, slot}; flag 4: every slot.
void gfm_list_definitions(Context_gfm* module, DynArray* list, int flags);
// The engine's GFMAdd: writes the title as given as the definition's title and folder into
// "<folder>/<sanitised title>.gfm" and reloads. 0 or a status; -1 with the reason in the
// error text (and the log) for a definition its text cannot hold.
int gfm_add_user_definition(const char* start_pattern, const char* max_size,
                            const char* name_template, const char* title);

// A learned definition (the Typesmith writer's values).
struct gfm_learned {
  std::string title;
  std::string folder;
  std::string base, extension;
  std::vector<std::string> samples;
  std::string start_pattern, end_pattern;
  bool use_end = false;
  uint32_t creator = 0, type = 0;
  int64_t max_file_size = 0, min_capture_size = 0, min_file_size = 0;
  std::vector<std::string> ignore;
};
// The ".agfm" text of a learned definition (ctime_text: the first line's time) in *text: 0,
// or -1 with the message in the error text when a value cannot be written so that it
// loads back as it is (a field the loader refuses or cuts, a line too long to be read).
int gfm_learned_text(const gfm_learned& learned, const char* ctime_text, std::string* text);
// The ".gfm" text of a hand-written definition, with the same promise and refusals (an
// invalid pattern or size among them, and a title of which no file name can be made).
int gfm_user_definition_text(const char* start_pattern, const char* max_size,
                             const char* name_template, const char* title,
                             const char* ctime_text, std::string* text);
// Writes "<folder>/<sanitised folder name>.agfm" safely (no link followed, replaced by
// rename) and reloads: 0, -13 when that file exists, or a status; the written path in *path
// when given. A definition its text cannot hold is refused with -1 before anything is
// written, the reason in *refusal when given.
int gfm_write_learned(const gfm_learned& learned, std::string* path, std::string* refusal = nullptr);
// A file name for the folder from a user's title: no separators, quotes, "..", or control
// characters; empty when nothing but points and blanks is left.
std::string gfm_safe_file_name(const char* title);

// ---- Matching ----

// Builds the table from the live, enabled definitions' start patterns; nothing to do when
// those are what the table was last built from.
void gfm_build_start_table(Context_gfm* module);
// Packed score; sets module->subtype. The data's length bytes are all there is: a start
// byte beyond them fails. Never reads past length.
uint32_t gfm_match_definitions(Context_gfm* module, const uint8_t* block, int length);
int gfm_find_end(Context_gfm* module);
int gfm_find_end_pattern(Context_gfm* module, gfm_definition* def);
// Whether the definition's start pattern matches the data (bytes beyond length fail).
bool gfm_definition_matches(const gfm_definition* def, const uint8_t* data, int length);

// Engine start for the deep scan with the generic definitions: the reconstructed-files
// module, the built-in table, then this module last (fil_modules_init).
bool gfm_modules_init();
// The init row of this module, for the engine's module table.
fil_module_init_row gfm_init_row();

// The built-in definitions text.
const char* gfm_builtin_text();
size_t gfm_builtin_text_size();
