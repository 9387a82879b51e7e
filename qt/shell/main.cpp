// The program's entry: the controller runs start-up, the event loop and shutdown. The
// arguments only reach QApplication; the program reads no option of its own.
#include "qt/shell/app_controller.h"

int main(int argc, char** argv) {
  AppController controller(argc, argv);
  return controller.run();
}
