// pty_port_fixture.h: the fixture of the POSIX serial port's tests: a pseudo-terminal pair for each
// test (pty_support.h) under a guard against hangs, the port opened and configured on it, and
// whether a port takes the bytes that the device sends.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "serial/port/port.h"
#include "tests/posix/pty_support.h"

inline constexpr unsigned PTY_HANG_GUARD_S = 30;  // a call that hangs ends the test program instead
inline constexpr std::uint32_t PTY_PORT_BAUD = 115200;

struct PtyPortTest : ::testing::Test {
  Pty pty;
  void SetUp() override {
    alarm(PTY_HANG_GUARD_S);
    ASSERT_TRUE(open_pty(&pty));
  }
  void TearDown() override {
    close_pty(&pty);
    alarm(0);
  }

  // Whether the port reads a byte the device sent: true for a port in use, false for an unusable
  // one (whose reads deliver nothing at once). The byte is discarded either way.
  bool takes_bytes(PortHandle port) {
    const std::uint8_t probe = 0x5A;
    write_all(pty.master, {probe});
    EXPECT_TRUE(wait_queued(pty.slave, 1));
    std::uint8_t got = 0;
    const std::uint32_t n = port_read(port, &got, 1);
    tcflush(pty.slave, TCIFLUSH);
    return n == 1 && got == probe;
  }

  // The port at path, the pty's own when none is given, opened and configured.
  PortHandle open_configured(const std::string &path) {
    const PortHandle port = port_open(path.c_str());
    port_configure(port, PTY_PORT_BAUD);
    return port;
  }
  PortHandle open_configured() { return open_configured(pty.path); }
};
