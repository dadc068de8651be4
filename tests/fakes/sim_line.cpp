// sim_line.cpp: the adapter from the fake port's LinePeer callbacks to the simulated device.

#include "tests/fakes/sim_line.h"

#include <memory>
#include <vector>

namespace {

std::vector<std::unique_ptr<SimDevice>> devices;

SimDevice *device_of(void *context) { return static_cast<SimDevice *>(context); }

}  // namespace

LinePeer sim_line(SimDevice *device) {
  LinePeer peer{};
  peer.context = device;
  peer.opened = [](void *c, std::uint64_t now) { sim_device_line_opened(device_of(c), now); };
  peer.configured = [](void *c, std::uint32_t baud, std::uint64_t now) {
    sim_device_line_configured(device_of(c), baud, now);
  };
  peer.purged = [](void *c, std::uint64_t now) { sim_device_purge(device_of(c), now); };
  peer.written = [](void *c, const std::uint8_t *bytes, std::uint32_t count, std::uint64_t now) {
    sim_device_receive(device_of(c), bytes, count, now);
  };
  peer.deliver = [](void *c, std::uint8_t *into, std::uint32_t room, std::uint64_t now) {
    return sim_device_deliver(device_of(c), into, room, now);
  };
  peer.ready_count = [](void *c, std::uint64_t now) { return sim_device_ready_count(device_of(c), now); };
  peer.next_ready_ms = [](void *c, std::uint64_t now) { return sim_device_next_ready_ms(device_of(c), now); };
  peer.closed = [](void *c, std::uint64_t now) { sim_device_line_closed(device_of(c), now); };
  return peer;
}

SimDevice *sim_line_device(const SimConfig &config) {
  devices.push_back(std::make_unique<SimDevice>());
  sim_device_init(devices.back().get(), config);
  return devices.back().get();
}

void sim_lines_reset() { devices.clear(); }
