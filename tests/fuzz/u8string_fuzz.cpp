// Builds strings from arbitrary bytes (as UTF-8, UTF-16 and UTF-32) and drives the string's
// operations and the on-disk text decoders with them. Rejections must be the documented
// exceptions; every accepted or produced text must stay valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/text_encoding.h"
#include "common/u8string.h"

using norvale::u8string;

namespace {

// Keeps the quadratic searches cheap; the rest of the input still reaches the decoders.
constexpr size_t kMaxText = 16 * 1024;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkValid(const std::string& bytes) {
    check(u8string::validate(bytes.data(), bytes.data() + bytes.size(), nullptr, nullptr) ==
          bytes.data() + bytes.size());
}

size_t countCodePoints(const std::string& bytes) {
    size_t counted = 0;
    for (unsigned char c : bytes)
        counted += (c & 0xC0) != 0x80;
    return counted;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

void exercise(const u8string& s, uint8_t a, uint8_t b) {
    checkValid(s.bytes());
    const size_t length = s.length();
    check(length == countCodePoints(s.bytes()));

    // UTF-16 round trip: the units give back the same bytes (the converter drops trailing
    // NULs), and a string built from them is the NFC form.
    const std::u16string wide = s.to_wstring();
    std::string unterminated = s.bytes();
    while (!unterminated.empty() && unterminated.back() == '\0')
        unterminated.pop_back();
    check(wideToUtf8(wide) == unterminated);
    const u8string fromWide(wide);
    check(fromWide.bytes() == (s.empty() ? std::string()
                                         : u8string::normalize(s.data(), s.size(), u8string::kNfcOptions)));

    const size_t pos = length ? a % (length + 1) : 0;
    const size_t n = b % 17;
    const u8string piece = s.substr(pos, n);
    checkValid(piece.bytes());
    check(piece.length() == (pos < length ? std::min(n, length - pos) : 0));
    if (!piece.empty()) {
        check(s.find(piece) <= pos);
        check(s.find(piece, 0, u8string::kCaseInsensitive) <= pos);
        const size_t last = s.rfind(piece);
        check(last != u8string::npos && last >= pos);
        check(s.find(piece.at(0), 0, u8string::kCaseInsensitive) <= pos);
        check(s.compare(pos, n, piece) == 0);
    }
    check(sign(s.compare(piece, 1)) == -sign(piece.compare(s, 1)));
    check(s.compare(s, 1) == 0);
    check(s == u8string(s));

    // Every edit keeps the text valid and the cached count true.
    u8string edited(s);
    const auto consistent = [&edited] {
        checkValid(edited.bytes());
        check(edited.length() == countCodePoints(edited.bytes()));
    };
    edited.insert(pos, piece);
    consistent();
    edited.erase(pos, n);
    consistent();
    edited.pop_back();
    consistent();
    edited.append(piece);
    consistent();
    edited.insert(edited.begin(), static_cast<char32_t>(0x300 + b % 0x70));  // a combining mark
    consistent();
    check(edited.hash() == u8string(edited).hash());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t a = data[0];
    const uint8_t b = data[1];
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t textSize = std::min(size - 2, kMaxText);

    try {
        exercise(u8string(std::string(text, textSize)), a, b);
    } catch (const utf8::invalid_utf8&) {
    }

    std::u16string units(textSize / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
    try {
        exercise(u8string(units), b, a);
    } catch (const utf8::invalid_utf16&) {
    }

    std::u32string points(textSize / 4, U'\0');
    for (size_t i = 0; i < points.size(); ++i) {
        const uint8_t* p = data + 2 + 4 * i;
        points[i] = static_cast<char32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24));
    }
    try {
        exercise(u8string(points), a, b);
    } catch (const utf8::invalid_code_point&) {
    }

    // The decoders of on-disk text take the whole input.
    for (int encoding = 0; encoding < 4; ++encoding) {
        checkValid(decodeToUtf8(data + 2, static_cast<TextEncoding>(encoding),
                                static_cast<ptrdiff_t>(size - 2)));
        char out[64];
        const int status = unicode_to_utf8(data + 2, static_cast<unsigned>(size - 2), encoding + 1,
                                           out, 1 + a % sizeof out);
        if (status == 0)
            checkValid(out);
    }
    for (size_t i = 0; i + 4 <= textSize; i += 4)
        (void)valid_name_char(text + i, 1 + (data[2 + i] & 3));
    return 0;
}
