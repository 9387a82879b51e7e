/*
 * Chooses how to show a file by trying one reading after another, and decides where a link goes.
 * For a preview, the fields that parsePreviewMessage takes from a JSON line go to
 * makePreviewWindow, which frames the widget makePreviewWidget picks: image, then media, then
 * text, with the hex view as the fallback. For a web page, webViewUrlArgument finds the address,
 * linkAction sorts it, and browserCommand builds the command for links that leave the viewer. The
 * functions share no state and answer through return values and out-pointers.
 */
#include "qt/viewers/viewer_support.h"

#include <QFile>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextCodec>

#include <pwd.h>

#include <algorithm>
#include <climits>

#include "common/byte_stream.h"
#include "qt/hexview/hex_view.h"

namespace viewers {

bool decodeText(const QByteArray& bytes, QString* text, QString* encoding) {
  // Both outputs are written even when decoding fails, so a later attempt simply overwrites them;
  // callers must look at the return value first. The state also counts a sequence cut off at the
  // end as a failure.
  auto withCodec = [&](const char* name, int skip) {
    QTextCodec::ConverterState state;
    *text = QTextCodec::codecForName(name)->toUnicode(bytes.constData() + skip, bytes.size() - skip, &state);
    *encoding = QString::fromLatin1(name);
    return state.invalidChars == 0 && state.remainingChars == 0;
  };
  // Marks are tested before the NUL scan because UTF-16 text is full of zero bytes: "A" is 41 00
  // in little-endian order.
  if (bytes.startsWith("\xEF\xBB\xBF")) return withCodec("UTF-8", 3);
  if (bytes.startsWith("\xFF\xFE")) return withCodec("UTF-16LE", 2);
  if (bytes.startsWith("\xFE\xFF")) return withCodec("UTF-16BE", 2);
  int controls = 0;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and count as a control character
    // without this cast.
    const auto u = uchar(c);
    if (u == 0) return false;
    if (u < 32 && u != '\n' && u != '\r' && u != '\t' && u != '\f') ++controls;
  }
  // The allowance grows with the size: 50 bytes may hold 2 control characters, 1000 bytes may hold
  // 12, and a 13th makes them not text.
  if (controls > bytes.size() / 100 + 2) return false;
  if (withCodec("UTF-8", 0)) return true;
  return withCodec("Windows-1252", 0);
}

bool isMediaFile(const QString& path) {
  const QString name = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent).name();
  return name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/"));
}

namespace {

// Minutes do not roll over into hours: 125000 ms gives "2:05" and 3725000 ms gives "62:05".
QString clockText(qint64 ms) {
  const qint64 s = ms / 1000;
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// A player for one file: the picture (blank for audio), Play/Pause, a position slider and
// the time. Nothing plays until the person asks.
QWidget* makeMediaWidget(const QString& path) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("previewMedia"));
  // Parented to the box, so deleting the preview also deletes the player; the other widgets join
  // the box through its layout.
  auto* player = new QMediaPlayer(box);
  player->setObjectName(QStringLiteral("previewPlayer"));
  auto* video = new QVideoWidget;
  player->setVideoOutput(video);
  // Sound alone needs no picture: the video area appears once the player finds a picture.
  video->setVisible(false);
  QObject::connect(player, &QMediaPlayer::videoAvailableChanged, video, &QWidget::setVisible);
  auto* play = new QPushButton(QObject::tr("Play"));
  play->setObjectName(QStringLiteral("previewPlay"));
  auto* position = new QSlider(Qt::Horizontal);
  auto* time = new QLabel(clockText(0));
  auto* controls = new QHBoxLayout;
  controls->addWidget(play);
  controls->addWidget(position, 1);
  controls->addWidget(time);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(video, 1);
  layout->addLayout(controls);
  QObject::connect(play, &QPushButton::clicked, player, [player] {
    if (player->state() == QMediaPlayer::PlayingState)
      player->pause();
    else
      player->play();
  });
  // The caption follows the player's state, not the click, so it also returns to "Play" when the
  // file ends by itself.
  QObject::connect(player, &QMediaPlayer::stateChanged, play, [play](QMediaPlayer::State state) {
    play->setText(state == QMediaPlayer::PlayingState ? QObject::tr("Pause") : QObject::tr("Play"));
  });
  // The slider counts in int milliseconds, so longer durations are clamped to INT_MAX instead of
  // wrapping.
  QObject::connect(player, &QMediaPlayer::durationChanged, position,
                   [position](qint64 ms) { position->setRange(0, int(std::min<qint64>(ms, INT_MAX))); });
  QObject::connect(player, &QMediaPlayer::positionChanged, box, [position, time, player](qint64 ms) {
    // While the handle is held down, playback must not pull it away from the pointer; the time
    // label still updates.
    if (!position->isSliderDown()) position->setValue(int(std::min<qint64>(ms, INT_MAX)));
    time->setText(clockText(ms) + QStringLiteral(" / ") + clockText(player->duration()));
  });
  // sliderMoved comes from dragging and not from setValue, so the position updates above do not
  // come back as seeks.
  QObject::connect(position, &QSlider::sliderMoved, player, [player](int ms) { player->setPosition(ms); });
  // Set after the connections, so the duration and state signals it causes find their receivers.
  player->setMedia(QUrl::fromLocalFile(path));
  return box;
}

}  // namespace

// Sets *kind on every path and returns a widget without a parent, which the caller must own or put
// in a layout.
QWidget* makePreviewWidget(const QString& path, PreviewKind* kind) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // Qt's readers refuse images past their allocation limit, so a hostile header cannot ask
  // for gigabytes.
  if (!reader.format().isEmpty()) {
    // A recognised header does not mean a readable picture: when decoding fails, the file goes on
    // to the media, text and hex attempts.
    const QImage image = reader.read();
    if (!image.isNull()) {
      auto* label = new QLabel;
      label->setObjectName(QStringLiteral("previewImage"));
      label->setPixmap(QPixmap::fromImage(image));
      auto* area = new QScrollArea;
      area->setWidget(label);
      area->setAlignment(Qt::AlignCenter);
      *kind = PreviewKind::Image;
      return area;
    }
  }
  if (isMediaFile(path)) {
    *kind = PreviewKind::Media;
    return makeMediaWidget(path);
  }
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray head = file.read(kMaxTextBytes);
    QString text, encoding;
    // An empty file would pass as text, so it is sent to the hex view explicitly.
    if (!head.isEmpty() && decodeText(head, &text, &encoding)) {
      auto* edit = new QPlainTextEdit;
      edit->setObjectName(QStringLiteral("previewText"));
      edit->setReadOnly(true);
      edit->setPlainText(text);
      edit->setToolTip(encoding);
      *kind = PreviewKind::Text;
      return edit;
    }
  }
  auto* view = new NVQHexView;
  view->setObjectName(QStringLiteral("previewHex"));
  auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.toStdString()));
  // The view gets a null stream when the file does not open, and so shows no bytes.
  view->setByteStream(stream->open(NV::ByteStream::kModeRead) ? stream : nullptr);
  *kind = PreviewKind::Hex;
  return view;
}

// Leaves the outputs untouched when the line is not a JSON object. A field that is absent or not a
// string reads as empty, so only a usable filePath makes this succeed; the name may still be
// empty.
bool parsePreviewMessage(const QByteArray& line, QString* filePath, QString* fileName, QString* missingBytes) {
  const QJsonDocument doc = QJsonDocument::fromJson(line.trimmed());
  if (!doc.isObject()) return false;
  *filePath = doc.object().value(QStringLiteral("filePath")).toString();
  *fileName = doc.object().value(QStringLiteral("fileName")).toString();
  if (missingBytes) *missingBytes = doc.object().value(QStringLiteral("missingBytes")).toString();
  return !filePath->isEmpty();
}

QWidget* makePreviewWindow(const QString& path, const QString& name, const QString& missingBytes,
                           PreviewKind* kind) {
  auto* window = new QWidget;
  window->setWindowTitle(name.isEmpty() ? path : name);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The stretch of 1 gives spare height to the preview, leaving the label below at its natural
  // size.
  layout->addWidget(makePreviewWidget(path, kind), 1);
  if (!missingBytes.isEmpty()) {
    // The copy shown is the one a recovery keeps: every byte the drive gave, the rest filled.
    auto* missing = new QLabel(QObject::tr("Incomplete: the drive could not give %1 of this file; "
                                           "they are shown as zeros.")
                                   .arg(missingBytes));
    missing->setObjectName(QStringLiteral("missingBytes"));
    missing->setWordWrap(true);
    missing->setTextInteractionFlags(Qt::TextSelectableByMouse);
    missing->setContentsMargins(8, 4, 8, 6);
    layout->addWidget(missing);
  }
  return window;
}

QString webViewUrlArgument(const QStringList& arguments) {
  for (const QString& a : arguments)
    if (a.startsWith(QLatin1String("url="))) return a.mid(4);
  return {};
}

LinkAction linkAction(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // An address without a scheme, such as "page.html" or an empty one, counts as local.
  if (url.isLocalFile() || scheme.isEmpty()) return LinkAction::ShowHere;
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
    return LinkAction::HandToBrowser;
  return LinkAction::Refuse;
}

QStringList browserCommand(const QUrl& url, uint effectiveUid, const QProcessEnvironment& environment) {
  const QString target = url.toString(QUrl::FullyEncoded);
  // An ordinary user needs no change of identity, so the environment is not consulted.
  if (effectiveUid != 0) return {QStringLiteral("xdg-open"), target};
  bool ok = false;
  uint uid = environment.value(QStringLiteral("PKEXEC_UID")).toUInt(&ok);
  // SUDO_UID is read only when PKEXEC_UID is absent or not a number; a PKEXEC_UID of 0 ends in the
  // empty result below.
  if (!ok) uid = environment.value(QStringLiteral("SUDO_UID")).toUInt(&ok);
  if (!ok || uid == 0) return {};
  const passwd* user = getpwuid(uid);
  if (!user || !user->pw_name) return {};
  // The name is copied here because getpwuid returns storage that a later call may overwrite. The
  // "--" ends runuser's own options, so what follows is taken as the command.
  return {QStringLiteral("runuser"), QStringLiteral("-u"), QString::fromLocal8Bit(user->pw_name),
          QStringLiteral("--"), QStringLiteral("xdg-open"), target};
}

} // namespace viewers
