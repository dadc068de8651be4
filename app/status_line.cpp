// status_line.cpp: the portable half of the status display: the StatusLine and the window handles,
// guarded so that the worker's writes and the main thread's paints never race.

#include <atomic>
#include <cstring>
#include <mutex>

#include "app/final_messages.h"
#include "app/ui.h"
#include "control/run_state.h"

namespace {

std::atomic<void *> main_window_handle{nullptr};
std::atomic<void *> progress_bar_handle{nullptr};
std::atomic<void *> run_button_handle{nullptr};

std::mutex line_guard;
char status_line[STATUS_LINE_SIZE];

std::atomic<bool> final_message{false};

}  // namespace

UiHandles ui_handles() { return {main_window_handle.load(), progress_bar_handle.load(), run_button_handle.load()}; }

void set_ui_handles(void *main_window, void *progress_bar, void *run_button) {
  main_window_handle.store(main_window);
  progress_bar_handle.store(progress_bar);
  run_button_handle.store(run_button);
}

void set_status(const char *format, ...) {
  {
    // The lock is released before the repaint: the paint runs on the main thread, which takes it.
    std::lock_guard<std::mutex> hold(line_guard);
    std::memset(status_line, 0, sizeof status_line);
    std::va_list args;
    va_start(args, format);
    format_status_line(status_line, format, args);
    va_end(args);
  }
  redraw_status();
}

void copy_status_line(char *out) {
  std::lock_guard<std::mutex> hold(line_guard);
  std::memcpy(out, status_line, sizeof status_line);
  out[STATUS_LINE_SIZE - 1] = 0;
}

void show_ready() {
  set_current_target(NO_TARGET);
  set_status("Ready...");
}

bool final_message_begun() { return final_message.load(); }
void set_final_message_begun() { final_message.store(true); }

void reset_status_display() {
  std::lock_guard<std::mutex> hold(line_guard);
  std::memset(status_line, 0, sizeof status_line);
  final_message.store(false);
}

void report_fatal(const char *text) { report_final(text, CAPTION_FAILURE); }
