"""A break (SIGTERM from a shutdown, SIGHUP from a terminal that closes) in the middle of
a send, packed or plain, and of a receive, end to end against tools/pisim at 9600 bit/s:
vni ends at once with status 3, its last screen left as it was, and leaves the server as
it found it: the command under way stopped, no temporary file in the share, the server's
old program whole, the command reader ended and "stty echo" the last line it typed, at
the shell's own prompt. A vni started afterwards transfers exactly. A break while the
line is silent ends vni as soon as its attempt to leave the server has had its time."""

import os
import random
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_faults_line as common  # noqa: E402
import test_source  # noqa: E402

SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# How long vni may take to end after a break: its own bounds are about 4 s for leaving the
# server and a moment for the rest; this is only the bound of the wait, generous for a
# loaded machine. That the break does not wait for the transfer is judged by what went
# over the line after it (AFTER_BREAK), which no load changes.
EXIT_LIMIT = 20.0
# What a send may still put on the line after the break: what the line and vni's side of
# it already held (about 1 KB each way) and the lines that leave the server. A break held
# up by the transfer (as it once was) sends the rest of the program, some 18 KB.
AFTER_BREAK = 4000
OLD_COPY = b"O7 (THE SERVER'S OLD COPY)\nM30\n"
# The bottom row where leaving the server did not end within the break's time.
UNFINISHED = "vni ended before it had left the server as found; its next start does the rest."


def shell_children(sim):
    """The processes that the server's login shell runs (the command reader, a command)."""
    return harness.child_pids(sim.login_shell())


class BreakTest(common.FaultCase):
    line_rate = 9600  # what it does comes in the middle of a transfer

    def break_now(self, vni, sig):
        """Sends the signal to vni; gives the seconds until vni's process had ended."""
        pid = vni.pid()
        self.assertIsNotNone(pid, "vni is not running")
        before = time.monotonic()
        os.kill(pid, sig)
        harness.wait_until(lambda: not os.path.exists(f"/proc/{pid}") or harness._is_zombie(pid),
                           30, "vni to end")
        took = time.monotonic() - before
        self.assertEqual(vni.wait_for_exit(), 3)
        return took

    def assert_left(self, vni, name, old):
        """After a break in a transfer: the server as found, or, where the break's time to
        leave it ran out (a machine so busy that the server's few commands took longer),
        the screen's last row says so and the old program is whole under its name; the
        next start (start_again) then ends what still runs there."""
        if UNFINISHED in vni.screen_text():
            self.assertEqual(harness.read_file(vni.pisim.path("share", name)), old)
            return
        self.assert_server_as_found(vni, name, old)

    def assert_server_as_found(self, vni, name, old):
        sim = vni.pisim
        # Nothing is left in the share: the old program whole, no temporary file.
        self.assertEqual(sim.listdir("share"), [name])
        self.assertEqual(harness.read_file(sim.path("share", name)), old)
        # The reader has ended and the shell runs nothing; its echo is back on.
        harness.wait_until(lambda: shell_children(sim) == [], 5, "the shell to run nothing")
        self.assertTrue(sim.sent().endswith(b"stty echo\r"), sim.sent()[-200:])

    def start_again(self, sim):
        """A new vni on the same server and directories, at its menu."""
        workdir = sim.root + "-again"
        os.makedirs(workdir)
        vni = harness.Vni(sim, workdir)
        self.addCleanup(vni.close)
        vni.wait_for_text(common.MENU, timeout=40)
        return vni

    def sends(self, packed):
        # About 20 KB whose numbers pack poorly: some 10 s on the line either way.
        rng = random.Random(5)
        program = b"".join(b"N%05d G1 X%.3f Y%.3f Z%.3f F%d\r\n"
                           % (i, rng.uniform(-500, 500), rng.uniform(-500, 500),
                              rng.uniform(-50, 0), rng.randrange(100, 3000))
                           for i in range(500))
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                vni = self.start(programs={"O5.NC": program}, share={"O5.NC": OLD_COPY},
                                 env=None if packed else {"VNI_PACK": "off"})
                self.start_send(vni, "O5.NC")
                # The server takes the program into its temporary file meanwhile.
                vni.wait_for(lambda: ".O5.NC.vni-new" in vni.pisim.listdir("share")
                             and len(vni.pisim.sent()) > 2000, what="the send under way")
                sent_before = len(vni.pisim.sent())
                took = self.break_now(vni, sig)
                self.assertLess(took, EXIT_LIMIT)
                self.assertLess(len(vni.pisim.sent()) - sent_before, AFTER_BREAK)
                self.assert_left(vni, "O5.NC", OLD_COPY)
                # The screen stays as the break found it: the send's, not cleared.
                self.assertTrue("C:\\PROGRAMS\\O5.NC will be sent" in vni.screen_text()
                                or self.shown_lines(vni), vni.screen_text())
                again = self.start_again(vni.pisim)
                self.assert_send_lands(again, "O5.NC", program, 500)
                again.send_text("3")
                self.assertEqual(again.wait_for_exit(), 0)
                vni.pisim.stop()

    def test_a_break_in_a_plain_send(self):
        self.sends(packed=False)

    def test_a_break_in_a_packed_send(self):
        self.sends(packed=True)

    def test_a_break_in_a_receive(self):
        program = common.program_lines(800)  # some 24 s on the line
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                vni = self.start(share={"PART1.NC": program},
                                 programs={"PART1.NC": common.OLD}, env={"VNI_PACK": "off"})
                self.choose_receive(vni)
                self.receive_name(vni, "PART1.NC", overwrite=True)
                vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
                received_before = len(vni.pisim.received())
                took = self.break_now(vni, sig)
                self.assertLess(took, EXIT_LIMIT)
                # The server's cat was stopped: most of the program never came.
                self.assertLess(len(vni.pisim.received()) - received_before, len(program) / 2)
                self.assert_left(vni, "PART1.NC", program)
                self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
                again = self.start_again(vni.pisim)
                self.choose_receive(again)
                self.receive_name(again, "PART1.NC", overwrite=True)
                self.wait_for_menu(again, timeout=40)
                self.assertEqual(self.programs(vni.pisim),
                                 {"PART1.NC": common.as_received(program)})
                again.send_text("3")
                self.assertEqual(again.wait_for_exit(), 0)
                vni.pisim.stop()

    def test_a_break_at_the_menu_unmounts_the_stick_that_vni_mounted(self):
        vni = self.start_vni(pisim_options=["--stick"])
        vni.wait_for_text(test_source.PROMPT, timeout=20)
        vni.send_text("u")
        vni.wait_for_text("Programs on the server: usb/PROGRAMS (USB stick)")
        self.assertTrue(os.path.islink(vni.pisim.path("home", "usb")))
        took = self.break_now(vni, signal.SIGTERM)
        self.assertLess(took, EXIT_LIMIT)
        # Unmounted where it was mounted, confirmed by sudo, before the reader ended.
        self.assertEqual(test_source.sudo_calls(vni.pisim)[-1], ("sudo -n umount usb", "/home/pi", 0))
        self.assertFalse(os.path.lexists(vni.pisim.path("home", "usb")))
        harness.wait_until(lambda: shell_children(vni.pisim) == [], 5, "the shell to run nothing")
        self.assertEqual(vni.pisim.sent_steps()[-len(test_source.EXIT):], test_source.EXIT)
        # The menu stays on the screen, and nothing says that the server was left unfinished.
        self.assertIn(common.MENU, vni.screen_text())
        self.assertNotIn(UNFINISHED, vni.screen_text())

    def test_a_break_in_the_start_up_wait_types_nothing(self):
        # No shell prompt comes: nothing vni could type would reach a shell it knows.
        sim = self.start_pisim(["--late-prompt", "600"], wait_ready=False)
        workdir = sim.root + "-vni"
        os.makedirs(workdir)
        vni = harness.Vni(sim, workdir)
        self.addCleanup(vni.close)
        vni.wait_for_text("No shell prompt yet from the server on COM1", timeout=20)
        sent = sim.sent()
        took = self.break_now(vni, signal.SIGTERM)
        self.assertLess(took, EXIT_LIMIT)
        # At most the empty lines with which the wait asks for a fresh prompt.
        self.assertEqual(sim.sent()[len(sent):].strip(b"\r"), b"")
        self.assertIn("Still waiting. Esc ends the program.", vni.screen_text())

    def test_a_break_while_the_line_is_silent(self):
        program = common.program_lines(300)
        vni = self.start(share={"PART1.NC": program}, programs={"PART1.NC": common.OLD},
                         env={"VNI_PACK": "off"})
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
        self.freeze(vni)
        took = self.break_now(vni, signal.SIGTERM)
        # The attempt to leave the server has its 4 s, and then vni ends.
        self.assertGreater(took, 3.5)
        self.assertLess(took, EXIT_LIMIT)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
        # The screen as the break found it, and below it the last word: the server was not
        # left as found.
        screen = vni.screen_text()
        self.assertIn("Loading C:\\PROGRAMS\\PART1.NC -press Esc to terminate", screen)
        self.assertEqual(screen.rstrip("\n").split("\n")[-1].rstrip(), UNFINISHED, screen)


if __name__ == "__main__":
    unittest.main()
