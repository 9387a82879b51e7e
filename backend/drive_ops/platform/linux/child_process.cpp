#include "backend/drive_ops/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log.h"

extern char** environ;

int ScopedHandle::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

namespace {

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;

  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

// Prepares the child's descriptors and signals: standard input from inputFd (or /dev/null),
// standard output and (unless separateErrors) standard error into the pipe, nothing else
// inherited, default handlers and an empty mask (a caller's blocked signals must not reach
// the tool). 0 or an errno value.
int prepareSpawn(SpawnSetup& setup, int inputFd, int outputFd, bool separateErrors) {
  int error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return error;
  setup.haveActions = true;
  if (inputFd >= 0)
    error = posix_spawn_file_actions_adddup2(&setup.actions, inputFd, STDIN_FILENO);
  else
    error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                             O_RDONLY, 0);
  if (error == 0)
    error = posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
  if (error == 0 && !separateErrors)
    error = posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  // Descriptors opened elsewhere in the process without close-on-exec must not keep the
  // pipe (or a device) open in the child or in its children.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (error != 0) return error;

  error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return error;
  setup.haveAttributes = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // The child leads a process group of its own, so that ending a run also ends whatever the
  // child started (a shell's commands, a tool's helpers), which would otherwise live on with
  // a device or the output pipe open.
  if (error == 0) error = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (error == 0)
    error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF |
                                                            POSIX_SPAWN_SETPGROUP);
  return error;
}

// Kills the child's whole process group. The child is never reaped before this is called, so
// its pid still names its group and cannot have been reused.
void terminateChild(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) {
    const int error = errno;
    NV::log::log<6>("Can't terminate process: %lu", error);
  }
}

// The bytes in an anonymous memory file, read from its start; -1 (errno set) on failure.
int memoryInput(const std::string& bytes) {
  ScopedHandle fd(::memfd_create("child-input", MFD_CLOEXEC));
  if (fd.get() < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return -1;
  return fd.release();
}

// Waits until the pipe has something to read (or has ended), the deadline passes or the stop
// flag is set; the flag is looked at every 100 ms. 1 readable, 0 ended by time or flag,
// -1 on a poll error.
int waitReadable(int fd, const ProcessOptions& options, std::chrono::steady_clock::time_point deadline,
                 int* ended) {
  using namespace std::chrono;
  for (;;) {
    if (options.stop && options.stop->load()) {
      *ended = kProcessStopped;
      return 0;
    }
    int slice = -1;
    if (options.timeout.count() > 0) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) {
        *ended = kProcessTimedOut;
        return 0;
      }
      slice = static_cast<int>(std::min<long long>(left, 100));
    }
    if (options.stop) slice = slice < 0 ? 100 : std::min(slice, 100);
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, slice);
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

int run_process(const std::string& program, const std::vector<std::string>& arguments,
                const ProcessOutputCallback& callback, const std::string& inputPath) {
  ProcessOptions options;
  options.inputPath = inputPath;
  return run_process(program, arguments, callback, options);
}

int run_process(const std::string& program, const std::vector<std::string>& arguments,
                const ProcessOutputCallback& callback, const ProcessOptions& options) {
  const std::string& inputPath = options.inputPath;
  const bool watched = options.timeout.count() > 0 || options.stop;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    NV::log::log<2>("pipe2 failed: %lu", error);
    return 1;
  }
  ScopedHandle readEnd(ends[0]);
  ScopedHandle writeEnd(ends[1]);

  ScopedHandle input;
  if (!inputPath.empty()) {
    input.reset(::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (input.get() < 0) {
      const int error = errno;
      NV::log::log<2>("Can't open the input of the process: %lu", error);
      return 1;
    }
  } else if (!options.input.empty()) {
    input.reset(memoryInput(options.input));
    if (input.get() < 0) {
      const int error = errno;
      NV::log::log<2>("Can't hold the input of the process: %lu", error);
      return 1;
    }
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int error = prepareSpawn(setup, input.get(), writeEnd.get(), options.separateErrors);
    if (error == 0)
      error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environ);
    if (error != 0) {
      NV::log::log<2>("posix_spawn failed: %lu", error);
      return 1;
    }
  }
  // Only the child holds the write end now, so the pipe reports its end when the child (and
  // whatever it started with the same output) has finished.
  writeEnd.close();
  input.close();

  char buffer[kProcessReadBuffer];
  bool stopped = false;
  int ended = 0;  // kProcessTimedOut or kProcessStopped once the run was ended from here
  for (;;) {
    if (watched) {
      const int ready = waitReadable(readEnd.get(), options, deadline, &ended);
      if (ready == 0) {
        terminateChild(pid);
        stopped = true;
        break;
      }
      if (ready < 0) {
        const int error = errno;
        NV::log::log<2>("poll failed: %lu", error);
        break;
      }
    }
    const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      NV::log::log<2>("read failed: %lu", error);
      break;
    }
    if (count == 0) break;
    if (!callback || callback(buffer, static_cast<size_t>(count))) continue;
    terminateChild(pid);
    stopped = true;
    break;
  }
  if (callback && !callback(nullptr, 0) && !stopped) {
    terminateChild(pid);
    stopped = true;
  }
  readEnd.close();

  int status = 0;
  pid_t waited = 0;
  // A watched child that closed its output but lives on is still held to the deadline and
  // the flag: it is looked at every 20 ms until it ends or is killed.
  while (watched && !stopped) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited != 0 && !(waited < 0 && errno == EINTR)) break;
    const bool late = options.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline;
    if (late || (options.stop && options.stop->load())) {
      ended = late ? kProcessTimedOut : kProcessStopped;
      terminateChild(pid);
      stopped = true;
      break;
    }
    ::usleep(20000);
  }
  if (waited == 0 || stopped) {
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  if (waited != pid) {
    const int error = errno;
    NV::log::log<2>("waitpid failed: %lu", error);
    terminateChild(pid);
    return 1;
  }
  if (ended != 0) return ended;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // A child stopped on the caller's request ends as if it had exited with 1.
    if (stopped && WTERMSIG(status) == SIGKILL) return 1;
    return 128 + WTERMSIG(status);
  }
  return 1;
}

ChildProcessRun::ChildProcessRun(std::string program, std::vector<std::string> arguments,
                                 ProcessOutputCallback callback, ProcessOptions options,
                                 std::function<void(int result)> finished) {
  options.stop = &stop_;
  thread_ = std::thread([program = std::move(program), arguments = std::move(arguments),
                         callback = std::move(callback), options = std::move(options),
                         finished = std::move(finished)] {
    const int result = run_process(program, arguments, callback, options);
    if (finished) finished(result);
  });
}

ChildProcessRun::~ChildProcessRun() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int run_process_collect(const std::string& program, const std::vector<std::string>& arguments,
                        std::string& output, const std::string& inputPath) {
  output.clear();
  return run_process(
      program, arguments,
      [&output](const char* data, size_t length) {
        if (data && length > 0) output.append(data, length);
        return true;
      },
      inputPath);
}

std::string get_module_path() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    if (path.size() >= 65536) return std::string();
    path.resize(path.size() * 2);
  }
}
