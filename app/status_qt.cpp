// status_qt.cpp: the platform half of the status display (ui.h) in Qt 6 Widgets. The worker never
// touches a widget: each change runs on the main thread while the worker waits, so that a status
// text has been painted and the progress bar shows its new state when the call returns.

#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/final_messages.h"
#include "app/keep_awake.h"
#include "app/ui.h"
#include "app/window_qt.h"
#include "serial/port/port_lock_posix.h"
#include "serial/port/port_permission_posix.h"

namespace {

QWidget *main_window() { return static_cast<QWidget *>(ui_handles().main_window); }
QProgressBar *progress_bar() { return static_cast<QProgressBar *>(ui_handles().progress_bar); }
QPushButton *run_button() { return static_cast<QPushButton *>(ui_handles().run_button); }

// Runs work on the main thread and returns when it is done: at once when called there, else by a
// blocking queued call. The main thread never waits for the worker, so the wait always ends.
template <typename Work>
void on_main_thread(Work work) {
  QWidget *window = main_window();
  if (window == nullptr) return;
  if (QThread::currentThread() == window->thread())
    work();
  else
    QMetaObject::invokeMethod(window, work, Qt::BlockingQueuedConnection);
}

}  // namespace

void format_status_line(char *line, const char *format, std::va_list args) {
  std::vsnprintf(line, STATUS_LINE_SIZE, format, args);
}

// repaint() paints at once: the status rectangle is erased with the window's background, then the
// paint event draws the line, clipped to the rectangle.
void redraw_status() {
  on_main_thread([] { main_window()->repaint(STATUS_AREA.x, STATUS_AREA.y, STATUS_AREA.width, STATUS_AREA.height); });
}

// The paint context is the QPainter of a paint of the main window; its own font and colours are used.
void draw_status(void *paint_context) {
  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  auto *painter = static_cast<QPainter *>(paint_context);
  const QRect from_corner(STATUS_AREA.x, STATUS_AREA.y, main_window()->width(), main_window()->height());
  painter->drawText(from_corner, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                    QString::fromLatin1(line, static_cast<qsizetype>(std::strlen(line))));
}

void set_progress_range(std::int32_t n) {
  on_main_thread([n] { progress_bar()->setRange(0, n); });
}

// The bar holds its position within its range, as the Windows control does: a position beyond the
// end shows a full bar (QProgressBar itself would ignore such a value).
void set_progress_position(std::int32_t p) {
  on_main_thread([p] {
    QProgressBar *bar = progress_bar();
    bar->setValue(std::clamp(p, bar->minimum(), bar->maximum()));
  });
}

void disable_run_button() {
  on_main_thread([] { run_button()->setEnabled(false); });
}

void trace_read(std::uint32_t count) { std::printf("Received Data : %d\n", static_cast<int>(count)); }

// The text also goes to standard output, beside the trace lines, for a person who started the
// program from a terminal (and for scripts). Then a modal box owned by the main window; once it is
// dismissed the process ends with exit status 0. A search that found no port after the system had
// refused some for permission says why in the box, under its unchanged text and caption. The lock
// files of the ports still open go before the process does, which leaves the ports themselves to
// the system.
void report_final(const char *text, const char *caption) {
  set_final_message_begun();
  let_computer_sleep();
  std::printf("Message: \"%s\" (caption \"%s\")\n", text, caption);
  std::fflush(stdout);
  const std::string advice =
      std::strcmp(text, MESSAGE_CONNECTION_FAILURE) == 0 ? port_permission_advice() : std::string();
  on_main_thread([text, caption, &advice] {
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(caption), QString::fromLatin1(text), QMessageBox::Ok,
                    main_window());
    if (!advice.empty()) box.setInformativeText(QString::fromLocal8Bit(advice.c_str()));
    box.exec();
    release_port_locks();
    end_process();
  });
  release_port_locks();
  end_process();
}
