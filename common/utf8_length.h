#pragma once
// UTF-8 character lengths, with no other dependency: the log escapes names with it, so it
// must not reach back into the text conversions (which log).
#include <cstddef>

// Length (1 to 4) of the well-formed UTF-8 character that starts at bytes[0], of at most
// `available` bytes, or 0 when none starts there (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, or a sequence cut short).
inline size_t utf8_sequence_length(const unsigned char* bytes, size_t available)
{
    if (available == 0) return 0;
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    unsigned char low = 0x80, high = 0xBF;
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (bytes[k] < 0x80 || bytes[k] > 0xBF) return 0;
    return length;
}
