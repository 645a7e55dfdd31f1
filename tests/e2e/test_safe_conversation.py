"""The conversation never harms the server: against the real bash behind tools/pisim, a
send that cannot start types nothing into the shell, an unreadable local program sends
nothing at all, the sequences that used to abort vni end in a message, and a stick that vni
mounted is unmounted at the same place, confirmed. Each test checks that nothing ran on
the server, that its shell still answers, and that the old programs are intact. (A stop
during a long receive is in test_checked_transfers, plain and packed.)"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MENU = "3. Exit file transfer program"
SEND_PROMPT = "File to send:"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
RECEIVE_FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
USB_PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"
COMM_ERROR = "Communication error-press any key to exit"
OLD = b"O1 (THE OLD ONE)\nG0 X0\nM30\n"
# A program whose lines would do harm if the shell ran them.
HARMFUL = b"G0 X1\r\ntouch /home/pi/RAN1\r\necho ran >/share/RAN2\r\nexit\r\nM30\r\n"


class SafeConversationTest(harness.VniTestCase):
    def start(self, share=None, programs=None, options=()):
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)
        vni = self.start_vni(pisim_options=list(options), setup=setup)
        return vni

    def menu(self, vni, timeout=20):
        vni.wait_for(lambda: MENU in vni.screen_text() and RECEIVE_FIELD not in
                     vni.screen_text() and CONFIRM not in vni.screen_text(),
                     timeout=timeout, what="the menu")

    def begin_send(self, vni, name):
        """Menu item 2 and the name. Gives what vni had sent once the name's field was up
        (the look for a stick that the menu's choice makes is done by then): what follows
        is the name's doing."""
        vni.send_text("2")
        vni.wait_for_text(SEND_PROMPT)
        at_the_field = len(vni.pisim.sent())
        vni.send_text(name)
        vni.send_keys("Enter")
        return at_the_field

    def receive(self, vni, name):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=20, what="the name field")
        vni.send_text(name)
        vni.send_keys("Enter")

    def assert_shell_answers(self, vni, name="O1.NC", data=OLD, overwrite=False):
        """A receive after the fault works at once: the shell took commands all along."""
        self.receive(vni, name)
        if overwrite:
            vni.wait_for_text(QUESTION)
            vni.send_text("y")
        vni.wait_for_text(f"{name} copied to C:\\PROGRAMS\\{name}", timeout=30)
        self.menu(vni)
        got = harness.read_file(vni.pisim.path("c", "PROGRAMS", name))
        self.assertEqual(got, data.replace(b"\n", b"\r\n"))

    def assert_nothing_ran(self, sim):
        self.assertFalse(os.path.exists(sim.path("home", "RAN1")))
        self.assertFalse(os.path.exists(sim.path("share", "RAN2")))
        self.assertTrue(sim.running(), sim.output())
        self.assertNotIn("the shell ended", sim.output())

    def test_a_directory_where_the_program_should_go_types_nothing_into_the_shell(self):
        vni = self.start(share={"O1.NC": OLD, "PROG.NC/keep": b"x"},
                         programs={"PROG.NC": HARMFUL})
        self.menu(vni)
        self.begin_send(vni, "PROG.NC")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")
        self.menu(vni)
        self.assertIn("PROG.NC NOT sent: /share/PROG.NC: Is a directory", vni.screen_text())
        # The take was refused: not a line of the program was typed.
        self.assertNotIn(b"touch /home/pi/RAN1", vni.pisim.sent())
        self.assertEqual(sorted(vni.pisim.listdir("share")), ["O1.NC", "PROG.NC"])
        self.assert_shell_answers(vni)
        self.assert_nothing_ran(vni.pisim)

    def test_a_remote_directory_that_cannot_take_the_file_types_nothing_into_the_shell(self):
        # The file cannot be opened on the server: the share is read-only, or the stick's
        # directory is gone. The take step never starts, and not a line of the program is
        # typed.
        def read_only(sim):
            os.chmod(sim.path("share"), 0o555)
            self.addCleanup(os.chmod, sim.path("share"), 0o755)

        def programs_gone(sim):
            os.rename(sim.path("stick", "PROGRAMS"), sim.path("stick", "AWAY"))
        cases = [  # the server, the source key, the fault, the remote directory, the reason
            # (the reader's sh names the hidden file it cannot create)
            ([], None, read_only, b"/share",
             "cannot create /share/.PROG.NC.vni-new: Permission denied"),
            (["--stick"], "u", programs_gone, b"usb/PROGRAMS",
             "cannot create usb/PROGRAMS/.PROG.NC.vni-new: Directory nonexistent"),
        ]
        for options, key, fault, remote, reason in cases:
            with self.subTest(remote=remote):
                vni = self.start(share={"O1.NC": OLD}, programs={"PROG.NC": HARMFUL},
                                 options=options)
                if key:
                    vni.wait_for_text(USB_PROMPT, timeout=20)
                    vni.send_text(key)
                self.menu(vni)
                fault(vni.pisim)
                self.begin_send(vni, "PROG.NC")
                vni.wait_for_text(CONFIRM)
                vni.send_keys("Enter")
                if key:  # the stick was unmounted after the send: the prompt again
                    vni.wait_for_text(USB_PROMPT, timeout=20)
                    vni.pisim.unplug()  # the next probes give the menu at once
                    vni.send_text("n")
                self.menu(vni)
                # (a long result goes on in row 12)
                self.assertRegex(vni.row(11) + " " + vni.row(12),
                                 r"^Last: PROG\.NC NOT sent: .*" + re.escape(reason))
                self.assertNotIn(b"touch /home/pi/RAN1", vni.pisim.sent())
                self.assert_shell_answers(vni)
                self.assert_nothing_ran(vni.pisim)
                self.assertFalse([n for n in os.listdir(vni.pisim.path("share"))
                                  if n != "O1.NC"])
                vni.close()
                vni.pisim.stop()

    def test_a_send_replaces_the_old_program_only_when_complete(self):
        vni = self.start(share={"O1.NC": OLD}, programs={"O1.NC": b"NEW\r\nM30\r\n"})
        self.menu(vni)
        self.begin_send(vni, "O1.NC")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")
        self.menu(vni)
        self.assertIn("O1.NC sent to /share/O1.NC (2 lines, checked)", vni.screen_text())
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O1.NC")), b"NEW\nM30\n")
        self.assertEqual(vni.pisim.listdir("share"), ["O1.NC"])  # no stray temporary file

    def test_a_local_directory_named_like_a_program_sends_nothing(self):
        vni = self.start(share={"O1.NC": OLD}, programs={"O7.NC/inside": b"G0\r\n"})
        self.menu(vni)
        before = self.begin_send(vni, "O7.NC")
        vni.wait_for_row(13, "    " + COMM_ERROR, timeout=15)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        # Not even a take command: the error's way out only leaves the server as the
        # orderly exit does.
        self.assertEqual(harness.sent_steps(vni.pisim.sent()[before:]), harness.LEAVE_STEPS)
        self.assert_nothing_ran(vni.pisim)
        # The server's shell is still logged in, at its own prompt.
        client = self.connect(vni.pisim)
        client.send_line("echo at-the-prompt")
        client.read_until(b"at-the-prompt")

    def test_send_names_that_reach_outside_are_refused(self):
        vni = self.start(programs={"O1.NC": OLD})
        self.menu(vni)
        for name in ("..\\O1.NC", "../O1.NC", "A:B", ".."):
            before = self.begin_send(vni, name)
            vni.wait_for_text("Not a plain file name of C:\\PROGRAMS-nothing was sent")
            self.assertEqual(vni.pisim.sent()[before:], b"")
            vni.send_text(" ")
            vni.wait_for(lambda: vni.row(1) == SEND_PROMPT, what="the prompt again")
            vni.send_keys("Escape")
            self.menu(vni)

    def test_no_after_the_listing_vanished_ends_in_a_message(self):
        vni = self.start(share={"O1.NC": OLD}, programs={"O1.NC": OLD})
        self.menu(vni)
        self.receive(vni, "O1.NC")
        vni.wait_for_text(QUESTION)
        vni.send_text("n")
        os.remove(vni.pisim.path("work", "finames.txt"))
        vni.wait_for(lambda: vni.row(24).startswith(RECEIVE_FIELD), what="the prompt again")
        vni.send_text("O1.NC")
        vni.send_keys("Enter")
        vni.wait_for_text("File not found-press any key to make another selection")
        vni.send_text(" ")
        self.menu(vni)
        self.assert_shell_answers(vni, overwrite=True)

    def test_a_missing_file_after_a_send_prompt_ends_in_a_message(self):
        vni = self.start(share={"O1.NC": OLD})
        self.menu(vni)
        self.begin_send(vni, "NONE.NC")
        vni.wait_for_text("File not found-press any key to return to file selection screen")
        vni.send_text(" ")
        vni.wait_for(lambda: vni.row(1) == SEND_PROMPT, what="the prompt again")
        vni.send_keys("Escape")
        self.menu(vni)
        # The send's handler stays in force: a listing that vanishes before the lookup
        # reaches it outside any send, which ends the program with its message.
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=20, what="the field")
        os.remove(vni.pisim.path("work", "finames.txt"))
        vni.send_text("O1.NC")
        vni.send_keys("Enter")
        vni.wait_for_row(13, "    " + COMM_ERROR, timeout=15)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assert_nothing_ran(vni.pisim)


class StickTest(harness.VniTestCase):
    def test_the_unmount_names_the_mount_point_and_is_confirmed(self):
        def setup(sim):
            harness.write_file(sim.path("stick", "PROGRAMS", "S1.NC"), b"G0 X5\nM30\n")
        vni = self.start_vni(pisim_options=["--stick"], setup=setup)
        vni.wait_for_text(USB_PROMPT, timeout=20)
        vni.send_text("u")
        vni.wait_for_text(MENU, timeout=20)
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=20, what="the field")
        vni.send_text("S1.NC")
        vni.send_keys("Enter")
        # The stick is still plugged: after the receive it is offered again, and the menu
        # then tells that it was released.
        vni.wait_for_text(USB_PROMPT, timeout=30)
        vni.send_text("n")
        vni.wait_for_text(MENU, timeout=20)
        self.assertEqual(vni.row(11),
                         "Last: S1.NC copied to C:\\PROGRAMS\\S1.NC (2 lines, checked)")
        self.assertEqual(vni.row(12), "USB stick unmounted: it can be removed")
        log = vni.pisim.log_lines()
        mounts = [line for line in log if line.startswith("sudo -n mount")]
        umounts = [line for line in log if line.startswith("sudo -n umount")]
        self.assertEqual(len(mounts), 1, log)
        self.assertTrue(umounts and "exit 0" in umounts[-1], log)
        cwd = re.search(r"cwd ([^,]+)", mounts[0]).group(1)
        self.assertIn("cwd " + cwd, umounts[-1])  # the same directory, the same "usb"
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "S1.NC")),
                         b"G0 X5\r\nM30\r\n")

    def test_a_failed_mount_keeps_the_share_and_says_so(self):
        def setup(sim):
            harness.write_file(sim.path("home", "usb"), b"a file in the way")
        vni = self.start_vni(pisim_options=["--stick"], setup=setup)
        vni.wait_for_text(USB_PROMPT, timeout=20)
        vni.send_text("u")
        vni.wait_for_text(MENU, timeout=20)
        # The server's reason, on the menu, wrapped onto a second row, then the source.
        self.assertEqual(vni.row(12) + " " + vni.row(13),
                         "USB stick not mounted (mount: /home/pi/usb: mount point is not a "
                         "directory.); using the network share /share")
        self.assertEqual(vni.row(14), "Programs on the server: /share (network share)")
        self.assertEqual(vni.pisim.home_entries(), ["usb"])  # the file in the way stays
        # Nothing to unmount at the exit.
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual([line for line in vni.pisim.log_lines() if "umount" in line], [])


if __name__ == "__main__":
    unittest.main()
