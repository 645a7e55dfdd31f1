"""End-to-end test harness: the real vni in tmux against tools/pisim.

    class MyTest(harness.VniTestCase):
        def test_menu(self):
            vni = self.start_vni(pisim_options=["--stick"])   # pisim + vni in tmux
            vni.wait_for_text("Velmacor Network Interface")
            vni.send_text("3")                                 # literal keys
            vni.send_keys("Enter", "Escape", "F1", "Left")     # tmux key names
            self.assertEqual(vni.wait_for_exit(), 0)
            self.assertEqual(vni.pisim.listdir("share"), [])  # judge by the files

Tests judge by what the server and the control hold (the files in share/, stick/ and
c/PROGRAMS, what came over the line in which form, what sudo's log and the shell's
processes show), not by the words of vni's commands: their text is asserted in one place
only, the unit test of the steps that build them. What is here of the conversation is its
frame (the guarded lines, the start-up and the exit), which the guard's tests look at.

Everything a test starts (pisim and its process group, the tmux server, the pane's
process group with vni in it, the temporary directory) is ended when the test ends, also
when it fails, and every wait here is bounded and says what it waited for. VNI_E2E_KEEP=1 keeps the temporary directories.
Without a terminal, `PisimTestCase.start_pisim` gives a simulator and `SerialClient` types
into its com1 as vni would.

VNI_PISIM_ARGS (words split as by a shell) are given to every simulator a test case starts,
before the test's own options, to run the tests against another server, e.g.
VNI_PISIM_ARGS="--prompt-style title --no-paste". Tests that check the exact bytes of the
default server (test_pisim.py, PROMPT_RE) then fail, as they should.
"""

import base64
import errno
import fcntl
import glob
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import gzip
import lzma
import unittest
import zlib
from dataclasses import dataclass
from typing import List, Optional

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Paths from the environment may be relative to where the tests were started: vni runs in
# the simulator's work directory.
PISIM = os.path.abspath(os.environ.get("VNI_PISIM") or os.path.join(REPO, "tools", "pisim", "pisim"))
PISIM_CTL = os.path.join(os.path.dirname(PISIM), "pisim-ctl")
VNI_BINARY = os.path.abspath(os.environ.get("VNI_BINARY") or os.path.join(REPO, "build", "vni"))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
# The public part programs beside the repository, where there are any (../shared/corpus).
CORPUS = os.path.abspath(os.environ.get("VNI_CORPUS_DIR") or
                         os.path.join(os.path.dirname(REPO), "shared", "corpus"))

# The line's rate where a test does not choose one (pisim's --baud, vni's VNI_BAUD): most
# tests are about what goes over the line, not how fast, and run it fast.
BAUD = int(os.environ.get("VNI_E2E_BAUD") or 115200)
POLL = 0.02  # seconds between the first looks at a condition
# A look at the screen starts a tmux client: a long wait looks less often, up to this, so
# that the waits of many tests side by side do not load the machine they wait on.
POLL_LONGEST = 0.06
# How long a screen may go on changing before a test reads it as it then stands: only a
# bound on the wait for a still screen, which vni's rests between frames end far sooner.
SETTLE_LIMIT = 2.0
# Seconds between the two captures that agree once the screen has settled.
SETTLE_GAP = 0.03
# Kernel waits in which a thread of vni has nothing more to write: it waits for input, a
# timer or another thread. A thread that sleeps inside a write of the terminal (a full
# pty) shows another wait (n_tty_write's wait_woken, a lock) and is not idle.
_IDLE_WAITS = ("do_sys_poll", "do_select", "core_sys_select", "ep_poll", "do_epoll_wait",
               "poll_schedule_timeout", "hrtimer_nanosleep", "do_nanosleep",
               "futex_wait_queue", "futex_wait_queue_me", "futex_wait", "futex_do_wait",
               "do_wait", "do_sigtimedwait", "sigsuspend", "pipe_read", "eventfd_read",
               "n_tty_read")


_COMPILER_SUFFIX = re.compile(r"(\.(constprop|isra|part|cold|llvm)\.\d+)+$")


def wait_until(condition, timeout, what):
    """Polls condition() until it gives a true value, which is returned; fails after
    timeout seconds with `what` (a text or a function giving one) in the message."""
    deadline = time.monotonic() + timeout
    pause = POLL
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for "
                                 f"{what() if callable(what) else what}")
        time.sleep(pause)
        pause = min(POLL_LONGEST, pause * 1.25)


def kill_group(pgid, sig=signal.SIGKILL):
    """Sends `sig` to process group `pgid`; nothing when the group is gone."""
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def run_bounded(cmd, timeout, what=None, **kwargs):
    """subprocess.run of `cmd` in a process group of its own, within `timeout` seconds:
    when it has not ended by then, the whole group (whatever the command started that
    stayed in it) is killed and the test fails, saying what it waited for. Gives the
    CompletedProcess; check=True fails on a status other than 0, as subprocess.run."""
    check = kwargs.pop("check", False)
    if "input" in kwargs and "stdin" not in kwargs:
        kwargs["stdin"] = subprocess.PIPE
    data = kwargs.pop("input", None)
    if kwargs.pop("capture_output", False):
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    with subprocess.Popen(cmd, start_new_session=True, **kwargs) as proc:
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc.pid)
            proc.communicate()
            raise AssertionError(f"timed out after {timeout} s waiting for "
                                 f"{what or ' '.join(map(str, cmd))} to end") from None
        finally:
            if proc.poll() is None:
                kill_group(proc.pid)
        # What the command left running in its group (a daemon it forked) goes with it.
        kill_group(proc.pid)
    done = subprocess.CompletedProcess(cmd, proc.returncode, out, err)
    if check:
        done.check_returncode()
    return done


# ---------------------------------------------------------------------------------------
# The simulated server


def child_pids(pid):
    """The children of process `pid` ([] once it is gone)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(word) for word in f.read().split()]
    except FileNotFoundError:
        return []


def descendant_pids(pid):
    """Every process below `pid`, nearest first."""
    found, todo = [], [pid]
    while todo:
        children = child_pids(todo.pop(0))
        found += children
        todo += children
    return found


def _control_request():
    """pisim's own client of its control socket (pisimlib.control.control_request)."""
    here = os.path.dirname(os.path.realpath(PISIM))
    if here not in sys.path:
        sys.path.insert(0, here)
    from pisimlib.control import control_request  # pylint: disable=import-outside-toplevel
    return control_request


class Pisim:
    """A running tools/pisim on `root` (its share/, stick/, home/, c/PROGRAMS, work/)."""

    def __init__(self, root, options=(), ready_timeout=15, user=None, wait_ready=True):
        """user: a (uid, gid) to run the simulator as, for a caller that is root.
        wait_ready: wait until the shell's first prompt has gone down the line (DIR/ready);
        when false, only until DIR/com1 can be opened, so that a caller sees the login of
        a --late-prompt server. --late-prompt and --prompt-delay add to ready_timeout."""
        self.root = root
        os.makedirs(root, exist_ok=True)
        as_user = {}
        if user is not None:
            os.chown(root, *user)
            as_user = {"user": user[0], "group": user[1], "extra_groups": []}
        self.output_path = root + ".out"
        self._output = open(self.output_path, "wb")
        options = list(options)
        if "--baud" in options[:-1]:
            self.baud = int(options[options.index("--baud") + 1])
        elif "--unpaced" in options:
            self.baud = BAUD  # no rate on the cable: vni's own pacing keeps to this one
        else:
            self.baud = BAUD
            options += ["--baud", str(BAUD)]
        if "--pid" not in options:
            # The simulator ends by itself should this test process die.
            options += ["--pid", str(os.getpid())]
        for slow in ("--late-prompt", "--prompt-delay"):
            if slow in options[:-1]:
                ready_timeout += float(options[options.index(slow) + 1])
        # A process group of its own, so that whatever of it outlives a failed stop goes
        # with it (its shells are in sessions of their own inside the sandbox, which dies
        # with pisim).
        self.proc = subprocess.Popen([PISIM, root, *options],
                                     stdin=subprocess.DEVNULL, stdout=self._output,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     **as_user)
        started = self.path("ready" if wait_ready else "com1")
        try:
            wait_until(lambda: self.proc.poll() is not None or os.path.exists(started),
                       ready_timeout, "pisim to start")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise AssertionError(f"pisim failed to start:\n{self.output()}")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def com1(self):
        return self.path("com1")

    @property
    def drive_c(self):
        return self.path("c")

    @property
    def work(self):
        return self.path("work")

    def first_prompt(self):
        """The bytes of the shell's first prompt (in its home directory), as set up by
        the options (user, host, prompt style, bracketed paste)."""
        return self._read_bytes(os.path.join("state", "prompt"))

    @property
    def prompt_re(self):
        """A regular expression for this server's prompt in any working directory."""
        parts = self.first_prompt().split(b"~")
        return re.compile(rb"[^\x00-\x1f]*?".join(re.escape(p) for p in parts))

    def sent(self):
        """Every byte vni sent, in order."""
        return self._read_bytes("wire.tx")

    def login_shell(self):
        """The pid of the server's login shell (the first bash below the simulator)."""
        for pid in descendant_pids(self.proc.pid):
            try:
                if read_file(f"/proc/{pid}/comm").strip() == b"bash":
                    return pid
            except FileNotFoundError:
                pass
        raise AssertionError("no login shell on the server")

    def received(self):
        """Every byte vni was given (after any injected faults), in order."""
        return self._read_bytes("wire.rx")

    def sent_lines(self):
        """What vni sent, cut at each CR (the line end on the serial line)."""
        return self.sent().split(b"\r")

    def sent_steps(self):
        """What vni sent as steps of the conversation, in order (see sent_steps below)."""
        return sent_steps(self.sent())

    def sent_bodies(self):
        """The bodies of the guarded command lines vni sent (those whose check is right),
        in order, from the start-up's on."""
        return [data for kind, data in self.sent_steps() if kind == "guarded"]

    def commands(self):
        """The bodies of the guarded commands after vni's start-up (which must be there,
        whole, as START_STEPS): the conversation of what the operator did."""
        return commands_after_start(self.sent_steps())

    def sent_frames(self):
        """(number, body) of each guarded command line vni sent, in order."""
        frames = []
        for line in self.sent().split(b"\r"):
            parsed = parse_guarded(line.lstrip(b"\x03"))
            if parsed and parsed[2]:
                frames.append((parsed[0], parsed[1]))
        return frames

    def wire_log(self):
        return self._read_text("wire.log")

    def log_lines(self):
        """One line per call of sudo on the server."""
        return self._read_text("log").splitlines()

    def output(self):
        """What pisim printed (its start and, once stopped, the byte counts)."""
        if not self._output.closed:
            self._output.flush()
        return self._read_text(self.output_path)

    def _read_bytes(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def _read_text(self, name):
        return self._read_bytes(name).decode("utf-8", "replace")

    def kept_reader(self):
        """The paths of the reader's copies that the server keeps in its users' homes."""
        return sorted(glob.glob(self.path("home", "*", ".cache", "vni", "reader-*")) +
                      glob.glob(self.path("home", ".cache", "vni", "reader-*")))

    def home_entries(self):
        """The entries of the server's home directory, but for vni's own: the cache that
        holds nothing but the reader's copy."""
        entries = self.listdir("home")
        cache = self.path("home", ".cache")
        if ".cache" in entries and os.listdir(cache) == ["vni"] and all(
                name.startswith("reader-") for name in os.listdir(os.path.join(cache, "vni"))):
            entries.remove(".cache")
        return entries

    def forget_kept_reader(self):
        """Takes the reader's copies away, as on a server that never kept one."""
        for path in self.kept_reader():
            os.remove(path)

    def listdir(self, *parts):
        """Sorted names in a directory of the server or the control, e.g.
        listdir("share"), listdir("stick", "PROGRAMS"), listdir("c", "PROGRAMS")."""
        return sorted(os.listdir(self.path(*parts)))

    def ctl(self, *words):
        """Does what pisim-ctl does on this simulator (bounded); gives what it prints. The
        requests that pisim answers itself go over its control socket from here, as
        pisim-ctl sends them, without a process of their own."""
        if words and words[0] in ("counts", "respawn", "fault", "line"):
            try:
                ok, text = _control_request()(self.root, list(words))
            except OSError as e:
                raise AssertionError(f"pisim-ctl {' '.join(words)}: no pisim answers: {e}")
            if not ok:
                raise AssertionError(f"pisim-ctl {' '.join(words)}: {text}")
            return text.encode()
        return run_bounded([PISIM_CTL, self.root, *words], 30, f"pisim-ctl {' '.join(words)}",
                           check=True, stdout=subprocess.PIPE).stdout

    def plug(self):
        self.ctl("plug")

    def unplug(self):
        self.ctl("unplug")

    def line_down(self, gone=False):
        """The cable is pulled: vni's side hangs up; with `gone`, com1 itself goes away
        (a USB adapter unplugged). The server's shell runs on."""
        self.ctl("line", "down", *(["--gone"] if gone else []))

    def line_up(self):
        """The cable is put back: com1 leads to the same shell again."""
        self.ctl("line", "up")

    def respawn(self):
        """The server's shell is killed and a new login starts on its terminal."""
        self.ctl("respawn")

    def running(self):
        return self.proc.poll() is None

    def settle_line(self, timeout=10):
        """Once vni has ended: waits until pisim has taken all that vni wrote before it
        ended (the last lines may still be in the pty when its process is gone). Two round
        trips to pisim in a row that take nothing more from vni's side end the wait."""
        deadline = time.monotonic() + timeout
        quiet = 0
        while quiet < 2 and self.running() and time.monotonic() < deadline:
            before = len(self.sent())
            try:
                self.ctl("counts")
            except (AssertionError, subprocess.CalledProcessError):
                return  # pisim stopped meanwhile: what it took is all there is
            quiet = quiet + 1 if len(self.sent()) == before else 0

    def stop(self, timeout=10):
        """Stops the simulator and gives its exit status. One that does not end within
        `timeout` of its SIGTERM is killed, with everything below it and in its group."""
        if self.proc.poll() is None:
            below = descendant_pids(self.proc.pid)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                below = descendant_pids(self.proc.pid) or below
                for pid in [self.proc.pid, *below]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.wait()
        kill_group(self.proc.pid)
        self._output.close()
        return self.proc.returncode


class SerialClient:
    """The control's end of the cable without vni: opens com1 as vni does (raw,
    exclusive, stale input thrown away) and types into it."""

    def __init__(self, path, baud=None):
        """baud: the rate to set the line to (the server's); None leaves it as it is."""
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, termios.TIOCEXCL)
        tty.setraw(self.fd)
        if baud is not None:
            attrs = termios.tcgetattr(self.fd)
            attrs[4] = attrs[5] = getattr(termios, f"B{baud}")
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.pending = b""

    def close(self):
        if self.fd is not None:
            try:
                fcntl.ioctl(self.fd, termios.TIOCNXCL)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None

    def write(self, data, timeout=60):
        """Writes all of `data`; fails when the line takes none of it for `timeout` s."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
                deadline = time.monotonic() + timeout
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise AssertionError(f"timed out after {timeout} s writing to the line; "
                                         f"{len(view)} bytes left") from None
                select.select([], [self.fd], [], 1.0)

    def send_line(self, text):
        self.write(text.encode("latin-1") + b"\r" if isinstance(text, str) else text + b"\r")

    def _read_some(self, timeout):
        """Bytes that arrive within timeout; b"" when none; None when the line hung up."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                return None
            raise
        return data if data else None

    def read_available(self):
        """The bytes that have arrived and are not read yet (pending ones first), without
        waiting; b"" when there are none."""
        got, self.pending = self.pending, b""
        while True:
            data = self._read_some(0)
            if not data:
                return got
            got += data

    def read_until(self, pattern, timeout=10):
        """Reads until the bytes read so far match `pattern` (bytes or a compiled
        regular expression) and returns them up to the end of the match; the rest stays
        pending for the next read."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, bytes) else pattern
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.pending)
            if m:
                got, self.pending = self.pending[:m.end()], self.pending[m.end():]
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {pattern!r}; got {self.pending!r}")
            data = self._read_some(min(left, 0.2))
            if data is None:
                raise AssertionError(f"line hung up waiting for {pattern!r}; got {self.pending!r}")
            self.pending += data

    def hung_up(self, timeout=5):
        """True once a read fails with the hang-up of the line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self._read_some(0.2)
            if data is None:
                return True
            self.pending += data
        return False


def shell_history(sim):
    """The command lines the server's interactive shell (bash) has read, oldest first, as
    its `history` lists them: what vni typed at the shell itself, not what the command
    reader it started there read. For a server vni has left (the port free, the shell at
    its prompt with the echo on)."""
    client = SerialClient(sim.com1, sim.baud)
    try:
        client.send_line("history")
        # The list ends with the command itself, then the prompt (one may come first, as
        # readline draws it again for the line typed ahead of it).
        reply = client.read_until(re.compile(rb"\r\n *\d+  history\r\n" + sim.prompt_re.pattern),
                                  timeout=20)
    finally:
        client.close()
    entries = []
    for line in reply.split(b"\r\n"):  # the entries are the lines "  N  COMMAND"
        m = re.match(rb"(?:\x1b\[\?2004l\r)? *\d+\*?  (.*)\Z", line, re.S)
        if m:
            entries.append(m.group(1))
    if entries[-1:] != [b"history"]:
        raise AssertionError(f"no history in {reply!r}")
    return entries[:-1]


# The server shell's prompt, which ends every reply: bracketed paste on, then the prompt.
PROMPT_RE = re.compile(rb"\x1b\[\?2004hpi@raspberrypi:[^\r\n$]*\$ ")

# ---------------------------------------------------------------------------------------
# The guarded conversation: every command line vni sends is "#CHECK FRAME BODY", which the
# command reader it starts on the server runs only when CHECK is the sum of "FRAME BODY"
# and a line end, as the reader's "cs" prints it: cksum's "CRC.SIZE", or on a server
# without cksum the eight bytes of gzip's trailer, "b0.b1. ... .b7".

def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else c << 1
        table.append(c & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def cksum(data):
    """(CRC, size) as POSIX cksum prints them for `data`."""
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[(crc >> 24) ^ b]
    n = len(data)
    while n:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[(crc >> 24) ^ (n & 0xFF)]
        n >>= 8
    return (~crc) & 0xFFFFFFFF, len(data)


def sum_text(data, kind="c"):
    """The sum of `data` as the server's reader prints it: kind "c" (cksum) "CRC.SIZE",
    kind "g" (gzip's trailer) its eight bytes in decimal joined by dots."""
    data = _bytes(data)
    if kind == "c":
        return b"%d.%d" % cksum(data)
    trailer = (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "little") + \
        (len(data) & 0xFFFFFFFF).to_bytes(4, "little")
    return b".".join(b"%d" % b for b in trailer)


def guarded(n, body, kind="c"):
    """The command line (without CR) that carries `body` as command number n."""
    payload = b"%d %s" % (n, _bytes(body))
    return b"#" + sum_text(payload + b"\n", kind) + b" " + payload


def end_check(n, status):
    """The check in the reader's end token RS E n:status:check."""
    return (n * 31 + status * 7 + 13) % 997


def end_token(n, status):
    return b"\x1eE%d:%d:%d" % (n, status, end_check(n, status))


_GUARDED_RE = re.compile(rb"#([0-9][0-9.]*) (\d+) (.*)\Z", re.S)


def parse_guarded(line):
    """(frame, body, check_right) of a line in the guarded form, else None. The check is
    right for either kind of sum."""
    m = _GUARDED_RE.match(line)
    if not m:
        return None
    payload = m.group(2) + b" " + m.group(3) + b"\n"
    right = m.group(1) in (sum_text(payload, "c"), sum_text(payload, "g"))
    return int(m.group(2)), m.group(3), right


def sent_steps(data):
    """The steps of a stream vni sent, in order:
      ("ctrl", b"\x03")   a Ctrl-C (at the start of a line)
      ("guarded", BODY)   a guarded command line whose check is right
      ("wrong", BODY)     one in the guarded form whose check is wrong (the self-test's)
      ("reader", None)    a command that starts the command reader (sh -c '...'): the
                          short one from the server's kept copy, or the whole reader
      ("keep", None)      the guarded command that keeps the reader's copy on the server
      ("guarded", LSBLK)  the probe of the stick on its own, whatever sum vni holds
      ("line", TEXT)      any other line (plain commands, program lines, the end line)
    A last piece without its CR counts as a line."""
    steps = []
    pieces = data.split(b"\r")
    last = pieces.pop()
    for index, piece in enumerate(pieces + ([last] if last else [])):
        while piece[:1] == b"\x03":
            steps.append(("ctrl", piece[:1]))
            piece = piece[1:]
        if not piece and index == len(pieces):
            break  # a Ctrl-C at the very end, with no line after it
        parsed = parse_guarded(piece)
        if parsed and parsed[2] and parsed[1].startswith(KEEP_START):
            steps.append(("keep", None))
        elif parsed and parsed[2] and (parsed[1] == LSBLK or parsed[1].startswith(LSBLK + b" ")):
            steps.append(("guarded", LSBLK))
        elif parsed:
            steps.append(("guarded" if parsed[2] else "wrong", parsed[1]))
        elif piece.startswith(READER_START):
            steps.append(("reader", None))
        else:
            steps.append(("line", piece))
    return steps


# The commands of every conversation with the default server.
QUIT = b"exit"  # command number 0 (twice, one for each kind of sum), and the last command
PROBE = b"vo"  # the tools
LSBLK = b"vp 0"  # the probe of the stick on its own (a sum may follow)
KEEP_START = b"(umask 077;"  # the body that keeps the reader's copy begins so
READER_START = b"</dev/null sh -c '"  # the command that starts the command reader begins so
# What vni sends when it starts, up to its first command of the menu: Ctrl-C, the lines
# that end a reader an earlier run left, the echo off, the reader from the server's copy
# (which a fresh server has none of), the whole reader, its self-test (the line with a
# wrong check, then the same line), the copy kept, and the probe of the tools.
START_STEPS = [("ctrl", b"\x03"), ("guarded", QUIT), ("guarded", QUIT), ("line", b"stty -echo"),
               ("reader", None), ("reader", None), ("wrong", b":"), ("guarded", b":"),
               ("keep", None), ("guarded", PROBE)]
# ... the same where the server kept the copy: the reader starts from it.
KEPT_START_STEPS = [("ctrl", b"\x03"), ("guarded", QUIT), ("guarded", QUIT),
                    ("line", b"stty -echo"), ("reader", None), ("wrong", b":"),
                    ("guarded", b":"), ("guarded", PROBE)]
# ... and when it ends: the reader ends, and the echo comes back at the shell's prompt.
EXIT_STEPS = [("guarded", QUIT), ("line", b"stty echo")]
# ... and when it ends after a break or an error: whatever the reader runs is interrupted,
# the reader is confirmed at its prompt (an empty command), then the exit's steps.
LEAVE_STEPS = [("ctrl", b"\x03"), ("guarded", b":")] + EXIT_STEPS
# The frames a first start-up takes: the self-test 1, the copy kept 2, the probe 3.
FIRST_COMMAND_FRAME = 4
# Programs below this size always travel plain; from it on, packed where the packed form
# is shorter on the line (packs_received, packs_sent), when the server has the tools.
PACK_FROM = 64


def _base64_lines(data):
    return base64.encodebytes(data)  # 76 characters and LF a line, as the server's base64


def server_form(data):
    """What a sent local program becomes on the server: its lines by the control's rules
    (CR, CR LF or LF ends a line, the first Ctrl-Z ends the file, the last line needs no
    end), each followed by LF."""
    data = data.split(b"\x1a", 1)[0]
    lines = data.replace(b"\r\n", b"\r").replace(b"\n", b"\r").split(b"\r")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\n" for line in lines)


def packs_received(data, xz=True):
    """How the server sends `data` (its file): "z" (gzip -9 -c | base64) or, when vni may
    use xz (`xz`), "x" (xz --lzma2=preset=9,pb=0 -c | base64) where that text is the shorter, when that is
    shorter on the line (each base64 line and LF taking 78 bytes) than the file with CR LF
    ends; False when it goes plain."""
    if len(data) < PACK_FROM:
        return False
    form, text = "z", _base64_lines(gzip.compress(data, 9, mtime=0))
    if xz:
        xz_text = _base64_lines(lzma.compress(data, format=lzma.FORMAT_XZ, filters=[
            {"id": lzma.FILTER_LZMA2, "preset": 9, "pb": 0}]))
        if len(xz_text) < len(text):
            form, text = "x", xz_text
    return form if len(text) * 78 < (len(data) + data.count(b"\n")) * 77 else False


# How the base64 text of each packed form begins: gzip's magic and method, xz's magic.
PACKED_START = {"z": b"H4sI", "x": b"/Td6WFo"}


def xz_dictionary(size):
    """The dictionary of vni's xz encoder for a program of `size` bytes."""
    dictionary = 4096
    while dictionary < size and dictionary < 64 << 20:
        dictionary <<= 1
    return dictionary


def _typed_wire(packed):
    """The bytes the packed bytes `packed` take when vni types them: base64 lines of 76,
    each with its mark and CR."""
    encoded = 4 * ((len(packed) + 2) // 3)
    return encoded + 2 * ((encoded + 75) // 76)


def packs_sent(data, xz=True):
    """How vni sends the local program `data`: "z" where its encoded text (gzip -9 with a
    header CRC, base64), each line marked and ended by CR, is shorter than the program's
    lines marked and ended by CR; "x" where, vni may use xz (`xz`), the same of xz -9 (a
    CRC-32, a dictionary of xz_dictionary) is shorter still; False when it goes plain. A
    program that ends near the boundary may go either way by a byte; tests keep clear of
    it."""
    server = server_form(data)
    if len(server) < PACK_FROM:
        return False
    form, wire = "z", _typed_wire(gzip.compress(server, 9, mtime=0) + b"..")  # the header's CRC
    if xz:
        packed = lzma.compress(server, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=[
            {"id": lzma.FILTER_LZMA2, "preset": 9, "pb": 0,
             "dict_size": xz_dictionary(len(server))}])
        if _typed_wire(packed) < wire:
            form, wire = "x", _typed_wire(packed)
    return form if wire < len(server) + server.count(b"\n") else False


def commands_after_start(steps):
    """The guarded bodies after the first whole start-up in `steps` (the first on a server,
    or one from the copy it kept)."""
    for start in (START_STEPS, KEPT_START_STEPS):
        n = len(start)
        for at in range(len(steps) - n + 1):
            if steps[at:at + n] == start:
                return [data for kind, data in steps[at + n:] if kind == "guarded"]
    raise AssertionError(f"no start-up {START_STEPS} in {steps}")


def _bytes(text):
    return text.encode("latin-1") if isinstance(text, str) else text


# ---------------------------------------------------------------------------------------
# vni in a terminal


@dataclass
class Cell:
    char: str
    fg: Optional[int]  # 0-15 (8-15 the bright ones), a 256-colour index, or None (default)
    bg: Optional[int]
    bold: bool
    blink: bool
    reverse: bool


class TmuxControl:
    """A tmux client in control mode (tmux -C) on a private server: commands go to it as
    lines and their output comes back between %begin and %end (or %error), so that a test
    may look at the screen as often as it likes without starting a process each time. It
    takes no pane output (no-output) and does not size the window (ignore-size)."""

    def __init__(self, socket, env):
        self.proc = subprocess.Popen(
            ["tmux", "-L", socket, "-C", "attach-session", "-f", "no-output,ignore-size"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.fd = self.proc.stdout.fileno()
        self.buffer = b""
        self.lock = threading.Lock()
        self.broken = False
        # The attach itself answers with a block of its own first.
        deadline = time.monotonic() + 30
        while not self._line(deadline, "to attach").startswith((b"%end ", b"%error ")):
            pass

    @staticmethod
    def usable(args):
        """Whether the command can be written as one line of tmux's command syntax."""
        return all("\n" not in a and "\r" not in a and "\0" not in a for a in args)

    @staticmethod
    def quote(arg):
        # Nothing is expanded inside single quotes; a quote itself ends them, is escaped
        # and opens them again.
        return "'" + arg.replace("'", "'\\''") + "'"

    def _line(self, deadline, what):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self.broken = True
                raise AssertionError(f"timed out waiting for tmux {what}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data = os.read(self.fd, 65536)
                if not data:
                    self.broken = True
                    raise EOFError("the tmux control client ended")
                self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def run(self, args, check, timeout):
        what = " ".join(args)
        with self.lock:
            if self.broken or self.proc.poll() is not None:
                raise AssertionError(f"tmux {what}: the control client ended")
            self.proc.stdin.write((" ".join(self.quote(a) for a in args) + "\n").encode())
            self.proc.stdin.flush()
            deadline = time.monotonic() + timeout
            # Notifications may come before the command's block: only the block counts.
            while not self._line(deadline, what).startswith(b"%begin "):
                pass
            out = []
            while True:
                line = self._line(deadline, what)
                if line.startswith((b"%end ", b"%error ")):
                    break
                out.append(line.decode("utf-8", "replace"))
            text = "".join(row + "\n" for row in out)
            if line.startswith(b"%error ") and check:
                raise subprocess.CalledProcessError(1, ["tmux", *args], "", text)
            return text

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            kill_group(self.proc.pid)
            self.proc.wait()
        self.proc.stdout.close()


class Vni:
    """The real vni running in a private tmux server, attached to a Pisim."""

    def __init__(self, pisim, workdir, size=(80, 25), env=None, record_output=False,
                 program=None):
        """program: the command that runs vni (default [VNI_BINARY]), e.g. vni.exe under
        wine."""
        # Packed programs go in base64 unless a test asks otherwise (VNI_PACK=on): most tests
        # check the commands and the wire byte for byte in that form; the eight-bit form,
        # which pisim's clean line would otherwise get, has tests of its own.
        # vni's end at the cable's rate; for a rate termios has no name for (the bench's
        # 10 and 20 Mbit/s), both ends' terminals stay at 9600 and only pisim's pace is fast.
        baud = pisim.baud if hasattr(termios, f"B{pisim.baud}") else 9600
        env = {"VNI_PACK": "base64", "VNI_BAUD": str(baud), **(env or {})}
        self.pisim = pisim
        self.size = size
        self.socket = f"vni-e2e-{os.getpid()}-{id(self):x}"
        self.status_path = os.path.join(workdir, "vni.status")
        config = os.path.join(workdir, "tmux.conf")
        terminal = "tmux-256color" if _has_terminfo("tmux-256color") else "screen-256color"
        with open(config, "w", encoding="ascii") as f:
            f.write(f"set -g status off\nset -g default-terminal {terminal}\n"
                    "set -g history-limit 0\nset -g remain-on-exit off\n")
        home = os.path.join(workdir, "home")
        os.makedirs(home, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        self.env.update({"LANG": "C.UTF-8", "HOME": home, "VNI_COM1": pisim.com1,
                         "VNI_DRIVE_C": pisim.drive_c})
        self.env.update(env or {})
        # The pane runs vni, then records its exit status and stays open (silently) so
        # that the final screen can still be read. With `record_output`, everything vni
        # writes to the terminal is copied to `self.output_path` too: vni starts only once
        # the copy runs (the file "go" appears), so its very first bytes are in it.
        self.output_path = os.path.join(workdir, "terminal-output")
        go = os.path.join(workdir, "go")
        wait = 'while [ ! -e "$g" ]; do sleep 0.01; done; ' if record_output else ""
        wrapper = ('s=$1; g=$2; shift 2; ' + wait +
                   '"$@"; echo $? > "$s.tmp"; mv "$s.tmp" "$s"; exec sleep 100000')
        cmd = ["tmux", "-L", self.socket, "-f", config, "new-session", "-d",
               "-x", str(size[0]), "-y", str(size[1]), "-c", pisim.work]
        for key in ("LANG", "HOME", "VNI_COM1", "VNI_DRIVE_C", *(env or {})):
            cmd += ["-e", f"{key}={self.env[key]}"]
        cmd += ["sh", "-c", wrapper, "sh", self.status_path, go, *(program or [VNI_BINARY])]
        subprocess.run(cmd, env=self.env, check=True, cwd=pisim.work, timeout=30)
        # The pane's shell leads a process group of its own (tmux starts each pane in a
        # session), in which vni runs: close() ends that group whatever happened.
        self._control = None
        self._control = TmuxControl(self.socket, self.env)
        self.pane_pid = int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}"))
        self.server_pid = int(self.tmux("display-message", "-p", "#{pid}"))
        if record_output:
            open(self.output_path, "wb").close()
            self.tmux("pipe-pane", "-O", "-t", "0", "exec cat >> " + shlex.quote(self.output_path))
            open(go, "w").close()

    def output(self):
        """What vni wrote to the terminal so far (with `record_output`)."""
        with open(self.output_path, "rb") as f:
            return f.read()

    def tmux(self, *args, check=True, timeout=30):
        """A tmux command on this vni's server; its output. It goes through the control
        client where it can (one process for all of a test's looks at the screen: starting
        a tmux client for each costs more than the rest of a test together)."""
        if self._control is not None and self._control.usable(args):
            return self._control.run(args, check, timeout)
        try:
            return subprocess.run(["tmux", "-L", self.socket, *args], env=self.env,
                                  check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=timeout).stdout
        except subprocess.TimeoutExpired:
            raise AssertionError(f"timed out after {timeout} s waiting for tmux "
                                 f"{' '.join(args)}") from None

    def send_text(self, text):
        """Types `text` literally."""
        if text:
            self.tmux("send-keys", "-t", "0", "-l", text)

    def send_keys(self, *names):
        """Presses keys by their tmux names: Enter, Escape, BSpace, Tab, Left, Right, Up,
        Down, Home, End, PPage, NPage, IC, DC, F1..F12, C-c ..."""
        for name in names:
            self.tmux("send-keys", "-t", "0", name)

    def screen(self):
        """The rows of the screen, trailing blanks removed, exactly `size` rows."""
        text = self.tmux("capture-pane", "-p", "-t", "0")
        rows = [r.rstrip() for r in text.split("\n")[: self.size[1]]]
        return rows + [""] * (self.size[1] - len(rows))

    def screen_text(self):
        return "\n".join(self.screen())

    def row(self, n):
        """Row n, counted from 1 as the screen positions of vni are."""
        return self.screen()[n - 1]

    def cells(self):
        """The screen as rows of Cells with their colours (from capture-pane -e)."""
        text = self.tmux("capture-pane", "-p", "-e", "-N", "-t", "0")
        return [parse_sgr_row(r, self.size[0]) for r in text.split("\n")[: self.size[1]]]

    def wait_for_text(self, text, timeout=10):
        """Waits until `text` stands somewhere on the screen and vni has drawn the rest of
        what it shows with it (settled); gives the screen rows."""
        wait_until(lambda: text in self.screen_text(), timeout,
                   lambda: f"{text!r} on the screen:\n{self.screen_text()}")
        return self.settled()

    def wait_for_row(self, n, text, timeout=10):
        """Waits until row n (from 1), trailing blanks removed, reads `text`, and the
        screen has settled."""
        wait_until(lambda: self.row(n) == text, timeout,
                   lambda: f"row {n} to read {text!r}:\n{self.screen_text()}")
        self.settled()
        return True

    def idle(self):
        """True when every thread of vni sleeps in a wait that is not a write (or vni has
        ended): nothing it drew is still on its way to the terminal from vni."""
        return not self.busy_threads()

    def busy_threads(self):
        """(thread id, state, kernel wait) of each thread of vni that is not idle (see
        idle): what a test that waits for vni to wait can say it saw."""
        busy = []
        pid = self.pid()
        if pid is None:
            return busy
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except FileNotFoundError:
            return busy
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/stat", encoding="ascii",
                          errors="replace") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/task/{task}/wchan", encoding="ascii",
                          errors="replace") as f:
                    # The kernel may name the function with the suffix of a compiler's
                    # copy of it (poll_schedule_timeout.constprop.0): the same wait.
                    wchan = _COMPILER_SUFFIX.sub("", f.read().strip())
            except (FileNotFoundError, ProcessLookupError, IndexError):
                continue  # the thread ended
            if state in ("Z", "X"):
                continue
            if state not in ("S", "I") or (wchan not in _IDLE_WAITS and wchan != "0"):
                busy.append((int(task), state, wchan))
        return busy

    def settled(self, limit=SETTLE_LIMIT):
        """Waits until what vni drew has reached the screen: two captures in a row agree
        and vni was idle (see idle) before, between and after them, so that no frame was
        on its way meanwhile. Gives the screen rows. While vni streams (a listing, the
        lines of a transfer) it rests between its frames, and a pair falls between two of
        them; should the screen never hold still, it is given as it stands after `limit`
        seconds, with the rows a test then reads those it waited for."""
        deadline = time.monotonic() + limit
        while True:
            if self.idle():
                rows = self.screen()
                # The terminal may still be reading what vni wrote before it went idle:
                # the second capture comes a moment later.
                time.sleep(SETTLE_GAP)
                if self.idle() and self.screen() == rows and self.idle():
                    return rows
            if time.monotonic() >= deadline:
                return self.screen()
            time.sleep(POLL / 4)

    def wait_for(self, condition, timeout=10, what="a condition"):
        """Waits for condition(); `what` (a text or a function giving one) and the screen
        are in the message of a timeout."""
        return wait_until(condition, timeout, lambda: f"{what() if callable(what) else what}:"
                                                      f"\n{self.screen_text()}")

    def exit_status(self):
        """vni's exit status once it has ended, else None."""
        try:
            with open(self.status_path, encoding="ascii") as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def wait_for_exit(self, timeout=10):
        """Waits for vni to end and for the server's side to have taken all it sent;
        gives its exit status."""
        wait_until(lambda: self.exit_status() is not None, timeout,
                   lambda: f"vni to end; screen:\n{self.screen_text()}")
        self.pisim.settle_line()
        return self.exit_status()

    def pid(self):
        """The process id of vni while it runs, else None."""
        pane = self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}").strip()
        try:
            with open(f"/proc/{pane}/task/{pane}/children", encoding="ascii") as f:
                children = f.read().split()
        except (FileNotFoundError, ValueError):
            return None
        if not children or self.exit_status() is not None:
            return None
        return int(children[0])

    def signal(self, signum):
        pid = self.pid()
        if pid is None:
            raise AssertionError("vni is not running")
        os.kill(pid, signum)

    def close(self):
        """Ends the tmux server (vni gets the terminal's hang-up), kills vni should it
        outlive it, and removes the server's socket. A second call does nothing, so a test
        may close a vni before its clean-up does."""
        if getattr(self, "_closed", False):
            return
        self._closed = True
        pid = self.pid()
        socket = self.tmux("display-message", "-p", "#{socket_path}", check=False).strip()
        control, self._control = self._control, None
        if control is not None:
            control.close()
        self.tmux("kill-server", check=False)
        if pid is not None:
            try:
                wait_until(lambda: not os.path.exists(f"/proc/{pid}") or _is_zombie(pid), 5,
                           "vni to end")
            except AssertionError:
                pass
        # Whatever is left of the pane (vni that outlived the hang-up, what it started, the
        # wrapper's sleep) and the tmux server itself.
        kill_group(self.pane_pid)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            if read_file(f"/proc/{self.server_pid}/comm").startswith(b"tmux"):
                os.kill(self.server_pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass
        if socket:
            try:
                os.unlink(socket)
            except FileNotFoundError:
                pass


def _is_zombie(pid):
    """True once process `pid` has ended (a zombie, or gone: a process that goes while
    its stat is read gives ESRCH)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def _has_terminfo(name):
    return any(os.path.exists(os.path.join(base, name[0], name))
               for base in ("/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"))


_SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def parse_sgr_row(row, width):
    cells = []
    state = {"fg": None, "bg": None, "bold": False, "blink": False, "reverse": False}
    for index, part in enumerate(_SGR.split(row)):
        if index % 2 == 0:  # text between two sequences
            cells.extend(Cell(ch, **state) for ch in part)
            continue
        params = [int(p) if p else 0 for p in re.split("[;:]", part)] if part else [0]
        i = 0
        while i < len(params):
            p = params[i]
            if p == 0:
                state.update(fg=None, bg=None, bold=False, blink=False, reverse=False)
            elif p in (1, 22):
                state["bold"] = p == 1
            elif p in (5, 25):
                state["blink"] = p == 5
            elif p in (7, 27):
                state["reverse"] = p == 7
            elif 30 <= p <= 37:
                state["fg"] = p - 30
            elif 90 <= p <= 97:
                state["fg"] = p - 90 + 8
            elif p == 39:
                state["fg"] = None
            elif 40 <= p <= 47:
                state["bg"] = p - 40
            elif 100 <= p <= 107:
                state["bg"] = p - 100 + 8
            elif p == 49:
                state["bg"] = None
            elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                state["fg" if p == 38 else "bg"] = params[i + 2]
                i += 2
            i += 1
    cells = cells[:width]
    blank = {"fg": None, "bg": None, "bold": False, "blink": False, "reverse": False}
    return cells + [Cell(" ", **blank) for _ in range(width - len(cells))]


# ---------------------------------------------------------------------------------------
# Test cases


class PisimTestCase(unittest.TestCase):
    """A test case with a temporary directory and simulators that end with the test."""

    # The rate of the simulated line for a test about its pace (a progress, a stop in the
    # middle of a transfer): None gives BAUD, unless the options name one.
    line_rate = None

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="vni-e2e-")
        self.addCleanup(self._remove_tmp)

    def _remove_tmp(self):
        if os.environ.get("VNI_E2E_KEEP") == "1":
            print(f"\nkept {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start_pisim(self, options=(), name=None, user=None, wait_ready=True):
        """Starts a simulator in a directory of its own (`name`, else server1, server2 ...),
        with the options of VNI_PISIM_ARGS and then `options`."""
        if name is None:
            self._servers = getattr(self, "_servers", 0) + 1
            name = f"server{self._servers}"
        options = shlex.split(os.environ.get("VNI_PISIM_ARGS", "")) + list(options)
        if self.line_rate and "--baud" not in options and "--unpaced" not in options:
            options = ["--baud", str(self.line_rate)] + options
        sim = Pisim(os.path.join(self.tmp, name), options, user=user, wait_ready=wait_ready)
        self.addCleanup(sim.stop)
        return sim

    def connect(self, sim):
        """A SerialClient on the simulator's com1, closed when the test ends."""
        client = SerialClient(sim.com1, sim.baud)
        self.addCleanup(client.close)
        return client


class VniTestCase(PisimTestCase):
    def start_vni(self, pisim_options=(), size=(80, 25), env=None, setup=None,
                  record_output=False, program=None, before=None):
        """Starts pisim with `pisim_options`, calls setup(pisim) if given (to put programs
        in share/, stick/PROGRAMS or c/PROGRAMS before vni starts), then vni in tmux.
        env: variables for vni (VNI_PACK=off, say); record_output: Vni.output() gives
        what vni wrote to the terminal. program: the command that runs vni (default
        [VNI_BINARY]); before(pisim), if given, runs once the server is up, just before vni
        starts."""
        if program is None and not os.access(VNI_BINARY, os.X_OK):
            raise AssertionError(f"vni binary not found: {VNI_BINARY} (set VNI_BINARY)")
        sim = self.start_pisim(pisim_options)
        if setup:
            setup(sim)
        # Each vni has a directory of its own (its exit status, its home), so that a test
        # may run several one after the other.
        workdir = sim.root + "-vni"
        os.makedirs(workdir, exist_ok=True)
        if before:
            before(sim)
        vni = Vni(sim, workdir, size=size, env=env, record_output=record_output,
                  program=program)
        self.addCleanup(vni.close)
        return vni


_MEASURED = {}


def measured_start(test, env=None):
    """What vni sends to start the conversation, measured once per process on a run of
    vni that starts and ends at once (the reader and its steps are vni's own texts):
    a dict with "bytes" (all it sends from its start up to the end of START_STEPS, for
    fault counts that must land in a later step) and "reader" (the line that starts the
    whole command reader). The copy of the reader that this run leaves on the server is
    taken away again: the test's own run starts as this one did."""
    key = tuple(sorted((env or {}).items()))
    if key not in _MEASURED:
        vni = test.start_vni(env=env)
        vni.wait_for_text("3. Exit file transfer program", timeout=30)
        vni.send_text("3")
        if vni.wait_for_exit(timeout=15) != 0:
            raise AssertionError("the measuring run of vni failed")
        lines = vni.pisim.sent().split(b"\r")
        parsed = [parse_guarded(line) or (None, b"", False) for line in lines]
        probe = next(i for i, p in enumerate(parsed) if p[1] == PROBE)
        _MEASURED[key] = {
            "bytes": sum(len(line) + 1 for line in lines[:probe + 1]),
            "reader": [line for line in lines if line.startswith(READER_START)][-1],
        }
        vni.close()
        vni.pisim.forget_kept_reader()
    return _MEASURED[key]


def write_file(path, data):
    """Writes bytes (or text as Latin-1) to path, making its directory."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def corpus_program(test, name):
    """A program of the corpus beside the repository. Without one (a clone on its own)
    `test` is skipped, saying why."""
    if not os.path.isdir(CORPUS):
        test.skipTest(f"no part program corpus at {CORPUS}")
    return read_file(os.path.join(CORPUS, name))


def recorded_program(name):
    """A part program the project carries: the file whose "cat" by the real bash is
    recorded in tests/fixtures/receive_cat_<stem>.bin. The reply is the paste-off line,
    the file with each LF made CR LF by the terminal, then the prompt; taking the first
    two away and each CR LF back to LF gives the file byte for byte (a CR LF of the file
    came as CR CR LF)."""
    reply = read_file(os.path.join(FIXTURES, "receive_cat_%s.bin" % name.split(".")[0]))
    paste_off, prompt = b"\x1b[?2004l\r\r\n", b"\x1b[?2004hpi@raspberrypi:/share $ "
    assert reply.startswith(paste_off) and reply.endswith(prompt), name
    return reply[len(paste_off):-len(prompt)].replace(b"\r\n", b"\n")


def shell_modes(sim):
    """The terminal's modes that the server's shell gives the next command (`stty -a`
    typed at its prompt once vni has left), as a list of words: bash's line editing holds
    the terminal raw only while it waits at the prompt."""
    client = SerialClient(sim.com1, sim.baud)
    try:
        # The shell may still be finishing vni's last line, so that the terminal echoes
        # this one before bash's line editing shows it again: the modes are taken between
        # two marks that only the shell's arithmetic prints, never an echo.
        client.send_line("echo MODES-$((6*7)); stty -a; echo END-$((6*7))")
        reply = client.read_until(b"END-42", timeout=10)
    finally:
        client.close()
    modes = reply[reply.rindex(b"MODES-42") + len(b"MODES-42"):reply.rindex(b"END-42")]
    return modes.decode("ascii", "replace").replace(";", " ").split()
