#pragma once
// Conversions of text found on disks, in partition tables and in device descriptions into
// UTF-8 and back, plus the test of characters allowed in recovered file names.
//
// Three layers: a portable code-page converter with the contract of the Windows one
// (bytes in a code page <-> UTF-16), decodeToUtf8 for the four encodings of on-disk
// structures, and the C-style entries of the scanners that write into a caller's buffer.

#include <cstddef>
#include <cstdint>
#include <string>

// Code pages the converter knows. Any other code page converts to nothing.
constexpr unsigned kCodePageSystem = 0;       // the system's code page: UTF-8 here
constexpr unsigned kCodePageMac = 2;          // the system's Macintosh code page: Mac OS Roman
constexpr unsigned kCodePageMacRoman = 10000;
constexpr unsigned kCodePageWindows1252 = 1252;
constexpr unsigned kCodePageLatin1 = 28591;
constexpr unsigned kCodePageUtf8 = 65001;

// Encodings of decodeToUtf8. unicode_to_utf8 numbers them from 1 (its value - 1 is this).
enum TextEncoding : int {
    kTextEncodingUtf16LE = 0,
    kTextEncodingUtf16BE = 1,
    kTextEncodingMacRoman = 2,
    kTextEncodingWindows1252 = 3,
};

// Bytes in a code page to UTF-16. `length` -1 means NUL-terminated, and then the converted
// NUL is the last unit of the result. Never fails: unconvertible input gives an empty
// result; malformed UTF-8 becomes U+FFFD.
std::u16string multiByteToWide(const char* bytes, ptrdiff_t length, unsigned codePage);
// UTF-16 to bytes in a code page; every NUL byte at the end of the result is removed.
// `count` -1 means NUL-terminated. Characters the code page lacks become "?"; unpaired
// surrogates become U+FFFD in UTF-8.
std::string wideToMultiByte(const char16_t* units, ptrdiff_t count, unsigned codePage);
std::string wideToUtf8(const std::u16string& text);

// Bytes of one TextEncoding to UTF-8. `length` -1 means NUL-terminated. No byte-order mark
// is looked for: a mark becomes U+FEFF in the output. An unknown encoding gives "".
std::string decodeToUtf8(const void* bytes, TextEncoding encoding, ptrdiff_t length);

// C-style entries: the UTF-8 result goes into `destination` (at most destinationSize - 1
// bytes, always terminated when 0 is returned; destinationSize must be at least 1).
// encoding: 1 UTF-16LE, 2 UTF-16BE, 3 Mac OS Roman, 4 Windows-1252.
// Returns 0, -1 for an empty source or UTF-16 with an odd byte count, -15 for an unknown
// encoding. A conversion that yields nothing is logged and gives "" with status 0.
int unicode_to_utf8(const void* source, unsigned size, int encoding, char* destination,
                    size_t destinationSize);
int cp1252_to_utf8(const void* source, unsigned size, char* destination, size_t destinationSize);
int utf16_to_utf8(const void* source, unsigned units, char* destination, size_t destinationSize,
                  bool bigEndian);

// Whether one UTF-8 character (1 to 4 bytes) may appear in a recovered file name: not NUL,
// not "/", and not a code point that Unicode 12.1 leaves unassigned.
bool valid_name_char(const void* bytes, size_t count);

// The key under which a folder that takes a name and its case variants as one name (FAT,
// exFAT, SMB shares, NTFS served with ignore_case, ext4 folders with casefold) sees the name:
// each character through its simple upper case, then decomposed (NFD) and fully case folded.
// Coarser rather than finer than any such folder, so that two names it takes as one always
// get one key ("Case.txt", "CASE.TXT"; "i" and dotless "ı", whose upper case is "I"; "ß" and
// "ss"; "é" precomposed and decomposed). Bytes that are not UTF-8 are kept, ASCII letters
// lowered.
std::string fold_name_case(const std::string& name);

// The table behind valid_name_char (generated; see tools/gen_name_char_table.py). Each value
// is a UTF-8 sequence read as a big-endian integer.
struct NameCharRange {
    uint32_t first;
    uint32_t last;
};
extern const NameCharRange kUnassignedUtf8Two[];
extern const size_t kUnassignedUtf8TwoCount;
extern const NameCharRange kUnassignedUtf8Three[];
extern const size_t kUnassignedUtf8ThreeCount;
extern const NameCharRange kUnassignedUtf8Four[];
extern const size_t kUnassignedUtf8FourCount;
