// Selection walks over the HFS catalog and recovery of its items into a destination.
#include "backend/filesystems/hfs/hfs_recovery.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/codecs/decmpfs.h"
#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/data_writer.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"
#include "backend/scan_store/recovery_output.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/platform/linux/xattr.h"
#include "common/progress.h"
#include "common/progress_info.h"
#include "common/status.h"

using namespace engine_error;

namespace {

constexpr const char* kXattrDecmpfs = "com.apple.decmpfs";
constexpr int kMaxNameBytes = 255;

std::string errnoText(int e) { return std::strerror(e); }

// The most unreadable ranges of one file named in its failure, and in the log.
constexpr size_t kListedRanges = 64;
constexpr size_t kLoggedRanges = 8;

// "bytes 65536-131071, bytes ... and 3 more ranges (N bytes in all)": the last byte of each
// range included.
std::string rangesText(const std::vector<DecmpfsRange>& ranges) {
  std::string text;
  uint64_t bytes = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    bytes += ranges[i].end - ranges[i].first;
    if (i >= kLoggedRanges) continue;
    text += (i == 0 ? "bytes " : ", bytes ") + std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].end - 1);
  }
  if (ranges.size() > kLoggedRanges)
    text += " and " + std::to_string(ranges.size() - kLoggedRanges) + " more ranges (" + std::to_string(bytes) +
            " bytes in all)";
  return text;
}

int nodeAccess(HfsFsContext* ctx) {
  if (ctx->common.mode != kWorkClosed && ctx->common.mode != kWorkNodes) hfs_close_thread_files(ctx);
  const int st = cat_require_mode(ctx, kCatModeNodes);
  if (st == 0) ctx->common.mode = kWorkNodes;
  return st;
}

int64_t realKeynum(HfsFsContext* ctx, int64_t keynum) {
  if (keynum == kKeynumCatalog) return ctx->kn_catalog;
  if (keynum == kKeynumOrphans) return ctx->kn_orphans;
  return keynum;
}

// The common selection of a list of states: the value all share, else 2; 0 when empty.
int combine(const std::vector<int>& states) {
  if (states.empty()) return 0;
  for (int s : states)
    if (s != states[0]) return 2;
  return states[0];
}

}  // namespace

std::vector<int64_t> hfs_other_top_folders(HfsFsContext* ctx) {
  std::vector<int64_t> all, out;
  if (!ctx || ctx->scan_type != SCAN_TYPE_DEEP) return out;
  // The listing counts its children's selection states; those of the last listing the
  // front end asked for stay as they were.
  int32_t counts[3];
  std::memcpy(counts, ctx->common.child_state_counts, sizeof counts);
  const int listed = cat_get_children_keynums(ctx, kKeynumRoot, &all);
  std::memcpy(ctx->common.child_state_counts, counts, sizeof counts);
  if (listed < 0) return out;
  for (int64_t k : all)
    if (k >= 0 && k != ctx->kn_catalog && k != ctx->kn_orphans) out.push_back(k);
  return out;
}

// ---- Selection ----

void cat_set_selection(HfsFsContext* ctx, int64_t keynum, int state) {
  if (!ctx || !ctx->cat) return;
  if (keynum == kKeynumRoot) {
    ctx->common.root_selection = state;
    return;
  }
  keynum = realKeynum(ctx, keynum);
  if (keynum < 0 || !ctx->cat->selection || static_cast<uint64_t>(keynum) >= ctx->cat->selection->count()) {
    log_error("%s: bad index 0x%lld", "cat_set_selection", static_cast<long long>(keynum));
    return;
  }
  ctx->cat->selection->set(static_cast<uint64_t>(keynum), state);
}

void cat_select(HfsFsContext* ctx, int64_t keynum, int code, int state) {
  if (!ctx || !ctx->cat) return;
  const int current = cat_get_selection(ctx, keynum);
  if (current == state) return;
  TreeInfo& counters = ctx->common.selected;
  const bool selecting = state != 0 && current == 0;
  const bool deselecting = state == 0;
  if (code & 1) {
    if (deselecting && counters.folders > 0) --counters.folders;
    else if (selecting) ++counters.folders;
  } else if (selecting || deselecting) {
    const int64_t real = realKeynum(ctx, keynum);
    int64_t size = 0, link = -1;
    int64_t main = real;
    if (ctx->start_converted_keynum != -1 && real >= ctx->start_converted_keynum && ctx->cat->have_main_keynums)
      main = keynum_char5_array_get(&ctx->cat->main_keynums, real - ctx->start_converted_keynum);
    if (main >= 0 && static_cast<uint64_t>(main) < ctx->cat->misc.size()) {
      link = ctx->cat->misc[static_cast<size_t>(main)].first;
      size = ctx->cat->misc[static_cast<size_t>(main)].second;
    } else {
      log_error("%s: Bad keynum: %lld (%zu)", "cat_select", static_cast<long long>(real), ctx->cat->misc.size());
    }
    bool edge = true;  // first or last reference
    if (code & (2 | 4)) {
      const int64_t identity = (code & 2) ? link : real;
      int32_t& refs = ctx->cat->inode_refs[identity];
      if (selecting) edge = refs++ == 0;
      else {
        edge = refs == 1;
        if (refs > 0) --refs;
      }
    }
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    const auto add = [&](uint64_t& counter, uint64_t amount) {
      if (selecting) counter += amount;
      else counter = counter >= amount ? counter - amount : 0;
    };
    if (code & 8) {
      add(counters.symlinks, 1);
      add(counters.bytes, bytes);
    } else if (edge) {
      add(counters.files, 1);
      add(counters.bytes, bytes);
    } else {
      add(counters.hard_links, 1);
    }
  }
  cat_set_selection(ctx, keynum, state);
}

int select_downward_recurse(HfsFsContext* ctx, int64_t keynum, int state) {
  if (ctx->common.recurse_depth > kCatRecursionLimit) {
    log_error("%s: recursion limit keynum=%llx, depth=%d, limit=%d", "select_downward_recurse",
              static_cast<long long>(keynum), ctx->common.recurse_depth, kCatRecursionLimit);
    add_error(kSelectionRecursionLimit);
    return -1;
  }
  if (progress_cancel_requested()) return -5;
  int code = 0;
  if (cat_bits_cache_get(ctx, keynum, &code) != 0) return -1;
  cat_select(ctx, keynum, code, state);
  if (!(code & 1)) return 0;
  std::vector<int64_t> children;
  if (cat_get_children_keynums(ctx, keynum, &children) < 0) {
    add_error(kSelectionDownwardChildren);
    return -1;
  }
  for (int64_t child : children) {
    ++ctx->common.recurse_depth;
    const int st = select_downward_recurse(ctx, child, state);
    --ctx->common.recurse_depth;
    if (st != 0) return st;
  }
  return 0;
}

int select_upward_recurse_path(HfsFsContext* ctx, const int64_t* keynums, int levels) {
  for (int guard = 0; guard <= kCatRecursionLimit + 2; ++guard) {
    if (levels < 1) {
      add_error(kSelectionPathUnterminated);
      return -15;
    }
    if (keynums[0] == kKeynumRoot) {
      if (ctx->common.ops.refresh_root_selection) return ctx->common.ops.refresh_root_selection(&ctx->common);
      return 0;
    }
    if (levels < 2) return 0;
    const int64_t parent = keynums[1];
    if (parent == kKeynumRoot) {
      ++keynums;
      --levels;
      continue;
    }
    const int before = cat_get_selection(ctx, parent);
    std::vector<int64_t> children;
    if (cat_get_children_keynums(ctx, parent, &children) <= 0) {
      add_error(kSelectionUpwardChildren);
      return -1;
    }
    std::vector<int> states;
    for (int64_t c : children) states.push_back(cat_get_selection(ctx, c));
    const int after = combine(states);
    if (after != before) {
      cat_set_selection(ctx, parent, after);
      if (before == 0) ++ctx->common.selected.folders;
      else if (after == 0 && ctx->common.selected.folders > 0) --ctx->common.selected.folders;
    }
    ++keynums;
    --levels;
  }
  return -1;
}

int cat_select_keyref(HfsFsContext* ctx, int64_t keynum, int state) {
  if (!ctx || nodeAccess(ctx) != 0) return -1;
  if (keynum == kKeynumInvalid) return -1;
  ctx->common.recurse_depth = 0;
  const int st = select_downward_recurse(ctx, keynum, state);
  if (st != 0) return st;
  const int64_t path[2] = {keynum, kKeynumRoot};
  return select_upward_recurse_path(ctx, path, 2);
}

// ---- Recovery ----

namespace {

struct Walk {
  HfsFsContext* ctx = nullptr;
  // Of the file being written: each stored attribute's name with the byte ranges of its value
  // the drive could not give (zeros there), noted as the value is read for the file or its
  // companion; a deque, so that the sources keep their places while it grows.
  std::deque<std::pair<std::string, UnreadableRanges>> attrFilled;
  bool selectedOnly = false;
  bool deselect = false;
  int behaviour = kRecoverExistingRename;
  std::vector<int> dirFds;      // the folders on the path, innermost last
  recover_path path;
  std::unordered_map<int64_t, std::string>* links = nullptr;  // of the destination device
  std::string lastWritten;
  RecoverFailures* failures = nullptr;  // where failed items are noted; may be null
  std::string keptPartial;              // the partial copy the last failed file left
  std::string leftOut;                  // what the last file, written whole, lacks
  // The name the last file was given in its folder, before any partial copy's: a file that
  // fails keeps it from later files of that name, as its whole copy would have.
  int namedParent = -1;
  std::string namedLeaf;
  // The byte ranges [first, end) of the last file written as zeros in place of data that could
  // not be read.
  std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  // The names, by destination folder, left to items whose records were lost (lost_records).
  std::set<std::pair<int, std::string>> lostNamed;
  bool lostListed = false;  // such an item is in the failure list: the recovery is not whole
  int depth = 0;
  int32_t rootLength = 0;       // of the destination's path in path.text
  // The items of the folder being filled, whose names its companions give way to.
  const std::vector<int64_t>* items = nullptr;
  // Every step that touches the destination: names, folders, files, links, replacement,
  // free space, attributes and companions, under the rules every recovery shares.
  RecoveryOutput out;
};

// A path below the folder fd opened for linking: no component may be a link or lead out.
int openBeneath(int dirFd, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

std::string itemName(HfsFsContext* ctx, const uint8_t* key) {
  char name[kMaxNameBytes + 1] = {};
  if (cat_get_name(ctx, key, name, sizeof name) < 0) return {};
  return sanitize_file_name(name, kMaxNameBytes);
}

int64_t recoveredSize(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra);

// The items of the folder key as the walk recovers them, a folder's own asked when wanted. A
// hard link's size and date are its target's, not known here: only its name is compared.
std::function<void(std::vector<PlannedItem>*)> plannedItems(Walk& w, const uint8_t* folderKey) {
  std::vector<uint8_t> key(folderKey, folderKey + kCatKeySize);
  return [&w, key](std::vector<PlannedItem>* items) {
    std::vector<int64_t> children;
    if (cat_get_children_of_key(w.ctx, key.data(), &children) < 0) return;
    for (int64_t child : children) {
      const uint8_t* childKey = cat_get_key_by_num(w.ctx, child, 0);
      char childName[kMaxNameBytes + 1] = {};
      if (!childKey || cat_get_name(w.ctx, childKey, childName, sizeof childName) < 0) continue;
      PlannedItem item;
      item.name = childName;
      item.folder = (key_flags(childKey) & kKeyFolder) != 0;
      if (item.folder) {
        item.items = plannedItems(w, childKey);
      } else if (!(key_flags(childKey) & kKeyHardLink)) {
        if (const uint8_t* extra = cat_get_extra(w.ctx, childKey, 0)) item.size = recoveredSize(w.ctx, childKey, extra);
        item.mtime = key_date(childKey);
      }
      items->push_back(std::move(item));
    }
  };
}

int recoverFolder(Walk& w, const uint8_t* key) {
  const std::string name = itemName(w.ctx, key);
  if (name.empty()) {
    add_error(kRecErrFolderInfo);
    return -1;
  }
  int fd = -1;
  bool created = false;
  // The folder's own items, asked only where its name is taken by something else than a folder.
  const int st = w.out.make_folder(&w.path, w.dirFds.back(), name, &fd, &created, plannedItems(w, key));
  if (st != 0) return st;
  w.dirFds.push_back(fd);
  w.path.length = static_cast<int32_t>(std::strlen(w.path.text));
  w.path.text[w.path.length] = '/';
  w.path.text[w.path.length + 1] = '\0';
  w.ctx->common.recovered.folders += 1;
  w.lastWritten.assign(w.path.text, static_cast<size_t>(w.path.length));
  w.out.forget_space();
  return 0;
}

void leaveFolder(Walk& w, int32_t savedLength) {
  if (w.dirFds.size() > 1) {
    ::close(w.dirFds.back());
    w.dirFds.pop_back();
  }
  w.path.length = savedLength;
  w.path.text[savedLength] = '/';
  w.path.text[savedLength + 1] = '\0';
  w.out.forget_space();
}

// The resource fork of an item (its key and extra record, which outlive the source). With
// filled, the fork is read whole past the sectors the drive cannot give (the fill in their
// place): a fork otherwise whole is delivered as read (0), the byte ranges holding the fill in
// *filled, set anew by each read.
AppleDoubleForkSource forkSource(Walk& w, const uint8_t* key, const uint8_t* extra, const char* name,
                                 UnreadableRanges* filled = nullptr) {
  return [&w, key, extra, name, filled](const RecoverSink& sink) {
    int error = 0;
    if (!filled)
      return hfs_copy_fork(
          w.ctx, [&sink](const uint8_t* d, uint32_t n) { return sink(d, n); }, key, extra, 1, name, &error, false);
    *filled = UnreadableRanges{};
    int64_t taken = 0;
    int rc = hfs_copy_fork(
        w.ctx,
        [&sink, &taken](const uint8_t* d, uint32_t n) {
          if (!sink(d, n)) return false;
          taken += n;
          return true;
        },
        key, extra, 1, name, &error, false, filled);
    // One bad sector costs the fork only that sector: the rest is kept, the fill named.
    if (rc == -34 && !filled->empty() && static_cast<uint64_t>(taken) == extra_rsrc_size(extra)) rc = 0;
    return rc;
  };
}

// The value of a listed attribute of the item id, read from the medium whenever it is asked
// for (the entry is small; the walk outlives the companion it goes into).
// With filled, the value is read whole past the sectors the drive cannot give, their byte
// ranges noted there anew by each read.
AppleDoubleForkSource attributeSource(Walk& w, int64_t id, const HfsAttrEntry& entry,
                                      UnreadableRanges* filled = nullptr) {
  return [&w, id, entry, filled](const RecoverSink& sink) {
    if (filled) *filled = UnreadableRanges{};
    return hfs_item_xattr_read(
        w.ctx, id, entry, [&sink](const uint8_t* d, uint32_t n) { return sink(d, n); }, filled);
  };
}

// Writes the attribute-store attributes of the item as user attributes of the open file:
// a name the file already carries is left as it is; for a file written decompressed the
// compression header is not copied. A value the destination refuses, or one larger than an
// attribute holds, goes into the companion, streamed from the medium when it is written (the
// Finder information and resource fork have entries of their own there). A value whose
// blocks the scan found claimed by another attribute or the volume's own structures, or whose
// places cannot hold it, is not copied: its name goes into *leftOut.
void setStoredAttributes(Walk& w, const RecoveryTarget& target, const uint8_t* key, bool decompressed,
                         RecoveryOutput::Companion* companion, std::vector<std::string>* leftOut) {
  const int64_t id = key_id(key);
  std::vector<HfsAttrEntry> attrs;
  if (hfs_item_xattr_list(w.ctx, id, &attrs) != 0) return;
  for (const HfsAttrEntry& a : attrs) {
    if (decompressed && (a.name == kXattrDecmpfs || a.name == kRecXattrResourceFork)) continue;
    // Only a name the file carries already is passed over: a destination without attributes
    // at all answers the question with a refusal, and the attribute goes beside the file.
    const std::string full = "user." + a.name;
    if (fgetxattr(target.fd, full.c_str(), nullptr, 0) >= 0) continue;
    if (a.damage != 0 || hfs_item_xattr_check(w.ctx, id, a) != 0) {
      const char* why = a.damage == kHfsAttrOverlaps     ? "its blocks are another attribute's"
                        : a.damage == kHfsAttrInMetadata ? "its blocks lie in the volume's own structures"
                                                         : "its places on the medium cannot hold it";
      log_warning("%s: The attribute \"%s\" of \"%s\" is damaged (%s); left out", "hfs_recover_file",
                  log_name(a.name).c_str(), log_name(target.text).c_str(), why);
      leftOut->push_back(RecoveryOutput::left_out_attribute(a.name));
      continue;
    }
    const bool ownEntry = a.name == kRecXattrFinderInfo || a.name == kRecXattrResourceFork;
    UnreadableRanges* filled = nullptr;
    if (!ownEntry) filled = &w.attrFilled.emplace_back(a.name, UnreadableRanges{}).second;
    const AppleDoubleForkSource source = attributeSource(w, id, a, filled);
    if (ownEntry) {
      // Held by entries of their own in the companion: set here or not at all.
      std::vector<uint8_t> value;
      int e = E2BIG;
      if (a.length <= kRecMaxXattrValue)
        e = source([&value](const uint8_t* d, unsigned n) { value.insert(value.end(), d, d + n); return true; }) == 0
                ? w.out.set_attribute(target.fd, a.name.c_str(), value.data(), value.size())
                : EIO;
      if (e != 0)
        log_warning("%s: Failed to set attribute \"%s\" of \"%s\" (%s)", "hfs_recover_file",
                    log_name(a.name).c_str(), log_name(target.text).c_str(), errnoText(e).c_str());
      continue;
    }
    if (w.out.keep_attribute(target, a.name, a.length, source, companion) != 0)
      leftOut->push_back(RecoveryOutput::left_out_attribute(a.name));
  }
}

// Writes the FinderInfo (type, creator, Finder flags, location, folder, then the extended
// block as found) and the resource fork as user attributes of the open file, then the
// attributes of the attribute store. What the destination refuses, and a resource fork over
// what an attribute holds, is marked for the companion; a stored attribute that cannot be
// copied is named in *leftOut. The resource fork of a file written decompressed held its
// compressed data and is not copied; a damaged one (rsrcDamage says how) is not copied either
// and is named in *leftOut. 0, or the failure to read the resource fork.
int setAttributes(Walk& w, const RecoveryTarget& target, const uint8_t* key, const uint8_t* extra, const char* name,
                  bool decompressed, const char* rsrcDamage, RecoveryOutput::Companion* companion,
                  std::vector<std::string>* leftOut, UnreadableRanges* forkFilled) {
  // Finder information as the volume stored it (big-endian), from the extra record's
  // host-order copy: type, creator, flags, location, last word, then the extended part.
  w.attrFilled.clear();
  uint8_t finder[kRecFinderInfoSize] = {};
  write_be32(finder, read_le32(extra + 48));
  write_be32(finder + 4, read_le32(extra + 52));
  write_be16(finder + 8, read_le16(extra + 56));
  write_be32(finder + 10, read_le32(extra + 58));
  write_be16(finder + 14, read_le16(extra + 62));
  std::memcpy(finder + 16, extra + 64, 16);
  bool any = false;
  for (int i = 0; i < kRecFinderInfoSize; ++i) any = any || finder[i] != 0;
  w.out.keep_finder_info(target, finder, any, companion);
  setStoredAttributes(w, target, key, decompressed, companion, leftOut);
  if (decompressed) return 0;
  if (rsrcDamage) {
    log_warning("%s: The resource fork of \"%s\" is damaged (%s); left out", "hfs_recover_file",
                log_name(target.text).c_str(), rsrcDamage);
    leftOut->push_back("resource fork");
    return 0;
  }
  return w.out.keep_resource_fork(target, extra_rsrc_size(extra), forkSource(w, key, extra, name, forkFilled),
                                  companion);
}

// What a file kept by "skip existing files" must hold beside its data (as keeps_existing
// asks): its Finder information, its resource fork and the attributes of the attribute
// store that are copied, by name and length. A compressed file may be written decoded,
// without the fork and compression header; a hard link's own record says nothing of its
// target's: neither asks for more than its data.
std::vector<std::pair<std::string, int64_t>> keptExtras(Walk& w, const uint8_t* key, const uint8_t* extra) {
  std::vector<std::pair<std::string, int64_t>> extras;
  if (key_flags(key) & (kKeyCompressed | kKeyHardLink)) return extras;
  bool finder = false;
  for (int at = 48; at < 80; ++at) finder = finder || extra[at] != 0;
  if (finder) extras.emplace_back(kRecXattrFinderInfo, kRecFinderInfoSize);
  if (extra_rsrc_size(extra) > 0) extras.emplace_back(kRecXattrResourceFork, static_cast<int64_t>(extra_rsrc_size(extra)));
  std::vector<HfsAttrEntry> attrs;
  if (hfs_item_xattr_list(w.ctx, key_id(key), &attrs) != 0) return extras;
  for (const HfsAttrEntry& a : attrs) {
    // The Finder information and fork are asked for above; a damaged value is not copied.
    if (a.name == kRecXattrFinderInfo || a.name == kRecXattrResourceFork || a.damage != 0) continue;
    extras.emplace_back(a.name, static_cast<int64_t>(a.length));
  }
  return extras;
}

// The size a recovered file gets: a compressed file's data fork is empty and it is written
// as its compression header says it decodes, so an existing file is compared with that.
int64_t recoveredSize(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra) {
  const int64_t data = extra_data_size(extra);
  HfsDecmpfsInfo compressed;
  if (data == 0 && (key_flags(key) & kKeyCompressed) && hfs_decmpfs_info(ctx, key, &compressed) == 0)
    return static_cast<int64_t>(std::min<uint64_t>(compressed.size, INT64_MAX));
  return data;
}

// The room a recovered file takes: a compressed file of the sparse kind is a hole and takes
// none, nor does one whose data would be decoded from a damaged resource fork (it is not).
int64_t neededSpace(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra) {
  HfsDecmpfsInfo compressed;
  const bool compressedFile = extra_data_size(extra) == 0 && (key_flags(key) & kKeyCompressed);
  if (compressedFile && hfs_decmpfs_info(ctx, key, &compressed) == 0) {
    if (compressed.type == DECMPFS_TYPE_SPARSE) return 0;
    const bool inFork = compressed.type == DECMPFS_TYPE_ZLIB_RSRC || compressed.type == DECMPFS_TYPE_LZVN_RSRC;
    if (inFork && hfs_rsrc_fork_overlaps(ctx, key)) return 0;
  }
  return recoveredSize(ctx, key, extra);
}

// A later name of a hard-linked file gets the first copy's companion (when it has one) as a
// hard link beside it too, reached below the destination without following any link: 0, or
// the failure to link it.
int linkCompanion(Walk& w, const RecoveryTarget& link, const std::string& first) {
  RecoveryTarget side;
  if (!w.out.companion_target(link, &side, false)) return 0;
  const size_t slash = first.find_last_of('/');
  const std::string firstSide =
      apple_double_name(slash == std::string::npos ? first : first.substr(slash + 1), kMaxNameBytes);
  if (firstSide.empty()) return 0;
  const std::string relative = (slash == std::string::npos ? std::string() : first.substr(0, slash + 1)) + firstSide;
  const int fd = openBeneath(w.dirFds.front(), relative);
  if (fd < 0) return 0;  // the first copy needed none
  struct stat st {};
  int result = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) result = w.out.make_hard_link(side, fd);
  ::close(fd);
  return result;
}

int makeSymlink(Walk& w, const RecoveryTarget& target, const uint8_t* key, const uint8_t* extra) {
  const int64_t size = extra_data_size(extra);
  if (size < 1 || size >= PATH_MAX) {
    log_error("Bad length for symbolic length contents: %lld", static_cast<long long>(size));
    add_error(kHfsRecoverSymlink);
    return -36;
  }
  std::string text;
  int error = 0;
  const int st = hfs_copy_fork(
      w.ctx, [&](const uint8_t* d, uint32_t n) { text.append(reinterpret_cast<const char*>(d), n); return true; },
      key, extra, 0, target.leaf.c_str(), &error, false);
  if (st != 0) {
    log_error("Can't get file data for symbolic link code=%d", st);
    add_error(kHfsRecoverSymlink);
    return -36;
  }
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty()) {
    log_warning("Ignoring empty symlink: %s", log_name(target.text).c_str());
    return 0;
  }
  if (w.out.make_symlink(target, text) != 0) return -36;
  w.ctx->common.recovered.files += 1;
  return 0;
}

int recoverFile(Walk& w, const uint8_t* keyIn, int64_t keynum) {
  HfsFsContext* ctx = w.ctx;
  uint8_t key[kCatKeySize];
  std::memcpy(key, keyIn, kCatKeySize);
  char rawName[kMaxNameBytes + 1] = {};
  if (cat_get_name(ctx, key, rawName, sizeof rawName) < 0) {
    add_error(kHfsRecoverFileName);
    return -1;
  }
  progress_next_pass();
  const uint8_t* e = cat_get_extra(ctx, key, 0);
  if (!e) {
    add_error(kRecErrFileInfo);
    return -1;
  }
  uint8_t extra[kCatExtraSize];
  std::memcpy(extra, e, kCatExtraSize);
  // An item of this name in this folder lost its record to the drive (its thread record
  // remains): this file is not known to be the one the name stands for. The name is left to
  // the lost item, named as not recovered, and this file takes a name of the recovery's choice.
  if (HfsScanState* s = hfs_scan_state(ctx);
      s && !s->lost_records.empty() && key_parent_id(key) >= 0 && key_parent_id(key) <= 0xFFFFFFFFLL &&
      s->lost_records.count({static_cast<uint32_t>(key_parent_id(key)), hfs_thread_name_hash(rawName)}) &&
      w.lostNamed.insert({w.dirFds.back(), rawName}).second) {
    RecoveryTarget lost;
    if (w.out.name_file(&w.path, w.dirFds.back(), rawName, false, w.behaviour, &lost) == 0) {
      w.out.hold_name(lost.parent, lost.leaf);
      log_error("The catalog record of \"%s\" could not be read (its thread record names it): not recovered; "
                "another file of that name in its folder is recovered under another name",
                log_name(lost.text).c_str());
      if (w.failures) w.failures->add(lost.text, false);
      w.lostListed = true;
    }
  }
  RecoveryTarget target;
  int st = w.out.name_file(&w.path, w.dirFds.back(), rawName, false, w.behaviour, &target);
  if (st != 0) return st;
  w.namedParent = target.parent;
  w.namedLeaf = target.leaf;
  // Skipping keeps only a file of the recovered size that holds its fork and attributes; any
  // other is replaced.
  if (w.behaviour == kRecoverExistingSkip &&
      w.out.keeps_existing(target, w.behaviour, recoveredSize(ctx, key, extra), keptExtras(w, key, extra)))
    return 0;
  const uint16_t mode = read_le16(extra + cat_extra_field::kMode);
  if ((mode & 0xF000) == 0xA000) {
    st = makeSymlink(w, target, key, extra);
    if (st == 0) w.lastWritten = target.text;
    return st;
  }
  // A hard link stands for its target: the first copy in this destination holds the data,
  // later links to it become hard links.
  uint8_t dataKey[kCatKeySize];
  std::memcpy(dataKey, key, kCatKeySize);
  uint8_t dataExtra[kCatExtraSize];
  std::memcpy(dataExtra, extra, kCatExtraSize);
  const bool hardLink = (key_flags(key) & kKeyHardLink) != 0;
  const int64_t linkTarget = hardLink ? key_link(key) : keynum;
  if (hardLink && w.links) {
    auto it = w.links->find(linkTarget);
    if (it != w.links->end()) {
      // The first copy, reached below the destination without following any link; a
      // copy that is gone (or was replaced by something else) is made again.
      const int existingFd = openBeneath(w.dirFds.front(), it->second);
      struct stat st2 {};
      if (existingFd >= 0 && fstat(existingFd, &st2) == 0 && S_ISREG(st2.st_mode)) {
        int linked = w.out.make_hard_link(target, existingFd);
        ::close(existingFd);
        if (linked == 0) linked = linkCompanion(w, target, it->second);
        if (linked != 0) return linked;
        ctx->common.recovered.files += 1;
        w.lastWritten = target.text;
        return 0;
      }
      if (existingFd >= 0) ::close(existingFd);
      w.links->erase(it);
    }
    const uint8_t* t = cat_get_key_by_num_(ctx, linkTarget, 1, 0, nullptr);
    if (!t) {
      add_error(kHfsRecoverLinkTarget);
      return -1;
    }
    if (key_flags(t) & kKeyFolder) {
      add_error(kHfsRecoverLinkFolder);
      return -1;
    }
    std::memcpy(dataKey, t, kCatKeySize);
    const uint8_t* te = cat_get_extra(ctx, dataKey, 1);
    if (!te) {
      add_error(kRecErrFileInfo);
      return -1;
    }
    std::memcpy(dataExtra, te, kCatExtraSize);
  }
  // Checked before anything is made: a copy that cannot fit would only fill the disk.
  st = w.out.check_space(target, neededSpace(ctx, dataKey, dataExtra));
  if (st != 0) return st;
  st = w.out.open_file(&target);
  if (st != 0) return st;
  int64_t size = extra_data_size(dataExtra);
  int64_t written = 0;
  int result = 0;
  const int fd = target.fd;
  int writeError = 0;  // the errno of the write the destination refused
  const auto writeOut = [&](const uint8_t* d, uint32_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t k = pwrite(fd, d + done, n - done, written);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        if (k == 0) errno = ENOSPC;
        writeError = errno;
        return false;
      }
      done += static_cast<size_t>(k);
      written += k;
    }
    return true;
  };
  // A resource fork whose blocks another fork (or the fork itself) claims is not this file's:
  // it is left out, and a compressed file whose data it held is not decoded from it. One that
  // claims more bytes than its blocks hold is left out too; a compressed file's data is decoded
  // from what its blocks hold, and the file is not whole.
  const bool rsrcOverlaps = extra_rsrc_size(dataExtra) > 0 && hfs_rsrc_fork_overlaps(ctx, dataKey);
  const bool rsrcShort = !rsrcOverlaps && hfs_rsrc_fork_short(ctx, dataKey, dataExtra);
  const char* rsrcDamage = rsrcOverlaps ? "its blocks are another fork's"
                           : rsrcShort  ? "it claims more bytes than its blocks hold"
                                        : nullptr;
  const bool rsrcDamaged = rsrcDamage != nullptr;
  // A compressed file keeps its data in its attributes or resource fork: what it decodes to is
  // its content, written a piece at a time as it decodes; runs of zeros stay holes.
  HfsDecmpfsInfo compressed;
  const bool isCompressed = size == 0 && (key_flags(dataKey) & kKeyCompressed) &&
                            hfs_decmpfs_info(ctx, dataKey, &compressed) == 0;
  if (size == 0 && (key_flags(dataKey) & kKeyCompressed) && !isCompressed) {
    // Its data fork is empty and its content lies in a compression attribute the scan did not
    // get (its attributes node unreadable or damaged): an empty file under its name would pass
    // for the file. Nothing is written; the failure list names it.
    log_error("Can't recover \"%s\": it is compressed, and its compression attribute (\"%s\") could not be read "
              "from the attributes file; not recovered",
              log_name(target.text).c_str(), kXattrDecmpfs);
    add_error(kRecErrCopyFork);
    w.out.discard(&target);
    return -35;
  }
  const bool inFork = compressed.type == DECMPFS_TYPE_ZLIB_RSRC || compressed.type == DECMPFS_TYPE_LZVN_RSRC;
  int decode = -1;
  HfsDecmpfsDamage damage;
  if (isCompressed && !(inFork && rsrcOverlaps)) {
    DataWriter sparse{fd};
    progress_push(0, static_cast<int64_t>(std::min<uint64_t>(compressed.size, INT64_MAX)));
    progress_set_message((progress_escape(rawName) + " - $z of $Z").c_str());
    bool cancelled = false;
    uint64_t produced = 0;
    decode = hfs_decmpfs_stream(
        ctx, dataKey, dataExtra,
        [&](const uint8_t* d, uint64_t n) {
          if (progress_cancel_requested()) {
            cancelled = true;
            return false;
          }
          // Pieces are at most a chunk long; a run of zeros of any length is skipped whole.
          const bool ok = !d || data_all_zero(d, static_cast<size_t>(n))
                              ? sparse.hole(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)))
                              : sparse.write(d, static_cast<unsigned>(n), 0);
          if (ok) {
            progress_add(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
            progress_add_bytes(0, static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
          }
          return ok;
        },
        &produced, &damage);
    progress_pop();
    written = sparse.written;
    // The drive stopped answering while the file decoded: the shares it filled from there on
    // are what was not reached, not bytes the drive lost. The copy keeps what decoded before
    // the first of them, and nothing is filled in.
    if (decode == 1 && failing_drive_gone() && !damage.unreadable.empty()) {
      const uint64_t kept = damage.unreadable.front().first;
      if (kept <= static_cast<uint64_t>(INT64_MAX) && ::ftruncate(fd, static_cast<off_t>(kept)) == 0) {
        written = static_cast<int64_t>(kept);
        damage.unreadable.clear();
      }
    }
    if (decode == -3) {
      if (cancelled) {
        result = -5;
      } else {
        w.out.note_write_error(sparse.error, target);
        errno = sparse.error;
        log_error("Can't copy data fork for \"%s\": %s", log_name(target.text).c_str(),
                  RecoveryOutput::errno_text(sparse.error).c_str());
        add_error_errno(kRecErrCopyFork);
        result = -3;
      }
    } else if (decode >= 0 && !sparse.end()) {
      w.out.note_write_error(sparse.error, target);
      errno = sparse.error;
      log_error("Can't copy data fork for \"%s\": %s", log_name(target.text).c_str(),
                RecoveryOutput::errno_text(sparse.error).c_str());
      add_error_errno(kRecErrCopyFork);
      result = -3;
    }
  }
  const bool decompressed = decode >= 0 || decode == -3;
  if (decompressed) {
    size = written;
    // What decoded stays on disk, but a file that decodes short, from a fork that claims more
    // than its blocks hold, or with chunks that could not be read (their shares are zeros), is
    // not recovered whole.
    if (result == 0 && decode == 1) {
      if (damage.fork_short)
        log_error("The resource fork of \"%s\" claims %llu bytes, more than its blocks hold",
                  log_name(target.text).c_str(), static_cast<unsigned long long>(extra_rsrc_size(dataExtra)));
      if (!damage.unreadable.empty())
        log_error("Can't read or decode the compressed data of %s of \"%s\": written as zeros",
                  rangesText(damage.unreadable).c_str(), log_name(target.text).c_str());
      log_error("Can't decompress all of \"%s\": %lld bytes decoded", log_name(target.text).c_str(),
                static_cast<long long>(size));
      add_error(kRecErrCopyFork);
      result = -35;
      for (size_t i = 0; i < damage.unreadable.size() && i < kListedRanges; ++i)
        w.unreadable.push_back({damage.unreadable[i].first, damage.unreadable[i].end});
      if (written == 0) {
        // Nothing decoded: nothing to keep; a file that was to be replaced stays as it was.
        w.out.discard(&target);
        return result;
      }
    }
  } else if (size > 0) {
    progress_push(0, size);
    progress_set_message((progress_escape(rawName) + " - $z of $Z").c_str());
    int error = 0;
    // A plain fork is copied whole past the sectors the drive cannot give, which are named.
    UnreadableRanges unreadable;
    result = hfs_copy_fork(ctx, writeOut, dataKey, dataExtra, 0, rawName, &error, true, &unreadable);
    progress_pop();
    if (!unreadable.empty())
      log_error("Unreadable %s of \"%s\" (%lld bytes), written as 0x%02x", unreadable.text().c_str(),
                log_name(target.text).c_str(), static_cast<long long>(unreadable.bytes), kUnreadableFillByte);
    w.unreadable = std::move(unreadable.listed);
    if (result < 0) {
      if (result != -34 || w.unreadable.empty() || written != size)
        log_error("Can't copy data fork for \"%s\": %d", log_name(target.text).c_str(), result);
      if (result != -5) add_error(kRecErrCopyFork);
      w.out.note_write_error(writeError, target);
      if (written == 0) {
        // Nothing to keep; a file that was to be replaced stays as it was.
        w.out.discard(&target);
        return result;
      }
    }
  }
  RecoveryOutput::Companion companion;
  std::vector<std::string> leftOut;  // what the file (or its partial copy) lacks beside its data
  UnreadableRanges forkFilled;       // the resource fork's bytes the drive could not give
  if (result != -5) {
    const int attributes = setAttributes(w, target, dataKey, dataExtra, rawName, decompressed, rsrcDamage, &companion,
                                         &leftOut, &forkFilled);
    if (attributes != 0 && result == 0) result = attributes;
  }
  const uint32_t mtime = key_date(dataKey);
  if (mtime > 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    futimens(fd, times);
  }
  // A cut copy never keeps the file's own name nor replaces the file there: it stays under a
  // name that says what it is. A whole one takes its name, replacing the old file only now.
  std::string kept;
  const int copied = result;
  result = w.out.close_file(&target, result, &kept);
  w.keptPartial = kept;
  // A partial copy of the data is kept under its incomplete name: the file's fork and
  // attributes owe nothing to its data, and are written beside that copy, named after it.
  const bool partial = copied != 0 && copied != -5 && result == copied && !kept.empty();
  if (partial) {
    const std::string folder = target.folder_text();
    if (kept.size() > folder.size() && kept.compare(0, folder.size(), folder) == 0) {
      target.leaf = kept.substr(folder.size());
      target.text = kept;
      // Its name was found free just now: nothing beside it is replaced.
      target.replace = false;
      target.chosen = false;
      target.temporary.clear();
    }
  } else if (result != 0) {
    return result;
  }
  // The file is in place under its name: what its attributes could not hold goes beside it.
  if (companion.needed) {
    const int written =
        w.out.write_companion(target, companion, decompressed || rsrcDamaged ? 0 : extra_rsrc_size(dataExtra),
                              forkSource(w, dataKey, dataExtra, rawName, &forkFilled), &leftOut);
    if (written == -5) return written;
    if (result == 0) result = written;
  }
  if (!forkFilled.empty()) {
    // The fork is there at its length, but for the sectors the drive could not give.
    log_error("Unreadable %s of the resource fork of \"%s\" (%lld bytes), written as 0x%02x",
              forkFilled.text().c_str(), log_name(target.text).c_str(), static_cast<long long>(forkFilled.bytes),
              kUnreadableFillByte);
    leftOut.push_back(RecoveryOutput::left_out_unreadable("resource fork", forkFilled.text()));
  }
  for (const auto& [name, filled] : w.attrFilled) {
    if (filled.empty()) continue;
    // Kept at its length (unless named above as left out), but for those sectors.
    const std::string what = RecoveryOutput::left_out_attribute(name);
    if (std::find(leftOut.begin(), leftOut.end(), what) != leftOut.end()) continue;
    log_error("Unreadable %s of the attribute \"%s\" of \"%s\" (%lld bytes), written as 0x%02x",
              filled.text().c_str(), log_name(name).c_str(), log_name(target.text).c_str(),
              static_cast<long long>(filled.bytes), kUnreadableFillByte);
    leftOut.push_back(RecoveryOutput::left_out_unreadable(what, filled.text()));
  }
  w.attrFilled.clear();
  if (!leftOut.empty()) {
    // Without what no place on the destination kept (and, for a partial copy, its data's
    // unreadable bytes besides).
    w.leftOut = RecoveryOutput::left_out_text(leftOut);
    log_warning("%s: \"%s\" is recovered without %s", "hfs_recover_file", log_name(target.text).c_str(),
                log_name(w.leftOut).c_str());
    return result != 0 ? result : status::kMissingData;
  }
  if (result != 0) return result;
  ctx->common.recovered.files += 1;
  ctx->common.recovered.bytes += static_cast<uint64_t>(size + (decompressed ? 0 : extra_rsrc_size(dataExtra)));
  if (hardLink && w.links) (*w.links)[linkTarget] = target.text.substr(static_cast<size_t>(w.rootLength) + 1);
  w.lastWritten = target.text;
  return 0;
}

// The drive stopped answering before the walk came to this item: it and everything marked
// below it (a folder's items under folder) are named as not reached; nothing is written.
void nameUnreached(Walk& w, const uint8_t* key, const std::string& folder, int depth) {
  std::string name = itemName(w.ctx, key);
  if (name.empty()) name = "item " + std::to_string(key_parent_id(key));
  const std::string path = folder + name;
  if (!(key_flags(key) & kKeyFolder)) {
    if (w.failures) w.failures->add(path, false);
    return;
  }
  if (depth > kCatRecursionLimit) return;
  std::vector<int64_t> children;
  if (cat_get_children_of_key(w.ctx, key, &children) < 0) return;
  for (int64_t child : children) {
    if (w.selectedOnly && cat_get_selection(w.ctx, child) == 0) continue;
    const uint8_t* found = cat_get_key_by_num(w.ctx, child, 0);
    if (!found) continue;
    uint8_t childKey[kCatKeySize];
    std::memcpy(childKey, found, kCatKeySize);
    nameUnreached(w, childKey, path + "/", depth + 1);
  }
}

// Notes an item that failed (not by a cancel): its partial copy when one was kept, else
// the path it was to have.
void noteFailure(Walk& w, int status) {
  if (status == 0 || status == -5 || !w.failures) return;
  // A partial copy names its data's ranges and what its fork or attributes lack besides.
  if (!w.keptPartial.empty()) {
    w.failures->add(w.keptPartial, true, std::move(w.unreadable), w.leftOut);
    return;
  }
  if (!w.leftOut.empty())
    w.failures->add_left_out(w.path.text, w.leftOut);
  else
    w.failures->add(std::string(w.path.text), false);
}

int walkItem(Walk& w, int64_t keynum) {
  HfsFsContext* ctx = w.ctx;
  if (w.depth > kCatRecursionLimit) {
    log_error("%s: recursion limit keynum=%llx, depth=%d, limit=%d", "apply_downward_recurse",
              static_cast<long long>(keynum), w.depth, kCatRecursionLimit);
    add_error(kSelectionRecursionLimit);
    return -1;
  }
  if (progress_cancel_requested()) return -5;
  const int state = cat_get_selection(ctx, keynum);
  if (state == 0 && w.selectedOnly) return 0;
  const uint8_t* found = cat_get_key_by_num(ctx, keynum, 0);
  if (!found) {
    add_error(kRecErrSelection);
    return -1;
  }
  uint8_t key[kCatKeySize];
  std::memcpy(key, found, kCatKeySize);
  if (failing_drive_gone()) {
    nameUnreached(w, key, std::string(w.path.text, static_cast<size_t>(w.path.length) + 1), w.depth);
    return status::kDisconnected;
  }
  if (!(key_flags(key) & kKeyFolder)) {
    w.keptPartial.clear();
    w.leftOut.clear();
    w.unreadable.clear();
    if (w.path.length + 1 < recover_path::kTextSize) w.path.text[w.path.length + 1] = '\0';
    w.namedParent = -1;
    w.namedLeaf.clear();
    const int st = recoverFile(w, key, realKeynum(ctx, keynum));
    noteFailure(w, st);
    // A file that failed, kept in part or not at all, leaves its name free: another file of
    // that name in the folder would take it and pass for this one.
    if (st != 0 && st != -5 && w.namedParent >= 0) w.out.hold_name(w.namedParent, w.namedLeaf);
    if (st == 0 && w.deselect && state != 0) {
      int code = 0;
      if (cat_bits_cache_get(ctx, keynum, &code) == 0) cat_select(ctx, keynum, code, 0);
    }
    return st;
  }
  const int32_t savedLength = w.path.length;
  w.keptPartial.clear();
  w.leftOut.clear();
  w.unreadable.clear();
  if (w.path.length + 1 < recover_path::kTextSize) w.path.text[w.path.length + 1] = '\0';
  int st = recoverFolder(w, key);
  noteFailure(w, st);
  if (st != 0) return st;
  std::vector<int64_t> children;
  if (cat_get_children_of_key(ctx, key, &children) < 0) {
    add_error(kRecErrListChildren);
    leaveFolder(w, savedLength);
    return -1;
  }
  int result = 0;
  const std::vector<int64_t>* outerItems = std::exchange(w.items, &children);
  for (int64_t child : children) {
    ++w.depth;
    const int r = walkItem(w, child);
    --w.depth;
    if (r == -5) {
      result = -5;
      break;
    }
    if (r != 0 && result == 0) result = r;
  }
  w.items = outerItems;
  leaveFolder(w, savedLength);
  if (w.deselect && result != -5 && (result == 0 || !children.empty())) {
    // A folder's mark follows its children's; an empty folder, made, is recovered whole.
    std::vector<int> states;
    for (int64_t c : children) states.push_back(cat_get_selection(ctx, c));
    const int after = combine(states);
    if (after != state) {
      cat_set_selection(ctx, keynum, after);
      if (after == 0 && ctx->common.selected.folders > 0) --ctx->common.selected.folders;
      else if (state == 0) ++ctx->common.selected.folders;
    }
  }
  return result;
}

// Opens the destination (made with its parents) and the hard-link map of its device.
int beginWalk(Walk& w, HfsFsContext* ctx, const RecoverSettings* settings) {
  w.ctx = ctx;
  if (!settings) return -1;
  const std::string destination = settings->destination.bytes();
  if (destination.empty() || destination.size() >= static_cast<size_t>(recover_path::kMaxPath) - 2) return -1;
  // The chosen folder may be reached through a link; no level below it is followed.
  std::string failed;
  const int fd = open_folder_below(settings->base.bytes(), destination, &failed);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd < 0 && errno == ELOOP)
      log_error("Can't use \"%s\" as a destination folder: it is a symbolic link, which recovery does not follow",
                failed.c_str());
    else
      log_error("%s: Can't stat %s: %d", "cat_rebuild", fd < 0 ? failed.c_str() : destination.c_str(), errno);
    if (fd >= 0) ::close(fd);
    return -12;
  }
  w.out.begin(*settings, ctx->common.media);
  w.out.folder_items = [&w](std::vector<std::string>* names) {
    if (!w.items) return;
    for (int64_t item : *w.items) {
      const uint8_t* key = cat_get_key_by_num(w.ctx, item, 0);
      char name[kMaxNameBytes + 1] = {};
      if (key && cat_get_name(w.ctx, key, name, sizeof name) >= 0) names->push_back(name);
    }
  };
  w.dirFds.push_back(fd);
  std::snprintf(w.path.text, sizeof w.path.text, "%s", destination.c_str());
  w.path.length = static_cast<int32_t>(destination.size());
  while (w.path.length > 1 && w.path.text[w.path.length - 1] == '/') --w.path.length;
  w.path.text[w.path.length] = '/';
  w.path.text[w.path.length + 1] = '\0';
  w.rootLength = w.path.length;
  w.behaviour = settings->existing_file_behaviour;
  w.failures = settings->failures;
  // Hard links are made to the copies recovered into this same destination folder.
  if (HfsScanState* s = hfs_scan_state(ctx))
    w.links = &s->link_maps[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}];
  if (ctx->sort != kCatSortByName) {
    log_error("%s: keys not sorted properly", "cat_apply_downward");
    add_error(kHfsWalkUnsorted);
    return -1;
  }
  return nodeAccess(ctx);
}

void endWalk(Walk& w) {
  for (int fd : w.dirFds) ::close(fd);
  w.dirFds.clear();
}

}  // namespace

int cat_recover_node(HfsFsContext* ctx, int64_t keynum, const RecoverSettings* settings, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!ctx) return -1;
  Walk w;
  int st = beginWalk(w, ctx, settings);
  const std::vector<int64_t> items = {keynum};
  w.items = &items;
  if (st == 0) {
    st = walkItem(w, keynum);
    if (st != 0 && progress_cancel_requested()) st = -5;
    if (st == 0 && w.lostListed) st = status::kMissingData;
  }
  endWalk(w);
  if (st == 0 && out && size) std::snprintf(out, size, "%s", w.lastWritten.c_str());
  return st;
}

int cat_recover_selected(HfsFsContext* ctx, const RecoverSettings* settings) {
  if (!ctx || !settings) return -1;
  log_info("Recovering selected files to \"%s\"", settings->destination.c_str());
  ctx->common.recovered = TreeInfo{};
  if (nodeAccess(ctx) != 0) return -1;
  std::vector<int64_t> roots;
  for (int64_t k : {kKeynumCatalog, kKeynumOrphans})
    if (realKeynum(ctx, k) >= 0 && cat_get_selection(ctx, k) != 0) roots.push_back(k);
  // Every volume of a deep scan is walked, each item read with its own volume's layout.
  for (int64_t k : hfs_other_top_folders(ctx))
    if (cat_get_selection(ctx, k) != 0) roots.push_back(k);
  if (roots.empty()) {
    log_warning("cat_recover_selected: Nothing to recover.");
    return -1;
  }
  Walk w;
  w.selectedOnly = true;
  w.deselect = true;
  int result = beginWalk(w, ctx, settings);
  w.items = &roots;
  if (result == 0) {
    for (int64_t k : roots) {
      const int st = walkItem(w, k);
      if (st == -5) {
        result = -5;
        break;
      }
      if (st != 0 && result == 0) result = st;
    }
    if (result == 0 && w.lostListed) result = status::kMissingData;
  }
  endWalk(w);
  if (ctx->common.ops.refresh_root_selection) ctx->common.ops.refresh_root_selection(&ctx->common);
  const TreeInfo& r = ctx->common.recovered;
  log_info("Recovered files=%lld, folders=%lld, hardlinks=%lld, symlinks=%lld, estimated_size=%lld",
           static_cast<long long>(r.files), static_cast<long long>(r.folders), static_cast<long long>(r.hard_links),
           static_cast<long long>(r.symlinks), static_cast<long long>(r.bytes));
  if (result == -5) log_info("Abort during recovery");
  else if (result != 0) log_error("Errors during recovery: %d", result);
  if (progress_cancel_requested()) {
    log_info("User abort");
    result = -5;
  }
  return result;
}
