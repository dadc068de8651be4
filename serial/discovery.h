// discovery.h: finds the port and baud rate at which the device answers a query, trying a fixed
// list of ports and rates in a fixed order.
#pragma once

#include <cstdint>

#include "serial/port/port.h"

inline constexpr int DISCOVERY_PORT_COUNT = 15;
extern const char *const DISCOVERY_PORT_NAMES[DISCOVERY_PORT_COUNT];  // "//./COM1" .. "//./COM15"
inline constexpr std::uint32_t DISCOVERY_BAUD_RATES[] = {19200, 115200};
inline constexpr int DISCOVERY_ATTEMPTS = 3;
inline constexpr std::uint32_t DISCOVERY_REPLY_DELAY_MS = 120;

// Sends query on every port and rate in order, three attempts each, and returns the first port
// whose reply begins with the expected bytes: open, configured at that rate and already the
// channel's port. Returns NO_PORT when none answered. The reply is awaited as current_phase()
// requires (Identify: one read; RecoveryProbe: a probe-mode wait).
PortHandle find_device_port(const std::uint8_t *query, int query_len, const std::uint8_t *expected, int expected_len);
