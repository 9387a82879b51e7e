#include "backend/media/diskimage/vmdk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/failing_reads.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/number_formatter.h"
#include "common/path.h"

namespace NV {

namespace {

constexpr uint32_t kSector = 512;
// A table sector whose table is not kept: every grain of it reads as zeros.
constexpr uint32_t kNoTable = UINT32_MAX;
// A table sector whose table the drive failed to give in part: its entries look for the
// other copy.
constexpr uint32_t kUnreadTable = UINT32_MAX - 1;
// Table sectors gathered before the list is cut to its distinct ones.
constexpr size_t kPieceOfSectors = 65536;

// Cuts an extent line into tokens at blanks; a double quote starts quoted text in which blanks
// belong to the token, and the next double quote ends the token. Quotes are dropped, and so
// are empty tokens. False for an unterminated quote.
bool tokenizeExtentLine(const std::string& line, std::vector<std::string>* tokens) {
  std::string current;
  bool quoted = false;
  auto finish = [&] {
    if (!current.empty()) tokens->push_back(std::move(current));
    current.clear();
  };
  for (char c : line) {
    if (c == '"') {
      if (quoted) finish();
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      finish();
    } else {
      current += c;
    }
  }
  if (quoted) return false;
  finish();
  return true;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// An extent's file name comes from outside text and is joined to the descriptor's folder: it
// must name something inside that folder, never an absolute path or a way up.
bool extentNameIsSafe(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string::npos) return false;
  std::vector<std::string> parts;
  path::tokenize(name.data(), name.data() + name.size(), "/", parts, path::kDropEmpty);
  for (const std::string& part : parts)
    if (part == "..") return false;
  return true;
}

} // namespace

struct DiskImageVMDK::Extent {
  uint64_t capacity = 0;
  uint64_t grainSize = 0;
  uint32_t tableEntries = kTableEntries;
  // The grain-directory entries that name a kept table, {entry index, slot of `tables`} in
  // index order; an entry not here reads as zeros. Entries that name the same sector share
  // one table.
  std::vector<std::pair<uint32_t, uint32_t>> directory;
  std::vector<std::vector<uint32_t>> tables;
  // The extent's sectors [first, end) whose grains no copy of the directory or tables gave,
  // sorted, apart; whole grains. They read as unreadable.
  std::vector<std::pair<uint64_t, uint64_t>> unknown;
  std::shared_ptr<ByteStream> stream;
  uint64_t fileLength = 0;
  uint32_t cachedGrain = 0;  // 0: none (sector 0 is never a grain's: it holds the header)
  // The cached grain's file held unreadable sectors: they are zeros in the buffer.
  bool cachedUnreadable = false;
  std::vector<uint8_t> grainBuffer;
};

bool DiskImageVMDK::parseDescriptor(const char* text, size_t length, Descriptor* out) {
  if (!text || !out) return false;
  Descriptor result;
  // The text ends at its first NUL: an embedded descriptor is padded with zeros to whole
  // sectors.
  const size_t end = std::find(text, text + length, '\0') - text;
  size_t position = 0;
  while (position < end) {
    // Lines end at LF; the CR of a CR LF goes with the trimming. The text is walked by
    // position rather than cut from the front, so many short lines cost one pass.
    const char* lineEnd = std::find(text + position, text + end, '\n');
    const size_t lineLength = static_cast<size_t>(lineEnd - (text + position));
    if (lineLength > kMaxDescriptorLine) return false;
    std::string line(text + position, lineLength);
    position += lineLength + 1;

    NumberFormatter::trim(line);
    if (line.empty() || line.front() == '#') continue;

    if (startsWith(line, "RW ") || startsWith(line, "RDONLY ")) {
      std::vector<std::string> tokens;
      if (!tokenizeExtentLine(line, &tokens) || tokens.size() < 4) continue;
      if (tokens[2] != "SPARSE" && tokens[2] != "FLAT") return false;
      if (result.extentFiles.size() >= kMaxExtents) return false;
      // The extent's size in sectors: what the image takes of it.
      const std::string& size = tokens[1];
      if (size.empty() || size.size() > 19 ||
          !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      const uint64_t sectors = std::stoull(size);
      if (sectors == 0) return false;
      result.extentSectors.push_back(sectors);
      result.extentFiles.push_back(std::move(tokens[3]));
      continue;
    }

    if (line.find('=') == std::string::npos) continue;
    std::vector<std::string> parts;
    path::tokenize(line.data(), line.data() + line.size(), "=", parts, path::kKeepEmpty);
    if (parts.size() != 2) continue;
    std::string key = std::move(parts[0]);
    std::string value = std::move(parts[1]);
    NumberFormatter::trim(key);
    NumberFormatter::trim(value);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    result.keys[key] = std::move(value);
  }

  const auto type = result.keys.find("createType");
  if (type == result.keys.end()) return false;
  if (type->second != "monolithicSparse" && type->second != "twoGbMaxExtentSparse" &&
      type->second != "2GbMaxExtentSparse")
    return false;
  if (result.extentFiles.empty()) return false;
  *out = std::move(result);
  return true;
}

bool DiskImageVMDK::signatureMatches(ByteStream& stream) {
  const uint64_t length = stream.length();
  uint8_t header[kHeaderReadSize];
  if (stream.readAt(0, header, sizeof header) == static_cast<int32_t>(sizeof header) &&
      read_le32(header + 0) == kMagic && read_le32(header + 4) == kVersion)
    return true;
  if (length >= kMaxDescriptorSize) return false;
  if (length == 0) return false;  // an empty text sets no key
  std::string text;
  try {
    text.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return true;  // the constructor decides
  }
  if (stream.readAt(0, text.data(), static_cast<uint32_t>(length)) != static_cast<int32_t>(length))
    return false;
  const size_t end = text.find('\0');
  return std::string_view(text).substr(0, end).find("createType") != std::string_view::npos;
}

DiskImageVMDK::DiskImageVMDK(const norvale::u8string& path) {
  try {
    auto stream = std::make_shared<ByteStreamImageFile>(path);
    if (!stream->open(ByteStream::kModeRead)) rejectImage("VMDK file open");

    try {
      addSparseExtent(stream, 0, path.bytes());
      return;  // a self-contained sparse extent file
    } catch (const std::invalid_argument&) {
      // Not a sparse extent: the file may be a descriptor.
    }

    const uint64_t length = stream->length();
    if (length >= kMaxDescriptorSize) rejectImage("VMDK descriptor size");
    std::string text(static_cast<size_t>(length), '\0');
    if (length != 0 && stream->readAt(0, text.data(), static_cast<uint32_t>(length)) !=
                           static_cast<int32_t>(length))
      rejectImage("VMDK descriptor read");
    stream.reset();
    Descriptor descriptor;
    if (!parseDescriptor(text.data(), text.size(), &descriptor)) rejectImage("VMDK descriptor");

    norvale::u8string folder = path;
    path::removeLastComponent(folder, path::kNative);
    // Extents are opened relative to the descriptor's folder and may not leave it, not even
    // through a symbolic link.
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) rejectImage("VMDK descriptor folder");
    struct FolderCloser {
      int fd;
      ~FolderCloser() { ::close(fd); }
    } closer{folderFd};
    // Each extent is a distinct part of the disk; a file listed twice (by name, link or
    // hard link) would only multiply the memory one file's tables take, so what opening
    // allocates stays bounded by the extents' real sizes.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (size_t e = 0; e < descriptor.extentFiles.size(); ++e) {
      const std::string& name = descriptor.extentFiles[e];
      if (!extentNameIsSafe(name)) rejectImage("VMDK extent name");
      const int fd = sys_open_regular(folderFd, name.c_str());
      if (fd < 0) rejectImage("VMDK extent open");
      std::string extentPath = folder.bytes();
      if (!extentPath.empty()) extentPath += '/';
      extentPath += name;
      auto extentStream = std::make_shared<ByteStreamImageFile>(fd, extentPath);
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second)
        rejectImage("VMDK extent listed twice");
      members_.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
      if (!extentStream->open(ByteStream::kModeRead)) rejectImage("VMDK extent open");
      addSparseExtent(std::move(extentStream), descriptor.extentSectors[e], extentPath);
    }
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception&) {
    // Text that is not UTF-8, an allocation that failed: the file is not taken either way.
    rejectImage("VMDK path text or allocation");
  }
}

DiskImageVMDK::~DiskImageVMDK() = default;

void DiskImageVMDK::addSparseExtent(std::shared_ptr<ByteStream> stream, uint64_t listedSectors,
                                    const std::string& name) {
  const uint64_t fileLength = stream->length();
  // Where the drive failed the directory or a table, the map of unreadable sectors is asked
  // once per entry: whether the file changed is seen once for them all.
  const FailingReadLookups once;
  uint8_t header[kHeaderReadSize];
  if (stream->readAt(0, header, sizeof header) != static_cast<int32_t>(sizeof header))
    rejectImage("VMDK sparse header read");
  if (read_le32(header + 0) != kMagic) rejectImage("VMDK sparse magic");
  if (read_le32(header + 4) != kVersion) rejectImage("VMDK sparse version");
  const uint32_t flags = read_le32(header + 8);
  const uint64_t capacity = read_le64(header + 12);
  const uint64_t grainSize = read_le64(header + 20);
  const uint64_t descriptorOffset = read_le64(header + 28);
  const uint64_t descriptorSectors = read_le64(header + 36);
  const uint32_t tableEntries = read_le32(header + 44);
  const uint64_t redundantOffset = read_le64(header + 48);
  const uint64_t directoryOffset = read_le64(header + 56);
  if (header[73] != 0x0A || header[74] != 0x20 || header[75] != 0x0D || header[76] != 0x0A)
    rejectImage("VMDK line-end detection bytes");
  const uint16_t compression = read_le16(header + 77);
  if (compression != 0) rejectImage("VMDK compression");
  if (grainSize < 8 || grainSize % 2 != 0) rejectImage("VMDK grain size");
  // A grain is read in one piece into one buffer; one that big is no real image's.
  if (grainSize > static_cast<uint64_t>(INT32_MAX) / kSector) rejectImage("VMDK grain size");
  if (capacity % grainSize != 0) rejectImage("VMDK capacity not whole grains");
  if (tableEntries != kTableEntries) rejectImage("VMDK grain table entries");

  if (descriptorSectors != 0) {
    if (descriptorSectors > kMaxEmbeddedDescriptorSectors)
      rejectImage("VMDK embedded descriptor size");
    if (descriptorOffset > fileLength / kSector ||
        descriptorSectors * kSector > fileLength - descriptorOffset * kSector)
      rejectImage("VMDK embedded descriptor beyond the file");
    const uint32_t bytes = static_cast<uint32_t>(descriptorSectors * kSector);
    std::vector<char> text(bytes);
    if (stream->readAt(descriptorOffset * kSector, text.data(), bytes) !=
        static_cast<int32_t>(bytes))
      rejectImage("VMDK embedded descriptor read");
    // The extents of split images that qemu-img writes reserve the region but leave it
    // zero: an empty region is no descriptor and is not parsed. Any text there must parse.
    std::string content(text.data(), std::find(text.begin(), text.end(), '\0') - text.begin());
    NumberFormatter::trim(content);
    Descriptor embedded;
    if (!content.empty() && !parseDescriptor(text.data(), text.size(), &embedded))
      rejectImage("VMDK embedded descriptor");
    // A self-contained file is as large as its own descriptor's one extent line says.
    if (listedSectors == 0 && embedded.extentSectors.size() == 1) listedSectors = embedded.extentSectors[0];
  }
  // The header's capacity only where no descriptor line says: it may claim terabytes that a
  // deep scan would then read through.
  if (listedSectors == 0) listedSectors = capacity;
  // The grains the tables map: past the header's capacity, the extent reads as zeros.
  const uint64_t mapped = std::min(capacity, listedSectors);
  const uint64_t extentFirst = sectorCount_;  // the image's sector of the extent's first

  auto extent = std::make_unique<Extent>();
  extent->capacity = listedSectors;
  extent->grainSize = grainSize;
  extent->tableEntries = tableEntries;
  extent->fileLength = fileLength;

  const uint64_t tableSpan = grainSize * kTableEntries;  // sectors covered by one table
  const uint64_t directoryCount = mapped / tableSpan + (mapped % tableSpan != 0 ? 1 : 0);
  // The directory must lie within the file before anything is read of it.
  if (directoryOffset > fileLength / kSector) rejectImage("VMDK grain directory beyond the file");
  if (directoryCount > (fileLength - directoryOffset * kSector) / 4)
    rejectImage("VMDK grain directory beyond the file");
  if (directoryCount > UINT32_MAX) rejectImage("VMDK grain directory size");
  if (directoryCount * 4 > kMaxDirectoryBytes - std::min(directoryBytes_, kMaxDirectoryBytes))
    rejectImage("VMDK grain directories beyond the bound");
  directoryBytes_ += directoryCount * 4;
  // The redundant directory, read only where the primary one (or a table it names) fails:
  // one that does not lie within the file is none.
  const bool redundant = (flags & 2) != 0 && redundantOffset != 0 && redundantOffset != directoryOffset &&
                         redundantOffset <= fileLength / kSector &&
                         directoryCount <= (fileLength - redundantOffset * kSector) / 4;
  const uint64_t primaryAt = directoryOffset * kSector;
  const uint64_t redundantAt = redundant ? redundantOffset * kSector : 0;

  // The image's sectors that directory entries [from, to) map, as words and as a run.
  const auto mapsWords = [&](uint64_t from, uint64_t to) {
    const uint64_t first = extentFirst + from * tableSpan;
    const uint64_t last = extentFirst + std::min(to * tableSpan, listedSectors) - 1;
    return "sectors " + std::to_string(first) + " to " + std::to_string(last) + " of " + log_name(name);
  };
  const auto markUnknown = [&](uint64_t from, uint64_t to) {
    to = std::min(to, listedSectors);
    if (from < to) extent->unknown.emplace_back(from, to);
  };
  const auto noteLoss = [&](std::string what, uint64_t at, std::string servedBy, uint64_t lostFrom, uint64_t lostTo) {
    ImageStructureLoss loss;
    loss.format = "VMDK";
    loss.what = std::move(what);
    loss.filePosition = at;
    loss.servedBy = std::move(servedBy);
    lostTo = std::min(lostTo, listedSectors);
    if (loss.servedBy.empty() && lostFrom < lostTo) loss.lost = SectorRun{extentFirst + lostFrom, lostTo - lostFrom};
    log_warning("VMDK: %s could not be read at byte %llu; %s", loss.what.c_str(), static_cast<unsigned long long>(at),
                loss.servedBy.empty() ? "the grains it maps read as unreadable" : loss.servedBy.c_str());
    losses_.push_back(std::move(loss));
  };

  // What opening keeps is bounded by what the file really holds, never by the sizes it
  // declares: the directory is read in pieces and only its entries that name a kept table
  // are kept; a table that reads as no grains (all 0 or 1: never written, or a hole of a
  // sparse file) is no table; and tables may not overlap one another. A table that begins
  // inside the one kept before it is damage (the directory names places a table cannot
  // be): its grains read as zeros, so a directory that names every sector of its file
  // costs no more than its distinct tables.
  //
  // An entry the drive fails to give in the primary directory is taken from the redundant
  // one (it then names a redundant table); one neither gives leaves its table's grains
  // unknown. visit(index, table sector, from the redundant directory); entries neither copy
  // gives are not visited. The losses are noted on the first walk only.
  bool firstWalk = true;
  const auto forEachEntry = [&](const auto& visit) {
    constexpr uint64_t kPiece = 16384;  // entries read at a time
    std::vector<uint8_t> raw(static_cast<size_t>(std::min(directoryCount, kPiece) * 4));
    std::vector<uint8_t> second;
    for (uint64_t done = 0; done < directoryCount;) {
      const uint64_t n = std::min(directoryCount - done, kPiece);
      const uint32_t bytes = static_cast<uint32_t>(n * 4);
      const ImageFileRead read = readImageFile(*stream, primaryAt + done * 4, raw.data(), bytes);
      if (read == ImageFileRead::failed) rejectImage("VMDK grain directory read");
      ImageFileRead other = ImageFileRead::failed;
      if (read == ImageFileRead::unreadable && redundant) {
        second.resize(bytes);
        other = readImageFile(*stream, redundantAt + done * 4, second.data(), bytes);
      }
      uint64_t firstBad = UINT64_MAX, lostFrom = UINT64_MAX, lostTo = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t index = done + i;
        if (read == ImageFileRead::ok || !imageFileUnreadable(*stream, primaryAt + index * 4, 4)) {
          visit(index, read_le32(raw.data() + i * 4), false);
          continue;
        }
        firstBad = std::min(firstBad, primaryAt + index * 4);
        if (other != ImageFileRead::failed && !imageFileUnreadable(*stream, redundantAt + index * 4, 4)) {
          visit(index, read_le32(second.data() + i * 4), true);
          continue;
        }
        lostFrom = std::min(lostFrom, index);
        lostTo = index + 1;
        if (firstWalk) markUnknown(index * tableSpan, (index + 1) * tableSpan);
      }
      if (firstWalk && firstBad != UINT64_MAX) {
        noteLoss("the grain directory of " + mapsWords(done, done + n), firstBad,
                 lostTo == 0 ? "read from the redundant grain directory instead" : std::string(),
                 lostTo == 0 ? 0 : lostFrom * tableSpan, lostTo * tableSpan);
      }
      done += n;
    }
    firstWalk = false;
  };
  const uint64_t tableBytes = uint64_t{kTableEntries} * 4;
  const auto tableInFile = [&](uint32_t tableSector) {
    return static_cast<uint64_t>(tableSector) * kSector <= fileLength &&
           tableBytes <= fileLength - static_cast<uint64_t>(tableSector) * kSector;
  };
  std::vector<uint32_t> sectors;  // the distinct table sectors named
  size_t dedupeAt = kPieceOfSectors;
  forEachEntry([&](uint64_t, uint32_t tableSector, bool) {
    // Sector 0 holds the header, never a grain table: an entry of 0 is a table that was
    // never allocated, and reading the header as one would send reads to arbitrary sectors.
    if (tableSector == 0) return;
    if (!tableInFile(tableSector)) rejectImage("VMDK grain table read");
    sectors.push_back(tableSector);
    // Many entries naming few tables: keep the list near the distinct ones.
    if (sectors.size() >= dedupeAt) {
      std::sort(sectors.begin(), sectors.end());
      sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
      dedupeAt = std::max(kPieceOfSectors, 2 * sectors.size());
    }
  });
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());

  // Keeps a decoded table and returns its slot.
  const auto keep = [&](std::vector<uint32_t> table) {
    if (tableBytes > kMaxTableBytes - std::min(tableBytes_, kMaxTableBytes))
      rejectImage("VMDK grain tables beyond the bound");
    tableBytes_ += tableBytes;
    extent->tables.push_back(std::move(table));
    return static_cast<uint32_t>(extent->tables.size() - 1);
  };
  const auto hasGrains = [](const uint8_t* raw) {
    for (uint32_t j = 0; j < kTableEntries; ++j)
      if (read_le32(raw + j * 4) > 1) return true;
    return false;
  };

  std::vector<uint32_t> slotOf(sectors.size(), kNoTable);
  // Tables are read through one window of the file, so tables close together (a directory
  // naming every sector) cost one read per window rather than one each.
  constexpr uint64_t kWindow = 65536;
  // Never longer than the file, and not zeroed first: only bytes just read are looked at.
  const size_t windowSize = sectors.empty() ? 0 : static_cast<size_t>(std::min(kWindow, fileLength));
  const auto window = std::make_unique_for_overwrite<uint8_t[]>(windowSize);
  uint64_t windowStart = 0, windowLength = 0;
  bool windowUnreadable = false;
  uint64_t keptEnd = 0;  // the sector after the last kept table
  uint64_t overlapping = 0;
  for (size_t k = 0; k < sectors.size(); ++k) {
    const uint64_t at = static_cast<uint64_t>(sectors[k]) * kSector;
    if (at < windowStart || at + tableBytes > windowStart + windowLength) {
      windowStart = at;
      windowLength = std::min(kWindow, fileLength - at);  // at least a table: checked above
      const ImageFileRead read = readImageFile(*stream, at, window.get(), static_cast<uint32_t>(windowLength));
      if (read == ImageFileRead::failed) rejectImage("VMDK grain table read");
      windowUnreadable = read == ImageFileRead::unreadable;
    }
    // A table the drive failed to give in part: each entry naming it looks for its other
    // copy below.
    if (windowUnreadable && imageFileUnreadable(*stream, at, tableBytes)) {
      slotOf[k] = kUnreadTable;
      continue;
    }
    const uint8_t* tableRaw = window.get() + (at - windowStart);
    // A hole reads as zeros: no grains, nothing to decode.
    static const uint8_t kZeros[kTableEntries * 4] = {};
    if (std::memcmp(tableRaw, kZeros, sizeof kZeros) == 0) continue;
    if (!hasGrains(tableRaw)) continue;
    if (sectors[k] < keptEnd) {
      ++overlapping;
      continue;
    }
    // Decoded only once it is known to be kept.
    std::vector<uint32_t> table(kTableEntries);
    for (uint32_t j = 0; j < kTableEntries; ++j) table[j] = read_le32(tableRaw + j * 4);
    slotOf[k] = keep(std::move(table));
    keptEnd = sectors[k] + tableBytes / kSector;
  }
  if (overlapping != 0) {
    log_warning("VMDK: %llu grain tables begin inside another table; their grains read as zeros",
                static_cast<unsigned long long>(overlapping));
  }

  // The table of directory entry `index` at tableSector, which the drive failed to give in
  // part: each of its sectors is taken from whichever copy gives it (the other copy is named
  // by the other directory's entry), and the grains of a sector neither gives are unknown.
  // Its slot, or kNoTable when what was read holds no grain.
  const auto tableFromCopies = [&](uint64_t index, uint32_t tableSector, bool fromRedundant) {
    std::vector<uint8_t> first(static_cast<size_t>(tableBytes)), second(static_cast<size_t>(tableBytes));
    const uint64_t at = static_cast<uint64_t>(tableSector) * kSector;
    if (readImageFile(*stream, at, first.data(), static_cast<uint32_t>(tableBytes)) == ImageFileRead::failed)
      rejectImage("VMDK grain table read");
    // The other copy of a primary table is the one the redundant directory names; a
    // redundant table, read for an entry the primary directory lost, has no other known.
    uint64_t otherAt = UINT64_MAX;
    if (!fromRedundant && redundant) {
      uint8_t entry[4];
      if (readImageFile(*stream, redundantAt + index * 4, entry, 4) == ImageFileRead::ok) {
        const uint32_t otherSector = read_le32(entry);
        if (otherSector > 1 && otherSector != tableSector && tableInFile(otherSector) &&
            readImageFile(*stream, static_cast<uint64_t>(otherSector) * kSector, second.data(),
                          static_cast<uint32_t>(tableBytes)) != ImageFileRead::failed)
          otherAt = static_cast<uint64_t>(otherSector) * kSector;
      }
    }
    uint64_t firstBad = UINT64_MAX, lostFrom = UINT64_MAX, lostTo = 0;
    constexpr uint32_t kPerSector = kSector / 4;
    for (uint32_t j = 0; j < kTableEntries / kPerSector; ++j) {
      if (!imageFileUnreadable(*stream, at + j * kSector, kSector)) continue;
      firstBad = std::min(firstBad, at + j * kSector);
      if (otherAt != UINT64_MAX && !imageFileUnreadable(*stream, otherAt + j * kSector, kSector)) {
        std::memcpy(first.data() + j * kSector, second.data() + j * kSector, kSector);
        continue;
      }
      std::memset(first.data() + j * kSector, 0, kSector);
      const uint64_t from = index * tableSpan + uint64_t{j} * kPerSector * grainSize;
      lostFrom = std::min(lostFrom, from);
      lostTo = from + kPerSector * grainSize;
      markUnknown(from, lostTo);
    }
    const std::string which = fromRedundant ? "the redundant grain table of " : "the grain table of ";
    const std::string other = fromRedundant ? "" : "read from the redundant grain table instead";
    noteLoss(which + mapsWords(index, index + 1), firstBad == UINT64_MAX ? at : firstBad,
             lostTo == 0 ? other : std::string(), lostTo == 0 ? 0 : lostFrom, lostTo);
    if (!hasGrains(first.data())) return kNoTable;
    std::vector<uint32_t> table(kTableEntries);
    for (uint32_t j = 0; j < kTableEntries; ++j) table[j] = read_le32(first.data() + j * 4);
    return keep(std::move(table));
  };

  forEachEntry([&](uint64_t index, uint32_t tableSector, bool fromRedundant) {
    if (tableSector == 0) return;
    const size_t k = static_cast<size_t>(std::lower_bound(sectors.begin(), sectors.end(), tableSector) -
                                         sectors.begin());
    uint32_t slot = slotOf[k];
    if (slot == kUnreadTable) slot = tableFromCopies(index, tableSector, fromRedundant);
    if (slot == kNoTable) return;
    extent->directory.emplace_back(static_cast<uint32_t>(index), slot);
    tableBytes_ += sizeof(extent->directory.back());
    if (tableBytes_ > kMaxTableBytes) rejectImage("VMDK grain tables beyond the bound");
  });
  extent->directory.shrink_to_fit();
  // Sorted and joined, for the lookups of reads.
  std::sort(extent->unknown.begin(), extent->unknown.end());
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& run : extent->unknown) {
    if (!joined.empty() && run.first <= joined.back().second)
      joined.back().second = std::max(joined.back().second, run.second);
    else
      joined.push_back(run);
  }
  extent->unknown.swap(joined);

  // The image's byte size must stay within 64 bits, as must the sum of the file lengths.
  if (listedSectors > UINT64_MAX / kSector - sectorCount_) rejectImage("VMDK capacity");
  if (fileLength > UINT64_MAX - imageSize_) rejectImage("VMDK extent sizes");
  extent->stream = std::move(stream);
  extents_.push_back(std::move(extent));
  sectorCount_ += listedSectors;
  imageSize_ += fileLength;
}

DiskImageVMDK::Extent* DiskImageVMDK::extentOf(uint64_t sector, uint64_t* start) const {
  uint64_t first = 0;
  for (const auto& candidate : extents_) {
    if (sector - first < candidate->capacity) {
      *start = first;
      return candidate.get();
    }
    first += candidate->capacity;
  }
  return nullptr;
}

uint32_t DiskImageVMDK::grainOf(const Extent& extent, uint64_t r) {
  const uint64_t g = extent.grainSize;
  const uint64_t tableSpan = g * extent.tableEntries;
  const uint64_t index = r / tableSpan;
  const auto entry = std::lower_bound(
      extent.directory.begin(), extent.directory.end(), index,
      [](const std::pair<uint32_t, uint32_t>& e, uint64_t i) { return e.first < i; });
  if (entry == extent.directory.end() || entry->first != index) return 0;
  return extent.tables[entry->second][static_cast<size_t>((r % tableSpan) / g)];
}

bool DiskImageVMDK::grainUnknown(const Extent& extent, uint64_t r, uint64_t n) {
  if (extent.unknown.empty()) return false;
  // The first run ending after r.
  const auto run = std::upper_bound(extent.unknown.begin(), extent.unknown.end(), r,
                                    [](uint64_t at, const std::pair<uint64_t, uint64_t>& u) { return at < u.second; });
  return run != extent.unknown.end() && run->first < r + n;
}

bool DiskImageVMDK::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length != kSector) return false;
  return readSectors(sector, 1, buffer, nullptr) == SectorRead::ok;
}

SectorRead DiskImageVMDK::readSectors(uint64_t first, uint64_t count, void* buffer,
                                      std::vector<SectorRun>* unreadable) {
  if (!buffer || first >= sectorCount_ || count > sectorCount_ - first) return SectorRead::failed;
  auto* out = static_cast<uint8_t*>(buffer);
  SectorRead result = SectorRead::ok;
  for (uint64_t sector = first; sector < first + count;) {
    uint64_t start = 0;
    Extent* extent = extentOf(sector, &start);
    if (!extent) return SectorRead::failed;  // cannot happen: sector < sum of the capacities
    const uint64_t r = sector - start;
    const uint64_t g = extent->grainSize;
    // The sectors of this grain that the read wants.
    const uint64_t n = std::min(first + count - sector, g - r % g);
    uint8_t* to = out + (sector - first) * kSector;
    // Unknown runs are whole grains: these sectors are all in one or none.
    if (grainUnknown(*extent, r, n)) {
      std::memset(to, 0, static_cast<size_t>(n * kSector));
      noteUnreadable(unreadable, sector, n);
      result = SectorRead::unreadable;
      sector += n;
      continue;
    }
    const uint32_t grain = grainOf(*extent, r);
    if (grain == 0 || grain == 1) {
      std::memset(to, 0, static_cast<size_t>(n * kSector));
      sector += n;
      continue;
    }
    const uint64_t grainBytes = g * kSector;
    const uint64_t at = static_cast<uint64_t>(grain) * kSector;
    // A grain kept with unreadable sectors is read again once the map no longer names them
    // (a drive plugged in again may give them now).
    if (grain != extent->cachedGrain ||
        (extent->cachedUnreadable && !imageFileUnreadable(*extent->stream, at, grainBytes))) {
      extent->cachedGrain = 0;
      // A grain that does not lie within the file cannot be read; no buffer is sized for it.
      if (at > extent->fileLength || grainBytes > extent->fileLength - at) return SectorRead::failed;
      extent->grainBuffer.resize(static_cast<size_t>(grainBytes));
      const ImageFileRead read =
          readImageFile(*extent->stream, at, extent->grainBuffer.data(), static_cast<uint32_t>(grainBytes));
      if (read == ImageFileRead::failed) return SectorRead::failed;
      extent->cachedGrain = grain;
      extent->cachedUnreadable = read == ImageFileRead::unreadable;
    }
    std::memcpy(to, extent->grainBuffer.data() + (r % g) * kSector, static_cast<size_t>(n * kSector));
    if (extent->cachedUnreadable) {
      for (uint64_t k = 0; k < n; ++k) {
        if (!imageFileUnreadable(*extent->stream, at + (r % g + k) * kSector, kSector)) continue;
        std::memset(to + k * kSector, 0, kSector);
        noteUnreadable(unreadable, sector + k, 1);
        result = SectorRead::unreadable;
      }
    }
    sector += n;
  }
  return result;
}

bool DiskImageVMDK::sectorsUnreadable(uint64_t first, uint64_t count) {
  if (first >= sectorCount_) return false;
  count = std::min(count, sectorCount_ - first);
  for (uint64_t sector = first; sector < first + count;) {
    uint64_t start = 0;
    const Extent* extent = extentOf(sector, &start);
    if (!extent) return false;
    const uint64_t r = sector - start;
    const uint64_t g = extent->grainSize;
    const uint64_t n = std::min(first + count - sector, g - r % g);
    if (grainUnknown(*extent, r, n)) return true;
    const uint32_t grain = grainOf(*extent, r);
    if (grain > 1 && imageFileUnreadable(*extent->stream, (uint64_t{grain} + r % g) * kSector, n * kSector))
      return true;
    sector += n;
  }
  return false;
}

} // namespace NV
