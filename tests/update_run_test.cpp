// update_run_test.cpp: how an update starts: the record load, the connection and the choice of
// images, and the failures that end it before any target is written.

#include "control/update_run.h"

#include <gtest/gtest.h>

#include "control/resume_record.h"
#include "control/run_state.h"
#include "serial/channel.h"
#include "tests/test_support.h"

namespace {

struct UpdateRunTest : ::testing::Test {
  void SetUp() override {
    reset_process();
    open_resume_store();
    set_current_target(NO_TARGET);  // as "Ready..." leaves it
  }
  static void store(std::int32_t err, std::int32_t model, std::int32_t last_type, std::uint8_t dest) {
    memory_store_put_dword("err", err);
    memory_store_put_dword("model", model);
    memory_store_put_dword("Last_type", last_type);
    memory_store_put_binary("dest", {dest});
  }
};

TEST_F(UpdateRunTest, IdentificationWithoutAModelCodeClosesThePort) {
  const Bytes replies[] = {ascii("QVN"), ascii("QVN4---\x01"), concat({ascii("QVN"), {0xB7}})};
  for (const Bytes &reply : replies) {
    SetUp();
    store(50, '7', 1, 6);
    fake_port_attach("//./COM2", scripted_peer({{1, 0, reply}}));
    const auto end = run_until_end([] { run_update(nullptr); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text, "Please Check Model Number!!!");
    EXPECT_EQ(end->caption, "ERROR");
    EXPECT_EQ(fake_port_log().back().call, CALL_CLOSE);
    EXPECT_EQ(fake_port_log().back().name, "//./COM2");
    EXPECT_EQ(current_image_set(), nullptr);
    const ResumeRecord r = memory_store_record();
    EXPECT_EQ(r.err, 50) << "the record is left as it was";
    EXPECT_EQ(r.model, '7');
    EXPECT_EQ(r.Last_type, 1);
    EXPECT_EQ(r.dest, 6);
    std::vector<Bytes> sent_to_device;
    for (const PortEvent &e : calls_of(CALL_WRITE))
      if (e.name == "//./COM2") sent_to_device.push_back(e.bytes);
    EXPECT_EQ(sent_to_device, std::vector<Bytes>{ascii("?\n")}) << "nothing but the query reached the device";
  }
}

TEST_F(UpdateRunTest, NoDeviceAnywhereIsAConnectionFailure) {
  for (int com = 1; com <= 15; ++com) fake_port_attach_silent("//./COM" + std::to_string(com));
  const auto end = run_until_end([] { run_update(nullptr); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "Connection Failure...");
  EXPECT_EQ(count_calls(CALL_OPEN), 15);
  EXPECT_EQ(count_calls(CALL_CLOSE), 15);
  EXPECT_EQ(channel_port(), NO_PORT);
  EXPECT_EQ(ui_status_texts(), std::vector<std::string>{"Port & BaudRate Checking..."});
  // A failed load on a first start stores four zeros before the connection.
  const ResumeRecord r = memory_store_record();
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.Last_type, 0);
}

TEST_F(UpdateRunTest, NoDeviceOnTheResumePathKeepsTheResumeForTheNextStart) {
  store(50, '5', 0, 0x12);
  const auto end = run_until_end([] { run_update(nullptr); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "Connection Failure...");
  EXPECT_EQ(ui_status_texts(),
            (std::vector<std::string>{"Port & BaudRate Checking...", "MCU Update Error Detected... Recovering"}));
  EXPECT_TRUE(stored_resume_pending());
  EXPECT_EQ(memory_store_record().dest, 0x12);
  for (const Bytes &frame : written_frames()) EXPECT_NE(frame, ascii("?\n"));
  EXPECT_EQ(count_calls(CALL_WRITE), 15 * 6);
}

TEST_F(UpdateRunTest, TheWorkerDisablesTheButtonFirst) {
  run_until_end([] { run_update(nullptr); });
  ASSERT_FALSE(ui_log().empty());
  EXPECT_EQ(ui_log().front().call, UI_DISABLE_BUTTON);
}

TEST_F(UpdateRunTest, IdentificationSetsModelAndDestinationCodes) {
  fake_port_attach("//./COM1", scripted_peer({{1, 0, ascii("QVN3abc\x5A")}}));
  run_until_end(connect_device);
  EXPECT_EQ(model_code(), '3');
  EXPECT_EQ(dest_code(), 0x5A);
  EXPECT_EQ(current_image_set(), find_image_set('3'));
  EXPECT_EQ(current_target(), NO_TARGET);
  EXPECT_EQ(current_phase(), PHASE_IDENTIFY);
}

}  // namespace
