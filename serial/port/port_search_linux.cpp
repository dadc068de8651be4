// port_search_linux.cpp: the search of a Linux system's serial devices for the port map: USB and
// ACM adapters by their persistent names first, then the rest of them, then the on-board UARTs.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "serial/port/port_map.h"

namespace {

// udev's persistent names: one link per adapter, named after its maker, model and serial number,
// so that the same adapter gets the same name (and here the same place) from one start to the next.
constexpr char BY_ID_FOLDER[] = "/dev/serial/by-id";
constexpr char DEVICE_FOLDER[] = "/dev";
constexpr char TTY_CLASS_FOLDER[] = "/sys/class/tty";
// The kind of UART behind an on-board port; "0" (PORT_UNKNOWN) says there is none, which is the
// case of most of the ttyS nodes the kernel makes in advance.
constexpr char UART_TYPE_FILE[] = "type";
constexpr char NO_UART_TYPE[] = "0";
constexpr std::string_view ADAPTER_PREFIXES[] = {"ttyUSB", "ttyACM"};
constexpr std::string_view UART_PREFIXES[] = {"ttyS", "ttyAMA"};
constexpr char HIDDEN_MARK = '.';
constexpr int DECIMAL_BASE = 10;
constexpr long NOT_NUMBERED = -1;
constexpr long LARGEST_NUMBER = 1000000;  // far past any device number; stops an overflow
constexpr std::size_t TYPE_TEXT_BYTES = 32;

struct Found {
  std::string *devices;
  int count;
  std::vector<std::string> reached;  // the real path of each device found, to skip a second name
};

struct Numbered {
  long number;
  std::string name;
};

// The names in a folder, "." and hidden ones left out, sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != HIDDEN_MARK) names.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// n of a name prefix+n (decimal digits only), NOT_NUMBERED for any other name.
long device_number(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return NOT_NUMBERED;
  long number = 0;
  for (const char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return NOT_NUMBERED;
    number = std::min(number * DECIMAL_BASE + (c - '0'), LARGEST_NUMBER);
  }
  return number;
}

// The names prefix+n in /dev below root, in order of n.
std::vector<Numbered> numbered_devices(const std::vector<std::string> &names, std::string_view prefix) {
  std::vector<Numbered> out;
  for (const std::string &name : names)
    if (const long n = device_number(name, prefix); n != NOT_NUMBERED) out.push_back({n, name});
  std::sort(out.begin(), out.end(), [](const Numbered &a, const Numbered &b) { return a.number < b.number; });
  return out;
}

std::string real_path(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  free(resolved);
  return out;
}

// Adds path unless the list is full, it leads nowhere (a link left by a removed adapter) or it
// leads to a device already found under another name.
void add_device(Found *found, const std::string &path) {
  if (found->count >= PORT_MAP_PLACES) return;
  const std::string real = real_path(path);
  if (real.empty()) return;
  if (std::find(found->reached.begin(), found->reached.end(), real) != found->reached.end()) return;
  found->reached.push_back(real);
  found->devices[found->count++] = path;
}

// An on-board port is real when its driver found a UART behind it.
bool has_uart(const std::string &root, const std::string &name) {
  const std::string path = root + TTY_CLASS_FOLDER + "/" + name + "/" + UART_TYPE_FILE;
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char text[TYPE_TEXT_BYTES] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  std::string_view type(text);
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.remove_suffix(1);
  return !type.empty() && type != NO_UART_TYPE;
}

}  // namespace

int search_serial_devices(const std::string &root, std::string devices[PORT_MAP_PLACES]) {
  for (int i = 0; i < PORT_MAP_PLACES; ++i) devices[i].clear();
  Found found{devices, 0, {}};
  const std::string by_id = root + BY_ID_FOLDER;
  for (const std::string &name : folder_names(by_id)) add_device(&found, by_id + "/" + name);
  const std::string dev = root + DEVICE_FOLDER;
  const std::vector<std::string> names = folder_names(dev);
  for (const std::string_view prefix : ADAPTER_PREFIXES)
    for (const Numbered &device : numbered_devices(names, prefix)) add_device(&found, dev + "/" + device.name);
  for (const std::string_view prefix : UART_PREFIXES)
    for (const Numbered &device : numbered_devices(names, prefix))
      if (has_uart(root, device.name)) add_device(&found, dev + "/" + device.name);
  return found.count;
}
