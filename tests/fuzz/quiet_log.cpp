// Linked into every fuzz harness: the engine's log, Qt's messages and the trace lines some
// units write to std::cerr stay quiet while a harness runs millions of inputs, since their
// lines bury libFuzzer's own report and cost more time than the parsing they describe.
// libFuzzer and the sanitizers write past all three. TESSARIL_FUZZ_LOG=1 lets them through
// again, for replaying one input by hand.
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include <QtGlobal>

#include "common/log.h"

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// A stream buffer that takes every character and keeps none.
class NullBuffer : public std::streambuf {
protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct QuietLog {
  QuietLog()
  {
    const char* wanted = std::getenv("TESSARIL_FUZZ_LOG");
    if (wanted != nullptr && *wanted != '\0' && *wanted != '0') return;
    NV::log::level.store(0);
    qInstallMessageHandler(dropMessage);
    static NullBuffer nothing;
    std::cerr.rdbuf(&nothing);
    std::clog.rdbuf(&nothing);
  }
};

const QuietLog quietLog;

}  // namespace
