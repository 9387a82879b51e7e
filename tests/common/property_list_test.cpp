// Property lists: typed values from XML, and an invalid list (never an exception, never a
// partial tree) for anything malformed anywhere in the document.
#include <gtest/gtest.h>

#include <string>

#include "common/property_list.h"

namespace {

using NV::PropertyList;

PropertyList parseText(const std::string& xml) { return PropertyList::parse(xml.data(), xml.size()); }

// A value element inside the usual plist wrapper.
PropertyList parseValue(const std::string& element) {
  return parseText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                   element + "</plist>");
}

std::string bytesOf(const PropertyList& list) {
  const auto buffer = list.data();
  return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
}

TEST(PropertyList, ReadsEveryTypeFromADocument) {
  const PropertyList list = parseText(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>name</key> <string>Caf&#x65;&#x301; &amp; co</string>\n"
      "  <key>count</key> <integer>-12</integer>\n"
      "  <key>ratio</key> <real>2.5e3</real>\n"
      "  <key>yes</key> <true/>\n"
      "  <key>no</key> <false/>\n"
      "  <key>when</key> <date>2024-01-02T03:04:05Z</date>\n"
      "  <key>bytes</key> <data>AAEC/w==</data>\n"
      "  <key>items</key> <array><integer>1</integer><dict/><array/></array>\n"
      "</dict>\n</plist>\n");
  ASSERT_TRUE(list.isValid());
  ASSERT_TRUE(list.isDictionary());
  EXPECT_EQ(list.dictionary()->size(), 8u);

  // Entities are expanded and the text is kept in composed form.
  const PropertyList name = list.valueForKey("name");
  ASSERT_TRUE(name.isString());
  EXPECT_EQ(name.string()->bytes(), "Caf\xC3\xA9 & co");
  EXPECT_EQ(list.valueForKey("count").integer(), -12);
  EXPECT_DOUBLE_EQ(list.valueForKey("ratio").real(), 2500.0);
  EXPECT_TRUE(list.valueForKey("yes").boolean());
  EXPECT_FALSE(list.valueForKey("no").boolean());
  EXPECT_EQ(*list.valueForKey("when").date(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(bytesOf(list.valueForKey("bytes")), std::string("\x00\x01\x02\xFF", 4));

  const PropertyList items = list.valueForKey("items");
  ASSERT_TRUE(items.isArray());
  ASSERT_EQ(items.array()->size(), 3u);
  EXPECT_EQ((*items.array())[0].integer(), 1);
  EXPECT_TRUE((*items.array())[1].isDictionary());
  EXPECT_TRUE((*items.array())[2].isArray());
}

TEST(PropertyList, KeysCompareInComposedForm) {
  // The key is written decomposed (e + combining acute) and looked up composed, and back.
  const PropertyList list = parseValue("<dict><key>Caf&#x65;&#x301;</key><integer>1</integer>"
                                       "<key>\xC3\xA9t\xC3\xA9</key><integer>2</integer></dict>");
  ASSERT_TRUE(list.isDictionary());
  EXPECT_EQ(list.valueForKey("Caf\xC3\xA9").integer(), 1);
  EXPECT_EQ(list.valueForKey("e\xCC\x81te\xCC\x81").integer(), 2);
  // A lookup key that is not UTF-8 names nothing.
  EXPECT_FALSE(list.valueForKey("\xFF").isValid());
}

TEST(PropertyList, RootWithoutPlistElementIsTheValue) {
  const PropertyList list = parseText("<dict><key>a</key><string>b</string></dict>");
  ASSERT_TRUE(list.isDictionary());
  EXPECT_EQ(list.valueForKey("a").string()->bytes(), "b");
  EXPECT_EQ(parseText("<integer>7</integer>").integer(), 7);
}

TEST(PropertyList, LaterDuplicateKeyWinsAndEmptyKeyIsAKey) {
  const PropertyList list = parseValue(
      "<dict><key>k</key><integer>1</integer><key/><integer>3</integer>"
      "<key>k</key><integer>2</integer></dict>");
  ASSERT_TRUE(list.isDictionary());
  EXPECT_EQ(list.dictionary()->size(), 2u);
  EXPECT_EQ(list.valueForKey("k").integer(), 2);
  EXPECT_EQ(list.valueForKey("").integer(), 3);
}

struct DataCase {
  const char* text;
  std::string bytes;
};

TEST(PropertyList, Base64SkipsWhiteSpaceAndPaddingAnywhere) {
  const DataCase cases[] = {
      {"", ""},                                   // no text: an empty buffer
      {"\n\t\t", ""},                             // only white space
      {"TWFu", "Man"},
      {"TW\nF\tu \r", "Man"},
      {"T=W=F=u", "Man"},                         // '=' is skipped wherever it stands
      {"TWE", "Ma"},                              // three characters left: two bytes
      {"TQ", "M"},                                // two left: one byte
      {"TQ==", "M"},
      {"\n\t\t\t\tAAAA\n\t\t\t\t//8=\n\t\t\t", std::string("\x00\x00\x00\xFF\xFF", 5)},
  };
  for (const DataCase& c : cases) {
    const PropertyList list = parseValue(std::string("<data>") + c.text + "</data>");
    ASSERT_TRUE(list.isData()) << c.text;
    EXPECT_EQ(bytesOf(list), c.bytes) << c.text;
  }
}

struct NumberCase {
  const char* element;
  int64_t integer;
};

TEST(PropertyList, IntegersConvertLikeTheStandardLibrary) {
  const NumberCase cases[] = {
      {"<integer>42abc</integer>", 42},  // stops at the first character that is no digit
      {"<integer>  -17</integer>", -17},
      {"<integer>+5</integer>", 5},
      {"<integer>9223372036854775807</integer>", INT64_MAX},
      {"<integer>-9223372036854775808</integer>", INT64_MIN},
  };
  for (const NumberCase& c : cases) {
    const PropertyList list = parseValue(c.element);
    ASSERT_TRUE(list.isInteger()) << c.element;
    EXPECT_EQ(list.integer(), c.integer) << c.element;
  }
}

TEST(PropertyList, EmptyTextElements) {
  EXPECT_EQ(parseValue("<string/>").string()->bytes(), "");
  EXPECT_EQ(parseValue("<string></string>").string()->bytes(), "");
  // An empty date keeps an empty text, like an empty string.
  EXPECT_EQ(*parseValue("<date/>").date(), "");
  EXPECT_EQ(parseValue("<array/>").array()->size(), 0u);
  EXPECT_EQ(parseValue("<dict></dict>").dictionary()->size(), 0u);
}

TEST(PropertyList, MalformedDocumentsGiveAnInvalidList) {
  const char* cases[] = {
      "<plist/>",                                               // no value element
      "<plist>text only</plist>",
      "<plist><dict><key>a</key></dict></plist>",               // last key without value
      "<plist><dict><string>a</string><integer>1</integer></dict></plist>",  // not a key
      "<plist><dict><key>a</key><key>b</key></dict></plist>",   // a key as value
      "<plist><unknown/></plist>",
      "<plist><Dict/></plist>",                                 // names are case-sensitive
      "<plist><data>TWF*</data></plist>",                       // outside the alphabet
      "<plist><data>TWFu\xC3\xA9</data></plist>",               // bytes above 127
      "<plist><data>TWFuT</data></plist>",                      // one character left over
      "<plist><integer>abc</integer></plist>",
      "<plist><integer/></plist>",
      "<plist><integer>99999999999999999999</integer></plist>",  // out of range
      "<plist><real/></plist>",
      "<plist><real>x1</real></plist>",
      "<plist><real>1e999999</real></plist>",
      "<plist><true>1</true></plist>",                          // bool with text
      "<plist><false><dict/></false></plist>",                  // bool with a child element
      "<plist><true><!-- note --></true></plist>",              // any child node at all
      "<plist><string>\xFF\xFE</string></plist>",               // not UTF-8
      "<plist><dict><key>\xC3</key><true/></dict></plist>",
      "<plist><array><integer>1</integer><bogus/></array></plist>",  // a failure deep inside
      "<plist><dict><key>a</key><array><data>@@</data></array></dict></plist>",
      "<plist><dict>",                                          // not well-formed
      "<plist></dict></plist>",
      "just text",
      "<!-- only a comment -->",
  };
  for (const char* c : cases) EXPECT_FALSE(parseText(c).isValid()) << c;

  EXPECT_FALSE(PropertyList::parse(nullptr, 10).isValid());
  EXPECT_FALSE(PropertyList::parse("<true/>", 0).isValid());
  EXPECT_FALSE(PropertyList::parse(NV::Buffer()).isValid());
  EXPECT_FALSE(PropertyList().isValid());
}

TEST(PropertyList, DeepNestingIsRefusedNotRecursedInto) {
  const auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<array>";
    xml += "<true/>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return xml;
  };
  EXPECT_TRUE(parseText(nested(PropertyList::kMaxDepth)).isArray());
  EXPECT_FALSE(parseText(nested(PropertyList::kMaxDepth + 1)).isValid());
  EXPECT_FALSE(parseText(nested(100000)).isValid());
}

TEST(PropertyList, ParsesABufferOfUsedBytesOnly) {
  const std::string xml = "<integer>12</integer>";
  NV::Buffer buffer(xml.data(), xml.size());
  buffer.append("junk", 4);
  buffer.resize(xml.size());  // the junk stays in storage but is no longer used
  EXPECT_EQ(PropertyList::parse(buffer).integer(), 12);
}

TEST(PropertyList, TypeTestsAndAccessorsOnOtherTypes) {
  const PropertyList array = parseValue("<array><string>x</string></array>");
  EXPECT_TRUE(array.isArray());
  EXPECT_FALSE(array.isDictionary());
  EXPECT_FALSE(array.isData());
  EXPECT_FALSE(array.valueForKey("x").isValid());
  EXPECT_THROW(array.data(), boost::bad_any_cast);
  EXPECT_THROW(array.dictionary(), boost::bad_any_cast);
  EXPECT_THROW(PropertyList().array(), boost::bad_any_cast);

  const PropertyList dict = parseValue("<dict><key>a</key><string>x</string></dict>");
  EXPECT_FALSE(dict.valueForKey("b").isValid());
  EXPECT_THROW(dict.array(), boost::bad_any_cast);
  EXPECT_THROW(dict.valueForKey("a").integer(), boost::bad_any_cast);
  EXPECT_FALSE(PropertyList().valueForKey("a").isValid());
}

TEST(PropertyList, CopiesShareTheirContainers) {
  const PropertyList list = parseValue("<dict><key>d</key><data>TWFu</data></dict>");
  const PropertyList copy = list;
  EXPECT_EQ(copy.dictionary().get(), list.dictionary().get());
  EXPECT_EQ(copy.valueForKey("d").data().get(), list.valueForKey("d").data().get());
}

} // namespace
