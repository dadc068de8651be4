#!/usr/bin/env python3
"""realtime.py: a whole update by the real program against device-sim on a pseudo-terminal, in real
time, with the device pacing its replies at the line time of 115200 baud.

Prints: the wall time from the press on RUN to the final message beside the protocol's own floor
for the same device (every read time-out and pause the protocol requires, each read of a reply wait
lasting its full 110 ms since no reply fills the 30 bytes asked for), and their ratio; the CPU time
of the program's process (and of its helpers: the Wine server) as a share of the wall time; the
program's peak resident size; the time between consecutive data frames as the device saw them; and
where the time above the floor goes, as the program's timed copy measured it call by call (read
overshoot past 110 ms, status repaint, progress repaint, write, and the rest). Takes about five
minutes.

The program under test is a product (--product): how it is built, started, found and measured is
the product's part; the rest is the same for every product. win32 is updater-timed.exe (updater.exe
with its platform layers timed, tests/bench/layer_timing.cpp) under Wine; linux is
software-updater-timed, the native program timed the same way; win32-cli and linux-cli are the
command-line programs timed the same way (updater-cli-timed.exe, software-updater-cli-timed), with no
display, from their first status line (the update starts with the program) to their final line;
--untimed runs the shipped program instead, without the breakdown. --fast lets the device pad its replies, so that no read
waits out its time-out: a check of the benchmark itself in seconds, whose figures mean nothing
against the floor.

usage: tests/bench/realtime.py [--product win32|linux|win32-cli|linux-cli] [--untimed] [--fast] [--win32-build DIR]
                               [--linux-build DIR] [--native-build DIR] [--keep]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

READ_TIMEOUT_S = 0.110
DISCOVERY_REPLY_DELAY_S = 0.120
DISCOVERY_ATTEMPTS = 3
POWER_ATTEMPT_S = 0.120 + READ_TIMEOUT_S
DATA_FRAMES = 2698
WAITS = 5 + DATA_FRAMES + 5  # per target a START and an END wait, and one wait per data frame
# The reads and pauses that the floor counts: one read per reply wait; a pause and a read for each
# of the four discovery attempts and for the power query.
FLOOR_READS = WAITS + DISCOVERY_ATTEMPTS + 1 + 1
FLOOR_PAUSES_S = (DISCOVERY_ATTEMPTS + 1 + 1) * DISCOVERY_REPLY_DELAY_S
IMAGE_BYTES_SENT = 516096 + 640584 + 422080 + 2901 + 1179648
RUN_LIMIT_S = 900
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
NS_PER_S = 1e9
US_PER_S = 1e6
MS_PER_S = 1e3
DEVICE_OPTIONS = ["--model", "5", "--baud", "115200", "--pace", "--quiet"]


def floor_s():
    """The device on COM1 answers only at 115200: three silent attempts at 19200, one at 115200."""
    discovery = (DISCOVERY_ATTEMPTS + 1) * (DISCOVERY_REPLY_DELAY_S + READ_TIMEOUT_S)
    return discovery + POWER_ATTEMPT_S + WAITS * READ_TIMEOUT_S


def build(folder, preset, target):
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", preset, "-B", folder], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", target, "-j", str(os.cpu_count() or 2)], cwd=REPO,
                   check=True, stdout=subprocess.DEVNULL)


# --- What /proc tells about a process ---------------------------------------------------------------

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


def processor():
    result = subprocess.run(["lscpu"], capture_output=True, text=True)
    match = re.search(r"^Model name:\s*(.+)$", result.stdout, re.M)
    return f"{match.group(1).strip() if match else 'unknown processor'}, {os.cpu_count()} CPUs"


# --- The products -----------------------------------------------------------------------------------
# A product builds its program; prepares a place for it to run with COM1 leading to the device's
# link and no stored record; starts it on the display; and answers for it: the process to measure,
# its helpers, and what it printed. The program it starts is driven through harness.Updater's calls
# (find_window, press_run, find_message_box, message_texts, dismiss, wait_exit, close).

class Win32Product:
    """updater-timed.exe (or updater.exe) under Wine, in a prefix of its own. Everything that is
    Wine's is here: the prefix and its port mapping, the pid of a program that Wine runs, and the
    Wine server, whose CPU time the program's work costs too."""

    def __init__(self, args, shipped="updater"):
        self.build_dir = os.path.abspath(args.win32_build)
        self.target = shipped if args.untimed else shipped + "-timed"
        self.exe = os.path.join(self.build_dir, self.target + ".exe")
        self.prefix = None
        self.updater = None

    def describe(self):
        version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
        return f"win32: {os.path.basename(self.exe)} under {version}, Wine's visual theme off"

    def build(self):
        build(self.build_dir, "win32", self.target)

    def prepare(self, work, display, link):
        self.prefix = harness.Prefix(os.path.join(work, "prefix"), display)
        self.prefix.set_state(None, {"COM1": link}, os.path.join(work, "state.reg"))

    def start(self, work):
        self.updater = harness.Updater(self.prefix, self.exe, os.path.join(work, "updater.log"))
        return self.updater

    def pid(self):
        """The process of our prefix whose command line names the program (Wine shows it as a
        Windows path)."""
        name = os.path.basename(self.exe).encode()
        return harness.wait_until(lambda: self._find(lambda pid: name in read_proc(pid, "cmdline")), 30,
                                  f"{os.path.basename(self.exe)}'s process")

    def helpers(self):
        """Processes that work for the program: name -> pid."""
        server = self._find(lambda pid: read_proc(pid, "comm").startswith(b"wineserver"))
        return {"Wine server": server} if server else {}

    def output(self):
        """What the program printed on its standard output (and Wine on standard error)."""
        with open(self.updater.log_path, errors="replace") as log:
            return log.read()

    def _find(self, matches):
        """A process of our prefix (its environment names it) for which matches(pid) holds."""
        mark = f"WINEPREFIX={self.prefix.path}".encode()
        for pid in os.listdir("/proc"):
            if pid.isdigit() and matches(pid) and mark in read_proc(pid, "environ").split(b"\0"):
                return int(pid)
        return None


class LinuxProduct:
    """software-updater-timed (or software-updater) run directly, with its port map in the
    environment and its record in a scratch configuration folder. It has no helper process."""

    def __init__(self, args, shipped="software-updater"):
        self.build_dir = os.path.abspath(args.linux_build)
        self.target = shipped if args.untimed else shipped + "-timed"
        self.exe = os.path.join(self.build_dir, self.target)
        self.home = None
        self.updater = None

    def describe(self):
        qt = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6widgets6"], capture_output=True, text=True)
        return f"linux: {self.target}, Qt {qt.stdout.strip() or '6'} on X (Xvfb)"

    def build(self):
        build(self.build_dir, "linux", self.target)

    def prepare(self, work, display, link):
        self.home = harness.NativeHome(os.path.join(work, "native"), display)
        self.home.set_state(None, {"COM1": link})

    def start(self, work):
        self.updater = harness.NativeUpdater(self.home, self.exe, os.path.join(work, "updater.log"))
        return self.updater

    def pid(self):
        return self.updater.process.pid

    def helpers(self):
        return {}

    def output(self):
        with open(self.updater.log_path, errors="replace") as log:
            return log.read()


class CommandLineProduct:
    """A command-line program: started with the update under way, no display, its standard error read
    line by line as it comes, its standard output (the timed copy's summary) in a file."""
    command_line = True
    outside_span = "first status line to the first port open, final report to its line read"
    process = None
    out_path = None

    def launch(self, command, env, work):
        self.out_path = os.path.join(work, "updater.stdout")
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(command, env=harness.without_display(env), stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.PIPE)
        return self.process

    def pid(self):
        return self.process.pid

    def output(self):
        with open(self.out_path, errors="replace") as out:
            return out.read()


# The command-line products below take the rest from the window program's product of their system:
# CommandLineProduct comes first, for the process and its output.

class LinuxCliProduct(CommandLineProduct, LinuxProduct):
    """software-updater-cli-timed (or software-updater-cli), with the native program's port map and
    record folder."""

    def __init__(self, args):
        LinuxProduct.__init__(self, args, shipped="software-updater-cli")

    def describe(self):
        return f"linux-cli: {self.target}, standard error to a pipe, no display"

    def start(self, work):
        return self.launch([self.exe], self.home.env(), work)


class Win32CliProduct(CommandLineProduct, Win32Product):
    """updater-cli-timed.exe (or updater-cli.exe) under Wine with no display, in a prefix of its own;
    the Wine server counts as its helper."""

    def __init__(self, args):
        Win32Product.__init__(self, args, shipped="updater-cli")

    def describe(self):
        return Win32Product.describe(self).replace("win32:", "win32-cli:") + ", standard error to a pipe, no display"

    def start(self, work):
        # The server is started here, not by the program (whose standard error it would keep open),
        # and lingers a moment after the program, as it does after a window program.
        subprocess.run(["wineserver", f"-p{harness.WINE_SERVER_LINGER_S}"], env=self.prefix.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.launch(["wine", harness.windows_path(self.exe)], self.prefix.env, work)


PRODUCTS = {"win32": Win32Product, "linux": LinuxProduct, "win32-cli": Win32CliProduct, "linux-cli": LinuxCliProduct}
FINAL_LINE_WAIT_S = 30
# The command-line programs' first status line, where the update begins, and their final line.
FIRST_STATUS_LINE = "Port & BaudRate Checking..."
FINAL_LINE = re.compile(r"^(?:ERROR: )?(Update END!!!|Connection Failure\.\.\.|Please Check Model Number!!!|"
                        r"Power Error!!!|Data Receive Error!!!)$")


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""


# --- What the run left behind -----------------------------------------------------------------------

def layer_timing(text):
    """The timed copy's summary: function -> {key: number}."""
    timing = {}
    for match in re.finditer(r"^layer-timing (\S+) (.*?)\r?$", text, re.M):
        words = match.group(2).split()
        timing[match.group(1)] = {k: int(v) for k, v in zip(words[::2], words[1::2])}
    return timing


def frame_gaps_s(path):
    """The time between consecutive data frames of one target, as device-sim noted their arrival."""
    gaps = []
    last = {}
    with open(path) as times:
        for line in times:
            at_us, target, _ = line.split()
            if target in last:
                gaps.append((int(at_us) - last[target]) / US_PER_S)
            last[target] = int(at_us)
    return gaps


def percentile(values, percent):
    """Nearest rank, as the timing file computes it."""
    ordered = sorted(values)
    return ordered[max(1, -(-len(ordered) * percent // 100)) - 1]


# --- The run ----------------------------------------------------------------------------------------

def measure_command_line(product, work, m):
    """From the first status line to the final line, each timed as it arrives. The process's CPU
    time from the first status line on: /proc then, its resource usage once it has ended."""
    process = product.start(work)
    seen = {}

    def read_lines():
        for raw in process.stderr:
            at = time.monotonic()
            text = raw.decode(errors="replace").rstrip("\r\n")
            if text == FIRST_STATUS_LINE and "first" not in seen:
                seen["first"] = at
                seen["cpu"] = cpu_s(product.pid())
                seen["helpers"] = {name: (p, cpu_s(p)) for name, p in product.helpers().items()}
            final = FINAL_LINE.match(text)
            if final and "final" not in seen:
                seen["final"] = at
                seen["message"] = final.group(1)
                seen["helpers_after"] = {name: cpu_s(p) for name, (p, _) in seen.get("helpers", {}).items()}

    # A process the program started (Wine's services) may hold standard error open after it has
    # ended: the final line, written before the end, is waited for, not the end of the pipe.
    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    harness.wait_until(lambda: "final" in seen or not reader.is_alive(), FINAL_LINE_WAIT_S, "the final line")
    if "first" not in seen or "final" not in seen:
        raise harness.HarnessError(f"no first status line or final line from {product.describe()}")
    m["wall"] = seen["final"] - seen["first"]
    m["cpu"] = usage.ru_utime + usage.ru_stime - seen["cpu"]
    m["helpers"] = {name: seen["helpers_after"][name] - before for name, (_, before) in seen["helpers"].items()}
    m["peak_kib"] = usage.ru_maxrss
    m["message"] = seen["message"]


def run(product, sim, work, device_options):
    """One whole update; returns what was measured."""
    m = {"load_before": os.getloadavg()}
    display = harness.Display()
    device = updater = None
    link = os.path.join(work, "device-tty")
    frame_times = os.path.join(work, "frame-times.txt")
    try:
        product.prepare(work, display, link)
        device = harness.DeviceSim(sim, link, device_options + ["--frame-times", frame_times], work)
        if getattr(product, "command_line", False):
            measure_command_line(product, work, m)
        else:
            updater = product.start(work)
            updater.find_window()
            pid = product.pid()
            helpers = product.helpers()
            cpu_before = cpu_s(pid)
            helpers_before = {name: cpu_s(p) for name, p in helpers.items()}
            started = time.monotonic()
            updater.press_run()
            box = updater.find_message_box(RUN_LIMIT_S)
            m["wall"] = time.monotonic() - started
            m["cpu"] = cpu_s(pid) - cpu_before
            m["helpers"] = {name: cpu_s(p) - helpers_before[name] for name, p in helpers.items()}
            m["peak_kib"] = status_kib(pid, "VmHWM")
            texts = updater.message_texts()
            m["message"] = texts[-1] if texts else None
            if box:
                updater.dismiss(box[0])
            updater.wait_exit()
        m["device"] = device.stop().get("result", "?")
        device = None
        m["timing"] = layer_timing(product.output())
        m["gaps"] = frame_gaps_s(frame_times)
    finally:
        if updater:
            updater.close()
        if device:
            device.stop()
        display.close()
    m["load_after"] = os.getloadavg()
    return m


def share(seconds, wall):
    return f"{seconds:9.2f} s   = {100 * seconds / wall:5.2f} % of the wall time"


def print_breakdown(product, m, floor):
    """The time above the floor, in the parts the timed copy measured."""
    t = m["timing"]
    reads = t["port_read"]
    if reads["calls"] != FLOOR_READS:
        print(f"note: the updater made {reads['calls']} reads, the floor counts {FLOOR_READS}")
    if reads["full"]:
        print(f"note: {reads['full']} reads came back full, sooner than the floor has them last")
    pause = t["pause_ms"]
    if abs(pause["requested-ns"] / NS_PER_S - FLOOR_PAUSES_S) > 1e-9:
        print(f"note: the updater paused {pause['requested-ns'] / NS_PER_S:.3f} s, the floor counts {FLOOR_PAUSES_S} s")
    span = t["update"]["span-ns"] / NS_PER_S
    other_port = sum(t[f]["total-ns"] for f in ("port_open", "port_configure", "port_purge", "port_close"))
    parts = [
        (f"read overshoot past 110 ms ({reads['calls']} reads)", reads["over-timeout-ns"] / NS_PER_S),
        (f"status repaint, redraw_status ({t['redraw_status']['calls']} calls)",
         t["redraw_status"]["total-ns"] / NS_PER_S),
        (f"progress repaint, set_progress_position and _range "
         f"({t['set_progress_position']['calls'] + t['set_progress_range']['calls']} calls)",
         (t["set_progress_position"]["total-ns"] + t["set_progress_range"]["total-ns"]) / NS_PER_S),
        (f"write, port_write ({t['port_write']['calls']} calls)", t["port_write"]["total-ns"] / NS_PER_S),
        (f"pauses past their length ({pause['calls']} pauses)",
         (pause["total-ns"] - pause["requested-ns"]) / NS_PER_S),
        ("open, configure, purge and close of ports", other_port / NS_PER_S),
    ]
    measured = sum(seconds for _, seconds in parts)
    parts += [
        ("rest inside the update (core, thread hand-offs), unaccounted", span - floor - measured),
        (getattr(product, "outside_span", "RUN to the first port open, final report to the box seen"), m["wall"] - span),
    ]
    print(f"where the time above the floor goes, measured inside the updater{'':17}ms/frame     total s")
    for what, seconds in parts:
        print(f"  {what:<78}{MS_PER_S * seconds / DATA_FRAMES:8.3f}   {seconds:9.3f}")
    print(f"  {'all above the floor':<78}{MS_PER_S * (m['wall'] - floor) / DATA_FRAMES:8.3f}   {m['wall'] - floor:9.3f}")
    print("per call, median / 90th percentile / worst, ms:")
    for f in ("port_read", "redraw_status", "set_progress_position", "port_write"):
        print(f"  {f:<24}{t[f]['median-ns'] / 1e6:8.3f} {t[f]['p90-ns'] / 1e6:8.3f} {t[f]['max-ns'] / 1e6:8.3f}")


def report(product, m):
    floor = floor_s()
    wall = m["wall"]
    print(f"program under test       {product.describe()}")
    print(f"machine                  {processor()}; load average {m['load_before'][0]:.1f} before, "
          f"{m['load_after'][0]:.1f} after")
    print(f"final message            {m['message']!r}; device: {m['device']}")
    print(f"wall time, RUN to final  {wall:9.2f} s")
    print(f"protocol floor           {floor:9.2f} s   ({WAITS} reply waits of 110 ms, discovery, power check)")
    print(f"wall / floor             {wall / floor:9.4f}   (updater and platform add {100 * (wall / floor - 1):.2f} %)")
    print(f"updater CPU time         {share(m['cpu'], wall)}, {MS_PER_S * m['cpu'] / DATA_FRAMES:.2f} ms a frame")
    for name, seconds in m["helpers"].items():
        print(f"{name + ' CPU time':<25}{share(seconds, wall)}")
    print(f"updater peak resident    {m['peak_kib'] / 1024:9.1f} MiB (its platform's libraries included), carrying "
          f"{IMAGE_BYTES_SENT / 1e6:.2f} MB of images to send")
    gaps = m["gaps"]
    if gaps:
        print(f"time between data frames {MS_PER_S * statistics.median(gaps):9.2f} ms median, "
              f"{MS_PER_S * percentile(gaps, 90):.2f} ms 90th percentile, {MS_PER_S * max(gaps):.2f} ms worst")
        print(f"{'':25}({len(gaps)} gaps between frames of one target, as the device saw them arrive)")
    if m["timing"]:
        print_breakdown(product, m, floor)
    return 0 if m["message"] == "Update END!!!" and m["device"] == "ok" else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--product", choices=sorted(PRODUCTS), default="win32", help="the program under test")
    parser.add_argument("--untimed", action="store_true", help="the shipped program, without the breakdown")
    parser.add_argument("--win32-build", default=os.path.join(REPO, "build", "win32"))
    parser.add_argument("--linux-build", default=os.path.join(REPO, "build", "linux"))
    parser.add_argument("--native-build", default=os.path.join(REPO, "build", "native"))
    parser.add_argument("--fast", action="store_true", help="replies padded: seconds, and no figures to keep")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    product = PRODUCTS[args.product](args)
    native_build = os.path.abspath(args.native_build)
    product.build()
    build(native_build, "native", "device-sim")
    sim = os.path.join(native_build, "sim", "device-sim")

    work = harness.make_work_dir()
    try:
        m = run(product, sim, work, DEVICE_OPTIONS + (["--fault", "pad"] if args.fast else []))
    finally:
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return report(product, m)


if __name__ == "__main__":
    sys.exit(main())
