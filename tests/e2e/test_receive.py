"""Receiving programs end to end: the real vni in tmux against tools/pisim (a real bash at
9600 bit/s). Menu item 1 lists /share (or the stick), the operator types a name, the
program comes in one command, after its sum and size (plain, or packed for 2 KB and more),
checked against the server's cksum, and lands in C:\\PROGRAMS (pisim's c/PROGRAMS) byte for
byte with CR LF line ends; what the operator sees and the commands vni sends are checked
along the way."""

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
# A program that a test must never see come over the line.
NEVER_FETCHED = b"G0 (NEVER FETCHED)\n"


def received(data):
    """A program as it must arrive: every non-empty line, each followed by CR LF."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    return b"".join(line + b"\r\n" for line in lines if line)


def last_row(text):
    """Row 11 of the menu for the outcome `text`: a text longer than 79 columns goes on in
    row 12, from its last blank within them (unless that leaves most of the row empty)."""
    text = "Last: " + text
    if len(text) <= 79:
        return text
    blank = text.rfind(" ", 0, 80)
    return text[:blank] if blank >= 39 else text[:79]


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

    def assert_not_fetched(self, vni):
        """Nothing was received: no program came over the line, none landed."""
        self.assertNotIn(NEVER_FETCHED.strip(), vni.pisim.received())
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])

    def test_a_new_program_arrives_byte_for_byte(self):
        share = {name: harness.recorded_program(name)
                 for name in ("lathe_pawn.ngc", "g20sub.ngc", "steve.ngc")}
        vni = self.start(share=share)
        self.choose_receive(vni)
        # The grid: five cells to a row at columns 2, 15, 28, 41 and 54.
        # A name longer than its cell is cut there, its last column a mark.
        self.assertEqual(vni.row(1), " g20sub.ngc   lathe_pawn.n\u00bbsteve.ngc")
        self.type_name(vni, "lathe_pawn.ngc")
        vni.wait_for_text("Loading C:\\PROGRAMS\\lathe_pawn.ngc -press Esc to terminate")
        self.wait_back_at_menu(vni)
        got = harness.read_file(vni.pisim.path("c", "PROGRAMS", "lathe_pawn.ngc"))
        self.assertEqual(got, received(harness.recorded_program("lathe_pawn.ngc")))
        self.assertTrue(got.endswith(b"\r\n M2\r\n"))  # the last line had no line end
        self.assertEqual(vni.row(11), last_row(
            "lathe_pawn.ngc copied to C:\\PROGRAMS\\lathe_pawn.ngc (150 lines, checked)"))
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        # 2414 bytes: it travels packed, once.
        self.assertEqual(vni.pisim.received().count(harness.PACKED_START["z"]), 1)
        self.exit(vni)

    def test_a_small_program_comes_with_cat_and_is_checked(self):
        vni = self.start(share={"O1.NC": b"%\nO1\nG0 X1\nM30\n%\n"})
        self.choose_receive(vni)
        self.type_name(vni, "O1.NC")
        self.wait_back_at_menu(vni)
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "O1.NC")),
                         b"%\r\nO1\r\nG0 X1\r\nM30\r\n%\r\n")
        self.assertEqual(vni.row(11), last_row(
            "O1.NC copied to C:\\PROGRAMS\\O1.NC (5 lines, checked)"))
        # The server gave its sum and size, then the program plain.
        self.assertIn(b"\x1eK" + harness.sum_text(b"%\nO1\nG0 X1\nM30\n%\n") + b" 17\r\n\x1eP\r\n",
                      vni.pisim.received())
        self.exit(vni)

    def test_a_utf8_name_is_shown_in_its_glyph_and_received_by_typing_it(self):
        name = "µsrv.nc"
        vni = self.start(share={name: b"G0 X1\nM30\n", "O1.NC": b"M30\n"})
        self.choose_receive(vni)
        self.assertEqual(vni.row(1), " O1.NC        µsrv.nc")
        self.type_name(vni, "µSRV.NC")  # the terminal sends the UTF-8 of µ
        self.wait_back_at_menu(vni)
        # The program lands under the server's name, asked for in its UTF-8 bytes.
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [name])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", name)),
                         b"G0 X1\r\nM30\r\n")
        self.assertEqual(vni.row(11), last_row(
            "µsrv.nc copied to C:\\PROGRAMS\\µsrv.nc (2 lines, checked)"))
        # The listing file keeps the server's name as it is.
        self.assertIn(name.encode("utf-8") + b"\r\n",
                      harness.read_file(vni.pisim.path("work", "finames.txt")))
        self.exit(vni)

    def test_every_utf8_name_is_received_by_typing_what_the_grid_shows(self):
        # (the server's name, what the grid shows, what is typed): an accented letter and °
        # (typed in the other letter case), box drawing, and a character without a glyph.
        cases = [("café°.nc", "café°.nc", "CAFÉ°.NC"), ("├─x.nc", "├─x.nc", "├─x.nc"),
                 ("a€.nc", "a?.nc", "A?.NC")]
        share = {name: b"G0 X%d\nM30\n" % i for i, (name, _, _) in enumerate(cases)}
        vni = self.start(share=share)
        # ls -1 sorts by bytes; the cells start at columns 2, 15, 28 and 41.
        grid = "".join(shown.ljust(13) for shown in ("a?.nc", "café°.nc", "├─x.nc"))
        for i, (name, shown, typed) in enumerate(cases):
            with self.subTest(name=name):
                self.choose_receive(vni)
                self.assertEqual(vni.row(1), " " + grid.rstrip())
                self.type_name(vni, typed)
                self.wait_back_at_menu(vni)
                self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", name)),
                                 b"G0 X%d\r\nM30\r\n" % i)
                self.assertEqual(vni.row(11), last_row(
                    "%s copied to C:\\PROGRAMS\\%s (2 lines, checked)" % (shown, shown)))
        self.assertEqual(sorted(vni.pisim.listdir("c", "PROGRAMS")), sorted(share))
        self.exit(vni)

    def test_lower_case_typed_gives_the_servers_name(self):
        vni = self.start(share={"PART1.NC": b"%\nO0001\nG0 X1\nM30\n%\n"})
        self.choose_receive(vni)
        self.type_name(vni, "part1.nc")
        self.wait_back_at_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["PART1.NC"])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")),
                         b"%\r\nO0001\r\nG0 X1\r\nM30\r\n%\r\n")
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
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PROG 3.NC")),
                         b"O3\r\nM30\r\n")
        self.exit(vni)

    def test_overwrite_no_asks_again_without_a_listing_then_yes_replaces(self):
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"part1.nc": b"OLD\r\n"})
        self.choose_receive(vni)
        listing = os.stat(vni.pisim.path("work", "finames.txt"))
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_keys("Escape", "Enter", "Left")
        vni.send_text("xn")
        # The prompt again on rows cleared of the name and the question.
        vni.wait_for_row(24, "File to receive:")
        self.assertEqual(vni.row(25), "")
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        vni.send_text("Y")
        self.wait_back_at_menu(vni)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["PART1.NC"])
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"NEW\r\n")
        # One listing: the file of names was written once.
        again = os.stat(vni.pisim.path("work", "finames.txt"))
        self.assertEqual((again.st_ino, again.st_mtime_ns), (listing.st_ino, listing.st_mtime_ns))
        self.exit(vni)

    def test_esc_and_empty_enter_send_nothing_more(self):
        for keys in (("Escape",), ("Enter",)):
            with self.subTest(keys=keys):
                vni = self.start(share={"PART1.NC": NEVER_FETCHED})
                self.choose_receive(vni)
                vni.send_text("PART")
                if keys == ("Enter",):
                    vni.send_keys("BSpace", "BSpace", "BSpace", "BSpace")
                vni.send_keys(*keys)
                self.wait_back_at_menu(vni)
                self.assert_not_fetched(vni)
                self.exit(vni)

    def test_a_name_not_in_the_listing(self):
        vni = self.start(share={"PART1.NC": NEVER_FETCHED})
        self.choose_receive(vni)
        self.type_name(vni, "PART2.NC")
        vni.wait_for_row(23, NOT_FOUND)
        vni.send_text(" ")
        self.wait_back_at_menu(vni)
        self.assert_not_fetched(vni)
        self.exit(vni)

    def test_a_hostile_entry_on_the_server_is_refused(self):
        # ls on a terminal writes the name quoted; the listing shows the name itself.
        vni = self.start(share={"a\\b..nc": NEVER_FETCHED, "PART1.NC": NEVER_FETCHED})
        self.choose_receive(vni)
        self.assertIn(" a\\b..nc", vni.row(1))
        self.type_name(vni, "a\\b..nc")
        vni.wait_for_row(23, NOT_PLAIN)
        vni.send_text(" ")
        self.wait_back_at_menu(vni)
        self.assert_not_fetched(vni)
        self.assertEqual(vni.pisim.listdir("c"), ["PROGRAMS"])
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.exit(vni)

    def test_a_directory_on_the_server_is_refused_by_the_server(self):
        vni = self.start(share={"adir/x": b"", "PART1.NC": b"G0\n"})
        self.choose_receive(vni)
        self.type_name(vni, "adir")
        self.wait_back_at_menu(vni)
        # The server's words, at once: a refusal is not a failed check to try again.
        # (a long result goes on in row 12)
        self.assertRegex((vni.row(11) + " " + vni.row(12)).strip(),
                         r"^Last: Not received: \S+ /share/adir: Is a directory$")
        # Asked once: a refusal is not tried again (the server said so once).
        self.assertEqual(vni.pisim.received().count(b"Is a directory"), 1)
        self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), [])
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.exit(vni)

    def test_from_the_stick_it_is_unmounted_afterwards(self):
        vni = self.start(options=["--stick"], stick={"O1000.NC": b"O1000\nM30\n"})
        vni.wait_for_text(USB_PROMPT, timeout=20)
        vni.send_text("U")
        vni.wait_for_text(EXIT_ITEM)
        self.choose_receive(vni)
        self.assertEqual(vni.row(1), " O1000.NC")
        self.type_name(vni, "o1000.nc")
        # After the receive the stick is unmounted, so the next probe asks again.
        vni.wait_for_text(USB_PROMPT, timeout=30)
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "O1000.NC")),
                         b"O1000\r\nM30\r\n")
        calls = [c.split("\t")[0] for c in vni.pisim.log_lines() if c.startswith("sudo")]
        self.assertEqual(calls, ["sudo -n mount /dev/sda1 usb -o umask=000", "sudo -n umount usb"])
        self.assertIn("exit 0", vni.pisim.log_lines()[-1])
        vni.send_text("N")
        vni.wait_for_text(EXIT_ITEM)
        self.assertEqual(vni.row(11), last_row(
            "O1000.NC copied to C:\\PROGRAMS\\O1000.NC (2 lines, checked)"))
        self.exit(vni)

    def overwriting_receive(self, vni):
        """Receives PART1.NC over the local one: gives how many bytes vni had sent when
        the overwrite question was answered."""
        self.choose_receive(vni)
        self.type_name(vni, "PART1.NC")
        vni.wait_for_row(24, "File to receive: PART1.NC " + QUESTION)
        before = len(vni.pisim.sent())
        vni.send_text("y")
        return before

    def bytes_up_to_the_fetch(self):
        """How many bytes vni sends up to the end of the command line that fetches
        PART1.NC in an overwriting receive (the first line after the answer), measured
        on a run without a fault: vni sends the same lines each time."""
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"PART1.NC": b"OLD\r\n"})
        before = self.overwriting_receive(vni)
        self.wait_back_at_menu(vni)
        sent = vni.pisim.sent()
        self.exit(vni)
        vni.close()
        vni.pisim.stop()
        end = sent.index(b"\r", before)
        self.assertTrue((harness.parse_guarded(sent[before:end]) or (0, b"", False))[2],
                        f"the fetch is not a checked command line: {sent[before:end]!r}")
        return end + 1

    def test_a_hang_up_during_the_transfer_keeps_the_old_program(self):
        # The line hangs up right after the command line that fetches the program, for
        # good: vni says so and waits for it; Esc ends it as an error does.
        after_fetch = self.bytes_up_to_the_fetch()
        vni = self.start(share={"PART1.NC": b"NEW\n"}, programs={"PART1.NC": b"OLD\r\n"},
                         options=["--hangup-after-sent", str(after_fetch)])
        self.overwriting_receive(vni)
        vni.wait_for_text("Waiting for it to come back", timeout=20)
        self.assertEqual(vni.row(1), f"The serial line was lost ({vni.pisim.com1}).")
        self.assertEqual(vni.row(2), "PART1.NC not received: the line was lost; nothing in "
                                     "C:\\PROGRAMS was changed")
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])  # no staging file left
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(timeout=15), 1)
        # The fetch went, and the line hung up before any of the program came.
        self.assertNotIn(b"NEW", vni.pisim.received())
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "PART1.NC")), b"OLD\r\n")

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
