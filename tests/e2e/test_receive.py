"""Receiving programs end to end: the real vni in tmux against tools/pisim (a real bash at
9600 bit/s). Menu item 1 lists /share (or the stick), the operator types a name, the
program comes with "cat" and lands in C:\\PROGRAMS (pisim's c/PROGRAMS) byte for byte with
CR LF line ends; what the operator sees and what vni sends are checked along the way."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXIT_ITEM = "3. Exit file transfer program"
FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
NOT_FOUND = "File not found-press any key to make another selection"
NOT_PLAIN = "Not a plain file name-press any key to make another selection"
USB_PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"
LISTING_COMMANDS = [b"cd /share", b"ls -1", b"stty -echo", b"cd ~"]


def received(data):
    """A program as it must arrive: every non-empty line, each followed by CR LF."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    return b"".join(line + b"\r\n" for line in lines if line)


def sent_lines(sim):
    return [line for line in sim.sent_lines() if line]


class ReceiveTest(harness.VniTestCase):
    def start(self, share=None, programs=None, options=(), stick=None):
        """vni at its menu; share/, c/PROGRAMS and stick/PROGRAMS filled first."""
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs),
                                 (os.path.join("stick", "PROGRAMS"), stick)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)
        vni = self.start_vni(pisim_options=list(options), setup=setup)
        if stick is None:
            vni.wait_for_text(EXIT_ITEM, timeout=20)
        return vni

    def choose_receive(self, vni):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=20, what="the name field")

    def type_name(self, vni, name):
        vni.send_text(name)
        vni.send_keys("Enter")

    def wait_back_at_menu(self, vni):
        vni.wait_for(lambda: EXIT_ITEM in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=30, what="the menu again")

    def exit(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)

    def test_a_new_program_arrives_byte_for_byte(self):
        share = {name: harness.recorded_program(name)
                 for name in ("lathe_pawn.ngc", "g20sub.ngc", "steve.ngc")}
        vni = self.start(share=share)
        self.choose_receive(vni)
        # The grid: five cells to a row at columns 2, 15, 28, 41 and 54.
        # A name longer than its cell runs into the next one, whose name is written over it.
        self.assertEqual(vni.row(1), " g20sub.ngc   lathe_pawn.ngsteve.ngc")
        self.type_name(vni, "lathe_pawn.ngc")
        vni.wait_for_text("Loading C:\\PROGRAMS\\lathe_pawn.ngc -press Esc to terminate")
        vni.wait_for_text("lathe_pawn.ngc copied to C:\\PROGRAMS\\lathe_pawn.ngc", timeout=30)
        self.wait_back_at_menu(vni)
        got = harness.read_file(vni.pisim.path("c", "PROGRAMS", "lathe_pawn.ngc"))
        self.assertEqual(got, received(harness.recorded_program("lathe_pawn.ngc")))
        self.assertTrue(got.endswith(b"\r\n M2\r\n"))  # the last line had no line end
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.assertEqual(sent_lines(vni.pisim)[2:],
                         LISTING_COMMANDS + [b"stty -echo", b"cat /share/lathe_pawn.ngc", b"lsblk"])
        self.exit(vni)

    def test_lower_case_typed_gives_the_servers_name(self):
        vni = self.start(share={"PART1.NC": b"%\nO0001\nG0 X1\nM30\n%\n"})
        self.choose_receive(vni)
        self.type_name(vni, "part1.nc")
        self.wait_back_at_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["PART1.NC"])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")),
                         b"%\r\nO0001\r\nG0 X1\r\nM30\r\n%\r\n")
        self.assertIn(b"cat /share/PART1.NC", sent_lines(vni.pisim))
        self.exit(vni)

    def test_names_that_ls_quotes_are_listed_and_received_as_they_are(self):
        vni = self.start(share={"PROG 3.NC": b"O3\nM30\n", "it's.nc": b"O4\nM30\n"})
        self.choose_receive(vni)
        self.assertEqual(vni.row(1), " PROG 3.NC    it's.nc")
        self.type_name(vni, "prog 3.nc")
        self.wait_back_at_menu(vni)
        self.choose_receive(vni)
        self.type_name(vni, "IT'S.NC")
        self.wait_back_at_menu(vni)
        self.assertEqual(sorted(vni.pisim.listdir("c", "PROGRAMS")), ["PROG 3.NC", "it's.nc"])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "it's.nc")),
                         b"O4\r\nM30\r\n")
        self.assertIn(b"cat /share/'PROG 3.NC'", sent_lines(vni.pisim))
        self.assertIn(b"cat /share/'it'\\''s.nc'", sent_lines(vni.pisim))
        self.exit(vni)

    def test_overwrite_no_asks_again_without_a_listing_then_yes_replaces(self):
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"part1.nc": b"OLD\r\n"})
        self.choose_receive(vni)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_keys("Escape", "Enter", "Left")
        vni.send_text("xn")
        vni.wait_for_row(24, "File to receive:  ART1.NC " + QUESTION)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_text("Y")
        self.wait_back_at_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["PART1.NC"])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"NEW\r\n")
        self.assertEqual(sent_lines(vni.pisim).count(b"ls -1"), 1)
        self.exit(vni)

    def test_esc_and_empty_enter_send_nothing_more(self):
        for keys in (("Escape",), ("Enter",)):
            with self.subTest(keys=keys):
                vni = self.start(share={"PART1.NC": b"G0\n"})
                self.choose_receive(vni)
                vni.send_text("PART")
                if keys == ("Enter",):
                    vni.send_keys("BSpace", "BSpace", "BSpace", "BSpace")
                vni.send_keys(*keys)
                self.wait_back_at_menu(vni)
                self.assertEqual(sent_lines(vni.pisim)[2:], LISTING_COMMANDS + [b"lsblk"])
                self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])
                self.exit(vni)

    def test_a_name_not_in_the_listing(self):
        vni = self.start(share={"PART1.NC": b"G0\n"})
        self.choose_receive(vni)
        self.type_name(vni, "PART2.NC")
        vni.wait_for_row(23, NOT_FOUND)
        vni.send_text(" ")
        self.wait_back_at_menu(vni)
        self.assertEqual(sent_lines(vni.pisim)[2:], LISTING_COMMANDS + [b"lsblk"])
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])
        self.exit(vni)

    def test_a_hostile_entry_on_the_server_is_refused(self):
        # ls on a terminal writes the name quoted; the listing shows the name itself.
        vni = self.start(share={"a\\b..nc": b"G0\n", "PART1.NC": b"G0\n"})
        self.choose_receive(vni)
        self.assertIn(" a\\b..nc", vni.row(1))
        self.type_name(vni, "a\\b..nc")
        vni.wait_for_row(23, NOT_PLAIN)
        vni.send_text(" ")
        self.wait_back_at_menu(vni)
        self.assertEqual(sent_lines(vni.pisim)[2:], LISTING_COMMANDS + [b"lsblk"])
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])
        self.assertEqual(vni.pisim.listdir("c"), ["PROGRAMS"])
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.exit(vni)

    def test_a_directory_on_the_server_is_refused_by_cat(self):
        vni = self.start(share={"adir/x": b"", "PART1.NC": b"G0\n"})
        self.choose_receive(vni)
        self.type_name(vni, "adir")
        vni.wait_for_text("Not received: cat: /share/adir: Is a directory", timeout=20)
        self.wait_back_at_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.exit(vni)

    def test_from_the_stick_it_is_unmounted_afterwards(self):
        vni = self.start(options=["--stick"], stick={"O1000.NC": b"O1000\nM30\n"})
        vni.wait_for_text(USB_PROMPT, timeout=20)
        vni.send_text("U")
        vni.wait_for_text(EXIT_ITEM)
        self.choose_receive(vni)
        self.type_name(vni, "o1000.nc")
        # After the receive the stick is unmounted, so the next probe asks again.
        vni.wait_for_text(USB_PROMPT, timeout=30)
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "O1000.NC")),
                         b"O1000\r\nM30\r\n")
        lines = sent_lines(vni.pisim)
        cat = lines.index(b"cat usb/PROGRAMS/O1000.NC")
        self.assertEqual(lines[cat - 5:cat + 3],
                         [b"cd usb/PROGRAMS", b"ls -1", b"stty -echo", b"cd ~", b"stty -echo",
                          b"cat usb/PROGRAMS/O1000.NC", b"sudo umount /media/usb", b"lsblk"])
        calls = [c for c in vni.pisim.log_lines() if c.startswith("sudo")]
        self.assertEqual(len(calls), 2)
        self.assertTrue(calls[1].startswith("sudo umount /media/usb"), calls)
        vni.send_text("N")
        vni.wait_for_text(EXIT_ITEM)
        self.exit(vni)

    def test_a_hang_up_during_the_transfer_keeps_the_old_program(self):
        # vni sends 80 bytes up to and including the "cat" command line (start-up, lsblk,
        # the listing, stty -echo, cat); the line hangs up right after them.
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"PART1.NC": b"OLD\r\n"},
                         options=["--hangup-after-sent", "80"])
        self.choose_receive(vni)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_text("y")
        vni.wait_for_text("Error  57  occurred", timeout=20)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(timeout=15), 1)
        self.assertEqual(sent_lines(vni.pisim)[-1], b"cat /share/PART1.NC")
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"OLD\r\n")

    def test_after_a_receive_a_failure_in_the_menu_reaches_the_receive_handler(self):
        # The hang-up comes after the next "lsblk" (80 + 6 bytes): its reply read fails.
        vni = self.start(share={"PART1.NC": b"G0\n"}, options=["--hangup-after-sent", "86"])
        self.choose_receive(vni)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_text("Error  57  occurred", timeout=30)
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"G0\r\n")
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(timeout=15), 1)
        self.assertEqual(sent_lines(vni.pisim)[-1], b"lsblk")

    def test_a_full_disk_shows_the_error_and_keeps_the_old_program(self):
        def full_staging(sim):
            os.symlink("/dev/full", sim.path("work", "vni-staging.tmp"))
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"PART1.NC": b"OLD\r\n"})
        full_staging(vni.pisim)
        self.choose_receive(vni)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_text("y")
        vni.wait_for_text("Error  61  occurred", timeout=20)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(timeout=15), 1)
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"OLD\r\n")


if __name__ == "__main__":
    unittest.main()
