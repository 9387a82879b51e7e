// Catalog and extents-overflow nodes of HFS and HFS+ volumes turned into catalog items,
// thread records and overflow-extent records.
#include "backend/filesystems/hfs/hfs_nodes.h"

#include <algorithm>
#include <cstring>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/text_encoding.h"
#include "common/u8string.h"

using namespace engine_error;

namespace {

// Turns raw B-tree nodes into the scan's own catalog. The node parsers check the descriptor, find
// records through the offset table at the node's end and pass them on by type. Folder and file
// records become a key and an extra block, written little-endian with cat_write_node; folder
// threads go to two work files, file threads stay in memory, and overflow extents go to
// cat_write_ext. Within a catalog node a result of -3 ends the work, while other failures cost one
// record. Ids pass through hfs_deep_tag before being stored, so that the tables agree on them.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}
// Has ten decimal digits (1073741923), the most numberAfter accepts, and fits 32 bits, so callers
// may narrow a link number.
constexpr int64_t kLinkNumberMax = 0x40000063;

// Cuts UTF-8 text to at most max bytes without splitting a character.
void cutUtf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // Steps back over continuation bytes to the start of the character that would be split, which is
  // then dropped whole: "aé" (61 C3 A9) cut at 2 gives "a".
  size_t at = max;
  while (at > 0 && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) --at;
  s.resize(at);
}

// "prefix" followed by a decimal number from 1 to kLinkNumberMax: the number, else -1.
int64_t numberAfter(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // Ten digits at most, so the sum below cannot overflow 64 bits.
  if (name.size() <= n || name.compare(0, n, prefix) != 0 || name.size() - n > 10) return -1;
  int64_t v = 0;
  for (size_t i = n; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v = v * 10 + (name[i] - '0');
  }
  // "iNode25" gives 25; "iNode0", "iNode" and "iNode2x" give -1.
  return v >= 1 && v <= kLinkNumberMax ? v : -1;
}

uint32_t hfsDate(uint32_t mac) {
  // Zero means that no date was set; it stays zero instead of becoming a date in 1904.
  if (mac == 0) return 0;
  Context_hfs* module = hfs_module();
  const int64_t correction = module ? module->date_correction : 0;
  return static_cast<uint32_t>(mac_time_to_unix(mac) - correction);
}
// HFS+ keeps its dates in GMT, whereas HFS keeps local time, so no correction applies here.
uint32_t hfspDate(uint32_t mac) { return mac == 0 ? 0 : static_cast<uint32_t>(mac_time_to_unix(mac)); }

// The user-info block in host order: type, creator, Finder flags, location, last word.
void userInfo(uint8_t* extra, const uint8_t* info) {
  write_le32(extra + 48, read_be32(info));
  write_le32(extra + 52, read_be32(info + 4));
  // Fields are swapped one by one, so a reader must use the same widths. The location is swapped
  // as one 32-bit word, with the vertical coordinate in its high half.
  write_le16(extra + 56, read_be16(info + 8));
  write_le32(extra + 58, read_be32(info + 10));
  write_le16(extra + 62, read_be16(info + 14));
}

// A record located in a node: key and data inside it.
struct Located {
  // Both pointers lie in the caller's node buffer and are good only as long as it is. The key
  // length counts the key's own length field.
  const uint8_t* key;
  int32_t keyLength;
  const uint8_t* data;
  int32_t dataLength;
};

int64_t mediumSize(HfsFsContext* ctx) { return hfs_medium_size(ctx); }

// The bytes [p, p + n) as a view; a negative length gives an empty one.
ByteView viewOf(const uint8_t* p, int32_t n) { return ByteView(p, n > 0 ? static_cast<uint32_t>(n) : 0); }

// The volume's root folder read by the catalog pass: its name is kept for the top folder
// the scan writes in its place. True when the record was taken that way.
bool takeVolumeRoot(HfsFsContext* ctx, int64_t id, int64_t parent, const std::string& name, int journal) {
  // A journal's copy of the root is not taken here; it goes on as an ordinary folder.
  if (id != ctx->id_catalog || parent != kHfsIdRoot || journal) return false;
  HfsScanState* s = hfs_scan_state(ctx);
  // Also a deep scan's catalog pass, which writes nothing, knows the volume by its name.
  if (s && s->root_name.empty()) s->root_name = name;
  // With either option the name is noted, but false sends the record down the usual path.
  if (ctx->common.options & 0x18) return false;
  if (!s) return false;
  if (s->volume_name.empty()) s->volume_name = name;
  return true;
}

}  // namespace

std::string hfs_utf16be_name(const uint8_t* units, int count) {
  std::string out;
  if (!units || count <= 0) return out;
  // Plain ASCII without NULs is its own normal form: most names take this way.
  out.resize(static_cast<size_t>(count));
  bool ascii = true;
  for (int i = 0; i < count && ascii; ++i) {
    const uint16_t unit = read_be16(units + 2 * i);
    // Copies while testing and stops at the first unit that is NUL or not ASCII; the partly filled
    // text is thrown away below and the whole name decoded anew.
    ascii = unit != 0 && unit < 0x80;
    out[static_cast<size_t>(i)] = static_cast<char>(unit);
  }
  if (ascii) {
    cutUtf8(out, kCatNameMax);
    return out;
  }
  out.clear();
  std::u16string text;
  text.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) text.push_back(static_cast<char16_t>(read_be16(units + 2 * i)));
  try {
    out = norvale::u8string(text).bytes();
  } catch (...) {
    // Unpaired surrogates: replaced, then normalized as any other name.
    std::string replaced = wideToUtf8(text);
    try {
      out = norvale::u8string(replaced).bytes();
    } catch (...) {
      // Should the replaced text be refused as well, it is kept without normalization rather than
      // losing the name.
      out = replaced;
    }
  }
  cutUtf8(out, kCatNameMax);
  return out;
}

std::string hfs_macroman_name(const uint8_t* bytes, int count) {
  if (!bytes || count <= 0) return {};
  std::string out = decodeToUtf8(bytes, kTextEncodingMacRoman, count);
  // Cut after decoding, because one Mac Roman byte may take three in UTF-8: 0xAA, the trademark
  // sign, becomes E2 84 A2.
  cutUtf8(out, kCatNameMax);
  return out;
}

void hfs_note_node_position(HfsFsContext* ctx, int32_t nodeSize, bool hfsPlus, bool leaf) {
  // With this option set, neither the position nor the group moves.
  if (!ctx || (ctx->common.options & 0x10)) return;
  HfsScanState* s = hfs_scan_state(ctx);
  if (!s) return;
  ctx->cat_loc = s->last_read_pos;
  // A node that does not directly follow the previous one opens a new group. With 8192-byte nodes,
  // 40960 and 49152 share a group and 65536 starts the next; -1 means no node came before.
  if (s->prev_cat_loc != -1 && s->prev_cat_loc + nodeSize != ctx->cat_loc) ++ctx->cat_grp;
  s->prev_cat_loc = ctx->cat_loc;
  if ((ctx->common.options & 0x8) && s->rqs) {
    // Position (8 bytes), node size (4), kind (2) and a flag for a leaf with records (2),
    // little-endian.
    uint8_t rec[16] = {};
    write_le64(rec, static_cast<uint64_t>(ctx->cat_loc));
    write_le32(rec + 8, static_cast<uint32_t>(nodeSize));
    write_le16(rec + 12, static_cast<uint16_t>(hfsPlus ? HFS_NODE_HFSP_CATALOG : HFS_NODE_HFS_CATALOG));
    write_le16(rec + 14, leaf ? 1 : 0);
    file_write_full(s->rqs, rec, 16);
  }
}

// ---- HFS+ records ----

int hfsp_folder_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength, int journal) {
  HfsCatalogKey ck;
  // 88 bytes is the size of an HFS+ folder record, so the fixed offsets below stay inside the
  // data.
  if (!hfsp_read_catalog_key(viewOf(key, keyLength), &ck) || dataLength < 88) return -1;
  const uint32_t parent = hfs_deep_tag(ctx, ck.parent);
  const uint32_t id = hfs_deep_tag(ctx, read_be32(data + 8));
  // Id 1 is the parent of the root folder and can itself have no parent but 0.
  if (id == 1 && parent != 0) return -1;
  int units = std::min<int>(ck.name_length, 255);
  // The stated name length may exceed the bytes present; the shorter of the two counts.
  units = std::min<int>(units, ck.name.size() / 2);
  const uint8_t* u = ck.name.data();
  bool skipped = false;
  // HFS+ puts NULs before the name of its private metadata folder. They are dropped to leave a
  // usable name, and the folder is marked hidden instead.
  while (units > 0 && read_be16(u) == 0) {
    u += 2;
    --units;
    skipped = true;
  }
  if (units <= 0) return -1;
  std::string name = hfs_utf16be_name(u, units);
  if (name.empty()) return -1;
  static const char kPrivate[] = ".HFS+ Private Directory Data";
  // The private directory folder's name ends in a carriage return on the volume, which is not
  // kept.
  if (name.rfind(kPrivate, 0) == 0 && name.back() == '\r') name.pop_back();
  // Must come before anything is written: a root folder taken here is counted and gets no node of
  // its own.
  if (takeVolumeRoot(ctx, id, parent, name, journal & kHfsFromJournal)) {
    hfs_count(kHfsCntHfspFolders);
    return 0;
  }
  uint32_t flags = kKeyFolder;
  if (journal & kHfsFromJournal) flags |= kKeyJournal;
  // 0x4000 is the Finder's invisible flag.
  if ((read_be16(data + 56) & 0x4000) || name[0] == '.' || skipped) flags |= kKeyHidden;
  uint8_t k[kCatKeySize] = {};
  uint8_t e[kCatExtraSize] = {};
  // Hard-linked folders are stored as "dir_" and a number. "dir_123" gets link 123, the number an
  // alias file holds in its special field.
  const int64_t dirNumber = numberAfter(name, "dir_");
  if (dirNumber > 0) {
    flags |= kKeyPrivateDir;
    key_set_link(k, hfs_deep_tag_link(ctx, static_cast<uint32_t>(dirNumber)));
  }
  key_set_id(k, id);
  key_set_parent_id(k, parent);
  // The key carries the modification date; creation and access dates go to the extra block.
  key_set_date(k, hfspDate(read_be32(data + 16)));
  key_set_flags(k, flags);
  write_le32(e, read_be16(data + 2));
  write_le32(e + 4, hfspDate(read_be32(data + 12)));
  write_le32(e + 8, hfspDate(read_be32(data + 24)));
  write_le32(e + 12, read_be32(data + 32));
  write_le32(e + 16, read_be32(data + 36));
  e[20] = data[40];
  e[21] = data[41];
  write_le16(e + 22, read_be16(data + 42));
  write_le32(e + 24, read_be32(data + 44));
  write_le32(e + 28, read_be32(data + 4));
  // Finder data is copied as it lies on the volume, big-endian; for files, userInfo swaps the
  // first 16 bytes.
  std::memcpy(e + 48, data + 48, 16);
  std::memcpy(e + 64, data + 64, 16);
  const int st = cat_write_node(ctx, name.c_str(), k, e);
  if (st < 0) {
    add_error(kHfsWriteHfspFolder);
    return st;
  }
  hfs_count(kHfsCntHfspFolders);
  return 0;
}

int hfsp_file_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                     int32_t dataLength, uint32_t* positionRecord, int journal) {
  HfsCatalogKey ck;
  if (!hfsp_read_catalog_key(viewOf(key, keyLength), &ck) || dataLength < 248) return -1;
  // Id 2 is the root folder, so no file can have it. The raw ids are tested, before tagging can
  // change them.
  if (read_be32(data + 8) == 2 || (read_be32(data + 8) == 1 && ck.parent != 0)) return -1;
  const uint32_t parent = hfs_deep_tag(ctx, ck.parent);
  const uint32_t id = hfs_deep_tag(ctx, read_be32(data + 8));
  int units = std::min<int>(ck.name_length, 255);
  units = std::min<int>(units, ck.name.size() / 2);
  const std::string name = hfs_utf16be_name(ck.name.data(), units);
  uint8_t k[kCatKeySize] = {};
  uint8_t e[kCatExtraSize] = {};
  write_le32(e, read_be16(data + 2));
  write_le32(e + 4, hfspDate(read_be32(data + 12)));
  write_le32(e + 8, hfspDate(read_be32(data + 24)));
  write_le32(e + 12, read_be32(data + 32));
  write_le32(e + 16, read_be32(data + 36));
  e[20] = data[40];
  e[21] = data[41];
  const uint16_t mode = read_be16(data + 42);
  write_le16(e + 22, mode);
  const uint32_t special = read_be32(data + 44);
  write_le32(e + 24, special);
  userInfo(e, data + 48);
  std::memcpy(e + 64, data + 64, 16);
  // A size with the top bit set turns negative here and is refused below.
  const int64_t dataSize = static_cast<int64_t>(read_be64(data + 88));
  // The resource fork's whole 64-bit size: a claim past its blocks (or past the medium) is
  // damage its recovery reports, and its low word alone would make it look empty or sound.
  const uint64_t rsrcSize = std::min<uint64_t>(read_be64(data + 168), INT64_MAX);
  write_le64(e + 80, static_cast<uint64_t>(dataSize));
  extra_set_rsrc_size(e, rsrcSize);
  key_set_id(k, id);
  key_set_parent_id(k, parent);
  key_set_date(k, hfspDate(read_be32(data + 16)));

  uint32_t flags = 0;
  if (journal & kHfsFromJournal) flags |= kKeyJournal;
  const uint16_t finderFlags = read_be16(data + 56);
  // The alias flag wins: an alias that is also invisible is not marked hidden.
  if (finderFlags & 0x8000) flags |= kKeyAlias;
  else if ((finderFlags & 0x4000) || (!name.empty() && name[0] == '.')) flags |= kKeyHidden;
  // 0x20 in the owner flags is the mark of a file compressed by the file system.
  if (data[41] & 0x20) flags |= kKeyCompressed;
  const uint32_t type = read_be32(data + 48), creator = read_be32(data + 52);
  // A hard link is a small file of this type and creator whose special field holds the number of
  // the "iNode" file with the contents. With a number out of range it is listed as an ordinary
  // file.
  if (type == fourcc("hlnk") && creator == fourcc("hfs+")) {
    if (special >= 1 && special <= kLinkNumberMax) {
      flags |= kKeyHardLink;
      key_set_link(k, hfs_deep_tag_link(ctx, special));
      hfs_count(kHfsCntHfspLinks);
    }
  } else if (type == fourcc("fdrp") && creator == fourcc("MACS")) {
    if (special <= kLinkNumberMax) {
      flags |= kKeyAlias;
      // 0x20 marks a record in a link chain, which makes this alias a link to a folder; without it
      // the file stays a plain alias.
      if (read_be16(data + 2) & 0x20) {
        key_set_link(k, hfs_deep_tag_link(ctx, special));
        hfs_count(kHfsCntHfspDlinks);
      }
    }
  } else {
    // Tried after the two link types are ruled out, so a link that happens to bear such a name is
    // not taken for the contents.
    const int64_t inode = numberAfter(name, "iNode");
    if (inode > 0) {
      flags |= kKeyInode;
      key_set_link(k, hfs_deep_tag_link(ctx, static_cast<uint32_t>(inode)));
      hfs_count(kHfsCntHfspIndirect);
    }
  }
  // The file type bits of the mode: 0xA000 is a symbolic link.
  if ((mode & 0xF000) == 0xA000) flags |= kKeySymlink;
  key_set_flags(k, flags);

  // A data fork larger than the medium marks a record that is not one; a resource fork that
  // claims too much does not: the file is listed, and its recovery reports the fork.
  if (dataSize < 0 || dataSize > mediumSize(ctx)) return -1;
  // Extents of both forks share one row of slots, and the counts tell them apart: three data and
  // two resource extents fill slots 0 to 2 and 3 to 4.
  int n = 0;
  for (int fork = 0; fork < 2; ++fork) {
    const ByteView ext(data + (fork == 0 ? 104 : 184), kHfspExtentRecordSize);
    int count = 0;
    HfsExtent x;
    // Blocks covered by this record's extents: a fork of 10 blocks with 6 covered here has its
    // other 4 in the overflow file.
    uint64_t blocks = 0;
    for (int i = 0; i < kHfspExtentsPerRecord && hfs_read_extent(ext, i, true, &x); ++i) {
      if (x.count == 0) break;
      // Block 0 holds the start of the volume, so a fork starting there shows that this is not a
      // file record.
      if (x.start == 0) return -1;
      extra_set_extent(e, n++, x.start, x.count);
      blocks += x.count;
      ++count;
    }
    e[fork == 0 ? cat_extra_field::kDataExtents : cat_extra_field::kRsrcExtents] = static_cast<uint8_t>(count);
    // A catalog fork (not the journal's record of one) that goes on in the overflow file.
    if (!journal && blocks < read_be32(data + (fork == 0 ? 100 : 180)))
      if (HfsScanState* s = hfs_scan_state(ctx)) {
        // The count covers every such fork, the name list is capped. Comparing with the last name
        // keeps a file with two such forks from appearing twice in a row.
        ++s->forks_past_extents;
        if (s->forks_past_extents_files.size() < kNamedForksPastExtents &&
            (s->forks_past_extents_files.empty() || s->forks_past_extents_files.back() != name))
          s->forks_past_extents_files.push_back(name);
      }
  }
  if (positionRecord) {
    // A caller passing a position record gets the id in its second word, and the file stays out of
    // the histogram.
    positionRecord[1] = id;
  } else {
    // The bytes per allocated block of a large file round up to the volume's block size:
    // counted into the context, where the layout inference reads them.
    const uint32_t allocated = read_be32(data + 100);
    // Small files are left out: their unused last block would pull the quotient far below the
    // block size.
    if (allocated != 0 && dataSize >= 0x4000) {
      // 100000 bytes in 25 blocks give 4000; the first of 512, 1024, 2048, 4096 to reach it is
      // 4096, so bin 3 grows. A quotient above 16384 is not counted.
      const int64_t q = dataSize / allocated;
      for (int j = 0; j <= 5; ++j)
        if ((int64_t{512} << j) >= q) {
          ++ctx->hfsp_bs_histogram[j];
          break;
        }
    }
  }
  const int st = cat_write_node(ctx, name.c_str(), k, e);
  if (st < 0) {
    add_error(kHfsWriteHfspFile);
    return st;
  }
  hfs_count(kHfsCntHfspFiles);
  return 0;
}

int hfsp_thread_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength) {
  // A thread's key carries the described folder's id as its parent id, and no name.
  if (keyLength < 6 || dataLength < 10) return -1;
  const uint32_t keyParent = hfs_deep_tag(ctx, read_be32(key + hfsp_cat_key_field::kParent));
  int units = std::min<int>(read_be16(data + 8), 255);
  // The name starts at byte 10, and this keeps its units inside the data.
  units = std::min(units, (dataLength - 10) / 2);
  const uint8_t* u = data + 10;
  // Leading NULs are dropped as for folder records, so that both give the same name.
  while (units > 0 && read_be16(u) == 0) {
    u += 2;
    --units;
  }
  if (units <= 0) return -1;
  std::string name = hfs_utf16be_name(u, units);
  // HFS names may contain a slash, which would read as a path separator; a colon takes its place.
  std::replace(name.begin(), name.end(), '/', ':');
  if (name.empty()) return -1;
  // Such passes, and those without open thread files, check the record but store nothing.
  if (ctx->common.options & 0x18) return 0;
  if (!ctx->thread_file || !ctx->tnames_file) return 0;
  // Where this name will start in the names file. The record points to it.
  const int64_t offset = ctx->tnames_end;
  uint8_t rec[kThreadRecordSize] = {};
  write_le32(rec, keyParent);
  write_le32(rec + 4, hfs_deep_tag(ctx, read_be32(data + 4)));
  write_le32(rec + 8, static_cast<uint32_t>(std::max<int64_t>(offset, 0)));
  // The first seven bytes are repeated in the record; a shorter name is followed by zeros.
  std::memcpy(rec + 12, name.data(), std::min<size_t>(name.size(), 7));
  // An entry is a byte with the length's low eight bits, the name and a NUL: "Docs" takes six
  // bytes.
  std::string entry(1, static_cast<char>(name.size() & 0xFF));
  entry += name;
  entry.push_back('\0');
  // The name goes first, and the end moves on only once it is written, so a stored record does not
  // point at a name that is absent.
  if (file_write_full(ctx->tnames_file, entry.data(), static_cast<int32_t>(entry.size())) != 0) {
    add_error(kHfsThreadNameWrite);
    return -3;
  }
  ctx->tnames_end += static_cast<int64_t>(entry.size());
  if (file_write_full(ctx->thread_file, rec, kThreadRecordSize) != 0) {
    add_error(kHfsThreadWrite);
    return -3;
  }
  return 0;
}

int hfsp_file_thread_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                            int32_t dataLength) {
  // Kept only to notice a file whose own record is lost: its id, parent and name.
  if (keyLength < 6 || dataLength < 10) return -1;
  HfsScanState* s = hfs_scan_state(ctx);
  // Beyond the limit further threads are dropped without an error, since they merely help to
  // notice losses.
  if (!s || s->file_threads.size() >= kHfsFileThreadsKept) return 0;
  int units = std::min<int>(read_be16(data + 8), 255);
  units = std::min(units, (dataLength - 10) / 2);
  if (units <= 0) return -1;
  std::string name = hfs_utf16be_name(data + 10, units);
  std::replace(name.begin(), name.end(), '/', ':');
  if (name.empty()) return -1;
  // Names share one string, and its length before the append is the new name's offset: with "abc"
  // held, "xy" gets offset 3 and length 2.
  s->file_threads.push_back({hfs_deep_tag(ctx, read_be32(key + hfsp_cat_key_field::kParent)),
                             hfs_deep_tag(ctx, read_be32(data + 4)), hfs_thread_name_hash(name),
                             static_cast<uint32_t>(s->file_thread_names.size()), static_cast<uint32_t>(name.size())});
  s->file_thread_names += name;
  return 0;
}

// ---- HFS records ----

int hfss_folder_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength) {
  HfsCatalogKey ck;
  // 54 bytes reach to the end of the last field read, the 16 bytes at offset 38.
  if (!hfss_read_catalog_key(viewOf(key, keyLength), &ck) || dataLength < 54) return -1;
  const int length = std::min<int>(ck.name_length, ck.name.size());
  const std::string name = hfs_macroman_name(ck.name.data(), length);
  if (name.empty()) return -1;
  const uint32_t id = hfs_deep_tag(ctx, read_be32(data + 6));
  if (takeVolumeRoot(ctx, id, ck.parent, name, 0)) {
    hfs_count(kHfsCntHfsFolders);
    return 0;
  }
  uint8_t k[kCatKeySize] = {};
  uint8_t e[kCatExtraSize] = {};
  uint32_t flags = kKeyFolder;
  if ((read_be16(data + 30) & 0x4000) || name[0] == '.') flags |= kKeyHidden;
  key_set_id(k, id);
  key_set_parent_id(k, hfs_deep_tag(ctx, ck.parent));
  key_set_date(k, hfsDate(read_be32(data + 14)));
  key_set_flags(k, flags);
  write_le32(e, read_be16(data + 2));
  write_le32(e + 4, hfsDate(read_be32(data + 10)));
  // HFS stores no Unix permissions, so folders get 0755 and files 0644.
  write_le16(e + 22, 0755);
  write_le32(e + 28, read_be16(data + 4));
  std::memcpy(e + 48, data + 22, 16);
  std::memcpy(e + 64, data + 38, 16);
  const int st = cat_write_node(ctx, name.c_str(), k, e);
  if (st < 0) {
    add_error(kHfsWriteHfsFolder);
    return st;
  }
  hfs_count(kHfsCntHfsFolders);
  return 0;
}

int hfss_file_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                     int32_t dataLength) {
  HfsCatalogKey ck;
  if (!hfss_read_catalog_key(viewOf(key, keyLength), &ck) || dataLength < 98) return -1;
  // The same rule as for HFS+: id 2 belongs to the root folder, id 1 to the root's parent.
  if (read_be32(data + 20) == 2 || (read_be32(data + 20) == 1 && ck.parent != 0)) return -1;
  const uint32_t parent = hfs_deep_tag(ctx, ck.parent);
  const uint32_t id = hfs_deep_tag(ctx, read_be32(data + 20));
  const int length = std::min<int>(ck.name_length, ck.name.size());
  const std::string name = hfs_macroman_name(ck.name.data(), length);
  if (name.empty()) return -1;
  const uint32_t dataLen = read_be32(data + 26), dataPhys = read_be32(data + 30);
  const uint32_t rsrcLen = read_be32(data + 36), rsrcPhys = read_be32(data + 40);
  // Added in 64 bits, as two 32-bit sizes could wrap. A fork longer than the space allocated to it
  // also marks a false record.
  if (int64_t{dataLen} + rsrcLen > mediumSize(ctx) || dataPhys < dataLen || rsrcPhys < rsrcLen) return -1;
  uint8_t k[kCatKeySize] = {};
  uint8_t e[kCatExtraSize] = {};
  key_set_id(k, id);
  key_set_parent_id(k, parent);
  key_set_date(k, hfsDate(read_be32(data + 48)));
  // One byte here, unlike HFS+, where the flags take two.
  write_le32(e, data[2]);
  write_le32(e + 4, hfsDate(read_be32(data + 44)));
  write_le16(e + 22, 0644);
  userInfo(e, data + 4);
  std::memcpy(e + 64, data + 56, 16);
  write_le64(e + 80, dataLen);
  write_le32(e + 88, rsrcLen);
  // The extent records hold the fork's places; the first-block word is only a hint, used
  // when the record is empty (its length then unknown: the copy stops at the fork's size).
  int n = 0;
  for (int fork = 0; fork < 2; ++fork) {
    const ByteView ext(data + (fork == 0 ? 74 : 86), kHfsExtentRecordSize);
    const uint16_t firstBlock = read_be16(data + (fork == 0 ? 24 : 34));
    int count = 0;
    HfsExtent x;
    for (int i = 0; i < kHfsExtentsPerRecord && hfs_read_extent(ext, i, false, &x); ++i) {
      if (x.count == 0) break;
      extra_set_extent(e, n++, x.start, x.count);
      ++count;
    }
    if (count == 0 && firstBlock != 0) {
      extra_set_extent(e, n++, firstBlock, 0xFFFFFFFFu);
      count = 1;
    }
    e[fork == 0 ? cat_extra_field::kDataExtents : cat_extra_field::kRsrcExtents] = static_cast<uint8_t>(count);
    if (fork == 0 && count >= 2) {
      // Counted into the context ({block size in bytes, count}, most counted first), where
      // the layout inference reads them.
      const uint32_t sectors = dataLen / 512;
      if (sectors >= 1) {
        // Taking each extent as one block, this is the smallest block, in sectors, with which
        // count blocks hold the file.
        const uint32_t d = (sectors - 1) / static_cast<uint32_t>(count) + 1;
        // The left side is the largest block for which count - 1 blocks are still too few. When
        // the two agree just one size fits: 10 sectors in 3 extents give 9 / 3 + 1 = 4 and 9 / 2 =
        // 4, so 2048 bytes. With 2 extents they give 5 and 9, and nothing is counted.
        if ((sectors - 1) / static_cast<uint32_t>(count - 1) == d && d <= 0xFFFF) {
          const int32_t bytes = static_cast<int32_t>(d * 512);
          auto& bins = ctx->hfs_bs_histogram;
          // Clamped so that a bad stored count cannot lead the loops outside the table.
          const int n = std::clamp(ctx->n_hfs_bs_histogram, 0, 31);
          int at = -1;
          for (int i = 0; i < n; ++i)
            if (bins[i][0] == bytes) at = i;
          if (at >= 0) {
            ++bins[at][1];
            // Moves the bin up past those it now exceeds: counts 5, 3, 3 with the last raised to 4
            // become 5, 4, 3. Equal counts keep their order.
            for (int i = at; i > 0 && bins[i][1] > bins[i - 1][1]; --i) {
              std::swap(bins[i][0], bins[i - 1][0]);
              std::swap(bins[i][1], bins[i - 1][1]);
            }
          } else if (n < 31) {
            // With 31 sizes held, a new one is no longer added.
            bins[n][0] = bytes;
            bins[n][1] = 1;
            ctx->n_hfs_bs_histogram = n + 1;
          }
        }
      }
    }
  }
  uint32_t flags = 0;
  if ((read_be16(data + 12) & 0x4000) || name[0] == '.') flags |= kKeyHidden;
  key_set_flags(k, flags);
  const int st = cat_write_node(ctx, name.c_str(), k, e);
  if (st < 0) {
    add_error(kHfsWriteHfsFile);
    return st;
  }
  hfs_count(kHfsCntHfsFiles);
  return 0;
}

// ---- Nodes ----

namespace {

// Record i of a node: its offset must leave room for the offset table, the key length
// must be plausible and the data must start inside the node.
bool locate(ByteView node, int i, bool hfsPlus, Located* out) {
  const int64_t entry = hfs_offset_entry_at(node.size(), i);  // where record i's offset lies
  // The limit leaves two bytes between the record's start and its own offset entry.
  const int32_t o = hfs_record_start(node, i, entry - 2);
  if (o < 0) return false;
  const auto tableEnd = static_cast<int32_t>(entry);
  int32_t k, dataStart;
  if (hfsPlus) {
    k = node.peekBE16(o + hfsp_cat_key_field::kKeyLength);
    // A key past the longest HFS+ allows (a name of more than 255 UTF-16 units) is kept when
    // its length agrees with its name's: the record is listed under its name's first 255
    // units rather than dropped unseen. It must still end inside the node (checked below).
    if (k < 6) return false;
    if (k > 516 && (o + static_cast<int32_t>(hfsp_cat_key_field::kName) > tableEnd ||
                    k != 6 + 2 * static_cast<int32_t>(node.peekBE16(o + hfsp_cat_key_field::kNameLength))))
      return false;
    dataStart = o + k + 2;
  } else {
    k = node.peekU8(o + hfs_cat_key_field::kKeyLength);
    // 6 covers the reserved byte, the parent id and the name length with an empty name; 37 adds
    // the longest HFS name, 31 bytes.
    if (k < 6 || k > 37) return false;
    dataStart = o + k + 1;
    // Data cannot begin inside the 14-byte node descriptor.
    if (dataStart <= 13) return false;
  }
  // Record data starts at an even offset: an HFS record at 14 with key length 10 ends its key at
  // 25, so its data is at 26.
  dataStart += dataStart & 1;
  // Guarantees the two type bytes the node parsers read before they know the record's kind.
  if (dataStart + 2 > tableEnd) return false;
  out->key = node.data() + o;
  out->keyLength = hfsPlus ? k + 2 : k + 1;
  if (o + out->keyLength > tableEnd) return false;
  out->data = node.data() + dataStart;
  // Runs to this record's offset entry, not to the next record, so it is an upper bound that may
  // take in later records. The record functions use it as a limit, not as the record's size.
  out->dataLength = tableEnd - dataStart;
  return true;
}

bool validKind(uint8_t kind) {
  return kind == kHfsNodeLeaf || kind == kHfsNodeIndex || kind == kHfsNodeHeader || kind == kHfsNodeMap;
}

}  // namespace

bool HfsNodeGaps::touches(int64_t from, int64_t to) const {
  if (from < 0 || to <= from) return false;
  // Works in whole 512-byte sectors, and a sector beyond the map counts as unread. Bytes 500 to
  // 520 touch sectors 0 and 1.
  for (int64_t sector = from / 512; sector * 512 < to; ++sector)
    if (sector >= static_cast<int64_t>(unread.size()) || unread[static_cast<size_t>(sector)]) return true;
  return false;
}

int parse_hfsp_cat_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize, int skipPosition,
                        HfsNodeGaps* gaps) {
  HfsNodeDescriptor d;
  if (!ctx || !node || nodeSize < kHfsNodeDescriptorSize) return -1;
  const ByteView view(node, static_cast<uint32_t>(nodeSize));
  // With its descriptor unread, neither the node's kind nor its record count means anything.
  if (gaps && gaps->touches(0, kHfsNodeDescriptorSize)) return -1;
  hfs_read_node_descriptor(view, &d);
  const int n = d.records;
  // The offset table must not grow into the descriptor: a 512-byte node has room for 249 entries.
  if (nodeSize - 2 * n < kHfsNodeDescriptorSize || !validKind(d.kind)) return -1;
  // The table's entries, the free space's among them.
  if (gaps && gaps->touches(hfs_offset_entry_at(nodeSize, n), nodeSize)) return -1;
  if (gaps) gaps->records = n;
  if (!skipPosition) hfs_note_node_position(ctx, nodeSize, true, d.kind == kHfsNodeLeaf && n > 0);
  // Index, header and map nodes are valid and have had their position noted, but hold no items.
  if (d.kind != kHfsNodeLeaf) return 0;
  for (int i = 0; i < n; ++i) {
    if (gaps) {
      // A record ends where the next begins, the last where the free space begins. If the offsets
      // are out of order, at least the record's first byte is tested.
      const int32_t from = hfs_record_offset(view, i), to = hfs_record_offset(view, i + 1);
      if (gaps->touches(from, to > from ? to : from + 1)) {
        ++gaps->skipped;
        continue;
      }
    }
    Located r;
    if (!locate(view, i, true, &r)) continue;
    if (gaps && r.keyLength >= 6) {
      const uint32_t parent = hfs_deep_tag(ctx, read_be32(r.key + hfsp_cat_key_field::kParent));
      // The span of parent ids seen in the keys that could be read. The caller sets the starting
      // values, and ids are compared after tagging.
      gaps->minParent = std::min(gaps->minParent, parent);
      gaps->maxParent = std::max(gaps->maxParent, parent);
    }
    const int type = read_be16(r.data);
    int st = 0;
    // 1 is a folder, 2 a file, 3 a folder's thread and 4 a file's thread.
    switch (type) {
      case 1: st = hfsp_folder_record(ctx, r.key, r.keyLength, r.data, r.dataLength, 0); break;
      case 2: st = hfsp_file_record(ctx, r.key, r.keyLength, r.data, r.dataLength, nullptr, 0); break;
      case 3: st = hfsp_thread_record(ctx, r.key, r.keyLength, r.data, r.dataLength); break;
      case 4: st = hfsp_file_thread_record(ctx, r.key, r.keyLength, r.data, r.dataLength); break;
      default: log_info("%s: Unknown record type %d", "parse_hfsp_cat_node", type); break;
    }
    // -3 is what a failed work file write returns, so going on would lose more records; -1 means
    // that this record was not a valid one.
    if (st == -3) return -3;
  }
  return 0;
}

int parse_hfss_cat_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize) {
  HfsNodeDescriptor d;
  if (!ctx || !node || nodeSize < kHfsNodeDescriptorSize) return -1;
  const ByteView view(node, static_cast<uint32_t>(nodeSize));
  hfs_read_node_descriptor(view, &d);
  // An excessive count is reduced instead of refusing the node: a 512-byte node is searched for at
  // most 51 records.
  const int n = std::min<int>(d.records, nodeSize / 10);
  if (nodeSize - 2 * n < kHfsNodeDescriptorSize) return -1;
  hfs_note_node_position(ctx, nodeSize, false, d.kind == kHfsNodeLeaf && n > 0);
  if (d.kind != kHfsNodeLeaf) return 0;
  for (int i = 0; i < n; ++i) {
    Located r;
    if (!locate(view, i, false, &r)) continue;
    const int type = read_be16(r.data);
    int st = 0;
    // The type is the first byte and the second is reserved, hence 0x0100 and 0x0200; HFS threads
    // match neither and are passed over.
    if (type == 0x0100) st = hfss_folder_record(ctx, r.key, r.keyLength, r.data, r.dataLength);
    else if (type == 0x0200) st = hfss_file_record(ctx, r.key, r.keyLength, r.data, r.dataLength);
    if (st == -3) return -3;
  }
  return 0;
}

namespace {

// One extents-overflow leaf of HFS+ (hfsPlus) or HFS into overflow-extent records: a record
// too close to the offset table for its key and extents, or whose key is not an extents
// key, is skipped.
int parseExtentsLeaf(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize, bool hfsPlus) {
  HfsNodeDescriptor d;
  if (!ctx || !node || nodeSize < kHfsNodeDescriptorSize) return -1;
  const ByteView view(node, static_cast<uint32_t>(nodeSize));
  hfs_read_node_descriptor(view, &d);
  const int32_t recordSize = hfsPlus ? kHfspExtentLeafRecordSize : kHfsExtentLeafRecordSize;
  const int32_t keySize = hfsPlus ? kHfspExtentKeySize : kHfsExtentKeySize;
  // The descriptor's kind is not tested here, so the caller must pass a leaf.
  const int n = d.records;
  // Every record with its offset entry must fit beside the descriptor.
  if (n < 1 || n * (recordSize + 2) + kHfsNodeDescriptorSize > nodeSize) return -1;
  for (int i = 0; i < n; ++i) {
    // The limit keeps the whole fixed-size record in front of its offset entry, so the reads below
    // stay in the node.
    const int32_t o = hfs_record_start(view, i, hfs_offset_entry_at(nodeSize, i) - recordSize);
    if (o < 0) continue;
    const ByteView r(node + o, static_cast<uint32_t>(recordSize));
    HfsExtentKey key;
    if (hfsPlus ? !hfsp_read_extent_key(r, &key) || key.key_length != kHfspExtentKeyLength
                : !hfss_read_extent_key(r, &key) || key.key_length != kHfsExtentKeyLength)
      continue;
    uint8_t rec[kCatExtentSize] = {};
    write_le32(rec + cat_ext_field::kFileId, hfs_deep_tag(ctx, key.file_id));
    write_le32(rec + cat_ext_field::kFirstBlock, key.start_block);
    // The low bit tells the forks apart: 1 for the resource fork, 0 for the data fork.
    write_le32(rec + cat_ext_field::kFlags, key.fork_type == kHfsForkResource ? 1u : 0u);
    const ByteView extents(node + o + keySize, static_cast<uint32_t>(recordSize - keySize));
    int count = 0;
    HfsExtent x;
    // Ends when the view has no further extent: eight for HFS+, three for HFS. HFS's 16-bit
    // numbers are stored as 32-bit ones, so extent 2 lies 16 bytes into the list in both cases.
    for (int j = 0; hfs_read_extent(extents, j, hfsPlus, &x); ++j) {
      if (x.count == 0) break;
      write_le32(rec + cat_ext_field::kExtents + 8 * static_cast<size_t>(j), x.start);
      write_le32(rec + cat_ext_field::kExtents + 8 * static_cast<size_t>(j) + 4, x.count);
      ++count;
    }
    rec[cat_ext_field::kCount] = static_cast<uint8_t>(count);
    // A record without extents places nothing and is not written.
    if (count == 0) continue;
    // Here any failed write ends the leaf, and its code goes to the caller.
    const int st = cat_write_ext(ctx, rec);
    if (st != 0) return st;
  }
  // Counts leaves, not records, and is reached when the whole leaf went through.
  hfs_count(hfsPlus ? kHfsCntHfspExtents : kHfsCntHfsExtents);
  return 0;
}

}  // namespace

int parse_hfsp_ext_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize) {
  return parseExtentsLeaf(ctx, node, nodeSize, true);
}

int parse_hfss_ext_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize) {
  return parseExtentsLeaf(ctx, node, nodeSize, false);
}
