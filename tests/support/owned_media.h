#pragma once
// A media record owned by a test.
#include "backend/media/media.h"

namespace testing_support {

// Frees the media it holds when the test ends, so that no record outlives its test in the
// process-wide list.
class OwnedMedia {
public:
  explicit OwnedMedia(Media* media = nullptr) : media_(media) {}
  ~OwnedMedia() { media_free(&media_); }
  OwnedMedia(const OwnedMedia&) = delete;
  OwnedMedia& operator=(const OwnedMedia&) = delete;
  Media* get() const { return media_; }
  Media* operator->() const { return media_; }
  Media** out() { return &media_; }

private:
  Media* media_;
};

} // namespace testing_support
