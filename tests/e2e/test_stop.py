"""A stop that needs no interrupt, end to end against tools/pisim at 9600 bit/s, on a
server whose login shell started with SIGINT ignored (as one started by a process that
ignores it): Ctrl-C interrupts none of its commands. A key in a plain, base64 or raw send
still ends the server's copy (by its end line, or by the raw read's quiet time), the
temporary file goes, the old program stays whole, nothing of the take is left running,
and the same session then sends the program exactly and leaves the shell as it found
it. A break in a plain send does the same before vni ends."""

import os
import random
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_faults_line as common  # noqa: E402

OLD_COPY = b"O7 (THE SERVER'S OLD COPY)\nM30\n"
# What a take runs on the server while it reads the program.
TAKE_COMMANDS = {"sed", "base64", "gunzip", "xz", "head", "dd", "cat"}
FORMS = {"plain": {"VNI_PACK": "off"}, "base64": {"VNI_PACK": "base64"},
         "raw": {"VNI_PACK": "on"}}


def scattered_program():
    """About 20 KB whose numbers pack poorly: some seconds on the line in every form."""
    rng = random.Random(7)
    return b"".join(b"N%05d G1 X%.3f Y%.3f Z%.3f F%d\r\n"
                    % (i, rng.uniform(-500, 500), rng.uniform(-500, 500),
                       rng.uniform(-50, 0), rng.randrange(100, 3000))
                    for i in range(500))


def take_processes(sim):
    """The names of the take's commands that run below the server's login shell."""
    names = []
    for pid in harness.descendant_pids(sim.login_shell()):
        try:
            name = harness.read_file(f"/proc/{pid}/comm").strip().decode()
        except FileNotFoundError:
            continue
        if name in TAKE_COMMANDS:
            names.append(name)
    return names


class StopWithoutInterruptTest(common.FaultCase):
    line_rate = 9600  # what it does comes in the middle of a transfer

    def start_under_way(self, env):
        program = scattered_program()
        vni = self.start(programs={"O5.NC": program}, share={"O5.NC": OLD_COPY},
                         options=["--ignore-interrupt"], env=env)
        before = len(vni.pisim.sent())
        self.start_send(vni, "O5.NC")
        # The server's file is open and a good part of the program has gone.
        vni.wait_for(lambda: ".O5.NC.vni-new" in vni.pisim.listdir("share")
                     and len(vni.pisim.sent()) > before + 3000, timeout=60,
                     what="the send under way")
        return vni, program

    def assert_take_ended(self, sim):
        self.assertEqual(sim.listdir("share"), ["O5.NC"])
        self.assertEqual(harness.read_file(sim.path("share", "O5.NC")), OLD_COPY)
        harness.wait_until(lambda: take_processes(sim) == [], 10, "the take's commands to end")

    def test_a_key_ends_the_take_in_each_form(self):
        for form, env in FORMS.items():
            with self.subTest(form=form):
                vni, program = self.start_under_way(env)
                vni.send_keys("Escape")
                vni.wait_for_text("O5.NC NOT sent: stopped; /share/O5.NC was not changed",
                                  timeout=30)
                self.assert_take_ended(vni.pisim)
                # The session goes on: the next send lands exactly, no command of it taken
                # for program text.
                self.assert_send_lands(vni, "O5.NC", program, 500, timeout=120)
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(), 0)
                self.assertIn("echo", harness.shell_modes(vni.pisim))
                vni.pisim.stop()

    def test_a_break_ends_the_take_before_vni_ends(self):
        vni, _ = self.start_under_way(FORMS["plain"])
        pid = vni.pid()
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(vni.wait_for_exit(), 3)
        self.assert_take_ended(vni.pisim)
        # The reader has ended too, and the shell's echo is back on.
        harness.wait_until(lambda: harness.child_pids(vni.pisim.login_shell()) == [], 10,
                           "the shell to run nothing")
        self.assertIn("echo", harness.shell_modes(vni.pisim))


if __name__ == "__main__":
    unittest.main()
