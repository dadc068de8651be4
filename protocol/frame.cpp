// frame.cpp: frame headers, checksums and the fixed command frames over caller-owned buffers.

#include "protocol/frame.h"

#include <cstring>

#include "control/run_state.h"

namespace {

void put_le16(std::uint8_t *at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t *at, std::uint32_t value) {
  put_le16(at, value);
  put_le16(at + 2, value >> 16);
}

void lay_command(std::uint8_t *frame, const char *magic, UpdateTarget t, const char *command) {
  std::memcpy(frame, magic, MAGIC_LENGTH);
  frame[6] = t;
  put_le16(frame + 7, 2);
  // The checksum of a two-letter body repeats its letters.
  std::memcpy(frame + 9, command, 2);
  std::memcpy(frame + 11, command, 2);
}

}  // namespace

void build_frame_header(std::uint8_t *frame, int frame_len, std::uint32_t offset) {
  const UpdateTarget t = current_target();
  frame[6] = t;
  put_le16(frame + 7, static_cast<std::uint32_t>(frame_len - FRAME_OVERHEAD));
  put_le32(frame + 9, target_info(t).base_address + offset);
}

void append_frame_checksum(std::uint8_t *frame, int n) {
  const std::uint8_t *body = frame + 9;
  std::uint8_t even = 0;
  std::uint8_t odd = 0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    even ^= body[i];
    odd ^= body[i + 1];
  }
  if (i < n) even ^= body[i];
  frame[9 + n] = even;
  frame[10 + n] = odd;
}

void lay_start_frame(std::uint8_t *frame, UpdateTarget t) { lay_command(frame, HOST_MAGIC, t, "ST"); }
void lay_start_ack(std::uint8_t *frame, UpdateTarget t) { lay_command(frame, DEVICE_MAGIC, t, "ST"); }
void lay_end_frame(std::uint8_t *frame, UpdateTarget t) { lay_command(frame, HOST_MAGIC, t, "EN"); }

void lay_data_frame_magic(std::uint8_t *frame, UpdateTarget t) {
  std::memcpy(frame, HOST_MAGIC, MAGIC_LENGTH);
  frame[6] = t;
}

void lay_data_ack_magic(std::uint8_t *frame, UpdateTarget t) {
  std::memcpy(frame, DEVICE_MAGIC, MAGIC_LENGTH);
  frame[6] = t;
  put_le16(frame + 7, 4);
}
