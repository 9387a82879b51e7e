#pragma once
// What the fetch helper ("onlinefetch", a program of this project beside the executable)
// and the root process say to each other. The helper fetches from the web service and
// parses what came back without root; the root process takes only these records, plain
// values that it checks again itself before it uses one.
//
// A stream is a run of records. A record is one line: its kind and its fields, separated by
// TAB and ended by LF, at most kMaxRecordLine bytes. No field holds a control character
// (0x00-0x1F, 0x7F), so no value can end a record or start another. A record that announces
// a payload (a file's bytes, certificates) is followed by exactly that many raw bytes. A
// stream is whole only when its last record is "done", so one that a crash or a kill cut
// short is never taken for a result.
//
// The helper's standard input, from the root process:
//   ca <bytes>               + payload: the certificates to trust (PEM text) when a file of
//                            them is set; 0 bytes when that file could not be read, so the
//                            helper fails rather than trust the system's store instead
//   field <name> <value>     a form field of the request (promotions)
// Its standard output, by mode:
//   appcast     item <version> <shown version> <link> <title>   (at most 500)
//   promotion   promotion <title> <url> <width> <height> <key> <check box label>
//                         <disable check box 0|1> <force 0|1>, or none
//   manifest    manifest <version>, then node <location> <package>   (at most 1024)
//   packages    for each package: package <name>, its members as folder <member> and
//               file <member> <bytes> + payload, then end <name>; or, in place of all that,
//               failed <name> <kind> <code> <detail>
// then, in every mode, done. In place of the mode's records a stream may hold
//   error <kind> <code>      kind "network" (code: the HTTP client's error), "status" (the
//                            HTTP status other than 200) or "invalid" (the reply was refused)
// and then done.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace NV::net {

constexpr size_t kMaxRecordLine = 16 * 1024;
constexpr size_t kMaxRecordFields = 12;

struct FetchRecord {
  std::string kind;
  std::vector<std::string> fields;
};

// True when the text can be a field as it is: no control character, not too long.
bool isPlainField(std::string_view text);
// The text with every control character as a blank and cut to at most maxBytes (never
// inside a UTF-8 sequence): texts for display taken from outside data.
std::string plainField(std::string_view text, size_t maxBytes);

// One record's line with its LF; empty when a field is not plain or the line too long.
std::string recordLine(std::string_view kind, std::initializer_list<std::string_view> fields);

// Reads a stream as it arrives, in chunks of any size. Every record goes to onRecord, which
// checks it and says how many payload bytes follow it (0: none); those go to onPayload in
// chunks. A line too long, a control character, an empty kind, too many fields, a callback
// that refuses or anything after "done" refuses the stream for good.
class FetchRecordReader {
public:
  using OnRecord = std::function<bool(const FetchRecord& record, uint64_t* payloadBytes)>;
  using OnPayload = std::function<bool(const char* data, size_t length)>;

  explicit FetchRecordReader(OnRecord onRecord, OnPayload onPayload = {});

  // False once the stream is refused.
  bool feed(const char* data, size_t length);
  // True when the stream ended whole: "done" read and nothing after it.
  bool whole() const { return error_.empty() && done_; }
  // Why the stream was refused, or why it is not whole; empty while it reads well.
  std::string failure() const;

private:
  bool refuse(std::string why);
  bool takeLine(std::string_view line);

  OnRecord onRecord_;
  OnPayload onPayload_;
  std::string line_;
  uint64_t payloadLeft_ = 0;
  bool done_ = false;
  std::string error_;
};

// Reads a whole stream of records without payloads (every mode but packages): at most
// maxRecords records before "done". False with the reason otherwise.
bool readFetchRecords(std::string_view stream, size_t maxRecords, std::vector<FetchRecord>* records,
                      std::string* reason);

}  // namespace NV::net
