// faults_test.cpp: the fault grammar (what parses into what, and what is refused with which
// message) and what each fault does to the device's answers.

#include <gtest/gtest.h>

#include "sim/device.h"
#include "tests/sim/sim_support.h"

namespace {

// Tests fault texts twice over: first what the parser makes of them, then how a simulated device
// with them answers. A text becomes either an entry in SimConfig::faults, with a kind, an amount
// and a place where it applies, or a changed setting such as the model code. For the second half,
// config_with turns a text into a configuration and Bench feeds frames to a device built from it,
// under a clock that the test moves. What comes back is compared with the answers of a faultless
// device, altered where the fault applies.
TEST(SimFaultText, SelectorsParseIntoWhatTheyName) {
  struct Case {
    const char *text;
    SimFaultKind kind;
    SimEventKind event;
    std::uint32_t target;
    std::uint32_t number;
    std::uint32_t arrivals;
    std::uint32_t amount;
  };
  // Target SIM_ANY_TARGET and number 0 mean no restriction, and arrivals holds the count after #.
  // A single part after the event means different things: data:9 is frame 9 of any target,
  // start:video-ram is a target and power:2 a query number. Without a selector the default place
  // depends on the fault: late, stray and pad take every event, wrong-ack takes data and
  // answer-from takes identify.
  const Case cases[] = {
      {"silent-from=data:1:5", SIM_FAULT_SILENT_FROM, SIM_EVENT_DATA, 1, 5, 0, 0},
      {"silent-from=data:DSP-2:7", SIM_FAULT_SILENT_FROM, SIM_EVENT_DATA, 2, 7, 0, 0},
      {"silent-from=data:9", SIM_FAULT_SILENT_FROM, SIM_EVENT_DATA, SIM_ANY_TARGET, 9, 0, 0},
      {"silent-from=start:video-ram", SIM_FAULT_SILENT_FROM, SIM_EVENT_START, 3, 0, 0, 0},
      {"silent-from=end:MCU", SIM_FAULT_SILENT_FROM, SIM_EVENT_END, 0, 0, 0, 0},
      {"silent-from=identify", SIM_FAULT_SILENT_FROM, SIM_EVENT_IDENTIFY, SIM_ANY_TARGET, 0, 0, 0},
      {"silent-from=power:2", SIM_FAULT_SILENT_FROM, SIM_EVENT_POWER, SIM_ANY_TARGET, 2, 0, 0},
      {"late=5300", SIM_FAULT_LATE, SIM_EVENT_ANY, SIM_ANY_TARGET, 0, 0, 5300},
      {"late=200@identify:1", SIM_FAULT_LATE, SIM_EVENT_IDENTIFY, SIM_ANY_TARGET, 1, 0, 200},
      {"late=0@data:VIDEO-ROM:*#1", SIM_FAULT_LATE, SIM_EVENT_DATA, 4, 0, 1, 0},
      {"wrong-ack=address", SIM_FAULT_WRONG_ACK, SIM_EVENT_DATA, SIM_ANY_TARGET, 0, 0, 0},
      {"wrong-ack=target@start:0", SIM_FAULT_WRONG_ACK, SIM_EVENT_START, 0, 0, 0, 0},
      {"short=4@power", SIM_FAULT_SHORT, SIM_EVENT_POWER, SIM_ANY_TARGET, 0, 0, 4},
      {"stray=1", SIM_FAULT_STRAY, SIM_EVENT_ANY, SIM_ANY_TARGET, 0, 0, 1},
      {"extra=3@data:*", SIM_FAULT_EXTRA, SIM_EVENT_DATA, SIM_ANY_TARGET, 0, 0, 3},
      {"pad", SIM_FAULT_PAD, SIM_EVENT_ANY, SIM_ANY_TARGET, 0, 0, 0},
      {"pad@all", SIM_FAULT_PAD, SIM_EVENT_ANY, SIM_ANY_TARGET, 0, 0, 0},
      {"drop@data:2#2", SIM_FAULT_DROP, SIM_EVENT_DATA, SIM_ANY_TARGET, 2, 2, 0},
      {"answer-from=3", SIM_FAULT_ANSWER_FROM, SIM_EVENT_IDENTIFY, SIM_ANY_TARGET, 0, 0, 3},
      {"answer-from=2@start:MCU", SIM_FAULT_ANSWER_FROM, SIM_EVENT_START, 0, 0, 0, 2},
      {"no-power-answer", SIM_FAULT_DROP, SIM_EVENT_POWER, SIM_ANY_TARGET, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SimConfig config;
    std::string error;
    ASSERT_TRUE(sim_parse_fault(c.text, &config, &error)) << c.text << ": " << error;
    ASSERT_EQ(config.faults.size(), 1u) << c.text;
    const SimFault &f = config.faults[0];
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.where.kind, c.event) << c.text;
    EXPECT_EQ(f.where.target, c.target) << c.text;
    EXPECT_EQ(f.where.number, c.number) << c.text;
    EXPECT_EQ(f.where.arrivals, c.arrivals) << c.text;
    EXPECT_EQ(f.amount, c.amount) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(SimFaultText, SettingsFaultsChangeTheConfiguration) {
  // One configuration is carried through the whole test, so each later setting has to replace the
  // one before: baud=both ends with exactly two rates, not three.
  SimConfig config;
  std::string error;
  ASSERT_TRUE(sim_parse_faults("model=none,baud=115200,standby-forever,mcu-interrupted", &config, &error)) << error;
  EXPECT_EQ(config.model_code, SIM_NO_MODEL_CODE);
  EXPECT_EQ(config.answer_bauds, std::vector<std::uint32_t>{SIM_BAUD_115200});
  EXPECT_TRUE(config.standby && config.standby_forever && config.mcu_interrupted);
  EXPECT_TRUE(config.faults.empty());
  // A single character stands for its own code, so 4 gives '4' (0x34), while 0x introduces the
  // byte value itself, zero included.
  for (const auto &[text, code] : std::vector<std::pair<std::string, int>>{
           {"model=4", '4'}, {"model=0xB7", 0xB7}, {"model=0x00", 0}, {"model=3", '3'}}) {
    ASSERT_TRUE(sim_parse_fault(text, &config, &error)) << text;
    EXPECT_EQ(config.model_code, code) << text;
  }
  ASSERT_TRUE(sim_parse_fault("baud=both", &config, &error));
  EXPECT_EQ(config.answer_bauds, (std::vector<std::uint32_t>{SIM_BAUD_19200, SIM_BAUD_115200}));
}

TEST(SimFaultText, BadTextIsRefusedWithAMessageThatSaysWhy) {
  struct Case {
    const char *text;
    const char *message_part;
  };
  // Ranges differ by fault: short accepts 0, a reply cut to nothing, while stray starts at 1; both
  // stop at 1024. Target names are folded to lower case in the reason, hence dsp-3, though the
  // message also quotes the fault as typed.
  const Case cases[] = {
      {"laet=5", "unknown fault \"laet\""},
      {"late", "late needs \"=VALUE\""},
      {"late=abc", "\"abc\" is no delay in milliseconds"},
      {"late=-5", "is no delay"},
      {"late=5@dat:1", "expected all, identify, power, start, data or end"},
      {"late=5@", "nothing after \"@\""},
      {"silent-from=data:9:1", "no target \"9\""},
      {"silent-from=data:DSP-3:1", "no target \"dsp-3\""},
      {"silent-from=data:1:0", "is no frame number"},
      {"silent-from=data:1:2:3", "expected data, data:K or data:T:K"},
      {"silent-from=identify:x", "is no query number"},
      {"silent-from@data:1", "silent-from needs \"=VALUE\""},
      {"silent-from=start:1@data:2", "takes its point after \"=\""},
      {"wrong-ack=crc", "expected wrong-ack=target, wrong-ack=address or wrong-ack=checksum"},
      {"stray=0", "is no byte count (1..1024)"},
      {"short=2000", "is no byte count (0..1024)"},
      {"pad=3", "pad takes no value"},
      {"answer-from=0", "is no attempt number"},
      {"drop@data:1#0", "after \"#\" comes the number of arrivals"},
      {"no-power-answer@power", "takes no value and no selector"},
      {"model=77", "expected model=C"},
      {"baud=9600", "expected baud=19200, baud=115200 or baud=both"},
      {"all@start", "unknown fault \"all\""},
  };
  for (const Case &c : cases) {
    SimConfig config;
    const SimConfig before = config;
    std::string error;
    EXPECT_FALSE(sim_parse_fault(c.text, &config, &error)) << c.text;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.text << " gave: " << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the fault: " << error;
    EXPECT_TRUE(config.faults.empty()) << c.text;
    EXPECT_EQ(config.model_code, before.model_code) << c.text;
  }
  // A list stops at the first bad item and leaves the configuration as it was.
  SimConfig config;
  std::string error;
  // pad is valid on its own, so the empty fault list shows that items before the bad one don't
  // stay behind.
  EXPECT_FALSE(sim_parse_faults("pad,late=x", &config, &error));
  EXPECT_TRUE(config.faults.empty());
  EXPECT_FALSE(sim_parse_faults("pad,,late=5", &config, &error));
  EXPECT_NE(error.find("empty fault"), std::string::npos);
}

TEST(SimFaultText, TargetsByNumberOrNameInAnyCase) {
  UpdateTarget t = NO_TARGET;
  EXPECT_TRUE(sim_parse_target("4", &t));
  EXPECT_EQ(t, TARGET_VIDEO_ROM);
  EXPECT_TRUE(sim_parse_target("Dsp-1", &t));
  EXPECT_EQ(t, TARGET_DSP1);
  EXPECT_FALSE(sim_parse_target("5", &t));
  EXPECT_FALSE(sim_parse_target("DSP", &t));
  EXPECT_FALSE(sim_parse_target("", &t));
}

// --- What each fault does --------------------------------------------------------------------

const Bytes START_ACK_DSP1 = concat({ascii("MPSEND"), {1, 2, 0}, ascii("STST")});
// Target 1, then a length of 2 in two bytes, low byte first, for the payload EN. The two checksum
// bytes XOR the payload's even and odd bytes; with a single pair the result is EN again, hence
// ENEN.
const Bytes END_ACK_DSP1 = concat({ascii("MPSEND"), {1, 2, 0}, ascii("ENEN")});
// Data acknowledgement of DSP-1 chunk k (address 0x90010000 + 1024 k).
Bytes dsp1_ack(std::uint32_t k) {
  // For k = 1 the address is 0x90010400, sent as 00 04 01 90. The checksum is then 00 ^ 01 = 01
  // and 04 ^ 90 = 94, in hexadecimal.
  const std::uint32_t a = 0x90010000u + 1024 * k;
  const std::uint8_t b0 = a & 0xFF, b1 = (a >> 8) & 0xFF, b2 = (a >> 16) & 0xFF, b3 = a >> 24;
  return concat({ascii("MPSEND"),
                 {1, 4, 0, b0, b1, b2, b3, static_cast<std::uint8_t>(b0 ^ b2), static_cast<std::uint8_t>(b1 ^ b3)}});
}

// One exchange of a scenario: what goes in, and what must be ready at once after it.
struct Step {
  Bytes in;
  Bytes out;
};

// A DSP-1 transfer of three chunks with queries around it, the answers of a faultless device.
std::vector<Step> plain_session() {
  // The cases below refer to these steps by index: 0 identify, 1 power, 2 START, 3 the first
  // chunk, 4 and 5 the second and its resend, 6 the third, 7 END. Selectors count data frames from
  // 1, chunk_frame from 0, so data:2 means chunk 1 here and hits steps 4 and 5.
  return {{ascii("?\n"), ascii("QVN7-001\n")},
          {ascii("P1P?\n"), ascii("P1P1\n")},
          {start_frame(TARGET_DSP1), START_ACK_DSP1},
          {chunk_frame(MODEL_7, TARGET_DSP1, 0), dsp1_ack(0)},
          {chunk_frame(MODEL_7, TARGET_DSP1, 1), dsp1_ack(1)},
          {chunk_frame(MODEL_7, TARGET_DSP1, 1), dsp1_ack(1)},  // a resend
          {chunk_frame(MODEL_7, TARGET_DSP1, 2), dsp1_ack(2)},
          {end_frame(TARGET_DSP1), END_ACK_DSP1}};
}

Bytes stray(std::size_t n) { return Bytes(n, SIM_STRAY_BYTE); }
// Meant for replies no longer than SIM_PAD_LENGTH, since resize would cut a longer one.
Bytes padded(Bytes b) {
  b.resize(SIM_PAD_LENGTH, SIM_PAD_BYTE);
  return b;
}
// b must not be empty, as back() has no byte to return then.
Bytes with_last_inverted(Bytes b) {
  b.back() = static_cast<std::uint8_t>(~b.back());
  return b;
}

TEST(SimFaults, EachFaultChangesExactlyTheAnswersItNames) {
  struct Case {
    const char *faults;
    std::vector<Bytes> expected;  // per step of plain_session()
  };
  const std::vector<Step> plain = plain_session();
  // Starts from the faultless answers and replaces those at the given step indexes, so a case
  // lists just what its fault changes; {} stands for no reply.
  auto answers = [&](std::initializer_list<std::pair<std::size_t, Bytes>> changes) {
    std::vector<Bytes> out;
    for (const Step &s : plain) out.push_back(s.out);
    for (const auto &[at, bytes] : changes) out[at] = bytes;
    return out;
  };
  Bytes ack1_target = dsp1_ack(1);
  // Byte 6 is the target, right after the six letters of MPSEND. The checksum stays as it was
  // because it covers the payload alone.
  ack1_target[6] = 2;
  Bytes ack1_checksum = dsp1_ack(1);
  // Six letters, three header bytes and four address bytes come first, so 13 is the first checksum
  // byte; for chunk 1 it turns from 0x01 into 0xFE.
  ack1_checksum[13] = static_cast<std::uint8_t>(~ack1_checksum[13]);
  Bytes ack1_address = dsp1_ack(2);  // the next chunk's address, its checksum right for it
  ack1_address[6] = 1;
  // silent-from stays in force after its point and mutes every later step, queries or frames
  // alike; drop mutes matching events only, and #1 ends it after the first arrival, so the resend
  // at step 5 is answered. A selector belongs to its own list item: in stray=1,extra=2@start the
  // stray byte precedes every reply, the extra ones follow START alone. A START acknowledgement
  // carries no address, so there wrong-ack=address inverts its last byte.
  const Case cases[] = {
      {"", answers({})},
      {"silent-from=identify", answers({{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}})},
      {"silent-from=power", answers({{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}})},
      {"silent-from=start:DSP-1", answers({{2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}})},
      {"silent-from=start:DSP-2", answers({})},
      {"silent-from=data:2", answers({{4, {}}, {5, {}}, {6, {}}, {7, {}}})},
      {"silent-from=data:DSP-1:3", answers({{6, {}}, {7, {}}})},
      {"silent-from=end:1", answers({{7, {}}})},
      {"drop@data:2", answers({{4, {}}, {5, {}}})},
      {"drop@data:2#1", answers({{4, {}}})},
      {"drop@identify", answers({{0, {}}})},
      {"no-power-answer", answers({{1, {}}})},
      {"wrong-ack=target@data:2", answers({{4, ack1_target}, {5, ack1_target}})},
      {"wrong-ack=checksum@data:DSP-1:2#1", answers({{4, ack1_checksum}})},
      {"wrong-ack=address@data:2", answers({{4, ack1_address}, {5, ack1_address}})},
      {"wrong-ack=address@start", answers({{2, with_last_inverted(START_ACK_DSP1)}})},
      {"short=4@data:1", answers({{3, ascii("MPSE")}})},
      {"short=0@end", answers({{7, {}}})},
      {"stray=2@power", answers({{1, concat({stray(2), ascii("P1P1\n")})}})},
      {"extra=1@identify", answers({{0, concat({ascii("QVN7-001\n"), stray(1)})}})},
      {"stray=1,extra=2@start", answers({{0, concat({stray(1), ascii("QVN7-001\n")})},
                                         {1, concat({stray(1), ascii("P1P1\n")})},
                                         {2, concat({stray(1), START_ACK_DSP1, stray(2)})},
                                         {3, concat({stray(1), dsp1_ack(0)})},
                                         {4, concat({stray(1), dsp1_ack(1)})},
                                         {5, concat({stray(1), dsp1_ack(1)})},
                                         {6, concat({stray(1), dsp1_ack(2)})},
                                         {7, concat({stray(1), END_ACK_DSP1})}})},
      {"pad@data",
       answers(
           {{3, padded(dsp1_ack(0))}, {4, padded(dsp1_ack(1))}, {5, padded(dsp1_ack(1))}, {6, padded(dsp1_ack(2))}})},
      {"model=none", answers({{0, ascii("QVN")}})},
      {"model=0xB7", answers({{0, concat({ascii("QVN"), {0xB7}, ascii("-001\n")})}})},
      {"mcu-interrupted", answers({{0, {}}, {1, {}}})},
      {"answer-from=2@data", answers({{3, {}}})},
      {"late=100@data:3", answers({{6, {}}, {7, {}}})},  // and END meets the pending reply
  };
  for (const Case &c : cases) {
    std::string error;
    Bench b(config_with(c.faults, &error));
    ASSERT_EQ(error, "") << c.faults;
    for (std::size_t i = 0; i < plain.size(); ++i)
      EXPECT_EQ(b.ask(plain[i].in), c.expected[i]) << c.faults << " step " << i;
    // Faults touch the answers, not the reception: even a muted device takes in all four data
    // frames (three chunks, one sent twice) without noting an error.
    EXPECT_TRUE(sim_device_errors(&b.d).empty()) << c.faults;
    EXPECT_EQ(sim_device_target(&b.d, TARGET_DSP1).frames_accepted, 4u) << c.faults;
  }
}

TEST(SimFaults, PaddingFillsEveryReplyToThirtyBytes) {
  std::string error;
  Bench b(config_with("pad", &error));
  for (const Step &s : plain_session()) EXPECT_EQ(b.ask(s.in), padded(s.out));
}

TEST(SimFaults, LateRepliesBecomeReadyAfterTheirDelay) {
  std::string error;
  Bench b(config_with("late=5300@data:2", &error));
  b.ask(start_frame(TARGET_DSP1));
  EXPECT_EQ(b.ask(chunk_frame(MODEL_7, TARGET_DSP1, 0)), dsp1_ack(0));
  b.send(chunk_frame(MODEL_7, TARGET_DSP1, 1));
  const std::uint64_t sent = b.now;
  // The delay runs from the arrival of the frame. Looking after 5299 ms and again 1 ms later tests
  // both sides of the moment the reply falls due.
  EXPECT_EQ(sim_device_next_ready_ms(&b.d, b.now), sent + 5300);
  EXPECT_EQ(b.after(5299), Bytes{});
  EXPECT_EQ(b.after(1), dsp1_ack(1));

  Bench all(config_with("late=250", &error));
  all.send(ascii("?\n"));
  EXPECT_EQ(all.after(249), Bytes{});
  EXPECT_EQ(all.after(1), ascii("QVN7-001\n"));
}

TEST(SimFaults, StandbyForeverNeverWakes) {
  std::string error;
  Bench b(config_with("standby-forever", &error));
  EXPECT_EQ(b.ask(ascii("P1P?\n")), ascii("P1P0\n"));
  // Both commands arrive in one write and are counted separately, yet the state stays at standby,
  // in which START gets no reply.
  b.ask(ascii("P1P1\nP1P1\n"));
  EXPECT_EQ(b.ask(ascii("P1P?\n")), ascii("P1P0\n"));
  EXPECT_EQ(b.ask(start_frame(TARGET_DSP1)), Bytes{});
  EXPECT_EQ(b.d.power_on_commands, 2u);
}

TEST(SimFaults, AnswerFromCountsOnlyQueriesAtAnAnsweringRate) {
  std::string error;
  Bench b(config_with("baud=115200,answer-from=3", &error), SIM_BAUD_19200);
  // These three are sent at a rate the device ignores. If they counted, the first query at 115200
  // would already be answered; identify_queries ends at 3, not 6.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  sim_device_line_configured(&b.d, SIM_BAUD_115200, b.now);
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  EXPECT_EQ(b.ask(ascii("?\n")), ascii("QVN7-001\n"));
  EXPECT_EQ(b.d.identify_queries, 3u);
}

TEST(SimFaults, ResumeProbeAnsweredFromTheNthStartOfTheMcu) {
  std::string error;
  Bench b(config_with("mcu-interrupted,answer-from=2@start:MCU", &error));
  const Bytes probe = start_frame(TARGET_MCU);
  EXPECT_EQ(b.ask(ascii("?\n")), Bytes{});
  // The START frame of the MCU serves as the probe: the interrupted device ignores the identify
  // query, leaves the first START unanswered and acknowledges the second with target 0 and STST.
  EXPECT_EQ(b.ask(probe), Bytes{});
  EXPECT_EQ(b.ask(probe), (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x00, 0x02, 0x00, 0x53, 0x54, 0x53, 0x54}));
}

}  // namespace
