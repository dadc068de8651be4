// pause_posix.cpp: the pause of pause.h on POSIX systems: the calling thread sleeps until a deadline
// on the monotonic clock, so that neither a signal nor a change of the wall clock shortens it.

#include <time.h>

#include <cerrno>

#include "serial/port/pause.h"

namespace {
constexpr long NS_PER_MS = 1000000;
constexpr long NS_PER_S = 1000000000;
}  // namespace

void pause_ms(std::uint32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * NS_PER_MS;
  if (deadline.tv_nsec >= NS_PER_S) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= NS_PER_S;
  }
  // An interrupted sleep goes on to the same deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}
