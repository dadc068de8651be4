// port_probe.cpp: the portable part of port_probe.h: the words a listing shows for each state of a
// port. The probes themselves are in each platform's port layer.

#include "serial/port/port_probe.h"

const char *port_state_text(PortState state) {
  switch (state) {
    case PORT_FREE:
      return "free";
    case PORT_HELD:
      return "held by another program";
    case PORT_MISSING:
      return "missing";
    case PORT_NOT_SERIAL:
      return "not a serial device";
    case PORT_NO_PERMISSION:
      return "no permission";
    case PORT_NOT_MAPPED:
      return "not mapped";
  }
  return "unknown";
}
