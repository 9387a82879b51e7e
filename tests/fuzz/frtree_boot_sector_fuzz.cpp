// Arbitrary bytes as a boot sector: the NTFS boot-sector parse on views of every length,
// the volume parameters read from it, the synthesis of FAT and NTFS boot sectors from what
// was recognised, and the report's dump of the sector as it is and as proposed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "backend/filesystems/fat/fat_entries.h"
#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

namespace {

class Zeros : public dt::Reader {
public:
  Zeros() { setLength(1 << 20); }

protected:
  bool readAt(uint64_t, void* d, uint32_t n) override {
    std::memset(d, 0, n);
    return true;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  NtfsBootSummary summary;
  const bool ntfs = parseNtfsBootSector(ByteView(data, static_cast<uint32_t>(size)), summary);
  if (ntfs && (size < 512 || summary.sectorsPerFileRecord == 0 || summary.totalSectors == 0)) abort();
  NTFS_FS_PARAMS params;
  if (readNtfsParams(63, ByteView(data, static_cast<uint32_t>(size)), params) && !params.valid()) abort();

  std::vector<uint8_t> sector(512, 0);
  std::memcpy(sector.data(), data, std::min<size_t>(size, 512));
  BootSectorSummary boot;
  static dt::Driver driver(std::make_shared<Zeros>(), 512);
  std::ostringstream out;
  dumpBootSector(out, 2048, sector.data(), nullptr, false, driver);
  if (!recogniseBootSector(sector.data(), boot)) return 0;

  // A volume made of what the sector says, and the sectors synthesised for it.
  FSInfo e;
  e.startLba = 2048;
  e.hasBootSector = true;
  e.boot = boot;
  e.totalSectors = boot.kind == kBootKindNtfs ? boot.ntfs.totalSectors + 1 : boot.totalSectors;
  e.hasFat = boot.kind == kBootKindFat;
  e.fatLba = e.startLba + boot.reservedSectors;
  e.sectorsPerFat = boot.sectorsPerFat;
  e.hasMft = boot.kind == kBootKindNtfs;
  e.mftSectorsPerCluster = boot.ntfs.sectorsPerCluster;
  e.mftLba = e.startLba + boot.ntfs.mftLcn * boot.ntfs.sectorsPerCluster;
  e.mftMirrorLba = e.startLba + boot.ntfs.mftMirrLcn * boot.ntfs.sectorsPerCluster;
  e.sectorsPerFileRecord = boot.ntfs.sectorsPerFileRecord;
  std::vector<uint8_t> proposal = sector;
  if (boot.kind == kBootKindNtfs) synthesizeNtfs(e.ntfsBootEvidence(driver), proposal.data());
  else if (fatTypeOfFatSize(boot.sectorsPerFat) == 3) synthesizeFat32(e, proposal.data(), driver);
  else synthesizeFat1216(e, proposal.data(), driver, fatTypeOfFatSize(boot.sectorsPerFat) == 1);
  dumpBootSector(out, 2048, proposal.data(), sector.data(), false, driver);
  return 0;
}
