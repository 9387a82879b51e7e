/*
 * Runs one fetch as a separate program: it takes certificates and form fields from standard input,
 * the mode and URL from the arguments, and writes the answer as records. runFetchHelper first sets
 * the output aside and gives up root, and only then reads input or touches the network. Modes with
 * one request build their whole answer as a string; packages are downloaded in parallel and then
 * written out one by one. The exit code tells whether an answer was written, not whether the
 * download worked, since network and status errors travel inside the records.
 */
#include "qt/fetch/fetch_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/online/fetch_records.h"
#include "common/online/http_client.h"
#include "common/platform/linux/invoking_user.h"
#include "qt/appdata/app_data_config.h"
#include "qt/appdata/fetch_run.h"
#include "qt/fetch/appcast.h"
#include "qt/fetch/appdata_fetch.h"
#include "qt/fetch/promotion_reply.h"

namespace {

constexpr int kExitUsage = 2, kExitPrivileges = 3, kExitOutput = 4;
// Certificates and a handful of form fields; anything larger is not from the root process.
constexpr size_t kMaxInputBytes = 2u << 20;
// libcurl's code for a certificate file it cannot use: what the client gave before when the
// configured file could not be read.
constexpr int kCertificateFileError = 77;
constexpr int kRequestTimeout = 20;
constexpr size_t kDownloadThreads = 4;

// pinned with an empty caPem means that a certificate was configured but has no content.
// runFetchHelper answers that with an error instead of sending a request, so the two must not be
// merged into one test for an empty text.
struct Input {
  bool pinned = false;  // a certificate file is set
  std::string caPem;
  NV::net::http::form_fields fields;
};

// A write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the other
// 6. An interrupted call is repeated; any other failure, or a write of nothing, gives false.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readInput(Input* input) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // Checked before appending, so the buffer does not grow past the limit.
    if (bytes.size() + static_cast<size_t>(n) > kMaxInputBytes) return false;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.empty()) return true;  // started by hand: nothing pinned, no fields
  NV::net::FetchRecordReader reader(
      [input](const NV::net::FetchRecord& record, uint64_t* payload) {
        // The number in "ca <bytes>" goes into payload and announces how many raw bytes follow;
        // these reach the second callback. pinned is set before that, so "ca 0" still counts as a
        // configured certificate. A second "ca" record falls through to the refusal.
        if (record.kind == "ca" && record.fields.size() == 1 && !input->pinned) {
          input->pinned = true;
          return fetchNumber(record.fields[0], kMaxInputBytes, payload);
        }
        if (record.kind == "field" && record.fields.size() == 2) {
          input->fields[record.fields[0]] = record.fields[1];
          return true;
        }
        return false;
      },
      [input](const char* data, size_t length) {
        input->caPem.append(data, length);
        return true;
      });
  reader.feed(bytes.data(), bytes.size());
  return reader.whole();
}

// For example "error status 404" followed by "done".
std::string errorRecords(const char* kind, long code) {
  return NV::net::recordLine("error", {kind, std::to_string(code)}) + NV::net::recordLine("done", {});
}

NV::net::http::request requestFor(const std::string& url, size_t maxBody, const Input& input) {
  NV::net::http::request req{url, kRequestTimeout};
  req.caPem = input.caPem;
  req.maxBody = maxBody;
  return req;
}

// The answer of a mode with one request: its error, or what parse makes of the body.
template <class Parse>
std::string oneRequest(const NV::net::http::response& reply, const std::error_code& ec, Parse parse) {
  // The transport error comes first because the status means something only once a response has
  // arrived.
  if (ec) return errorRecords("network", ec.value());
  if (!reply.ok()) return errorRecords("status", reply.status());
  return parse(QByteArray(reinterpret_cast<const char*>(reply.body.data()), static_cast<int>(reply.body.size())));
}


// The packages downloaded a few at a time on threads of this program's own (joined before it
// answers, so nothing of a request outlives it), then answered one after the other in the
// order asked.
bool fetchPackages(int out, const std::string& base, const appdata::PackageLimits& limits,
                   const std::vector<std::string>& packages, const Input& input) {
  struct Reply {
    NV::net::http::response response;
    std::error_code ec;
  };
  // The archive is read through a 32-bit view; no package comes near it.
  const uint64_t maxBody = std::min<uint64_t>(limits.maxEntryBytes + (16u << 20), 0xfffffff0u);
  // Sized once, before the threads start: each worker writes only to the slots whose index it
  // drew, so the vector needs no lock as long as it is not resized.
  std::vector<Reply> replies(packages.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // Two packages start two threads, ten start four.
  for (size_t i = 0; i < std::min<size_t>(packages.size(), kDownloadThreads); ++i) {
    workers.emplace_back([&] {
      // The atomic counter hands out each index once. With five packages and four threads,
      // whichever worker finishes first draws index 4, and the later draws of 5 and above end the
      // loops.
      for (size_t at = next++; at < packages.size(); at = next++) {
        const auto request = requestFor(base + "/" + packages[at] + ".zip", static_cast<size_t>(maxBody), input);
        replies[at].response = NV::net::http::get(request, replies[at].ec);
      }
    });
  }
  // The replies may be read only after this, when no worker can still be writing to them.
  for (std::thread& worker : workers) worker.join();

  const auto write = [out](std::string_view bytes) { return writeAll(out, bytes); };
  for (size_t i = 0; i < packages.size(); ++i) {
    const Reply& reply = replies[i];
    const std::string& name = packages[i];
    // Stays true when a package fails, since the failure is itself a record and the next package
    // still gets its turn. Only a broken output ends the loop early.
    bool written = true;
    if (reply.ec)
      written = write(NV::net::recordLine("failed", {name, "network", std::to_string(reply.ec.value()), ""}));
    else if (!reply.response.ok())
      written = write(NV::net::recordLine("failed", {name, "status", std::to_string(reply.response.status()), ""}));
    else
      written = writePackageRecords(write, name,
                                    ByteView(reply.response.body.data(), static_cast<uint32_t>(reply.response.body.size())),
                                    limits);
    if (!written) return false;
  }
  return write(NV::net::recordLine("done", {}));
}

}  // namespace

int runFetchHelper(int argc, char** argv) {
  // The answer goes out on a descriptor of its own, and standard output joins standard
  // error: nothing a library prints can become part of the answer.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return kExitOutput;

  NV::platform::InvokingUser user;
  std::string why;
  if (!NV::platform::drop_root(&user, &why)) {
    std::fprintf(stderr, "onlinefetch: cannot give up root (%s); nothing fetched\n", why.c_str());
    return kExitPrivileges;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: onlinefetch appcast|promotion|manifest|packages <url> ...\n");
    return kExitUsage;
  }
  Input input;
  if (!readInput(&input)) {
    std::fprintf(stderr, "onlinefetch: unreadable input\n");
    return kExitUsage;
  }
  const std::string mode = argv[1];
  const std::string url = argv[2];
  std::string answer;
  // Tested ahead of the modes, so it holds for all of them: packages too then gets this single
  // error rather than one "failed" record per package.
  if (input.pinned && input.caPem.empty()) {
    answer = errorRecords("network", kCertificateFileError);
  } else if (mode == "appcast" && argc == 3) {
    std::error_code ec;
    const auto reply = NV::net::http::get(requestFor(url, kMaxAppcastBytes, input), ec);
    answer = oneRequest(reply, ec, appcastRecords);
  } else if (mode == "promotion" && argc == 3) {
    std::error_code ec;
    // The one mode that sends the form fields read from the input; the others ignore them.
    const auto reply = NV::net::http::post(requestFor(url, kMaxPromotionReplyBytes, input), input.fields, ec);
    answer = oneRequest(reply, ec, promotionRecords);
  } else if (mode == "manifest" && argc == 3) {
    std::error_code ec;
    const auto reply = NV::net::http::get(requestFor(url, AppDataConfig::kMaxManifestBytes, input), ec);
    answer = oneRequest(reply, ec, manifestRecords);
  } else if (mode == "packages" && argc >= 7) {
    appdata::PackageLimits limits;
    uint64_t entries = 0;
    // The entry count is read into 64 bits but capped at UINT32_MAX, so the cast below loses
    // nothing.
    if (!fetchNumber(argv[3], UINT32_MAX, &entries) || !fetchNumber(argv[4], UINT64_MAX, &limits.maxEntryBytes) ||
        !fetchNumber(argv[5], UINT64_MAX, &limits.maxTotalBytes)) {
      std::fprintf(stderr, "onlinefetch: bad limits\n");
      return kExitUsage;
    }
    limits.maxEntries = static_cast<uint32_t>(entries);
    std::vector<std::string> packages;
    for (int i = 6; i < argc; ++i) {
      // A name becomes part of a URL and a field of the records. One bad name refuses the whole
      // call before anything is downloaded.
      if (!AppDataConfig::isSafePackageName(QString::fromUtf8(argv[i]))) {
        std::fprintf(stderr, "onlinefetch: bad package name\n");
        return kExitUsage;
      }
      packages.emplace_back(argv[i]);
    }
    // This mode writes to the descriptor itself as it goes, so it returns here and leaves answer
    // unused.
    return fetchPackages(out, url, limits, packages, input) ? 0 : kExitOutput;
  } else {
    std::fprintf(stderr, "onlinefetch: unknown mode or arguments\n");
    return kExitUsage;
  }
  return writeAll(out, answer) ? 0 : kExitOutput;
}
