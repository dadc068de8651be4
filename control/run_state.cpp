// run_state.cpp: the shared update bytes, each an atomic so that the window's close handler can
// read what the worker last wrote without a data race.

#include "control/run_state.h"

#include <atomic>

namespace {
std::atomic<UpdateTarget> target{0};
std::atomic<ModelCode> model{0};
std::atomic<std::uint8_t> dest{0};
}  // namespace

UpdateTarget current_target() { return target.load(); }
void set_current_target(UpdateTarget value) { target.store(value); }
ModelCode model_code() { return model.load(); }
void set_model_code(ModelCode code) { model.store(code); }
std::uint8_t dest_code() { return dest.load(); }
void set_dest_code(std::uint8_t code) { dest.store(code); }

void reset_run_state() {
  set_current_target(0);
  set_model_code(0);
  set_dest_code(0);
}
