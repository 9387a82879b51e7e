#pragma once
// The promotions service's reply, a JSON object. The fetch helper parses it without root
// and answers with one record of plain values; the root process takes the promotion back
// from that record, checking every value again as the parser checks it.
#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

#include "common/online/fetch_records.h"

struct PromotionInfo {
  QString title;
  QString url;
  int width = 0;
  int height = 0;
  QString key;
  QString checkboxLabel;
  bool disableCheckbox = false;  // parsed, never applied: the person can always switch it off
  bool force = false;            // parsed, never applied over the person's choice
};

constexpr size_t kMaxPromotionReplyBytes = 64 * 1024;

// Parses a reply: true for a usable promotion (see isUsablePromotion). Replies beginning with
// "error" (or a prefix of it, the empty one included), invalid JSON, wrong types and missing
// keys give false.
bool parsePromotion(const char* data, size_t length, PromotionInfo* info);

// A promotion that may be shown: an http or https url, a width from 1 and a height from 0
// up to 4000, a key of plain characters (it names a settings entry), a title and a check
// box label of at most 200 characters.
bool isUsablePromotion(const PromotionInfo& info);

// The helper's answer to a reply: "promotion <title> <url> <width> <height> <key> <label>
// <disable check box 0|1> <force 0|1>" for a usable promotion, else "none"; then "done".
std::string promotionRecords(const QByteArray& reply);

// The helper's answer (its records without the end record): true when it is one of the two
// above, with *shown telling whether it names a promotion (then in *info); false when the
// record is anything else or a value fails its check.
bool promotionOf(const std::vector<NV::net::FetchRecord>& records, bool* shown, PromotionInfo* info);
