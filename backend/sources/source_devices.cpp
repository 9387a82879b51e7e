// The devices an entry reads; the folder check itself is in platform/linux/.
#include "backend/sources/source_devices.h"

#include <algorithm>
#include <cstring>

#include "backend/media/raid_set.h"
#include "backend/sources/engine_disk.h"

// The entry's own path comes first, then the set members in slot order. Duplicates are kept, so a
// member that is also the entry's own device appears twice.
std::vector<std::string> source_devices_of(const TL::Disk* disk) {
  std::vector<std::string> devices;
  if (!disk) return devices;
  if (!disk->rawPath().empty()) devices.push_back(disk->rawPath());
  if (const auto set = disk->raidSet()) {
    // A damaged count reads at most the set's slots.
    const int32_t count = std::clamp(set->member_count, 0, kRaidMaxMembers);
    for (int32_t i = 0; i < count; ++i) {
      const RaidMember& member = set->members[i];
      // strnlen stops at the end of the array, so a name that fills it without a terminating zero
      // is still read within bounds.
      devices.emplace_back(member.device, strnlen(member.device, sizeof member.device));
    }
  }
  return devices;
}

SourceReads source_reads_of(const TL::Disk* disk) {
  SourceReads reads;
  if (!disk) return reads;
  reads.devices = source_devices_of(disk);
  // When the media is no longer listed, files stays empty and the devices alone describe the
  // source.
  if (const Media* media = media_with_id(disk->mediaId())) reads.files = media_source_files(media);
  return reads;
}

SourceReads source_reads_of_media(const Media* media) {
  SourceReads reads;
  if (!media) return reads;
  if (const char* path = media_get_path(media); path && *path) reads.devices.emplace_back(path);
  reads.files = media_source_files(media);
  return reads;
}
