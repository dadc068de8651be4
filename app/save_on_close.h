// save_on_close.h: what the window's destruction does to the update: records the interruption for
// the next start, closes the store key and the port.
#pragma once

// Stores err 50 with current_target, model_code and dest_code, closes the store key, then the port.
// A close while no target is being written leaves a stored record that calls for an MCU resume as
// it is: nothing was written to the device, and that record is the only way back for a device
// whose MCU firmware is half written. Once the final message has begun nothing is stored: the
// worker has already stored the record that its message implies.
// Every end of the process from outside runs it: the window closed, a signal, the session's end.
void save_on_close();
