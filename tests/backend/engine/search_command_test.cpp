// The search command's record: what the front end packs comes back equal on the worker side,
// unknown condition types drop out, and damaged records neither over-read nor invent
// conditions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "backend/engine/search_command.h"
#include "common/byte_stream.h"
#include "common/msgpack.h"

namespace {

// Packs with the writer function, then reads the request back.
SearchRequest roundTrip(const std::function<void(NV::MsgPack&)>& write, bool* valid = nullptr) {
  NV::Buffer buffer;
  {
    NV::MsgPack out(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    write(out);
  }
  NV::MsgPack in(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
  return unpackSearchRequest(in, valid);
}

SearchRequest roundTrip(const SearchRequest& request) {
  return roundTrip([&](NV::MsgPack& pack) { ASSERT_TRUE(packSearchRequest(request, pack)); });
}

template <typename T>
const T& params(const SearchCondition& condition) {
  const auto* p = dynamic_cast<const T*>(condition.parameters.get());
  EXPECT_NE(p, nullptr) << "type " << condition.type;
  static const T empty;
  return p ? *p : empty;
}

TEST(SearchCommand, EveryConditionTypeComesBackEqualAndUnknownTypesDropOut) {
  SearchRequest request;
  request.scope = 0x0123456789abcdefLL;
  request.scopeIsNode = true;
  request.matchAll = false;
  auto text = std::make_shared<SearchConditionTextParameters>();
  text->text = norvale::u8string("Łódź plan");
  text->rule = 127;
  text->matchCase = true;
  auto extension = std::make_shared<SearchConditionExtensionParameters>();
  extension->extension = norvale::u8string("txt");
  auto size = std::make_shared<SearchConditionSizeParameters>();
  size->minimum = -1;
  size->maximum = INT64_MAX;
  auto modified = std::make_shared<SearchConditionDateParameters>();
  modified->minimum = 1000;
  modified->maximum = 2000;
  auto created = std::make_shared<SearchConditionDateParameters>();
  created->minimum = INT64_MIN + 1;
  created->maximum = 0;
  auto kind = std::make_shared<SearchConditionKindParameters>();
  kind->kind = kSearchKindFolder;
  kind->negate = true;
  request.conditions = {{kSearchName, text},         {kSearchExtension, extension}, {9, nullptr},
                        {kSearchSize, size},         {kSearchDateModified, modified},
                        {kSearchDateCreated, created}, {kSearchKind, kind}};

  const SearchRequest back = roundTrip(request);
  EXPECT_EQ(back.scope, request.scope);
  EXPECT_TRUE(back.scopeIsNode);
  EXPECT_FALSE(back.matchAll);
  ASSERT_EQ(back.conditions.size(), 6u);  // type 9 left out
  const int types[] = {kSearchName, kSearchExtension, kSearchSize, kSearchDateModified, kSearchDateCreated, kSearchKind};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(back.conditions[i].type, types[i]);
  EXPECT_EQ(params<SearchConditionTextParameters>(back.conditions[0]).text.bytes(), "Łódź plan");
  EXPECT_EQ(params<SearchConditionTextParameters>(back.conditions[0]).rule, 127);
  EXPECT_TRUE(params<SearchConditionTextParameters>(back.conditions[0]).matchCase);
  EXPECT_EQ(params<SearchConditionExtensionParameters>(back.conditions[1]).extension.bytes(), "txt");
  EXPECT_EQ(params<SearchConditionSizeParameters>(back.conditions[2]).minimum, -1);
  EXPECT_EQ(params<SearchConditionSizeParameters>(back.conditions[2]).maximum, INT64_MAX);
  EXPECT_EQ(params<SearchConditionDateParameters>(back.conditions[3]).maximum, 2000);
  EXPECT_EQ(params<SearchConditionDateParameters>(back.conditions[4]).minimum, INT64_MIN + 1);
  EXPECT_EQ(params<SearchConditionKindParameters>(back.conditions[5]).kind, kSearchKindFolder);
  EXPECT_TRUE(params<SearchConditionKindParameters>(back.conditions[5]).negate);

  // No conditions: only the count, and the match-all choice stays as given.
  SearchRequest none;
  none.matchAll = false;
  const SearchRequest noneBack = roundTrip(none);
  EXPECT_TRUE(noneBack.conditions.empty());
  EXPECT_FALSE(noneBack.matchAll);
}

// A condition that comes without parameters is packed with the defaults of its type (the
// packer once kept a reference to a temporary default past its end).
TEST(SearchCommand, ConditionsWithoutParametersPackTheirDefaults) {
  SearchRequest request;
  for (int32_t type : {kSearchName, kSearchExtension, kSearchSize, kSearchDateModified, kSearchDateCreated,
                       kSearchKind})
    request.conditions.push_back(SearchCondition{type, nullptr});
  const SearchRequest back = roundTrip(request);
  ASSERT_EQ(back.conditions.size(), request.conditions.size());
  EXPECT_TRUE(params<SearchConditionTextParameters>(back.conditions[0]).text.bytes().empty());
  EXPECT_EQ(params<SearchConditionTextParameters>(back.conditions[0]).rule, kSearchContains);
  EXPECT_TRUE(params<SearchConditionExtensionParameters>(back.conditions[1]).extension.bytes().empty());
  EXPECT_EQ(params<SearchConditionSizeParameters>(back.conditions[2]).maximum, 0);
  EXPECT_EQ(params<SearchConditionDateParameters>(back.conditions[4]).minimum, 0);
  EXPECT_EQ(params<SearchConditionKindParameters>(back.conditions[5]).kind, kSearchKindFile);
}

TEST(SearchCommand, DamagedRecordsKeepDefaultsAndNeverInventConditions) {
  // A flag char other than 1 reads as false.
  SearchRequest flags = roundTrip([](NV::MsgPack& pack) {
    pack.writeInt64(7);
    pack.writeChar(0);
    pack.writeChar(1);
    pack.writeInt32(1);
    pack.writeInt32(kSearchName);
    pack.writeString("a");
    pack.writeChar(3);
    pack.writeChar(2);
  });
  ASSERT_EQ(flags.conditions.size(), 1u);
  EXPECT_EQ(params<SearchConditionTextParameters>(flags.conditions[0]).rule, kSearchStartsWith);
  EXPECT_FALSE(params<SearchConditionTextParameters>(flags.conditions[0]).matchCase);

  // A count far beyond the items: reading stops at the end of the record.
  SearchRequest huge = roundTrip([](NV::MsgPack& pack) {
    pack.writeInt64(7);
    pack.writeChar(1);
    pack.writeChar(1);
    pack.writeInt32(INT32_MAX);
    pack.writeInt32(kSearchSize);
    pack.writeInt64(1);
    pack.writeInt64(2);
  });
  ASSERT_EQ(huge.conditions.size(), 1u);
  EXPECT_EQ(params<SearchConditionSizeParameters>(huge.conditions[0]).maximum, 2);

  // Wrong item types from the start: every default stands.
  SearchRequest wrong = roundTrip([](NV::MsgPack& pack) {
    pack.writeString("not a scope");
    pack.writeInt32(3);
  });
  EXPECT_EQ(wrong.scope, -1);
  EXPECT_FALSE(wrong.scopeIsNode);
  EXPECT_TRUE(wrong.matchAll);
  EXPECT_TRUE(wrong.conditions.empty());

  // Text that is not UTF-8 marks the request as not to be run.
  bool valid = true;
  roundTrip(
      [](NV::MsgPack& pack) {
        pack.writeInt64(7);
        pack.writeChar(0);
        pack.writeChar(1);
        pack.writeInt32(1);
        pack.writeInt32(kSearchExtension);
        pack.writeString("\xff\xfe");
      },
      &valid);
  EXPECT_FALSE(valid);
}

}  // namespace
