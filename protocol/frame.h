// frame.h: the byte layout of every frame between updater and device, and the operations that fill
// in a frame's header and checksum in a caller's buffer. No state, no I/O, no allocation.
//
// Layout: magic (6) | target (1) | body length L (2, little-endian) | body (L) | even | odd
// where even/odd are the XOR of the body bytes at even/odd body positions. A command body is two
// letters ("ST", "EN"); an address body is a 32-bit little-endian device address followed by the
// data bytes of a data frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/catalogue.h"

inline constexpr int FRAME_OVERHEAD = 11;        // magic, target, length, two checksum bytes
inline constexpr int CHUNK_SIZE = 1024;          // most data bytes in one data frame
inline constexpr int MAX_FRAME_LENGTH = 1039;    // a full data frame
inline constexpr int COMMAND_FRAME_LENGTH = 13;  // START, START acknowledgement, END
inline constexpr int DATA_ACK_LENGTH = 15;       // data acknowledgement
inline constexpr int DATA_OFFSET = 13;           // first data byte of a data frame
inline constexpr int DATA_FRAME_OVERHEAD = 15;   // a data frame's bytes beyond its data
inline constexpr int MAGIC_LENGTH = 6;

inline constexpr char HOST_MAGIC[] = "PCSEND";    // updater to device
inline constexpr char DEVICE_MAGIC[] = "MPSEND";  // device to updater

// Writes exactly three fields of an address-body frame whose magic is already laid down:
// offset 6 the target byte from current_target(); offsets 7..8 frame_len - 11; offsets 9..12
// base_address of current_target() + offset (unsigned 32-bit, wrapping). current_target() must be
// a real target.
void build_frame_header(std::uint8_t *frame, int frame_len, std::uint32_t offset);

// Computes the even and odd checksums over body positions 0..n-1 (frame offsets 9..8+n) and writes
// them at offsets 9+n and 10+n. n = 0 writes two zero bytes.
void append_frame_checksum(std::uint8_t *frame, int n);

// The fixed frames, laid down whole for target t into a buffer of at least 13 bytes:
// "PCSEND" t 02 00 "STST", "MPSEND" t 02 00 "STST" and "PCSEND" t 02 00 "ENEN".
void lay_start_frame(std::uint8_t *frame, UpdateTarget t);
void lay_start_ack(std::uint8_t *frame, UpdateTarget t);
void lay_end_frame(std::uint8_t *frame, UpdateTarget t);

// Lays down the magic and target byte that stay fixed in a reused buffer: "PCSEND" t for a data
// frame, "MPSEND" t 04 00 for a data acknowledgement.
void lay_data_frame_magic(std::uint8_t *frame, UpdateTarget t);
void lay_data_ack_magic(std::uint8_t *frame, UpdateTarget t);
