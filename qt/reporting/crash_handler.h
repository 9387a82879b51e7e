#pragma once
// The program's own crash dumps. A handler for the fatal signals SIGSEGV, SIGABRT and SIGBUS
// writes a small text dump (product, version, signal, fault address, process id, time and a
// backtrace of the crashing thread) into the crash folder and then lets the signal end the
// process as it would have without the handler. Nothing outside the user's own state folder
// is changed: no core pattern, no system service.
//
// The handler runs in a broken process, so it only uses async-signal-safe calls: every path
// and text it needs is prepared when it is installed, numbers are formatted by hand, the
// file is opened with O_EXCL|O_NOFOLLOW and written with write(2). It runs on an alternate
// stack so that a stack overflow is reported too.
#include <string>

namespace NV {

// "$XDG_STATE_HOME/<product>/crashes", else "<home>/.local/state/<product>/crashes".
std::string crashDumpFolder(const std::string& product);

// Creates the folder (mode 0700 for the parts it makes) and installs the handler for the
// three signals; the dumps are named "<product>-<unix time>-<pid>.dmp". False when the
// folder cannot be made or a path is too long; the signals then keep their old handlers.
// Installing again replaces the folder and product.
bool installCrashHandler(const std::string& folder, const std::string& product, const std::string& version);

}  // namespace NV
