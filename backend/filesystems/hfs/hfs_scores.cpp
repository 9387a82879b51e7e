/*
 * Weighs raw sectors and B-tree nodes by adding and subtracting points, so that one damaged field
 * lowers a candidate's rank without ruling it out. The two volume-header scores start from the
 * field points, then let hfs_size_points clear them when the claimed size does not suit the
 * medium. Leaf nodes are tried at growing node sizes, with hfs_classify_record judging one record
 * after another through the shared node_code, which has to be reset before each walk. Passing
 * candidates leave node sizes, root-folder names, embedded-volume offsets and partition bounds in
 * the HfsScoreState, while hfs_read_bti hands out header fields only once the node has scored as a
 * header node.
 */
#include "backend/filesystems/hfs/hfs_scores.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "backend/filesystems/hfs/hfs_format.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/log_file.h"

namespace {

// Compares only the prefix's own bytes, so the field needs no terminating zero and may go on after
// the prefix.
bool beginsWith(const uint8_t* field, size_t fieldLength, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return n <= fieldLength && std::memcmp(field, prefix, n) == 0;
}

bool debugAt(const HfsScoreState* state, int level) {
  return state != nullptr && state->debug_level >= level;
}

// Counts bytes, not bits or the value: 0x00010200 gives 2, so a link with one damaged byte costs
// less than one filled with noise.
int nonZeroBytes(uint32_t word) {
  int n = 0;
  for (int i = 0; i < 4; ++i) n += (word >> (8 * i) & 0xFF) != 0;
  return n;
}

} // namespace

int hfs_size_points(HfsScoreState* state, int64_t volumeSize, int64_t position, int primary) {
  if (state == nullptr) return 0;
  const uint64_t length = state->medium ? state->medium->length() : 0;
  // The length is unsigned 64-bit; capping it keeps the signed comparisons below from seeing a
  // negative size.
  const int64_t mediumSize = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
  if (mediumSize <= 0) return 0;
  // The lower bound also keeps volumeSize from being 0 in the division further down.
  if (volumeSize > mediumSize || volumeSize < 1000) {
    if (debugAt(state, 2)) {
      log_info("Vol hdr @ %llx bad size, fs_size=%llx, device_size=%llx",
               static_cast<unsigned long long>(position),
               static_cast<unsigned long long>(volumeSize),
               static_cast<unsigned long long>(mediumSize));
    }
    return -128;
  }
  // An HFS+ header is the primary one 1024 bytes after the volume's start or the alternate
  // one 1024 bytes before its end; the volume must fit the medium one way or the other.
  int64_t start = position;
  // With primary 0 both stay at position, so the volume is taken to begin or to end exactly there.
  int64_t end = position;
  if (primary) {
    start = position - 1024;
    end = position + 1024;
  }
  int64_t startPlusSize = 0;
  // An overflowing sum counts as running off the medium, since position and size may both be
  // nonsense read from damaged data.
  const bool runsOffEnd = __builtin_add_overflow(start, volumeSize, &startPlusSize) ||
                          startPlusSize > mediumSize;
  int64_t endMinusSize = 0;
  const bool startsBeforeZero = __builtin_sub_overflow(end, volumeSize, &endMinusSize) ||
                                endMinusSize < 0;
  // One fitting direction is enough. On a medium of 10000000 bytes filled by its volume, an
  // alternate header at 9998976 runs off the end when read as primary, but its end of 10000000
  // less the size gives 0, which fits.
  if (runsOffEnd && startsBeforeZero) {
    if (debugAt(state, 2)) {
      log_info("Vol hdr @ %llx outside media, fs_size=%llx, fss=%llx, fse=%llx, "
               "device_size=%llx",
               static_cast<unsigned long long>(position),
               static_cast<unsigned long long>(volumeSize),
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(mediumSize));
    }
    return -128;
  }
  if (state->doing_ncc) return 128;
  // The division drops the remainder: a medium of 1000000 and a volume of 300000 give ratio 3, the
  // loop stops at i = 2 because 4 is not below 3, and the result is -2.
  const int64_t ratio = mediumSize / volumeSize;
  int i = 0;
  while (i < 63 && (int64_t{1} << i) < ratio) ++i;
  if (debugAt(state, 2)) {
    log_info("Vol hdr @ %llx r=%d, fs_size=%llx, device_size=%llx",
             static_cast<unsigned long long>(position), -i,
             static_cast<unsigned long long>(volumeSize),
             static_cast<unsigned long long>(mediumSize));
  }
  return -i;
}

int32_t hfsp_vh_score(HfsScoreState* state, const uint8_t* h, int64_t position,
                      int32_t threshold) {
  // A missing header gets the lowest points, so it cannot be taken for a match.
  if (h == nullptr) return packed_score(kHfspVhScoreMax, -kHfspVhScoreMax);
  int points = packed_score_points(hfsp_vh_points(h));
  const uint32_t blockSize = read_be32(h + hfsp_header_field::kBlockSize);
  switch (blockSize) {
    case 512:
    case 1024:
    case 2048: points += 1; break;
    case 4096: points += 29; break;
    case 8192:
    case 16384:
    case 32768: points += 20; break;
    // A block size outside the list costs as much as the usual 4096 gains, which puts 58 points
    // between the two.
    default: points -= 29; break;
  }
  if (points > 0) {
    // Two 32-bit fields of the header: their product can pass what int64 holds, and a size
    // that large only has to lose against the medium's.
    const uint64_t blocksBytes = static_cast<uint64_t>(blockSize) * read_be32(h + hfsp_header_field::kTotalBlocks);
    const int64_t volumeSize = blocksBytes > static_cast<uint64_t>(INT64_MAX)
                                   ? INT64_MAX
                                   : static_cast<int64_t>(blocksBytes);
    // The threshold sets how small a part of the medium the volume may be. With -3, a ratio of 8
    // scores -3 and keeps its points, while a ratio of 9 scores -4 and loses them. Without a state
    // the size test gives 0, which passes a threshold of 0 or less.
    if (hfs_size_points(state, volumeSize, position, 1) < threshold) points = 0;
  }
  return packed_score(kHfspVhScoreMax, points);
}

int32_t hfss_mdb_score(HfsScoreState* state, const uint8_t* m, int64_t position,
                       int32_t threshold) {
  const int32_t score = hfss_mdb_points(m);
  // A block that fails on its fields returns before the state is touched, so the embedded-volume
  // fields keep what an earlier block set.
  if (packed_score_points(score) <= 0) return score;
  const uint32_t blockSize = read_be32(m + hfs_mdb_field::kBlockSize);
  // The widening comes before the multiplication; a 16-bit count times a 32-bit size then fits in
  // 64 bits.
  const int64_t volumeSize = static_cast<int64_t>(read_be16(m + hfs_mdb_field::kAllocationBlocks)) * blockSize;
  if (hfs_size_points(state, volumeSize, position, 0) < threshold) {
    return packed_score(packed_score_max(score), 0);
  }
  if (state != nullptr) {
    if (m[hfs_mdb_field::kEmbedSignature] == 'H' && m[hfs_mdb_field::kEmbedSignature + 1] == '+') {
      state->hfsp_embedded = 1;
      // The start is counted in allocation blocks and the first block in 512-byte sectors. With
      // start 10, block size 4096 and first block 16 the offset is 40960 + 8192 = 49152.
      state->hfsp_embedded_offset =
          static_cast<int64_t>(read_be16(m + hfs_mdb_field::kEmbedStart)) * blockSize +
          static_cast<int64_t>(read_be16(m + hfs_mdb_field::kFirstBlock)) * 512;
    } else {
      // Only the flag is cleared; hfsp_embedded_offset keeps its earlier value and means nothing
      // while the flag is 0.
      state->hfsp_embedded = 0;
    }
  }
  return score;
}

int32_t hfs_header_node_points(HfsScoreState* state, const uint8_t* node, int32_t windowLength) {
  HfsNodeDescriptor d;
  if (node == nullptr || windowLength < kHfsNodeDescriptorSize ||
      !hfs_read_node_descriptor(ByteView(node, static_cast<uint32_t>(windowLength)), &d))
    return 0;
  // Each byte of the forward and backward links counts: both are 0 in a header node.
  int points = -8 * (nonZeroBytes(d.forward) + nonZeroBytes(d.backward));
  // A header node with clean links gains 8 here and 16 for its three records, and 32 more for a
  // fitting size, which makes the maximum of 56.
  points += d.kind == kHfsNodeHeader ? 8 : -8;
  if (d.height != 0) points -= 8;
  points += d.records == 3 ? 16 : -16;
  if (d.reserved != 0) points -= 16;

  // The offsets at the node's end: header record at 14, user record b, map record b + 128,
  // free space at size - 8.
  int matches = 0;
  int matchIndex = 0;
  for (int i = 0; i < kHfsNodeSizeCount; ++i) {
    const int32_t size = 512 << i;
    if (size >= windowLength) break;
    const ByteView view(node, static_cast<uint32_t>(size));
    const int v2 = hfs_record_offset(view, 0), v4 = hfs_record_offset(view, 1), v6 = hfs_record_offset(view, 2),
              v8 = hfs_record_offset(view, 3);
    // The offsets are read back from the end of each assumed size, so a wrong size seldom fits. At
    // 4096 bytes, 14, 120, 248 and 4088 match: 248 is 120 + 128 and 4088 is 4096 - 8.
    if (v2 == kHfsHeaderRecordAt && v6 == v4 + kHfsUserRecordSize && v8 == size - 8) {
      ++matches;
      matchIndex = i;
    }
  }
  // Without a fitting size an otherwise perfect node still passes with 24 - 16 = 8 points, but a
  // single further fault of 8 brings it to 0 and it fails.
  if (matches == 0) return packed_score(kHfsHeaderNodeNoSizeMax, points - 16);
  // Two or more fitting sizes leave the true one open, so they raise the score without entering
  // the statistics.
  if (matches == 1 && points + 32 > 0 && state != nullptr) {
    state->nodesize_count[matchIndex] += 1;
    state->nodesize = 512 << matchIndex;
  }
  return packed_score(kHfsHeaderNodeMax, points + 32);
}

// The first record accepted fixes node_code and later ones have to agree with it, so the caller
// must set HFS_NODE_NONE before a walk. The order of the tests matters: a record that has the
// shape of one kind in a node of another is refused at once, without trying the kinds below.
int hfs_classify_record(HfsScoreState* state, const uint8_t* node, int32_t nodeSize,
                        int32_t offset, int probe) {
  if (state == nullptr || node == nullptr || offset < 0 || nodeSize <= 0 || offset >= nodeSize) {
    return 0;
  }
  const uint8_t* r = node + offset;
  const int32_t avail = nodeSize - offset;  // bytes of the record that lie inside the node
  const ByteView record(r, static_cast<uint32_t>(avail));
  // The key lengths of HFS+ and HFS keys: the first word or the first byte.
  const int32_t k = avail >= 2 ? record.peekBE16(hfsp_cat_key_field::kKeyLength) : -1;
  const int32_t a = record.peekU8(hfs_cat_key_field::kKeyLength);

  // HFS+ catalog: key length, then a record type 1 .. 4 right after the key.
  if (k >= 6 && offset + k <= 0x7FFF && 2 + k + 2 <= avail) {
    // The key length does not count its own two bytes, so the type lies at 2 + k: with k = 6 it
    // takes bytes 8 and 9, and the record needs at least 10 bytes.
    const uint16_t type = read_be16(r + 2 + k);
    if (type >= 1 && type <= 4) {
      if (state->node_code != HFS_NODE_NONE && state->node_code != HFS_NODE_HFSP_CATALOG) {
        return 0;
      }
      state->node_code = HFS_NODE_HFSP_CATALOG;
      // A probe returns before the counters and the root name, but node_code is already set, as
      // the next record is checked against it.
      if (probe) return 1;
      state->n_hfsp_cat_records[type - 1] += 1;
      HfsCatalogKey key;
      if (type == 1 && hfsp_read_catalog_key(record, &key) && key.parent == 1) {
        // The root folder (its parent is the root's parent, id 1): its name is the
        // volume's. The name, its length word first, runs to the end of the key.
        const int32_t nameLength = k + 2 - static_cast<int32_t>(hfsp_cat_key_field::kNameLength);
        std::memset(state->tmp_hfsp_vol_name, 0, sizeof state->tmp_hfsp_vol_name);
        // The buffer of 512 bytes holds the length word and 255 UTF-16 units, the longest name
        // HFS+ allows; a longer one makes the record fail and with it the walk.
        if (nameLength > static_cast<int32_t>(sizeof state->tmp_hfsp_vol_name)) return 0;
        std::memcpy(state->tmp_hfsp_vol_name, r + hfsp_cat_key_field::kNameLength, static_cast<size_t>(nameLength));
        state->hfsp_root_folder_flag = 1;
        state->n_hfsp_root_folders += 1;
      }
      return 1;
    }
  }
  // The formats below are not tried in a probe, which looks for HFS+ catalog leaves alone.
  if (probe) {
    state->node_code = HFS_NODE_UNKNOWN;
    return 0;
  }

  // HFS catalog: a one-byte key length 6 .. 38, the record type word at the next even
  // offset after the key.
  if (a >= 6 && a <= 38) {
    // The key takes a + 1 bytes and is padded to an even offset: a = 6 ends after byte 6 and a = 7
    // after byte 7, and both put the type at 8.
    const int32_t typeOffset = (a + 2) & ~1;
    if (typeOffset + 2 <= avail) {
      const uint16_t type = read_be16(r + typeOffset);
      if (type == 0x0100 || type == 0x0200 || type == 0x0300 || type == 0x0400) {
        if (state->node_code != HFS_NODE_NONE && state->node_code != HFS_NODE_HFS_CATALOG) {
          return 0;
        }
        state->node_code = HFS_NODE_HFS_CATALOG;
        // The kind is in the high byte, so 0x0300 becomes index 2, the directory threads.
        const int index = (type >> 8) - 1;
        state->n_hfs_cat_records[index] += 1;
        HfsCatalogKey key;
        if (type == 0x0100 && hfss_read_catalog_key(record, &key) && key.parent == 1) {
          // Root directory: the Pascal name, length byte and up to 31 characters (the key is
          // at most 38 bytes, so it ends inside the node).
          std::memset(state->tmp_hfs_vol_name, 0, sizeof state->tmp_hfs_vol_name);
          int32_t length = std::min<int32_t>(key.name_length, 31);
          // The length byte in the record may claim more than the reader took out of it; the copy
          // must not pass the characters that are there.
          if (length > static_cast<int32_t>(key.name.size())) length = static_cast<int32_t>(key.name.size());
          state->tmp_hfs_vol_name[0] = static_cast<uint8_t>(length);
          std::memcpy(state->tmp_hfs_vol_name + 1, key.name.data(), static_cast<size_t>(length));
          state->hfs_root_folder_flag = 1;
          state->n_hfs_root_folders += 1;
        }
        return 1;
      }
    }
  }

  // HFS+ extents key: length 10, fork type 0x00 (data) or 0xFF (resource), pad 0.
  if (k == kHfspExtentKeyLength && avail >= 4 && record.peekU8(hfsp_ext_key_field::kPad) == 0 &&
      (record.peekU8(hfsp_ext_key_field::kForkType) == kHfsForkData ||
       record.peekU8(hfsp_ext_key_field::kForkType) == kHfsForkResource)) {
    if (state->node_code != HFS_NODE_NONE && state->node_code != HFS_NODE_HFSP_EXTENTS) return 0;
    state->node_code = HFS_NODE_HFSP_EXTENTS;
    state->n_hfsp_extents_ovf += 1;
    return 1;
  }
  // HFS extents key: length 7, fork type at byte 1.
  if (a == kHfsExtentKeyLength && avail >= 2 &&
      (record.peekU8(hfs_ext_key_field::kForkType) == kHfsForkData ||
       record.peekU8(hfs_ext_key_field::kForkType) == kHfsForkResource)) {
    if (state->node_code != HFS_NODE_NONE && state->node_code != HFS_NODE_HFS_EXTENTS) return 0;
    state->node_code = HFS_NODE_HFS_EXTENTS;
    state->n_hfs_extents_ovf += 1;
    return 1;
  }
  // HFS+ attributes key: length 12 .. 266, pad word 0, name length 1 .. 127.
  if (k >= 12 && k <= 266 && avail >= 14 && record.peekBE16(hfsp_attr_key_field::kPad) == 0) {
    const uint16_t nameLength = record.peekBE16(hfsp_attr_key_field::kNameLength);
    if (nameLength >= 1 && nameLength <= 127) {
      if (state->node_code != HFS_NODE_NONE && state->node_code != HFS_NODE_HFSP_ATTRIBUTES) {
        return 0;
      }
      state->node_code = HFS_NODE_HFSP_ATTRIBUTES;
      // Attribute records set the node's kind but have no counter of their own.
      return 1;
    }
  }
  state->node_code = HFS_NODE_UNKNOWN;
  return 0;
}

int32_t hfs_leaf_node_points(HfsScoreState* state, const uint8_t* node, int32_t length,
                             int probe) {
  HfsNodeDescriptor d;
  if (state == nullptr || node == nullptr || length < kHfsNodeDescriptorSize ||
      !hfs_read_node_descriptor(ByteView(node, static_cast<uint32_t>(length)), &d))
    return 0;
  int points = 0;
  points += d.kind == kHfsNodeLeaf ? 8 : -8;
  points += d.height == 1 ? 8 : -8;
  if (d.reserved != 0) points -= 16;
  int32_t count = d.records;
  // An empty leaf has nothing to walk and succeeds at the first size whose first offset fits, so
  // it can reach 8 + 8 - 16 + 16 = 16 points.
  if (count == 0) points -= 16;
  // Caps the walk when a damaged descriptor claims an absurd number of records.
  if (count > 3276) count = 3276;

  if (!probe) {
    // Cleared for each node, so that a root folder met in an earlier node is not credited with
    // this node's score.
    state->hfs_root_folder_flag = 0;
    state->hfsp_root_folder_flag = 0;
  }

  int walkedIndex = -1;
  for (int i = 0; i < kHfsNodeSizeCount && walkedIndex < 0; ++i) {
    const int32_t size = 512 << i;
    if (size > length) break;
    const ByteView view(node, static_cast<uint32_t>(size));
    // The first record's offset is stored at the very end of the node, so this cheap test drops
    // most wrong sizes before their records are looked at.
    if (hfs_record_offset(view, 0) != kHfsNodeDescriptorSize) continue;
    // A failed walk at a smaller size may have left a kind behind, which would refuse good records
    // at this one.
    state->node_code = HFS_NODE_NONE;
    int32_t offset = kHfsNodeDescriptorSize;
    bool ok = true;
    for (int32_t j = 1;; ++j) {
      // The test comes after the previous offset was checked, so a node of 2 records has offsets 1
      // and 2 checked, the last being where its free space begins.
      if (j > count) break;
      if (hfs_classify_record(state, node, size, offset, probe) != 1) {
        ok = false;
        break;
      }
      // The next record's offset: after this one's minimal size and before the offset
      // table at the node's end.
      const int32_t next = hfs_record_offset(view, j);
      // The step of at least 8 bytes forces the walk forward, and the upper bound keeps records
      // out of the offset table.
      if (next < offset + 8 || next > hfs_offset_entry_at(size, j)) {
        ok = false;
        break;
      }
      offset = next;
    }
    if (ok) walkedIndex = i;
  }

  // The descriptor gives 16 points at most, so without a walk the result is -16 or lower and the
  // node cannot match.
  if (walkedIndex < 0) return packed_score(kHfsLeafNodeNoWalkMax, points - 32);
  points += 16;
  const int32_t score = packed_score(kHfsLeafNodeMax, points);
  if (!probe && points > 0) {
    state->nodesize_count[walkedIndex] += 1;
    state->nodesize = 512 << walkedIndex;
    // The name is replaced only by a strictly better leaf; on equal points the first one found
    // stays.
    if (state->hfs_root_folder_flag &&
        packed_score_points(state->hfs_root_folder_score) < points) {
      state->hfs_root_folder_score = score;
      std::memcpy(state->hfs_vol_name, state->tmp_hfs_vol_name, sizeof state->hfs_vol_name);
    }
    if (state->hfsp_root_folder_flag &&
        packed_score_points(state->hfsp_root_folder_score) < points) {
      state->hfsp_root_folder_score = score;
      std::memcpy(state->hfsp_vol_name, state->tmp_hfsp_vol_name, sizeof state->hfsp_vol_name);
    }
  }
  return score;
}

// The type decides: a wrong one leaves at most 16 - 72 = -56, while a right type with a damaged
// signature still passes with 72 - 16 = 56 if the other fields are zero.
int32_t apm_entry_points(HfsScoreState* state, const uint8_t* e) {
  if (e == nullptr) return packed_score(kApmEntryMax, -kApmEntryMax);
  int points = 0;
  points += (e[0] == 'P' && e[1] == 'M') ? 16 : -16;
  if (read_be16(e + 2) != 0) points -= 16;
  // Being prefix tests, these also accept longer type names such as Apple_HFSX.
  const bool hfsType = beginsWith(e + 48, 32, "Apple_HFS") || beginsWith(e + 48, 32, "Hidden_HFS");
  points += hfsType ? 72 : -72;
  // Eight words are tested, at offsets 136 to 150, and each one that is not zero costs 16 points.
  for (int offset = 136; offset <= 150; offset += 2) {
    if (read_be16(e + offset) != 0) points -= 16;
  }
  if (points > 0 && state != nullptr) {
    // Both fields count 512-byte sectors, so a start of 64 becomes byte 32768; widening first
    // keeps large sector numbers from overflowing.
    state->hfs_part_start = static_cast<int64_t>(read_be32(e + 8)) * 512;
    state->hfs_part_size = static_cast<int64_t>(read_be32(e + 12)) * 512;
  }
  return packed_score(kApmEntryMax, points);
}

int hfs_read_bti(HfsScoreState* state, const uint8_t* node, int32_t length, BTI* bti) {
  HfsBTreeHeader h;
  if (node == nullptr || bti == nullptr || length < kHfsHeaderRecordAt + kHfsHeaderRecordSize ||
      !hfs_read_btree_header(ByteView(node, static_cast<uint32_t>(length)), &h))
    return -1;
  // Scoring is not free of effects: with a state, a node that passes with a single fitting size is
  // also counted in nodesize_count.
  if (packed_score_points(hfs_header_node_points(state, node, length)) <= 0) return -1;
  const int32_t nodeSize = h.node_size;
  bool known = false;
  for (int i = 0; i < kHfsNodeSizeCount; ++i) {
    if (nodeSize == (512 << i)) known = true;
  }
  if (!known) return -1;
  // Filled only after the last check, so a failed call leaves the caller's record as it was.
  bti->node_size = nodeSize;
  bti->total_nodes = h.total_nodes;
  // A tree without leaf records may still hold a stale node number here; 0 tells the caller that
  // there is no leaf chain to follow.
  bti->first_leaf = h.leaf_records == 0 ? 0 : h.first_leaf;
  bti->max_key_length = h.max_key_length;
  return 0;
}
