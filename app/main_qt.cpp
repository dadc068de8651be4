// main_qt.cpp: the Linux program's entry point: the port map, the "Software Updater" window with its
// progress bar and RUN button, and the main thread's event loop.

#include <QApplication>
#include <cstdio>

#include "app/ui.h"
#include "app/window_qt.h"
#include "control/resume_record.h"
#include "control/store/config_home_posix.h"
#include "serial/port/port_map.h"

int main(int argc, char **argv) {
  // Each trace line and the final message reach a pipe as they happen, not at the end.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication application(argc, argv);

  const std::string folder = store_folder(RESUME_KEY_PATH);
  set_port_map(load_port_map(folder.empty() ? std::string() : folder + "/" + PORT_MAP_FILE_NAME));
  print_port_map(stdout, port_map());

  UpdaterWindow window;
  set_ui_handles(&window, window.progress_bar(), window.run_button());
  window.show();
  show_ready();
  application.exec();
  end_process();
}
