// faults.cpp: the text form of the simulated device's faults (grammar in sim/device.h), shared by
// the tests and device-sim's command line.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"

namespace {

// Turns fault text into entries and settings of a SimConfig. sim_parse_faults splits a list at
// commas and gives each item to sim_parse_fault, which cuts it into name, value and selector, then
// either changes a device setting or finds the name in SHAPING_FAULTS and adds a SimFault.
// Selectors go through parse_selector, which uses sim_parse_target for targets and parse_number
// for counts. The parsers return false on bad text and leave their result unchanged; those with an
// error string fill it through fail.
constexpr std::uint32_t MAX_DELAY_MS = 3600000;  // an hour: later than any reply wait
constexpr std::uint32_t MAX_FAULT_BYTES = 1024;  // stray, extra and short counts
constexpr std::uint32_t MAX_COUNT = 1000000;     // query, frame and arrival numbers

// Used in messages only. Matching goes by the names from target_info, so a renamed target has to
// be changed here by hand.
const char *const TARGET_NAMES_HELP = "0..4 or MCU, DSP-1, DSP-2, VIDEO-RAM, VIDEO-ROM";

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one. Callers rely on it: parts[0]
// is there in any case, and a doubled or trailing comma shows up as an empty item.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// A decimal number in lo..hi, digits only.
bool parse_number(const std::string &text, std::uint32_t lo, std::uint32_t hi, std::uint32_t *out) {
  // Ten digits hold any 32-bit value, and the largest, 9999999999, fits in v with room to spare,
  // so v can't overflow before the range check.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Returns false so that a parser can set its message and leave in one statement. error is written
// without a check and must not be null.
bool fail(std::string *error, const std::string &text) {
  *error = text;
  return false;
}

// In data:2#1 the text after "#" sets arrivals to 1, and the rest splits into data and 2, which
// sets number to 2. What the text doesn't name keeps the default of SimSelector. *out is written
// only once the whole text has passed.
bool parse_selector(const std::string &text, SimSelector *out, std::string *error) {
  SimSelector s;
  std::string body = text;
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos) {
    body = text.substr(0, hash);
    if (!parse_number(text.substr(hash + 1), 1, MAX_COUNT, &s.arrivals))
      return fail(error, "selector \"" + text + "\": after \"#\" comes the number of arrivals, 1 or more");
  }
  const std::vector<std::string> parts = split(lower(body), ':');
  const std::string &kind = parts[0];
  const std::string what = "selector \"" + text + "\": ";
  if (kind == "all") {
    if (parts.size() != 1) return fail(error, what + "\"all\" takes nothing after it");
    s.kind = SIM_EVENT_ANY;
  } else if (kind == "identify" || kind == "power") {
    s.kind = kind == "identify" ? SIM_EVENT_IDENTIFY : SIM_EVENT_POWER;
    if (parts.size() > 2) return fail(error, what + "expected " + kind + " or " + kind + ":N");
    if (parts.size() == 2 && !parse_number(parts[1], 1, MAX_COUNT, &s.number))
      return fail(error, what + "\"" + parts[1] + "\" is no query number (1 or more)");
  } else if (kind == "start" || kind == "end") {
    s.kind = kind == "start" ? SIM_EVENT_START : SIM_EVENT_END;
    if (parts.size() > 2) return fail(error, what + "expected " + kind + " or " + kind + ":T");
    if (parts.size() == 2) {
      UpdateTarget t = 0;
      if (!sim_parse_target(parts[1], &t))
        return fail(error, what + "no target \"" + parts[1] + "\" (" + TARGET_NAMES_HELP + ")");
      s.target = t;
    }
  } else if (kind == "data") {
    s.kind = SIM_EVENT_DATA;
    if (parts.size() > 3) return fail(error, what + "expected data, data:K or data:T:K");
    if (parts.size() == 3) {
      UpdateTarget t = 0;
      if (!sim_parse_target(parts[1], &t))
        return fail(error, what + "no target \"" + parts[1] + "\" (" + TARGET_NAMES_HELP + ")");
      s.target = t;
    }
    if (parts.size() >= 2) {
      // The last part is the frame number in both data:K and data:T:K. "*" leaves number at its
      // default, as plain data does, so data:DSP-1:* names a target without a frame number.
      const std::string &k = parts.back();
      if (k != "*" && !parse_number(k, 1, MAX_COUNT, &s.number))
        return fail(error, what + "\"" + k + "\" is no frame number (1 or more, or *)");
    }
  } else {
    return fail(error, what + "expected all, identify, power, start, data or end");
  }
  *out = s;
  return true;
}

// One row per fault that shapes replies: whether "=VALUE" is required or refused, and which events
// it applies to without an "@" selector.
struct FaultName {
  const char *name;
  SimFaultKind kind;
  bool needs_value;
  SimEventKind default_selector;
};

// A new row also needs a case in the switch of sim_parse_fault, its name in ALL_NAMES and a line
// in sim_fault_help.
constexpr FaultName SHAPING_FAULTS[] = {
    {"silent-from", SIM_FAULT_SILENT_FROM, true, SIM_EVENT_ANY},
    {"late", SIM_FAULT_LATE, true, SIM_EVENT_ANY},
    {"wrong-ack", SIM_FAULT_WRONG_ACK, true, SIM_EVENT_DATA},
    {"short", SIM_FAULT_SHORT, true, SIM_EVENT_ANY},
    {"stray", SIM_FAULT_STRAY, true, SIM_EVENT_ANY},
    {"extra", SIM_FAULT_EXTRA, true, SIM_EVENT_ANY},
    {"pad", SIM_FAULT_PAD, false, SIM_EVENT_ANY},
    {"drop", SIM_FAULT_DROP, false, SIM_EVENT_ANY},
    {"answer-from", SIM_FAULT_ANSWER_FROM, true, SIM_EVENT_IDENTIFY},
};

const char *const ALL_NAMES =
    "silent-from, late, wrong-ack, short, stray, extra, pad, drop, answer-from, no-power-answer, standby-forever, "
    "mcu-interrupted, model, baud";

// One character stands for its own code, case kept, so "7" gives 55 and not 7. The hex form needs
// exactly two digits, which keeps it within 0..255: "0x37" gives 3 * 16 + 7 = 55. An empty value
// fits no form and fails.
bool parse_model(const std::string &value, int *code) {
  if (lower(value) == "none") {
    *code = SIM_NO_MODEL_CODE;
    return true;
  }
  if (value.size() == 1) {
    *code = static_cast<unsigned char>(value[0]);
    return true;
  }
  if (value.size() == 4 && (value.substr(0, 2) == "0x" || value.substr(0, 2) == "0X")) {
    int v = 0;
    for (char c : value.substr(2)) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return false;
      v = v * 16 + digit;
    }
    *code = v;
    return true;
  }
  return false;
}

}  // namespace

bool sim_parse_target(const std::string &text, UpdateTarget *target) {
  std::uint32_t n = 0;
  // Tried as a number first. One of TARGET_COUNT or more is not refused here but goes on to the
  // comparison with the names.
  if (parse_number(text, 0, TARGET_COUNT - 1, &n)) {
    *target = static_cast<UpdateTarget>(n);
    return true;
  }
  for (int t = 0; t < TARGET_COUNT; ++t) {
    if (lower(text) == lower(target_info(static_cast<UpdateTarget>(t)).name)) {
      *target = static_cast<UpdateTarget>(t);
      return true;
    }
  }
  return false;
}

bool sim_parse_fault(const std::string &text, SimConfig *config, std::string *error) {
  // The first "=" or "@" ends the name: wrong-ack=address@data:2#1 gives wrong-ack, address and
  // data:2#1, while drop@end has no value. The two flags are needed beside the strings because
  // "pad=" has an empty value and must still be refused.
  const std::size_t name_end = text.find_first_of("=@");
  // Only the name is lowercased here, since the case of a model code matters.
  const std::string name = lower(text.substr(0, name_end));
  std::string value;
  std::string selector;
  bool has_value = false;
  bool has_selector = false;
  if (name_end != std::string::npos) {
    if (text[name_end] == '=') {
      has_value = true;
      const std::size_t at = text.find('@', name_end + 1);
      value = text.substr(name_end + 1, at == std::string::npos ? std::string::npos : at - name_end - 1);
      if (at != std::string::npos) {
        has_selector = true;
        selector = text.substr(at + 1);
      }
    } else {
      has_selector = true;
      selector = text.substr(name_end + 1);
    }
  }
  const std::string what = "fault \"" + text + "\": ";

  // The faults that change the device's settings.
  if (name == "no-power-answer" || name == "standby-forever" || name == "mcu-interrupted") {
    if (has_value || has_selector) return fail(error, what + name + " takes no value and no selector");
    // no-power-answer is stored as the same fault that drop@power gives. standby-forever sets
    // standby as well, so the device also starts in it.
    if (name == "no-power-answer")
      config->faults.push_back({SIM_FAULT_DROP, SimSelector{SIM_EVENT_POWER}, 0, SIM_FLAW_TARGET, text});
    else if (name == "standby-forever")
      config->standby_forever = config->standby = true;
    else
      config->mcu_interrupted = true;
    return true;
  }
  if (name == "model") {
    int code = 0;
    if (has_selector || !has_value || !parse_model(value, &code))
      return fail(error, what + "expected model=C: one character, 0xHH or none");
    config->model_code = code;
    return true;
  }
  if (name == "baud") {
    const std::string v = lower(value);
    if (has_selector || !(v == "19200" || v == "115200" || v == "both"))
      return fail(error, what + "expected baud=19200, baud=115200 or baud=both");
    // Replaces the list of rates instead of adding to it, so the last baud setting counts.
    if (v == "both")
      config->answer_bauds = {SIM_BAUD_19200, SIM_BAUD_115200};
    else
      config->answer_bauds = {v == "19200" ? SIM_BAUD_19200 : SIM_BAUD_115200};
    return true;
  }

  const FaultName *known = nullptr;
  for (const FaultName &f : SHAPING_FAULTS)
    if (name == f.name) known = &f;
  if (!known) return fail(error, what + "unknown fault \"" + name + "\" (known: " + ALL_NAMES + ")");
  if (known->needs_value && (!has_value || value.empty())) return fail(error, what + name + " needs \"=VALUE\"");
  if (!known->needs_value && has_value) return fail(error, what + name + " takes no value");

  // Begins with the default selector from the table; an "@" part replaces it after the switch.
  SimFault fault{known->kind, SimSelector{known->default_selector}, 0, SIM_FLAW_TARGET, text};
  switch (known->kind) {
    case SIM_FAULT_SILENT_FROM:
      if (has_selector) return fail(error, what + "silent-from takes its point after \"=\", not \"@\"");
      // The selector is the value here. "@" is refused above, as the block after the switch would
      // overwrite where. The sum what + *error is a new string, finished before fail assigns to
      // *error.
      if (!parse_selector(value, &fault.where, error)) return fail(error, what + *error);
      break;
    case SIM_FAULT_LATE:
      if (!parse_number(value, 0, MAX_DELAY_MS, &fault.amount))
        return fail(error,
                    what + "\"" + value + "\" is no delay in milliseconds (0.." + std::to_string(MAX_DELAY_MS) + ")");
      break;
    case SIM_FAULT_WRONG_ACK: {
      const std::string v = lower(value);
      if (v == "target")
        fault.flaw = SIM_FLAW_TARGET;
      else if (v == "address")
        fault.flaw = SIM_FLAW_ADDRESS;
      else if (v == "checksum")
        fault.flaw = SIM_FLAW_CHECKSUM;
      else
        return fail(error, what + "expected wrong-ack=target, wrong-ack=address or wrong-ack=checksum");
      break;
    }
    case SIM_FAULT_SHORT:
      // 0 is allowed and leaves no byte of the reply, while stray and extra begin at 1, since
      // adding 0 bytes would be no fault.
      if (!parse_number(value, 0, MAX_FAULT_BYTES, &fault.amount))
        return fail(error, what + "\"" + value + "\" is no byte count (0.." + std::to_string(MAX_FAULT_BYTES) + ")");
      break;
    case SIM_FAULT_STRAY:
    case SIM_FAULT_EXTRA:
      if (!parse_number(value, 1, MAX_FAULT_BYTES, &fault.amount))
        return fail(error, what + "\"" + value + "\" is no byte count (1.." + std::to_string(MAX_FAULT_BYTES) + ")");
      break;
    case SIM_FAULT_ANSWER_FROM:
      // amount is the first attempt to be answered: with 3, the first two get no reply.
      if (!parse_number(value, 1, MAX_COUNT, &fault.amount))
        return fail(error, what + "\"" + value + "\" is no attempt number (1 or more)");
      break;
    case SIM_FAULT_PAD:
    case SIM_FAULT_DROP:
      break;
  }
  if (has_selector) {
    if (selector.empty()) return fail(error, what + "nothing after \"@\"");
    if (!parse_selector(selector, &fault.where, error)) return fail(error, what + *error);
  }
  // Reached only when value and selector have both passed, so a bad fault leaves no half-filled
  // entry behind.
  config->faults.push_back(fault);
  return true;
}

bool sim_parse_faults(const std::string &text, SimConfig *config, std::string *error) {
  if (text.empty()) return true;  // no faults
  // Parsing into a copy makes the list count as a whole: "pad,bogus" fails and adds no pad either.
  // Faults that *config already had stay in front of the new ones.
  SimConfig trial = *config;
  for (const std::string &item : split(text, ',')) {
    if (item.empty()) return fail(error, "empty fault in \"" + text + "\"");
    if (!sim_parse_fault(item, &trial, error)) return false;
  }
  *config = trial;
  return true;
}

// Written by hand, so it has to be kept in step with the table, the setting faults and the limits
// used by the parsers.
const char *sim_fault_help() {
  return "Faults (--fault, repeatable; several may be joined with commas):\n"
         "  silent-from=SEL      no reply at all from the first event SEL matches on\n"
         "  late=MS[@SEL]        replies ready MS ms later (default: all replies)\n"
         "  wrong-ack=FLAW[@SEL] FLAW target, address or checksum (default: data acknowledgements)\n"
         "  short=N[@SEL]        only the first N bytes of each reply\n"
         "  stray=N[@SEL]        N stray bytes (0xA5) before each reply\n"
         "  extra=N[@SEL]        N extra bytes (0xA5) after each reply\n"
         "  pad[@SEL]            replies padded with 0x00 to 30 bytes (a 30-byte read ends at once)\n"
         "  drop[@SEL]           no reply to the selected events (with #A: their first A arrivals)\n"
         "  answer-from=N[@SEL]  no reply to the first N-1 events SEL matches (default: identify)\n"
         "  no-power-answer      no reply to the power query\n"
         "  standby-forever      answers P1P0 for ever; power-on commands do nothing\n"
         "  mcu-interrupted      answers START, data and END frames but not the queries,\n"
         "                       until an MCU image has been written whole and ended\n"
         "  model=C              model code C (a character, 0xHH, or none for \"QVN\" alone)\n"
         "  baud=RATE            answers at 19200, 115200 or both\n"
         "Selectors (SEL):\n"
         "  all | identify[:N] | power[:N] | start[:T] | end[:T] | data[:K] | data:T:K, then optionally #A\n"
         "  N: the N-th query; K: the K-th data frame of the update (or of target T), or *;\n"
         "  T: 0..4 or MCU, DSP-1, DSP-2, VIDEO-RAM, VIDEO-ROM; #A: only the first A arrivals of a frame\n"
         "  (a resend, the same target and address again, is the next arrival of the same frame).\n"
         "Examples: silent-from=data:DSP-1:5  late=5300@data:3  wrong-ack=address@data:2#1  pad\n";
}
