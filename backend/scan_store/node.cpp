#include "backend/scan_store/node.h"

#include <cstring>
#include <type_traits>

#include "common/byte_order.h"
#include "common/status.h"
#include "common/text_encoding.h"

namespace {

// Offsets of the stored record.
constexpr size_t kOffKey = 0;
constexpr size_t kOffSubkey = 4;
constexpr size_t kOffId = 8;
constexpr size_t kOffParentId = 16;
constexpr size_t kOffMediaId = 24;
constexpr size_t kOffFlags = 28;
constexpr size_t kOffChildCount = 32;
constexpr size_t kOffMtime = 36;
constexpr size_t kOffCtime = 44;
constexpr size_t kOffHfsType = 52;
constexpr size_t kOffHfsCreator = 56;
constexpr size_t kOffInodeRef = 60;
constexpr size_t kOffDataSize = 68;
constexpr size_t kOffRsrcSize = 76;
constexpr size_t kOffName = 80;
constexpr size_t kOffNumData = kOffName + kNodeNameSize;
constexpr size_t kOffNumRsrc = kOffNumData + 4;
constexpr size_t kOffDataExtents = kOffNumRsrc + 4;
constexpr size_t kOffRsrcExtents = kOffDataExtents + kNodeInlineExtents * kMediaExtentSize;
static_assert(kOffRsrcExtents + kNodeInlineExtents * kMediaExtentSize == kNodeInfoSize);

void putExtent(uint8_t* p, const MediaExtent& e) {
  write_le32(p, e.w0);
  write_le32(p + 4, e.w1);
  write_le64(p + 8, e.length);
}
MediaExtent getExtent(const uint8_t* p) {
  MediaExtent e;
  e.w0 = read_le32(p);
  e.w1 = read_le32(p + 4);
  e.length = read_le64(p + 8);
  return e;
}

// Length of the name field's text: up to its NUL, never beyond the field.
size_t nameLength(const NodeInfo& info) { return strnlen(info.name, kNodeNameSize - 1); }

}  // namespace

// A cleared record is all zero bytes: written at once, instead of a cleared copy made first
// and then copied over it.
static_assert(std::is_trivially_copyable_v<NodeInfo>);
void nodeinfo_clear(NodeInfo* info) {
  if (info) std::memset(static_cast<void*>(info), 0, sizeof *info);
}

void nodeinfo_set_name(NodeInfo* info, const char* text) {
  if (!info) return;
  std::memset(info->name, 0, sizeof(info->name));
  if (!text) return;
  size_t n = strnlen(text, kNodeNameSize - 1);
  // Cutting inside a UTF-8 sequence would leave invalid text: back up to a lead byte.
  if (text[n] != '\0') {
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(info->name, text, n);
}

void nodeinfo_pack(const NodeInfo& info, uint8_t out[kNodeInfoSize]) {
  write_le32(out + kOffKey, static_cast<uint32_t>(info.key));
  write_le32(out + kOffSubkey, static_cast<uint32_t>(info.subkey));
  write_le64(out + kOffId, static_cast<uint64_t>(info.id));
  write_le64(out + kOffParentId, static_cast<uint64_t>(info.parent_id));
  write_le32(out + kOffMediaId, static_cast<uint32_t>(info.media_id));
  write_le32(out + kOffFlags, info.flags);
  write_le32(out + kOffChildCount, static_cast<uint32_t>(info.child_count));
  write_le64(out + kOffMtime, static_cast<uint64_t>(info.mtime));
  write_le64(out + kOffCtime, static_cast<uint64_t>(info.ctime));
  write_le32(out + kOffHfsType, info.hfs_type);
  write_le32(out + kOffHfsCreator, info.hfs_creator);
  write_le64(out + kOffInodeRef, static_cast<uint64_t>(info.inode_ref));
  write_le64(out + kOffDataSize, static_cast<uint64_t>(info.data_size));
  write_le32(out + kOffRsrcSize, static_cast<uint32_t>(info.rsrc_size));
  // The name field is written whole, NUL-padded after the text.
  std::memset(out + kOffName, 0, kNodeNameSize);
  std::memcpy(out + kOffName, info.name, nameLength(info));
  write_le32(out + kOffNumData, static_cast<uint32_t>(info.num_data_extents));
  write_le32(out + kOffNumRsrc, static_cast<uint32_t>(info.num_rsrc_extents));
  for (int i = 0; i < kNodeInlineExtents; ++i) {
    putExtent(out + kOffDataExtents + i * kMediaExtentSize, info.data_extents[i]);
    putExtent(out + kOffRsrcExtents + i * kMediaExtentSize, info.rsrc_extents[i]);
  }
}

int nodeinfo_unpack(const uint8_t* in, size_t length, NodeInfo* info) {
  if (!in || !info) return status::kNoScan;
  *info = NodeInfo{};
  if (length < kNodeInfoSize) return status::kArchiveRead;
  info->key = static_cast<int32_t>(read_le32(in + kOffKey));
  info->subkey = static_cast<int32_t>(read_le32(in + kOffSubkey));
  info->id = static_cast<int64_t>(read_le64(in + kOffId));
  info->parent_id = static_cast<int64_t>(read_le64(in + kOffParentId));
  info->media_id = static_cast<int32_t>(read_le32(in + kOffMediaId));
  info->flags = read_le32(in + kOffFlags);
  info->child_count = static_cast<int32_t>(read_le32(in + kOffChildCount));
  info->mtime = static_cast<int64_t>(read_le64(in + kOffMtime));
  info->ctime = static_cast<int64_t>(read_le64(in + kOffCtime));
  info->hfs_type = read_le32(in + kOffHfsType);
  info->hfs_creator = read_le32(in + kOffHfsCreator);
  info->inode_ref = static_cast<int64_t>(read_le64(in + kOffInodeRef));
  info->data_size = static_cast<int64_t>(read_le64(in + kOffDataSize));
  info->rsrc_size = static_cast<int32_t>(read_le32(in + kOffRsrcSize));
  // A stored name may fill all 256 bytes; the last one always stays NUL.
  std::memcpy(info->name, in + kOffName, kNodeNameSize - 1);
  info->num_data_extents = static_cast<int32_t>(read_le32(in + kOffNumData));
  info->num_rsrc_extents = static_cast<int32_t>(read_le32(in + kOffNumRsrc));
  for (int i = 0; i < kNodeInlineExtents; ++i) {
    info->data_extents[i] = getExtent(in + kOffDataExtents + i * kMediaExtentSize);
    info->rsrc_extents[i] = getExtent(in + kOffRsrcExtents + i * kMediaExtentSize);
  }
  return status::kOk;
}

namespace TL {

std::string fourCharCodeText(uint32_t code) {
  char bytes[4];
  int n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c == '\0') break;
    bytes[n++] = c;
  }
  if (n == 0) return {};
  return decodeToUtf8(bytes, kTextEncodingMacRoman, n);
}

// The record is copied in as the node is made: cleared first and then assigned, every node of
// a listing wrote its whole record twice.
Node::Node(const NodeInfo* info) : info_(info ? *info : NodeInfo{}) {
  info_.name[kNodeNameSize - 1] = '\0';
  name_.assign(info_.name, nameLength(info_));
}

void Node::assign(const NodeInfo* info) {
  if (!info) return;
  info_ = *info;
  // A record from a scanner need not be terminated; never read past the field.
  info_.name[kNodeNameSize - 1] = '\0';
  name_.assign(info_.name, nameLength(info_));
}

void Node::copyInfo(NodeInfo* out) const {
  if (out) *out = info_;
}

int64_t Node::dataSize() const { return isFolder() ? -1 : info_.data_size; }

int64_t Node::rsrcSize() const { return isFolder() ? -1 : static_cast<int64_t>(info_.rsrc_size); }

std::vector<MediaExtent> Node::dataExtents() const {
  const uint32_t count = static_cast<uint32_t>(info_.num_data_extents);
  const uint32_t n = count < kNodeInlineExtents ? count : kNodeInlineExtents;
  return std::vector<MediaExtent>(info_.data_extents, info_.data_extents + n);
}

std::vector<MediaExtent> Node::rsrcExtents() const {
  return std::vector<MediaExtent>(info_.rsrc_extents, info_.rsrc_extents + kNodeInlineExtents);
}

}  // namespace TL
