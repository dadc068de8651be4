// sim_support.h: helpers for the simulated device's tests: host frames built here, apart from the
// updater's frame code, and a device driven on a clock of the test's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "sim/device.h"
#include "tests/test_support.h"

// A host frame: "PCSEND" t, the body length, the body, and the two XOR checksums.
inline Bytes host_frame(std::uint8_t target, const Bytes &body) {
  Bytes f = ascii("PCSEND");
  f.push_back(target);
  f.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  f.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  f.insert(f.end(), body.begin(), body.end());
  std::uint8_t even = 0;
  std::uint8_t odd = 0;
  for (std::size_t i = 0; i < body.size(); ++i) (i % 2 == 0 ? even : odd) ^= body[i];
  f.push_back(even);
  f.push_back(odd);
  return f;
}

inline Bytes start_frame(std::uint8_t t) { return host_frame(t, ascii("ST")); }
inline Bytes end_frame(std::uint8_t t) { return host_frame(t, ascii("EN")); }

inline Bytes address_body(std::uint32_t address, const Bytes &data) {
  Bytes body = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

inline Bytes data_frame(std::uint8_t t, std::uint32_t address, const Bytes &data) {
  return host_frame(t, address_body(address, data));
}

// Chunk k (from 0) of target t's image of `model`: its frame as the updater sends it.
inline Bytes chunk_frame(std::uint8_t model, UpdateTarget t, std::uint32_t k) {
  const TargetInfo &info = target_info(t);
  const std::uint8_t *image = find_image_set(model)->images[t];
  const std::uint32_t first = static_cast<std::uint32_t>(info.first_sent_offset) + k * 1024;
  const std::uint32_t n = std::min<std::uint32_t>(1024, static_cast<std::uint32_t>(info.image_size) - first);
  return data_frame(t, info.base_address + k * 1024, Bytes(image + first, image + first + n));
}

inline std::uint32_t chunk_count(UpdateTarget t) {
  const TargetInfo &info = target_info(t);
  return static_cast<std::uint32_t>(info.image_size - info.first_sent_offset + 1023) / 1024;
}

// A device on a clock of the test's own, configured at 115200 and opened.
struct Bench {
  SimDevice d;
  std::uint64_t now = 0;

  explicit Bench(const SimConfig &config = SimConfig{}, std::uint32_t baud = SIM_BAUD_115200) {
    sim_device_init(&d, config);
    sim_device_line_opened(&d, now);
    sim_device_line_configured(&d, baud, now);
  }
  void send(const Bytes &bytes) { sim_device_receive(&d, bytes.data(), static_cast<std::uint32_t>(bytes.size()), now); }
  // Everything ready by now.
  Bytes take() {
    Bytes out(4096);
    out.resize(sim_device_deliver(&d, out.data(), static_cast<std::uint32_t>(out.size()), now));
    return out;
  }
  // Sends, then takes what is ready at once.
  Bytes ask(const Bytes &bytes) {
    send(bytes);
    return take();
  }
  // Lets time pass, then takes what became ready.
  Bytes after(std::uint64_t ms) {
    now += ms;
    return take();
  }
};

// Builds a config from fault text; an empty error means it parsed.
inline SimConfig config_with(const std::string &faults, std::string *error) {
  SimConfig c;
  error->clear();
  if (!sim_parse_faults(faults, &c, error) && error->empty()) *error = "rejected";
  return c;
}
