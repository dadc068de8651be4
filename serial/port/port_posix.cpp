// port_posix.cpp: the serial port layer of port.h over POSIX terminals: raw 8N1 lines with termios,
// a read that ends on a monotonic deadline, and ports that this process holds alone.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "serial/port/port.h"
#include "serial/port/port_map.h"

namespace {

// A handle holds the descriptor plus one, so that descriptor 0 is not NO_PORT. The unusable handle
// has every bit set, as the Windows layer's INVALID_HANDLE_VALUE has.
constexpr std::intptr_t HANDLE_FD_OFFSET = 1;
PortHandle const UNUSABLE_PORT = reinterpret_cast<PortHandle>(~std::uintptr_t{0});
constexpr int NO_FD = -1;

constexpr std::int64_t NS_PER_S = 1000000000;
constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t READ_TIMEOUT_NS = READ_TIMEOUT_MS * NS_PER_MS;

// Poll results that mean the device went away (adapter pulled, pty master closed, bad descriptor).
constexpr short GONE_EVENTS = POLLHUP | POLLERR | POLLNVAL;

// The prefix that marks a port name ("//./COMn"); other names that start with '/' are device paths.
constexpr char PORT_NAME_PREFIX[] = "//./";

struct SpeedRow {
  std::uint32_t baud;
  speed_t code;
};
// The rates the updater uses (19200, 115200) and their common neighbours; any other rate leaves the
// line's speed as it was.
constexpr SpeedRow SPEEDS[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                               {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

std::once_flag signals_checked;

PortHandle handle_of(int fd) { return reinterpret_cast<PortHandle>(static_cast<std::intptr_t>(fd) + HANDLE_FD_OFFSET); }

// The descriptor of a handle, NO_FD for NO_PORT, the unusable handle and anything out of range.
int fd_of(PortHandle port) {
  if (port == NO_PORT || port == UNUSABLE_PORT) return NO_FD;
  const std::intptr_t fd = reinterpret_cast<std::intptr_t>(port) - HANDLE_FD_OFFSET;
  if (fd < 0 || fd > INT_MAX) return NO_FD;
  return static_cast<int>(fd);
}

// A write to a pipe or socket whose reader is gone raises SIGPIPE, which by default ends the
// process. Terminals answer EIO instead, but a mapped path may be something else, and the updater
// must report a lost port, not die of it: when nobody chose a disposition, ignore the signal. A
// handler the program installed itself is left alone.
void ignore_broken_pipes() {
  std::call_once(signals_checked, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

timespec as_timespec(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / NS_PER_S);
  t.tv_nsec = static_cast<long>(ns % NS_PER_S);
  return t;
}

// Exclusive use: TIOCEXCL makes other opens of the terminal fail (root is exempt); TIOCNXCL
// clears it again. Both are the BSD calls that Linux, the BSDs and macOS share.
void set_exclusive(int fd, bool on) {
#if defined(TIOCEXCL) && defined(TIOCNXCL)
  ioctl(fd, on ? TIOCEXCL : TIOCNXCL);
#else
  (void)fd;
  (void)on;
#endif
}

// Asserts DTR and RTS. Pseudo-terminals have no modem lines and refuse the call; that is harmless.
void raise_dtr_rts(int fd) {
#ifdef TIOCMBIS
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
#else
  (void)fd;
#endif
}

// Opens a device path for this process alone, or gives the unusable handle.
PortHandle open_device(const char *path) {
  // O_NOCTTY: the port never becomes the controlling terminal (so no SIGHUP on hang-up);
  // O_NONBLOCK: the open does not wait for carrier, and reads and writes wait in ppoll instead.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return UNUSABLE_PORT;
  if (!isatty(fd)) {
    close(fd);
    return UNUSABLE_PORT;
  }
  // Another holder of the lock (another updater, or a serial program that locks the same way)
  // keeps the port; its exclusive flag is its own, so it is not touched here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return UNUSABLE_PORT;
  }
  set_exclusive(fd, true);
  return handle_of(fd);
}

// Reads what is waiting, up to room bytes, without waiting. Sets *gone when the device failed.
std::uint32_t read_waiting(int fd, std::uint8_t *into, std::uint32_t room, bool *gone) {
  std::uint32_t got = 0;
  while (got < room) {
    const ssize_t n = read(fd, into + got, room - got);
    if (n > 0) {
      got += static_cast<std::uint32_t>(n);
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // nothing more yet: with VMIN=0 and VTIME=0 an empty queue reads as 0
    } else if (errno != EINTR) {
      *gone = true;  // EIO, ENXIO, ENODEV, EBADF: the device is no longer there
      break;
    }
  }
  return got;
}

// Waits without a time-out until fd takes more bytes; false when the device went away.
bool wait_writable(int fd) {
  for (;;) {
    pollfd watch{fd, POLLOUT, 0};
    const int ready = ppoll(&watch, 1, nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watch.revents & GONE_EVENTS) return false;
    if (watch.revents & POLLOUT) return true;
  }
}

}  // namespace

// "//./COMn" opens the device of place n in the port map; another absolute path opens that path;
// anything else, a place with no device, a path that is no terminal or a port already held gives the
// unusable handle.
PortHandle port_open(const char *name) {
  ignore_broken_pipes();
  if (name == nullptr) return UNUSABLE_PORT;
  if (const int place = port_place(name)) {
    const std::string &device = port_map_device(place);
    return device.empty() ? UNUSABLE_PORT : open_device(device.c_str());
  }
  const std::string_view text(name);
  if (text.empty() || text[0] != '/' || text.starts_with(PORT_NAME_PREFIX)) return UNUSABLE_PORT;
  return open_device(name);
}

// Raw 8N1: every bit below is set or cleared on purpose; all others keep their value. There is no
// POSIX call for the driver's queue sizes (PORT_QUEUE_SIZE): the kernel's own buffers serve.
void port_configure(PortHandle port, std::uint32_t baud_rate) {
  const int fd = fd_of(port);
  if (fd == NO_FD) return;
  termios line{};
  if (tcgetattr(fd, &line) != 0) return;
  // Input: no break signal or flush, no stripping or parity marks, no CR/LF translation, no XON/XOFF.
  line.c_iflag &=
      ~static_cast<tcflag_t>(BRKINT | ISTRIP | INPCK | PARMRK | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  // Output: bytes go out as given.
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET);
  // Local: no echo, no line editing, no signal or other control characters acted on.
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // Control: 8 data bits, no parity, one stop bit, receiver on, modem lines ignored, no RTS/CTS.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  line.c_cflag |= CS8 | CREAD | CLOCAL;
  // A read returns what is waiting at once; port_read does the waiting, on its own deadline.
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  for (const SpeedRow &row : SPEEDS) {
    if (row.baud != baud_rate) continue;
    cfsetispeed(&line, row.code);
    cfsetospeed(&line, row.code);
  }
  tcsetattr(fd, TCSANOW, &line);
  // Discarded after the change, so that nothing received under the old settings is read.
  tcflush(fd, TCIOFLUSH);
  raise_dtr_rts(fd);
}

void port_purge(PortHandle port) {
  const int fd = fd_of(port);
  if (fd != NO_FD) tcflush(fd, TCIOFLUSH);
}

// Waits in ppoll for the time left to one deadline fixed at the start, so that neither a signal
// nor the bytes' arrival stretches the read; the timespec keeps nanoseconds, so nothing is rounded
// to whole milliseconds. A device that goes away ends the read at once with what it has.
std::uint32_t port_read(PortHandle port, std::uint8_t *into, std::uint32_t room) {
  const int fd = fd_of(port);
  if (fd == NO_FD || room == 0) return 0;
  const std::int64_t deadline_ns = monotonic_ns() + READ_TIMEOUT_NS;
  std::uint32_t got = 0;
  bool gone = false;
  for (;;) {
    got += read_waiting(fd, into + got, room - got, &gone);
    if (got == room || gone) return got;
    const std::int64_t left_ns = deadline_ns - monotonic_ns();
    if (left_ns <= 0) return got;
    const timespec left = as_timespec(left_ns);
    pollfd watch{fd, POLLIN, 0};
    const int ready = ppoll(&watch, 1, &left, nullptr);
    if (ready < 0 && errno != EINTR) return got;
    if (ready > 0 && (watch.revents & GONE_EVENTS)) {
      // Take what the driver still holds, then stop: a later read would only see the hang-up again.
      got += read_waiting(fd, into + got, room - got, &gone);
      return got;
    }
  }
}

// Hands every byte to the driver: partial writes go on where they stopped, a full queue is waited
// for without a time-out, and a device that goes away stops the write at once.
void port_write(PortHandle port, const std::uint8_t *bytes, std::uint32_t count) {
  const int fd = fd_of(port);
  if (fd == NO_FD) return;
  std::uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n = write(fd, bytes + sent, count - sent);
    if (n > 0) {
      sent += static_cast<std::uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd)) return;
    } else {
      return;  // EIO, ENXIO, ENODEV, EPIPE, EBADF: the device is no longer there
    }
  }
}

// The exclusive flag is cleared first: it belongs to the terminal, not to this descriptor, and
// would outlive the close on a terminal that another program keeps open.
void port_close(PortHandle port) {
  const int fd = fd_of(port);
  if (fd == NO_FD) return;
  set_exclusive(fd, false);
  flock(fd, LOCK_UN);
  close(fd);
}
