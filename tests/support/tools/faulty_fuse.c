// A damaged drive for tests and benchmarks: serves one image file, read-only, as the file
// "disk.img" of a FUSE mount, failing with EIO every read that touches a bad range and
// stalling every read that touches a slow range. Reads go straight to this program (no page
// cache), so every reader sees exactly the same faults.
//
//   faulty_fuse IMAGE MOUNTPOINT [--bad START:END]... [--slow START:END:MS]... [--log FILE]
//               [--failed-log FILE] [--failed-delay MS] [--gone-after N[:ENXIO|:EIO]]
//               [-- FUSE OPTIONS]
//
// Ranges are byte offsets [START, END). With --log, every read of the image appends a line
// "OFFSET LENGTH" to FILE once it is served, so that a test can tell what was read and when;
// with --failed-log, every read that failed is written so to its FILE: what a failing drive
// was asked in vain. --failed-delay makes every failed read take MS milliseconds before it
// fails, as a failing drive spends its retries on a sector it cannot read. --gone-after N
// makes the drive stop answering after it served N reads: every later read fails, with EIO
// (as a drive gone from the bus; the default) or ENXIO, and is written to the failed log.
// Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT) or interrupted.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_RANGES 4096

struct range {
  int64_t start;
  int64_t end;
  int ms;
};

static int image_fd = -1;
static int64_t image_size = 0;
static ino_t image_ino = 0;
static struct range bad[MAX_RANGES];
static int bad_count = 0;
static struct range slow[MAX_RANGES];
static int slow_count = 0;
static const char *kName = "/disk.img";
static FILE *read_log = NULL;
static FILE *failed_log = NULL;
static int failed_delay_ms = 0;
static long long gone_after = -1;
static int gone_errno = EIO;
static long long served = 0;

static int touches(const struct range *ranges, int count, int64_t at, int64_t length) {
  for (int i = 0; i < count; ++i)
    if (at < ranges[i].end && at + length > ranges[i].start) return i;
  return -1;
}

static int ff_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    st->st_ino = 1;
    return 0;
  }
  if (strcmp(path, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = image_size;
  st->st_ino = image_ino;
  return 0;
}

// The file keeps one inode number for the life of the mount, as a disk's file system gives
// it. Numbered by the FUSE library instead, it gets a new number each time the kernel
// forgets it (under memory pressure), and reads as another file to anyone comparing them.
static void *ff_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->use_ino = 1;
  return NULL;
}

static int ff_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kName + 1, NULL, 0, 0);
  return 0;
}

static int ff_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  fi->direct_io = 1;
  return 0;
}

static int ff_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)fi;
  if (strcmp(path, kName) != 0) return -ENOENT;
  if (offset >= image_size) return 0;
  if ((int64_t)size > image_size - offset) size = (size_t)(image_size - offset);
  const int s = touches(slow, slow_count, offset, (int64_t)size);
  if (s >= 0) {
    struct timespec pause = {slow[s].ms / 1000, (long)(slow[s].ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  const int gone = gone_after >= 0 && __atomic_fetch_add(&served, 1, __ATOMIC_SEQ_CST) >= gone_after;
  if (gone || touches(bad, bad_count, offset, (int64_t)size) >= 0) {
    if (failed_delay_ms > 0) {
      struct timespec pause = {failed_delay_ms / 1000, (long)(failed_delay_ms % 1000) * 1000000L};
      nanosleep(&pause, NULL);
    }
    if (failed_log) {
      flockfile(failed_log);
      fprintf(failed_log, "%lld %zu\n", (long long)offset, size);
      fflush(failed_log);
      funlockfile(failed_log);
    }
    return gone ? -gone_errno : -EIO;
  }
  const ssize_t n = pread(image_fd, buf, size, offset);
  const int result = n < 0 ? -errno : (int)n;
  if (read_log) {
    // Reads may be served on several threads; each line goes out whole.
    flockfile(read_log);
    fprintf(read_log, "%lld %zu\n", (long long)offset, size);
    fflush(read_log);
    funlockfile(read_log);
  }
  return result;
}

static const struct fuse_operations ops = {
    .init = ff_init,
    .getattr = ff_getattr,
    .open = ff_open,
    .read = ff_read,
    .readdir = ff_readdir,
};

static int parse_range(const char *text, struct range *out, int with_ms) {
  long long a = 0, b = 0;
  int ms = 0;
  const int n = with_ms ? sscanf(text, "%lld:%lld:%d", &a, &b, &ms) : sscanf(text, "%lld:%lld", &a, &b);
  if (n != (with_ms ? 3 : 2) || a < 0 || b <= a || ms < 0) return -1;
  out->start = a;
  out->end = b;
  out->ms = ms;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: %s IMAGE MOUNTPOINT [--bad A:B]... [--slow A:B:MS]... [--log FILE] [--failed-log FILE]"
            " [--failed-delay MS] [-- FUSE OPTIONS]\n",
            argv[0]);
    return 2;
  }
  image_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (image_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (fstat(image_fd, &st) != 0) return 1;
  image_size = st.st_size;
  // Any number but the root folder's.
  image_ino = st.st_ino > 1 ? st.st_ino : 2;
  char *fuse_argv[64];
  int fuse_argc = 0;
  fuse_argv[fuse_argc++] = argv[0];
  fuse_argv[fuse_argc++] = "-f";
  fuse_argv[fuse_argc++] = "-o";
  fuse_argv[fuse_argc++] = "ro,default_permissions,allow_other";
  fuse_argv[fuse_argc++] = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc && bad_count < MAX_RANGES) {
      if (parse_range(argv[++i], &bad[bad_count++], 0) != 0) return 2;
    } else if (strcmp(argv[i], "--slow") == 0 && i + 1 < argc && slow_count < MAX_RANGES) {
      if (parse_range(argv[++i], &slow[slow_count++], 1) != 0) return 2;
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      read_log = fopen(argv[++i], "a");
      if (!read_log) {
        perror(argv[i]);
        return 2;
      }
    } else if (strcmp(argv[i], "--failed-log") == 0 && i + 1 < argc) {
      failed_log = fopen(argv[++i], "a");
      if (!failed_log) {
        perror(argv[i]);
        return 2;
      }
    } else if (strcmp(argv[i], "--failed-delay") == 0 && i + 1 < argc) {
      char *end = NULL;
      const long ms = strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || ms < 0 || ms > 600000) return 2;
      failed_delay_ms = (int)ms;
    } else if (strcmp(argv[i], "--gone-after") == 0 && i + 1 < argc) {
      char *end = NULL;
      gone_after = strtoll(argv[++i], &end, 10);
      if (end == argv[i] || gone_after < 0) return 2;
      if (strcmp(end, ":ENXIO") == 0)
        gone_errno = ENXIO;
      else if (*end != '\0' && strcmp(end, ":EIO") != 0)
        return 2;
    } else if (strcmp(argv[i], "--") == 0) {
      for (++i; i < argc && fuse_argc < 63; ++i) fuse_argv[fuse_argc++] = argv[i];
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  fuse_argv[fuse_argc] = NULL;
  return fuse_main(fuse_argc, fuse_argv, &ops, NULL);
}
