// ui.h: the status display that every part of the update reports through: the status line, the
// progress bar, the RUN button and the final message box. The portable half (the StatusLine and
// the handles) lives in status_line.cpp; the platform half in status_win32.cpp, or a recording
// fake in the tests.
#pragma once

#include <cstdarg>
#include <cstdint>

// Window handles, opaque here (HWND on Windows). Null at start; set once before any worker exists.
struct UiHandles {
  void *main_window;
  void *progress_bar;
  void *run_button;
};
UiHandles ui_handles();
void set_ui_handles(void *main_window, void *progress_bar, void *run_button);

inline constexpr int STATUS_LINE_SIZE = 256;

// Clears the StatusLine, formats the text into it (format holds at most one %s and one %d) and
// repaints the status rectangle; the new text has been painted when it returns.
void set_status(const char *format, ...);

// Copies the StatusLine, zero-terminated, into out (STATUS_LINE_SIZE bytes).
void copy_status_line(char *out);

// current_target := NO_TARGET, then "Ready...".
void show_ready();

// Set once the worker has begun its final message (success or failure): from then on the record
// holds what the worker stored last, and nothing that ends the process from outside (a close, a
// signal, the end of the session) may store another. Each platform's report_final sets it first.
bool final_message_begun();
void set_final_message_begun();

// The StatusLine empty and no final message begun, as at process start. For tests.
void reset_status_display();

// --- Platform half -------------------------------------------------------------------------
// Formats into the cleared StatusLine; wsprintfA on Windows.
void format_status_line(char *line, const char *format, std::va_list args);
// Repaints the status rectangle of the main window now, background erased first.
void redraw_status();
// Draws the StatusLine at 20, 50 into the paint context of a paint of the main window (an HDC).
void draw_status(void *paint_context);
// The progress bar: range 0..n (32-bit), and position p. Both take effect before they return.
void set_progress_range(std::int32_t n);
void set_progress_position(std::int32_t p);
// Disables the RUN button for the rest of the process.
void disable_run_button();
// Traces one read of a reply wait with the count of bytes it delivered. The window programs write
// "Received Data : n" and a line end to standard output; a terminal program may show it its own way.
void trace_read(std::uint32_t count);
// A modal box with text and caption, owned by the main window; then the process ends with exit
// code 0. report_fatal uses the caption "ERROR".
[[noreturn]] void report_final(const char *text, const char *caption);
[[noreturn]] void report_fatal(const char *text);
