// The headless scan driver: scans images or RAID members through the engine's facade,
// without any window, and prints what it took; it also clones a source as the window does.
//
//   headless_scan_bench [--scan quick|deleted|deep] [--concat | --stripe BYTES] [--list]
//                       [--recover FOLDER [--existing rename|overwrite|skip]] [--every-type] FILE...
//   headless_scan_bench --clone DESTINATION SOURCE [--strategy straight|reverse|bisect|segment]
//   headless_scan_bench --raid-detect FILE...
//   headless_scan_bench --help
//
// Files are added as the application's File > Add File to Scan adds them: a disk image (DC42,
// UDIF, VHD, VDI, VMDK, ...) through its reader, anything else as raw bytes; a file whose name
// is not UTF-8, which the engine cannot open by, through a link in the scratch folder named
// with those bytes escaped ("bad#FF.img"). Several files with --concat or --stripe are the
// members of a RAID set, in order. Without arguments it runs its
// standard set over the fixture images (TESSARIL_FIXTURES, else the project's tests/data): a quick and a deep scan of the FAT32 image and a quick scan of the
// concatenated pair, recovering everything the quick scan found. --every-type turns on every
// file type and keeps small files as the scored deep-scan benchmark does (bench/every_type.h),
// for a run beside the peer carver with all its types enabled. --existing chooses what the
// recovery does with a file already in FOLDER under a recovered file's name, as the recovery
// options do: a new "-NN" name for the recovered file (rename, the default), replacing it
// (overwrite), or keeping it when it has the recovered file's size (skip). A FOLDER whose name
// is not UTF-8 (made when missing) is held open and given to the engine by its descriptor's
// path, so the recovery writes inside that very folder; a link as FOLDER is refused, as the
// recovery refuses one there.
//
// The settings of an --every-type run on given files are kept in
// $TMPDIR/tessaril-headless-settings-<uid>, one folder per build, so that a run starts as the
// application does with its settings stored by the run before; other runs start from none.
//
// --clone copies SOURCE (a drive the engine lists, such as a loop device, or else a file added
// as above) through the engine's clone command (strategy segment unless given), with the
// window's checks: DESTINATION that is a drive must be one the engine lists and qualifies as
// a destination of this source (a smaller drive is refused, where the window would ask about
// a partial clone); any other DESTINATION is a new image file, which the engine judges again
// before it writes. Where the window would ask about the image file's volume (read-only, less
// space than the source), a warning is printed and the clone goes ahead. The machine's drives
// are listed for this, so it runs as root. A new image file's folder may have any name (it
// is held open as a recovery's folder is); the file's own name, which the engine makes, must
// be UTF-8, else the clone is refused (status 4).
//
// --raid-detect adds the files as the members of a RAID whose layout is unknown and runs the
// RAID window's Auto-Detect on them (at least two): it prints the layouts found, best first,
// one a line as LEVEL<TAB>STRIPE_BYTES<TAB>PATH,PATH,... (LEVEL 0 striped, 1 concatenated,
// whose stripe is 0; the paths are the members in the layout's order, as given). A layout
// that the evidence cannot tell from the first ends its line with <TAB>tie, and so does the
// first; a line on standard error then says that their order is a guess. Exit status 0 when
// a layout was found, 1 when a file could not be added, 6 when the detection failed or found
// none.
//
// A scan through a layout given with --concat or --stripe is checked against the other
// layouts of those members (every stripe size of the RAID window and the concatenation in
// the order given, and the other member orders of up to four members): where one reads as
// well, a "  layout guessed: " line names them, and the run is not a sound one (status 5).
//
// Printed per run: the scan's status, the engine errors it recorded (their number and the
// error list, as the log's "completed with some errors" line gives it: a folder the scan
// could not read is one), wall time, MB/s of source bytes, peak memory, and the files,
// folders and bytes found, then every stretch of the source whose read failed, a line for
// each thing it held ("  not read: " and the scan's report: what it held and what was lost,
// or what served in its place and "nothing lost"; adjacent failed sectors are one stretch,
// and bytes no structure of the scan holds are the scan's own line); after a recovery its
// status, speed and counts, with every item the recovery could not write whole ("  not
// recovered whole: ", a partial copy with the byte ranges of its file that could not be
// read); for a clone its status, wall time, MB/s, the bytes the destination
// did not take and the bytes of the source it could not read (then a "  not read: " line with
// their count). The exit status is 0 only when every step succeeded whole and the source
// failed no read: 1 when a source could not be added (or the fixtures are missing), 2 when a
// scan failed (a "  reason: " line after its own says why: the engine's words, or what its
// status means, such as a quick scan that found no file system it reads, after what a file
// that names itself a container no reader took claims: it was read as plain bytes) or when
// --scan names no scan (quick, deleted, deep: the usage follows), 3 when a recovery
// failed as a whole (a refused destination, a cancel: no item is listed; a line "cannot
// recover into FOLDER: " says why), 4 when a clone was refused or failed, 5 when every step ran to its end but the
// source failed a read or something is missing: the scan completed with errors or met a
// failed read, also one that something else served at no loss (a second FAT, a backup boot
// sector, an alternate volume header: its line says what served), in quick, deleted-files
// and deep scans alike; the recovery could not write every item whole (a partial copy: the
// items are listed); a clone holds the fill byte where the source
// could not be read; or the RAID layout given was a guess ("  layout guessed: "). 7 when the
// drive stopped answering during the recovery: it stopped there ("recovery stopped: the drive
// stopped answering at byte N"), kept what it had written and names every item it had not
// reached ("  not recovered: PATH (not reached: ...)"). 8 when the destination had no room for
// files of the recovery: each is named with the reason and the bytes free, and a line
// "recovery stopped writing: the destination is full (N bytes free); ..." ends the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/engine/clone.h"
#include "backend/engine/raid_autodetect.h"
#include "backend/engine/raid_layout_evidence.h"
#include "backend/media/diskimage/disk_image.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/status.h"
#include "bench/bench_engine.h"
#include "bench/bench_file.h"
#include "bench/every_type.h"
#include "common/progress.h"
#include "common/status.h"

namespace fs = std::filesystem;

namespace {

// The usage lines printed by --help.
constexpr const char* kUsage =
    "usage: headless_scan_bench [--scan quick|deleted|deep] [--concat | --stripe BYTES] [--list]\n"
    "                           [--recover FOLDER [--existing rename|overwrite|skip]] [--every-type] FILE...\n"
    "       headless_scan_bench --clone DESTINATION SOURCE [--strategy straight|reverse|bisect|segment]\n"
    "       headless_scan_bench --raid-detect FILE...\n"
    "       headless_scan_bench            (the standard set over the fixture images)\n"
    "\n"
    "  --scan TYPE         the scan to run (quick unless given)\n"
    "  --concat            the files are the members of a concatenated set, in order\n"
    "  --stripe BYTES      the files are the members of a striped set of that stripe size, in order\n"
    "  --list              print every file and folder found\n"
    "  --recover FOLDER    recover everything the scan found into FOLDER\n"
    "  --existing CHOICE   what the recovery does with a file already there (rename by default)\n"
    "  --every-type        turn on every file type of the deep scan\n"
    "  --clone DEST SOURCE clone SOURCE to the drive or new image file DEST (whose file name\n"
    "                      must be UTF-8; its folder's name may be anything)\n"
    "  --strategy NAME     the clone's strategy (segment unless given)\n"
    "  --raid-detect       detect the RAID layout of the member FILEs (two or more); prints the\n"
    "                      layouts found, best first, one a line:\n"
    "                      LEVEL<TAB>STRIPE_BYTES<TAB>PATH,PATH,...  (LEVEL 0 striped, 1 concatenated),\n"
    "                      with <TAB>tie after layouts the evidence cannot tell from the first\n"
    "  --help              print this text\n"
    "\n"
    "SIGINT, SIGTERM and SIGHUP ask the running scan, recovery or clone to stop as Cancel does\n"
    "(a file being written is kept under its incomplete name or not at all), SIGUSR1 as End\n"
    "Early does (where the command takes it: a deep scan's block scan, which then says so on a\n"
    "line \"ended early:\").\n"
    "\n"
    "exit status: 0 every step succeeded whole and the source failed no read; 1 a source could\n"
    "not be added; 2 a scan failed (its \"reason:\" line says why) or --scan named no scan\n"
    "(this text follows); 3 a recovery failed as a\n"
    "whole, on a line \"cannot recover into FOLDER: \" with why (FOLDER refused: a link, one\n"
    "that cannot be made, a read-only or full one, one on the scanned drive or image); 4 a clone\n"
    "was refused or failed (an image file name that is not UTF-8 among the refusals); 5 the\n"
    "source failed a read or something is missing (the scan met a failed read, named on a \"not\n"
    "read:\" line with what served or was lost, or completed with errors; the recovery could not\n"
    "write every item whole; the clone could not read every byte of the source; another RAID\n"
    "layout reads as well as the one given, on a \"layout guessed:\" line); 6 the RAID\n"
    "detection failed or found no layout; 7 the drive stopped answering during the recovery (a \"recovery\n"
    "stopped:\" line names the byte; the items not reached are named \"not recovered: ... (not reached\"); 8\n"
    "the destination had no room for files of the recovery (each is named with \"no space left on the\n"
    "destination\" and the bytes free, and a \"recovery stopped writing:\" line ends the run).\n";

struct Options {
  int scanType = SCAN_TYPE_QUICK;
  int raidType = 0;
  int32_t stripe = 0;
  bool list = false;
  bool everyType = false;
  std::string recover;
  int existing = kRecoverExistingRename;
  std::vector<std::string> files;
  std::string cloneTo;  // --clone DESTINATION: files holds the source
  bool raidDetect = false;
  int32_t strategy = kCloneSegment;
  bool given = false;  // the files were given on the command line (not the standard set)
};

const char* scanName(int type) {
  return type == SCAN_TYPE_QUICK ? "quick" : type == SCAN_TYPE_DELETED ? "deleted" : "deep";
}

// The folder an --every-type run keeps its settings in from one run to the next, as the
// application keeps its own: a run then starts with the settings the last one stored, and
// applying the same values again changes nothing, so nothing is saved or synced. One per
// build (a build with other defaults starts afresh), in a folder of this user's only; empty,
// for settings of this run alone, when there is none. A run with the shipped settings starts
// from none: reading a kept file back costs more than writing the first one.
fs::path keptSettingsFolder(const fs::path& base) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto built = fs::last_write_time(self, error).time_since_epoch().count();
  if (error) return {};
  const fs::path mine = base / ("tessaril-headless-settings-" + std::to_string(getuid()));
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // Someone else's folder, or a link planted in its place, is not used.
  if (::lstat(mine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0)
    return {};
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(built));
  const fs::path kept = mine / (std::string(stamp) + "-every-type");
  if (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (::lstat(kept.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  return kept;
}

// Why a scan ended with nothing to show, for its "  reason: " line: the engine's own words
// when it gave any, else what the status says for this kind of scan. A quick scan's -1 is a
// source where no volume of a file system it reads was found.
std::string scanFailureReason(int status, int scanType, const std::string& engineReason) {
  if (!engineReason.empty()) return engineReason;
  switch (status) {
    case status::kFailed:
      if (scanType == SCAN_TYPE_QUICK)
        return "no volume of a file system the quick scan reads was found (FAT12/16/32, exFAT, MFS, HFS, HFS+, "
               "NTFS, APFS; not ext2/3/4, XFS, Btrfs or others); a deep scan finds files by their content";
      if (scanType == SCAN_TYPE_DELETED)
        return "no HFS or HFS+ volume was found, the only file systems with a deleted-files scan";
      return "the deep scan found no file by its content and no volume";
    case status::kCancelled: return "the scan was cancelled";
    case status::kNoScan: return "the source has no size or sector size that can be read (an empty file among them)";
    case status::kNoMedia: return "the source is no longer listed";
    case status::kDisconnected: return "the source was disconnected";
    case status::kWriteFailed: return "the scan's temporary storage could not be written";
    case status::kNoFreeSlots:
    case status::kNoScanSlot: return "no free scan slot";
    default: return "error " + std::to_string(status) + "; the engine's log says more";
  }
}

// Layouts other than the one given (a stripe size of the window or the concatenation in the
// order given; another member order at the size given) through which the members' bytes, as
// stored in their files, read at least as well as through the given one, described for the
// "layout guessed:" line. Empty when the given layout reads best of all: nothing else then
// explains the volume as well.
std::vector<std::string> rivalLayouts(const Options& options) {
  if (options.raidType == RAID_SET_STRIPED && options.stripe <= 0) return {};
  std::vector<int> fds;
  const auto closeAll = [&fds] {
    for (const int fd : fds) ::close(fd);
  };
  std::vector<TL::RaidMemberReader> members;
  for (const std::string& file : options.files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      closeAll();
      return {};
    }
    fds.push_back(fd);
    members.push_back({st.st_size, [fd](int64_t pos, void* buffer, int32_t count) {
                         return static_cast<int>(::pread(fd, buffer, static_cast<size_t>(count), pos));
                       }});
  }
  std::vector<std::string> rivals =
      TL::raid_rival_layouts(members, options.raidType, static_cast<int32_t>(options.stripe));
  closeAll();
  return rivals;
}

// Set when SIGUSR1 ended the running scan early (the scan took the request).
volatile sig_atomic_t gEndedEarly = 0;

int drive(const Options& options, const fs::path& scratch, const fs::path& settings) {
  bench::EngineSession session(scratch / "engine", settings);
  if (!session.engine) return 1;
  TL::Engine& engine = *session.engine;
  if (options.everyType) bench::enableEveryType();
  std::shared_ptr<TL::Disk> disk = session.addSource(options.files, options.raidType, options.stripe);
  if (!disk) {
    std::fprintf(stderr, "source not listed: %s\n", options.files.empty() ? "" : options.files[0].c_str());
    return 1;
  }
  const double t0 = bench::seconds();
  gEndedEarly = 0;
  const int status = session.callbacks.run([&] {
    if (options.scanType == SCAN_TYPE_QUICK)
      engine.beginQuickScan(*disk);
    else if (options.scanType == SCAN_TYPE_DELETED)
      engine.beginDeletedFilesScan(*disk);
    else
      engine.beginDeepScan(*disk);
  });
  const double elapsed = bench::seconds() - t0;
  bench::TreeCounts counts;
  auto scans = engine.CopyScans();
  std::vector<std::shared_ptr<TL::Node>> volumes;
  // A listing line is put together by hand and handed over whole: formatted through printf,
  // the output of a large volume cost more than the rest of the walk around it.
  std::string line;
  auto listLine = [&line](const std::string& path, bool folder, long long size) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    line.assign("  ");
    line.append(path.c_str());  // as %s: up to a NUL a hostile name may hold
    if (folder) line.push_back('/');
    line.append("  ");
    line.append(digits, end);
    line.push_back('\n');
    // Only this thread writes to stdout while the walk runs: the stream's lock is not needed.
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
  };
  if (status == 0 && !scans.empty()) {
    volumes = engine.ScanChildren(*scans.front());
    for (const auto& volume : volumes)
      bench::walk(engine, *volume, "/" + volume->name(), [&](const TL::Node& node, const std::string& path) {
        if (node.isFolder()) {
          ++counts.folders;
        } else {
          ++counts.files;
          counts.bytes += static_cast<uint64_t>(node.dataSize());
        }
        if (options.list)
          listLine(path, node.isFolder(), static_cast<long long>(node.isFolder() ? 0 : node.dataSize()));
      });
  }
  const double mb = static_cast<double>(disk->size()) / 1e6;
  std::printf("%s scan of %s: status %d, errors %lld %s, %.3f s, %.1f MB/s, peak %.1f MiB, %llu files, "
              "%llu folders, %llu bytes\n",
              scanName(options.scanType), disk->shortName().c_str(), status,
              static_cast<long long>(session.callbacks.scanErrors), session.callbacks.scanErrorText.c_str(),
              elapsed,
              elapsed > 0 ? mb / elapsed : 0.0, bench::peakMemoryMiB(),
              static_cast<unsigned long long>(counts.files), static_cast<unsigned long long>(counts.folders),
              static_cast<unsigned long long>(counts.bytes));

  if (gEndedEarly) std::printf("  ended early: the scan was ended early; it lists what it found until then\n");
  // What the scan lacks: the listing above holds everything else.
  for (const std::string& loss : session.callbacks.scanLosses) std::printf("  not read: %s\n", loss.c_str());
  const int64_t unlisted = session.callbacks.scanLossTotal - static_cast<int64_t>(session.callbacks.scanLosses.size());
  if (unlisted > 0) std::printf("  not read: %lld more parts of the source\n", static_cast<long long>(unlisted));

  if (status != 0 || scans.empty()) {
    std::string reason =
        scanFailureReason(status != 0 ? status : status::kFailed, options.scanType, engine.LastFailureReason());
    // A file that names itself a container no reader took was read as plain bytes: what it
    // claims comes first, so that the line does not read as an empty disk.
    if ((status == 0 || status == status::kFailed) && options.raidType == 0 && !disk->filePath().empty()) {
      std::string refusal;
      if (!NV::DiskImage::open(disk->filePath(), &refusal) && !refusal.empty())
        reason = refusal + "; it was read as plain bytes, and " + reason;
    }
    std::printf("  reason: %s\n", reason.c_str());
    return 2;
  }
  // Something is missing, though every step ran: the run is not a sound one.
  bool incomplete = session.callbacks.scanErrors > 0 || session.callbacks.scanLossTotal > 0;
  // A RAID layout that nothing on the members tells from another is a guess: what is read
  // through it may be another's bytes past a stripe edge, and the run is not a sound one.
  if (options.raidType != 0 && options.given) {
    const std::vector<std::string> rivals = rivalLayouts(options);
    if (!rivals.empty()) {
      std::string names;
      for (size_t i = 0; i < rivals.size(); ++i) names += (i ? "; " : "") + rivals[i];
      std::printf("  layout guessed: the volume reads as well through %s; files that cross a stripe edge may "
                  "hold other bytes than their own\n",
                  names.c_str());
      incomplete = true;
    }
  }
  if (!options.recover.empty()) {
    for (const auto& volume : volumes)
      engine.SelectNode({Keyref::fromValue(volume->keyref()), Keyref{-1, 0xff}}, 1);
    RecoverSettings settings;
    // A folder whose name the engine cannot take as text is held open and given by its
    // descriptor's path; the lines below name it by its own name, escaped.
    TL::HeldFolder held;
    if (const int error = TL::recoverSettingsForFolder(options.recover, &settings, &held); error != 0) {
      std::fprintf(stderr, "cannot recover into %s: %s\n", log_name(options.recover).c_str(),
                   error == ELOOP ? "it is a symbolic link, which recovery does not follow" : std::strerror(error));
      return 3;
    }
    const std::string shownFolder = log_name(options.recover);
    const auto shown = [&](const std::string& path) {
      const std::string given = held.path();
      if (given.empty() || path.compare(0, given.size(), given) != 0) return path;
      return shownFolder + path.substr(given.size());
    };
    settings.merge = true;
    settings.existing_file_behaviour = options.existing;
    const double r0 = bench::seconds();
    const int rc = session.callbacks.run(
        [&] { engine.beginRecoverMarked(scans.front()->keyref().value(), settings); });
    const double rt = bench::seconds() - r0;
    const RecoverInfo& info = session.callbacks.recovered;
    std::printf("recovery: status %d, %.3f s, %.1f MB/s, %llu files, %llu folders, %llu bytes\n", rc, rt,
                rt > 0 ? static_cast<double>(info.bytes) / 1e6 / rt : 0.0,
                static_cast<unsigned long long>(info.files), static_cast<unsigned long long>(info.folders),
                static_cast<unsigned long long>(info.bytes));
    // What the recovery could not write whole, as its window lists it, a partial copy with
    // the byte ranges of the file that could not be read.
    // A drive that stopped answering stopped the recovery: what it had not reached (nothing
    // of it written) is named so.
    const bool gone = rc == status::kDisconnected;
    for (const RecoverFailure& failure : info.failed.listed) {
      if (gone && !failure.partial && failure.left_out.empty()) {
        std::printf("  not recovered: %s (not reached: the drive stopped answering)\n", shown(failure.path).c_str());
        continue;
      }
      const std::string unreadable =
          failure.unreadable.empty() ? "" : "; unreadable " + unreadable_ranges_text(failure.unreadable);
      // A partial copy says both what its data and what its streams or forks lack.
      const std::string copy = failure.partial ? " (partial copy" + unreadable + ")" : "";
      std::printf("  not recovered whole: %s%s%s%s%s%s\n", shown(failure.path).c_str(), copy.c_str(),
                  failure.left_out.empty() ? "" : " without ", failure.left_out.c_str(),
                  failure.reason.empty() ? "" : ": ", failure.reason.c_str());
    }
    if (gone) {
      const uint64_t more = info.failed.count - std::min<uint64_t>(info.failed.count, info.failed.listed.size());
      if (more > 0) std::printf("  not recovered: %llu more\n", static_cast<unsigned long long>(more));
      std::string reason = engine.LastFailureReason();
      if (reason.empty()) reason = "the source was disconnected";
      std::printf("recovery stopped: %s; what was written is kept; run the recovery again once the drive is back "
                  "to recover the rest\n",
                  reason.c_str());
      return 7;
    }
    if (info.failed.no_space > 0) {
      // The destination had no room left: what was not listed is counted, and the end says so.
      const uint64_t more = info.failed.count - std::min<uint64_t>(info.failed.count, info.failed.listed.size());
      if (more > 0)
        std::printf("  not recovered: %llu more (no space left on the destination)\n",
                    static_cast<unsigned long long>(more));
      std::printf("recovery stopped writing: the destination %s (%llu bytes free); %llu files were not written "
                  "whole for lack of space and stay marked%s; free some space or choose another folder, then run "
                  "the recovery again\n",
                  info.failed.full ? "is full" : "has too little space",
                  static_cast<unsigned long long>(info.failed.free_bytes),
                  static_cast<unsigned long long>(info.failed.no_space),
                  info.failed.full ? "; the files after it filled up were not read" : "");
      return 8;
    }
    if (info.failed.count > 0) {
      incomplete = true;
    } else if (rc != 0) {
      // Refused or failed as a whole: the folder is named with the reason the engine gives.
      std::string reason = engine.LastFailureReason();
      if (reason.empty())
        reason = rc == status::kCancelled ? "the recovery was cancelled" : "the recovery failed (status " + std::to_string(rc) + ")";
      std::fprintf(stderr, "cannot recover into %s: %s\n", shownFolder.c_str(), reason.c_str());
      return 3;
    }
  }
  return incomplete ? 5 : 0;
}

// Runs the RAID autodetection over the files as members and prints its layouts best first.
int detectRaid(const Options& options, const fs::path& scratch) {
  if (options.files.size() < 2) {
    std::fprintf(stderr, "--raid-detect takes two or more member files\n");
    return 6;
  }
  bench::EngineSession session(scratch / "engine");
  if (!session.engine) return 1;
  TL::Engine& engine = *session.engine;
  std::vector<std::shared_ptr<TL::Disk>> members;
  for (const std::string& file : options.files) {
    std::shared_ptr<TL::Disk> disk = session.addSource({file}, 0, 0);
    if (!disk) return 1;
    members.push_back(disk);
  }
  const int status = session.callbacks.run([&] { engine.beginAutodetectRaidConfiguration(members); });
  if (status != 0) {
    std::fprintf(stderr, "RAID detection failed: status %d\n", status);
    return 6;
  }
  for (const TL::RaidAutodetectResult& result : session.callbacks.raid) {
    std::string line = result.type == RAID_SET_STRIPED ? "0\t" : "1\t";
    line += std::to_string(result.type == RAID_SET_STRIPED ? result.stripeSize : 0u);
    line.push_back('\t');
    for (size_t i = 0; i < result.members.size(); ++i) {
      std::string path;
      for (size_t m = 0; m < members.size(); ++m)
        if (result.members[i] && members[m]->mediaId() == result.members[i]->mediaId()) path = options.files[m];
      if (i > 0) line.push_back(',');
      line += path;
    }
    if (result.tie) line += "\ttie";
    std::printf("%s\n", line.c_str());
  }
  if (!session.callbacks.raid.empty() && session.callbacks.raid.front().tie)
    std::fprintf(stderr,
                 "the layouts marked tie read alike: nothing on the members tells them apart, so their order "
                 "is a guess\n");
  std::fflush(stdout);
  return session.callbacks.raid.empty() ? 6 : 0;
}

bool isBlockDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// What the window asks about before it clones into an image file, said as a warning.
void warnAboutImageVolume(const std::string& file, uint64_t sourceSize) {
  struct statvfs volume {};
  const std::string shown = log_name(file);
  if (::statvfs(fs::path(file).parent_path().c_str(), &volume) != 0) {
    std::fprintf(stderr, "warning: the volume of %s cannot be examined\n", shown.c_str());
    return;
  }
  if (volume.f_flag & ST_RDONLY)
    std::fprintf(stderr, "warning: the volume of %s is read-only\n", shown.c_str());
  const uint64_t available = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  if (available < sourceSize)
    std::fprintf(stderr, "warning: the volume of %s has %llu bytes available, the source holds %llu\n",
                 shown.c_str(), static_cast<unsigned long long>(available),
                 static_cast<unsigned long long>(sourceSize));
}

// Clones options.files[0] to options.cloneTo through the engine, as the window's clone does.
int cloneSource(const Options& options, const fs::path& scratch) {
  bench::EngineSession session(scratch / "engine", {}, true);
  if (!session.engine) return 1;
  TL::Engine& engine = *session.engine;
  const std::string& source = options.files.front();
  const std::string& destination = options.cloneTo;
  if (session.callbacks.run([&] { engine.beginReloadMedia(); }) != 0) {
    std::fprintf(stderr, "media reload failed\n");
    return 1;
  }
  const auto listedDrive = [&](const std::string& device) -> std::shared_ptr<TL::Disk> {
    for (const auto& disk : engine.CopyDisks())
      if (disk->rawPath() == device && !disk->hasFilePath()) return disk;
    return nullptr;
  };
  std::shared_ptr<TL::Disk> from = isBlockDevice(source) ? listedDrive(source) : nullptr;
  if (!from) from = session.addSource({source}, 0, 0);
  if (!from) return 1;
  CloneOptions clone;
  clone.strategy = options.strategy;
  std::shared_ptr<TL::Disk> to;
  if (isBlockDevice(destination)) {
    to = listedDrive(destination);
    if (!to) {
      std::fprintf(stderr, "clone refused: %s is not a listed drive\n", destination.c_str());
      return 4;
    }
    const CloneQualificationMap qualification = engine.CloneQual(*from, false);
    const auto it = qualification.find(to->mediaId());
    if (it != qualification.end() && !it->second.allowed) {
      std::fprintf(stderr, "clone refused: %s\n", it->second.message.c_str());
      return 4;
    }
  } else {
    warnAboutImageVolume(destination, from->size());
  }
  // The engine takes the new image file's path as text. A folder whose name is not that is
  // held open and named by its descriptor's path, so the file is made in that very folder; the
  // file's own name, which the engine makes, must be one it takes.
  std::string enginePath = destination;
  int heldFolder = -1;
  if (!to && !TL::engineOpensPath(destination)) {
    const fs::path leaf = fs::path(destination).filename();
    if (leaf.empty() || !TL::engineOpensPath(leaf.string())) {
      std::fprintf(stderr, "clone refused: the image file's name %s is not UTF-8 (its folder's name may be anything)\n",
                   log_name(leaf.string()).c_str());
      return 4;
    }
    heldFolder = ::open(fs::path(destination).parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (heldFolder < 0) {
      std::fprintf(stderr, "clone refused: the folder of %s cannot be opened: %s\n", log_name(destination).c_str(),
                   std::strerror(errno));
      return 4;
    }
    enginePath = "/proc/self/fd/" + std::to_string(heldFolder) + "/" + leaf.string();
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{heldFolder};
  const double t0 = bench::seconds();
  const int status = session.callbacks.runClone([&] {
    if (to)
      engine.beginClone(*from, *to, clone);
    else
      engine.beginCloneToFile(*from, norvale::u8string(enginePath), clone);
  });
  const double elapsed = bench::seconds() - t0;
  const double mb = static_cast<double>(from->size()) / 1e6;
  const long long unreadable = static_cast<long long>(session.callbacks.cloneUnreadable);
  std::printf("clone of %s to %s: status %d, %.3f s, %.1f MB/s, %lld bytes unwritten, %lld bytes unreadable\n",
              log_name(source).c_str(), log_name(destination).c_str(), status, elapsed,
              status == 0 && elapsed > 0 ? mb / elapsed : 0.0,
              static_cast<long long>(session.callbacks.cloneUnwritten), unreadable);
  // A copy that ran to its end but holds the fill byte where the source failed is no whole
  // copy: the window calls it incomplete, and so does the exit status.
  if (unreadable > 0)
    std::printf("  not read: %lld bytes of %s could not be read; the copy holds the fill byte there\n", unreadable,
                log_name(source).c_str());
  std::fflush(stdout);
  if (status == 0) return unreadable > 0 ? 5 : 0;
  // The engine logged why it refused a file; the same judgement, said here.
  if (!to) {
    const std::string why = clone_file_refusal(media_with_id(from->mediaId()), enginePath);
    if (!why.empty()) std::fprintf(stderr, "clone refused: %s is %s\n", log_name(destination).c_str(), why.c_str());
  }
  return 4;
}

// Unpacks a gzipped fixture into the scratch folder; empty when it is not there.
std::string unpack(const fs::path& fixtures, const std::string& name, const fs::path& scratch) {
  const fs::path source = fixtures / "images" / (name + ".gz");
  if (!fs::exists(source)) return "";
  const fs::path target = scratch / name;
  gzFile in = gzopen(source.c_str(), "rb");
  FILE* out = std::fopen(target.c_str(), "wb");
  if (!in || !out) {
    if (in) gzclose(in);
    if (out) std::fclose(out);
    return "";
  }
  std::vector<char> buffer(1 << 20);
  int n;
  while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
    std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
  gzclose(in);
  std::fclose(out);
  return target.string();
}

fs::path fixturesFolder() {
  if (const char* env = std::getenv("TESSARIL_FIXTURES")) return env;
  return fs::path(TESSARIL_SOURCE_DIR) / "tests" / "data";
}

int standardSet(const fs::path& scratch) {
  const fs::path fixtures = fixturesFolder();
  const std::string fat32 = unpack(fixtures, "fat32.img", scratch);
  const std::string m1 = unpack(fixtures, "jbod-member1.img", scratch);
  const std::string m2 = unpack(fixtures, "jbod-member2.img", scratch);
  if (fat32.empty() || m1.empty() || m2.empty()) {
    std::fprintf(stderr, "fixture images not found under %s\n", fixtures.c_str());
    return 1;
  }
  int n = 0;
  int worst = 0;
  auto run = [&](const Options& options) {
    const int rc = drive(options, scratch / std::to_string(++n), {});
    if (rc != 0 && worst == 0) worst = rc;
  };
  Options quick;
  quick.files = {fat32};
  quick.recover = (scratch / "recovered-fat32").string();
  run(quick);
  Options deep;
  deep.scanType = SCAN_TYPE_DEEP;
  deep.files = {fat32};
  run(deep);
  Options jbod;
  jbod.raidType = RAID_SET_CONCAT;
  jbod.files = {m1, m2};
  jbod.recover = (scratch / "recovered-jbod").string();
  run(jbod);
  return worst;
}

}  // namespace

// The requests are single atomic stores, safe in a signal handler.
extern "C" void requestCancel(int) { progress_request_cancel(); }
extern "C" void requestEndEarly(int) {
  if (!progress_end_early_allowed()) return;
  progress_request_end_early();
  gEndedEarly = 1;
}

int main(int argc, char** argv) {
  struct sigaction stop = {};
  stop.sa_handler = requestCancel;
  // Ended from outside (kill, timeout, a closed terminal) the run stops as Cancel does, so
  // that what it was writing is settled rather than cut.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &stop, nullptr);
  stop.sa_handler = requestEndEarly;
  ::sigaction(SIGUSR1, &stop, nullptr);
  // A listing is a line per file: written out in large pieces rather than the C library's
  // block-sized ones (a write per 4 KiB of a file or pipe). A terminal keeps its lines.
  static char outBuffer[1 << 16];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scan") {
      const std::string type = i + 1 < argc ? argv[++i] : "";
      if (type == "quick") {
        options.scanType = SCAN_TYPE_QUICK;
      } else if (type == "deleted") {
        options.scanType = SCAN_TYPE_DELETED;
      } else if (type == "deep") {
        options.scanType = SCAN_TYPE_DEEP;
      } else {
        std::fprintf(stderr, "unknown scan type \"%s\": quick, deleted or deep\n%s", type.c_str(), kUsage);
        return 2;
      }
    } else if (arg == "--concat") {
      options.raidType = RAID_SET_CONCAT;
    } else if (arg == "--stripe" && i + 1 < argc) {
      options.raidType = RAID_SET_STRIPED;
      options.stripe = std::atoi(argv[++i]);
    } else if (arg == "--every-type") {
      options.everyType = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--recover" && i + 1 < argc) {
      options.recover = fs::absolute(argv[++i]).string();
    } else if (arg == "--existing" && i + 1 < argc) {
      const std::string choice = argv[++i];
      if (choice == "rename") {
        options.existing = kRecoverExistingRename;
      } else if (choice == "overwrite") {
        options.existing = kRecoverExistingOverwrite;
      } else if (choice == "skip") {
        options.existing = kRecoverExistingSkip;
      } else {
        std::fprintf(stderr, "unknown existing-file choice %s\n", choice.c_str());
        return 3;
      }
    } else if (arg == "--raid-detect") {
      options.raidDetect = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--clone" && i + 1 < argc) {
      options.cloneTo = fs::absolute(argv[++i]).string();
    } else if (arg == "--strategy" && i + 1 < argc) {
      const std::string name = argv[++i];
      options.strategy = -1;
      for (int32_t s = kCloneStraight; s <= kCloneSegment; ++s)
        if (name == clone_strategy_name(s)) options.strategy = s;
      if (options.strategy < 0) {
        std::fprintf(stderr, "unknown strategy %s\n", name.c_str());
        return 4;
      }
    } else {
      options.files.push_back(fs::absolute(arg).string());
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  // The engine's scratch folder is given to it as text: a TMPDIR it cannot take is passed over.
  if (tmp && *tmp && !TL::engineOpensPath(fs::absolute(tmp).string())) {
    std::fprintf(stderr, "warning: TMPDIR %s is not UTF-8; /tmp is used\n", log_name(tmp).c_str());
    tmp = nullptr;
  }
  const fs::path scratch = fs::path(tmp && *tmp ? tmp : "/tmp") / ("tessaril-headless-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  int rc = 0;
  if (options.raidDetect) {
    rc = detectRaid(options, scratch);
  } else if (!options.cloneTo.empty()) {
    if (options.files.size() != 1) {
      std::fprintf(stderr, "--clone takes one source\n");
      rc = 4;
    } else {
      rc = cloneSource(options, scratch);
    }
  } else {
    options.given = true;
    rc = options.files.empty()
             ? standardSet(scratch)
             : drive(options, scratch,
                     options.everyType ? keptSettingsFolder(tmp && *tmp ? tmp : "/tmp") : fs::path());
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return rc;
}
