// The main of the front-end test programs: GoogleTest inside one QApplication, so that
// widgets, pixmaps and fonts work (the test launcher sets QT_QPA_PLATFORM=offscreen).
#include <gtest/gtest.h>

#include <QApplication>

// The offscreen platform plugin keeps its screen objects until the process ends and never
// frees them; those allocations are not ours. Everything else stays under the leak check.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
