"""What the benchmarks share: the part programs they measure, figures of a process from
/proc, a workspace with a simulator and vni in tmux, and the runner.

The runner: a measurement is a function registered with @measurement under its name; a
Job runs one in a worker process of its own (`vnibench.py worker JSON`, which imports
every module of measurements), with its own simulator, terminal and temporary directory,
and gives back the dict it returned. Measurements paced by the line can so run side by
side without sharing an interpreter, while those bound by the processor run one after
the other.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# The binary measured: VNI_BINARY, else the one bench/run builds.
os.environ.setdefault("VNI_BINARY", os.path.join(REPO, "build-bench", "vni"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

CORPUS = os.environ.get("VNI_CORPUS_DIR") or os.path.join(os.path.dirname(REPO), "shared",
                                                           "corpus")
MENU = "3. Exit file transfer program"
RECEIVE_ITEM = "1. Receive a program from the server"
LAST = "Last: "  # the start of the row under the menu that shows the last transfer's result
RECEIVE_FIELD = "File to receive:"
SEND_FIELD = "File to send:"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
NAME = "BENCH.NC"
TICK = os.sysconf("SC_CLK_TCK")
POLL = 0.01  # seconds between looks at a file or a process while a transfer runs

KB = 1024
MB = 1024 * 1024


# ---------------------------------------------------------------------------------------
# Programs made from the corpus


RECORDED = ("g20sub.ngc", "lathe_pawn.ngc", "steve.ngc")  # programs in tests/fixtures


def corpus_lines(first):
    """The lines of the corpus programs, `first` at the front, the rest by name; line ends
    taken away, empty lines left out (a received program has none). Without a corpus
    beside the repository, the lines of the programs that the tests carry."""
    if os.path.isdir(CORPUS):
        names = sorted(n for n in os.listdir(CORPUS)
                       if n.lower().endswith((".nc", ".ngc", ".gcode")))
    else:
        names = list(RECORDED)
        if not corpus_lines.noted:
            print(f"note: no part program corpus at {CORPUS}; the programs are made of "
                  f"the lines of {', '.join(RECORDED)} (tests/fixtures)", file=sys.stderr)
            corpus_lines.noted = True
    if first in names:
        names.remove(first)
        names.insert(0, first)
    lines = []
    for name in names:
        if name in RECORDED and not os.path.isdir(CORPUS):
            data = harness.recorded_program(name)
        else:
            with open(os.path.join(CORPUS, name), "rb") as f:
                data = f.read()
        data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        lines += [line for line in data.split(b"\n") if line]
    return lines


corpus_lines.noted = False


def make_program(size, shape="lines"):
    """A part program of exactly `size` bytes with LF line ends, as it stands on the
    server: corpus lines repeated and cut to size ("lines"), or the same text as one line
    ("one-line", its blanks in place of the line ends)."""
    first = "ugs.gcode" if size <= 64 * KB else "Gates_combined_R12.nc"
    lines = corpus_lines(first)
    out = bytearray()
    i = 0
    while len(out) < size:
        out += lines[i % len(lines)] + b"\n"
        i += 1
    del out[size:]
    if shape == "one-line":
        out = out.replace(b"\n", b" ")
    out[-1:] = b"\n"
    if out[-2:-1] == b"\n":  # the cut left an empty last line
        out[-2:-1] = b"0"
    return bytes(out)


def crlf(data):
    """The program as it stands on the control: every line ending in CR LF."""
    return data.replace(b"\n", b"\r\n")


# ---------------------------------------------------------------------------------------
# Helpers


def cpu_seconds(pid):
    """utime + stime of a process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_nanos(pid):
    """Time on a processor of all threads of a process, in nanoseconds (schedstat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def wakeups(pid):
    """Context switches of all threads of a process so far (voluntary and not): about
    one for every time a thread slept and was woken."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status", encoding="ascii") as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches",
                                                 "nonvoluntary_ctxt_switches")))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kb(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return -1


def wait_for(condition, timeout, what, interval=POLL):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def pace_options(baud):
    return ["--unpaced"] if baud is None else ["--baud", str(baud)]


def wire_seconds(nbytes, baud):
    return nbytes * 10 / baud


def time_limit(nbytes, baud):
    """Generous: three times the wire time (or 50 KB/s unpaced) and two minutes."""
    return 120 + (3 * wire_seconds(nbytes, baud) if baud else nbytes / 50000)


class Workspace:
    """A temporary directory with a simulator and, when asked, vni in tmux; everything is
    stopped and removed on leaving, also after a failure."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="vni-bench-")
        self.sim = None
        self.vni = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.vni is not None:
            self.vni.close()
        if self.sim is not None:
            self.sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def start(self, options, share=None, programs=None, with_vni=True, env=None):
        root = os.path.join(self.tmp, "server")
        for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
            for name, data in (files or {}).items():
                harness.write_file(os.path.join(root, where, name), data)
        self.sim = harness.Pisim(root, options, ready_timeout=30)
        if with_vni:
            self.vni = harness.Vni(self.sim, self.tmp, env=env)
        return self.sim

    def menu(self, timeout=60, result=False):
        """Waits for the menu; with `result`, for the menu as a transfer gives it back:
        its first item drawn and the row "Last: ..." under it."""
        v = self.vni

        def drawn():
            rows = v.screen()
            text = "\n".join(rows)
            return (MENU in text and RECEIVE_FIELD not in text and CONFIRM not in text
                    and (not result or (RECEIVE_ITEM in rows
                                        and any(r.startswith(LAST) for r in rows))))
        v.wait_for(drawn, timeout=timeout,
                   what="the menu with the result" if result else "the menu")

    def failed_on_screen(self):
        text = self.vni.screen_text()
        return "occurred" in text or "error" in text.lower()

# ---------------------------------------------------------------------------------------
# The runner


def log(text):
    print(time.strftime("[%H:%M:%S] ") + text, file=sys.stderr, flush=True)


# Every measurement a worker can run, by name: {name: function returning a dict of
# figures, with "ok": False and "why" where it failed}.
MEASUREMENTS = {}
# The one program that workers run: it imports every module of measurements.
RUNNER = os.path.join(HERE, "vnibench.py")


def measurement(function):
    """Registers `function` as a measurement under its name."""
    name = function.__name__
    if MEASUREMENTS.get(name, function) is not function:
        raise ValueError(f"two measurements named {name}")
    MEASUREMENTS[name] = function
    return function


def worker_main(job_text):
    """Runs one measurement in this process, as a Job asked it, and prints its result as
    one line of JSON."""
    # Stopped from outside: leave through the cleanups (the simulator, tmux, the
    # temporary directory) rather than at once.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    job = json.loads(job_text)
    try:
        result = MEASUREMENTS[job.pop("kind")](**job)
    except AssertionError as e:
        result = {"ok": False, "why": str(e)}
    print(json.dumps(result), flush=True)


class Job:
    """One measurement in a worker process of its own."""

    def __init__(self, label, kind, **params):
        if kind not in MEASUREMENTS:
            raise ValueError(f"no measurement named {kind}")
        self.label = label
        self.job_text = json.dumps({"kind": kind, **params})
        self.proc = subprocess.Popen([sys.executable, RUNNER, "worker",
                                      self.job_text], stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.result = None

    def wait(self):
        if self.result is None:
            out, _ = self.proc.communicate()
            lines = out.strip().splitlines()
            try:
                self.result = json.loads(lines[-1])
            except (IndexError, ValueError):
                self.result = {"ok": False, "why": f"worker ended with {self.proc.returncode}"}
            if self.result.get("ok") is False:
                why = self.result.get("why", "").strip().splitlines()
                log(f"{self.label}: FAILED {why[0] if why else ''}")
            else:
                log(f"{self.label}: {self.result}")
        return self.result

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def run_all(jobs):
    return [job.wait() for job in jobs]


def run_groups(groups):
    """The results of groups of jobs already started, by the groups' keys; every job is
    stopped on leaving, also when one fails or the run is stopped."""
    try:
        return {key: run_all(js) for key, js in groups.items()}
    finally:
        for js in groups.values():
            for job in js:
                job.stop()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def run_ratios(values, by):
    """values[i] / by[i], run by run; None where either run gave nothing."""
    return [None if a is None or b is None else a / b for a, b in zip(values, by)]


def fmt(value, form):
    return "-" if value is None else form.format(value)


def rate_name(baud):
    if baud is None:
        return "unpaced"
    if baud >= 1000000:
        return f"{baud / 1e6:g} Mbit/s"
    return f"{baud} bit/s"


def size_name(size):
    if size < KB:
        return f"{size} B"
    return f"{size // MB} MB" if size >= MB else f"{size // KB} KB"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, figure, runs, covers):
        self.rows.append((what, figure, runs, covers))

    def render(self):
        head = ("Measurement", "Median", "Runs", "What it covers")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(3)]
        lines = []
        for n, row in enumerate([head] + self.rows):
            cells = [row[i].ljust(widths[i]) for i in range(3)] + [row[3]]
            lines.append("| " + " | ".join(cells) + " |")
            if n == 0:
                lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|---|")
        return "\n".join(lines)


def require(tools):
    """Leaves with a message when vni or one of `tools` is missing."""
    if not os.access(os.environ["VNI_BINARY"], os.X_OK):
        sys.exit(f"vni not found at {os.environ['VNI_BINARY']} (set VNI_BINARY)")
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (bench/run installs lrzsz, tmux and bubblewrap)")
