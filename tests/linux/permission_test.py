#!/usr/bin/python3
"""permission_test.py: the real software-updater started by a user outside the group of the serial
device, as a new user starts it: the device that device-sim serves is given the group and mode of a
serial port (dialout, 0660), a user made for the test (outside dialout) presses RUN, and the program
says on standard error why the port was refused (its path, and that the group dialout is needed),
ends with the unchanged "Connection Failure..." box captioned "ERROR" and its unchanged printed
line, and the box says under its text how to get the permission. The box is read back through the
accessibility bus, as a GUI test tool reads it. The device is never opened.

Runs as root (to make the user and give the device its group) on the display of $DISPLAY; the
program and the reading of its box run as the user, in a D-Bus session of the user's own with the
accessibility bus (tests/linux/with-accessibility). Debian's own Python: pyatspi comes from its
packages. Exits with 77 (skipped) where it cannot run: not root, or no group dialout.

usage: permission_test.py PROGRAM DEVICE_SIM
       permission_test.py --as-user PROGRAM    (the part that runs as the user; prints its findings)
"""

import grp
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from checks import check, verdict, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
SERIAL_GROUP = "dialout"
SERIAL_DEVICE_MODE = 0o660
USER_FOLDER_MODE = 0o700
TITLE = "Software Updater"
CAPTION = "ERROR"
MESSAGE = "Connection Failure..."
RUN_XY = (360, 62)
# Generous bounds that only stop a hung test. The search of all 15 ports takes about 11 s.
START_S = 60
RUN_S = 120
STEP_S = 30
POLL_S = 0.05
ADVICE = (f"To use the serial ports, add your user to the group {SERIAL_GROUP}: sudo adduser $USER {SERIAL_GROUP}, "
          "then log out and in again.")


# --- As the user: the program, its window and its box -------------------------------------------

def as_user(program):
    sys.path.insert(0, HERE)
    import window_test  # noqa: E402 - the accessibility helpers of the window test (it imports pyatspi)

    home = os.environ["HOME"]
    out_path, err_path = os.path.join(home, "updater.out"), os.path.join(home, "updater.err")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        updater = subprocess.Popen([program], env=env, stdout=out, stderr=err)
    found = {}
    try:
        window = wait_until(lambda: (window_test.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$") or [None])[0],
                            START_S, "the window")
        app = wait_until(lambda: window_test.application(updater.pid), START_S, "the program on the accessibility bus")
        frame = wait_until(lambda: window_test.find_accessible(app, "filler", TITLE), START_S, "the window's accessible")
        button = wait_until(lambda: window_test.find_accessible(frame, "push button", "RUN"), START_S, "RUN")
        wait_until(lambda: window_test.sensitive(button), START_S, "RUN to be enabled")

        def pressed():
            window_test.xdotool("mousemove", "--window", window, str(RUN_XY[0]), str(RUN_XY[1]), "click", "1")
            return not window_test.sensitive(button) or None

        wait_until(pressed, STEP_S, "RUN to take a click")
        alert = wait_until(lambda: window_test.find_accessible(app, "alert"), RUN_S, "the message box")
        found["caption"] = alert.name
        found["labels"] = labels(alert, window_test)
        box = wait_until(lambda: (window_test.xdotool("search", "--onlyvisible", "--name", f"^{CAPTION}$") or [None])[0],
                         STEP_S, "the message box's window")
        wait_until(lambda: dismissed(box, updater, window_test), STEP_S, "the box to go")
        found["exit"] = updater.wait(STEP_S)
    finally:
        if updater.poll() is None:
            updater.send_signal(signal.SIGTERM)
            updater.wait(STEP_S)
    with open(out_path) as out, open(err_path) as err:
        found["stdout"], found["stderr"] = out.read(), err.read()
    print(json.dumps(found))
    return 0


def labels(accessible, window_test, depth=0):
    """The names of every label below accessible, in the tree's order."""
    out = []
    if accessible is None or depth > 8:
        return out
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None and child.getRoleName() == "label" and child.name:
            out.append(child.name)
        out += labels(child, window_test, depth + 1)
    return out


def dismissed(box, updater, window_test):
    window_test.xdotool("windowfocus", "--sync", box, "key", "Return")
    try:
        updater.wait(POLL_S * 10)
        return True
    except subprocess.TimeoutExpired:
        return False


# --- As root: the user, the device, the checks --------------------------------------------------

def main(argv):
    program, device_sim = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    if os.geteuid() != 0:
        print("skipped: making a user and giving a device its group needs root")
        return SKIPPED
    try:
        serial = grp.getgrnam(SERIAL_GROUP)
    except KeyError:
        print(f"skipped: this system has no group {SERIAL_GROUP}")
        return SKIPPED
    user = f"updater-test-{os.getpid()}"
    subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell",
                    "/usr/sbin/nologin", user], check=True)
    work = tempfile.mkdtemp(prefix="updater-permission-")
    device = None
    try:
        account = pwd.getpwnam(user)
        check(f"the user {user} is no member of {SERIAL_GROUP}", user not in serial.gr_mem)
        os.chmod(work, 0o755)
        # The program and these scripts run from the scratch folder: the user may not reach the
        # repository's (a clone below root's home, for one).
        runnable = os.path.join(work, "run")
        os.makedirs(runnable)
        for name in ("with-accessibility", "checks.py", "window_test.py", os.path.basename(__file__)):
            shutil.copy2(os.path.join(HERE, name), runnable)
        shutil.copy2(program, runnable)
        program = os.path.join(runnable, os.path.basename(program))
        home = os.path.join(work, "home")
        for folder in (home, os.path.join(home, "runtime"), os.path.join(home, "config")):
            os.makedirs(folder, mode=USER_FOLDER_MODE)
            os.chown(folder, account.pw_uid, account.pw_gid)
        link = os.path.join(work, "device-tty")
        report = os.path.join(work, "device-report.txt")
        sim = subprocess.Popen([device_sim, "--link", link, "--report", report, "--quiet", "--model", "5",
                                "--fault", "pad"])
        try:
            wait_until(lambda: os.path.exists(link), START_S, "device-sim's link")
            device = os.path.realpath(link)
            os.chown(device, 0, serial.gr_gid)
            os.chmod(device, SERIAL_DEVICE_MODE)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": os.environ["DISPLAY"], "HOME": home,
                   "USER": user, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                   "XDG_CONFIG_HOME": os.path.join(home, "config"), "SOFTWARE_UPDATER_PORTS": f"COM1={link}"}
            result = subprocess.run(["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                                     "--init-groups", "--", os.path.join(runnable, "with-accessibility"),
                                     sys.executable, os.path.join(runnable, os.path.basename(__file__)), "--as-user",
                                     program], env=env, cwd=home, capture_output=True, text=True,
                                    timeout=RUN_S + 3 * START_S)
        finally:
            sim.send_signal(signal.SIGTERM)
            sim.wait(STEP_S)
        lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
        if result.returncode != 0 or not lines:
            check(f"the run as {user} ended with its findings (status {result.returncode}): "
                  f"{result.stdout[-2000:]} {result.stderr[-2000:]}", False)
            return 1
        found = json.loads(lines[-1])
        refused = f"Cannot open {link}: permission denied; it needs membership of the group {SERIAL_GROUP}, " \
                  "which this user does not have."
        errors = [line for line in found["stderr"].splitlines() if line.startswith("Cannot open")]
        check(f"one line on standard error says why the port was refused: {errors}", errors == [refused])
        check(f"the box is captioned {CAPTION!r} (got {found['caption']!r})", found["caption"] == CAPTION)
        check(f"the box shows {MESSAGE!r}, then the advice under it: {found['labels']}",
              found["labels"][:2] == [MESSAGE, ADVICE])
        printed = re.findall(r"^Message: .*$", found["stdout"], re.M)
        check(f"the printed line is unchanged: {printed}", printed == [f'Message: "{MESSAGE}" (caption "{CAPTION}")'])
        check(f"the program ends with exit status 0 (got {found['exit']})", found["exit"] == 0)
        with open(report) as text:
            opens = re.search(r"^line opens (\d+)", text.read(), re.M)
        check(f"the device was never opened ({opens.group(0) if opens else 'no report'})",
              opens is not None and opens.group(1) == "0")
    finally:
        subprocess.run(["userdel", user], check=False)
        shutil.rmtree(work, ignore_errors=True)
    return verdict("permission test")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--as-user":
        sys.exit(as_user(sys.argv[2]))
    sys.exit(main(sys.argv))
