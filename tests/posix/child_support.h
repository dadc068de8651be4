// child_support.h: other processes for the POSIX layers' tests: one that holds something (a lock,
// a port) until it is let go, the PID of one that has ended, and work done as an unprivileged user.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// The unprivileged user and group of Debian's base system.
inline constexpr uid_t NOBODY_USER = 65534;
inline constexpr gid_t NOBODY_GROUP = 65534;
inline constexpr std::size_t CHILD_ANSWER_BYTES = 4096;

struct Waiting {
  pid_t pid = -1;
  int release = -1;  // closing it lets the child end
  std::string answer;
};

// Reads what a child writes until it closes its end.
inline std::string read_to_end(int fd) {
  std::string out;
  char chunk[CHILD_ANSWER_BYTES];
  ssize_t n = 0;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// A child that runs work, tells its answer, and then waits until released (its descriptors and
// locks stay with it meanwhile).
inline Waiting start_waiting(const std::function<std::string()> &work) {
  int answer[2];
  int release[2];
  Waiting child;
  if (pipe(answer) != 0) return child;
  if (pipe(release) != 0) {
    close(answer[0]);
    close(answer[1]);
    return child;
  }
  child.pid = fork();
  if (child.pid == 0) {
    close(answer[0]);
    close(release[1]);
    const std::string said = work();
    (void)!write(answer[1], said.data(), said.size());
    close(answer[1]);
    char any = 0;
    (void)!read(release[0], &any, 1);
    _exit(0);
  }
  close(answer[1]);
  close(release[0]);
  child.answer = read_to_end(answer[0]);
  close(answer[0]);
  child.release = release[1];
  return child;
}

inline void let_go(Waiting *child) {
  if (child->pid <= 0) return;
  close(child->release);
  int status = 0;
  waitpid(child->pid, &status, 0);
  child->pid = -1;
}

// The PID of a process that has ended and been reaped.
inline pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// Runs work in a child process as the given user and group, without supplementary groups, and
// returns what it answered; "no such user" when the identity could not be taken.
inline std::string as_user(uid_t user, gid_t group, const std::function<std::string()> &work) {
  int answer[2];
  if (pipe(answer) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    const bool became = setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0;
    const std::string said = became ? work() : "no such user";
    (void)!write(answer[1], said.data(), said.size());
    _exit(0);
  }
  close(answer[1]);
  std::string out = read_to_end(answer[0]);
  close(answer[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

inline bool is_root() { return geteuid() == 0; }
