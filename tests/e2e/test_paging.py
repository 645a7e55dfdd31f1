"""PgDn and PgUp in the two name fields, end to end: the real vni in tmux against
tools/pisim. The receive's field pages through the listing of the server (its grid on rows
1 to 22), the send's through C:\\PROGRAMS (rows 3 to 25); a page that does not end the list
shows one name less than the grid holds and, in its last cell, how many follow. Paging
leaves what was typed in the field as it was, and a key at either end changes nothing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MENU = "3. Exit file transfer program"
NAMES = ["P%04d.NC" % i for i in range(250)]


class Field:
    def __init__(self, what, key, where, row, prompt, first_row, last_row):
        self.what, self.key, self.where = what, key, where
        self.row, self.prompt = row, prompt
        self.first_row, self.last_row = first_row, last_row

    @property
    def cells(self):
        return (self.last_row - self.first_row + 1) * 5

    def page(self, start):
        """The cells of the page that begins at NAMES[start], as the grid draws it."""
        left = len(NAMES) - start
        shown = self.cells - 1 if left > self.cells else left
        page = NAMES[start:start + shown]
        return page + (["+%d more" % (left - shown)] if shown < left else [])


FIELDS = [Field("receive", "1", "share", 24, "File to receive: ", 1, 22),
          Field("send", "2", os.path.join("c", "PROGRAMS"), 1, "File to send: ", 3, 25)]


def shown_cells(vni, field):
    """The texts of the grid's cells, in order, up to the last one that shows anything."""
    cells = []
    for row in range(field.first_row, field.last_row + 1):
        text = vni.row(row).ljust(80)
        cells += [text[1 + 13 * k:1 + 13 * k + 13].strip() for k in range(5)]
    while cells and not cells[-1]:
        cells.pop()
    return cells


class PagingTest(harness.VniTestCase):
    def wait_for_page(self, vni, field, start):
        vni.wait_for(lambda: shown_cells(vni, field) == field.page(start),
                     what=f"the page from {NAMES[start]} of the {field.what} field")

    def type_and_wait(self, vni, field, text, typed):
        """Types `text` and waits until the field reads `typed`: every key before it has
        been taken by then."""
        vni.send_text(text)
        vni.wait_for_row(field.row, field.prompt + typed)

    def test_pgdn_and_pgup_page_through_the_names_and_keep_the_field(self):
        for field in FIELDS:
            with self.subTest(field=field.what):
                def setup(sim):
                    for name in NAMES:
                        harness.write_file(sim.path(field.where, name), b"G0 X1\n")
                vni = self.start_vni(setup=setup)
                vni.wait_for_text(MENU, timeout=20)
                vni.send_text(field.key)
                vni.wait_for(lambda: vni.row(field.row).startswith(field.prompt.rstrip()),
                             timeout=30, what=f"the {field.what} field")
                self.wait_for_page(vni, field, 0)
                step = field.cells - 1
                self.type_and_wait(vni, field, "P02", "P02")
                vni.send_keys("NPage")
                self.wait_for_page(vni, field, step)
                vni.send_keys("NPage")
                self.wait_for_page(vni, field, 2 * step)
                self.assertEqual(vni.row(field.row), field.prompt + "P02")
                # The last page ends the list: PgDn there changes nothing.
                self.assertLessEqual(len(NAMES) - 2 * step, field.cells)
                vni.send_keys("NPage")
                self.type_and_wait(vni, field, "0", "P020")
                self.assertEqual(shown_cells(vni, field), field.page(2 * step))
                vni.send_keys("PPage")
                self.wait_for_page(vni, field, step)
                vni.send_keys("PPage")
                self.wait_for_page(vni, field, 0)
                # ... and PgUp on the first page neither.
                vni.send_keys("PPage")
                self.type_and_wait(vni, field, "0", "P0200")
                self.assertEqual(shown_cells(vni, field), field.page(0))
                # The field takes the name typed around the paging.
                self.type_and_wait(vni, field, ".NC", "P0200.NC")
                vni.send_keys("Enter")
                if field.what == "receive":
                    vni.wait_for_text("P0200.NC copied to C:\\PROGRAMS\\P0200.NC", timeout=30)
                    self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), ["P0200.NC"])
                else:
                    vni.wait_for_text("Press Enter to begin sending,or Esc to cancel")
                    self.assertIn("C:\\PROGRAMS\\P0200.NC", vni.screen_text())
                    vni.send_keys("Escape")
                vni.wait_for_text(MENU, timeout=30)
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                vni.close()
                vni.pisim.stop()


if __name__ == "__main__":
    unittest.main()
