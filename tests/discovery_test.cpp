// discovery_test.cpp: the order of ports, rates and attempts, and what stays open afterwards.

#include "serial/discovery.h"

#include <gtest/gtest.h>

#include "serial/channel.h"
#include "tests/test_support.h"

namespace {

const Bytes QUERY = ascii("?\n");
const Bytes PREFIX = ascii("QVN");

struct DiscoveryTest : ::testing::Test {
  void SetUp() override { reset_process(); }
  static PortHandle discover() { return find_device_port(QUERY.data(), 2, PREFIX.data(), 3); }

  // The (port, baud) of every write, in order.
  static std::vector<std::pair<std::string, std::uint32_t>> queries() {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    std::uint32_t baud = 0;
    for (const PortEvent &e : fake_port_log()) {
      if (e.call == CALL_CONFIGURE) baud = e.baud;
      if (e.call == CALL_WRITE) out.emplace_back(e.name, baud);
    }
    return out;
  }
};

TEST_F(DiscoveryTest, DeviceOnCom3At115200OnTheThirdAttempt) {
  fake_port_attach_silent("//./COM1");
  fake_port_attach_silent("//./COM2");
  // The sixth query on COM3 is the third at 115200.
  fake_port_attach("//./COM3", scripted_peer({{6, 5, ascii("QVN5xxx\x01")}}));
  fake_port_attach_silent("//./COM4");
  const PortHandle port = discover();
  ASSERT_NE(port, NO_PORT);
  EXPECT_EQ(port, channel_port());

  std::vector<std::pair<std::string, std::uint32_t>> expected;
  for (const char *name : {"//./COM1", "//./COM2", "//./COM3"})
    for (std::uint32_t baud : {19200u, 115200u})
      for (int i = 0; i < 3; ++i) expected.emplace_back(name, baud);
  EXPECT_EQ(queries(), expected);
  for (const PortEvent &e : fake_port_log()) EXPECT_NE(e.name, "//./COM4") << "no later port is opened";
  const auto closes = calls_of(CALL_CLOSE);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].name, "//./COM1");
  EXPECT_EQ(closes[1].name, "//./COM2");
  EXPECT_EQ(receive_buffer()[3], '5');
}

TEST_F(DiscoveryTest, ADeviceAt19200IsNeverTriedAt115200) {
  fake_port_attach("//./COM1", scripted_peer({{1, 0, ascii("QVN7")}}));
  ASSERT_NE(discover(), NO_PORT);
  const auto configures = calls_of(CALL_CONFIGURE);
  ASSERT_EQ(configures.size(), 1u);
  EXPECT_EQ(configures[0].baud, 19200u);
  EXPECT_EQ(count_calls(CALL_WRITE), 1);
  EXPECT_EQ(count_calls(CALL_CLOSE), 0);
}

TEST_F(DiscoveryTest, NoDeviceTriesAllFifteenPortsSixTimesEach) {
  const PortHandle port = discover();
  EXPECT_EQ(port, NO_PORT);
  const auto opens = calls_of(CALL_OPEN);
  ASSERT_EQ(opens.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(opens[static_cast<std::size_t>(i)].name, DISCOVERY_PORT_NAMES[i]);
  EXPECT_EQ(count_calls(CALL_WRITE), 15 * 6);
  EXPECT_EQ(count_calls(CALL_CLOSE), 15);
  // Ports that cannot be opened cost only the pauses: 15 x 6 x 120 ms.
  EXPECT_EQ(virtual_now_ms(), 15u * 6u * DISCOVERY_REPLY_DELAY_MS);
}

TEST_F(DiscoveryTest, SilentPortsCostAPauseAndAReadPerAttempt) {
  for (const char *name : DISCOVERY_PORT_NAMES) fake_port_attach_silent(name);
  EXPECT_EQ(discover(), NO_PORT);
  EXPECT_EQ(virtual_now_ms(), 15u * 6u * (DISCOVERY_REPLY_DELAY_MS + READ_TIMEOUT_MS));
}

TEST_F(DiscoveryTest, ALateAnswerIsReadByTheNextAttempt) {
  // Ready 300 ms after the first query: after the first read (120..230 ms), before the second.
  fake_port_attach("//./COM1", scripted_peer({{1, 300, ascii("QVN3")}}));
  ASSERT_NE(discover(), NO_PORT);
  EXPECT_EQ(count_calls(CALL_WRITE), 2);
  EXPECT_EQ(count_calls(CALL_READ), 2);
  EXPECT_EQ(calls_of(CALL_READ)[1].bytes, ascii("QVN3"));
}

TEST_F(DiscoveryTest, OnlyTheExpectedLengthIsCompared) {
  fake_port_attach("//./COM1", scripted_peer({{1, 0, ascii("QVN5 and much more")}}));
  EXPECT_NE(discover(), NO_PORT);
  reset_process();
  fake_port_attach("//./COM1", scripted_peer({{1, 0, ascii("QV")}}));
  EXPECT_EQ(discover(), NO_PORT);
}

}  // namespace
