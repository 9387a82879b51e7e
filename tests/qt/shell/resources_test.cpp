// Every picture and resource file the windows name (":/name.png" in the sources, and the
// large tool buttons' ":<id>32x32.png") is listed in a resource file of the front end, lies
// beside it and loads; the tool buttons' pictures load through the resource system as the
// windows load them. The buttons are photographed on an X display of the test's own.
#include <gtest/gtest.h>

#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QWidget>
#include <QXmlStreamReader>
#include <filesystem>
#include <map>
#include <set>

#include "qt/shell/app_style.h"
#include "qt/shell/main_window.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// One X display for the program, made before the application.
QApplication& displayApp() {
  static shell_testing::XDisplay server;
  static const bool used = server.useForQt();
  (void)used;
  return shell_testing::app();
}

QString readText(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The resource paths (":/prefix/name") the .qrc files under qt/ list, each with its file.
std::map<QString, fs::path> listedResources() {
  std::map<QString, fs::path> listed;
  for (const auto& entry : fs::recursive_directory_iterator(testing_support::sourceDir() / "qt")) {
    if (entry.path().extension() != ".qrc") continue;
    QXmlStreamReader qrc(readText(entry.path()));
    QString prefix = QStringLiteral("/");
    while (!qrc.atEnd()) {
      if (qrc.readNext() != QXmlStreamReader::StartElement) continue;
      if (qrc.name() == QLatin1String("qresource")) {
        prefix = qrc.attributes().hasAttribute(QLatin1String("prefix")) ? qrc.attributes().value(QLatin1String("prefix")).toString()
                                                                         : QStringLiteral("/");
        if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
      } else if (qrc.name() == QLatin1String("file")) {
        const QString alias = qrc.attributes().value(QLatin1String("alias")).toString();
        const QString file = qrc.readElementText();
        listed[QLatin1Char(':') + prefix + (alias.isEmpty() ? file : alias)] = entry.path().parent_path() / file.toStdString();
      }
    }
    EXPECT_FALSE(qrc.hasError()) << entry.path() << ": " << qrc.errorString().toStdString();
  }
  return listed;
}

// The resource paths the front end's sources name, each with the first source that names it.
std::map<QString, std::string> referencedResources() {
  static const QRegularExpression literal(
      QStringLiteral(R"re("(:/?[A-Za-z0-9_][A-Za-z0-9_./-]*\.(?:png|svg|jpg|ico|qss|txt|lua))")re"));
  static const QRegularExpression toolButton(
      QStringLiteral(R"re((?:createToolButton|addButton_)\(\s*QStringLiteral\("([A-Za-z0-9_]+)"\))re"));
  std::map<QString, std::string> referenced;
  for (const auto& entry : fs::recursive_directory_iterator(testing_support::sourceDir() / "qt")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".qss") continue;
    const QString text = readText(entry.path());
    const std::string where = entry.path().lexically_relative(testing_support::sourceDir()).string();
    for (auto it = literal.globalMatch(text); it.hasNext();) {
      QString path = it.next().captured(1);
      if (!path.startsWith(QStringLiteral(":/"))) path.insert(1, QLatin1Char('/'));
      referenced.emplace(path, where);
    }
    for (auto it = toolButton.globalMatch(text); it.hasNext();)
      referenced.emplace(QStringLiteral(":/") + it.next().captured(1) + QStringLiteral("32x32.png"), where);
  }
  return referenced;
}

TEST(Resources, EveryResourceTheSourcesNameIsListedAndLoads) {
  displayApp();
  const std::map<QString, fs::path> listed = listedResources();
  const std::map<QString, std::string> referenced = referencedResources();
  // Not an empty search: the pictures of the guided window's Preview and Search are among them.
  for (const char* known : {":/preview32x32.png", ":/search32x32.png", ":/appIcon.png", ":/prefsGeneral.png"})
    EXPECT_EQ(referenced.count(QString::fromLatin1(known)), 1u) << known;
  for (const auto& [path, where] : referenced) {
    SCOPED_TRACE(path.toStdString() + " named in " + where);
    const auto found = listed.find(path);
    if (found == listed.end()) {
      ADD_FAILURE() << "in no resource file";
      continue;
    }
    if (!fs::is_regular_file(found->second)) {
      ADD_FAILURE() << found->second << " is missing";
      continue;
    }
    if (path.endsWith(QStringLiteral(".png")) || path.endsWith(QStringLiteral(".svg")) ||
        path.endsWith(QStringLiteral(".jpg")) || path.endsWith(QStringLiteral(".ico")))
      EXPECT_FALSE(QImage(QString::fromStdString(found->second.string())).isNull()) << "does not load";
  }
  // Every file a resource file lists is there too.
  for (const auto& [path, file] : listed) EXPECT_TRUE(fs::is_regular_file(file)) << path.toStdString() << ": " << file;
}

TEST(Resources, TheLargeToolButtonsShowTheirPictures) {
  displayApp();
  const std::map<QString, std::string> referenced = referencedResources();
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  int buttons = 0;
  for (const auto& [path, where] : referenced) {
    static const QRegularExpression tool(QStringLiteral("^:/([A-Za-z0-9_]+)32x32\\.png$"));
    const QRegularExpressionMatch match = tool.match(path);
    if (!match.hasMatch()) continue;
    QToolButton* button = MainWindow::createToolButton(match.captured(1), match.captured(1));
    layout->addWidget(button);
    ++buttons;
    const QPixmap shown = button->icon().pixmap(32, 32);
    EXPECT_FALSE(shown.isNull()) << path.toStdString() << " named in " << where;
    EXPECT_EQ(shown.size(), QSize(32, 32)) << path.toStdString();
    // A picture, not an empty square.
    const QImage image = shown.toImage();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(drawn, 50) << path.toStdString();
  }
  EXPECT_GE(buttons, 10);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  QTest::qWait(50);
  row.grab().save(QStringLiteral("tool_button_icons.png"));
}

}  // namespace
