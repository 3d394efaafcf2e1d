// A Windows program for gui_tray_wine_test.sh: the Win32 tray icon and log window as the service
// sets them up, driven from outside through the desktop. Its menu: "dump" writes the log window's
// text to the file given as the first argument, "quit" ends it. The left click toggles the log
// window. At start it asks for a balloon and reports when it was shown. Every line it reports goes
// to standard output.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/gui/gui.h"

int main(int argc, char** argv) {
  namespace gui = qor::gui;
  if (argc < 3) {
    std::fprintf(stderr, "usage: tray_probe <dump file> <icon file>\n");
    return 2;
  }
  const std::string dumpFile = argv[1];
  if (!gui::startDesktop()) return 3;
  gui::SetMinimizeBox(false);
  gui::SetMaximizeBox(false);
  gui::SetFixedSize(true);
  gui::LogWindow log("tray probe");
  gui::SetEnableClose(false);

  gui::TrayIcon tray;
  tray.onError = [](std::string_view text) {
    std::printf("error: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  };
  if (tray.setIcon(qor::fs::fromUtf8(argv[2]))) return 4;
  tray.setToolTip("tray probe");
  tray.addAction("dump", [&] {
    std::ofstream(dumpFile, std::ios::binary) << log.text();
    std::printf("dumped\n");
    std::fflush(stdout);
  });
  tray.addAction("quit", [] { gui::Application::instance().quit(0); });
  tray.onLeftClick = [&] { log.setVisible(!log.isVisible()); };
  log.setVisible(false);
  tray.setVisible(true);
  // Asked for at once, as the first-run balloon is: shown once the shell has taken the icon.
  tray.showBalloon("tray probe", "balloon before the tray host", [] {
    std::printf("balloon shown\n");
    std::fflush(stdout);
  });

  // Lines from a task of their own, as the service's tasks log.
  std::thread writer([&] {
    for (int i = 1; i <= 500; ++i) log.appendText("line " + std::to_string(i) + "\r\n");
  });
  const int code = gui::Application::instance().run();
  writer.join();
  tray.dispose();
  return code;
}
