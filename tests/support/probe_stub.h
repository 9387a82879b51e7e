#pragma once
// A stand-in for the scan store's file-system probe, for tests of the media layer and the
// source list: installed as the media identify hook, it recognises the boot sectors and
// volume headers of the fixtures (FAT16, FAT32, NTFS, exFAT, HFS+) and names a FAT16
// volume after its label.
#include <string>

#include "backend/media/media.h"
#include "backend/media/media_read.h"

namespace testing_support {

inline int probeFileSystem(Media* media) {
  if (media_retain(media) != 0) return -1;
  std::string head(2048, '\0');
  int code = 0;
  std::string label;
  if (media_seek(media, 0) == 0 && media_read(media, head.data(), 2048) == 2048) {
    if (head.compare(54, 8, "FAT16   ") == 0) {
      code = 0x42;
      label = head.substr(43, 11);
      label.erase(label.find_last_not_of(' ') + 1);
    } else if (head.compare(82, 8, "FAT32   ") == 0) {
      code = 0x43;
    } else if (head.compare(3, 8, "NTFS    ") == 0) {
      code = 0x51;
    } else if (head.compare(3, 8, "EXFAT   ") == 0) {
      code = 0x81;
    } else if (head.compare(1024, 2, "H+") == 0) {
      code = 0x32;
    }
  }
  media_release(media);
  if (code == 0) return -1;
  media_set_fs_code(media, code);
  if (!label.empty()) media_set_name(media, label.c_str());
  return 0;
}

}  // namespace testing_support
