// Reads arbitrary bytes as what the package updater downloads. The first byte picks the
// reader: a package archive (index, then every member inflated) or an "appdata.json". What
// a reader accepts must keep its promises: members named safely and lying inside the
// archive, and configurations whose every resolved path stays in one of the two folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "qt/appdata/app_data_config.h"
#include "qt/appdata/package_archive.h"

namespace {

void archive(const uint8_t* data, size_t size) {
  const ByteView view(data, static_cast<uint32_t>(size));
  appdata::PackageLimits limits;
  limits.maxEntries = 256;
  limits.maxEntryBytes = 1 << 20;
  limits.maxTotalBytes = 4 << 20;
  std::vector<appdata::PackageEntry> entries;
  std::string reason;
  if (!appdata::readPackageIndex(view, limits, &entries, &reason)) return;
  for (const appdata::PackageEntry& e : entries) {
    if (!appdata::isSafeMemberName(e.name, &reason) || !view.has(e.dataOffset, e.compressedSize)) abort();
    std::string bytes;
    if (appdata::readPackageMember(view, e, &bytes, &reason) && bytes.size() != e.size) abort();
  }
}

void manifest(const uint8_t* data, size_t size) {
  AppDataConfig config(QStringLiteral("/data"), QStringLiteral("/opt"));
  if (!config.parse(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)))) return;
  for (const AppDataConfig::Node& node : config.nodes()) {
    for (const QString& tail : {QString(), QStringLiteral("/x"), QStringLiteral("/../../../etc/passwd")}) {
      const QString path = config.resolve(node.first + tail);
      if (!path.startsWith(QLatin1String("/data/")) && !path.startsWith(QLatin1String("/opt/")) &&
          path != QLatin1String("/opt"))
        abort();
      if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (8u << 20)) return 0;
  if (data[0] & 1)
    manifest(data + 1, size - 1);
  else
    archive(data + 1, size - 1);
  return 0;
}
