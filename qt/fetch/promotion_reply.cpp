/*
 * Turns the service's JSON into one line of plain fields, and turns that line back into a
 * PromotionInfo. parsePromotion and promotionRecords do the first half and promotionOf the second;
 * both halves end in isUsablePromotion, so they hold to the same limits. Each fills a local copy
 * and hands it over after the last check, so a refused promotion leaves the caller's info as it
 * was.
 */
#include "qt/fetch/promotion_reply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstring>

#include "common/log.h"
#include "qt/appdata/fetch_run.h"

namespace {

// Counted in UTF-16 units, as QString::size() counts. 200 of them need at most 600 bytes in UTF-8,
// which the 800 below covers.
constexpr int kMaxText = 200;
constexpr int kMaxSide = 4000;
// Room for the longest text in UTF-8: no check is ever met by a cut text.
constexpr size_t kMaxTextBytes = 4 * kMaxText;

}  // namespace

bool isUsablePromotion(const PromotionInfo& p) {
  // The key names a settings entry: plain characters only.
  static const QRegularExpression plainKey(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
  return isWebLink(p.url) && p.width > 0 && p.width <= kMaxSide && p.height >= 0 && p.height <= kMaxSide &&
         plainKey.match(p.key).hasMatch() && p.title.size() <= kMaxText && p.checkboxLabel.size() <= kMaxText;
}

// A reply of three bytes, "err", is compared over those three bytes and counts as an error. An
// empty reply compares nothing and matches too, so a null pointer with length 0 is turned away
// before the parser reads it.
bool parsePromotion(const char* data, size_t length, PromotionInfo* info) {
  // "error", its prefixes and the empty reply: the service has nothing to show.
  if (std::strncmp(data ? data : "", "error", std::min<size_t>(length, 5)) == 0 || length == 0) {
    NV::log::log<6>("%s: error/empty response", "parsePromotion");
    return false;
  }
  // Tested before the parse; it also keeps the length within the int that the cast below needs.
  if (length > kMaxPromotionReplyBytes) {
    NV::log::log<6>("%s: invalid response", "parsePromotion");
    return false;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(data, static_cast<int>(length)), &error);
  if (error.error != QJsonParseError::NoError) {
    NV::log::log<2>("%s: exception %s", "parsePromotion", error.errorString().toUtf8().constData());
    return false;
  }
  // For an array this object is empty, and the isObject() test below refuses it.
  const QJsonObject o = doc.object();
  const auto value = [&o](const char* name) { return o.value(QLatin1String(name)); };
  if (!doc.isObject() || !value("title").isString() || !value("url").isString() || !value("key").isString() ||
      !value("width").isDouble() || !value("height").isDouble()) {
    NV::log::log<6>("%s: error/empty response", "parsePromotion");
    return false;
  }
  PromotionInfo p;
  p.title = value("title").toString().left(kMaxText);
  p.url = value("url").toString();
  // A side of 5000 becomes 4000 and passes. A width of -5 or 120.5 becomes 0, since toInt() gives
  // 0 for a fraction, and isUsablePromotion then refuses it; a height of 0 passes.
  p.width = qBound(0, value("width").toInt(), kMaxSide);
  p.height = qBound(0, value("height").toInt(), kMaxSide);
  p.key = value("key").toString();
  if (value("checkboxLabel").isString()) p.checkboxLabel = value("checkboxLabel").toString().left(kMaxText);
  if (value("disableCheckbox").isBool()) p.disableCheckbox = value("disableCheckbox").toBool();
  if (value("force").isBool()) p.force = value("force").toBool();
  if (!isUsablePromotion(p)) {
    NV::log::log<6>("%s: invalid response", "parsePromotion");
    return false;
  }
  *info = p;
  return true;
}

std::string promotionRecords(const QByteArray& reply) {
  PromotionInfo p;
  std::string line;
  if (parsePromotion(reply.constData(), static_cast<size_t>(reply.size()), &p)) {
    // The title and label lose their control characters; a url with one is no promotion.
    line = NV::net::recordLine(
        "promotion", {NV::net::plainField(p.title.toStdString(), kMaxTextBytes), p.url.toStdString(),
                      std::to_string(p.width), std::to_string(p.height), p.key.toStdString(),
                      NV::net::plainField(p.checkboxLabel.toStdString(), kMaxTextBytes), p.disableCheckbox ? "1" : "0",
                      p.force ? "1" : "0"});
  }
  // Still empty when the reply was refused or recordLine gave nothing back: both are answered with
  // "none".
  if (line.empty()) line = NV::net::recordLine("none", {});
  return line + NV::net::recordLine("done", {});
}

bool promotionOf(const std::vector<NV::net::FetchRecord>& records, bool* shown, PromotionInfo* info) {
  *shown = false;
  if (records.size() != 1) return false;
  const NV::net::FetchRecord& r = records.front();
  // A valid answer that names no promotion: the result is true, *shown stays false and *info is
  // not touched.
  if (r.kind == "none" && r.fields.empty()) return true;
  if (r.kind != "promotion" || r.fields.size() != 8) return false;
  uint64_t width = 0, height = 0;
  const auto flag = [](const std::string& f, bool* value) {
    *value = f == "1";
    return f == "0" || f == "1";
  };
  PromotionInfo p;
  p.title = QString::fromStdString(r.fields[0]);
  p.url = QString::fromStdString(r.fields[1]);
  p.key = QString::fromStdString(r.fields[4]);
  p.checkboxLabel = QString::fromStdString(r.fields[5]);
  if (!fetchNumber(r.fields[2], kMaxSide, &width) || !fetchNumber(r.fields[3], kMaxSide, &height) ||
      !flag(r.fields[6], &p.disableCheckbox) || !flag(r.fields[7], &p.force))
    return false;
  p.width = static_cast<int>(width);
  p.height = static_cast<int>(height);
  if (!isUsablePromotion(p)) return false;
  *info = p;
  *shown = true;
  return true;
}
