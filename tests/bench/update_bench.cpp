// update_bench.cpp: what a whole update costs the updater itself, in virtual time: CPU time and
// heap allocations per data frame. The device is a minimal responder that answers every frame at
// once from a fixed buffer, so that the figures are the updater's own; the simulated device is
// measured beside it for comparison. Run: build/native/tests/bench/update_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ostream>

#include "control/resume_record.h"
#include "control/run_state.h"
#include "control/update_run.h"
#include "sim/device.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/sim_line.h"

// Every allocation of the process, counted by count_allocations.cpp.
std::uint64_t allocation_count();

namespace {

constexpr int DATA_FRAMES = 2698;

// A device that answers each write at once: the identification, the power query, and the
// acknowledgement of every frame, for its own target and address. No allocation.
struct Responder {
  std::uint8_t out[64];
  std::uint32_t length = 0;
  std::uint32_t taken = 0;
  // Allocations counted when the first data frame and the MCU's END frame arrived: what the
  // transfers of all five targets allocated, between them.
  std::uint64_t at_first_frame = 0;
  std::uint64_t at_last_end = 0;
};
Responder responder;

void answer(const std::uint8_t *bytes, std::uint32_t n) {
  Responder &r = responder;
  r.taken = r.length = 0;
  if (n > 15 && r.at_first_frame == 0) r.at_first_frame = allocation_count();
  if (n == 13 && bytes[6] == 0 && bytes[9] == 'E') r.at_last_end = allocation_count();
  if (n == 2 && bytes[0] == '?') {
    std::memcpy(r.out, "QVN5-00!\n", 9);
    r.length = 9;
  } else if (n == 5 && std::memcmp(bytes, "P1P?\n", 5) == 0) {
    std::memcpy(r.out, "P1P1\n", 5);
    r.length = 5;
  } else if (n == 13) {  // START or END: echo the command
    std::memcpy(r.out, "MPSEND", 6);
    std::memcpy(r.out + 6, bytes + 6, 7);
    r.length = 13;
  } else if (n > 15) {  // data frame
    std::memcpy(r.out, "MPSEND", 6);
    r.out[6] = bytes[6];
    r.out[7] = 4;
    r.out[8] = 0;
    std::memcpy(r.out + 9, bytes + 9, 4);
    r.out[13] = bytes[9] ^ bytes[11];
    r.out[14] = bytes[10] ^ bytes[12];
    r.length = 15;
  }
}

LinePeer responder_line() {
  LinePeer peer{};
  peer.written = [](void *, const std::uint8_t *bytes, std::uint32_t n, std::uint64_t) { answer(bytes, n); };
  peer.deliver = [](void *, std::uint8_t *into, std::uint32_t room, std::uint64_t) {
    const std::uint32_t n = std::min(room, responder.length - responder.taken);
    std::memcpy(into, responder.out + responder.taken, n);
    responder.taken += n;
    return n;
  };
  peer.ready_count = [](void *, std::uint64_t) { return responder.length - responder.taken; };
  peer.next_ready_ms = [](void *, std::uint64_t) { return UINT64_MAX; };
  return peer;
}

// One whole update of model '5' on COM1, to its final message. Returns the heap allocations made
// while the update ran (not those of setting up the line).
std::uint64_t whole_update(LinePeer line) {
  reset_process();
  fake_port_set_logging(false);
  ui_set_recording(false);
  open_resume_store();
  set_current_target(NO_TARGET);
  fake_port_attach("//./COM1", line);
  const std::uint64_t before = allocation_count();
  try {
    run_update(nullptr);
  } catch (const ProcessEnded &end) {
    if (end.text != "Update END!!!") std::abort();
  }
  return allocation_count() - before;
}

// per_frame: CPU time per data frame; allocs_per_update: every heap allocation of the run, the
// fakes' (the memory store's values) included; virtual_s: the update's length on the line.
void report(benchmark::State &state, std::uint64_t counted_allocations) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["per_frame"] =
      benchmark::Counter(iterations * DATA_FRAMES, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_update"] = static_cast<double>(counted_allocations) / iterations;
  state.counters["virtual_s"] = static_cast<double>(virtual_now_ms()) / 1000.0;
}

void BM_WholeUpdateMinimalDevice(benchmark::State &state) {
  std::uint64_t counted = 0;
  std::uint64_t in_transfers = 0;
  for (auto _ : state) {
    responder = Responder{};
    counted += whole_update(responder_line());
    in_transfers += responder.at_last_end - responder.at_first_frame;
  }
  report(state, counted);
  // Heap allocations per data frame while the five targets are written: the updater's own.
  state.counters["allocs_per_frame"] =
      static_cast<double>(in_transfers) / (static_cast<double>(state.iterations()) * DATA_FRAMES);
}
BENCHMARK(BM_WholeUpdateMinimalDevice)->Unit(benchmark::kMillisecond);

void BM_WholeUpdateSimulatedDevice(benchmark::State &state) {
  SimConfig config;
  config.model_code = MODEL_5;
  static SimDevice device;
  std::uint64_t counted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim_device_init(&device, config);
    state.ResumeTiming();
    counted += whole_update(sim_line(&device));
  }
  report(state, counted);
}
BENCHMARK(BM_WholeUpdateSimulatedDevice)->Unit(benchmark::kMillisecond);

}  // namespace

// The updater writes a trace line per read to standard output; the figures go to the terminal.
int main(int argc, char **argv) {
  const int terminal = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  __gnu_cxx::stdio_filebuf<char> figures_buffer(terminal, std::ios::out);
  std::ostream figures(&figures_buffer);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&figures);
  reporter.SetErrorStream(&figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
