// The engine's clone routine on its own, for scripts/bench_clone.sh: copies SOURCE (a device
// or file) to DESTINATION (a device written in place, or a new file) with one strategy and
// prints what it did on one line:
//   seconds=S good=BYTES bad=BYTES read_errors=N slow_reads=N rescued_sectors=N
//
// Usage: clone_tool straight|reverse|bisect|segment SOURCE DESTINATION [LOG]
// The engine's log goes to LOG when given, as the application writes its own; otherwise
// nothing is logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/engine/clone.h"
#include "backend/media/media.h"
#include "common/log_file.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s straight|reverse|bisect|segment SOURCE DESTINATION [LOG]\n", argv[0]);
    return 2;
  }
  int32_t strategy = -1;
  for (int32_t s = kCloneStraight; s <= kCloneSegment; ++s)
    if (std::strcmp(argv[1], clone_strategy_name(s)) == 0) strategy = s;
  if (strategy < 0) {
    std::fprintf(stderr, "unknown strategy %s\n", argv[1]);
    return 2;
  }
  if (argc > 4) log_open(argv[4]);
  Media* media = media_new_with_path(argv[2]);
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  const off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
  if (fd >= 0) ::close(fd);
  if (!media || size <= 0) {
    std::fprintf(stderr, "can't open %s\n", argv[2]);
    return 1;
  }
  MediaRange range{0, size};
  media_set_params(media, &range);
  struct stat st {};
  const bool device = ::stat(argv[3], &st) == 0 && S_ISBLK(st.st_mode);
  int64_t destinationSize = size;
  if (device) {
    const int out = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    destinationSize = out >= 0 ? ::lseek(out, 0, SEEK_END) : 0;
    if (out >= 0) ::close(out);
  }
  CloneOptions options;
  options.strategy = strategy;
  options.createDestinationFile = !device;
  CloneReport report;
  const auto started = std::chrono::steady_clock::now();
  const int rc = clone_media(media, 0, size, argv[3], 0, destinationSize, options, &report);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  media_free(&media);
  std::printf("seconds=%.3f good=%lld bad=%lld read_errors=%d slow_reads=%d rescued_sectors=%d status=%d\n",
              seconds, static_cast<long long>(report.goodBytes), static_cast<long long>(report.badBytes),
              report.readErrors, report.slowReads, report.rescuedSectors, rc);
  return rc == 0 ? 0 : 1;
}
