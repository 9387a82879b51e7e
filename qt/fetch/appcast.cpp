/*
 * Reads a release feed as a stream into a list of items, turns that list into record lines, and
 * turns such records back into items. parseAppcast is where missing or unfit values get their
 * fallbacks; appcastRecords builds on it and writes the fields in the order appcastItemsOf reads
 * them. Both readers fill a list of their own and hand it over at the end, so the caller's list
 * stays as it was when they return false.
 */
#include "qt/fetch/appcast.h"

#include <QXmlStreamReader>

#include "qt/appdata/app_data_config.h"
#include "qt/appdata/fetch_run.h"

namespace {

constexpr int kMaxTitle = 200;
constexpr int kMaxDisplayVersion = 40;
// Room for the longest title in UTF-8: no check below is ever met by a cut text.
constexpr size_t kMaxTextBytes = 4 * kMaxTitle;

}  // namespace

bool parseAppcast(const QByteArray& xml, QVector<AppcastItem>* items) {
  if (xml.size() > kMaxAppcastBytes) return false;
  QXmlStreamReader reader(xml);
  QVector<AppcastItem> found;
  bool rss = false;
  AppcastItem item;
  bool inItem = false;
  QString enclosure;
  // The limit counts accepted items, so those skipped for a bad version do not use it up. Once it
  // is reached, the rest of the feed is not read, and an error there goes unnoticed.
  while (!reader.atEnd() && found.size() < kMaxAppcastItems) {
    reader.readNext();
    if (reader.isStartElement()) {
      // name() leaves out the namespace prefix, so sparkle:version arrives as "version". The
      // reference belongs to the reader and must not be used once readElementText has moved it on.
      const QStringRef name = reader.name();
      if (name == QLatin1String("rss")) rss = true;
      if (name == QLatin1String("item")) {
        item = AppcastItem();
        enclosure.clear();
        inItem = true;
      } else if (inItem && name == QLatin1String("enclosure")) {
        const QXmlStreamAttributes a = reader.attributes();
        // The attribute fills version only while it is empty, but a version element overwrites it,
        // so a non-empty element wins whichever comes first.
        for (const QXmlStreamAttribute& attribute : a) {
          if (attribute.name() == QLatin1String("version") && item.version.isEmpty())
            item.version = attribute.value().toString().trimmed();
          else if (attribute.name() == QLatin1String("shortVersionString"))
            item.displayVersion = attribute.value().toString().trimmed();
          else if (attribute.name() == QLatin1String("url"))
            enclosure = attribute.value().toString().trimmed();
        }
      } else if (inItem && name == QLatin1String("title")) {
        // readElementText also consumes the end tag. A nested element makes it raise a reader
        // error, which refuses the whole feed below.
        item.title = reader.readElementText().trimmed().left(kMaxTitle);
      } else if (inItem && name == QLatin1String("link")) {
        item.link = reader.readElementText().trimmed();
      } else if (inItem && name == QLatin1String("version")) {
        item.version = reader.readElementText().trimmed();
      } else if (inItem && name == QLatin1String("shortVersionString")) {
        item.displayVersion = reader.readElementText().trimmed();
      }
    } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && inItem) {
      inItem = false;
      if (!isWebLink(item.link)) item.link = enclosure;
      if (!isWebLink(item.link)) item.link.clear();
      if (item.displayVersion.isEmpty() || item.displayVersion.size() > kMaxDisplayVersion)
        item.displayVersion = item.version;
      if (isValidVersion(item.version)) found.append(item);
    }
  }
  // XML that breaks off early counts as an error here, while an rss feed without items succeeds
  // with an empty list.
  if (reader.hasError() || !rss) return false;
  *items = found;
  return true;
}

std::string appcastRecords(const QByteArray& xml) {
  QVector<AppcastItem> items;
  if (!parseAppcast(xml, &items))
    return NV::net::recordLine("error", {"invalid", "0"}) + NV::net::recordLine("done", {});
  std::string out;
  for (const AppcastItem& item : items) {
    // Display texts lose their control characters; a link with one is no link.
    const std::string link = item.link.toStdString();
    out += NV::net::recordLine("item", {item.version.toStdString(),
                                        NV::net::plainField(item.displayVersion.toStdString(), kMaxTextBytes),
                                        NV::net::isPlainField(link) ? link : std::string(),
                                        NV::net::plainField(item.title.toStdString(), kMaxTextBytes)});
  }
  return out + NV::net::recordLine("done", {});
}

// Stricter than the parser: where that skips an unusable item, one bad record here refuses the
// whole list.
bool appcastItemsOf(const std::vector<NV::net::FetchRecord>& records, QVector<AppcastItem>* items) {
  if (records.size() > size_t(kMaxAppcastItems)) return false;
  QVector<AppcastItem> found;
  for (const NV::net::FetchRecord& record : records) {
    if (record.kind != "item" || record.fields.size() != 4) return false;
    AppcastItem item;
    item.version = QString::fromStdString(record.fields[0]);
    item.displayVersion = QString::fromStdString(record.fields[1]);
    item.link = QString::fromStdString(record.fields[2]);
    item.title = QString::fromStdString(record.fields[3]);
    // The shown version is the version itself when the feed gave none that fits.
    if (!isValidVersion(item.version) || item.displayVersion.isEmpty() ||
        (item.displayVersion.size() > kMaxDisplayVersion && item.displayVersion != item.version) ||
        item.title.size() > kMaxTitle ||
        (!item.link.isEmpty() && !isWebLink(item.link)))
      return false;
    found.append(item);
  }
  *items = std::move(found);
  return true;
}
