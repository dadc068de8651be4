// report.cpp: what the simulated device held and saw, as line-oriented text for scripts.
//
// One item per line, words separated by single spaces, the first word naming the line:
//   model 7                     model code answered (a character, 0xHH when not printable, or none)
//   dest 0x31                   destination code answered
//   power on|standby            power state at the end
//   mcu half-written|whole      whether the MCU firmware is half written at the end
//   baud 115200                 line rate last configured (0: never)
//   line opens N closes N purges N
//   bytes received N ignored N sent N      (ignored: received at a rate the device does not answer)
//   identify queries N replies N
//   power queries N on-commands N
//   replies queued N withheld N            (withheld: left unanswered by a fault, silence, a
//                                           half-written MCU or a reply still on its way)
//   host-frames N in-standby N             (every "PCSEND" frame, rejected ones included)
//   fault TEXT                  one line per fault, as given
//   target NAME starts N ends N frames N bytes N repeated N changed N below-first-sent yes|no
//          missing N wrong N image ok|incomplete|wrong|none|unknown
//                               one line per target in the order MCU, DSP-1, DSP-2, VIDEO-RAM,
//                               VIDEO-ROM. frames: data frames accepted, resends included;
//                               repeated: frames that rewrote bytes; changed: bytes rewritten
//                               with another value; missing/wrong: bytes of the sent range absent or
//                               unlike the image of the device's model; image: ok (all present and
//                               right), none (nothing received), incomplete (some absent, none
//                               wrong), wrong (some wrong), unknown (the model code has no images)
//   order START:DSP-1 END:DSP-1 ...     every START and END in order of arrival ("order" alone: none)
//   targets DSP-1 DSP-2 ...     targets in the order of their STARTs
//   frames N                    data frames accepted, all targets
//   errors N                    protocol errors, then one line for each:
//   error I KIND target T address 0xAAAAAAAA frame F at-ms MS skipped S: DETAIL
//                               KIND: garbage, target, length, checksum, command, address; F: the
//                               frame's place among all frames received; S: garbage bytes skipped
//   result ok|protocol-errors|wrong-image|incomplete
//                               ok: no errors and all five images ok; otherwise the first that
//                               applies of: errors, a wrong image, anything else
// The last line is always "result ...".

#include <cstdarg>
#include <cstdio>
#include <string>

#include "sim/device.h"

namespace {

constexpr int FIRST_PRINTABLE = 0x21;
constexpr int LAST_PRINTABLE = 0x7E;

std::string code_text(int code) {
  if (code == SIM_NO_MODEL_CODE) return "none";
  if (code >= FIRST_PRINTABLE && code <= LAST_PRINTABLE) return std::string(1, static_cast<char>(code));
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code) & 0xFFu);
  return text;
}

const char *image_verdict(const SimDevice *d, UpdateTarget t, std::uint32_t missing, std::uint32_t wrong) {
  const ImageSet *set = sim_device_image_set(d);
  const SimTargetState &s = sim_device_target(d, t);
  if (s.bytes_accepted == 0) return "none";
  if (!set) return "unknown";
  if (wrong > 0) return "wrong";
  if (missing > 0) return "incomplete";
  return "ok";
}

void line(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string *out, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *out += text;
  *out += '\n';
}

}  // namespace

std::string sim_report_text(const SimDevice *d) {
  std::string out;
  const SimConfig &c = d->config;
  line(&out, "model %s", code_text(c.model_code).c_str());
  line(&out, "dest 0x%02X", c.dest_code);
  line(&out, "power %s", d->power_on ? "on" : "standby");
  line(&out, "mcu %s", (d->mcu_incomplete || c.mcu_interrupted) ? "half-written" : "whole");
  line(&out, "baud %u", d->baud);
  line(&out, "line opens %u closes %u purges %u", d->opens, d->closes, d->purges);
  line(&out, "bytes received %llu ignored %llu sent %llu", static_cast<unsigned long long>(d->bytes_received),
       static_cast<unsigned long long>(d->bytes_ignored), static_cast<unsigned long long>(d->bytes_sent));
  line(&out, "identify queries %u replies %u", d->identify_queries, d->identify_replies);
  line(&out, "power queries %u on-commands %u", d->power_queries, d->power_on_commands);
  line(&out, "replies queued %u withheld %u", d->replies_queued, d->replies_withheld);
  line(&out, "host-frames %u in-standby %u", d->frames_received, d->frames_in_standby);
  for (const SimFault &f : c.faults) line(&out, "fault %s", f.text.c_str());

  const ImageSet *set = sim_device_image_set(d);
  bool all_ok = true;
  bool any_wrong = false;
  for (int i = 0; i < TARGET_COUNT; ++i) {
    const UpdateTarget t = static_cast<UpdateTarget>(i);
    const SimTargetState &s = sim_device_target(d, t);
    const std::uint32_t missing = sim_target_missing_bytes(d, t);
    const std::uint32_t wrong = set ? sim_target_wrong_bytes(d, t, set->images[t]) : 0;
    const std::string verdict = image_verdict(d, t, missing, wrong);
    all_ok = all_ok && verdict == "ok";
    any_wrong = any_wrong || verdict == "wrong";
    line(&out,
         "target %s starts %u ends %u frames %u bytes %llu repeated %u changed %llu below-first-sent %s missing %u "
         "wrong %u image %s",
         target_info(t).name, s.starts, s.ends, s.frames_accepted, static_cast<unsigned long long>(s.bytes_accepted),
         s.repeated_frames, static_cast<unsigned long long>(s.changed_bytes), s.below_first_sent ? "yes" : "no",
         missing, wrong, verdict.c_str());
  }
  std::string order = "order";
  for (const SimTransferEvent &e : sim_device_transfers(d))
    order += std::string(e.end ? " END:" : " START:") + target_info(e.target).name;
  out += order + '\n';
  std::string targets = "targets";
  for (UpdateTarget t : sim_device_target_order(d)) targets += std::string(" ") + target_info(t).name;
  out += targets + '\n';
  line(&out, "frames %u", sim_device_frames_accepted(d));
  const std::vector<SimError> &errors = sim_device_errors(d);
  line(&out, "errors %zu", errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const SimError &e = errors[i];
    line(&out, "error %zu %s target %u address 0x%08X frame %u at-ms %llu skipped %u: %s", i + 1,
         sim_error_kind_name(e.kind), e.target, e.address, e.frame_index, static_cast<unsigned long long>(e.at_ms),
         e.skipped, e.detail.c_str());
  }
  const char *result = !errors.empty() ? "protocol-errors" : any_wrong ? "wrong-image" : all_ok ? "ok" : "incomplete";
  line(&out, "result %s", result);
  return out;
}
