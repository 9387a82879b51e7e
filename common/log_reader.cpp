#include "common/log_reader.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include "common/files.h"

namespace {

// The line grammar is read with a small scanner instead of sscanf: the input is outside
// data, and sscanf's behaviour on a number too large for its field is undefined.
// Numbers follow the scanf conventions the writer's format relies on: leading white
// space is skipped, a sign is accepted; a value that does not fit saturates.
class FieldScanner {
public:
    FieldScanner(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

    // "%u": optional white space, optional sign, at least one digit.
    bool readUnsigned(uint32_t& out)
    {
        bool negative = false;
        uint64_t value = 0;
        if (!readMagnitude(negative, value, UINT32_MAX)) return false;
        uint32_t v = static_cast<uint32_t>(value);
        out = negative ? static_cast<uint32_t>(0u - v) : v;
        return true;
    }

    // "%d".
    bool readSigned(int32_t& out)
    {
        bool negative = false;
        uint64_t value = 0;
        if (!readMagnitude(negative, value, uint64_t(INT32_MAX) + 1)) return false;
        if (negative)
            out = value > uint64_t(INT32_MAX) ? INT32_MIN : -static_cast<int32_t>(value);
        else
            out = value > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
        return true;
    }

    // A literal character of the pattern.
    bool literal(char c)
    {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // A blank in the pattern matches any run of white space, none included.
    void whitespace()
    {
        while (p_ != end_ && std::isspace(static_cast<unsigned char>(*p_))) ++p_;
    }

private:
    bool readMagnitude(bool& negative, uint64_t& value, uint64_t limit)
    {
        whitespace();
        const char* p = p_;
        if (p != end_ && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        if (p == end_ || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        value = 0;
        for (; p != end_ && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > limit) value = limit;  // saturate; stays far below overflow
        }
        p_ = p;
        return true;
    }

    const char* p_;
    const char* end_;
};

int clampToInt(int64_t v)
{
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// "%u-%u-%u %u:%u:%u %d": the hour header written before the first message of each hour.
// Sets `base` to the local standard time of the date and time written.
bool parseHourHeader(const std::string& line, int64_t& base)
{
    FieldScanner s(line);
    uint32_t year, month, day, hour, minute, second;
    int32_t zone;
    if (!s.readUnsigned(year) || !s.literal('-') || !s.readUnsigned(month) ||
        !s.literal('-') || !s.readUnsigned(day))
        return false;
    s.whitespace();
    if (!s.readUnsigned(hour) || !s.literal(':') || !s.readUnsigned(minute) ||
        !s.literal(':') || !s.readUnsigned(second))
        return false;
    s.whitespace();
    // The zone offset must be there for the line to count as a header, but the time is
    // taken as local standard time, so its value is not used.
    if (!s.readSigned(zone)) return false;

    struct tm tm = {};
    tm.tm_year = clampToInt(int64_t(year) - 1900);
    tm.tm_mon = clampToInt(int64_t(month) - 1);
    tm.tm_mday = clampToInt(day);
    tm.tm_hour = clampToInt(hour);
    tm.tm_min = clampToInt(minute);
    tm.tm_sec = clampToInt(second);
    tm.tm_isdst = 0;
    // A date that does not convert gives mktime's -1, which is kept as it is.
    base = static_cast<int64_t>(mktime(&tm));
    return true;
}

int levelFromTag(char letter)
{
    switch (letter) {
    case 'C': return 0;
    case 'E': return 1;
    case 'W': return 2;
    case 'U': return 4;
    case 'V': return 10;
    case 'D': return 15;
    case 'T': return 16;
    default: return 3;
    }
}

// Takes the line that starts at `pos` of `buffer` (up to the next LF, one CR before it
// dropped) and moves `pos` past its LF; false when no LF follows.
bool nextLine(const std::string& buffer, size_t& pos, std::string& line)
{
    size_t lf = buffer.find('\n', pos);
    if (lf == std::string::npos) return false;
    size_t end = lf;
    if (end > pos && buffer[end - 1] == '\r') --end;
    line.assign(buffer, pos, end - pos);
    pos = lf + 1;
    return true;
}

} // namespace

bool split_lines(std::string& buffer, std::string& line)
{
    size_t pos = 0;
    if (!nextLine(buffer, pos, line)) return false;
    buffer.erase(0, pos);
    return true;
}

std::vector<LogEntry> parse_log_text(LogParser& parser, const char* bytes, size_t length)
{
    std::vector<LogEntry> entries;
    if (!bytes || length == 0) return entries;
    parser.pending.append(bytes, length);

    // Lines are taken by position and the consumed part is cut off once at the end, so a
    // large file costs one pass and not one copy of the rest per line.
    const std::string& buffer = parser.pending;
    size_t pos = 0;
    std::string line;
    for (;;) {
        size_t lineStart = pos;
        if (!nextLine(buffer, pos, line)) break;

        if (!line.empty() && line[0] == ':') {
            if (!parser.haveHeader) {
                pos = lineStart;  // stopped: the line stays unparsed
                break;
            }
            FieldScanner s(line);
            uint32_t minutes, seconds, millis;
            if (!s.literal(':') || !s.readUnsigned(minutes) || !s.literal(':') ||
                !s.readUnsigned(seconds) || !s.literal('.') || !s.readUnsigned(millis))
                continue;
            LogEntry entry;
            entry.time = parser.baseTime + 60 * int64_t(minutes) + int64_t(seconds);
            entry.milliseconds = millis;
            entry.level = 3;
            if (line.size() < 15 || line[12] != '[' || line[14] != ']') {
                if (line.size() > 12) entry.text.assign(line, 12);
            } else {
                entry.level = levelFromTag(line[13]);
                if (line.size() > 16) entry.text.assign(line, 16);
            }
            entries.push_back(std::move(entry));
            continue;
        }

        int64_t base = 0;
        if (parseHourHeader(line, base)) {
            parser.baseTime = base;
            parser.haveHeader = true;
        } else if (entries.empty()) {
            pos = lineStart;
            break;
        } else {
            std::string& text = entries.back().text;
            text.push_back('\n');
            text.append(line);
        }
    }
    parser.pending.erase(0, pos);
    return entries;
}

std::vector<LogEntry> read_log_file(const norvale::u8string& path)
{
    std::string bytes;
    if (FILE* f = u8_fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
        fclose(f);
    }
    size_t skip = 0;
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        skip = 3;
    LogParser parser;
    return parse_log_text(parser, bytes.data() + skip, bytes.size() - skip);
}
