// transfer.h: moves one firmware image into one target over the open port: START, the image in
// acknowledged chunks of 1024 bytes with progress and status, and END.
//
// The update run sets current_target() to a real target and selects the image set first; each
// operation returns only when its exchange is over. A reply that never comes ends the process.
#pragma once

inline constexpr int ACK_ATTEMPTS = 3;  // sends of one data frame before the update gives up

// The status text of every data frame: the target's name and the kilobytes (1000 bytes) of its
// image sent before the frame. A display that shows the transfer its own way knows it by this.
inline constexpr char WRITING_STATUS_FORMAT[] = "%s Writing... %d KByte";

void start_target();
void write_target();
void end_target();
