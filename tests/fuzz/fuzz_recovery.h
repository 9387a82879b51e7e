#pragma once
// What the harnesses that recover what they found share: the whole volume marked and
// recovered as a recovery of a selection does it (a selection of many files hands the larger
// ones to the copy threads), into a scratch folder, with its failure list; and the oracle
// around it: an input whose medium fails sectors is run a second time with every sector read
// whole, and what the two recoveries wrote is compared (tests/fuzz/recovery_oracle.h). A
// disagreement aborts the run with its lines, so that the input is kept.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/u8string.h"
#include "tests/fuzz/failing_medium.h"
#include "tests/fuzz/recovery_oracle.h"

namespace fuzz_recovery {

// What one pass over an input recovered.
struct Recovered {
  // Whether found and layouts are noted: only the failing run's are looked at.
  bool note_found = false;
  // The pass only makes the recovery from the medium read whole that the failing run's is
  // compared with: what the failing pass already drove over the same bytes (the probe, the
  // listing of the tree and the reads of its files) may be left out.
  bool reference = false;
  RecoverFailures failures;
  // Its error list named a loss or held an entry as the scan ended (noteScanLosses), before
  // anything read the files or recovered them.
  bool scan_named_losses = false;
  std::set<std::string> found;  // the scan's items, named as the recovery names them
  // Where the scan put its files' data on the medium (recovery_oracle::DamagedRun::layouts).
  std::map<std::string, recovery_oracle::Layout> layouts;
};

// Notes whether the scan that just ended named a loss: called as it ends, so that the files'
// reads and the recovery's own failures (each one adds an entry) are not taken for the scan's.
inline void noteScanLosses(Recovered* into) {
  if (into) into->scan_named_losses = error_list_loss_total() > 0 || n_errors() > 0;
}

// Where the file's data lies on the medium, when the scan knows it whole in plain runs and
// holes; false otherwise.
inline bool layoutOf(FsContext* fs, const NodeInfo& file, recovery_oracle::Layout* out) {
  DynArray* extents = fs_node_extents(fs, file.key, file.subkey & 0xFF, FS_FORK_DATA);
  if (!extents) return false;
  const uint64_t size = file.data_size > 0 ? static_cast<uint64_t>(file.data_size) : 0;
  uint64_t at = 0;
  bool plain = extents->elem_size == static_cast<int32_t>(sizeof(MediaExtent));
  for (int32_t i = 0; plain && i < extents->count && at < size; ++i) {
    const MediaExtent& e = static_cast<const MediaExtent*>(extents->data)[i];
    const bool hole = e.kind() == MediaExtentKind::SPARSE;
    plain = hole || e.kind() == MediaExtentKind::PLAIN;
    const uint64_t length = std::min(e.length, size - at);
    if (plain && length > 0) out->push_back({at, length, hole ? 0 : e.value(), hole});
    at += length;
  }
  dynarray_free(extents);
  return plain && at == size;
}

// Notes the paths of the items below the folder (names as the recovery writes them), bounded
// in nodes and depth.
inline void noteFound(FsContext* fs, const NodeInfo& folder, const std::string& prefix, int depth, int* budget,
                      std::set<std::string>* found, std::map<std::string, recovery_oracle::Layout>* layouts) {
  if (depth > 32 || *budget <= 0) return;
  DynArray* children = dynarray_new(0, 0);
  if (fs_children(fs, folder.key, folder.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count && --*budget > 0; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      const std::string path = prefix + sanitize_file_name(child.name, 255);
      found->insert(path);
      if (child.flags & NodeFlags::kFolder) {
        noteFound(fs, child, path + "/", depth + 1, budget, found, layouts);
      } else {
        recovery_oracle::Layout layout;
        if (layoutOf(fs, child, &layout)) (*layouts)[path] = std::move(layout);
      }
    }
  }
  dynarray_free(children);
}

// Marks every item of fs and recovers the selection into the folder out (left there), its
// failures and what the scan found and lost noted in *into.
inline void recoverWholeVolume(FsContext* fs, const std::string& out, Recovered* into) {
  if (!fs) return;
  NodeInfo root;
  if (fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) != 0) return;
  int budget = 4000;
  if (into->note_found) noteFound(fs, root, "", 0, &budget, &into->found, &into->layouts);
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  if (!std::filesystem::create_directories(out, ignored)) return;
  RecoverSettings settings;
  settings.destination = norvale::u8string(out);
  settings.failures = &into->failures;
  if (fs->ops.set_selection && fs->ops.recover_selected) {
    DynArray* refs = dynarray_new(0, 0);
    refs->elem_size = 8;
    const int32_t entry[2] = {root.key, root.subkey & 0xFF};
    dynarray_push(refs, entry);
    const bool marked = fs_set_selection(fs, refs, 1) == 0;
    dynarray_free(refs);
    if (marked) {
      fs->ops.recover_selected(fs, &settings);
      return;
    }
  }
  if (!fs->ops.recover_node) return;
  char written[1024];
  DynArray* children = dynarray_new(0, 0);
  if (fs_children(fs, root.key, root.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count && i < 64; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      fs->ops.recover_node(fs, child.key, child.subkey & 0xFF, &settings, written, sizeof written);
    }
  }
  dynarray_free(children);
}

// Runs pass (scan and recovery of the input, the medium's reads failing at `failing`,
// recovering into the folder it is given) once when no sector fails; otherwise first failing,
// then, when a read of the medium did fail, again with every sector read whole, and compares
// the two recoveries. A failing pass that no read failed in read the medium as the whole one
// would, so the whole pass would only make the same tree again: most mutated inputs name
// sectors past their medium or in a part that nothing reads, and this halves their cost. The
// folders go below base and are removed afterwards.
// carved: the items are carved files (recovery_oracle::DamagedRun::lengths_from_content).
inline void withOracle(const std::vector<failing_medium::FailingRun>& failing, const std::string& base,
                       const std::function<void(const std::vector<failing_medium::FailingRun>&,
                                                const std::string& out, Recovered*)>& pass,
                       bool carved = false) {
  std::error_code ignored;
  const std::string whole = base + "/whole";
  const std::string damaged = base + "/damaged";
  if (failing.empty()) {
    Recovered r;
    pass(failing, whole, &r);
    std::filesystem::remove_all(whole, ignored);
    return;
  }
  Recovered failed;
  failed.note_found = true;
  pass(failing, damaged, &failed);
  if (failing_medium::failedReads() == 0) {
    std::filesystem::remove_all(damaged, ignored);
    return;
  }
  // Arming the whole pass's medium forgets what the failing pass learnt of its sectors and
  // of a drive gone away, so the whole run reads as if it came first.
  Recovered intact;
  intact.reference = true;
  pass({}, whole, &intact);
  recovery_oracle::DamagedRun run;
  run.folder = damaged;
  run.failures = &failed.failures;
  run.scan_named_losses = failed.scan_named_losses;
  run.found = std::move(failed.found);
  run.lengths_from_content = carved;
  run.whole_failures = &intact.failures;
  run.layouts = std::move(failed.layouts);
  for (const failing_medium::FailingRun& r : failing) {
    (r.error == EIO ? run.failing : run.gone)
        .push_back({r.first * failing_medium::kSector, (r.first + r.count) * failing_medium::kSector});
  }
  run.went_away = !run.gone.empty();
  const std::vector<std::string> problems = recovery_oracle::compare(whole, run);
  if (!problems.empty()) {
    std::fprintf(stderr, "recovery oracle: the recovery from the failing drive disagrees with the whole one:\n");
    for (const std::string& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
    std::fprintf(stderr, "its failure list (%llu):\n", static_cast<unsigned long long>(failed.failures.count));
    for (const RecoverFailure& f : failed.failures.listed) {
      std::string ranges;
      for (const auto& [first, end] : f.unreadable) ranges += " [" + std::to_string(first) + ", " + std::to_string(end) + ")";
      std::fprintf(stderr, "  %s%s%s%s%s%s\n", f.path.c_str(), f.partial ? " (partial)" : "",
                   f.left_out.empty() ? "" : ", left out: ", f.left_out.c_str(), ranges.empty() ? "" : ", filled:",
                   ranges.c_str());
    }
    for (const std::string& line : error_list_losses()) std::fprintf(stderr, "  loss: %s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
  }
  std::filesystem::remove_all(whole, ignored);
  std::filesystem::remove_all(damaged, ignored);
}

}  // namespace fuzz_recovery
