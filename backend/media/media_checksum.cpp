#include "backend/media/media_checksum.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "backend/media/media_create.h"
#include "backend/media/media_read.h"
#include "common/failing_reads.h"
#include "common/log_file.h"
#include "common/status.h"

void media_compute_checksum(Media* media, MediaChecksum* checksum) {
  if (!checksum) return;
  checksum->ncs = 0;
  std::fill(std::begin(checksum->csum), std::end(checksum->csum), 0u);
  if (!media) return;
  const int64_t size = media_get_size(media);
  // Sixteen samples spread so that the last one ends before the last byte; 7680 is
  // 15 * 512, so the step is a whole number of sectors.
  const int64_t step = ((size - (kMediaChecksumSampleSize + 1)) / 7680) * 512;
  std::vector<uint8_t> buffer(kMediaChecksumSampleSize);
  // The samples only tell whether the medium changed: a failing drive is asked each of them
  // once, and a sample it fails ends the sampling there (common/failing_reads.h).
  const FailingReadsProbe probe;
  for (int k = 0; k < kMediaChecksumCount; ++k) {
    std::fill(buffer.begin(), buffer.end(), 0);
    // A sample is read where it lies, past the media's read window: through the window each
    // of the sixteen samples would cost a whole window's read (2 MiB at every opening where
    // 64 KiB are summed). Whatever the direct read cannot serve in full (a virtual file, a
    // range past the end, a failing device) goes the windowed way, which decides, logs and
    // records the failure as before.
    if (media_peek(media, k * step, buffer.data(), kMediaChecksumSampleSize) !=
        kMediaChecksumSampleSize) {
      std::fill(buffer.begin(), buffer.end(), 0);
      if (media_seek(media, k * step) != 0) break;
      if (media_read(media, buffer.data(), kMediaChecksumSampleSize) != kMediaChecksumSampleSize)
        break;
    }
    checksum->csum[k] = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), buffer.data(), buffer.size()));
    checksum->ncs = k + 1;
  }
}

int media_refresh_checksum(Media* media, MediaChecksum* checksum, int retain) {
  if (!media || !media_get_path(media)) return status::kFailed;
  // A source unchanged since its samples were taken gives the same samples again: a scan's
  // saves at its start and end read nothing of a slow drive, and a cancelled scan ends at once.
  if (checksum == &media->checksum && media_is_unchanged(media, media_source_identity(media))) return status::kOk;
  if (retain) {
    const int rc = media_retain(media);
    if (rc < 0) {
      log_error("Failed to retain media: %d", rc);
      return rc;
    }
  }
  media_compute_checksum(media, checksum);
  if (retain) media_release(media);
  return status::kOk;
}
