#pragma once
// Node operations of a scan.
//
// Every question the front end asks about a node arrives as a Keyref: the root of all scans,
// one scan, the root folder of a file system, or a node a scanner found. These operations
// route it to the scan slots or to the live FsContext of the reference, answer the pseudo
// nodes (root of all scans, scans, file-system roots) themselves and hand every other node
// to the scanner's operations with a local reference (key and keynum byte). Beside
// information they read a node's forks, walk a file system depth first (search and the
// carved-file cross-reference) and recover marked nodes or one node.
//
// Everything runs on the engine's worker thread or on the thread of a quick engine call;
// only the lookup of live contexts locks. A walk's callback runs on the walking thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "common/byte_stream.h"

struct DynArray;
namespace NV {
class Buffer;
}

// ---- Information ----

// The information of any reference; for a node of a file system the subkey bits 8-31 of the
// given reference are or-ed into the record. -1 when no live context answers.
int node_info_for_keyref(int32_t key, int32_t subkey, NodeInfo* info, int detail);
// The root of all scans: key -2, subkey -1, empty name, the number of used slots, both
// times now; the other fields stay as the caller left them. 0.
int scx_root_info(NodeInfo* info);
// One scan: -1 for anything but a scan reference, -12 for an unused slot.
int scx_node_info(int32_t key, int32_t subkey, NodeInfo* info);
// The children of the root of all scans (one record per used slot) or of a scan (its file
// systems whose root has a child), into array (made an array of NodeInfo, emptied first).
int scx_tree_info(int32_t key, int32_t subkey, DynArray* array);
// The file-system root is answered here; every other node by the node_info operation. -15
// for a null context, a null record or a scan reference.
int fs_node_info(FsContext* fs, int32_t key, int32_t subkey, NodeInfo* info, int detail);
// The size of a fork (0 data, 1 resource) or 0.
int64_t fs_node_size(FsContext* fs, int32_t key, int32_t keynum, int fork);
// "%020llu.<extension>" (or "%020llu" without one) of the node's reference, the name its
// content is stored under. -1 when the node's information cannot be had or the name does
// not fit.
int fs_node_file_name(FsContext* fs, char* buffer, size_t size, int32_t key, int32_t subkey);
// True when the context's scan is finished with its media matched.
bool fs_scan_finished(const FsContext* fs);

// ---- Data ----

// Appends `length` bytes at `offset` of the node's fork to out: through the read_data
// operation, or through the fork's extents and the media. 0 or a negative status.
int fs_read_node(FsContext* fs, int32_t key, int32_t keynum, int64_t offset, uint32_t length,
                 int fork, NV::Buffer* out);
// Hands `length` bytes at `offset` of the node's fork to the callback, read through the
// fork's extents (the extents operation) and the media: how a context without a read_data
// operation is read. The reader cannot stop early, so the callback's answer is not asked.
// 0 or a negative status.
int fs_read_by_extents(FsContext* fs, int32_t key, int32_t keynum, int64_t offset,
                       uint32_t length, int fork, fs_read_callback callback, void* context);
// The process-wide "copy" buffer (a DynArray of kFsCopyBufferSize bytes).
DynArray* fs_copy_buffer_new();

// ---- Walking ----

constexpr int FS_WALK_KEEP_PATH = 1;

struct fs_walk_data {
  const NodeInfo* node;                  // valid during the callback
  std::vector<const NodeInfo*>* path;    // ancestors, root first (mode 1), else empty
};
using fs_walk_callback = int (*)(fs_walk_data* data, void* context);

struct fs_walk_record {
  FsContext* fs = nullptr;
  int32_t key = 0;          // start node: key and keynum byte
  int32_t keynum = 0;
  fs_walk_callback callback = nullptr;
  void* context = nullptr;  // handed to the callback
  int mode = 0;             // FS_WALK_KEEP_PATH keeps the ancestors
};
// Depth first, pre-order; at each level the files come before the folders and a folder is
// reported before its contents. A callback's non-zero result ends the walk with it. 0, the
// first error, or -5 when cancelled; -15 for a null context.
int fs_walk(fs_walk_record* walk);

// ---- Recovery ----

// Recovers the marked nodes of one file system into "<destination>/<display name>".
int fs_recover_selected(FsContext* fs, const RecoverSettings* settings);
// Recovers one node; the scanner writes the recovered file's path into path_buffer.
int fs_recover_node(int32_t key, int32_t subkey, const RecoverSettings* settings,
                    int32_t option_value, char* path_buffer, size_t buffer_size);
// Recovers the marked nodes of every finished file system of the scan that has results.
// info (when given) adds up the files written whole and lists the items that failed.
int scx_recover_selected(ScanContext* scan, const RecoverSettings* settings, RecoverInfo* info);
// The postprocess operation of every file system of the scan; the first non-zero status.
int scx_postprocess_all(ScanContext* scan);

namespace TL {

// A read-only byte stream over one fork of a node, for previews and the hex viewer.
class ByteStreamNode : public NV::ByteStream {
 public:
  // Throws std::invalid_argument("Invalid keyref") when no live context has the reference.
  ByteStreamNode(int64_t keyref, int fork);
  ~ByteStreamNode() override;

 protected:
  bool _open(int mode) override;
  bool _close() override;
  uint64_t _length() override;
  bool _seek(uint64_t position) override;
  int32_t _read(void* destination, uint32_t count) override;
  // Read-only: -1.
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

 private:
  FsContext* fs_;
  int32_t key_;
  int32_t subkey_;
  int32_t keynum_;
  int fork_;
  uint64_t length_;
  uint64_t pos_ = 0;
  NV::Buffer* buffer_;
};

}  // namespace TL
