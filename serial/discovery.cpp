// discovery.cpp: tries every port and baud rate in order until the device answers the query.

#include "serial/discovery.h"

#include "serial/channel.h"
#include "serial/port/pause.h"

const char *const DISCOVERY_PORT_NAMES[DISCOVERY_PORT_COUNT] = {
    "//./COM1", "//./COM2",  "//./COM3",  "//./COM4",  "//./COM5",  "//./COM6",  "//./COM7", "//./COM8",
    "//./COM9", "//./COM10", "//./COM11", "//./COM12", "//./COM13", "//./COM14", "//./COM15"};

PortHandle find_device_port(const std::uint8_t *query, int query_len, const std::uint8_t *expected, int expected_len) {
  for (const char *name : DISCOVERY_PORT_NAMES) {
    const PortHandle port = open_port(name);
    for (const std::uint32_t rate : DISCOVERY_BAUD_RATES) {
      configure_port(port, rate);
      // Nothing is purged between attempts: a late answer is read by the next attempt.
      for (int attempt = 0; attempt < DISCOVERY_ATTEMPTS; ++attempt) {
        send_frame(query, query_len);
        pause_ms(DISCOVERY_REPLY_DELAY_MS);
        receive_reply(current_phase(), query, query_len);
        if (reply_matches(expected, expected_len)) return port;
      }
    }
    close_port();
  }
  return NO_PORT;
}
