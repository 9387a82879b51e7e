// The search command's record (search_command.h).
#include "backend/engine/search_command.h"

#include <exception>
#include <string>

#include "common/msgpack.h"

namespace {

// Reads items in order; after the first failed read every later one fails too.
class ItemReader {
public:
  // The reader keeps a reference and reads on from wherever the pack stands, so the pack must
  // outlive it and the message number must already be consumed.
  explicit ItemReader(NV::MsgPack& pack) : pack_(pack) {}
  bool ok() const { return ok_; }
  // The assignment inside the condition latches the failure: once ok_ is false, the short circuit
  // keeps the pack from being read again. The numeric readers below work the same way.
  bool int32(int32_t* value) { return ok_ && (ok_ = pack_.readInt32(value)); }
  bool int64(int64_t* value) { return ok_ && (ok_ = pack_.readInt64(value)); }
  bool character(char* value) { return ok_ && (ok_ = pack_.readChar(value)); }
  // On failure *value is left as it was; a null text that was read successfully becomes an empty
  // string.
  bool string(std::string* value) {
    const char* text = nullptr;
    if (!ok_ || !(ok_ = pack_.readString(&text))) return false;
    *value = text ? text : "";
    return true;
  }

private:
  NV::MsgPack& pack_;
  bool ok_ = true;
};

// A copy: a reference to the fallback would outlive the temporary a caller passes for it.
template <typename T>
T parametersOr(const SearchCondition& condition, const T& fallback) {
  // dynamic_cast gives null both for an absent record and for one of another class, so a single
  // test covers the two cases.
  const auto* p = dynamic_cast<const T*>(condition.parameters.get());
  return p ? *p : fallback;
}

// Text of a name or extension condition; false (and nothing set) when it is not UTF-8.
bool readText(ItemReader& reader, norvale::u8string* out, bool* valid) {
  std::string text;
  if (!reader.string(&text)) return false;
  try {
    *out = norvale::u8string(text);
  } catch (const std::exception&) {
    // Only the flag changes here. The item has been consumed, so the result stays true and the
    // fields after it are still read from their right places.
    if (valid) *valid = false;
  }
  return true;
}

}  // namespace

bool packSearchRequest(const SearchRequest& request, NV::MsgPack& pack) {
  // The chain stops at the first refused write. The order here must match the reads in
  // unpackSearchRequest, since the reader finds fields by position.
  bool ok = pack.writeInt64(request.scope) && pack.writeChar(request.scopeIsNode ? 1 : 0) &&
            pack.writeChar(request.matchAll ? 1 : 0) &&
            pack.writeInt32(static_cast<int32_t>(request.conditions.size()));
  for (const SearchCondition& condition : request.conditions) {
    if (!ok) break;
    ok = pack.writeInt32(condition.type);
    switch (condition.type) {
      case kSearchName: {
        const auto p = parametersOr(condition, SearchConditionTextParameters{});
        // Only the low byte of the rule travels: -1 goes out as 0xff and comes back as -1, so a
        // rule survives the trip only within -128 to 127.
        ok = ok && pack.writeString(p.text.bytes().c_str()) &&
             pack.writeChar(static_cast<uint8_t>(p.rule & 0xff)) && pack.writeChar(p.matchCase ? 1 : 0);
        break;
      }
      case kSearchExtension: {
        const auto p = parametersOr(condition, SearchConditionExtensionParameters{});
        ok = ok && pack.writeString(p.extension.bytes().c_str());
        break;
      }
      case kSearchSize: {
        const auto p = parametersOr(condition, SearchConditionSizeParameters{});
        ok = ok && pack.writeInt64(p.minimum) && pack.writeInt64(p.maximum);
        break;
      }
      case kSearchDateModified:
      case kSearchDateCreated: {
        const auto p = parametersOr(condition, SearchConditionDateParameters{});
        ok = ok && pack.writeInt64(p.minimum) && pack.writeInt64(p.maximum);
        break;
      }
      case kSearchKind: {
        const auto p = parametersOr(condition, SearchConditionKindParameters{});
        ok = ok && pack.writeChar(static_cast<uint8_t>(p.kind & 0xff)) && pack.writeChar(p.negate ? 1 : 0);
        break;
      }
      // Still counted in the condition count written above, so the type must be written even
      // though no fields follow it.
      default:
        break;
    }
  }
  return ok;
}

SearchRequest unpackSearchRequest(NV::MsgPack& pack, bool* valid) {
  if (valid) *valid = true;
  SearchRequest request;
  request.scope = -1;
  request.matchAll = true;
  ItemReader reader(pack);
  int64_t scope = -1;
  char scopeIsNode = 0;
  char matchAll = 1;
  int32_t count = 0;
  if (reader.int64(&scope)) request.scope = scope;
  if (reader.character(&scopeIsNode)) request.scopeIsNode = scopeIsNode != 0;
  if (reader.character(&matchAll)) request.matchAll = matchAll != 0;
  reader.int32(&count);
  // The count alone is not relied on: if it says 1000 but the items end after two conditions, the
  // third type read fails and the loop ends. A zero or negative count gives no conditions.
  for (int32_t i = 0; i < count && reader.ok(); ++i) {
    int32_t type = -1;
    if (!reader.int32(&type)) break;
    SearchCondition condition;
    condition.type = type;
    switch (type) {
      case kSearchName: {
        auto p = std::make_shared<SearchConditionTextParameters>();
        char rule = 0;
        char matchCase = 0;
        readText(reader, &p->text, valid);
        // The cast through signed char restores negative values on platforms where plain char is
        // unsigned.
        if (reader.character(&rule)) p->rule = static_cast<signed char>(rule);
        if (reader.character(&matchCase)) p->matchCase = matchCase == 1;
        condition.parameters = p;
        break;
      }
      case kSearchExtension: {
        auto p = std::make_shared<SearchConditionExtensionParameters>();
        readText(reader, &p->extension, valid);
        condition.parameters = p;
        break;
      }
      case kSearchSize: {
        auto p = std::make_shared<SearchConditionSizeParameters>();
        reader.int64(&p->minimum);
        reader.int64(&p->maximum);
        condition.parameters = p;
        break;
      }
      case kSearchDateModified:
      case kSearchDateCreated: {
        auto p = std::make_shared<SearchConditionDateParameters>();
        reader.int64(&p->minimum);
        reader.int64(&p->maximum);
        condition.parameters = p;
        break;
      }
      case kSearchKind: {
        auto p = std::make_shared<SearchConditionKindParameters>();
        char kind = 0;
        char negate = 0;
        if (reader.character(&kind)) p->kind = static_cast<signed char>(kind);
        if (reader.character(&negate)) p->negate = negate == 1;
        condition.parameters = p;
        break;
      }
      default:
        // Goes on to the next condition without reaching push_back, so the request may hold fewer
        // conditions than the count.
        continue;  // unknown: only its type was packed
    }
    // A condition whose fields broke off is still added, with defaults for what was not read;
    // reader.ok() then ends the loop.
    request.conditions.push_back(std::move(condition));
  }
  return request;
}
