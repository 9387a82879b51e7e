/*
 * Keeps the parsed directory, extent, inode and attribute records in one list per object id, and
 * the signatures of listed files in a hash table of its own. The add methods stamp each record
 * with its source node, and the queries filter on that stamp, by leaf set or by greatest
 * transaction. Extent queries go further and link the chosen versions into a chain by offset.
 * Signatures are built first, then looked up or inserted by their exact text.
 */
#include "backend/filesystems/apfs/record_storages.h"

#include <charconv>
#include <cstring>

#include "backend/filesystems/apfs/object_utils.h"

namespace apfs {

namespace {
// Looks up without operator[], so asking for an unknown id adds no entry. The shared empty list
// lets callers get a reference either way. A reference to a stored list sees later adds, but
// references and iterators to its elements may dangle after one.
template <class Record>
const std::vector<Record>& listOf(const std::unordered_map<uint64_t, std::vector<Record>>& map, uint64_t id) {
  static const std::vector<Record> kNone;
  const auto it = map.find(id);
  return it == map.end() ? kNone : it->second;
}

template <class Record>
std::vector<Record> inLeaves(const std::vector<Record>& records, const LeafSet& leaves) {
  std::vector<Record> out;
  for (const Record& r : records)
    if (leaves.count({r.nodeOid, r.nodeXid})) out.push_back(r);
  return out;
}
} // namespace

void DirRecStorage::add(uint64_t parentId, uint64_t nodeOid, uint64_t nodeXid, DirRec dirRec) {
  dirRec.nodeOid = nodeOid;
  dirRec.nodeXid = nodeXid;
  records_[parentId].push_back(std::move(dirRec));
}

const std::vector<DirRecStorage::DirRec>& DirRecStorage::find(uint64_t parentId) const {
  return listOf(records_, parentId);
}

// fn must not add to this storage: a new id may rehash the map under the loop, and a known id may
// reallocate the list being read.
void DirRecStorage::forEach(const std::function<void(uint64_t, const std::vector<DirRec>&)>& fn) const {
  for (const auto& [id, list] : records_) fn(id, list);
}

void FileExtentStorage::add(uint64_t privateId, uint64_t nodeOid, uint64_t nodeXid, FileExtent extent) {
  extent.nodeOid = nodeOid;
  extent.nodeXid = nodeXid;
  records_[privateId].push_back(extent);
}

std::vector<FileExtentStorage::FileExtent> FileExtentStorage::chain(
    uint64_t privateId, const std::function<bool(const FileExtent&)>& pass, int limitNumber) const {
  // One pass picks the winner at every start offset, so following the chain costs one
  // lookup per link instead of a scan of all versions per link.
  const std::vector<FileExtent>& records = listOf(records_, privateId);
  // The winner at an offset: the passing version of the greatest transaction, the first
  // of equals. Most files have one extent or a few: their versions are compared in place,
  // without building the map.
  std::unordered_map<uint64_t, const FileExtent*> best;
  const bool few = records.size() <= kFewExtentRecords;
  // Holds one bit per record, so kFewExtentRecords must not exceed 32.
  uint32_t passed = 0;  // bit i: records[i] passes
  if (few) {
    for (size_t i = 0; i < records.size(); ++i)
      if (pass(records[i])) passed |= uint32_t{1} << i;
  } else {
    for (const FileExtent& r : records) {
      if (!pass(r)) continue;
      // The first passing version claims the offset, and only a strictly greater xid replaces it,
      // which keeps the first added on a tie. The pointers stay valid because nothing is added to
      // the list during the query.
      auto [it, added] = best.try_emplace(r.logicalAddr, &r);
      if (!added && r.nodeXid > it->second->nodeXid) it->second = &r;
    }
  }
  const auto winnerAt = [&](uint64_t position) -> const FileExtent* {
    if (!few) {
      const auto it = best.find(position);
      return it == best.end() ? nullptr : it->second;
    }
    const FileExtent* winner = nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
      const FileExtent& r = records[i];
      if ((passed >> i & 1) != 0 && r.logicalAddr == position && (!winner || r.nodeXid > winner->nodeXid)) winner = &r;
    }
    return winner;
  };
  std::vector<FileExtent> out;
  uint64_t position = 0;
  // Example: versions at offset 0 with length 4096 (xid 5) and length 8192 (xid 7), and one at
  // 4096. If all pass, xid 7 wins at 0 and the next lookup is at 8192, so the one at 4096 is never
  // reached. With maxXid 6 the xid 5 version wins and the chain goes on at 4096.
  for (;;) {
    const FileExtent* winner = winnerAt(position);
    if (!winner) return out;
    // A zero-length extent would keep the chain where it is and repeat itself; it holds
    // no data, so the chain ends there.
    if (winner->length == 0) return out;
    out.push_back(*winner);
    if (out.size() >= kMaxExtentChain) {
      diag("apfs/FileExtentStorage", limitNumber, "size: " + num(out.size()));
      return out;
    }
    // An extent reaching past 2^64 ends the chain rather than wrapping to offset 0.
    if (__builtin_add_overflow(position, winner->length, &position)) return out;
  }
}

std::vector<FileExtentStorage::FileExtent> FileExtentStorage::extentsUpTo(uint64_t privateId,
                                                                          uint64_t maxXid) const {
  // The last argument is the diagnostic number, which tells in the log which of the two queries
  // reached the chain limit.
  return chain(privateId, [maxXid](const FileExtent& r) { return r.nodeXid <= maxXid; }, 106);
}

std::vector<FileExtentStorage::FileExtent> FileExtentStorage::extentsIn(uint64_t privateId,
                                                                        const LeafSet& leaves) const {
  return chain(privateId, [&leaves](const FileExtent& r) { return leaves.count({r.nodeOid, r.nodeXid}) != 0; },
               62);
}

void InodeStorage::add(uint64_t inodeId, uint64_t nodeOid, uint64_t nodeXid, Inode inode) {
  std::vector<Inode>& list = records_[inodeId];
  // Only the xid is compared, so a copy from another node oid of the same transaction is dropped
  // too and the first one read stays.
  for (const Inode& r : list)
    if (r.nodeXid == nodeXid) return;
  inode.nodeOid = nodeOid;
  inode.nodeXid = nodeXid;
  list.push_back(std::move(inode));
}

const std::vector<InodeStorage::Inode>& InodeStorage::find(uint64_t inodeId) const {
  return listOf(records_, inodeId);
}

std::vector<InodeStorage::Inode> InodeStorage::inodesIn(uint64_t inodeId, const LeafSet& leaves) const {
  return inLeaves(listOf(records_, inodeId), leaves);
}

void InodeStorage::forEach(const std::function<void(uint64_t, const std::vector<Inode>&)>& fn) const {
  for (const auto& [id, list] : records_) fn(id, list);
}

void XAttrStorage::add(uint64_t ownerId, uint64_t nodeOid, uint64_t nodeXid, uint64_t blockAddress,
                       XAttr xattr) {
  xattr.nodeOid = nodeOid;
  xattr.nodeXid = nodeXid;
  xattr.blockAddress = blockAddress;
  records_[ownerId].push_back(std::move(xattr));
}

std::vector<XAttrStorage::XAttr> XAttrStorage::xattrsUpTo(uint64_t ownerId, uint64_t maxXid) const {
  std::unordered_map<std::string, const XAttr*> best;
  for (const XAttr& r : listOf(records_, ownerId)) {
    if (r.nodeXid > maxXid) continue;
    // Versions compete per name: with "a" at xid 3 and 9 and "b" at 4, a maxXid of 8 gives "a"
    // from 3 and "b" from 4.
    auto [it, added] = best.try_emplace(r.name, &r);
    if (!added && r.nodeXid > it->second->nodeXid) it->second = &r;
  }
  std::vector<XAttr> out;
  out.reserve(best.size());
  for (const auto& [name, r] : best) out.push_back(*r);
  return out;
}

std::vector<XAttrStorage::XAttr> XAttrStorage::xattrsIn(uint64_t ownerId, const LeafSet& leaves) const {
  return inLeaves(listOf(records_, ownerId), leaves);
}

// Example: name "a", size 5 and one extent with w0 7, w1 1, length 5 give "a|5|4294967303|5", as
// w1 forms the upper 32 bits of the start word.
std::string FileDataStorage::signature(const std::string& name, uint64_t dataSize,
                                       const std::vector<MediaExtent>& extents) {
  // Built in one buffer: every listed file makes one, and the pieces would each allocate.
  constexpr size_t kNumberChars = 1 + 20;  // '|' and the longest 64-bit decimal
  std::string out;
  out.reserve(name.size() + kNumberChars * (1 + 2 * extents.size()));
  out += name;
  const auto append = [&out](uint64_t value) {
    char digits[kNumberChars];
    digits[0] = '|';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
  };
  append(dataSize);
  for (const MediaExtent& e : extents) {
    append(uint64_t{e.w0} | (uint64_t{e.w1} << 32));
    append(e.length);
  }
  return out;
}

uint64_t FileDataStorage::headerWord(const Slot& slot, size_t index) const {
  uint64_t word = 0;
  // Copied bytewise because entries follow texts of any length and so start unaligned. Index 0 is
  // the value, 1 the text length.
  std::memcpy(&word, text_.data() + (slot.at - 1) + 8 * index, sizeof word);
  return word;
}

// Needs a non-empty table with a free slot, or the probe would not end; insert keeps half of it
// free. The mask replaces a modulo since the size is a power of two: hash 130 in 64 slots starts
// at slot 2.
size_t FileDataStorage::slotOf(const std::string& signature, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used()) return i;
    // The length must match as well as the text, or a signature that is a prefix of a stored one
    // would be taken for it.
    if (slot.hash == hash && headerWord(slot, 1) == signature.size() &&
        text_.compare(slot.at - 1 + kEntryHeader, signature.size(), signature) == 0)
      return i;
  }
}

void FileDataStorage::grow() {
  std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // Stored signatures are distinct, so each slot just takes the next free place by its saved hash,
  // without reading the text. The offsets stay true because text_ does not move its entries.
  for (const Slot& slot : old) {
    if (!slot.used()) continue;
    size_t i = static_cast<size_t>(slot.hash) & mask;
    while (slots_[i].used()) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool FileDataStorage::insert(const std::string& signature, uint64_t value) {
  // Grows before the slot is looked up, since growing would invalidate the reference. 64 slots
  // take 32 signatures; the next insert doubles them to 128.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const uint64_t hash = std::hash<std::string>()(signature);
  Slot& slot = slots_[slotOf(signature, hash)];
  if (slot.used()) return false;
  const uint64_t header[2] = {value, signature.size()};
  // The offset is taken before the appends, while the end of text_ is still where this entry will
  // start.
  slot = Slot{hash, text_.size() + 1};
  text_.append(reinterpret_cast<const char*>(header), sizeof header);
  text_ += signature;
  ++used_;
  return true;
}

uint64_t FileDataStorage::find(const std::string& signature) const {
  // Before the first insert there are no slots, and slotOf would index into an empty table.
  if (slots_.empty()) return kAbsent;
  const Slot& slot = slots_[slotOf(signature, std::hash<std::string>()(signature))];
  return slot.used() ? headerWord(slot, 0) : kAbsent;
}

} // namespace apfs
