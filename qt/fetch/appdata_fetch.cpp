/*
 * Turns downloaded application data into record lines: a manifest into one finished string, a
 * package archive into a stream written while it is unpacked. For archives, RecordSink sits
 * between unpackPackage and the caller's write function and remembers whether a failure came from
 * the output or from the archive, which decides whether a "failed" record can still be sent.
 */
#include "qt/fetch/appdata_fetch.h"

#include "common/online/fetch_records.h"
#include "qt/appdata/app_data_config.h"

namespace {

constexpr size_t kMaxReasonBytes = 300;

// Hands the members on as records.
class RecordSink : public appdata::PackageSink {
public:
  // Keeps a reference to the write function, not a copy, so the function must outlive the sink.
  explicit RecordSink(const std::function<bool(std::string_view)>& write) : write_(write) {}
  bool folder(const std::string& name, std::string* reason) override {
    return put(NV::net::recordLine("folder", {name}), reason);
  }
  bool beginFile(const std::string& name, uint64_t size, std::string* reason) override {
    return put(NV::net::recordLine("file", {name, std::to_string(size)}), reason);
  }
  // An empty chunk is skipped because put takes empty bytes for an unusable record and would fail
  // the archive.
  bool write(const char* data, size_t length, std::string* reason) override {
    return length == 0 || put(std::string_view(data, length), reason);
  }
  // Nothing marks the end of a file: the size in its "file" record already tells how many bytes
  // belong to it.
  bool endFile(std::string*) override { return true; }
  bool outputFailed() const { return outputFailed_; }

private:
  bool put(std::string_view bytes, std::string* reason) {
    // A member name the archive check let through is always plain; an empty line would be
    // a record nobody can read.
    if (bytes.empty()) {
      if (reason) *reason = "a member name that is not plain text";
      return false;
    }
    if (write_(bytes)) return true;
    outputFailed_ = true;
    if (reason) *reason = "the answer could not be written";
    return false;
  }

  const std::function<bool(std::string_view)>& write_;
  bool outputFailed_ = false;
};

}  // namespace

std::string manifestRecords(const QByteArray& json) {
  AppDataConfig config;
  if (!config.parse(json)) return NV::net::recordLine("error", {"invalid", "0"}) + NV::net::recordLine("done", {});
  std::string out = NV::net::recordLine("manifest", {config.version().toStdString()});
  for (const AppDataConfig::Node& node : config.nodes()) {
    const std::string line = NV::net::recordLine("node", {node.first.toStdString(), node.second.toStdString()});
    // Returning here drops the lines gathered so far, so an answer holds either the complete
    // manifest or the error, not a mix.
    if (line.empty()) return NV::net::recordLine("error", {"invalid", "0"}) + NV::net::recordLine("done", {});
    out += line;
  }
  return out + NV::net::recordLine("done", {});
}

bool writePackageRecords(const std::function<bool(std::string_view)>& write, const std::string& package,
                         ByteView archive, const appdata::PackageLimits& limits) {
  const auto failed = [&](const std::string& reason) {
    return write(NV::net::recordLine("failed", {package, "refused", "0", NV::net::plainField(reason, kMaxReasonBytes)}));
  };
  std::vector<appdata::PackageEntry> entries;
  std::string reason;
  if (!appdata::readPackageIndex(archive, limits, &entries, &reason)) return failed(reason);
  if (!write(NV::net::recordLine("package", {package}))) return false;
  RecordSink sink(write);
  // After a failed write there is no point in sending more, so the result is false; a refused
  // archive gets its "failed" record and counts as success if that is written.
  if (!appdata::unpackPackage(archive, limits, sink, &reason)) return !sink.outputFailed() && failed(reason);
  return write(NV::net::recordLine("end", {package}));
}
