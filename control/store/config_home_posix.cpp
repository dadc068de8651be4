// config_home_posix.cpp: the user's configuration folder ($XDG_CONFIG_HOME, ~/.config) and the
// folder below it that stands for a store key path, on POSIX systems.

#include "control/store/config_home_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// getpwuid_r's buffer when the system names no size; a passwd entry is far smaller.
constexpr long PASSWD_BUFFER_BYTES_DEFAULT = 16384;
// The first part of a registry key path below the user's root that names the software branch.
constexpr std::string_view SOFTWARE_PART = "Software";
constexpr char KEY_SEPARATOR = '\\';

bool is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// The path without trailing slashes, except that "/" stays "/".
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The home folder in the user database for the real user id; "" when there is none.
std::string home_from_user_database() {
  long buffer_bytes = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (buffer_bytes <= 0) buffer_bytes = PASSWD_BUFFER_BYTES_DEFAULT;
  std::vector<char> buffer(static_cast<std::size_t>(buffer_bytes));
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  if (!is_absolute(found->pw_dir)) return "";
  return found->pw_dir;
}

// A part that names one folder, never its parent, itself or a folder further down.
bool usable_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos;
}

}  // namespace

bool same_ascii_letters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string user_config_home() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  if (is_absolute(xdg)) return without_trailing_slashes(xdg);
  // A relative HOME would put the store below whatever the working folder is; the user database
  // is asked instead, as when HOME is unset.
  const char *home_variable = std::getenv("HOME");
  std::string home = is_absolute(home_variable) ? std::string(home_variable) : home_from_user_database();
  if (home.empty()) return "";
  home = without_trailing_slashes(home);
  return home == "/" ? "/.config" : home + "/.config";
}

std::string store_folder(const char *key_path) {
  if (key_path == nullptr) return "";
  std::vector<std::string_view> parts;
  const std::string_view path(key_path);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(KEY_SEPARATOR, start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = 0;
  if (same_ascii_letters(parts[0], SOFTWARE_PART)) first = 1;
  // The values never go straight into the configuration folder: at least one folder of their own.
  if (first == parts.size()) return "";
  for (std::size_t i = first; i < parts.size(); ++i)
    if (!usable_part(parts[i])) return "";

  std::string folder = user_config_home();
  if (folder.empty()) return "";
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (folder.back() != '/') folder += '/';
    folder += parts[i];
  }
  return folder;
}
