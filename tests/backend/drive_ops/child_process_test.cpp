/*
 * Runs real programs such as seq, yes, cat and /bin/sh through the process runner and checks the
 * output bytes, the order of the callback calls and the result code. Output reaches the callback
 * as non-null chunks, and a null call of length 0 follows once the output has ended. A callback
 * that returns false, a deadline or a stop flag ends a run early, and several children here would
 * otherwise run for ten minutes or for ever. The last tests cover inherited descriptors, runs side
 * by side and the small path and handle helpers.
 */
#include "backend/drive_ops/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// Every call the runner made to its callback.
struct Recorder {
  std::vector<std::string> chunks;  // non-null calls
  int nullCalls = 0;
  bool nullCallLast = false;

  ProcessOutputCallback callback() {
    return [this](const char* data, size_t length) {
      if (data) {
        chunks.emplace_back(data, length);
        // A chunk after a null call clears the mark again, so it ends true only if the null call
        // came last.
        nullCallLast = false;
      } else {
        EXPECT_EQ(length, 0u);
        ++nullCalls;
        nullCallLast = true;
      }
      return true;
    };
  }
  std::string joined() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

std::string numbers(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(ChildProcess, CollectsOutputLargerThanThePipeInOrderAndInSmallChunks) {
  Recorder recorder;
  // By number of digits, newline included, the output is 18 + 270 + 3600 + 45000 + 180006 = 228894
  // bytes. A runner that waited for the exit before reading would hang on the full pipe.
  const int code = run_process("seq", {"1", "40000"}, recorder.callback());
  EXPECT_EQ(code, 0);
  const std::string expected = numbers(1, 40000);
  ASSERT_GT(expected.size(), 65536u * 3);  // several pipe buffers
  EXPECT_EQ(recorder.joined(), expected);
  for (const auto& chunk : recorder.chunks) {
    EXPECT_GT(chunk.size(), 0u);
    EXPECT_LE(chunk.size(), kProcessReadBuffer);
  }
  EXPECT_EQ(recorder.nullCalls, 1);
  EXPECT_TRUE(recorder.nullCallLast);
}

TEST(ChildProcess, SilentChildGetsOnlyTheFinalCall) {
  Recorder recorder;
  EXPECT_EQ(run_process("true", {}, recorder.callback()), 0);
  EXPECT_TRUE(recorder.chunks.empty());
  EXPECT_EQ(recorder.nullCalls, 1);
}

TEST(ChildProcess, ReturnsTheExitCode) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 42", 42},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + 15},  // ended by a signal of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string output;
    // A child ended by a signal reports 128 plus the signal number, as a shell does, so SIGTERM
    // (15) gives 143.
    EXPECT_EQ(run_process_collect("/bin/sh", {"-c", c.script}, output), c.code);
  }
}

TEST(ChildProcess, StandardErrorJoinsStandardOutput) {
  std::string output;
  EXPECT_EQ(run_process_collect("/bin/sh", {"-c", "echo out; echo err 1>&2; echo end"}, output),
            0);
  // The order counts too: "err" must land between the other two lines, which two pipes read
  // separately could not promise.
  EXPECT_EQ(output, "out\nerr\nend\n");
}

TEST(ChildProcess, ArgumentsReachTheChildUnchanged) {
  std::string output;
  // printf repeats its format for each remaining argument, so each one comes back followed by a
  // bar. The empty one shows as "||", and no shell expands $HOME or acts on the semicolon.
  const std::vector<std::string> arguments = {
      "%s|", "two words", "quote\"inside", "", "$HOME", "; rm -rf x", "--option", "new\nline"};
  EXPECT_EQ(run_process_collect("printf", arguments, output), 0);
  EXPECT_EQ(output, "two words|quote\"inside||$HOME|; rm -rf x|--option|new\nline|");
}

TEST(ChildProcess, CallbackReturningFalseStopsTheChild) {
  // yes never ends on its own: only the stop ends this run.
  int calls = 0;
  bool sawFinal = false;
  const int code = run_process("yes", {}, [&](const char* data, size_t) {
    if (!data) {
      sawFinal = true;
      return true;
    }
    ++calls;
    return false;
  });
  EXPECT_EQ(code, 1);
  // yes has far more to give, so a count of 1 shows that no chunk is delivered after the refusal,
  // though the null call still comes.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sawFinal);
}

// Both streams have to be closed, because standard error shares the pipe and would hold back the
// end of the output.
TEST(ChildProcess, FinalCallReturningFalseStopsAChildThatClosedItsOutput) {
  // The child closes its output and would sleep on; the answer to the final call ends it.
  const int code = run_process("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 600"},
                               [](const char* data, size_t) { return data != nullptr; });
  EXPECT_EQ(code, 1);
}

TEST(ChildProcess, MissingProgramReturnsOneWithoutCallingBack) {
  // A full path, a name to be looked up and an empty name. A program that can't start gives no
  // null call, so a caller can't rely on that call for its clean-up.
  for (const std::string program : {"/nonexistent/program", "no-such-program-here", ""}) {
    SCOPED_TRACE(program);
    Recorder recorder;
    EXPECT_EQ(run_process(program, {"x"}, recorder.callback()), 1);
    EXPECT_TRUE(recorder.chunks.empty());
    EXPECT_EQ(recorder.nullCalls, 0);
  }
}

TEST(ChildProcess, FeedsTheInputFile) {
  TempDir dir;
  const std::string script = "label: gpt\ntype=7\n";
  testing_support::writeFile(dir / "input", script);
  std::string output;
  EXPECT_EQ(run_process_collect("cat", {}, output, (dir / "input").string()), 0);
  EXPECT_EQ(output, script);

  // Without an input file the child reads an empty standard input.
  EXPECT_EQ(run_process_collect("cat", {}, output), 0);
  EXPECT_EQ(output, "");

  Recorder recorder;
  EXPECT_EQ(run_process("cat", {}, recorder.callback(), (dir / "missing").string()), 1);
  EXPECT_EQ(recorder.nullCalls, 0);
}

TEST(ChildProcess, WatchedRunsEndAtTheDeadlineOrOnTheFlag) {
  struct Case {
    const char* what;
    std::string script;
    bool flag;  // set by another thread once the child has written its first line
    int result;
  };
  const Case cases[] = {
      {"silent", "sleep 600", false, kProcessTimedOut},
      {"output closed", "echo started; exec >&- 2>&-; exec sleep 600", false, kProcessTimedOut},
      {"endless output", "echo started; exec yes", false, kProcessTimedOut},
      {"flag", "echo started; exec sleep 600", true, kProcessStopped},
      {"quick", "echo started; exit 3", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    ProcessOptions options;
    // Zero has to mean no deadline: the flag case must end as kProcessStopped, not as
    // kProcessTimedOut.
    options.timeout = std::chrono::milliseconds(c.flag ? 0 : 400);
    options.stop = c.flag ? &stop : nullptr;
    std::string output;
    const int code = run_process(
        "/bin/sh", {"-c", c.script},
        [&](const char* data, size_t length) {
          if (data) output.append(data, length);
          // The callback raises the flag once a full line has arrived, so the child is surely
          // running by then. It still returns true, so that the stop comes from the flag and not
          // from a refusal.
          if (c.flag && output.find('\n') != std::string::npos) stop = true;
          return true;
        },
        options);
    EXPECT_EQ(code, c.result);
    // Only the "silent" script doesn't begin with echo. For the others the first line, 8
    // characters with its newline, must survive even when the run is cut short.
    if (c.script.rfind("echo", 0) == 0) EXPECT_EQ(output.substr(0, 8), "started\n");
  }
}

// True once the process is gone or only waits to be reaped (an orphan's new parent may be slow
// to reap it); false if it still runs after two seconds.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The program name stands in brackets and may hold brackets or spaces itself, so the last ')'
    // is the one to find. In "12 (sleep) Z 1" the state letter is two places after it.
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, WhatTheChildStartedEndsWithTheRun) {
  // The shell starts a command of its own and waits for it: ending the run by its deadline or
  // by refusing its output must end that command too, not leave it running.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "output refused" : "deadline");
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(refuse ? 0 : 400);
    std::string output;
    const int code = run_process(
        "/bin/sh", {"-c", "sleep 600 & echo $!; wait"},
        [&](const char* data, size_t length) {
          if (data) output.append(data, length);
          // Refuses only once a newline is there, so the whole process id has been collected
          // before the run ends.
          return !refuse || output.find('\n') == std::string::npos;
        },
        options);
    EXPECT_EQ(code, refuse ? 1 : kProcessTimedOut);
    const pid_t started = static_cast<pid_t>(std::atol(output.c_str()));
    // atol gives 0 for text without a number, and kill with 0 would signal the test's own process
    // group, so the test stops here.
    ASSERT_GT(started, 0) << output;
    const bool ended = endsSoon(started);
    EXPECT_TRUE(ended);
    if (!ended) ::kill(started, SIGKILL);
  }
}

TEST(ChildProcess, RunOnAThreadOfItsOwnEndsWithItsOwner) {
  // 1000 marks a result not yet delivered, as an exit status never goes above 255. These stand
  // outside the inner blocks because the run's thread may write them until its owner is destroyed.
  std::atomic<int> quick{1000}, hung{1000};
  std::atomic<bool> started{false};
  {
    ChildProcessRun run("/bin/sh", {"-c", "exit 7"}, {}, {}, [&](int result) { quick = result; });
    while (quick == 1000) std::this_thread::yield();
  }
  EXPECT_EQ(quick, 7);
  {
    ChildProcessRun run(
        "/bin/sh", {"-c", "echo started; exec sleep 600"},
        [&](const char* data, size_t) { return started = started || data != nullptr, true; }, {},
        [&](int result) { hung = result; });
    while (!started) std::this_thread::yield();
  }  // the owner goes: the child is killed and the thread joined
  EXPECT_EQ(hung, kProcessStopped);
}

TEST(ChildProcess, InputBytesAndSeparateErrors) {
  // More than a pipe holds: the input waits in a memory file, not in the pipe.
  std::string input;
  for (int i = 0; i < 40000; ++i) input += std::to_string(i) + "\n";
  ASSERT_GT(input.size(), 65536u * 3);
  ProcessOptions options;
  options.input = input;
  std::string output;
  // The final call has a null pointer and length 0; the empty string takes its place and nothing
  // is appended.
  EXPECT_EQ(run_process("cat", {}, [&](const char* d, size_t n) { return output.append(d ? d : "", n), true; },
                        options),
            0);
  EXPECT_EQ(output, input);

  // Standard error stays this process's: the callback sees standard output alone.
  ProcessOptions separate;
  separate.separateErrors = true;
  output.clear();
  EXPECT_EQ(run_process("/bin/sh", {"-c", "echo out; echo err 1>&2; echo end"},
                        [&](const char* d, size_t n) { return output.append(d ? d : "", n), true; }, separate),
            0);
  EXPECT_EQ(output, "out\nend\n");
}

TEST(ChildProcess, ChildInheritsNoOtherDescriptor) {
  TempDir dir;
  // Opened without close-on-exec on purpose.
  const int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  std::string output;
  // A descriptor keeps its number across fork and exec, and /proc/self is the shell itself because
  // [ is built into it.
  const std::string check = "if [ -e /proc/self/fd/" + std::to_string(fd) +
                            " ]; then echo leaked; else echo clean; fi";
  EXPECT_EQ(run_process_collect("/bin/sh", {"-c", check}, output), 0);
  EXPECT_EQ(output, "clean\n");
  ::close(fd);
}

TEST(ChildProcess, ConcurrentRunsKeepTheirOutputsApart) {
  constexpr int kRuns = 6;
  // Both vectors get their full size before a thread starts, and each thread writes its own
  // element alone, so no lock is needed.
  std::vector<std::string> outputs(kRuns);
  std::vector<int> codes(kRuns, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([i, &outputs, &codes] {
      // The ranges don't overlap: run 2 prints 20001 to 28000, so a line from another run can't
      // pass unnoticed.
      codes[i] = run_process_collect(
          "seq", {std::to_string(i * 10000 + 1), std::to_string(i * 10000 + 8000)}, outputs[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(outputs[i], numbers(i * 10000 + 1, i * 10000 + 8000)) << "run " << i;
  }
}

TEST(ChildProcess, CollectEmptiesTheOutputFirst) {
  std::string output = "stale";
  EXPECT_EQ(run_process_collect("true", {}, output), 0);
  EXPECT_EQ(output, "");
}

TEST(ChildProcess, ModulePathNamesThisProgram) {
  const std::string path = get_module_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
  EXPECT_NE(path.find("child_process_test"), std::string::npos);
}

TEST(ChildProcess, ScopedHandleClosesOnlyRealDescriptors) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    ScopedHandle held(ends[0]);
    ScopedHandle none;
    EXPECT_EQ(none.close(), 0);
  }
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // closed by the holder
  ScopedHandle released(ends[1]);
  // release gives the descriptor back and the handle no longer closes it, which leaves the close
  // to the test.
  EXPECT_EQ(released.release(), ends[1]);
  EXPECT_NE(::fcntl(ends[1], F_GETFD), -1);  // still open
  ::close(ends[1]);
}

}  // namespace
