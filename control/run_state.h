// run_state.h: the process-wide bytes that describe the update under way: the target being
// written, the device's model and destination codes. Shared by the worker and the main thread.
#pragma once

#include <cstdint>

#include "catalogue/catalogue.h"

// All zero at process start; current_target is NO_TARGET from the moment "Ready..." is shown.
UpdateTarget current_target();
void set_current_target(UpdateTarget target);

// 0 until the device has answered (or the resume record supplied it).
ModelCode model_code();
void set_model_code(ModelCode code);

std::uint8_t dest_code();
void set_dest_code(std::uint8_t code);

// Sets all three back to zero, as at process start. For tests that run many updates in one process.
void reset_run_state();
