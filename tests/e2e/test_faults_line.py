"""Faults on the line, end to end: the real vni in tmux against tools/pisim (a real bash
at 9600 bit/s unless a case says otherwise). The server hangs up, or the adapter goes
away, during a receive, a send, the listing and the start-up wait for the prompt; the
server goes silent during a receive; more than the receive queue holds arrives while vni
is busy; bytes are corrupted or dropped on their way. Each case checks what the operator
sees, that vni neither hangs nor spins (its CPU time while it waits), and that
C:\\PROGRAMS never holds anything but the old program or a complete new one.

A hang-up is made by stopping the simulator at the moment the case needs (its relay
closes vni's side of the cable and the device goes away, as when a USB adapter is
pulled); silence by freezing the simulator's relay with SIGSTOP."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MENU = "3. Exit file transfer program"
FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
COMM_ERROR = "Communication error-press any key to exit"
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

    def assert_idle(self, vni, seconds=2.0):
        """vni sleeps while it waits: its CPU time over `seconds` stays under the limit."""
        pid = vni.pid()
        self.assertIsNotNone(pid, "vni is not running")
        before = cpu_seconds(pid)
        time.sleep(seconds)
        used = (cpu_seconds(pid) - before) / seconds
        self.assertLess(used, IDLE_LIMIT, f"vni used {used:.1%} of a core while waiting:\n"
                        + vni.screen_text())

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

    def wait_for_menu(self, vni, timeout=30):
        vni.wait_for(lambda: MENU in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=timeout, what="the menu")

    def programs(self, sim):
        return {name: harness.read_file(sim.path("c", "PROGRAMS", name))
                for name in sim.listdir("c", "PROGRAMS")}

    def shown_lines(self, vni):
        """Program lines on the screen (the numbered ones of program_lines)."""
        return [r for r in vni.screen() if re.match(r"^N\d{5} ", r)]

    def hang_up(self, vni):
        """The server goes away: the relay closes vni's side of the cable."""
        vni.pisim.stop()
        self.assertFalse(os.path.exists(vni.pisim.com1))

    def freeze(self, vni):
        """The server goes silent: its relay stops moving bytes."""
        os.kill(vni.pisim.proc.pid, signal.SIGSTOP)
        self.addCleanup(self.thaw, vni)

    def thaw(self, vni):
        if vni.pisim.running():
            os.kill(vni.pisim.proc.pid, signal.SIGCONT)


class HangUpTest(FaultCase):
    def test_during_the_transfer_the_receive_handler_reports_it_and_keeps_the_old_program(self):
        program = program_lines(300)  # about 9 KB: 10 s at 9600 bit/s
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD})
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="program lines")
        self.hang_up(vni)
        vni.wait_for_text("Error  57  occurred", timeout=10)
        self.assert_idle(vni)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": OLD})
        # The staging file, closed at the end, stays for inspection: the lines that came,
        # complete and in order.
        staged = harness.read_file(vni.pisim.path("work", STAGING))
        self.assertGreaterEqual(staged.count(b"\r\n"), 20)
        self.assertTrue(as_received(program).startswith(staged))

    def test_during_the_first_listing_it_is_said_and_vni_stays_usable(self):
        # Before any transfer failures are skipped: the listing says that it did not end
        # and keeps none of the names that came; the menu and the exit work on a dead line.
        share = {"P%04d.NC" % i: b"G0\n" for i in range(400)}  # about 4 s of names
        vni = self.start(share=share, programs={"P0001.NC": OLD})
        vni.send_text("1")
        vni.wait_for_text(" P0010.NC", timeout=20)
        self.hang_up(vni)
        vni.wait_for(lambda: vni.row(1) == "The listing of /share did not end: the serial "
                     "line was lost.", timeout=10, what="the listing's failure")
        self.assert_idle(vni)
        self.assertNotIn("P00", vni.screen_text())
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), b"")
        if vni.row(24).startswith(FIELD):
            vni.send_keys("Escape")  # a receive that still asks for a name after it
        vni.wait_for(lambda: MENU in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=15, what="the menu")
        self.assert_idle(vni)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertEqual(self.programs(vni.pisim), {"P0001.NC": OLD})

    def test_during_a_listing_after_a_receive_the_receive_handler_reports_it(self):
        share = {"P%04d.NC" % i: b"G0 X%d\n" % i for i in range(400)}
        vni = self.start(share=share)
        self.choose_receive(vni)
        self.receive_name(vni, "P0002.NC")
        self.wait_for_menu(vni)
        vni.send_text("1")
        vni.wait_for_text(" P0010.NC", timeout=20)
        self.hang_up(vni)
        vni.wait_for_text("Error  57  occurred", timeout=10)
        self.assert_idle(vni)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"P0002.NC": b"G0 X2\r\n"})

    def test_during_the_send_the_send_handler_ends_the_program_after_a_key(self):
        program = program_lines(400).replace(b"\n", b"\r\n")
        vni = self.start(programs={"O5.NC": program, "PART1.NC": OLD})
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text("O5.NC")
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="lines being sent")
        self.hang_up(vni)
        vni.wait_for_text(COMM_ERROR, timeout=15)
        # Printed over the lines sent, which stay around it.
        self.assertRegex(vni.row(14)[4:], r"^Error  57 at:  \d+ ")
        self.assert_idle(vni)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"O5.NC": program, "PART1.NC": OLD})

    def test_during_the_prompt_wait_the_hint_stays_and_esc_ends(self):
        # The server's first prompt reaches the line before vni opens it; after that it
        # says nothing, so vni waits for a prompt, and then the line goes away.
        vni = self.start(options=["--silent-after", "27"], menu=False)
        hint = "No shell prompt yet from the server on COM1 (%s)." % vni.pisim.com1
        vni.wait_for(lambda: vni.row(5) == hint[:80], timeout=15, what="the hint")
        self.hang_up(vni)
        self.assert_idle(vni)
        self.assertEqual(vni.row(1), "Connecting to server.....")
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 4)  # no server was reached


class SilentServerTest(FaultCase):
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
        # The listing itself may be damaged: the name may not be listed as sent.
        vni.wait_for(lambda: vni.row(24).startswith(FIELD), timeout=40, what="the field")
        self.assertIsNone(vni.exit_status())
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
                if outcome is not None and "copied to C:" in outcome:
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
