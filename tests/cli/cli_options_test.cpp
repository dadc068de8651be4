// cli_options_test.cpp: the command-line program's options: what each command line asks for, the
// one line that names a usage error, the help text's exit statuses and platform parts, and what the
// start of main answers itself, on which stream, with which exit status.

#include "app/cli_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/status_terminal.h"

namespace {

constexpr CliProgram LINUX_PROGRAM = {"software-updater-cli", true};
constexpr CliProgram WINDOWS_PROGRAM = {"updater-cli", false};

struct Parsed {
  bool ok;
  CliOptions options;
  std::string error;
};

// A command line as main receives it. getopt_long may reorder argv: the words live here, writable,
// for the call.
struct CommandLine {
  std::vector<std::string> words;
  std::vector<char *> argv;
  CommandLine(const CliProgram &program, std::vector<std::string> options) : words(std::move(options)) {
    words.insert(words.begin(), program.name);
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
  CommandLine(const CommandLine &) = delete;  // argv points into words
  int argc() const { return static_cast<int>(words.size()); }
};

Parsed parse(const CliProgram &program, std::vector<std::string> words) {
  CommandLine line(program, std::move(words));
  Parsed p{};
  p.ok = parse_cli_options(program, line.argc(), line.argv.data(), &p.options, &p.error);
  return p;
}

TEST(CliOptions, NoArgumentsRunsTheUpdate) {
  const Parsed p = parse(LINUX_PROGRAM, {});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.options.help || p.options.version || p.options.trace || p.options.quiet || p.options.list_ports ||
               p.options.ports_given);
}

TEST(CliOptions, EachOptionInLongAndShortForm) {
  Parsed p = parse(LINUX_PROGRAM, {"--trace", "-q", "--ports", "COM1=/dev/ttyUSB0;COM2=/dev/ttyS0"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.trace);
  EXPECT_TRUE(p.options.quiet);
  EXPECT_TRUE(p.options.ports_given);
  EXPECT_EQ(p.options.ports, "COM1=/dev/ttyUSB0;COM2=/dev/ttyS0");

  p = parse(LINUX_PROGRAM, {"-t", "--quiet", "--ports=COM3=/dev/ttyACM0", "--list-ports"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.trace && p.options.quiet && p.options.list_ports);
  EXPECT_EQ(p.options.ports, "COM3=/dev/ttyACM0");

  p = parse(LINUX_PROGRAM, {"-hV"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.help && p.options.version);

  // A unique abbreviation, as getopt_long allows.
  p = parse(WINDOWS_PROGRAM, {"--list", "--tr"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.list_ports && p.options.trace);
}

struct UsageErrorCase {
  const CliProgram *program;
  std::vector<std::string> words;
  const char *error;
};

const UsageErrorCase USAGE_ERRORS[] = {
    {&LINUX_PROGRAM, {"--bogus"}, "unknown option --bogus"},
    {&LINUX_PROGRAM, {"--bogus=1"}, "unknown option --bogus"},
    {&LINUX_PROGRAM, {"-x"}, "unknown option -x"},
    {&LINUX_PROGRAM, {"-tx"}, "unknown option -x"},
    {&LINUX_PROGRAM, {"--ports"}, "option --ports needs an argument"},
    {&LINUX_PROGRAM, {"--ports", ""}, "option --ports needs a map such as \"COM1=/dev/ttyUSB0\""},
    {&LINUX_PROGRAM, {"--help=yes"}, "option --help takes no argument"},
    {&LINUX_PROGRAM, {"update"}, "unexpected argument \"update\""},
    {&LINUX_PROGRAM, {"--trace", "COM3"}, "unexpected argument \"COM3\""},
    {&LINUX_PROGRAM, {"--", "--trace"}, "unexpected argument \"--trace\""},
    // Windows has real COM names: no map to give.
    {&WINDOWS_PROGRAM, {"--ports", "COM1=/dev/ttyS0"}, "unknown option --ports"},
    {&WINDOWS_PROGRAM, {"/?"}, "unexpected argument \"/?\""},
};

TEST(CliOptions, UsageErrorsNameWhatIsWrong) {
  for (const UsageErrorCase &c : USAGE_ERRORS) {
    const Parsed p = parse(*c.program, c.words);
    EXPECT_FALSE(p.ok) << c.words[0];
    EXPECT_EQ(p.error, c.error) << c.words[0];
    EXPECT_EQ(p.error.find('\n'), std::string::npos);
  }
}

// Each call starts getopt afresh: an error before does not disturb the next parse.
TEST(CliOptions, ParsesAgainFromTheStart) {
  EXPECT_FALSE(parse(LINUX_PROGRAM, {"--trace", "stray"}).ok);
  const Parsed p = parse(LINUX_PROGRAM, {"--quiet"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.quiet);
  EXPECT_FALSE(p.options.trace);
}

TEST(CliOptions, HelpGivesEveryExitStatusAndThePlatformsParts) {
  const std::string linux_help = cli_help(LINUX_PROGRAM);
  for (const char *row :
       {"  0    Update END!!!", "  2    a usage error", "  3    Connection Failure...",
        "  4    Please Check Model Number!!!", "  5    Power Error!!!", "  6    Data Receive Error!!!",
        "  130  interrupted by Ctrl+C (SIGINT)", "143 by", "--ports MAP", "SOFTWARE_UPDATER_PORTS",
        "~/.config/VELM_Electronics/VELM_FW_UPDATER/0.1/values", "--list-ports", "--trace", "--quiet"})
    EXPECT_NE(linux_help.find(row), std::string::npos) << row;

  const std::string windows_help = cli_help(WINDOWS_PROGRAM);
  EXPECT_EQ(windows_help.find("--ports"), std::string::npos);
  EXPECT_NE(windows_help.find("Ctrl+Break"), std::string::npos);
  EXPECT_NE(windows_help.find("HKEY_CURRENT_USER\\Software\\VELM_Electronics\\VELM_FW_UPDATER\\0.1"),
            std::string::npos);
  EXPECT_EQ(cli_usage(WINDOWS_PROGRAM),
            "usage: updater-cli [--trace] [--quiet]\n       updater-cli --list-ports | --help | --version\n");
  EXPECT_EQ(cli_version(LINUX_PROGRAM, "1.2.3"), "software-updater-cli 1.2.3\n");
}

// What start_command_line wrote to each stream, and what it decided.
struct Started {
  bool goes_on;
  int exit_status;
  CliOptions options;
  std::string out;
  std::string err;
};

std::string read_back(std::FILE *file) {
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

Started start(const CliProgram &program, std::vector<std::string> words) {
  CommandLine line(program, std::move(words));
  const std::string folder = ::testing::TempDir();
  std::FILE *out = std::fopen((folder + "cli_start_out.txt").c_str(), "w+b");
  std::FILE *err = std::fopen((folder + "cli_start_err.txt").c_str(), "w+b");
  EXPECT_TRUE(out != nullptr && err != nullptr);
  Started s{};
  s.exit_status = -1;
  if (out == nullptr || err == nullptr) return s;
  s.goes_on = start_command_line(program, "9.8.7", line.argc(), line.argv.data(), out, err, &s.options, &s.exit_status);
  s.out = read_back(out);
  s.err = read_back(err);
  return s;
}

TEST(CliStart, AnswersHelpVersionAndUsageErrorsItself) {
  Started s = start(LINUX_PROGRAM, {"--help"});
  EXPECT_FALSE(s.goes_on);
  EXPECT_EQ(s.exit_status, EXIT_UPDATED);
  EXPECT_EQ(s.out, cli_help(LINUX_PROGRAM));
  EXPECT_EQ(s.err, "");

  s = start(WINDOWS_PROGRAM, {"--version"});
  EXPECT_FALSE(s.goes_on);
  EXPECT_EQ(s.exit_status, EXIT_UPDATED);
  EXPECT_EQ(s.out, "updater-cli 9.8.7\n");
  EXPECT_EQ(s.err, "");

  // --help comes first when both are asked for.
  s = start(WINDOWS_PROGRAM, {"-V", "--help"});
  EXPECT_FALSE(s.goes_on);
  EXPECT_EQ(s.out, cli_help(WINDOWS_PROGRAM));

  // The line that names the error, then the usage; nothing on standard output.
  s = start(LINUX_PROGRAM, {"--quiet", "--bogus"});
  EXPECT_FALSE(s.goes_on);
  EXPECT_EQ(s.exit_status, EXIT_USAGE);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "software-updater-cli: unknown option --bogus\n" + cli_usage(LINUX_PROGRAM));
}

TEST(CliStart, GoesOnWithTheOptionsOfAnUpdateOrTheListing) {
  Started s = start(LINUX_PROGRAM, {"--quiet", "--ports", "COM1=/dev/ttyS0"});
  EXPECT_TRUE(s.goes_on);
  EXPECT_TRUE(s.options.quiet);
  EXPECT_EQ(s.options.ports, "COM1=/dev/ttyS0");
  EXPECT_EQ(s.out + s.err, "");

  s = start(WINDOWS_PROGRAM, {"--list-ports"});
  EXPECT_TRUE(s.goes_on);
  EXPECT_TRUE(s.options.list_ports);
  EXPECT_EQ(s.out + s.err, "");
}

}  // namespace
