// device_sim_test.cpp: the program device-sim on a real pseudo-terminal: started as a child, its
// link opened like a serial port, queries and frames answered, stopped with SIGTERM, its report
// and its frame arrival times read back; and its refusals of bad command lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/sim/sim_support.h"

extern char **environ;

namespace {

constexpr int WAIT_MS = 5000;          // bound on every wait for the child; never reached when all is well
constexpr int NO_REPLY_WAIT_MS = 300;  // how long a reply that must not come is waited for
constexpr useconds_t POLL_STEP_US = 5000;
// The pause between an acknowledgement and the next data frame in the frame times test: each
// arrival then follows the one before by at least this much, however slowly device-sim runs.
constexpr useconds_t FRAME_PAUSE_US = 30000;

struct Child {
  pid_t pid = -1;
  int err = -1;  // the read end of its stderr
  std::string stderr_text;
};

Child spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string program = DEVICE_SIM_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  c.err = pipe_fds[0];
  return c;
}

// Reads the child's stderr until `text` shows up or the stream ends; true when it showed up.
bool wait_for_text(Child *c, const std::string &text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (c->stderr_text.find(text) == std::string::npos) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{c->err, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buffer[512];
    const ssize_t n = read(c->err, buffer, sizeof buffer);
    if (n <= 0) return false;
    c->stderr_text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the child to end by itself (its stderr closes), within the bound; a child still
// running then is killed and counts as a failure (-1).
int finish(Child *c) {
  wait_for_text(c, "\x01never");  // drain stderr to its end
  int status = 0;
  // The pipe closes a moment before the process can be reaped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  pid_t done = 0;
  while ((done = waitpid(c->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    usleep(POLL_STEP_US);
  if (done == 0) {
    kill(c->pid, SIGKILL);
    waitpid(c->pid, &status, 0);
    close(c->err);
    return -1;
  }
  close(c->err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "device-sim-test-XXXXXX").string();
  const char *dir = mkdtemp(pattern.data());
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Opens the link as the updater's port layer opens a serial device: raw, 8N1, at `baud`.
int open_line(const std::string &path, speed_t baud) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, baud);
  cfsetospeed(&t, baud);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads until n bytes are in or the wait bound passes.
Bytes read_bytes(int fd, std::size_t n) {
  Bytes got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (got.size() < n) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    std::uint8_t buffer[64];
    const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), buffer, buffer + r);
  }
  return got;
}

void write_bytes(int fd, const Bytes &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DeviceSim, ServesQueriesAndFramesOnAPtyAndReportsWhatItReceived) {
  const std::string dir = temp_dir();
  const std::string link = dir + "/COM3";
  const std::string report = dir + "/report.txt";
  Child c = spawn({"--link", link, "--report", report, "--model", "5", "--dest", "0x21"});
  ASSERT_TRUE(wait_for_text(&c, "serving")) << c.stderr_text;
  ASSERT_TRUE(exists(link));

  const int fd = open_line(link, B115200);
  ASSERT_GE(fd, 0);
  write_bytes(fd, ascii("?\n"));
  EXPECT_EQ(read_bytes(fd, 9), concat({ascii("QVN5-00"), {0x21}, ascii("\n")}));
  write_bytes(fd, start_frame(TARGET_DSP1));
  EXPECT_EQ(read_bytes(fd, 13), concat({ascii("MPSEND"), {1, 2, 0}, ascii("STST")}));
  write_bytes(fd, chunk_frame(MODEL_5, TARGET_DSP1, 0));
  EXPECT_EQ(read_bytes(fd, 15),
            (Bytes{0x4D, 0x50, 0x53, 0x45, 0x4E, 0x44, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x90, 0x01, 0x90}));
  write_bytes(fd, end_frame(TARGET_DSP1));
  EXPECT_EQ(read_bytes(fd, 13), concat({ascii("MPSEND"), {1, 2, 0}, ascii("ENEN")}));
  close(fd);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(&c), 0) << c.stderr_text;
  EXPECT_FALSE(exists(link)) << "the link is removed on exit";
  const std::string text = read_file(report);
  EXPECT_NE(text.find("model 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("baud 115200\n"), std::string::npos) << text;
  EXPECT_NE(text.find("identify queries 1 replies 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("target DSP-1 starts 1 ends 1 frames 1 bytes 1024 "), std::string::npos) << text;
  EXPECT_NE(text.find("image incomplete"), std::string::npos) << text;
  EXPECT_NE(text.find("order START:DSP-1 END:DSP-1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("errors 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("result incomplete\n"), std::string::npos) << text;
  EXPECT_NE(c.stderr_text.find("identified"), std::string::npos) << c.stderr_text;
  EXPECT_NE(c.stderr_text.find("START DSP-1"), std::string::npos) << c.stderr_text;
  std::remove(report.c_str());
  rmdir(dir.c_str());
}

TEST(DeviceSim, SilentAtARateItDoesNotAnswerAndReportsTheIgnoredBytes) {
  const std::string dir = temp_dir();
  const std::string link = dir + "/COM4";
  const std::string report = dir + "/report.txt";
  Child c = spawn({"--link", link, "--report", report, "--baud", "19200", "--quiet"});
  // --quiet prints nothing: wait for the link itself, within the bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (!exists(link) && std::chrono::steady_clock::now() < until) usleep(POLL_STEP_US);
  ASSERT_TRUE(exists(link));
  const int fd = open_line(link, B115200);
  ASSERT_GE(fd, 0);
  write_bytes(fd, ascii("?\n"));
  // Wait until device-sim has read the query, then give a reply the time it would have taken.
  int unread = 1;
  while (unread > 0 && std::chrono::steady_clock::now() < until && ioctl(fd, TIOCOUTQ, &unread) == 0)
    usleep(POLL_STEP_US);
  EXPECT_EQ(unread, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, NO_REPLY_WAIT_MS), 0) << "no reply at a rate the device does not answer";
  close(fd);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(&c), 0);
  EXPECT_EQ(c.stderr_text, "");
  const std::string text = read_file(report);
  EXPECT_NE(text.find("bytes received 2 ignored 2 sent 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("identify queries 0 replies 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("baud 115200\n"), std::string::npos) << text;
  std::remove(report.c_str());
  rmdir(dir.c_str());
}

TEST(DeviceSim, StopsByItselfOnceTheMcuIsEndedAndTheLineClosed) {
  const std::string dir = temp_dir();
  const std::string link = dir + "/COM7";
  const std::string report = dir + "/report.txt";
  // The end grace is far longer than the wait bound: only the close can stop it in time.
  Child c = spawn({"--link", link, "--report", report, "--exit-after-end", "--end-grace", "60", "--fault", "pad"});
  ASSERT_TRUE(wait_for_text(&c, "serving")) << c.stderr_text;
  const int fd = open_line(link, B115200);
  ASSERT_GE(fd, 0);
  write_bytes(fd, start_frame(TARGET_MCU));
  EXPECT_EQ(read_bytes(fd, SIM_PAD_LENGTH).size(), SIM_PAD_LENGTH);
  for (std::uint32_t k = 0; k < chunk_count(TARGET_MCU); ++k) {
    write_bytes(fd, chunk_frame(MODEL_7, TARGET_MCU, k));
    ASSERT_EQ(read_bytes(fd, SIM_PAD_LENGTH).size(), SIM_PAD_LENGTH) << "chunk " << k;
  }
  write_bytes(fd, end_frame(TARGET_MCU));
  EXPECT_EQ(read_bytes(fd, SIM_PAD_LENGTH).size(), SIM_PAD_LENGTH);
  close(fd);
  EXPECT_EQ(finish(&c), 0) << c.stderr_text;
  EXPECT_NE(c.stderr_text.find("MCU ended and the line closed"), std::string::npos) << c.stderr_text;
  EXPECT_FALSE(exists(link));
  const std::string text = read_file(report);
  EXPECT_NE(text.find("target MCU starts 1 ends 1 frames 504 bytes 516096 "), std::string::npos) << text;
  EXPECT_NE(text.find("missing 0 wrong 0 image ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line opens 1 closes 1 "), std::string::npos) << text;
  std::remove(report.c_str());
  rmdir(dir.c_str());
}

struct FrameTime {
  std::uint64_t at_us;
  std::string target;
  std::uint32_t number;
};

std::vector<FrameTime> parse_frame_times(const std::string &text) {
  std::vector<FrameTime> times;
  std::istringstream lines(text);
  FrameTime t;
  while (lines >> t.at_us >> t.target >> t.number) times.push_back(t);
  return times;
}

// Every accepted data frame, and only those, in order of arrival, with its target and count, at
// the microsecond of its arrival since device-sim began serving.
TEST(DeviceSim, FrameTimesNoteEveryAcceptedDataFrameWhenItArrived) {
  const std::string dir = temp_dir();
  const std::string link = dir + "/COM8";
  const std::string report = dir + "/report.txt";
  const std::string times_file = dir + "/frame-times.txt";
  const auto spawned = std::chrono::steady_clock::now();
  Child c = spawn({"--link", link, "--report", report, "--frame-times", times_file, "--model", "5"});
  ASSERT_TRUE(wait_for_text(&c, "serving")) << c.stderr_text;
  const int fd = open_line(link, B115200);
  ASSERT_GE(fd, 0);
  constexpr std::size_t DATA_ACK_BYTES = 15;
  constexpr std::size_t COMMAND_ACK_BYTES = 13;
  auto send_chunk = [&](UpdateTarget t, std::uint32_t k) {
    usleep(FRAME_PAUSE_US);
    write_bytes(fd, chunk_frame(MODEL_5, t, k));
    EXPECT_EQ(read_bytes(fd, DATA_ACK_BYTES).size(), DATA_ACK_BYTES) << "chunk " << k;
  };
  write_bytes(fd, start_frame(TARGET_DSP1));
  EXPECT_EQ(read_bytes(fd, COMMAND_ACK_BYTES).size(), COMMAND_ACK_BYTES);
  for (std::uint32_t k = 0; k < 3; ++k) send_chunk(TARGET_DSP1, k);
  // A frame with a wrong checksum is rejected and not noted; the resend after it is accepted.
  Bytes broken = chunk_frame(MODEL_5, TARGET_DSP1, 3);
  broken.back() ^= 0xFF;
  write_bytes(fd, broken);
  send_chunk(TARGET_DSP1, 3);
  write_bytes(fd, end_frame(TARGET_DSP1));
  EXPECT_EQ(read_bytes(fd, COMMAND_ACK_BYTES).size(), COMMAND_ACK_BYTES);
  write_bytes(fd, start_frame(TARGET_VIDEO_RAM));
  EXPECT_EQ(read_bytes(fd, COMMAND_ACK_BYTES).size(), COMMAND_ACK_BYTES);
  send_chunk(TARGET_VIDEO_RAM, 0);
  close(fd);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(&c), 0) << c.stderr_text;
  const auto lived_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - spawned).count());

  const std::vector<FrameTime> times = parse_frame_times(read_file(times_file));
  struct Expected {
    const char *target;
    std::uint32_t number;
  };
  const Expected expected[] = {{"DSP-1", 1}, {"DSP-1", 2}, {"DSP-1", 3}, {"DSP-1", 4}, {"VIDEO-RAM", 1}};
  ASSERT_EQ(times.size(), std::size(expected)) << read_file(times_file);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i].target, expected[i].target) << "line " << i + 1;
    EXPECT_EQ(times[i].number, expected[i].number) << "line " << i + 1;
    EXPECT_LT(times[i].at_us, lived_us) << "line " << i + 1 << ": later than device-sim lived";
    if (i > 0) {
      EXPECT_GE(times[i].at_us - times[i - 1].at_us, FRAME_PAUSE_US) << "line " << i + 1;
    }
  }
  const std::string text = read_file(report);
  EXPECT_NE(text.find("target DSP-1 starts 1 ends 1 frames 4 "), std::string::npos) << text;
  EXPECT_NE(text.find("errors 1\n"), std::string::npos) << text;
  for (const std::string &path : {report, times_file}) std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(DeviceSim, BadCommandLinesExitNonZeroAndLeaveNothingBehind) {
  const std::string dir = temp_dir();
  const std::string link = dir + "/COM5";
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"--link", link, "--bogus"}, "unknown option \"--bogus\""},
      {{"--link", link, "--fault", "late=soon"}, "\"soon\" is no delay"},
      {{"--link", link, "--baud", "9600"}, "bad value \"9600\" for --baud"},
      {{"--link", link, "--model"}, "--model needs a value"},
      {{"--link", link, "--frame-times"}, "--frame-times needs a value"},
      {{"--link", link, "--frame-times", ""}, "bad value \"\" for --frame-times"},
      {{"--report", dir + "/r.txt"}, "--link PATH is required"},
      {{"--link", dir + "/no/such/dir/COM5"}, "cannot create the link"},
  };
  for (const Case &k : cases) {
    Child c = spawn(k.args);
    EXPECT_NE(finish(&c), 0) << k.message;
    EXPECT_NE(c.stderr_text.find(k.message), std::string::npos) << c.stderr_text;
    EXPECT_FALSE(exists(link)) << k.message;
    EXPECT_FALSE(exists(dir + "/r.txt")) << k.message;
  }
  // A path that is no symbolic link is left as it is.
  const std::string file = dir + "/COM6";
  std::ofstream(file) << "keep";
  Child c = spawn({"--link", file});
  EXPECT_NE(finish(&c), 0);
  EXPECT_NE(c.stderr_text.find("refusing to replace"), std::string::npos) << c.stderr_text;
  EXPECT_EQ(read_file(file), "keep");
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST(DeviceSim, HelpDescribesTheFaultGrammar) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = DEVICE_SIM_PATH;
  std::string help = "--help";
  char *argv[] = {program.data(), help.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Child c{pid, out[0], ""};
  EXPECT_EQ(finish(&c), 0);
  for (const char *part :
       {"--link PATH", "silent-from=SEL", "wrong-ack=FLAW", "data:T:K", "--exit-after-end", "--frame-times FILE"})
    EXPECT_NE(c.stderr_text.find(part), std::string::npos) << part;
}

}  // namespace
