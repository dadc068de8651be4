// save_on_close_test.cpp: what closing the window stores, and the stored MCU resume that a close
// outside any transfer must leave alone.

#include "app/save_on_close.h"

#include <gtest/gtest.h>

#include "app/ui.h"
#include "control/resume_record.h"
#include "control/run_state.h"
#include "serial/channel.h"
#include "tests/test_support.h"

namespace {

// Covers what closing the window leaves in the store and in what state it leaves key and port. The
// tests reset the process, prepare the store and the run state a close would find, call
// save_on_close and look at the result. Normally the close writes err 50 with the current model,
// dest and target number. With no target it writes Last_type 5, unless an MCU resume is already
// stored, which then stays untouched.
struct Stored {
  std::int32_t err, model, last_type;
  std::uint8_t dest;
};

void put(const Stored &s) {
  memory_store_put_dword("err", s.err);
  memory_store_put_dword("model", s.model);
  memory_store_put_dword("Last_type", s.last_type);
  memory_store_put_binary("dest", {s.dest});
}

TEST(SaveOnClose, StoresTheInterruptionOrKeepsAPendingMcuResume) {
  struct Case {
    const char *what;
    std::optional<Stored> before;
    UpdateTarget target;
    ModelCode model;
    std::uint8_t dest;
    Stored after;
  };
  // A stored {50, '7', 0, 3} survives a close without a target, whereas {50, '5', 1, 9} has
  // Last_type 1, is no MCU resume and becomes {50, 0, 5, 0}. With a target set, the run state
  // wins: DSP-1 gives Last_type 1, VIDEO-ROM 4 and the MCU 0.
  const Case cases[] = {
      {"before RUN, nothing stored", std::nullopt, NO_TARGET, 0, 0, {50, 0, 5, 0}},
      {"before RUN, MCU resume stored", Stored{50, '7', 0, 3}, NO_TARGET, 0, 0, {50, '7', 0, 3}},
      {"resume probe under way", Stored{50, '5', 0, 9}, NO_TARGET, '5', 9, {50, '5', 0, 9}},
      {"discovery, other record stored", Stored{50, '5', 1, 9}, NO_TARGET, 0, 0, {50, 0, 5, 0}},
      {"power check, all-zero record", Stored{0, 0, 0, 0}, NO_TARGET, '3', 0x44, {50, '3', 5, 0x44}},
      {"during the MCU write", Stored{0, 0, 0, 0}, TARGET_MCU, '5', 0x21, {50, '5', 0, 0x21}},
      {"during the resumed MCU write", Stored{50, '5', 0, 0x21}, TARGET_MCU, '5', 0x21, {50, '5', 0, 0x21}},
      {"during DSP-1", Stored{50, '7', 0, 1}, TARGET_DSP1, '7', 1, {50, '7', 1, 1}},
      {"during VIDEO-ROM", std::nullopt, TARGET_VIDEO_ROM, '3', 0xFE, {50, '3', 4, 0xFE}},
  };
  for (const Case &c : cases) {
    reset_process();
    if (c.before) put(*c.before);
    open_resume_store();
    set_current_target(c.target);
    set_model_code(c.model);
    set_dest_code(c.dest);
    save_on_close();
    const ResumeRecord r = memory_store_record();
    EXPECT_EQ(r.err, c.after.err) << c.what;
    EXPECT_EQ(r.model, c.after.model) << c.what;
    EXPECT_EQ(r.Last_type, c.after.last_type) << c.what;
    EXPECT_EQ(r.dest, c.after.dest) << c.what;
    EXPECT_FALSE(memory_store_is_open()) << c.what;
    EXPECT_EQ(resume_store_key(), NO_STORE_KEY) << c.what;
  }
}

// The worker stores before its final message ("Update END!!!" all zero, "Data Receive Error!!!" the
// interruption); an end from outside after that must not replace it.
TEST(SaveOnClose, AfterTheFinalMessageHasBegunStoresNothing) {
  reset_process();
  put({0, 0, 0, 0});
  open_resume_store();
  set_current_target(TARGET_MCU);
  // With this target, model and dest a close would otherwise store {50, '5', 0, 0x21}, as the
  // table above shows, so four zeros prove that the record was not replaced.
  set_model_code('5');
  set_dest_code(0x21);
  set_final_message_begun();
  save_on_close();
  const ResumeRecord r = memory_store_record();
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.model, 0);
  EXPECT_EQ(r.Last_type, 0);
  EXPECT_EQ(r.dest, 0);
  EXPECT_FALSE(memory_store_is_open());
}

TEST(SaveOnClose, ClosesTheKeyBeforeThePort) {
  reset_process();
  fake_port_attach_silent("//./COM1");
  open_resume_store();
  open_port("//./COM1");
  set_current_target(TARGET_DSP2);
  save_on_close();
  EXPECT_FALSE(memory_store_is_open());
  ASSERT_FALSE(fake_port_log().empty());
  EXPECT_EQ(fake_port_log().back().call, CALL_CLOSE);
  EXPECT_TRUE(fake_port_log().back().usable);
  EXPECT_EQ(memory_store_calls().back().name, "dest") << "the record is stored while the key is open";
}

TEST(SaveOnClose, BeforeAnyPortWasOpenedClosesNothing) {
  reset_process();
  open_resume_store();
  set_current_target(NO_TARGET);
  save_on_close();
  // One event is logged even though no port was opened, so the test looks at its usable flag
  // instead of expecting an empty log.
  ASSERT_EQ(fake_port_log().size(), 1u);
  EXPECT_FALSE(fake_port_log()[0].usable);
}

}  // namespace
