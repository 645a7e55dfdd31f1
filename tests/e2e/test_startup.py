"""vni in a terminal against the simulated server: it connects, shows the menu, and key 3
ends it with the server's echo switched back on."""

import unittest

import harness

MENU = {
    3: " " * 26 + "Velmacor Network Interface",
    5: "Would you like to:",
    6: "1. Receive a program from the server",
    7: "2. Send a program to the server",
    8: "3. Exit file transfer program",
}


class StartupTest(harness.VniTestCase):
    def assert_menu(self, vni):
        vni.wait_for_row(8, MENU[8])
        screen = vni.screen()
        for row in range(1, 11):
            self.assertEqual(screen[row - 1], MENU.get(row, ""), f"row {row}:\n{vni.screen_text()}")

    def test_menu_then_key_3_ends_with_echo_back_on(self):
        vni = self.start_vni()
        self.assert_menu(vni)
        # Keys other than 1, 2 and 3 do nothing at the menu.
        vni.send_text("x")
        vni.send_keys("Enter", "Escape", "Left", "F1")
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assert_menu(vni)  # the menu stays on the screen
        sent = vni.pisim.sent()
        self.assertTrue(sent.startswith(b"stty -echo\r"), sent)
        self.assertEqual(sent.split(b"\r"), [b"stty -echo", b"lsblk", b"stty echo", b""])

    def test_menu_keeps_to_the_top_left_of_a_larger_terminal(self):
        vni = self.start_vni(size=(100, 30))
        vni.wait_for_row(8, MENU[8])
        self.assertEqual(vni.row(3), MENU[3])
        self.assertEqual(vni.screen()[10:], [""] * 20)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertTrue(vni.pisim.sent().endswith(b"\rstty echo\r"))

    def test_menu_in_its_colours(self):
        vni = self.start_vni()
        vni.wait_for_row(8, MENU[8])
        cells = vni.cells()
        title = cells[2][26:52]
        self.assertEqual("".join(c.char for c in title), "Velmacor Network Interface")
        for c in title + cells[5][:36]:
            # light grey (7) on black; a terminal may give grey as its default colour
            self.assertIn(c.fg, (7, None), c)
            self.assertIn(c.bg, (0, None), c)
            self.assertFalse(c.bold or c.blink, c)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


if __name__ == "__main__":
    unittest.main()
