#pragma once
// The AppleDouble companion of a recovered Mac file: "._NAME" beside the file, holding what
// the destination could not keep as extended attributes (its Finder information, its whole
// resource fork and the extended attributes it refused). Every recovery of a file system with
// forks writes it the same way.
//
// Layout (version 2, big-endian): magic, version, 16 filler bytes, the entry count, then per
// entry its id, offset and length; here the Finder information (32 bytes) and, for a file
// with one, the resource fork, last.
//
// With extended attributes the layout is the one the Mac itself writes on volumes without
// attributes: exactly two entries, the Finder information at offset 50 and the resource fork
// last (of length 0 when there is none); the Finder information entry holds, after its 32
// bytes and 2 bytes of padding, the attribute header at offset 84 ("ATTR", a debug tag, the
// end of the attribute data, where the data start and their length, 12 reserved bytes,
// flags, the attribute count), then from offset 120 one entry per attribute (the value's
// offset and length, flags, the length of the name with its NUL, the name and its NUL, padded
// to 4 bytes), then the values. The header with its entries lies within the first 64 KiB;
// names hold 1 to 127 bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Receives a fork's bytes in order; false stops the copy (a failed write).
using RecoverSink = std::function<bool(const uint8_t* data, unsigned length)>;

// Extended attributes of recovered files.
constexpr const char* kRecXattrResourceFork = "com.apple.ResourceFork";
constexpr const char* kRecXattrFinderInfo = "com.apple.FinderInfo";
constexpr int kRecFinderInfoSize = 32;
// Largest value Linux stores in one extended attribute; a larger resource fork goes
// straight into the AppleDouble companion.
constexpr int32_t kRecMaxXattrValue = 65536;

constexpr const char* kRecAppleDoublePrefix = "._";
constexpr uint32_t kRecAppleDoubleMagic = 0x00051607;
constexpr uint32_t kRecAppleDoubleVersion = 0x00020000;
constexpr uint32_t kRecAppleDoubleResourceFork = 2;
constexpr uint32_t kRecAppleDoubleFinderInfo = 9;
constexpr int kRecAppleDoubleHeaderSize = 26;
constexpr int kRecAppleDoubleEntrySize = 12;
constexpr uint32_t kRecAppleDoubleAttrMagic = 0x41545452;  // "ATTR"
constexpr int kRecAppleDoubleFinderOffset = 50;            // with two entries
constexpr int kRecAppleDoubleAttrHeaderOffset = 84;        // after the Finder information and padding
constexpr int kRecAppleDoubleAttrEntriesOffset = 120;
constexpr int kRecAppleDoubleAttrEntrySize = 11;            // before the name
constexpr int kRecAppleDoubleAttrNameMax = 127;             // bytes, without the NUL
constexpr int kRecAppleDoubleAttrHeaderMax = 65536;         // header and entries lie within it

// Supplies a resource fork's or an attribute value's bytes to the sink, in pieces: 0, or the
// failure of the read.
using AppleDoubleForkSource = std::function<int(const RecoverSink& sink)>;

// An extended attribute kept in the companion: its name (without "user.") and its `size`
// bytes, which source delivers while the companion is written, straight into their place:
// a value is never held whole, however large the source says it is.
struct AppleDoubleAttribute {
  std::string name;
  int64_t size = 0;
  AppleDoubleForkSource source;
};

// The companion's name for a file named leaf: "._" + leaf, or empty when that name would not
// be taken whole (longer than maxName bytes, or changed by sanitize_file_name), since a cut
// name would no longer pair with its file.
std::string apple_double_name(const std::string& leaf, size_t maxName);

// Writes the whole companion into the open, empty file fd: header, Finder information, the
// attributes the layout can hold and, when forkSize > 0, the fork that source delivers, which
// must be exactly forkSize bytes. An attribute the layout cannot hold (a name empty, holding a
// NUL or longer than 127 bytes, an entry past the first 64 KiB, a value past the 32-bit
// offsets) is not written: its name goes into *leftOut. So does the name of an attribute whose
// source fails or delivers fewer bytes than its size (the rest of its place is zeros) or more
// (the bytes past its size are refused).
// Returns 0; status::kShortWrite when a write fails (*writeError: the errno, ENOSPC for a
// write that made no progress); status::kCopyShortRead when the fork's source delivers
// another number of bytes; status::kBadArgument for a fork the format's 32-bit length can't
// describe; status::kCancelled when a source was cancelled; else the fork source's own
// failure.
int apple_double_write(int fd, const uint8_t* finder, int64_t forkSize, const AppleDoubleForkSource& source,
                       int* writeError, const std::vector<AppleDoubleAttribute>& attributes = {},
                       std::vector<std::string>* leftOut = nullptr);

// What a companion in the layout apple_double_write gives holds: whether it has the Finder
// information, the resource fork's length, and each attribute's name with its value's length.
struct AppleDoubleContents {
  bool finder = false;
  int64_t fork = 0;
  std::map<std::string, int64_t> attributes;
};
// Reads the contents of the companion open as fd: true with *out filled, false for a file that
// is not such a companion or is cut short (an entry or value past its end). Every offset and
// length in it is checked against the file.
bool apple_double_contents(int fd, AppleDoubleContents* out);
