// fake_terminal.cpp: the terminal seam and keep_awake.h for the command-line display's tests,
// and ui_reset, with which reset_process() puts the display back as at process start.

#include "tests/cli/fake_terminal.h"

#include <mutex>
#include <vector>

#include "app/keep_awake.h"
#include "app/status_terminal.h"
#include "app/terminal.h"
#include "tests/fakes/fakes.h"

namespace {
std::mutex guard;
std::string output;
bool takes_redraws = false;
int width = UNKNOWN_COLUMNS;
int sleep_allowed = 0;
}  // namespace

void fake_terminal_set(bool redraws, int columns) {
  std::lock_guard<std::mutex> hold(guard);
  takes_redraws = redraws;
  width = columns;
}

std::string fake_terminal_output() {
  std::lock_guard<std::mutex> hold(guard);
  return output;
}

std::vector<std::string> fake_terminal_screen() {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : fake_terminal_output()) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string &line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

int fake_terminal_sleep_allowed() { return sleep_allowed; }

void ui_reset() {
  reset_terminal_display();
  std::lock_guard<std::mutex> hold(guard);
  output.clear();
  takes_redraws = false;
  width = UNKNOWN_COLUMNS;
  sleep_allowed = 0;
}

bool error_stream_redraws() {
  std::lock_guard<std::mutex> hold(guard);
  return takes_redraws;
}

int error_stream_columns() {
  std::lock_guard<std::mutex> hold(guard);
  return width;
}

void write_error_stream(const char *text, std::size_t count) {
  std::lock_guard<std::mutex> hold(guard);
  output.append(text, count);
}

std::uint64_t terminal_clock_ms() { return virtual_now_ms(); }

void end_process_with(int status) { throw CliProcessEnded{status}; }

void wait_for_process_end() { throw WaitedForProcessEnd{}; }

void keep_computer_awake(NotKeptAwakeLine) {}

void let_computer_sleep() { ++sleep_allowed; }
