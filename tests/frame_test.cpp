// frame_test.cpp: the frame layout, byte for byte against the protocol's worked examples.

#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "control/run_state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(const char *text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A data acknowledgement built the way the updater builds the one it expects.
Bytes data_ack(UpdateTarget t, std::uint32_t offset) {
  std::uint8_t ack[DATA_ACK_LENGTH] = {};
  set_current_target(t);
  lay_data_ack_magic(ack, t);
  build_frame_header(ack, DATA_ACK_LENGTH, offset);
  append_frame_checksum(ack, 4);
  return Bytes(ack, ack + DATA_ACK_LENGTH);
}

TEST(Frame, CommandFramesAreLaidDownWhole) {
  std::uint8_t f[COMMAND_FRAME_LENGTH];
  lay_start_frame(f, TARGET_MCU);
  EXPECT_EQ(Bytes(f, f + 13), (Bytes{0x50, 0x43, 0x53, 0x45, 0x4E, 0x44, 0x00, 0x02, 0x00, 0x53, 0x54, 0x53, 0x54}));
  lay_end_frame(f, TARGET_VIDEO_ROM);
  EXPECT_EQ(Bytes(f, f + 13), (Bytes{0x50, 0x43, 0x53, 0x45, 0x4E, 0x44, 0x04, 0x02, 0x00, 0x45, 0x4E, 0x45, 0x4E}));
  lay_start_ack(f, TARGET_DSP2);
  EXPECT_EQ(Bytes(f, f + 13), cat({ascii("MPSEND"), {0x02, 0x02, 0x00}, ascii("STST")}));
}

TEST(Frame, CommandBodyChecksumRepeatsItsLetters) {
  for (const char *command : {"ST", "EN"}) {
    std::uint8_t f[COMMAND_FRAME_LENGTH] = {};
    f[9] = static_cast<std::uint8_t>(command[0]);
    f[10] = static_cast<std::uint8_t>(command[1]);
    append_frame_checksum(f, 2);
    EXPECT_EQ(f[11], f[9]);
    EXPECT_EQ(f[12], f[10]);
  }
}

TEST(Frame, DataAcknowledgementsOfTheWorkedExamples) {
  EXPECT_EQ(data_ack(TARGET_DSP1, 0),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x90, 0x01, 0x90}));
  EXPECT_EQ(data_ack(TARGET_MCU, 0),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x00, 0x04, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00, 0x28}));
  const Bytes rom = data_ack(TARGET_VIDEO_ROM, 0);
  EXPECT_EQ(Bytes(rom.end() - 6, rom.end()), (Bytes{0x00, 0x00, 0x40, 0x00, 0x40, 0x00}));
  EXPECT_EQ(rom[6], 0x04);
}

TEST(Frame, HeaderOfTheLastVideoRamFrame) {
  std::array<std::uint8_t, MAX_FRAME_LENGTH> f{};
  set_current_target(TARGET_VIDEO_RAM);
  lay_data_frame_magic(f.data(), TARGET_VIDEO_RAM);
  build_frame_header(f.data(), 868, 2048);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 13),
            (Bytes{0x50, 0x43, 0x53, 0x45, 0x4E, 0x44, 0x03, 0x59, 0x03, 0x00, 0x0D, 0x00, 0x00}));
}

TEST(Frame, LengthFieldsOfEachShape) {
  std::array<std::uint8_t, MAX_FRAME_LENGTH> f{};
  set_current_target(TARGET_DSP2);
  build_frame_header(f.data(), MAX_FRAME_LENGTH, 0);
  EXPECT_EQ(f[7], 0x04);
  EXPECT_EQ(f[8], 0x04);
  const Bytes ack = data_ack(TARGET_DSP2, 0);
  EXPECT_EQ(ack[7], 0x04);
  EXPECT_EQ(ack[8], 0x00);
}

TEST(Frame, HeaderTakesTheTargetFromTheCurrentTargetAndTouchesOnlyItsFields) {
  std::array<std::uint8_t, 40> f;
  f.fill(0xEE);
  f[6] = TARGET_DSP1;  // stale target byte from an earlier use of the buffer
  set_current_target(TARGET_VIDEO_ROM);
  build_frame_header(f.data(), 20, 0x1234);
  EXPECT_EQ(f[6], TARGET_VIDEO_ROM);
  EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 13), (Bytes{0x09, 0x00, 0x34, 0x12, 0x40, 0x00}));
  for (std::size_t i : {0u, 5u, 13u, 39u}) EXPECT_EQ(f[i], 0xEE) << i;
}

TEST(Frame, AddressIsBasePlusOffsetInUnsigned32BitArithmetic) {
  std::array<std::uint8_t, 15> f{};
  set_current_target(TARGET_DSP1);
  build_frame_header(f.data(), 15, 0x70000000u);  // 0x90010000 + 0x70000000 wraps to 0x00010000
  EXPECT_EQ(Bytes(f.begin() + 9, f.begin() + 13), (Bytes{0x00, 0x00, 0x01, 0x00}));
}

TEST(Frame, ChecksumCoversEvenAndOddBodyPositions) {
  struct Case {
    Bytes body;
    std::uint8_t even;
    std::uint8_t odd;
  };
  const Case cases[] = {
      {{}, 0x00, 0x00},
      {{0xA5}, 0xA5, 0x00},
      {{0x01, 0x02, 0x04}, 0x05, 0x02},
      {{0xFF, 0x0F, 0xF0, 0x01}, 0x0F, 0x0E},
  };
  for (const Case &c : cases) {
    std::array<std::uint8_t, 32> f;
    f.fill(0xEE);
    std::copy(c.body.begin(), c.body.end(), f.begin() + 9);
    const int n = static_cast<int>(c.body.size());
    append_frame_checksum(f.data(), n);
    EXPECT_EQ(f[9 + n], c.even) << n;
    EXPECT_EQ(f[10 + n], c.odd) << n;
    EXPECT_EQ(f[11 + n], 0xEE) << "nothing written past the checksum";
    EXPECT_EQ(f[8], 0xEE) << "nothing written before the body";
  }
}

TEST(Frame, RebuildingTheSameFrameGivesTheSameBytes) {
  std::array<std::uint8_t, MAX_FRAME_LENGTH> f{};
  set_current_target(TARGET_MCU);
  lay_data_frame_magic(f.data(), TARGET_MCU);
  for (int i = DATA_OFFSET; i < MAX_FRAME_LENGTH - 2; ++i) f[i] = static_cast<std::uint8_t>(i * 7);
  build_frame_header(f.data(), MAX_FRAME_LENGTH, 4096);
  append_frame_checksum(f.data(), MAX_FRAME_LENGTH - FRAME_OVERHEAD);
  const auto first = f;
  build_frame_header(f.data(), MAX_FRAME_LENGTH, 4096);
  append_frame_checksum(f.data(), MAX_FRAME_LENGTH - FRAME_OVERHEAD);
  EXPECT_EQ(f, first);
}

}  // namespace
