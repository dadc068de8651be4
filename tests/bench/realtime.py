#!/usr/bin/env python3
"""realtime.py: a whole update of the real updater.exe under Wine against device-sim on a
pseudo-terminal, in real time, with the device pacing its replies at the line time of 115200 baud.

Prints, side by side: the wall time from the press on RUN to the final message; the protocol's own
floor for the same device (every read time-out and pause the protocol requires, with each read of a
reply wait lasting its full 110 ms since no reply fills the 30 bytes asked for); their ratio; the
CPU time of the updater's process (and of the Wine server) as a share of the wall time; and the
updater's peak resident size beside the bytes of firmware it sends. Takes about five minutes.

usage: tests/bench/realtime.py [--win32-build DIR] [--native-build DIR] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

READ_TIMEOUT_S = 0.110
DISCOVERY_REPLY_DELAY_S = 0.120
DISCOVERY_ATTEMPTS = 3
POWER_ATTEMPT_S = 0.120 + READ_TIMEOUT_S
WAITS = 5 + 2698 + 5  # per target a START and an END wait, and one wait per data frame
IMAGE_BYTES_SENT = 516096 + 640584 + 422080 + 2901 + 1179648
RUN_LIMIT_S = 900
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def floor_s():
    """The device on COM1 answers only at 115200: three silent attempts at 19200, one at 115200."""
    discovery = (DISCOVERY_ATTEMPTS + 1) * (DISCOVERY_REPLY_DELAY_S + READ_TIMEOUT_S)
    return discovery + POWER_ATTEMPT_S + WAITS * READ_TIMEOUT_S


def in_prefix(pid, prefix_path):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f"WINEPREFIX={prefix_path}".encode() in f.read().split(b"\0")


def process_named(name, prefix_path):
    """The pid of the process of our prefix whose command line names `name` (Wine shows it as a
    Windows path)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if name.encode() in f.read() and in_prefix(pid, prefix_path):
                    return int(pid)
        except OSError:
            continue
    return None


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wineserver_pid(prefix_path):
    """The Wine server of our prefix: the one whose environment names it."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip().startswith("wineserver") and in_prefix(pid, prefix_path):
                    return int(pid)
        except OSError:
            continue
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--win32-build", default=os.path.join(REPO, "build", "win32"))
    parser.add_argument("--native-build", default=os.path.join(REPO, "build", "native"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.win32_build, "updater.exe"))
    sim = os.path.abspath(os.path.join(args.native_build, "sim", "device-sim"))

    work = harness.make_work_dir()
    display = harness.Display()
    device = updater = None
    try:
        prefix = harness.Prefix(os.path.join(work, "prefix"), display)
        link = os.path.join(work, "device-tty")
        prefix.set_state(None, {"COM1": link}, os.path.join(work, "state.reg"))
        device = harness.DeviceSim(sim, link, ["--model", "5", "--baud", "115200", "--pace", "--quiet"], work)
        updater = harness.Updater(prefix, exe, os.path.join(work, "updater.log"))
        updater.find_window()
        pid = harness.wait_until(lambda: process_named(os.path.basename(exe), prefix.path), 30, "updater.exe's process")
        server = wineserver_pid(prefix.path)
        cpu_before = cpu_s(pid)
        server_before = cpu_s(server) if server else 0.0
        started = time.monotonic()
        updater.press_run()
        box = updater.find_message_box(RUN_LIMIT_S)
        wall = time.monotonic() - started
        cpu = cpu_s(pid) - cpu_before
        server_cpu = (cpu_s(server) - server_before) if server else float("nan")
        peak_kib = status_kib(pid, "VmHWM")
        texts = updater.message_texts()
        if box:
            updater.dismiss(box[0])
        updater.wait_exit()
        report = device.stop()
        device = None
    finally:
        if updater:
            updater.close()
        if device:
            device.stop()
        display.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    floor = floor_s()
    print(f"final message            {texts[-1] if texts else '(none)'!r}; device: {report.get('result', '?')}")
    print(f"wall time, RUN to final  {wall:9.2f} s")
    print(f"protocol floor           {floor:9.2f} s   ({WAITS} reply waits of 110 ms, discovery, power check)")
    print(f"wall / floor             {wall / floor:9.4f}   (updater and platform add {100 * (wall / floor - 1):.2f} %)")
    print(f"updater CPU time         {cpu:9.2f} s   = {100 * cpu / wall:.2f} % of the wall time")
    print(f"Wine server CPU time     {server_cpu:9.2f} s   = {100 * server_cpu / wall:.2f} % of the wall time")
    print(f"updater peak resident    {peak_kib / 1024:9.1f} MiB (Wine's own libraries included), carrying "
          f"{IMAGE_BYTES_SENT / 1e6:.2f} MB of images to send")
    return 0 if texts and texts[-1] == "Update END!!!" and report.get("result") == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
