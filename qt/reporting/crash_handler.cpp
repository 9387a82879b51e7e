/*
 * Writes a text dump when one of three fatal signals arrives, then raises the signal again with
 * its default action. installCrashHandler does the work that needs the heap beforehand: it makes
 * the folder, copies the texts into fixed global buffers, loads the unwinder and sets the
 * alternate stack, and only then registers onFatalSignal. The handler takes its texts from those
 * globals and builds path and report in stack buffers through appendText and appendNumber.
 * crashDumpFolder only computes a path and creates nothing.
 */
#include "qt/reporting/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/linux/file_system.h"

namespace NV {

namespace {

// Everything the handler reads, filled before the handler is installed. Fixed buffers: the
// handler must not allocate.
constexpr size_t kPathMax = 1024;
char gFolder[kPathMax];
char gProduct[128];
char gVersion[64];
// Stack overflow leaves no room on the thread's own stack.
alignas(16) char gAltStack[64 * 1024];

// Appends at *used and drops what does not fit. One byte stays reserved for the terminator, so
// *used never passes size - 1 and calls can be chained without checks; size must be at least 1.
void appendText(char* buffer, size_t size, size_t* used, const char* text) {
  while (*text && *used + 1 < size) buffer[(*used)++] = *text++;
  buffer[*used] = '\0';
}

void appendNumber(char* buffer, size_t size, size_t* used, unsigned long long value, unsigned base) {
  char digits[32];
  int n = 0;
  // Runs at least once, so zero still gives a digit. Digits come out lowest first: 26 in base 16
  // gives 'a', then '1', and the loop below turns them round to "1a".
  do {
    const unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value && n < 32);
  char text[34];
  int t = 0;
  while (n) text[t++] = digits[--n];
  text[t] = '\0';
  appendText(buffer, size, used, text);
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    // An interrupted write is tried again and a partial one goes on from where it stopped; any
    // other error, or zero bytes written, gives up on the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    default: return "signal";
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const pid_t pid = ::getpid();
  const time_t now = ::time(nullptr);

  // Room for the longest parts: folder 1023, product 127, two numbers of up to 20 digits and 7
  // fixed characters make 1197 bytes plus the terminator, below 1224.
  char path[kPathMax + 200];
  size_t used = 0;
  path[0] = '\0';
  appendText(path, sizeof path, &used, gFolder);
  appendText(path, sizeof path, &used, "/");
  appendText(path, sizeof path, &used, gProduct);
  appendText(path, sizeof path, &used, "-");
  appendNumber(path, sizeof path, &used, static_cast<unsigned long long>(now), 10);
  appendText(path, sizeof path, &used, "-");
  appendNumber(path, sizeof path, &used, static_cast<unsigned long long>(pid), 10);
  appendText(path, sizeof path, &used, ".dmp");

  // O_EXCL makes the open fail when the name exists, so an earlier dump is not overwritten. Any
  // failure here skips the dump and goes straight on to the default action.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char head[1024];
    used = 0;
    head[0] = '\0';
    appendText(head, sizeof head, &used, gProduct);
    appendText(head, sizeof head, &used, " ");
    appendText(head, sizeof head, &used, gVersion);
    appendText(head, sizeof head, &used, " crashed\nsignal: ");
    appendText(head, sizeof head, &used, signalName(sig));
    appendText(head, sizeof head, &used, " (");
    appendNumber(head, sizeof head, &used, static_cast<unsigned>(sig), 10);
    appendText(head, sizeof head, &used, ")\naddress: 0x");
    // The kernel fills si_addr with the faulting address for a real memory fault; for SIGABRT the
    // number has no such meaning.
    appendNumber(head, sizeof head, &used, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    appendText(head, sizeof head, &used, "\npid: ");
    appendNumber(head, sizeof head, &used, static_cast<unsigned long long>(pid), 10);
    appendText(head, sizeof head, &used, "\ntime: ");
    appendNumber(head, sizeof head, &used, static_cast<unsigned long long>(now), 10);
    appendText(head, sizeof head, &used, "\nbacktrace:\n");
    writeAll(fd, head, used);
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    ::fsync(fd);
    ::close(fd);
  }

  // Let the signal do what it would have done: the default action, raised again (a fault
  // re-executes the instruction when the handler returns; abort and raise need the raise).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The calls above may have changed errno. The signal stays blocked while its handler runs, so
  // the raise below is held pending and takes effect when the handler returns.
  errno = savedErrno;
  ::raise(sig);
}

bool copyText(char* target, size_t size, const std::string& text) {
  // An embedded NUL is refused because the handler reads C strings and would see only the part
  // before it.
  if (text.size() + 1 > size || text.find('\0') != std::string::npos) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

// mkdir -p with 0700 for the parts it creates.
bool makeFolders(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;
  // Stops at each slash and at the end: "/a/b" makes "/a", then "/a/b". Parts that exist already
  // are fine.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes back for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string crashDumpFolder(const std::string& product) {
  std::string state;
  // A relative value is ignored like an unset one, since makeFolders accepts only absolute paths.
  if (const char* value = std::getenv("XDG_STATE_HOME"); value && value[0] == '/') {
    state = value;
  } else {
    const std::string home = NV::platform::homeFolder();
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/" + product + "/crashes";
}

bool installCrashHandler(const std::string& folder, const std::string& product, const std::string& version) {
  // A slash in the product would move the dump into another folder, as the name is pasted into the
  // path.
  if (product.empty() || product.find('/') != std::string::npos) return false;
  if (folder.size() + 1 > kPathMax || !makeFolders(folder)) return false;
  // The handler may already be live: block the signals while its texts change.
  sigset_t fatal, previous;
  sigemptyset(&fatal);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) sigaddset(&fatal, sig);
  ::pthread_sigmask(SIG_BLOCK, &fatal, &previous);
  const bool copied = copyText(gFolder, sizeof gFolder, folder) && copyText(gProduct, sizeof gProduct, product) &&
                      copyText(gVersion, sizeof gVersion, version);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!copied) return false;

  // backtrace() loads its unwinder on first use, which allocates: do it now, not in the handler.
  void* warm[4];
  ::backtrace(warm, 4);

  stack_t stack {};
  // The kernel keeps this setting per thread: it applies to the thread that calls this function.
  stack.ss_sp = gAltStack;
  stack.ss_size = sizeof gAltStack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
  // the process instead of running it again. SA_ONSTACK selects the alternate stack set above.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) ::sigaction(sig, &action, nullptr);
  return true;
}

}  // namespace NV
