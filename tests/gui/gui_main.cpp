// The GUI tests run on Qt's offscreen platform: no display server needed, same widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "ui/qt/platform.hpp"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Qt wants a private runtime directory; a fresh one keeps it quiet.
    std::string dir = "/tmp/talvio-gui-XXXXXX";
    if (mkdtemp(dir.data())) setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  talvio::ui::qt::ensure_application();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
