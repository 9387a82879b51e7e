#pragma once
// The last step of an analysis: the regular files with data that the object parser met
// outside every tree written so far (old checkpoints, freed nodes, recorded leaves; often
// deleted files), written inside one found-files folder under the container's top row.
// Each file's folder path is rebuilt from the folder inodes and directory records the
// parser met; a parent that cannot be resolved becomes a folder "Found.<object id>".
//
// Paths are rebuilt through hash maps on (parent row, name), so the files of one lost
// folder share one set of folder rows. The walk up a parent chain stops after
// kMaxAncestors records, which also ends loops in damaged parent links.
#include <cstdint>
#include <string>

#include "backend/filesystems/apfs/analyzer.h"

namespace apfs {

constexpr size_t kMaxAncestors = 256;

// "<container name> - Found Files" ("Found Files" for an empty name) under `rootId`, and
// the found files inside it.
void attachFoundFiles(const AnalysisParts& parts, uint64_t rootId, const std::string& containerName);

} // namespace apfs
