// Promotions against a local HTTP server: shown once, and never again after "Do not show
// this again", even when the service insists; replies that are errors or unusable show
// nothing; with the default settings nothing is asked at all.
#include "qt/promo/promotion.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <cstring>

#include "backend/drive_ops/child_process.h"
#include "qt/promo/web_widget.h"
#include "tests/qt/promo/promo_test_support.h"
#include "tests/support/local_http_server.h"

using promo_testing::RecordingAnalytics;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

namespace {

// Checks promotions from the request to the stored choice. The first test makes the whole trip: a
// request to a local server, the reply, the window, the ticked box, and a second check that must
// respect it. The second test skips the network and hands answers to replyFinished(), some made
// from raw replies by promotionRecords() and some written directly as records, because bad input
// has to be refused at both stages. The last test covers the default settings and the fields of a
// request. Settings are emptied before each test, so a choice stored by one cannot hide a window
// in another.
const char kReply[] =
    R"({"title": "Spring offer", "url": "https://example.org/spring", "width": 420, "height": 200,
        "key": "spring-1", "checkboxLabel": "", "disableCheckbox": true, "force": true})";

class PromotionTest : public ::testing::Test {
protected:
  // app() creates the application on its first call and returns the same one later, so each test
  // can ask for it; no widget can be built without it.
  void SetUp() override {
    promo_testing::app();
    shell_testing::settingsIn((dir / "config").string());
    QSettings().clear();
  }
  TempDir dir;
};

}  // namespace

// The reply used here leaves the check box label empty, asks for the box to be disabled and sets
// force. The window must use its own label and keep the box usable, and the second check must stay
// silent despite force.
TEST_F(PromotionTest, ShownOnceAndNeverAgainAfterDoNotShowAgain) {
  LocalHttpServer server(dir / "server");
  ASSERT_TRUE(server.running());
  server.reply("/api/promo/api.php", 200, kReply);
  RecordingAnalytics analytics;
  NVPromotionImpl promotion(QString::fromStdString(server.base()));
  // Connected before check(), so the signal cannot be missed.
  QSignalSpy handled(&promotion, &NVPromotionImpl::handled);

  promotion.check();
  ASSERT_TRUE(promo_testing::waitFor([&] { return !handled.isEmpty(); }));
  // The signal's argument tells whether a window was shown: true here, false for the second check
  // below.
  EXPECT_TRUE(handled.takeFirst().at(0).toBool());
  NVPromotionWidget* window = promotion.shown();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Spring offer"));
  EXPECT_EQ(window->page()->minimumSize(), QSize(420, 200));
  EXPECT_TRUE(window->page()->view()->source().isEmpty());  // named, not loaded
  EXPECT_TRUE(window->page()->view()->toPlainText().contains(QLatin1String("https://example.org/spring")));
  EXPECT_EQ(window->checkBox()->text(), QStringLiteral("Do not show this again"));
  EXPECT_TRUE(window->checkBox()->isEnabled());  // the reply cannot take the choice away
  window->grab().save(QStringLiteral("promotion_window.png"));

  // The request: a form POST naming the product.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"method\": \"POST\""), std::string::npos);
  EXPECT_NE(requests[0].find("app=tessaril"), std::string::npos);

  // A click near the left edge hits the box itself, however wide the label is.
  QTest::mouseClick(window->checkBox(), Qt::LeftButton, {}, QPoint(8, window->checkBox()->height() / 2));
  EXPECT_TRUE(window->checkBox()->isChecked());
  window->close();
  // The window is deleted from the event loop, not inside close(), so the test has to wait. The
  // window pointer must not be used after this.
  EXPECT_TRUE(promo_testing::waitFor([&] { return promotion.shown() == nullptr; }));  // deleted on close
  EXPECT_TRUE(promotionDisabled(QStringLiteral("spring-1")));
  // The order matters: the refusal is reported before the close, and each event appears once.
  EXPECT_EQ(analytics.events, (std::vector<std::pair<std::string, std::string>>{
                                  {"promo_show", "spring-1"}, {"promo_disabled", "spring-1"}, {"promo_close", "spring-1"}}));

  // The next start asks again and gets the same reply with force set: nothing is shown.
  NVPromotionImpl next(QString::fromStdString(server.base()));
  QSignalSpy nextHandled(&next, &NVPromotionImpl::handled);
  next.check();
  ASSERT_TRUE(promo_testing::waitFor([&] { return !nextHandled.isEmpty(); }));
  EXPECT_FALSE(nextHandled.takeFirst().at(0).toBool());
  EXPECT_EQ(next.shown(), nullptr);
  // Still three: a promotion held back by the stored choice reports no event of its own.
  EXPECT_EQ(analytics.events.size(), 3u);
}

TEST_F(PromotionTest, ClosingUncheckedKeepsItAndRepliesThatAreNotPromotionsShowNothing) {
  RecordingAnalytics analytics;
  // No service address is needed, since nothing is fetched in this test.
  NVPromotionImpl promotion(QString{});
  // Each reply as the fetch helper answers it.
  promotion.replyFinished(
      promotionRecords(R"({"title": "T", "url": "http://example.org/a", "width": 300, "height": 0, "key": "k"})"), 0);
  // No waiting here: replyFinished() opens the window before it returns. Plain http is accepted as
  // well as https.
  NVPromotionWidget* window = promotion.shown();
  ASSERT_NE(window, nullptr);
  // A height of 0 leaves the size to the page, while a width of 0 makes the whole reply unusable,
  // as the list below shows.
  EXPECT_NE(window->page()->minimumSize(), QSize(300, 0));  // no height: its own size
  window->close();
  // Closing without ticking the box stores nothing, so the same key may be shown again.
  EXPECT_FALSE(promotionDisabled(QStringLiteral("k")));
  EXPECT_EQ(analytics.events,
            (std::vector<std::pair<std::string, std::string>>{{"promo_show", "k"}, {"promo_close", "k"}}));

  // "e" and "erro" are shorter than the word "error", so the check for that word has to cope with
  // fewer bytes. Most of the later replies spoil a single field: a zero width, a URL without http
  // or https, a width given as text, a missing key or title, or a key with path characters.
  const char* nothing[] = {
      "",
      "e",
      "erro",
      "error",
      "error: no promotion",
      "not json",
      "[1, 2]",
      R"({"title": "T", "url": "https://example.org/a", "width": 0, "height": 10, "key": "k"})",
      R"({"title": "T", "url": "example.org/a", "width": 10, "height": 10, "key": "k"})",
      R"({"title": "T", "url": "file:///etc/passwd", "width": 10, "height": 10, "key": "k"})",
      R"j({"title": "T", "url": "javascript:alert(1)", "width": 10, "height": 10, "key": "k"})j",
      R"({"title": "T", "url": "https://example.org/a", "width": "10", "height": 10, "key": "k"})",
      R"({"title": "T", "url": "https://example.org/a", "width": 10, "height": 10})",
      R"({"title": "T", "url": "https://example.org/a", "width": 10, "height": 10, "key": "../x"})",
      R"({"url": "https://example.org/a", "width": 10, "height": 10, "key": "k"})",
  };
  for (const char* reply : nothing) {
    PromotionInfo info;
    EXPECT_FALSE(parsePromotion(reply, std::strlen(reply), &info)) << reply;
    // A new object for each reply, so a window left by an earlier one cannot affect the result.
    // The key "k" was not disabled above, so the stored choice cannot be the reason that nothing
    // is shown.
    NVPromotionImpl other(QString{});
    other.replyFinished(promotionRecords(reply), 0);
    EXPECT_EQ(other.shown(), nullptr) << reply;
  }
  NVPromotionImpl failed(QString{});
  // The helper ended normally with status 0 and a closing "done"; the error record alone must keep
  // the window away.
  failed.replyFinished(NV::net::recordLine("error", {"network", "7"}) + NV::net::recordLine("done", {}), 0);
  EXPECT_EQ(failed.shown(), nullptr);

  // Answers of the helper that fail the checks made again here show nothing either.
  const std::string fields = "T\thttps://example.org/a\t300\t200\tk\t\t0\t0";
  // Fields are separated by tabs: title, URL, width, height, key, label and two flags. All but the
  // last entry change one thing in the answer accepted at the end of this test, such as a width of
  // 4001, a flag of 2, a title of 201 characters, a ninth field, a second promotion or a missing
  // "done". The last holds no promotion at all.
  const std::string hostile[] = {
      "promotion\tT\tfile:///etc/passwd\t300\t200\tk\t\t0\t0\ndone\n",
      "promotion\tT\thttps://example.org/a\t300\t200\t../k\t\t0\t0\ndone\n",
      "promotion\tT\thttps://example.org/a\t0\t200\tk\t\t0\t0\ndone\n",
      "promotion\tT\thttps://example.org/a\t4001\t200\tk\t\t0\t0\ndone\n",
      "promotion\tT\thttps://example.org/a\t-1\t200\tk\t\t0\t0\ndone\n",
      "promotion\tT\thttps://example.org/a\t300\t200\tk\t\t2\t0\ndone\n",
      "promotion\t" + std::string(201, 't') + "\thttps://example.org/a\t300\t200\tk\t\t0\t0\ndone\n",
      "promotion\t" + fields + "\textra\ndone\n",
      "promotion\t" + fields + "\npromotion\t" + fields + "\ndone\n",
      "promotion\t" + fields + "\n",
      "none\tx\ndone\n",
  };
  for (const std::string& output : hostile) {
    NVPromotionImpl other(QString{});
    other.replyFinished(output, 0);
    EXPECT_EQ(other.shown(), nullptr) << output;
  }
  NVPromotionImpl late(QString{});
  // The text is complete and valid, but the status says the helper ran out of time, so it is
  // dropped.
  late.replyFinished("promotion\t" + fields + "\ndone\n", kProcessTimedOut);
  EXPECT_EQ(late.shown(), nullptr);
  NVPromotionImpl sound(QString{});  // the same answer, whole and in time
  sound.replyFinished("promotion\t" + fields + "\ndone\n", 0);
  // Shows that the refusals above come from the changes made and not from the shared fields.
  EXPECT_NE(sound.shown(), nullptr);
}

TEST_F(PromotionTest, DefaultSettingsAskNothingAndTheRequestNamesTheProduct) {
  LocalHttpServer server(dir / "server");
  ASSERT_TRUE(server.running());
  // Points the service at the local server, so a request sent by mistake would be recorded there;
  // otherwise the empty list below would prove nothing.
  QSettings().setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server.base()));
  {
    NVPromotion off;  // "ShowPromotions" not set: off
    off.check(QString());
    QSignalSpy handled(off.impl(), &NVPromotionImpl::handled);
    // Half a second with the event loop running gives a stray request time to go out.
    EXPECT_FALSE(handled.wait(500));
  }
  EXPECT_TRUE(server.requests().empty());

  const QMap<QString, QString> real = promotionRequestFields();
  for (const char* name : {"app", "os", "osvers", "version", "build", "cmc", "lang", "data"})
    EXPECT_TRUE(real.contains(QString::fromLatin1(name))) << name;
  EXPECT_EQ(real.value(QStringLiteral("app")), QStringLiteral("tessaril"));
  // The sealed field: random bytes, tag, and whole cipher blocks of the JSON text.
  const QByteArray sealed = QByteArray::fromBase64(real.value(QStringLiteral("data")).toLatin1());
  // 80 is the smallest possible size: 64 bytes of random data and tag, plus one cipher block of
  // 16.
  EXPECT_GE(sealed.size(), 80);
  // For example, 96 bytes leave 32, which is two whole blocks; 90 would leave 26 and fail.
  EXPECT_EQ((sealed.size() - 64) % 16, 0);
}
