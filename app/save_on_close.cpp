// save_on_close.cpp: records the interruption when the window is destroyed, then releases the
// store key and the port.

#include "app/save_on_close.h"

#include "app/ui.h"
#include "catalogue/catalogue.h"
#include "control/resume_record.h"
#include "control/run_state.h"
#include "serial/channel.h"

void save_on_close() {
  const UpdateTarget target = current_target();
  // Outside a transfer nothing has been written to the device, so a stored call for an MCU resume
  // still describes the device and must survive the close.
  if (!final_message_begun() && !(target == NO_TARGET && stored_resume_pending())) {
    ResumeRecord record{INTERRUPTED_MARK, static_cast<std::int8_t>(model_code()), static_cast<std::int8_t>(target),
                        dest_code()};
    set_resume_record(record);
    store_resume_record();
  }
  close_resume_store();
  close_port();
}
