#pragma once
// What the harnesses that recover what they found share: the whole volume recovered, each
// item of its root as a recovery of the whole volume asks for them, into a scratch folder
// that is removed afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "common/dynarray.h"
#include "common/u8string.h"

namespace fuzz_recovery {

// Recovers every item of the root of fs (at most 64) into the folder out, then removes it.
inline void recoverWholeVolume(FsContext* fs, const std::string& out) {
  if (!fs || !fs->ops.recover_node) return;
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  RecoverSettings settings;
  settings.destination = norvale::u8string(out);
  char written[1024];
  NodeInfo root;
  DynArray* children = dynarray_new(0, 0);
  if (fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) == 0 &&
      fs_children(fs, root.key, root.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count && i < 64; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      fs->ops.recover_node(fs, child.key, child.subkey & 0xFF, &settings, written, sizeof written);
    }
  }
  dynarray_free(children);
  std::filesystem::remove_all(out, ignored);
}

}  // namespace fuzz_recovery
