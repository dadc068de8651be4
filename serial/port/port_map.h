// port_map.h: which serial device each of the updater's 15 port names ("//./COM1" .. "//./COM15")
// opens on a system that has no such names. The map is set once at start, before any worker exists.
//
// Where it comes from, first found wins:
//   1. the environment variable SOFTWARE_UPDATER_PORTS, when it is set and not empty;
//   2. the user's map file (PORT_MAP_FILE_NAME in the program's configuration folder);
//   3. a search of the system's serial devices (port_search_linux.cpp): USB and ACM adapters first,
//      by their persistent names where the system has them, then on-board ports.
// The variable and the file hold the same text: entries "COMn=/absolute/device/path", one per line
// or separated by ';', blank lines and '#' comments ignored. A place that no entry names opens
// nothing, and is tried like any unusable port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr int PORT_MAP_PLACES = 15;
inline constexpr char PORT_MAP_VARIABLE[] = "SOFTWARE_UPDATER_PORTS";
inline constexpr char PORT_MAP_FILE_NAME[] = "ports";

enum PortMapSource : std::uint8_t { PORTS_FROM_NOWHERE, PORTS_FROM_VARIABLE, PORTS_FROM_FILE, PORTS_FROM_SEARCH };

struct PortMap {
  std::string device[PORT_MAP_PLACES];  // device[0] is COM1; "" opens nothing
  PortMapSource source = PORTS_FROM_NOWHERE;
  std::string origin;  // the variable's name or the file's path; "" for the search
};

// The place 1..15 of a port name "//./COMn"; 0 for every other name.
int port_place(const char *name);

// Parses map text into map (every place empty first). Entries it cannot use (no "COMn=", a place
// out of 1..15 or named twice, a path that is not absolute) are skipped, each with one line in
// problems. True when the text held no such entry.
bool parse_port_map(const std::string &text, PortMap *map, std::string *problems);

// Fills devices[0..] with the system's serial devices in their order of trial, found below root
// ("" for the real system; tests pass a folder that mimics /dev and /sys). Returns the count, at
// most PORT_MAP_PLACES.
int search_serial_devices(const std::string &root, std::string devices[PORT_MAP_PLACES]);

// The map from the variable, else from map_file when it exists, else from the search. Problems in
// the variable's or the file's text go to standard error; their usable entries still count.
PortMap load_port_map(const std::string &map_file);

// The process-wide map: empty (every place opens nothing) until set.
const PortMap &port_map();
void set_port_map(const PortMap &map);

// The device of a place 1..15, or "" when the place opens nothing.
const std::string &port_map_device(int place);

// One line per place in use ("COM1 = /dev/ttyUSB0"), after a line that says where the map came from.
void print_port_map(std::FILE *out, const PortMap &map);
