#pragma once
// The folder below which a harness makes its scratch files: TMPDIR when it is set (the fuzz
// script gives each run a fresh folder in memory and removes it afterwards), otherwise
// /dev/shm when it can be written, otherwise /tmp. The files are written and read again for
// every input: on a disk that costs more than the parsing they feed.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzz_scratch {

inline std::string base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

}  // namespace fuzz_scratch
