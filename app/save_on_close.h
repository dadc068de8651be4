// save_on_close.h: what the window's destruction does to the update: records the interruption for
// the next start, closes the store key and the port.
#pragma once

// Stores err 50 with current_target, model_code and dest_code, closes the store key, then the port.
// A close while no target is being written leaves a stored record that calls for an MCU resume as
// it is: nothing was written to the device, and that record is the only way back for a device
// whose MCU firmware is half written.
void save_on_close();
