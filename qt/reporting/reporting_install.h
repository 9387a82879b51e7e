#pragma once
// Puts the reporting services in place of the shell's do-nothing stand-ins: desktop
// notifications, the completion notifications of the main windows, the crash reporter, the
// "Save Support Information" archive, and the program's own crash-dump handler. Called once
// from main, before the application object exists.
#include <QString>
#include <vector>

#include "qt/reporting/crash_report_manager.h"

void installReporting();

// The default question before crash reports leave the machine.
bool askToSendCrashReports(const std::vector<CrashDumpRecord>& dumps);
