#pragma once
// Recovery of the found files and folders of one catalog into a destination folder.
//
// Two entry points: the whole selection of the file system (recover_selected: every
// recovered file is unmarked and the folders' states follow, so that what stays marked is
// what failed) or one node with everything below it (recover_node, which hands back the last
// path it wrote). Both walk the tree depth first with one generic walker that carries the
// current destination path in a fixed buffer and calls a per-node operation: create the
// folder of a folder node, or create the file of a file node, copy its data from the media,
// store its resource fork and Finder type/creator as extended attributes and date it.
//
// A resource fork, Finder information or named stream that the destination refuses as an
// extended attribute (a value over the 64 KiB a Linux attribute holds, a file system with
// little or no attribute room) is never dropped silently: the file then gets an AppleDouble
// companion "._NAME" beside it, holding its Finder information and its whole resource fork,
// and each such stream a file "NAME:STREAM" of its bytes. They are created like the file
// (same folder descriptor, never through a link, same ownership and existing-file rule) and
// take part in the names the recovery reserves, giving way to the items of their folder; one
// that cannot be written leaves the file whole but reported as recovered only in part, with
// what it lacks named, and still marked. A folder's named streams are kept the same way: as
// attributes of the folder, else in files "FOLDER:STREAM" beside it; a folder that cannot
// keep one is reported as recovered only in part (its files are recovered all the same).
//
// Every step that touches the destination goes through RecoveryOutput (recovery_output.h),
// the rules every recovery shares: nothing is ever written outside the destination, names
// from the medium pass sanitize_file_name (never empty, ".", ".." or holding "/"), and every
// folder and file is created relative to an open descriptor of its parent folder without
// following symbolic links, so a link planted in the destination is moved aside or refused,
// never entered. Times and attributes are set on the open file before it is closed. An
// existing file is replaced by renaming a new one over it, never written through. A node
// flagged as a symbolic link becomes a link with the target its data holds (the link is made,
// never followed); a target that cannot be read as a path leaves a plain file of its bytes.
//
// A file counts as recovered only when all of its data was read, written and the file
// closed. A file whose data holds sectors the drive cannot give is still copied at its full
// size: those sectors are written as the fill byte (kUnreadableFillByte, extent_reader.h)
// and every other byte as read; the copy is named as a partial one below and its unreadable
// byte ranges are logged and noted with it in the failure list. A failed or cancelled copy
// (a destination that refuses, a source gone, extents that end early) leaves the bytes
// written so far (cut to that length; a kernel copy that fails keeps the whole steps it
// copied). Either is kept under an " (incomplete)" name beside the file's own
// (incomplete_file_name), never under the name itself nor over a file already there; it is
// reported, noted in the request's failure list and not counted.
//
// Runs on the engine's worker thread with the catalog open for reading. When many files are
// selected, the bytes of plain files are copied inside the kernel on a few copy threads:
// everything else (names, folders, free space, catalog lookups, dates, closing, renames,
// counts, failures and unmarking) stays on the walking thread, and each file is finished
// there in the walk's order, so results, counts and failure lists are those of a copy one
// file at a time.
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/recovered_naming.h"
#include "backend/scan_store/recovery_output.h"
#include "common/buffer.h"
#include "common/u8string.h"

// Engine error codes recorded during recovery: kRecErr* in common/engine_errors.h.

// The extended attributes of recovered Mac files, the AppleDouble companion's layout and
// writer: backend/scan_store/apple_double.h.

// Longest symbolic-link target recovered as a link (the system's path limit less its NUL).
constexpr int64_t kRecMaxLinkTarget = 4095;

// Bytes read from the media per step of a copy.
constexpr int32_t kRecReadStep = 65536;
// The walk logs beyond kCatDepthLimit levels and refuses to go deeper than this beyond it.
constexpr int kRecDepthMargin = 16;
// Size of the buffer recover_node collects the last written path in.
constexpr int kRecRecoveredPathSize = 1024;

// Recovery over one catalog. The catalog, its file-system context and media outlive it.
class CatalogRecovery {
 public:
  struct RecoverParams {
    uint8_t skip_unselected = 0;  // 1: subtrees whose state is 0 are not entered
    uint8_t unmark_after = 0;     // 1: recovered files are unmarked, folder states recomputed
    // Called after every node that was written, with the path written; may be empty.
    std::function<void(CatDB&, int64_t keynum, const char* path, void* user)> on_recovered;
    void* user = nullptr;
    int existing_file_behaviour = kRecoverExistingRename;  // 0 new name, 1 overwrite, 2 skip
    // Where every file or folder that fails (not by a cancel) is noted; may be null.
    RecoverFailures* failures = nullptr;
  };

  struct ApplyInfo;
  using ApplyCallback = std::function<int(CatDB&, int64_t keynum, bool is_dir, ApplyInfo*)>;

  // State of one walk.
  struct ApplyInfo {
    static constexpr int kFlagSkipUnselected = 1;
    static constexpr int kFlagUnmarkAfter = 2;

    RecoverParams* params = nullptr;
    ApplyCallback callback;
    // path.length: index of the separator that ends the parent's path (0 for an empty
    // path); path.text: the UTF-8 path, at most 4096 characters used.
    recover_path path;
    int flags = 0;
    // Open descriptors of the folders on the path, the innermost last. A folder operation
    // that opened the folder it created leaves its descriptor in child_dir_fd; the walk
    // takes it over while it visits the folder's children.
    std::vector<int> dir_fds;
    int child_dir_fd = -1;
    // The path of the partial copy the last failed file left (empty when none was kept).
    std::string kept_partial;
    // What the last file (written whole, or its partial copy) or folder lacks: the streams or
    // attributes, or bytes of them, that no place on the destination kept or the drive could
    // not give (empty when nothing was left out).
    std::string left_out;
    // The byte ranges of the last file's data that could not be read (filled in its copy).
    UnreadableRanges unreadable;
  };

  explicit CatalogRecovery(CatDB& db);
  virtual ~CatalogRecovery();

  // Every selected node of the file system into the destination.
  int recover_selected(const RecoverSettings& request);
  // One node and its subtree; the last path written is copied into out (bounded by
  // outSize, always terminated) on success.
  int recover_node(int64_t keynum, const RecoverSettings& request, char* out, int outSize);

  int recover_subtree(int64_t keynum, const char* destination, RecoverParams* params);
  int apply_downward_recurse(int64_t keynum, ApplyInfo* info);
  int recover_one(int64_t keynum, bool is_dir, ApplyInfo* info);
  // The drive stopped answering before the walk came to this node: it and everything marked
  // below it (a folder's path under folder) are named as not reached; nothing is written.
  int name_unreached_(int64_t keynum, bool isDir, const std::string& folder, int depth);
  int recover_folder(int64_t keynum, ApplyInfo* info, char** pathOut);
  // The names of the nodes items[0 .. count), as name_file takes them.
  void item_names_(const int64_t* items, int count, std::vector<std::string>* names);
  // The items of the folder keynum as the walk recovers them (each folder's own asked when
  // wanted), for telling an earlier recovery's folder from another.
  void planned_items_(int64_t keynum, std::vector<PlannedItem>* items);
  // The children of keynum (db_.children_keynums) asked without changing the marks counted
  // for the folder being walked.
  int children_as_they_stand_(int64_t keynum, int64_t** children);
  int recover_file(int64_t keynum, int behaviour, ApplyInfo* info, char** pathOut);
  // Receives the length of a hole: bytes of the file that are zeros and were never stored.
  using HoleSink = std::function<bool(int64_t length)>;
  // The file a data copy goes into, which plain extents of a media read straight from its
  // file are copied into inside the kernel: its descriptor, and the copy's end offset and
  // whether the copy ended in a hole, which the sinks keep up to date as they write.
  struct DirectTarget {
    int fd = -1;
    int64_t* written = nullptr;
    bool* hole_last = nullptr;
    // The kernel copy already ran (on a copy thread) and stopped at ahead_position, refused
    // or not: the copy goes on from there as it would have after running it here.
    bool ahead = false;
    int64_t ahead_position = 0;
    bool ahead_refused = false;
  };
  // Fork 0 only (-15 otherwise): the inline data extents, then the table extents when the
  // node has more than eight. With holes, sparse ranges go there instead of as zeros; with
  // unreadable, as read_extents.
  int copy_fork(int64_t keynum, int fork, const RecoverSink& sink, const NodeInfo* info,
                const HoleSink* holes = nullptr, const DirectTarget* direct = nullptr,
                UnreadableRanges* unreadable = nullptr);
  // The data extents of the node: 0 or the catalog's status.
  int data_extents(int64_t keynum, const NodeInfo& info, std::vector<MediaExtent>* extents);
  // size bytes over the extents into sink: 0; -5 cancelled; -27 the sink refused; -34 the
  // extents ended before size bytes; or the reader's status. With holes, the sparse ranges
  // whose place in the file is known without reading are handed to it, never read. With
  // direct, what can be copied inside the kernel goes there without passing the sink (a
  // step that may be all zeros still goes through the sink); the same bytes land at the same
  // offsets, and whatever the kernel copy does not handle is read as before. The current
  // progress frame moves by what the sink took; with direct (a file's data), so does the
  // recovery's count of bytes recovered. With unreadable, the copy goes on past the sectors
  // the drive cannot give: the sink takes them as kUnreadableFillByte, their byte ranges of
  // the file go into unreadable, and a copy that is otherwise whole returns -34; so do the
  // bytes past extents that end before size (a chain that could not be read on).
  int read_extents(const RecoverSink& sink, const std::vector<MediaExtent>& extents,
                    int64_t size, const char* name, const HoleSink* holes = nullptr,
                    const DirectTarget* direct = nullptr, UnreadableRanges* unreadable = nullptr);
  // The on-recovered operation of recover_node: path into the 1024-byte buffer.
  static void copy_recovered_path(int64_t keynum, const char* path, void* buffer);

  CatDB& db() { return db_; }

 protected:
  // Stores one extended attribute on the open file: 0 or an errno value. Tests stand in a
  // destination that refuses attributes here.
  virtual int set_attribute(int fd, const char* name, const void* data, size_t size);

 private:
  // The steps of recover_file: naming the file in its folder (the output's rules, with the
  // file system's storage name when asked for), opening it, copying its data and setting its
  // times and attributes through the open descriptor.
  int name_file(int64_t keynum, const NodeInfo& node, int behaviour, ApplyInfo* info,
                RecoveryTarget* target);
  // What a copy thread did for a file: the kernel copy's stop, and the file's state there.
  struct CopiedAhead {
    int64_t position = 0;
    bool refused = false;
    int64_t written = 0;
    bool hole_last = false;
    int write_error = 0;
  };
  // The rest of recover_file once the file is open: its data (after what ahead says a copy
  // thread did, when given), dates and attributes, closing, the rename over an old file, the
  // companion and the stream files. A partial copy kept is named in kept; what the file
  // lacks when it is otherwise whole, in leftOut (the result is then status::kMissingData or
  // the companion's failure); the byte ranges its data could not be read at, in unreadable.
  int finish_file_(int64_t keynum, const NodeInfo& node, RecoveryTarget* target,
                   const CopiedAhead* ahead, std::string* kept, std::string* leftOut,
                   UnreadableRanges* unreadable);
  // Whether the folder has room for what the file really stores (its holes take none): 0,
  // or -1 with ENOSPC recorded before anything is created.
  int check_space_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target);
  // The data fork into target->fd, at its full size past sectors that cannot be read (their
  // ranges in unreadable, logged; -34). A failure before any byte was written closes and
  // removes the new file (fd -1 then); after, the bytes copied stay at their length.
  int copy_file(int64_t keynum, const NodeInfo& node, RecoveryTarget* target, const CopiedAhead* ahead,
                UnreadableRanges* unreadable);
  // The target path of a symbolic-link node (its data): 0, or a failure when it cannot be
  // read, is empty, longer than kRecMaxLinkTarget or holds a NUL.
  int link_target_(int64_t keynum, const NodeInfo& node, std::string* out);
  // A named stream the destination refused as an attribute, or one larger than an attribute
  // holds, for a file of its own beside the file; bytes hold it when it was read already.
  struct SideStream {
    CatStream stream;
    bool read = false;
    std::vector<uint8_t> bytes;
  };
  // Writes a stream into its own file beside the file target names, holes kept as holes, past
  // the sectors the drive cannot give (filled; their byte ranges of the stream in *filled): 0,
  // or a reported failure.
  int write_stream_file_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target, const SideStream& side,
                         UnreadableRanges* filled);
  // Dates and attributes through the open descriptor; what does not fit goes into companion
  // and streams, and a stream that cannot be read is named in leftOut, as is one kept with
  // its unreadable sectors filled, with their ranges. The resource fork is kept whole past
  // its unreadable sectors too, their ranges in *forkFilled (named by the caller once the
  // companion, which may read it instead, is written). 0, or the failure to read the
  // resource fork (reported), or a cancel.
  int set_file_metadata(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target,
                        RecoveryOutput::Companion* companion, std::vector<SideStream>* streams,
                        std::vector<std::string>* leftOut, UnreadableRanges* forkFilled);
  // The named streams of the node as attributes of target's open file or folder; what the
  // destination refuses, or an attribute cannot hold, goes into streams, and a stream that
  // cannot be read is named in leftOut. 0, or a cancel.
  int set_stream_attributes_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target,
                             std::vector<SideStream>* streams, std::vector<std::string>* leftOut);
  // The named streams of the folder just made (its open descriptor fd) at the end of
  // info's path: attributes of the folder, else files beside it. What no place kept is named
  // in leftOut. 0, or a cancel.
  int keep_folder_streams_(int64_t keynum, const NodeInfo& node, int fd, ApplyInfo* info,
                           std::vector<std::string>* leftOut);
  // Whether the catalog has a table of named streams (streams_table_), asked once.
  bool has_streams_();
  // The resource fork's extents, the table ones included: 0 or the catalog's status.
  int rsrc_extents(int64_t keynum, const NodeInfo& node, std::vector<MediaExtent>* extents);
  // The resource fork's bytes, for the attribute or the AppleDouble companion. With filled,
  // the fork is read whole past the sectors the drive cannot give (kUnreadableFillByte in
  // their place): a fork otherwise whole is delivered as read (0), its byte ranges that hold
  // the fill in *filled, set anew by each read.
  AppleDoubleForkSource rsrc_source_(int64_t keynum, const NodeInfo& node, UnreadableRanges* filled = nullptr);

  // Sets up a walk: the chosen folder and the files the source reads (never written over).
  void begin_(const RecoverSettings& request);

  // The walk's catalog lookups share read transactions of up to kLookupBatch nodes, so
  // that a run of files takes the catalog's locks once rather than once per file; a batch
  // ends now and then so that the locks are not held for the whole of a long recovery.
  static constexpr int kLookupBatch = 512;
  void next_lookup_();
  void end_lookups_();
  // Free space is asked once per folder visit rather than for every file
  // (RecoveryOutput::check_space): forgotten whenever the walk enters or leaves a folder.
  void forget_space_();

  // Copies on copy threads. A file is handed over once it is open (at most kCopiesInFlight
  // unfinished at a time) and finished on the walking thread in the walk's order: before the walk asks
  // for free space, enters or leaves a folder, or reports a file it handled itself, every
  // file handed over before is finished.
  static constexpr int kCopyThreads = 3;
  static constexpr size_t kCopiesInFlight = 64;
  // Files smaller than this are copied on the walking thread (still finished in turn).
  static constexpr int64_t kThreadedBytes = 64 * 1024;
  // Selected files below which everything is copied on the walking thread.
  static constexpr uint64_t kThreadedFiles = 32;
  struct CopyJob;
  class CopyThreads;
  // Whether the open file can be handed over: a plain-extent copy the kernel does, with
  // no catalog lookups or attributes needed after it.
  bool can_hand_over_(const NodeInfo& node, const std::vector<MediaExtent>& extents) const;
  void hand_over_(std::unique_ptr<CopyJob> job);
  // Finishes the oldest handed-over file (waiting for its copy).
  void finish_oldest_();
  void finish_all_();
  // Called before the walk logs or records a failure of its own: the files handed over
  // before are finished first, so that logs, the error list and the failure list keep the
  // walk's order. errno is kept.
  void report_in_turn_();
  std::unique_ptr<CopyThreads> copy_threads_;
  std::deque<std::unique_ptr<CopyJob>> in_flight_;
  bool threaded_ = false;     // this walk hands files over
  bool handed_over_ = false;  // the node being visited was handed over
  // The result of the folder loop the walk is in (handed-over files fold theirs into it).
  int* loop_result_ = nullptr;
  RecoverParams* params_ = nullptr;
  int flags_ = 0;

  CatDB& db_;
  int depth_ = 0;
  bool lookups_open_ = false;
  int lookups_ = 0;
  // The destination side: naming, folders, files, links, replacement, free space,
  // attributes and companions, with the attribute store of set_attribute.
  class Output;
  std::unique_ptr<Output> output_;
  // The items of the folder the walk is filling (the children it walks, or the top items of
  // the recovery), whose names companions give way to (RecoveryOutput::folder_items).
  const int64_t* items_ = nullptr;
  int items_count_ = 0;
  // Whether the catalog has a table of named streams: -1 not known yet, 0 no, 1 yes. A
  // recovery adds none, so the answer holds for the walk, and a catalog without the table
  // (every catalog of reconstructed files) is not asked again for each file.
  int streams_table_ = -1;
};
