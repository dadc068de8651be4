// pty.cpp: the pseudo-terminal pair of device-sim, its link, line speed and open notifications.

#include "sim/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr std::size_t NOTIFY_BUFFER_BYTES = 4096;

struct SpeedRow {
  speed_t code;
  std::uint32_t baud;
};
// The termios speed codes are symbols, not rates, so a table turns them into numbers. A speed with
// no row, such as B300, comes out of sim_pty_baud as 0.
constexpr SpeedRow SPEEDS[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                               {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                               {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

// Reads errno, so call it right after the failing call, before another can overwrite it.
std::string os_error(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool sim_pty_open(SimPty *pty, std::string *error) {
  char name[PATH_MAX];
  if (openpty(&pty->master, &pty->slave, name, nullptr, nullptr) != 0) {
    *error = os_error("cannot open a pseudo-terminal");
    return false;
  }
  pty->slave_path = name;
  termios raw{};
  tcgetattr(pty->slave, &raw);
  cfmakeraw(&raw);
  // Raw mode stops echo, line editing and newline translation, which would alter binary frames.
  // CLOCAL ignores the modem control lines and CREAD enables receiving.
  raw.c_cflag |= CLOCAL | CREAD;
  tcsetattr(pty->slave, TCSANOW, &raw);
  fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
  fcntl(pty->master, F_SETFD, FD_CLOEXEC);
  fcntl(pty->slave, F_SETFD, FD_CLOEXEC);
  // Opens and closes of the slave by others; without it the caller falls back on idle times.
  pty->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Added after openpty, so the slave's opening there is not counted.
  if (pty->watch >= 0 && inotify_add_watch(pty->watch, name, IN_OPEN | IN_CLOSE) < 0) {
    close(pty->watch);
    pty->watch = -1;
  }
  return true;
}

bool sim_pty_link(SimPty *pty, const std::string &link_path, std::string *error) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone is still found and replaced.
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = "refusing to replace " + link_path + ": it exists and is not a symbolic link";
      return false;
    }
    if (unlink(link_path.c_str()) != 0) {
      *error = os_error("cannot replace the old link " + link_path);
      return false;
    }
  }
  if (symlink(pty->slave_path.c_str(), link_path.c_str()) != 0) {
    *error = os_error("cannot create the link " + link_path);
    return false;
  }
  pty->link_path = link_path;
  pty->linked = true;
  return true;
}

void sim_pty_close(SimPty *pty) {
  if (pty->linked) {
    char target[PATH_MAX];
    const ssize_t n = readlink(pty->link_path.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, hence the explicit length. A link that now leads elsewhere
    // stays.
    if (n >= 0 && pty->slave_path == std::string(target, static_cast<std::size_t>(n))) unlink(pty->link_path.c_str());
    pty->linked = false;
  }
  // Each descriptor becomes -1, so a second call closes nothing twice.
  for (int *fd : {&pty->watch, &pty->slave, &pty->master}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::uint32_t sim_pty_baud(const SimPty *pty) {
  termios t{};
  // On Linux the master reports the slave's settings, which the far end changes.
  if (tcgetattr(pty->master, &t) != 0) return 0;
  const speed_t code = cfgetospeed(&t);
  for (const SpeedRow &row : SPEEDS)
    if (row.code == code) return row.baud;
  return 0;
}

void sim_pty_take_opens(SimPty *pty, int *opens, int *closes) {
  if (pty->watch < 0) return;
  alignas(inotify_event) char buffer[NOTIFY_BUFFER_BYTES];
  for (;;) {
    const ssize_t n = read(pty->watch, buffer, sizeof buffer);
    // The descriptor is non-blocking: an emptied queue gives -1 and ends the loop.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const inotify_event *e = reinterpret_cast<const inotify_event *>(buffer + at);
      if (e->mask & IN_OPEN) ++*opens;
      if (e->mask & IN_CLOSE) ++*closes;
      // Events vary in size: a fixed header, then len bytes of name. With len 0 the step is 16
      // bytes, so a full buffer holds 256 events.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// Flushes only what the master wrote and the slave has not read; the other direction is untouched.
void sim_pty_drop_unread(SimPty *pty) { tcflush(pty->slave, TCIFLUSH); }
