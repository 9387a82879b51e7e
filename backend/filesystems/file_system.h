#pragma once
// The catalog-backed side of the class-based scanners and their start-up.
//
// Every scanner is a tl::FileSystem made by its tl::FileModule and reached through the
// bridge (backend/file_modules/fs_bridge.h). tl::FileSystemCatDB implements the node
// operations once over the scanner's own SQLite catalog (a CatDB subclass), so a scanner
// only finds its volumes, writes its rows and turns a row into a NodeInfo.
//
// Node keys of a catalog-backed scanner are catalog row ids. Scanners that build their own
// tree number rows with fs_id/fs_pid and let the catalog resolve parents when finishing:
// the first row is a synthetic root folder (fs_id 2, fs_pid 1, keynum 1), volume folders
// hang below it.
#include <cstdint>
#include <string>

#include "backend/file_modules/fs_bridge.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"

namespace tl {

class FileSystemCatDB : public FileSystem {
public:
  using FileSystem::FileSystem;

  int32_t root_child_count() override;
  int children(Keyref parent, DynArray* out) override;
  int node_info(Keyref ref, NodeInfo* info, int which) override;
  int64_t node_count() override;
  int set_selection(DynArray* refs, int32_t selection) override;
  int recover_selected(const RecoverSettings* settings) override;
  int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                   size_t size) override;
  DynArray* extents(Keyref ref, int fork) override;
  int read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                const FsDataCallback& callback) override;

  virtual CatDB* db() = 0;

protected:
  // The scan's start time in seconds, sign-extended from 32 bits (0 without a scan).
  int64_t scanStartSeconds() const;
};

}  // namespace tl

// Reports part of a volume that the scan could not read, because the medium ends before it
// (pastEnd) or the read failed: what holds it goes listed short or empty, so the scan must
// not end as if nothing were missing. Logs "<fsName>: <what> could not be read: <cause>;
// <consequence>" (what names the folder by its path, or the structure), notes the same line
// as one of the scan's losses and records code in the engine error list, so the scan
// completes "with some errors" and says what it lacks. position is the medium's byte where
// the unread bytes begin.
void fs_report_unreadable(int code, const char* fsName, const std::string& what, int64_t position,
                          bool pastEnd, const char* consequence);

// Reads count bytes at position of the media (relative to its start) for a volume's
// structures: straight through its file record also while a read-ahead reader is attached,
// because that reader hands out a chunk whose read failed zero-filled, as if read, where a
// folder must see the failure to lose only the sector it holds. The count read (cut at the
// media's end), or negative when the read failed.
int fs_read_structure(Media* media, int64_t position, void* buffer, int32_t count);

// Module creation at start-up; each throws std::runtime_error named after itself when
// registration fails.
bool apfs_init();
bool exfat_init();
bool fat_init();
bool mfs_init();
bool ntfs_init();
