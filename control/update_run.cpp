// update_run.cpp: one whole update on the worker thread: the record, the connection, the power
// check, the targets in their order, and the final message.

#include "control/update_run.h"

#include "app/final_messages.h"
#include "app/ui.h"
#include "control/resume_record.h"
#include "control/run_state.h"
#include "protocol/frame.h"
#include "protocol/power.h"
#include "protocol/transfer.h"
#include "serial/channel.h"
#include "serial/discovery.h"

namespace {

void transfer_current_target() {
  start_target();
  write_target();
  end_target();
}

}  // namespace

void select_image_set(std::uint8_t code) {
  const ImageSet *set = find_image_set(code);
  if (set == nullptr) {
    close_port();
    report_fatal(MESSAGE_WRONG_MODEL);
  }
  set_current_image_set(set);
}

void connect_device() {
  set_current_target(NO_TARGET);
  set_current_phase(PHASE_IDENTIFY);
  set_status("Port & BaudRate Checking...");
  PortHandle port = NO_PORT;
  if (mcu_resume_pending()) {
    set_status("MCU Update Error Detected... Recovering");
    const ResumeRecord record = resume_record();
    set_model_code(static_cast<ModelCode>(record.model));
    set_dest_code(record.dest);
    set_current_phase(PHASE_RECOVERY_PROBE);
    // A device whose MCU firmware is half written answers only the MCU's START frame.
    std::uint8_t probe[COMMAND_FRAME_LENGTH];
    std::uint8_t probe_ack[COMMAND_FRAME_LENGTH];
    lay_start_frame(probe, TARGET_MCU);
    lay_start_ack(probe_ack, TARGET_MCU);
    port = find_device_port(probe, COMMAND_FRAME_LENGTH, probe_ack, COMMAND_FRAME_LENGTH);
  } else {
    port = find_device_port(IDENTIFY_QUERY, sizeof IDENTIFY_QUERY, IDENTIFY_PREFIX, sizeof IDENTIFY_PREFIX);
    set_model_code(receive_buffer()[IDENTIFY_MODEL_BYTE]);
    set_dest_code(receive_buffer()[IDENTIFY_DEST_BYTE]);
  }
  set_channel_port(port);
  if (port == NO_PORT) report_fatal(MESSAGE_CONNECTION_FAILURE);
  select_image_set(model_code());
}

void run_update(void *) {
  disable_run_button();
  if (!load_resume_record()) clear_resume_record();
  connect_device();
  if (mcu_resume_pending()) {
    set_current_target(static_cast<UpdateTarget>(resume_record().Last_type));
    transfer_current_target();
  } else {
    check_power();
    for (const UpdateTarget t : TARGET_ORDER) {
      set_current_target(t);
      transfer_current_target();
    }
  }
  clear_resume_record();
  report_final(MESSAGE_UPDATE_END, CAPTION_SUCCESS);
}
