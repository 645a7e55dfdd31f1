"""The running simulator: sets up DIR, starts the login shell, relays the bytes between
the two pseudo-terminals, pulls and puts back the cable, brings a new login when a shell
dies, answers pisim-ctl, and says what went through when it stops."""

import errno
import os
import random
import select
import signal
import subprocess
import termios
import time

from .common import HERE, log, write_file
from .control import Control
from .directory import COM1_NEW, prepare_dir
from .faults import ByteFault, FAULT_DIRECTIONS, Watch
from .relay import CountFiles, Direction, FLUSH_WINDOW, PACE_TICK, Transcript, UART_FIFO
from .shells import SHELL_PROMPT_FOLLOW, kill_tree, sandbox_command, start_shell
from .stick import set_plugged
from .terminals import open_line, set_nonblocking, set_raw, speed_name


class Simulator:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.dir)
        self.rng = random.Random(args.fault_pattern)
        both = args.faults_both
        stall = (Watch(args.stall_after[0]), args.stall_after[1]) if args.stall_after else None
        faults = {key: [f for f in args.fault_at if f.direction == key]
                  for key in FAULT_DIRECTIONS}
        self.to_vni = Direction("to vni", 0 if args.unpaced else args.baud, self.rng,
                                args.drop, args.corrupt, args.flip_to_vni, stall,
                                faults["to-vni"])
        self.to_server = Direction("from vni", 0 if args.unpaced else args.baud, self.rng,
                                   args.drop if both else 0.0, args.corrupt if both else 0.0,
                                   args.flip_from_vni, faults=faults["from-vni"])
        self.to_vni.seven_bit = args.seven_bit in ("both", "to-vni")
        self.to_server.seven_bit = args.seven_bit in ("both", "from-vni")
        self.stop_reason = None
        self.cable_up = True  # vni's side of the cable is there
        self.vni_master = self.keep_slave = None
        self.rates_apart = None  # the two ends' speed codes while they differ
        self.last_moved = 0.0  # when bytes last went through the line
        self.garbled = 0  # bytes that crossed between ends at different rates
        self.dead_slave = None  # the slave of a pulled cable's pty, until the line is back
        self.line_back_at = None  # when a pulled cable comes back (--line-back-after)
        # The hang-ups at a byte count, each until it has fired: the counts go on after
        # the line is back, so a second one would come at once.
        self.hangup_after = args.hangup_after
        self.hangup_after_sent = args.hangup_after_sent
        self.ready = False
        self.seen = bytearray()
        self.discarded = 0  # bytes from the server after the line went silent or down
        self.flush_until = 0.0  # the server's output is flushed after an interrupt
        self.last_to_server = -1  # the byte before, for a ^C quoted by ^V
        self.served = False  # a shell's first prompt has gone down the line
        self.shells = 0  # shells started
        self.respawn_at = args.respawn_after_sent  # bytes from vni, until it has fired
        self.no_shell = False  # from a shell's death until the next one's first prompt
        self.lost = 0  # bytes from vni that came while no shell ran
        self.old_shells = []  # killed sandboxes that had not ended yet
        self.sandbox = None  # the bwrap command of the shell

    # -- set-up

    def start(self):
        prepare_dir(self.root, self.args)
        self.open_cable()
        # The console: the shell starts on it now, or after --late-prompt seconds (a slow
        # login). Until then pisim holds the terminal open; what vni types meanwhile is
        # echoed by it and read by the shell when it starts.
        self.shell = None
        self.server_master, self.server_slave = open_line(self.args.baud)
        write_file(os.path.join(self.root, "pisim.pid"), f"{os.getpid()}\n")
        self.start_time = time.monotonic()
        self.shell_due = self.start_time + self.args.late_prompt
        self.start_shell_when_due(self.start_time)
        self.transcript = Transcript(self.root, self.start_time)
        self.counts = CountFiles(self.root, {"to-vni": self.to_vni, "from-vni": self.to_server})
        self.control = Control(self.root, self.on_request)
        self.watch_fd = None
        self.watch_by_polling = False
        if self.args.pid:
            try:
                self.watch_fd = os.pidfd_open(self.args.pid)
            except ProcessLookupError:
                self.stop_reason = f"process {self.args.pid} is not running"
            except (AttributeError, OSError):
                self.watch_by_polling = True  # no pidfd here: look once a second

    def start_shell_when_due(self, now):
        if self.shell is not None or now < self.shell_due:
            return
        if self.args.banner:
            # As login prints the message of the day: through the terminal, so that its
            # line ends go out as CR LF.
            with open(os.path.join(HERE, "motd"), "rb") as f:
                motd = f.read().replace(b"raspberrypi", self.args.host.encode())
            os.write(self.server_slave, motd)
        if self.sandbox is None:
            self.sandbox = sandbox_command(self.root, self.args)  # the same for every login
        self.shell = start_shell(self.sandbox, self.server_slave,
                                 ignore_interrupt=self.args.ignore_interrupt)
        self.server_slave = None
        self.shells += 1
        write_file(os.path.join(self.root, "state", "shells"), f"{self.shells}\n")

    def watched_gone(self):
        try:
            os.kill(self.args.pid, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            pass
        return False

    def install_signals(self):
        self.wake_r, self.wake_w = os.pipe()
        set_nonblocking(self.wake_r)
        set_nonblocking(self.wake_w)
        signal.set_wakeup_fd(self.wake_w, warn_on_full_buffer=False)
        self.pending_signals = []

        def note(signum, _frame):
            self.pending_signals.append(signum)

        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGCHLD):
            signal.signal(s, note)

    def handle_signals(self):
        while self.pending_signals:
            s = self.pending_signals.pop(0)
            if s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                self.stop_reason = signal.Signals(s).name
            elif s == signal.SIGUSR1:
                set_plugged(self.root, True)
                log("stick plugged")
            elif s == signal.SIGUSR2:
                set_plugged(self.root, False)
                log("stick unplugged")
        if self.shell is not None and self.shell.poll() is not None and not self.stop_reason:
            self.shell_ended()
        for old in self.old_shells:
            old.poll()
        self.old_shells = [old for old in self.old_shells if old.returncode is None]

    # -- the cable: pulled and put back

    def open_cable(self):
        """A new pty pair for vni's side of the cable, and DIR/com1 pointing at it (a link
        made beside it and renamed over it, so that an open of com1 finds the old pty or
        the new one, never no link). One slave descriptor stays open here while the line
        is up, so the master never sees a hang-up while vni closes and reopens the port;
        nothing is ever read from it."""
        master, slave = os.openpty()
        set_raw(slave, self.args.baud)
        set_nonblocking(master)
        path = os.ttyname(slave)
        new = os.path.join(self.root, COM1_NEW)
        try:
            os.unlink(new)
        except FileNotFoundError:
            pass
        os.symlink(path, new)
        os.replace(new, os.path.join(self.root, "com1"))
        self.vni_master, self.keep_slave = master, slave
        self.cable_up = True
        write_file(os.path.join(self.root, "state", "line"), "up\n")
        return path

    def line_down(self, reason, gone=False):
        """The cable is pulled: vni's side hangs up (its reads fail), and what the cable
        held is lost both ways. The shell runs on untouched; what it writes goes nowhere.
        DIR/com1 stays, pointing at the pty that is gone, so opening it fails; with
        `gone` the link goes too, as an unplugged USB adapter's does.

        Closing the master hangs up the slave and removes its device node; the slave
        kept here stays open until the line is back, so that the pty's number is not
        handed to another program, whose terminal com1 would then lead to."""
        if not self.cable_up:
            raise ValueError("the line is already down")
        os.close(self.vni_master)
        self.dead_slave = self.keep_slave
        self.vni_master = self.keep_slave = None
        self.cable_up = False
        to_vni = len(self.to_vni.queue) + len(self.to_vni.out)
        from_vni = len(self.to_server.queue) + len(self.to_server.out)
        self.discarded += to_vni
        self.to_vni.queue.clear()
        self.to_vni.out.clear()
        self.to_server.queue.clear()
        self.to_server.out.clear()
        if gone:
            try:
                os.unlink(os.path.join(self.root, "com1"))
            except FileNotFoundError:
                pass
        write_file(os.path.join(self.root, "state", "line"), "down\n")
        back = self.args.line_back_after
        if back is not None:
            self.line_back_at = time.monotonic() + back
        log(f"line down ({reason}) after {self.to_vni.delivered} bytes to vni, "
            f"{self.to_server.delivered} from vni; lost in the cable: {to_vni} to vni, "
            f"{from_vni} from vni" + (", com1 removed" if gone else "")
            + (f"; back in {back:g} s" if back is not None else ""))

    def line_up(self, reason):
        """The cable is put back: a new pty for vni's side, com1 pointing at it. The
        shell is the same one, in whatever state it is; pacing, faults and the counts go
        on from where they were."""
        if self.cable_up:
            raise ValueError("the line is already up")
        path = self.open_cable()
        os.close(self.dead_slave)
        self.dead_slave = None
        self.line_back_at = None
        log(f"line up ({reason}): com1 -> {path}")
        return path

    def hangup_due(self):
        """The reason for a hang-up whose byte count (--hangup-after, --hangup-after-sent)
        has been reached, else None; each fires once."""
        if self.hangup_after is not None and self.to_vni.delivered >= self.hangup_after:
            self.hangup_after = None
            return f"after {self.to_vni.delivered} bytes to vni"
        if (self.hangup_after_sent is not None
                and self.to_server.delivered >= self.hangup_after_sent):
            self.hangup_after_sent = None
            return f"after {self.to_server.delivered} bytes from vni"
        return None

    def check_hangup(self):
        if self.cable_up:
            reason = self.hangup_due()
            if reason:
                self.line_down(reason)

    # -- the relay

    def silent(self):
        n = self.args.silent_after
        return n is not None and self.to_vni.delivered >= n

    def write_out(self, direction, fd, label, now):
        """Hands what arrived to the receiving side as far as it takes it."""
        if not direction.out:
            return
        if direction is self.to_server and self.no_shell:
            self.lost += len(direction.out)  # no shell runs to take them
            direction.out.clear()
            return
        limit = len(direction.out)
        caps = ((self.hangup_after, self.args.silent_after) if direction is self.to_vni
                else (self.hangup_after_sent, self.respawn_at))
        for cap in caps:
            if cap is not None:
                limit = min(limit, max(0, cap - direction.delivered))
        written = 0
        if limit:
            try:
                written = os.write(fd, direction.out[:limit])
            except BlockingIOError:
                written = 0
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                written = 0
        if written:
            if direction is self.to_vni:
                self.transcript.add("<", bytes(direction.out[:written]), now)
            else:
                for b in direction.out[:written]:
                    # ^C makes the terminal interrupt, unless ^V (lnext) came before it.
                    if b == 3 and self.last_to_server != 22:
                        self.interrupted()
                    self.last_to_server = -1 if self.last_to_server == 22 else b
            direction.delivered += written
            del direction.out[:written]
        if (direction is self.to_server and self.respawn_at is not None
                and direction.delivered >= self.respawn_at):
            self.respawn_at = None
            self.respawn(f"after {direction.delivered} bytes from vni")
            return
        if written < limit:
            return  # the receiver is full: try again when it is writable
        if direction.out and direction is self.to_vni and self.silent():
            self.discarded += len(direction.out)
            direction.out.clear()
        self.check_hangup()

    def interrupted(self):
        """The server's terminal took an interrupt character. A serial driver then throws
        away what its transmit buffer still holds (the terminal flushes its output on
        a signal unless noflsh is set), so the flood of a command that was stopped ends
        at once, but for the few bytes already in the UART's FIFO. A pty keeps those bytes
        in its buffer instead: they are read and dropped here, as is the cable's queue."""
        try:
            lflag = termios.tcgetattr(self.server_master)[3]
        except termios.error:
            return
        if not lflag & termios.ISIG or lflag & termios.NOFLSH:
            return
        self.discarded += max(0, len(self.to_vni.queue) - UART_FIFO)
        del self.to_vni.queue[UART_FIFO:]
        # The terminal acts on the character a moment after it was written, and the
        # command writes on until the signal reaches it.
        self.flush_until = time.monotonic() + FLUSH_WINDOW

    def read_side(self, fd, direction, now):
        """Takes what the sending side offers as far as the cable has room."""
        room = direction.room()
        if room <= 0:
            return None
        try:
            data = os.read(fd, room)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                return None
            raise
        if data and direction is self.to_vni and now < self.flush_until:
            self.discarded += len(data)  # thrown away by the interrupt's flush
            return data
        if data:
            direction.take(self.across_the_line(data), now)
        return data

    def across_the_line(self, data):
        """What the far end reads of `data`: the bytes themselves while both ends of the
        cable run at one rate (each end's as its terminal is set: vni's device, the
        server's console); garbage otherwise, as a UART reads bytes sent at another rate.
        Each garbled byte has its top bit set, so that none of it is a control character
        that would signal the shell or end a line. An unpaced line has no rate."""
        if self.args.unpaced:
            return data
        try:
            rates = (termios.tcgetattr(self.vni_master)[5],
                     termios.tcgetattr(self.server_master)[5])
        except (termios.error, TypeError):
            return data
        if rates[0] == rates[1]:
            if self.rates_apart is not None:
                log(f"both ends of the cable at {speed_name(rates[0])} bit/s again")
                self.rates_apart = None
            return data
        if rates != self.rates_apart:
            log(f"vni's end of the cable at {speed_name(rates[0])} bit/s, the server's at "
                f"{speed_name(rates[1])}: what crosses arrives as garbage")
            self.rates_apart = rates
        self.garbled += len(data)
        return bytes(0x80 | ((b * 37 + 11) & 0x7F) for b in data)

    def run(self):
        self.install_signals()
        self.check_hangup()
        while not self.stop_reason:
            self.handle_signals()
            if self.stop_reason:
                break
            now = time.monotonic()
            self.start_shell_when_due(now)
            if self.line_back_at is not None and now >= self.line_back_at:
                self.line_up(f"back after {self.args.line_back_after:g} s")
            passed = self.to_vni.passed + self.to_server.passed
            self.to_vni.arrived(now)
            self.to_server.arrived(now)
            if self.to_vni.passed + self.to_server.passed != passed:
                self.last_moved = now
            counts_due = self.counts.update(now)
            if self.cable_up:
                self.write_out(self.to_vni, self.vni_master, self.to_vni.name, now)
            self.write_out(self.to_server, self.server_master, self.to_server.name, now)
            self.check_ready()

            poller = select.poll()
            poller.register(self.wake_r, select.POLLIN)
            poller.register(self.control.fileno(), select.POLLIN)
            if self.watch_fd is not None:
                poller.register(self.watch_fd, select.POLLIN)
            server_events = 0
            if self.to_vni.room() > 0 or not self.cable_up or self.silent():
                server_events |= select.POLLIN
            if self.to_server.out:
                server_events |= select.POLLOUT
            poller.register(self.server_master, server_events)
            if self.cable_up:
                vni_events = 0
                if self.to_server.room() > 0:
                    vni_events |= select.POLLIN
                if self.to_vni.out:
                    vni_events |= select.POLLOUT
                poller.register(self.vni_master, vni_events)

            # The line's bytes are handed on at most every PACE_TICK, as many as are due
            # (a USB serial adapter hands them on in such handfuls too): a wake-up for each
            # byte would cost a core at the faster rates.
            dues = [max(d, self.last_moved + PACE_TICK)
                    for d in (self.to_vni.next_due(), self.to_server.next_due()) if d]
            if counts_due is not None:
                dues.append(counts_due)
            if self.shell is None:
                dues.append(self.shell_due)
            if self.line_back_at is not None:
                dues.append(self.line_back_at)
            timeout = None
            if dues:
                timeout = max(0, int((min(dues) - now) * 1000 + 0.999))
            if self.watch_by_polling:
                if self.watched_gone():
                    self.stop_reason = f"process {self.args.pid} ended"
                    continue
                timeout = 1000 if timeout is None else min(timeout, 1000)
            events = dict(poller.poll(timeout))
            now = time.monotonic()

            if self.wake_r in events:
                try:
                    while os.read(self.wake_r, 256):
                        pass
                except BlockingIOError:
                    pass
            if self.watch_fd is not None and self.watch_fd in events:
                self.stop_reason = f"process {self.args.pid} ended"
            if self.control.fileno() in events:
                self.control.serve()
            if self.server_master in events:
                ev = events[self.server_master]
                if ev & select.POLLOUT:
                    self.to_server.resumed(now)
                if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    self.from_server(now)
            if self.cable_up and self.vni_master in events:
                ev = events[self.vni_master]
                if ev & select.POLLOUT:
                    self.to_vni.resumed(now)
                if ev & select.POLLIN:
                    data = self.read_side(self.vni_master, self.to_server, now)
                    if data:
                        self.transcript.add(">", data, now)
        self.finish()

    def from_server(self, now):
        if not self.cable_up or self.silent():
            # What the shell writes goes nowhere; it is read at once so the shell never
            # waits for a line that is not there.
            try:
                data = os.read(self.server_master, 4096)
            except BlockingIOError:
                data = b""
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = None
            self.discarded += len(data or b"")
        else:
            data = self.read_side(self.server_master, self.to_vni, now)
        if data is None:
            # The shell's terminal is closed: the sandbox is ending.
            try:
                self.shell.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
            self.shell_ended()
            return
        if not self.ready and data:
            self.seen += data

    def check_ready(self):
        """DIR/ready appears once the shell has written its first prompt and the prompt
        has gone down the line: from then on the line is quiet until vni types."""
        if (not self.ready and self.prompt_complete() and not self.to_vni.queue
                and not self.to_vni.out):
            self.ready = True
            self.served = True
            self.no_shell = False
            self.seen = bytearray()
            write_file(os.path.join(self.root, "ready"), "\n")

    def prompt_complete(self):
        """Whether the shell has written its first prompt, and what follows it: busybox's
        line editor asks the terminal for the cursor (ESC [6n) right after it, unless
        input is already waiting."""
        at = self.seen.find(self.args.first_prompt)
        if at < 0:
            return False
        after = bytes(self.seen[at + len(self.args.first_prompt):])
        follow = SHELL_PROMPT_FOLLOW.get(self.args.shell, b"")
        return not (len(after) < len(follow) and follow.startswith(after))

    # -- the shell's death and a new login, as a getty brings one

    def shell_ended(self):
        reason = f"the shell ended (status {self.shell.returncode})"
        if not self.args.respawn:
            self.stop_reason = reason
        elif not self.ready:
            # A shell that cannot start would be started again and again.
            self.stop_reason = reason + " before its first prompt"
        else:
            self.respawn(reason)

    def respawn(self, reason):
        """The shell is killed (if it still runs) with its terminal, and a new login shell
        starts on a fresh one, at once or after --respawn-delay: the banner (--banner) and
        a first prompt. What vni typed into the old terminal goes with it; what it sends
        until the new shell's first prompt has gone down the line is lost, as on a real
        line with no shell behind it. What the old shell wrote and the cable still holds
        goes on to vni."""
        old = self.shell
        if old is not None:
            kill_tree(old)
            if old.returncode is None:
                self.old_shells.append(old)
        os.close(self.server_master)
        if self.server_slave is not None:
            os.close(self.server_slave)  # a late login that had not started yet
        self.lost += len(self.to_server.queue) + len(self.to_server.out)
        self.to_server.queue.clear()
        self.to_server.out.clear()
        self.flush_until = 0.0
        self.last_to_server = -1
        self.ready = False
        self.seen = bytearray()
        self.no_shell = True
        try:
            os.unlink(os.path.join(self.root, "ready"))
        except FileNotFoundError:
            pass
        log(f"{f'shell {self.shells} is gone' if old else 'the login to come is undone'} "
            f"({reason}); a new login "
            + (f"in {self.args.respawn_delay:g} s" if self.args.respawn_delay else "starts"))
        self.server_master, self.server_slave = open_line(self.args.baud)
        self.shell = None
        now = time.monotonic()
        self.shell_due = now + self.args.respawn_delay
        self.start_shell_when_due(now)

    # -- requests of pisim-ctl

    def on_request(self, words):
        """Answers a request of the control socket (see Control); raises ValueError."""
        if words == ["counts"]:
            return "".join(f"{key} {n}\n" for key, n in self.counts.counts().items())
        if len(words) == 2 and words[0] == "fault":
            fault = ByteFault.parse(words[1], self.counts.counts())
            direction = self.to_vni if fault.direction == "to-vni" else self.to_server
            if fault.offset < direction.passed:
                raise ValueError(f"byte {fault.offset} {direction.name} has passed already "
                                 f"({direction.passed} bytes have)")
            direction.byte_faults.arm(fault)
            log(f"fault {fault} armed")
            return f"{fault}\n"
        if words == ["respawn"]:
            self.respawn("pisim-ctl respawn")
            return ""
        if words == ["line", "up"]:
            return f"line up, com1 -> {self.line_up('pisim-ctl line up')}\n"
        if words in (["line", "down"], ["line", "down", "--gone"]):
            gone = len(words) == 3
            self.line_down("pisim-ctl " + " ".join(words), gone)
            return "line down" + (", com1 removed" if gone else "") + "\n"
        if words[:1] == ["line"]:
            raise ValueError(f"not a line request: {' '.join(words)!r} "
                             "(line up, line down, line down --gone)")
        raise ValueError(f"unknown request: {' '.join(words)!r}")

    # -- the end

    def finish(self):
        while not self.served:  # what a shell that failed to start wrote
            try:
                data = os.read(self.server_master, 4096)
            except OSError:
                break
            if not data:
                break
            self.seen += data
        if not self.served and self.seen:
            log("the shell did not start; it wrote: "
                + self.seen.decode("utf-8", "replace").strip())
        self.transcript.close()
        self.control.close()
        os.close(self.server_master)  # the shell's terminal hangs up
        if self.server_slave is not None:
            os.close(self.server_slave)  # the shell never started
        if self.shell is not None:
            try:
                self.shell.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.shell.kill()
                self.shell.wait()
        for old in self.old_shells:
            old.kill()
            old.wait()
        for fd in (self.vni_master, self.keep_slave, self.dead_slave):
            if fd is not None:
                os.close(fd)
        for name in ("com1", COM1_NEW, "ready", "pisim.pid"):
            try:
                os.unlink(os.path.join(self.root, name))
            except FileNotFoundError:
                pass
        extra = ""
        if self.to_vni.dropped or self.to_server.dropped:
            extra += f", dropped {self.to_vni.dropped} to vni and {self.to_server.dropped} from vni"
        if self.to_vni.corrupted or self.to_server.corrupted:
            extra += (f", corrupted {self.to_vni.corrupted} to vni and "
                      f"{self.to_server.corrupted} from vni")
        if self.garbled:
            extra += f", {self.garbled} garbled between ends at different rates"
        if self.discarded:
            extra += f", {self.discarded} from the server not delivered"
        if self.lost:
            extra += f", {self.lost} from vni lost while no shell ran"
        if self.shells > 1:
            extra += f", {self.shells} shells"
        log(f"stopped ({self.stop_reason}): {self.to_vni.delivered} bytes to vni, "
            f"{self.to_server.delivered} bytes from vni{extra}")
