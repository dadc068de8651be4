// cli_options.h: the command line of software-updater-cli and updater-cli.exe: the options
// (getopt_long, which glibc and mingw-w64 both have), the usage line and the --help text.
#pragma once

#include <cstdio>
#include <string>

// What differs between the two programs' command lines.
struct CliProgram {
  const char *name;  // as the messages name the program
  bool port_map;     // --ports exists (POSIX: the port map); Windows has real COM names
};

struct CliOptions {
  bool help = false;
  bool version = false;
  bool trace = false;
  bool quiet = false;
  bool list_ports = false;
  bool ports_given = false;
  std::string ports;  // --ports MAP: the map's text
};

// Parses argv. False on a usage error (an unknown option, a missing or unwanted argument, an empty
// map, a stray argument): *error then holds one line that names it, without a line end. Call it
// once per process (getopt keeps its place in process-wide variables; they are reset first).
bool parse_cli_options(const CliProgram &program, int argc, char **argv, CliOptions *options, std::string *error);

// The usage line ("usage: NAME [options]") and the whole --help text, both ending in a line end.
std::string cli_usage(const CliProgram &program);
std::string cli_help(const CliProgram &program);

// "NAME VERSION" and a line end.
std::string cli_version(const CliProgram &program, const char *version);

// The start of either program's main: parses argv and answers what needs no port. A usage error
// writes the line that names it and the usage line to err; --help (before --version) and
// --version write their text to out. False when the program is done then, with its exit status in
// *exit_status (EXIT_USAGE, or EXIT_UPDATED); true when it goes on with *options.
bool start_command_line(const CliProgram &program, const char *version, int argc, char **argv, std::FILE *out,
                        std::FILE *err, CliOptions *options, int *exit_status);
