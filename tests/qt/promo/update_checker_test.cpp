// The update check against an appcast served locally: a newer version (as numbers) is offered
// with its release page sent to the desktop browser, a skipped version stays quiet in the
// background, and without a service address nothing is asked.
#include "qt/promo/update_checker.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include "backend/drive_ops/child_process.h"
#include "qt/promo/promo_services.h"
#include "tests/qt/promo/promo_test_support.h"
#include "tests/support/local_http_server.h"

using promo_testing::FakeBrowser;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

namespace {

const char kAppcast[] = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel><title>Releases</title>
  <item><title>6.0.10</title><link>https://example.org/release/6.0.10</link>
   <enclosure url="https://example.org/t-6.0.10.tar.gz" sparkle:version="6.0.10" length="1" type="application/octet-stream"/></item>
  <item><title>6.0.8</title><enclosure url="https://example.org/old.tar.gz" sparkle:version="6.0.8"/></item>
  <item><title>bad</title><enclosure url="file:///etc/passwd" sparkle:version="99.x"/></item>
 </channel></rss>)";

struct Answer {
  std::string text;      // the box's text
  std::string button;    // object name of the button to press
};

}  // namespace

TEST(UpdateChecker, AppcastItemsAndTheNewestOffer) {
  QVector<AppcastItem> items;
  ASSERT_TRUE(parseAppcast(kAppcast, &items));
  ASSERT_EQ(items.size(), 2);  // the item without a numeric version is dropped
  EXPECT_EQ(items[0].link, QStringLiteral("https://example.org/release/6.0.10"));
  EXPECT_EQ(items[1].link, QStringLiteral("https://example.org/old.tar.gz"));  // no page: the enclosure
  const AppcastItem* offer = newestOffer(items, QStringLiteral("6.0.9"), {});
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->version, QStringLiteral("6.0.10"));  // "10" after "9"
  EXPECT_EQ(newestOffer(items, QStringLiteral("6.0.10"), {}), nullptr);
  EXPECT_EQ(newestOffer(items, QStringLiteral("6.0.9"), {QStringLiteral("6.0.10")}), nullptr);
  for (const char* bad : {"", "not xml", "<html><item/></html>", "<rss><channel><item>"})
    EXPECT_FALSE(parseAppcast(bad, &items)) << bad;
}

TEST(UpdateChecker, AnswersOfTheHelperThatFailTheirChecksOfferNothing) {
  promo_testing::app();
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  QSettings().clear();
  int boxes = 0;
  setModalHook([&](QDialog&) { return ++boxes, 0; });
  AppcastUpdateChecker checker(QStringLiteral("http://127.0.0.1:9/feed.xml"), QStringLiteral("6.0.9"));
  QSignalSpy finished(&checker, &AppcastUpdateChecker::checkFinished);
  const std::string item = "item\t7\t7\thttps://example.org/r\tSeven\n";
  std::string many;
  for (int i = 0; i <= kMaxAppcastItems; ++i) many += item;
  struct Case {
    const char* what;
    std::string output;
    int result;
  } cases[] = {
      {"a link to a file", "item\t7\t7\tfile:///etc/passwd\tSeven\ndone\n", 0},
      {"a version that is no number", "item\t7.x\t7\t\tSeven\ndone\n", 0},
      {"a long shown version", "item\t7\t" + std::string(41, '7') + "\t\tSeven\ndone\n", 0},
      {"a long title", "item\t7\t7\t\t" + std::string(201, 't') + "\ndone\n", 0},
      {"too many items", many + "done\n", 0},
      {"a record of another mode", "promotion\tx\ndone\n", 0},
      {"no end record", item, 0},
      {"output after the end", item + "done\n" + item, 0},
      {"a control character", "item\t7\t7\t\tSe\x1bven\ndone\n", 0},
      {"timed out", item + "done\n", kProcessTimedOut},
      {"exit status", item + "done\n", 1},
  };
  for (const Case& c : cases) {
    checker.finished(false, c.output, c.result);
    ASSERT_EQ(finished.size(), 1) << c.what;
    const QList<QVariant> args = finished.takeFirst();
    EXPECT_TRUE(args.at(0).toString().isEmpty()) << c.what;
    EXPECT_FALSE(args.at(1).toString().isEmpty()) << c.what;
  }
  EXPECT_EQ(boxes, 0);
  // The same item whole and sound is offered.
  checker.finished(false, item + "done\n", 0);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.takeFirst().at(0).toString(), QStringLiteral("7"));
  EXPECT_EQ(boxes, 1);
  setModalHook(nullptr);
}

TEST(UpdateChecker, OffersTheNewVersionAndRemembersASkip) {
  promo_testing::app();
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  QSettings().clear();
  FakeBrowser browser(dir / "fake");
  LocalHttpServer server(dir / "server");
  ASSERT_TRUE(server.running());
  server.reply("/feed.xml", 200, kAppcast);

  std::vector<Answer> answers;
  const char* press = "openReleasePage";
  setModalHook([&](QDialog& dialog) {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    answers.push_back({box ? box->text().toStdString() : std::string(), press});
    if (box && dialog.objectName() == QLatin1String("updateOffer")) {
      box->grab().save(QStringLiteral("update_offer.png"));
      dialog.findChild<QPushButton*>(QString::fromLatin1(press))->click();
    }
    return 0;
  });

  AppcastUpdateChecker checker(QString::fromStdString(server.url("/feed.xml")), QStringLiteral("6.0.9"));
  QSignalSpy finished(&checker, &AppcastUpdateChecker::checkFinished);
  checker.checkNow();
  ASSERT_TRUE(finished.wait(60000 * testing_support::timeScale()));
  EXPECT_EQ(finished.takeFirst().at(0).toString(), QStringLiteral("6.0.10"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].text.find("6.0.10 is available; you have 6.0.9"), std::string::npos);
  EXPECT_EQ(browser.lines(), (std::vector<std::string>{FakeBrowser::expected("https://example.org/release/6.0.10")}));

  // Skipped: the background check (once the interval allows it) offers nothing more.
  press = "skipVersion";
  checker.checkNow();
  ASSERT_TRUE(finished.wait(60000 * testing_support::timeScale()));
  EXPECT_EQ(QSettings().value(QStringLiteral("QGlitter/IgnoredVersions")).toStringList(), QStringList{"6.0.10"});
  QSettings().remove(QStringLiteral("QGlitter/LastUpdateCheck"));
  checker.checkInBackground();
  ASSERT_TRUE(finished.wait(60000 * testing_support::timeScale()));
  EXPECT_TRUE(finished.takeLast().at(0).toString().isEmpty());
  EXPECT_EQ(answers.size(), 2u);  // no third box
  // Within the interval the background check does not even ask.
  const size_t asked = server.requests().size();
  checker.checkInBackground();
  EXPECT_FALSE(finished.wait(300));
  EXPECT_EQ(server.requests().size(), asked);

  // No service address: the menu's check says so, the background one does nothing.
  AppcastUpdateChecker unset{QString(), QStringLiteral("6.0.9")};
  unset.checkInBackground();
  unset.checkNow();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[2].text.find("No service address"), std::string::npos);
  EXPECT_EQ(server.requests().size(), asked);

  // The application's makers: the menu's entry is live, and with the settings as they come
  // (no address) the checker it makes asks nothing.
  installUpdateAndPromotionServices();
  const std::unique_ptr<UpdateChecker> made(updateAndPromotionMakers().updateChecker());
  EXPECT_TRUE(made->canCheckNow());
  made->checkInBackground();
  made->checkNow();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_NE(answers[3].text.find("No service address"), std::string::npos);
  EXPECT_EQ(server.requests().size(), asked);
  setModalHook(nullptr);
}
