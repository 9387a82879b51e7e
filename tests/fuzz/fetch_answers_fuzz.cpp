// Reads arbitrary bytes on both sides of the fetch helper. The first byte picks the reader:
//   0-2  an answer of the helper as the root process reads it (appcast, promotion, manifest):
//        whatever it accepts passes the checks its values must pass;
//   3    a stream of package members into a receiver over a scratch folder: nothing is
//        installed but whole packages asked for, nothing written outside that folder;
//   4-6  what the service sends, as the helper parses it (appcast, promotion reply,
//        "appdata.json"): the helper's answer is always one the root process takes whole.
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/online/fetch_records.h"
#include "qt/appdata/app_data_config.h"
#include "qt/appdata/app_data_updater.h"
#include "qt/appdata/fetch_run.h"
#include "qt/appdata/package_install.h"
#include "qt/fetch/appcast.h"
#include "qt/fetch/appdata_fetch.h"
#include "qt/fetch/promotion_reply.h"
#include "tests/fuzz/scratch_base.h"

namespace {

bool recordsOf(const std::string& answer, size_t most, std::vector<NV::net::FetchRecord>* records) {
  FetchFailure failure;
  return fetchRecordsOf(0, answer, most, records, &failure);
}

void appcastAnswer(const std::string& answer, bool mustTake) {
  std::vector<NV::net::FetchRecord> records;
  QVector<AppcastItem> items;
  const bool taken = recordsOf(answer, kMaxAppcastItems, &records) && appcastItemsOf(records, &items);
  if (mustTake && !taken && answer.rfind("error\t", 0) != 0) abort();
  for (const AppcastItem& item : items)
    if (!isValidVersion(item.version) || (!item.link.isEmpty() && !isWebLink(item.link)) || item.title.size() > 200)
      abort();
}

void promotionAnswer(const std::string& answer, bool mustTake) {
  std::vector<NV::net::FetchRecord> records;
  bool shown = false;
  PromotionInfo info;
  const bool taken = recordsOf(answer, 1, &records) && promotionOf(records, &shown, &info);
  if (mustTake && !taken) abort();
  if (shown && !isUsablePromotion(info)) abort();
}

void manifestAnswer(const std::string& answer, bool mustTake) {
  std::vector<NV::net::FetchRecord> records;
  AppDataConfig config(QStringLiteral("/data"), QStringLiteral("/opt"));
  const bool taken = recordsOf(answer, AppDataConfig::kMaxNodes + 1, &records) && manifestOf(records, &config);
  if (mustTake && !taken && answer.rfind("error\t", 0) != 0) abort();
  for (const AppDataConfig::Node& node : config.nodes())
    if (!AppDataConfig::isSafeLocation(node.first) || !AppDataConfig::isSafePackageName(node.second)) abort();
}

void packageStream(const std::string& stream) {
  static const std::string scratch = fuzz_scratch::base() + "/fetch_answers." + std::to_string(::getpid());
  const std::string data = scratch + "/data";
  std::filesystem::create_directories(data);
  appdata::PackageLimits limits;
  limits.maxEntries = 64;
  limits.maxEntryBytes = 1 << 16;
  limits.maxTotalBytes = 1 << 18;
  {
    PackageReceiver receiver(QString::fromStdString(data), {QStringLiteral("help"), QStringLiteral("docs")}, limits);
    NV::net::FetchRecordReader reader(
        [&](const NV::net::FetchRecord& r, uint64_t* payload) { return receiver.record(r, payload); },
        [&](const char* bytes, size_t length) { return receiver.payload(bytes, length); });
    reader.feed(stream.data(), stream.size());
    for (const QString& name : receiver.installed())
      if (name != QLatin1String("help") && name != QLatin1String("docs")) abort();
  }
  // Only the packages asked for, and nothing beside the data folder.
  for (const auto& entry : std::filesystem::directory_iterator(scratch))
    if (entry.path().filename() != "data") abort();
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name != "help" && name != "docs") abort();
  }
  std::filesystem::remove_all(data);
}

}  // namespace

// Qt 5.15's JSON parser leaks the first value of a repeated key when that value is an array
// or an object (see appdata_package_fuzz.cpp); the suppression names its entry point.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:QJsonDocument::fromJson\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  if (size < 1 || size > (4u << 20)) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const QByteArray bytes(rest.data(), static_cast<int>(rest.size()));
  switch (data[0] % 7) {
  case 0: appcastAnswer(rest, false); break;
  case 1: promotionAnswer(rest, false); break;
  case 2: manifestAnswer(rest, false); break;
  case 3: packageStream(rest); break;
  case 4: appcastAnswer(appcastRecords(bytes), true); break;
  case 5: promotionAnswer(promotionRecords(bytes), true); break;
  case 6: manifestAnswer(manifestRecords(bytes), true); break;
  }
  return 0;
}
