#pragma once
// Reads a log file written by the log file library back into entries with a full time
// stamp, a level and a text, for the log viewer's parsed view. The file is outside data
// (it may be truncated, edited or not a log at all): every line is checked before use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/u8string.h"

// One logged message.
struct LogEntry {
  int64_t time = 0;           // seconds since 1970 of the message (local standard time)
  uint32_t milliseconds = 0;  // the line's milliseconds field
  int level = 3;              // LogLevel from the tag; 3 without tag or for an unknown one
  std::string text;           // continuation lines appended, each after an LF
};

// Parsing state; one per file, fed in pieces of any size.
struct LogParser {
  int64_t baseTime = 0;     // seconds since 1970 of the last hour header
  std::string pending;      // input not yet taken as complete lines
  bool haveHeader = false;  // an hour header was read (a header may convert to 0)
};

// The entries of the whole file at path, a leading UTF-8 byte-order mark skipped; empty
// when the file can't be read.
std::vector<LogEntry> read_log_file(const norvale::u8string& path);

// The entries completed by this piece of input. Empty for null bytes or length 0. A
// message line before the first hour header, or a first line that is neither, stops the
// parse: what is left is not parsed.
std::vector<LogEntry> parse_log_text(LogParser& parser, const char* bytes, size_t length);

// Takes the first complete line (up to the first LF, one CR before it dropped) out of
// buffer into line and returns true; false when buffer holds no LF (buffer unchanged).
bool split_lines(std::string& buffer, std::string& line);
