// The main of the models' test programs: GoogleTest inside one QApplication, so that
// widgets, pixmaps and fonts work (the test launcher sets QT_QPA_PLATFORM=offscreen).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
