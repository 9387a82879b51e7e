// The "Reconstructed Files" catalog: built from the parsed spans, served through the
// file-system operations of the reconstructed-files context, saved and reloaded with the
// scan; plus the end-of-scan work and the module statistics.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/fs_bridge.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/archive.h"
#include "backend/scan_store/catalog/carved_catalog.h"
#include "backend/scan_store/catalog/carved_crossref.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"
#include "common/localized_string.h"

namespace {

// Null until cbr_set_fm_path_provider installs a callback. While it is null, cbr_fm_path_list
// returns an empty list, so an archive records n = 0 and no path table.
cbr_fm_path_provider g_path_provider = nullptr;

// The element size is set after creation because dynarray_new is called with zeros. Returns null
// when the allocation fails, so a caller must check before pushing.
DynArray* new_array(int32_t elem_size) {
  DynArray* array = dynarray_new(0, 0);
  if (array) array->elem_size = elem_size;
  return array;
}

int64_t keynum_of(int32_t key, int32_t keynum) { return keyref_keynum(key, keynum); }

// Archive form of one path: text from offset 0, fm_id little-endian at 256 (4 bytes), subtype at
// 260 (2 bytes). The clearing first keeps unset bytes of the record at zero, and byte 255 is
// forced to zero so the text ends inside its field.
void pack_fm_path(const cbr_fm_path& path, uint8_t out[kFmListRecordSize]) {
  std::memset(out, 0, kFmListRecordSize);
  std::memcpy(out, path.path, sizeof path.path);
  out[255] = 0;
  write_le(out + 256, path.fm_id, 4);
  write_le(out + 260, path.subtype, 2);
}

// Inverse of pack_fm_path with the same offsets; a change to one needs the same change in the
// other. The terminator is forced again because these bytes come from a file and unarchive_fm_list
// passes the path to strcmp.
void unpack_fm_path(const uint8_t* in, cbr_fm_path* path) {
  std::memcpy(path->path, in, sizeof path->path);
  path->path[255] = '\0';
  path->fm_id = uint32_t(read_le(in + 256, 4));
  path->subtype = uint16_t(read_le(in + 260, 2));
}

}  // namespace

// ---- Catalog build ----

void cbr_close_catalog(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return;
  if (ctx->catalog) ctx->catalog->close();
  file_free(&ctx->names_file);
  // Mode 1 marks the time in which cbr_create_catalog writes rows; 0 puts the context back to
  // idle.
  fs->mode = 0;
}

// Reads the spans file from start to end and lets the owning module name each started span; naming
// is what produces the catalog rows, through the tree's hooks. A return of 0 does not prove that
// rows were written: cancelling also returns 0, and so does a spans file that cannot be opened,
// both reported through add_error. On success the catalog is left open for the caller.
int cbr_create_catalog(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !ctx->catalog) return -1;
  progress_push(0, ctx->n_spans);
  ProgressGuard guard;
  progress_set_message(NVLocalizedString("Created $p of $P nodes").c_str());
  log_info("Creating CBR catalog tree");
  // Any mode besides 0 and 1 drops the current names_file handle, so that the file is opened
  // afresh for reading below.
  if (fs->mode != 0 && fs->mode != 1) file_free(&ctx->names_file);
  int rc = ctx->catalog->ensure_writing();
  FileRecord* spans = nullptr;
  if (rc == 0) {
    if (!ctx->names_file) ctx->names_file = storage_open(fs->storage, "cbrnames", "rb", FILE_KIND_STREAM);
    if (!ctx->names_file) rc = -1;
  }
  if (rc == 0) {
    fs->mode = 1;
    spans = storage_open(fs->storage, "spans", "rb", FILE_KIND_STREAM);
    if (!spans) add_error(engine_error::kCbrCatalogSpans);
  }
  // Shared exit for a failed catalog, names file or spans file. rc is still 0 when only the spans
  // file is missing; the error list then carries the failure.
  if (rc != 0 || !spans) {
    file_free(&spans);
    file_free(&ctx->names_file);
    fs->mode = 0;
    log_info("CBR create cat nodes aborted");
    return rc;
  }
  // The naming hooks receive a node and no FsContext, so the scan must be attached to the tree
  // before the first module names a file.
  if (fm_out_tree* tree = fm_out_tree_get()) tree->context = fs;
  uint8_t record[kSpanRecordSize];
  for (int64_t i = 0;; ++i) {
    progress_set_pos(i);
    if (progress_cancel_requested()) {
      add_error(engine_error::kCbrCatalogCancelled);
      file_free(&spans);
      file_free(&ctx->names_file);
      fs->mode = 0;
      log_info("CBR create cat nodes aborted");
      return 0;
    }
    // The end of the file ends the loop, not n_spans, which only scales the progress display. A
    // partial record at the end stops it too.
    if (file_read_full(spans, record, kSpanRecordSize) != 0) break;
    span s;
    span_unpack(record, &s);
    // Translation comes before the module lookup: spans reloaded from an archive may hold codes
    // that another session assigned, and the lookup needs the current ones.
    cbr_translate_span(fs, &s);
    // Spans that lack the started flag get no catalog entry, though they still count in the
    // progress position.
    if (!(s.state & SPAN_STATE_STARTED)) continue;
    FilModule* module = fil_module_find(s.fm_id);
    if (!module) {
      char code[5];
      fm_id_text(s.fm_id, code);
      log_info("No FM with fm_id %s", code);
      // A span whose module is not present in this session is logged and left out; the rest of the
      // catalog is still built.
      continue;
    }
    fil_module_name_file(module, &s);
  }
  guard.pop();
  file_free(&spans);
  // The catalog stays open for writing: its index and child counts go into the same
  // transaction, where closing here made the next step open it again (the schema read
  // anew, the connection set up again) for a few statements. cbr_build_catalog closes it.
  file_free(&ctx->names_file);
  fs->mode = 0;
  log_info("CBR create cat nodes complete");
  return 0;
}

// Runs the whole post-scan sequence: parse spans, write rows, index them, count children, close.
// Each step is skipped after an error, a cancel or a file write error, but the cleanup at the end
// runs on every path past the context check. Negative codes are returned as they are; anything
// else becomes 0, so a cancelled build also returns 0.
int cbr_build_catalog(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return -1;
  int rc = cbr_parse_spans(fs);
  progress_next_pass();
  // The last phase lists what was found: the carved files here, then each file system
  // found during the scan.
  progress_set_summary(NVLocalizedString("Building the list of found files (phase $e of $E).").c_str());
  if (rc >= 0 && !progress_cancel_requested() && !file_write_error()) {
    // Without spans no rows are created, and the function goes straight to the cleanup.
    if (ctx->n_spans != 0) {
      rc = cbr_create_catalog(fs);
      // cbr_create_catalog returns 0 on a cancel as well, so cancellation has to be tested again
      // before the index is built.
      if (rc == 0 && !progress_cancel_requested() && !file_write_error() && ctx->catalog) {
        rc = ctx->catalog->create_index("pid");
        if (rc == 0 && !progress_cancel_requested()) rc = ctx->catalog->update_num_children();
        if (rc == 0 && !progress_cancel_requested()) cbr_close_catalog(fs);
      }
    }
  }
  // Covers the paths that did not reach cbr_close_catalog: no spans, an error or a cancel
  // part-way.
  if (ctx->catalog) ctx->catalog->close();
  file_free(&ctx->names_file);
  fs->mode = 0;
  return rc < 0 ? rc : 0;
}

// ---- The context's file system ----

namespace {

// The reconstructed-files tree behind the context's operations: the carved-file catalog,
// read and recovered like any scanner's catalog. Only the data fork has bytes, and a file
// is one extent.
class CbrFileSystem : public tl::FileSystem {
 public:
  using FileSystem::FileSystem;
  ~CbrFileSystem() override { release(); }

  const char* name() override { return "CBR"; }
  int postprocess() override { return cbr_build_catalog(fs_); }

  // A missing catalog, a failed query and a negative count all become 0, so the caller sees an
  // empty root and gets no error code.
  int32_t root_child_count() override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog) return 0;
    int count = 0;
    if (catalog->get_num_children(fs_->root_id, &count) != 0 || count < 0) return 0;
    return count;
  }

  int node_info(Keyref ref, NodeInfo* info, int detail) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog || !info) return -1;
    // Pseudo entries below the file-system root or the scan have no catalog row, so they are
    // answered with -15 before their key is turned into a row number.
    if ((ref.key == kKeyFsRoot || ref.key == kKeyScan) &&
        keyref_keynum_byte(ref.subkey) == kKeyrefPseudoByte)
      return -15;
    return catalog->node_info(keynum_of(ref.key, ref.subkey), info,
                              detail == FS_INFO_SELECTION_ONLY ? 1 : 0);
  }

  int children(Keyref parent, DynArray* out) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog) return -1;
    return catalog->get_children(keynum_of(parent.key, parent.subkey), out);
  }

  // Gives the caller a newly made list; the context keeps no pointer to it. Null means another
  // fork, a failed lookup or no memory, while an empty list means the entry exists but has no data
  // extent.
  DynArray* extents(Keyref ref, int fork) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog || fork != FS_FORK_DATA) return nullptr;
    NodeInfo info;
    if (catalog->node_info(keynum_of(ref.key, ref.subkey), &info, 0) != 0) return nullptr;
    DynArray* list = new_array(int32_t(sizeof(MediaExtent)));
    if (!list) return nullptr;
    // Only the first extent is taken, since a carved file is one contiguous range.
    if (info.num_data_extents >= 1) dynarray_push(list, &info.data_extents[0]);
    return list;
  }

  int read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                const tl::FsDataCallback& callback) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog || !callback) return -1;
    return catalog->read_data(
        keynum_of(ref.key, ref.subkey), offset, int(length), fork,
        [&](const uint8_t* bytes, unsigned count) { callback(bytes, count); });
  }

  int set_selection(DynArray* refs, int32_t value) override {
    CbrDB* catalog = cbr_catalog(fs_);
    return catalog ? catalog->set_selection(refs, value) : -1;
  }

  int recover_selected(const RecoverSettings* settings) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog || !settings) return -1;
    CatalogRecovery recovery(*catalog);
    return recovery.recover_selected(*settings);
  }

  int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                   size_t path_size) override {
    CbrDB* catalog = cbr_catalog(fs_);
    if (!catalog || !settings) return -1;
    CatalogRecovery recovery(*catalog);
    // The file-system root has no key number of its own here, so it is mapped to the catalog's
    // root id; other references are converted the usual way.
    const int64_t node = keyref_is_fs_root(ref.key, ref.subkey) ? fs_->root_id
                                                                 : keynum_of(ref.key, ref.subkey);
    char buffer[1024] = {};
    const int rc = recovery.recover_node(node, *settings, buffer, int(sizeof buffer));
    // The path is copied whatever the result. The buffer starts zeroed, so a recovery that wrote
    // nothing gives an empty string, and a longer path is cut to path_size.
    if (path && path_size > 0) std::snprintf(path, path_size, "%s", buffer);
    return rc;
  }

  void flush() override {
    if (CbrDB* catalog = cbr_catalog(fs_)) catalog->close();
  }
  int archive(Archive* archive) override { return cbr_archive(fs_, archive); }
  int unarchive(Archive* archive) override { return cbr_unarchive(fs_, archive); }

 private:
  // Closes the files and frees what the context owns.
  void release() {
    // The context structure itself is not freed here, only what it owns. Pointers are cleared
    // after freeing, so later code that looks at the context finds null and not a dangling
    // address.
    CbrFsContext* ctx = cbr_context(fs_);
    if (!ctx) return;
    if (ctx->catalog) ctx->catalog->close();
    file_free(&ctx->names_file);
    file_free(&ctx->spans_writer);
    file_free(&ctx->spans_reader);
    file_free(&ctx->spans_look);
    file_free(&ctx->gaps_writer);
    dynarray_release(&ctx->translations);
    dynarray_release(&ctx->estimates);
    // The ring is released with std::free, so whatever allocates it must use the malloc family;
    // the two objects below use delete.
    std::free(ctx->span_cache);
    ctx->span_cache = nullptr;
    ctx->span_cache_size = 0;
    delete ctx->crossref;
    ctx->crossref = nullptr;
    delete ctx->catalog;
    ctx->catalog = nullptr;
    // The naming tree belongs to the process and outlives this context. Its pointer is cleared
    // only if it still names this context, because a newer scan may have attached its own.
    if (fm_out_tree* tree = fm_out_tree_get()) {
      if (tree->context == fs_) tree->context = nullptr;
    }
  }
};

}  // namespace

// The caller gets a new object, or null when fs has no reconstructed-files context. Destroying
// that object also releases the context's files and buffers.
tl::FileSystem* cbr_new_filesystem(FsContext* fs) {
  return cbr_context(fs) ? new CbrFileSystem(fs) : nullptr;
}

// ---- End of scan ----

int cbr_scan_finished(FsContext* fs) {
  // The module callbacks run first and do not depend on fs, so they are called even if the context
  // turns out to be missing. Their results do not affect the return value.
  for (FilModule* module : fil_module_list()) {
    if (module->scan_finished) module->scan_finished(module);
  }
  CbrFsContext* ctx = cbr_context(fs);
  auto* module = fs ? dynamic_cast<Context_cbr*>(fs->module) : nullptr;
  // Cross-referencing runs only if the object exists and the setting is on; its result then
  // becomes the result of the function.
  if (ctx && ctx->crossref && module && module->cbr_crossref_enable) {
    return ctx->crossref->process();
  }
  return 0;
}

// Guesses block sizes from the gaps file: equal gaps are counted, the most frequent are paired,
// and the greatest common divisor of each pair is a candidate. Take gaps 4096 three times, 8192
// twice and 6144 once. The pairs give 4096 (weight 24576), 2048 (6144) and 2048 (4096), which
// score 1000, 62 and 41. Summed per size, the result is 4096 with 1000, then 2048 with 103.
int cbr_estimate_block_sizes(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return -1;
  FileRecord* gaps = storage_open(fs->storage, "gaps", "rb", FILE_KIND_STREAM);
  if (!gaps) return -1;
  // One record per parsed file: small enough to sort in memory, capped so that a damaged
  // file cannot ask for more.
  constexpr int64_t kMaxGaps = int64_t(1) << 24;
  const int64_t count = std::min<int64_t>(file_length(gaps) / 8, kMaxGaps);
  std::vector<int64_t> values;
  values.reserve(size_t(std::max<int64_t>(count, 0)));
  uint8_t record[8];
  for (int64_t i = 0; i < count && file_read_full(gaps, record, 8) == 0; ++i)
    values.push_back(int64_t(read_le(record, 8)));
  file_free(&gaps);
  // No usable gaps means failure, and the estimates of an earlier call stay in place because they
  // are released only further down.
  if (values.empty()) return -1;
  // Sorting puts equal gaps next to each other, which the run counting below depends on. It also
  // makes the values in runs distinct.
  std::sort(values.begin(), values.end());

  struct Run {
    int64_t value;
    int64_t count;
  };
  std::vector<Run> runs;  // descending count, at most 32; equal counts keep arrival order
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    const Run run{values[i], int64_t(j - i)};
    // The strict comparison places a run after those with the same count, and runs arrive in
    // rising value, so the smaller gap comes first in a tie.
    auto at = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.count < run.count; });
    runs.insert(at, run);
    // Inserting first and trimming after means a run that ranks below a full list is added at the
    // end and dropped at once.
    if (runs.size() > 32) runs.pop_back();
    i = j;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    log_info("gap[%d]: value=%llx count=%lld", int(i), static_cast<unsigned long long>(runs[i].value),
             static_cast<long long>(runs[i].count));
  }
  // Eight runs give at most 28 pairs. With a single distinct gap there are no pairs at all, and
  // the result is an empty list.
  const size_t n = std::min<size_t>(runs.size(), 8);
  struct Pair {
    int64_t g;
    double weight;
  };
  std::vector<Pair> pairs;
  double max_weight = 0, max_g = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const int64_t g = std::gcd(runs[i].value, runs[j].value);
      const double weight = double(runs[i].count) * double(runs[j].count) * double(g);
      pairs.push_back({g, weight});
      // The maxima come only from pairs that include the most frequent gap. Other pairs may
      // therefore score above 1000, which is why the score is capped below.
      if (i == 0) {
        max_weight = std::max(max_weight, weight);
        max_g = std::max(max_g, double(g));
      }
    }
  }
  // From here the old estimates are gone, even if no pair exists; the function then returns 0 with
  // an empty list.
  dynarray_release(&ctx->estimates);
  ctx->estimates = new_array(int32_t(sizeof(cbr_bs_estimate)));
  if (pairs.empty() || !ctx->estimates) return 0;
  // Scales so that a pair having both the largest weight and the largest divisor scores 1000. The
  // divisor cannot be zero: pairs is not empty, and two distinct gaps have a common divisor of at
  // least 1.
  const double scale = 1000.0 / (max_weight * max_g * max_g);
  std::vector<std::pair<int64_t, int64_t>> scored;
  for (const Pair& p : pairs) {
    const double score = p.weight * double(p.g) * double(p.g) * scale;
    // A score below 1 is raised to 1 so that a weak candidate still counts. The upper cap is
    // applied before the conversion, because converting a double outside the integer range is
    // undefined.
    scored.emplace_back(p.g, score < 1.0 ? 1 : int64_t(int32_t(std::min(score, 2147483647.0))));
  }
  // Ordering by size brings equal candidates together, so the next loop can add up their scores in
  // one pass.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cbr_bs_estimate> estimates;
  for (size_t i = 0; i < scored.size();) {
    size_t j = i;
    int64_t sum = 0;
    while (j < scored.size() && scored[j].first == scored[i].first) sum += scored[j++].second;
    if (sum > 0) {
      const cbr_bs_estimate e{scored[i].first, sum};
      // Keeps the list in falling score, at most eight long; with equal scores the smaller size
      // stays first, since candidates arrive in rising size.
      auto at = std::find_if(estimates.begin(), estimates.end(),
                             [&](const cbr_bs_estimate& x) { return x.score < e.score; });
      estimates.insert(at, e);
      if (estimates.size() > 8) estimates.pop_back();
    }
    i = j;
  }
  for (const cbr_bs_estimate& e : estimates) dynarray_push(ctx->estimates, &e);
  return 0;
}

// The list still belongs to the context: the caller must not free it, and the next estimate or the
// release of the file system invalidates it. Null before any estimate was made.
DynArray* cbr_bs_estimates(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  return ctx ? ctx->estimates : nullptr;
}

// Discards the list's former contents and sets the element size before the modules append, since
// they all add fil_start_count elements to the same array.
void cbr_fm_stats(FsContext*, DynArray* list, int flags) {
  if (!list) return;
  dynarray_clear(list);
  list->elem_size = int32_t(sizeof(fil_start_count));
  for (FilModule* module : fil_module_list()) fil_module_report_starts(module, list, flags);
}

// counts must hold fil_start_count elements, as cbr_fm_stats leaves it, because its data is cast
// without a check. patterns is emptied and given its own element size first.
void cbr_fm_extensions(FsContext*, DynArray* counts, DynArray* patterns) {
  if (!counts || !patterns) return;
  dynarray_clear(patterns);
  patterns->elem_size = kFilExtensionPatternSize;
  const auto* items = static_cast<const fil_start_count*>(counts->data);
  for (int32_t i = 0; i < counts->count; ++i) {
    fil_module_list_extensions(items[i].module, &items[i], patterns);
  }
}

// Writes a 32-byte record for each span that starts in the given sector of a block and belongs to
// a module in counts. Returns the number written, -1 for bad arguments or a file that does not
// open, and -3 for a short write, in which case the records already written remain.
int cbr_extract_starts(FsContext* fs, storage* store, DynArray* counts, const char* name,
                       int block_size, int sector) {
  CbrFsContext* ctx = cbr_context(fs);
  // The block size must be a power of two because the offset inside a block is taken with a mask.
  if (!ctx || !counts || block_size < 512 || (block_size & (block_size - 1)) != 0) return -1;
  FileRecord* in = storage_open(fs->storage, "spans", "rb", FILE_KIND_STREAM);
  FileRecord* out = in ? storage_open(store, name, "wb", FILE_KIND_STREAM) : nullptr;
  if (!in || !out) {
    file_free(&in);
    file_free(&out);
    return -1;
  }
  const auto* items = static_cast<const fil_start_count*>(counts->data);
  int written = 0;
  uint8_t record[kSpanRecordSize];
  // The index advances for skipped spans too, so it is the record's position in the spans file and
  // not the position in the output.
  for (int64_t index = 0; file_read_full(in, record, kSpanRecordSize) == 0; ++index) {
    span s;
    span_unpack(record, &s);
    cbr_translate_span(fs, &s);
    // With 4096-byte blocks, a start of 10240 lies 2048 bytes into its block, which is sector 4.
    // The division drops any offset within the sector, so 10300 also matches 4. A sector number
    // beyond the block matches nothing.
    if (s.start < 0 || (s.start & (block_size - 1)) / 512 != sector) continue;
    bool wanted = false;
    for (int32_t i = 0; i < counts->count && !wanted; ++i)
      wanted = items[i].module && items[i].module->fm_id == s.fm_id;
    if (!wanted) continue;
    uint8_t out_record[32];
    // Output fields, 8 bytes each and little-endian: span index, zero, block number of the start,
    // length in bytes. A start of 10240 with 4096-byte blocks gives block 2.
    write_le(out_record, uint64_t(index), 8);
    write_le(out_record + 8, 0, 8);
    write_le(out_record + 16, uint64_t(s.start / block_size), 8);
    write_le(out_record + 24, uint64_t(s.end - s.start), 8);
    if (file_write(out, out_record, 32) != 32) {
      file_free(&in);
      file_free(&out);
      return -3;
    }
    ++written;
  }
  file_free(&in);
  file_free(&out);
  return written;
}

// ---- Archive ----

void cbr_set_fm_path_provider(cbr_fm_path_provider provider) { g_path_provider = provider; }

// Builds a fresh list that the caller must free, sorted by path with one entry per path. The
// argument is not used.
DynArray* cbr_fm_path_list(int) {
  DynArray* list = new_array(int32_t(sizeof(cbr_fm_path)));
  if (!list) return nullptr;
  if (g_path_provider) g_path_provider(list);
  auto* first = static_cast<cbr_fm_path*>(list->data);
  if (first && list->count > 1) {
    // Sorting is needed before std::unique, which removes only neighbouring duplicates.
    std::sort(first, first + list->count, [](const cbr_fm_path& a, const cbr_fm_path& b) {
      return std::strcmp(a.path, b.path) < 0;
    });
    auto end = std::unique(first, first + list->count, [](const cbr_fm_path& a, const cbr_fm_path& b) {
      return std::strcmp(a.path, b.path) == 0;
    });
    // The duplicates are dropped by lowering the count; the array is not reallocated.
    list->count = int32_t(end - first);
  }
  return list;
}

namespace {

// Writes the current session's paths with their codes, so that a later session can match them by
// path. A missing list is stored as n = 0, and the data entry is then left out, as
// unarchive_fm_list expects. The block is closed and the list freed even after an error.
int archive_fm_list(Archive* archive) {
  DynArray* list = cbr_fm_path_list(1);
  const int32_t n = list ? list->count : 0;
  int rc = archive_start_block(archive, "fmlist", 1);
  if (rc == 0) rc = archive_long(archive, "n", n);
  if (rc == 0) rc = archive_long(archive, "size", kFmListRecordSize);
  if (rc == 0 && n >= 1) {
    std::vector<uint8_t> data(size_t(n) * kFmListRecordSize);
    const auto* paths = static_cast<const cbr_fm_path*>(list->data);
    for (int32_t i = 0; i < n; ++i) pack_fm_path(paths[i], data.data() + size_t(i) * kFmListRecordSize);
    rc = archive_bytes(archive, "data", data.data(), int32_t(data.size()));
  }
  if (rc != 0) log_error("%s: archive error for %d", "cbr_archive_fm_list", rc);
  archive_end_block(archive, "fmlist");
  dynarray_free(list);
  return rc;
}

// Reads the archived paths and compares them with the current ones, storing a translation for each
// path whose code or subtype has changed. All records are read and checked before
// ctx->translations is replaced, so a malformed table leaves the old translations in place, as
// does an empty one.
int unarchive_fm_list(CbrFsContext* ctx, Archive* archive) {
  int32_t n = 0, size = 0;
  int rc = archive_start_block(archive, "fmlist", 1);
  if (rc == 0) rc = unarchive_long(archive, "n", &n);
  if (rc == 0) rc = unarchive_long(archive, "size", &size);
  // The count is bounded before it is used, and another record size is rejected because the unpack
  // offsets would not fit it.
  if (rc == 0 && (n < 0 || n > kFmListMax || size != kFmListRecordSize)) rc = -1;
  std::vector<cbr_fm_path> archived;
  if (rc == 0 && n >= 1) {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    rc = unarchive_bytes(archive, "data", &data, &length);
    // The product is formed in 64 bits, and the length must match exactly, so the loop cannot read
    // past the archived bytes.
    if (rc == 0 && (!data || int64_t(length) != int64_t(n) * kFmListRecordSize)) rc = -1;
    for (int32_t i = 0; rc == 0 && i < n; ++i) {
      cbr_fm_path path{};
      unpack_fm_path(data + size_t(i) * kFmListRecordSize, &path);
      archived.push_back(path);
    }
  }
  if (rc != 0) {
    log_error("%s: archive error for %d", "cbr_unarchive_fm_list", rc);
  } else if (!archived.empty()) {
    DynArray* current = cbr_fm_path_list(1);
    const auto* paths = current ? static_cast<const cbr_fm_path*>(current->data) : nullptr;
    const int32_t count = current ? current->count : 0;
    dynarray_release(&ctx->translations);
    ctx->translations = new_array(int32_t(sizeof(cbr_translation)));
    for (const cbr_fm_path& old : archived) {
      const cbr_fm_path* now = nullptr;
      // The path is the stable identity here; fm_id and subtype may differ between sessions. If
      // "Images/JPEG" was stored with subtype 1 and is now registered with subtype 2, the entry
      // maps the old pair to the new one.
      for (int32_t i = 0; i < count && !now; ++i)
        if (std::strcmp(paths[i].path, old.path) == 0) now = &paths[i];
      char old_code[5];
      fm_id_text(old.fm_id, old_code);
      if (!now) {
        log_info("Archived FM path %s (fm_id=%s subtype=%x) does not exist in the current "
                 "program session",
                 old.path, old_code, unsigned(old.subtype));
        continue;
      }
      // Unchanged paths need no entry, so the list stays empty when both sessions agree.
      if (now->fm_id == old.fm_id && now->subtype == old.subtype) continue;
      char new_code[5];
      fm_id_text(now->fm_id, new_code);
      log_info("Archived FM path %s: adding translation from fm_id=%s, subtype=%x to fm_id=%s, "
               "subtype=%x",
               old.path, old_code, unsigned(old.subtype), new_code, unsigned(now->subtype));
      const cbr_translation entry{old.fm_id, now->fm_id, old.subtype, now->subtype};
      if (ctx->translations) dynarray_push(ctx->translations, &entry);
    }
    dynarray_free(current);
  }
  archive_end_block(archive, "fmlist");
  return rc;
}

}  // namespace

// Saves the scan state so that it can be continued or shown later. The order and names of the
// entries are a contract with cbr_unarchive, so a change here must be made there too. After the
// first failure the remaining entries are skipped, but the block is still closed.
int cbr_archive(FsContext* fs, Archive* archive) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !archive) return -1;
  const char* base = storage_path(fs->storage);
  int rc = archive_start_block(archive, "cbr", 1);
  if (rc == 0) rc = archive_quad(archive, "n_spans", ctx->n_spans);
  uint8_t record[kSpanRecordSize];
  span_pack(ctx->current, record);
  if (rc == 0) rc = archive_bytes(archive, "span", record, kSpanRecordSize);
  if (rc == 0) {
    // Flattens the 8 by 256 table into little-endian 8-byte values: position p = 1, v = 2 lands at
    // (256 + 2) * 8 = 2064. The reader uses the same formula.
    std::vector<uint8_t> table(kPreselectBytes);
    for (int p = 0; p < 8; ++p)
      for (int v = 0; v < 256; ++v) write_le(table.data() + (p * 256 + v) * 8, ctx->preselect_array[p][v], 8);
    rc = archive_bytes(archive, "preselect_array", table.data(), kPreselectBytes);
  }
  if (rc == 0) rc = archive_long(archive, "_clear", ctx->_clear);
  if (rc == 0) rc = archive_long(archive, "n_strong_fils", ctx->n_strong_fils);
  if (rc == 0) rc = archive_quad(archive, "fence", ctx->fence);
  if (rc == 0) {
    // 64 counters of 4 bytes fill the 256 bytes exactly.
    uint8_t bins[256];
    for (int i = 0; i < 64; ++i) write_le(bins + 4 * i, uint32_t(ctx->start_bin[i]), 4);
    rc = archive_bytes(archive, "start_bin", bins, 256);
  }
  if (rc == 0) rc = archive_quad(archive, "bn0", ctx->bn0);
  if (rc == 0) {
    std::vector<uint8_t> cache(size_t(kSpanCacheSize) * kSpanRecordSize);
    // The file keeps a whole ring: the records a smaller (or absent) ring lacks are zeros, as
    // a whole ring's would be.
    const span empty{};
    for (int i = 0; i < kSpanCacheSize; ++i)
      span_pack(ctx->span_cache && i < ctx->span_cache_size ? ctx->span_cache[i] : empty,
                cache.data() + size_t(i) * kSpanRecordSize);
    rc = archive_bytes(archive, "span_cache", cache.data(), int32_t(cache.size()));
  }
  if (rc == 0) rc = archive_long(archive, "sc_r", ctx->sc_r);
  if (rc == 0) rc = archive_long(archive, "sc_w", ctx->sc_w);
  if (rc == 0) rc = archive_quad(archive, "i_span", ctx->i_span);
  if (rc == 0) rc = archive_fp(archive, ctx->spans_writer, base);
  if (rc == 0) rc = archive_fp(archive, ctx->gaps_writer, base);
  if (rc == 0) rc = archive_fp(archive, ctx->names_file, base);
  if (rc == 0) rc = archive_fm_list(archive);
  if (rc != 0) log_error("%s: archive error for %d", "cbr_archive", rc);
  archive_end_block(archive, "cbr");
  return rc;
}

// Restores what cbr_archive wrote, in the same order. Values go straight into the context as they
// are read, so after a failure it is only partly filled and the caller must not use it as a
// restored scan.
int cbr_unarchive(FsContext* fs, Archive* archive) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !archive) return -1;
  int rc = archive_start_block(archive, "cbr", 1);
  if (rc != 0) {
    log_error("%s: archive error for %d", "cbr_unarchive", rc);
    return rc;
  }
  // Archives with a compatibility version below 4 are refused before any context field is changed.
  if (archive_get_compat_version(archive) < 4) {
    archive_end_block(archive, "cbr");
    return -1;
  }
  const char* base = storage_path(fs->storage);
  rc = unarchive_quad(archive, "n_spans", &ctx->n_spans);
  if (rc == 0 && ctx->n_spans < 0) rc = -1;
  if (rc == 0) {
    uint8_t record[kSpanRecordSize];
    rc = unarchive_bytes_copy(archive, "span", record, kSpanRecordSize);
    if (rc == 0) span_unpack(record, &ctx->current);
  }
  if (rc == 0) {
    std::vector<uint8_t> table(kPreselectBytes);
    rc = unarchive_bytes_copy(archive, "preselect_array", table.data(), kPreselectBytes);
    for (int p = 0; rc == 0 && p < 8; ++p)
      for (int v = 0; v < 256; ++v) ctx->preselect_array[p][v] = read_le(table.data() + (p * 256 + v) * 8, 8);
  }
  if (rc == 0) rc = unarchive_long(archive, "_clear", &ctx->_clear);
  if (rc == 0) rc = unarchive_long(archive, "n_strong_fils", &ctx->n_strong_fils);
  if (rc == 0) rc = unarchive_quad(archive, "fence", &ctx->fence);
  if (rc == 0) {
    uint8_t bins[256];
    rc = unarchive_bytes_copy(archive, "start_bin", bins, 256);
    for (int i = 0; rc == 0 && i < 64; ++i) ctx->start_bin[i] = int32_t(read_le(bins + 4 * i, 4));
  }
  if (rc == 0) rc = unarchive_quad(archive, "bn0", &ctx->bn0);
  if (rc == 0) {
    std::vector<uint8_t> cache(size_t(kSpanCacheSize) * kSpanRecordSize);
    rc = unarchive_bytes_copy(archive, "span_cache", cache.data(), int32_t(cache.size()));
    // The ring must be at its full size before it is filled: the loop writes kSpanCacheSize
    // records, and the index check below uses the same limit.
    if (rc == 0 && !cbr_span_cache(ctx, kSpanCacheSize)) rc = -1;
    for (int i = 0; rc == 0 && i < kSpanCacheSize; ++i)
      span_unpack(cache.data() + size_t(i) * kSpanRecordSize, &ctx->span_cache[i]);
  }
  if (rc == 0) rc = unarchive_long(archive, "sc_r", &ctx->sc_r);
  if (rc == 0) rc = unarchive_long(archive, "sc_w", &ctx->sc_w);
  // Ring indexes from a file: outside the ring they would address memory beyond it.
  if (rc == 0 && (ctx->sc_r < 0 || ctx->sc_r >= kSpanCacheSize || ctx->sc_w < 0 ||
                  ctx->sc_w >= kSpanCacheSize))
    rc = -1;
  if (rc == 0) rc = unarchive_quad(archive, "i_span", &ctx->i_span);
  if (rc == 0) rc = unarchive_fp(archive, &ctx->spans_writer, base);
  if (rc == 0) rc = unarchive_fp(archive, &ctx->gaps_writer, base);
  if (rc == 0) rc = unarchive_fp(archive, &ctx->names_file, base);
  // Logged before the path list is read, because unarchive_fm_list reports its own errors; moving
  // it below would log those twice.
  if (rc != 0) log_error("%s: archive error for %d", "cbr_unarchive_", rc);
  if (rc == 0) rc = unarchive_fm_list(ctx, archive);
  archive_end_block(archive, "cbr");
  return rc;
}

// ---- Shared routines ----

int fm_text_score(const uint8_t* bytes, int length) {
  // Null or empty input scores 0, the same as no evidence of text.
  if (!bytes || length <= 0) return 0;
  int score = 0;
  for (int i = 0; i < length; ++i) {
    // A byte is worth 8, less 1 if it repeats the one before and less 1 if it is 0x00 or 0xFF. The
    // bytes 41 41 00 give 8 + 7 + 7 = 22. The total grows with the length, so scores compare
    // directly only between inputs of equal length.
    score += 8;
    if (i > 0 && bytes[i] == bytes[i - 1]) --score;
    if (bytes[i] == 0x00 || bytes[i] == 0xFF) --score;
  }
  return score;
}

void print_trap() { std::printf("Trap!\n"); }
