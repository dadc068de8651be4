// terminal_posix.cpp: terminal.h on POSIX systems: standard error as a terminal (isatty, its
// window size), the monotonic clock, and the immediate end of the process.

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/terminal.h"
#include "serial/port/port_lock_posix.h"

namespace {

constexpr char DUMB_TERMINAL[] = "dumb";
constexpr std::uint64_t MS_PER_S = 1000;
constexpr std::uint64_t NS_PER_MS = 1000000;
constexpr unsigned WAIT_FOR_END_S = 3600;

}  // namespace

bool error_stream_redraws() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char *term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, DUMB_TERMINAL) != 0;
}

int error_stream_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return UNKNOWN_COLUMNS;
  return size.ws_col;
}

// Straight to the descriptor, so that nothing waits in a buffer when the process ends. A signal
// that interrupts the write does not cut the text short; a reader that is gone (EPIPE, SIGPIPE
// being ignored) or any other failure drops the rest.
void write_error_stream(const char *text, std::size_t count) {
  std::size_t written = 0;
  while (written < count) {
    const ssize_t n = write(STDERR_FILENO, text + written, count - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;
  }
}

std::uint64_t terminal_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * MS_PER_S + static_cast<std::uint64_t>(now.tv_nsec) / NS_PER_MS;
}

// The lock files of the ports still open go before the process does; the ports themselves are
// left to the system.
void end_process_with(int status) {
  release_port_locks();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void wait_for_process_end() {
  for (;;) sleep(WAIT_FOR_END_S);
}
