// close_race_test.cpp: the window closed while the worker runs: the main thread stores the
// interruption and closes the key and the port while the worker stores, sends and reads. Run
// under ThreadSanitizer, these show that the two threads share no state without synchronisation.

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/save_on_close.h"
#include "tests/device_fixture.h"

namespace {

// Holds the worker at the first port call of the given kind once `when` holds, lets the test
// close the window at that moment, and then lets both threads run at once. The worker may make a
// few more port calls while the window closes; then it waits until the close is over, so that on a
// busy machine it cannot run on through later steps before the close has looked at it.
struct Gate {
  std::mutex guard;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool closed = false;
  int calls_since_release = 0;
};
constexpr int CALLS_WHILE_CLOSING = 2;

struct CloseCase {
  const char *what;
  std::function<bool(PortCall)> when;
  // What the close may store: the worker runs on for a few port calls while the window closes, so
  // the close may see the step where the worker was held or the one right after it.
  std::vector<std::int32_t> last_types;
  std::vector<std::int32_t> models;
  bool resume_before;  // a stored MCU resume before the run
};

struct CloseRace : DeviceTest, ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRace, TheCloseStoresWhatTheWorkerWasDoing) {
  const CloseCase &c = GetParam();
  if (c.resume_before) store(50, '5', 0, 0x17);
  attach("//./COM1", MODEL_5, c.resume_before ? "mcu-interrupted" : "", 0x17);

  Gate gate;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> armed{true};
  fake_port_set_call_hook([&](PortCall call) {
    if (std::this_thread::get_id() == main_thread) return;
    if (!armed.load()) {
      std::unique_lock<std::mutex> lock(gate.guard);
      if (++gate.calls_since_release > CALLS_WHILE_CLOSING) gate.changed.wait(lock, [&] { return gate.closed; });
      return;
    }
    if (!c.when(call)) return;
    armed.store(false);
    std::unique_lock<std::mutex> lock(gate.guard);
    gate.held = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.released; });
  });

  std::optional<ProcessEnded> worker_end;
  std::thread worker([&] { worker_end = run_until_end([] { run_update(nullptr); }); });
  {
    std::unique_lock<std::mutex> lock(gate.guard);
    gate.changed.wait(lock, [&] { return gate.held; });
    gate.released = true;
    gate.changed.notify_all();
  }
  // The worker goes on while the window is destroyed; then the process ends, and the worker with it.
  save_on_close();
  fake_port_end_process();
  {
    std::lock_guard<std::mutex> lock(gate.guard);
    gate.closed = true;
    gate.changed.notify_all();
  }
  worker.join();

  ASSERT_TRUE(worker_end) << "the worker ended";
  const ResumeRecord r = memory_store_record();
  EXPECT_EQ(r.err, 50) << c.what;
  EXPECT_THAT(c.models, ::testing::Contains(r.model)) << c.what;
  EXPECT_THAT(c.last_types, ::testing::Contains(r.Last_type)) << c.what;
  // The destination code is known exactly when the model code is.
  EXPECT_EQ(r.dest, r.model == '5' ? 0x17 : 0) << c.what;
  EXPECT_FALSE(memory_store_is_open());
}

bool during(UpdateTarget target, ProtocolPhase phase, PortCall call, PortCall wanted) {
  return call == wanted && current_target() == target && current_phase() == phase;
}

const CloseCase CASES[] = {
    {"identification",
     [](PortCall call) { return call == CALL_WRITE && current_phase() == PHASE_IDENTIFY; },
     {NO_TARGET},
     {0, '5'},
     false},
    {"the power check", [](PortCall call) { return call == CALL_PURGE; }, {NO_TARGET, 1}, {'5'}, false},
    {"DSP-1 START", [](PortCall call) { return during(TARGET_DSP1, PHASE_START, call, CALL_READ); }, {1}, {'5'}, false},
    {"DSP-2 data", [](PortCall call) { return during(TARGET_DSP2, PHASE_WRITE, call, CALL_WRITE); }, {2}, {'5'}, false},
    {"VIDEO-RAM END",
     [](PortCall call) { return during(TARGET_VIDEO_RAM, PHASE_END, call, CALL_READ); },
     {3, 4},
     {'5'},
     false},
    {"MCU data", [](PortCall call) { return during(TARGET_MCU, PHASE_WRITE, call, CALL_READ); }, {0}, {'5'}, false},
    // During the probe the stored resume is kept; once the MCU write starts the close stores it anew.
    {"the resume probe",
     [](PortCall call) { return call == CALL_READ && current_phase() == PHASE_RECOVERY_PROBE; },
     {0},
     {'5'},
     true},
    {"the resumed MCU write",
     [](PortCall call) { return during(TARGET_MCU, PHASE_WRITE, call, CALL_WRITE); },
     {0},
     {'5'},
     true},
};

INSTANTIATE_TEST_SUITE_P(Phases, CloseRace, ::testing::ValuesIn(CASES));

}  // namespace
