// The child programs: the previewer's choice of view (a JPEG and a text file carved out of
// the carve fixture at their keyed offsets, and random bytes), the text-encoding guess, the
// web viewer's link rules (nothing remote shown, a browser never started as root), and both
// programs started as the application starts them, on an X display of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMediaPlayer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollArea>
#include <QTest>

#include "qt/hexview/hex_view.h"
#include "qt/viewers/viewer_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

// The member's constructor starts the X server, and SetUp points Qt at it before the first test
// runs. That order matters because shell_testing::app() makes the QApplication only when a test
// first calls it, and the platform is chosen then. The variables are set in this process's
// environment, so the child programs started below inherit the same display. If the server did not
// start, useForQt changes nothing and Qt keeps the platform the environment names.
class OnAnXDisplay : public testing::Environment {
public:
  void SetUp() override { display_.useForQt(); }

private:
  shell_testing::XDisplay display_;
};
// Registration has to happen before the tests are run, so it is done by initialising this
// constant. GoogleTest takes ownership of the environment and deletes it, which also ends the
// server.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new OnAnXDisplay);

using viewers::PreviewKind;

// Unpacks the disk image anew for each test and cuts the two sample files out of it into a folder
// of that test's own.
class Carved : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    const auto image = testing_support::gunzipFixture("images/carve.img.gz", dir_.path(), "carve.img");
    REQUIRE_FIXTURE(!image.empty(), "images/carve.img.gz");
    const std::string bytes = testing_support::readFile(image);
    // From the fixture's key: a JPEG of 11199 bytes in two fragments (5120 bytes at 271872,
    // 6079 at 284160), a text file at 482304 (5844).
    jpeg_ = dir_ / "photo.jpg";
    text_ = dir_ / "notes.txt";
    // The first fragment ends at 271872 + 5120 = 276992, so 7168 bytes that do not belong to the
    // picture lie before the second one at 284160.
    const std::string jpeg = bytes.substr(271872, 5120) + bytes.substr(284160, 6079);
    // Proves that the offsets and the joining order are right before a viewer sees the file; a
    // failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(testing_support::sha256(jpeg), "755247dc9884a39134f46bfbbdbba58e621979687304936ae72d29e72a8369ab");
    testing_support::writeFile(jpeg_, jpeg);
    testing_support::writeFile(text_, bytes.substr(482304, 5844));
    // Kept in memory so that the text view's content can be compared with the exact bytes.
    textBytes_ = bytes.substr(482304, 5844);
  }
  testing_support::TempDir dir_;
  std::filesystem::path jpeg_, text_;
  std::string textBytes_;
};

TEST_F(Carved, PreviewShowsImagesTextAndEverythingElseInHex) {
  PreviewKind kind;
  std::unique_ptr<QWidget> image(viewers::makePreviewWidget(QString::fromStdString(jpeg_.string()), &kind));
  EXPECT_EQ(kind, PreviewKind::Image);
  // The label is a child found by its object name, so renaming it in the viewer breaks this
  // lookup.
  auto* label = image->findChild<QLabel*>(QStringLiteral("previewImage"));
  ASSERT_TRUE(label);
  // Qt::ReturnByValue selects the overload that returns a QPixmap rather than a pointer.
  EXPECT_FALSE(label->pixmap(Qt::ReturnByValue).isNull());
  image->resize(400, 300);
  image->grab().save(QStringLiteral("preview_jpeg.png"));

  std::unique_ptr<QWidget> text(viewers::makePreviewWidget(QString::fromStdString(text_.string()), &kind));
  EXPECT_EQ(kind, PreviewKind::Text);
  // For text the returned widget is itself the editor, not a container around it. The comparison
  // covers all 5844 bytes, so a lost or altered character fails.
  EXPECT_EQ(static_cast<QPlainTextEdit*>(text.get())->toPlainText().toStdString(), textBytes_);
  text->resize(400, 300);
  text->grab().save(QStringLiteral("preview_text.png"));

  std::string random(4096, '\0');
  // A fixed pattern, the same on every run: it starts 13, 151, 38. As 251 is prime and does not
  // divide 7919, every run of 251 bytes holds each value from 0 to 250 once, zero bytes and
  // control characters included.
  for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 7919 + 13) % 251);
  testing_support::writeFile(dir_ / "blob.bin", random);
  std::unique_ptr<QWidget> hex(viewers::makePreviewWidget(QString::fromStdString((dir_ / "blob.bin").string()), &kind));
  EXPECT_EQ(kind, PreviewKind::Hex);
  EXPECT_EQ(static_cast<NVQHexView*>(hex.get())->dataSize(), 4096);
  // A JPEG cut short still is an image reader's business, never a crash; a missing file is
  // an empty hex view.
  std::unique_ptr<QWidget> missing(viewers::makePreviewWidget(QString::fromStdString((dir_ / "none").string()), &kind));
  EXPECT_EQ(kind, PreviewKind::Hex);
  EXPECT_EQ(static_cast<NVQHexView*>(missing.get())->dataSize(), 0);
}

// Audio and video are recognised by their content (the names say nothing here) and loaded by
// the player, which waits for Play: a one-second WAV written by Python's wave module and a
// one-second MP4 from ffmpeg.
TEST(MediaPreview, AudioAndVideoLoadByContentAndWaitForPlay) {
  shell_testing::app();
  testing_support::TempDir dir;
  const std::string wav = (dir / "sound.bin").string(), mp4 = (dir / "movie.bin").string();
  // 8000 frames at 8000 frames a second make one second of 16-bit mono sound.
  ASSERT_EQ(testing_support::runCommand("python3 -c \"import wave,math,struct\n"
                                        "w=wave.open('" + wav + "','wb');w.setnchannels(1);w.setsampwidth(2);"
                                        "w.setframerate(8000)\n"
                                        "w.writeframes(b''.join(struct.pack('<h',int(8000*math.sin(i/10))) "
                                        "for i in range(8000)));w.close()\""),
            0);
  // One second at 10 frames a second gives ten frames, with no sound track.
  ASSERT_EQ(testing_support::runCommand("ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
                                        "-c:v mpeg4 -f mp4 '" + mp4 + "'"),
            0);
  for (const std::string& path : {wav, mp4}) {
    SCOPED_TRACE(path);
    PreviewKind kind;
    std::unique_ptr<QWidget> widget(viewers::makePreviewWidget(QString::fromStdString(path), &kind));
    ASSERT_EQ(kind, PreviewKind::Media);
    auto* player = widget->findChild<QMediaPlayer*>(QStringLiteral("previewPlayer"));
    ASSERT_TRUE(player);
    // The player loads asynchronously and reports no duration until it has read the media, so the
    // event loop must run while the test waits.
    ASSERT_TRUE(shell_testing::waitUntil([&] { return player->duration() > 0; }, 20000)) << player->errorString().toStdString();
    // Accepts 850 to 1150 ms; one video frame alone lasts 100 ms.
    EXPECT_NEAR(player->duration(), 1000, 150);
    // Loading must not have started playback.
    EXPECT_EQ(player->state(), QMediaPlayer::StoppedState);
    widget->resize(400, 300);
    widget->show();
    widget->grab().save(path == wav ? QStringLiteral("preview_audio.png") : QStringLiteral("preview_video.png"));
  }
}

TEST(ViewerSupport, TextGuessLinksAndTheBrowserCommand) {
  // encoding and decoded are compared only where text is true.
  struct Case { QByteArray bytes; bool text; QString encoding; QString decoded; };
  // Entries with embedded zero bytes pass their length, since a plain literal would end at the
  // first zero: FF FE 'h' 0 'i' 0 is six bytes. Byte order marks choose the encoding and are
  // absent from the decoded text. A lone E9 is not valid UTF-8, so "caf\xE9" falls to
  // Windows-1252, where it is é. Without a mark, a zero byte makes the data binary.
  const Case cases[] = {
      {"plain\nlines\n", true, "UTF-8", "plain\nlines\n"},
      {"\xEF\xBB\xBFwith mark", true, "UTF-8", "with mark"},
      {QByteArray("\xFF\xFEh\0i\0", 6), true, "UTF-16LE", "hi"},
      {QByteArray("\xFE\xFF\0h\0i", 6), true, "UTF-16BE", "hi"},
      {"caf\xE9", true, "Windows-1252", QString::fromUtf8("caf\xC3\xA9")},
      {QByteArray("a\0b", 3), false, "", ""},
      {"\x01\x02\x03\x04\x05\x06\x07", false, "", ""},
  };
  for (const Case& c : cases) {
    QString text, encoding;
    EXPECT_EQ(viewers::decodeText(c.bytes, &text, &encoding), c.text) << c.bytes.toHex().constData();
    if (c.text) {
      EXPECT_EQ(encoding, c.encoding);
      EXPECT_EQ(text, c.decoded);
    }
  }
  using viewers::LinkAction;
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("file:///opt/help/index.htm"))), LinkAction::ShowHere);
  // A relative link has no scheme and counts as a page of the help itself.
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("hex.htm"))), LinkAction::ShowHere);
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("https://example.org/"))), LinkAction::HandToBrowser);
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("mailto:a@b.c"))), LinkAction::HandToBrowser);
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("javascript:alert(1)"))), LinkAction::Refuse);
  EXPECT_EQ(viewers::linkAction(QUrl(QStringLiteral("smb://server/share"))), LinkAction::Refuse);

  const QUrl url(QStringLiteral("https://example.org/a b"));
  // Default-constructed and therefore empty, so a PKEXEC_UID in the environment of the test run
  // cannot affect the results. The second argument of browserCommand is the user id, 0 being root.
  QProcessEnvironment env;
  EXPECT_EQ(viewers::browserCommand(url, 1000, env),
            (QStringList{"xdg-open", "https://example.org/a%20b"}));
  // An empty list means that no browser is to be started.
  EXPECT_TRUE(viewers::browserCommand(url, 0, env).isEmpty());  // root, user unknown
  env.insert(QStringLiteral("PKEXEC_UID"), QStringLiteral("0"));
  EXPECT_TRUE(viewers::browserCommand(url, 0, env).isEmpty());  // never the browser as root
  // pkexec sets PKEXEC_UID to the id of the user who called it; with an id other than root's, the
  // command is handed to that user through runuser.
  env.insert(QStringLiteral("PKEXEC_UID"), QStringLiteral("65534"));  // nobody
  const QStringList asUser = viewers::browserCommand(url, 0, env);
  ASSERT_EQ(asUser.size(), 6);
  EXPECT_EQ(asUser.mid(0, 2), (QStringList{"runuser", "-u"}));
  // The element at index 2, the user given to runuser, is not compared. The space in the address
  // must arrive as %20 within a single argument.
  EXPECT_EQ(asUser.mid(3), (QStringList{"--", "xdg-open", "https://example.org/a%20b"}));

  QString path, name;
  EXPECT_TRUE(viewers::parsePreviewMessage(R"({"fileName":"a.jpg","filePath":"/tmp/a.jpg","lang":"en"})", &path, &name));
  EXPECT_EQ(path, QStringLiteral("/tmp/a.jpg"));
  EXPECT_FALSE(viewers::parsePreviewMessage("not json", &path, &name));
  // The address is found by its url= prefix, not by its position.
  EXPECT_EQ(viewers::webViewUrlArgument({"lang=en", "url=file:///x/index.htm"}), QStringLiteral("file:///x/index.htm"));
}

// Starts a program beside the application as the application does and waits for its window.
bool startsAndShows(const QString& program, const QStringList& arguments, const QByteArray& input,
                    const QString& expected) {
  QProcess process;
  process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../qt/") + program, arguments);
  if (!process.waitForStarted(10000)) return false;
  // The newline ends the message. The write channel stays open, so the program does not see the
  // end of its input while the test waits.
  if (!input.isEmpty()) process.write(input + '\n');
  QByteArray out;
  const bool shown = shell_testing::waitUntil([&] {
    // Output is collected across calls because the expected text may arrive split over several
    // reads.
    out += process.readAllStandardOutput();
    return out.contains(expected.toUtf8());
  }, 30000);
  // Kills the program whether or not the text appeared, then waits so that it has ended before the
  // QProcess is destroyed.
  process.kill();
  process.waitForFinished(5000);
  return shown;
}

TEST_F(Carved, ThePreviewerAndTheWebViewerStartAsTheApplicationStartsThem) {
  const QString jpeg = QString::fromStdString(jpeg_.string());
  // The path goes into the JSON unescaped, which works as long as it holds no quotes or
  // backslashes.
  const QByteArray message = R"({"fileName":"photo.jpg","filePath":")" + jpeg.toUtf8() + R"("})";
  EXPECT_TRUE(startsAndShows(QStringLiteral("preview"), {QStringLiteral("protocol=internal")}, message,
                             QStringLiteral("preview: showing photo.jpg (image)")));
  const QString help = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/../qt/locale/en/help/index.htm")).toString();
  // The web viewer gets everything from its arguments; the empty input means nothing is written to
  // it.
  EXPECT_TRUE(startsAndShows(QStringLiteral("webview"), {QStringLiteral("url=") + help, QStringLiteral("lang=en")},
                             {}, QStringLiteral("webview: showing")));
  // A message without a file ends the previewer at once with an error.
  QProcess bad;
  bad.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../qt/preview"), {QStringLiteral("protocol=internal")});
  ASSERT_TRUE(bad.waitForStarted(10000));
  bad.write("{}\n");
  // Ends the program's input after the one message, so it cannot be left waiting for another.
  bad.closeWriteChannel();
  ASSERT_TRUE(bad.waitForFinished(30000));
  EXPECT_EQ(bad.exitCode(), 2);
}

} // namespace
