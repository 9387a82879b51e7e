#pragma once
// Learning a file type from samples: the first and last 512 bytes of each sample are kept,
// the bytes all samples share at the start (and at the end) become the candidate pattern,
// the candidates are ranked and checked against the samples' interiors (a start pattern that
// recurs inside a sample would cut every file short), the result is rated with messages for
// the user, three matching strengths are offered, and on request a ".agfm" definition file
// is written into the "filemodules" folder and every definition reloaded.
//
// Sessions are numbered 1, 2, 3, ... per process. Calls come from the thread of the engine
// facade, one at a time; the session list is not locked.
#include <cstdint>
#include <string>
#include <vector>

constexpr int kAgfmResultPart = 6200;
constexpr int kAgfmSampleRecord = 272;
constexpr int kAgfmUserFields = 472;

// One sample to add: its path and the caller's number for it.
struct agfm_sample_ref {
  std::string path;
  int32_t id = 0;
};

// The user's choices when saving (the 472-byte record's fields).
struct agfm_user_fields {
  std::string title;      // empty: made from the folder name
  std::string folder;     // also the definition file's name
  std::string base, extension;
  uint32_t creator = 0, type = 0;
  int use_end_pattern = 0;
  int64_t max_file_size = 0, min_capture_size = 0, min_file_size = 0;
};
// The 472-byte form; false when fewer bytes are given.
bool agfm_user_fields_unpack(const uint8_t* bytes, size_t length, agfm_user_fields* out);

// What the last analysis found, for the dialog (also packed into the result buffer).
struct agfm_state {
  std::string start_text, end_text;
  int64_t largest = 0;
  int end_state = -1;  // -1 none, 0 found but not in use, 1 in use
  int end_rating = 0;  // 0 to 4
  double variety = 0, strength = 0;
  int status = 0;      // of the last adding: 0, or -5 when cancelled
  int acceptable = 0;
  std::string messages;
  int mode = 1;
  bool available[3] = {true, true, true};
  int candidates[3] = {0, 0, 0};  // candidate bytes in the pattern of each mode
};

// A new session's id, or -1.
int agfm_new();
// The result buffer (6,200-byte result part, then one 272-byte record per sample); empty
// when the id names no session.
std::vector<uint8_t> agfm_add_files(int id, const std::vector<agfm_sample_ref>& samples);
std::vector<uint8_t> agfm_remove_files(int id, const std::vector<int32_t>& sample_ids);
// The result part alone.
std::vector<uint8_t> agfm_set_matching(int id, int mode);
// The messages of adding and saving, cleared by the call.
std::string agfm_last_error(int id);
// 0, -1 (checks failed, messages set), -12 no such session, -13 a definition file of that
// folder name exists, or a write error.
int agfm_save(int id, const agfm_user_fields& fields);
std::vector<uint8_t> agfm_enable(int id, const std::vector<std::string>& paths);
// Ends a session (the dialog ends its session on every close and save).
void agfm_end(int id);
// The session's last analysis; false when the id names no session.
bool agfm_get_state(int id, agfm_state* out);
// Forgets every session (tests and teardown).
void agfm_reset_all();

// The 16-byte MD5 digest of the bytes fed.
struct agfm_md5 {
  agfm_md5();
  void update(const uint8_t* data, size_t length);
  void finish(uint8_t digest[16]);

 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t used_ = 0;
};
