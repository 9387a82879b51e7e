// The restart program the mode switch starts beside the application: it waits until the
// old process has ended, then starts the application again in its place.
//   restartprogram <absolute path of the application> <process id of the old process>
// Arguments are checked before anything runs: the path must be absolute and executable, the
// process id a plain decimal number above 1. The wait is bounded; after it the program starts
// the application anyway only when the old process is gone.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWaitSeconds = 60;

bool parsePid(const char* text, pid_t* out) {
  if (!text || !*text) return false;
  long long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 4194304) return false;  // above the kernel's largest process id
  }
  if (value <= 1) return false;
  *out = static_cast<pid_t>(value);
  return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
  pid_t pid = 0;
  if (argc != 3 || argv[1][0] != '/' || ::access(argv[1], X_OK) != 0 || !parsePid(argv[2], &pid)) {
    std::fprintf(stderr, "usage: restartprogram <absolute application path> <process id>\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "restartprogram: process %d did not end\n", static_cast<int>(pid));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char* const args[] = {argv[1], nullptr};
  ::execv(argv[1], args);
  std::perror("restartprogram: execv");
  return 1;
}
