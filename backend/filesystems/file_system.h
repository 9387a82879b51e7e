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
// The same for the length bytes from position that the report speaks of: the scan's end
// names the medium's unreadable stretches there by this line alone.
void fs_report_unreadable(int code, const char* fsName, const std::string& what, int64_t position, int64_t length,
                          bool pastEnd, const char* consequence);
// Notes the loss of the length bytes at position whose read failed, as fs_report_unreadable
// words it, where what they cost is recorded by the reports of what needed them (the chains
// through FAT entries that no copy gives): the line is among the scan's losses, and no engine
// error is recorded for it.
void fs_note_unread(const char* fsName, const std::string& what, int64_t position, int64_t length,
                    const std::string& consequence);
// Reports a structure whose read failed at position and that something else served in its
// place (servedBy: "read from the second FAT instead", "the volume is read through its backup
// at byte 3072"): nothing is missing for it, but the source failed a read, which the scan names
// as one of its losses ("<fsName>: <what> could not be read: the read at byte <position>
// failed; <servedBy>, nothing lost") with engine error kUnreadServedOtherwise.
void fs_report_served(const char* fsName, const std::string& what, int64_t position, int64_t length,
                      const std::string& servedBy);
// Names the length bytes at position of the medium as a structure the scan did not need
// (an allocation file in a quick scan): where they turn out unreadable, the scan's end names
// them by what and what losing them costs (consequence), with engine error code.
void fs_name_structure(int code, const char* fsName, const std::string& what, int64_t position, int64_t length,
                       const std::string& consequence);
// Whether any of the length bytes at position of the media (relative to its start) is known
// to be unreadable: a structure that was not read, or that failed for that reason rather
// than for what it held.
bool fs_range_unreadable(Media* media, int64_t position, int64_t length);
// At a scan's end: settles its losses against the stretches of its medium known to be
// unreadable (error_list_settle_losses), so that every stretch is named, by what it held
// where a file system said so, else by the scan's own line ("Quick scan: blocks of ...").
void fs_settle_losses(ScanContext* scan);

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
