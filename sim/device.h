// device.h: the simulated device, the device side of the update protocol as a pure model: no I/O
// and no clock of its own. Every entry point takes the current time in milliseconds.
//
// Used twice: in-process behind the tests' fake serial port (tests/fakes/sim_line.h), on the
// virtual clock, and by the program device-sim, which serves it on a pseudo-terminal.
//
// What the device accepts (a byte stream; bytes may arrive split or back to back):
//   "?\n"                        identification query. Reply: "QVN" M "-00" D "\n" (9 bytes):
//                                model code M at byte 3, destination code D at byte 7. With no
//                                model code (SIM_NO_MODEL_CODE) the reply is "QVN" alone.
//   "P1P?\n"                     power query. Reply "P1P1\n" when on, "P1P0\n" in standby.
//   "P1P1\n"                     power-on command: switches on. No reply.
//   "PCSEND" t 02 00 "STST"      START of target t. Reply: "MPSEND" t 02 00 "STST".
//   "PCSEND" t L a0..a3 data e o data frame (L = 4 + n, n = 1..1024). Reply, the data
//                                acknowledgement of that frame's own target and address:
//                                "MPSEND" t 04 00 a0 a1 a2 a3 (a0^a2) (a1^a3).
//   "PCSEND" t 02 00 "ENEN"      END of target t. Reply, the END acknowledgement (the updater takes
//                                any byte): "MPSEND" t 02 00 "ENEN", 13 bytes.
//
// Every frame is checked, in this order: target 0..4; body length (2 for a command, 5..1028 for
// data; a frame cut short by a pause of frame_gap_ms in the middle counts as a bad length); both
// checksums (XOR of the body bytes at even and at odd positions); a command body of "ST" or "EN";
// for data, an address inside the target's sent range (base_address .. base_address + image_size
// - first_sent_offset), on a 1024-byte chunk boundary, carrying exactly the chunk's length (1024,
// or what is left for the last chunk). A bad frame gets no reply; the error is recorded.
//
// Resynchronisation: bytes that do not begin a known text or frame are skipped one by one until
// "?\n", "P1P?\n", "P1P1\n" or "PCSEND" begins; a run of skipped bytes is one garbage error, or is
// counted with the rejected frame it follows. A body length above 1028 rejects the magic at once
// and the scan goes on behind its first byte.
//
// Numbering, which the fault selectors use: identification and power queries are counted from 1.
// Data frames are numbered 1, 2, ... over the device's life and 1, 2, ... within each target; a
// data frame with the same target and address as the data frame just before it is a resend: it
// keeps the number and counts as the next arrival of that frame. START and END frames count their
// arrivals the same way (consecutive STARTs of one target are arrivals 1, 2, ...).
//
// Behaviour worth knowing:
//   - Baud: the device answers only while the line is configured at one of answer_bauds; at any
//     other rate (or before the first configuration) it takes the bytes as line noise: ignored.
//   - Standby: the device answers the identification and power queries, and nothing else, until a
//     power-on command arrives. Frames received in standby are counted and dropped.
//   - MCU write: from a START of the MCU until an END of the MCU that follows a complete MCU image,
//     the device acts as one whose MCU firmware is half written (see mcu_interrupted below).
//   - One reply at a time: a frame that arrives while an earlier reply is still on its way (not
//     all of its bytes ready) is taken in but not answered. With late replies this makes resends
//     inside a reply wait go unanswered, so a test places exactly one reply.
//   - Timing: a reply becomes ready latency_ms after the last byte of what it answers arrived, all
//     bytes at once; with pace, byte i (from 0) is ready at that time + (i + 1) byte times of 10
//     bits at the configured baud, rounded up to whole milliseconds.
//   - Purge drops the output that is ready and not yet read; bytes still on their way stay.
//     Closing the line drops all output and any partial input; a change of baud drops output not
//     yet ready (it would arrive garbled).
//
// Faults (SimConfig::faults, or parsed from text by sim_parse_fault; each alone or combined):
//   FAULT        := NAME [ "=" VALUE ] [ "@" SELECTOR ]
//   silent-from=SELECTOR  no reply at all from the first event that SELECTOR matches on
//   late=MS[@SEL]         replies become ready MS ms later than they would (default: all replies)
//   wrong-ack=FLAW[@SEL]  acknowledgements with a flaw (default: data). FLAW: target (t+1 mod 5),
//                         address (the next chunk's address, with the checksum right for it), or
//                         checksum (even checksum inverted). On START/END acknowledgements target
//                         changes byte 6; address and checksum invert the last byte.
//   short=N[@SEL]         only the first N bytes of each reply
//   stray=N[@SEL]         N stray bytes (SIM_STRAY_BYTE) before each reply
//   extra=N[@SEL]         N extra bytes (SIM_STRAY_BYTE) after each reply
//   pad[@SEL]             replies padded with SIM_PAD_BYTE to 30 bytes, so that a 30-byte read
//                         ends as soon as the reply is in (default: all replies)
//   drop[@SEL]            no reply to the selected events (default: all); with "#N" in the
//                         selector, only to their first N arrivals: a resend is answered
//   answer-from=N[@SEL]   the first N-1 events that SEL matches (default: identify) get no reply;
//                         e.g. answer-from=3@start:MCU for the resume probe
//   no-power-answer       no reply to the power query (drop@power)
//   standby-forever       answers "P1P0\n" for ever; power-on commands do nothing
//   mcu-interrupted       as a device whose MCU firmware is half written: answers START, data and
//                         END frames but neither the identification nor the power query, until an
//                         MCU image has been written whole and ended
//   model=C               identification reply with model code C: one character, 0xHH, or "none"
//                         for "QVN" alone (any byte is allowed)
//   baud=RATE             answers at 19200 only, 115200 only, or "both"
//   SELECTOR     := "all" | "identify"[":"N] | "power"[":"N] | "start"[":"T] | "end"[":"T]
//                 | "data"[":"K] | "data:"T":"K          followed by an optional "#"A
//     N: the N-th query; K: the K-th data frame of the update, or of target T, or "*" for every
//     one; T: 0..4 or a target name (MCU, DSP-1, DSP-2, VIDEO-RAM, VIDEO-ROM; any case);
//     "#"A: only the first A arrivals of each selected frame. Numbers are decimal, from 1.
//   Several faults may be given in one text, separated by commas (sim_parse_faults).
//
// Defaults: model '7', destination '1', answers at 19200 and 115200, powered on, latency 0 ms,
// no pacing, frame gap 100 ms, no faults.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

inline constexpr std::uint32_t SIM_BAUD_19200 = 19200;
inline constexpr std::uint32_t SIM_BAUD_115200 = 115200;
inline constexpr int SIM_NO_MODEL_CODE = -1;            // identification reply "QVN" alone
inline constexpr int SIM_DEFAULT_MODEL_CODE = MODEL_7;  // '7'
inline constexpr std::uint8_t SIM_DEFAULT_DEST_CODE = '1';
inline constexpr std::uint64_t SIM_DEFAULT_FRAME_GAP_MS = 100;
inline constexpr std::uint32_t SIM_PAD_LENGTH = 30;     // the updater's read size
inline constexpr std::uint8_t SIM_STRAY_BYTE = 0xA5;    // stray and extra bytes
inline constexpr std::uint8_t SIM_PAD_BYTE = 0x00;      // padding behind a reply
inline constexpr std::uint32_t SIM_BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
inline constexpr std::uint32_t SIM_ANY_TARGET = 0xFF;

// What happened on the line that a fault selector can pick out.
enum SimEventKind : std::uint8_t {
  SIM_EVENT_ANY,
  SIM_EVENT_IDENTIFY,
  SIM_EVENT_POWER,
  SIM_EVENT_START,
  SIM_EVENT_DATA,
  SIM_EVENT_END,
};

struct SimSelector {
  SimEventKind kind = SIM_EVENT_ANY;  // ANY: every reply
  std::uint32_t target = SIM_ANY_TARGET;
  std::uint32_t number = 0;    // 0: every one; else the n-th query, or the n-th data frame of the
                               // update (target ANY) or of the target
  std::uint32_t arrivals = 0;  // 0: every arrival; else only the first n arrivals of each frame
};

enum SimFaultKind : std::uint8_t {
  SIM_FAULT_SILENT_FROM,
  SIM_FAULT_LATE,
  SIM_FAULT_WRONG_ACK,
  SIM_FAULT_SHORT,
  SIM_FAULT_STRAY,
  SIM_FAULT_EXTRA,
  SIM_FAULT_PAD,
  SIM_FAULT_DROP,
  SIM_FAULT_ANSWER_FROM,
};

enum SimAckFlaw : std::uint8_t { SIM_FLAW_TARGET, SIM_FLAW_ADDRESS, SIM_FLAW_CHECKSUM };

struct SimFault {
  SimFaultKind kind;
  SimSelector where;
  std::uint32_t amount;  // late: ms; short, stray, extra: bytes; answer-from: N
  SimAckFlaw flaw;       // wrong-ack
  std::string text;      // as written, for the report
};

struct SimConfig {
  int model_code = SIM_DEFAULT_MODEL_CODE;  // any byte 0..255, or SIM_NO_MODEL_CODE
  std::uint8_t dest_code = SIM_DEFAULT_DEST_CODE;
  std::vector<std::uint32_t> answer_bauds = {SIM_BAUD_19200, SIM_BAUD_115200};
  bool standby = false;                                   // starts in standby
  bool standby_forever = false;                           // never wakes
  bool mcu_interrupted = false;                           // starts with a half-written MCU
  std::uint64_t latency_ms = 0;                           // from a frame's arrival to its reply
  bool pace = false;                                      // reply bytes at the line rate
  std::uint64_t frame_gap_ms = SIM_DEFAULT_FRAME_GAP_MS;  // a pause this long cuts a frame short
  std::vector<SimFault> faults;
};

enum SimErrorKind : std::uint8_t {
  SIM_ERROR_GARBAGE,   // bytes that begin no known text or frame
  SIM_ERROR_TARGET,    // target byte above 4
  SIM_ERROR_LENGTH,    // body length out of range, not the chunk's length, or frame cut short
  SIM_ERROR_CHECKSUM,  // even or odd checksum wrong
  SIM_ERROR_COMMAND,   // a two-byte body other than "ST" or "EN"
  SIM_ERROR_ADDRESS,   // outside the sent range, or not on a chunk boundary
};

struct SimError {
  SimErrorKind kind;
  std::uint32_t target;       // the frame's target byte (0 for garbage)
  std::uint32_t address;      // the frame's address field, 0 when it has none
  std::uint32_t frame_index;  // 1-based over every frame received, rejected ones included
  std::uint64_t at_ms;
  std::uint32_t skipped;  // garbage bytes skipped (for a frame: skipped right behind it)
  std::string detail;
};

// What the device holds and saw for one target.
struct SimTargetState {
  std::vector<std::uint8_t> memory;   // image_size bytes, at image offsets
  std::vector<std::uint8_t> written;  // 1 where a byte was accepted
  std::uint32_t frames_accepted = 0;  // every accepted arrival, resends included
  std::uint64_t bytes_accepted = 0;
  std::uint32_t repeated_frames = 0;  // accepted frames that wrote bytes already written
  std::uint64_t repeated_bytes = 0;
  std::uint64_t changed_bytes = 0;  // repeated bytes written with another value
  bool below_first_sent = false;    // a frame addressed an image byte before first_sent_offset
  std::uint32_t starts = 0;
  std::uint32_t ends = 0;
  std::uint32_t frames_numbered = 0;  // data frame numbers given within the target
};

struct SimTransferEvent {
  bool end;  // false: START
  UpdateTarget target;
  std::uint64_t at_ms;
};

struct SimQueuedByte {
  std::uint64_t ready_ms;
  std::uint8_t value;
};

struct SimDevice {
  SimConfig config;
  // The line.
  bool line_open = false;
  std::uint32_t baud = 0;  // 0: not configured yet
  bool answering = false;  // configured at a rate the device answers at
  // The device.
  bool power_on = true;
  bool mcu_incomplete = false;  // half-written MCU: no identification, no power answer
  bool silent = false;          // a silent-from fault has struck
  // Input not yet parsed, and the garbage run under way.
  std::vector<std::uint8_t> input;
  std::uint64_t last_input_ms = 0;
  std::uint32_t garbage_run = 0;
  bool after_rejected_frame = false;  // garbage now belongs to the last error
  // Output, in order of ready time.
  std::deque<SimQueuedByte> output;
  // Counters.
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
  std::uint32_t purges = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_ignored = 0;  // received while not answering (wrong or no rate)
  std::uint32_t identify_queries = 0;
  std::uint32_t identify_replies = 0;
  std::uint32_t power_queries = 0;
  std::uint32_t power_on_commands = 0;
  std::uint32_t frames_received = 0;  // every "PCSEND" frame, rejected ones included
  std::uint32_t frames_in_standby = 0;
  std::uint32_t data_frames_numbered = 0;  // distinct data frames of the device's life
  std::uint32_t replies_queued = 0;
  std::uint32_t replies_withheld = 0;  // events that a fault, silence or busyness left unanswered
  std::uint64_t bytes_sent = 0;        // delivered to the line
  // The frame just before, for resend and arrival counting.
  SimEventKind last_kind = SIM_EVENT_ANY;
  std::uint32_t last_target = SIM_ANY_TARGET;
  std::uint32_t last_address = 0;
  std::uint32_t last_arrival = 0;
  std::uint32_t last_number = 0;
  std::uint32_t last_number_in_target = 0;
  std::vector<std::uint32_t> fault_matches;  // per fault: events matched so far (answer-from)
  SimTargetState targets[TARGET_COUNT];
  std::vector<SimError> errors;
  std::vector<SimTransferEvent> transfers;
};

// --- Driving the model -----------------------------------------------------------------------
void sim_device_init(SimDevice *d, const SimConfig &config);
void sim_device_line_opened(SimDevice *d, std::uint64_t now_ms);
void sim_device_line_configured(SimDevice *d, std::uint32_t baud, std::uint64_t now_ms);
void sim_device_purge(SimDevice *d, std::uint64_t now_ms);  // drops output ready by now, unread
void sim_device_line_closed(SimDevice *d, std::uint64_t now_ms);
void sim_device_receive(SimDevice *d, const std::uint8_t *bytes, std::uint32_t n, std::uint64_t now_ms);
// Moves up to room bytes ready by now into `into`; returns how many.
std::uint32_t sim_device_deliver(SimDevice *d, std::uint8_t *into, std::uint32_t room, std::uint64_t now_ms);
std::uint32_t sim_device_ready_count(const SimDevice *d, std::uint64_t now_ms);
// The earliest time after now at which another byte becomes ready; UINT64_MAX when none will.
std::uint64_t sim_device_next_ready_ms(const SimDevice *d, std::uint64_t now_ms);
// Judges input left incomplete (as if the line had fallen quiet): call before reading results.
void sim_device_finish(SimDevice *d, std::uint64_t now_ms);

// --- What it holds and saw -------------------------------------------------------------------
const SimTargetState &sim_device_target(const SimDevice *d, UpdateTarget t);
const std::vector<SimError> &sim_device_errors(const SimDevice *d);
const std::vector<SimTransferEvent> &sim_device_transfers(const SimDevice *d);
// Targets in the order their STARTs arrived, a repeated START of the same target counted once.
std::vector<UpdateTarget> sim_device_target_order(const SimDevice *d);
// Data frames accepted, all targets together (resends included).
std::uint32_t sim_device_frames_accepted(const SimDevice *d);
// The image set of the device's own model code; nullptr when the code is no ModelCode.
const ImageSet *sim_device_image_set(const SimDevice *d);
// Bytes of target t's sent range (first_sent_offset .. image_size) that are missing or differ
// from image (image_size bytes); and the same for the whole device against `set`.
std::uint32_t sim_target_missing_bytes(const SimDevice *d, UpdateTarget t);
std::uint32_t sim_target_wrong_bytes(const SimDevice *d, UpdateTarget t, const std::uint8_t *image);
std::uint32_t sim_target_mismatches(const SimDevice *d, UpdateTarget t, const std::uint8_t *image);
std::uint32_t sim_device_mismatches(const SimDevice *d, const ImageSet *set);
const char *sim_error_kind_name(SimErrorKind kind);

// --- Faults as text (the grammar above) ------------------------------------------------------
// Parses one fault and applies it to config (model=, baud=, standby-forever and mcu-interrupted
// change fields; the others are appended to config->faults). On a bad text: false, config
// unchanged, *error says what is wrong.
bool sim_parse_fault(const std::string &text, SimConfig *config, std::string *error);
// Several faults separated by commas (an empty text: none); stops at the first bad one.
bool sim_parse_faults(const std::string &text, SimConfig *config, std::string *error);
// A target number 0..4 or name, any case.
bool sim_parse_target(const std::string &text, UpdateTarget *target);
// The grammar as help text, one item a line.
const char *sim_fault_help();

// --- The report (sim/report.cpp documents its format) ----------------------------------------
std::string sim_report_text(const SimDevice *d);
