// test_support.h: small helpers shared by the native tests: byte strings, running a step that may
// end the process, and counting calls in the fake port's log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fakes.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes ascii(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs step; returns the final message when the step ended the process, nothing when it returned.
inline std::optional<ProcessEnded> run_until_end(const std::function<void()> &step) {
  try {
    step();
  } catch (const ProcessEnded &end) {
    return end;
  }
  return std::nullopt;
}

inline int count_calls(PortCall call) {
  int n = 0;
  for (const PortEvent &e : fake_port_log())
    if (e.call == call) ++n;
  return n;
}

inline std::vector<PortEvent> calls_of(PortCall call) {
  std::vector<PortEvent> out;
  for (const PortEvent &e : fake_port_log())
    if (e.call == call) out.push_back(e);
  return out;
}

inline std::vector<Bytes> written_frames() {
  std::vector<Bytes> out;
  for (const PortEvent &e : fake_port_log())
    if (e.call == CALL_WRITE) out.push_back(e.bytes);
  return out;
}
