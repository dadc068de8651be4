// pty_support.h: a pseudo-terminal pair for the tests and the benchmark of the POSIX serial port: the
// port opens the slave by its path, the test plays the device on the master.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct Pty {
  int master = -1;
  int slave = -1;  // kept open, as the simulated device keeps it, so the master sees no hang-up
  std::string path;
};

inline constexpr int QUEUE_WAIT_LIMIT_MS = 2000;  // bound on a wait for bytes that must arrive
inline constexpr long QUEUE_POLL_STEP_NS = 200000;
inline constexpr std::int64_t US_PER_S = 1000000;
inline constexpr std::int64_t NS_PER_US = 1000;
inline constexpr std::int64_t US_PER_MS = 1000;

inline std::int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * US_PER_S + now.tv_nsec / NS_PER_US;
}

// A new pair, the slave in raw mode, so that its input queue counts single bytes.
inline bool open_pty(Pty *pty) {
  char name[PATH_MAX];
  if (openpty(&pty->master, &pty->slave, name, nullptr, nullptr) != 0) return false;
  pty->path = name;
  termios raw{};
  tcgetattr(pty->slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(pty->slave, TCSANOW, &raw);
  return true;
}

inline void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

inline void close_pty(Pty *pty) {
  close_fd(&pty->master);
  close_fd(&pty->slave);
}

// Writes every byte to fd (the master is blocking).
inline void write_all(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return;
    }
  }
}

// Bytes waiting in the input queue of a terminal.
inline int queued(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// Waits until at least count bytes wait on fd; false when they did not come within the limit.
inline bool wait_queued(int fd, int count) {
  const std::int64_t give_up = monotonic_us() + QUEUE_WAIT_LIMIT_MS * US_PER_MS;
  const timespec step{0, QUEUE_POLL_STEP_NS};
  while (queued(fd) < count) {
    if (monotonic_us() > give_up) return false;
    nanosleep(&step, nullptr);
  }
  return true;
}

// Reads count bytes from fd, or what came within the limit.
inline Bytes read_bytes(int fd, std::size_t count) {
  Bytes out(count);
  std::size_t got = 0;
  const std::int64_t give_up = monotonic_us() + QUEUE_WAIT_LIMIT_MS * US_PER_MS;
  while (got < count) {
    const std::int64_t left_ms = (give_up - monotonic_us()) / US_PER_MS;
    if (left_ms <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left_ms)) <= 0) continue;
    const ssize_t n = read(fd, out.data() + got, count - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  out.resize(got);
  return out;
}
