// The previewer beside the application: started with "protocol=internal", it reads one JSON
// line on standard input naming the file and shows it in a window of its own, saying which
// bytes of it the drive could not give when the copy lacks any.
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "qt/viewers/viewer_support.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::fprintf(stderr, "preview: no message on standard input\n");
    return 2;
  }
  QString path, name, missing;
  if (!viewers::parsePreviewMessage(QByteArray::fromStdString(line), &path, &name, &missing)) {
    std::fprintf(stderr, "preview: the message names no file\n");
    return 2;
  }
  viewers::PreviewKind kind;
  std::unique_ptr<QWidget> window(viewers::makePreviewWindow(path, name, missing, &kind));
  window->resize(800, 600);
  window->show();
  static const char* const kKindNames[] = {"image", "media", "text", "hex"};
  std::printf("preview: showing %s (%s)%s%s\n", name.toUtf8().constData(), kKindNames[int(kind)],
              missing.isEmpty() ? "" : ", missing ", missing.toUtf8().constData());
  std::fflush(stdout);
  return app.exec();
}
