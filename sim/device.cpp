// device.cpp: the simulated device's input parser, frame checks, memory, replies and faults. The
// frame encoding and checks here are the device's own, written apart from the updater's.

#include "sim/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr std::uint8_t HOST_MAGIC_TEXT[] = {'P', 'C', 'S', 'E', 'N', 'D'};
constexpr std::uint8_t DEVICE_MAGIC_TEXT[] = {'M', 'P', 'S', 'E', 'N', 'D'};
constexpr std::uint8_t IDENTIFY_TEXT[] = {'?', '\n'};
constexpr std::uint8_t POWER_QUERY_TEXT[] = {'P', '1', 'P', '?', '\n'};
constexpr std::uint8_t POWER_ON_TEXT[] = {'P', '1', 'P', '1', '\n'};
constexpr std::uint8_t POWER_STANDBY_TEXT[] = {'P', '1', 'P', '0', '\n'};
constexpr std::uint8_t IDENTIFY_PREFIX_TEXT[] = {'Q', 'V', 'N'};
constexpr std::uint8_t IDENTIFY_FILLER_TEXT[] = {'-', '0', '0'};  // bytes 4..6 of the reply
constexpr std::uint8_t LINE_END = '\n';

constexpr std::uint32_t MAGIC_BYTES = 6;
constexpr std::uint32_t TARGET_AT = 6;
constexpr std::uint32_t LENGTH_AT = 7;
constexpr std::uint32_t BODY_AT = 9;
constexpr std::uint32_t HEADER_BYTES = 9;        // magic, target, length
constexpr std::uint32_t FRAME_EXTRA_BYTES = 11;  // header and two checksum bytes
constexpr std::uint32_t COMMAND_BODY_BYTES = 2;  // "ST" or "EN"
constexpr std::uint32_t ADDRESS_BYTES = 4;
constexpr std::uint32_t CHUNK_BYTES = 1024;  // the most data bytes in a frame
constexpr std::uint32_t LONGEST_BODY_BYTES = ADDRESS_BYTES + CHUNK_BYTES;
constexpr std::uint32_t MS_PER_S = 1000;

std::uint32_t le16(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
std::uint32_t le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_le32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// XOR of the body bytes at even (parity 0) or odd (parity 1) body positions.
std::uint8_t body_xor(const std::uint8_t *body, std::uint32_t n, std::uint32_t parity) {
  std::uint8_t x = 0;
  for (std::uint32_t i = parity; i < n; i += 2) x ^= body[i];
  return x;
}

bool starts_with(const std::uint8_t *p, std::uint32_t n, const std::uint8_t *text, std::uint32_t len) {
  return n >= len && std::memcmp(p, text, len) == 0;
}
// True when all n available bytes agree with the start of text (which is longer than n).
bool is_prefix_of(const std::uint8_t *p, std::uint32_t n, const std::uint8_t *text, std::uint32_t len) {
  return n < len && std::memcmp(p, text, n) == 0;
}

// What the bytes at the parse position begin.
enum Token : std::uint8_t { TOKEN_NONE, TOKEN_PARTIAL, TOKEN_IDENTIFY, TOKEN_POWER_QUERY, TOKEN_POWER_ON, TOKEN_FRAME };

Token token_at(const std::uint8_t *p, std::uint32_t n) {
  if (starts_with(p, n, IDENTIFY_TEXT, sizeof IDENTIFY_TEXT)) return TOKEN_IDENTIFY;
  if (starts_with(p, n, POWER_QUERY_TEXT, sizeof POWER_QUERY_TEXT)) return TOKEN_POWER_QUERY;
  if (starts_with(p, n, POWER_ON_TEXT, sizeof POWER_ON_TEXT)) return TOKEN_POWER_ON;
  if (starts_with(p, n, HOST_MAGIC_TEXT, MAGIC_BYTES)) return TOKEN_FRAME;
  if (is_prefix_of(p, n, IDENTIFY_TEXT, sizeof IDENTIFY_TEXT) ||
      is_prefix_of(p, n, POWER_QUERY_TEXT, sizeof POWER_QUERY_TEXT) ||
      is_prefix_of(p, n, POWER_ON_TEXT, sizeof POWER_ON_TEXT) || is_prefix_of(p, n, HOST_MAGIC_TEXT, MAGIC_BYTES))
    return TOKEN_PARTIAL;
  return TOKEN_NONE;
}

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

void add_error(SimDevice *d, SimErrorKind kind, std::uint32_t target, std::uint32_t address, std::uint64_t now,
               std::string detail) {
  d->errors.push_back({kind, target, address, d->frames_received, now, 0, std::move(detail)});
}

// Ends a run of skipped bytes: counted with the frame it follows, or recorded as garbage.
void end_garbage_run(SimDevice *d, std::uint64_t now) {
  if (d->garbage_run == 0) return;
  if (d->after_rejected_frame && !d->errors.empty()) {
    d->errors.back().skipped += d->garbage_run;
  } else {
    d->errors.push_back({SIM_ERROR_GARBAGE, 0, 0, d->frames_received, now, d->garbage_run,
                         std::to_string(d->garbage_run) + " byte(s) that begin no query or frame"});
  }
  d->garbage_run = 0;
}

// --- Events and faults -----------------------------------------------------------------------

struct Event {
  SimEventKind kind;
  std::uint32_t target;  // SIM_ANY_TARGET for queries
  std::uint32_t number;  // query number, or data frame number of the device's life
  std::uint32_t number_in_target;
  std::uint32_t arrival;
};

bool selector_matches(const SimSelector &s, const Event &e) {
  if (s.kind == SIM_EVENT_ANY) return true;
  if (s.kind != e.kind) return false;
  if (s.target != SIM_ANY_TARGET && s.target != e.target) return false;
  if (s.number != 0) {
    const std::uint32_t n = (e.kind == SIM_EVENT_DATA && s.target != SIM_ANY_TARGET) ? e.number_in_target : e.number;
    if (n != s.number) return false;
  }
  if (s.arrivals != 0 && e.arrival > s.arrivals) return false;
  return true;
}

// Counts arrivals of consecutive identical frames: a resend is the next arrival.
std::uint32_t next_arrival(SimDevice *d, SimEventKind kind, std::uint32_t target, std::uint32_t address) {
  const bool same = d->last_kind == kind && d->last_target == target && d->last_address == address;
  d->last_arrival = same ? d->last_arrival + 1 : 1;
  d->last_kind = kind;
  d->last_target = target;
  d->last_address = address;
  return d->last_arrival;
}

// The time by which every byte queued so far is ready (0 when nothing is queued).
std::uint64_t output_ready_by(const SimDevice *d) { return d->output.empty() ? 0 : d->output.back().ready_ms; }

void flaw_ack(std::vector<std::uint8_t> &reply, SimAckFlaw flaw, const Event &e) {
  if (reply.size() < BODY_AT + COMMAND_BODY_BYTES + 2) return;
  switch (flaw) {
    case SIM_FLAW_TARGET:
      reply[TARGET_AT] = static_cast<std::uint8_t>((reply[TARGET_AT] + 1) % TARGET_COUNT);
      return;
    case SIM_FLAW_ADDRESS:
      if (e.kind == SIM_EVENT_DATA) {
        // The next chunk's address, with the checksum right for it.
        put_le32(&reply[BODY_AT], le32(&reply[BODY_AT]) + CHUNK_BYTES);
        reply[BODY_AT + ADDRESS_BYTES] = body_xor(&reply[BODY_AT], ADDRESS_BYTES, 0);
        reply[BODY_AT + ADDRESS_BYTES + 1] = body_xor(&reply[BODY_AT], ADDRESS_BYTES, 1);
      } else {
        reply.back() = static_cast<std::uint8_t>(~reply.back());
      }
      return;
    case SIM_FLAW_CHECKSUM:
      if (e.kind == SIM_EVENT_DATA)
        reply[BODY_AT + ADDRESS_BYTES] = static_cast<std::uint8_t>(~reply[BODY_AT + ADDRESS_BYTES]);
      else
        reply.back() = static_cast<std::uint8_t>(~reply.back());
      return;
  }
}

std::uint64_t byte_time_end_ms(std::uint32_t index, std::uint32_t baud) {
  // Whole milliseconds, rounded up, until byte `index` (from 0) has gone over the line.
  const std::uint64_t bits = static_cast<std::uint64_t>(index + 1) * SIM_BITS_PER_BYTE * MS_PER_S;
  return (bits + baud - 1) / baud;
}

// Applies the faults to the reply for event e and queues what is left of it. An event that the
// device's state leaves unanswered (able false) still counts for the faults that count events.
void answer(SimDevice *d, const Event &e, std::vector<std::uint8_t> reply, std::uint64_t now, bool able = true) {
  const SimConfig &c = d->config;
  bool withhold = false;
  std::uint64_t delay_ms = 0;
  for (std::size_t i = 0; i < c.faults.size(); ++i) {
    const SimFault &f = c.faults[i];
    if (f.kind == SIM_FAULT_SILENT_FROM) {
      if (!d->silent && selector_matches(f.where, e)) d->silent = true;
      continue;
    }
    if (!selector_matches(f.where, e)) continue;
    switch (f.kind) {
      case SIM_FAULT_DROP:
        withhold = true;
        break;
      case SIM_FAULT_ANSWER_FROM:
        if (++d->fault_matches[i] < f.amount) withhold = true;
        break;
      case SIM_FAULT_LATE:
        delay_ms = std::max<std::uint64_t>(delay_ms, f.amount);
        break;
      default:
        break;  // the shaping faults come below, once the reply stands
    }
  }
  // One reply at a time: a frame arriving while a reply is still on its way goes unanswered.
  if (!able || d->silent || withhold || output_ready_by(d) > now) {
    ++d->replies_withheld;
    return;
  }
  for (const SimFault &f : c.faults) {
    if (!selector_matches(f.where, e)) continue;
    if (f.kind == SIM_FAULT_WRONG_ACK &&
        (e.kind == SIM_EVENT_DATA || e.kind == SIM_EVENT_START || e.kind == SIM_EVENT_END))
      flaw_ack(reply, f.flaw, e);
  }
  for (const SimFault &f : c.faults)
    if (f.kind == SIM_FAULT_SHORT && selector_matches(f.where, e) && reply.size() > f.amount) reply.resize(f.amount);
  for (const SimFault &f : c.faults) {
    if (!selector_matches(f.where, e)) continue;
    if (f.kind == SIM_FAULT_STRAY) reply.insert(reply.begin(), f.amount, SIM_STRAY_BYTE);
    if (f.kind == SIM_FAULT_EXTRA) reply.insert(reply.end(), f.amount, SIM_STRAY_BYTE);
  }
  for (const SimFault &f : c.faults)
    if (f.kind == SIM_FAULT_PAD && selector_matches(f.where, e) && reply.size() < SIM_PAD_LENGTH)
      reply.resize(SIM_PAD_LENGTH, SIM_PAD_BYTE);
  ++d->replies_queued;
  const std::uint64_t start = std::max(now + c.latency_ms + delay_ms, output_ready_by(d));
  for (std::uint32_t i = 0; i < reply.size(); ++i) {
    const std::uint64_t at = (c.pace && d->baud > 0) ? start + byte_time_end_ms(i, d->baud) : start;
    d->output.push_back({at, reply[i]});
  }
}

std::vector<std::uint8_t> command_ack(UpdateTarget t, std::uint8_t letter0, std::uint8_t letter1) {
  std::vector<std::uint8_t> r(DEVICE_MAGIC_TEXT, DEVICE_MAGIC_TEXT + MAGIC_BYTES);
  r.push_back(t);
  r.push_back(static_cast<std::uint8_t>(COMMAND_BODY_BYTES));
  r.push_back(0);
  const std::uint8_t body[] = {letter0, letter1};
  r.insert(r.end(), body, body + COMMAND_BODY_BYTES);
  r.push_back(body_xor(body, COMMAND_BODY_BYTES, 0));
  r.push_back(body_xor(body, COMMAND_BODY_BYTES, 1));
  return r;
}

std::vector<std::uint8_t> data_ack(UpdateTarget t, std::uint32_t address) {
  std::vector<std::uint8_t> r(DEVICE_MAGIC_TEXT, DEVICE_MAGIC_TEXT + MAGIC_BYTES);
  r.push_back(t);
  r.push_back(static_cast<std::uint8_t>(ADDRESS_BYTES));
  r.push_back(0);
  std::uint8_t body[ADDRESS_BYTES];
  put_le32(body, address);
  r.insert(r.end(), body, body + ADDRESS_BYTES);
  r.push_back(body_xor(body, ADDRESS_BYTES, 0));
  r.push_back(body_xor(body, ADDRESS_BYTES, 1));
  return r;
}

// --- Queries ---------------------------------------------------------------------------------

// A device whose MCU firmware is half written answers frames only.
bool mcu_half_written(const SimDevice *d) { return d->mcu_incomplete || d->config.mcu_interrupted; }

void take_identify(SimDevice *d, std::uint64_t now) {
  const Event e{SIM_EVENT_IDENTIFY, SIM_ANY_TARGET, ++d->identify_queries, 0, 1};
  d->last_kind = SIM_EVENT_IDENTIFY;
  std::vector<std::uint8_t> reply(IDENTIFY_PREFIX_TEXT, IDENTIFY_PREFIX_TEXT + sizeof IDENTIFY_PREFIX_TEXT);
  if (d->config.model_code != SIM_NO_MODEL_CODE) {
    reply.push_back(static_cast<std::uint8_t>(d->config.model_code));
    reply.insert(reply.end(), IDENTIFY_FILLER_TEXT, IDENTIFY_FILLER_TEXT + sizeof IDENTIFY_FILLER_TEXT);
    reply.push_back(d->config.dest_code);
    reply.push_back(LINE_END);
  }
  const std::uint32_t queued = d->replies_queued;
  answer(d, e, std::move(reply), now, !mcu_half_written(d));
  if (d->replies_queued != queued) ++d->identify_replies;
}

void take_power_query(SimDevice *d, std::uint64_t now) {
  const Event e{SIM_EVENT_POWER, SIM_ANY_TARGET, ++d->power_queries, 0, 1};
  d->last_kind = SIM_EVENT_POWER;
  const std::uint8_t *text = d->power_on ? POWER_ON_TEXT : POWER_STANDBY_TEXT;
  answer(d, e, std::vector<std::uint8_t>(text, text + sizeof POWER_ON_TEXT), now, !mcu_half_written(d));
}

void take_power_on(SimDevice *d) {
  ++d->power_on_commands;
  d->last_kind = SIM_EVENT_ANY;
  if (!d->config.standby_forever) d->power_on = true;
}

// --- Frames ----------------------------------------------------------------------------------

bool frames_taken(const SimDevice *d) { return d->power_on || mcu_half_written(d); }

void take_command(SimDevice *d, const std::uint8_t *f, std::uint64_t now) {
  const UpdateTarget t = f[TARGET_AT];
  const bool start = f[BODY_AT] == 'S';
  const SimEventKind kind = start ? SIM_EVENT_START : SIM_EVENT_END;
  const Event e{kind, t, 0, 0, next_arrival(d, kind, t, 0)};
  SimTargetState &s = d->targets[t];
  d->transfers.push_back({!start, t, now});
  if (start) {
    ++s.starts;
    if (t == TARGET_MCU) d->mcu_incomplete = true;  // the MCU's firmware is now being rewritten
    answer(d, e, command_ack(t, 'S', 'T'), now);
  } else {
    ++s.ends;
    const std::uint32_t queued = d->replies_queued;
    answer(d, e, command_ack(t, 'E', 'N'), now);
    // An MCU written whole and ended runs its new firmware.
    if (t == TARGET_MCU && d->replies_queued != queued && sim_target_missing_bytes(d, TARGET_MCU) == 0) {
      d->mcu_incomplete = false;
      d->config.mcu_interrupted = false;
    }
  }
}

void take_data(SimDevice *d, const std::uint8_t *f, std::uint32_t body_len, std::uint64_t now) {
  const UpdateTarget t = f[TARGET_AT];
  const TargetInfo &info = target_info(t);
  const std::uint32_t address = le32(f + BODY_AT);
  const std::uint32_t n = body_len - ADDRESS_BYTES;
  const std::uint32_t arrival = next_arrival(d, SIM_EVENT_DATA, t, address);
  SimTargetState &s = d->targets[t];
  if (arrival == 1) {
    d->last_number = ++d->data_frames_numbered;
    d->last_number_in_target = ++s.frames_numbered;
  }
  const Event e{SIM_EVENT_DATA, t, d->last_number, d->last_number_in_target, arrival};
  const std::uint32_t at = address - info.base_address + static_cast<std::uint32_t>(info.first_sent_offset);
  bool repeated = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t v = f[BODY_AT + ADDRESS_BYTES + i];
    if (s.written[at + i]) {
      repeated = true;
      ++s.repeated_bytes;
      if (s.memory[at + i] != v) ++s.changed_bytes;
    }
    s.memory[at + i] = v;
    s.written[at + i] = 1;
  }
  ++s.frames_accepted;
  s.bytes_accepted += n;
  if (repeated) ++s.repeated_frames;
  answer(d, e, data_ack(t, address), now);
}

// Checks a complete frame of len bytes; true when it is good.
bool check_frame(SimDevice *d, const std::uint8_t *f, std::uint32_t len, std::uint64_t now) {
  const std::uint32_t t = f[TARGET_AT];
  const std::uint32_t body_len = len - FRAME_EXTRA_BYTES;
  const std::uint8_t *body = f + BODY_AT;
  const std::uint32_t address = body_len >= ADDRESS_BYTES ? le32(body) : 0;
  if (t >= static_cast<std::uint32_t>(TARGET_COUNT)) {
    add_error(d, SIM_ERROR_TARGET, t, address, now, "target byte " + std::to_string(t) + ", not 0..4");
    return false;
  }
  if (body_len != COMMAND_BODY_BYTES && body_len <= ADDRESS_BYTES) {
    add_error(d, SIM_ERROR_LENGTH, t, address, now,
              "body length " + std::to_string(body_len) + ": neither a command (2) nor data (5..1028)");
    return false;
  }
  const std::uint8_t even = body_xor(body, body_len, 0);
  const std::uint8_t odd = body_xor(body, body_len, 1);
  if (f[BODY_AT + body_len] != even || f[BODY_AT + body_len + 1] != odd) {
    char text[96];
    std::snprintf(text, sizeof text, "checksum %02X %02X, the body gives %02X %02X", f[BODY_AT + body_len],
                  f[BODY_AT + body_len + 1], even, odd);
    add_error(d, SIM_ERROR_CHECKSUM, t, address, now, text);
    return false;
  }
  if (body_len == COMMAND_BODY_BYTES) {
    if (!((body[0] == 'S' && body[1] == 'T') || (body[0] == 'E' && body[1] == 'N'))) {
      char text[64];
      std::snprintf(text, sizeof text, "command body %02X %02X, not \"ST\" or \"EN\"", body[0], body[1]);
      add_error(d, SIM_ERROR_COMMAND, t, 0, now, text);
      return false;
    }
    return true;
  }
  const TargetInfo &info = target_info(static_cast<UpdateTarget>(t));
  const std::uint32_t first = static_cast<std::uint32_t>(info.first_sent_offset);
  const std::uint32_t sent = static_cast<std::uint32_t>(info.image_size) - first;
  const std::uint32_t n = body_len - ADDRESS_BYTES;
  if (address < info.base_address) {
    if (info.base_address - address <= first) {
      d->targets[t].below_first_sent = true;
      add_error(d, SIM_ERROR_ADDRESS, t, address, now,
                "address below " + hex32(info.base_address) + ": image bytes before the first sent offset");
    } else {
      add_error(d, SIM_ERROR_ADDRESS, t, address, now, "address below the target's base " + hex32(info.base_address));
    }
    return false;
  }
  const std::uint32_t offset = address - info.base_address;
  if (offset >= sent) {
    add_error(d, SIM_ERROR_ADDRESS, t, address, now,
              "address beyond the target's last byte " + hex32(info.base_address + sent - 1));
    return false;
  }
  if (offset % CHUNK_BYTES != 0) {
    add_error(d, SIM_ERROR_ADDRESS, t, address, now,
              "address not on a chunk boundary (offset " + std::to_string(offset) + ")");
    return false;
  }
  const std::uint32_t chunk = std::min(CHUNK_BYTES, sent - offset);
  if (n != chunk) {
    add_error(d, SIM_ERROR_LENGTH, t, address, now,
              std::to_string(n) + " data bytes; the chunk at this address holds " + std::to_string(chunk));
    return false;
  }
  return true;
}

void take_frame(SimDevice *d, const std::uint8_t *f, std::uint32_t len, std::uint64_t now) {
  ++d->frames_received;
  if (!check_frame(d, f, len, now)) {
    d->after_rejected_frame = true;
    d->last_kind = SIM_EVENT_ANY;
    return;
  }
  d->after_rejected_frame = false;
  if (!frames_taken(d)) {
    ++d->frames_in_standby;
    d->last_kind = SIM_EVENT_ANY;
    return;
  }
  if (len - FRAME_EXTRA_BYTES == COMMAND_BODY_BYTES)
    take_command(d, f, now);
  else
    take_data(d, f, len - FRAME_EXTRA_BYTES, now);
}

// Judges what is left of the input as cut short: the line fell quiet in the middle of it.
void judge_leftover(SimDevice *d, std::uint64_t now) {
  if (d->input.empty()) return;
  const std::uint32_t n = static_cast<std::uint32_t>(d->input.size());
  if (starts_with(d->input.data(), n, HOST_MAGIC_TEXT, MAGIC_BYTES) && n >= HEADER_BYTES) {
    end_garbage_run(d, now);
    ++d->frames_received;
    const std::uint8_t *f = d->input.data();
    const std::uint32_t address = n >= BODY_AT + ADDRESS_BYTES ? le32(f + BODY_AT) : 0;
    add_error(d, SIM_ERROR_LENGTH, f[TARGET_AT], address, now,
              "frame cut short: body length " + std::to_string(le16(f + LENGTH_AT)) + " asks for " +
                  std::to_string(le16(f + LENGTH_AT) + FRAME_EXTRA_BYTES) + " bytes, " + std::to_string(n) +
                  " arrived");
    d->after_rejected_frame = true;
  } else {
    d->garbage_run += n;
  }
  d->input.clear();
  end_garbage_run(d, now);
}

void parse_input(SimDevice *d, std::uint64_t now) {
  std::size_t pos = 0;
  std::vector<std::uint8_t> &in = d->input;
  while (pos < in.size()) {
    const std::uint8_t *p = in.data() + pos;
    const std::uint32_t n = static_cast<std::uint32_t>(in.size() - pos);
    const Token token = token_at(p, n);
    if (token == TOKEN_PARTIAL) break;
    if (token == TOKEN_NONE) {
      ++d->garbage_run;
      ++pos;
      continue;
    }
    if (token == TOKEN_FRAME) {
      if (n < HEADER_BYTES) break;
      const std::uint32_t body_len = le16(p + LENGTH_AT);
      if (body_len > LONGEST_BODY_BYTES) {
        end_garbage_run(d, now);
        ++d->frames_received;
        add_error(d, SIM_ERROR_LENGTH, p[TARGET_AT], 0, now,
                  "body length " + std::to_string(body_len) + " beyond the longest frame's 1028");
        d->after_rejected_frame = true;
        ++pos;  // resynchronise behind the magic's first byte
        continue;
      }
      const std::uint32_t len = body_len + FRAME_EXTRA_BYTES;
      if (n < len) break;
      end_garbage_run(d, now);
      take_frame(d, p, len, now);
      pos += len;
      continue;
    }
    end_garbage_run(d, now);
    d->after_rejected_frame = false;
    if (token == TOKEN_IDENTIFY) {
      take_identify(d, now);
      pos += sizeof IDENTIFY_TEXT;
    } else if (token == TOKEN_POWER_QUERY) {
      take_power_query(d, now);
      pos += sizeof POWER_QUERY_TEXT;
    } else {
      take_power_on(d);
      pos += sizeof POWER_ON_TEXT;
    }
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool answers_at(const SimConfig &c, std::uint32_t baud) {
  return std::find(c.answer_bauds.begin(), c.answer_bauds.end(), baud) != c.answer_bauds.end();
}

// Drops output that is not yet ready by now.
void drop_pending_output(SimDevice *d, std::uint64_t now) {
  while (!d->output.empty() && d->output.back().ready_ms > now) d->output.pop_back();
}

}  // namespace

void sim_device_init(SimDevice *d, const SimConfig &config) {
  *d = SimDevice{};
  d->config = config;
  d->power_on = !config.standby;
  d->fault_matches.assign(config.faults.size(), 0);
  for (int t = 0; t < TARGET_COUNT; ++t) {
    const std::size_t size = static_cast<std::size_t>(target_info(static_cast<UpdateTarget>(t)).image_size);
    d->targets[t].memory.assign(size, 0);
    d->targets[t].written.assign(size, 0);
  }
}

void sim_device_line_opened(SimDevice *d, std::uint64_t now_ms) {
  ++d->opens;
  judge_leftover(d, now_ms);
  d->line_open = true;
  d->output.clear();
}

void sim_device_line_configured(SimDevice *d, std::uint32_t baud, std::uint64_t now_ms) {
  if (baud != d->baud) {
    judge_leftover(d, now_ms);
    drop_pending_output(d, now_ms);
  }
  d->baud = baud;
  d->answering = answers_at(d->config, baud);
}

void sim_device_purge(SimDevice *d, std::uint64_t now_ms) {
  ++d->purges;
  while (!d->output.empty() && d->output.front().ready_ms <= now_ms) d->output.pop_front();
}

void sim_device_line_closed(SimDevice *d, std::uint64_t now_ms) {
  ++d->closes;
  judge_leftover(d, now_ms);
  d->line_open = false;
  d->output.clear();
}

void sim_device_receive(SimDevice *d, const std::uint8_t *bytes, std::uint32_t n, std::uint64_t now_ms) {
  d->bytes_received += n;
  if (!d->answering) {
    d->bytes_ignored += n;
    return;
  }
  if (!d->input.empty() && now_ms - d->last_input_ms >= d->config.frame_gap_ms) judge_leftover(d, now_ms);
  d->input.insert(d->input.end(), bytes, bytes + n);
  d->last_input_ms = now_ms;
  parse_input(d, now_ms);
}

std::uint32_t sim_device_deliver(SimDevice *d, std::uint8_t *into, std::uint32_t room, std::uint64_t now_ms) {
  std::uint32_t got = 0;
  while (got < room && !d->output.empty() && d->output.front().ready_ms <= now_ms) {
    into[got++] = d->output.front().value;
    d->output.pop_front();
  }
  d->bytes_sent += got;
  return got;
}

std::uint32_t sim_device_ready_count(const SimDevice *d, std::uint64_t now_ms) {
  std::uint32_t n = 0;
  for (const SimQueuedByte &b : d->output) {
    if (b.ready_ms > now_ms) break;
    ++n;
  }
  return n;
}

std::uint64_t sim_device_next_ready_ms(const SimDevice *d, std::uint64_t now_ms) {
  for (const SimQueuedByte &b : d->output)
    if (b.ready_ms > now_ms) return b.ready_ms;
  return std::numeric_limits<std::uint64_t>::max();
}

void sim_device_finish(SimDevice *d, std::uint64_t now_ms) {
  judge_leftover(d, now_ms);
  end_garbage_run(d, now_ms);
}

const SimTargetState &sim_device_target(const SimDevice *d, UpdateTarget t) { return d->targets[t]; }
const std::vector<SimError> &sim_device_errors(const SimDevice *d) { return d->errors; }
const std::vector<SimTransferEvent> &sim_device_transfers(const SimDevice *d) { return d->transfers; }

std::vector<UpdateTarget> sim_device_target_order(const SimDevice *d) {
  std::vector<UpdateTarget> order;
  for (const SimTransferEvent &e : d->transfers)
    if (!e.end && (order.empty() || order.back() != e.target)) order.push_back(e.target);
  return order;
}

std::uint32_t sim_device_frames_accepted(const SimDevice *d) {
  std::uint32_t n = 0;
  for (const SimTargetState &s : d->targets) n += s.frames_accepted;
  return n;
}

const ImageSet *sim_device_image_set(const SimDevice *d) {
  if (d->config.model_code < 0) return nullptr;
  return find_image_set(static_cast<std::uint8_t>(d->config.model_code));
}

std::uint32_t sim_target_missing_bytes(const SimDevice *d, UpdateTarget t) {
  const TargetInfo &info = target_info(t);
  const SimTargetState &s = d->targets[t];
  std::uint32_t missing = 0;
  for (std::int32_t k = info.first_sent_offset; k < info.image_size; ++k)
    if (!s.written[static_cast<std::size_t>(k)]) ++missing;
  return missing;
}

std::uint32_t sim_target_wrong_bytes(const SimDevice *d, UpdateTarget t, const std::uint8_t *image) {
  const TargetInfo &info = target_info(t);
  const SimTargetState &s = d->targets[t];
  std::uint32_t wrong = 0;
  for (std::int32_t k = info.first_sent_offset; k < info.image_size; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    if (s.written[i] && s.memory[i] != image[i]) ++wrong;
  }
  return wrong;
}

std::uint32_t sim_target_mismatches(const SimDevice *d, UpdateTarget t, const std::uint8_t *image) {
  return sim_target_missing_bytes(d, t) + sim_target_wrong_bytes(d, t, image);
}

std::uint32_t sim_device_mismatches(const SimDevice *d, const ImageSet *set) {
  std::uint32_t n = 0;
  for (int t = 0; t < TARGET_COUNT; ++t) n += sim_target_mismatches(d, static_cast<UpdateTarget>(t), set->images[t]);
  return n;
}

const char *sim_error_kind_name(SimErrorKind kind) {
  switch (kind) {
    case SIM_ERROR_GARBAGE:
      return "garbage";
    case SIM_ERROR_TARGET:
      return "target";
    case SIM_ERROR_LENGTH:
      return "length";
    case SIM_ERROR_CHECKSUM:
      return "checksum";
    case SIM_ERROR_COMMAND:
      return "command";
    case SIM_ERROR_ADDRESS:
      return "address";
  }
  return "unknown";
}
