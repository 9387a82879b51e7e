#include "backend/filesystems/apfs/analyzer_lite.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/AnalyzerLite";
constexpr uint32_t kProbeSize = 0x10000;
} // namespace

AnalyzerLite::AnalyzerLite(dt::ReaderPtr reader) : reader_(std::move(reader)) {}

bool AnalyzerLite::loadContainer(uint64_t offset, ContainerInfo& info, int mode) {
  const bool logEarly = mode == kVolumeName;
  const bool logLate = mode != kDetect;
  auto fail = [&](bool logged, int number, const std::string& text) {
    if (logged) diag(kUnit, number, text);
    return false;
  };
  const std::string at = "offset: " + num(offset);

  std::vector<uint8_t> buffer(kProbeSize, 0);
  if (!reader_ || !reader_->read(offset, buffer.data(), kProbeSize))
    return fail(logEarly, 31, "read failed: " + at + ", bufferSize: " + num(kProbeSize));
  if (!isNxsb(buffer.data()))
    return fail(logEarly, 37, "isNxsb failed: " + at + ", bufferSize: " + num(kProbeSize));
  Nxsb nxsb;
  if (!parseNxsb(buffer.data(), kProbeSize, nxsb)) return fail(logEarly, 44, "parseNxsb failed: " + at);
  // parseNxsb accepts block sizes up to 64 KiB, so the checksummed range lies in the buffer.
  if (!checksumValid(buffer.data(), std::min<uint64_t>(nxsb.blockSize, kProbeSize)))
    return fail(logEarly, 50, "fletcher_64 failed: " + at);

  if (mode == kDetect) {
    uint64_t bytes = 0, end = 0;
    if (nxsb.blockSize == 0 || nxsb.blockCount == 0 ||
        __builtin_mul_overflow(nxsb.blockSize, nxsb.blockCount, &bytes) ||
        __builtin_add_overflow(bytes, offset, &end) || end > reader_->length())
      return false;
    info.blockSize = nxsb.blockSize;
    info.blockCount = nxsb.blockCount;
    return true;
  }

  auto drive = std::make_shared<Drive>();
  if (!drive->init(reader_, offset, nxsb.blockSize, nxsb.blockCount))
    return fail(logLate, 69, "drive init failed: " + at);
  info.blockSize = nxsb.blockSize;
  info.blockCount = nxsb.blockCount;

  auto parser = std::make_shared<DriveParser>(drive);
  OMap omap(parser);
  if (!omap.load(nxsb.omapOid, nxsb.xid)) return fail(logLate, 78, "omap failed: " + at);
  for (uint64_t volume : nxsb.fileSystems) {
    const OMapEntry mapping = omap.lookup(volume, nxsb.xid);
    if (OMap::isEmpty(mapping)) return fail(logLate, 84, "invalid omapEntry: " + at);
    const Apsb& apsb = parser->getApsb(mapping.paddr);
    if (apsb.oid != volume || apsb.xid > nxsb.xid)
      return fail(logLate, 89, "apsb oid/xid: " + num(apsb.oid) + "/" + num(apsb.xid) + ": " + at);
    if ((apsb.type & (kStorageMask | kTypeMask)) != kTypeFs)
      return fail(logLate, 93, "apsb objType: " + objectDescription(apsb.type) + ": " + at);
    info.names.push_back(apsb.volumeName);
  }
  return true;
}

std::string AnalyzerLite::containerName(const ContainerInfo& info) {
  static const char* const kHelpers[] = {"Preboot", "Recovery", "VM", "Update"};
  static const std::string kDataSuffix = " - Data";
  const std::vector<std::string>& names = info.names;
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (std::any_of(std::begin(kHelpers), std::end(kHelpers), [&](const char* h) { return name == h; })) continue;
    if (name.size() >= kDataSuffix.size() && name.ends_with(kDataSuffix)) {
      const std::string system = name.substr(0, name.size() - kDataSuffix.size());
      if (std::find(names.begin(), names.end(), system) != names.end()) continue;
    }
    kept.push_back(name);
  }
  if (kept.empty()) kept = names;
  std::string out;
  for (const std::string& name : kept) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

} // namespace apfs
