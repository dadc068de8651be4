// layer_timing.cpp: the timed copy of the updater for the real-time benchmark: every call of a
// platform layer function is timed around the real one, and a summary is printed at the end.
//
// The platform layer files are compiled with each timed function renamed on the command line
// (-Dport_read=timed_real_port_read and so on; cmake/timed_layers.cmake), so the core's calls
// land here under the original names, and these call the real ones. Portable C++: the same file
// serves any platform's layers. Samples go to storage fixed at build time, so a call allocates
// nothing. When report_final is called, the summary goes to standard output before the real
// report_final shows the final message, one line per function:
//   layer-timing NAME calls N kept K total-ns T median-ns M p90-ns P max-ns X
// (median and 90th percentile over the first K calls), port_read's line followed by
//   over-timeout-ns O full F        O: the sum over all reads of (duration - READ_TIMEOUT_MS),
//                                   F: reads that delivered all the bytes asked for
// and pause_ms's line by
//   requested-ns R                  the sum of the pauses asked for
// and last
//   layer-timing update span-ns S   from the start of the first port_open, which comes after RUN,
//                                   to report_final.
// The counts include the calls before RUN (the first "Ready..." is one status repaint).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "app/ui.h"
#include "serial/port/pause.h"
#include "serial/port/port.h"

// The real functions, renamed in the platform layer files.
PortHandle timed_real_port_open(const char *name);
void timed_real_port_configure(PortHandle port, std::uint32_t baud_rate);
void timed_real_port_purge(PortHandle port);
std::uint32_t timed_real_port_read(PortHandle port, std::uint8_t *into, std::uint32_t room);
void timed_real_port_write(PortHandle port, const std::uint8_t *bytes, std::uint32_t count);
void timed_real_port_close(PortHandle port);
void timed_real_pause_ms(std::uint32_t ms);
void timed_real_redraw_status();
void timed_real_set_progress_range(std::int32_t n);
void timed_real_set_progress_position(std::int32_t p);
[[noreturn]] void timed_real_report_final(const char *text, const char *caption);

namespace {

using Clock = std::chrono::steady_clock;

// Samples kept per function: a whole update makes about 2710 reads, writes, status and progress
// repaints; a search of all ports with a pending resume about 1000 reads. Calls beyond are counted
// and summed, not kept.
constexpr std::uint32_t SAMPLES_KEPT = 16384;
constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t READ_TIMEOUT_NS = static_cast<std::int64_t>(READ_TIMEOUT_MS) * NS_PER_MS;
constexpr int PERCENT_90 = 90;
constexpr int PERCENT_ALL = 100;

enum TimedFunction : int {
  TIMED_PORT_OPEN,
  TIMED_PORT_CONFIGURE,
  TIMED_PORT_PURGE,
  TIMED_PORT_READ,
  TIMED_PORT_WRITE,
  TIMED_PORT_CLOSE,
  TIMED_PAUSE,
  TIMED_REDRAW_STATUS,
  TIMED_PROGRESS_RANGE,
  TIMED_PROGRESS_POSITION,
  TIMED_FUNCTION_COUNT,
};

constexpr const char *TIMED_NAMES[TIMED_FUNCTION_COUNT] = {
    "port_open",  "port_configure", "port_purge",    "port_read",          "port_write",
    "port_close", "pause_ms",       "redraw_status", "set_progress_range", "set_progress_position"};

// One function's calls. The worker makes nearly all of them, the main thread a few (the first
// "Ready..."): each call takes its own slot by the counter.
struct Samples {
  std::atomic<std::uint32_t> calls;
  std::atomic<std::int64_t> total_ns;
  std::atomic<std::int64_t> max_ns;
  std::int64_t kept_ns[SAMPLES_KEPT];
};

Samples samples[TIMED_FUNCTION_COUNT];
std::atomic<std::int64_t> read_over_timeout_ns{0};
std::atomic<std::uint32_t> full_reads{0};
std::atomic<std::int64_t> pause_requested_ns{0};
// Clock ticks of the start of the first port_open; 0 until then.
std::atomic<Clock::rep> first_open_ticks{0};

std::int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

void note(TimedFunction f, Clock::time_point began, Clock::time_point ended) {
  const std::int64_t ns = ns_between(began, ended);
  Samples &s = samples[f];
  const std::uint32_t slot = s.calls.fetch_add(1);
  if (slot < SAMPLES_KEPT) s.kept_ns[slot] = ns;
  s.total_ns.fetch_add(ns);
  std::int64_t seen = s.max_ns.load();
  while (ns > seen && !s.max_ns.compare_exchange_weak(seen, ns)) {
  }
}

// Times one call of a function that returns nothing.
template <typename Call>
void timed(TimedFunction f, Call call) {
  const Clock::time_point began = Clock::now();
  call();
  note(f, began, Clock::now());
}

// The value below which percent % of the sorted values lie (nearest rank).
std::int64_t percentile(const std::int64_t *sorted, std::uint32_t n, int percent) {
  if (n == 0) return 0;
  const std::uint32_t rank =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * percent + PERCENT_ALL - 1) / PERCENT_ALL);
  return sorted[std::max<std::uint32_t>(rank, 1) - 1];
}

void print_summary() {
  for (int f = 0; f < TIMED_FUNCTION_COUNT; ++f) {
    Samples &s = samples[f];
    const std::uint32_t calls = s.calls.load();
    const std::uint32_t kept = std::min(calls, SAMPLES_KEPT);
    std::sort(s.kept_ns, s.kept_ns + kept);
    std::printf("layer-timing %s calls %u kept %u total-ns %lld median-ns %lld p90-ns %lld max-ns %lld", TIMED_NAMES[f],
                calls, kept, static_cast<long long>(s.total_ns.load()),
                static_cast<long long>(percentile(s.kept_ns, kept, PERCENT_ALL / 2)),
                static_cast<long long>(percentile(s.kept_ns, kept, PERCENT_90)),
                static_cast<long long>(s.max_ns.load()));
    if (f == TIMED_PORT_READ)
      std::printf(" over-timeout-ns %lld full %u", static_cast<long long>(read_over_timeout_ns.load()),
                  full_reads.load());
    if (f == TIMED_PAUSE) std::printf(" requested-ns %lld", static_cast<long long>(pause_requested_ns.load()));
    std::printf("\n");
  }
  const Clock::rep first = first_open_ticks.load();
  const std::int64_t span = first == 0 ? 0 : ns_between(Clock::time_point(Clock::duration(first)), Clock::now());
  std::printf("layer-timing update span-ns %lld\n", static_cast<long long>(span));
  std::fflush(stdout);
}

}  // namespace

PortHandle port_open(const char *name) {
  const Clock::time_point began = Clock::now();
  Clock::rep none = 0;
  first_open_ticks.compare_exchange_strong(none, began.time_since_epoch().count());
  const PortHandle opened = timed_real_port_open(name);
  note(TIMED_PORT_OPEN, began, Clock::now());
  return opened;
}

void port_configure(PortHandle port, std::uint32_t baud_rate) {
  timed(TIMED_PORT_CONFIGURE, [&] { timed_real_port_configure(port, baud_rate); });
}

void port_purge(PortHandle port) {
  timed(TIMED_PORT_PURGE, [&] { timed_real_port_purge(port); });
}

std::uint32_t port_read(PortHandle port, std::uint8_t *into, std::uint32_t room) {
  const Clock::time_point began = Clock::now();
  const std::uint32_t delivered = timed_real_port_read(port, into, room);
  const Clock::time_point ended = Clock::now();
  note(TIMED_PORT_READ, began, ended);
  read_over_timeout_ns.fetch_add(ns_between(began, ended) - READ_TIMEOUT_NS);
  if (delivered == room) full_reads.fetch_add(1);
  return delivered;
}

void port_write(PortHandle port, const std::uint8_t *bytes, std::uint32_t count) {
  timed(TIMED_PORT_WRITE, [&] { timed_real_port_write(port, bytes, count); });
}

void port_close(PortHandle port) {
  timed(TIMED_PORT_CLOSE, [&] { timed_real_port_close(port); });
}

void pause_ms(std::uint32_t ms) {
  pause_requested_ns.fetch_add(static_cast<std::int64_t>(ms) * NS_PER_MS);
  timed(TIMED_PAUSE, [&] { timed_real_pause_ms(ms); });
}

void redraw_status() {
  timed(TIMED_REDRAW_STATUS, [] { timed_real_redraw_status(); });
}

void set_progress_range(std::int32_t n) {
  timed(TIMED_PROGRESS_RANGE, [&] { timed_real_set_progress_range(n); });
}

void set_progress_position(std::int32_t p) {
  timed(TIMED_PROGRESS_POSITION, [&] { timed_real_set_progress_position(p); });
}

void report_final(const char *text, const char *caption) {
  print_summary();
  timed_real_report_final(text, caption);
}
