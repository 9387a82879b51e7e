#include "common/u8string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <utf8proc.h>

namespace norvale {

namespace {

static_assert(sizeof(wchar_t) == 4, "a wide string is taken as UTF-32");

constexpr size_t kDecompCapacity = 8;

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point at `p` of text known to be valid and advances past it.
inline char32_t nextValid(const char*& p) { return static_cast<char32_t>(utf8::unchecked::next(p)); }

inline bool hasCombiningClass(char32_t cp) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class > 0;
}

// Steps over `count` code points from `p`; returns how many it could step before `end`.
size_t advance(const char*& p, const char* end, size_t count) {
    size_t stepped = 0;
    while (stepped < count && p < end) {
        ++p;
        while (p < end && isContinuation(static_cast<unsigned char>(*p)))
            ++p;
        ++stepped;
    }
    return stepped;
}

std::string encodeUtf8(const char32_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(p[i]);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            throw utf8::invalid_code_point(v);
        utf8::unchecked::append(v, std::back_inserter(out));
    }
    return out;
}

inline int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

} // namespace

// --- construction ---

u8string::u8string() noexcept = default;

u8string::u8string(const char* utf8, size_t length) {
    if (!utf8)
        throw std::invalid_argument("u8string NULL");
    if (length == 0)
        length = std::strlen(utf8);
    assignUtf8(utf8, length);
}

u8string::u8string(const std::string& utf8) { assignUtf8(utf8.data(), utf8.size()); }

u8string::u8string(std::string&& utf8) {
    const int kind = classify(utf8.data(), utf8.data() + utf8.size());
    isASCII_ = (kind & 1) != 0;
    if (kind != 0)
        bytes_ = std::move(utf8);
    else
        bytes_ = normalize(utf8.data(), utf8.size(), kNfcOptions);
}

u8string::u8string(const std::u32string& utf32) { assignCodePoints(utf32.data(), utf32.size()); }

u8string::u8string(const char32_t* utf32, size_t count) {
    if (!utf32)
        throw std::invalid_argument("u8string NULL");
    if (count == 0)
        count = std::char_traits<char32_t>::length(utf32);
    assignCodePoints(utf32, count);
}

u8string::u8string(const std::wstring& utf32)
    : u8string(std::u32string(utf32.begin(), utf32.end())) {}

u8string::u8string(const wchar_t* utf32, size_t count) {
    if (!utf32)
        throw std::invalid_argument("u8string NULL");
    if (count == 0)
        count = std::wcslen(utf32);
    const std::u32string text(utf32, utf32 + count);
    assignCodePoints(text.data(), text.size());
}

// An empty text passes count 0, and the pointer form then stops at the terminating zero.
u8string::u8string(const std::u16string& utf16) : u8string(utf16.data(), utf16.size()) {}

u8string::u8string(const char16_t* utf16, size_t count) {
    if (!utf16)
        throw std::invalid_argument("u8string NULL");
    if (count == 0)
        count = std::char_traits<char16_t>::length(utf16);
    std::u32string cps;
    cps.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == count)
                throw utf8::invalid_utf16(static_cast<uint16_t>(unit));
            const char16_t trail = utf16[i + 1];
            if (trail < 0xDC00 || trail > 0xDFFF)
                throw utf8::invalid_utf16(static_cast<uint16_t>(trail));
            cps.push_back(static_cast<char32_t>((unit - 0xD800) * 0x400 + (trail - 0xDC00) + 0x10000));
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw utf8::invalid_utf16(static_cast<uint16_t>(unit));
        } else {
            cps.push_back(unit);
        }
    }
    assignCodePoints(cps.data(), cps.size());
}

u8string::u8string(valid_bytes_t, std::string bytes, int64_t codePoints, bool asciiHint)
    : bytes_(std::move(bytes)), cachedLength_(codePoints), isASCII_(asciiHint) {
    if (!isASCII_)
        isASCII_ = std::all_of(bytes_.begin(), bytes_.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

u8string::u8string(const u8string& other)
    : bytes_(other.bytes_), cachedLength_(other.cachedLength_.load()), isASCII_(other.isASCII_) {}

u8string::u8string(u8string&& other) noexcept { swap(other); }

u8string& u8string::operator=(const u8string& other) {
    if (this != &other) {
        bytes_ = other.bytes_;
        cachedLength_.store(other.cachedLength_.load());
        isASCII_ = other.isASCII_;
    }
    return *this;
}

u8string& u8string::operator=(u8string&& other) noexcept {
    if (this != &other) {
        u8string taken(std::move(other));
        swap(taken);
    }
    return *this;
}

void u8string::assignUtf8(const char* p, size_t n) {
    const int kind = classify(p, p + n);
    isASCII_ = (kind & 1) != 0;
    if (kind != 0)
        bytes_.assign(p, n);
    else
        bytes_ = normalize(p, n, kNfcOptions);
}

void u8string::assignCodePoints(const char32_t* p, size_t n) {
    std::string encoded = encodeUtf8(p, n);
    bytes_ = encoded.empty() ? std::string() : normalize(encoded.data(), encoded.size(), kNfcOptions);
    isASCII_ = false;
}

std::string u8string::take_bytes() && {
    std::string out = std::move(bytes_);
    bytes_.clear();
    cachedLength_.store(-1);
    isASCII_ = true;
    return out;
}

// --- class-level helpers ---

const char* u8string::validate(const char* begin, const char* end, bool* ascii, bool* noMarks) {
    bool allAscii = true;
    bool marks = false;
    const char* it = begin;
    while (it != end) {
        if (static_cast<unsigned char>(*it) < 0x80) {
            ++it;  // ASCII has combining class 0
            continue;
        }
        allAscii = false;
        uint32_t cp = 0;
        if (utf8::internal::validate_next(it, end, cp) != utf8::internal::UTF8_OK)
            break;  // `it` is left at the start of the malformed sequence
        if (!marks && hasCombiningClass(cp))
            marks = true;
    }
    if (ascii)
        *ascii = allAscii;
    if (noMarks)
        *noMarks = !marks;
    return it;
}

int u8string::classify(const char* begin, const char* end) {
    bool ascii = false;
    bool noMarks = false;
    const char* stop = validate(begin, end, &ascii, &noMarks);
    if (stop != end)
        throw utf8::invalid_utf8(static_cast<uint8_t>(*stop));
    return (ascii ? 1 : 0) | (noMarks ? 2 : 0);
}

bool u8string::is_valid_utf8(const char* text, bool* ascii) {
    if (!text)
        return false;
    const char* end = text + std::strlen(text);
    return validate(text, end, ascii, nullptr) == end;
}

std::string u8string::normalize(const char* bytes, size_t count, int options) {
    int opts = options;
    if (count == 0)
        opts |= UTF8PROC_NULLTERM;
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes),
                     static_cast<utf8proc_ssize_t>(count), &mapped,
                     static_cast<utf8proc_option_t>(opts));
    if (n < 0) {
        std::free(mapped);
        if (n == UTF8PROC_ERROR_NOMEM)
            throw std::bad_alloc();
        throw utf8::invalid_utf8(static_cast<uint8_t>(0));
    }
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
    return out;
}

size_t u8string::decompose(char32_t cp, int32_t* buffer, size_t capacity, int options) {
    int boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(
        static_cast<utf8proc_int32_t>(cp), buffer, static_cast<utf8proc_ssize_t>(capacity),
        static_cast<utf8proc_option_t>(options), &boundclass);
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM)
            throw std::bad_alloc();
        throw std::runtime_error("Unknown UTF decomp error");
    }
    if (static_cast<size_t>(n) > capacity)
        throw std::runtime_error("UTF decomp buffer overflow");
    return static_cast<size_t>(n);
}

int u8string::compare_code_points(char32_t a, char32_t b, bool caseInsensitive) {
    if (!caseInsensitive && a <= 0x7F && b <= 0x7F)
        return a == b ? 0 : (a < b ? -1 : 1);
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(a)) ||
        !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(b)))
        return -1;
    const int options = caseInsensitive ? kNfcCaseFoldOptions : kNfcOptions;
    int32_t da[kDecompCapacity];
    int32_t db[kDecompCapacity];
    const size_t na = decompose(a, da, kDecompCapacity, options);
    const size_t nb = decompose(b, db, kDecompCapacity, options);
    for (size_t i = 0; i < na && i < nb; ++i) {
        if (da[i] != db[i])
            return da[i] < db[i] ? -1 : 1;
    }
    if (na == nb)
        return 0;
    return na < nb ? -1 : 1;
}

// --- code points ---

size_t u8string::length() const {
    const int64_t cached = cachedLength_.load();
    if (cached != -1)
        return static_cast<size_t>(cached);
    size_t count = 0;
    if (isASCII_) {
        count = bytes_.size();
    } else {
        for (unsigned char c : bytes_)
            count += isContinuation(c) ? 0 : 1;
    }
    cachedLength_.exchange(static_cast<int64_t>(count));
    return count;
}

size_t u8string::bytePosition(size_t codePoints) const {
    if (isASCII_)
        return std::min(codePoints, bytes_.size());
    const char* p = bytes_.data();
    advance(p, bytes_.data() + bytes_.size(), codePoints);
    return static_cast<size_t>(p - bytes_.data());
}

char32_t u8string::at(size_t index) const {
    if (index >= length())
        return kNoCodePoint;
    if (isASCII_)
        return static_cast<unsigned char>(bytes_[index]);
    const char* end = bytes_.data() + bytes_.size();
    const char* p = bytes_.data();
    if (advance(p, end, index) < index || p >= end)
        return kNoCodePoint;
    return nextValid(p);
}

std::u16string u8string::to_wstring() const {
    std::u16string out;
    out.reserve(bytes_.size());
    const char* p = bytes_.data();
    const char* end = p + bytes_.size();
    while (p < end) {
        const char32_t cp = nextValid(p);
        if (cp <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::u32string u8string::to_u32string() const {
    std::u32string out;
    out.reserve(isASCII_ ? bytes_.size() : length());
    const char* p = bytes_.data();
    const char* end = p + bytes_.size();
    while (p < end)
        out.push_back(nextValid(p));
    return out;
}

size_t u8string::hash() const {
    // FNV-1a over the canonical decomposition of each code point, so that strings that
    // compare equal (per-code-point canonical equivalence) hash alike.
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    const char* p = bytes_.data();
    const char* end = p + bytes_.size();
    int32_t buffer[kDecompCapacity];
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            mix(static_cast<unsigned char>(*p++));
            continue;
        }
        const char32_t cp = nextValid(p);
        const size_t n = decompose(cp, buffer, kDecompCapacity, kNfcOptions);
        for (size_t i = 0; i < n; ++i)
            mix(static_cast<uint32_t>(buffer[i]));
    }
    return static_cast<size_t>(h);
}

// --- changes ---

void u8string::renormalize() {
    if (!bytes_.empty())
        bytes_ = normalize(bytes_.data(), bytes_.size(), kNfcOptions);
}

u8string& u8string::append(const u8string& other) {
    if (isASCII_ && other.isASCII_) {
        bytes_ += other.bytes_;
        cachedLength_.store(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    if (other.empty())
        return *this;
    const char* op = other.bytes_.data();
    // A leading combining mark may compose with the last character of the left part.
    const bool leadingMark = hasCombiningClass(nextValid(op));
    isASCII_ = false;
    cachedLength_.store(-1);
    bytes_ += other.bytes_;
    if (leadingMark)
        renormalize();
    return *this;
}

void u8string::push_back(char32_t cp) {
    if (isASCII_ && cp < 0x80) {
        bytes_.push_back(static_cast<char>(cp));
        cachedLength_.store(static_cast<int64_t>(bytes_.size()));
        return;
    }
    append(u8string(std::u32string(1, cp)));
}

void u8string::pop_back() {
    const size_t n = length();
    if (n <= 1) {
        clear();
        return;
    }
    if (!isASCII_ && static_cast<unsigned char>(bytes_.back()) >= 0x80) {
        size_t lead = bytes_.size() - 1;
        while (lead > 0 && isContinuation(static_cast<unsigned char>(bytes_[lead])))
            --lead;
        bytes_.erase(lead);
    } else {
        bytes_.pop_back();
    }
    cachedLength_.store(static_cast<int64_t>(n - 1));
}

void u8string::clear() noexcept {
    bytes_.clear();
    cachedLength_.store(0);
    isASCII_ = true;
}

u8string& u8string::erase(size_t pos, size_t n) {
    if (isASCII_) {
        if (pos > bytes_.size())
            throw std::out_of_range("u8string erase");
        bytes_.erase(pos, n);
        cachedLength_.store(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    const char* base = bytes_.data();
    const char* end = base + bytes_.size();
    const char* first = base;
    if (advance(first, end, pos) < pos)
        throw utf8::not_enough_room();
    const char* last = first;
    if (n == npos)
        last = end;
    else
        advance(last, end, n);
    const size_t from = static_cast<size_t>(first - base);
    const size_t count = static_cast<size_t>(last - first);
    cachedLength_.store(-1);
    bytes_.erase(from, count);
    return *this;
}

u8string::const_iterator u8string::erase(const_iterator first, const_iterator last) {
    const size_t from = static_cast<size_t>(first - bytes_.cbegin());
    const size_t to = static_cast<size_t>(last - bytes_.cbegin());
    // Cutting inside a sequence would leave invalid UTF-8 behind.
    auto boundary = [this](size_t at) {
        return at == bytes_.size() || !isContinuation(static_cast<unsigned char>(bytes_[at]));
    };
    if (from > to || to > bytes_.size() || !boundary(from) || !boundary(to))
        throw std::out_of_range("u8string erase");
    bytes_.erase(from, to - from);
    // The count is stale now; dropping it costs one recount and keeps length() truthful.
    cachedLength_.store(-1);
    return bytes_.cbegin() + static_cast<std::ptrdiff_t>(from);
}

u8string& u8string::insert(size_t pos, const u8string& other) {
    if (isASCII_ && other.isASCII_) {
        if (pos > bytes_.size())
            throw std::out_of_range("u8string insert");
        bytes_.insert(pos, other.bytes_);
        cachedLength_.store(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    if (pos > length())
        throw std::out_of_range("u8string insert");
    // The range overload copies the inserted bytes first, so other may be this string.
    const size_t at = bytePosition(pos);
    insert(bytes_.cbegin() + static_cast<std::ptrdiff_t>(at), other.begin(), other.end());
    return *this;
}

u8string::const_iterator u8string::insert(const_iterator position, const_iterator first,
                                          const_iterator last) {
    size_t at = static_cast<size_t>(position - bytes_.cbegin());
    if (at > bytes_.size() ||
        (at < bytes_.size() && isContinuation(static_cast<unsigned char>(bytes_[at]))))
        throw std::out_of_range("u8string insert");
    std::string piece(first, last);
    if (piece.empty())
        return bytes_.cbegin() + static_cast<std::ptrdiff_t>(at);
    // The range must be whole code points of valid text, or the invariant breaks.
    classify(piece.data(), piece.data() + piece.size());
    const char* pp = piece.data();
    const bool leadingMark = hasCombiningClass(nextValid(pp));
    bytes_.insert(at, piece);
    isASCII_ = false;
    cachedLength_.store(-1);
    if (leadingMark) {
        // The mark may compose with the character before it: renormalize and answer with
        // the start of that character.
        if (at > 0) {
            --at;
            while (at > 0 && isContinuation(static_cast<unsigned char>(bytes_[at])))
                --at;
        }
        renormalize();
        // Normalization can shorten the text before the offset (a singleton such as U+212B
        // becomes a shorter U+00C5); keep the answer on a code-point start inside the text.
        at = std::min(at, bytes_.size());
        while (at > 0 && at < bytes_.size() && isContinuation(static_cast<unsigned char>(bytes_[at])))
            --at;
    }
    return bytes_.cbegin() + static_cast<std::ptrdiff_t>(at);
}

u8string::const_iterator u8string::insert(const_iterator position, char32_t cp) {
    const size_t at = static_cast<size_t>(position - bytes_.cbegin());
    if (isASCII_ && cp < 0x80) {
        if (at > bytes_.size())
            throw std::out_of_range("u8string insert");
        bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(cp));
        cachedLength_.store(static_cast<int64_t>(bytes_.size()));
        return bytes_.cbegin() + static_cast<std::ptrdiff_t>(at);
    }
    const u8string one{std::u32string(1, cp)};
    return insert(bytes_.cbegin() + static_cast<std::ptrdiff_t>(at), one.begin(), one.end());
}

void u8string::swap(u8string& other) noexcept {
    bytes_.swap(other.bytes_);
    const int64_t mine = cachedLength_.load();
    cachedLength_.store(other.cachedLength_.load());
    other.cachedLength_.store(mine);
    std::swap(isASCII_, other.isASCII_);
}

// --- comparison ---

int u8string::compare(const u8string& other, int options) const {
    return compare(0, npos, other, 0, npos, options);
}

int u8string::compare(size_t pos, size_t n, const u8string& other, int options) const {
    return compare(pos, n, other, 0, npos, options);
}

int u8string::compare(size_t pos, size_t n, const u8string& other, size_t otherPos,
                      size_t otherCount, int options) const {
    const bool ci = (options & kCaseInsensitive) != 0;
    if (!ci && isASCII_ && other.isASCII_) {
        if (pos > bytes_.size() || otherPos > other.bytes_.size())
            throw std::out_of_range("u8string compare");
        const size_t a = std::min(n, bytes_.size() - pos);
        const size_t b = std::min(otherCount, other.bytes_.size() - otherPos);
        const size_t common = std::min(a, b);
        const int r = common ? std::memcmp(bytes_.data() + pos, other.bytes_.data() + otherPos, common)
                             : 0;
        if (r != 0)
            return sign(r);
        return a == b ? 0 : (a < b ? -1 : 1);
    }

    auto range = [](const std::string& s, size_t start, size_t count, const char*& first,
                    const char*& last) {
        const char* end = s.data() + s.size();
        first = s.data();
        if (advance(first, end, start) < start)
            throw utf8::not_enough_room();
        last = first;
        if (count == npos)
            last = end;
        else
            advance(last, end, count);
    };
    const char* p = nullptr;
    const char* pEnd = nullptr;
    const char* q = nullptr;
    const char* qEnd = nullptr;
    range(bytes_, pos, n, p, pEnd);
    range(other.bytes_, otherPos, otherCount, q, qEnd);
    while (p < pEnd && q < qEnd) {
        const char32_t a = nextValid(p);
        const char32_t b = nextValid(q);
        if (a == b)
            continue;  // identical code points are equal in every mode
        const int r = compare_code_points(a, b, ci);
        if (r != 0)
            return r;
    }
    if (p < pEnd)
        return 1;
    if (q < qEnd)
        return -1;
    return 0;
}

// --- search ---

size_t u8string::find(const u8string& other, size_t pos, int options) const {
    const bool ci = (options & kCaseInsensitive) != 0;
    if (!ci && isASCII_ && other.isASCII_) {
        if (other.bytes_.size() > bytes_.size() || pos > bytes_.size() - other.bytes_.size())
            return npos;
        if (other.bytes_.empty())
            return pos;
        return bytes_.find(other.bytes_, pos);
    }
    const std::u32string text = to_u32string();
    const std::u32string needle = other.to_u32string();
    const size_t start = std::min(pos, text.size());
    if (needle.empty())
        return start < text.size() ? start : npos;
    if (needle.size() > text.size())
        return npos;
    for (size_t i = start; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        for (; k < needle.size(); ++k) {
            const char32_t a = text[i + k];
            const char32_t b = needle[k];
            if (a == b)
                continue;
            if (!ci || compare_code_points(a, b, true) != 0)
                break;
        }
        if (k == needle.size())
            return i;
    }
    return npos;
}

size_t u8string::find(char32_t cp, size_t pos, int options) const {
    const bool ci = (options & kCaseInsensitive) != 0;
    if (!ci && isASCII_) {
        if (cp > 0x7F || pos >= bytes_.size())
            return npos;
        const void* hit = std::memchr(bytes_.data() + pos, static_cast<int>(cp), bytes_.size() - pos);
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes_.data()) : npos;
    }
    const char* base = bytes_.data();
    const char* end = base + bytes_.size();
    const char* p = base;
    size_t index = advance(p, end, pos);
    while (p < end) {
        const char32_t c = nextValid(p);
        if (c == cp || compare_code_points(c, cp, ci) == 0)
            return index;
        ++index;
    }
    return npos;
}

size_t u8string::rfind(const u8string& other, size_t pos) const {
    if (isASCII_ && other.isASCII_) {
        const size_t size = bytes_.size();
        const size_t m = other.bytes_.size();
        if (m == 0)
            return std::min(size, pos);
        if (m > size)
            return npos;
        for (size_t i = std::min(size - m, pos) + 1; i-- > 0;) {
            if (std::memcmp(bytes_.data() + i, other.bytes_.data(), m) == 0)
                return i;
        }
        return npos;
    }
    const std::u32string text = to_u32string();
    const std::u32string needle = other.to_u32string();
    if (needle.empty() || text.empty())
        return npos;
    const size_t m = needle.size();
    const size_t startLimit = std::min(pos, text.size() - 1);
    // The occurrence must lie inside the first `limit` code points.
    const size_t limit = (m > text.size() - startLimit) ? text.size() : m + startLimit;
    if (limit < m)
        return npos;
    for (size_t i = limit - m + 1; i-- > 0;) {
        if (std::equal(needle.begin(), needle.end(), text.begin() + static_cast<std::ptrdiff_t>(i)))
            return i;
    }
    return npos;
}

size_t u8string::rfind(char32_t cp, size_t pos) const {
    if (bytes_.empty())
        return npos;
    if (isASCII_) {
        if (cp > 0x7F)
            return npos;
        for (size_t i = std::min(bytes_.size() - 1, pos) + 1; i-- > 0;) {
            if (static_cast<unsigned char>(bytes_[i]) == cp)
                return i;
        }
        return npos;
    }
    const std::u32string text = to_u32string();
    for (size_t i = std::min(pos, text.size() - 1) + 1; i-- > 0;) {
        if (text[i] == cp || compare_code_points(text[i], cp, false) == 0)
            return i;
    }
    return npos;
}

u8string u8string::substr(size_t pos, size_t n) const {
    const size_t total = length();
    if (pos >= total)
        return u8string();
    const size_t count = std::min(n, total - pos);
    std::string piece;
    if (isASCII_) {
        piece = bytes_.substr(pos, count);
    } else {
        const char* base = bytes_.data();
        const char* end = base + bytes_.size();
        const char* first = base;
        advance(first, end, pos);
        const char* last = first;
        advance(last, end, count);
        piece.assign(first, last);
    }
    return u8string(valid_bytes, std::move(piece), static_cast<int64_t>(count), isASCII_);
}

} // namespace norvale

bool u8string_equal(const norvale::u8string& string, const char* text) {
    if (!text || !norvale::u8string::is_valid_utf8(text))
        return false;
    return string.compare(norvale::u8string(text), 0) == 0;
}
