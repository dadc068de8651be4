#!/usr/bin/python3
"""keep_awake_test.py: the computer is kept awake while the program writes firmware. Against a fake
logind on a private system bus (fake_logind.py), the program takes an inhibitor lock at RUN (what
"sleep:idle:shutdown", who "Software Updater", the reason, mode "block"), holds it through the whole
update, and lets it go when its final message appears, before the message is dismissed. Where the
system bus has no logind, or there is no system bus at all, the update completes all the same, with
one line on standard error that says the computer is not kept awake.

The program is driven through WindowProgram (its window, RUN, the final message box); another program
that runs an update, the command-line one for instance, needs only a driver with the same four
methods (ready, begin, final_message_up, finish) in CASES' place of it.

Runs on the display of $DISPLAY (tests/linux/with-display), with Debian's own Python for dbus.

usage: keep_awake_test.py PROGRAM DEVICE_SIM
"""

import collections
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fake_logind  # noqa: E402
import harness  # noqa: E402
from checks import check, verdict  # noqa: E402

EXPECTED_LOCK = fake_logind.Inhibitor("sleep:idle:shutdown", "Software Updater",
                                      "Writing firmware into the device - do not switch off", "block")
NOT_KEPT_AWAKE = r"the computer is not kept awake"
# A whole update with every reply padded: quick, and long enough for many looks at the lock.
DEVICE_OPTIONS = ["--model", "5", "--fault", "pad"]
UPDATE_END = "Update END!!!"
# Generous bounds that only stop a hung test.
UPDATE_S = 120
RELEASE_S = 10
# What device-sim says as the update goes on, in the order it happens.
DEVICE_EVENT = r"^device-sim: (identified|power query|START \S+|END \S+)"
MCU_WRITE = "START MCU"
MCU_ENDED = "END MCU"

Look = collections.namedtuple("Look", "locks device_event")


class Screen:
    """The display the test runs on, in the form the harness takes."""

    def __init__(self):
        self.name = os.environ["DISPLAY"]


class WindowProgram(harness.NativeUpdater):
    """The window program: started on the display, RUN pressed, the final message read from its box
    and from the line it prints, the box dismissed."""

    def __init__(self, home, exe, log_path, bus_env):
        self.home = home
        harness.Driven.__init__(self, [exe], bus_env(home.env()), home.display, log_path)

    def ready(self):
        """Returns once the program waits for RUN."""
        self.find_window()

    def begin(self):
        self.press_run()

    def final_message_up(self):
        """True once the final message is shown (and still up)."""
        for name in harness.MESSAGE_BOX_NAMES:
            if harness.xdotool(self.display, "search", "--onlyvisible", "--name", f"^{name}$"):
                return True
        return False

    def finish(self):
        """Dismisses the message and returns (the messages shown, the exit status)."""
        box = self.find_message_box(UPDATE_S)
        if box is not None:
            harness.wait_until(self.message_texts, harness.TRACE_WAIT_S, "the message line")
            self.dismiss(box[0])
        return self.message_texts(), self.wait_exit()


def device_event(sim):
    events = re.findall(DEVICE_EVENT, sim.log_text(), re.M)
    return events[-1] if events else None


def watch_update(program, sim, logind):
    """Looks at the locks from RUN until the final message is up: a list of Look."""
    looks = []
    deadline = time.monotonic() + UPDATE_S
    while not program.final_message_up():
        if program.process.poll() is not None or time.monotonic() > deadline:
            break
        looks.append(Look(logind.inhibitors(), device_event(sim)))
    return looks


def check_lock_through_update(looks):
    taken = next((i for i, look in enumerate(looks) if look.locks), None)
    check(f"the lock is taken after RUN ({len(looks)} looks during the update)", taken is not None)
    if taken is None:
        return
    ended = next((i for i, look in enumerate(looks) if look.device_event == MCU_ENDED), len(looks))
    held = looks[taken:ended]
    wrong = [look for look in held if look.locks != [EXPECTED_LOCK]]
    check(f"from then until the MCU's END every look finds exactly {EXPECTED_LOCK} "
          f"({len(wrong)} of {len(held)} did not: {wrong[:3]})", not wrong)
    events = {look.device_event for look in held}
    check(f"the lock is held while the first targets are written (seen at {sorted(events, key=str)})",
          any(e is not None and e.startswith(("START DSP", "END DSP")) for e in events))
    check("the lock is held while the MCU is written", MCU_WRITE in events)


def run_case(name, program_exe, device_sim, make_bus):
    print(f"--- {name}", flush=True)
    work = tempfile.mkdtemp(prefix="updater-keep-awake-")
    link = os.path.join(work, "device-tty")
    home = harness.NativeHome(os.path.join(work, "home"), Screen())
    home.set_state(None, {"COM1": link})
    sim = harness.DeviceSim(device_sim, link, DEVICE_OPTIONS, work)
    program = None
    try:
        with make_bus() as logind:
            bus_env = logind.env if logind is not None else (
                lambda base: dict(base, DBUS_SYSTEM_BUS_ADDRESS=harness.NO_SYSTEM_BUS_ADDRESS))
            program = WindowProgram(home, program_exe, os.path.join(work, "program.log"), bus_env)
            program.ready()
            serving = logind is not None and logind.logind is not None
            if serving:
                check("no lock before RUN", logind.inhibitors() == [])
            program.begin()
            if serving:
                check_lock_through_update(watch_update(program, sim, logind))
                released = harness.wait_until(lambda: logind.inhibitors() == [] or program.process.poll() is not None,
                                              RELEASE_S, "the lock's release")
                check("the lock is let go while the final message is still up",
                      released and program.process.poll() is None and logind.inhibitors() == [])
            messages, status = program.finish()
            check(f"the update completes ({messages})", messages == [UPDATE_END])
            check(f"the program ends with exit status 0 (got {status})", status == 0)
            said = re.findall(f"^.*{NOT_KEPT_AWAKE}.*$", program.log_text(), re.M)
            expected = 0 if serving else 1
            check(f"{expected} line(s) on standard error say the computer is not kept awake: {said}",
                  len(said) == expected)
    finally:
        if program is not None:
            program.close()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


class NoBus:
    """No system bus at all."""

    def __enter__(self):
        return None

    def __exit__(self, *_):
        pass


CASES = [
    ("logind on the system bus", fake_logind.FakeLogind),
    ("a system bus without logind", lambda: fake_logind.FakeLogind(serve_logind=False)),
    ("no system bus", NoBus),
]


def main(argv):
    program, device_sim = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    for name, make_bus in CASES:
        try:
            run_case(name, program, device_sim, make_bus)
        except harness.HarnessError as error:
            check(f"{name}: {error}", False)
    return verdict("keep-awake test")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
