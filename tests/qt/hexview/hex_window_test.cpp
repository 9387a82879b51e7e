// The hex window as a person meets it, on an X display of its own: the fat32 fixture opened
// by path, bytes selected with the mouse and read by the data inspector, text and hex
// searches found and cycled, go-to by byte and by sector, a built-in template applied at a
// double-clicked byte with its tree selected and highlighted, and the refusals (a template
// past the end, go-to beyond the data or on empty data), and hostile templates from the
// user's folder. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>
#include <QAbstractItemView>

#include "common/byte_stream.h"
#include "qt/hexview/hex_dialogs.h"
#include "qt/hexview/hex_window.h"
#include "qt/hexview/template_model.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"

namespace {

class OnAnXDisplay : public testing::Environment {
public:
  void SetUp() override { display_.useForQt(); }

private:
  shell_testing::XDisplay display_;
};
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new OnAnXDisplay);

using shell_testing::waitUntil;

template <class T>
T* child(QWidget* parent, const char* name) {
  return parent->findChild<T*>(QLatin1String(name));
}

// Runs `act` on the next modal dialog of type D to open (exec blocks the caller meanwhile).
template <class D>
void whenOpen(QWidget* parent, std::function<void(D*)> act) {
  auto* timer = new QTimer(parent);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, parent, [parent, timer, act] {
    for (D* d : parent->findChildren<D*>())
      if (d->isVisible()) {
        timer->stop();
        timer->deleteLater();
        act(d);
        return;
      }
  });
  timer->start();
}

// Templates load and run on pool threads: these wait for what the window asked for.
bool templatesLoaded(HexWindow* w) {
  return waitUntil([w] { return !w->templatesLoading(); }, 30000);
}
bool templateApplied(HexWindow* w) {
  return waitUntil([w] { return !w->templateRunning(); }, 30000);
}
QMessageBox* errorBox(HexWindow* w) {
  waitUntil([w] { return child<QMessageBox>(w, "templateErrorBox") != nullptr; }, 30000);
  return child<QMessageBox>(w, "templateErrorBox");
}

void screenshot(QWidget* w, const QString& name) {
  QApplication::processEvents();
  w->grab().save(name + QStringLiteral(".png"));
}

// The user's template folder below a folder of the test's own (XDG_DATA_HOME points there
// while the object lives), and four bytes to apply its templates to.
class UserTemplates {
public:
  UserTemplates() : dataHome_(qgetenv("XDG_DATA_HOME")) {
    shell_testing::app();
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").string()));
    folder = HexWindow::userTemplateFolder().toStdString();
    std::filesystem::create_directories(folder);
    testing_support::writeFile(dir / "data.bin", std::string("\x12\x34\x56\x78", 4));
  }
  ~UserTemplates() { qputenv("XDG_DATA_HOME", dataHome_); }

  // The hex window on the four bytes, shown; it deletes itself when closed.
  HexWindow* open() const {
    auto* window = new HexWindow(nullptr, QString::fromStdString((dir / "data.bin").string()));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
  }

  testing_support::TempDir dir;
  std::filesystem::path folder;

private:
  QByteArray dataHome_;
};

class HexWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    image_ = testing_support::gunzipFixture("images/fat32.img.gz", dir_.path(), "fat32.img");
    REQUIRE_FIXTURE(!image_.empty(), "images/fat32.img.gz");
    bytes_ = testing_support::readFile(image_);
    digest_ = testing_support::sha256OfFile(image_);
    window_ = new HexWindow(nullptr, QString::fromStdString(image_.string()));
    window_->setAttribute(Qt::WA_DeleteOnClose);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ASSERT_TRUE(templatesLoaded(window_));
    view_ = window_->hexView();
    QByteArray first;
    ASSERT_TRUE(waitUntil([&] { return view_->cachedBytes(0, 512, &first); }));
  }
  void TearDown() override {
    if (window_) window_->close();
    QApplication::processEvents();
    if (!image_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), digest_);
  }

  void click(qint64 offset, bool characterColumn, Qt::KeyboardModifiers modifiers = {}) {
    const QRect r = view_->byteRect(offset, characterColumn);
    ASSERT_FALSE(r.isEmpty()) << offset;
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, modifiers, r.center());
  }
  void doubleClick(qint64 offset) {
    const QRect r = view_->byteRect(offset, false);
    ASSERT_FALSE(r.isEmpty()) << offset;
    QTest::mouseDClick(view_->viewport(), Qt::LeftButton, {}, r.center());
  }
  QString inspector() {
    auto* label = child<QLabel>(window_, "dataInspectorLabel");
    waitUntil([&] { return !label->text().isEmpty(); }, 3000);
    return label->text();
  }
  void inspectAs(int code) {
    auto* combo = child<QComboBox>(window_, "dataInspectorComboBox");
    combo->setCurrentIndex(code);
    emit combo->activated(code);
  }
  // Runs a search through the dialog: text (or hex when text is empty).
  void find(const QString& text, const QString& hex) {
    whenOpen<HexSearch>(window_, [&](HexSearch* d) {
      if (!text.isEmpty()) QTest::keyClicks(child<QLineEdit>(d, "stringLineEdit"), text);
      if (!hex.isEmpty()) QTest::keyClicks(child<QLineEdit>(d, "hexLineEdit"), hex);
      child<QPushButton>(d, "findButton")->click();
    });
    child<QPushButton>(window_, "findButton")->click();
  }
  qint64 foundAt() {
    waitUntil([&] {
      for (const HexHighlight& h : view_->highlights())
        if (h.color == QColor(200, 200, 255) || h.color == QColor(100, 100, 128)) return true;
      return false;
    });
    for (const HexHighlight& h : view_->highlights())
      if (h.color == QColor(200, 200, 255) || h.color == QColor(100, 100, 128)) return h.range.offset;
    return -1;
  }
  bool findRunning() { return child<QProgressDialog>(window_, "findProgressDialog") &&
                              child<QProgressDialog>(window_, "findProgressDialog")->isVisible(); }

  testing_support::TempDir dir_;
  std::filesystem::path image_;
  std::string bytes_;
  std::string digest_;
  HexWindow* window_ = nullptr;
  NVQHexView* view_ = nullptr;
};

TEST_F(HexWindowTest, SelectionStatusAndInspectorAtKnownOffsets) {
  const QLocale locale;
  // Bytes 11-12 of the boot sector: 512 bytes per sector, little-endian.
  click(11, true);
  click(12, false, Qt::ShiftModifier);
  EXPECT_EQ(view_->selection(), ByteRange(11, 2));
  EXPECT_EQ(child<QLabel>(window_, "hexSelectionLabel")->text(),
            QStringLiteral("2 bytes selected at offset 11 out of %1").arg(locale.toString(37748736)));
  inspectAs(0);
  EXPECT_EQ(inspector(), locale.toString(512));
  inspectAs(1);
  EXPECT_EQ(inspector(), locale.toString(2));  // 00 02 read big-endian

  // Bytes 32-35: the volume's sector count, 73728 (36 MiB of 512-byte sectors).
  click(32, false);
  click(35, false, Qt::ShiftModifier);
  inspectAs(0);
  EXPECT_EQ(inspector(), locale.toString(73728));
  inspectAs(3);
  EXPECT_EQ(inspector(), locale.toString(qlonglong(int32_t(0x00200100))));
  // Three bytes decode as nothing.
  click(34, false, Qt::ShiftModifier);
  EXPECT_EQ(view_->selection(), ByteRange(32, 3));
  EXPECT_EQ(child<QLabel>(window_, "dataInspectorLabel")->text(), QString());
  // A drag in the character column selects the bytes between press and release.
  const QRect from = view_->byteRect(16, true), to = view_->byteRect(40, true);
  QTest::mousePress(view_->viewport(), Qt::LeftButton, {}, from.center());
  QMouseEvent move(QEvent::MouseMove, to.center(), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view_->viewport(), &move);
  QTest::mouseRelease(view_->viewport(), Qt::LeftButton, {}, to.center());
  EXPECT_EQ(view_->selection(), ByteRange(16, 25));
  screenshot(window_, QStringLiteral("hex_window_inspector"));
}

TEST_F(HexWindowTest, FindTextAndHexAndCycleThroughMatches) {
  // The volume label stands in the boot sector and in the root directory's label entry.
  const std::string label = "FAT32VOL";
  const size_t first = bytes_.find(label), second = bytes_.find(label, first + 1);
  ASSERT_NE(second, std::string::npos);
  find(QString::fromStdString(label), {});
  EXPECT_EQ(foundAt(), qint64(first));
  EXPECT_TRUE(child<QPushButton>(window_, "findNextButton")->isEnabled());
  EXPECT_EQ(view_->topOffset(), qint64(first) / 16 * 16);

  child<QPushButton>(window_, "findNextButton")->click();
  EXPECT_TRUE(waitUntil([&] { return !findRunning() && foundAt() == qint64(second); }));
  EXPECT_EQ(view_->topOffset(), qint64(second) / 16 * 16);
  screenshot(window_, QStringLiteral("hex_window_find"));
  child<QPushButton>(window_, "findPrevButton")->click();
  EXPECT_TRUE(waitUntil([&] { return !findRunning() && foundAt() == qint64(first); }));

  // Hex: the boot signature 55 AA first stands at 510.
  child<QPushButton>(window_, "clearFindButton")->click();
  EXPECT_FALSE(child<QPushButton>(window_, "findNextButton")->isEnabled());
  whenOpen<HexSearch>(window_, [&](HexSearch* d) {
    child<QLineEdit>(d, "hexLineEdit")->clear();
    QTest::keyClicks(child<QLineEdit>(d, "hexLineEdit"), QStringLiteral("55aa"));
    EXPECT_EQ(child<QLineEdit>(d, "stringLineEdit")->text(), QString(QChar(0x55)) + QChar(0));
    child<QPushButton>(d, "findButton")->click();
  });
  child<QPushButton>(window_, "findButton")->click();
  EXPECT_EQ(foundAt(), qint64(bytes_.find("\x55\xAA")));

  // A pattern that is nowhere: the window says so.
  whenOpen<HexSearch>(window_, [&](HexSearch* d) {
    child<QLineEdit>(d, "hexLineEdit")->clear();
    QTest::keyClicks(child<QLineEdit>(d, "hexLineEdit"), QStringLiteral("0123456789abcdeffedcba9876543210"));
    child<QPushButton>(d, "findButton")->click();
  });
  child<QPushButton>(window_, "findButton")->click();
  EXPECT_TRUE(waitUntil([&] { return child<QMessageBox>(window_, "noResultsBox") != nullptr; }));
  EXPECT_EQ(child<QMessageBox>(window_, "noResultsBox")->text(), QStringLiteral("No results found."));
  child<QMessageBox>(window_, "noResultsBox")->close();
}

TEST_F(HexWindowTest, GoToByteAndSector) {
  auto goTo = [&](const QString& text, bool sector) {
    whenOpen<HexGoToOffset>(window_, [&](HexGoToOffset* d) {
      d->lineEdit()->clear();
      QTest::keyClicks(d->lineEdit(), text);
      auto* radio = child<QRadioButton>(d, sector ? "sectorRadioButton" : "bytesRadioButton");
      radio->click();
      d->accept();
    });
    child<QPushButton>(window_, "hexGoToOffsetButton")->click();
  };
  goTo(QStringLiteral("1000"), false);
  EXPECT_EQ(view_->topOffset(), 992);
  goTo(QStringLiteral("3"), true);
  EXPECT_EQ(view_->topOffset(), 1536);
  goTo(QStringLiteral("-1"), false);
  EXPECT_EQ(view_->topOffset(), view_->dataSize() - 16 * view_->visibleRows());
  screenshot(window_, QStringLiteral("hex_window_goto_end"));
}

TEST(HexGoToOffsetDialog, RefusesWhatLiesBeyondTheData) {
  shell_testing::app();
  HexGoToOffset d;
  auto* ok = d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  auto* result = d.findChild<QLabel*>(QStringLiteral("resultLabel"));
  struct Case { quint64 length; const char* text; bool sector; bool accepted; QString result; };
  const Case cases[] = {
      {1000, "999", false, true, "999"},     {1000, "1000", false, false, "Too large (999 max)"},
      {1000, "-1", false, true, "999"},      {1000, "-1000", false, true, "0"},
      {1000, "-1001", false, false, "Too large (999 max)"},
      {1000, "-0", false, false, "Too large (999 max)"},
      {1u << 30, "3", true, true, "1536"},   {1000, "2", true, false, "Too large (1 max)"},
      {1000, "-1", true, true, "512"},       {0, "0", false, false, "No data"},
      {0, "-1", true, false, "No data"},     {1000, "99999999999999999999999", false, true, "0"},
  };
  for (const Case& c : cases) {
    d.setDataLength(c.length);
    d.lineEdit()->setText(QString::fromLatin1(c.text));
    d.findChild<QRadioButton*>(QLatin1String(c.sector ? "sectorRadioButton" : "bytesRadioButton"))->setChecked(true);
    d.validate();
    EXPECT_EQ(ok->isEnabled(), c.accepted) << c.text;
    EXPECT_TRUE(result->text().contains(c.result)) << c.text << " " << result->text().toStdString();
  }
}

TEST_F(HexWindowTest, TemplateAppliedAtTheCursorAndItsTreeHighlights) {
  auto* combo = child<QComboBox>(window_, "templatesComboBox");
  // The built-in templates, after "None" and a separator, in file-name order.
  QStringList names;
  for (int i = 2; i < combo->count(); ++i) names << combo->itemText(i);
  EXPECT_EQ(names.mid(0, 8), (QStringList{"Apple Drive Descriptor Record", "Apple Partition Map Entry",
                                          "exFAT Boot Sector", "GUID Partition Table Entry",
                                          "GUID Partition Table Header", "HFS+ Node Descriptor",
                                          "HFS+ Volume Header", "Master Boot Record"}));
  // The boot sector ends with the same signature an MBR does: applied at byte 0, the
  // "Master Boot Record" template shows it as 0x55AA at 510.
  doubleClick(0);
  EXPECT_EQ(window_->cursor(), 0);
  const int mbr = combo->findText(QStringLiteral("Master Boot Record"));
  combo->setCurrentIndex(mbr);
  emit combo->activated(mbr);
  ASSERT_TRUE(templateApplied(window_));
  auto* tree = child<QTreeView>(window_, "treeView");
  ASSERT_TRUE(tree->model());
  const int rows = tree->model()->rowCount();
  ASSERT_EQ(rows, 6);  // code, four partitions, signature
  const QModelIndex signature = tree->model()->index(rows - 1, 1);
  EXPECT_EQ(signature.data().toString(), QStringLiteral("0x55AA"));
  tree->selectionModel()->select(signature, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  bool highlighted = false;
  for (const HexHighlight& h : view_->highlights())
    highlighted |= h.range == ByteRange(510, 2) && h.color == QColor(255, 200, 200);
  EXPECT_TRUE(highlighted);
  // A section row highlights the span of its fields.
  const QModelIndex second = tree->model()->index(2, 0);
  tree->selectionModel()->select(second, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  highlighted = false;
  for (const HexHighlight& h : view_->highlights()) highlighted |= h.range == ByteRange(446 + 16, 16);
  EXPECT_TRUE(highlighted);
  screenshot(window_, QStringLiteral("hex_window_template"));

  // Too near the end: the first field does not fit, and the window says where and why.
  window_->hexView()->scrollToOffset(view_->dataSize() - 400);
  QApplication::processEvents();
  doubleClick(view_->dataSize() - 400);
  auto* box = errorBox(window_);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QStringLiteral("Cannot apply template at offset %1.").arg(view_->dataSize() - 400));
  EXPECT_TRUE(box->informativeText().endsWith(QStringLiteral("Can't read 446 bytes."))) << box->informativeText().toStdString();
  screenshot(window_, QStringLiteral("hex_window_template_error"));
  box->close();
  EXPECT_TRUE(waitUntil([&] { return tree->model() == nullptr; }));
}

TEST_F(HexWindowTest, CopyAsHexIsBounded) {
  view_->setSelection(ByteRange(510, 2));
  whenOpen<QMenu>(window_, [](QMenu* m) {
    EXPECT_EQ(m->actions().first()->text(), QStringLiteral("Copy 2 Bytes as Hex"));
    m->setActiveAction(m->actions().first());
    QTest::keyClick(m, Qt::Key_Return);
  });
  emit view_->showContextMenu(view_->byteRect(510, false).center());
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("55AA"));
  // Past the bound the user is told; nothing is read.
  view_->setSelection(ByteRange(0, HexWindow::kMaxCopyBytes + 1));
  whenOpen<QMessageBox>(window_, [](QMessageBox* b) {
    EXPECT_TRUE(b->text().contains(QStringLiteral("too large")));
    b->accept();
  });
  whenOpen<QMenu>(window_, [](QMenu* m) {
    m->setActiveAction(m->actions().first());
    QTest::keyClick(m, Qt::Key_Return);
  });
  emit view_->showContextMenu(QPoint(10, 10));
}


// Templates from the user's folder: one that never ends and one that reaches for the system
// are refused when they load (their errors go to the log), run nothing and are not offered;
// a well-formed one is listed after the built-in ones and applies like them.
TEST(HexWindowUserTemplates, RefusesTemplatesThatLoopOrReachTheSystemAndListsTheRest) {
  const UserTemplates user;
  const std::filesystem::path ran = user.dir / "ran";
  testing_support::writeFile(user.folder / "a_loop.lua", "template('Loops')\nwhile true do end\n");
  testing_support::writeFile(user.folder / "b_exec.lua",
                             "template('Runs Commands')\nos.execute('touch " + ran.string() + "')\n");
  testing_support::writeFile(user.folder / "c_good.lua", "template('Two Bytes')\nuint16('First')\n");

  HexWindow* window = user.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(templatesLoaded(window));
  auto* combo = child<QComboBox>(window, "templatesComboBox");
  QStringList names;
  for (int i = 0; i < combo->count(); ++i) names << combo->itemText(i);
  EXPECT_TRUE(names.contains(QStringLiteral("Two Bytes"))) << names.join(',').toStdString();
  EXPECT_FALSE(names.contains(QStringLiteral("Loops")));
  EXPECT_FALSE(names.contains(QStringLiteral("Runs Commands")));
  EXPECT_FALSE(std::filesystem::exists(ran));
  // The person sees that two templates were refused, and why.
  auto* refused = child<QLabel>(window, "templateErrorsLabel");
  EXPECT_TRUE(refused->isVisible());
  EXPECT_EQ(refused->text(), QStringLiteral("2 template(s) not loaded"));
  EXPECT_TRUE(refused->toolTip().contains(QStringLiteral("a_loop.lua: "))) << refused->toolTip().toStdString();
  EXPECT_TRUE(refused->toolTip().contains(QStringLiteral("b_exec.lua: "))) << refused->toolTip().toStdString();
  screenshot(window, QStringLiteral("hex_window_refused_templates"));

  const QRect r = window->hexView()->byteRect(0, false);
  QTest::mouseDClick(window->hexView()->viewport(), Qt::LeftButton, {}, r.center());
  const int good = combo->findText(QStringLiteral("Two Bytes"));
  combo->setCurrentIndex(good);
  emit combo->activated(good);
  ASSERT_TRUE(templateApplied(window));
  auto* tree = child<QTreeView>(window, "treeView");
  ASSERT_TRUE(tree->model());
  EXPECT_EQ(tree->model()->index(0, 1).data().toString(), QStringLiteral("4660"));  // 0x1234
  window->close();
  QApplication::processEvents();
}

// Hostile templates from the user's folder that load and misbehave only when applied: one
// catches every error the budget raises and loops on, one nests 20,000 sections (200 times
// what the tree shows; 200,000 are the model's own test, as this build's sanitizers on a busy
// machine can spend the template's 2 s of processor time on building them). The first
// ends with an error box in bounded time; the second shows its tree down to the depth the
// tree shows, then a note; the window survives both and closes.
TEST(HexWindowUserTemplates, HostileTemplatesEndAndDeepResultsAreCut) {
  const UserTemplates user;
  testing_support::writeFile(user.folder / "a_stall.lua",
                             "template('Stalls When Applied')\nruns = (runs or 0) + 1\n"
                             "if runs > 1 then while true do pcall(function() while true do end end) end end\n");
  testing_support::writeFile(user.folder / "b_deep.lua",
                             "template('Deep')\nfor i = 1, 20000 do beginSection('Level ' .. i) end\n");
  testing_support::Watchdog watchdog(std::chrono::seconds(120), "hostile templates in the hex window");

  HexWindow* window = user.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(templatesLoaded(window));
  auto* combo = child<QComboBox>(window, "templatesComboBox");
  auto* tree = child<QTreeView>(window, "treeView");
  const QRect r = window->hexView()->byteRect(0, false);
  QTest::mouseDClick(window->hexView()->viewport(), Qt::LeftButton, {}, r.center());

  const int stall = combo->findText(QStringLiteral("Stalls When Applied"));
  ASSERT_GE(stall, 0);
  combo->setCurrentIndex(stall);
  emit combo->activated(stall);
  auto* box = errorBox(window);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->informativeText().contains(QStringLiteral("ran past its")))
      << box->informativeText().toStdString();
  screenshot(box, QStringLiteral("hex_window_template_stopped"));
  box->close();
  EXPECT_TRUE(waitUntil([&] { return tree->model() == nullptr; }));

  const int deep = combo->findText(QStringLiteral("Deep"));
  ASSERT_GE(deep, 0);
  combo->setCurrentIndex(deep);
  emit combo->activated(deep);
  ASSERT_TRUE(templateApplied(window));
  if (auto* b = child<QMessageBox>(window, "templateErrorBox")) ADD_FAILURE() << b->informativeText().toStdString();
  ASSERT_TRUE(tree->model());
  QModelIndex at;
  int shown = 0;
  while (tree->model()->rowCount(at) > 0) {
    at = tree->model()->index(0, 0, at);
    ++shown;
  }
  EXPECT_EQ(shown, TemplateModel::kMaxDepth + 1);  // the sections shown, then the note
  EXPECT_EQ(at.data().toString(), QStringLiteral("Too deep"));
  tree->setCurrentIndex(at);
  tree->scrollTo(at, QAbstractItemView::PositionAtCenter);
  QScrollBar* across = tree->horizontalScrollBar();
  across->setValue(across->value() + tree->visualRect(at).left() - 60);
  screenshot(window, QStringLiteral("hex_window_template_too_deep"));
  window->close();
  QApplication::processEvents();
}

// A template that stalls when applied (until its time limit) runs off the window's thread: while it runs the tree
// says so, timers fire and a click selects a byte; its error box comes when it ends. A newer
// request (None, another template, another byte) supersedes it and only the newest result
// shows. Closing the window mid-run drops the result and frees everything once the run ends.
TEST(HexWindowUserTemplates, HostileRunKeepsTheWindowAnsweringAndNewerRequestsWin) {
  shell_testing::app();
  testing_support::TempDir dir;
  const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").string()));
  const std::filesystem::path folder = HexWindow::userTemplateFolder().toStdString();
  std::filesystem::create_directories(folder);
  testing_support::writeFile(folder / "a_stall.lua",
                             "template('Stalls When Applied')\nruns = (runs or 0) + 1\n"
                             "if runs > 1 then while true do local s = string.rep('x', 100000) end end\n");
  testing_support::writeFile(folder / "c_good.lua", "template('Two Bytes')\nuint16('First')\n");
  testing_support::writeFile(dir / "data.bin", std::string("\x12\x34\x56\x78", 4));
  testing_support::Watchdog watchdog(std::chrono::seconds(120), "a template run off the hex window's thread");

  auto* window = new HexWindow(nullptr, QString::fromStdString((dir / "data.bin").string()));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(templatesLoaded(window));
  auto* combo = child<QComboBox>(window, "templatesComboBox");
  auto* tree = child<QTreeView>(window, "treeView");
  NVQHexView* view = window->hexView();
  QByteArray first;
  ASSERT_TRUE(waitUntil([&] { return view->cachedBytes(0, 4, &first); }));
  auto choose = [&](const QString& name) {
    const int index = name.isEmpty() ? 0 : combo->findText(name);
    ASSERT_GE(index, 0) << name.toStdString();
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  };
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(0, false).center());

  // Timer ticks counted while the run goes on.
  int ticks = 0;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks += window->templateRunning() ? 1 : 0; });
  timer.start();
  choose(QStringLiteral("Stalls When Applied"));
  ASSERT_TRUE(window->templateRunning());
  ASSERT_TRUE(tree->model());
  EXPECT_EQ(tree->model()->index(0, 0).data().toString(), QStringLiteral("Applying template\u2026"));
  EXPECT_FALSE(tree->model()->flags(tree->model()->index(0, 0)) & Qt::ItemIsEnabled);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(1, false).center());
  EXPECT_EQ(view->selection(), ByteRange(1, 1));
  EXPECT_TRUE(waitUntil([&] { return ticks >= 5; }));
  EXPECT_TRUE(window->templateRunning());
  screenshot(window, QStringLiteral("hex_window_template_running"));
  timer.stop();
  QMessageBox* box = errorBox(window);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QStringLiteral("Cannot apply template at offset 0."));
  EXPECT_TRUE(box->informativeText().contains(QStringLiteral("ran past its"))) << box->informativeText().toStdString();
  EXPECT_FALSE(window->templateRunning());
  EXPECT_EQ(tree->model(), nullptr);
  box->close();
  EXPECT_TRUE(waitUntil([&] { return child<QMessageBox>(window, "templateErrorBox") == nullptr; }));

  // The stalling run is superseded by None, then by another template at byte 0, then by that
  // template at byte 2: none of the older results shows, the stall's error box included.
  choose(QStringLiteral("Stalls When Applied"));
  ASSERT_TRUE(window->templateRunning());
  choose(QString());
  EXPECT_FALSE(window->templateRunning());
  EXPECT_EQ(tree->model(), nullptr);
  choose(QStringLiteral("Two Bytes"));
  EXPECT_TRUE(window->templateRunning());
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(2, false).center());
  EXPECT_EQ(window->cursor(), 2);
  ASSERT_TRUE(templateApplied(window));
  ASSERT_TRUE(tree->model());
  EXPECT_EQ(tree->model()->index(0, 1).data().toString(), QStringLiteral("22136"));  // 0x5678
  EXPECT_EQ(child<QMessageBox>(window, "templateErrorBox"), nullptr);

  // Closed mid-run: the window goes at once, the run ends by its bounds and its result is
  // dropped.
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(0, false).center());
  choose(QStringLiteral("Stalls When Applied"));
  ASSERT_TRUE(window->templateRunning());
  QPointer<HexWindow> alive(window);
  window->close();
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return alive.isNull();
  }));
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000 * testing_support::timeScale()));
  QApplication::processEvents();
  qputenv("XDG_DATA_HOME", dataHome);
}

// A user template whose load sorts 200,000 copies of a 4 MB text (hours of comparisons inside
// one library call) is refused when its time limit is spent; meanwhile the built-in templates
// are listed and usable. A run of the same sort still going when the window closes does not
// hold the window or the pool.
TEST(HexWindowUserTemplates, BuiltInTemplatesShowWhileAUserTemplateLoadsAndAClosedWindowAbandonsItsRun) {
  const UserTemplates user;
  const std::string sort = "local s = string.rep('a', 4e6)\nlocal t = {} for i = 1, 2e5 do t[i] = s end\ntable.sort(t)\n";
  testing_support::writeFile(user.folder / "a_sorts.lua", "template('Sorts On Load')\n" + sort);
  testing_support::writeFile(user.folder / "b_sorts.lua",
                             "template('Sorts When Applied')\nif data then\n" + sort + "end\ndata = true\n");
  testing_support::Watchdog watchdog(std::chrono::seconds(120), "a template that sorts for hours");

  HexWindow* window = user.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* combo = child<QComboBox>(window, "templatesComboBox");
  ASSERT_TRUE(waitUntil([&] { return combo->findText(QStringLiteral("Master Boot Record")) >= 0; }, 30000));
  EXPECT_TRUE(window->templatesLoading());
  EXPECT_LT(combo->findText(QStringLiteral("Sorts When Applied")), 0);
  // The list says that more are coming; the note cannot be chosen.
  const int note = combo->findText(QStringLiteral("Loading user templates\u2026"));
  ASSERT_GE(note, 0);
  EXPECT_FALSE(combo->model()->flags(combo->model()->index(note, 0)) & Qt::ItemIsEnabled);
  combo->showPopup();
  QTest::qWait(200);
  const QRect shown = window->frameGeometry().united(combo->view()->window()->frameGeometry());
  window->screen()->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height())
      .save(QStringLiteral("hex_window_builtin_templates_while_loading.png"));
  combo->hidePopup();

  ASSERT_TRUE(templatesLoaded(window));
  auto* refused = child<QLabel>(window, "templateErrorsLabel");
  EXPECT_EQ(refused->text(), QStringLiteral("1 template(s) not loaded"));
  EXPECT_TRUE(refused->toolTip().contains(QStringLiteral("a_sorts.lua: "))) << refused->toolTip().toStdString();
  EXPECT_TRUE(refused->toolTip().contains(QStringLiteral("time limit"))) << refused->toolTip().toStdString();
  const int sorts = combo->findText(QStringLiteral("Sorts When Applied"));
  ASSERT_GE(sorts, 0);
  EXPECT_LT(combo->findText(QStringLiteral("Loading user templates\u2026")), 0);

  NVQHexView* view = window->hexView();
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(0, false).center());
  combo->setCurrentIndex(sorts);
  emit combo->activated(sorts);
  ASSERT_TRUE(window->templateRunning());
  QPointer<HexWindow> alive(window);
  window->close();
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return alive.isNull();
  }));
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000 * testing_support::timeScale()));
  QApplication::processEvents();
}

// A template's texts of megabytes: an error of 15 MB, 40 sections named with 15 MB each and a
// template name of 1 MB. The window shows a few hundred characters of each, ending in an
// ellipsis, sizes the name column once and no wider than half the tree, and goes on answering
// throughout (these once held it for minutes while it laid the texts out).
TEST(HexWindowUserTemplates, LongTemplateTextsAreCutAndTheWindowAnswers) {
  const UserTemplates user;
  testing_support::writeFile(user.folder / "a_error.lua",
                             "template('Long Error')\nif data then error(string.rep('E', 1.5e7), 0) end\ndata = true\n");
  testing_support::writeFile(user.folder / "b_names.lua",
                             "template('Long Names')\nif data then local n = string.rep('N', 1.5e7)\n"
                             "for i = 1, 40 do beginSection(n) endSection() end end\ndata = true\n");
  testing_support::writeFile(user.folder / "c_name.lua", "template(string.rep('T', 1e6))\nuint8('Byte')\n");
  testing_support::Watchdog watchdog(std::chrono::seconds(120), "long template texts in the hex window");
  const QChar ellipsis(0x2026);

  HexWindow* window = user.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(templatesLoaded(window));
  auto* combo = child<QComboBox>(window, "templatesComboBox");
  auto* tree = child<QTreeView>(window, "treeView");
  NVQHexView* view = window->hexView();
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->byteRect(0, false).center());

  // The longest pause between the ticks of a timer while the window works.
  QElapsedTimer sinceTick;
  qint64 longestPause = 0;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    longestPause = std::max(longestPause, sinceTick.restart());
  });
  sinceTick.start();
  timer.start();
  auto choose = [&](int index) {
    ASSERT_GE(index, 0);
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  };

  // The long name is listed short, and its template applies.
  int named = -1;
  for (int i = 0; i < combo->count(); ++i)
    if (combo->itemText(i).startsWith(QStringLiteral("TTTT"))) named = i;
  ASSERT_GE(named, 0);
  EXPECT_LE(combo->itemText(named).size(), HexWindow::kMaxListedChars);
  EXPECT_TRUE(combo->itemText(named).endsWith(ellipsis));
  choose(named);
  ASSERT_TRUE(templateApplied(window));
  ASSERT_TRUE(tree->model());
  EXPECT_EQ(tree->model()->index(0, 1).data().toString(), QStringLiteral("18"));  // 0x12

  choose(combo->findText(QStringLiteral("Long Error")));
  QMessageBox* box = errorBox(window);
  ASSERT_TRUE(box);
  // Cut, and given places to wrap.
  QString shown = box->informativeText();
  shown.remove(QChar(0x200B));
  EXPECT_LE(shown.size(), TemplateModel::kMaxShownChars);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("EEEE")));
  EXPECT_TRUE(shown.endsWith(ellipsis));
  EXPECT_LE(box->width(), window->screen()->availableGeometry().width());
  QTest::qWait(200);
  screenshot(box, QStringLiteral("hex_window_template_long_error"));
  box->close();
  EXPECT_TRUE(waitUntil([&] { return child<QMessageBox>(window, "templateErrorBox") == nullptr; }));

  choose(combo->findText(QStringLiteral("Long Names")));
  ASSERT_TRUE(templateApplied(window));
  ASSERT_TRUE(tree->model());
  ASSERT_EQ(tree->model()->rowCount(), 40);
  for (int row = 0; row < 40; ++row) {
    const QString name = tree->model()->index(row, 0).data().toString();
    EXPECT_LE(name.size(), TemplateModel::kMaxShownChars) << row;
    EXPECT_TRUE(name.startsWith(QStringLiteral("NNNN")) && name.endsWith(ellipsis)) << row;
  }
  QTest::qWait(200);
  EXPECT_LE(tree->columnWidth(0), tree->width() / 2);
  EXPECT_GT(tree->columnWidth(0), 0);
  screenshot(window, QStringLiteral("hex_window_template_long_names"));
  timer.stop();
  // A hang guard, not a measure: the window laid these texts out for minutes.
  EXPECT_LT(longestPause, 5000);
  window->close();
  QApplication::processEvents();
}

} // namespace
