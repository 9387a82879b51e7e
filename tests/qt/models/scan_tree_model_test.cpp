// The saved-scans list: rows carrying their node for the delegate, the three painted lines
// (name or "[No Name]", the date elided beside the name, type with duration, media state) and
// the reload from the engine's scans.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeView>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "qt/models/scan_tree_model.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/models/model_check.h"

namespace {

std::shared_ptr<TL::Scan> makeScan(const char* mediaName, int64_t start, int64_t stop, int type, int match,
                                   int32_t state = SCAN_STATE_FINISHED, int64_t pausedMs = 0, int64_t losses = 0) {
  ScanInfo info;
  info.paused_ms = pausedMs;
  info.losses = losses;
  std::strncpy(info.media_name, mediaName, sizeof(info.media_name) - 1);
  info.start_time = start;
  info.stop_time = stop;
  info.scan_type = type;
  info.media_match = match;
  info.scan_state = state;
  return std::make_shared<TL::Scan>(info);
}

TEST(ScanTreeModel, RowsCarryTheirNodesAndReloadFromTheEngine) {
  auto engine = std::make_shared<models_testing::FakeEngine>();
  engine->scans = {makeScan("Stick", 100, 142, 1, 1), makeScan("", 0, 3725, 3, 0)};
  ScanTreeModel model(engine);
  models_testing::ModelCheck check(&model);
  model.reloadScans();
  ASSERT_EQ(model.rowCount(), 2);
  const QModelIndex first = model.index(0, 0);
  EXPECT_FALSE(first.data().isValid());
  EXPECT_EQ(first.data(ScanTreeModel::kNodeRole).toULongLong(),
            reinterpret_cast<quintptr>(model.root()->child(0)));
  EXPECT_EQ(ScanTreeModel::scanNodeOf(first)->scan(), engine->scans[0]);
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Scan");
  EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());

  // Only a scan whose medium is ambiguous explains itself in a tooltip.
  EXPECT_FALSE(first.data(Qt::ToolTipRole).isValid());
  engine->scans.push_back(makeScan("Copy", 0, 1, 1, MEDIA_MATCH_AMBIGUOUS));
  model.reloadScans();
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_TRUE(model.index(2, 0).data(Qt::ToolTipRole).toString().startsWith("Ambiguous Media: more than one listed "
                                                                            "source matches the one this scan read"));
  engine->scans.pop_back();
  engine->scans.pop_back();
  model.reloadScans();
  EXPECT_EQ(model.rowCount(), 1);

  // While a command holds the engine the list stays; it is rebuilt once the engine is idle.
  engine->engineState = TL::kEngineScanning;
  engine->scans.push_back(makeScan("New", 0, 1, 1, 1));
  model.reloadScans();
  EXPECT_EQ(model.rowCount(), 1);
  engine->engineState = TL::kEngineIdle;
  model.engineIdle();
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST(ScansItemDelegate, LinesOfARow) {
  struct Case {
    const char* media;
    int64_t seconds;
    int type;
    int match;
    const char* name;
    const char* typeLine;
    const char* state;
    int32_t scanState = SCAN_STATE_FINISHED;
    int64_t pausedMs = 0;
    int64_t losses = 0;
  };
  const Case cases[] = {
      {"", 3725, 1, 1, "[No Name]", "Quick Scan (1h 2m 5s)", "Ready"},
      {"Stick", 7200, 3, 0, "Stick", "Deep Scan (2h)", "Bad"},
      {"Disk", 180, 2, 2, "Disk", "Deleted Files Scan (3m)", "No Media"},
      // Saved last as it began: how long it ran is not known, and no "(0s)" says otherwise.
      {"Card", 0, 3, 1, "Card", "Deep Scan", "Interrupted", SCAN_STATE_INTERRUPTED},
      // The time the scan was held paused is left out; a paused time no run could have had
      // (from an imported scan file) leaves the times as they are.
      {"Held", 3725, 3, 1, "Held", "Deep Scan (5s)", "Ready", SCAN_STATE_FINISHED, 3720400},
      {"Held", 3725, 3, 1, "Held", "Deep Scan (4s)", "Ready", SCAN_STATE_FINISHED, 3720600},
      {"Odd", 60, 3, 1, "Odd", "Deep Scan (1m)", "Ready", SCAN_STATE_FINISHED, 61000},
      {"Odd", 60, 3, 1, "Odd", "Deep Scan (1m)", "Ready", SCAN_STATE_FINISHED, INT64_MAX},
      {"Odd", 60, 3, 1, "Odd", "Deep Scan (1m)", "Ready", SCAN_STATE_FINISHED, -5000},
      // A scan that could not read part of its source says so under any state of its medium
      // but an interrupted run, which never completed.
      {"Lossy", 60, 1, 1, "Lossy", "Quick Scan (1m)",
       "Ready, completed with losses: 2 part(s) of the source could not be read", SCAN_STATE_FINISHED, 0, 2},
      {"Lossy", 60, 1, 2, "Lossy", "Quick Scan (1m)",
       "No Media, completed with losses: 1 part(s) of the source could not be read", SCAN_STATE_FINISHED, 0, 1},
      {"Lossy", 0, 1, 1, "Lossy", "Quick Scan", "Interrupted", SCAN_STATE_INTERRUPTED, 0, 3},
  };
  ScansItemDelegate delegate;
  const QFontMetrics metrics(QApplication::font());
  for (const Case& c : cases) {
    const ScanTreeNode node(
        makeScan(c.media, 1000, 1000 + c.seconds, c.type, c.match, c.scanState, c.pausedMs, c.losses));
    const auto l = delegate.layout(&node, QRect(0, 0, 2000, 60), metrics);
    EXPECT_EQ(l.name.toStdString(), c.name);
    EXPECT_EQ(l.typeLine.toStdString(), c.typeLine);
    EXPECT_EQ(l.stateLine.toStdString(), c.state);
    EXPECT_EQ(l.ready, c.match == 1 && c.scanState != SCAN_STATE_INTERRUPTED);
    // Green only for a ready scan that read all it asked for.
    const QColor color = ScansItemDelegate::stateColor(l);
    EXPECT_EQ(color == QColor(Qt::green), l.ready && c.losses == 0) << c.state;
    EXPECT_EQ(color == QColor(Qt::red), !l.ready) << c.state;
    EXPECT_EQ(l.typeRect.top(), l.nameRect.bottom() + 1);
  }
}

TEST(ScansItemDelegate, ALongDateIsElidedBesideTheNameAndALongNameInItsMiddle) {
  ScansItemDelegate delegate;
  const QFontMetrics metrics(QApplication::font());
  const ScanTreeNode node(makeScan("A rather long media name", 0, 1600000000, 1, 1));
  const auto wide = delegate.layout(&node, QRect(0, 0, 2000, 60), metrics);
  const auto narrow = delegate.layout(&node, QRect(0, 0, wide.nameRect.width() + 30, 60), metrics);
  EXPECT_FALSE(wide.date.endsWith(QChar(0x2026)));
  EXPECT_TRUE(narrow.date.isEmpty() || narrow.date.endsWith(QChar(0x2026))) << narrow.date.toStdString();
  EXPECT_LE(metrics.horizontalAdvance(narrow.date), narrow.dateRect.width());
  EXPECT_GE(narrow.dateRect.left(), narrow.nameRect.right());  // never over the name

  // A name longer than the row is cut in its middle and stays inside the row.
  const ScanTreeNode longName(makeScan("A medium with a name far longer than the list is wide.img", 0, 1, 1, 1));
  const auto cut = delegate.layout(&longName, QRect(0, 0, 200, 60), metrics);
  EXPECT_LE(cut.nameRect.right(), 200);
  EXPECT_TRUE(cut.name.startsWith(QStringLiteral("A medium")) && cut.name.endsWith(QStringLiteral(".img")) &&
              cut.name.contains(QChar(0x2026)))
      << cut.name.toStdString();

  // A screenshot of the list as the window paints it.
  auto engine = std::make_shared<models_testing::FakeEngine>();
  engine->scans = {makeScan("Stick", 100, 142, 1, 1), makeScan("", 0, 3725, 3, 0),
                   makeScan("A medium with a name far longer than the list is wide.img", 0, 1, 1, 0)};
  ScanTreeModel model(engine);
  model.reloadScans();
  QTreeView view;
  view.setItemDelegate(&delegate);
  view.setModel(&model);
  view.resize(360, 200);
  EXPECT_GT(delegate.sizeHint(QStyleOptionViewItem(), model.index(0, 0)).height(), 3 * metrics.height() - 1);
  view.grab().save(QString::fromStdString((std::filesystem::current_path() / "scan-list.png").string()));
}

}  // namespace
