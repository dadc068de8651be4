// report_test.cpp: the device's report as a script reads it: one line per item, the first word
// naming the line, the verdicts per target and the result.

#include <gtest/gtest.h>

#include <sstream>

#include "sim/device.h"
#include "tests/sim/sim_support.h"

namespace {

std::vector<std::string> report_lines(const SimDevice *d) {
  std::vector<std::string> lines;
  std::istringstream in(sim_report_text(d));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one line that begins with `head`, or "" when there is none or more than one.
std::string line_of(const std::vector<std::string> &lines, const std::string &head) {
  std::string found;
  int n = 0;
  for (const std::string &l : lines)
    if (l.rfind(head, 0) == 0) {
      found = l;
      ++n;
    }
  return n == 1 ? found : "";
}

void send_target(Bench *b, std::uint8_t model, UpdateTarget t) {
  b->ask(start_frame(t));
  for (std::uint32_t k = 0; k < chunk_count(t); ++k) b->ask(chunk_frame(model, t, k));
  b->ask(end_frame(t));
}

TEST(SimReport, WholeUpdateReportsEveryTargetOkAndResultOk) {
  Bench b;
  b.ask(ascii("?\n"));
  b.ask(ascii("P1P?\n"));
  for (UpdateTarget t : {TARGET_DSP1, TARGET_DSP2, TARGET_VIDEO_RAM, TARGET_VIDEO_ROM, TARGET_MCU})
    send_target(&b, MODEL_7, t);
  sim_device_finish(&b.d, b.now);
  const std::vector<std::string> lines = report_lines(&b.d);
  EXPECT_EQ(line_of(lines, "model "), "model 7");
  EXPECT_EQ(line_of(lines, "dest "), "dest 0x31");
  EXPECT_EQ(line_of(lines, "identify "), "identify queries 1 replies 1");
  EXPECT_EQ(line_of(lines, "target DSP-1 "),
            "target DSP-1 starts 1 ends 1 frames 626 bytes 640584 repeated 0 changed 0 below-first-sent no missing 0 "
            "wrong 0 image ok");
  EXPECT_EQ(line_of(lines, "target MCU "),
            "target MCU starts 1 ends 1 frames 504 bytes 516096 repeated 0 changed 0 below-first-sent no missing 0 "
            "wrong 0 image ok");
  EXPECT_EQ(line_of(lines, "targets "), "targets DSP-1 DSP-2 VIDEO-RAM VIDEO-ROM MCU");
  EXPECT_EQ(line_of(lines, "order "),
            "order START:DSP-1 END:DSP-1 START:DSP-2 END:DSP-2 START:VIDEO-RAM END:VIDEO-RAM START:VIDEO-ROM "
            "END:VIDEO-ROM START:MCU END:MCU");
  EXPECT_EQ(line_of(lines, "frames "), "frames 2698");
  EXPECT_EQ(line_of(lines, "errors "), "errors 0");
  EXPECT_EQ(lines.back(), "result ok");
}

TEST(SimReport, PartialWrongAndFaultyRunsSayWhat) {
  std::string error;
  Bench b(config_with("late=5@data:1", &error));
  send_target(&b, MODEL_3, TARGET_VIDEO_ROM);  // model 3's VIDEO-ROM into a model 7 device
  b.now += 10;
  b.ask(chunk_frame(MODEL_7, TARGET_VIDEO_RAM, 0));
  Bytes bad = chunk_frame(MODEL_7, TARGET_DSP2, 0);
  bad[20] ^= 1;
  b.ask(bad);
  b.ask({0x01, 0x02});
  sim_device_finish(&b.d, b.now);
  const std::vector<std::string> lines = report_lines(&b.d);
  EXPECT_EQ(line_of(lines, "fault "), "fault late=5@data:1");
  EXPECT_NE(line_of(lines, "target VIDEO-ROM ").find("image wrong"), std::string::npos);
  EXPECT_NE(line_of(lines, "target VIDEO-RAM ").find("missing 1877 wrong 0 image incomplete"), std::string::npos);
  EXPECT_NE(line_of(lines, "target DSP-2 ").find("frames 0 bytes 0"), std::string::npos);
  EXPECT_NE(line_of(lines, "target DSP-2 ").find("image none"), std::string::npos);
  // The two bytes behind the rejected frame are counted with it.
  EXPECT_EQ(line_of(lines, "errors "), "errors 1");
  EXPECT_EQ(line_of(lines, "error 1 ")
                .rfind("error 1 checksum target 2 address 0x90010000 frame 1156 at-ms 10 skipped 2: checksum ", 0),
            0u)
      << line_of(lines, "error 1 ");
  EXPECT_EQ(lines.back(), "result protocol-errors");

  Bench wrong;
  send_target(&wrong, MODEL_3, TARGET_VIDEO_ROM);
  EXPECT_EQ(report_lines(&wrong.d).back(), "result wrong-image");
  Bench partial;
  send_target(&partial, MODEL_7, TARGET_VIDEO_RAM);
  EXPECT_EQ(report_lines(&partial.d).back(), "result incomplete");
}

TEST(SimReport, UnprintableOrMissingModelCodes) {
  std::string error;
  Bench none(config_with("model=none", &error));
  EXPECT_EQ(line_of(report_lines(&none.d), "model "), "model none");
  Bench odd(config_with("model=0xB7", &error));
  EXPECT_EQ(line_of(report_lines(&odd.d), "model "), "model 0xB7");
  odd.ask(chunk_frame(MODEL_7, TARGET_VIDEO_RAM, 0));
  EXPECT_NE(line_of(report_lines(&odd.d), "target VIDEO-RAM ").find("image unknown"), std::string::npos);
}

}  // namespace
