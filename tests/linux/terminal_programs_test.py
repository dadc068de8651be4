#!/usr/bin/env python3
"""terminal_programs_test.py: the real software-updater and the serial terminal programs people use
on Linux leave each other's port alone. minicom marks a port in use by a UUCP lock file only (named
after the path it was given), picocom by flock. With either of them holding the port that device-sim
serves, by the device's path or by the link the updater's port map names, the updater sends the
device nothing and ends with "Connection Failure..."; with the updater holding it during an
update, minicom says "Device ... is locked." and picocom is refused, and the updater's lock file
goes when its window is closed.

The updater is started and driven as the end-to-end runs drive it (tests/e2e/harness.py: a virtual
display of its own, xdotool, its port map in the environment); the terminal programs run under a
private tmux server, their screens read with capture-pane. minicom and the updater use the system's
lock folder, /run/lock: it is made (mode 1777) when the machine lacks it, and removed again.

usage: terminal_programs_test.py PROGRAM DEVICE_SIM
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from checks import check, failures, verdict  # noqa: E402

LOCK_FOLDER = "/run/lock"
OLD_LOCK_FOLDER = "/var/lock"
LOCK_FOLDER_MODE = 0o1777
# minicom's setup for the test: no modem init or reset strings, so that it sends the device nothing.
MINICOM_SETUP = "pu minit\npu mreset\npu mhangup\n"
# Panes stay readable after their program has ended.
TMUX_SETUP = "set -g remain-on-exit on\n"
PANE_SIZE = ("-x", "160", "-y", "40")
# Generous bounds that only stop a hung test.
HOLD_S = 20
RUN_S = 120
POLL_S = 0.05
# Every reply padded but the data frames' acknowledgements: the update is still writing DSP-1 long
# after the checks made while it holds the port.
SLOW_UPDATE = ["--model", "5", "--fault", "pad@identify,pad@power,pad@start,pad@end"]
FAST_DEVICE = ["--model", "5", "--fault", "pad"]


def lock_path(path):
    """The lock file of a path as minicom names it, and the updater names it for a device: below
    /dev the rest of the path with '/' turned into '_', elsewhere its last part."""
    name = path[len("/dev/"):].replace("/", "_") if path.startswith("/dev/") else os.path.basename(path)
    return os.path.join(LOCK_FOLDER, "LCK.." + name)


def lock_pid(path):
    try:
        with open(lock_path(path)) as lock:
            return int(lock.read().strip() or "0")
    except (FileNotFoundError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Terminals:
    """A private tmux server for the terminal programs, with minicom's setup in a home of its own."""

    def __init__(self, work):
        self.socket = os.path.join(work, "tmux.socket")
        config = os.path.join(work, "tmux.conf")
        with open(config, "w") as out:
            out.write(TMUX_SETUP)
        self.home = os.path.join(work, "terminal-home")
        os.makedirs(self.home)
        with open(os.path.join(self.home, ".minirc.dfl"), "w") as out:
            out.write(MINICOM_SETUP)
        self.base = ["tmux", "-S", self.socket, "-f", config]
        self.env = dict(os.environ, HOME=self.home, TERM="xterm")

    def start(self, name, command):
        subprocess.run(self.base + ["new-session", "-d", "-s", name, *PANE_SIZE, command], env=self.env, check=True)

    def screen(self, name):
        return subprocess.run(self.base + ["capture-pane", "-p", "-S", "-", "-t", name], env=self.env,
                              capture_output=True, text=True).stdout

    def wait_screen(self, name, pattern):
        """The screen once it shows pattern; what it shows when it never does."""
        deadline = time.monotonic() + HOLD_S
        while time.monotonic() < deadline:
            text = self.screen(name)
            if re.search(pattern, text):
                return text
            time.sleep(POLL_S)
        return self.screen(name)

    def stop(self, name):
        subprocess.run(self.base + ["kill-session", "-t", name], env=self.env, stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(self.base + ["kill-server"], env=self.env, stderr=subprocess.DEVNULL)


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except FileNotFoundError:
        return ""


def clean_lock(device, pid):
    """Removes a lock file that a terminal program of this test left behind when it ended."""
    if not pid:
        return
    deadline = time.monotonic() + HOLD_S
    while lock_pid(device) == pid and alive(pid) and time.monotonic() < deadline:
        time.sleep(POLL_S)
    if lock_pid(device) == pid and not alive(pid):
        os.unlink(lock_path(device))


def run_to_the_end(updater):
    """Presses RUN, dismisses the final box, and returns (messages, caption, exit code)."""
    updater.find_window()
    updater.press_run()
    box = updater.find_message_box(RUN_S)
    caption = None
    if box is not None:
        window, caption = box
        harness.wait_until(updater.message_texts, harness.TRACE_WAIT_S, "the final message's line")
        updater.dismiss(window)
    return updater.message_texts(), caption, updater.wait_exit()


def private_link_name():
    """A name for the device's link that no other test's link has: given a link outside /dev, minicom
    names its lock file after the link's last part alone (LCK..<name>), and the updater honours a
    live lock under that name, so a common name would hold the links of tests that run meanwhile."""
    return f"terminal-test-{os.getpid()}-tty"


def terminal_holds_the_port(name, command, held, home, builds, work, terminals, through_link=False):
    """The terminal program holds the device's port, opened by the device's own path or by the link
    that the updater's port map names: the updater leaves it alone."""
    log_dir = os.path.join(work, name)
    os.makedirs(log_dir)
    link = os.path.join(log_dir, private_link_name())
    sim = harness.DeviceSim(builds["device_sim"], link, FAST_DEVICE, log_dir)
    device = link if through_link else os.path.realpath(link)
    holder = None
    report = None
    try:
        terminals.start(name, command.format(device=device))
        holder = held(device)
        if not holder:
            check(f"{name} holds {device}", False)
            print(terminals.screen(name))
            return
        home.set_state(None, {"COM1": link})
        updater = harness.NativeUpdater(home, builds["program"], os.path.join(log_dir, "updater.log"))
        try:
            messages, caption, code = run_to_the_end(updater)
        finally:
            updater.close()
        check(f"{name} holding the port: the updater ends with \"Connection Failure...\" (got {messages})",
              messages == ["Connection Failure..."])
        check(f"{name} holding the port: caption \"ERROR\" (got {caption!r}), exit status 0 (got {code})",
              caption == "ERROR" and code == 0)
        check(f"{name} still holds the port afterwards", held(device) == holder)
    finally:
        terminals.stop(name)
        report = sim.stop()
        clean_lock(device, holder if holder is not True else None)
    received = harness.count(report, "bytes", "received")
    check(f"{name} holding the port: the device received nothing (got {received} bytes)", received == 0)


def minicom_holds(device):
    """The PID of the minicom that holds the port by its lock file; None when none does."""
    deadline = time.monotonic() + HOLD_S
    while time.monotonic() < deadline:
        pid = lock_pid(device)
        if pid and command_name(pid) == "minicom":
            return pid
        time.sleep(POLL_S)
    return None


def picocom_holds(terminals):
    """True once picocom has the port open and locked (it says so on its screen)."""
    return lambda device: re.search(r"Terminal ready", terminals.wait_screen("picocom", r"Terminal ready")) is not None


def updater_holds_the_port(home, builds, work, terminals):
    """During an update, minicom and picocom are refused the port, and the updater's lock file goes
    when its window is closed (the main thread's close, while the worker waits for a reply)."""
    log_dir = os.path.join(work, "updater-holds")
    os.makedirs(log_dir)
    link = os.path.join(log_dir, private_link_name())
    sim = harness.DeviceSim(builds["device_sim"], link, SLOW_UPDATE, log_dir)
    device = os.path.realpath(link)
    home.set_state(None, {"COM1": link})
    try:
        updater = harness.NativeUpdater(home, builds["program"], os.path.join(log_dir, "updater.log"))
        try:
            updater.find_window()
            updater.press_run()
            sim.wait_for(r"device-sim: START DSP-1", RUN_S)
            check(f"during the update the updater's lock file {lock_path(device)} holds its PID "
                  f"{updater.process.pid} (holds {lock_pid(device)})", lock_pid(device) == updater.process.pid)

            terminals.start("minicom-refused", f"minicom -D {device} -b 115200")
            locked = f"Device {device} is locked."
            screen = terminals.wait_screen("minicom-refused", re.escape(locked))
            check(f"minicom says {locked!r} (its screen: {screen.strip()[:200]!r})", locked in screen)

            terminals.start("picocom-refused", f"picocom -b 115200 {device}")
            screen = terminals.wait_screen("picocom-refused", r"FATAL.*cannot lock")
            check(f"picocom is refused the port (its screen: {screen.strip()[-200:]!r})",
                  re.search(r"FATAL.*cannot lock " + re.escape(device), screen) is not None)
            check("the updater still holds its lock file", lock_pid(device) == updater.process.pid)

            updater.close_window()
            code = updater.wait_exit()
            check(f"closing the window ends the updater with exit status 0 (got {code})", code == 0)
            check(f"the updater's lock file is gone after the close ({lock_pid(device)})",
                  not os.path.exists(lock_path(device)))
        finally:
            updater.close()
    finally:
        terminals.stop("minicom-refused")
        terminals.stop("picocom-refused")
        report = sim.stop()
    check(f"the device saw no error while the terminal programs were refused (errors {report.get('errors')})",
          report.get("errors") == "0")
    check("the device saw DSP-1's data frames", int(report["target"].get("DSP-1", {}).get("frames", "0")) > 0)


def main(argv):
    builds = {"program": os.path.abspath(argv[1]), "device_sim": os.path.abspath(argv[2])}
    made = []  # the lock folder and its old name, when this test made them
    if not os.path.isdir(LOCK_FOLDER):
        os.makedirs(LOCK_FOLDER)
        os.chmod(LOCK_FOLDER, LOCK_FOLDER_MODE)
        made.append(LOCK_FOLDER)
    if not os.path.lexists(OLD_LOCK_FOLDER):
        os.symlink(LOCK_FOLDER, OLD_LOCK_FOLDER)
        made.append(OLD_LOCK_FOLDER)
    work = tempfile.mkdtemp(prefix="updater-terminals-")
    display = harness.Display()
    terminals = Terminals(work)
    try:
        home = harness.NativeHome(os.path.join(work, "native"), display)
        terminal_holds_the_port("minicom", "minicom -D {device} -b 115200", minicom_holds, home, builds, work,
                                terminals)
        # minicom names its lock after the path it was given: the link's own name.
        terminal_holds_the_port("minicom-link", "minicom -D {device} -b 115200", minicom_holds, home, builds, work,
                                terminals, through_link=True)
        terminal_holds_the_port("picocom", "picocom -b 115200 {device}", picocom_holds(terminals), home, builds,
                                work, terminals)
        updater_holds_the_port(home, builds, work, terminals)
    except harness.HarnessError as error:
        check(f"the test ran to its end ({error})", False)
    finally:
        terminals.close()
        display.close()
        for path in reversed(made):
            if os.path.islink(path):
                os.unlink(path)
            else:
                shutil.rmtree(path, ignore_errors=True)
        if failures:
            print(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return verdict("terminal programs test")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
