// Hostile binary templates applied as the hex window applies them: loaded with the window's
// limits on a thread of their own, applied over a range of the data from a cursor, the result
// turned into the tree's nodes, and applied a second time while the first tree is still held
// (as the window holds its model until the next result comes). Each case runs in a child
// process of its own, so that the peak memory printed is that case's alone.
// Targets: every case ends within 10 s and 512 MiB, with an error when it is hostile.
//
// Usage: template_bench [case-name-substring]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/binary_template.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "qt/hexview/template_model.h"

namespace {

struct Case {
  const char* name;
  std::string script;
  size_t dataBytes;
};

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<Case> cases() {
  const std::string sort = "local s = string.rep('a', 4e6)\nlocal t = {} for i = 1, 2e5 do t[i] = s end\ntable.sort(t)\n";
  return {
      {"sort 200,000 copies of 4 MB on load", "template('x')\n" + sort, 4},
      {"sort 200,000 copies of 4 MB when applied", "template('x')\nif __loaded then\n" + sort + "end\n__loaded = true\n", 4},
      {"sort with a library comparator", "template('x')\nlocal t = {} for i = 1, 2e5 do t[i] = 1e6 end\ntable.sort(t, string.rep)\n", 4},
      // The window reads template files of up to 1 MiB.
      {"compile a chain of 200,000 'or'", "template('x')\nx = a" + repeated(" or a", 200000) + "\n", 4},
      {"200,000 sections named with 15 MB",
       "template('x')\nif __loaded then local n = string.rep('N', 1.5e7)\n"
       "for i = 1, 200000 do beginSection(n) endSection() end end\n__loaded = true\n",
       4},
      {"200,000 fields named with 15 MB",
       "template('x')\nif __loaded then local n = string.rep('N', 1.5e7)\n"
       "for i = 1, 200000 do uint8(n) end end\n__loaded = true\n",
       200000},
      {"an error text of 15 MB", "template('x')\nif __loaded then error(string.rep('E', 1.5e7), 0) end\n__loaded = true\n", 4},
      // The largest results a template may record, each just within the account: long names,
      // or long values.
      {"140,000 fields named with 256 bytes",
       "template('x')\nlocal n = string.rep('N', 256)\nfor i = 1, 140000 do uint8(n) end\n", 140000},
      {"31 hex fields of 1 MiB", "template('x')\nfor i = 1, 31 do hex('v', 1 << 20) end\n", size_t(31) << 20},
      // And one more than fits.
      {"32 hex fields of 1 MiB", "template('x')\nfor i = 1, 32 do hex('v', 1 << 20) end\n", size_t(32) << 20},
  };
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One case as the window runs it; prints its figures.
int runCase(const Case& c) {
  const double started = seconds();
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NV::BinaryTemplate> t;
  std::string loadError;
  std::thread loader([&] {
    try {
      t = std::make_shared<NV::BinaryTemplate>(c.script, NV::BinaryTemplate::RunLimits{0, std::chrono::milliseconds(0), abandon});
    } catch (const std::string& error) {
      loadError = error;
    }
  });
  loader.join();
  const double loaded = seconds();
  std::string errors[2];
  size_t rows[2] = {0, 0};
  if (t) {
    NV::Buffer buffer(c.dataBytes);
    std::memset(buffer.data(), 0x12, c.dataBytes);
    auto stream = std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead);
    std::unique_ptr<TemplateNode> shown;
    for (int run = 0; run < 2; ++run) {
      auto range = std::make_shared<NV::ByteStreamRange>(stream, NV::ByteStream::Range{0, c.dataBytes});
      std::unique_ptr<TemplateNode> tree;
      std::thread runner([&] {
        auto root = t->apply(range, &errors[run]);
        if (errors[run].empty()) tree.reset(TemplateModel::buildTree(*root, 0));
      });
      runner.join();
      if (tree) {
        rows[run] = size_t(tree->childCount());
        shown = std::move(tree);  // the window's model: the earlier one goes only now
      }
    }
  }
  const double ended = seconds();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMiB = double(usage.ru_maxrss) / 1024.0;
  const double total = ended - started;
  const bool within = total <= 10.0 && peakMiB <= 512.0;
  std::printf("%-44s load %6.2f s  two applies %6.2f s  total %6.2f s  peak %7.1f MiB  %s\n", c.name,
              loaded - started, ended - loaded, total, peakMiB, within ? "within target" : "OVER TARGET");
  auto shortText = [](const std::string& s) { return s.size() > 100 ? s.substr(0, 100) + "..." : s; };
  if (!loadError.empty()) std::printf("    load: %s\n", shortText(loadError).c_str());
  for (int run = 0; run < 2; ++run)
    if (t) std::printf("    apply %d: %zu top rows, %s\n", run + 1, rows[run],
                       errors[run].empty() ? "no error" : shortText(errors[run]).c_str());
  return within ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Hostile templates as the hex window applies them (target: 10 s and 512 MiB each)\n");
  int failures = 0;
  for (const Case& c : cases()) {
    if (argc > 1 && !std::strstr(c.name, argv[1])) continue;
    const pid_t child = fork();
    if (child == 0) _exit(runCase(c));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
