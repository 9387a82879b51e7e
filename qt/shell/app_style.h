#pragma once
// Process-wide services that start-up installs before any window exists: the Qt message
// handler that sends Qt's diagnostics into the application log (warnings also to standard
// error), the application style with its dark variant, and small pixmap and geometry routines
// that several windows share. The build constants live in common/build_info.h.
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include "backend/media/disks.h"

// Writes "Qt <Kind> Message: <text> (<file>:<line>, <function>)" to the log without the
// colon: debug at level 6, warnings at 2, critical and fatal at 1, information at 3.
// Warnings, critical and fatal messages also go to standard error (past any std::cerr
// redirection); debug and information lines stay off the terminal. A fatal message shows an
// error box and aborts.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The text a message is logged with, without the kind prefix: "<text> (<file>:<line>, <fn>)"
// where file is the last component of the context's file (either separator).
QString qtMessageText(const QMessageLogContext& context, const QString& message);

// applyApplicationStyle: dark when the setting "AppsUseLightTheme" is 0, light when it is any
// other number; without the setting, light at once and dark when the desktop's answer
// (serviceFactories' desktopPrefersDark, not waited for) prefers dark, unless a later setup or
// the person's own choice came first.
void setupApplicationStyle();
// The Fusion style with check-box frames that stand out from their base on either palette;
// dark: the dark palette and the dark style sheet of the resources, otherwise the style's
// own light palette without a style sheet.
void applyApplicationStyle(bool dark);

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
