#pragma once
// The sixteen CRC-32 samples by which a saved scan recognises its source media again (the
// scan store's media archive compares them); taken when a media record is made.
#include <cstdint>

#include "backend/media/media.h"

// Bytes of one checksum sample.
constexpr int32_t kMediaChecksumSampleSize = 4096;

// Samples the media: CRC-32 of 4096 bytes at k * step for k = 0..15, where step =
// ((size - 4097) / 7680) * 512; ncs counts the samples read before the first failure.
// The media must be retained (its file open).
void media_compute_checksum(Media* media, MediaChecksum* checksum);
// -1 for a null media or one without path; with retain the media is retained around the
// sampling (a failed retain logs "Failed to retain media: %d" and returns its code); 0.
// The media's own checksum is kept as it is, without a read, while the media's source is
// unchanged since it was characterised (media_is_unchanged).
int media_refresh_checksum(Media* media, MediaChecksum* checksum, int retain);
