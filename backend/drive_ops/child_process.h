#pragma once
// Runs a console program of the operating system (partitioning and formatting tools) and
// hands back its combined output and exit code.
//
// The program is started with posix_spawn from an argument vector: nothing goes through a
// shell, so no argument is ever split, expanded or interpreted. Standard output and standard
// error of the child both go into one pipe that this process reads in chunks of at most
// kProcessReadBuffer bytes, in arrival order, without splitting lines. Standard input is
// /dev/null unless the caller names a file to feed it (an sfdisk script). The child gets no
// other descriptor of this process, default signal handling and an empty signal mask.
//
// A plain run has no time-out: a child that never ends blocks the caller unless the output
// callback stops it. A run with options may have one, and a flag another thread sets to end
// it (programs of this project that fetch from the network run so). Several runs may go on
// at once on different threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Size of the buffer the child's output is read into.
constexpr size_t kProcessReadBuffer = 1024;

// Receives each chunk of the child's output; true goes on reading, false stops the child
// (it is killed). Called once more with (nullptr, 0) after the output has ended.
using ProcessOutputCallback = std::function<bool(const char* data, size_t length)>;

// Starts program (a path, or a bare name looked up on PATH) with arguments (argv[1]...),
// feeds its output to callback, waits for it and returns its exit code. A child that was
// stopped by the callback, or that could not report an exit code, gives 1; a child killed by
// a signal of its own gives 128 + the signal number. 1 when the pipe or the child could not
// be made (callback never called); a program that does not exist is such a case.
// inputPath, when not empty, is opened read-only as the child's standard input; when it
// can't be opened the child is not started and the result is 1.
int run_process(const std::string& program, const std::vector<std::string>& arguments,
                const ProcessOutputCallback& callback, const std::string& inputPath = {});

// What a run may add to the plain one; every default keeps the plain behaviour.
struct ProcessOptions {
  // Opened read-only as the child's standard input (an sfdisk script).
  std::string inputPath;
  // Else, when not empty: bytes the child reads on its standard input. They are held in an
  // anonymous memory file, so an input of any size never blocks the start.
  std::string input;
  // The longest the child may run; when it passes, the child is killed, with whatever it
  // started, and the result is kProcessTimedOut. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Set by another thread to end the run: the child and whatever it started are killed
  // within about 100 ms and the result is kProcessStopped.
  const std::atomic<bool>* stop = nullptr;
  // The child's standard error goes to this process's standard error instead of the pipe,
  // so the callback sees standard output alone (a child whose output is data).
  bool separateErrors = false;
};

// Results of a run with options that ended it itself (never an exit code).
constexpr int kProcessTimedOut = -1;
constexpr int kProcessStopped = -2;

// run_process with options; the same contract otherwise.
int run_process(const std::string& program, const std::vector<std::string>& arguments,
                const ProcessOutputCallback& callback, const ProcessOptions& options);

// run_process with options on a thread of its own, for a caller that must not wait (the
// GUI thread). finished runs once on that thread with run_process's result. stop() asks
// the child to end and returns at once; the destructor stops it too and waits for the
// thread, so no callback runs after it.
class ChildProcessRun {
public:
  ChildProcessRun(std::string program, std::vector<std::string> arguments, ProcessOutputCallback callback,
                  ProcessOptions options, std::function<void(int result)> finished);
  ~ChildProcessRun();
  ChildProcessRun(const ChildProcessRun&) = delete;
  ChildProcessRun& operator=(const ChildProcessRun&) = delete;
  void stop() { stop_ = true; }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// run_process with a callback that appends every chunk to output (emptied first).
int run_process_collect(const std::string& program, const std::vector<std::string>& arguments,
                        std::string& output, const std::string& inputPath = {});

// The full path of the running executable in UTF-8; empty when it can't be read.
std::string get_module_path();

// Owns a descriptor and closes it unless it is negative.
class ScopedHandle {
public:
  ScopedHandle() = default;
  explicit ScopedHandle(int fd) : fd_(fd) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor and takes fd.
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes the descriptor (unless negative) and forgets it; close's result, 0 when there
  // was nothing to close.
  int close();

private:
  int fd_ = -1;
};
