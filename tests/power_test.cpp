// power_test.cpp: the power check: on at once, standby, silence and answers that do not count.

#include "protocol/power.h"

#include <gtest/gtest.h>

#include "control/resume_record.h"
#include "control/run_state.h"
#include "serial/channel.h"
#include "tests/test_support.h"

namespace {

// Runs the power check against a scripted port on a virtual clock and judges it by what it wrote,
// when, and what it left in the run state and the store. A script entry gives the write it
// answers, the delay in milliseconds and the bytes. Each test attaches its port through connect
// after SetUp has reset the process. run_until_end comes out false when the check returns normally
// and otherwise carries the text and caption it ended with.
const Bytes QUERY = ascii("P1P?\n");
const Bytes ON = ascii("P1P1\n");

struct PowerTest : ::testing::Test {
  void SetUp() override {
    reset_process();
    open_resume_store();
    memory_store_put_dword("err", 50);  // a record that a failed check must clear
  }
  void connect(const std::vector<ScriptedReply> &script) {
    fake_port_attach("//./COM1", scripted_peer(script));
    open_port("//./COM1");
    // A target is set beforehand so that NO_TARGET after the check shows that the check itself
    // withdrew it.
    set_current_target(TARGET_DSP1);
  }
};

TEST_F(PowerTest, OnAtOnceSendsOneQueryAndNoPause) {
  connect({{1, 10, ON}});
  EXPECT_FALSE(run_until_end(check_power));
  EXPECT_EQ(written_frames(), std::vector<Bytes>{QUERY});
  EXPECT_EQ(virtual_now_ms(), POWER_REPLY_DELAY_MS + READ_TIMEOUT_MS);
  EXPECT_EQ(ui_status_texts(), std::vector<std::string>{"Power ON"});
  EXPECT_EQ(current_target(), NO_TARGET);
  EXPECT_EQ(current_phase(), PHASE_POWER);
}

TEST_F(PowerTest, StandbyIsSwitchedOnTwiceAndGivenTenSeconds) {
  connect({{1, 10, ascii("P1P0\n")}});
  EXPECT_FALSE(run_until_end(check_power));
  EXPECT_EQ(written_frames(), (std::vector<Bytes>{QUERY, ON, ON}));
  const auto writes = calls_of(CALL_WRITE);
  EXPECT_EQ(writes[1].at_ms, writes[2].at_ms) << "back to back";
  EXPECT_EQ(virtual_now_ms(), writes[2].at_ms + POWER_ON_SETTLE_MS);
  EXPECT_EQ(count_calls(CALL_READ), 1) << "nothing is read after the commands";
}

TEST_F(PowerTest, AnswersThatDoNotCount) {
  const Bytes answers[] = {ascii("xP1P1\n"), ascii("P1P1"), ascii("P1P"), ascii("p1p1\n"), ascii("P1P2\n")};
  for (const Bytes &answer : answers) {
    // Each answer gets a fresh process and port, so the write numbers in the script start at 1
    // again and cover all three queries.
    SetUp();
    connect({{1, 10, answer}, {2, 10, answer}, {3, 10, answer}});
    const auto end = run_until_end(check_power);
    ASSERT_TRUE(end) << std::string(answer.begin(), answer.end());
    EXPECT_EQ(end->text, "Power Error!!!");
    EXPECT_EQ(end->caption, "ERROR");
  }
}

TEST_F(PowerTest, ALongerAnswerCountsByItsFirstFiveBytes) {
  connect({{1, 10, ascii("P1P1\nP1P0\n")}});
  EXPECT_FALSE(run_until_end(check_power));
  // The P1P0 behind the first five bytes would mean standby and bring two more writes.
  EXPECT_EQ(count_calls(CALL_WRITE), 1);
}

TEST_F(PowerTest, SilenceGivesThreePurgedQueriesThenClearsTheRecord) {
  connect({});
  const auto end = run_until_end(check_power);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "Power Error!!!");
  std::vector<PortCall> sequence;
  for (const PortEvent &e : fake_port_log())
    if (e.call == CALL_PURGE || e.call == CALL_WRITE) sequence.push_back(e.call);
  EXPECT_EQ(sequence, (std::vector<PortCall>{CALL_PURGE, CALL_WRITE, CALL_PURGE, CALL_WRITE, CALL_PURGE, CALL_WRITE}));
  const ResumeRecord stored = memory_store_record();
  EXPECT_EQ(stored.err, 0);
  EXPECT_EQ(stored.model, 0);
  EXPECT_EQ(stored.Last_type, 0);
  EXPECT_EQ(stored.dest, 0);
}

TEST_F(PowerTest, ALateAnswerIsPurgedBeforeTheNextQuery) {
  // The answer to the first query arrives after its read; the purge drops it, the second is heard.
  connect({{1, 400, ON}, {2, 10, ascii("P1P0\n")}});
  // Had the late P1P1 still been in the buffer, the second read would have taken it for power on
  // and the two ON commands would be absent.
  EXPECT_FALSE(run_until_end(check_power));
  EXPECT_EQ(written_frames(), (std::vector<Bytes>{QUERY, QUERY, ON, ON}));
}

}  // namespace
