#include "backend/filesystems/ntfs/frtree/mft_dump.h"

#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"

namespace {

template <class V>
void field(std::ostream& out, const char* label, const V& value) {
  out << label << ":\t" << value << "\n";
}
template <class A, class B>
void fields(std::ostream& out, const char* l1, const A& v1, const char* l2, const B& v2) {
  out << l1 << ":\t" << v1 << ", " << l2 << ":\t" << v2 << "\n";
}

std::string typeName(uint32_t type) {
  switch (type) {
    case 0x10: return "STANDARD_INFORMATION";
    case 0x20: return "ATTRIBUTE_LIST";
    case 0x30: return "FILE_NAME";
    case 0x40: return "OBJECT_ID";
    case 0x50: return "SECURITY_DESCRIPTOR";
    case 0x60: return "VOLUME_NAME";
    case 0x70: return "VOLUME_INFORMATION";
    case 0x80: return "DATA";
    case 0x90: return "INDEX_ROOT";
    case 0xA0: return "INDEX_ALLOCATION";
    case 0xB0: return "BITMAP";
    case 0xC0: return "REPARSE_POINT";
    case 0xD0: return "EA_INFORMATION";
    case 0xE0: return "EA";
    case 0xF0: return "PROPERTY_SET";
    case 0x100: return "LOGGED_UTILITY_STREAM";
    default: return std::to_string(type);
  }
}

std::string namespaceName(uint8_t n) {
  switch (n) {
    case 0: return "POSIX";
    case 1: return "WIN32";
    case 2: return "DOS";
    case 3: return "WIN32 and DOS";
    default: return std::to_string(n);
  }
}

// name length characters at offset, checked against the view.
std::string quotedName(ByteView view, uint32_t offset, uint32_t chars) {
  if (chars == 0) return "''";
  view.checkRange(offset, 2ull * chars);
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string quoted = "'";
  quoted += ntfs::utf16ToUtf8(view.data() + offset, chars);
  quoted += '\'';
  return quoted;
}

void writeBlock(std::ostream& out, const char* title, const std::string& text) {
  if (text.empty()) return;
  out << title << " {\n";
  writeIndented(out, text, "\t");
  out << "}\n";
}

void dumpAttributeList(std::ostream& out, ByteView value) {
  for (uint32_t at = 0; at < value.size();) {
    const uint32_t length = value.getLE16(at + 4);
    out << "--- " << "Entry Offset" << ": " << at << ", " << "Size" << ": " << length << " ---\n";
    if (length < 26) {
      out << "Error" << ": " << "Entry Size" << "\n";
      return;
    }
    dumpAttributeListEntry(out, slice(value, at));
    at += length;
  }
}

void dumpIndexRoot(std::ostream& out, ByteView value) {
  const uint32_t indexed = value.getLE32(0);
  field(out, "Type", typeName(indexed));
  field(out, "Collation Rule", value.getLE32(4));
  field(out, "Index Allocation Entry Size", value.getLE32(8));
  field(out, "Clusters Per Index Record", static_cast<unsigned>(value.getU8(12)));
  dumpIndexEntries(out, slice(value, 16), indexed);
}

} // namespace

void dumpTime(std::ostream& out, uint64_t time) {
  out << time;
  const uint32_t unix = ntfs::ntfsTimeToUnix(time);
  if (unix == UINT32_MAX) return;
  const time_t t = static_cast<time_t>(unix);
  struct tm local {};
  char text[22];
  if (localtime_r(&t, &local) && std::strftime(text, sizeof text, "%m/%d/%Y", &local) != 0)
    out << "\t" << text;
}

void dumpTimes(std::ostream& out, ByteView times) {
  const char* labels[] = {"Creation Time", "Modification Time", "MFT Modification Time", "Access Time"};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t t = times.getLE64(8 * i);
    out << labels[i] << ":\t";
    dumpTime(out, t);
    out << "\n";
  }
}

void dumpFileAttributes(std::ostream& out, uint32_t a) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{0x1, "Read-only"}, {0x2, "Hidden"}, {0x4, "System"}, {0x8, "Volume"},
                {0x10, "DOS Directory"}, {0x20, "Archive"}, {0x40, "Device"}, {0x80, "Normal"},
                {0x100, "Temporary"}, {0x200, "Sparse"}, {0x400, "Reparse Point"},
                {0x800, "Compressed"}, {0x1000, "Offline"}, {0x2000, "Not Content Indexed"},
                {0x4000, "Encrypted"}, {0x10000000, "Directory"}, {0x20000000, "View indexed"}};
  out << "Attributes" << ":\t";
  bool first = true;
  for (const auto& n : kNames) {
    if (!(a & n.bit)) continue;
    out << (first ? "" : ",") << " " << n.name;
    first = false;
  }
  if (a & 0xCFFF8000u) out << ", " << "Left" << ":\t" << (a & 0xCFFF8000u);
  out << "\n";
}

void dumpFileReference(std::ostream& out, uint64_t reference) {
  fields(out, "File Reference", ntfs::fileReferenceRecord(reference), "Sequence Number",
         reference >> 48);
}

void dumpFileName(std::ostream& out, ByteView v) {
  out << "Parent" << " ";
  dumpFileReference(out, v.getLE64(0));
  dumpTimes(out, slice(v, 8, 32));
  field(out, "Allocated Size", v.getLE64(40));
  field(out, "Real Size", v.getLE64(48));
  dumpFileAttributes(out, v.getLE32(56));
  const uint32_t chars = v.getU8(64);
  field(out, "File Name Length", chars);
  field(out, "File Namespace", namespaceName(v.getU8(65)));
  field(out, "File Name", quotedName(v, 66, chars));
}

void dumpStandardInformation(std::ostream& out, ByteView v) {
  dumpTimes(out, slice(v, 0, 32));
  dumpFileAttributes(out, v.getLE32(32));
  field(out, "Versions Number", v.getLE32(36));
  field(out, "Version", v.getLE32(40));
  field(out, "Class ID", v.getLE32(44));
  if (v.size() > 71) {
    field(out, "Owner ID", v.getLE32(48));
    field(out, "Security ID", v.getLE32(52));
    field(out, "Quota Charged", v.getLE64(56));
    field(out, "Update Sequence Number", v.getLE64(64));
  }
}

void dumpAttributeListEntry(std::ostream& out, ByteView e) {
  field(out, "Type", typeName(e.getLE32(0)));
  field(out, "Size", e.getLE16(4));
  const uint32_t chars = e.getU8(6), offset = e.getU8(7);
  out << "Name Length" << ":\t" << chars << ", " << "Offset" << ":\t" << offset << "\t"
      << quotedName(e, offset, chars) << "\n";
  field(out, "VCN", e.getLE64(8));
  dumpFileReference(out, e.getLE64(16));
  field(out, "Instance", e.getLE16(24));
  out << "\n";
}

void dumpIndexEntries(std::ostream& out, ByteView node, uint32_t indexedType) {
  const uint32_t first = node.getLE32(0);
  field(out, "Index Entries Offset", first);
  field(out, "Index Entries Size", node.getLE32(4));
  field(out, "Allocated Index Entries Size", node.getLE32(8));
  const unsigned flags = node.getU8(12);
  out << "Flags" << ":\t" << flags << (flags ? " large index" : "") << "\n";
  for (uint32_t at = first;;) {
    const uint32_t length = node.getLE16(at + 8);
    out << "--- " << "Entry Offset" << ": " << at << ", " << "Size" << ": " << length << " ---\n";
    if (length < 16) {
      out << "Error" << ": " << "Entry Size" << "\n\n";
      return;
    }
    dumpFileReference(out, node.getLE64(at));
    field(out, "Size", length);
    const uint32_t stream = node.getLE16(at + 10);
    field(out, "Stream Size", stream);
    const uint8_t f = node.getU8(at + 12);
    out << "Flags" << ":\t" << static_cast<unsigned>(f);
    if (f & 1) {
      out << " node\n";
      field(out, "Node VCN", node.getLE64(at + length - 8));
    }
    if (f & 2) {
      out << " last\n";
      return;
    }
    if (indexedType == ntfs::kAttrFileName) {
      out << "\n";
      dumpFileName(out, slice(node, at + 16, stream));
    }
    at += length;
  }
}

void dumpRuns(std::ostream& out, const uint8_t* bytes, uint32_t length) {
  RunlistBuilder builder;
  if (!builder.parse(bytes, length) || !builder.flush()) {
    out << "Invalid Runlist" << ":\t" << hexBytes(bytes, length);
    return;
  }
  uint64_t sum = 0;
  for (const Run& r : builder.runs()) {
    out << "{" << r.firstCluster << ", " << r.clusters;
    if (r.stored == r.clusters) {
    } else if (r.stored == 0) {
      out << " (" << "sparse" << ")";
    } else if (r.clusters == 0) {
      out << " (" << "compressed chain" << " " << r.stored << ")";
    } else if (r.clusters > r.stored) {
      out << " (" << "compressed to" << " " << r.stored << ")";
    } else {
      out << ", " << r.stored << " (" << "invalid" << ")";
    }
    out << "} ";
    sum += r.clusters;
  }
  out << sum << " " << (sum == 1 ? "cluster" : "clusters");
}

void dumpAttributeHeader(std::ostream& out, ByteView a) {
  field(out, "Type", typeName(a.getLE32(0)));
  field(out, "Size", a.getLE32(4));
  field(out, "Non-resident", static_cast<unsigned>(a.getU8(8)));
  const uint32_t chars = a.getU8(9), offset = a.getLE16(10);
  out << "Name Length" << ":\t" << chars << ", " << "Offset" << ":\t" << offset << "\t"
      << quotedName(a, offset, chars) << "\n";
  field(out, "Flags", a.getLE16(12));
  field(out, "Instance", a.getLE16(14));
}

void dumpResidentAttribute(std::ostream& out, ByteView a) {
  const uint32_t length = a.getLE16(16), offset = a.getLE16(20);
  fields(out, "Stream Length", length, "Offset", offset);
  field(out, "Indexed", static_cast<unsigned>(a.getU8(22)));
  std::ostringstream text;
  bool cut = false;
  try {
    a.checkRange(offset, length);
    const ByteView value(a.data() + offset, length);
    switch (a.getLE32(0)) {
      case 0x10: dumpStandardInformation(text, value); break;
      case 0x20: dumpAttributeList(text, value); break;
      case 0x30: dumpFileName(text, value); break;
      case 0x60: field(text, "Volume Name", quotedName(value, 0, length / 2)); break;
      case 0x90: dumpIndexRoot(text, value); break;
      default: break;
    }
  } catch (const std::out_of_range&) {
    cut = true;
  }
  writeBlock(out, "Stream", text.str());
  if (cut) out << "\n" << "Out Of Range" << "\n";
}

void dumpNonResidentAttribute(std::ostream& out, ByteView a) {
  field(out, "Start VCN", a.getLE64(16));
  field(out, "Last VCN", a.getLE64(24));
  const uint32_t offset = a.getLE16(32);
  out << "Runlist Offset" << ":\t" << offset;
  const uint32_t length = a.getLE32(4);
  if (offset < length && length <= a.size()) {
    out << "\t";
    dumpRuns(out, a.data() + offset, length - offset);
  }
  out << "\n";
  field(out, "Compression Unit Size", a.getLE16(34));
  field(out, "Allocated Size", a.getLE64(40));
  field(out, "Real Size", a.getLE64(48));
  field(out, "Initialized Size", a.getLE64(56));
}

void dumpRecordHeader(std::ostream& out, ByteView r) {
  r.checkRange(0, 4);
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string magic = "'";
  magic.append(reinterpret_cast<const char*>(r.data()), 4);
  magic += '\'';
  field(out, "Magic", magic);
  const uint32_t usa = r.getLE16(4);
  fields(out, "Update Sequence Offset", usa, "Size", r.getLE16(6));
  field(out, "Log Sequence Number", r.getLE64(8));
  field(out, "Sequence Number", r.getLE16(16));
  field(out, "Reference Count", r.getLE16(18));
  field(out, "Attributes Offset", r.getLE16(20));
  const uint32_t flags = r.getLE16(22);
  out << "Flags" << ":\t" << ((flags & 1) ? " In use" : "") << ((flags & 2) ? " Directory" : "");
  if (flags & ~3u) out << ", " << "Left" << ":\t" << (flags & ~3u);
  out << "\n";
  field(out, "Used Bytes", r.getLE32(24));
  field(out, "Allocated Bytes", r.getLE32(28));
  out << "Base" << " ";
  dumpFileReference(out, r.getLE64(32));
  field(out, "Next Attribute Instance", r.getLE16(40));
  if (usa == 48) {
    field(out, "Unknown 0x2A-0x2B", r.getLE16(42));
    field(out, "XP MFT Index", r.getLE32(44));
  }
}

void dumpMftRecord(std::ostream& out, uint8_t* bytes, uint32_t length) {
  const MutableByteView record(bytes, length);
  try {
    ntfs::RecordHeaderInfo info;
    bool valid = false;
    if (length >= 512) {
      NtfsRecordParser parser(record);
      valid = ntfs::checkHeader(parser, info);
    }
    if (!valid) out << "Invalid NTFS File Record" << "\n";
    if (length < 8 || !ntfs::fixupRecord(record, true)) out << "Invalid Update Sequence" << "\n";
  } catch (const std::out_of_range&) {
    out << "Invalid Update Sequence" << "\n";
  }
  std::ostringstream attributes;
  bool cut = false;
  try {
    dumpRecordHeader(out, record);
    ntfs::AttributeCursor c;
    c.offset = record.getLE16(20);
    for (;;) {
      attributes << "Attribute Offset" << ": " << c.offset << "\n";
      if (!ntfs::nextAttribute(record, c)) {
        attributes << "\n" << "Invalid Attribute" << "\n";
        break;
      }
      if (c.type == ntfs::kAttrEnd) {
        attributes << "$END" << "\n";
        break;
      }
      const ByteView a = slice(ByteView(record), c.offset, c.length);
      dumpAttributeHeader(attributes, a);
      if (c.resident) dumpResidentAttribute(attributes, a);
      else dumpNonResidentAttribute(attributes, a);
      attributes << "\n";
      c.offset += c.length;
    }
  } catch (const std::out_of_range&) {
    cut = true;
  }
  writeBlock(out, "Attributes", attributes.str());
  if (cut) out << "\n" << "Out Of Range" << "\n";
}
