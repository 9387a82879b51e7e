// Feeds arbitrary bytes as a medium (a file in a scratch folder, reached by its /proc path) to a whole
// deep scan with every built-in module and every generic definition switched on: matching over every sector, the parse phase and the
// catalog build. Inputs shorter than a sector are padded with zeros; inputs are cut at 256 KiB. Beside memory errors it
// checks what the scan promises: every carved file lies inside the medium. The medium lies on
// a drive that fails the sectors the input's head names (tests/fuzz/failing_medium.h), and what
// the scan found is recovered into a scratch folder, unreadable sectors filled; an input whose
// medium fails sectors is run again with every sector read whole and the two recoveries are
// compared (tests/fuzz/fuzz_recovery.h).
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "common/dynarray.h"
#include "backend/scan_store/scan_context.h"
#include "backend/scan_store/sqlite_media/sqlite_media.h"
#include "common/fs_helpers.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "common/u8string.h"
#include "tests/fuzz/failing_medium.h"
#include "tests/fuzz/fuzz_recovery.h"
#include "tests/fuzz/sqlite_pool.h"

namespace {

// Never destroyed: the exit handler removes the folder after the modules are let go.
std::string& templFolder() {
  static std::string& folder = *new std::string;
  return folder;
}

storage* setup() {
  static storage* workspace = [] {
    // Before anything opens a catalog: SQLite takes its allocator only before it starts.
    sqlite_pool::install();
    // Each input's catalog is written and read back: a memory file system keeps that cheap.
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string& templ = templFolder();
    templ = folder + "/deep_scan_fuzz.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    set_workspace_folder_name("Workspace");
    // Each input's catalog goes with the process: no journal file, no syncs.
    catdb_set_scratch_catalogs(true);
    // Nor is a scan saved as it starts: no input is ever reloaded.
    scx_set_scratch_scans(true);
    prefs_set_folder(norvale::u8string(templ));
    const std::string ws = templ + "/Workspace";
    if (mkdir_p(ws.c_str()) != 0) abort();
    storage* s = storage_new(nullptr, ws.c_str());
    if (!s || !gfm_modules_init()) abort();
    // Small files too, so that every module's parse runs to the end.
    fm_prop_set_int("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0, 0);
    fm_prop_set_int("File Modules/Images/GIF/G.gif", "min_image_dim", 0, 0);
    fm_prop_set_int("File Modules/Images/PNG", "min_image_dim", 0, 0);
    fm_prop_set_int("File Modules/Images/TIFF/T.tif", "min_image_dim", 0, 0);
    fm_prop_set_int("File Modules/Audio/MP3/M.mp3", "min_duration", 0, 0);
    fm_prop_set_int("File Modules/Movies/MPEG/M.mpg", "min_file_size", 0, 0);
    fm_prop_set_int("File Modules/Movies/DV/M.dv", "min_duration", 0, 0);
    fm_prop_set_int("File Modules/Images/CRW/R.crw", "min_image_dim", 0, 0);
    // Every definition, the ones a colliding group switches off included.
    gfm_enable_every_definition(gfm_module());
    // A database found on the medium runs its probes within a far smaller budget than the
    // product's (50 million steps, two seconds, checked every 64 steps): a hostile one (a
    // generated column that costs milliseconds a row) still spends it, within milliseconds.
    const SqltMediaBudget budget = {.steps = 400000, .milliseconds = 10, .rows = 1000, .step_period = 1};
    sqlt_media_set_budget(&budget);
    // The modules live as long as the process; they are let go before the leak check.
    std::atexit([] {
      std::string& templ = templFolder();
      scx_close_all();
      cbr_shutdown();
      fil_module_unregister_all();
      std::error_code ignored;
      std::filesystem::remove_all(templ, ignored);
    });
    return s;
  }();
  return workspace;
}

// Every file row of the catalog lies inside the medium.
void checkCatalog(FsContext* fs, int64_t size) {
  char path[4096];
  if (get_file_path(fs->storage, "cat.db", path, sizeof path) != 0) return;
  // Opened as a file nothing else writes while it is read: no journal or log beside it to
  // look for and no locks to take and drop, which cost more than the rows of a small catalog.
  std::string uri = "file:";
  for (const char* c = path; *c; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (std::isalnum(u) || std::strchr("/._-", u)) {
      uri += *c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      uri += escaped;
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT start, data_size FROM nodes WHERE is_dir = 0", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const int64_t start = sqlite3_column_int64(stmt, 0);
      const int64_t length = sqlite3_column_int64(stmt, 1);
      if (start < 0 || length < 0 || start + length > size) abort();
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

// A small medium is enough to reach every module's parse; longer inputs only repeat the
// per-sector matching and slow every input that follows, so the rest is not scanned.
constexpr size_t kMaxMedium = 256 * 1024;

// The medium: a file in the scratch folder, on the file system the recovery writes to, so that
// the recovery's kernel copies from it succeed (and fail where its sectors do).
static int mediumFile() {
  static const int fd = [] {
    setup();
    const std::string path = templFolder() + "/medium";
    const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0) abort();
    return made;
  }();
  return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  storage* workspace = setup();
  const failing_medium::Split split = failing_medium::split(input, inputSize);
  const uint8_t* data = split.data;
  size_t size = split.size;
  if (size > kMaxMedium) size = kMaxMedium;
  const int fd = mediumFile();
  const size_t padded = size < 512 ? 512 : size;
  // The input goes to the file as it is, over the last input's bytes; cutting the file to the
  // input and lengthening it again pads it with zeros, while the pages written before are kept
  // instead of given back and taken anew for every input.
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) abort();
  if (padded > size && ftruncate(fd, static_cast<off_t>(padded)) != 0) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const auto pass = [&](const std::vector<failing_medium::FailingRun>& failing, const std::string& out,
                        fuzz_recovery::Recovered* recovered) {
    failing_medium::arm(fd, failing);
    Media* media = media_new_with_path(path.c_str());
    if (!media) {
      failing_medium::disarm();
      return;
    }
    ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media, workspace);
    if (!scan) abort();
    const int rc = cbr_run_deep_scan(scan);
    // As a scan ends: each unreadable stretch of the medium named in the error list.
    fs_settle_losses(scan);
    fuzz_recovery::noteScanLosses(recovered);
    if (rc == 0) {
      checkCatalog(scan->cbr_fs, int64_t(padded));
      fuzz_recovery::recoverWholeVolume(scan->cbr_fs, out, recovered);
    }
    scx_delete(&scan);
    media_free(&media);
    failing_medium::disarm();
  };
  fuzz_recovery::withOracle(split.failing, std::string(storage_path(workspace)) + "/recovered", pass, true);
  return 0;
}
