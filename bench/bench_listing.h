#pragma once
// What the listing benchmarks share: a file system quick-scanned through the scan store and
// listed in full through the node operations, timed against a peer command (`fls` of The
// Sleuth Kit) on the same image in the same run, each side's best of a few rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_file.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"

namespace bench {

// Runs a shell command; its exit status, or -1 when it did not exit.
inline int runCommand(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The number of nodes below folder, every level listed.
inline int64_t listAll(FsContext* fs, const NodeInfo& folder) {
  int64_t count = 0;
  DynArray* children = dynarray_new(0, 0);
  if (fs_children(fs, folder.key, folder.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      ++count;
      if (child.flags & NodeFlags::kFolder) count += listAll(fs, child);
    }
  }
  dynarray_free(children);
  return count;
}

// Peak resident memory in KiB of this process (RUSAGE_SELF) or its children.
inline long peakKiB(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

struct Timing {
  int status = 0;
  double seconds = 1e9;  // the best round
  long peakKiB = 0;
};

// Runs a shell command like runCommand, and raises *peak to the peak resident memory in KiB
// of the command and what it ran. Counted per command, so the programs that made the image
// earlier in the run (which RUSAGE_CHILDREN would count too) stay out of the figure.
inline int runCommandPeak(const std::string& command, long* peak) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  *peak = std::max(*peak, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peer command, run first so that both sides read a warm page cache.
inline Timing timePeer(const std::string& command, int rounds) {
  Timing peer;
  for (int i = 0; i < rounds; ++i) {
    const double start = seconds();
    peer.status = runCommandPeak(command, &peer.peakKiB);
    peer.seconds = std::min(peer.seconds, seconds() - start);
  }
  return peer;
}

struct Listing {
  int status = 0;
  double scanSeconds = 1e9;  // the quick scan alone, best round
  Timing total;              // quick scan and full listing
  int64_t nodes = 0;
};

// Quick-scans image in a workspace of its own below base and lists the file system of
// fsType in full, rounds times. beforeEachRound, when given, runs before every round
// (untimed): a peer timed there meets the machine as each of our rounds does.
inline Listing scanAndList(const std::string& image, int fsType, const std::string& base,
                           const std::string& name, int rounds,
                           const std::function<void()>& beforeEachRound = {}) {
  namespace stdfs = std::filesystem;
  Listing result;
  const stdfs::path work = base + "/" + name + ".work." + std::to_string(::getpid());
  stdfs::create_directories(work / "Workspace");
  set_workspace_folder_name("Workspace");
  storage* workspace = storage_new(nullptr, (work / "Workspace").c_str());
  for (int i = 0; i < rounds; ++i) {
    if (beforeEachRound) beforeEachRound();
    const double start = seconds();
    Media* media = media_new_with_path(image.c_str());
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace);
    scx_begin(scan);
    result.status = fs_quick_scan_all(scan);
    scx_end(scan, 0);
    result.scanSeconds = std::min(result.scanSeconds, seconds() - start);
    result.nodes = 0;
    if (FsContext* fs = scx_find_fs_of_type(scan, fsType)) {
      NodeInfo root;
      if (fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) == 0) result.nodes = listAll(fs, root);
    }
    result.total.seconds = std::min(result.total.seconds, seconds() - start);
    scx_delete(&scan);
    media_free(&media);
  }
  result.total.status = result.status;
  result.total.peakKiB = peakKiB(RUSAGE_SELF);
  storage_free(&workspace);
  stdfs::remove_all(work);
  return result;
}

// Prints both sides, the ratio and each side's peak memory; the program's exit status.
inline int report(const Listing& ours, const Timing& peer, const std::string& peerName) {
  std::printf("  quick scan (status %d)                        %10.1f ms\n", ours.status,
              ours.scanSeconds * 1000);
  std::printf("  quick scan + full listing (%lld nodes)     %10.1f ms   peak RSS %7.1f MiB\n",
              static_cast<long long>(ours.nodes), ours.total.seconds * 1000, ours.total.peakKiB / 1024.0);
  std::printf("  %-24s (status %d)          %10.1f ms   peak RSS %7.1f MiB\n", peerName.c_str(),
              peer.status, peer.seconds * 1000, peer.peakKiB / 1024.0);
  std::printf("  ratio ours / peer                             %10.2f\n",
              peer.seconds > 0 ? ours.total.seconds / peer.seconds : 0.0);
  return ours.status == 0 && peer.status == 0 ? 0 : 1;
}

}  // namespace bench
