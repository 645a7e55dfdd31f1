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
        # One command, its step runs in a subshell: the shell stays in its home directory.
        self.assertEqual(vni.pisim.commands(), [harness.LSBLK, harness.listing_body(b"/share")])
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


if __name__ == "__main__":
    unittest.main()
