// line_test.cpp: the simulated device behind the fake port, driven by the real serial channel:
// replies land in the ReceiveBuffer, and late replies in the right read of a reply wait, in
// virtual time.

#include <gtest/gtest.h>

#include <optional>

#include "control/run_state.h"
#include "serial/channel.h"
#include "serial/port/port.h"
#include "tests/fakes/sim_line.h"
#include "tests/sim/sim_support.h"

namespace {

constexpr const char *PORT = "//./COM2";

// The data acknowledgement of DSP-1's first chunk (address 0x90010000).
Bytes dsp1_first_ack() {
  return {0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x90, 0x01, 0x90};
}

struct SimLineTest : ::testing::Test {
  void SetUp() override { reset_process(); }

  // A device with the given faults, attached to PORT, which is opened and configured.
  SimDevice *open_device(const std::string &faults, std::uint32_t baud = SIM_BAUD_115200) {
    std::string error;
    SimConfig config;
    EXPECT_TRUE(sim_parse_faults(faults, &config, &error) || faults.empty()) << error;
    SimDevice *d = sim_line_device(config);
    fake_port_attach(PORT, sim_line(d));
    configure_port(open_port(PORT), baud);
    return d;
  }
  static Bytes buffer(std::size_t n) { return Bytes(receive_buffer(), receive_buffer() + n); }
  static int writes() {
    int n = 0;
    for (const PortEvent &e : fake_port_log()) n += e.call == CALL_WRITE;
    return n;
  }
};

TEST_F(SimLineTest, IdentificationReplyLandsInTheReceiveBuffer) {
  SimDevice *d = open_device("");
  const Bytes query = ascii("?\n");
  send_frame(query.data(), 2);
  receive_reply(PHASE_IDENTIFY, query.data(), 2);
  EXPECT_EQ(buffer(10), concat({ascii("QVN7-001\n"), {0}}));
  EXPECT_EQ(virtual_now_ms(), READ_TIMEOUT_MS);  // 9 of 30 bytes: the read waits out its time
  EXPECT_EQ(d->baud, SIM_BAUD_115200);
  EXPECT_EQ(d->opens, 1u);
  EXPECT_EQ(d->purges, 1u);  // configuration purges
}

TEST_F(SimLineTest, DataFrameIsAcknowledgedAndStored) {
  SimDevice *d = open_device("");
  const Bytes frame = chunk_frame(MODEL_7, TARGET_DSP1, 0);
  set_current_target(TARGET_DSP1);
  send_frame(frame.data(), static_cast<int>(frame.size()));
  receive_reply(PHASE_WRITE, frame.data(), static_cast<int>(frame.size()));
  EXPECT_TRUE(reply_matches(dsp1_first_ack().data(), 15));
  EXPECT_EQ(fake_port_read_count(), 1);
  EXPECT_EQ(sim_device_target(d, TARGET_DSP1).bytes_accepted, 1024u);
}

TEST_F(SimLineTest, PaddedReplyEndsTheReadAtOnce) {
  open_device("pad");
  const Bytes frame = start_frame(TARGET_DSP2);
  send_frame(frame.data(), 13);
  receive_reply(PHASE_START, frame.data(), 13);
  EXPECT_EQ(virtual_now_ms(), 0u);
  EXPECT_EQ(buffer(13), concat({ascii("MPSEND"), {2, 2, 0}, ascii("STST")}));
}

TEST_F(SimLineTest, ReplyAtNineteenTwentyWhenOnlyThatRateAnswers) {
  open_device("baud=19200", SIM_BAUD_115200);
  const Bytes query = ascii("?\n");
  send_frame(query.data(), 2);
  receive_reply(PHASE_IDENTIFY, query.data(), 2);
  EXPECT_EQ(buffer(3), Bytes(3, 0));
  configure_port(channel_port(), SIM_BAUD_19200);
  send_frame(query.data(), 2);
  receive_reply(PHASE_IDENTIFY, query.data(), 2);
  EXPECT_EQ(buffer(3), ascii("QVN"));
}

// A late data acknowledgement lands in the read its delay puts it in: read k takes what is ready
// after 110 (k - 1) ms and by 110 k ms after the send, and the reads after the 48th and 49th are
// each preceded by a resend and a 3000 ms pause. Resends while the reply is on its way go
// unanswered.
TEST_F(SimLineTest, LateReplyArrivesInTheReadItsDelayPutsItIn) {
  struct Case {
    std::uint64_t late_ms;
    int reads;   // the read in which the reply arrives
    int writes;  // the frame and its resends
  };
  const Case cases[] = {
      {0, 1, 1},
      {110, 1, 1},
      {111, 2, 1},
      {46 * 110 + 50, 47, 1},
      {47 * 110 + 109, 48, 1},  // complete after the 48th read: no resend
      {48 * 110 + 3000 + 10, 49, 2},
      {48 * 110 + 3000 + 110, 49, 2},
  };
  for (const Case &c : cases) {
    reset_process();
    open_device("late=" + std::to_string(c.late_ms) + "@data");
    set_current_target(TARGET_DSP1);
    const Bytes frame = chunk_frame(MODEL_7, TARGET_DSP1, 0);
    const std::uint64_t sent = virtual_now_ms();
    send_frame(frame.data(), static_cast<int>(frame.size()));
    receive_reply(PHASE_WRITE, frame.data(), static_cast<int>(frame.size()));
    const int reads = c.reads;
    EXPECT_EQ(fake_port_read_count(), reads) << c.late_ms;
    EXPECT_EQ(writes(), c.writes) << c.late_ms;
    const std::uint64_t pauses = c.writes > 1 ? (c.writes - 1) * RESEND_PAUSE_MS : 0;
    EXPECT_EQ(virtual_now_ms() - sent, reads * READ_TIMEOUT_MS + pauses) << c.late_ms;
    EXPECT_TRUE(reply_matches(dsp1_first_ack().data(), 15)) << c.late_ms;
  }
}

TEST_F(SimLineTest, ReplyCompletedOnlyByTheFiftiethReadEndsTheUpdate) {
  open_device("late=" + std::to_string(49 * 110 + 2 * 3000 + 10) + "@data");
  set_current_target(TARGET_DSP1);
  const Bytes frame = chunk_frame(MODEL_7, TARGET_DSP1, 0);
  std::optional<ProcessEnded> end;
  try {
    send_frame(frame.data(), static_cast<int>(frame.size()));
    receive_reply(PHASE_WRITE, frame.data(), static_cast<int>(frame.size()));
  } catch (const ProcessEnded &e) {
    end = e;
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->text, "Data Receive Error!!!");
  EXPECT_EQ(fake_port_read_count(), 50);
  EXPECT_EQ(writes(), 3);
}

}  // namespace
