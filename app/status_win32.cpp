// status_win32.cpp: the platform half of the status display (ui.h) over USER32 and GDI32: the
// status line formatted, repainted and drawn in the main window, the progress bar, the RUN button
// and the final message box.

#include <windows.h>
// windows.h first: commctrl.h depends on it.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/keep_awake.h"
#include "app/ui.h"
#include "app/window_win32.h"

namespace {

// The status rectangle, in client coordinates of the main window: below the progress bar, left of
// the RUN button. The text is drawn at its top-left corner.
constexpr LONG STATUS_LEFT_PX = 20;
constexpr LONG STATUS_TOP_PX = 50;
constexpr LONG STATUS_RIGHT_PX = 300;
constexpr LONG STATUS_BOTTOM_PX = 70;

constexpr int EXIT_CODE = 0;  // every end of the process, failure or success

HWND as_window(void *handle) { return static_cast<HWND>(handle); }

}  // namespace

void format_status_line(char *line, const char *format, std::va_list args) { wvsprintfA(line, format, args); }

// From the worker thread UpdateWindow has the main thread paint, and returns once it has.
void redraw_status() {
  const HWND window = as_window(ui_handles().main_window);
  const RECT status_rectangle = {STATUS_LEFT_PX, STATUS_TOP_PX, STATUS_RIGHT_PX, STATUS_BOTTOM_PX};
  InvalidateRect(window, &status_rectangle, TRUE);
  UpdateWindow(window);
}

// The paint context's own font and colours: nothing is selected into it.
void draw_status(void *paint_context) {
  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  TextOutA(static_cast<HDC>(paint_context), STATUS_LEFT_PX, STATUS_TOP_PX, line, static_cast<int>(std::strlen(line)));
}

void set_progress_range(std::int32_t n) {
  SendMessageA(as_window(ui_handles().progress_bar), PBM_SETRANGE32, 0, static_cast<LPARAM>(n));
}

void set_progress_position(std::int32_t p) {
  SendMessageA(as_window(ui_handles().progress_bar), PBM_SETPOS, static_cast<WPARAM>(p), 0);
}

void disable_run_button() { EnableWindow(as_window(ui_handles().run_button), FALSE); }

void trace_read(std::uint32_t count) { std::printf("Received Data : %d\n", static_cast<int>(count)); }

// The main window withdraws its reason for holding the session up on its own thread, before the box.
void report_final(const char *text, const char *caption) {
  set_final_message_begun();
  let_computer_sleep();
  const HWND main_window = as_window(ui_handles().main_window);
  SendMessageA(main_window, WM_APP_FINAL_MESSAGE, 0, 0);
  MessageBoxA(main_window, text, caption, MB_OK);
  std::exit(EXIT_CODE);
}
