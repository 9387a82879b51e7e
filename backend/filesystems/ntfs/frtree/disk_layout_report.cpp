// The plain-text report of a disk layout: per volume its partition table, boot sector and
// backup (fields a repair would change marked "Changed from"), the first sector of each
// FAT copy, the root directory listing and the MFT evidence.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "backend/filesystems/fat/fat_entries.h"
#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "common/byte_order.h"
#include "common/number_formatter.h"

namespace {


// The width is a minimum: shorter values are padded on the left with the fill character and longer
// ones are printed whole, so 0x55 at width 4 gives "0055". Digits come out in lower case, unlike
// hexByte.
std::string hex(uint64_t v, int width, char fill = '0') {
  std::ostringstream o;
  o << std::hex << std::setw(width) << std::setfill(fill) << v;
  return o.str();
}

// One character comes out for each byte, so the text keeps the field's length; a NUL or control
// byte shows as a dot.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::isprint(p[i]) ? static_cast<char>(p[i]) : '.';
  return s;
}

// "label: value", with " (Changed from old)" when the old value differs.
void field(std::ostream& out, const char* label, const std::string& value, const std::string* old) {
  out << label << ": " << value;
  // The comparison is on formatted text, not raw bytes, so a difference that the chosen format
  // doesn't show isn't marked. A null old value means there is nothing to compare with.
  if (old && *old != value) out << " (Changed from " << *old << ")";
  out << "\n";
}

struct Typed {
  const char* name;
  uint8_t code;
};
// partitionTypeName takes the first match, so the order decides where a code appears more than
// once: 0x61 yields "SpdStr". Names are kept to six characters, the column width entryLine pads
// to.
constexpr Typed kTypeNames[] = {
    {"Unused", 0x00}, {"FAT 12", 0x01}, {"XenixR", 0x02}, {"XenixU", 0x03}, {"FAT 16", 0x04},
    {"Extend", 0x05}, {"BigDOS", 0x06}, {"NTFS", 0x07},   {"AIXbt", 0x08},  {"AIXdt", 0x09},
    {"OS/2BM", 0x0A}, {"FAT 32", 0x0B}, {"FAT32X", 0x0C}, {"FAT16X", 0x0E}, {"Win95X", 0x0F},
    {"OPUS", 0x10},   {"FAT12h", 0x11}, {"Compaq", 0x12}, {"FAT16h", 0x14}, {"FAT16h", 0x16},
    {"NTFSh", 0x17},  {"AstWin", 0x18}, {"NecDOS", 0x24}, {"PQrcv", 0x3C},  {"Venix", 0x40},
    {"DR_Mnx", 0x41}, {"DR_SFS", 0x42}, {"DR_Lin", 0x43}, {"DskMng", 0x50}, {"Nvl1", 0x51},
    {"CP/M", 0x52},   {"DMAux3", 0x53}, {"DM6", 0x54},    {"EzDrv", 0x55},  {"GldnBw", 0x56},
    {"Priam", 0x5C},  {"SpdStr", 0x61}, {"HURD", 0x61},   {"Nvl286", 0x64}, {"Nvl386", 0x65},
    {"DSKSec", 0x61}, {"PC/IX", 0x75},  {"QNX4.x", 0x77}, {"QNX4x2", 0x78}, {"QNX4x3", 0x79},
    {"Mnx14a", 0x80}, {"MnxOld", 0x81}, {"LinSwp", 0x82}, {"Linux", 0x83},  {"OS/2h", 0x84},
    {"LinExt", 0x85}, {"NTFSv", 0x86},  {"NTFSV", 0x87},  {"Ameoba", 0x93}, {"AmbBBT", 0x94},
    {"IBMPad", 0xA0}, {"BSD386", 0xA5}, {"OpnBSD", 0xA6}, {"NeXT", 0xA7},   {"BSDI", 0xB7},
    {"BSDIsw", 0xB8}, {"DRDOS1", 0xC1}, {"DRDOS2", 0xC4}, {"DRDOS3", 0xC6}, {"Syrinx", 0xC7},
    {"CP/M", 0xDB},   {"SpdStr", 0xE1}, {"DOS RO", 0xE3}, {"SpdS16", 0xE4}, {"BeOS", 0xEB},
    {"SpdStr", 0xF1}, {"DOS3.3", 0xF2}, {"SpdStr", 0xF4}, {"SpdStr", 0xFE}, {"XnxBBT", 0xFF},
};

// Formats one of the four 16-byte entries that start at byte 446, so i must be 0 to 3 and s must
// hold the first 512 bytes of the sector; entry 1 starts at 462.
std::string entryLine(const uint8_t* s, int i) {
  const uint8_t* e = s + 446 + 16 * i;
  std::ostringstream o;
  o << i << " ";
  // Each outcome is three characters wide ("Yes", " No", or hex such as "01h"), which keeps the
  // following columns aligned under kTableHeader.
  o << (e[0] == 0x80 ? "Yes" : e[0] == 0 ? " No" : hexByte(e[0]) + "h") << " ";
  o << std::left << std::setw(6) << partitionTypeName(e[4]) << std::right;
  // A cylinder has ten bits: the low eight are in the third CHS byte and the top two in bits 6 and
  // 7 of the sector byte. With bytes 0xC1 and 0xFF this gives 0x300 | 0xFF = 1023, and the 0x3F
  // mask below leaves sector 1.
  auto cyl = [](const uint8_t* c) { return c[2] | ((c[1] & 0xC0) << 2); };
  o << " (" << std::setw(4) << cyl(e + 1) << ";" << std::setw(3) << int{e[1]} << ";" << std::setw(2)
    << (e[2] & 0x3F) << ") " << std::setw(10) << read_le(e + 8, 4) << " (" << std::setw(5) << cyl(e + 5) << ";"
    << std::setw(3) << int{e[5]} << ";" << std::setw(2) << (e[6] & 0x3F) << ") " << std::setw(10)
    << read_le(e + 12, 4) << " " << format_size(read_le(e + 12, 4) * 512);
  return o.str();
}

constexpr const char* kTableHeader = "-Boot-System---Start CHS----Start LBA----Finish CHS-----Sectors---Size--";
constexpr const char* kDirHeader = "--Name----Ext---Type-----Date-------Time------Size-------Cluster-----Attr-";

} // namespace

std::string partitionTypeName(uint8_t type) {
  for (const Typed& t : kTypeNames)
    if (t.code == type) return t.name;
  // An unlisted code is shown as hex, such as "(ABh)", which needs five characters and the
  // terminator.
  char text[8];
  std::snprintf(text, sizeof text, "(%02Xh)", type);
  return text;
}

std::string fsName(int kind, int fatType, uint8_t partitionType) {
  if (kind == 1) {
    static const char* const kNames[] = {"FATXX", "FAT12", "FAT16", "FAT32", "FAT16_32"};
    // A FAT type outside 1 to 4 falls back to index 0, "FATXX", so the array is not indexed out of
    // range. Type 4 is the ambiguous case that dumpFatSector reads as FAT16.
    return kNames[fatType >= 1 && fatType <= 4 ? fatType : 0];
  }
  if (kind == 2) return "NTFS";
  return partitionTypeName(partitionType);
}

void positionText(std::ostream& out, uint64_t lba, const dt::Driver& driver, bool withChs) {
  if (!withChs) {
    // The LBA is replaced along with the CHS values, so this text is the same for every position.
    out << "(X;X;X;LBA=X)";
    return;
  }
  const uint64_t heads = driver.number(dt::kAttrHeads, 255), spt = driver.number(dt::kAttrSectors, 63);
  uint64_t c = 0, h = 0, s = 0;
  // With 255 heads and 63 sectors, LBA 2048 becomes cylinder 0, head 32, sector 33; sectors count
  // from 1, hence the + 1. If either geometry value is zero the division is skipped and CHS stays
  // 0;0;0.
  if (heads != 0 && spt != 0) c = lba / (heads * spt), h = (lba / spt) % heads, s = lba % spt + 1;
  out << "(" << c << ";" << h << ";" << s << ";LBA=" << lba << ")";
}

// A failed read leaves a line in the report and returns false, so callers skip that part and the
// rest of the report goes on. The buffer must have room for count whole sectors.
bool readForReport(std::ostream& out, uint64_t lba, uint64_t count, uint8_t* buffer, const dt::Driver& driver) {
  if (driver.read(lba, count, buffer)) return true;
  out << "Cannot read LBA " << lba << " (" << count << " sector" << (count == 1 ? "" : "s") << ")\n";
  return false;
}

std::string hexByte(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

std::string hexBytes(const uint8_t* bytes, size_t length) {
  std::string s;
  // The separator goes before every byte except the first, giving "0x01, 0xAB"; a length of zero
  // gives an empty string.
  for (size_t i = 0; i < length; ++i) s += (i ? ", 0x" : "0x") + hexByte(bytes[i]);
  return s;
}

// Replaces decimal digits one for one, so "LBA:2048" becomes "LBA:XXXX" and the length is
// unchanged. Hex letters stay as they are.
std::string digitMask(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c >= '0' && c <= '9') c = 'X';
  return s;
}

void writeIndented(std::ostream& out, const std::string& text, const std::string& prefix) {
  bool lineStart = true;
  for (char c : text) {
    // The prefix is held back until a line has its first character, so text ending in a newline
    // gets no dangling prefix: "a\nb\n" yields two prefixes, not three.
    if (lineStart) out << prefix;
    out << c;
    lineStart = c == '\n';
  }
  // Empty text never enters the loop, so its single prefix is written here.
  if (lineStart && text.empty()) out << prefix;
}

void dumpPartitionTable(std::ostream& out, uint64_t lba, const uint8_t* s, const uint8_t* old,
                        const dt::Driver& driver) {
  out << "Partition Table ";
  positionText(out, lba, driver, true);
  out << "\n" << kTableHeader << "\n";
  for (int i = 0; i < 4; ++i) out << entryLine(s, i) << "\n";
  out << "Sector Signature: " << hex(read_le(s + 510, 2), 4) << "h\n";
  // The 66 bytes are the four 16-byte entries plus the two signature bytes, up to the end of the
  // 512. A difference only in the boot code before byte 446 doesn't bring up the old table.
  if (old && (std::memcmp(s + 446, old + 446, 66) != 0)) {
    out << "\nChanged from:\n" << kTableHeader << "\n";
    for (int i = 0; i < 4; ++i) out << entryLine(old, i) << "\n";
    // The old signature is padded with spaces where the new one uses zeros, so a zero value reads
    // "   0h".
    out << "Sector Signature: " << hex(read_le(old + 510, 2), 4, ' ') << "h\n";
  }
}

void dumpBootSector(std::ostream& out, uint64_t lba, const uint8_t* s, const uint8_t* old, bool backup,
                    const dt::Driver& driver) {
  BootSectorSummary summary;
  // The kind is recognised from the new bytes only, and it selects the fields for both buffers;
  // the old bytes are read with the same layout even if they held something else.
  const bool known = recogniseBootSector(s, summary);
  // Zero stands for not FAT, so neither of the FAT-specific branches below is taken for an NTFS
  // sector.
  const int fatType = known && summary.kind == kBootKindFat ? fatTypeOfFatSize(summary.sectorsPerFat) : 0;
  out << (known ? fsName(static_cast<int>(summary.kind), fatType, 0) : partitionTypeName(0))
      << (backup ? " Boot Sector Backup " : " Boot Sector ");
  positionText(out, lba, driver, true);
  out << "\n";
  // An unrecognised sector gets just the heading, because its bytes can't be read as boot sector
  // fields.
  if (!known) return;
  // Each line formats the same field of the new and the old bytes.
  auto line = [&](const char* label, const std::function<std::string(const uint8_t*)>& format) {
    const std::string value = format(s);
    std::string previous;
    if (old) previous = format(old);
    field(out, label, value, old ? &previous : nullptr);
  };
  auto num = [](size_t at, int width) {
    // The returned function runs after num has returned, so it must hold its own copies of at and
    // width; capturing by reference would leave it with dead parameters.
    return [=](const uint8_t* b) { return std::to_string(read_le(b + at, width)); };
  };
  auto hx = [](size_t at) { return [=](const uint8_t* b) { return hex(b[at], 2) + "h "; }; };
  auto text = [](size_t at, size_t n) {
    return [=](const uint8_t* b) {
      std::string quoted(1, '\'');
      quoted += printable(b + at, n);
      return quoted += '\'';
    };
  };
  // The fields NTFS shares with FAT sit at the BIOS parameter block's offsets.
  using namespace fat_boot;
  line("Jump Code", [](const uint8_t* b) { return hex(b[0], 2) + "h " + hex(b[1], 2) + "h " + hex(b[2], 2) + "h"; });
  line("OEM Name", text(kOemName, 8));
  line("Sector Size", num(kBytesPerSector, 2));
  line("Sectors Per Cluster", num(kSectorsPerCluster, 1));
  line("Reserved Sectors", num(kReservedSectors, 2));
  line("Number of FATs", num(kFatCount, 1));
  line("Root Entries Count", num(kRootEntries, 2));
  line("Total Sectors (16)", num(kTotalSectors16, 2));
  line("Media Descriptor", hx(kMedia));
  line("Sectors Per FAT", num(kSectorsPerFat16, 2));
  line("Sectors Per Track", num(kSectorsPerTrack, 2));
  line("Number of Heads", num(kHeads, 2));
  line("Hidden Sectors", num(kHiddenSectors, 4));
  line("Total Sectors (32)", num(kTotalSectors32, 4));
  // FAT12 (type 1) matches no branch here and shows only the common fields and the signature.
  if (fatType == 2) {
    line("Drive Number (FAT16)", hx(kDriveNumber16));
    line("Extended Signature (FAT16)", hx(kExtendedSignature16));
    line("Serial Number (FAT16)", num(kSerial16, 4));
    line("Volume Label (FAT16)", text(kLabel16, kLabelLength));
    line("File System (FAT16)", text(kFsType16, 8));
  } else if (fatType == 3) {
    line("Sectors Per FAT (FAT32)", num(kSectorsPerFat32, 4));
    line("Mirrored FATs (FAT32)", [](const uint8_t* b) { return std::to_string(b[kExtendedFlags32] & 0x0F); });
    line("Active Mirror (FAT32)",
         [](const uint8_t* b) { return std::string((b[kExtendedFlags32] & 0x80) ? "0" : "1"); });
    // The version is a little-endian word, so the major number is the second byte and the minor
    // the first.
    line("FS Ver. (major) (FAT32)", num(kVersion32 + 1, 1));
    line("FS Ver. (minor) (FAT32)", num(kVersion32, 1));
    line("Root Cluster (FAT32)", num(kRootCluster32, 4));
    line("Info Sector (FAT32)", num(kInfoSector32, 2));
    line("Backup Sector (FAT32)", num(kBackupSector32, 2));
    line("Drive Number (FAT32)", hx(kDriveNumber32));
    line("Extended Signature (FAT32)", hx(kExtendedSignature32));
    line("Serial Number (FAT32)", num(kSerial32, 4));
    line("Volume Label (FAT32)", text(kLabel32, kLabelLength));
    line("File System Type (FAT32)", text(kFsType32, 8));
  } else if (summary.kind == kBootKindNtfs) {
    line("Flags (NTFS)", [](const uint8_t* b) { return hex(read_le(b + 36, 4), 1) + "h"; });
    // The low halves are shown; a difference in either half marks the line.
    auto low = [&](const char* label, size_t at) {
      const std::string value = std::to_string(read_le(s + at, 4));
      const std::string previous = old ? std::to_string(read_le(old + at, 4)) : value;
      out << label << ": " << value;
      // When only the high halves differ, both printed numbers are equal, as in "5 (Changed from
      // 5)", but the mark still appears.
      if (old && read_le(old + at, 8) != read_le(s + at, 8)) out << " (Changed from " << previous << ")";
      out << "\n";
    };
    low("Total Sectors (NTFS)", 40);
    low("$MFT Start Cluster (NTFS)", 48);
    low("$MFT Mirror Start Cluster (NTFS)", 56);
    line("File Record Size (NTFS)", num(64, 4));
    line("Index Buffer Size (NTFS)", num(68, 4));
    line("Serial Number (NTFS)", num(72, 4));
  }
  line("Sector Signature", [](const uint8_t* b) { return hex(read_le(b + kSignature, 2), 1) + "h"; });
}

void dumpFatSector(std::ostream& out, uint64_t lba, int fatType, const dt::Driver& driver) {
  std::vector<uint8_t> s(driver.sectorSize());
  if (!readForReport(out, lba, 1, s.data(), driver)) return;
  uint32_t type = static_cast<uint32_t>(fatType);
  // A type of 0 asks for detection from the sector's first bytes, which fills in type; any other
  // value is taken as given and skips the check.
  if (type == 0 && !recogniseFatStart(s.data(), type)) {
    out << "Not FAT\n";
    return;
  }
  out << fsName(1, static_cast<int>(type), 0);
  if (type == 4) out << "(will be shown as FAT16)";
  out << " ";
  positionText(out, lba, driver, true);
  out << "\n";
  const int read = type == 4 ? 2 : static_cast<int>(type);
  // These counts keep every entry inside the 512-byte view: 340 FAT12 entries of 1.5 bytes take
  // 510 bytes, 256 of two bytes and 128 of four bytes take exactly 512.
  const int count = read == 1 ? 340 : read == 2 ? 256 : 128;
  // Both layouts stay within 72 columns: 7 entries of 10 characters or 12 of 6.
  const int width = read == 3 ? 10 : 6, perLine = read == 3 ? 7 : 12;
  const ByteView view(s.data(), 512);
  for (int n = 0; n < count; ++n) {
    uint32_t v = 0;
    readFatEntry(read, view, 0, static_cast<uint64_t>(n), v);
    out << std::left << std::setw(width) << fatEntryText(read, fatEntryValue(read, v)) << std::right;
    // No count is a multiple of its row length, so the last row is left without a newline; the
    // blank lines writeSection adds after the call end it.
    if ((n + 1) % perLine == 0) out << "\n";
  }
}

void dumpDirectory(std::ostream& out, uint64_t lba, const dt::Driver& driver) {
  std::vector<uint8_t> s(driver.sectorSize());
  int lines = 0;
  // Walks consecutive sectors with no end given by the caller. It stops at a failed read, a sector
  // that doesn't look like a directory, the start of another directory, the end marker or the line
  // limit.
  for (uint64_t at = lba;; ++at) {
    if (!readForReport(out, at, 1, s.data(), driver)) return;
    bool dots = false, cont = false;
    uint32_t dot = 0, dotdot = 0, highest = 0;
    if (!recogniseFatDirectorySector(s.data(), dots, cont, dot, dotdot, highest)) return;
    if (at == lba) {
      // Subdirectories begin with "." and ".." entries and a FAT root has none, so their presence
      // picks the heading.
      out << (dots ? "Directory " : "Root Directory ");
      positionText(out, at, driver, true);
      out << "\n" << kDirHeader << "\n";
    } else if (dots) {
      // Dot entries in a later sector mean that a different directory begins there, so the listing
      // must not run into it.
      return;
    }
    const ByteView sector(s.data(), 512);
    for (uint32_t i = 0; i < 16; ++i) {
      const FatDirEntryBytes e(sector, kFatDirEntrySize * i);
      // The end marker means no used entries follow. The 250-line limit counts across sectors,
      // since lines is not reset for each one.
      if (e.firstByte() == kFatEntryEnd || lines >= 250) return;
      const char marker = isFreeOrDeleted(e.bytes()) ? '-' : ' ';
      std::ostringstream o;
      uint32_t cluster;
      if (e.isLongName()) {
        std::string name;
        appendLongNamePart(e.bytes(), name);
        // One long-name entry carries up to 13 characters; shorter parts are padded so the columns
        // line up, and longer text is not cut.
        name.resize(std::max<size_t>(name.size(), 13), ' ');
        // The low bits of the ordinal give the part's place in the name and the bits from 6 up
        // show whether it is the last: 0x43 prints Order 3 and Last 1.
        o << name << "  " << marker << "LFN " << "   " << "Order:" << std::left << std::setw(2)
          << (e.longNameOrdinal() & kFatLongNameOrdinalMask) << std::right << "    " << "Last:"
          << (e.longNameOrdinal() >> 6) << std::string(15, ' ');
        cluster = e.clusterLow();
      } else {
        const uint32_t date = e.modifiedDate(), time = e.modifiedTime();
        char stamp[64];
        // Prints month, day and year, then the time. Date 0x5A21 splits into year 45, month 1, day
        // 1 and prints 01:01:2025; seconds are stored in units of two, hence the doubling.
        std::snprintf(stamp, sizeof stamp, "%02u:%02u:%04u  %02u:%02u:%02u", (date >> 5) & 0x0F, date & 0x1F,
                      1980 + (date >> 9), time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
        o << std::left << std::setw(15) << shortNameText(e.bytes(), '#') << marker
          << ((e.attributes() & kFatAttrDirectory) ? "Dir " : "File") << "  " << stamp << "  " << std::setw(10)
          << e.size() << "  " << std::right;
        cluster = e.firstCluster();
      }
      o << std::left << std::setw(10) << cluster << "  " << std::right;
      static const char kLetters[] = "RHSVDA";
      // Letters follow the attribute bits from bit 0 up, so 0x21 prints "R----A" and a long-name
      // entry, 0x0F, prints "RHSV--".
      for (int b = 0; b < 6; ++b) o << ((e.attributes() >> b) & 1 ? kLetters[b] : '-');
      out << o.str() << "\n";
      ++lines;
    }
  }
}

// The changes must already hold this entry's proposals when this runs, because the table and boot
// sector parts look them up by LBA. It only reads from the driver and writes text.
void DiskLayout::writeSection(std::ostream& out, FSInfo& e, const dt::Driver& driver,
                              const std::vector<SectorChange>& changes, bool printTables) {
  int fatType = 0;
  const int kind = fsKindOfPartitionType(e.partitionType(), &fatType);
  out << std::string(72, '-') << "\n\n" << fsName(kind, fatType, e.partitionType()) << " File System:\n\n";
  std::vector<uint8_t> s(driver.sectorSize());
  if (printTables) {
    // A proposed table is shown with the old bytes beside it; without one, the sector is read from
    // the disk and shown with nothing to compare.
    const auto* proposed = newBytesAt(e.parentTableLba, changes);
    if (proposed) {
      dumpPartitionTable(out, e.parentTableLba, proposed->data(), oldBytesAt(e.parentTableLba, changes)->data(), driver);
    } else if (readForReport(out, e.parentTableLba, 1, s.data(), driver)) {
      dumpPartitionTable(out, e.parentTableLba, s.data(), nullptr, driver);
    }
    out << "\n\n";
  }
  auto boot = [&](const ReportState& state, bool backup, int changedLine) {
    // State 0 writes nothing at all, state 1 takes the bytes from the proposed changes, and other
    // values read the sector from the disk.
    if (state.state == 0) return;
    if (state.state == 1) {
      const auto* proposed = newBytesAt(state.lba, changes);
      // State 1 promises a change at this LBA, so a missing one means that state and change list
      // disagree, and the report is aborted. The number tells the two callers apart:
      // "frtree/DL:1051" for the boot sector, 1069 for the backup.
      if (!proposed) throw std::logic_error("frtree/DL:" + std::to_string(changedLine));
      dumpBootSector(out, state.lba, proposed->data(), oldBytesAt(state.lba, changes)->data(), backup, driver);
    } else if (readForReport(out, state.lba, 1, s.data(), driver)) {
      dumpBootSector(out, state.lba, s.data(), nullptr, backup, driver);
    }
    out << "\n\n";
  };
  boot(e.bootState, false, 1051);
  boot(e.backupState, true, 1069);
  if (e.hasFat) {
    dumpFatSector(out, e.fatLba, 0, driver);
    out << "\n\n";
    // The second copy starts right after the first, sectorsPerFat further on. Type 0 is passed
    // both times, so each copy is recognised from its own bytes and one can read "Not FAT" while
    // the other is listed.
    dumpFatSector(out, e.fatLba + e.sectorsPerFat, 0, driver);
    out << "\n\n";
  }
  if (e.hasRootDirectory) {
    dumpDirectory(out, e.rootDirectoryLba, driver);
    out << "\n\n";
  }
  if (e.hasMft) {
    writeMftEvidence(out, e, false);
    out << "\n\n";
  }
}
