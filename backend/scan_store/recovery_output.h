#pragma once
// The destination side of every recovery: how a recovered folder, file, link or companion is
// named, made, replaced and finished. Each file system walks its own tree and copies its own
// bytes (CatalogRecovery for the catalog-backed scanners, the HFS recovery for HFS and HFS+),
// and hands every step that touches the destination to one RecoveryOutput, so that these
// rules hold for all of them alike:
//
// - Names pass sanitize_file_name and are placed whole after their folder's path (never cut,
//   never empty, ".", ".." or holding "/"), valid UTF-8; "recover under a new name" finds a
//   free "-NN" name.
// - Every name the recovery makes (folders, files, links, companions, partial copies) is
//   reserved for it: within one recovery no output replaces another, whatever the
//   existing-file choice, since overwrite and skip act only on what was there before the
//   recovery began. A file whose name another output took (two found files with one name
//   under the name rules) gets a "-NN" name; that name is the recovery's choice, so no file
//   already there under it is replaced or taken for it (only one with the very bytes
//   recovered stands for it, so that a second recovery adds nothing). A companion gives way to the files of its
//   folder: it never takes a name an item of that folder has (as the walk lists them, in this
//   run or the next), nor one another output took; a stream file then takes a free "-NN"
//   stream name ("NAME:STREAM-NN"), while an AppleDouble companion, which pairs with its file
//   by name alone, is not made and what it was to hold is reported as left out.
// - Names are compared as the folder they go into compares them. Whether a folder takes a
//   name and its case variants as one (FAT, exFAT, SMB shares, NTFS with ignore_case, ext4
//   folders with casefold) is asked of the folder itself, once per folder of a recovery: a
//   probe file is made under a fresh name, looked up under the name's other case and removed
//   again. In such a folder "Case.txt", "case.txt" and "CASE.TXT" are one name to the
//   reservation (fold_name_case), so the second and third take "-NN" names whatever the
//   existing-file choice. A folder the probe cannot be made in (read-only, full) is taken as
//   one that folds case: at worst a name gets a "-NN" it did not need. fold_name_case joins
//   more than folders that fold by a one-to-one upper-case table (exFAT, NTFS) do ("Straße"
//   and "STRASSE", "ſ" and "S", a decomposed and a precomposed "Ä"): where it joins two
//   spellings that differ beyond ASCII case, the folder is asked once per pair, with a probe
//   made under the one and looked up under the other, whether they are one name.
// - A folder is known to the reservations by the path the recovery made or opened it under,
//   each level compared as its parent compares names, not by its inode number: source folders
//   that the destination merges ("Docs" and "docs" where names fold) share their names, also
//   where the destination gives one folder another inode number under each spelling
//   (exfat-fuse does).
// - Everything is made relative to an open descriptor of its folder, never through a link:
//   folders are opened with O_NOFOLLOW, files created with O_EXCL | O_NOFOLLOW.
// - Every file (and stream file and companion) is written under a temporary name beside its
//   own, ".tessaril-PID-N.part", and takes its name only once it is complete and its bytes
//   are on the disk: a recovery that ends abnormally (killed, its terminal closed, the power
//   cut) never leaves a file under its own name that is empty or cut short. A name that may
//   hold a file already (overwrite, skip, storage names) is never written through: the copy
//   is renamed over it, so a copy that fails leaves the old file as it was (it may have other
//   names outside the destination). A name found free takes the copy only while it is free.
//   Only a plain file (for a link also a link) is replaced, and never one of the files the
//   source is read from. A file whose name holds a link or a folder takes a free "-NN" name
//   instead, whatever the existing-file choice. What such a recovery left in a folder
//   (temporary files of a process that no longer runs) is removed by the next recovery that
//   writes into that folder.
// - A destination that fills up is full for the rest of the recovery: each file after is
//   refused before it is read, and every failure it causes says so, with the bytes free.
// - A file's bytes are checked against its folder's free space before it is created.
// - A copy that fails part way is kept beside the name as "NAME (incomplete).EXT". Under
//   overwrite and skip, an incomplete name holding the very bytes copied (an earlier run's
//   partial copy) stands for it, so that recovering again adds nothing.
// - Attributes are set through the open descriptor. What the destination refuses as an
//   extended attribute (a value over the 64 KiB one holds, a file system with little or no
//   attribute room, such as ext4's one block) is kept beside the file, made under the same
//   rules as the file: a Mac file's Finder information, resource fork and extended attributes
//   in its AppleDouble companion "._NAME" (apple_double.h), a named stream (an NTFS alternate
//   data stream) in a file of its own named "NAME:STREAM" (the way Windows names a stream;
//   under the recovery's name rules, which write ":" as "#3A" when Windows names are chosen)
//   holding the stream's bytes. What cannot be kept even there is named, so that the file is
//   reported as recovered only in part.
// - What is made is handed to the person who started the program when it runs elevated.
//
// Used on the walking thread of one recovery at a time; the hooks let a walk with copies in
// flight finish them before a failure of its own is logged or the free space is asked.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/media/media.h"
#include "backend/media/platform/linux/volumes_linux.h"
#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/platform/linux/invoking_user.h"

// An item a recovered folder is to hold, as the walk would recover it: what tells an earlier
// recovery's folder from one of the person's own.
struct PlannedItem {
  std::string name;     // as the file system gives it, before it is made valid
  bool folder = false;
  int64_t size = -1;    // the bytes a file is recovered with; -1 when not known
  int64_t mtime = 0;    // the modification time (seconds) the recovery gives it; 0 none
  std::function<void(std::vector<PlannedItem>* items)> items;  // a folder's own items
};

// Whether the folder dirFd holds nothing but what a recovery makes of the items that items
// hands over, at every level below it, as make_folder tells an earlier recovery's "NAME-NN"
// folder: names are compared by key (the name as the destination compares names); depth
// counts the levels looked through.
bool holds_only_recovered(int dirFd, const std::function<void(std::vector<PlannedItem>* items)>& items,
                          const std::function<std::string(const std::string& name)>& key, int depth = 0);

// One file, link or companion being made in the destination.
struct RecoveryTarget {
  int parent = -1;       // descriptor of its folder (the walk's, not owned)
  std::string text;      // its whole path, for messages and the failure list
  std::string leaf;      // its name in the folder
  // The name may hold a file already, which the copy replaces once complete; otherwise the
  // name was found free, and the copy takes it only while it is.
  bool replace = false;
  // The name is one the recovery chose past another output's (a "-NN" name), not the file's
  // own: it never replaces a file there, nor does a file there stand for it unless it holds
  // the very bytes recovered. raw is the name as given, for the next such name.
  bool chosen = false;
  std::string raw;
  // The name the bytes are written under, beside leaf, until the copy is whole and on the disk.
  std::string temporary;
  int fd = -1;           // the open file while it is written
  // The name the file has in its folder while it is written.
  const std::string& made() const { return temporary.empty() ? leaf : temporary; }
  // The folder's path with its separator.
  std::string folder_text() const { return text.substr(0, text.size() - leaf.size()); }
};

class RecoveryOutput {
 public:
  // What the destination refused as attributes of a Mac file, for its AppleDouble companion.
  struct Companion {
    bool needed = false;
    uint8_t finder[kRecFinderInfoSize] = {};
    bool fork_read = false;  // fork holds the whole resource fork
    // What the file holds as its own attributes already: a companion that cannot be made
    // does not take these from it.
    bool finder_stored = false;
    bool fork_stored = false;
    std::vector<uint8_t> fork;
    std::vector<AppleDoubleAttribute> attributes;  // the extended attributes refused
  };

  // The longest name, in bytes, a folder of the destination takes, and the room (less its
  // NUL) for a name as a file system's storage or the naming step gives it before it is made
  // valid.
  static constexpr int kMaxNameBytes = 255;
  static constexpr int kMaxStorageNameBytes = 256;

  RecoveryOutput() = default;
  virtual ~RecoveryOutput() = default;
  RecoveryOutput(const RecoveryOutput&) = delete;
  RecoveryOutput& operator=(const RecoveryOutput&) = delete;

  // Set up for one recovery: the folder the person chose (request.base, which may be reached
  // through links), the person files are handed to, and the files the source reads.
  void begin(const RecoverSettings& request, Media* source);
  const std::string& base() const { return base_; }

  // Called before a step of the walk logs or records a failure of its own, so that work
  // still in flight is finished (and reported) first; errno is kept across it.
  std::function<void()> before_report;
  // Called before the free space is asked, so that files still being written show in it.
  std::function<void()> before_space_query;
  // Hands over the names, as the file system gives them, of the items of the folder the walk
  // is filling (files and folders, marked or not), which companions give way to. Asked at
  // most once per folder visit (forget_space ends one), and only when a name has to be
  // found past an output of the recovery or for a companion; may be empty.
  std::function<void(std::vector<std::string>* names)> folder_items;

  // ---- Folders ----

  // Makes the folder `name` in parent (or opens the one there, into which files are merged)
  // and places the name after path's separator. A file or link in its way is left as it is:
  // the folder is made under the first free "NAME-NN" instead (the same one again for a
  // folder of that name met later in the recovery), whatever the existing-file choice. 0 with *fd open and *created telling whether it was made here, or a
  // reported failure.
  // items, when given, hands over the items the folder is to hold: a "NAME-NN" folder
  // already there that holds nothing but what this walk writes into such a folder, at every
  // level below it (its items' names, their "-NN", incomplete, stream and AppleDouble names;
  // a file under its item's own name with that item's size and date, a folder under a
  // folder's name holding only what goes into that folder), is an earlier recovery's, and the
  // files go into it again rather than into a new "NAME-NN". Anything else there (a file of
  // another size or date, an item the recovery has no name for) makes it the person's own.
  int make_folder(recover_path* path, int parent, const std::string& name, int* fd, bool* created,
                  const std::function<void(std::vector<PlannedItem>* items)>& items = {});

  // ---- Files ----

  // Places the file's name after path's separator (path->length: the separator's index) for
  // the folder parent under the existing-file behaviour, and describes it in *target. Names
  // given by the file system's storage (keyNames) are taken as they are. 0, or a failure.
  int name_file(recover_path* path, int parent, const char* name, bool keyNames, int behaviour,
                RecoveryTarget* target);
  // Keeps the name leaf of the folder parent from every later output of this recovery, as if
  // one were there: the name of an item the source lost, which no other file may stand for.
  void hold_name(int parent, const std::string& leaf);
  // "Skip existing files": true when a plain file of that size already has the name (it is
  // kept, nothing is written) and holds what the recovery gives the file beside its data:
  // each of extras (an attribute's name without "user.", and its value's length) as its own
  // attribute or in its AppleDouble companion. One that lacks any is written again whole, so
  // that a file kept never goes without its fork or attributes unsaid.
  bool keeps_existing(const RecoveryTarget& target, int behaviour, int64_t size,
                      const std::vector<std::pair<std::string, int64_t>>& extras = {}) const;
  // Whether the target's folder has room for `needed` bytes: 0, or -1 with ENOSPC recorded
  // before anything is made. The answer is asked once per folder visit and kept with the bytes
  // promised against it since; it is asked again when a file would bring those within a
  // sixteenth of it, and forgotten when the walk enters or leaves a folder (forget_space,
  // which also forgets the folder's item names).
  // The bytes are counted in whole blocks of the destination. A folder that has less than a
  // block left is full; so is one whose write was refused for room (note_write_error). Once
  // full, the destination stays so for the rest of the recovery: every file with data is
  // refused here, before anything of it is read, and each refusal gives its failure the
  // reason (RecoverFailures::no_space_reason) with the bytes free.
  int check_space(const RecoveryTarget& target, int64_t needed);
  void forget_space();
  // A write of the target's bytes the destination refused, error its errno: ENOSPC or EDQUOT
  // leaves the destination full and gives the target's failure that reason.
  void note_write_error(int error, const RecoveryTarget& target);
  bool full() const { return full_; }
  // Creates the file, under its temporary name when it may replace one: 0 with target->fd
  // open, or a reported failure (a source file in the way is refused). A link, folder or
  // anything but a plain file under a name that may be replaced is left as it is: the file
  // takes a free "-NN" name instead (target's leaf and text follow it), as a chosen name.
  int open_file(RecoveryTarget* target);
  // Closes and removes a file nothing was copied into; a file it was to replace stays.
  void discard(RecoveryTarget* target);
  // Closes the file. After a failure (result) the partial copy is kept as "NAME
  // (incomplete).EXT" (or, when no such name can be given, under the name it was written
  // under), its path in *kept (empty when none was kept); after success the file takes its
  // name, replacing the old one (a copy that cannot take it stays where it was written, its
  // path in *kept). No copy is removed because a rename failed. The result, or the failure
  // to close or rename.
  int close_file(RecoveryTarget* target, int result, std::string* kept);
  // A symbolic link holding linkTarget under the target's name (made beside and renamed over
  // a plain file or link it replaces): 0, or a reported failure.
  int make_symlink(const RecoveryTarget& target, const std::string& linkTarget);
  // A hard link to the open file `existing` under the target's name, the same way: 0, or a
  // reported failure.
  int make_hard_link(const RecoveryTarget& target, int existing);

  // ---- Attributes and companions ----

  // Stores one extended attribute ("user." + name) on the open file: 0 or an errno value.
  // Tests stand in a destination that refuses attributes here.
  virtual int set_attribute(int fd, const char* name, const void* data, size_t size);
  // The Finder information into the companion record and, when store is set, onto the file
  // as its attribute; refused, it is marked for the companion.
  void keep_finder_info(const RecoveryTarget& target, const uint8_t finder[kRecFinderInfoSize], bool store,
                        Companion* companion);
  // A resource fork of `size` bytes, which source delivers: onto the file as its attribute,
  // into the companion when the destination refuses it or it is larger than an attribute
  // holds (read there again from the source). 0, or the failure to read it (reported).
  int keep_resource_fork(const RecoveryTarget& target, int64_t size, const AppleDoubleForkSource& source,
                         Companion* companion);
  // An extended attribute (name without "user.") of `size` bytes, which source delivers: onto
  // the file; into the companion when the destination refuses it or it is larger than an
  // attribute holds (read there again from the source, in pieces, never held whole). 0, or the
  // failure to read it for the file (logged; the caller names it left out).
  int keep_attribute(const RecoveryTarget& target, const std::string& name, int64_t size,
                     const AppleDoubleForkSource& source, Companion* companion);
  // The companion "._NAME" of a file: false when that name cannot be taken whole, or when
  // an item of the folder or another output of the recovery has it (reported when report is
  // set).
  bool companion_target(const RecoveryTarget& file, RecoveryTarget* side, bool report = true);
  // Writes the companion beside the file that has just taken its name: its Finder information,
  // the refused attributes and, with forkSize > 0, the fork source delivers. 0, or a reported
  // failure (a companion cut short is removed). What the companion was to hold and does not,
  // all of it when it fails, is named in *leftOut.
  int write_companion(const RecoveryTarget& file, const Companion& companion, int64_t forkSize,
                      const AppleDoubleForkSource& source, std::vector<std::string>* leftOut);
  // Writes a named stream into its own file "NAME:STREAM" beside the file (or folder) that
  // has just taken its name: once the free space holds the `needed` bytes it stores (its
  // holes take none), fill writes the stream into the open file (0 or a status, with
  // *writeError the errno of a failed write). A name an item of the folder or another output
  // has (or, under a free name, anything already there) is passed for the first free
  // "NAME:STREAM-NN"; the name taken is logged. 0, or a reported failure (a file cut short
  // is removed).
  int write_stream_file(const RecoveryTarget& file, const std::string& stream, int64_t needed,
                        const std::function<int(int fd, int* writeError)>& fill);
  // The name of a stream file beside the file leaf, with n above 0 the stream's "-NN" name
  // ("STEM-NN.EXT" of the stream's name): empty when it cannot be taken whole.
  static std::string stream_file_name(const std::string& leaf, const std::string& stream, int n = 0);
  // The failure list's words for what of a file was left out.
  static std::string left_out_attribute(const std::string& name) { return "attribute \"" + name + "\""; }
  static std::string left_out_stream(const std::string& name) { return "stream \"" + name + "\""; }
  // The failure list's words for a resource fork, stream or attribute kept at its full
  // length with the bytes the drive could not give filled (`ranges`, unreadable_ranges_text's
  // words): what is left out of it are those bytes alone, "the unreadable bytes 512 to 1023
  // of its resource fork" (read after "without" or "left out:").
  static std::string left_out_unreadable(const std::string& what, const std::string& ranges) {
    return "the unreadable " + ranges + " of its " + what;
  }
  static std::string left_out_text(const std::vector<std::string>& parts);
  // The words of an errno value in a recovery's messages, at most 99 bytes.
  static std::string errno_text(int error);

 private:
  void report_();
  // Whether an output of this recovery has the name leaf in the folder parent (and something
  // is there still); claim_ reserves it.
  bool claimed_(int parent, const std::string& leaf) const;
  void claim_(int parent, const std::string& leaf);
  // Whether an item of the folder being filled (parent) has the name leaf under the name
  // rules, compared as that folder compares names.
  bool wanted_(int parent, const std::string& leaf);
  // The digest that stands for the folder dirFd (folder_digest_): false when it cannot be
  // asked.
  bool folder_digest_(int dirFd, uint64_t* digest) const;
  // Whether the folder parent (folder: its digest) takes a name and its case variants as one,
  // asked of the folder once per recovery.
  bool folds_case_(int parent, uint64_t folder) const;
  // The name as the folder parent compares names, and its digest with the folder's (false
  // when the folder cannot be asked).
  std::string key_(int parent, const std::string& leaf) const;
  bool digest_(int parent, const std::string& leaf, uint64_t* digest) const;
  // Whether the folder parent (folder: its digest) takes the spellings a and b, which
  // fold_name_case joins, as one name, asked of the folder itself once per pair.
  bool same_name_(int parent, uint64_t folder, const std::string& a, const std::string& b) const;
  // In a folder that folds case (folder: its digest; digest: leaf's made_ digest), whether an
  // output of this recovery has a name the folder takes as one with leaf, and that output's
  // name with its ASCII letters lowered in *spelling.
  bool made_as_(int parent, uint64_t folder, uint64_t digest, const std::string& leaf, std::string* spelling) const;
  // The name leaf as the folder parent tells outputs apart: leaf itself where the folder keeps
  // case, otherwise the spelling of the earlier output it takes as one with leaf (ASCII
  // letters lowered), or leaf's own.
  std::string output_key_(int parent, const std::string& leaf) const;
  // True (errno EBUSY, logged and recorded) when st, the file at leaf in the folder parent,
  // is one of the files the source reads: by device and inode, by the path it resolves to, or,
  // on a source file's device, by its path from the root of that file system (the same file
  // reached through another mount of it, a bind mount of one of its folders).
  bool is_source_(const struct stat& st, int parent, const std::string& leaf, const char* path);
  // Removes from the folder dirFd, once per recovery, what a recovery that did not end left
  // there under its temporary names (leftBehind).
  void sweep_leftovers_(int dirFd);
  // Whether the existing file of the target's name holds each of extras as keeps_existing
  // asks.
  bool holds_extras_(const RecoveryTarget& target, const std::vector<std::pair<std::string, int64_t>>& extras) const;
  // holds_only_recovered with names compared as the folder parent compares them.
  bool holds_only_(int parent, int dirFd, const std::function<void(std::vector<PlannedItem>* items)>& items) const;
  // Renames the closed partial copy of a failed file to its incomplete name: its path in
  // *kept; a copy that cannot be renamed stays, and is reported,
  // under the name it was written under.
  void keep_partial_(const RecoveryTarget& target, std::string* kept);
  // Gives the complete copy of a file under a chosen name (target->chosen) that name without
  // replacing anything: where a file with other bytes is there, the next free "-NN" name
  // (target's leaf and text follow it); where one with the same bytes is, the copy is
  // dropped. 0, or a reported failure with the copy kept where it was written (*kept).
  int place_chosen_(RecoveryTarget* target, std::string* kept);
  // Moves target to the first free "-NN" name of its raw name past this recovery's outputs,
  // the folder's items and what taken says is in the way: false when there is none.
  bool next_chosen_name_(RecoveryTarget* target, const std::function<bool(const std::string& leaf)>& taken);
  // A link, folder or anything but a plain file (way) holds the name a file is to replace:
  // it is left as it is, and the file takes a free "-NN" name as a chosen one (never
  // replacing what is there; one with these very bytes stands for it). False when the name
  // is a chosen one already or none is free.
  bool choose_past_(RecoveryTarget* target, const struct stat& way);
  // A whole copy that could not take its name: kept under its temporary name, logged and
  // named in kept. status::kFailed.
  int keep_unnamed_(const RecoveryTarget& target, std::string* kept);
  // Gives the target's name to what link makes under the name it is given (0, or -1 with
  // errno): straight there, or, when it may replace something, beside it and then renamed
  // over it. A symbolic link (file null) replaces a plain file or a link; a hard link to the
  // plain file `file` replaces only a plain file, and is done when the name is that file's
  // already. 0, or a reported failure.
  int place_link_(const RecoveryTarget& target, const struct stat* file,
                  const std::function<int(const char* name)>& link);
  // Reports that the target's link could not be made (errno says why): a failure.
  int link_failed_(const RecoveryTarget& target);
  // Makes side beside its file, once the free space holds its `needed` bytes, and fills it
  // through write (the open descriptor; 0 or a status, with *writeError the errno of a failed
  // write); a side file that fails is removed. 0, or a reported failure.
  int write_side_(RecoveryTarget* side, const char* what, int64_t needed,
                  const std::function<int(int fd, int* writeError)>& write);
  // Gives a side file of a file under a chosen name, written under its temporary name, its
  // own name when that is free or already holds these very bytes; else it is removed. 0, or
  // a reported failure.
  int place_side_chosen_(const RecoveryTarget& side);

  struct SpaceBudget {
    int folder = -1;  // the descriptor the answer is for; -1 none
    unsigned __int128 available = 0;
    unsigned __int128 promised = 0;
    uint64_t block = 1;  // the destination's block size, in which files take room
  };
  SpaceBudget space_;
  // Why the target's failure is one of room: logged, recorded and handed to the failure list
  // with the bytes available.
  void no_space_(const RecoveryTarget& target, unsigned __int128 available, int64_t needed);
  bool full_ = false;
  RecoverFailures* failures_ = nullptr;
  // The names this recovery made, each as a 64-bit digest of its folder and name as that
  // folder compares names: a few bytes per file for recoveries of millions.
  // Two names with one digest only make the later output take a "-NN" name where the earlier
  // is (claimed_ also asks whether something is there), never replace anything.
  std::unordered_set<uint64_t> made_;
  std::unordered_set<uint64_t> held_;  // names hold_name keeps from every output
  // fold_name_case is coarser than the folders that fold case by their own one-to-one tables
  // (exFAT, NTFS): "Straße" and "STRASSE", "ſ" and "S", a decomposed and a precomposed "Ä"
  // are one key to it and two names to them. So that such a name is not taken for another
  // output's, each output is also kept under its name with only ASCII letters folded (which
  // every such folder folds: made_exact_), and in spellings_ (by its made_ digest) the
  // spelling of each output that fold_name_case changes beyond ASCII case. A name whose key
  // is taken but whose spelling is not is then asked of the folder against those spellings.
  std::unordered_set<uint64_t> made_exact_;
  std::unordered_map<uint64_t, std::vector<std::string>> spellings_;
  // Answers of same_name_, by the digest of the folder and the two spellings.
  mutable std::unordered_map<uint64_t, bool> same_;
  // Folder names whose place held something else than a folder (by the digest of their folder
  // and name, as for made_): the free name the folder was made under instead.
  std::unordered_map<uint64_t, std::string> redirected_;
  // For each folder (its digest) met by this recovery, whether it folds case.
  mutable std::unordered_map<uint64_t, bool> folds_;
  // The folders make_folder opened, by descriptor: the device and inode the descriptor had
  // then and the folder's digest, made from its parent's digest and its name as the parent
  // compares names. A folder the recovery did not open by name (the walk's own) is known by
  // the digest of its device and inode; so is a descriptor number that now holds another
  // folder.
  struct KnownFolder {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t digest = 0;
  };
  std::unordered_map<int, KnownFolder> folders_;
  // The folders (by device and inode) swept of what a recovery that did not end left.
  std::unordered_set<uint64_t> swept_;
  // The names of the current folder's items under the name rules (as keys of that folder),
  // once asked for.
  bool items_known_ = false;
  std::unordered_set<std::string> items_;
  std::string base_;
  bool have_user_ = false;
  NV::platform::InvokingUser user_;
  std::vector<MediaFileIdentity> sources_;
  // The mount table when the recovery began, and each source file's place in its file
  // system: its device and its path from that file system's root, whatever mount (a bind
  // mount of a folder of it) the destination reaches it through.
  std::vector<NV::platform::MountEntry> mounts_;
  struct SourcePlace {
    uint64_t device = 0;
    std::string path;
  };
  std::vector<SourcePlace> source_places_;
};
