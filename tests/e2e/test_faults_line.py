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

    def assert_told_line_lost(self, vni, column=1):
        """The handler's screen says the line was lost, naming the device, and what to do."""
        rows = ["The serial line was lost (%s)." % vni.pisim.com1,
                "Check the cable or adapter, then start vni again."]
        # From `column` on: left of it, a send's lines stay on the screen.
        def shown(r):
            return vni.row(r)[column - 1:]
        vni.wait_for(lambda: any(shown(r) == rows[0] and shown(r + 1) == rows[1]
                                 for r in range(1, 25)),
                     timeout=10, what=lambda: "the lost-line message:\n" + vni.screen_text())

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
        self.assert_told_line_lost(vni)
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

    def test_during_the_first_listing_it_is_skipped_and_vni_stays_usable(self):
        # Before any transfer failures are skipped: the listing ends with what came, the
        # name field, the menu and the exit work on a dead line.
        share = {"P%04d.NC" % i: b"G0\n" for i in range(400)}  # about 4 s of names
        vni = self.start(share=share, programs={"P0001.NC": OLD})
        vni.send_text("1")
        vni.wait_for_text(" P0010.NC", timeout=20)
        self.hang_up(vni)
        vni.wait_for(lambda: vni.row(24).startswith(FIELD), timeout=10, what="the name field")
        self.assert_idle(vni)
        listed = harness.read_file(vni.pisim.path("work", "finames.txt")).split(b"\r\n")[:-1]
        self.assertGreaterEqual(len(listed), 10)
        self.assertLess(len(listed), 400)
        self.assertEqual(listed, [b"P%04d.NC" % i for i in range(len(listed))])
        vni.send_keys("Escape")
        vni.wait_for_text(MENU, timeout=15)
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
        self.assert_told_line_lost(vni, column=5)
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
        self.assertEqual(vni.wait_for_exit(), 4)  # the server was never reached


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


class OverflowTest(FaultCase):
    def test_a_listing_larger_than_the_queue_keeps_its_first_8192_bytes_in_order(self):
        # 1000 names (10 KB) arrive unpaced while vni pauses before reading them.
        names = [b"P%04d.NC" % i for i in range(1000)]
        share = {n.decode(): b"G0 X%d\n" % i for i, n in enumerate(names)}
        vni = self.start(share=share, options=["--unpaced"])
        self.choose_receive(vni)
        listed = harness.read_file(vni.pisim.path("work", "finames.txt")).split(b"\r\n")[:-1]
        # What the queue held: the 8192 bytes from the reply to "cd /share" on.
        rx = vni.pisim.received()
        cd_prompt = rx.index(b"pi@raspberrypi:/share $ ")
        start = rx.rindex(b"\x1b[?2004l\r", 0, cd_prompt)
        held = rx[start:start + 8192]
        complete = [n for n in names if n + b"\r" in held]
        self.assertGreater(len(complete), 700)
        self.assertLess(len(complete), 1000)
        self.assertEqual(listed, complete)
        # The last cell of the grid counts the names that are not shown.
        self.assertEqual(vni.row(22)[53:].strip(), "+%d more" % (len(complete) - 109))
        # The 69 was skipped (no transfer yet): the line goes on working.
        self.receive_name(vni, "P0005.NC")
        self.wait_for_menu(vni)
        self.assertEqual(self.programs(vni.pisim), {"P0005.NC": b"G0 X5\r\n"})
        # After a receive the same overflow reaches the receive handler.
        vni.send_text("1")
        vni.wait_for_text("Error  69  occurred", timeout=20)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"P0005.NC": b"G0 X5\r\n"})


class DamagedBytesTest(FaultCase):
    """Corrupted and dropped bytes: vni cannot know a program's bytes, but it must not
    crash or hang, must install only what came and show it, and where the damage hits
    what it can recognise (the prompt), it must not install at all."""

    def receive_damaged(self, options, program):
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": OLD},
                         options=options)
        vni.send_text("1")
        # The listing itself may be damaged: the name may not be listed as sent.
        vni.wait_for(lambda: vni.row(24).startswith(FIELD), timeout=20, what="the field")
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
        # The transfer ends at the server's prompt, or, when the prompt was damaged,
        # runs on until a key stops it.
        deadline = time.monotonic() + len(program) * 10 / 9600 + 15
        while time.monotonic() < deadline and MENU not in vni.screen_text():
            time.sleep(0.2)
        stopped = MENU not in vni.screen_text()
        if stopped:
            self.assertIsNone(vni.exit_status())
            self.assert_idle(vni)
            vni.send_keys("Escape")
            self.wait_for_menu(vni)
        return vni, stopped

    def test_damaged_receives_install_only_what_came_or_nothing(self):
        program = program_lines(60)
        for options in (["--corrupt", "0.002", "--fault-pattern", "3"],
                        ["--drop", "0.002", "--fault-pattern", "5"],
                        ["--corrupt", "0.01", "--fault-pattern", "7"],
                        ["--drop", "0.01", "--fault-pattern", "11"],
                        ["--corrupt", "0.05", "--drop", "0.05", "--fault-pattern", "13"]):
            with self.subTest(options=options):
                vni, stopped = self.receive_damaged(options, program)
                got = self.programs(vni.pisim)
                if stopped is None or stopped:
                    self.assertEqual(got, {"PART1.NC": OLD})
                else:
                    # Complete: only lines that arrived, each with CR LF, in their order;
                    # where nothing was damaged, exactly the program.
                    self.assertEqual(list(got), ["PART1.NC"])
                    new = got["PART1.NC"]
                    rx = vni.pisim.received()
                    for line in new.split(b"\r\n")[:-1]:
                        self.assertIn(line, rx)
                    if as_received(program) in rx:
                        self.assertTrue(new.endswith(as_received(program)), new)
                self.assertFalse(os.path.exists(vni.pisim.path("work", STAGING)))
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(), 0)
                os.remove(vni.status_path)  # the next run's vni records its own status there
                vni.pisim.stop()


if __name__ == "__main__":
    unittest.main()
