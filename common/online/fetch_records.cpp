#include "common/online/fetch_records.h"

#include <algorithm>
#include <cstring>

namespace NV::net {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool isPlainField(std::string_view text) {
  return text.size() < kMaxRecordLine &&
         std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

std::string plainField(std::string_view text, size_t maxBytes) {
  std::string out(text.substr(0, std::min(maxBytes, kMaxRecordLine - 1)));
  if (out.size() < text.size()) {
    // Back off to the start of a UTF-8 sequence, so the cut never splits a character.
    size_t end = out.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    out.resize(end);
  }
  for (char& c : out)
    if (isControl(static_cast<unsigned char>(c))) c = ' ';
  return out;
}

std::string recordLine(std::string_view kind, std::initializer_list<std::string_view> fields) {
  if (kind.empty() || !isPlainField(kind) || fields.size() > kMaxRecordFields) return {};
  std::string line(kind);
  for (std::string_view field : fields) {
    if (!isPlainField(field)) return {};
    line += '\t';
    line += field;
  }
  if (line.size() >= kMaxRecordLine) return {};
  line += '\n';
  return line;
}

FetchRecordReader::FetchRecordReader(OnRecord onRecord, OnPayload onPayload)
    : onRecord_(std::move(onRecord)), onPayload_(std::move(onPayload)) {}

bool FetchRecordReader::refuse(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

std::string FetchRecordReader::failure() const {
  if (!error_.empty()) return error_;
  if (payloadLeft_ > 0) return "the output ended inside a payload";
  if (!line_.empty()) return "the output ended inside a record";
  if (!done_) return "the output ended before its end record";
  return {};
}

bool FetchRecordReader::takeLine(std::string_view line) {
  FetchRecord record;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const std::string_view part = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (!isPlainField(part)) return refuse("a control character in a record");
    if (start == 0)
      record.kind.assign(part);
    else if (record.fields.size() < kMaxRecordFields)
      record.fields.emplace_back(part);
    else
      return refuse("too many fields in a record");
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (record.kind.empty()) return refuse("a record without a kind");
  if (record.kind == "done") {
    if (!record.fields.empty()) return refuse("fields after done");
    done_ = true;
    return true;
  }
  uint64_t payload = 0;
  if (!onRecord_ || !onRecord_(record, &payload)) return refuse("record refused: " + record.kind);
  if (payload > 0 && !onPayload_) return refuse("a payload nobody takes");
  payloadLeft_ = payload;
  return true;
}

bool FetchRecordReader::feed(const char* data, size_t length) {
  if (!error_.empty()) return false;
  size_t at = 0;
  while (at < length) {
    if (done_) return refuse("output after done");
    if (payloadLeft_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, length - at));
      if (!onPayload_(data + at, take)) return refuse("payload refused");
      payloadLeft_ -= take;
      at += take;
      continue;
    }
    const char* newline = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
    const size_t stop = newline ? static_cast<size_t>(newline - data) : length;
    if (line_.size() + (stop - at) >= kMaxRecordLine) return refuse("a record line too long");
    line_.append(data + at, stop - at);
    at = stop;
    if (!newline) break;
    ++at;
    const std::string line = std::move(line_);
    line_.clear();
    if (!takeLine(line)) return false;
  }
  return true;
}

bool readFetchRecords(std::string_view stream, size_t maxRecords, std::vector<FetchRecord>* records,
                      std::string* reason) {
  std::vector<FetchRecord> found;
  FetchRecordReader reader([&](const FetchRecord& record, uint64_t*) {
    if (found.size() >= maxRecords) return false;
    found.push_back(record);
    return true;
  });
  reader.feed(stream.data(), stream.size());
  if (!reader.whole()) {
    if (reason) *reason = reader.failure();
    return false;
  }
  *records = std::move(found);
  return true;
}

}  // namespace NV::net
