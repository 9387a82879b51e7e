// The page view as a person meets it on an X display: a local page is shown with its title,
// a local link is followed in place, and a web link goes to the desktop user's browser
// command while the view stays on its page; a web address is never loaded, only named.
#include "qt/promo/web_widget.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "tests/qt/promo/promo_test_support.h"

namespace fs = std::filesystem;
using promo_testing::FakeBrowser;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Clicks the anchor whose text is the given one, where a person would.
void clickAnchor(QTextBrowser* view, const QString& text) {
  QTextCursor found = view->document()->find(text);
  ASSERT_FALSE(found.isNull()) << text.toStdString();
  QTextCursor middle(view->document());
  middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
  const QPoint at = view->cursorRect(middle).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

TEST(WebWidget, ShowsLocalPagesAndHandsWebLinksToTheDesktopBrowser) {
  promo_testing::app();
  TempDir dir;
  FakeBrowser browser(dir / "fake");
  writeFile(dir / "page.htm",
            "<html><head><title>Local page</title></head><body><p><a href=\"second.htm\">Second page</a></p>"
            "<p><a href=\"https://example.org/offer?x=1\">Remote link</a></p>"
            "<p><a href=\"javascript:alert(1)\">Script link</a></p>"
            "<img src=\"https://example.org/tracker.png\"></body></html>");
  writeFile(dir / "second.htm", "<html><head><title>Second</title></head><body>two</body></html>");

  NV::WebWidget widget;
  widget.setOpenLinksExternally(true);
  QSignalSpy titles(&widget, &NV::WebWidget::titleChanged);
  QSignalSpy back(&widget, &NV::WebWidget::backEnabled);
  widget.navigate(QUrl::fromLocalFile(QString::fromStdString((dir / "page.htm").string())));
  widget.resize(widget.sizeHint());
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  EXPECT_EQ(widget.sizeHint(), QSize(800, 600));
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_EQ(titles.last().at(0).toString(), QStringLiteral("Local page"));
  widget.grab().save(QStringLiteral("web_widget_local_page.png"));

  // The web link: to the browser command, the view stays where it was.
  clickAnchor(widget.view(), QStringLiteral("Remote link"));
  EXPECT_EQ(browser.lines(), (std::vector<std::string>{FakeBrowser::expected("https://example.org/offer?x=1")}));
  EXPECT_TRUE(widget.view()->source().toString().endsWith(QLatin1String("page.htm")));

  // A script link does nothing; a local link is followed in place, with a way back.
  clickAnchor(widget.view(), QStringLiteral("Script link"));
  EXPECT_TRUE(widget.view()->source().toString().endsWith(QLatin1String("page.htm")));
  clickAnchor(widget.view(), QStringLiteral("Second page"));
  EXPECT_TRUE(widget.view()->source().toString().endsWith(QLatin1String("second.htm")));
  EXPECT_EQ(titles.last().at(0).toString(), QStringLiteral("Second"));
  ASSERT_FALSE(back.isEmpty());
  EXPECT_TRUE(back.last().at(0).toBool());
  EXPECT_EQ(browser.lines().size(), 1u);
}

TEST(WebWidget, AWebAddressIsNamedNotLoaded) {
  promo_testing::app();
  TempDir dir;
  FakeBrowser browser(dir / "fake");
  NV::WebWidget widget;  // links not external: a followed web link shows the stand-in first
  widget.navigate(QUrl(QStringLiteral("https://example.org/promo")));
  widget.resize(480, 240);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  EXPECT_TRUE(widget.view()->source().isEmpty());  // nothing was fetched
  EXPECT_TRUE(widget.view()->toPlainText().contains(QLatin1String("https://example.org/promo")));
  EXPECT_EQ(widget.view()->documentTitle(), QStringLiteral("https://example.org/promo"));
  widget.grab().save(QStringLiteral("web_widget_stand_in.png"));
  // Its one link is the address: following it opens the desktop browser.
  clickAnchor(widget.view(), QStringLiteral("https://example.org/promo"));
  EXPECT_EQ(browser.lines(), (std::vector<std::string>{FakeBrowser::expected("https://example.org/promo")}));
}
