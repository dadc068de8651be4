// recording_ui.cpp: the platform half of the status display for the tests: it records every
// painted status line, progress change and final message, and ends "the process" by throwing.

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/ui.h"
#include "tests/fakes/fakes.h"

namespace {
std::mutex guard;
std::vector<UiEvent> events;
std::atomic<bool> recording{true};

void record(UiEvent event) {
  if (!recording.load()) return;
  std::lock_guard<std::mutex> hold(guard);
  event.at_ms = virtual_now_ms();
  events.push_back(std::move(event));
}
}  // namespace

const std::vector<UiEvent> &ui_log() { return events; }

void ui_reset() {
  std::lock_guard<std::mutex> hold(guard);
  events.clear();
  recording.store(true);
}

void ui_set_recording(bool on) { recording.store(on); }

std::vector<std::string> ui_status_texts() {
  std::lock_guard<std::mutex> hold(guard);
  std::vector<std::string> texts;
  for (const UiEvent &e : events)
    if (e.call == UI_STATUS) texts.push_back(e.text);
  return texts;
}

void format_status_line(char *line, const char *format, std::va_list args) {
  std::vsnprintf(line, STATUS_LINE_SIZE, format, args);
}

void redraw_status() {
  if (!recording.load()) return;
  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  record({UI_STATUS, line, "", 0, 0});
}

void set_progress_range(std::int32_t n) { record({UI_RANGE, "", "", n, 0}); }
void set_progress_position(std::int32_t p) { record({UI_POSITION, "", "", p, 0}); }
void disable_run_button() { record({UI_DISABLE_BUTTON, "", "", 0, 0}); }

void trace_read(std::uint32_t count) { std::printf("Received Data : %d\n", static_cast<int>(count)); }

void report_final(const char *text, const char *caption) {
  set_final_message_begun();
  record({UI_FINAL, text, caption, 0, 0});
  std::fflush(stdout);
  throw ProcessEnded{text, caption};
}
