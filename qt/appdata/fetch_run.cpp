#include "qt/appdata/fetch_run.h"

#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"

namespace {

// A certificate file larger than this is not one the service set up.
constexpr off_t kMaxCaFileBytes = 1 << 20;

// The helper's standard input: the certificates, then the form fields. False when a field
// cannot be a record.
bool helperInput(const FetchRequest& request, std::string* input) {
  input->clear();
  if (!request.caFile.isEmpty()) {
    // Read here, since the helper, without root, may not be able to; a file that cannot be
    // read is handed over empty, so the helper fails as the client did before rather than
    // trust the system's store instead. A regular file only, opened without blocking: this
    // runs on the GUI thread.
    std::string pem;
    const int fd = ::open(request.caFile.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCaFileBytes) {
      pem.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < pem.size()) {
        const ssize_t n = ::read(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done != pem.size()) pem.clear();
    }
    if (fd >= 0) ::close(fd);
    *input += NV::net::recordLine("ca", {std::to_string(pem.size())});
    *input += pem;
  }
  for (const auto& [name, value] : request.fields) {
    const std::string line = NV::net::recordLine("field", {name, value});
    if (line.empty()) return false;
    *input += line;
  }
  *input += NV::net::recordLine("done", {});
  return true;
}

}  // namespace

std::string fetchHelperProgram() {
  const std::string self = get_module_path();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash) + "/onlinefetch";
}

std::unique_ptr<ChildProcessRun> startFetchHelper(const FetchRequest& request, ProcessOutputCallback consume,
                                                  std::function<void(int result)> done) {
  ProcessOptions options;
  if (!helperInput(request, &options.input)) {
    NV::log::log<2>("%s: a form field is not plain text", "startFetchHelper");
    return nullptr;
  }
  options.timeout = request.deadline;
  options.separateErrors = true;  // the helper's diagnostics go to the log, never into its answer
  return std::make_unique<ChildProcessRun>(fetchHelperProgram(), request.arguments, std::move(consume),
                                           std::move(options), std::move(done));
}

std::unique_ptr<ChildProcessRun> startFetchHelper(const FetchRequest& request, size_t maxOutput,
                                                  std::function<void(int result, std::string output)> done) {
  auto output = std::make_shared<std::string>();
  return startFetchHelper(
      request,
      [output, maxOutput](const char* data, size_t length) {
        if (!data) return true;
        if (output->size() + length > maxOutput) {
          output->clear();  // refused whole: an answer cut to size is no answer
          return false;
        }
        output->append(data, length);
        return true;
      },
      [output, done = std::move(done)](int result) { done(result, std::move(*output)); });
}

bool fetchNumber(const std::string& field, uint64_t max, uint64_t* value) {
  if (field.empty() || field.size() > 19) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool fetchRecordsOf(int result, const std::string& output, size_t maxRecords,
                    std::vector<NV::net::FetchRecord>* records, FetchFailure* failure) {
  *failure = FetchFailure();
  if (result != 0) {
    failure->detail = result == kProcessTimedOut   ? QStringLiteral("timed out")
                      : result == kProcessStopped ? QStringLiteral("stopped")
                                                  : QStringLiteral("ended with %1").arg(result);
    return false;
  }
  std::vector<NV::net::FetchRecord> found;
  std::string reason;
  // One more for an error record.
  if (!NV::net::readFetchRecords(output, maxRecords + 1, &found, &reason)) {
    failure->detail = QString::fromStdString(reason);
    return false;
  }
  if (!found.empty() && found.front().kind == "error") {
    const NV::net::FetchRecord& error = found.front();
    uint64_t code = 0;
    if (found.size() != 1 || error.fields.size() != 2 || !fetchNumber(error.fields[1], 0x7fffffff, &code)) {
      failure->detail = QStringLiteral("a malformed error record");
      return false;
    }
    failure->code = static_cast<long>(code);
    if (error.fields[0] == "network")
      failure->kind = FetchFailure::Network;
    else if (error.fields[0] == "status")
      failure->kind = FetchFailure::Status;
    else if (error.fields[0] == "invalid")
      failure->kind = FetchFailure::Invalid;
    else
      failure->detail = QStringLiteral("an unknown error record");
    return false;
  }
  if (found.size() > maxRecords) {
    failure->detail = QStringLiteral("too many records");
    return false;
  }
  *records = std::move(found);
  return true;
}

QString fetchFailureText(const FetchFailure& failure) {
  switch (failure.kind) {
  case FetchFailure::Network: return QStringLiteral("network error %1").arg(failure.code);
  case FetchFailure::Status: return QStringLiteral("HTTP status %1").arg(failure.code);
  case FetchFailure::Invalid: return QStringLiteral("invalid reply");
  case FetchFailure::Helper: break;
  }
  return QStringLiteral("fetch helper: ") + failure.detail;
}

bool isWebLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}
