// port_permission_test.cpp: what the POSIX port says when the system refuses it a device for
// permission: the line on standard error (once per device), and the advice, for a user outside the
// device's group, one given the group since the session began, and one whom no group would help.
// Root is refused nothing: each case runs in a child process as an unprivileged user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "serial/port/port.h"
#include "serial/port/port_map.h"
#include "serial/port/port_permission_posix.h"
#include "serial/port/port_probe.h"
#include "tests/posix/child_support.h"
#include "tests/posix/lock_folder.h"
#include "tests/posix/pty_support.h"

namespace {

constexpr unsigned HANG_GUARD_S = 30;
constexpr char SERIAL_GROUP[] = "dialout";
// A second group of serial devices on some systems, and Debian's user of the same name, whose
// primary group it is: that user is in the group by the user database whatever its session has.
constexpr char SECOND_GROUP[] = "uucp";
constexpr mode_t SERIAL_DEVICE_MODE = 0660;
constexpr mode_t GROUP_READ_ONLY_MODE = 0640;
constexpr mode_t OWNER_ONLY_MODE = 0600;
constexpr gid_t ROOT_GROUP = 0;

// What a child said on standard error and what advice it was left with, after work.
struct Said {
  std::string errors;
  std::string advice;
};

Said run_as(uid_t user, gid_t group, const std::function<void()> &work) {
  const std::string answer = as_user(user, group, [&] {
    int errors[2];
    if (pipe(errors) != 0) return std::string("no pipe");
    dup2(errors[1], STDERR_FILENO);
    close(errors[1]);
    work();
    std::fflush(stderr);
    close(STDERR_FILENO);
    return read_to_end(errors[0]) + '\0' + port_permission_advice();
  });
  const std::size_t split = answer.find('\0');
  if (split == std::string::npos) return {answer, ""};
  return {answer.substr(0, split), answer.substr(split + 1)};
}

std::string refused_line(const std::string &device, const std::string &why) {
  return "Cannot open " + device + ": permission denied" + why + "\n";
}

struct PermissionTest : ::testing::Test {
  Pty first;
  Pty second;
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root to run as another user";
    alarm(HANG_GUARD_S);
    ASSERT_TRUE(open_pty(&first));
    ASSERT_TRUE(open_pty(&second));
  }
  void TearDown() override {
    set_port_map(PortMap{});
    close_pty(&first);
    close_pty(&second);
    alarm(0);
  }
  gid_t group_id(const char *name) {
    const group *found = getgrnam(name);
    return found != nullptr ? found->gr_gid : ROOT_GROUP;
  }
  // The device given an owner's group and mode like a serial port's.
  void make_serial(const Pty &pty, gid_t group, mode_t mode) {
    ASSERT_EQ(chown(pty.path.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(pty.path.c_str(), mode), 0);
  }
  void open_and_close(const std::string &path) { port_close(port_open(path.c_str())); }
};

// A user outside the group: one line per refused device, however often it is tried; the advice
// names the group and the command that makes the user a member.
TEST_F(PermissionTest, AUserOutsideTheGroupIsToldWhichGroupToJoin) {
  if (getgrnam(SERIAL_GROUP) == nullptr) GTEST_SKIP() << "no group " << SERIAL_GROUP;
  make_serial(first, group_id(SERIAL_GROUP), SERIAL_DEVICE_MODE);
  const Said said = run_as(NOBODY_USER, NOBODY_GROUP, [&] {
    open_and_close(first.path);
    open_and_close(first.path);
  });
  EXPECT_EQ(said.errors, refused_line(first.path, std::string("; it needs membership of the group ") + SERIAL_GROUP +
                                                      ", which this user does not have."));
  EXPECT_EQ(said.advice, std::string("To use the serial ports, add your user to the group ") + SERIAL_GROUP +
                             ": sudo adduser $USER " + SERIAL_GROUP + ", then log out and in again.");
  EXPECT_EQ(queued(first.master), 0);
}

TEST_F(PermissionTest, DevicesOfTwoGroupsNeedBoth) {
  if (getgrnam(SERIAL_GROUP) == nullptr || getgrnam(SECOND_GROUP) == nullptr) GTEST_SKIP() << "no groups to use";
  make_serial(first, group_id(SERIAL_GROUP), SERIAL_DEVICE_MODE);
  make_serial(second, group_id(SECOND_GROUP), SERIAL_DEVICE_MODE);
  const Said said = run_as(NOBODY_USER, NOBODY_GROUP, [&] {
    open_and_close(first.path);
    open_and_close(second.path);
    open_and_close(first.path);
  });
  EXPECT_EQ(said.errors, refused_line(first.path, std::string("; it needs membership of the group ") + SERIAL_GROUP +
                                                      ", which this user does not have.") +
                             refused_line(second.path, std::string("; it needs membership of the group ") +
                                                           SECOND_GROUP + ", which this user does not have."));
  EXPECT_EQ(said.advice, std::string("To use the serial ports, add your user to the groups ") + SERIAL_GROUP + " and " +
                             SECOND_GROUP + ": sudo usermod -a -G " + SERIAL_GROUP + "," + SECOND_GROUP +
                             " $USER, then log out and in again.");
}

// The user database lists the user in the group, but the session began without it (here: a
// process with none of its groups): a new login is all it takes.
TEST_F(PermissionTest, AUserGivenTheGroupSinceTheLoginIsToldToLogInAgain) {
  const passwd *user = getpwnam(SECOND_GROUP);
  if (user == nullptr || getgrnam(SECOND_GROUP) == nullptr) GTEST_SKIP() << "no user " << SECOND_GROUP;
  make_serial(first, user->pw_gid, SERIAL_DEVICE_MODE);
  const Said said = run_as(user->pw_uid, NOBODY_GROUP, [&] { open_and_close(first.path); });
  EXPECT_EQ(said.errors, refused_line(first.path, std::string("; it needs membership of the group ") + SECOND_GROUP +
                                                      ", which this user has but this login session does not have "
                                                      "yet."));
  EXPECT_EQ(said.advice, std::string("Your user is in the group ") + SECOND_GROUP +
                             " that the serial ports need, but this login session began before: log out and in "
                             "again.");
}

// No group may write the device, or its group is the administrator's: no command would help.
TEST_F(PermissionTest, WhereNoGroupWouldHelpTheDeviceIsDescribed) {
  struct Case {
    const char *what;
    gid_t group;
    mode_t mode;
    std::string group_name;
  };
  const Case cases[] = {
      {"open to its owner alone", group_id(SERIAL_GROUP), OWNER_ONLY_MODE, SERIAL_GROUP},
      {"its group may only read it", group_id(SERIAL_GROUP), GROUP_READ_ONLY_MODE, SERIAL_GROUP},
      {"the administrator's group", ROOT_GROUP, SERIAL_DEVICE_MODE, "root"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_serial(first, c.group, c.mode);
    char described[128];
    std::snprintf(described, sizeof described, "owner root, group %s, mode %04o", c.group_name.c_str(),
                  static_cast<unsigned>(c.mode));
    const Said said = run_as(NOBODY_USER, NOBODY_GROUP, [&] { open_and_close(first.path); });
    EXPECT_EQ(said.errors, refused_line(first.path, std::string(" (") + described + ")."));
    EXPECT_EQ(said.advice, "Ask the administrator to let your user open " + first.path + " (" + described + ").");
  }
}

// A listing's probe notes the refusal for the advice but prints nothing itself; a port that
// opens, or one held by another program, is no refusal.
TEST_F(PermissionTest, AProbeNotesTheRefusalWithoutALineAndOtherFailuresAreNone) {
  if (getgrnam(SERIAL_GROUP) == nullptr) GTEST_SKIP() << "no group " << SERIAL_GROUP;
  make_serial(first, group_id(SERIAL_GROUP), SERIAL_DEVICE_MODE);
  PortMap map;
  map.device[0] = first.path;
  set_port_map(map);
  const Said probed = run_as(NOBODY_USER, NOBODY_GROUP, [] { port_probe("//./COM1"); });
  EXPECT_EQ(probed.errors, "");
  EXPECT_NE(probed.advice.find("sudo adduser $USER"), std::string::npos) << probed.advice;

  ASSERT_EQ(chmod(second.path.c_str(), 0666), 0);
  const PortHandle held = port_open(second.path.c_str());
  const Said other = run_as(NOBODY_USER, NOBODY_GROUP, [&] {
    open_and_close(second.path);                 // held by this test process's flock
    open_and_close("/nonexistent/serial/port");  // missing
  });
  port_close(held);
  EXPECT_EQ(other.errors, "");
  EXPECT_EQ(other.advice, "");
}

}  // namespace
