#pragma once
// Process-wide services that start-up installs before any window exists: the Qt message
// handler that sends Qt's diagnostics to standard error and into the application log, the
// application style with its dark variant, and small pixmap and geometry routines that
// several windows share. The build constants live in common/build_info.h.
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include "backend/media/disks.h"

// Writes "Qt <Kind> Message: <text> (<file>:<line>, <function>)" to standard error (past
// any std::cerr redirection) and the same, without the colon, to the log: debug at level 6,
// warnings at 2, critical and fatal at 1, information at 3. A fatal message shows an error
// box and aborts.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The text a message is logged with, without the kind prefix: "<text> (<file>:<line>, <fn>)"
// where file is the last component of the context's file (either separator).
QString qtMessageText(const QMessageLogContext& context, const QString& message);

// Fusion style; with the setting "AppsUseLightTheme" = 0 the dark palette and the dark style
// sheet of the resources.
void setupApplicationStyle();

// The application's own icon (the compiled-in application image).
QPixmap applicationIconPixmap();

// The pixmap of a media icon: the named icon of the XDG icon theme at the icon's size; a null
// pixmap for a null icon or a name the theme does not know.
QPixmap pixmapFromIcon(const NV::IconPtr& icon);

// A rectangle of the source's size (shrunk to fit the bounds, keeping its proportions, when
// shrink is set and it is at least as large as the bounds in both directions) centred in the
// bounds.
QRect centeredFitRect(const QRect& source, const QRect& bounds, bool shrink);
QRect centeredFitRect(const QSize& source, const QRect& bounds, bool shrink);
QRect centeredFitRect(int width, int height, const QRect& bounds, bool shrink);

QString applicationDirPath();

// Registers the compiled-in resources (images, style sheet, acknowledgements); idempotent.
void initShellResources();
