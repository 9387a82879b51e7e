#pragma once
// What the two child programs beside the application do, kept in a library so that the
// tests can drive it without starting a process:
//  - the previewer shows one file: an image through Qt's image readers, audio and video
//    through Qt Multimedia (played only when the person presses Play), text with its
//    encoding guessed, anything else in the hex view;
//  - the web viewer shows the application's own help pages (local HTML) and hands outside
//    links to the desktop user's browser. It never fetches remote content, and when it runs
//    as root it starts the browser as the user who started the application, never as root.
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace viewers {

enum class PreviewKind { Image, Media, Text, Hex };

// The text of bytes whose encoding is guessed: a UTF-8 or UTF-16 byte-order mark, else valid
// UTF-8, else Windows-1252. False (and nothing) for data that does not look like text (NUL
// bytes without a UTF-16 mark, or many control characters).
bool decodeText(const QByteArray& bytes, QString* text, QString* encoding);

// Whether the file's content (not its name) says audio or video.
bool isMediaFile(const QString& path);

// The widget that previews a file, and what kind of preview it is. Reads at most
// kMaxTextBytes of a text file; a file that cannot be opened gives a hex view of nothing.
constexpr qint64 kMaxTextBytes = qint64(8) << 20;
QWidget* makePreviewWidget(const QString& path, PreviewKind* kind);

// The previewer's message on standard input (one JSON line): the file path and its name, and
// (when given) the byte ranges of the file that the drive could not give, which the copy
// holds filled ("bytes 512 to 1023"; empty for a whole copy).
bool parsePreviewMessage(const QByteArray& line, QString* filePath, QString* fileName,
                         QString* missingBytes = nullptr);

// The previewer's window for a file: its preview over a status line that names the bytes the
// copy lacks ("missingBytes" label), when it lacks any; titled with the file's name.
QWidget* makePreviewWindow(const QString& path, const QString& name, const QString& missingBytes,
                           PreviewKind* kind);

// The web viewer's arguments "key=value": the URL to show.
QString webViewUrlArgument(const QStringList& arguments);

// What a link does: a local file is shown in place, http, https and mailto go to the
// user's browser, anything else is refused.
enum class LinkAction { ShowHere, HandToBrowser, Refuse };
LinkAction linkAction(const QUrl& url);

// The command that opens a URL in the desktop user's browser: xdg-open, run through runuser
// as the user who started the application (PKEXEC_UID or SUDO_UID) when this process is
// root; empty when it is root and that user is unknown or is root itself.
QStringList browserCommand(const QUrl& url, uint effectiveUid, const QProcessEnvironment& environment);

} // namespace viewers
