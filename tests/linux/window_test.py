#!/usr/bin/python3
"""window_test.py: the running software-updater read back from outside, as a GUI test tool sees it:
the window's title and place (X), its controls with their roles, names, geometry and states (the
accessibility tree), and the status line's pixels on the screen: "Ready..." at 20,50 with nothing
else drawn in the free client area, and, while an update runs against device-sim, a shorter status
text after a longer one with nothing of the longer one left.

Runs under a D-Bus session with the accessibility bus (tests/linux/CMakeLists.txt starts it so), on
the display of $DISPLAY. Debian's own Python: pyatspi comes from its packages.

usage: window_test.py PROGRAM DEVICE_SIM
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

from checks import check, verdict, wait_until

TITLE = "Software Updater"
WINDOW_AT = (600, 400, 424, 91)
PROGRESS_BAR_AT = (10, 10, 400, 30)
RUN_BUTTON_AT = (310, 50, 100, 25)
STATUS_AT = (20, 50, 280, 20)
RUN_XY = (360, 62)
# "Ready..." starts at the status line's corner: its first ink lies this close to 20,50 at most,
# whatever the font (the glyph's side bearing and the line's space above the capitals).
INK_SLACK_X_PX = 3
INK_SLACK_Y_PX = 8
# Generous bounds that only stop a hung test.
START_S = 60
STEP_S = 30
# device-sim answers on COM3 at 115200 only, and starts in standby: discovery shows "Port &
# BaudRate Checking..." for about 2 s, then the power check shows "Power ON" for 10 s.
DEVICE_OPTIONS = ["--model", "5", "--baud", "115200", "--standby", "--fault", "pad"]
CHECKING_AFTER_S = 0.6
POWER_ON_AFTER_S = 6.0
# What the longer text must reach beyond the shorter one, in pixels, for the check to mean something.
LONGER_BY_PX = 40


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout
    x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", out).groups())
    w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", out).groups())
    return x, y, w, h


def pixels(window, area):
    """The window's pixels in area (client coordinates): rows of (r, g, b)."""
    x, y, w, h = area
    out = subprocess.run(["import", "-window", window, "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [[tuple(out[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)] for row in range(h)]


def ink_box(rows, background):
    """(left, top, right, bottom) of the pixels that differ from background, or None."""
    points = [(c, r) for r, row in enumerate(rows) for c, p in enumerate(row) if p != background]
    if not points:
        return None
    return (min(c for c, _ in points), min(r for _, r in points), max(c for c, _ in points),
            max(r for _, r in points))


def find_accessible(root, role, name=None, depth=0):
    if root is None or depth > 8:
        return None
    if root.getRoleName() == role and (name is None or root.name == name):
        return root
    for i in range(root.childCount):
        found = find_accessible(root.getChildAtIndex(i), role, name, depth + 1)
        if found is not None:
            return found
    return None


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def sensitive(accessible):
    return accessible.getState().contains(pyatspi.STATE_SENSITIVE)


def main(argv):
    program, device_sim = argv[1], argv[2]
    work = tempfile.mkdtemp(prefix="updater-window-")
    link = os.path.join(work, "device-tty")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               SOFTWARE_UPDATER_PORTS=f"COM3={link}")
    device = subprocess.Popen([device_sim, "--link", link, "--quiet", *DEVICE_OPTIONS])
    updater = None
    try:
        wait_until(lambda: os.path.exists(link), START_S, "device-sim's link")
        updater = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = wait_until(lambda: (xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$") or [None])[0],
                            START_S, "the window")
        check(f"the window titled {TITLE!r} stands at {WINDOW_AT[:2]} with a client area of {WINDOW_AT[2:]}",
              window_geometry(window) == WINDOW_AT)

        # Qt shows a plain top-level widget as a filler named by its title.
        app = wait_until(lambda: application(updater.pid), START_S, "the program on the accessibility bus")
        frame = wait_until(lambda: find_accessible(app, "filler", TITLE), START_S, "the window's accessible")
        bar = find_accessible(frame, "progress bar")
        button = find_accessible(frame, "push button")
        check("the window holds a progress bar and a push button", bar is not None and button is not None)
        if bar is None or button is None:
            return 1
        at = lambda area: (WINDOW_AT[0] + area[0], WINDOW_AT[1] + area[1], area[2], area[3])  # noqa: E731
        check(f"the progress bar lies at {PROGRESS_BAR_AT}", extents(bar) == at(PROGRESS_BAR_AT))
        check(f"the button lies at {RUN_BUTTON_AT}", extents(button) == at(RUN_BUTTON_AT))
        check("the button is named RUN", button.name == "RUN")
        check("RUN can be pressed before the update", sensitive(button))

        # "Ready...": ink near the status line's corner, none elsewhere in the free client area.
        whole = pixels(window, (0, 0, WINDOW_AT[2], WINDOW_AT[3]))
        background = whole[WINDOW_AT[3] - 2][2]
        sx, sy, sw, sh = STATUS_AT
        status_rows = [row[sx:sx + sw] for row in whole[sy:sy + sh]]
        box = ink_box(status_rows, background)
        check("\"Ready...\" is drawn in the status rectangle", box is not None)
        if box:
            check(f"its ink begins at 20,50 (first ink at {sx + box[0]},{sy + box[1]})",
                  box[0] <= INK_SLACK_X_PX and box[1] <= INK_SLACK_Y_PX)
        controls = [PROGRESS_BAR_AT, RUN_BUTTON_AT, STATUS_AT]
        stray = [(c, r) for r, row in enumerate(whole) for c, p in enumerate(row)
                 if p != background and not any(x <= c < x + w and y <= r < y + h for x, y, w, h in controls)]
        check(f"nothing else is drawn in the free client area ({len(stray)} pixels)", not stray)

        # RUN: the button greys out; the status line shows the discovery text, then the shorter
        # "Power ON", with nothing of the longer text left.
        xdotool("mousemove", "--window", window, str(RUN_XY[0]), str(RUN_XY[1]), "click", "1")
        pressed = time.monotonic()
        wait_until(lambda: not sensitive(button), STEP_S, "RUN to be disabled")
        check("RUN cannot be pressed again once the update runs", not sensitive(button))
        time.sleep(max(0.0, pressed + CHECKING_AFTER_S - time.monotonic()))
        longer = ink_box(pixels(window, STATUS_AT), background)
        time.sleep(max(0.0, pressed + POWER_ON_AFTER_S - time.monotonic()))
        shorter = ink_box(pixels(window, STATUS_AT), background)
        check("both status texts are drawn", longer is not None and shorter is not None)
        if longer and shorter:
            check(f"the longer text reaches x {sx + longer[2]}, the shorter one only x {sx + shorter[2]}: nothing "
                  "of the longer one is left", longer[2] >= shorter[2] + LONGER_BY_PX)

        xdotool("windowfocus", "--sync", window, "key", "alt+F4")
        code = updater.wait(STEP_S)
        check(f"closing the window ends the program with exit status 0 (got {code})", code == 0)
    finally:
        for process in (updater, device):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(STEP_S)
        shutil.rmtree(work, ignore_errors=True)
    return verdict("window test")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
