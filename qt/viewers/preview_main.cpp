// The previewer beside the application: started with "protocol=internal", it reads one JSON
// line on standard input naming the file and shows it in a window of its own.
#include <QApplication>
#include <QFile>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>

#include "qt/viewers/viewer_support.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::fprintf(stderr, "preview: no message on standard input\n");
    return 2;
  }
  QString path, name;
  if (!viewers::parsePreviewMessage(QByteArray::fromStdString(line), &path, &name)) {
    std::fprintf(stderr, "preview: the message names no file\n");
    return 2;
  }
  viewers::PreviewKind kind;
  QWidget window;
  window.setWindowTitle(name.isEmpty() ? path : name);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(viewers::makePreviewWidget(path, &kind));
  window.resize(800, 600);
  window.show();
  static const char* const kKindNames[] = {"image", "media", "text", "hex"};
  std::printf("preview: showing %s (%s)\n", name.toUtf8().constData(), kKindNames[int(kind)]);
  std::fflush(stdout);
  return app.exec();
}
