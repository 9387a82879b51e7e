// The hex viewer over a 4 GiB sparse image: the search for a 16-byte pattern placed at its
// end against `grep -obUaP` on the same file, and the view repainting page after page from
// its cache while it scrolls through the image (target: at most 16 ms per page).
//
// Usage: hex_view_bench [runs]. The image is made in $TMPDIR (or /tmp) and removed at the end.
#include <QApplication>
#include <QProcess>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_file.h"
#include "common/byte_stream.h"
#include "qt/hexview/hex_find.h"
#include "qt/hexview/hex_view.h"

namespace {

void report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/hex_view_bench.img";
  const uint64_t size = uint64_t(4) << 30;
  const std::string pattern = "\x7Fhex-bench-\x01\x02\xFE\xFF\x80";  // 16 bytes
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || ::ftruncate(fileno(f), off_t(size)) != 0 || std::fseek(f, long(size - 16), SEEK_SET) != 0 ||
        std::fwrite(pattern.data(), 1, 16, f) != 16) {
      std::fprintf(stderr, "cannot make %s\n", path.c_str());
      return 1;
    }
    std::fclose(f);
  }

  std::vector<double> ours, grep;
  for (int r = 0; r < runs; ++r) {
    auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path));
    stream->open(NV::ByteStream::kModeRead);
    uint64_t found = 0;
    const double t0 = bench::seconds();
    const HexFindOutcome outcome = hexFind(*stream, {pattern, 0, size, true, false}, nullptr, nullptr, &found);
    ours.push_back(bench::seconds() - t0);
    std::printf("run %d: ours %.2f s\n", r + 1, ours.back());
    if (outcome != HexFindOutcome::Found || found != size - 16) {
      std::fprintf(stderr, "search failed\n");
      return 1;
    }
    QString regex;
    for (unsigned char c : pattern) regex += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    QProcess process;
    const double t1 = bench::seconds();
    process.start(QStringLiteral("grep"), {QStringLiteral("-obUaP"), regex, QString::fromStdString(path)});
    // grep holds a "line" in memory, and an image without line feeds is one line of 4 GiB:
    // it gets a minute.
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
      std::printf("run %d: grep did not finish within 60 s\n", r + 1);
    }
    grep.push_back(bench::seconds() - t1);
    std::printf("run %d: grep %.2f s\n", r + 1, grep.back());
    if (process.exitStatus() == QProcess::NormalExit && !process.readAllStandardOutput().startsWith(QByteArray::number(qulonglong(size - 16)))) {
      std::fprintf(stderr, "grep did not find the pattern\n");
    }
  }
  report("search 4 GiB for 16 bytes (ours)", ours, "s");
  report("search 4 GiB for 16 bytes (grep -obUaP)", grep, "s");

  // Scrolling: each page is first read by the view's reader, then repainted from its cache.
  NVQHexView view;
  view.resize(900, 700);
  view.show();
  auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path));
  stream->open(NV::ByteStream::kModeRead);
  view.setByteStream(stream);
  std::vector<double> paints;
  const qint64 page = qint64(view.visibleRows()) * 16;
  for (int i = 0; i < 200; ++i) {
    const qint64 offset = qint64(size / 200) * i;
    view.scrollToOffset(offset);
    QByteArray bytes;
    const double deadline = bench::seconds() + 10;
    while (!view.cachedBytes(view.topOffset(), int(page), &bytes) && bench::seconds() < deadline) {
      view.viewport()->repaint();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double t = bench::seconds();
    view.viewport()->repaint();
    paints.push_back((bench::seconds() - t) * 1000);
  }
  report("repaint one page from the cache", paints, "ms");
  std::remove(path.c_str());
  return 0;
}
