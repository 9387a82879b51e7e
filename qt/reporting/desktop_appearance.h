#pragma once
// The desktop's own choice of a light or a dark look, as the desktop portal publishes it
// (setting "color-scheme" of the namespace "org.freedesktop.appearance": 1 prefers dark, 2
// prefers light, 0 says nothing). The portal lives on the session bus of the person at the
// desk; the program runs as root, so it asks as that person, the way the notifications are
// sent (desktop_notifier.h): root's own bus is not the desktop's.
//
// The question goes to a child program (gdbus, started through runuser as the desktop user
// when there is one), never to the bus from this process: a bus that takes the connection and
// then says nothing would hold whoever waits on it. The start does not wait for the answer;
// the program is held to end with the application (child_programs.h), in a process group of
// its own so that runuser's gdbus ends with it, and is killed when it runs over its time.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "qt/reporting/desktop_notifier.h"

// Asks target's portal without waiting (call it on the application's thread). answer runs
// once, on that thread: true when the desktop prefers dark, false when it prefers light;
// none when it states no preference, there is no portal or nobody to ask, the program fails,
// or it has not answered within limit (it is then killed with what it started). A question
// asked while the same one is on its way waits for that one's answer instead of starting
// another program.
void askDesktopPrefersDark(const SessionBusTarget& target, std::function<void(std::optional<bool>)> answer,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The argv that asks the portal as target.userName (runuser, then gdbus), giving up after
// timeoutSeconds.
QStringList colorSchemeAsUserCommand(const SessionBusTarget& target, int timeoutSeconds);

// The preference in gdbus's printed answer ("(<<uint32 1>>,)"); none for 0, another number or
// anything else.
std::optional<bool> colorSchemeFromGdbusOutput(const QString& output);
