// update_run.h: the worker that carries out one whole update, from finding the device to the final
// message, on the normal path or the resume path of an interrupted MCU update. It never returns.
#pragma once

#include <cstdint>

#include "catalogue/catalogue.h"

inline constexpr UpdateTarget TARGET_ORDER[] = {TARGET_DSP1, TARGET_DSP2, TARGET_VIDEO_RAM, TARGET_VIDEO_ROM,
                                                TARGET_MCU};
inline constexpr std::uint8_t IDENTIFY_QUERY[2] = {'?', '\n'};
inline constexpr std::uint8_t IDENTIFY_PREFIX[3] = {'Q', 'V', 'N'};
inline constexpr int IDENTIFY_MODEL_BYTE = 3;
inline constexpr int IDENTIFY_DEST_BYTE = 7;

// The worker thread's routine; the parameter is ignored. Ends the process with exit code 0.
[[noreturn]] void run_update(void *parameter);

// Finds the device (by identification, or by the MCU's START frame when resuming), sets the model
// and destination codes and selects the image set; otherwise ends the process.
void connect_device();

// Selects the image set of code, or closes the port and reports "Please Check Model Number!!!".
void select_image_set(std::uint8_t code);
