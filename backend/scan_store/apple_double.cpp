// The AppleDouble companion: its name beside the file and its bytes.
#include "backend/scan_store/apple_double.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/scan_store/recovered_naming.h"
#include "common/byte_order.h"
#include "common/byte_view.h"
#include "common/status.h"

// The name is all or nothing: with maxName 255 a leaf of 253 bytes gives a name of 255 and passes,
// one of 254 gives an empty result. An empty leaf is refused too, as it would leave the bare
// prefix.
std::string apple_double_name(const std::string& leaf, size_t maxName) {
  const std::string name = std::string(kRecAppleDoublePrefix) + leaf;
  if (leaf.empty() || name.size() > maxName || sanitize_file_name(name.c_str(), maxName) != name) return {};
  return name;
}

namespace {

// The companion's fixed part: the entries, the Finder information and, with attributes, the
// attribute header and entries, ready to be written from offset 0; values follow at
// dataStart in the order of kept.
struct Layout {
  std::vector<uint8_t> head;
  // Borrowed pointers into the caller's attribute vector, which must outlive the layout.
  std::vector<const AppleDoubleAttribute*> kept;
  // Where the fork starts. The writer never seeks to it: it arrives there by writing head and then
  // every kept value at its full length.
  uint32_t forkOffset = 0;
};

// Length of one attribute entry: the fixed 11 bytes, the name and its NUL, rounded up to a
// multiple of 4. A 5-byte name takes 17 bytes, hence 20; a 4-byte name takes exactly 16. Writer
// and reader both step by this, so a change here moves every entry after the first.
uint64_t attrEntryLength(size_t nameLength) {
  return (kRecAppleDoubleAttrEntrySize + uint64_t{nameLength} + 1 + 3) & ~uint64_t{3};
}

// The attributes the layout can hold with a fork of forkSize bytes after them; the others'
// names go into leftOut. Every offset ends up below 2^32.
std::vector<const AppleDoubleAttribute*> fitting(const std::vector<AppleDoubleAttribute>& attributes,
                                                 int64_t forkSize, std::vector<std::string>* leftOut) {
  std::vector<const AppleDoubleAttribute*> named;
  uint64_t entriesEnd = kRecAppleDoubleAttrEntriesOffset;
  for (const AppleDoubleAttribute& a : attributes) {
    // The entry stores the name's length with its NUL in a single byte, and the reader cuts a name
    // at its first NUL.
    const bool nameFits = !a.name.empty() && a.name.size() <= static_cast<size_t>(kRecAppleDoubleAttrNameMax) &&
                          a.name.find('\0') == std::string::npos;
    const uint64_t entry = attrEntryLength(a.name.size());
    // The Mac reads the header and every entry from the first 64 KiB of the file.
    if (!nameFits || entriesEnd + entry > static_cast<uint64_t>(kRecAppleDoubleAttrHeaderMax) ||
        named.size() >= 0xFFFF) {
      if (leftOut) leftOut->push_back(a.name);
      // The scan goes on after a refusal, since a later attribute with a shorter name may still
      // fit.
      continue;
    }
    entriesEnd += entry;
    named.push_back(&a);
  }
  std::vector<const AppleDoubleAttribute*> kept;
  // The fork is counted before any value, so when space runs out it is attributes that go. The end
  // of all named entries is used even if some are dropped below; that can only overestimate the
  // offsets.
  uint64_t end = entriesEnd + static_cast<uint64_t>(forkSize);
  for (const AppleDoubleAttribute* a : named) {
    // The sign is tested first, because a negative size would turn into a huge unsigned one.
    if (a->size < 0 || end + static_cast<uint64_t>(a->size) > UINT64_C(0xFFFFFFFF)) {
      if (leftOut) leftOut->push_back(a->name);
      continue;
    }
    end += static_cast<uint64_t>(a->size);
    kept.push_back(a);
  }
  return kept;
}

Layout layoutOf(const uint8_t* finder, int64_t forkSize, const std::vector<AppleDoubleAttribute>& attributes,
                std::vector<std::string>* leftOut) {
  Layout l;
  l.kept = fitting(attributes, forkSize, leftOut);
  if (l.kept.empty()) {
    // The plain layout: the Finder information and, for a file with one, the fork.
    const uint16_t entries = forkSize > 0 ? 2 : 1;
    // One entry puts the Finder information at 26 + 12 = 38, two put it at 26 + 24 = 50; the fork,
    // if present, then starts at 82.
    const uint32_t finderOffset = kRecAppleDoubleHeaderSize + entries * kRecAppleDoubleEntrySize;
    l.forkOffset = finderOffset + kRecFinderInfoSize;
    // Zero filling supplies the filler bytes of the header, and the Finder information itself when
    // finder is null.
    l.head.assign(l.forkOffset, 0);
    write_be32(l.head.data(), kRecAppleDoubleMagic);
    write_be32(l.head.data() + 4, kRecAppleDoubleVersion);
    write_be16(l.head.data() + 24, entries);
    uint8_t* entry = l.head.data() + kRecAppleDoubleHeaderSize;
    write_be32(entry, kRecAppleDoubleFinderInfo);
    write_be32(entry + 4, finderOffset);
    write_be32(entry + 8, kRecFinderInfoSize);
    if (forkSize > 0) {
      entry += kRecAppleDoubleEntrySize;
      write_be32(entry, kRecAppleDoubleResourceFork);
      write_be32(entry + 4, l.forkOffset);
      write_be32(entry + 8, static_cast<uint32_t>(forkSize));
    }
    if (finder) std::memcpy(l.head.data() + finderOffset, finder, kRecFinderInfoSize);
    return l;
  }
  // The layout with attributes: two entries, the attributes inside the Finder information.
  uint64_t dataStart = kRecAppleDoubleAttrEntriesOffset;
  // Example: one attribute with a 5-byte name and a 10-byte value gives dataStart 120 + 20 = 140,
  // dataLength 10 and total 150, which is also where the fork starts.
  uint64_t dataLength = 0;
  for (const AppleDoubleAttribute* a : l.kept) {
    dataStart += attrEntryLength(a->name.size());
    dataLength += static_cast<uint64_t>(a->size);
  }
  const uint64_t total = dataStart + dataLength;  // fitting() kept this and the fork below 2^32
  l.forkOffset = static_cast<uint32_t>(total);
  l.head.assign(static_cast<size_t>(dataStart), 0);
  uint8_t* h = l.head.data();
  write_be32(h, kRecAppleDoubleMagic);
  write_be32(h + 4, kRecAppleDoubleVersion);
  write_be16(h + 24, 2);
  write_be32(h + 26, kRecAppleDoubleFinderInfo);
  write_be32(h + 30, kRecAppleDoubleFinderOffset);
  // The Finder information entry spans everything up to the fork, attribute header, entries and
  // values included; in the example above that is 150 - 50 = 100 bytes.
  write_be32(h + 34, static_cast<uint32_t>(total - kRecAppleDoubleFinderOffset));
  write_be32(h + 38, kRecAppleDoubleResourceFork);
  write_be32(h + 42, static_cast<uint32_t>(total));
  // The fork's entry is written even for a length of 0, because this layout has exactly two
  // entries.
  write_be32(h + 46, static_cast<uint32_t>(forkSize));
  if (finder) std::memcpy(h + kRecAppleDoubleFinderOffset, finder, kRecFinderInfoSize);
  uint8_t* a = h + kRecAppleDoubleAttrHeaderOffset;
  write_be32(a, kRecAppleDoubleAttrMagic);
  write_be32(a + 8, static_cast<uint32_t>(total));
  write_be32(a + 12, static_cast<uint32_t>(dataStart));
  write_be32(a + 16, static_cast<uint32_t>(dataLength));
  write_be16(a + 34, static_cast<uint16_t>(l.kept.size()));
  uint64_t at = kRecAppleDoubleAttrEntriesOffset;
  // Value offsets count from the start of the file, not from the attribute header, and follow the
  // order of kept, the order in which apple_double_write emits the values.
  uint64_t value = dataStart;
  for (const AppleDoubleAttribute* attr : l.kept) {
    uint8_t* e = h + at;
    write_be32(e, static_cast<uint32_t>(value));
    write_be32(e + 4, static_cast<uint32_t>(attr->size));
    // At most 127 + 1, so it fits the byte. The flags before it, the NUL after the name and the
    // padding are left as the zeros of head.
    e[10] = static_cast<uint8_t>(attr->name.size() + 1);
    std::memcpy(e + kRecAppleDoubleAttrEntrySize, attr->name.data(), attr->name.size());
    at += attrEntryLength(attr->name.size());
    value += static_cast<uint64_t>(attr->size);
  }
  return l;
}

}  // namespace

int apple_double_write(int fd, const uint8_t* finder, int64_t forkSize, const AppleDoubleForkSource& source,
                       int* writeError, const std::vector<AppleDoubleAttribute>& attributes,
                       std::vector<std::string>* leftOut) {
  if (writeError) *writeError = 0;
  // The margin of 256 leaves room for the plain layout's 82 bytes in front of the fork, so its end
  // stays within 32 bits.
  if (forkSize < 0 || forkSize > INT64_C(0xFFFFFFFF) - 256) return status::kBadArgument;
  const Layout layout = layoutOf(finder, forkSize, attributes, leftOut);

  int64_t written = 0;
  int64_t forkBytes = 0;
  bool tooLong = false;
  // Writes all of data at the running position and advances it. The explicit offset starts at 0
  // and ignores the descriptor's own position; partial writes and interrupted calls are continued.
  const auto put = [&](const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pwrite(fd, data + done, length - done, written);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure, otherwise the loop could spin forever.
      if (n <= 0) {
        if (writeError) *writeError = n < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<size_t>(n);
      written += n;
    }
    return true;
  };
  if (!put(layout.head.data(), layout.head.size())) return status::kShortWrite;
  bool writeFailed = false;
  for (const AppleDoubleAttribute* a : layout.kept) {
    // Each value goes into its place as its source reads it; one that comes short is filled
    // with zeros, so that the values after it stay where the entries say, and named.
    int64_t left = a->size;
    bool valueTooLong = false;
    const RecoverSink toPlace = [&](const uint8_t* data, unsigned length) {
      // A piece that would overrun is refused whole: with size 10 and pieces of 8 and 4 bytes, the
      // second is dropped and the last 2 bytes become zeros below.
      if (static_cast<int64_t>(length) > left) {
        valueTooLong = true;
        return false;
      }
      if (!put(data, length)) {
        writeFailed = true;
        return false;
      }
      left -= length;
      return true;
    };
    // Without a source only an empty value counts as delivered; any other is zero-filled and
    // reported.
    const int rc = a->source ? a->source(toPlace) : (a->size == 0 ? 0 : status::kFailed);
    // Checked before rc, since a source stopped by a failed write may return a code of its own,
    // which must not pass for a mere bad attribute.
    if (writeFailed) return status::kShortWrite;
    if (rc == status::kCancelled) return rc;
    if (rc != 0 || left != 0 || valueTooLong) {
      // The attribute keeps its entry and its place in the file; only its name is reported, and
      // writing goes on with the next one.
      if (leftOut) leftOut->push_back(a->name);
      static const uint8_t zeros[4096] = {};
      while (left > 0) {
        const auto n = static_cast<size_t>(std::min<int64_t>(left, sizeof zeros));
        if (!put(zeros, n)) return status::kShortWrite;
        left -= static_cast<int64_t>(n);
      }
    }
  }
  if (forkSize == 0) return 0;
  // The header names the fork's length: the bytes beyond it are refused, not written.
  const RecoverSink sink = [&](const uint8_t* data, unsigned length) {
    // Unlike an attribute's value, a fork of the wrong length is not padded: the whole call fails,
    // leaving what was already written in the file.
    if (static_cast<int64_t>(length) > forkSize - forkBytes) {
      tooLong = true;
      return false;
    }
    if (!put(data, length)) {
      writeFailed = true;
      return false;
    }
    forkBytes += length;
    return true;
  };
  const int rc = source ? source(sink) : status::kFailed;
  // The order matters: a refusing sink makes the source stop, so the sink's own reasons are looked
  // at before the source's code, which may only echo them.
  if (writeFailed) return status::kShortWrite;
  if (tooLong) return status::kCopyShortRead;
  if (rc != 0) return rc;
  return forkBytes == forkSize ? 0 : status::kCopyShortRead;
}

bool apple_double_contents(int fd, AppleDoubleContents* out) {
  struct stat st {};
  if (!out || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *out = AppleDoubleContents{};
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // The header, its entries and the attribute entries lie within the first 64 KiB.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(fileSize, kRecAppleDoubleAttrHeaderMax)));
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means the file became shorter after fstat, so it is refused as well.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  const ByteView view(head.data(), static_cast<uint32_t>(head.size()));
  if (!view.has(0, kRecAppleDoubleHeaderSize) || view.getBE32(0) != kRecAppleDoubleMagic ||
      view.getBE32(4) != kRecAppleDoubleVersion)
    return false;
  const uint16_t count = view.getBE16(24);
  uint32_t finderOffset = 0, finderLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Cannot overflow: the largest count gives 26 + 65534 * 12, and an entry outside the bytes
    // read ends the parse.
    const uint32_t at = kRecAppleDoubleHeaderSize + i * kRecAppleDoubleEntrySize;
    if (!view.has(at, kRecAppleDoubleEntrySize)) return false;
    const uint32_t id = view.getBE32(at), offset = view.getBE32(at + 4), length = view.getBE32(at + 8);
    // Added in 64 bits, so that a large offset and length cannot wrap around to a small sum and
    // pass.
    if (uint64_t{offset} + length > fileSize) return false;
    if (id == kRecAppleDoubleResourceFork) out->fork = length;
    if (id == kRecAppleDoubleFinderInfo && length >= static_cast<uint32_t>(kRecFinderInfoSize)) {
      out->finder = true;
      finderOffset = offset;
      finderLength = length;
    }
  }
  // Attributes follow the Finder information in its entry, behind their own header.
  const uint32_t attrHeader = kRecAppleDoubleAttrHeaderOffset;
  // A plain companion stops here with success and no attributes: its Finder information lies at
  // 38, or at 50 with an end of 82, short of 120. The 36 bytes asked for reach just past the
  // attribute count at offset 34.
  if (finderOffset != static_cast<uint32_t>(kRecAppleDoubleFinderOffset) ||
      uint64_t{finderOffset} + finderLength < kRecAppleDoubleAttrEntriesOffset || !view.has(attrHeader, 36) ||
      view.getBE32(attrHeader) != kRecAppleDoubleAttrMagic)
    return true;
  const uint16_t attributes = view.getBE16(attrHeader + 34);
  uint64_t at = kRecAppleDoubleAttrEntriesOffset;
  for (uint32_t i = 0; i < attributes; ++i) {
    // Failures from here on return false with *out already partly filled, so callers must go by
    // the result.
    if (!view.has(at, kRecAppleDoubleAttrEntrySize)) return false;
    const uint32_t offset = view.getBE32(static_cast<uint32_t>(at)), length = view.getBE32(static_cast<uint32_t>(at + 4));
    const uint8_t nameLength = view.getU8(static_cast<uint32_t>(at + 10));  // with its NUL
    // The smallest valid name is one byte and its NUL.
    if (nameLength < 2 || !view.has(at + kRecAppleDoubleAttrEntrySize, nameLength)) return false;
    if (uint64_t{offset} + length > fileSize) return false;
    const char* name = reinterpret_cast<const char*>(head.data() + at + kRecAppleDoubleAttrEntrySize);
    // The search for the NUL is bounded by the stored length, so an unterminated name is not read
    // past its entry. Of two attributes with the same name the later length stays.
    out->attributes[std::string(name, strnlen(name, nameLength - 1u))] = length;
    at += attrEntryLength(nameLength - 1u);
  }
  return true;
}
