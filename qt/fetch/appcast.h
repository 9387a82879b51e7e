#pragma once
// The appcast of the update check, an RSS feed of releases. The fetch helper reads it
// without root and answers with one record per usable item; the root process takes the
// items back from those records, checking every value again as the parser checks it.
#include <QByteArray>
#include <QString>
#include <QVector>
#include <string>
#include <vector>

#include "common/online/fetch_records.h"

struct AppcastItem {
  QString version;         // sparkle:version (dot-separated numbers)
  QString displayVersion;  // sparkle:shortVersionString of at most 40 characters, else version
  QString title;           // at most 200 characters
  QString link;  // the release page (link), else the enclosure's URL; http or https only
};

// The items of an appcast with a valid version; false when the text is not an RSS feed or
// is too large. At most kMaxAppcastItems are read.
constexpr int kMaxAppcastItems = 500;
constexpr qint64 kMaxAppcastBytes = 1 << 20;
bool parseAppcast(const QByteArray& xml, QVector<AppcastItem>* items);

// The helper's answer to an appcast: "item <version> <shown version> <link> <title>" per
// item, or "error invalid 0" when the text is no appcast; then "done".
std::string appcastRecords(const QByteArray& xml);

// The items of the helper's answer (its records without the end record): false when a
// record is not an item or a value fails its check.
bool appcastItemsOf(const std::vector<NV::net::FetchRecord>& records, QVector<AppcastItem>* items);
