// Post-processing of a raw HFS catalog: work modes, the phase pipeline, thread records and
// orphans, duplicate entries, hard links and directory links.
//
// Every phase works on files of the scan folder and keeps memory independent of the
// catalog's size: keys are walked through the block cache or streamed, lists are sorted by
// the external record sort, and the virtual keys of directory links go into SQLite.
#include "backend/filesystems/hfs/hfs_postprocess.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/loss_lines.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"
#include "common/localized_string.h"

using namespace engine_error;

namespace {

std::string tr(const char* text) { return NVLocalizedString(text).c_str(); }

// Numbered work files of post-processing (the record sort uses "sort.N" names, the
// catalog store kCatWorkFile).
constexpr int32_t kTempKeys = kCatWorkFile + 1;
// Two passes write to this number in turn, hfs_process_threads and markThreadOrphans. Each renames
// it over the list it rewrote before the pipeline moves on, so the two never need it at once.
constexpr int32_t kTempThreads = kCatWorkFile + 2;

// By number, then by the volume a deep scan found it in: a link finds the file of its number
// in its own volume only.
int compareTargets(void*, const void* a, const void* b) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  if (target_number(p) != target_number(q)) return target_number(p) < target_number(q) ? -1 : 1;
  if (target_volume(p) != target_volume(q)) return target_volume(p) < target_volume(q) ? -1 : 1;
  return 0;
}

// Among records of one id the lowest parent comes first, and that is the record
// hfs_process_threads keeps: ids and parents (20,7) and (20,5) sort as (20,5), (20,7), so parent 5
// survives. The fields are compared rather than subtracted, because a difference of unsigned
// 32-bit ids does not fit an int.
int compareThreads(void*, const void* av, const void* bv) {
  const uint8_t* a = static_cast<const uint8_t*>(av);
  const uint8_t* b = static_cast<const uint8_t*>(bv);
  if (thread_id(a) != thread_id(b)) return thread_id(a) < thread_id(b) ? -1 : 1;
  if (thread_parent(a) != thread_parent(b)) return thread_parent(a) < thread_parent(b) ? -1 : 1;
  return 0;
}

// Ignores the parent, so that a probe holding nothing but an id finds its record. It may search a
// file sorted by compareThreads, whose first criterion is the same id.
int compareThreadIds(void*, const void* a, const void* b) {
  const uint32_t x = thread_id(static_cast<const uint8_t*>(a));
  const uint32_t y = thread_id(static_cast<const uint8_t*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// Brings orphans that lack the same parent next to each other. hfs_build_orphans_folder depends on
// it: it looks a single record ahead to tell a group from a lone orphan.
int compareKeyParents(void*, const void* a, const void* b) {
  const int64_t x = key_parent_id(static_cast<const uint8_t*>(a));
  const int64_t y = key_parent_id(static_cast<const uint8_t*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// A record file of the scan folder with its record size and comparison.
RecordFile* listFile(HfsFsContext* ctx, const char* name, int32_t size, RecordCompare compare, int flags = 0) {
  // Nothing is opened here; the caller sorts the handle or opens it for reading or writing, and
  // frees it. The result is null when no handle could be made.
  RecordFile* f = recfile_new(ctx->common.storage, name, flags);
  if (!f) return nullptr;
  recfile_set_record_size(f, size);
  recfile_set_compare(f, compare, ctx);
  return f;
}

// Sorts a named work file of fixed records in place: 0 or negative.
int sortNamed(HfsFsContext* ctx, const char* name, int32_t size, RecordCompare compare, const char* title) {
  // The handle is freed before returning, so callers can go on to open the same name as a plain
  // stream.
  RecordFile* f = listFile(ctx, name, size, compare, kRecfileLargeSort | kRecfileWorkFile);
  if (!f) return -1;
  const int st = recfile_sort_titled(f, tr(title).c_str(), 0);
  recfile_free(&f);
  return st;
}

uint32_t keyFlagsNotWritable() { return kKeyRoot | kKeyConverted; }

// Writes a changed key back into the cache unless it lives outside "keys".
void writeBack(HfsFsContext* ctx, uint8_t* key) {
  if (!(key_flags(key) & keyFlagsNotWritable())) cat_key_changed(ctx, key);
}

bool cancelled() { return progress_cancel_requested(); }

}  // namespace

// ---- Work modes ----

void hfs_close_thread_files(HfsFsContext* ctx) {
  // The two link lists are closed but their handles are kept: hfs_sort_link_targets and
  // kWorkResolveTargets use them again, and hfs_finish_inode_refs frees them. Catalog access stays
  // as it was, so kWorkClosed alone does not mean that the catalog is closed too.
  if (!ctx) return;
  file_free(&ctx->thread_file);
  file_free(&ctx->tnames_file);
  recfile_close_if(ctx->inodes);
  recfile_close_if(ctx->pvt_dirs);
  ctx->common.mode = kWorkClosed;
}

// Also ends the catalog's access. Phases call it before they open, cut or replace "keys" by name,
// since the catalog store may still hold that file.
void hfs_close_work_files(HfsFsContext* ctx) {
  if (!ctx) return;
  hfs_close_thread_files(ctx);
  cat_end_access(ctx);
}

// Returns 0 or a negative status. The files of the previous mode are closed before those of the
// new one are opened, and the mode is recorded after that has worked, so a failed switch leaves
// kWorkClosed behind rather than a mode without its files.
int hfs_set_work_mode(HfsFsContext* ctx, int32_t mode) {
  if (!ctx) return -1;
  // A request for kWorkClosed does not take this shortcut. hfs_close_thread_files sets that mode
  // without ending catalog access, so closing twice can still have work to do.
  if (ctx->common.mode == mode && mode != kWorkClosed) {
    // The open files stay; the catalog may have been switched by a sort meanwhile.
    const int catalogMode = mode == kWorkCreate              ? kCatModeCreate
                            : mode == kWorkAppend || mode == kWorkCatalogAppend ? kCatModeAppend
                            : mode == kWorkResolveTargets    ? kCatModeKeysUpdate
                                                             : kCatModeNodes;
    return cat_require_mode(ctx, catalogMode);
  }
  if (ctx->common.mode != kWorkClosed) hfs_close_thread_files(ctx);
  storage* s = ctx->common.storage;
  int st = 0;
  switch (mode) {
    case kWorkClosed:
      hfs_close_work_files(ctx);
      return 0;
    case kWorkCreate:
      if ((st = cat_require_mode(ctx, kCatModeCreate)) != 0) return st;
      // Mode "wb" starts both files empty. A null handle is not caught here but after the switch,
      // where create and append share the check.
      ctx->thread_file = storage_open(s, "thread", "wb", FILE_KIND_STREAM);
      ctx->tnames_file = storage_open(s, "tnames", "wb", FILE_KIND_STREAM);
      break;
    case kWorkAppend:
      if ((st = cat_require_mode(ctx, kCatModeAppend)) != 0) {
        add_error_errno(kCatOpenAppend);
        return st;
      }
      ctx->thread_file = storage_open(s, "thread", "ab", FILE_KIND_STREAM);
      ctx->tnames_file = storage_open(s, "tnames", "ab", FILE_KIND_STREAM);
      if (!ctx->thread_file || !ctx->tnames_file) add_error_errno(kCatOpenAppend);
      break;
    case kWorkNodes:
      st = cat_require_mode(ctx, kCatModeNodes);
      if (st == 0) ctx->common.mode = kWorkNodes;
      return st;
    case kWorkCatalogAppend:
      if ((st = cat_require_mode(ctx, kCatModeAppend)) != 0) {
        add_error_errno(kCatOpenAppend);
        return st;
      }
      ctx->common.mode = kWorkCatalogAppend;
      return 0;
    case kWorkCollectTargets: {
      // Node mode lets hfs_process_keynums walk and change keys while it appends to the two lists.
      if ((st = cat_require_mode(ctx, kCatModeNodes)) != 0) return st;
      struct {
        RecordFile** file;
        const char* name;
        const char* title;
      } lists[] = {{&ctx->inodes, "hfsp_inodes", "HFS+ iNodes"}, {&ctx->pvt_dirs, "hfsp_pvt_dirs", "HFS+ private dirs"}};
      for (auto& l : lists) {
        if (*l.file && (*l.file)->mode == kRecfileModeWriting) continue;
        recfile_free(l.file);
        *l.file = listFile(ctx, l.name, kLinkTargetSize, compareTargets, kRecfileLargeSort);
        if (!*l.file || recfile_open_write(*l.file) != 0) {
          hfs_close_work_files(ctx);
          return -1;
        }
        recfile_set_title(*l.file, "%s", l.title);
      }
      ctx->common.mode = kWorkCollectTargets;
      return 0;
    }
    case kWorkResolveTargets:
      // This catalog mode gives hfs_convert_inode_refs the open "keys" file to read and write
      // directly. The lists must have been sorted with compareTargets by now, because lookupTarget
      // searches them by that order.
      if ((st = cat_require_mode(ctx, kCatModeKeysUpdate)) != 0) return st;
      for (RecordFile** l : {&ctx->inodes, &ctx->pvt_dirs}) {
        if (!*l) *l = listFile(ctx, l == &ctx->inodes ? "hfsp_inodes" : "hfsp_pvt_dirs", kLinkTargetSize, compareTargets);
        if (!*l || recfile_open_read(*l) != 0) {
          hfs_close_work_files(ctx);
          return -1;
        }
      }
      ctx->common.mode = kWorkResolveTargets;
      return 0;
    default:
      add_error(kHfsWorkMode);
      return -1;
  }
  // Create and append are the modes that get this far; the others returned inside the switch. One
  // missing file closes everything, so that "thread" is not written without "tnames".
  if (!ctx->thread_file || !ctx->tnames_file) {
    hfs_close_work_files(ctx);
    return -1;
  }
  // Each thread record notes where its name starts in "tnames": counted here rather than
  // asked of the file (a flush and a stat) for every record.
  ctx->tnames_end = mode == kWorkCreate ? 0 : file_length(ctx->tnames_file);
  if (ctx->tnames_end < 0) {
    hfs_close_work_files(ctx);
    return -1;
  }
  ctx->common.mode = mode;
  return 0;
}

// ---- Phase 1 ----

int hfs_initial_pass(HfsFsContext* ctx) {
  log_info("Catalog info, initial pass");
  storage* s = ctx->common.storage;
  // "keys" is read by name below and may be cut, so no catalog handle on it may stay open.
  hfs_close_work_files(ctx);
  // Caches and virtual keys of an earlier run are rebuilt by the later phases; until then
  // they would describe keys that no longer exist.
  for (const char* name : {"children_cache", "bits_cache", "misc_cache", "main_keynum_cache", "keys_converted"})
    storage_delete(s, name);
  // The value -1 stands for no virtual keys; hfs_convert_directory_hard_links sets a real start
  // once it has added some.
  ctx->start_converted_keynum = -1;
  ctx->num_converted_keynums = 0;
  FileRecord* in = storage_open(s, "keys", "rb", FILE_KIND_STREAM);
  if (!in) {
    add_error(kHfsInitialOpenKeys);
    return -1;
  }
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Processed $p of $P catalog keys").c_str());
  ctx->common.biggest_id = 0;
  uint8_t key[kCatKeySize];
  int64_t count = 0;
  for (;;) {
    const int got = file_read_next(in, key, kCatKeySize);
    // The end of the file, a partial record and a failed read all end the loop here. The count
    // therefore covers whole records, which the cut below relies on.
    if (got != static_cast<int>(kCatKeySize)) break;
    if (cancelled()) {
      file_free(&in);
      progress_pop();
      add_error(kHfsInitialCancelled);
      return -1;
    }
    const int64_t id = key_id(key);
    // Later phases take new ids by counting up from biggest_id, so negative ids and those from
    // 0xFFFFFFF0 up are left out. With ids 25 and 0xFFFFFFF5 in the catalog the maximum is 25 and
    // the next new id is 26.
    if (id >= 0 && id < 0xFFFFFFF0LL) ctx->common.biggest_id = std::max(ctx->common.biggest_id, id);
    cat_progress_at(++count);
  }
  progress_pop();
  // Even an empty catalog then hands out new ids from 3 on, above the root folder's id 2.
  ctx->common.biggest_id = std::max<int64_t>(ctx->common.biggest_id, 2);
  file_free(&in);
  ctx->n_main_keys_total = count;
  // "keys" holds exactly the whole records read: a partial record at its end (or whatever
  // follows a failed read) is cut off.
  const int64_t whole = count * static_cast<int64_t>(kCatKeySize);
  if (storage_file_size(s, "keys") != whole) {
    FileRecord* keys = storage_open(s, "keys", "R+b", FILE_KIND_FD);
    const bool cut = keys && file_truncate(keys, whole) == 0;
    // The handle is freed whether or not the cut worked, and a failed close counts as a failure as
    // well.
    if (file_free(&keys) != 0 || !cut) {
      add_error(kHfsInitialReplace);
      return -1;
    }
  }
  log_info("Initial phase read %u keys", static_cast<unsigned>(count));
  return 0;
}

int hfs_sort_keys_by_id(HfsFsContext* ctx) {
  // The sort's result is 64 bits wide and may be positive. The pipeline stops at any status other
  // than 0, so positive results become 0 here.
  const int64_t st = cat_sort_with_options(ctx, kCatSortById, nullptr, nullptr);
  return st < 0 ? static_cast<int>(st) : 0;
}

namespace {

// The sort by id after the duplicate phases. When they renumbered no id (the order by id
// stands) and dropped no record (the key index stands), every id is unique and sorting
// again would write the same file: it is skipped.
int resortKeysById(HfsFsContext* ctx) {
  // hfs_renumber_duplicate_ids reports its changes by setting the order to kCatUnsorted,
  // hfs_purge_true_duplicates by setting index_stale. A new phase that moves or drops keys before
  // this point has to set one of them too, or the sort is skipped.
  if (ctx->sort == kCatSortById && !ctx->cat->index_stale) return 0;
  return hfs_sort_keys_by_id(ctx);
}

}  // namespace

// ---- Threads and orphans ----

int hfs_process_threads(HfsFsContext* ctx) {
  storage* s = ctx->common.storage;
  log_info("Processing %lld threads",
           static_cast<long long>(storage_file_size(s, "thread") / static_cast<int64_t>(kThreadRecordSize)));
  hfs_close_work_files(ctx);
  storage_touch(s, "thread");
  // The sort puts records of one id next to each other, so the loop below can drop repeats by
  // remembering just the previous id.
  if (sortNamed(ctx, "thread", kThreadRecordSize, compareThreads, "Sorting threads") != 0) {
    add_error(kHfsThreadSort);
    return -1;
  }
  ctx->n_threads = 0;
  FileRecord* in = storage_open(s, "thread", "rb", FILE_KIND_STREAM);
  FileRecord* out = storage_open_number(s, kTempThreads, "wb");
  if (!in || !out) {
    file_free(&in);
    file_free(&out);
    add_error(kHfsThreadDedupOpen);
    return -1;
  }
  const int64_t total = storage_file_size(s, "thread") / static_cast<int64_t>(kThreadRecordSize);
  progress_push(0, total);
  uint8_t rec[kThreadRecordSize];
  bool haveLast = false;
  uint32_t lastId = 0;
  int status = 0;
  while (file_read_next(in, rec, kThreadRecordSize) == static_cast<int>(kThreadRecordSize)) {
    // Records (20,5), (20,7), (21,5) leave (20,5) and (21,5), and n_threads becomes 2. The flag is
    // needed because 0 is a possible first id and lastId starts at 0.
    if (haveLast && thread_id(rec) == lastId) continue;
    haveLast = true;
    lastId = thread_id(rec);
    if (file_write_full(out, rec, kThreadRecordSize) != 0) {
      add_error(kHfsThreadDedupWrite);
      status = -3;
      break;
    }
    ++ctx->n_threads;
    progress_inc();
  }
  progress_pop();
  file_free(&in);
  // Buffered bytes may reach the disk no earlier than at the close, so its result counts as a
  // write result. Unless an earlier write already failed, it sets the status.
  if (workfile_free(&out) != 0 && status == 0) {
    add_error(kHfsThreadDedupWrite);
    status = -3;
  }
  if (status != 0) {
    storage_delete_number(s, kTempThreads);
    return status;
  }
  // The shortened list takes the name "thread" after it was written and closed in full. Up to then
  // a failure deletes the work file and leaves the sorted original in place.
  if (storage_rename_number(s, kTempThreads, "thread") != 0) return -1;
  return 0;
}

namespace {

// The path of the item named name in the folder of id parent, through the folders the
// catalog holds (keys sorted by id): "/<volume>/a/b/name", with "..." where a folder above is
// not known.
std::string lostItemPath(HfsFsContext* ctx, uint32_t parent, const std::string& name) {
  // The path is built from the item upwards: "/c" becomes "/b/c" and then "/a/b/c". The climb ends
  // at an id that untags to 2 or less. The limit of 64 steps also ends a climb through folders
  // that are each other's parents; the path then keeps what it has.
  std::string path = "/" + name;
  int64_t id = parent;
  for (int depth = 0; hfs_deep_untag(id) > 2 && depth < 64; ++depth) {
    const uint8_t* key = cat_get_key_by_id(ctx, id, 2);
    char folder[1024] = {};
    if (!key || cat_get_name(ctx, key, folder, sizeof folder) < 0) {
      path = "/..." + path;
      break;
    }
    path = "/" + std::string(folder) + path;
    id = key_parent_id(key);
  }
  const std::string volume = hfs_volume_in_line(ctx);  // quoted
  return log_name(volume.substr(1, volume.size() - 2) + path);
}

// The files whose records a catalog node lost to sectors that could not be read, named on
// the node's line by their thread records: each lost file goes to the node whose kept records
// have parents around its own, or to the one such node when it is the scan's only lost one.
void nameLostRecords(HfsFsContext* ctx, const std::vector<const HfsFileThread*>& lost) {
  HfsScanState* state = hfs_scan_state(ctx);
  if (!state || lost.empty() || state->gap_node_lines.empty()) return;
  // With a single damaged node in the whole scan each lost file must have been in it, so the range
  // test is not needed. Both lists are checked because a reported node need not have a line with a
  // parent range.
  const bool onlyNode = state->gap_node_lines.size() == 1 && state->reported_nodes.size() == 1;
  std::vector<std::vector<std::string>> named(state->gap_node_lines.size());
  for (const HfsFileThread* t : lost) {
    for (size_t k = 0; k < state->gap_node_lines.size(); ++k) {
      const HfsGapNodeLine& line = state->gap_node_lines[k];
      // The first node whose range holds the parent takes the file, and the search stops, so no
      // file is named on two lines. With ranges 20 to 35 and 30 to 50, a parent of 32 goes to the
      // first; a parent of 60 is named nowhere.
      if (onlyNode || (line.minParent <= t->parent && t->parent <= line.maxParent)) {
        named[k].push_back(lostItemPath(
            ctx, t->parent, state->file_thread_names.substr(t->nameAt, t->nameLength)));
        break;
      }
    }
  }
  constexpr size_t kMostNamed = 10;
  for (size_t k = 0; k < named.size(); ++k) {
    if (named[k].empty()) continue;
    // A deep scan may read a thread record twice: each file is named once.
    std::sort(named[k].begin(), named[k].end());
    named[k].erase(std::unique(named[k].begin(), named[k].end()), named[k].end());
    std::string list;
    for (size_t i = 0; i < named[k].size() && i < kMostNamed; ++i) list += (i ? ", \"" : "\"") + named[k][i] + "\"";
    // Twelve names give the first ten in sorted order followed by "and 2 more".
    if (named[k].size() > kMostNamed) list += " and " + std::to_string(named[k].size() - kMostNamed) + " more";
    const std::string& text = state->gap_node_lines[k].text;
    const std::string amended = text + ": " + list + " (their thread records name them)";
    // The longer text is logged when the error list had the old line to amend, so the log and the
    // list do not drift apart.
    if (error_list_amend_loss(text, amended)) log_error("%s", amended.c_str());
  }
}

// Notes, by parent id and name, each file whose thread record was read but whose own record
// the catalog does not hold (keys sorted by id, in node mode), and names them on the line of
// the node that lost them; the threads are let go.
void noteLostRecords(HfsFsContext* ctx) {
  HfsScanState* state = hfs_scan_state(ctx);
  if (!state) return;
  state->lost_records.clear();
  // Holds pointers into state->file_threads, so the naming below has to finish before that vector
  // is let go.
  std::vector<const HfsFileThread*> lost;
  for (const HfsFileThread& t : state->file_threads)
    if (!cat_get_key_by_id(ctx, t.id, 2)) {
      state->lost_records.insert({t.parent, t.name});
      lost.push_back(&t);
    }
  nameLostRecords(ctx, lost);
  // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
  // capacity for the rest of the post-processing.
  std::vector<HfsFileThread>().swap(state->file_threads);
  std::string().swap(state->file_thread_names);
  state->gap_node_lines.clear();
}

}  // namespace

// Returns the number of orphans or a negative status. A key whose parent is in the catalog is an
// orphan if that parent is no folder or is the key itself. If the parent is missing but has a
// thread record, the record goes to "thrnew" so the folder can be rebuilt. If neither is known,
// the key goes to "orphans". A file in lost folder 30 is thus rescued when a thread for 30 exists.
int64_t hfs_find_orphans(HfsFsContext* ctx) {
  ctx->n_orphans = 0;
  log_info("Finding orphan nodes");
  if (ctx->sort != kCatSortById) {
    log_error("%s: keys not sorted properly", "hfs_find_orphans");
    add_error(kHfsOrphansUnsorted);
    return -1;
  }
  storage* s = ctx->common.storage;
  FileRecord* orphans = storage_open(s, "orphans", "wb", FILE_KIND_STREAM);
  if (!orphans) {
    add_error(kHfsOrphansCreate);
    return -1;
  }
  // The file is opened for appending, so records of an earlier run would otherwise stay in front
  // of the new ones.
  storage_delete(s, "thrnew");
  FileRecord* thrnew = storage_open(s, "thrnew", "ab", FILE_KIND_STREAM);
  storage_touch(s, "thread");
  RecordFile* threads = listFile(ctx, "thread", kThreadRecordSize, compareThreadIds);
  if (threads) {
    // The search is held to the count that hfs_process_threads sets after dropping repeated ids.
    // Without a readable thread list the pass still runs, and each key whose parent is missing
    // then counts as an orphan.
    threads->record_count = std::min<int64_t>(threads->record_count, ctx->n_threads);
    if (recfile_open_read(threads) != 0) recfile_free(&threads);
  }
  int64_t rescued = 0;
  int64_t status = 0;
  if (hfs_set_work_mode(ctx, kWorkNodes) == 0) {
    progress_push(0, ctx->n_keys_total);
    progress_set_message(tr("Found $c orphans").c_str());
    for (int64_t j = 0; j < ctx->n_main_keys_total; ++j) {
      if (cancelled()) {
        add_error(kHfsOrphansCancelled);
        status = -5;
        break;
      }
      cat_progress_at(j);
      uint8_t* key = cat_get_key_by_num_(ctx, j, 1, 1, nullptr);
      if (!key) break;
      // hfs_renumber_duplicate_ids leaves its mark on a key when it renumbers the very key its
      // walk stands on, as the walk does not come back to it. Those marks are cleared here.
      if (key_flags(key) & kKeyDupMark) {
        key_set_flags(key, key_flags(key) & ~kKeyDupMark);
        writeBack(ctx, key);
      }
      uint8_t k[kCatKeySize];
      // The lookups by id below go through the cache as well and may replace what the pointer
      // shows, so the rest of the step works on a copy.
      std::memcpy(k, key, kCatKeySize);
      const int64_t id = key_id(k), pid = key_parent_id(k);
      // The top folders: the volume's root (or that of a volume a deep scan tagged apart)
      // and the Orphans Folder.
      if (pid == kHfsIdRoot &&
          (hfs_deep_untag(id) == kHfsIdCatalog || ((key_flags(k) & kKeySynthetic) && id == ctx->id_orphans)))
        continue;
      bool orphan = false;
      const uint8_t* parent = cat_get_key_by_id(ctx, pid, 2);
      if (parent) {
        // A folder that names itself as its parent could not be reached from the root, so it is
        // placed with the orphans.
        orphan = !(key_flags(parent) & kKeyFolder) || id == pid;
      } else {
        uint8_t probe[kThreadRecordSize] = {};
        write_le32(probe, static_cast<uint32_t>(pid));
        uint8_t found[kThreadRecordSize];
        // The probe holds 32 bits, so a wider parent id must not be looked up: 0x100000014 would
        // be cut to 0x14 and match the thread of an unrelated folder.
        const bool inThreads = pid >= 0 && pid <= 0xFFFFFFFFLL && threads &&
                               recfile_find_equal(threads, probe, found) >= 0;
        if (inThreads) {
          // The thread is appended once for each child that needs it, so a folder with ten rescued
          // children is in "thrnew" ten times until hfs_add_new_thread_dirs drops the repeats. The
          // rescued count is one of items, not of folders.
          if (!thrnew || file_write_full(thrnew, found, kThreadRecordSize) != 0) {
            add_error(kHfsThrnewWrite);
            status = -3;
            break;
          }
          ++rescued;
        } else {
          orphan = true;
        }
      }
      if (orphan) {
        if (file_write_full(orphans, k, kCatKeySize) != 0) {
          add_error(kHfsOrphansWrite);
          status = -3;
          break;
        }
        ++ctx->n_orphans;
        progress_set_count(static_cast<int32_t>(ctx->n_orphans));
      }
    }
    progress_pop();
    // Runs while node mode and the order by id still hold, and not after a cancelled or failed
    // walk.
    if (status == 0) noteLostRecords(ctx);
  }
  recfile_free(&threads);
  if (workfile_free(&thrnew) != 0 && status == 0) status = -3;
  if (workfile_free(&orphans) != 0 && status == 0) status = -3;
  log_info("Rescued %d items, %lld orphans remaining", static_cast<int>(rescued), static_cast<long long>(ctx->n_orphans));
  return status != 0 ? status : ctx->n_orphans;
}

// Adds a synthetic folder for each distinct id in "thrnew". Returns how many of them are orphans
// themselves, or a negative status. markThreadOrphans must have set the flags before, as the
// records are taken at their word here.
int hfs_add_new_thread_dirs(HfsFsContext* ctx) {
  storage* s = ctx->common.storage;
  hfs_close_work_files(ctx);
  if (storage_file_size(s, "thrnew") < static_cast<int64_t>(kThreadRecordSize)) return 0;
  if (sortNamed(ctx, "thrnew", kThreadRecordSize, compareThreads, "Sorting new thread dirs") != 0) {
    add_error(kHfsThrnewSort);
    return -1;
  }
  FileRecord* in = storage_open(s, "thrnew", "rb", FILE_KIND_STREAM);
  FileRecord* tnames = storage_open(s, "tnames", "rb", FILE_KIND_FD);
  if (!in) {
    file_free(&tnames);
    return -1;
  }
  // This mode opens the catalog for appending but not the thread files; "tnames" is being read
  // here.
  if (hfs_set_work_mode(ctx, kWorkCatalogAppend) != 0) {
    file_free(&in);
    file_free(&tnames);
    add_error_errno(kHfsThreadDirsAppend);
    return -1;
  }
  FileRecord* orphans = storage_open(s, "orphans", "ab", FILE_KIND_STREAM);
  if (!orphans) {
    file_free(&in);
    file_free(&tnames);
    hfs_close_work_files(ctx);
    add_error(kHfsThreadDirsOrphans);
    return -1;
  }
  int added = 0, orphanCount = 0, status = 0;
  uint8_t rec[kThreadRecordSize];
  bool haveLast = false;
  uint32_t lastId = 0;
  while (file_read_next(in, rec, kThreadRecordSize) == static_cast<int>(kThreadRecordSize)) {
    if (haveLast && thread_id(rec) == lastId) continue;
    haveLast = true;
    lastId = thread_id(rec);
    uint8_t entry[kCatNameMax + 2] = {};
    // A name is stored as a length byte and then its bytes. The longest possible entry is
    // requested, so the last name of the file may come back shorter and is still good if it covers
    // its own length: a length of 5 needs 6 bytes.
    const int got = tnames ? file_pread(tnames, entry, kCatNameMax + 1, thread_name_offset(rec)) : -1;
    if (got < 0) {
      add_error(kHfsThreadNameSeek);
      continue;
    }
    // Also bounds the copy below: no more than kCatNameMax + 1 bytes were read, so the length is
    // at most kCatNameMax and the zeroed buffer keeps its terminator. A name that fails costs its
    // own folder, not the pass.
    if (got < 1 || got < entry[0] + 1) {
      add_error(kHfsThreadNameRead);
      continue;
    }
    if (entry[0] == 0) continue;
    char name[kCatNameMax + 1] = {};
    std::memcpy(name, entry + 1, entry[0]);
    if ((status = cat_write_synthetic_folder(ctx, name, thread_id(rec), thread_parent(rec))) < 0) break;
    ++added;
    // Bit 0 comes from markThreadOrphans. Id and parent are enough for the record, because
    // hfs_build_orphans_folder reads no other field of an "orphans" entry.
    if (thread_flags(rec) & 1) {
      uint8_t key[kCatKeySize] = {};
      key_set_id(key, thread_id(rec));
      key_set_parent_id(key, thread_parent(rec));
      if (file_write_full(orphans, key, kCatKeySize) != 0) {
        status = -3;
        break;
      }
      ++orphanCount;
    }
  }
  file_free(&in);
  file_free(&tnames);
  if (workfile_free(&orphans) != 0 && status == 0) status = -3;
  log_info("Added %d new thread dirs (%d orphans)", added, orphanCount);
  hfs_close_work_files(ctx);
  return status < 0 ? status : orphanCount;
}

namespace {

// Marks each rescued thread record whose parent names no found folder.
int markThreadOrphans(HfsFsContext* ctx) {
  // Runs before hfs_add_new_thread_dirs, so the lookup sees the folders that the catalog held
  // already and not those still waiting in "thrnew".
  storage* s = ctx->common.storage;
  if (hfs_set_work_mode(ctx, kWorkNodes) != 0) return -1;
  FileRecord* in = storage_open(s, "thrnew", "rb", FILE_KIND_STREAM);
  FileRecord* out = storage_open_number(s, kTempThreads, "wb");
  if (!in || !out) {
    file_free(&in);
    file_free(&out);
    add_error(kHfsThrnewRewrite);
    return -3;
  }
  uint8_t rec[kThreadRecordSize];
  int64_t total = 0, marked = 0;
  int status = 0;
  while (file_read_next(in, rec, kThreadRecordSize) == static_cast<int>(kThreadRecordSize)) {
    const uint8_t* parent = cat_get_key_by_id(ctx, thread_parent(rec), 0);
    const bool orphan = !parent || !(key_flags(parent) & kKeyFolder);
    // The bit is written both ways, so the outcome does not depend on what the record carried
    // before. The other flag bits are kept.
    thread_set_flags(rec, orphan ? (thread_flags(rec) | 1) : (thread_flags(rec) & ~1u));
    marked += orphan;
    ++total;
    if (file_write_full(out, rec, kThreadRecordSize) != 0) {
      add_error(kHfsThrnewRewrite);
      status = -3;
      break;
    }
  }
  file_free(&in);
  if (workfile_free(&out) != 0 && status == 0) status = -3;
  if (status != 0 || storage_rename_number(s, kTempThreads, "thrnew") != 0) return status != 0 ? status : -3;
  log_info("%d of %lld new thread dirs were orphans", static_cast<int>(marked), static_cast<long long>(total));
  return 0;
}

// Adds the keys of "newdirs" to the catalog as synthetic folders.
int createNewDirs(HfsFsContext* ctx, const std::string& orphansName) {
  // Names follow the order of "newdirs": the first record is the top folder and gets orphansName,
  // the next ones "Folder 00001", "Folder 00002" and so on. hfs_build_orphans_folder must
  // therefore append the top folder before any other.
  storage* s = ctx->common.storage;
  if (hfs_set_work_mode(ctx, kWorkAppend) != 0) {
    add_error(kHfsNewdirsAppend);
    return -1;
  }
  FileRecord* in = storage_open(s, "newdirs", "rb", FILE_KIND_STREAM);
  if (!in) {
    add_error(kHfsNewdirsOpen);
    return -1;
  }
  const std::string folderFormat = tr("Folder %05lu");
  uint8_t key[kCatKeySize];
  int status = 0;
  for (unsigned long j = 0;; ++j) {
    // A read of 0 bytes is the normal end; any other short read means a torn record and fails the
    // phase.
    const int got = file_read_next(in, key, kCatKeySize);
    if (got == 0) break;
    if (got != static_cast<int>(kCatKeySize)) {
      add_error(kHfsNewdirsRead);
      status = -1;
      break;
    }
    char name[kCatNameMax + 1];
    if (j == 0) std::snprintf(name, sizeof name, "%s", orphansName.c_str());
    else std::snprintf(name, sizeof name, folderFormat.c_str(), j);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // Ids and parents were set by the caller. The synthetic flag lets later code tell these
    // folders from those of the volume; hfs_renumber_duplicate_ids, for one, never takes an id
    // away from a synthetic key that meets a real one.
    key_set_flags(key, key_flags(key) | kKeyFolder | kKeySynthetic);
    key_set_date(key, now);
    uint8_t extra[kCatExtraSize] = {};
    write_le32(extra + cat_extra_field::kCreated, now);
    write_le16(extra + cat_extra_field::kMode, 0777);
    if (cat_write_node(ctx, name, key, extra) != 0) {
      add_error(kHfsNewdirsKey);
      status = -3;
      break;
    }
  }
  file_free(&in);
  return status;
}

}  // namespace

// The steps build on each other: find orphans, mark the rescued folders that have no parent, add
// those folders, sort again if any were added, and then move the orphans into new folders. The new
// folders' keys are written last, so for a while orphans name parents that are not in the catalog
// yet.
int hfs_build_orphans_folder(HfsFsContext* ctx) {
  storage* s = ctx->common.storage;
  std::string orphansName = tr("Orphans Folder");
  // A translated name may be longer than a catalog name can be; the cut counts bytes.
  if (orphansName.size() > kCatNameMax) orphansName.resize(kCatNameMax);
  storage_delete(s, "newdirs");
  int64_t found = hfs_find_orphans(ctx);
  if (found < 0) return static_cast<int>(found);
  int64_t orphans = found;
  const int64_t keysBefore = ctx->n_keys_total;
  if (storage_file_size(s, "thrnew") >= static_cast<int64_t>(kThreadRecordSize)) {
    const int st = markThreadOrphans(ctx);
    if (st != 0) return st;
  }
  const int fromThreads = hfs_add_new_thread_dirs(ctx);
  if (fromThreads < 0) return fromThreads;
  orphans += fromThreads;
  // Appended folders lie behind the sorted keys. The lookups by id further down need the order by
  // id restored first.
  if (ctx->n_keys_total != keysBefore) {
    const int st = hfs_sort_keys_by_id(ctx);
    if (st != 0) return st;
  }
  int result = 0;
  if (orphans > 0) {
    hfs_close_work_files(ctx);
    if (sortNamed(ctx, "orphans", kCatKeySize, compareKeyParents, "Sorting orphans") != 0) {
      add_error(kHfsOrphansSort);
      return -1;
    }
    if (hfs_set_work_mode(ctx, kWorkNodes) != 0) return -1;
    FileRecord* in = storage_open(s, "orphans", "rb", FILE_KIND_STREAM);
    FileRecord* newdirs = storage_open(s, "newdirs", "ab", FILE_KIND_STREAM);
    // The zeroed key gets an id, a parent and sometimes a prefix; name, flags and dates are added
    // by createNewDirs.
    auto appendDir = [&](int64_t id, int64_t parent, const char* prefix) {
      uint8_t key[kCatKeySize] = {};
      key_set_id(key, id);
      key_set_parent_id(key, parent);
      if (prefix) key_set_prefix(key, prefix);
      return newdirs && file_write_full(newdirs, key, kCatKeySize) == 0;
    };
    if (!in || !appendDir(ctx->id_orphans, kHfsIdRoot, "Orph")) {
      file_free(&in);
      file_free(&newdirs);
      add_error(kHfsOrphansFolder);
      return -3;
    }
    progress_push(0, orphans);
    uint8_t cur[kCatKeySize], next[kCatKeySize];
    bool haveCur = file_read_next(in, cur, kCatKeySize) == static_cast<int>(kCatKeySize);
    bool inGroup = false;
    int64_t groupFolder = -1, sharedFolder = -1, sharedCount = 0;
    // At least 1, so a limit of 0 or less gives one orphan per shared folder.
    const int64_t limit = std::max<int64_t>(1, ctx->common.max_dir_entries);
    while (haveCur) {
      if (cancelled()) {
        add_error(kHfsOrphansPlaceCancelled);
        result = -5;
        break;
      }
      const bool haveNext = file_read_next(in, next, kCatKeySize) == static_cast<int>(kCatKeySize);
      // Orphans with lost parents 7, 7, 9, 12 and a biggest id of 900 show the split. The two from
      // 7 get folder 901 to themselves, so siblings stay together. Those from 9 and 12 are alone
      // and share folder 902, until it holds the limit and another is opened.
      const bool sameAsNext = haveNext && key_parent_id(next) == key_parent_id(cur);
      int64_t newParent;
      if (sameAsNext || inGroup) {
        if (!inGroup) {
          groupFolder = ++ctx->common.biggest_id;
          if (!appendDir(groupFolder, ctx->id_orphans, nullptr)) {
            add_error(kHfsOrphansGroup);
            result = -3;
            break;
          }
          inGroup = true;
        }
        newParent = groupFolder;
        // The last orphan of a group still goes into the group's folder; the flag is cleared for
        // the one after it.
        if (!sameAsNext) inGroup = false;
      } else {
        if (sharedFolder < 0 || sharedCount >= limit) {
          sharedFolder = ++ctx->common.biggest_id;
          sharedCount = 0;
          if (!appendDir(sharedFolder, ctx->id_orphans, nullptr)) {
            add_error(kHfsOrphansShared);
            result = -3;
            break;
          }
        }
        newParent = sharedFolder;
        ++sharedCount;
      }
      // The "orphans" file holds copies, so the key in the catalog is looked up and changed. One
      // that is not found is logged and passed over.
      uint8_t* key = cat_get_key_by_id(ctx, key_id(cur), 0);
      if (key) {
        key_set_parent_id(key, newParent);
        writeBack(ctx, key);
      } else {
        log_error("Can't find key ID %llx", static_cast<long long>(key_id(cur)));
      }
      progress_inc();
      if (!haveNext) break;
      std::memcpy(cur, next, kCatKeySize);
    }
    progress_pop();
    file_free(&in);
    if (workfile_free(&newdirs) != 0 && result == 0) result = -3;
    // Ends node mode before createNewDirs switches the catalog to appending.
    hfs_close_work_files(ctx);
    if (result == 0) result = createNewDirs(ctx, orphansName);
  }
  hfs_close_work_files(ctx);
  // Nothing later in the pipeline reads these work files, so they go even when placing the orphans
  // failed.
  for (const char* name : {"orphans", "thrnew", "newdirs", "thread", "tnames"}) storage_delete(s, name);
  log_info("Found %d orphans", static_cast<int>(orphans));
  return result;
}

// ---- Duplicates ----

int hfs_purge_true_duplicates(HfsFsContext* ctx) {
  log_info("Purging true duplicates");
  // Two keys are true duplicates when id, parent, size, kind and name agree and, for files, the
  // compared parts of the extra data as well. The earlier key is kept. Keys that share just the id
  // are left to hfs_renumber_duplicate_ids.
  if (hfs_set_work_mode(ctx, kWorkNodes) != 0) return -1;
  if (ctx->sort != kCatSortById) {
    log_error("%s: keys not sorted properly", "hfs_purge_true_duplicates");
    add_error(kHfsPurgeUnsorted);
    return -1;
  }
  storage* s = ctx->common.storage;
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Purging duplicates ($c found)").c_str());
  // Duplicates are marked first; "keys" is rewritten without them only when there are any.
  int64_t kept = 0, dropped = 0;
  int status = 0;
  for (int64_t i = 0; i < ctx->n_main_keys_total; ++i) {
    if (cancelled()) {
      add_error(kHfsPurgeCancelled);
      status = -1;
      break;
    }
    cat_progress_at(i);
    const uint8_t* found = cat_get_key_by_num_(ctx, i, 1, 1, nullptr);
    if (!found) break;
    uint8_t k[kCatKeySize];
    std::memcpy(k, found, kCatKeySize);
    if (key_flags(k) & kKeyDupMark) {
      progress_set_count(static_cast<int32_t>(++dropped));
      continue;
    }
    char kName[kCatNameMax + 1];
    int kLength = -2;  // read on the first candidate only
    uint8_t kExtra[kCatExtraSize];
    bool haveExtra = false;
    for (int64_t j = i + 1; j < ctx->n_main_keys_total && status == 0; ++j) {
      uint8_t* other = cat_get_key_by_num_(ctx, j, 2, 1, nullptr);
      // Compares a key with its neighbours in sorted order and stops at the first that differs in
      // id, parent or size, so the cost stays near one pass when ids are mostly unique.
      if (!other || key_id(other) != key_id(k) || key_parent_id(other) != key_parent_id(k) ||
          key_size(other) != key_size(k))
        break;
      // Hash and kind are in the key itself, so most differing names are ruled out without reading
      // a name. The run goes on after a mismatch, because a true duplicate may still follow.
      if (key_hash(other) != key_hash(k) || ((key_flags(other) ^ key_flags(k)) & kKeyFolder)) continue;
      if (kLength == -2) {
        kLength = cat_get_name(ctx, k, kName, sizeof kName);
        if (kLength < 0) {
          add_error(kHfsPurgeName);
          status = -1;
          break;
        }
      }
      char oName[kCatNameMax + 1];
      const int oLength = cat_get_name(ctx, other, oName, sizeof oName);
      if (oLength != kLength || std::memcmp(oName, kName, static_cast<size_t>(kLength)) != 0) continue;
      // For folders an equal id, parent and name is enough; the extra data is compared for files
      // alone.
      bool same = (key_flags(other) & kKeyFolder) != 0;
      if (!same) {
        if (!haveExtra) {
          const uint8_t* e = cat_get_extra(ctx, k, 0);
          if (!e) {
            log_error("Can't find extra information %d", 0);
            add_error(kHfsPurgeExtra);
            status = -1;
            break;
          }
          std::memcpy(kExtra, e, kCatExtraSize);
          haveExtra = true;
        }
        const uint8_t* oe = cat_get_extra(ctx, other, 1);
        if (!oe) {
          log_error("Can't find extra information %d", 0);
          add_error(kHfsPurgeExtra);
          status = -1;
          break;
        }
        // Just the extents in use are compared, at 8 bytes each: two data extents and one resource
        // extent compare 24 bytes from offset 96. What lies behind them may differ, and the cap
        // keeps a wrong count inside the list.
        const int extents = std::min(cat_extra_field::kMaxExtents, extra_data_extents(kExtra) + extra_rsrc_extents(kExtra));
        same = read_le32(kExtra + 80) == read_le32(oe + 80) && read_le32(kExtra + 84) == read_le32(oe + 84) &&
               extra_rsrc_size(kExtra) == extra_rsrc_size(oe) && kExtra[92] == oe[92] && kExtra[93] == oe[93] &&
               std::memcmp(kExtra + 96, oe + 96, static_cast<size_t>(extents) * 8) == 0;
      }
      if (same) {
        // Reading the name and the extra data may have moved the cached key, so it is fetched
        // again before it is changed.
        other = cat_get_key_by_num_(ctx, j, 2, 1, nullptr);
        key_set_flags(other, key_flags(other) | kKeyDupMark);
        writeBack(ctx, other);
      }
    }
    if (status != 0) break;
    ++kept;
  }
  progress_pop();
  if (status != 0) return status;
  // The second condition holds when a key could not be read and the walk ended early; "keys" is
  // then rewritten to match the totals set below. If neither holds, the file stays untouched.
  if (dropped > 0 || kept + dropped < ctx->n_main_keys_total) {
    // The keys kept are those that were not marked when the walk reached them: marks only
    // fall on later keys, so they are the unmarked ones now, as they were read then.
    FileRecord* out = storage_open_number(s, kTempKeys, "wb");
    if (!out) {
      add_error(kHfsPurgeTemp);
      return -1;
    }
    int64_t written = 0;
    // Ends after as many keys as the first walk kept, so unmarked keys it never reached are not
    // copied.
    for (int64_t i = 0; i < ctx->n_main_keys_total && written < kept; ++i) {
      const uint8_t* key = cat_get_key_by_num_(ctx, i, 1, 1, nullptr);
      if (!key) break;
      if (key_flags(key) & kKeyDupMark) continue;
      if (file_write_full(out, key, kCatKeySize) != 0) {
        add_error(kHfsPurgeWrite);
        status = -3;
        break;
      }
      ++written;
    }
    const bool closed = file_free(&out) == 0;
    // A count that falls short returns -1, a failed close -3. In both cases the old "keys" stays
    // as it was.
    if (status != 0 || !closed || written != kept) {
      storage_delete_number(s, kTempKeys);
      return status != 0 ? status : closed ? -1 : -3;
    }
    hfs_close_work_files(ctx);
    if (cat_replace_keys(ctx, kTempKeys) != 0) {
      add_error(kHfsPurgeReplace);
      return -1;
    }
    // Dropping records shifts the position of the keys behind them, so the index no longer fits;
    // resortKeysById sees the flag and sorts again.
    ctx->cat->index_stale = true;
  }
  ctx->n_main_keys_total = ctx->n_keys_total = kept;
  log_info("Purged %d true duplicate nodes", static_cast<int>(dropped));
  return 0;
}

int hfs_renumber_duplicate_ids(HfsFsContext* ctx) {
  log_info("Renumbering duplicate IDs");
  if (ctx->sort != kCatSortById) {
    log_error("%s: keys not sorted properly", "hfs_renumber_duplicate_ids");
    add_error(kHfsRenumberUnsorted);
    return -1;
  }
  // Ids have to be unique before parents are looked up by id. Where several keys share one, a
  // single key keeps it and the others get new ids from biggest_id upwards.
  if (hfs_set_work_mode(ctx, kWorkNodes) != 0) return -1;
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Renumbering duplicates ($c found)").c_str());
  int count = 0;
  int status = 0;
  for (int64_t i = 0; i < ctx->n_main_keys_total && status == 0; ++i) {
    if (cancelled()) {
      add_error(kHfsRenumberCancelled);
      status = -1;
      break;
    }
    cat_progress_at(i);
    uint8_t* q = cat_get_key_by_num_(ctx, i, 1, 1, nullptr);
    if (!q) break;
    // A marked key already got a fresh id earlier in the walk, so it has no rival left. Its mark
    // is cleared and the walk goes on.
    if (key_flags(q) & kKeyDupMark) {
      key_set_flags(q, key_flags(q) & ~kKeyDupMark);
      writeBack(ctx, q);
      continue;
    }
    const int64_t id = key_id(q);
    for (int64_t j = i + 1; j < ctx->n_main_keys_total; ++j) {
      uint8_t* sk = cat_get_key_by_num_(ctx, j, 2, 1, nullptr);
      if (!sk || key_id(sk) != id) break;
      if (key_flags(sk) & kKeyDupMark) continue;
      const uint32_t qf = key_flags(q), sf = key_flags(sk);
      uint8_t* r = nullptr;
      if ((qf & kKeySynthetic) && (sf & kKeySynthetic)) {
        log_error("Renumbering clash between two synthetic items %.4s and %.4s id=%llx pid0=%llx pid1=%llx",
                  reinterpret_cast<const char*>(key_prefix(q)), reinterpret_cast<const char*>(key_prefix(sk)),
                  static_cast<long long>(id), static_cast<long long>(key_parent_id(q)),
                  static_cast<long long>(key_parent_id(sk)));
        add_error(kHfsRenumberSynthetic);
        status = -1;
        break;
      }
      // r is the key that loses its id. A synthetic key keeps its own, and a folder wins over a
      // file because children name their folder by id and would be cut off from it. With a folder
      // and a file both numbered 50 and a biggest id of 900, the file becomes 901.
      if (qf & kKeySynthetic) r = sk;
      else if (sf & kKeySynthetic) r = q;
      else if ((qf ^ sf) & kKeyFolder) r = (qf & kKeyFolder) ? sk : q;
      if (!r) {
        uint8_t qe[kCatExtraSize], se[kCatExtraSize];
        const uint8_t* e0 = cat_get_extra(ctx, q, 0);
        if (e0) std::memcpy(qe, e0, kCatExtraSize);
        const uint8_t* e1 = cat_get_extra(ctx, sk, 1);
        if (e1) std::memcpy(se, e1, kCatExtraSize);
        // For two keys of the same kind the tests run in order: missing extra data loses; within
        // one source the lower value at offset 28 loses; a private directory wins; and last the
        // dates decide.
        if (!e0) r = sk;
        else if (!e1) r = q;
        else if (key_source(q) == key_source(sk) && read_le32(qe + 28) != read_le32(se + 28))
          r = read_le32(qe + 28) < read_le32(se + 28) ? q : sk;
        else if ((qf ^ sf) & kKeyPrivateDir) r = (qf & kKeyPrivateDir) ? sk : q;
        else {
          // The later of the two dates stands for each item, and the newer item keeps the id: with
          // 100 for q and 200 for sk, q is renumbered. On a tie sk is.
          const uint32_t qd = std::max(key_date(q), extra_accessed(qe));
          const uint32_t sd = std::max(key_date(sk), extra_accessed(se));
          // A date with its top bit set would pass for the newest, so such an item loses before
          // the dates are compared. If both have the bit, sk loses.
          if (sd & 0x80000000u) r = sk;
          else if (qd & 0x80000000u) r = q;
          else r = sd > qd ? q : sk;
        }
      }
      if ((qf | sf) & kKeySynthetic) log_info("Synthetic node caused renumbering");
      progress_set_count(++count);
      key_set_flags(r, key_flags(r) | kKeyDupMark);
      key_set_id(r, ++ctx->common.biggest_id);
      writeBack(ctx, r);
      // The walk can go on, as it follows positions and no key has moved. The stale order matters
      // to the phases after it, and resortKeysById restores it.
      ctx->sort = kCatUnsorted;
      // q no longer has the shared id. The keys behind it that still have it are compared with
      // each other when the walk reaches them.
      if (r == q) break;
    }
  }
  progress_pop();
  log_info("Renumbered %u duplicate node IDs", static_cast<unsigned>(count));
  return status;
}

// ---- Keynums and link targets ----

int hfs_process_keynums(HfsFsContext* ctx) {
  log_info("Processing keynums (1)");
  // Must follow the sort by parent and name. The keynums noted here are positions in "keys", so
  // any later sort would make the lists and kn_catalog and kn_orphans point at other keys.
  int st = hfs_set_work_mode(ctx, kWorkCollectTargets);
  if (st != 0) return st;
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Processed $p of $P items").c_str());
  for (int64_t j = 0; j < ctx->n_main_keys_total; ++j) {
    if (cancelled()) {
      progress_pop();
      return -5;
    }
    uint8_t* key = cat_get_key_by_num_(ctx, j, 1, 1, nullptr);
    if (!key) break;
    const uint32_t flags = key_flags(key);
    uint8_t target[kLinkTargetSize] = {};
    // Pairs the key's position with its link number, so that a link holding the number can later
    // be turned into the position.
    target_set(target, j, key_link(key));
    if (flags & kKeyInode) recfile_append(ctx->inodes, target);
    else if (flags & kKeyPrivateDir) recfile_append(ctx->pvt_dirs, target);
    if (flags & kKeyFolder) {
      const int64_t id = key_id(key);
      if (id == ctx->id_catalog) ctx->kn_catalog = j;
      if (id == ctx->id_orphans) ctx->kn_orphans = j;
      int64_t count = 0;
      const uint8_t* first = cat_get_key_by_pid(ctx, id, 2);
      if (first) {
        // Children of one folder are neighbours in this order, so they are counted from the first
        // one on: keynums 100 to 104 with this parent give 5. A folder without children keeps the
        // count 0.
        for (int64_t c = cat_keynum(ctx, first); c >= 0 && c < ctx->n_main_keys_total; ++c, ++count) {
          const uint8_t* child = cat_get_key_by_num_(ctx, c, 2, 1, nullptr);
          if (!child || key_parent_id(child) != id) break;
        }
      }
      // Walking the children may have replaced the cached folder key, so it is fetched again. It
      // is written back when the count differs, which leaves folders with a correct valence alone.
      key = cat_get_key_by_num_(ctx, j, 1, 1, nullptr);
      if (key && static_cast<int64_t>(key_valence(key)) != count) {
        key_set_valence(key, static_cast<uint32_t>(count));
        writeBack(ctx, key);
      }
    }
    cat_progress_at(j);
  }
  progress_pop();
  return 0;
}

int hfs_sort_link_targets(HfsFsContext* ctx) {
  // Closes the lists that hfs_process_keynums was writing, so the sort sees their last records.
  // The handles survive and are reused below.
  hfs_close_thread_files(ctx);
  for (RecordFile** l : {&ctx->inodes, &ctx->pvt_dirs}) {
    if (!*l) *l = listFile(ctx, l == &ctx->inodes ? "hfsp_inodes" : "hfsp_pvt_dirs", kLinkTargetSize, compareTargets,
                           kRecfileLargeSort);
    if (!*l) return -1;
    storage_touch(ctx->common.storage, (*l)->name);
    recfile_set_record_size(*l, kLinkTargetSize);
    const int st = recfile_sort_titled(
        *l, tr(l == &ctx->inodes ? "Sorting inode files by number" : "Sorting private directories").c_str(), 0);
    if (st != 0) return st;
  }
  return 0;
}

// ---- Hard links ----

namespace {

// A keynum is the index of a key in "keys", so keynum 3 starts at 3 * kCatKeySize. A negative
// keynum, as lookupTarget returns for no match, is refused. Like writeKey, it works on the file
// itself and not through the cache.
int readKey(HfsFsContext* ctx, int64_t keynum, uint8_t out[kCatKeySize]) {
  if (keynum < 0) return -1;
  return file_pread(ctx->cat->keys, out, kCatKeySize, keynum * static_cast<int64_t>(kCatKeySize)) ==
                 static_cast<int>(kCatKeySize)
             ? 0
             : -1;
}

int writeKey(HfsFsContext* ctx, int64_t keynum, const uint8_t key[kCatKeySize]) {
  if (file_seek(ctx->cat->keys, keynum * static_cast<int64_t>(kCatKeySize)) != 0) return -1;
  return file_write_full(ctx->cat->keys, key, kCatKeySize) == 0 ? 0 : -3;
}

// The probe's keynum of 0 does not matter, because compareTargets looks at number and volume
// alone. The keynum comes from the record found; a missing list or no match gives -1.
int64_t lookupTarget(RecordFile* list, int64_t link) {
  if (!list) return -1;
  uint8_t probe[kLinkTargetSize] = {}, found[kLinkTargetSize];
  target_set(probe, 0, link);
  return recfile_find_equal(list, probe, found) >= 0 ? target_keynum(found) : -1;
}

}  // namespace

// Replaces the link numbers of hard links and directory links by the keynums of their targets, and
// copies the target's details into the link so that it can be shown without another lookup. A link
// to number 77 whose target is key 1234 ends up with link 1234. Keynums hold while "keys" is not
// sorted again.
int hfs_convert_inode_refs(HfsFsContext* ctx) {
  log_info("Converting HFS inode refs to indices");
  const int st = hfs_set_work_mode(ctx, kWorkResolveTargets);
  if (st != 0) {
    add_error(kHfsLinksOpen);
    return st;
  }
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Converting $p of $P inode refs").c_str());
  int status = 0;
  // Keys are read a chunk at a time (links are few, so each is written back alone).
  constexpr int64_t kChunk = 4096;
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunk) * kCatKeySize);
  int64_t chunkStart = 0, chunkCount = 0;
  for (int64_t j = 0; j < ctx->n_main_keys_total; ++j) {
    // Refills at keys 0, 4096, 8192 and so on; cancellation and progress are handled at these
    // points too, not for each key.
    if (j >= chunkStart + chunkCount) {
      progress_set_pos(j);
      if (cancelled()) {
        status = -5;
        break;
      }
      chunkStart = j;
      chunkCount = std::min(kChunk, ctx->n_main_keys_total - j);
      const int32_t bytes = static_cast<int32_t>(chunkCount * static_cast<int64_t>(kCatKeySize));
      if (file_pread(ctx->cat->keys, chunk.data(), bytes, j * static_cast<int64_t>(kCatKeySize)) != bytes) {
        log_error("%s: Can't read @ %lld", "hfs_convert_inode_refs", static_cast<long long>(j));
        status = -1;
        break;
      }
    }
    uint8_t* key = chunk.data() + (j - chunkStart) * static_cast<int64_t>(kCatKeySize);
    const uint32_t flags = key_flags(key);
    if (flags & kKeyHardLink) {
      const int64_t target = lookupTarget(ctx->inodes, key_link(key));
      // Stored even when no target was found, so a link number that leads nowhere becomes -1 and
      // cannot be mistaken for a keynum.
      key_set_link(key, target);
      uint8_t inode[kCatKeySize];
      if (target >= 0) {
        if (readKey(ctx, target, inode) != 0) {
          log_error("%s: Can't read inode_ref keynum", "hfs_convert_inode_refs");
        } else if ((key_flags(inode) & kKeyInode) && !(key_flags(inode) & kKeyHardLink)) {
          // Reached when the target is marked as an inode and is not a hard link itself. The
          // shared extra index makes the link use the target's extra record; the folder and
          // resource bits come from the target, and all other flags stay the link's own.
          key_set_date(key, key_date(inode));
          key_set_extra_index(key, key_extra_index(inode));
          key_set_size(key, key_size(inode));
          key_set_flags(key, (flags & ~(kKeyFolder | kKeyRsrc)) | (key_flags(inode) & (kKeyFolder | kKeyRsrc)));
        }
      }
      // Written back whether or not a target was found. A failed write is logged and the pass goes
      // on with the next key.
      if (writeKey(ctx, j, key) != 0) log_error("%s: Can't write1", "hfs_convert_inode_refs");
    } else if (flags & kKeyAlias) {
      const int64_t target = lookupTarget(ctx->pvt_dirs, key_link(key));
      key_set_link(key, target);
      uint8_t dir[kCatKeySize];
      if (target >= 0) {
        if (readKey(ctx, target, dir) != 0) {
          log_error("Can't read");
        } else if (key_flags(dir) & kKeyPrivateDir) {
          // A directory link takes over the valence where a hard link takes the size. The folder
          // bit copied below matters later: linksRecurse converts an alias if it is also a folder.
          key_set_date(key, key_date(dir));
          key_set_extra_index(key, key_extra_index(dir));
          key_set_valence(key, key_valence(dir));
          key_set_flags(key, (flags & ~kKeyFolder) | (key_flags(dir) & kKeyFolder));
        }
      }
      if (writeKey(ctx, j, key) != 0) log_error("%s: Can't write2", "hfs_convert_inode_refs");
    }
  }
  progress_pop();
  return status;
}

int hfs_finish_inode_refs(HfsFsContext* ctx) {
  const int st = hfs_convert_inode_refs(ctx);
  // The clean-up runs whatever the conversion returned. The handles are freed before their files
  // are deleted.
  hfs_close_work_files(ctx);
  recfile_free(&ctx->inodes);
  recfile_free(&ctx->pvt_dirs);
  storage_delete(ctx->common.storage, "hfsp_inodes");
  storage_delete(ctx->common.storage, "hfsp_pvt_dirs");
  return st;
}

namespace {

// State of one run of hfs_convert_directory_hard_links, passed down the whole recursion. Changes
// to real keys are collected here and applied after the walk, because the walk itself tells links
// by their flags.
struct LinkConversion {
  int64_t converted = 0;
  int64_t added = 0;
  // Keynums of the directory links found; their alias flag is cleared afterwards.
  std::vector<int64_t> links;
  // Keynums of files below a link, which get kKeyInode afterwards. A file reached through two
  // links is listed twice, which does no harm as setting a flag twice changes nothing.
  std::vector<int64_t> plain;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  // The virtual keynum of the next row; it grows by one for each item visited.
  int64_t next = 0;
  int64_t steps = 0;  // children visited, for the progress
};

int insertRow(LinkConversion& c, int64_t keynum, int64_t pid, int64_t main) {
  const char* where = "hfs_convert_directory_hard_link_item_recurse";
  // Without a prepared statement the first row fails with -40. A database that could not be set up
  // thus fails the phase if there is a directory link to convert, and goes unnoticed otherwise.
  if (!c.insert) return -40;
  if (sqlite3_bind_int64(c.insert, 1, keynum) != SQLITE_OK || sqlite3_bind_int64(c.insert, 2, pid) != SQLITE_OK ||
      sqlite3_bind_int64(c.insert, 3, main) != SQLITE_OK) {
    log_error("%s: Couldn't bind column: %s", where, sqlite3_errmsg(c.db));
    return -40;
  }
  if (sqlite3_step(c.insert) != SQLITE_DONE) {
    log_error("%s: Couldn't step statement: %s", where, sqlite3_errmsg(c.db));
    // The statement is shared by all rows, so it is reset even after a failed step.
    sqlite3_reset(c.insert);
    return -40;
  }
  if (sqlite3_reset(c.insert) != SQLITE_OK) {
    log_error("%s: Couldn't reset statement: %s", where, sqlite3_errmsg(c.db));
    return -40;
  }
  ++c.added;
  return 0;
}

// Gives the item and everything below it a virtual row. parent is the virtual keynum of the row
// above, so each link gets its own copy of the tree while main_keynum leads back to the one real
// key. The depth limit also stops folders that contain themselves.
int itemRecurse(HfsFsContext* ctx, int64_t keynum, int64_t parent, LinkConversion& c, int depth) {
  if (depth > kLinkDepthLimit) {
    log_error("%s: pid %lli, depth %d", "hfs_convert_directory_hard_link_item_recurse",
              static_cast<long long>(parent), depth);
    return -10;
  }
  if (cancelled()) return -5;
  const uint8_t* key = cat_get_key_by_num_(ctx, keynum, 0, 1, nullptr);
  if (!key) {
    log_error("%s: Can't get key by num 0x%llx", "hfs_convert_directory_hard_link_item_recurse",
              static_cast<long long>(keynum));
    return 0;
  }
  // Copied out of the cached key before the recursion below fetches others.
  const uint32_t flags = key_flags(key);
  const int64_t v = c.next++;
  if (!(flags & (kKeyFolder | kKeyHardLink))) c.plain.push_back(keynum);
  int st = insertRow(c, v, parent, keynum);
  if (st != 0 || !(flags & kKeyFolder)) return st;
  std::vector<int64_t> children;
  // A folder whose children cannot be listed keeps its own row and counts as empty.
  if (cat_get_children_keynums(ctx, keynum, &children) < 0) return 0;
  for (int64_t child : children)
    if ((st = itemRecurse(ctx, child, v, c, depth + 1)) != 0) return st;
  return 0;
}

// Rows of the first level carry the link's catalog id as pid, deeper rows a virtual keynum. For a
// link of id 50 holding folder F with files a and b, and a next number of 1000, the rows are
// (1000, 50, F), (1001, 1000, a) and (1002, 1000, b).
int convertLink(HfsFsContext* ctx, int64_t linkKeynum, LinkConversion& c) {
  c.links.push_back(linkKeynum);
  const uint8_t* found = cat_get_key_by_num_(ctx, linkKeynum, 0, 1, nullptr);
  if (!found) return 0;
  // The children lookups below may reuse the cache, and the link's id is still needed for every
  // row.
  uint8_t link[kCatKeySize];
  std::memcpy(link, found, kCatKeySize);
  std::vector<int64_t> children;
  if (cat_get_children_of_key(ctx, link, &children) < 0) return 0;
  for (int64_t child : children) {
    const uint8_t* ck = cat_get_key_by_num_(ctx, child, 0, 1, nullptr);
    if (!ck) {
      log_error("%s: Can't get key by num 0x%llx", "hfs_convert_directory_hard_link", static_cast<long long>(child));
      continue;
    }
    const uint32_t flags = key_flags(ck);
    const int64_t v = c.next++;
    if (!(flags & (kKeyFolder | kKeyHardLink))) c.plain.push_back(child);
    int st = insertRow(c, v, key_id(link), child);
    if (st != 0) return st;
    if (flags & kKeyFolder) {
      std::vector<int64_t> grand;
      if (cat_get_children_keynums(ctx, child, &grand) < 0) continue;
      for (int64_t g : grand)
        if ((st = itemRecurse(ctx, g, v, c, 1)) != 0) return st;
    }
  }
  return 0;
}

// Goes down through the real folders to find the directory links. A link is converted where it is
// met and not entered as a folder, so its contents are reached through convertLink alone. A folder
// that cannot be listed is passed over; cancellation and excess depth end the whole walk.
int linksRecurse(HfsFsContext* ctx, int64_t folderKeynum, LinkConversion& c, int depth) {
  if (depth > kLinkDepthLimit) {
    log_error("%s: pid %lli, depth %d", "hfs_convert_directory_hard_links_recurse",
              static_cast<long long>(folderKeynum), depth);
    return -10;
  }
  if (cancelled()) return -5;
  std::vector<int64_t> children;
  if (cat_get_children_keynums(ctx, folderKeynum, &children) < 0) return 0;
  for (int64_t child : children) {
    cat_progress_step(&c.steps);
    const uint8_t* key = cat_get_key_by_num_(ctx, child, 0, 1, nullptr);
    if (!key) {
      log_error("%s: Can't get key by num 0x%llx", "hfs_convert_directory_hard_links_recurse",
                static_cast<long long>(child));
      continue;
    }
    const uint32_t flags = key_flags(key);
    if (!(flags & kKeyFolder)) continue;
    int st;
    if (flags & kKeyAlias) {
      ++c.converted;
      st = convertLink(ctx, child, c);
    } else {
      st = linksRecurse(ctx, child, c, depth + 1);
    }
    if (st != 0) return st;
  }
  return 0;
}

}  // namespace

int hfs_convert_directory_hard_links(HfsFsContext* ctx) {
  const char* where = "hfs_convert_directory_hard_links";
  log_info("Converting directory hard links");
  hfs_close_work_files(ctx);
  int st = hfs_set_work_mode(ctx, kWorkNodes);
  if (st != 0) {
    add_error(kHfsLinksOpen);
    return st;
  }
  storage* s = ctx->common.storage;
  // A file left by an interrupted run would already hold the table, and creating it would fail.
  storage_delete(s, "keys_converted_tmp.db");
  norvale::u8string dbPath;
  storage_join(dbPath, s, "keys_converted_tmp.db");
  LinkConversion c;
  if (sqlite3_open_v2(dbPath.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    log_error("%s: Can't open db: %d", where, sqlite3_errcode(c.db));
  } else {
    // Unsynced from the first statement: the rows are never synced, and the table's creation,
    // a commit of its own, cost four syncs (journal, folder, journal, database) for nothing.
    if (sqlite3_exec(c.db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("%s: Can't set sychronous: %s", where, sqlite3_errmsg(c.db));
    if (sqlite3_exec(c.db, "CREATE TABLE keys_converted (keynum INTEGER PRIMARY key,pid INTEGER,main_keynum INTEGER);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("%s: Can't create table: %s", where, sqlite3_errmsg(c.db));
    if (sqlite3_prepare_v2(c.db, "INSERT INTO keys_converted VALUES (?,?,?);", -1, &c.insert, nullptr) != SQLITE_OK)
      log_error("%s: Can't prepare statement db: %s", where, sqlite3_errmsg(c.db));
    // All rows go into one transaction, which is ended after the walk; otherwise each insert would
    // be a commit of its own.
    if (sqlite3_exec(c.db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("%s: Can't begin transaction: %s", where, sqlite3_errmsg(c.db));
  }
  // Virtual keynums lie above every real keynum and every catalog id, so that a pid in the
  // table names either a link's catalog id or a virtual parent, never both.
  const int64_t first = std::max(ctx->n_keys_total, ctx->common.biggest_id + 1);
  c.next = first;
  progress_push(0, ctx->n_keys_total);
  char message[128];
  std::snprintf(message, sizeof message, tr("Converting $p of $P directory hard links, part $c/%d").c_str(), 4);
  progress_set_message(message);
  progress_set_count(1);
  int result = linksRecurse(ctx, kKeynumRoot, c, 0);
  if (c.added > 0) {
    // One past the last virtual keynum that was given out.
    ctx->max_keynum = c.next;
    ctx->start_converted_keynum = first;
  } else {
    ctx->start_converted_keynum = -1;
  }
  hfs_close_work_files(ctx);
  // The real keys are changed now that the walk is over. They are updated even if the walk stopped
  // early, for the links and files collected up to then.
  if (hfs_set_work_mode(ctx, kWorkNodes) == 0) {
    progress_set_count(2);
    for (int64_t kn : c.links) {
      uint8_t* key = cat_get_key_by_num_(ctx, kn, 0, 1, nullptr);
      if (!key) {
        add_error(kHfsLinksLinkKey);
        log_error("%s: Can't get key by num 0x%llx", where, static_cast<long long>(kn));
        continue;
      }
      // From here on the link is an ordinary folder, whose children are the rows that have its
      // catalog id as pid.
      key_set_flags(key, key_flags(key) & ~kKeyAlias);
      key_set_link(key, 0);
      writeBack(ctx, key);
      progress_inc();
    }
    progress_set_count(3);
    for (int64_t kn : c.plain) {
      uint8_t* key = cat_get_key_by_num_(ctx, kn, 0, 1, nullptr);
      if (!key) {
        add_error(kHfsLinksPlainKey);
        log_error("%s: Can't get key by num 0x%llx", where, static_cast<long long>(kn));
        continue;
      }
      key_set_flags(key, key_flags(key) | kKeyInode);
      writeBack(ctx, key);
      progress_inc();
    }
  }
  log_info("Directory hard links: totalConverted=%llu, keysAdded=%lld", static_cast<unsigned long long>(c.converted),
           static_cast<long long>(c.added));
  ctx->num_converted_keynums = c.added;
  progress_push(0, -1);
  progress_set_message(tr("Finishing directory hard links conversion ($w)").c_str());
  hfs_close_work_files(ctx);
  // SQLite usually returns a handle even when opening failed, and it has to be closed all the
  // same.
  if (c.db) {
    if (sqlite3_exec(c.db, "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("%s: Can't end transaction: %s", where, sqlite3_errmsg(c.db));
    // Comes before the close, since sqlite3_close refuses to close a database that still has an
    // unfinalized statement.
    if (c.insert && sqlite3_finalize(c.insert) != SQLITE_OK)
      log_error("%s: Can't finalize statement: %s", where, sqlite3_errmsg(c.db));
    c.insert = nullptr;
    progress_attach_db(c.db);
    // Built once over the finished rows, which costs less than keeping it up to date through every
    // insert.
    if (sqlite3_exec(c.db, "CREATE INDEX pid ON keys_converted (pid);", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("%s: Can't create index: %s", where, sqlite3_errmsg(c.db));
    progress_detach_db(c.db);
    const int closed = sqlite3_close(c.db);
    if (closed != SQLITE_OK) log_error("%s: Can't close db: %d", where, closed);
    // The final name is given after the close, so "keys_converted" does not appear while rows are
    // still being written. Errors in these last steps are logged and do not change the result of
    // the walk.
    if (storage_rename(s, "keys_converted_tmp.db", "keys_converted") != 0)
      log_error("%s: Can't rename %s to %s", where, "keys_converted_tmp.db", "keys_converted");
  }
  progress_pop();
  progress_pop();
  // From here on n_keys_total includes the virtual keys, while n_main_keys_total still counts the
  // records in "keys".
  ctx->n_keys_total += c.added;
  return result;
}

// ---- The pipeline ----

namespace {

int sortByName(HfsFsContext* ctx) { return cat_sort_by_parent_and_name(ctx); }
int cacheBuild(HfsFsContext* ctx) { return cat_create_cache(ctx); }

}  // namespace

namespace {

constexpr const char* kKeptCatalogFiles[] = {"keys", "extra", "names", "misc_cache", "bits_cache"};

// Runs step on a read descriptor of each kept catalog file that is there: 0, or -1 when a
// step failed (logged).
template <typename Step>
int eachKeptFile(storage* s, Step step) {
  int status = 0;
  for (const char* name : kKeptCatalogFiles) {
    norvale::u8string path;
    storage_join(path, s, name);
    const int fd = u8_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened is passed over without failing, since not every catalog has all
    // of them.
    if (fd < 0) continue;
    if (!step(fd)) {
      log_error("Can't sync %s: %s", path.c_str(), std::strerror(errno));
      // The remaining files still get their turn, so one bad file does not leave the others
      // unsynced.
      status = -1;
    }
    ::close(fd);
  }
  return status;
}

}  // namespace

// A length of 0 means up to the end of the file, and the flag starts the writing without waiting
// for it. The step reports success whatever the call returned.
void hfs_start_kept_write_back(storage* s) {
  // Advice only: what the device does not start now it writes at the sync.
  eachKeptFile(s, [](int fd) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
  });
}

int hfs_sync_kept_files(storage* s) {
  // All are handed to the device before the first sync waits: the first sync's commit then
  // takes the others' along, rather than each sync waiting for a commit of its own.
  hfs_start_kept_write_back(s);
  // Devices and special files that cannot sync are no failures, as at a record's close.
  return eachKeptFile(s, [](int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; });
}

// Returns 0, the status of the phase that stopped the run, -5 when cancelled, or -3 when a write
// or sync failed.
int hfs_postprocess(HfsFsContext* ctx) {
  if (!ctx || !ctx->cat) return -1;
  // The kept files' syncs were put off to here: one that fails is a write that failed.
  if (storage_exists(ctx->common.storage, "keys") != 0)
    return hfs_sync_kept_files(ctx->common.storage) != 0 ? -3 : 0;
  // A phase returns 0 to let the next one run; anything else ends the pipeline. A null condition
  // means that it runs for every scan.
  struct Phase {
    int (*run)(HfsFsContext*);
    bool (*condition)(HfsFsContext*);
  };
  // The order is binding. Purging, renumbering and orphan search refuse keys not sorted by id.
  // Orphans must have their folders before the sort by parent and name. Keynums are positions, so
  // they are collected after that last sort, then the targets are sorted and resolved, and
  // directory links follow because they need resolved links. The cache comes last and sees the
  // final keys.
  std::vector<Phase> phases = {
      {hfs_initial_pass, nullptr},
      {hfs_process_threads, [](HfsFsContext* c) { return c->scan_type == SCAN_TYPE_QUICK || c->scan_type == SCAN_TYPE_DEEP; }},
      {hfs_sort_keys_by_id, nullptr},
      {hfs_purge_true_duplicates, nullptr},
      {hfs_renumber_duplicate_ids, nullptr},
      {resortKeysById, nullptr},
      {hfs_build_orphans_folder, nullptr},
      {sortByName, nullptr},
      {cat_sort_overflow_extents, nullptr},
      {cat_filter_overflow_extents, nullptr},
      {cat_sort_overflow_extents, nullptr},
      {hfs_process_keynums, nullptr},
      {hfs_sort_link_targets, nullptr},
      {hfs_finish_inode_refs, nullptr},
      {hfs_convert_directory_hard_links, nullptr},
      {cacheBuild, nullptr},
  };
  progress_set_summary(tr("Finishing (phase $e of $E).").c_str());
  progress_set_stages(static_cast<uint32_t>(phases.size()));
  // The error state is shared by all file writes. If it was set before the first phase, a new
  // failure cannot be told from the old one, so the check after each phase is then left out.
  const bool writeErrorBefore = file_write_error() != 0;
  // Every pass that changes "keys" closed it with a sync of its own: it is synced once, at
  // the end, with the other kept files.
  ctx->cat->defer_keys_sync = true;
  if (ctx->cat->keys_cache) ctx->cat->keys_cache->skip_sync = true;
  int status = 0;
  for (const Phase& p : phases) {
    if (p.condition && !p.condition(ctx)) {
      // A skipped phase still moves the stage on, so that the displayed phase number matches its
      // place in the list.
      progress_next_stage();
      continue;
    }
    status = p.run(ctx);
    if (status != 0) break;
    // Catches a request made near the end of a phase that finished normally, or in one that does
    // not look for it.
    if (progress_cancel_requested()) {
      status = -5;
      break;
    }
    if (!writeErrorBefore && file_write_error()) {
      status = -3;
      break;
    }
    progress_next_stage();
  }
  // Reached after success, failure and cancellation alike, so the deferred syncs are always
  // switched back and made up for. A failed sync does not hide the status of an earlier failure.
  hfs_close_work_files(ctx);
  ctx->cat->defer_keys_sync = false;
  if (ctx->cat->keys_cache) ctx->cat->keys_cache->skip_sync = false;
  if (hfs_sync_kept_files(ctx->common.storage) != 0 && status == 0) status = -3;
  log_info("hfs post-processing stats:");
  log_info("  n_keys_total = %lld", static_cast<long long>(ctx->n_keys_total));
  log_info("  n_main_keys_total = %lld", static_cast<long long>(ctx->n_main_keys_total));
  log_info("  max_keynum = %lld", static_cast<long long>(ctx->max_keynum));
  log_info("  start_converted_keynum = %lld", static_cast<long long>(ctx->start_converted_keynum));
  log_info("  num_converted_keynums = %lld", static_cast<long long>(ctx->num_converted_keynums));
  return status;
}
