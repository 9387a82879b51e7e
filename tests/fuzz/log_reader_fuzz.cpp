// Feeds arbitrary bytes to the log reader's parser: whole, and cut into two pieces at a
// point chosen by the input, as a viewer reading a growing file would feed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);

    LogParser whole;
    auto entries = parse_log_text(whole, bytes, size);
    for (const LogEntry& e : entries) {
        if (e.text.size() > size) abort();  // an entry's text comes from the input
    }

    if (size > 0) {
        size_t cut = data[0] % size;
        LogParser pieces;
        parse_log_text(pieces, bytes, cut);
        parse_log_text(pieces, bytes + cut, size - cut);
    }

    std::string buffer(bytes, size);
    std::string line;
    size_t taken = 0;
    while (split_lines(buffer, line)) {
        taken += line.size() + 1;
        if (taken > size) abort();
    }
    if (buffer.find('\n') != std::string::npos) abort();
    return 0;
}
