"""C:\\PROGRAMS missing, end to end against tools/pisim: vni makes it at its start where it
can and says so; where it cannot (a file of that name in the way, no permission), it says
why and the menu stays, and a receive or a send says that the directory is missing
without asking the server for anything. And every way out through an error (the send's
and the receive's handlers, the receive's check of the local file, the fatal stop) leaves
the server as the orderly exit does: no reader runs, and the shell's echo is back."""

import os
import shutil
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_faults_line as common  # noqa: E402
import test_faults_local as local  # noqa: E402
import test_guard_faults  # noqa: E402

PROGRAM = b"%\nO1234\nG0 X1 Y2\nM30\n%\n"
START = harness.START_STEPS + [("guarded", harness.LSBLK)]
LEAVE = harness.LEAVE_STEPS


class LocalDirCase(local.LocalFaultCase):
    def start_without_programs(self, in_place=None, menu=True, env=None):
        """vni with no c/PROGRAMS; in_place(path), if given, puts something where it
        would be. share/ holds O1234.NC."""
        def setup(sim):
            harness.write_file(sim.path("share", "O1234.NC"), PROGRAM)
            shutil.rmtree(sim.path("c", "PROGRAMS"))
            if in_place:
                in_place(sim.path("c", "PROGRAMS"))
        vni = self.start_vni(setup=setup, env=env)
        if menu:
            vni.wait_for_text(common.MENU, timeout=20)
        return vni

    def words(self, vni, first=1, last=25):
        """The screen's rows `first` to `last` as one text, each row's blanks at its
        ends taken away (a message wrapped over rows reads as it was written)."""
        return " ".join(vni.row(r).strip() for r in range(first, last + 1) if vni.row(r).strip())


class MissingProgramsTest(LocalDirCase):
    def test_made_at_the_start_said_on_the_first_menu_and_used(self):
        vni = self.start_without_programs()
        programs = vni.pisim.path("c", "PROGRAMS")
        self.assertTrue(os.path.isdir(programs))
        said = "Created C:\\PROGRAMS (%s) for the programs." % programs
        self.assertIn(said, self.words(vni, 11))
        self.receive(vni, "O1234.NC", overwrite=False)
        self.wait_for_menu(vni)
        self.assertEqual(self.programs(vni.pisim), {"O1234.NC": common.as_received(PROGRAM)})
        # Said once: the menu after the receive has the receive's result alone.
        self.assertNotIn("Created", self.words(vni, 11))
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_one_that_stands_in_another_letter_case_is_used_as_it_is(self):
        vni = self.start_without_programs(in_place=lambda path: os.mkdir(path[:-8] + "programs"))
        self.assertEqual(vni.pisim.listdir("c"), ["programs"])
        self.assertNotIn("Created", vni.screen_text())
        self.receive(vni, "O1234.NC", overwrite=False)
        self.wait_for_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "programs"), ["O1234.NC"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def assert_refused_and_menu_stays(self, vni, reason):
        programs = vni.pisim.path("c", "PROGRAMS")
        missing = "C:\\PROGRAMS (%s) is missing and could not be created: %s." % (programs,
                                                                                 reason)
        self.assertIn(missing, self.words(vni, 11))
        before = vni.pisim.sent_steps()
        self.assertEqual(before, START)
        for key, nothing in (("1", "Nothing received"), ("2", "Nothing sent")):
            vni.send_text(key)
            vni.wait_for(lambda: "Last: %s: %s" % (nothing, missing) in self.words(vni, 11),
                         timeout=20, what="the transfer refused")
            self.wait_for_menu(vni)
        # Neither transfer asked the server for anything but the look for a stick (at the
        # menu's choice, and before the menu again), and nothing landed anywhere.
        self.assertEqual(vni.pisim.sent_steps(), START + [("guarded", harness.LSBLK)] * 4)
        self.assertEqual(vni.pisim.listdir("share"), ["O1234.NC"])
        self.assertEqual(vni.pisim.listdir("work"), [])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        test_guard_faults.assert_left_as_found(self, vni.pisim)

    def test_a_file_in_the_way(self):
        vni = self.start_without_programs(
            in_place=lambda path: harness.write_file(path, b"not a directory\n"))
        self.assert_refused_and_menu_stays(vni, "a file of that name is in the way")
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS")), b"not a directory\n")

    def test_no_permission(self):
        # Root may write anywhere: as root the test runs vni as nobody.
        if local.IS_ROOT:
            self.run_as_nobody()
            self.start_pisim_as_nobody()

        def setup(sim):
            harness.write_file(sim.path("share", "O1234.NC"), PROGRAM)
            os.rmdir(sim.path("c", "PROGRAMS"))
            os.chmod(sim.path("c"), stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP |
                     stat.S_IROTH | stat.S_IXOTH)
            self.addCleanup(os.chmod, sim.path("c"), 0o755)
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(common.MENU, timeout=20)
        self.assert_refused_and_menu_stays(
            vni, "no permission to create it in %s" % vni.pisim.path("c"))
        self.assertEqual(vni.pisim.listdir("c"), [])


class ErrorEndsTest(LocalDirCase):
    """Each way out through an error leaves the server as the orderly exit does, and
    whatever the error was, nothing of a transfer was started on the server."""

    def assert_left(self, vni, commands):
        """vni ended with status 1, having typed `commands` guarded commands after the
        start-up and then the leaving steps: the reader confirmed at its prompt, its exit,
        the echo back. The server's shell is as vni found it."""
        self.assertEqual(vni.wait_for_exit(timeout=20), 1)
        steps = vni.pisim.sent_steps()
        self.assertEqual(steps[:len(START)], START)
        self.assertEqual(steps[len(START):], [("guarded", steps[len(START) + i][1])
                                              for i in range(commands)] + LEAVE)
        test_guard_faults.assert_left_as_found(self, vni.pisim)

    def test_the_sends_communication_error(self):
        vni = self.start(programs={"O7.NC/inside": b"G0\r\n"})
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text("O7.NC")
        vni.send_keys("Enter")
        vni.wait_for_row(13, "    " + common.COMM_ERROR, timeout=15)
        self.assertRegex(vni.row(14), r"^    Error  75 at:  \d+$")
        vni.send_text(" ")
        self.assert_left(vni, 1)  # the look for a stick; no take command
        self.assertEqual(vni.pisim.listdir("share"), [])

    def test_the_receives_check_of_the_local_file(self):
        vni = self.start(share={"O1234.NC": PROGRAM}, programs={"O1234.NC/inside": b"G0\r\n"})
        self.receive(vni, "O1234.NC", overwrite=False)
        vni.wait_for_row(22, "oops  75  at  311", timeout=15)
        self.assert_left(vni, 2)  # without a key; the look for a stick and the listing
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["O1234.NC"])
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS", "O1234.NC"), ["inside"])

    def test_the_receives_error(self):
        self.run_vni_as("prlimit --fsize=20000")
        vni = self.start(share={"PART1.NC": local.NEW}, options=["--baud", "115200"])
        self.receive(vni, "PART1.NC", overwrite=False)
        vni.wait_for_text("Error  61  occurred", timeout=30)
        vni.send_text(" ")
        self.assert_left(vni, 3)  # the look for a stick, the listing and the fetch
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])

    def test_the_fatal_stop(self):
        # After a send cancelled at its confirmation a failure is fatal: here the listing
        # file of the next receive cannot be made.
        vni = self.start(share={"O1234.NC": PROGRAM}, programs={"O9.NC": b"G0\r\n"})
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text("O9.NC")
        vni.send_keys("Enter")
        vni.wait_for_text(common.CONFIRM)
        vni.send_keys("Escape")
        self.wait_for_menu(vni)
        os.mkdir(vni.pisim.path("work", "finames.txt"))
        vni.send_text("1")
        vni.wait_for(lambda: "Fatal error" in vni.screen_text(), timeout=15, what="the stop")
        self.assert_left(vni, 3)  # the looks for a stick at each choice and the menu's
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["O9.NC"])
        self.assertEqual(vni.pisim.listdir("share"), ["O1234.NC"])

    def test_a_silent_server_holds_the_way_out_a_few_seconds_at_most(self):
        vni = self.start(programs={"O7.NC/inside": b"G0\r\n"})
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        self.freeze(vni)
        vni.send_text("O7.NC")
        vni.send_keys("Enter")
        began = time.monotonic()
        vni.wait_for_row(13, "    " + common.COMM_ERROR, timeout=15)
        # The leaving steps had about 4 s.
        self.assertLess(time.monotonic() - began, 7)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(timeout=5), 1)
        # The last word says what was left undone, below the handler's message.
        self.assertEqual(vni.row(13), "    " + common.COMM_ERROR)
        self.assertIn("\nvni ended before it had left the server as found; its next start "
                      "does the rest.\n", vni.screen_text())


if __name__ == "__main__":
    unittest.main()
