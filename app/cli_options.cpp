// cli_options.cpp: the command-line program's options parsed with getopt_long, its usage line and
// its --help text with the exit statuses, the port map and where the record is kept, and the start
// of main that answers a usage error, --help and --version.

#include "app/cli_options.h"

#include <getopt.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "app/final_messages.h"
#include "app/status_terminal.h"
#include "control/resume_record.h"
#include "serial/port/port_map.h"

namespace {

// getopt_long's answers beside the options' own letters.
constexpr int OPTION_PORTS = 256;
constexpr int OPTION_LIST_PORTS = 257;
constexpr int MISSING_ARGUMENT = ':';
constexpr int BAD_OPTION = '?';
constexpr int NO_MORE_OPTIONS = -1;
// A leading ':' has getopt_long tell a missing argument apart, and print nothing itself.
constexpr char SHORT_OPTIONS[] = ":hVtq";
constexpr char LONG_PREFIX[] = "--";
// The file store's record file, in the program's configuration folder.
constexpr char RECORD_FILE_NAME[] = "values";
constexpr int STATUS_COLUMNS = 5;

struct StatusRow {
  int status;
  const char *meaning;
};
constexpr StatusRow OUTCOME_ROWS[] = {
    {EXIT_UPDATED, MESSAGE_UPDATE_END},
    {EXIT_USAGE, "a usage error (unknown option, stray argument); no port was opened"},
    {EXIT_CONNECTION_FAILURE, MESSAGE_CONNECTION_FAILURE},
    {EXIT_WRONG_MODEL, MESSAGE_WRONG_MODEL},
    {EXIT_POWER_ERROR, MESSAGE_POWER_ERROR},
    {EXIT_DATA_RECEIVE_ERROR, MESSAGE_DATA_RECEIVE_ERROR}};

constexpr option LONG_OPTIONS[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {"trace", no_argument, nullptr, 't'},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"ports", required_argument, nullptr, OPTION_PORTS},
                                   {"list-ports", no_argument, nullptr, OPTION_LIST_PORTS},
                                   {nullptr, 0, nullptr, 0}};
// The same without --ports, for a program that has no port map.
constexpr option LONG_OPTIONS_WITHOUT_MAP[] = {{"help", no_argument, nullptr, 'h'},
                                               {"version", no_argument, nullptr, 'V'},
                                               {"trace", no_argument, nullptr, 't'},
                                               {"quiet", no_argument, nullptr, 'q'},
                                               {"list-ports", no_argument, nullptr, OPTION_LIST_PORTS},
                                               {nullptr, 0, nullptr, 0}};

// Texts put together by appending: GCC 12 at -O3 warns wrongly about a "..." + temporary string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

// The registry's key path "Software\Maker\Product\Version" as the folder below the configuration
// folder that the file store uses: "Maker/Product/Version".
std::string config_folder_of_key() {
  std::string_view path(RESUME_KEY_PATH);
  path.remove_prefix(path.find('\\') + 1);
  std::string folder(path);
  for (char &c : folder)
    if (c == '\\') c = '/';
  return folder;
}

// The long option a command-line word names ("--ports=x" and unique abbreviations included), or
// nullptr.
const option *long_option_named(const option *options, std::string_view word) {
  if (!word.starts_with(LONG_PREFIX)) return nullptr;
  word.remove_prefix(std::strlen(LONG_PREFIX));
  word = word.substr(0, word.find('='));
  const option *found = nullptr;
  int matches = 0;
  for (const option *o = options; o->name != nullptr; ++o) {
    const std::string_view name(o->name);
    if (name == word) return o;
    if (!word.empty() && name.starts_with(word)) {
      found = o;
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

// One line for the option getopt_long refused. The word it stopped at is told by the word itself,
// since glibc and the BSD getopt of mingw-w64 answer some of these cases with different codes.
std::string refusal(const option *options, int answer, int argc, char **argv) {
  const std::string word = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
  const option *named = long_option_named(options, word);
  if (named != nullptr && named->has_arg == required_argument && word.find('=') == std::string::npos)
    return joined({"option --", named->name, " needs an argument"});
  if (named != nullptr && named->has_arg == no_argument)
    return joined({"option --", named->name, " takes no argument"});
  const std::string letter(1, static_cast<char>(optopt));
  if (word.starts_with(LONG_PREFIX)) return joined({"unknown option ", word.substr(0, word.find('='))});
  if (answer == MISSING_ARGUMENT) return joined({"option -", letter, " needs an argument"});
  return joined({"unknown option -", letter});
}

// "  N    meaning" and a line end, the status in a column of its own.
std::string status_line(int status, const char *meaning) {
  std::string line = joined({"  ", std::to_string(status)});
  line.resize(std::strlen("  ") + STATUS_COLUMNS, ' ');
  return joined({line, meaning, "\n"});
}

}  // namespace

bool parse_cli_options(const CliProgram &program, int argc, char **argv, CliOptions *options, std::string *error) {
  const option *long_options = program.port_map ? LONG_OPTIONS : LONG_OPTIONS_WITHOUT_MAP;
  *options = CliOptions{};
  // 0 starts getopt over (both C libraries), and no message of its own.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int answer = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr);
    switch (answer) {
      case NO_MORE_OPTIONS:
        if (optind < argc) {
          *error = joined({"unexpected argument \"", argv[optind], "\""});
          return false;
        }
        return true;
      case 'h':
        options->help = true;
        break;
      case 'V':
        options->version = true;
        break;
      case 't':
        options->trace = true;
        break;
      case 'q':
        options->quiet = true;
        break;
      case OPTION_PORTS:
        if (optarg == nullptr || optarg[0] == '\0') {
          *error = "option --ports needs a map such as \"COM1=/dev/ttyUSB0\"";
          return false;
        }
        options->ports_given = true;
        options->ports = optarg;
        break;
      case OPTION_LIST_PORTS:
        options->list_ports = true;
        break;
      default:
        *error = refusal(long_options, answer, argc, argv);
        return false;
    }
  }
}

std::string cli_usage(const CliProgram &program) {
  const std::string name = program.name;
  const std::string ports = program.port_map ? " [--ports MAP]" : "";
  return joined({"usage: ", name, " [--trace] [--quiet]", ports, "\n       ", name, " --list-ports", ports,
                 " | --help | --version\n"});
}

std::string cli_help(const CliProgram &program) {
  const std::string folder = joined({"~/.config/", config_folder_of_key(), "/"});
  std::string text = cli_usage(program);
  text +=
      "\n"
      "Writes new firmware into the device over a serial cable, as the Software Updater window does\n"
      "once RUN is pressed, and starts at once: it finds the device on COM1 to COM15 at 19200 or\n"
      "115200 baud, reads its model, switches it on, writes DSP-1, DSP-2, VIDEO-RAM, VIDEO-ROM and\n"
      "MCU, and ends with the final message. An MCU update cut short is resumed at the next start,\n"
      "of this program or of the window: both keep the same record.\n"
      "\n"
      "The progress and the final message go to standard error; standard output carries only what\n"
      "--help, --version and --list-ports print.\n"
      "\n"
      "Options:\n"
      "  -h, --help        this text\n"
      "  -V, --version     the program's name and version\n"
      "  -t, --trace       a line \"Received Data : n\" for every read while a reply is awaited\n"
      "  -q, --quiet       nothing but the final line\n";
  if (program.port_map)
    text += joined({"      --ports MAP   the port map for this run, in the form of ", PORT_MAP_VARIABLE,
                    ",\n"
                    "                    which it replaces: \"COM1=/dev/ttyUSB0;COM2=/dev/ttyS0\"\n"});
  text +=
      "      --list-ports  the 15 ports: what each leads to and whether it can be opened now;\n"
      "                    nothing is written to any of them\n"
      "\n"
      "Exit status:\n";
  for (const StatusRow &row : OUTCOME_ROWS) text += status_line(row.status, row.meaning);
  if (program.port_map) {
    text += status_line(EXIT_INTERRUPTED, "interrupted by Ctrl+C (SIGINT); 129 by SIGHUP, 131 by SIGQUIT, 143 by");
    text +=
        "       SIGTERM (128 + the signal's number). The record of where it stopped is kept, as\n"
        "       closing the window keeps it.\n"
        "\n"
        "Environment:\n";
    text += joined({"  ", PORT_MAP_VARIABLE, "  the port map, when --ports is not given\n"});
    text +=
        "  XDG_CONFIG_HOME         the configuration folder, when not ~/.config\n"
        "\n"
        "Files:\n";
    text += joined({"  ", folder, PORT_MAP_FILE_NAME, "   the port map, when neither gives one\n"});
    text += joined({"  ", folder, RECORD_FILE_NAME, "  the record of an interrupted update\n"});
  } else {
    text += status_line(EXIT_INTERRUPTED, "interrupted by Ctrl+C, Ctrl+Break or the console's close. The record");
    text +=
        "       of where it stopped is kept, as closing the window keeps it.\n"
        "\n"
        "The record: the registry key HKEY_CURRENT_USER\\";
    text += joined({RESUME_KEY_PATH, "\n"});
  }
  return text;
}

std::string cli_version(const CliProgram &program, const char *version) {
  return joined({program.name, " ", version, "\n"});
}

bool start_command_line(const CliProgram &program, const char *version, int argc, char **argv, std::FILE *out,
                        std::FILE *err, CliOptions *options, int *exit_status) {
  std::string error;
  if (!parse_cli_options(program, argc, argv, options, &error)) {
    std::fprintf(err, "%s: %s\n%s", program.name, error.c_str(), cli_usage(program).c_str());
    *exit_status = EXIT_USAGE;
    return false;
  }
  if (options->help || options->version) {
    std::fputs(options->help ? cli_help(program).c_str() : cli_version(program, version).c_str(), out);
    *exit_status = EXIT_UPDATED;
    return false;
  }
  return true;
}
