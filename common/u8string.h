#pragma once
// The library's string for every text a user sees or that names something on disk.
//
// The bytes are validated once, when the string is built, so every later operation can
// assume well-formed UTF-8. Text with combining marks is kept in normalization form C;
// pure ASCII and mark-free text (nearly every file name) skips normalization and is kept
// byte for byte. Positions and counts in the interface are code points. The code-point
// count is cached; the ASCII flag enables byte-level fast paths (a false flag on ASCII
// text is always allowed and only costs speed).
//
// Construction throws the UTF-8 library's exceptions: utf8::invalid_utf8 (with the first
// byte of the malformed sequence), utf8::invalid_code_point and utf8::invalid_utf16.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <QMetaType>
#include <utf8.h>

namespace norvale {

class u8string {
public:
    using const_iterator = std::string::const_iterator;

    static constexpr size_t npos = static_cast<size_t>(-1);
    // Value of at() past the end, and of code points that are not there.
    static constexpr char32_t kNoCodePoint = 0xFFFFFFFFu;
    // `options` of compare and find.
    static constexpr int kCaseSensitive = 0;
    static constexpr int kCaseInsensitive = 1;
    // utf8proc option sets: NFC is STABLE|COMPOSE; the case-insensitive comparisons add CASEFOLD.
    static constexpr int kNfcOptions = 10;
    static constexpr int kNfcCaseFoldOptions = 1034;

    // Tag of the constructor that takes bytes already known to be valid (substrings, splits).
    struct valid_bytes_t {
        explicit valid_bytes_t() = default;
    };
    static constexpr valid_bytes_t valid_bytes{};

    // Empty, ASCII, length unknown.
    u8string() noexcept;

    // UTF-8 bytes. A null pointer throws std::invalid_argument("u8string NULL"); a length of
    // 0 reads up to the terminating NUL.
    u8string(const char* utf8, size_t length = 0);
    u8string(const std::string& utf8);
    u8string(std::string&& utf8);

    // UTF-32 text; stored in NFC. A null pointer throws as above; count 0 reads up to a zero.
    explicit u8string(const std::u32string& utf32);
    explicit u8string(const char32_t* utf32, size_t count = 0);
    // wchar_t is 32 bits here, so a wide string is UTF-32.
    explicit u8string(const std::wstring& utf32);
    explicit u8string(const wchar_t* utf32, size_t count = 0);

    // UTF-16 text; surrogate pairs joined, unpaired surrogates throw; stored in NFC.
    explicit u8string(const std::u16string& utf16);
    explicit u8string(const char16_t* utf16, size_t count = 0);

    // Bytes that are valid UTF-8 (and normalized as the caller wants them kept): no check,
    // no normalization. `codePoints` is the known count or -1; with `asciiHint` false the
    // ASCII flag is computed from the bytes.
    u8string(valid_bytes_t, std::string bytes, int64_t codePoints, bool asciiHint);

    u8string(const u8string& other);
    u8string(u8string&& other) noexcept;
    u8string& operator=(const u8string& other);
    u8string& operator=(u8string&& other) noexcept;
    ~u8string() = default;

    // --- byte access (read-only; the text stays valid UTF-8) ---
    const std::string& bytes() const noexcept { return bytes_; }
    const char* c_str() const noexcept { return bytes_.c_str(); }
    const char* data() const noexcept { return bytes_.data(); }
    size_t size() const noexcept { return bytes_.size(); }  // in bytes
    bool empty() const noexcept { return bytes_.empty(); }
    bool is_ascii() const noexcept { return isASCII_; }
    const_iterator begin() const noexcept { return bytes_.begin(); }
    const_iterator end() const noexcept { return bytes_.end(); }
    // Moves the bytes out; the string is left empty with its length unknown.
    std::string take_bytes() &&;

    // --- code points ---
    size_t length() const;
    void reset_length() noexcept { cachedLength_.store(-1); }
    char32_t at(size_t index) const;

    // --- changes ---
    u8string& append(const u8string& other);
    void push_back(char32_t cp);
    void pop_back();
    void clear() noexcept;
    u8string& erase(size_t pos = 0, size_t n = npos);
    // Removes the bytes [first, last) of this string; the cached length is left for the
    // caller to reset.
    const_iterator erase(const_iterator first, const_iterator last);
    u8string& insert(size_t pos, const u8string& other);
    // Inserts the valid UTF-8 range [first, last) (of another string) at a byte position.
    const_iterator insert(const_iterator position, const_iterator first, const_iterator last);
    const_iterator insert(const_iterator position, char32_t cp);
    void swap(u8string& other) noexcept;

    u8string& operator+=(const u8string& other) { return append(other); }
    u8string& operator+=(char32_t cp) {
        push_back(cp);
        return *this;
    }

    // --- comparison and search (options: kCaseSensitive or kCaseInsensitive) ---
    int compare(const u8string& other, int options = kCaseSensitive) const;
    int compare(size_t pos, size_t n, const u8string& other, int options = kCaseSensitive) const;
    int compare(size_t pos, size_t n, const u8string& other, size_t otherPos, size_t otherCount,
                int options = kCaseSensitive) const;
    size_t find(const u8string& other, size_t pos = 0, int options = kCaseSensitive) const;
    size_t find(char32_t cp, size_t pos = 0, int options = kCaseSensitive) const;
    size_t rfind(const u8string& other, size_t pos = npos) const;
    size_t rfind(char32_t cp, size_t pos = npos) const;

    u8string substr(size_t pos = 0, size_t n = npos) const;

    // The text as UTF-16 (the platform's wide form), supplementary code points as pairs.
    std::u16string to_wstring() const;
    // The text as UTF-32.
    std::u32string to_u32string() const;

    // --- class-level helpers ---
    // One pass over [begin, end): returns where it stopped (end when valid) and whether the
    // text is pure ASCII and free of combining marks.
    static const char* validate(const char* begin, const char* end, bool* ascii, bool* noMarks);
    // Bit 0: pure ASCII; bit 1: no combining marks. Invalid input throws utf8::invalid_utf8.
    static int classify(const char* begin, const char* end);
    static bool is_valid_utf8(const char* text, bool* ascii = nullptr);
    // utf8proc mapping of `count` bytes (0: up to the NUL) with the given options.
    static std::string normalize(const char* bytes, size_t count, int options);
    // utf8proc decomposition of one code point; returns the number written to `buffer`.
    static size_t decompose(char32_t cp, int32_t* buffer, size_t capacity, int options);
    // Equivalent code points (same canonical decomposition, or same case folding when
    // caseInsensitive) compare equal; -1, 0 or 1.
    static int compare_code_points(char32_t a, char32_t b, bool caseInsensitive);

    // Consistent with operator== (canonically equivalent code points hash alike).
    size_t hash() const;

private:
    void assignUtf8(const char* p, size_t n);
    void assignCodePoints(const char32_t* p, size_t n);
    size_t bytePosition(size_t codePoints) const;  // byte offset of a code-point index
    void renormalize();

    std::string bytes_;
    mutable std::atomic<int64_t> cachedLength_{-1};  // code points, -1 when unknown
    bool isASCII_ = true;
};

inline void swap(u8string& a, u8string& b) noexcept { a.swap(b); }

// Equality is compare(·, 0) == 0: canonically equivalent code points are equal.
inline bool operator==(const u8string& a, const u8string& b) { return a.compare(b) == 0; }
inline bool operator!=(const u8string& a, const u8string& b) { return a.compare(b) != 0; }
inline bool operator<(const u8string& a, const u8string& b) { return a.compare(b) < 0; }
inline bool operator>(const u8string& a, const u8string& b) { return a.compare(b) > 0; }
inline bool operator<=(const u8string& a, const u8string& b) { return a.compare(b) <= 0; }
inline bool operator>=(const u8string& a, const u8string& b) { return a.compare(b) >= 0; }
inline u8string operator+(u8string a, const u8string& b) { return std::move(a.append(b)); }

} // namespace norvale

namespace NV {
using ustring = norvale::u8string;
} // namespace NV

// False when `text` is not valid UTF-8, else whether it equals the string (compare == 0).
bool u8string_equal(const norvale::u8string& string, const char* text);

template <>
struct std::hash<norvale::u8string> {
    size_t operator()(const norvale::u8string& s) const { return s.hash(); }
};

// Registered under the name "NV::ustring" by the front end so strings can cross queued signals.
Q_DECLARE_METATYPE(norvale::u8string)
