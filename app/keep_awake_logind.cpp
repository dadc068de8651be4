// keep_awake_logind.cpp: keep_awake.h on Linux: an inhibitor lock of systemd-logind ("sleep", "idle"
// and "shutdown", mode "block"), asked for over the system D-Bus and held by the file descriptor
// that logind hands back; closing the descriptor releases it.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/keep_awake.h"

namespace {

constexpr char LOGIND_SERVICE[] = "org.freedesktop.login1";
constexpr char LOGIND_PATH[] = "/org/freedesktop/login1";
constexpr char LOGIND_MANAGER[] = "org.freedesktop.login1.Manager";
constexpr char INHIBIT_METHOD[] = "Inhibit";
constexpr char INHIBIT_WHAT[] = "sleep:idle:shutdown";
constexpr char INHIBIT_MODE[] = "block";
// A bus that is there answers at once; one that hangs must not hold the update up for long.
constexpr std::uint64_t INHIBIT_CALL_TIMEOUT_US = 2000000;
constexpr int NO_FD = -1;
// The lowest descriptor the copy of the lock may take: never one of the three standard streams.
constexpr int LOWEST_COPY_FD = 3;

std::atomic<int> lock_fd{NO_FD};

constexpr std::size_t WHY_BYTES = 256;

void say_not_kept_awake(const char *why) {
  std::fprintf(stderr, "%s: the computer is not kept awake during the update (%s)\n", KEEP_AWAKE_WHO, why);
}

// Asks logind for the lock; the descriptor of it, or NO_FD after saying why not (unless the line is
// kept back).
int take_inhibitor_lock(NotKeptAwakeLine line) {
  sd_bus *bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    char why[WHY_BYTES];
    std::snprintf(why, sizeof why, "no system bus: %s", std::strerror(-result));
    if (line == SAY_WHY_NOT_KEPT_AWAKE) say_not_kept_awake(why);
    return NO_FD;
  }
  sd_bus_message *call = nullptr;
  sd_bus_message *reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = NO_FD;
  result = sd_bus_message_new_method_call(bus, &call, LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, INHIBIT_METHOD);
  if (result >= 0)
    result = sd_bus_message_append(call, "ssss", INHIBIT_WHAT, KEEP_AWAKE_WHO, KEEP_AWAKE_WHY, INHIBIT_MODE);
  if (result >= 0) result = sd_bus_call(bus, call, INHIBIT_CALL_TIMEOUT_US, &error, &reply);
  int held = NO_FD;
  if (result >= 0) result = sd_bus_message_read(reply, "h", &held);
  // The descriptor belongs to the reply; the copy outlives it.
  if (result >= 0) fd = fcntl(held, F_DUPFD_CLOEXEC, LOWEST_COPY_FD);
  if (fd < 0) {
    char why[WHY_BYTES];
    if (sd_bus_error_is_set(&error))
      std::snprintf(why, sizeof why, "logind refused or is not there: %s", error.message ? error.message : error.name);
    else
      std::snprintf(why, sizeof why, "logind's lock could not be taken: %s",
                    std::strerror(result < 0 ? -result : errno));
    if (line == SAY_WHY_NOT_KEPT_AWAKE) say_not_kept_awake(why);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

void keep_computer_awake(NotKeptAwakeLine line) {
  if (lock_fd.load() != NO_FD) return;
  lock_fd.store(take_inhibitor_lock(line));
}

void let_computer_sleep() {
  const int fd = lock_fd.exchange(NO_FD);
  if (fd != NO_FD) close(fd);
}
