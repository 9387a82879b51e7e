// The facade's scan and node operations: thin wrappers around the scan store that turn
// TL::Scan and TL::Node objects into references, find the scan or live file system a
// reference addresses and convert node records into shared node objects. Each runs inside a
// command bracket under the engine lock.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <limits>

#include "backend/engine/tl_engine.h"
#include "backend/scan_store/media_attach.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_export.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

// Null when the array cannot be made; callers turn that into kNoMemory. The element size is set
// here, before a callee appends records, because makeNodes later walks the data as consecutive
// NodeInfo records.
DynArray* nodeArray() {
  DynArray* array = dynarray_new(0, 0);
  if (array) array->elem_size = static_cast<int32_t>(sizeof(NodeInfo));
  return array;
}

// One shared node per record of the array, in order.
void makeNodes(const DynArray* array, std::vector<std::shared_ptr<TL::Node>>& out) {
  // Accepts null, so ScanChildren can call it straight after a failed allocation and still return
  // an empty vector.
  if (!array || !array->data) return;
  const auto* records = static_cast<const NodeInfo*>(array->data);
  // The clamp matters: a negative count cast to size_t would become an enormous reservation. The
  // loop below simply does not run for one.
  out.reserve(out.size() + static_cast<size_t>(std::max<int32_t>(array->count, 0)));
  for (int32_t i = 0; i < array->count; ++i) out.push_back(std::make_shared<TL::Node>(&records[i]));
}

// The C string belongs to this function and is freed once copied; a null one gives an empty text,
// and freeing null does nothing.
std::string errorText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

}  // namespace

std::vector<std::shared_ptr<TL::Scan>> TLEngine::CopyScans() {
  // A command holds the engine lock for its whole run, a scan for minutes, a reload while it
  // reads a slow drive: rather than wait for it, the caller gets the list as the lock's
  // last holder left it.
  std::unique_lock<std::recursive_mutex> lock(engineLock_, std::try_to_lock);
  // The mutex is recursive, so the try also succeeds on a thread that is already inside a command.
  // When it fails, the refresh is skipped and the copy below serves the previous list. The engine
  // lock, if taken, is held until return, and scanListMutex_ is taken after it, the same order as
  // in keepScanList.
  if (lock.owns_lock()) {
    openBracket("CopyScans");
    const bool listed = keepScanList();
    finishCommand(listed ? 0 : status::kFailed, __LINE__);
  }
  std::vector<std::shared_ptr<TL::Scan>> result;
  std::lock_guard<std::mutex> guard(scanListMutex_);
  for (const ScanInfo& info : scanList_) result.push_back(std::make_shared<TL::Scan>(info));
  return result;
}

// Retakes the list that CopyScans hands out when the engine is busy. Callers hold engineLock_. The
// records are copied before scanListMutex_ is taken, so a reader waits only for the move. If the
// store gives no list, the previous one stays in place.
bool TLEngine::keepScanList() {
  DynArray* list = scx_scan_info_list();
  if (!list) return false;
  const auto* records = static_cast<const ScanInfo*>(list->data);
  // A copy is needed because the array is freed on the next line. A negative count is read as an
  // empty list.
  std::vector<ScanInfo> infos(records, records + std::max<int32_t>(list->count, 0));
  dynarray_free(list);
  std::lock_guard<std::mutex> guard(scanListMutex_);
  scanList_ = std::move(infos);
  return true;
}

int TLEngine::DeleteScan(const TL::Scan& scan) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("DeleteScan");
  const Keyref ref = scan.keyref();
  // The scan object holds only a reference, so the record is looked up afresh: a scan deleted in
  // the meantime yields kNoScan rather than a stale pointer.
  ScanContext* record = scx_for_keyref(ref.key, ref.subkey);
  const int rc = record ? scx_delete(&record) : status::kNoScan;
  keepScanList();
  finishCommand(rc, __LINE__);
  return rc;
}

int TLEngine::DeleteAllScans() {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("DeleteAllScans");
  const int rc = scx_delete_all();
  // Retaken whatever rc says, so that after a delete that stopped part way the list still shows
  // what the store holds.
  keepScanList();
  finishCommand(rc, __LINE__);
  return rc;
}

int TLEngine::SaveScan(const TL::Scan& scan, const norvale::u8string& path) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("SaveScan");
  const int rc = scx_save_scan_file(path.c_str(), workspace_, scan.keyref());
  finishCommand(rc, __LINE__);
  return rc;
}

int TLEngine::LoadScans(const norvale::u8string& path) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("LoadScans");
  log_info("Loading scans from %s", log_name(path.bytes()).c_str());
  // Starts at 0 so that the log line below has a defined number even when the import fails before
  // counting.
  int32_t loaded = 0;
  const int rc = scx_import(path.c_str(), nullptr, 0, workspace_, &loaded);
  log_info("Loaded %d scans, status = %d", loaded, rc);
  keepScanList();
  finishCommand(rc, __LINE__);
  return rc;
}

std::vector<std::shared_ptr<TL::Node>> TLEngine::ScanChildren(const TL::Scan& scan) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("ScanChildren");
  std::vector<std::shared_ptr<TL::Node>> result;
  DynArray* array = nodeArray();
  const Keyref ref = scan.keyref();
  const int rc = array ? scx_tree_info(ref.key, ref.subkey, array) : status::kNoMemory;
  // Runs without looking at rc: records added before a failure are still returned, whereas
  // NodeChildren returns nothing on failure. The status itself reaches only finishCommand.
  makeNodes(array, result);
  dynarray_free(array);
  finishCommand(rc, __LINE__);
  return result;
}

int TLEngine::SetScanMedia(const TL::Scan& scan, const TL::Disk& disk) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("SetScanMedia");
  const Keyref ref = scan.keyref();
  ScanContext* record = scx_for_keyref(ref.key, ref.subkey);
  Media* media = media_with_id(disk.mediaId());
  // All three must hold: the scan is in the store, it has archived media, and the disk's id names
  // a known media. Otherwise the answer is kNoScan, even when it is the disk that is missing.
  if (record && record->archived_media && media) {
    const int rc = scx_set_media(record, media);
    keepScanList();
    finishCommand(rc, __LINE__);
    return rc;
  }
  finishCommand(status::kNoScan, __LINE__);
  return status::kNoScan;
}

std::vector<std::shared_ptr<TL::Node>> TLEngine::NodeChildren(const TL::Node& node) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("NodeChildren", true);
  std::vector<std::shared_ptr<TL::Node>> result;
  const Keyref ref = Keyref::fromValue(node.keyref());
  FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
  if (!fs) {
    finishCommand(status::kFailed, __LINE__, true);
    return result;
  }
  DynArray* array = nodeArray();
  const int rc = array ? fs_children(fs, ref.key, static_cast<int32_t>(keyref_keynum_byte(ref.subkey)),
                                     array)
                       : status::kNoMemory;
  // Success implies that the array exists, since a null one has set rc to kNoMemory; the records
  // can therefore be reached without another check.
  if (rc == 0) {
    // A scanner that answers with local references gets the context bits of the parent,
    // as node_info_for_keyref gives them, so that every child can be addressed again.
    auto* records = static_cast<NodeInfo*>(array->data);
    // Only the upper 24 bits come from the parent. With a parent subkey of 0x00001203, a local
    // child subkey of 0x00000005 becomes 0x00001205. Pseudo references are left as they are.
    for (int32_t i = 0; records && i < array->count; ++i)
      if (keyref_is_local(records[i].subkey) && !keyref_is_pseudo(records[i].key, records[i].subkey))
        records[i].subkey |= static_cast<int32_t>(static_cast<uint32_t>(ref.subkey) & 0xFFFFFF00u);
    makeNodes(array, result);
  }
  dynarray_free(array);
  finishCommand(rc, __LINE__, true);
  return result;
}

int TLEngine::RefreshNode(TL::Node& node) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("RefreshNode");
  NodeInfo info;
  // The record starts as the node's present one and is updated in place. The node takes it over
  // only on success, so a failed refresh leaves the node unchanged.
  node.copyInfo(&info);
  const Keyref ref = Keyref::fromValue(node.keyref());
  // The full record: a selection-only answer would leave the node without its name and sizes.
  const int rc = node_info_for_keyref(ref.key, ref.subkey, &info, FS_INFO_FULL);
  if (rc == 0) node.assign(&info);
  finishCommand(rc, __LINE__);
  return rc;
}

NV::Buffer TLEngine::NodeData(const TL::Node& node, int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("NodeData");
  NV::Buffer buffer;
  const Keyref ref = Keyref::fromValue(node.keyref());
  FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
  // The length limit protects the cast to uint32_t below: 4294967296 would otherwise turn into a
  // read of 0 bytes. The file system's scan must also have finished. A refusal returns an empty
  // buffer; the caller gets no status.
  if (!fs || !fs_scan_finished(fs) || offset < 0 || length < 0 ||
      length > std::numeric_limits<uint32_t>::max()) {
    finishCommand(status::kFailed, __LINE__);
    return buffer;
  }
  const int rc = fs_read_node(fs, ref.key, static_cast<int32_t>(keyref_keynum_byte(ref.subkey)), offset,
                              static_cast<uint32_t>(length), FS_FORK_DATA, &buffer);
  finishCommand(rc, __LINE__);
  return buffer;
}

int TLEngine::SelectNode(const std::vector<Keyref>& keyrefs, int value) {
  // Checked before the lock and the bracket, so a refused call opens no command. The emptiness
  // test also guards the front() calls below.
  if (keyrefs.empty() || (value != 0 && value != 1)) return status::kFailed;
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("SelectNode");
  FsContext* fs = fs_for_keyref(keyrefs.front().key, keyrefs.front().subkey);
  if (!fs) {
    finishCommand(status::kBadArgument, __LINE__);
    return status::kBadArgument;
  }
  DynArray* refs = dynarray_new(0, 0);
  if (!refs) {
    finishCommand(status::kNoMemory, __LINE__);
    return status::kNoMemory;
  }
  // Must equal the size of the entry pushed below, two 32-bit integers: the key and the node byte
  // of the subkey.
  refs->elem_size = 8;
  for (const Keyref& ref : keyrefs) {
    // Every entry is taken to belong to the first entry's file system.
    const int32_t entry[2] = {ref.key, static_cast<int32_t>(keyref_keynum_byte(ref.subkey))};
    dynarray_push(refs, entry);
  }
  const int rc = fs_set_selection(fs, refs, value);
  dynarray_free(refs);
  finishCommand(rc, __LINE__);
  return rc;
}

void TLEngine::asyncLoadTreeInfo(int64_t keyref) {
  TL::EngineCallbacks* cb = params_.callbacks;
  // Shared by the work and the completion callable, so it outlives this function, which may return
  // before either runs. The callbacks object is captured as a plain pointer and must stay alive
  // until completion.
  auto info = std::make_shared<TreeInfo>(TreeInfo{});
  runCommand(
      "LoadTreeInfo", 7, false, [cb] { cb->engineTreeInfoWillLoad(); },
      [keyref, info](int* line) {
        log_info("Gathering tree info for keyref %llx", static_cast<unsigned long long>(keyref));
        const Keyref ref = Keyref::fromValue(keyref);
        ScanContext* scan = scx_for_keyref(ref.key, ref.subkey);
        const int rc = scan ? scx_sum_fs_counters(scan, info.get()) : status::kFailed;
        if (rc == 0)
          log_info("Gathering tree info succeeded.");
        else {
          *info = TreeInfo{};
          // The counters have just been reset, so the completion callback gets a blank TreeInfo
          // with the failing status and not a partial sum.
          log_warning("Gathering tree info failed: %s", errorText().c_str());
        }
        *line = __LINE__;
        return rc;
      },
      [cb, info](int status) { cb->engineTreeInfoDidLoad(status, *info); });
}

int TLEngine::asyncSearchByName(const SearchRequest& request, bool valid) {
  TL::EngineCallbacks* cb = params_.callbacks;
  // Holds its own copy of the request, so the caller's may go away while the search runs.
  auto context = std::make_shared<SearchContext>(request);
  return runCommand(
      "SearchByName", 4, true, [cb] { cb->engineSearchWillStart(); },
      [context, valid](int* line) {
        *line = __LINE__;
        // Tested inside the work, so an invalid request is reported as the command's status
        // instead of being refused before the command exists.
        if (!valid) return status::kBadArgument;
        return search_scans(context.get());
      },
      // A cancelled search still hands over what it found so far.
      [cb, context](int status) { cb->engineSearchDidFinish(status, std::move(context->results)); });
}
