"""The listing end to end: the real vni in tmux against tools/pisim (a real bash at
9600 bit/s). Menu item 1 lists /share as a grid of five cells to a row on rows 1 to 22,
the last cell counting the names that do not fit, and every name goes to finames.txt."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXIT_ITEM = "3. Exit file transfer program"
FIELD = "File to receive:"


def grid_row(names):
    row = [" "] * 80
    for i, name in enumerate(names):
        column = 1 + 13 * i
        row[column:column + len(name)] = name
    return "".join(row[:80]).rstrip()


class ListingTest(harness.VniTestCase):
    def list_share(self, names):
        def setup(sim):
            for name in names:
                harness.write_file(sim.path("share", name), b"G0\n")
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
        return vni

    def leave(self, vni):
        vni.send_keys("Escape")
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)

    def test_130_programs_fill_the_grid_and_all_are_in_finames(self):
        names = [f"O{1000 + i}.NC" for i in range(1, 131)]
        vni = self.list_share(names)
        screen = vni.screen()
        for row in range(1, 22):
            self.assertEqual(screen[row - 1], grid_row(names[(row - 1) * 5:row * 5]), f"row {row}")
        # 109 names shown; the 110th cell tells how many more there are.
        self.assertEqual(screen[21], grid_row(names[105:109] + ["+21 more"]))
        self.assertEqual(screen[22], "")
        listing = harness.read_file(vni.pisim.path("work", "finames.txt"))
        self.assertEqual(listing, b"".join(n.encode() + b"\r\n" for n in names))
        self.leave(vni)

    def test_names_holding_ls_and_blanks_are_listed(self):
        # ls on a terminal quotes a name holding a blank; the entry is the name itself.
        vni = self.list_share(["bolts.nc", "drills.nc", "my prog.nc", "PART1.NC"])
        self.assertEqual(vni.row(1), grid_row(["PART1.NC", "bolts.nc", "drills.nc", "my prog.nc"]))
        listing = harness.read_file(vni.pisim.path("work", "finames.txt"))
        self.assertEqual(listing, b"PART1.NC\r\nbolts.nc\r\ndrills.nc\r\nmy prog.nc\r\n")
        # The listing's step runs in a subshell: the command reader (and the shell below
        # it) stays in its home directory.
        shell = vni.pisim.login_shell()
        readers = harness.child_pids(shell)
        self.assertTrue(readers, "no command reader runs")
        self.assertEqual({os.readlink(f"/proc/{pid}/cwd") for pid in [shell, *readers]},
                         {"/home/pi"})
        self.leave(vni)

    def test_a_share_that_cannot_be_entered_says_why_and_lists_nothing(self):
        def setup(sim):
            harness.write_file(sim.path("share", "PART1.NC"), b"G0\n")
            os.chmod(sim.path("share"), 0o000)
            self.addCleanup(os.chmod, sim.path("share"), 0o755)
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
        # The words of the reader's shell (sh), without its tokens.
        self.assertRegex(vni.row(1), r"^The server cannot list /share: sh: (\d+: )?cd: "
                         r"(can't cd to /share|/share: Permission denied)$")
        self.assertEqual(vni.screen()[1:23], [""] * 22)
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), b"")
        self.leave(vni)

    def test_an_empty_share_gives_an_empty_listing(self):
        vni = self.list_share([])
        self.assertEqual(vni.screen()[:23], [""] * 23)
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), b"")
        self.leave(vni)


class PausedListingTest(harness.VniTestCase):
    """A server that stops in the middle of the listing (a slow USB stick): 301 names,
    and the line holds back what follows the 40th for a while. The listing ends at its
    end token only: a pause within the wait of 30 s is waited out, a longer one leaves
    nothing short behind."""

    NAMES = ["P%04d.NC" % i for i in range(1, 302)]
    LISTING = b"".join(n.encode() + b"\r\n" for n in NAMES)

    def start_paused(self, seconds):
        def setup(sim):
            for i, name in enumerate(self.NAMES, 1):
                harness.write_file(sim.path("share", name), b"G0 X%d\n" % i)
        vni = self.start_vni(pisim_options=["--stall-after", "P0040.NC\\r\\n:%d" % seconds],
                             setup=setup)
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        vni.send_text("1")
        # While the server is quiet row 23 says so and how long vni waits.
        vni.wait_for(lambda: vni.row(23).startswith("The server is quiet ("), timeout=20,
                     what="the notice of the quiet server")
        self.assertRegex(vni.row(23), r"^The server is quiet \(\d+ s\): waiting up to 30 s\. "
                         r"Any key stops the listing\.$")
        return vni

    def receive(self, vni, name, number):
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for(lambda: EXIT_ITEM in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=30, what="the menu after the receive")
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", name)),
                         b"G0 X%d\r\n" % number)

    def test_a_pause_shorter_than_the_wait_is_waited_out_and_every_name_listed(self):
        vni = self.start_paused(10)
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=60, what="the name field")
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), self.LISTING)
        self.assertEqual(vni.row(22), grid_row(self.NAMES[105:109] + ["+192 more"]))
        self.assertEqual(vni.row(23), "")
        # A name from after the pause is there to be received.
        self.receive(vni, "P0300.NC", 300)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)

    def test_a_pause_longer_than_the_wait_is_said_and_nothing_short_is_kept(self):
        vni = self.start_paused(36)
        failed = "The listing of /share did not end: the server was quiet for 30 s."
        kept = "None of it is kept. Try again from the menu."
        # The two rows are drawn one after the other: both are waited for.
        vni.wait_for(lambda: vni.row(1) == failed and vni.row(2) == kept, timeout=60,
                     what="the listing's failure on rows 1 and 2")
        # None of the 40 names that came stands on the screen or in finames.txt, where the
        # name of a program after them would be "not found".
        self.assertNotIn("P00", vni.screen_text())
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), b"")
        # Back at the menu, which says what became of the listing.
        vni.wait_for(lambda: EXIT_ITEM in vni.screen_text() and FIELD not in vni.screen_text(),
                     timeout=30, what="the menu")
        self.assertEqual(vni.row(11), "Last: listing of /share did not end: the server was "
                         "quiet for 30 s")
        # The server answers at once again: the next listing is whole.
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
        self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")), self.LISTING)
        self.receive(vni, "P0300.NC", 300)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
