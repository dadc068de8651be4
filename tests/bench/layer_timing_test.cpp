// layer_timing_test.cpp: the timing file of the benchmark's timed copy of the updater
// (layer_timing.cpp), natively against stand-ins for the renamed real layer functions: each call
// reaches the real one with its arguments and result, and the summary that report_final prints
// before the real one counts, sums and ranks the calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui.h"
#include "serial/port/pause.h"
#include "serial/port/port.h"

namespace {

// What the stand-ins saw last, and how they answer.
struct RealCalls {
  std::string opened;
  std::uint32_t baud = 0;
  PortHandle port = NO_PORT;
  const std::uint8_t *written = nullptr;
  std::uint32_t write_count = 0;
  std::uint32_t read_room = 0;
  std::uint32_t paused_ms = 0;
  std::int32_t range = 0;
  std::int32_t position = 0;
  int purges = 0;
  int closes = 0;
  int redraws = 0;
  std::uint32_t reply_bytes = 0;  // what a read delivers, at most the room
  std::chrono::microseconds redraw_spin{0};
};
RealCalls real;

int handle_storage;
PortHandle const OPENED_HANDLE = &handle_storage;
constexpr std::uint8_t READ_FILL = 0x5A;
// The summary's stand-in for the final message: its line, then the process ends.
constexpr char REAL_FINAL_LINE[] = "real report_final";

void spin(std::chrono::microseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

PortHandle timed_real_port_open(const char *name) {
  real.opened = name;
  return OPENED_HANDLE;
}
void timed_real_port_configure(PortHandle port, std::uint32_t baud_rate) {
  real.port = port;
  real.baud = baud_rate;
}
void timed_real_port_purge(PortHandle port) {
  real.port = port;
  ++real.purges;
}
std::uint32_t timed_real_port_read(PortHandle port, std::uint8_t *into, std::uint32_t room) {
  real.port = port;
  real.read_room = room;
  const std::uint32_t n = std::min(room, real.reply_bytes);
  for (std::uint32_t i = 0; i < n; ++i) into[i] = READ_FILL;
  return n;
}
void timed_real_port_write(PortHandle port, const std::uint8_t *bytes, std::uint32_t count) {
  real.port = port;
  real.written = bytes;
  real.write_count = count;
}
void timed_real_port_close(PortHandle port) {
  real.port = port;
  ++real.closes;
}
void timed_real_pause_ms(std::uint32_t ms) { real.paused_ms = ms; }
void timed_real_redraw_status() {
  ++real.redraws;
  spin(real.redraw_spin);
}
void timed_real_set_progress_range(std::int32_t n) { real.range = n; }
void timed_real_set_progress_position(std::int32_t p) { real.position = p; }
[[noreturn]] void timed_real_report_final(const char *text, const char *caption) {
  std::printf("%s %s|%s\n", REAL_FINAL_LINE, text, caption);
  std::fflush(stdout);
  std::_Exit(0);
}

namespace {

TEST(LayerTiming, EveryCallReachesTheRealFunctionWithItsArgumentsAndResult) {
  EXPECT_EQ(port_open("//./COM3"), OPENED_HANDLE);
  EXPECT_EQ(real.opened, "//./COM3");
  port_configure(OPENED_HANDLE, 115200);
  EXPECT_EQ(real.baud, 115200u);
  EXPECT_EQ(real.port, OPENED_HANDLE);
  port_purge(OPENED_HANDLE);
  EXPECT_EQ(real.purges, 1);

  std::uint8_t buffer[30] = {};
  real.reply_bytes = 15;
  EXPECT_EQ(port_read(OPENED_HANDLE, buffer, sizeof buffer), 15u);
  EXPECT_EQ(real.read_room, sizeof buffer);
  EXPECT_EQ(buffer[14], READ_FILL);
  EXPECT_EQ(buffer[15], 0);

  const std::uint8_t frame[] = {1, 2, 3};
  port_write(OPENED_HANDLE, frame, sizeof frame);
  EXPECT_EQ(real.written, frame);
  EXPECT_EQ(real.write_count, sizeof frame);
  port_close(OPENED_HANDLE);
  EXPECT_EQ(real.closes, 1);

  pause_ms(120);
  EXPECT_EQ(real.paused_ms, 120u);
  redraw_status();
  EXPECT_EQ(real.redraws, 1);
  set_progress_range(1179648);
  EXPECT_EQ(real.range, 1179648);
  set_progress_position(524288);
  EXPECT_EQ(real.position, 524288);
}

// The summary lines: name -> {key: value}, and the lines in the order printed.
struct Summary {
  std::map<std::string, std::map<std::string, long long>> values;
  std::vector<std::string> lines;
};

Summary parse_summary(const std::string &text) {
  Summary s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    s.lines.push_back(line);
    std::istringstream words(line);
    std::string tag, name, key;
    long long value = 0;
    if (!(words >> tag >> name) || tag != "layer-timing") continue;
    while (words >> key >> value) s.values[name][key] = value;
  }
  return s;
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr long long NS_PER_MS = 1000000;
constexpr long long READ_TIMEOUT_NS = READ_TIMEOUT_MS * NS_PER_MS;
// More progress calls than the timing file keeps samples of (16384).
constexpr int PROGRESS_CALLS = 16384 + 3;
// Status repaints that last at least 1, 2, ... 10 times this.
constexpr std::chrono::microseconds REDRAW_STEP{300};
constexpr int REDRAWS = 10;

// The calls of a short update, then the final message: the summary first, then the real one.
void update_then_report(const std::string &out_path) {
  if (!std::freopen(out_path.c_str(), "w", stdout)) std::_Exit(2);
  port_open("//./COM1");
  port_configure(OPENED_HANDLE, 19200);
  std::uint8_t buffer[30];
  real.reply_bytes = 9;
  port_read(OPENED_HANDLE, buffer, sizeof buffer);
  real.reply_bytes = sizeof buffer;
  port_read(OPENED_HANDLE, buffer, sizeof buffer);  // full
  real.reply_bytes = 0;
  port_read(OPENED_HANDLE, buffer, sizeof buffer);
  const std::uint8_t frame[4] = {};
  port_write(OPENED_HANDLE, frame, sizeof frame);
  port_write(OPENED_HANDLE, frame, sizeof frame);
  pause_ms(120);
  pause_ms(10000);
  for (int i = 1; i <= REDRAWS; ++i) {
    real.redraw_spin = i * REDRAW_STEP;
    redraw_status();
  }
  for (int i = 0; i < PROGRESS_CALLS; ++i) set_progress_position(i);
  report_final("Update END!!!", " ");
}

TEST(LayerTimingDeathTest, TheFinalReportPrintsTheSummaryBeforeTheRealOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no calls of other tests counted
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "layer-timing-summary.txt";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EXIT(update_then_report(out.string()), ::testing::ExitedWithCode(0), "");
  const long long lived_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
  const std::string text = read_file(out);
  std::filesystem::remove(out);
  const Summary s = parse_summary(text);

  const char *const functions[] = {"port_open",          "port_configure",       "port_purge", "port_read",
                                   "port_write",         "port_close",           "pause_ms",   "redraw_status",
                                   "set_progress_range", "set_progress_position"};
  ASSERT_EQ(s.lines.size(), std::size(functions) + 2) << text;
  EXPECT_EQ(s.lines.back(), std::string(REAL_FINAL_LINE) + " Update END!!!| ") << "the real final report comes last";
  EXPECT_EQ(s.lines[s.lines.size() - 2].rfind("layer-timing update span-ns ", 0), 0u) << text;

  struct Counted {
    const char *function;
    long long calls, kept;
  };
  const Counted counted[] = {{"port_open", 1, 1},          {"port_configure", 1, 1},
                             {"port_purge", 0, 0},         {"port_read", 3, 3},
                             {"port_write", 2, 2},         {"port_close", 0, 0},
                             {"pause_ms", 2, 2},           {"redraw_status", REDRAWS, REDRAWS},
                             {"set_progress_range", 0, 0}, {"set_progress_position", PROGRESS_CALLS, 16384}};
  for (const Counted &c : counted) {
    ASSERT_TRUE(s.values.count(c.function)) << c.function << "\n" << text;
    const auto &v = s.values.at(c.function);
    EXPECT_EQ(v.at("calls"), c.calls) << c.function;
    EXPECT_EQ(v.at("kept"), c.kept) << c.function;
    EXPECT_LE(v.at("median-ns"), v.at("p90-ns")) << c.function;
    EXPECT_LE(v.at("p90-ns"), v.at("max-ns")) << c.function;
    EXPECT_LE(v.at("max-ns"), v.at("total-ns")) << c.function;
    EXPECT_LT(v.at("total-ns"), lived_ns) << c.function;
  }
  const auto &reads = s.values.at("port_read");
  EXPECT_EQ(reads.at("full"), 1);
  EXPECT_EQ(reads.at("over-timeout-ns"), reads.at("total-ns") - 3 * READ_TIMEOUT_NS);
  EXPECT_EQ(s.values.at("pause_ms").at("requested-ns"), 10120 * NS_PER_MS);
  // Repaint k lasted at least k steps: the median (5th of 10) at least 5, the 90th percentile (9th)
  // at least 9, the worst at least 10, and all of them at least 55.
  const auto &redraws = s.values.at("redraw_status");
  const long long step_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(REDRAW_STEP).count();
  EXPECT_GE(redraws.at("median-ns"), 5 * step_ns);
  EXPECT_GE(redraws.at("p90-ns"), 9 * step_ns);
  EXPECT_GE(redraws.at("max-ns"), 10 * step_ns);
  EXPECT_GE(redraws.at("total-ns"), 55 * step_ns);
  // From the first open to the final report: every repaint lies inside it.
  const long long span = s.values.at("update").at("span-ns");
  EXPECT_GE(span, redraws.at("total-ns"));
  EXPECT_LT(span, lived_ns);
}

}  // namespace
