"""Faults on the line, end to end: the real vni in tmux against tools/pisim (a real bash
at 9600 bit/s unless a case says otherwise). The server hangs up, or the adapter goes
away, during a receive, a send, the listing and the start-up wait for the prompt; the
server goes silent during a receive; more than the receive queue holds arrives while vni
is busy; bytes are corrupted or dropped on their way. Each case checks what the operator
sees, that vni neither hangs nor spins (its CPU time while it waits), and that
C:\\PROGRAMS never holds anything but the old program or a complete new one.

A lost line is made with the simulator's cable (pisim-ctl line down, with com1 gone as
when a USB adapter is pulled, and line up) or by stopping the simulator; silence by
freezing the simulator's relay with SIGSTOP."""

import fcntl
import os
import re
import signal
import struct
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MENU = "3. Exit file transfer program"
FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
COMM_ERROR = "Communication error-press any key to exit"
LISTING_FAILED = "None of it is kept. Try again from the menu."
STAGING = "vni-staging.tmp"
OLD = b"%\r\nO0001 (OLD PROGRAM)\r\nM30\r\n%\r\n"

# vni waiting for an event may use at most this share of one core (the target is 1%; the
# margin covers the screen's first drawing and a loaded machine).
IDLE_LIMIT = 0.05


def program_lines(count):
    """A part program of `count` numbered lines, LF line ends (as on the server)."""
    return b"".join(b"N%05d G1 X%d.%03d Y-2.5 F300\n" % (i, i % 97, i % 1000)
                    for i in range(count))


def as_received(data):
    """The program as vni writes it: every non-empty line with CR LF."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    return b"".join(line + b"\r\n" for line in lines if line)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resume(pid):
    """Lets a process that was stopped go on, if it is still there."""
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def terminal_input(pid):
    """The bytes typed into the terminal of process `pid` that it has not read yet."""
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


class FaultCase(harness.VniTestCase):
    """Starts pisim and vni; helpers for the operator's view and for the files."""

    def start(self, share=None, programs=None, options=(), menu=True, env=None):
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)
        vni = self.start_vni(pisim_options=list(options), setup=setup, env=env)
        if menu:
            vni.wait_for_text(MENU, timeout=20)
        return vni

    def assert_idle(self, vni, seconds=2.0, windows=4):
        """vni sleeps while it waits: once what it had to do has been done (the screen
        drawn, the line given up: every thread of it asleep in a wait), its CPU time over
        `seconds` stays under the limit. An idle vni uses next to nothing on a busy machine
        too; one that spins, or polls without sleeping, still gets far more than the limit
        in every window. On a busy machine a moment in which every thread sleeps may come
        while vni still has work to finish, so up to `windows` windows one after the other
        are measured, and the first under the limit ends the wait."""
        pid = vni.pid()
        self.assertIsNotNone(pid, "vni is not running")
        seen = []
        vni.wait_for(lambda: not seen.append(vni.busy_threads()) and not seen[-1], timeout=120,
                     what=lambda: f"vni to wait (its busy threads: {seen[-3:]})")
        used = []
        for _ in range(windows):
            before = cpu_seconds(pid)
            time.sleep(seconds)
            used.append((cpu_seconds(pid) - before) / seconds)
            if used[-1] < IDLE_LIMIT:
                return
        self.fail("vni used " + ", ".join(f"{u:.1%}" for u in used) + f" of a core in "
                  f"{windows} windows of {seconds} s while waiting:\n" + vni.screen_text())

    def choose_receive(self, vni, timeout=20):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24).startswith(FIELD), timeout=timeout,
                     what="the name field")

    def receive_name(self, vni, name, overwrite=False):
        vni.send_text(name)
        vni.send_keys("Enter")
        if overwrite:
            vni.wait_for_text(QUESTION)
            vni.send_text("y")

    def start_send(self, vni, name):
        """Menu item 2, the name, and Enter at the confirmation."""
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")

    def assert_send_lands(self, vni, name, program, lines, timeout=90):
        """Sends `name` from the menu: the screen says it went checked, and the share
        holds it exactly (with LF line ends) and nothing beside it."""
        self.start_send(vni, name)
        self.wait_for_menu(vni, timeout=timeout)
        vni.wait_for_text("%s sent to /share/%s (%d lines, checked)" % (name, name, lines),
                          timeout=20)
        self.assertEqual(harness.read_file(vni.pisim.path("share", name)),
                         program.replace(b"\r\n", b"\n"))
        self.assertEqual(vni.pisim.listdir("share"), [name])

    def wait_for_menu(self, vni, timeout=30):
        vni.wait_for(lambda: MENU in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=timeout, what="the menu")

    def programs(self, sim):
        return {name: harness.read_file(sim.path("c", "PROGRAMS", name))
                for name in sim.listdir("c", "PROGRAMS")}

    def shown_lines(self, vni):
        """Program lines on the screen (the numbered ones of program_lines)."""
        return [r for r in vni.screen() if re.match(r"^N\d{5} ", r)]

    def freeze(self, vni):
        """The server goes silent: its relay stops moving bytes."""
        os.kill(vni.pisim.proc.pid, signal.SIGSTOP)
        self.addCleanup(self.thaw, vni)

    def thaw(self, vni):
        if vni.pisim.running():
            os.kill(vni.pisim.proc.pid, signal.SIGCONT)


class LostLineTest(FaultCase):
    """The cable pulled (pisim-ctl line down) and put back (line up), or the adapter
    unplugged (com1 gone) and plugged in again: the screen says the line was lost, nothing
    is replaced on either side, and once the line is back vni sets the session up again by
    itself and shows the menu with what happened. The next transfer is exact."""

    line_rate = 9600  # the line or the shell goes in the middle of a transfer

    LOST = "The serial line was lost (%s)."
    WAITING = "Waiting for it to come back: check the cable or the adapter."
    BACK = "The serial line was lost and came back; vni set up the session again"

    def wait_for_lost(self, vni, timeout=15):
        vni.wait_for_text(self.WAITING, timeout=timeout)
        self.assertEqual(vni.row(1), self.LOST % vni.pisim.com1)

    def receive_part1_and_exit(self, vni):
        """The session goes on once the line is back: PART1.NC is received whole, and key
        3 ends vni with status 0."""
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC")
        self.wait_for_menu(vni)
        vni.wait_for_text("PART1.NC copied to C:\\PROGRAMS\\PART1.NC (1 lines, checked)")
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def assert_back(self, vni, last):
        """The menu is back by itself, with the result of the transfer that was lost."""
        self.wait_for_menu(vni, timeout=60)
        vni.wait_for_text(self.BACK, timeout=20)
        # The rows under the menu, each wrapped at a blank.
        shown = " ".join(vni.row(r).strip() for r in range(11, 15) if vni.row(r).strip())
        self.assertTrue(shown.startswith(("Last: " + last + " " if last else "") + self.BACK),
                        shown)

    def test_a_receive_in_flight_keeps_the_old_program_and_the_menu_comes_back(self):
        program = program_lines(300)  # about 9 KB: 10 s at 9600 bit/s
        for gone in (False, True):
            with self.subTest(gone=gone):
                vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD},
                                 env={"VNI_PACK": "off"})
                self.choose_receive(vni)
                self.receive_name(vni, "PART1.NC", overwrite=True)
                vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="program lines")
                vni.pisim.line_down(gone=gone)
                self.wait_for_lost(vni)
                self.assertEqual(vni.row(2), "PART1.NC not received: the line was lost; "
                                             "nothing in C:\\PROGRAMS was changed")
                self.assert_idle(vni)
                self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})
                self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
                vni.pisim.line_up()
                self.assert_back(vni, "PART1.NC not received: the line was lost; nothing in "
                                      "C:\\PROGRAMS was changed")
                self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})
                # The session works as before: the same program arrives whole.
                self.choose_receive(vni)
                self.receive_name(vni, "PART1.NC", overwrite=True)
                self.wait_for_menu(vni, timeout=60)
                vni.wait_for_text("PART1.NC copied to", timeout=20)
                self.assertEqual(self.programs(vni.pisim), {"PART1.NC": as_received(program)})
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(), 0)
                vni.close()
                vni.pisim.stop()

    def test_a_send_in_flight_replaces_nothing_and_the_menu_comes_back(self):
        program = program_lines(400).replace(b"\n", b"\r\n")
        vni = self.start(programs={"O5.NC": program, "PART1.NC": OLD},
                         env={"VNI_PACK": "off"})
        self.start_send(vni, "O5.NC")
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="lines being sent")
        vni.pisim.line_down()
        self.wait_for_lost(vni)
        # The system may have taken the whole program and the command that puts it in
        # place before the line went (a pty takes a lot): then that is not known until the
        # line is back, and the same command asked again says it.
        self.assertIn(vni.row(2), [
            "O5.NC NOT sent: the line was lost; /share/O5.NC was not changed",
            "O5.NC: the line was lost; whether /share/O5.NC holds it is not known"])
        self.assert_idle(vni)
        vni.pisim.line_up()
        self.assert_back(vni, "O5.NC NOT sent: the line was lost; /share/O5.NC was not changed")
        # Nothing is left on the server: no program, no temporary file.
        self.assertEqual(vni.pisim.listdir("share"), [])
        self.assertEqual(self.programs(vni.pisim), {"O5.NC": program, "PART1.NC": OLD})
        self.assert_send_lands(vni, "O5.NC", program, 400)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_an_adapter_unplugged_at_the_menu_is_noticed_and_found_again(self):
        vni = self.start(share={"PART1.NC": b"G0 X1\n"})
        vni.pisim.line_down(gone=True)
        self.wait_for_lost(vni, timeout=5)  # nothing was read: the loss is seen at once
        self.assertEqual(vni.row(2), "")
        self.assert_idle(vni)
        vni.pisim.line_up()
        self.assert_back(vni, "")
        self.receive_part1_and_exit(vni)

    def test_a_line_lost_before_the_receive_reopens_it_is_waited_for(self):
        # The receive begins by opening the line afresh. Here the line went while vni was
        # held, and the key that starts the receive was typed meanwhile: the key comes
        # first, so the reopen finds no device (68) and the listing a closed line (52),
        # and vni waits for the line instead of ending.
        for gone in (False, True):
            with self.subTest(gone=gone):
                vni = self.start(share={"PART1.NC": b"G0 X1\n"})
                pid = vni.pid()
                os.kill(pid, signal.SIGSTOP)
                self.addCleanup(resume, pid)
                vni.pisim.line_down(gone=gone)
                vni.send_text("1")
                harness.wait_until(lambda: terminal_input(pid) > 0, 10,
                                   "the key in vni's terminal")
                os.kill(pid, signal.SIGCONT)
                self.wait_for_lost(vni)
                self.assertEqual(vni.row(2), "")  # no transfer was under way
                self.assertIsNone(vni.exit_status())
                self.assert_idle(vni)
                vni.pisim.line_up()
                self.assert_back(vni, "")
                self.assertEqual(self.programs(vni.pisim), {})
                self.receive_part1_and_exit(vni)
                vni.close()
                vni.pisim.stop()

    def test_a_listing_in_flight_is_lost_whole_and_esc_ends_with_an_error_status(self):
        share = {"P%04d.NC" % i: b"G0\n" for i in range(400)}  # about 4 s of names
        vni = self.start(share=share, programs={"P0001.NC": OLD})
        vni.send_text("1")
        # The line goes while the names still come.
        vni.wait_for(lambda: " P0010.NC" in vni.screen_text(), timeout=20, what="P0010.NC")
        vni.pisim.line_down()
        self.wait_for_lost(vni)
        self.assertEqual(vni.row(2), "")  # no transfer was under way
        self.assert_idle(vni)
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"P0001.NC": OLD})

    def test_a_shell_that_starts_anew_during_a_receive_is_set_up_again(self):
        # The server's shell dies in the middle of a plain receive and a getty brings a new
        # login: its prompt ends what comes, the reader is set up again, and the next
        # attempt brings the whole program.
        program = program_lines(300)
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD},
                         options=["--respawn"], env={"VNI_PACK": "off"})
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="program lines")
        vni.pisim.respawn()
        vni.wait_for_text("Check failed, receiving again (2 of 3)", timeout=30)
        self.wait_for_menu(vni, timeout=60)
        vni.wait_for_text("PART1.NC copied to C:\\PROGRAMS\\PART1.NC (300 lines, checked)",
                          timeout=20)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": as_received(program)})
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_during_the_prompt_wait_the_loss_is_said_and_esc_ends(self):
        # The server's first prompt reaches the line before vni opens it; after that it
        # says nothing, so vni waits for a prompt, and then the server goes away.
        vni = self.start(options=["--silent-after", "27"], menu=False)
        hint = "No shell prompt yet from the server on COM1 (%s)." % vni.pisim.com1
        vni.wait_for(lambda: vni.row(5) == hint[:80], timeout=15, what="the hint")
        vni.pisim.stop()
        self.wait_for_lost(vni)
        self.assert_idle(vni)
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 4)  # no server was reached


class SilentServerTest(FaultCase):
    line_rate = 9600  # the server goes silent in the middle of the program

    def test_a_key_stops_the_receive_and_nothing_is_installed(self):
        program = program_lines(300)
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD})
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
        self.freeze(vni)
        self.assert_idle(vni, seconds=3)
        self.assertTrue(os.path.exists(vni.pisim.path("work", STAGING)))
        vni.send_keys("Escape")  # any key stops it; Esc is then ignored by the menu
        vni.wait_for_text("Receive stopped-nothing copied to C:\\PROGRAMS", timeout=10)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})
        self.assertFalse(os.path.exists(vni.pisim.path("work", STAGING)))
        # The server speaks again: the rest of the program goes by, then the menu.
        self.thaw(vni)
        self.wait_for_menu(vni, timeout=30)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})


class FullQueueTest(FaultCase):
    """The receive queue holds 8192 bytes. When vni cannot take more (its own thread held,
    or a line faster than it), its receive thread stops reading the device: the bytes wait
    in the kernel, the relay stops taking the server's output, and nothing is lost at any
    rate."""

    def hold_terminal(self, vni):
        """The terminal stops reading vni's output (vni blocks drawing, so it takes no
        bytes from its queue) until the line stands still: no byte has reached vni's side
        for a second. Gives how many bytes reached it while it was held."""
        tmux = int(vni.tmux("display-message", "-p", "#{pid}").strip())
        before = len(vni.pisim.received())
        last = [before, time.monotonic()]

        def still():
            count, now = len(vni.pisim.received()), time.monotonic()
            if count != last[0]:
                last[:] = [count, now]
                return False
            return now - last[1] >= 1.0
        os.kill(tmux, signal.SIGSTOP)
        try:
            harness.wait_until(still, 30, "the line to stand still while vni is held")
        finally:
            os.kill(tmux, signal.SIGCONT)
        return last[0] - before

    def test_a_listing_larger_than_the_queue_arrives_whole(self):
        # 1000 names (10 KB) arrive unpaced.
        names = [b"P%04d.NC" % i for i in range(1000)]
        share = {n.decode(): b"G0 X%d\n" % i for i, n in enumerate(names)}
        vni = self.start(share=share, options=["--unpaced"])
        self.choose_receive(vni)
        listed = harness.read_file(vni.pisim.path("work", "finames.txt")).split(b"\r\n")[:-1]
        self.assertEqual(listed, names)
        # The last cell of the grid counts the names that are not shown.
        self.assertEqual(vni.row(22)[53:].strip(), "+891 more")
        self.receive_name(vni, "P0005.NC")
        self.wait_for_menu(vni)
        self.assertEqual(self.programs(vni.pisim), {"P0005.NC": b"G0 X5\r\n"})
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_a_receive_held_up_by_vni_waits_and_arrives_whole(self):
        program = program_lines(10000)  # about 290 KB: 25 s at 115200 bit/s
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD},
                         options=["--baud", "115200"], env={"VNI_PACK": "off"})
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
        # The line went on for at least a full queue after vni stopped taking bytes, then
        # stood still until vni went on.
        self.assertGreaterEqual(self.hold_terminal(vni), 8192)
        self.wait_for_menu(vni, timeout=60)
        self.assertNotIn("occurred", vni.screen_text())
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": as_received(program)})
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_a_megabyte_over_an_unpaced_line_arrives_whole(self):
        # As fast as the relay moves bytes (a USB gadget port is not paced to 9600 bit/s).
        program = program_lines(37000)  # about 1 MB
        self.assertGreater(len(program), 1000000)
        vni = self.start(share={"BIG.NC": program}, options=["--unpaced"],
                         env={"VNI_PACK": "off"})
        self.choose_receive(vni)
        self.receive_name(vni, "BIG.NC")
        vni.wait_for(lambda: "occurred" in vni.screen_text() or (
            MENU in vni.screen_text() and FIELD not in vni.screen_text()),
            timeout=300, what="the menu or an error")
        self.assertNotIn("occurred", vni.screen_text())
        self.assertEqual(self.programs(vni.pisim), {"BIG.NC": as_received(program)})
        self.assertIn("checked)", vni.row(11))
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


READER_FAILED = "The server did not start vni's command reader"


class DamagedBytesTest(FaultCase):
    """Corrupted and dropped bytes: each receive is checked against the server's cksum, so
    whatever the damage, C:\\PROGRAMS holds the old program or exactly the new one, never a
    damaged one; vni neither crashes nor hangs, and says what happened."""

    def receive_damaged(self, options, program):
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD},
                         options=options, menu=False)
        # On a line this damaged the command reader's greeting and self-test may never come
        # back whole: then vni says so and uses nothing of the server.
        started = vni.wait_for(
            lambda: next((t for t in (MENU, READER_FAILED) if t in vni.screen_text()), None),
            timeout=60, what="the menu or the reader's failure")
        if started == READER_FAILED:
            return vni, READER_FAILED
        vni.send_text("1")
        # The listing itself may be damaged: the name may not be listed as sent, or the
        # listing may not end whole, which vni says before the menu comes back.
        field = vni.wait_for(
            lambda: next((t for t in (FIELD, LISTING_FAILED)
                          if vni.row(24).startswith(t) or t in vni.screen_text()), None),
            timeout=60, what="the field or the listing's failure")
        self.assertIsNone(vni.exit_status())
        if field == LISTING_FAILED:
            self.wait_for_menu(vni)
            return vni, None
        listing = harness.read_file(vni.pisim.path("work", "finames.txt"))
        self.receive_name(vni, "PART1.NC")
        outcome = vni.wait_for(
            lambda: next((t for t in (QUESTION, "File not found-press any key",
                                      "Not a plain file name") if t in vni.screen_text()),
                         None),
            timeout=15, what="an answer to the name")
        if outcome != QUESTION:
            self.assertNotIn(b"PART1.NC\r\n", listing)
            vni.send_text(" ")
            self.wait_for_menu(vni)
            return vni, None
        vni.send_text("y")
        # Three attempts, each of which may wait for a damaged end of its reply; a key
        # stops what is still running after that.
        try:
            vni.wait_for(lambda: MENU in vni.screen_text(),
                         timeout=3 * (len(program) * 10 / 9600 + 20), what="the menu")
            stopped = False
        except AssertionError:
            stopped = True
        if stopped:
            self.assertIsNone(vni.exit_status())
            self.assert_idle(vni)
            vni.send_keys("Escape")
            self.wait_for_menu(vni)
        return vni, vni.row(11)

    def test_damaged_receives_install_the_whole_program_or_nothing(self):
        program = program_lines(60)  # under 2 KB: it comes with cat
        for options in (["--corrupt", "0.002", "--fault-pattern", "3"],
                        ["--drop", "0.002", "--fault-pattern", "5"],
                        ["--corrupt", "0.01", "--fault-pattern", "7"],
                        ["--drop", "0.01", "--fault-pattern", "11"],
                        ["--corrupt", "0.05", "--drop", "0.05", "--fault-pattern", "13"]):
            with self.subTest(options=options):
                vni, outcome = self.receive_damaged(options, program)
                got = self.programs(vni.pisim)
                if outcome == READER_FAILED:
                    self.assertEqual(got, {"PART1.NC": OLD})
                    vni.send_keys("Escape")
                    self.assertEqual(vni.wait_for_exit(timeout=30), 4)
                    vni.close()
                    continue
                if outcome is not None and outcome.startswith("Last: PART1.NC copied to C:"):
                    # Installed only when it matched the server's cksum, and then exactly.
                    self.assertRegex(outcome, r"\(60 lines, checked\)$")
                    self.assertEqual(got, {"PART1.NC": as_received(program)})
                else:
                    self.assertEqual(got, {"PART1.NC": OLD})
                    if outcome is not None:
                        self.assertRegex(outcome, r"^Last: (PART1\.NC not received: |Receive "
                                         r"stopped|Not received: )", outcome)
                self.assertFalse(os.path.exists(vni.pisim.path("work", STAGING)))
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=30), 0)
                vni.close()
                vni.pisim.stop()

if __name__ == "__main__":
    unittest.main()
