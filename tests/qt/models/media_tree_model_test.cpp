// The media tree over the shell's media list: two levels, media in the locale's order of their
// names, the column texts (block size, path, names with mount points), disabled rows, and the
// lookups by predicate and node.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <set>

#include "qt/models/media_tree_model.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/models/model_check.h"
#include "tests/support/test_support.h"

namespace {

std::shared_ptr<TL::Disk> disk(const char* name, uint64_t size, uint32_t block, const char* raw,
                               const char* file = "", const char* mount = "", const char* label = "") {
  auto d = std::make_shared<TL::Disk>();
  d->setName(name);
  d->setSize(size);
  d->setBlockSize(block);
  d->setRawPath(raw);
  d->setFilePath(norvale::u8string(file));
  NV::Volume volume;
  volume.setPath(mount);
  volume.setDisplayName(label);
  d->updateVolume(volume);
  return d;
}

// A media list over a fake engine's disks, as a reload leaves it.
struct List {
  std::shared_ptr<models_testing::FakeEngine> engine = std::make_shared<models_testing::FakeEngine>();
  MediaList list{engine, nullptr};
  explicit List(std::vector<std::shared_ptr<TL::Disk>> disks) {
    engine->disks = std::move(disks);
    list.mediaListDidReload();
  }
};

const std::vector<MediaColumn> kColumns = {{0, "Name"}, {1, "Size"}, {2, "Block Size"}, {3, "Interface"},
                                           {4, "Content"}, {6, "Serial Number"}, {5, "Path"}};

struct Fixture {
  List media{makeDisks()};
  MediaTreeModel model{&media.list, 0, 0};

  static std::vector<std::shared_ptr<TL::Disk>> makeDisks() {
    auto drive = disk("zeta drive", 4096000, 4096, "/dev/sdb");
    drive->addChild(disk("part 2", 2048000, 520, "/dev/sdb", "", "/media/u/DATA", "Data"));
    auto image = disk("alpha.img", 1536, 512, "", "/home/u/alpha.img");
    image->addChild(disk("inner", 1024, 512, ""));
    return {drive, image, disk("mid", 0, 0, "/dev/sdc")};
  }
  Fixture() {
    model.setColumns(kColumns);
    model.reload();
  }
  QModelIndex cell(const QModelIndex& row, int kind) { return row.siblingAtColumn(model.columnOfKind(kind)); }
};

TEST(MediaTreeModel, ListsMediaByNameWithTheirPartitions) {
  Fixture f;
  models_testing::ModelCheck check(&f.model);
  ASSERT_EQ(f.model.rowCount(), 3);
  EXPECT_EQ(f.model.index(0, 0).data().toString(), "alpha.img");
  EXPECT_EQ(f.model.index(1, 0).data().toString(), "mid");
  EXPECT_EQ(f.model.index(2, 0).data().toString(), "zeta drive");
  const QModelIndex drive = f.model.index(2, 0);
  ASSERT_EQ(f.model.rowCount(drive), 1);
  // A mounted partition shows its mount point where a drive letter would stand.
  EXPECT_EQ(f.model.index(0, 0, drive).data().toString(), "part 2 (/media/u/DATA)");
  EXPECT_EQ(f.model.columnCount(), 7);
  EXPECT_EQ(f.model.headerData(6, Qt::Horizontal).toString(), "Path");
  EXPECT_EQ(f.model.headerData(2, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 0x86);
  EXPECT_FALSE(f.model.headerData(7, Qt::Horizontal).isValid());
  EXPECT_EQ(f.model.columnOfKind(5), 6);
  EXPECT_EQ(f.model.columnOfKind(9), -1);
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST(MediaTreeModel, ColumnTexts) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  Fixture f;
  const QModelIndex image = f.model.index(0, 0);
  const QModelIndex drive = f.model.index(2, 0);
  const QModelIndex part = f.model.index(0, 0, drive);
  const QModelIndex inner = f.model.index(0, 0, image);
  EXPECT_EQ(f.cell(drive, 2).data().toString(), "4K");
  EXPECT_EQ(f.cell(part, 2).data().toString(), "520");
  EXPECT_EQ(f.cell(drive, 1).data().toString(), "4.1 MB");
  // A disk image shows its file, its partitions no device path; a drive's partition shows the
  // drive's.
  EXPECT_EQ(f.cell(image, 5).data().toString(), "/home/u/alpha.img");
  EXPECT_EQ(image.data(Qt::ToolTipRole).toString(), "/home/u/alpha.img");
  EXPECT_EQ(f.cell(image, 5).data(Qt::ToolTipRole).toString(), "/home/u/alpha.img");  // the path, whole
  EXPECT_EQ(f.cell(inner, 5).data().toString(), "");
  EXPECT_EQ(f.cell(part, 5).data().toString(), "/dev/sdb");
  EXPECT_EQ(f.cell(drive, 1).data(Qt::ToolTipRole).toString(), "4,096,000 bytes\n1,000 sectors\n4,096 block size");
  EXPECT_EQ(f.cell(f.model.index(1, 0), 1).data(Qt::ToolTipRole).toString(), "0 bytes\n0 sectors\n0 block size");
  EXPECT_EQ(drive.data(Qt::ToolTipRole).toString(), "/dev/sdb");
  auto* driveNode = static_cast<MediaTreeNode*>(TreeModel::nodeOf(drive));
  EXPECT_EQ(drive.data(Qt::DecorationRole).value<QPixmap>().cacheKey(), driveNode->smallPixmap().cacheKey());
  // Reloading the list again shows its new items after the model's reload.
  f.media.engine->disks.pop_back();
  f.media.list.mediaListDidReload();
  f.model.reload();
  EXPECT_EQ(f.model.rowCount(), 2);
}

TEST(MediaTreeModel, CompactDisplayNamesADriveByItsOnlyVolume) {
  // A drive with one mounted partition is called by that volume in compact display; with two
  // partitions, by its own name.
  auto one = disk("Drive One", 1, 512, "/dev/sdd");
  one->addChild(disk("p1", 1, 512, "/dev/sdd", "", "/media/u/DATA", "Data"));
  auto two = disk("Drive Two", 1, 512, "/dev/sde");
  two->addChild(disk("p1", 1, 512, "/dev/sde", "", "/a", "A"));
  two->addChild(disk("p2", 1, 512, "/dev/sde", "", "/b", "B"));
  List media({one, two});
  MediaTreeModel compact(&media.list, 1, MediaTreeModel::kCompact);
  compact.setColumns({{0, "Name"}});
  compact.reload();
  models_testing::ModelCheck check(&compact);
  EXPECT_EQ(compact.index(0, 0).data().toString(), "Data (/media/u/DATA)");
  EXPECT_EQ(compact.index(1, 0).data().toString(), "Drive Two");
  EXPECT_EQ(compact.rowCount(compact.index(1, 0)), 2);
  // A model of 32-pixel icons shows the item's large pixmap.
  auto* node = static_cast<MediaTreeNode*>(TreeModel::nodeOf(compact.index(0, 0)));
  EXPECT_EQ(compact.index(0, 0).data(Qt::DecorationRole).value<QPixmap>().cacheKey(), node->largePixmap().cacheKey());
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

class GreyedModel : public MediaTreeModel {
public:
  using MediaTreeModel::MediaTreeModel;
  bool isNodeEnabled(TreeNode* node) const override { return static_cast<MediaTreeNode*>(node)->name() != "mid"; }
  QString toolTipText(TreeNode*) const override { return "own tip"; }
};

// A drive and an image added below it, as the guided window lists them: whatever sizes the
// desktop has their icons in, every row's icon is the list's size, so the image's row is as
// tall as the drive's and its name starts where the drive's does.
TEST(MediaTreeModel, EveryRowHasAnIconOfTheListsSize) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "disk.img", std::string(1536, '\0'));
  const std::string image = (dir / "disk.img").string(), gone = (dir / "gone.img").string();
  List media({disk("Drive", 4096000, 512, "/dev/sdb"), disk("disk.img", 1536, 512, "", image.c_str()),
              disk("gone.img", 1536, 512, "", gone.c_str()), disk("Other", 4096000, 512, "/dev/sdc")});
  for (const int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    const int side = kind == 0 ? 16 : 32;
    MediaTreeModel model(&media.list, kind, 0);
    model.setColumns({{0, "Name"}});
    model.reload();
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setModel(&model);
    view.resize(300, 160);
    view.show();
    ASSERT_EQ(model.rowCount(), 4);
    std::set<int> heights, nameStarts;
    for (int r = 0; r < model.rowCount(); ++r) {
      const QModelIndex row = model.index(r, 0);
      const QPixmap icon = row.data(Qt::DecorationRole).value<QPixmap>();
      EXPECT_EQ(icon.size() / icon.devicePixelRatio(), QSize(side, side)) << row.data().toString().toStdString();
      heights.insert(view.sizeHintForIndex(row).height());
      QStyleOptionViewItem option;
      option.initFrom(&view);
      option.rect = view.visualRect(row);
      option.decorationSize = icon.size() / icon.devicePixelRatio();
      option.features |= QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay;
      option.text = row.data().toString();
      nameStarts.insert(view.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &view).left());
    }
    EXPECT_EQ(heights.size(), 1u) << "rows of different heights";
    EXPECT_EQ(nameStarts.size(), 1u) << "names that start at different places";
    view.grab().save(QStringLiteral("media_list_icons_%1.png").arg(side));
  }
}

TEST(MediaTreeModel, DisabledRowsStaySelectableAndSubclassesGiveTips) {
  Fixture f;
  GreyedModel model(&f.media.list, 0, 0);
  model.setColumns(kColumns);
  model.reload();
  EXPECT_EQ(model.flags(model.index(1, 0)), Qt::ItemIsSelectable);
  EXPECT_EQ(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  EXPECT_EQ(model.index(0, 1).data(Qt::ToolTipRole).toString(), "own tip");
}

TEST(MediaTreeModel, NullSourceAndLookups) {
  MediaTreeModel empty(nullptr, 0, 0);
  empty.reload();
  EXPECT_EQ(empty.rowCount(), 0);
  EXPECT_EQ(empty.findNode([](const MediaTreeNode*) { return true; }), nullptr);

  Fixture f;
  MediaTreeNode* part = f.model.findNode([](const MediaTreeNode* n) { return n->name() == "part 2"; });
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(f.model.indexForNode(part), f.model.index(0, 0, f.model.index(2, 0)));
  MediaTreeNode* first = f.model.findNode([](const MediaTreeNode* n) { return n->rawPath() == "/dev/sdb"; });
  EXPECT_EQ(first->name(), "zeta drive");  // a top-level node before its children
  MediaTreeNode stranger;
  EXPECT_FALSE(f.model.indexForNode(&stranger).isValid());
  std::unique_ptr<TreeNode> copy(part->clone());
  EXPECT_EQ(static_cast<MediaTreeNode*>(copy.get())->item(), part->item());
  EXPECT_EQ(copy->parent(), nullptr);

  QTreeView view;
  view.setModel(&f.model);
  setupMediaTreeHeader(&view);
  // The fixed columns keep their widths, widened where the title would not fit.
  for (const auto& [column, width] : {std::pair{1, 80}, {3, 80}, {4, 65}}) {
    EXPECT_GE(view.header()->sectionSize(column), width) << column;
    EXPECT_GE(view.header()->sectionSize(column), view.header()->sectionSizeHint(column)) << column;
  }
  EXPECT_EQ(view.header()->sectionSize(1), 80);  // "Size" fits
}

}  // namespace
