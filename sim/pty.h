// pty.h: the pseudo-terminal that device-sim serves: the pair, the link at a path of the user's
// choosing, the line speed the far end set, and the opens and closes of the far end.
#pragma once

#include <cstdint>
#include <string>

struct SimPty {
  int master = -1;
  int slave = -1;  // kept open, so that the master never sees a hang-up between the updater's opens
  int watch = -1;  // inotify on the slave device: the updater's opens and closes
  std::string slave_path;
  std::string link_path;
  bool linked = false;
};

// Opens the pair, puts the slave in raw mode and the master in non-blocking mode.
bool sim_pty_open(SimPty *pty, std::string *error);
// Makes link_path a symbolic link to the slave. An existing symbolic link is replaced; anything
// else at that path is left alone and refused.
bool sim_pty_link(SimPty *pty, const std::string &link_path, std::string *error);
// Removes the link (when it still leads to this slave) and closes everything.
void sim_pty_close(SimPty *pty);
// The line speed in bits per second that the far end configured; 0 when it is no standard rate.
std::uint32_t sim_pty_baud(const SimPty *pty);
// Reads the pending open and close notifications of the slave; adds their counts.
void sim_pty_take_opens(SimPty *pty, int *opens, int *closes);
// Discards what waits in the slave's input: bytes sent while nobody had the line open are lost,
// as on a serial line.
void sim_pty_drop_unread(SimPty *pty);
