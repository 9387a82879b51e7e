/*
 * Answers requests about the nodes of scanned file systems: node information, byte reads, folder
 * walks, recovery and a read-only byte stream. Entry points that take a whole reference first
 * resolve it to a scan or file system, then hand the scanner only the keynum byte of the subkey,
 * through the operations table in FsContext. Reads go to the scanner's own reader if it has one
 * and otherwise through the node's extents on the media. Recovery of a scan gathers its finished
 * file systems, sets up shared progress totals and runs them one after another, each with the
 * media retained while the scanner works. Most results are status codes in which zero is success.
 */
#include "backend/scan_store/node_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/recovery_output.h"
#include "common/buffer.h"
#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/text_encoding.h"

namespace {

// Folders deeper than this are reported but not entered: no real tree comes near it (a
// recovered path holds at most 4,096 bytes), and a damaged catalog must not exhaust the
// stack.
constexpr int kMaxWalkDepth = 2048;

// Reduces a subkey to the part the scanner callbacks take. Applying it to an already reduced value
// must change nothing, because node_info_for_keyref reduces the subkey before fs_node_info does so
// again.
int32_t localKeynum(int32_t subkey) { return static_cast<int32_t>(keyref_keynum_byte(subkey)); }

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t scanStartSeconds(const ScanContext* scan) { return scan ? scan->start_time.seconds : 0; }

// Resets the count and element size only. The data pointer is not touched, so storage the array
// already owns stays with it.
void makeNodeInfoArray(DynArray* array) {
  array->count = 0;
  array->elem_size = static_cast<int32_t>(sizeof(NodeInfo));
}

// There is no range check: i must be below array->count. The pointer leads into the array's
// storage and is good only until that is freed or moved.
NodeInfo* nodeInfoAt(DynArray* array, int32_t i) { return static_cast<NodeInfo*>(array->data) + i; }

}  // namespace

// ---- Information ----

int scx_root_info(NodeInfo* info) {
  if (!info) return status::kBadArgument;
  info->key = kKeyAllScans;
  info->subkey = -1;
  info->name[0] = '\0';
  info->child_count = scx_num_used_slots();
  // The list of all scans has no date of its own, so it takes the current time.
  info->mtime = info->ctime = nowSeconds();
  return status::kOk;
}

// The record is cleared before the reference is checked, so a caller that gets an error finds a
// cleared record and not its old content. A reference of the wrong kind gives kFailed, while a
// well-formed one with no scan behind it gives kNoScan.
int scx_node_info(int32_t key, int32_t subkey, NodeInfo* info) {
  if (!info) return status::kBadArgument;
  nodeinfo_clear(info);
  if (!keyref_is_scan(key, subkey)) return status::kFailed;
  ScanContext* scan = scx_for_keyref(key, subkey);
  if (!scan) return status::kNoScan;
  info->flags = NodeFlags::kFolder;
  info->key = key;
  info->subkey = subkey;
  nodeinfo_set_name(info, scan->name);
  info->mtime = info->ctime = scanStartSeconds(scan);
  info->child_count = scx_num_fs(scan);
  info->media_id = media_get_id(scx_get_media(scan));
  return status::kOk;
}

// Lists one level: the scans in use for the all-scans reference, or the file system roots for a
// scan reference. Other references fail. After an error in the middle, the array still holds the
// entries pushed before it.
int scx_tree_info(int32_t key, int32_t subkey, DynArray* array) {
  if (!array) return status::kBadArgument;
  makeNodeInfoArray(array);
  NodeInfo info;
  if (keyref_is_all_scans(key, subkey)) {
    // Slots count from 1 up to and including kScanSlotCount, so 0 is free to mean no slot, as
    // fs_node_file_name uses it.
    for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
      if (!scx_slot_used(slot)) continue;
      ScanContext* scan = scx_slot(slot);
      nodeinfo_clear(&info);
      const Keyref ref = keyref_for_scan(slot);
      info.key = ref.key;
      info.subkey = ref.subkey;
      nodeinfo_set_name(&info, scan->name);
      info.flags = NodeFlags::kFolder;
      info.mtime = info.ctime = scanStartSeconds(scan);
      info.child_count = scx_num_children(scan);
      if (!dynarray_push(array, &info)) return status::kNoMemory;
    }
    return status::kOk;
  }
  if (!keyref_is_scan(key, subkey)) return status::kFailed;
  ScanContext* scan = scx_for_keyref(key, subkey);
  if (!scan || scx_num_fs(scan) == 0) return status::kFailed;
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    const Keyref root = Keyref::fromValue(fs_root_keyref(fs));
    nodeinfo_clear(&info);
    const int rc = fs_node_info(fs, root.key, root.subkey, &info, FS_INFO_FULL);
    if (rc != 0) return rc;
    // A file system whose root has no children is left out, so the array can be shorter than
    // scx_num_fs(scan). If all are empty, the result is kOk with an empty array.
    if (info.child_count >= 1 && !dynarray_push(array, &info)) return status::kNoMemory;
  }
  return status::kOk;
}

// The root is answered here from the FsContext itself, since its name, date and selection are kept
// there. Every other node is asked of the scanner's node_info, and the media id is added only once
// that has succeeded.
int fs_node_info(FsContext* fs, int32_t key, int32_t subkey, NodeInfo* info, int detail) {
  if (!fs) {
    log_error("%s: null fs", "fs_node_info");
    return status::kBadArgument;
  }
  if (!info) {
    log_error("%s: null ni", "fs_node_info");
    return status::kBadArgument;
  }
  // A reference to the scan as a whole is not a node of one file system; scx_node_info answers
  // those.
  if (key == kKeyScan && keyref_keynum_byte(subkey) == kKeyrefPseudoByte) {
    log_error("%s: scan keyref not allowed", "fs_node_info");
    return status::kBadArgument;
  }
  if (keyref_is_fs_root(key, subkey)) {
    nodeinfo_clear(info);
    const Keyref root = Keyref::fromValue(fs_root_keyref(fs));
    info->key = root.key;
    info->subkey = root.subkey;
    nodeinfo_set_name(info, fs->display_name);
    info->mtime = info->ctime = scanStartSeconds(fs->scan);
    // A negative count is reported as no children.
    info->child_count = std::max<int32_t>(fs_root_child_count(fs), 0);
    // The mask lets through only the selection bits of root_selection, so its other bits cannot
    // turn into unrelated node flags.
    info->flags = (static_cast<uint32_t>(fs->root_selection) & NodeFlags::kSelectionMask) |
                  NodeFlags::kFolder;
    return status::kOk;
  }
  if (!fs->ops.node_info) return status::kFailed;
  const int rc = fs->ops.node_info(fs, key, localKeynum(subkey), info, detail);
  if (rc != 0) return rc;
  info->media_id = media_get_id(scx_get_media(fs->scan));
  return status::kOk;
}

// Accepts any kind of reference and sends it to the function for that level: all scans, one scan,
// or a node within a file system.
int node_info_for_keyref(int32_t key, int32_t subkey, NodeInfo* info, int detail) {
  if (keyref_is_all_scans(key, subkey)) return scx_root_info(info);
  if (keyref_is_scan(key, subkey)) return scx_node_info(key, subkey, info);
  FsContext* fs = fs_for_keyref(key, subkey);
  if (!fs) return status::kFailed;
  const int rc = fs_node_info(fs, key, localKeynum(subkey), info, detail);
  // The lookup ran on the keynum alone, so the upper 24 bits are put back to make the reference
  // whole again. For subkey 0x00010203 the scanner sees 0x03; ORing 0x00010200 into a returned
  // 0x03 restores 0x00010203.
  if (rc == 0) info->subkey |= static_cast<int32_t>(static_cast<uint32_t>(subkey) & 0xFFFFFF00u);
  return rc;
}

// Gives 0 for a failed lookup and for an unknown fork as well as for an empty fork, so the result
// cannot tell these apart.
int64_t fs_node_size(FsContext* fs, int32_t key, int32_t keynum, int fork) {
  NodeInfo info;
  if (fs_node_info(fs, key, keynum, &info, FS_INFO_NO_SELECTION) != 0) return 0;
  if (fork == FS_FORK_DATA) return info.data_size;
  if (fork == FS_FORK_RSRC) return static_cast<int64_t>(info.rsrc_size);
  return 0;
}

// Builds a file name from the node's full reference, so that it depends on the node's own name
// only for the extension. On failure a usable buffer is left holding an empty string.
int fs_node_file_name(FsContext* fs, char* buffer, size_t size, int32_t key, int32_t subkey) {
  if (!buffer || size == 0) return status::kFailed;
  buffer[0] = '\0';
  NodeInfo info;
  if (!fs || fs_node_info(fs, key, subkey, &info, FS_INFO_FULL) != 0) return status::kFailed;
  const int32_t slot = fs->scan ? fs->scan->slot : 0;
  // The slot goes in from bit 24 and the file system index from bit 8, leaving the low byte for
  // the keynum. Slot 1, index 2 and keynum 5 give a high half of 0x01000205; with key 0x10 the
  // value is 0x0100020500000010.
  const uint32_t context = (static_cast<uint32_t>(slot) << 16 |
                            static_cast<uint32_t>(fs->index)) << 8;
  const uint32_t high = static_cast<uint32_t>(subkey) | context;
  // A negative subkey maps to the largest 64-bit value, 18446744073709551615. That has 20 digits,
  // which is why padding to 20 gives every name's number the same width.
  const unsigned long long value =
      subkey < 0 ? ~0ull
                 : (static_cast<unsigned long long>(high) << 32 | static_cast<uint32_t>(key));
  // Only the part after the last dot counts: "a.tar.gz" keeps "gz".
  const char* dot = std::strrchr(info.name, '.');
  // The name is a file system's, from the medium: an "extension" that holds a separator is
  // no extension and must not put the stored file into another folder.
  if (dot && std::strchr(dot, '/')) dot = nullptr;
  const int n = dot ? std::snprintf(buffer, size, "%020llu.%s", value, dot + 1)
                    : std::snprintf(buffer, size, "%020llu", value);
  // snprintf returns the length without the terminator, so n equal to size already means a lost
  // character. A cut name could match another node's, so it is dropped whole.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return status::kFailed;
  }
  return status::kOk;
}

// A null file system counts as not finished.
bool fs_scan_finished(const FsContext* fs) { return fs && scx_is_finished(fs->scan); }

// ---- Data ----

namespace {

// Adapts NV::Buffer to the read callback; context must be the Buffer that fs_read_node passed
// along.
bool appendPiece(const uint8_t* bytes, uint32_t count, void* context) {
  static_cast<NV::Buffer*>(context)->append(bytes, count);
  return true;
}

}  // namespace

// Bytes are appended to out, so a caller that wants only this read must empty the buffer first, as
// ByteStreamNode::_read does.
int fs_read_node(FsContext* fs, int32_t key, int32_t keynum, int64_t offset, uint32_t length,
                 int fork, NV::Buffer* out) {
  if (!fs || !out) return status::kBadArgument;
  if (fs->ops.read_data)
    return fs->ops.read_data(fs, key, keynum, offset, length, fork, appendPiece, out);
  return fs_read_by_extents(fs, key, keynum, offset, length, fork, appendPiece, out);
}

int fs_read_by_extents(FsContext* fs, int32_t key, int32_t keynum, int64_t offset,
                       uint32_t length, int fork, fs_read_callback callback, void* context) {
  if (!fs || !callback) return status::kBadArgument;
  // The extent reader counts in int32; a larger request cannot be served in one call.
  if (length > static_cast<uint32_t>(INT32_MAX)) return status::kBadArgument;
  Media* media = fs->media;
  // Only a negative result is a failure, and then there is nothing to release. From here on, the
  // single exit at the end gives the media back.
  int rc = media_retain(media);
  if (rc < 0) {
    log_error("Failed to retain media: %d", rc);
    return rc;
  }
  // The list may be missing, empty or of another element type. The element size is compared before
  // the cast because a mismatch would make the reader step through memory at the wrong stride.
  DynArray* extents = fs_node_extents(fs, key, keynum, fork);
  if (!extents || extents->count <= 0 || !extents->data ||
      extents->elem_size != static_cast<int32_t>(sizeof(MediaExtent))) {
    rc = status::kFailed;
  } else {
    MediaReadExtents reader;
    rc = reader.init(media, static_cast<const MediaExtent*>(extents->data), extents->count,
                     [callback, context](const uint8_t* data, int32_t count) {
                       // Empty and negative counts are dropped; a negative one would become a huge
                       // length in the cast to unsigned.
                       if (count > 0) callback(data, static_cast<uint32_t>(count), context);
                     });
    if (rc == 0) rc = reader.read(offset, static_cast<int32_t>(length));
  }
  // The reader has gone out of scope by now, so the extents and the media it was given outlast it.
  dynarray_free(extents);
  media_release(media);
  return rc;
}

// Returns null if the array cannot be made. If only the reservation fails, the array still comes
// back but without the full count, so the count tells whether the space is there.
DynArray* fs_copy_buffer_new() {
  DynArray* buffer = dynarray_named_text("copy");
  if (!buffer) return nullptr;
  if (dynarray_reserve_bytes(buffer, static_cast<int64_t>(kFsCopyBufferSize)) == 0)
    buffer->count = static_cast<int32_t>(kFsCopyBufferSize);
  return buffer;
}

// ---- Walking ----

namespace {

// The path holds plain pointers: the root lives in fs_walk's frame and each folder in the children
// array of the visit call that entered it. They are good during the callback, not after the walk.
struct WalkState {
  fs_walk_record* walk;
  std::vector<const NodeInfo*> path;     // mode 1: the root, then the folders entered
  std::vector<const NodeInfo*> noPath;   // what the callback sees in other modes
  std::vector<Keyref> ancestors;         // local references of the folders being visited
};

// A nonzero result from the callback ends the walk and becomes the return value of fs_walk.
// Outside FS_WALK_KEEP_PATH the callback gets an empty path.
int report(WalkState& state, const NodeInfo* node) {
  state.noPath.clear();
  fs_walk_data data{node, state.walk->mode == FS_WALK_KEEP_PATH ? &state.path : &state.noPath};
  return state.walk->callback(&data, state.walk->context);
}

// Looks only at the folders on the way down to the current one, which is enough to stop a cycle. A
// folder reachable through two separate branches is visited in both.
bool onDescent(const WalkState& state, const Keyref& ref) {
  return std::find(state.ancestors.begin(), state.ancestors.end(), ref) != state.ancestors.end();
}

// Reports a folder's files, then each subfolder followed at once by its contents. A folder holding
// f1, B (with f2 inside) and f3 is reported as f1, f3, B, f2. An error from the listing skips both
// loops and is returned after the cleanup.
int visit(WalkState& state, int32_t key, int32_t keynum) {
  FsContext* fs = state.walk->fs;
  DynArray* children = dynarray_alloc();
  if (!children) return status::kNoMemory;
  int rc = fs_children(fs, key, keynum, children);
  std::vector<int32_t> folders;
  // Files first, in the order the scanner returned them; folders are remembered.
  for (int32_t i = 0; rc == 0 && i < children->count; ++i) {
    if (progress_cancel_requested()) {
      rc = status::kCancelled;
      break;
    }
    const NodeInfo* child = nodeInfoAt(children, i);
    if (child->flags & NodeFlags::kFolder)
      folders.push_back(i);
    else
      rc = report(state, child);
  }
  // The folder adds itself before looking at its subfolders, so one that lists itself as its own
  // child is caught too.
  state.ancestors.push_back(Keyref{key, keynum});
  for (size_t f = 0; rc == 0 && f < folders.size(); ++f) {
    if (progress_cancel_requested()) {
      rc = status::kCancelled;
      break;
    }
    const NodeInfo* folder = nodeInfoAt(children, folders[f]);
    rc = report(state, folder);
    if (rc != 0) break;
    const Keyref local{folder->key, localKeynum(folder->subkey)};
    if (onDescent(state, local)) {
      log_warning("%s: folder %d/%d contains itself; not entered", "fs_walk", local.key,
                  local.subkey);
      continue;
    }
    // The current folder is already counted here, so at most kMaxWalkDepth calls of visit are
    // nested.
    if (state.ancestors.size() >= static_cast<size_t>(kMaxWalkDepth)) {
      log_warning("%s: folders nested deeper than %d; not entered", "fs_walk", kMaxWalkDepth);
      continue;
    }
    // The pointer leads into children, which is freed only after the loop, so the entry stays good
    // for the whole recursive call. The matching pop runs whatever that call returned.
    if (state.walk->mode == FS_WALK_KEEP_PATH) state.path.push_back(folder);
    rc = visit(state, local.key, local.subkey);
    if (state.walk->mode == FS_WALK_KEEP_PATH) state.path.pop_back();
  }
  // Cancellation and errors leave the loops by break and not by return, so that the push is undone
  // and the array freed in those cases too.
  state.ancestors.pop_back();
  dynarray_free(children);
  return rc;
}

}  // namespace

// The starting folder is not reported, only what lies below it. With FS_WALK_KEEP_PATH the path
// begins with the root even if the walk starts deeper; the folders between the two are not in it.
int fs_walk(fs_walk_record* walk) {
  if (!walk || !walk->fs || !walk->callback) return status::kBadArgument;
  WalkState state{walk, {}, {}, {}};
  NodeInfo root;
  if (walk->mode == FS_WALK_KEEP_PATH) {
    const Keyref ref = Keyref::fromValue(fs_root_keyref(walk->fs));
    const int rc = fs_node_info(walk->fs, ref.key, ref.subkey, &root, FS_INFO_FULL);
    if (rc != 0) return rc;
    state.path.push_back(&root);
  }
  return visit(state, walk->key, localKeynum(walk->keynum));
}

// ---- Recovery ----

namespace {

// The items of the folder key/keynum as a recovery makes them, a folder's own asked when
// wanted. What the recovery writes differently from what the node says (a compressed file
// written decoded, a hard link, a link) is compared by its name alone.
void plannedChildren(FsContext* fs, int32_t key, int32_t keynum, std::vector<PlannedItem>* items) {
  DynArray* children = dynarray_alloc();
  if (!children) return;
  if (fs_children(fs, key, keynum, children) == 0) {
    for (int32_t i = 0; i < children->count; ++i) {
      const NodeInfo* child = nodeInfoAt(children, i);
      PlannedItem item;
      item.name = child->name;
      item.folder = (child->flags & NodeFlags::kFolder) != 0;
      if (item.folder) {
        const int32_t childKey = child->key, childKeynum = localKeynum(child->subkey);
        // The closure copies the key and keynum, because the children array they come from is
        // freed before the closure can be called. Deeper levels are listed only when asked for.
        item.items = [fs, childKey, childKeynum](std::vector<PlannedItem>* inner) {
          plannedChildren(fs, childKey, childKeynum, inner);
        };
      } else if (!(child->flags & (NodeFlags::kCompressed | NodeFlags::kHardLink | NodeFlags::kSymlink |
                                   NodeFlags::kAlias))) {
        item.size = child->data_size;
        item.mtime = child->mtime;
      }
      items->push_back(std::move(item));
    }
  }
  dynarray_free(children);
}

// The folder the files of a volume go into where its name holds a file of the user's: that
// is left as it is, and the folder takes the first "NAME-NN" beside it that is free or an
// earlier recovery's folder (one holding nothing but what this recovery writes there, at
// every level), merged into as the folder of the name itself would be; a folder of the
// person's own under that name is passed. The name itself otherwise; a link there is refused
// when the folder is opened.
std::string topFolderPlace(const std::string& folder, FsContext* fs) {
  struct stat st {};
  // lstat looks at the name itself and not at a link's target. Only an existing entry that is
  // neither folder nor link, such as a plain file, goes on to the search below.
  if (lstat(folder.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return folder;
  const Keyref root = Keyref::fromValue(fs_root_keyref(fs));
  const auto rootItems = [fs, root](std::vector<PlannedItem>* items) {
    plannedChildren(fs, root.key, localKeynum(root.subkey), items);
  };
  // Whether names and their case variants are one is not asked of a folder that is not the
  // recovery's: they are taken as one, and the sizes and dates still tell.
  const auto key = [](const std::string& name) { return fold_name_case(name); };
  const auto earlierRecoverys = [&](const std::string& candidate) {
    // Opening with O_DIRECTORY and O_NOFOLLOW means a real folder is examined, even if the name
    // has changed since the lstat.
    const int fd = open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool only = holds_only_recovered(fd, rootItems, key);
    ::close(fd);
    return only;
  };
  // With a file named "Disk" in the way, the candidates are "Disk-01", "Disk-02" and so on up to
  // "Disk-4998". Files and links found under these names are passed over.
  for (int n = 1; n <= 4998; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02d", n);
    const std::string candidate = folder + suffix;
    if (lstat(candidate.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && earlierRecoverys(candidate))) {
      log_warning("%s: \"%s\" is not a folder; the files are recovered into \"%s\"", "fs_recover_selected",
                  log_name(folder).c_str(), log_name(candidate).c_str());
      return candidate;
    }
  }
  // No candidate would do, so the plain name goes back to the caller.
  return folder;
}

}  // namespace

int fs_recover_selected(FsContext* fs, const RecoverSettings* settings) {
  if (!fs || !settings) return status::kBadArgument;
  // Nothing marked is a success without any work, and it is tested first so that an unfinished
  // scan with no marks is no error.
  if (fs->root_selection == 0) return status::kOk;
  if (!fs_scan_finished(fs) || !fs->ops.recover_selected) return status::kFailed;
  log_info("Recovering from scan %s fs %s", log_name(fs->scan && fs->scan->name ? fs->scan->name : "").c_str(),
           log_name(fs->display_name).c_str());
  // The media stays retained until the scanner is done; each return after this point has to
  // release it.
  int rc = media_retain(fs->media);
  if (rc < 0) return rc;
  fs->child_state_counts[0] = fs->child_state_counts[1] = fs->child_state_counts[2] = 0;
  char* folder = path_join_dup(settings->destination.c_str(), fs->display_name);
  if (!folder) {
    media_release(fs->media);
    return status::kNoMemory;
  }
  // The changes go into a copy, since scx_recover_selected passes the same settings on for every
  // file system.
  RecoverSettings own = *settings;
  // The volume's folder is one more level below the chosen folder, opened like the others.
  if (own.base.empty()) {
    // Takes the parent of the destination as the base. "/Out/Sub//" is trimmed to "/Out/Sub" and
    // gives "/Out"; "/Out" gives "/", and a bare "Out" gives ".".
    std::string parent = settings->destination.bytes();
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : parent.substr(0, slash == 0 ? 1 : slash);
    own.base = norvale::u8string(parent.c_str());
  }
  own.destination = norvale::u8string(topFolderPlace(folder, fs).c_str());
  std::free(folder);
  rc = fs->ops.recover_selected(fs, &own);
  media_release(fs->media);
  if (rc == status::kOk && fs->root_selection != 0) {
    // A scanner unmarks what it wrote and reports what it could not write: anything still
    // marked after a recovery it calls complete was passed over, and the person is told.
    const uint64_t left = fs->selected.files + fs->selected.hard_links + fs->selected.symlinks;
    log_error("%s: %llu marked files of \"%s\" were neither recovered nor reported as failed",
              "fs_recover_selected", static_cast<unsigned long long>(left), log_name(fs->display_name).c_str());
    add_error(engine_error::kRecErrLeftMarked);
    if (settings->failures) settings->failures->add(own.destination.bytes(), false);
    rc = status::kFailed;
  }
  return rc;
}

// Recovers a single node with option_value in force for this call only. The old options are put
// back at the end whether or not the scanner ran.
int fs_recover_node(int32_t key, int32_t subkey, const RecoverSettings* settings,
                    int32_t option_value, char* path_buffer, size_t buffer_size) {
  if (!settings) return status::kBadArgument;
  FsContext* fs = fs_for_keyref(key, subkey);
  if (!fs) return status::kFailed;
  // Emptied first, so that a recovery that does not reach the scanner leaves no old path behind.
  if (path_buffer && buffer_size > 0) path_buffer[0] = '\0';
  const int32_t saved = fs->options;
  fs->options = option_value;
  progress_push(0, -1);
  ProgressGuard frame;
  int rc = status::kFailed;
  if (fs_scan_finished(fs) && fs->ops.recover_node) {
    log_info("Recovering from scan %s fs %s", log_name(fs->scan && fs->scan->name ? fs->scan->name : "").c_str(),
             log_name(fs->display_name).c_str());
    rc = fs->ops.recover_node(fs, key, localKeynum(subkey), settings, path_buffer, buffer_size);
    // Ends the string within the buffer even if the scanner filled it to the last byte.
    if (path_buffer && buffer_size > 0) path_buffer[buffer_size - 1] = '\0';
  }
  frame.pop();
  fs->options = saved;
  return rc;
}

// Recovers the marked items of every finished file system whose root has children; if there is
// none, the result is kFailed. The files, folders and bytes in info are added to what it already
// holds, while asked and written are overwritten.
int scx_recover_selected(ScanContext* scan, const RecoverSettings* settings, RecoverInfo* info) {
  std::vector<FsContext*> list;
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    if (fs_scan_finished(fs) && fs_root_child_count(fs) >= 1) list.push_back(fs);
  }
  if (list.empty()) {
    log_info("%s: nothing to do", "scx_recover_selected");
    return status::kFailed;
  }
  uint64_t items = 0;
  uint64_t bytes = 0;
  // The totals are summed over all file systems before the first one starts, so the progress runs
  // once across the whole command.
  for (FsContext* fs : list) {
    items += fs->selected.files + fs->selected.hard_links + fs->selected.symlinks;
    bytes += fs->selected.bytes;
  }
  progress_set_passes(static_cast<int64_t>(items));
  progress_set_summary(NVLocalizedString("Recovered $U0 of $U1").c_str());
  progress_set_bytes(1, static_cast<int64_t>(bytes));
  progress_set_bytes(0, 0);
  // The scanners note what they could not recover whole in the caller's record.
  RecoverSettings own = *settings;
  if (info) own.failures = &info->failed;
  // The line's count ends with the command: the caller keeps where it stood.
  const auto keepCount = [info, bytes] {
    if (!info) return;
    info->asked = bytes;
    info->written = static_cast<uint64_t>(std::max<int64_t>(progress_get_bytes(0), 0));
  };
  int first = 0;
  for (FsContext* fs : list) {
    if (info) {
      // Without this reset, the counts of an earlier recovery would be added to info again.
      fs->recovered.files = fs->recovered.folders = fs->recovered.bytes = 0;
    }
    const int rc = fs_recover_selected(fs, &own);
    // A failure does not keep the remaining file systems from being tried, and the first error is
    // the one returned: results of 0, 5 and 7 give 5.
    if (rc != 0 && first == 0) first = rc;
    if (info) {
      info->files += fs->recovered.files;
      info->folders += fs->recovered.folders;
      info->bytes += fs->recovered.bytes;
    }
    // Cancellation stops the loop and takes precedence over an earlier error. It is checked after
    // the counts are added, so work done before the cancel is still included.
    if (rc == status::kCancelled) {
      keepCount();
      return status::kCancelled;
    }
  }
  keepCount();
  return first;
}

// Runs the postprocess step of each file system that has one. An error does not stop the others,
// and the first one is returned.
int scx_postprocess_all(ScanContext* scan) {
  int first = 0;
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    if (!fs || !fs->ops.postprocess) continue;
    const int rc = fs->ops.postprocess(fs);
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

// ---- Node byte stream ----

namespace TL {

ByteStreamNode::ByteStreamNode(int64_t keyref, int fork)
    : fs_(nullptr), key_(0), subkey_(0), keynum_(0), fork_(fork), length_(0), buffer_(nullptr) {
  const Keyref ref = Keyref::fromValue(keyref);
  fs_ = fs_for_keyref(ref.key, ref.subkey);
  // Nothing has been allocated yet, which matters because the destructor does not run when a
  // constructor throws.
  if (!fs_) throw std::invalid_argument("Invalid keyref");
  subkey_ = ref.subkey;
  key_ = ref.key;
  // Both forms are kept: the whole subkey to look the file system up again in _read, and the
  // keynum for the calls into it.
  keynum_ = localKeynum(ref.subkey);
  // A negative size (a resource length above 2 GiB read as int32) has no readable bytes.
  const int64_t size = fs_node_size(fs_, key_, keynum_, fork_);
  length_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  buffer_ = new NV::Buffer();
  open(kModeRead);
}

ByteStreamNode::~ByteStreamNode() { delete buffer_; }

bool ByteStreamNode::_open(int mode) { return mode == kModeRead; }

bool ByteStreamNode::_close() { return true; }

uint64_t ByteStreamNode::_length() { return length_; }

// A position equal to the length is allowed and means the end: for 100 bytes, 100 is accepted and
// 101 refused.
bool ByteStreamNode::_seek(uint64_t position) {
  if (position > length_) {
    log_error("%s: Invalid offset %llu for len=%llu", "TL::ByteStreamNode::_seek",
              static_cast<unsigned long long>(position), static_cast<unsigned long long>(length_));
    return false;
  }
  pos_ = position;
  return true;
}

// A request beyond the end is refused, not shortened: with 100 bytes and position 90, a count of
// 10 is served and 11 gives -1. Testing the position first keeps the unsigned subtraction from
// wrapping around.
int32_t ByteStreamNode::_read(void* destination, uint32_t count) {
  if (pos_ > length_ || count > length_ - pos_) {
    log_error("%s: Invalid length %u for len=%llu, offset=%llu", "TL::ByteStreamNode::_read",
              count, static_cast<unsigned long long>(length_),
              static_cast<unsigned long long>(pos_));
    return -1;
  }
  // The scan may have been deleted since the stream was made: read only while the same
  // context still answers the reference.
  if (fs_for_keyref(key_, subkey_) != fs_) return status::kFailed;
  // fs_read_node appends, so the bytes of the previous read have to go first.
  buffer_->resize(0);
  const int rc = fs_read_node(fs_, key_, keynum_, static_cast<int64_t>(pos_), count, fork_,
                              buffer_);
  // Limits the copy to count, the room the caller has, should the scanner deliver more.
  const size_t got = std::min<size_t>(buffer_->size(), count);
  // Bytes that did arrive are handed over even when the read reported an error; the error code is
  // returned only if there were none.
  if (got == 0) return rc < 0 ? rc : 0;
  std::memcpy(destination, buffer_->data(), got);
  pos_ += got;
  return static_cast<int32_t>(got);
}

// The stream is for reading only, so every write is refused.
int32_t ByteStreamNode::_write(const void*, uint32_t, uint64_t*) { return -1; }

}  // namespace TL
