// window_qt.h: the updater's main window in Qt 6 Widgets, where Windows is not available: the
// progress bar, the RUN button and the status line, and what creation, painting, RUN and closing do.
#pragma once

#include <QWidget>

class QProgressBar;
class QPushButton;

// Where the windows go: the main window's client area in screen coordinates (the window manager
// adds its frame around it, as Windows does around the same client area), the controls and the
// status line in the main window's client coordinates.
struct Placement {
  int x, y, width, height;
};
inline constexpr Placement MAIN_WINDOW_AREA = {600, 400, 424, 91};
inline constexpr Placement PROGRESS_BAR_AREA = {10, 10, 400, 30};
inline constexpr Placement RUN_BUTTON_AREA = {310, 50, 100, 25};
// The status rectangle: below the progress bar, left of the RUN button; the text's top-left corner
// is its top-left corner.
inline constexpr Placement STATUS_AREA = {20, 50, 280, 20};
inline constexpr char WINDOW_TITLE[] = "Software Updater";
inline constexpr char ICON_NAME[] = "software-updater";

// The main window. Creating it opens the resume store; RUN disables the button and starts the one
// worker; closing it records the interruption (save_on_close) and ends the process.
class UpdaterWindow : public QWidget {
 public:
  UpdaterWindow();
  QProgressBar *progress_bar() const { return progress_bar_; }
  QPushButton *run_button() const { return run_button_; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  void start_update();
  QProgressBar *progress_bar_;
  QPushButton *run_button_;
};

// Ends the program as a close does when something outside ends it: SIGTERM (the session's end, a
// shutdown, kill), SIGHUP (the terminal it was started from closed), SIGINT (Ctrl+C) and SIGQUIT.
// The handler only writes a byte into a socket pair; the main thread's event loop reads it and runs
// save_on_close and end_process there as ordinary code, so the process ends with exit status 0 and
// the record a close would store. A second signal meanwhile changes nothing. A signal that the
// program was started with ignored (nohup, a background job of a script) stays ignored. The same
// when the display goes away under the window (the X server ends with the session), where Qt ends
// the process by exit(). Called once, on the main thread, once the window shows "Ready...".
void end_with_the_session();

// Ends the process with exit status 0 at once, after flushing standard output and error. The Qt
// teardown is skipped on purpose: the worker may still be running, and it must never meet a
// half-destroyed window.
[[noreturn]] void end_process();
