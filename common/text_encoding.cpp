#include "common/text_encoding.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <utf8.h>
#include <utf8proc.h>

#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/status.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Mac OS Roman, bytes 0x80 to 0xFF (bytes below are ASCII).
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
    0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
    0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
    0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
    0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
    0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
    0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3,
    0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
    0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
    0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
    0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Windows-1252, bytes 0x80 to 0x9F (0xA0 up is Latin-1). The five holes map to the C1
// controls of the same value, as the platform's converter does.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum class Charset { None, Utf8, MacRoman, Windows1252, Latin1 };

Charset charsetOf(unsigned codePage) {
    switch (codePage) {
    case kCodePageSystem:
    case kCodePageUtf8:
        return Charset::Utf8;
    case kCodePageMac:
    case kCodePageMacRoman:
        return Charset::MacRoman;
    case kCodePageWindows1252:
        return Charset::Windows1252;
    case kCodePageLatin1:
        return Charset::Latin1;
    default:
        return Charset::None;
    }
}

char16_t singleByteToUnit(Charset charset, unsigned char b) {
    if (b < 0x80)
        return b;
    if (charset == Charset::MacRoman)
        return kMacRoman[b - 0x80];
    if (charset == Charset::Windows1252 && b < 0xA0)
        return kWindows1252[b - 0x80];
    return b;
}

// The byte of a single-byte code page for a code point, or -1 when it has none.
int unitToSingleByte(Charset charset, char32_t cp) {
    if (cp < 0x80)
        return static_cast<int>(cp);
    if (charset == Charset::Latin1)
        return cp <= 0xFF ? static_cast<int>(cp) : -1;
    if (charset == Charset::Windows1252 && cp >= 0xA0 && cp <= 0xFF)
        return static_cast<int>(cp);
    const char16_t* table = charset == Charset::MacRoman ? kMacRoman : kWindows1252;
    const size_t count = charset == Charset::MacRoman ? 128 : 32;
    for (size_t i = 0; i < count; ++i) {
        if (table[i] == cp)
            return static_cast<int>(0x80 + i);
    }
    return -1;
}

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

std::u16string multiByteToWide(const char* bytes, ptrdiff_t length, unsigned codePage) {
    const Charset charset = charsetOf(codePage);
    if (!bytes || charset == Charset::None || length == 0 || length < -1)
        return {};
    // With -1 the terminating NUL is converted too and ends the result.
    const size_t n = length == -1 ? std::strlen(bytes) + 1 : static_cast<size_t>(length);
    std::u16string out;
    out.reserve(n);
    if (charset != Charset::Utf8) {
        for (size_t i = 0; i < n; ++i)
            out.push_back(singleByteToUnit(charset, static_cast<unsigned char>(bytes[i])));
        return out;
    }
    // Lenient like the platform's converter without its strict flag: a malformed sequence
    // becomes U+FFFD and decoding goes on after it.
    const char* it = bytes;
    const char* end = bytes + n;
    while (it < end) {
        uint32_t cp = 0;
        if (utf8::internal::validate_next(it, end, cp) != utf8::internal::UTF8_OK) {
            out.push_back(kReplacement);
            ++it;
            while (it < end && isContinuation(static_cast<unsigned char>(*it)))
                ++it;
            continue;
        }
        if (cp <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

std::string wideToMultiByte(const char16_t* units, ptrdiff_t count, unsigned codePage) {
    const Charset charset = charsetOf(codePage);
    if (!units || charset == Charset::None || count == 0 || count < -1)
        return {};
    const size_t n =
        count == -1 ? std::char_traits<char16_t>::length(units) + 1 : static_cast<size_t>(count);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = (cp - 0xD800) * 0x400 + (units[i + 1] - 0xDC00) + 0x10000;
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // an unpaired surrogate has no encoding
        }
        if (charset == Charset::Utf8) {
            utf8::unchecked::append(static_cast<uint32_t>(cp), std::back_inserter(out));
        } else {
            const int b = unitToSingleByte(charset, cp);
            out.push_back(b < 0 ? '?' : static_cast<char>(b));
        }
    }
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

std::string wideToUtf8(const std::u16string& text) {
    return wideToMultiByte(text.data(), static_cast<ptrdiff_t>(text.size()), kCodePageUtf8);
}

std::string decodeToUtf8(const void* bytes, TextEncoding encoding, ptrdiff_t length) {
    if (!bytes || length < -1)
        return {};
    const auto* p = static_cast<const unsigned char*>(bytes);
    const size_t n = length == -1 ? std::strlen(static_cast<const char*>(bytes))
                                  : static_cast<size_t>(length);
    switch (encoding) {
    case kTextEncodingUtf16LE:
    case kTextEncodingUtf16BE: {
        if (encoding == kTextEncodingUtf16BE && n % 2 != 0)
            return {};
        std::u16string units(n / 2, u'\0');  // an odd last byte of little-endian text is ignored
        for (size_t i = 0; i < units.size(); ++i) {
            const unsigned lo = p[2 * i];
            const unsigned hi = p[2 * i + 1];
            units[i] = static_cast<char16_t>(encoding == kTextEncodingUtf16LE ? (hi << 8) | lo
                                                                              : (lo << 8) | hi);
        }
        return wideToUtf8(units);
    }
    case kTextEncodingMacRoman:
    case kTextEncodingWindows1252: {
        const unsigned codePage =
            encoding == kTextEncodingMacRoman ? kCodePageMac : kCodePageWindows1252;
        const std::u16string wide =
            multiByteToWide(static_cast<const char*>(bytes), static_cast<ptrdiff_t>(n), codePage);
        return wideToUtf8(wide);
    }
    default:
        return {};
    }
}

int unicode_to_utf8(const void* source, unsigned size, int encoding, char* destination,
                    size_t destinationSize) {
    static const char* const kFunction = "unicode_to_utf8";
    if (size == 0)
        return status::kFailed;
    // Nothing can be written without room for the terminator.
    if (!source || !destination || destinationSize == 0)
        return status::kFailed;
    if ((encoding == 1 || encoding == 2) && size % 2 != 0) {
        log_error("%s: Uneven number of bytes passed in", kFunction);
        return status::kFailed;
    }
    const auto* src = static_cast<const unsigned char*>(source);
    if (encoding == 2) {
        // Plain HFS+ names are ASCII in big-endian units: copy the low bytes directly.
        bool ascii = true;
        for (unsigned i = 0; i < size && ascii; i += 2)
            ascii = src[i] == 0 && src[i + 1] <= 0x7F;
        if (ascii) {
            const size_t count = std::min<size_t>(size / 2, destinationSize - 1);
            for (size_t i = 0; i < count; ++i)
                destination[i] = static_cast<char>(src[2 * i + 1]);
            destination[count] = '\0';
            return status::kOk;
        }
    }
    if (encoding < 1 || encoding > 4)
        return status::kBadArgument;
    const std::string text =
        decodeToUtf8(source, static_cast<TextEncoding>(encoding - 1), static_cast<ptrdiff_t>(size));
    if (text.empty())
        log_error("%s: Couldn't convert %u bytes to utf8 from %d", kFunction, size, encoding);
    // The bounded copy leaves the destination alone for an empty text; it must read "".
    destination[0] = '\0';
    str_copy_bounded(destination, destinationSize, text.c_str());
    destination[destinationSize - 1] = '\0';
    // A cut inside a multi-byte sequence would leave invalid UTF-8 at the end: drop the
    // partial character.
    const size_t copied = std::strlen(destination);
    if (copied < text.size() && copied > 0) {
        size_t lead = copied;
        while (lead > 0 && isContinuation(static_cast<unsigned char>(destination[lead - 1])))
            --lead;
        if (lead > 0) {
            const auto c = static_cast<unsigned char>(destination[lead - 1]);
            const size_t need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (copied - (lead - 1) < need)
                destination[lead - 1] = '\0';
        }
    }
    return status::kOk;
}

int cp1252_to_utf8(const void* source, unsigned size, char* destination, size_t destinationSize) {
    if (size == 0)
        return status::kFailed;
    return unicode_to_utf8(source, size, 4, destination, destinationSize);
}

int utf16_to_utf8(const void* source, unsigned units, char* destination, size_t destinationSize,
                  bool bigEndian) {
    if (units > UINT_MAX / 2)
        return status::kFailed;  // the byte count would not fit
    return unicode_to_utf8(source, units * 2, bigEndian ? 2 : 1, destination, destinationSize);
}

bool valid_name_char(const void* bytes, size_t count) {
    if (!bytes)
        return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (count == 1)
        return p[0] != 0x00 && p[0] != '/';
    const NameCharRange* table = nullptr;
    size_t rows = 0;
    switch (count) {
    case 2:
        table = kUnassignedUtf8Two;
        rows = kUnassignedUtf8TwoCount;
        break;
    case 3:
        table = kUnassignedUtf8Three;
        rows = kUnassignedUtf8ThreeCount;
        break;
    case 4:
        table = kUnassignedUtf8Four;
        rows = kUnassignedUtf8FourCount;
        break;
    default:
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | p[i];
    const NameCharRange* end = table + rows;
    const NameCharRange* hit = std::lower_bound(
        table, end, value, [](const NameCharRange& r, uint32_t v) { return r.last < v; });
    return !(hit != end && hit->first <= value);
}

std::string fold_name_case(const std::string& name) {
    std::string lowered = name;
    bool ascii = true;
    for (char& c : lowered) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            ascii = false;
        else if (byte >= 'A' && byte <= 'Z')
            c = static_cast<char>(byte - 'A' + 'a');
    }
    if (ascii)
        return lowered;
    // Simple upper case first: it joins characters that full folding keeps apart but an
    // upper-casing file system takes as one (dotless "ı" and "i" both become "I").
    std::string upper;
    upper.reserve(name.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
        if (used <= 0)
            return lowered;
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(cp), encoded);
        upper.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
        p += used;
        left -= used;
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(upper.data()),
                     static_cast<utf8proc_ssize_t>(upper.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
    if (n < 0) {
        std::free(mapped);
        return lowered;
    }
    std::string folded(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
    return folded;
}
