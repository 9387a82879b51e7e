// The records between the fetch helper and the root process: what the helper writes reads
// back the same in chunks of any size, and a stream that is damaged, cut short or hostile is
// refused rather than taken in part.
#include "common/online/fetch_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using NV::net::FetchRecord;
using NV::net::FetchRecordReader;

namespace {

struct Read {
  std::vector<std::string> records;  // kind and fields joined by "|"
  std::string payload;
  bool whole = false;
  std::string failure;
};

// Reads the stream fed in pieces of `step` bytes; a "file" record announces its last field
// as payload bytes, every other record none.
Read readAll(const std::string& stream, size_t step) {
  Read result;
  FetchRecordReader reader(
      [&](const FetchRecord& r, uint64_t* payload) {
        std::string text = r.kind;
        for (const std::string& f : r.fields) text += "|" + f;
        result.records.push_back(text);
        if (r.kind == "file") *payload = std::stoull(r.fields.back());
        return r.kind != "refused";
      },
      [&](const char* data, size_t length) {
        result.payload.append(data, length);
        return true;
      });
  for (size_t at = 0; at < stream.size(); at += step)
    if (!reader.feed(stream.data() + at, std::min(step, stream.size() - at))) break;
  result.whole = reader.whole();
  result.failure = reader.failure();
  return result;
}

}  // namespace

TEST(FetchRecords, WhatIsWrittenReadsBackTheSameInAnyChunks) {
  const std::string bytes("\0\n\tbinary\r\n", 11);
  const std::string stream = NV::net::recordLine("item", {"6.0.10", "", "https://example.org/a b", "Title ü"}) +
                             NV::net::recordLine("file", {"a/b.txt", std::to_string(bytes.size())}) + bytes +
                             NV::net::recordLine("none", {}) + NV::net::recordLine("done", {});
  for (size_t step : {size_t(1), size_t(3), size_t(1024)}) {
    SCOPED_TRACE(step);
    const Read read = readAll(stream, step);
    EXPECT_TRUE(read.whole) << read.failure;
    EXPECT_EQ(read.records, (std::vector<std::string>{"item|6.0.10||https://example.org/a b|Title ü",
                                                      "file|a/b.txt|11", "none"}));
    EXPECT_EQ(read.payload, bytes);
  }
  // A field that could end a record or start another is never written.
  for (const char* bad : {"a\nb", "a\tb", "a\rb", "\x1b[2J", "\x7f"})
    EXPECT_EQ(NV::net::recordLine("item", {bad}), "") << bad;
  EXPECT_EQ(NV::net::recordLine("", {"x"}), "");
  EXPECT_EQ(NV::net::plainField("a\tb\nc\x01", 100), "a b c ");
  EXPECT_EQ(NV::net::plainField("aü", 2), "a");  // never half a character
}

TEST(FetchRecords, DamagedOrHostileStreamsAreRefused) {
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"no end record", "item\tx\n"},
      {"cut inside a record", "item\tx\ndone"},
      {"cut inside a payload", "file\t10\n12345"},
      {"after done", "done\nitem\tx\n"},
      {"done with fields", "done\tnow\n"},
      {"empty kind", "\tx\ndone\n"},
      {"control character", "item\tx\ry\ndone\n"},
      {"NUL", std::string("item\tx\0y\ndone\n", 14)},
      {"line too long", "item\t" + std::string(NV::net::kMaxRecordLine, 'x') + "\ndone\n"},
      {"too many fields", "item" + std::string(NV::net::kMaxRecordFields + 1, '\t') + "\ndone\n"},
      {"record refused", "refused\ndone\n"},
      {"payload larger than announced", "file\t2\nabcdone\n"},
  };
  for (const Case& c : cases) {
    const Read read = readAll(c.stream, 2);
    EXPECT_FALSE(read.whole) << c.what;
    EXPECT_FALSE(read.failure.empty()) << c.what;
  }
  std::vector<FetchRecord> records;
  std::string reason;
  EXPECT_TRUE(NV::net::readFetchRecords("a\nb\ndone\n", 2, &records, &reason)) << reason;
  EXPECT_EQ(records.size(), 2u);
  EXPECT_FALSE(NV::net::readFetchRecords("a\nb\nc\ndone\n", 2, &records, &reason));  // more than asked for
}
