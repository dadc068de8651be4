// resume_record.cpp: the resume record in memory and in the per-user store. One lock guards the
// record and the key, so a store from the worker and one from the main thread never interleave,
// and no store uses a key that the other thread has closed.

#include "control/resume_record.h"

#include <atomic>
#include <mutex>

#include "catalogue/catalogue.h"

namespace {

std::mutex guard;
ResumeRecord record{0, 0, 0, 0};
std::atomic<StoreKey> key{NO_STORE_KEY};

constexpr std::uint32_t DWORD_SIZE = 4;

// Reads the four values into r, in the store's order; false at the first that fails.
bool read_values(ResumeRecord &r) {
  return store_read(resume_store_key(), "err", &r.err, DWORD_SIZE) &&
         store_read(resume_store_key(), "Last_type", &r.Last_type, DWORD_SIZE) &&
         store_read(resume_store_key(), "model", &r.model, DWORD_SIZE) &&
         store_read(resume_store_key(), "dest", &r.dest, 1);
}

}  // namespace

StoreKey resume_store_key() { return key.load(); }
void set_resume_store_key(StoreKey value) { key.store(value); }

void open_resume_store() {
  const StoreKey opened = store_open(RESUME_KEY_PATH);
  std::lock_guard<std::mutex> hold(guard);
  set_resume_store_key(opened);
}

void close_resume_store() {
  std::lock_guard<std::mutex> hold(guard);
  store_close(resume_store_key());
  set_resume_store_key(NO_STORE_KEY);
}

ResumeRecord resume_record() {
  std::lock_guard<std::mutex> hold(guard);
  return record;
}

void set_resume_record(const ResumeRecord &value) {
  std::lock_guard<std::mutex> hold(guard);
  record = value;
}

bool load_resume_record() {
  std::lock_guard<std::mutex> hold(guard);
  return read_values(record);
}

void store_resume_record() {
  std::lock_guard<std::mutex> hold(guard);
  store_write_dword(resume_store_key(), "Last_type", record.Last_type);
  store_write_dword(resume_store_key(), "err", record.err);
  store_write_dword(resume_store_key(), "model", record.model);
  store_write_binary(resume_store_key(), "dest", &record.dest, 1);
  store_commit(resume_store_key());
}

void clear_resume_record() {
  set_resume_record({0, 0, 0, 0});
  store_resume_record();
}

bool resume_pending(const ResumeRecord &r) {
  return r.err == INTERRUPTED_MARK && r.Last_type == TARGET_MCU &&
         (r.model == MODEL_3 || r.model == MODEL_5 || r.model == MODEL_7);
}

bool mcu_resume_pending() { return resume_pending(resume_record()); }

bool stored_resume_pending() {
  std::lock_guard<std::mutex> hold(guard);
  ResumeRecord stored{0, 0, 0, 0};
  return read_values(stored) && resume_pending(stored);
}

void reset_resume_record() {
  std::lock_guard<std::mutex> hold(guard);
  record = {0, 0, 0, 0};
  set_resume_store_key(NO_STORE_KEY);
}
