// port_permission_posix.cpp: why a serial port was refused for permission, read from the device's
// owner, group and mode and from the user's groups, as a line on standard error and as advice.

#include "serial/port/port_permission_posix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

// Why the group's members may open the device but this process may not.
enum PermissionCause : std::uint8_t {
  NEEDS_GROUP,          // the user is not a member of the device's group
  NEEDS_NEW_LOGIN,      // the user is a member, but this session began before that
  NEEDS_ADMINISTRATOR,  // no group membership would help: the device's owner, group or mode
};

struct Finding {
  PermissionCause cause = NEEDS_ADMINISTRATOR;
  std::string group;      // the device's group, for the first two causes
  std::string described;  // "owner root, group root, mode 0600"
};

// A group name that may stand in a command for the user to paste: the characters that group names
// are made of on every system, and no leading '-' that a command would read as an option.
constexpr std::string_view NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
constexpr std::size_t GROUP_NAME_MAX = 32;
constexpr gid_t ROOT_GROUP = 0;
constexpr mode_t GROUP_READ_WRITE = S_IRGRP | S_IWGRP;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t FIRST_BUFFER_BYTES = 1024;
constexpr std::size_t LARGEST_BUFFER_BYTES = 1 << 20;
constexpr int FIRST_GROUP_ROOM = 64;
constexpr int LARGEST_GROUP_ROOM = 65536;

// What was noted in this process. Never destroyed: a worker may note a refusal while it ends.
struct Refusals {
  std::mutex mutex;
  std::vector<std::string> printed;  // devices whose line was printed
  std::vector<std::string> groups;   // groups to join, in the order first seen
  std::string relogin_group;         // a group the user has but this session lacks
  std::string administrator;         // the first device no group would open, described
};

Refusals &refusals() {
  static Refusals *const one = new Refusals;
  return *one;
}

bool safe_group_name(const std::string &name) {
  return !name.empty() && name.size() <= GROUP_NAME_MAX && name[0] != '-' &&
         name.find_first_not_of(NAME_CHARACTERS) == std::string::npos;
}

// The name of a group, "" when the group database has none.
std::string group_name(gid_t gid) {
  std::vector<char> buffer(FIRST_BUFFER_BYTES);
  for (;;) {
    group entry{};
    group *found = nullptr;
    const int error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < LARGEST_BUFFER_BYTES) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr ? std::string(found->gr_name) : std::string();
  }
}

// The user database's entry of this process's user: name and primary group. False when it has none.
bool this_user(std::string *name, gid_t *primary_group) {
  std::vector<char> buffer(FIRST_BUFFER_BYTES);
  for (;;) {
    passwd entry{};
    passwd *found = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < LARGEST_BUFFER_BYTES) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return false;
    *name = found->pw_name;
    *primary_group = found->pw_gid;
    return true;
  }
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(FIRST_BUFFER_BYTES);
  for (;;) {
    passwd entry{};
    passwd *found = nullptr;
    const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < LARGEST_BUFFER_BYTES) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr ? std::string(found->pw_name) : std::to_string(uid);
  }
}

// Whether this process has the group now (its own or a supplementary one).
bool process_has_group(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the group database makes this process's user a member of the group: then only the
// session, which took its groups at login, lacks it.
bool user_listed_in_group(gid_t gid) {
  std::string name;
  gid_t primary = 0;
  if (!this_user(&name, &primary)) return false;
  for (int room = FIRST_GROUP_ROOM; room <= LARGEST_GROUP_ROOM; room *= 2) {
    std::vector<gid_t> groups(static_cast<std::size_t>(room));
    int count = room;
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0)
      return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
  }
  return false;
}

Finding examine(const std::string &device) {
  Finding finding;
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) {
    finding.described = "its folder may not be searched";
    return finding;
  }
  const std::string group = group_name(st.st_gid);
  char described[FIRST_BUFFER_BYTES];
  std::snprintf(described, sizeof described, "owner %s, group %s, mode %04o", user_name(st.st_uid).c_str(),
                group.empty() ? std::to_string(st.st_gid).c_str() : group.c_str(),
                static_cast<unsigned>(st.st_mode & PERMISSION_BITS));
  finding.described = described;
  // Membership helps only where the group may read and write it, is not the administrator's own,
  // and is not one this process has already (then something else refuses it).
  if ((st.st_mode & GROUP_READ_WRITE) != GROUP_READ_WRITE || st.st_gid == ROOT_GROUP || !safe_group_name(group) ||
      process_has_group(st.st_gid))
    return finding;
  finding.group = group;
  finding.cause = user_listed_in_group(st.st_gid) ? NEEDS_NEW_LOGIN : NEEDS_GROUP;
  return finding;
}

std::string refusal_line(const std::string &device, const Finding &finding) {
  const std::string start = "Cannot open " + device + ": permission denied";
  switch (finding.cause) {
    case NEEDS_GROUP:
      return start + "; it needs membership of the group " + finding.group + ", which this user does not have.";
    case NEEDS_NEW_LOGIN:
      return start + "; it needs membership of the group " + finding.group +
             ", which this user has but this login session does not have yet.";
    default:
      return start + " (" + finding.described + ").";
  }
}

void note(const std::string &device, bool print) {
  const Finding finding = examine(device);
  Refusals &r = refusals();
  const std::lock_guard<std::mutex> hold(r.mutex);
  switch (finding.cause) {
    case NEEDS_GROUP:
      if (std::find(r.groups.begin(), r.groups.end(), finding.group) == r.groups.end())
        r.groups.push_back(finding.group);
      break;
    case NEEDS_NEW_LOGIN:
      if (r.relogin_group.empty()) r.relogin_group = finding.group;
      break;
    default:
      if (r.administrator.empty()) r.administrator = device + " (" + finding.described + ")";
      break;
  }
  if (!print || std::find(r.printed.begin(), r.printed.end(), device) != r.printed.end()) return;
  r.printed.push_back(device);
  std::fprintf(stderr, "%s\n", refusal_line(device, finding).c_str());
  std::fflush(stderr);
}

}  // namespace

void note_port_permission_refused(const std::string &device) { note(device, true); }

void note_port_permission_seen(const std::string &device) { note(device, false); }

// Joining a group is the remedy wherever one helps; a new login is all that the user who has been
// given the group still needs; otherwise only the administrator can help.
std::string port_permission_advice() {
  Refusals &r = refusals();
  const std::lock_guard<std::mutex> hold(r.mutex);
  if (r.groups.size() == 1)
    return "To use the serial ports, add your user to the group " + r.groups[0] + ": sudo adduser $USER " +
           r.groups[0] + ", then log out and in again.";
  if (r.groups.size() > 1) {
    std::string names;
    std::string list;
    for (std::size_t i = 0; i < r.groups.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == r.groups.size() ? " and " : ", ") + r.groups[i];
      list += (i == 0 ? "" : ",") + r.groups[i];
    }
    return "To use the serial ports, add your user to the groups " + names + ": sudo usermod -a -G " + list +
           " $USER, then log out and in again.";
  }
  if (!r.relogin_group.empty())
    return "Your user is in the group " + r.relogin_group +
           " that the serial ports need, but this login session began before: log out and in again.";
  if (!r.administrator.empty()) return "Ask the administrator to let your user open " + r.administrator + ".";
  return {};
}

std::string port_permission_detail(const std::string &device) {
  const Finding finding = examine(device);
  switch (finding.cause) {
    case NEEDS_GROUP:
      return "needs the group " + finding.group;
    case NEEDS_NEW_LOGIN:
      return "needs the group " + finding.group + ", which this session gets at the next login";
    default:
      return finding.described;
  }
}
