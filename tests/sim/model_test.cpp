// model_test.cpp: the simulated device's answers, frame checks, memory and line behaviour, driven
// directly on a clock of the test's own.

#include <gtest/gtest.h>

#include "sim/device.h"
#include "tests/sim/sim_support.h"

namespace {

// The reply is nine bytes: "QVN", the model digit at index 3, "-00", the destination code at index
// 7 and a newline. The default configuration gives '7' and '1' there; the two further benches
// change the configuration and check what moves.
TEST(SimQueries, IdentificationReplyCarriesModelAndDestinationCodes) {
  Bench b;
  EXPECT_EQ(b.ask(ascii("?\n")), ascii("QVN7-001\n"));

  SimConfig other;
  other.model_code = MODEL_3;
  other.dest_code = 0x21;
  Bench c(other);
  const Bytes reply = c.ask(ascii("?\n"));
  ASSERT_EQ(reply.size(), 9u);
  // MODEL_3 shows up as the character '3', while the destination code goes out as the raw byte it
  // was set to.
  EXPECT_EQ(reply[3], '3');
  EXPECT_EQ(reply[7], 0x21);

  SimConfig none;
  none.model_code = SIM_NO_MODEL_CODE;
  Bench n(none);
  // Without a model code the reply stops after its first three bytes, with no newline. It still
  // counts as a reply, so a caller that waits for nine bytes has to cope with three.
  EXPECT_EQ(n.ask(ascii("?\n")), ascii("QVN"));
  EXPECT_EQ(n.d.identify_queries, 1u);
  EXPECT_EQ(n.d.identify_replies, 1u);
}

TEST(SimQueries, StandbyAnswersQueriesOnlyUntilSwitchedOn) {
  SimConfig config;
  config.standby = true;
  Bench b(config);
  EXPECT_EQ(b.ask(ascii("P1P?\n")), ascii("P1P0\n"));
  EXPECT_EQ(b.ask(ascii("?\n")), ascii("QVN7-001\n"));
  // In standby a frame is swallowed silently: it is counted in frames_in_standby but never reaches
  // the target's state, so starts stays 0.
  EXPECT_EQ(b.ask(start_frame(TARGET_DSP1)), Bytes{});
  EXPECT_EQ(b.d.frames_in_standby, 1u);
  EXPECT_EQ(sim_device_target(&b.d, TARGET_DSP1).starts, 0u);
  // The power-on command itself gets no reply; the device is on afterwards.
  EXPECT_EQ(b.ask(ascii("P1P1\nP1P1\n")), Bytes{});
  // Both commands arrived in one write and are counted separately; the second one does not switch
  // the device off again.
  EXPECT_EQ(b.d.power_on_commands, 2u);
  EXPECT_EQ(b.ask(ascii("P1P?\n")), ascii("P1P1\n"));
  EXPECT_EQ(b.ask(start_frame(TARGET_DSP1)), concat({ascii("MPSEND"), {0x01, 0x02, 0x00}, ascii("STST")}));
}

// The acknowledgements written out byte for byte, as the protocol gives them.
TEST(SimFrames, AcknowledgementsOfTheWorkedExamplesAreByteIdentical) {
  // Replies are "MPSEND", a target byte, a little-endian body length, the body and two check
  // bytes. The check bytes are the XOR of the body's even-indexed and odd-indexed bytes. For the
  // MCU address 00 20 00 08 that gives 00^00 = 00 and 20^08 = 28. A two-byte body such as "ST" is
  // its own checksum, which is why it appears twice.
  Bench b;
  EXPECT_EQ(b.ask(start_frame(TARGET_MCU)),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x00, 0x02, 0x00, 0x53, 0x54, 0x53, 0x54}));
  // DSP-1 at device offset 0: address 0x90010000.
  EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_DSP1, 0)),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x90, 0x01, 0x90}));
  // MCU at device offset 0: address 0x08002000.
  EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_MCU, 0)),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x00, 0x04, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00, 0x28}));
  // VIDEO-ROM at device offset 0: address 0x400000; the acknowledgement ends 00 00 40 00 40 00.
  EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_VIDEO_ROM, 0)),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x04, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00}));
  // The last VIDEO-RAM frame: 868 bytes, header 50 43 53 45 4E 44 03 59 03 00 0D 00 00.
  const Bytes last = chunk_frame(MODEL_7, TARGET_VIDEO_RAM, 2);
  // VIDEO-RAM holds 2901 bytes, so chunk 2 carries 2901 - 2048 = 853. With the 4 address bytes the
  // body is 857 = 0x359, sent as 59 03, and the 9 header and 2 check bytes bring the frame to 868.
  ASSERT_EQ(last.size(), 868u);
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 13),
            (Bytes{0x50, 0x43, 0x53, 0x45, 0x4E, 0x44, 0x03, 0x59, 0x03, 0x00, 0x0D, 0x00, 0x00}));
  // The acknowledgement returns the address 0x500 + 2048 = 0xD00 and not the data length, so a
  // short final chunk gets the same 15-byte reply as a full one.
  EXPECT_EQ(b.ask(last),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x03, 0x04, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0D}));
  // END of VIDEO-ROM: 50 43 53 45 4E 44 04 02 00 45 4E 45 4E, answered in kind.
  EXPECT_EQ(b.ask(Bytes{0x50, 0x43, 0x53, 0x45, 0x4E, 0x44, 0x04, 0x02, 0x00, 0x45, 0x4E, 0x45, 0x4E}),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x04, 0x02, 0x00, 0x45, 0x4E, 0x45, 0x4E}));
  EXPECT_TRUE(sim_device_errors(&b.d).empty());
}

TEST(SimFrames, EveryFrameShapeOfEveryTargetIsAccepted) {
  for (int i = 0; i < TARGET_COUNT; ++i) {
    const UpdateTarget t = static_cast<UpdateTarget>(i);
    Bench b;
    EXPECT_EQ(b.ask(start_frame(t)).size(), 13u) << int(t);
    const std::uint32_t last = chunk_count(t) - 1;
    // The first chunk sits at the target's lowest sent address and the last one may be shorter
    // than 1024 bytes, so these two cover both ends of the range and both frame lengths.
    for (std::uint32_t k : {0u, last}) {
      const Bytes frame = chunk_frame(MODEL_7, t, k);
      const Bytes ack = b.ask(frame);
      ASSERT_EQ(ack.size(), 15u) << int(t) << " chunk " << k;
      // Bytes 9 to 12 hold the address in both directions, directly after the 9-byte header. The
      // device must echo them unchanged, as they tie a reply to its chunk.
      EXPECT_EQ(Bytes(ack.begin() + 9, ack.begin() + 13), Bytes(frame.begin() + 9, frame.begin() + 13));
    }
    EXPECT_EQ(b.ask(end_frame(t)).size(), 13u);
    EXPECT_TRUE(sim_device_errors(&b.d).empty()) << int(t);
    EXPECT_EQ(sim_device_target(&b.d, t).frames_accepted, last == 0 ? 1u : 2u);
  }
}

// Each row: a frame that must be rejected, with the error the device must record for it.
struct BadFrame {
  const char *what;
  Bytes frame;
  SimErrorKind kind;
  // A plain integer rather than an UpdateTarget, because some rows carry target bytes such as 5
  // and 0xFF that name no target.
  std::uint32_t target;
  // Zero in the rows whose body is too short or is a command, where the frame holds no address to
  // record.
  std::uint32_t address;
};

// Takes the frame by value, so the caller's frame stays intact and can serve several rows. The
// index must lie inside the frame; it is not checked.
Bytes with_byte(Bytes f, std::size_t at, std::uint8_t v) {
  f[at] = v;
  return f;
}

std::vector<BadFrame> bad_frames() {
  // Chunk 1 rather than chunk 0, so the address expected in the checksum rows, 0x90010000 + 0x400,
  // differs from the target's base.
  const Bytes dsp1 = chunk_frame(MODEL_7, TARGET_DSP1, 1);
  const Bytes data1023(1023, 0x11);
  const Bytes data1024(1024, 0x22);
  // The length and address rows sit right at the limits. For VIDEO-RAM, offset 2048 is a valid
  // chunk start, but only 853 bytes remain there, so 1024 is a length error. Offset 3072 lies past
  // the 2901 bytes and is an address error. A 1023-byte chunk is refused at the start of DSP-1
  // because only a target's final chunk may be short.
  return {
      {"even checksum", with_byte(dsp1, dsp1.size() - 2, dsp1[dsp1.size() - 2] ^ 1), SIM_ERROR_CHECKSUM, 1, 0x90010400},
      {"odd checksum", with_byte(dsp1, dsp1.size() - 1, dsp1[dsp1.size() - 1] ^ 0x80), SIM_ERROR_CHECKSUM, 1,
       0x90010400},
      {"data byte changed", with_byte(dsp1, 100, dsp1[100] ^ 0x40), SIM_ERROR_CHECKSUM, 1, 0x90010400},
      {"target 5", data_frame(5, 0x90010000, data1024), SIM_ERROR_TARGET, 5, 0x90010000},
      {"target 0xFF START", host_frame(0xFF, ascii("ST")), SIM_ERROR_TARGET, 0xFF, 0},
      {"command body", host_frame(1, ascii("SX")), SIM_ERROR_COMMAND, 1, 0},
      {"empty body", host_frame(1, {}), SIM_ERROR_LENGTH, 1, 0},
      {"address without data", host_frame(1, address_body(0x90010000, {})), SIM_ERROR_LENGTH, 1, 0x90010000},
      {"three-byte body", host_frame(1, {1, 2, 3}), SIM_ERROR_LENGTH, 1, 0},
      {"short chunk not at the end", data_frame(1, 0x90010000, data1023), SIM_ERROR_LENGTH, 1, 0x90010000},
      {"final chunk too long", data_frame(3, 0x500 + 2048, data1024), SIM_ERROR_LENGTH, 3, 0xD00},
      {"below the base", data_frame(4, 0x3FFC00, data1024), SIM_ERROR_ADDRESS, 4, 0x3FFC00},
      {"MCU before its first sent byte", data_frame(0, 0x08000000, data1024), SIM_ERROR_ADDRESS, 0, 0x08000000},
      {"beyond the end", data_frame(3, 0x500 + 3072, data1024), SIM_ERROR_ADDRESS, 3, 0x500 + 3072},
      {"off a chunk boundary", data_frame(2, 0x90010001, data1024), SIM_ERROR_ADDRESS, 2, 0x90010001},
      {"other target's base", data_frame(0, 0x90010000, data1024), SIM_ERROR_ADDRESS, 0, 0x90010000},
  };
}

TEST(SimFrames, BadFramesAreRejectedRecordedAndTheNextFrameIsAnswered) {
  for (const BadFrame &c : bad_frames()) {
    Bench b;
    b.ask(start_frame(TARGET_DSP1));  // frame 1
    // The rejected frame gets no reply at all, not even a negative one; the sender can notice it
    // only by the silence.
    EXPECT_EQ(b.ask(c.frame), Bytes{}) << c.what;
    b.now += 200;
    EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_DSP1, 0)).size(), 15u) << c.what;
    sim_device_finish(&b.d, b.now);
    const std::vector<SimError> &errors = sim_device_errors(&b.d);
    // Exactly one error after the device is finished means that the good frame was not damaged by
    // what came before it.
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].kind, c.kind) << c.what << ": " << errors[0].detail;
    EXPECT_EQ(errors[0].target, c.target) << c.what;
    EXPECT_EQ(errors[0].address, c.address) << c.what;
    // The START above was frame 1, so START frames take part in the numbering and the bad frame is
    // number 2.
    EXPECT_EQ(errors[0].frame_index, 2u) << c.what;
    // The bad frame was consumed whole by its own length field, leaving no stray bytes to skip.
    EXPECT_EQ(errors[0].skipped, 0u) << c.what;
    // Counts data frames only: the START was accepted too, yet the total is 1.
    EXPECT_EQ(sim_device_frames_accepted(&b.d), 1u) << c.what;
  }
}

TEST(SimFrames, AddressingTheNeverSentMcuBytesIsFlagged) {
  Bench b;
  // These 1024 bytes end at 0x08001FFF, just before the first sent address 0x08002000. The chunk
  // is refused, so bytes_accepted stays 0, but the flag remains set as evidence of the attempt.
  b.ask(data_frame(TARGET_MCU, 0x08001C00, Bytes(1024, 0)));
  EXPECT_TRUE(sim_device_target(&b.d, TARGET_MCU).below_first_sent);
  EXPECT_EQ(sim_device_target(&b.d, TARGET_MCU).bytes_accepted, 0u);
  Bench ok;
  ok.ask(chunk_frame(MODEL_7, TARGET_MCU, 0));
  EXPECT_FALSE(sim_device_target(&ok.d, TARGET_MCU).below_first_sent);
}

TEST(SimFrames, LengthFieldLargerThanTheFrameIsCaughtWhenTheLineFallsQuiet) {
  Bench b;
  Bytes cut = chunk_frame(MODEL_7, TARGET_DSP1, 0);
  // Keeps 600 of the 1039 bytes that the length field promises, so the device goes on waiting and
  // neither answers nor records anything yet.
  cut.resize(600);
  EXPECT_EQ(b.ask(cut), Bytes{});
  b.now += SIM_DEFAULT_FRAME_GAP_MS;
  // The pause judged the partial frame; the frame after it is read on its own.
  EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_DSP1, 0)).size(), 15u);
  ASSERT_EQ(sim_device_errors(&b.d).size(), 1u);
  EXPECT_EQ(sim_device_errors(&b.d)[0].kind, SIM_ERROR_LENGTH);
  // The address can be reported because the cut left the header and the address bytes whole.
  EXPECT_EQ(sim_device_errors(&b.d)[0].address, 0x90010000u);
}

TEST(SimFrames, LengthFieldSmallerThanTheFrameFailsItsChecksumAndTheRestIsSkipped) {
  Bench b;
  // With the shorter length the device takes 0x300 + 11 = 779 of the 1039 bytes as the frame and
  // reads two data bytes as its checksum. The remaining 260 bytes are skipped until the query, and
  // they are added to the checksum error instead of making a second one.
  Bytes f = chunk_frame(MODEL_7, TARGET_DSP1, 0);
  f[7] = 0x00;  // claims 0x300 body bytes instead of 0x404
  f[8] = 0x03;
  Bytes stream = concat({f, ascii("?\n")});
  EXPECT_EQ(b.ask(stream), ascii("QVN7-001\n"));
  const std::vector<SimError> &errors = sim_device_errors(&b.d);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, SIM_ERROR_CHECKSUM);
  EXPECT_EQ(errors[0].skipped, f.size() - (0x300 + 11));
}

TEST(SimFrames, OverlongLengthFieldIsRejectedAtOnce) {
  Bench b;
  // The longest body is 4 address bytes plus 1024 data bytes, 0x404. If the device waited for the
  // claimed body, it would swallow the START that follows in the same write; the 13-byte answer
  // shows that it does not.
  Bytes f = start_frame(TARGET_DSP1);
  f[7] = 0x05;  // 0x405: one more than the longest body
  f[8] = 0x04;
  EXPECT_EQ(b.ask(concat({f, start_frame(TARGET_DSP2)})).size(), 13u);
  ASSERT_EQ(sim_device_errors(&b.d).size(), 1u);
  EXPECT_EQ(sim_device_errors(&b.d)[0].kind, SIM_ERROR_LENGTH);
  EXPECT_EQ(sim_device_target(&b.d, TARGET_DSP2).starts, 1u);
}

TEST(SimStream, BytesSplitAnyWayOrBackToBackGiveTheSameAnswers) {
  const Bytes stream = concat({ascii("?\n"), ascii("P1P?\n"), start_frame(TARGET_VIDEO_RAM),
                               chunk_frame(MODEL_7, TARGET_VIDEO_RAM, 0), end_frame(TARGET_VIDEO_RAM)});
  const Bytes expected =
      concat({ascii("QVN7-001\n"), ascii("P1P1\n"), concat({ascii("MPSEND"), {3, 2, 0}, ascii("STST")}),
              concat({ascii("MPSEND"), {3, 4, 0, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05}}),
              concat({ascii("MPSEND"), {3, 2, 0}, ascii("ENEN")})});
  // One byte at a time splits every header, length and checksum; seven puts the cuts at shifting
  // places; the full size delivers everything back to back. The clock stands still throughout, so
  // no pause can end a partial frame.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    Bench b;
    Bytes got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The end is clamped because the last piece of seven may be shorter, and an iterator past
      // the stream's end would be invalid.
      b.send(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece)));
      const Bytes part = b.take();
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_TRUE(sim_device_errors(&b.d).empty());
  }
}

TEST(SimStream, GarbageIsSkippedUpToTheNextQueryAndRecordedOnce) {
  Bench b;
  // The garbage contains near misses: "PC" starts like a frame header, and the first '?' is not
  // followed by a newline. The device has to give up each one without losing the real query behind
  // it.
  EXPECT_EQ(b.ask(concat({Bytes{0x00, 0xFF, 'P', 'C', 'x', '?'}, ascii("?\n")})), ascii("QVN7-001\n"));
  ASSERT_EQ(sim_device_errors(&b.d).size(), 1u);
  EXPECT_EQ(sim_device_errors(&b.d)[0].kind, SIM_ERROR_GARBAGE);
  EXPECT_EQ(sim_device_errors(&b.d)[0].skipped, 6u);
}

TEST(SimMemory, WholeUpdateLandsAtItsImageOffsetsAndMatchesTheImages) {
  SimConfig config;
  config.model_code = MODEL_5;
  Bench b(config);
  for (UpdateTarget t : {TARGET_DSP1, TARGET_DSP2, TARGET_VIDEO_RAM, TARGET_VIDEO_ROM, TARGET_MCU}) {
    b.ask(start_frame(t));
    for (std::uint32_t k = 0; k < chunk_count(t); ++k) ASSERT_EQ(b.ask(chunk_frame(MODEL_5, t, k)).size(), 15u);
    b.ask(end_frame(t));
  }
  // Data chunks only, 504 of them for the MCU; the START and END frames are not counted.
  EXPECT_EQ(sim_device_frames_accepted(&b.d), 2698u);
  EXPECT_EQ(sim_device_mismatches(&b.d, find_image_set(MODEL_5)), 0u);
  // The same bytes are wrong against model 7's images only in the MCU's sent range.
  const std::uint32_t wrong = sim_device_mismatches(&b.d, find_image_set(MODEL_7));
  // The total over the whole set equals the MCU's share alone, so the other targets contribute no
  // mismatch.
  EXPECT_EQ(wrong, sim_target_mismatches(&b.d, TARGET_MCU, find_image_set(MODEL_7)->images[TARGET_MCU]));
  EXPECT_GT(wrong, 0u);
  EXPECT_EQ(sim_device_target_order(&b.d),
            (std::vector<UpdateTarget>{TARGET_DSP1, TARGET_DSP2, TARGET_VIDEO_RAM, TARGET_VIDEO_ROM, TARGET_MCU}));
  const SimTargetState &mcu = sim_device_target(&b.d, TARGET_MCU);
  // 504 chunks of 1024 bytes. The image is 8192 bytes longer, since sending starts at 0x08002000
  // and not at 0x08000000.
  EXPECT_EQ(mcu.bytes_accepted, 516096u);
  EXPECT_FALSE(mcu.below_first_sent);
  EXPECT_EQ(mcu.repeated_frames, 0u);
  // The MCU's first 8192 image bytes were never written.
  EXPECT_EQ(std::count(mcu.written.begin(), mcu.written.begin() + 8192, 1), 0);
  EXPECT_EQ(std::count(mcu.written.begin() + 8192, mcu.written.end(), 1), 516096);
}

TEST(SimMemory, MissingChunksRepeatsAndChangedBytesAreCounted) {
  Bench b;
  const UpdateTarget t = TARGET_VIDEO_RAM;
  b.ask(chunk_frame(MODEL_7, t, 0));
  b.ask(chunk_frame(MODEL_7, t, 0));  // a resend
  Bytes other(1024, 0x5A);
  b.ask(data_frame(t, 0x500, other));  // the same chunk again, other bytes
  const SimTargetState &s = sim_device_target(&b.d, t);
  EXPECT_EQ(s.frames_accepted, 3u);
  // A repeat is judged by address, not by content: the identical resend and the chunk with other
  // bytes both count, giving 2 x 1024 repeated bytes.
  EXPECT_EQ(s.repeated_frames, 2u);
  EXPECT_EQ(s.repeated_bytes, 2048u);
  const std::uint8_t *image = find_image_set(MODEL_7)->images[t];
  const auto differs =
      static_cast<std::uint64_t>(std::count_if(image, image + 1024, [](std::uint8_t v) { return v != 0x5A; }));
  // Only bytes whose stored value really changed are counted. The identical resend adds none, and
  // the third frame adds one wherever the image byte is not 0x5A.
  EXPECT_EQ(s.changed_bytes, differs);
  EXPECT_EQ(sim_target_missing_bytes(&b.d, t), 2901u - 1024u);
  EXPECT_EQ(sim_target_wrong_bytes(&b.d, t, image), differs);
  // Mismatches are the sum of two separate groups: the 1877 bytes never written and the written
  // bytes that differ from the image.
  EXPECT_EQ(sim_target_mismatches(&b.d, t, image), 2901u - 1024u + differs);
}

TEST(SimLine, AtAnotherRateTheDeviceHearsOnlyNoise) {
  Bench b(SimConfig{}, 38400);
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  // Both bytes of the query are counted as ignored and never reach the parser, so identify_queries
  // stays 0.
  EXPECT_EQ(b.d.bytes_ignored, 2u);
  EXPECT_EQ(b.d.identify_queries, 0u);
  sim_device_line_configured(&b.d, SIM_BAUD_19200, b.now);
  EXPECT_EQ(b.ask(ascii("?\n")), ascii("QVN7-001\n"));

  std::string error;
  // The default device also answers at 19200, as shown above. The baud fault narrows it to that
  // one rate, so even 115200 goes unheard.
  Bench only(config_with("baud=19200", &error), SIM_BAUD_115200);
  ASSERT_EQ(error, "");
  EXPECT_EQ(only.ask(ascii("?\n")), Bytes{});
  sim_device_line_configured(&only.d, SIM_BAUD_19200, only.now);
  EXPECT_EQ(only.ask(ascii("?\n")), ascii("QVN7-001\n"));
}

TEST(SimLine, LatencyAndPacingSetWhenReplyBytesBecomeReady) {
  SimConfig config;
  config.latency_ms = 5;
  Bench b(config);
  b.send(start_frame(TARGET_DSP1));
  EXPECT_EQ(sim_device_ready_count(&b.d, b.now), 0u);
  // The result is a point on the test's clock, not a waiting time; the two agree here because the
  // bench starts at 0. UINT64_MAX below means that nothing is pending.
  EXPECT_EQ(sim_device_next_ready_ms(&b.d, b.now), 5u);
  EXPECT_EQ(b.after(5).size(), 13u);
  EXPECT_EQ(sim_device_next_ready_ms(&b.d, b.now), UINT64_MAX);

  SimConfig paced;
  paced.pace = true;
  Bench p(paced, SIM_BAUD_19200);
  p.send(start_frame(TARGET_DSP1));
  // 10 bits a byte at 19200: byte 1 by 1 ms, byte 2 by 2 ms, ... byte 13 by 7 ms (6.77 rounded up).
  EXPECT_EQ(sim_device_next_ready_ms(&p.d, 0), 1u);
  EXPECT_EQ(sim_device_ready_count(&p.d, 1), 1u);
  // Byte n is ready at n x 10000 / 19200 ms, rounded up. Byte 11 takes 5.73 ms and is there at 6;
  // byte 12 takes 6.25 ms and has to wait until 7, together with byte 13.
  EXPECT_EQ(sim_device_ready_count(&p.d, 6), 11u);
  EXPECT_EQ(sim_device_ready_count(&p.d, 7), 13u);
}

TEST(SimLine, PurgeDropsReadyOutputButNotWhatIsStillOnItsWay) {
  std::string error;
  Bench b(config_with("late=300@power", &error));
  b.send(ascii("?\n"));
  b.send(ascii("P1P?\n"));  // answered 300 ms later
  // The purge goes by the time each reply is due: the identification is ready now and is lost,
  // while the power reply is due at 300 ms and survives.
  sim_device_purge(&b.d, b.now);
  EXPECT_EQ(b.take(), Bytes{});
  EXPECT_EQ(b.after(300), ascii("P1P1\n"));
}

TEST(SimLine, ClosingDropsOutputAndAReopenedLineStartsClean) {
  Bench b;
  b.send(ascii("?\n"));
  Bytes partial = start_frame(TARGET_DSP1);
  partial.resize(8);
  b.send(partial);
  sim_device_line_closed(&b.d, b.now);
  sim_device_line_opened(&b.d, b.now);
  EXPECT_EQ(b.take(), Bytes{});
  // Had the 8 bytes survived the close, this START would have been read as their continuation and
  // gone unanswered.
  EXPECT_EQ(b.ask(start_frame(TARGET_DSP1)).size(), 13u);
  // The bench opens the line once when it is built, so the reopening is the second.
  EXPECT_EQ(b.d.opens, 2u);
  EXPECT_EQ(b.d.closes, 1u);
  ASSERT_EQ(sim_device_errors(&b.d).size(), 1u);  // the 8 bytes cut off by the close
  EXPECT_EQ(sim_device_errors(&b.d)[0].kind, SIM_ERROR_GARBAGE);
}

TEST(SimLine, AFrameArrivingWhileAReplyIsOnItsWayIsTakenInButNotAnswered) {
  std::string error;
  Bench b(config_with("late=500@data:1", &error));
  const Bytes frame = chunk_frame(MODEL_7, TARGET_DSP1, 0);
  b.send(frame);
  b.now += 200;
  b.send(frame);  // a resend while the first reply is pending
  // 200 + 300 ms reaches the 500 ms delay of the first reply, and just one acknowledgement
  // arrives.
  EXPECT_EQ(b.after(300).size(), 15u);
  // The resend's reply is dropped for good, not queued behind the first. Its data was still taken
  // in, so frames_accepted reaches 2.
  EXPECT_EQ(b.after(1000), Bytes{});
  EXPECT_EQ(b.d.replies_withheld, 1u);
  EXPECT_EQ(sim_device_target(&b.d, TARGET_DSP1).frames_accepted, 2u);
  // Nothing pending now: the next resend is answered (late again: it is still frame 1).
  b.send(frame);
  EXPECT_EQ(b.after(500).size(), 15u);
}

TEST(SimMcu, WritingTheMcuHidesTheQueriesUntilItsImageIsWholeAndEnded) {
  Bench b;
  b.ask(start_frame(TARGET_MCU));
  b.ask(chunk_frame(MODEL_7, TARGET_MCU, 0));
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  EXPECT_EQ(b.ask(ascii("P1P?\n")), Bytes{});
  // END is acknowledged whether or not the image is complete, so its reply does not prove that the
  // MCU is usable again.
  EXPECT_EQ(b.ask(end_frame(TARGET_MCU)).size(), 13u);  // ended, but not whole
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  b.ask(start_frame(TARGET_MCU));
  for (std::uint32_t k = 0; k < chunk_count(TARGET_MCU); ++k) b.ask(chunk_frame(MODEL_7, TARGET_MCU, k));
  EXPECT_EQ(b.ask(end_frame(TARGET_MCU)).size(), 13u);
  EXPECT_EQ(b.ask(ascii("?\n")), ascii("QVN7-001\n"));
  // Queries are counted even while they go unanswered: two were met with silence and the third got
  // the single reply.
  EXPECT_EQ(b.d.identify_queries, 3u);
  EXPECT_EQ(b.d.identify_replies, 1u);
}

TEST(SimOrder, StartsAndEndsAreRecordedInOrder) {
  Bench b;
  for (UpdateTarget t : {TARGET_DSP2, TARGET_DSP2, TARGET_VIDEO_RAM}) b.ask(start_frame(t));
  b.ask(end_frame(TARGET_VIDEO_RAM));
  const std::vector<SimTransferEvent> &events = sim_device_transfers(&b.d);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].end);
  EXPECT_EQ(events[1].target, TARGET_DSP2);
  EXPECT_TRUE(events[3].end);
  EXPECT_EQ(events[3].target, TARGET_VIDEO_RAM);
  // The order lists a target once, at its first START, whereas the event list keeps both DSP-2
  // starts and the END, four entries in all.
  EXPECT_EQ(sim_device_target_order(&b.d), (std::vector<UpdateTarget>{TARGET_DSP2, TARGET_VIDEO_RAM}));
  EXPECT_EQ(sim_device_target(&b.d, TARGET_DSP2).starts, 2u);
}

}  // namespace
