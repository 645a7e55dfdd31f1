"""vni killed at every stage of a receive, end to end against tools/pisim: while the
listing comes, in the name field, at the overwrite question, while the program streams
in, and while a silent server keeps the transfer waiting. SIGTERM and SIGHUP act as
Ctrl+Break: vni ends (status 3) as soon as it has left the server as it found it (at
most its 2 s for that), with the terminal restored and its last screen left visible. SIGKILL leaves no chance to restore anything, but in every case C:\\PROGRAMS
holds the old program, whole, and nothing else; a vni started afterwards receives
normally."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_break  # noqa: E402
import test_faults_line as common  # noqa: E402

PROGRAM = common.program_lines(300)  # about 9 KB: 10 s at 9600 bit/s
SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGKILL)


class KillTest(common.FaultCase):
    line_rate = 9600  # what it does comes in the middle of a transfer

    def setUp(self):
        super().setUp()
        # vni runs through a wrapper that records the terminal's modes once it has ended.
        self.modes_path = os.path.join(self.tmp, "stty.after")
        wrapper = os.path.join(self.tmp, "vni-wrapper")
        with open(wrapper, "w", encoding="ascii") as f:
            f.write('#!/bin/sh\n%s; s=$?; stty -a > %s 2>&1; exit $s\n'
                    % (harness.VNI_BINARY, self.modes_path))
        os.chmod(wrapper, 0o755)
        old = harness.VNI_BINARY
        harness.VNI_BINARY = wrapper
        self.addCleanup(setattr, harness, "VNI_BINARY", old)

    def vni_pid(self, vni):
        """vni's own process: the child of the wrapper that the pane runs."""
        wrapper = vni.pid()
        with open(f"/proc/{wrapper}/task/{wrapper}/children", encoding="ascii") as f:
            return int(f.read().split()[0])

    def modes(self):
        with open(self.modes_path, encoding="ascii", errors="replace") as f:
            words = re.split(r"[\s;]+", f.read())
        return {w for w in words if w.lstrip("-") in ("icanon", "echo", "isig", "icrnl", "opost")}

    def kill_at(self, reach, still_visible, share=None, silent=False):
        """For each signal: a fresh server and vni, brought to the stage by reach(vni),
        then the signal. A break ends vni within its 2 s of leaving the server, and where
        the server answers (not `silent`) leaves its shell running nothing."""
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                vni = self.start(share=share or {"PART1.NC": PROGRAM},
                                 programs={"PART1.NC": common.OLD})
                reach(vni)
                before = time.monotonic()
                os.kill(self.vni_pid(vni), sig)
                status = vni.wait_for_exit(timeout=test_break.EXIT_LIMIT + 5)
                took = time.monotonic() - before
                if sig != signal.SIGKILL:
                    self.assertLess(took, test_break.EXIT_LIMIT)
                    if not silent:
                        harness.wait_until(lambda: test_break.shell_children(vni.pisim) == [],
                                           5, "the server's shell to run nothing")
                        self.assertTrue(vni.pisim.sent().endswith(b"stty echo\r"))
                self.assertEqual(os.listdir(vni.pisim.path("c", "PROGRAMS")), ["PART1.NC"])
                self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
                if sig == signal.SIGKILL:
                    self.assertEqual(status, 128 + signal.SIGKILL)
                    self.receive_again(vni)
                else:
                    self.assertEqual(status, 3)
                    self.assertEqual(self.modes(), {"icanon", "echo", "isig", "icrnl", "opost"})
                    self.assertIn(still_visible, vni.screen_text())
                os.remove(self.modes_path)
                self.thaw(vni)
                vni.pisim.stop()

    def receive_again(self, killed):
        """A new vni on the same server and directories receives the program whole."""
        sim = killed.pisim
        self.thaw(killed)
        workdir = sim.root + "-again"
        os.makedirs(workdir)
        vni = harness.Vni(sim, workdir)
        self.addCleanup(vni.close)
        vni.wait_for_text(common.MENU, timeout=40)
        self.choose_receive(vni)
        self.receive_name(vni, "PART1.NC", overwrite=True)
        self.wait_for_menu(vni, timeout=40)
        self.assertEqual(self.programs(sim), {"PART1.NC": common.as_received(PROGRAM)})
        self.assertEqual(sim.listdir("work"), ["finames.txt"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_while_the_listing_comes(self):
        share = {"P%04d.NC" % i: b"G0\n" for i in range(400)}
        share["PART1.NC"] = PROGRAM

        def reach(vni):
            vni.send_text("1")
            vni.wait_for_text(" P0010.NC", timeout=20)
        self.kill_at(reach, "P0010.NC", share=share)

    def test_in_the_name_field(self):
        def reach(vni):
            self.choose_receive(vni)
            vni.send_text("PAR")
            vni.wait_for_text("File to receive: PAR")
        self.kill_at(reach, "File to receive: PAR")

    def test_at_the_overwrite_question(self):
        def reach(vni):
            self.choose_receive(vni)
            vni.send_text("PART1.NC")
            vni.send_keys("Enter")
            vni.wait_for_text(common.QUESTION)
        self.kill_at(reach, common.QUESTION)

    def test_while_the_program_streams_in(self):
        def reach(vni):
            self.choose_receive(vni)
            self.receive_name(vni, "PART1.NC", overwrite=True)
            vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
        self.kill_at(reach, "Loading C:\\PROGRAMS\\PART1.NC -press Esc to terminate")

    def test_while_a_silent_server_keeps_the_transfer_waiting(self):
        def reach(vni):
            self.choose_receive(vni)
            self.receive_name(vni, "PART1.NC", overwrite=True)
            vni.wait_for(lambda: len(self.shown_lines(vni)) >= 10, what="program lines")
            self.freeze(vni)
        self.kill_at(reach, "Loading C:\\PROGRAMS\\PART1.NC -press Esc to terminate",
                     silent=True)


if __name__ == "__main__":
    unittest.main()
