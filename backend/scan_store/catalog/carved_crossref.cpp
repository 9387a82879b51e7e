// Cross-reference of carved files: file starts recorded while the scan's file systems are
// read, and the deletion of reconstructed files that start at one of them.
#include "backend/scan_store/catalog/carved_crossref.h"

#include <unordered_map>
#include <vector>

#include "backend/scan_store/catalog/carved_catalog.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "common/log_file.h"
#include "common/status.h"

namespace tl {

namespace {

struct Collector {
  const std::unordered_set<uint64_t>* starts;
  std::vector<int64_t> keynums;
};

int collectNode(fs_walk_data* data, void* context) {
  auto* collector = static_cast<Collector*>(context);
  const NodeInfo* node = data->node;
  // Folders stay, whatever their first extent says.
  if (!node || (node->flags & NodeFlags::kFolder) || node->num_data_extents < 1) return 0;
  if (collector->starts->count(node->data_extents[0].value()) != 0)
    collector->keynums.push_back(keyref_keynum(node->key, node->subkey));
  return 0;
}

}  // namespace

CbrCrossRefFS::CbrCrossRefFS(FsContext* fs, CbrDB* catalog) : fs_(fs), catalog_(catalog) {}

bool CbrCrossRefFS::set(uint64_t location, int64_t source) {
  starts_[location] = source;
  return true;
}

std::unordered_set<uint64_t> CbrCrossRefFS::convertCache() {
  std::unordered_set<uint64_t> result;
  std::unordered_map<int64_t, AblLayoutRecord> layouts;
  for (const auto& [location, source] : starts_) {
    if (source == kAbsolute) {
      result.insert(location);
      continue;
    }
    auto found = layouts.find(source);
    if (found == layouts.end()) {
      const Keyref ref = Keyref::fromValue(source);
      FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
      if (!fs) continue;
      const std::vector<AblLayoutRecord> list = fs_abl(fs);
      if (list.empty()) continue;
      const auto inserted = layouts.emplace(source, list.front());
      if (!inserted.second) {
        log_error("%s: Failed to insert!", "tl::CbrCrossRefFS::convertCache");
        continue;
      }
      found = inserted.first;
    }
    // Wrapping arithmetic on purpose: a block number or layout from a damaged file system
    // gives some offset that matches nothing, never undefined behaviour.
    const AblLayoutRecord& layout = found->second;
    const uint64_t blockSize = static_cast<uint64_t>(static_cast<int64_t>(layout.block_size));
    const uint64_t offset = location * blockSize + static_cast<uint64_t>(layout.offset);
    result.insert(offset);
  }
  return result;
}

int CbrCrossRefFS::process() {
  const std::unordered_set<uint64_t> starts = convertCache();
  starts_.clear();
  if (starts.empty()) return status::kOk;

  Collector collector{&starts, {}};
  fs_walk_record walk;
  walk.fs = fs_;
  walk.key = kKeyFsRoot;
  walk.keynum = static_cast<int32_t>(kKeyrefPseudoByte);
  walk.callback = collectNode;
  walk.context = &collector;
  int rc = fs_walk(&walk);

  log_info("%s: found %u cross referenced files", "tl::CbrCrossRefFS::process",
           static_cast<unsigned>(collector.keynums.size()));
  if (!collector.keynums.empty()) {
    log_info("%s: deleting cross referenced files", "tl::CbrCrossRefFS::process");
    rc = catalog_ ? catalog_->delete_keynums(collector.keynums) : status::kBadArgument;
  }
  return rc;
}

}  // namespace tl
