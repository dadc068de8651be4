// device_sim_main.cpp: the program device-sim: the simulated device served on a pseudo-terminal,
// whose slave end the updater opens as a serial port (under Wine, through a COM port mapping).
//
// The master end is served with poll(): what the updater writes goes to the model with the
// monotonic time in ms, what the model has ready goes back. The line speed the updater set is read
// from the master (tcgetattr shows the slave's settings) after every read and every few ms.
// With --frame-times it also notes when each accepted data frame arrived, on the monotonic clock in
// microseconds, for the real-time benchmark's distribution of the time between frames.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/pty.h"

namespace {

// Runs a single-threaded loop that joins a pseudo-terminal to a device model. main parses the
// command line into Options and hands them to serve, which opens and links the terminal, then in
// each round waits in ppoll, takes the far end's opens and closes, feeds received bytes to the
// model and writes its ready replies back. Server holds the state of that loop. Progress remembers
// what was already printed, so report_progress shows only news. After the loop the model is
// finished, the terminal closed, and the report and frame times are written if asked for.
constexpr std::uint64_t SPEED_CHECK_MS = 20;          // how often the line speed is read when idle
constexpr std::uint64_t PROGRESS_EVERY_MS = 200;      // in-place progress line refresh on a terminal
constexpr std::uint32_t PLAIN_PROGRESS_FRAMES = 200;  // a plain progress line every this many frames
constexpr std::uint64_t DEFAULT_END_GRACE_MS = 5000;
constexpr std::uint64_t MS_PER_S = 1000;
constexpr std::uint64_t NS_PER_MS = 1000000;
constexpr std::uint64_t US_PER_S = 1000000;
constexpr std::uint64_t NS_PER_US = 1000;
// Room kept for frame arrivals from the start, so that noting one allocates nothing: a whole update
// has 2698 data frames; more grow the storage.
constexpr std::size_t FRAME_ARRIVALS_RESERVED = 8192;
constexpr std::uint64_t MAX_LATENCY_MS = 3600000;
constexpr std::size_t READ_CHUNK_BYTES = 4096;
constexpr std::size_t TX_LIMIT_BYTES = 65536;  // output kept while the far end reads nothing
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_TO_SERVE = 1;
constexpr std::uint32_t CHUNK_BYTES = 1024;

// Zero while serving. The handler stores the signal's number, which is never zero, so both the
// loop condition and the final stop reason can read it. The cleanup waits until serve has left its
// loop.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// Not moved when the wall time is set, so the difference of two readings is a true duration. Part
// milliseconds are cut off: 2 s and 1,999,999 ns give 2001.
std::uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * MS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec) / NS_PER_MS;
}

std::uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * US_PER_S + static_cast<std::uint64_t>(ts.tv_nsec) / NS_PER_US;
}

struct Options {
  std::string link;
  std::string report;
  std::string frame_times;
  bool exit_after_end = false;
  std::uint64_t end_grace_ms = DEFAULT_END_GRACE_MS;
  std::uint64_t idle_exit_ms = 0;  // 0: never
  bool quiet = false;
  SimConfig config;
};

const char USAGE[] =
    "usage: device-sim --link PATH [options]\n"
    "Serves a simulated device on a pseudo-terminal whose slave end is linked at PATH.\n"
    "  --link PATH        symbolic link to the slave end (required; an existing symbolic link is\n"
    "                     replaced, anything else is refused); removed on exit\n"
    "  --model C          model code: a character, 0xHH, or none for \"QVN\" alone (default 7)\n"
    "  --dest C           destination code: a character or 0xHH (default 1)\n"
    "  --baud RATE        answer at 19200, 115200 or both (default both)\n"
    "  --standby          start in standby; the power-on command wakes the device\n"
    "  --fault FAULT      a fault (repeatable; see below)\n"
    "  --latency MS       time from a frame's arrival to its reply (default 0)\n"
    "  --pace             release reply bytes at the line rate (10 bits per byte)\n"
    "  --report FILE      write the report (line-oriented text) to FILE at exit\n"
    "  --frame-times FILE write to FILE at exit one line per accepted data frame (resends\n"
    "                     included), in order of arrival: \"US TARGET N\": when the read that\n"
    "                     completed it returned, in microseconds since device-sim began serving\n"
    "                     (monotonic clock), the target's name, and its count of accepted frames\n"
    "  --exit-after-end   stop once the MCU's END has been answered and the updater has closed\n"
    "                     the line, or no byte has come for the end grace time\n"
    "  --end-grace S      seconds of quiet after the MCU's END before stopping (default 5)\n"
    "  --idle-exit S      stop after S seconds without a byte received, at any point\n"
    "  --quiet            no progress and no event lines, only errors\n"
    "  --help             this text\n"
    "Stops on SIGINT or SIGTERM: removes the link and writes the report.\n";

// Uses the parser of the model fault on a throwaway config, so both follow the same rules: "7"
// gives the character's code 55, and so does "0x37". *code is written only on success. The
// parser's own message is dropped, as parse_options prints a general one.
bool parse_code(const std::string &text, int *code, bool allow_none) {
  SimConfig trial;
  std::string ignored;
  if (!allow_none && (text == "none" || text == "NONE")) return false;
  if (!sim_parse_fault("model=" + text, &trial, &ignored)) return false;
  *code = trial.model_code;
  return true;
}

// strtoull accepts a minus sign and stops at the first character it can't use, hence the checks on
// text[0] and *end: "12x" is refused. Overflow shows only in errno, which has to be cleared first.
bool parse_ms(const std::string &text, std::uint64_t *ms) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > MAX_LATENCY_MS) return false;
  *ms = v;
  return true;
}

// Takes fractions and gives whole milliseconds, cut and not rounded: "0.5" becomes 500. The upper
// limit is one day.
bool parse_seconds(const std::string &text, std::uint64_t *ms) {
  char *end = nullptr;
  errno = 0;
  const double s = std::strtod(text.c_str(), &end);
  // Written as !(s >= 0) because strtod accepts "nan", and a comparison with NaN is false; s < 0
  // would let it through.
  if (text.empty() || *end != '\0' || errno != 0 || !(s >= 0) || s > 86400) return false;
  *ms = static_cast<std::uint64_t>(s * MS_PER_S);
  return true;
}

// Returns 0 to go on, or an exit status (usage errors, --help).
int parse_options(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value and moves i past it, so that the loop doesn't read it
    // as an option. The argument is taken as it stands, even if it starts with "--".
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      std::fputs(sim_fault_help(), stdout);
      return -1;
    } else if (arg == "--standby") {
      o->config.standby = true;
    } else if (arg == "--pace") {
      o->config.pace = true;
    } else if (arg == "--exit-after-end") {
      o->exit_after_end = true;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "--link" || arg == "--report" || arg == "--frame-times" || arg == "--model" || arg == "--dest" ||
               arg == "--baud" || arg == "--fault" || arg == "--latency" || arg == "--end-grace" ||
               arg == "--idle-exit") {
      if (!value(&v)) {
        std::fprintf(stderr, "device-sim: %s needs a value\n", arg.c_str());
        return EXIT_USAGE;
      }
      bool ok = true;
      if (arg == "--link") {
        o->link = v;
        ok = !v.empty();
      } else if (arg == "--report") {
        o->report = v;
        ok = !v.empty();
      } else if (arg == "--frame-times") {
        o->frame_times = v;
        ok = !v.empty();
      } else if (arg == "--model") {
        ok = parse_code(v, &o->config.model_code, true);
      } else if (arg == "--dest") {
        int code = 0;
        ok = parse_code(v, &code, false);
        o->config.dest_code = static_cast<std::uint8_t>(code);
      } else if (arg == "--baud") {
        ok = sim_parse_fault("baud=" + v, &o->config, &error);
      } else if (arg == "--fault") {
        // Each --fault adds to what the config already holds. The parser's message names the bad
        // part, so it is printed in place of the general one below.
        if (!sim_parse_faults(v, &o->config, &error)) {
          std::fprintf(stderr, "device-sim: %s\n", error.c_str());
          return EXIT_USAGE;
        }
      } else if (arg == "--latency") {
        ok = parse_ms(v, &o->config.latency_ms);
      } else if (arg == "--end-grace") {
        ok = parse_seconds(v, &o->end_grace_ms);
      } else {
        // Zero is refused because idle_exit_ms == 0 stands for no idle exit. This also catches
        // "0.0004", which is cut to 0 ms.
        ok = parse_seconds(v, &o->idle_exit_ms) && o->idle_exit_ms > 0;
      }
      if (!ok) {
        std::fprintf(stderr, "device-sim: bad value \"%s\" for %s\n", v.c_str(), arg.c_str());
        return EXIT_USAGE;
      }
    } else {
      std::fprintf(stderr, "device-sim: unknown option \"%s\" (try --help)\n", arg.c_str());
      return EXIT_USAGE;
    }
  }
  if (o->link.empty()) {
    std::fprintf(stderr, "device-sim: --link PATH is required (try --help)\n");
    return EXIT_USAGE;
  }
  return 0;
}

// --- Progress on stderr ----------------------------------------------------------------------

struct Progress {
  bool quiet;
  bool terminal;
  bool line_shown = false;
  std::uint64_t last_refresh_ms = 0;
  // The *_seen fields hold the model's counts at the last report; a difference from them is what
  // brings out an event line.
  std::size_t errors_seen = 0;
  std::size_t transfers_seen = 0;
  std::uint32_t identify_replies_seen = 0;
  std::uint32_t power_queries_seen = 0;
  std::uint32_t power_on_seen = 0;
  std::uint32_t frames_seen = 0;
  std::uint32_t last_plain_frames = 0;
  // Target of the latest START or END, or -1 before the first, when progress_text gives only the
  // total.
  int current_target = -1;
};

// Goes back to the start of the line and erases it. Nothing is sent unless a line is shown, which
// happens only on a terminal, so a redirected stderr gets no escape codes.
void clear_progress_line(Progress *p) {
  if (p->line_shown) std::fputs("\r\033[K", stderr);
  p->line_shown = false;
}

void event_line(Progress *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void event_line(Progress *p, const char *format, ...) {
  if (p->quiet) return;
  clear_progress_line(p);
  std::fputs("device-sim: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::string progress_text(const SimDevice *d, int target) {
  char text[160];
  if (target < 0) {
    std::snprintf(text, sizeof text, "frames %u", sim_device_frames_accepted(d));
    return text;
  }
  const UpdateTarget t = static_cast<UpdateTarget>(target);
  const TargetInfo &info = target_info(t);
  const SimTargetState &s = sim_device_target(d, t);
  const std::uint32_t sent = static_cast<std::uint32_t>(info.image_size - info.first_sent_offset);
  // The division rounds up so that a last, partly filled frame counts: 2049 bytes give (2049 +
  // 1023) / 1024 = 3 frames.
  std::snprintf(text, sizeof text, "%s: frame %u of %u, %llu of %u bytes; all targets %u frames, %zu errors", info.name,
                s.frames_accepted, (sent + CHUNK_BYTES - 1) / CHUNK_BYTES,
                static_cast<unsigned long long>(s.bytes_accepted), sent, sim_device_frames_accepted(d),
                sim_device_errors(d).size());
  return text;
}

// Prints the difference between the model's state and what Progress has seen. Errors and transfers
// get one line per entry; identify replies, power queries and power-on commands get one line with
// the latest count, even if several came since the last call.
void report_progress(Progress *p, const SimDevice *d, std::uint64_t now) {
  if (p->quiet) return;
  const std::vector<SimError> &errors = sim_device_errors(d);
  for (; p->errors_seen < errors.size(); ++p->errors_seen) {
    const SimError &e = errors[p->errors_seen];
    event_line(p, "protocol error (%s) at frame %u, target %u, address 0x%08X: %s", sim_error_kind_name(e.kind),
               e.frame_index, e.target, e.address, e.detail.c_str());
  }
  if (d->identify_replies != p->identify_replies_seen) {
    p->identify_replies_seen = d->identify_replies;
    event_line(p, "identified (reply %u) at %u baud", d->identify_replies, d->baud);
  }
  if (d->power_queries != p->power_queries_seen) {
    p->power_queries_seen = d->power_queries;
    event_line(p, "power query %u, the device is %s", d->power_queries, d->power_on ? "on" : "in standby");
  }
  if (d->power_on_commands != p->power_on_seen) {
    p->power_on_seen = d->power_on_commands;
    event_line(p, "power-on command %u, the device is %s", d->power_on_commands, d->power_on ? "on" : "in standby");
  }
  const std::vector<SimTransferEvent> &transfers = sim_device_transfers(d);
  for (; p->transfers_seen < transfers.size(); ++p->transfers_seen) {
    const SimTransferEvent &e = transfers[p->transfers_seen];
    p->current_target = e.target;
    if (e.end)
      event_line(p, "END %s after %u frames", target_info(e.target).name,
                 sim_device_target(d, e.target).frames_accepted);
    else
      event_line(p, "START %s", target_info(e.target).name);
  }
  const std::uint32_t frames = sim_device_frames_accepted(d);
  const bool changed = frames != p->frames_seen;
  p->frames_seen = frames;
  if (p->terminal) {
    // Redrawn when frames came in (at most every PROGRESS_EVERY_MS), and after an event line.
    const bool due = changed && now - p->last_refresh_ms >= PROGRESS_EVERY_MS;
    if (frames == 0 || !(due || !p->line_shown)) return;
    p->last_refresh_ms = now;
    std::fprintf(stderr, "\r\033[K%s", progress_text(d, p->current_target).c_str());
    p->line_shown = true;
  } else if (changed && frames - p->last_plain_frames >= PLAIN_PROGRESS_FRAMES) {
    // Counts on from the number actually printed, not from a multiple of 200: after a line at 203
    // the next is due at 403.
    p->last_plain_frames = frames;
    std::fprintf(stderr, "device-sim: %s\n", progress_text(d, p->current_target).c_str());
  }
}

// Writes text to a file beside path, then renames it: a reader never sees half of it.
bool write_whole_file(const std::string &path, const std::string &text) {
  const std::string temporary = path + ".part";
  std::FILE *f = std::fopen(temporary.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It is called
  // before ok is tested, so the file is closed in both cases.
  if (std::fclose(f) != 0 || !ok) {
    std::remove(temporary.c_str());
    return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// One accepted data frame: when the read that completed it returned, its target, and the target's
// count of accepted frames with it.
struct FrameArrival {
  std::uint64_t at_us;
  UpdateTarget target;
  std::uint32_t number;
};

std::string frame_times_text(const std::vector<FrameArrival> &arrivals) {
  std::string text;
  for (const FrameArrival &a : arrivals) {
    char line[96];
    std::snprintf(line, sizeof line, "%llu %s %u\n", static_cast<unsigned long long>(a.at_us),
                  target_info(a.target).name, a.number);
    text += line;
  }
  return text;
}

// --- Serving ---------------------------------------------------------------------------------

struct Server {
  SimPty pty;
  SimDevice device;
  // Start of serving on the same clock in two units. The times given to the model or kept in
  // Server are differences from one of these.
  std::uint64_t t0_ms = 0;
  std::uint64_t t0_us = 0;
  bool note_arrivals = false;
  std::vector<FrameArrival> arrivals;
  std::uint32_t baud = 0;
  int open_count = 0;  // the far end's opens minus closes
  std::vector<std::uint8_t> tx;
  // 0 is the start of serving, so the idle time runs even if no byte ever comes.
  std::uint64_t last_input_ms = 0;
  bool mcu_end_answered = false;
};

std::uint64_t now_of(const Server &s) { return monotonic_ms() - s.t0_ms; }

// Tells the model of a speed only when it has changed, so calling it often costs little. Nothing
// here waits for new settings, so serve calls it each round and take_input after each read.
void check_speed(Server *s) {
  const std::uint32_t baud = sim_pty_baud(&s->pty);
  if (baud == s->baud) return;
  s->baud = baud;
  sim_device_line_configured(&s->device, baud, now_of(*s));
}

// Only the steps of open_count from 0 to 1 and from 1 to 0 reach the model, so a second open of a
// line already open is silent. Starting at 0, one open and one close in a batch give opened, then
// closed.
void take_opens(Server *s) {
  int opens = 0;
  int closes = 0;
  sim_pty_take_opens(&s->pty, &opens, &closes);
  // Opens first: an open and a close in one batch is one whole session of the far end.
  for (; opens > 0; --opens)
    if (s->open_count++ == 0) sim_device_line_opened(&s->device, now_of(*s));
  for (; closes > 0; --closes) {
    // A close whose open was never counted; going below 0 would hide the next open from the model.
    if (s->open_count == 0) continue;
    if (--s->open_count == 0) {
      sim_device_line_closed(&s->device, now_of(*s));
      // Replies still waiting belong to the session that has just ended and must not be sent into
      // the next one.
      s->tx.clear();
      sim_pty_drop_unread(&s->pty);
    }
  }
}

// Notes the data frames that the last read completed, per target in target order (a read completes
// at most one in an update, which waits for each frame's acknowledgement).
void note_arrivals(Server *s, const std::uint32_t *accepted_before, std::uint64_t read_us) {
  // A read that takes a target from 4 to 6 accepted frames adds entries 5 and 6 with the same
  // time. A target without new frames adds nothing.
  for (int t = 0; t < TARGET_COUNT; ++t)
    for (std::uint32_t k = accepted_before[t] + 1; k <= s->device.targets[t].frames_accepted; ++k)
      s->arrivals.push_back({read_us, static_cast<UpdateTarget>(t), k});
}

// Reads until nothing is left and passes each piece to the model at once. The master must be
// non-blocking, or the read after the last piece would hold up the whole loop.
void take_input(Server *s) {
  std::uint8_t buffer[READ_CHUNK_BYTES];
  for (;;) {
    const ssize_t n = read(s->pty.master, buffer, sizeof buffer);
    if (n <= 0) return;
    // Taken straight after the read, so the time the model spends on the bytes doesn't count in
    // the arrival time.
    const std::uint64_t read_us = monotonic_us() - s->t0_us;
    check_speed(s);  // the rate the bytes came at
    s->last_input_ms = now_of(*s);
    const std::size_t ends_before = s->device.targets[TARGET_MCU].ends;
    const std::uint32_t queued_before = s->device.replies_queued;
    std::uint32_t accepted_before[TARGET_COUNT];
    for (int t = 0; t < TARGET_COUNT; ++t) accepted_before[t] = s->device.targets[t].frames_accepted;
    sim_device_receive(&s->device, buffer, static_cast<std::uint32_t>(n), now_of(*s));
    if (s->note_arrivals) note_arrivals(s, accepted_before, read_us);
    // The flag needs three things from this one read: the MCU's END count went up, a reply was
    // queued, and that END is the latest transfer event. An END without a queued reply leaves the
    // flag alone, so --exit-after-end goes on waiting.
    if (s->device.targets[TARGET_MCU].ends != ends_before && s->device.replies_queued != queued_before &&
        !s->device.transfers.empty() && s->device.transfers.back().end &&
        s->device.transfers.back().target == TARGET_MCU)
      s->mcu_end_answered = true;
  }
}

void give_output(Server *s) {
  std::uint8_t buffer[READ_CHUNK_BYTES];
  // Takes at most 4096 bytes. If the model has more ready, the next round of serve sees it and
  // polls without waiting.
  const std::uint32_t n = sim_device_deliver(&s->device, buffer, sizeof buffer, now_of(*s));
  s->tx.insert(s->tx.end(), buffer, buffer + n);
  // The oldest bytes go first: with 68000 waiting, 2464 are dropped and the latest 65536 stay.
  if (s->tx.size() > TX_LIMIT_BYTES) s->tx.erase(s->tx.begin(), s->tx.end() - TX_LIMIT_BYTES);
  while (!s->tx.empty()) {
    const ssize_t w = write(s->pty.master, s->tx.data(), s->tx.size());
    if (w <= 0) return;  // full: the rest goes when the master can take it
    s->tx.erase(s->tx.begin(), s->tx.begin() + w);
  }
}

int serve(const Options &o) {
  Server s;
  sim_device_init(&s.device, o.config);
  std::string error;
  if (!sim_pty_open(&s.pty, &error)) {
    std::fprintf(stderr, "device-sim: %s\n", error.c_str());
    return EXIT_FAILURE_TO_SERVE;
  }
  if (!sim_pty_link(&s.pty, o.link, &error)) {
    std::fprintf(stderr, "device-sim: %s\n", error.c_str());
    sim_pty_close(&s.pty);
    return EXIT_FAILURE_TO_SERVE;
  }
  // Set after the setup, whose time is not to count, and before check_speed, which already needs
  // t0_ms through now_of.
  s.t0_ms = monotonic_ms();
  s.t0_us = monotonic_us();
  s.note_arrivals = !o.frame_times.empty();
  if (s.note_arrivals) s.arrivals.reserve(FRAME_ARRIVALS_RESERVED);
  check_speed(&s);
  Progress progress{o.quiet, isatty(STDERR_FILENO) != 0};
  if (!o.quiet)
    std::fprintf(stderr, "device-sim: serving %s -> %s%s\n", o.link.c_str(), s.pty.slave_path.c_str(),
                 s.pty.watch < 0 ? " (opens and closes not visible)" : "");

  // SIGINT and SIGTERM are taken only inside ppoll, so none is lost between the checks.
  sigset_t stop_set;
  sigset_t wait_mask;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGHUP);
  // Blocks all three signals, SIGHUP included, outside ppoll and saves the earlier mask. They are
  // then taken out of that copy, in case the program was started with them blocked.
  sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGHUP);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Writing to a stderr pipe whose reader has gone then fails, instead of ending the program
  // before the cleanup and the report.
  signal(SIGPIPE, SIG_IGN);

  const char *stop_reason = "stopped";
  while (!stop_signal) {
    const std::uint64_t now = now_of(s);
    std::uint64_t wait_ms = SPEED_CHECK_MS;
    // The wait is at most 20 ms, so that the speed is checked that often. A reply due in 7 ms
    // shortens it to 7, and bytes ready now make it 0. UINT64_MAX is taken as no reply to wait
    // for.
    const std::uint64_t next = sim_device_next_ready_ms(&s.device, now);
    if (sim_device_ready_count(&s.device, now) > 0)
      wait_ms = 0;
    else if (next != UINT64_MAX && next - now < wait_ms)
      wait_ms = next - now;
    // POLLOUT is asked for only while bytes wait in tx. A master with room is writable nearly all
    // the time and would end each wait at once.
    pollfd fds[2] = {{s.pty.master, static_cast<short>(POLLIN | (s.tx.empty() ? 0 : POLLOUT)), 0},
                     {s.pty.watch, POLLIN, 0}};
    const timespec timeout{static_cast<time_t>(wait_ms / MS_PER_S),
                           static_cast<long>((wait_ms % MS_PER_S) * NS_PER_MS)};
    // Swaps in wait_mask and waits as one step, so a signal pending since the last round ends the
    // call at once with EINTR. The second entry is passed only when there is a watch descriptor.
    const int ready = ppoll(fds, s.pty.watch >= 0 ? 2 : 1, &timeout, &wait_mask);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "device-sim: poll failed: %s\n", std::strerror(errno));
      break;
    }
    // All steps run whatever ppoll returned, since a mere timeout can bring a new speed or a due
    // reply. Opens go before input, so the model hears of a session before the bytes read in the
    // same round, and output goes last to carry replies just made.
    take_opens(&s);
    take_input(&s);
    check_speed(&s);
    give_output(&s);
    report_progress(&progress, &s.device, now_of(s));
    const std::uint64_t quiet_ms = now_of(s) - s.last_input_ms;
    // The answer must have left both the model and tx, or the updater could miss its last
    // acknowledgement. After that a closed line stops the loop at once, an open one only after the
    // grace time without input.
    if (o.exit_after_end && s.mcu_end_answered && s.tx.empty() && sim_device_ready_count(&s.device, now_of(s)) == 0 &&
        (s.open_count == 0 || quiet_ms >= o.end_grace_ms)) {
      stop_reason = s.open_count == 0 ? "MCU ended and the line closed" : "MCU ended and the line fell quiet";
      break;
    }
    if (o.idle_exit_ms > 0 && quiet_ms >= o.idle_exit_ms) {
      stop_reason = "idle";
      break;
    }
  }
  // A signal overrides a reason set in the loop. SIGHUP is reported as terminated too.
  if (stop_signal) stop_reason = stop_signal == SIGINT ? "interrupted" : "terminated";
  sim_device_finish(&s.device, now_of(s));
  // Prints what finishing the model may have added. The time passed matters only for the in-place
  // line, which is wiped right after.
  report_progress(&progress, &s.device, UINT64_MAX / 2);
  clear_progress_line(&progress);
  sim_pty_close(&s.pty);
  int status = 0;
  // A report that can't be written doesn't keep the frame times from being tried; either failure
  // sets the exit status.
  if (!o.report.empty() && !write_whole_file(o.report, sim_report_text(&s.device))) {
    std::fprintf(stderr, "device-sim: cannot write the report %s: %s\n", o.report.c_str(), std::strerror(errno));
    status = EXIT_FAILURE_TO_SERVE;
  }
  if (s.note_arrivals && !write_whole_file(o.frame_times, frame_times_text(s.arrivals))) {
    std::fprintf(stderr, "device-sim: cannot write the frame times %s: %s\n", o.frame_times.c_str(),
                 std::strerror(errno));
    status = EXIT_FAILURE_TO_SERVE;
  }
  if (!o.quiet)
    std::fprintf(stderr, "device-sim: %s; %u data frames, %zu protocol errors\n", stop_reason,
                 sim_device_frames_accepted(&s.device), sim_device_errors(&s.device).size());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  // Negative means that the help was printed, which is a success. It can't be 0 there, as 0 means
  // go on and serve.
  if (parsed < 0) return 0;
  if (parsed > 0) return parsed;
  return serve(options);
}
