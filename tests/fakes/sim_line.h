// sim_line.h: the simulated device behind the fake serial port: a LinePeer that passes the line's
// opens, configurations, purges, writes and reads to a device model, on the virtual clock.
#pragma once

#include "sim/device.h"
#include "tests/fakes/fakes.h"

// A peer leading to `device`, which the caller keeps alive while the line is attached.
LinePeer sim_line(SimDevice *device);
// A device made from config and kept until sim_lines_reset; attach it with sim_line.
SimDevice *sim_line_device(const SimConfig &config);
// Forgets the devices made by sim_line_device.
void sim_lines_reset();
