// read_timing_bench.cpp: how the POSIX port's reads keep time on a pseudo-terminal, in real time:
// how far past READ_TIMEOUT_MS a read that does not fill up ends (silent line, bytes at line rate,
// bytes all through the read), how soon a read that fills up returns, how soon a hang-up ends a
// read, and the heap allocations of reads and writes. Run: build/native/tests/bench/read_timing_bench

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <semaphore>
#include <thread>

#include "serial/port/port.h"
#include "tests/posix/pty_support.h"

// Every allocation of the process, counted by count_allocations.cpp.
std::uint64_t allocation_count();

namespace {

constexpr int READS = 200;
constexpr int HANG_UPS = 50;
constexpr std::uint32_t REPLY_ROOM = 30;  // what the updater asks of one read
constexpr std::uint32_t BAUD = 115200;
constexpr std::uint32_t TRICKLE_BYTES = REPLY_ROOM - 1;  // never fills the read, so it lasts its time-out
constexpr std::int64_t BYTE_TIME_NS = 86806;             // 10 bits at 115200 baud
constexpr std::int64_t SPREAD_STEP_NS = 3700000;         // 29 bytes over 107 ms, up to the deadline
constexpr std::int64_t HANG_UP_DELAY_NS = 20000000;
constexpr std::int64_t NS_PER_S = 1000000000;
constexpr double NS_PER_US_F = 1000.0;
constexpr double P90 = 0.9;
const std::int64_t READ_TIMEOUT_NS = static_cast<std::int64_t>(READ_TIMEOUT_MS) * US_PER_MS * NS_PER_US;

// Counted around each port_read of the time-out rows.
std::uint64_t read_allocations = 0;
int timed_reads = 0;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

void sleep_until_ns(std::int64_t when) {
  const timespec at{static_cast<time_t>(when / NS_PER_S), static_cast<long>(when % NS_PER_S)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void print_row(const char *what, std::vector<std::int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double share) { return ns[static_cast<std::size_t>(share * (ns.size() - 1))] / NS_PER_US_F; };
  std::printf("  %-46s %9.1f %9.1f %9.1f %9.1f\n", what, ns.front() / NS_PER_US_F, at(0.5), at(P90),
              ns.back() / NS_PER_US_F);
}

void print_header(const char *what) {
  std::printf("\n%s\n  %-46s %9s %9s %9s %9s\n", what, "", "best", "median", "p90", "worst");
}

// READS reads of REPLY_ROOM bytes while a device thread sends `count` bytes `step_ns` apart from the
// start of each read; the overshoot of each read past its time-out.
std::vector<std::int64_t> overshoots(const Pty &pty, PortHandle port, std::uint32_t count, std::int64_t step_ns,
                                     int *short_reads) {
  std::vector<std::int64_t> out;
  out.reserve(READS);
  std::binary_semaphore start{0};
  std::binary_semaphore sent{0};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    for (;;) {
      start.acquire();
      if (stop.load()) return;
      const std::int64_t t0 = monotonic_ns();
      for (std::uint32_t i = 0; i < count; ++i) {
        sleep_until_ns(t0 + static_cast<std::int64_t>(i + 1) * step_ns);
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        (void)!write(pty.master, &byte, 1);
      }
      sent.release();
    }
  });
  std::uint8_t into[REPLY_ROOM];
  for (int i = 0; i < READS; ++i) {
    start.release();
    const std::uint64_t allocations = allocation_count();
    const std::int64_t begin = monotonic_ns();
    const std::uint32_t n = port_read(port, into, REPLY_ROOM);
    out.push_back(monotonic_ns() - begin - READ_TIMEOUT_NS);
    read_allocations += allocation_count() - allocations;
    ++timed_reads;
    sent.acquire();
    if (n != count) ++*short_reads;
    port_purge(port);
  }
  stop = true;
  start.release();
  device.join();
  return out;
}

// The same wait without the port: the system's own lateness in waking a thread, for comparison.
std::vector<std::int64_t> plain_sleeps() {
  std::vector<std::int64_t> out;
  for (int i = 0; i < READS; ++i) {
    const std::int64_t begin = monotonic_ns();
    sleep_until_ns(begin + READ_TIMEOUT_NS);
    out.push_back(monotonic_ns() - begin - READ_TIMEOUT_NS);
  }
  return out;
}

std::vector<std::int64_t> filled_reads(const Pty &pty, PortHandle port) {
  std::vector<std::int64_t> out;
  const Bytes reply(REPLY_ROOM, 0x55);
  std::uint8_t into[REPLY_ROOM];
  for (int i = 0; i < READS; ++i) {
    write_all(pty.master, reply);
    wait_queued(pty.slave, REPLY_ROOM);
    const std::int64_t begin = monotonic_ns();
    port_read(port, into, REPLY_ROOM);
    out.push_back(monotonic_ns() - begin);
  }
  return out;
}

// A new pty for each round; the device closes its end HANG_UP_DELAY_NS into the read.
std::vector<std::int64_t> hang_ups() {
  std::vector<std::int64_t> out;
  for (int i = 0; i < HANG_UPS; ++i) {
    Pty pty;
    if (!open_pty(&pty)) break;
    const PortHandle port = port_open(pty.path.c_str());
    port_configure(port, BAUD);
    std::atomic<std::int64_t> closed_at{0};
    std::thread device([&] {
      sleep_until_ns(monotonic_ns() + HANG_UP_DELAY_NS);
      closed_at = monotonic_ns();
      close_fd(&pty.master);
    });
    std::uint8_t into[REPLY_ROOM];
    port_read(port, into, REPLY_ROOM);
    const std::int64_t returned = monotonic_ns();
    device.join();
    out.push_back(returned - closed_at.load());
    port_close(port);
    close_pty(&pty);
  }
  return out;
}

}  // namespace

int main() {
  Pty pty;
  if (!open_pty(&pty)) {
    std::fprintf(stderr, "cannot open a pseudo-terminal\n");
    return 1;
  }
  const PortHandle port = port_open(pty.path.c_str());
  port_configure(port, BAUD);
  std::printf("POSIX port on a pseudo-terminal, %d reads of %u bytes per row, times in microseconds\n", READS,
              REPLY_ROOM);

  print_header("Overshoot past the 110 ms time-out of a read that does not fill up:");
  int short_reads = 0;
  print_row("silent line", overshoots(pty, port, 0, 0, &short_reads));
  print_row("29 bytes at 115200 baud (87 us apart)", overshoots(pty, port, TRICKLE_BYTES, BYTE_TIME_NS, &short_reads));
  print_row("29 bytes all through the read (3.7 ms apart)",
            overshoots(pty, port, TRICKLE_BYTES, SPREAD_STEP_NS, &short_reads));
  print_row("for comparison: clock_nanosleep, no port", plain_sleeps());
  if (short_reads > 0) std::printf("  (%d reads delivered fewer bytes than were sent)\n", short_reads);

  print_header("A read whose 30 bytes are waiting, from the call to the return:");
  print_row("30 bytes waiting", filled_reads(pty, port));

  print_header("A read when the other end closes 20 ms into it, from the close to the return:");
  print_row("pty master closed", hang_ups());

  const Bytes frame(REPLY_ROOM, 0xAA);
  const std::uint64_t before_writes = allocation_count();
  for (int i = 0; i < READS; ++i) port_write(port, frame.data(), REPLY_ROOM);
  const std::uint64_t write_allocations = allocation_count() - before_writes;
  std::printf("\nHeap allocations: %llu in %d reads, %llu in %d writes\n",
              static_cast<unsigned long long>(read_allocations), timed_reads,
              static_cast<unsigned long long>(write_allocations), READS);
  port_close(port);
  close_pty(&pty);
  return 0;
}
