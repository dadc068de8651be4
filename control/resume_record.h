// resume_record.h: the one record that outlives the process: whether the last update stopped
// part-way, at which target and for which model, so that an interrupted MCU write is resumed at
// the next start. Held in memory and in the per-user store under RESUME_KEY_PATH.
#pragma once

#include <cstdint>

#include "control/store/store.h"

struct ResumeRecord {
  std::int32_t err;        // INTERRUPTED_MARK when an update stopped part-way, else 0
  std::int32_t model;      // the device's model code, widened with its sign; 0 when none
  std::int32_t Last_type;  // the target under way (0..4), or NO_TARGET outside a transfer
  std::uint8_t dest;       // the device's destination code
};

inline constexpr std::int32_t INTERRUPTED_MARK = 50;
inline constexpr char RESUME_KEY_PATH[] = "Software\\VELM_Electronics\\VELM_FW_UPDATER\\0.1";

// The open store key; NO_STORE_KEY until open_resume_store, and again after close_resume_store.
StoreKey resume_store_key();
void set_resume_store_key(StoreKey key);

// Opens (creating if need be) the store key. Called while the main window is created.
void open_resume_store();
void close_resume_store();

// A copy of the process-wide record, and its replacement. The record is guarded, so that the
// worker and the main thread never see a half-written one.
ResumeRecord resume_record();
void set_resume_record(const ResumeRecord &record);

// Reads "err", "Last_type", "model", "dest" into the record, in this order; false as soon as one
// is missing or larger than its field (the fields read before it keep their new values).
bool load_resume_record();

// Writes "Last_type", "err", "model" (REG_DWORD) and "dest" (REG_BINARY, one byte), in this order,
// as one group of the store. Stores from the two threads are serialised: their writes never
// interleave.
void store_resume_record();

// Sets all four fields to zero and stores them.
void clear_resume_record();

// True when the record in memory describes an interrupted MCU update: err 50, Last_type 0 and a
// model of '3', '5' or '7', each compared over all 32 bits.
bool mcu_resume_pending();
bool resume_pending(const ResumeRecord &record);

// True when the record in the store (not the one in memory) calls for an MCU resume.
bool stored_resume_pending();

// The record back to all zero and no key, as at process start. For tests.
void reset_resume_record();
