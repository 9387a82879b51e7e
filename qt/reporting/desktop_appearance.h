#pragma once
// The desktop's own choice of a light or a dark look, as the desktop portal publishes it
// (setting "color-scheme" of the namespace "org.freedesktop.appearance": 1 prefers dark, 2
// prefers light, 0 says nothing). The portal lives on the session bus of the person at the
// desk; the program runs as root, so it asks as that person, the way the notifications are
// sent (desktop_notifier.h): root's own bus is not the desktop's.
#include <QString>
#include <QStringList>
#include <optional>

#include "qt/reporting/desktop_notifier.h"

// True when the desktop prefers dark, false when it prefers light; none when it has no
// preference, there is no portal or nobody to ask. Waits at most timeoutMs for the answer.
std::optional<bool> desktopPrefersDark(const SessionBusTarget& target, int timeoutMs = 1500);

// The argv that asks the portal as target.userName (runuser, then gdbus), giving up after
// timeoutSeconds.
QStringList colorSchemeAsUserCommand(const SessionBusTarget& target, int timeoutSeconds);

// The preference in gdbus's printed answer ("(<<uint32 1>>,)"); none for 0, another number or
// anything else.
std::optional<bool> colorSchemeFromGdbusOutput(const QString& output);
