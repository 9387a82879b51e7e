// The shared widgets and pixmap helpers: deselecting by a click on empty space, the spinner's
// frames, the themed tool button on light and dark palettes, and trimming blank icon rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <filesystem>

#include "qt/models/small_widgets.h"

namespace {

// Clicks go to the viewport, since an item view handles mouse input there. The order matters: the
// first row is selected so that the later click on empty space has a selection to clear.
TEST(DeselectableTreeView, AClickBelowTheRowsClearsTheSelection) {
  QStandardItemModel model;
  model.appendRow(new QStandardItem("one"));
  model.appendRow(new QStandardItem("two"));
  DeselectableTreeView view;
  view.setModel(&model);
  view.resize(200, 300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Spies on the overload without arguments; the item view's own doubleClicked carries a model
  // index, so the bare name would be ambiguous.
  QSignalSpy doubleClicks(&view, qOverload<>(&DeselectableTreeView::doubleClicked));

  const QRect firstRow = view.visualRect(model.index(0, 0));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, firstRow.center());
  EXPECT_TRUE(view.selectionModel()->isSelected(model.index(0, 0)));
  // y = 250 is inside the 300 pixel high view but well below its two rows, so no index lies under
  // the click.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(50, 250));
  EXPECT_FALSE(view.selectionModel()->hasSelection());

  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, firstRow.center());
  EXPECT_EQ(doubleClicks.count(), 1);
}

// The side is the shorter edge, min(40, 20) = 20, and the spare width is halved: x = (40 - 20) / 2
// = 10.
TEST(Spinner, FramesAreSquaresCentredInTheWidget) {
  Spinner spinner;
  spinner.resize(40, 20);
  spinner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&spinner));
  EXPECT_EQ(spinner.frameSide(), 20);
  EXPECT_EQ(spinner.frameRect(), QRect(10, 0, 20, 20));
  // Frame 0 has its black bar straight up; frame 3 (90 degrees) points it to the right.
  const QImage up = spinner.frame(0).toImage();
  // Three frames make 90 degrees, so each frame turns the bars by 30 and frame 6 stands at 180.
  const QImage right = spinner.frame(3).toImage();
  // Alpha is checked first because a fully transparent pixel also has a grey value of 0 and would
  // pass as black.
  EXPECT_GT(qAlpha(up.pixel(10, 2)), 100);
  EXPECT_LT(qGray(up.pixel(10, 2)), 60);
  EXPECT_LT(qGray(right.pixel(17, 10)) + 60, qGray(up.pixel(17, 10)));
  // Half a turn on, the bar straight up is a light one.
  EXPECT_LT(qGray(up.pixel(10, 2)) + 60, qGray(spinner.frame(6).toImage().pixel(10, 2)));
  const int before = spinner.frameIndex();
  // qWait keeps the event loop running, without which the frame could not advance.
  QTest::qWait(250);
  EXPECT_NE(spinner.frameIndex(), before);
  spinner.resize(64, 64);
  spinner.grab().save(QString::fromStdString((std::filesystem::current_path() / "spinner.png").string()));
}

// The first checks count on the default palette having a light Base, as no palette is set before
// them.
TEST(ThemableToolButton, InvertsOnDarkPalettesOnce) {
  QPixmap black(16, 16);
  black.fill(Qt::black);
  ThemableToolButton button;
  button.setThemedIcon(QIcon(black));
  EXPECT_FALSE(button.showsInverted());
  EXPECT_TRUE(button.invertedIcon().isNull());

  QPalette dark = button.palette();
  dark.setColor(QPalette::Base, QColor(30, 30, 30));
  button.setPalette(dark);
  ASSERT_TRUE(button.showsInverted());
  // The cache key identifies the pixmap's content, so an equal key later shows that the inverted
  // copy was kept and not made again.
  const qint64 inverted = button.invertedIcon().cacheKey();
  EXPECT_EQ(qGray(button.icon().pixmap(16, 16).toImage().pixel(8, 8)), 255);

  // Another dark palette keeps the copy; a new icon rebuilds it.
  dark.setColor(QPalette::Base, QColor(10, 10, 40));
  button.setPalette(dark);
  EXPECT_EQ(button.invertedIcon().cacheKey(), inverted);
  button.setThemedIcon(QIcon(black));
  EXPECT_NE(button.invertedIcon().cacheKey(), inverted);

  QPalette light = button.palette();
  light.setColor(QPalette::Base, Qt::white);
  button.setPalette(light);
  EXPECT_FALSE(button.showsInverted());
}

// Both bounds are inclusive, so a lastOpaque below firstOpaque, such as 0 and -1, leaves the
// picture fully transparent. The fill is needed because a new QImage starts with uninitialised
// pixels.
QPixmap rows(int width, int height, int firstOpaque, int lastOpaque) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = firstOpaque; y <= lastOpaque; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgba(200, 0, 0, 255));
  return QPixmap::fromImage(image);
}

TEST(PixmapHelpers, TrimmedSquares) {
  // Opaque first and last rows: the same pixmap.
  const QPixmap full = rows(16, 16, 0, 15);
  EXPECT_EQ(trimmedSquarePixmap(full, 16).cacheKey(), full.cacheKey());

  // Fully transparent: an empty transparent square.
  const QPixmap blank = trimmedSquarePixmap(rows(16, 16, 0, -1), 16);
  ASSERT_EQ(blank.size(), QSize(16, 16));
  const QImage b = blank.toImage();
  for (int y = 0; y < 16; ++y) EXPECT_EQ(qAlpha(b.pixel(8, y)), 0) << y;

  // Rows 4..7 opaque in a 16 x 16: four rows, centred.
  const QImage t = trimmedSquarePixmap(rows(16, 16, 4, 7), 16).toImage();
  ASSERT_EQ(t.size(), QSize(16, 16));
  int top = -1, bottom = -1;
  for (int y = 0; y < 16; ++y)
    if (qAlpha(t.pixel(8, y)) != 0) {
      if (top < 0) top = y;
      bottom = y;
    }
  EXPECT_EQ(bottom - top + 1, 4);
  // Four centred rows span 6 to 9, middle 7.5; the tolerance allows a shift of one row. Left
  // untrimmed, rows 4 to 7 would have their middle at 5.5 and fail.
  EXPECT_NEAR((top + bottom) / 2.0, 7.5, 1.0);

  EXPECT_EQ(pixmapLogicalSize(QPixmap(32, 20)), QSize(32, 20));
  QPixmap dense(64, 40);
  dense.setDevicePixelRatio(2.0);
  // Logical size is pixels over the ratio: 64 x 40 at 2.0 gives 32 x 20.
  EXPECT_EQ(pixmapLogicalSize(dense), QSize(32, 20));
  const QPixmap made = hiDpiPixmap(QSize(10, 12));
  EXPECT_EQ(pixmapLogicalSize(made), QSize(10, 12));
}

TEST(NVImagePushButton, PressedAndDisabledPixmaps) {
  QPixmap white(24, 24);
  white.fill(Qt::white);
  QIcon icon(white);
  QPixmap selected(24, 24);
  selected.fill(Qt::green);
  icon.addPixmap(selected, QIcon::Selected, QIcon::Off);

  NVImagePushButton button;
  button.setIcon(icon);
  button.setIconSize(QSize(24, 24));
  button.setText("Scan");
  const QSize hint = button.sizeHint();
  EXPECT_EQ(hint.height(), 24 + QFontMetrics(QFont(QApplication::font().family(), 8)).boundingRect("Scan").height() + 2);
  button.resize(hint + QSize(20, 20));
  // The button is 20 pixels higher than its hint, and half of that lies above the icon.
  EXPECT_EQ(button.iconRect().top(), 10);
  EXPECT_EQ(button.textRect().bottom(), button.iconRect().top() + hint.height() - 1);

  auto centre = [](const QPixmap& p) { return QColor(p.toImage().pixel(p.width() / 2, p.height() / 2)); };
  button.setDown(true);
  EXPECT_LT(centre(button.currentPixmap()).lightness(), 160);  // darkened
  button.setDarkenOnPress(false);
  EXPECT_EQ(centre(button.currentPixmap()), QColor(Qt::green));  // the icon's selected mode
  QPixmap given(24, 24);
  given.fill(Qt::red);
  button.setPressedPixmap(given);
  EXPECT_EQ(centre(button.currentPixmap()), QColor(Qt::red));
  button.setDown(false);
  EXPECT_EQ(centre(button.currentPixmap()), QColor(Qt::white));

  QPixmap black(24, 24);
  black.fill(Qt::black);
  // Black has lightness 0, so only whitening can lift it over 100; the white icon would pass
  // unchanged.
  button.setIcon(QIcon(black));
  button.setEnabled(false);
  EXPECT_GT(centre(button.currentPixmap()).lightness(), 100);  // whitened
  button.grab().save(QString::fromStdString((std::filesystem::current_path() / "image-button.png").string()));
}

TEST(LabelWithWordWrap, KeepsItsWrappedHeight) {
  LabelWithWordWrap label(QString("word ").repeated(40));
  EXPECT_TRUE(label.wordWrap());
  label.resize(120, 10);
  // Qt holds back the resize event of a hidden widget until it is shown, so the height is read
  // only after that.
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
  EXPECT_EQ(label.minimumHeight(), label.heightForWidth(label.width()));
  // More than three lines proves that the text really wrapped; the equality above would also hold
  // for a single line.
  EXPECT_GT(label.minimumHeight(), label.fontMetrics().height() * 3);
}

}  // namespace
