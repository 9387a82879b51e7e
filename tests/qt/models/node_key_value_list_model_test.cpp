// The node inspector's property list: the rows of a folder and of files with sizes, extents of
// every kind, resource-fork extents and extended attributes, and what is left out.
#include <gtest/gtest.h>

#include <QLocale>

#include <cstring>

#include "qt/models/node_key_value_list_model.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/models/model_check.h"

namespace {

using models_testing::FakeEngine;

// The value of the first row with that key; "(absent)" when there is none.
std::string value(const NodeKeyValueListModel& model, const QString& key) {
  // Keys and values are parallel lists, so the position of a key is also that of its value. The
  // match is exact: the rows of an extent or attribute need their two leading spaces. With a
  // repeated key only the first row is seen.
  const int at = model.keys().indexOf(key);
  return at < 0 ? "(absent)" : model.values().at(at).toStdString();
}

// Numbers as the system locale writes them.
QString N(uint64_t v) { return QLocale::system().toString(static_cast<qulonglong>(v)); }
// The same text as a std::string, to be joined with literals and compared with what value()
// returns.
std::string n(uint64_t v) { return N(v).toStdString(); }

// The base record of the tests: a plain file without dates, extents or HFS codes, so a test sets
// just the fields it is about.
NodeInfo fileInfo(int64_t size) {
  NodeInfo info;
  info.key = 0x1234;
  info.subkey = keyref_context_bits(1, 4, 1);
  info.id = 0x1234;
  info.data_size = size;
  nodeinfo_set_name(&info, "file.bin");
  return info;
}

// The engine must stay declared before the model, because members are initialized in order and the
// model's initializer uses it.
struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  NodeKeyValueListModel model{engine};
  void show(const NodeInfo& info) {
    // The node lives only until show() returns, while the tests read the rows afterwards, so the
    // model has to have its rows built by then.
    const TL::Node node(&info);
    model.setNode(&node);
  }
};

TEST(NodeKeyValueListModel, AFolder) {
  Fixture f;
  // Made before show(), so the change of rows is checked too, and after the fixture, so the tester
  // is destroyed while the model still exists.
  models_testing::ModelCheck check(&f.model);
  NodeInfo info = fileInfo(0);
  info.flags = NodeFlags::kFolder | NodeFlags::kHidden;
  info.child_count = 12;
  info.data_size = 4096;  // folders never show sizes or extents
  info.num_data_extents = 1;
  info.data_extents[0] = MediaExtent::plain(512, 4096);
  f.show(info);
  EXPECT_EQ(value(f.model, "Data Size"), "N/A");
  EXPECT_EQ(value(f.model, "Rsrc Size"), "N/A");
  EXPECT_EQ(value(f.model, "Num Children"), QLocale::system().toString(12).toStdString());
  EXPECT_EQ(value(f.model, "Hidden?"), "Yes");
  EXPECT_EQ(value(f.model, "Deleted?"), "No");
  // The low digits are the key 0x1234; the leading ones come from the context bits made of 1, 4
  // and 1 in fileInfo().
  EXPECT_EQ(value(f.model, "Keyref"), "0x140010000001234");
  EXPECT_EQ(value(f.model, "Date Modified"), "(absent)");
  EXPECT_EQ(value(f.model, "Date Created"), "(absent)");
  EXPECT_EQ(value(f.model, "HFS Type"), "(absent)");
  // 1 + 3 + 2 + 1 + 8 = 15, so a stray row for the extent set above, a date or an HFS code would
  // fail here.
  EXPECT_EQ(f.model.rowCount(), 15);  // name, three keys, two sizes, count, eight flags
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

// Zero is a real size for a file and shows as "0 bytes", where a folder shows "N/A"; the child
// count is the other way round. Each date has its row only when it is set.
TEST(NodeKeyValueListModel, AnEmptyFileHasNoExtentSection) {
  Fixture f;
  NodeInfo info = fileInfo(0);
  info.mtime = 1600000000;
  f.show(info);
  EXPECT_EQ(value(f.model, "Data Size"), "0 bytes");
  EXPECT_EQ(value(f.model, "Num Children"), "N/A");
  EXPECT_EQ(value(f.model, "Num Data Extents"), "(absent)");
  EXPECT_NE(value(f.model, "Date Modified"), "(absent)");
  EXPECT_EQ(value(f.model, "Date Created"), "(absent)");
}

// Compares a run of rows in order instead of asking value(), because keys repeat: "  Start"
// belongs to extents 1 and 8, "  Size" to 6 and 8.
TEST(NodeKeyValueListModel, DataExtentsOfEveryKind) {
  Fixture f;
  NodeInfo info = fileInfo(2000);
  const MediaExtent extents[] = {
      MediaExtent::plain(1024, 2000),
      MediaExtent::ntfsResidentInit(77, 1024),
      MediaExtent::ntfsResidentData(0x98, 300),
      MediaExtent::ntfsCompressedInit(2048, 8),
      MediaExtent::ntfsCompressedData(500, 3, 16),  // 3 clusters on disk of a 16-cluster unit
      MediaExtent::sparse(65536),
      MediaExtent::apfsCompressedInit(7, 99999),
      MediaExtent::apfsCompressedData(4096, 1234),
  };
  info.num_data_extents = 9;  // only eight are recorded in the node
  for (int i = 0; i < 8; ++i) info.data_extents[i] = extents[i];
  info.hfs_type = 0x54455854;
  info.hfs_creator = 0x74747874;
  f.show(info);

  QStringList rows;
  // Read through index() and data(), the way a view does, and not through keys() and values().
  for (int r = 0; r < f.model.rowCount(); ++r)
    rows << f.model.index(r, 0).data().toString() + "=" + f.model.index(r, 1).data().toString();
  const QString bars = QStringLiteral("\u2015\u2015");
  const QStringList expected = {
      "Num Data Extents=" + N(9),
      "  " + bars + " 1 " + bars + "=PLAIN", "  Start=" + N(1024), "  Length=" + N(2000),
      "  " + bars + " 2 " + bars + "=NTFS_RESIDENT_INIT", "  File Record LBA=" + N(77), "  File Record Size=" + N(1024),
      "  " + bars + " 3 " + bars + "=NTFS_RESIDENT_DATA", "  Stream Offset=" + N(152), "  Stream Size=" + N(300),
      "  " + bars + " 4 " + bars + "=NTFS_COMPRESSED_INIT", "  Starting LBA=" + N(2048), "  Sectors Per Cluster=" + N(8),
      "  " + bars + " 5 " + bars + "=NTFS_COMPRESSED_DATA", "  LCN=" + N(500), "  Clusters=" + N(16), "  Disk Clusters=" + N(3),
      "  " + bars + " 6 " + bars + "=SPARSE", "  Size=" + N(65536),
      "  " + bars + " 7 " + bars + "=APFS_COMPRESSED_INIT", "  Compression Type=" + N(7), "  Uncompressed Size=" + N(99999),
      "  " + bars + " 8 " + bars + "=APFS_COMPRESSED_DATA", "  Start=" + N(4096), "  Size=" + N(1234),
  };
  // The run starts at the count row, wherever the rows before it end. Without that row indexOf()
  // gives -1, and the assertion stops the test with the whole list printed.
  const int first = rows.indexOf("Num Data Extents=" + N(9));
  ASSERT_GE(first, 0) << rows.join('\n').toStdString();
  EXPECT_EQ(rows.mid(first, expected.size()), expected) << rows.join('\n').toStdString();
  // The codes are read from the highest byte down: 0x54, 0x45, 0x58, 0x54 are T, E, X, T.
  EXPECT_EQ(value(f.model, "HFS Type"), "TEXT");
  EXPECT_EQ(value(f.model, "HFS Creator"), "ttxt");
  EXPECT_EQ(value(f.model, "Data Size"), "2 KB (" + n(2000) + " bytes)");
}

TEST(NodeKeyValueListModel, ResourceExtentsStopAtTheFirstEmptyOne) {
  Fixture f;
  NodeInfo info = fileInfo(0);
  info.rsrc_size = 1000;
  info.num_rsrc_extents = 2;
  info.rsrc_extents[0] = MediaExtent::plain(1024, 1000);
  info.rsrc_extents[1] = MediaExtent::plain(4096, 0);
  info.rsrc_extents[2] = MediaExtent::plain(8192, 512);  // after the empty one: not listed
  f.show(info);
  // The count is the record's own number, though only one extent gets rows.
  EXPECT_EQ(value(f.model, "Num Rsrc Extents"), "2");
  // Counted in whole 512-byte units with the exact bytes behind: 1024 / 512 = 2, and 1000 / 512
  // rounds down to 1.
  EXPECT_EQ(value(f.model, "  Extent 1 Start"), "2 (" + n(1024) + " bytes)");
  EXPECT_EQ(value(f.model, "  Extent 1 Length"), "1 (" + n(1000) + " bytes)");
  EXPECT_EQ(value(f.model, "  Extent 2 Start"), "(absent)");
}

TEST(NodeKeyValueListModel, ExtendedAttributesShowSixteenPrintableBytes) {
  Fixture f;
  TL::NodeExtAttribute attribute;
  attribute.name = "user.comment";
  // The text has 41 characters, so copying 40 stays inside the array and leaves out the
  // terminating zero.
  const char text[] = "Hello\x01\x7f world, this is forty bytes long!!";
  attribute.data.resize(40);
  std::memcpy(attribute.data.data(), text, 40);
  // The engine hands over a large value's head only: the row names the whole length.
  TL::NodeExtAttribute large{"large", NV::Buffer(), uint64_t{1} << 30};
  large.data.resize(8);
  std::memcpy(large.data.data(), "headonly", 8);
  f.engine->attributes = {attribute, TL::NodeExtAttribute{"empty", NV::Buffer()}, large};
  f.show(fileInfo(0));
  EXPECT_EQ(value(f.model, "Num Extended Attributes"), "3");
  // Five letters, a dot for each of the two control bytes, then nine more characters make sixteen.
  // The brackets hold the full length, 40.
  EXPECT_EQ(value(f.model, "  user.comment[40]"), "Hello.. world, t");
  // An empty value still has its row; value() would give "(absent)" if it were missing.
  EXPECT_EQ(value(f.model, "  empty[0]"), "");
  EXPECT_EQ(value(f.model, "  large[1073741824]"), "headonly");

  // While a command holds the engine, the record's own rows only.
  f.engine->engineState = TL::kEngineRecovering;
  // The fake still holds all three attributes, so their absence now comes from the engine's state
  // alone.
  f.show(fileInfo(0));
  EXPECT_EQ(value(f.model, "Num Extended Attributes"), "(absent)");
  EXPECT_EQ(value(f.model, "Name"), "file.bin");

  // A null node clears the list, and the headers still answer without any rows.
  f.model.setNode(nullptr);
  EXPECT_EQ(f.model.rowCount(), 0);
  EXPECT_EQ(f.model.headerData(0, Qt::Vertical).toString(), "Property");
  EXPECT_EQ(f.model.headerData(3, Qt::Horizontal).toString(), "Value");
}

// The editable flag lets a view open an editor on a value, but setData() refuses the new text and
// the row keeps the old one.
TEST(NodeKeyValueListModel, OnlyValuesAreEditable) {
  Fixture f;
  f.show(fileInfo(5));
  EXPECT_FALSE(f.model.flags(f.model.index(0, 0)) & Qt::ItemIsEditable);
  EXPECT_TRUE(f.model.flags(f.model.index(0, 1)) & Qt::ItemIsEditable);
  // An editor is filled from the edit role, so it has to give the value as well.
  EXPECT_EQ(f.model.index(0, 1).data(Qt::EditRole).toString(), "file.bin");
  EXPECT_FALSE(f.model.setData(f.model.index(0, 1), "other"));
  EXPECT_EQ(f.model.index(0, 1).data().toString(), "file.bin");
}

}  // namespace
