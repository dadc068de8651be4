// port_permission_posix.h: what to tell a user whom the system refuses a serial port (EACCES):
// which group the device admits, and the command that makes the user a member of it.
//
// Serial devices belong to a group of their own (dialout on Debian) whose members may open them.
// The group is read from the device itself (stat, then the group database), never assumed.
#pragma once

#include <string>

// Notes that opening device (a path) was refused for permission. The first refusal of each path in
// this process prints one line on standard error: the path, and the group whose membership it
// needs (or, where no group would help, its owner, group and mode). Any thread.
void note_port_permission_refused(const std::string &device);

// The same, noted for port_permission_advice only, with nothing printed: for a listing of the
// ports, which shows the refusal its own way.
void note_port_permission_seen(const std::string &device);

// "" when no port was refused for permission in this process; else one line that says how to get
// the permission, with the command that does it where one does ("... sudo adduser $USER dialout,
// then log out and in again."). Any thread.
std::string port_permission_advice();

// A few words on why this user may not open device: "needs the group dialout" and the like.
std::string port_permission_detail(const std::string &device);
