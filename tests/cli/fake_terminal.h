// fake_terminal.h: the terminal seam (app/terminal.h) for the tests of the command-line program's
// display: standard error captured as text, a terminal of a chosen width or none, the virtual
// clock, and the end of the process thrown as an exception that carries its exit status.
#pragma once

#include <string>
#include <vector>

struct CliProcessEnded {
  int status;
};
// wait_for_process_end: the caller lost the end of the process to another.
struct WaitedForProcessEnd {};

// redraws: standard error is a terminal that takes redraws; columns: its width (0: it does not say).
void fake_terminal_set(bool redraws, int columns);
// Everything written to standard error since the last reset.
std::string fake_terminal_output();
// What a terminal shows after that output: '\r' goes back to the line's start, '\n' to a new line,
// every other byte overwrites the cell under the cursor. One string per line, trailing blanks cut.
std::vector<std::string> fake_terminal_screen();
// The times keep_awake.h's let_computer_sleep was called.
int fake_terminal_sleep_allowed();
