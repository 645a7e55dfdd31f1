"""vni in a terminal against the simulated server: it connects (Ctrl-C, the echo off, the
prompt, its command reader confirmed by a self-test, the probe of the server's tools),
shows the menu, and key 3 ends the reader and switches the server's echo back on."""

import os
import re
import unittest

import harness

MENU = {
    3: " " * 26 + "Velmacor Network Interface",
    5: "Would you like to:",
    6: "1. Receive a program from the server",
    7: "2. Send a program to the server",
    8: "3. Exit file transfer program",
    13: "Programs on the server: /share (network share)",
}
# The whole conversation of a start-up without a stick and an exit at once.
START_AND_EXIT = harness.START_STEPS + [("guarded", harness.LSBLK)] + harness.EXIT_STEPS


class StartupTest(harness.VniTestCase):
    def assert_menu(self, vni):
        vni.wait_for_row(8, MENU[8])
        screen = vni.screen()
        for row in range(1, 26):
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
        self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)
        self.assertTrue(vni.pisim.sent().endswith(b"\rstty echo\r"))
        # The lines that end an earlier reader are number 0; the self-test is 1, and from
        # there one number per command.
        self.assertEqual([n for n, _ in vni.pisim.sent_frames()], [0, 0, 1, 2, 3, 4, 5])
        # The reader refused the self-test's wrong line and ran the right one.
        received = vni.pisim.received()
        self.assertEqual(received.count(b"\x1eR\r\n"), 1)
        self.assertIn(b"\x1eS1.\r\n" + harness.end_token(1, 0) + b"\r\n", received)

    def test_a_command_left_running_on_the_server_is_interrupted_first(self):
        # An earlier run was cut off while the server's cat took a program: the Ctrl-C
        # that starts the conversation ends that cat, so that nothing vni types goes
        # into the file and the start-up reaches the menu as usual.
        def cat_left_running(sim):
            client = harness.SerialClient(sim.com1, sim.baud)
            client.send_line("cat > /share/LEFT.NC")
            client.read_until(b"\x1b[?2004l\r")
            client.write(b"G0 X1\r")
            client.read_until(b"G0 X1\r\n")
            client.close()
        vni = self.start_vni(setup=cat_left_running)
        self.assert_menu(vni)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertEqual(harness.read_file(vni.pisim.path("share", "LEFT.NC")), b"G0 X1\n")
        # (The wire holds what the earlier client typed, then vni's conversation.)
        self.assertEqual(vni.pisim.sent_steps()[2:], START_AND_EXIT)

    def test_menu_keeps_to_the_top_left_of_a_larger_terminal(self):
        vni = self.start_vni(size=(100, 30))
        vni.wait_for_row(8, MENU[8])
        screen = vni.screen()
        for row in range(1, 31):
            self.assertEqual(screen[row - 1], MENU.get(row, ""), f"row {row}:\n{vni.screen_text()}")
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)

    def test_an_80x24_terminal_is_asked_for_25_rows_and_keys_behind_the_notice_are_dropped(self):
        # Most terminals open at 80x24. vni asks the window to grow to 80x25 (tmux does not
        # act on that), and until it is made larger a notice says how to get the 25 rows.
        vni = self.start_vni(size=(80, 24), record_output=True)
        screen = vni.wait_for_text("Terminal too small.")
        text = "\n".join(screen)
        for words in ("80 columns", "by 25 rows.", "This one has 80 x 24.",
                      "Make the window at least", "25 rows (for example",
                      "xterm -geometry 80x25).", "Keys typed now are ignored."):
            self.assertIn(words, text)
        self.assertNotIn("Velmacor", text)
        self.assertEqual(vni.output().count(b"\x1b[8;25;80t"), 1, vni.output()[:200])
        # Behind the notice vni connects and comes to its menu; what is typed then would
        # answer a menu nobody can see, so neither 1 (receive) nor 3 (exit) is acted on.
        vni.wait_for(lambda: vni.pisim.sent_steps() == harness.START_STEPS +
                     [("guarded", harness.LSBLK)], timeout=20, what="the menu's probe")
        vni.send_text("1")
        vni.send_text("3")
        vni.tmux("resize-window", "-t", "0", "-x", "80", "-y", "25")
        vni.size = (80, 25)
        self.assert_menu(vni)
        self.assertIsNone(vni.exit_status())
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)
        self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)  # no listing was asked for
        self.assertEqual(vni.output().count(b"\x1b[8;25;80t"), 1)  # asked once only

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


class StartupWaitTest(harness.VniTestCase):
    def test_a_terminal_that_only_echoes_is_never_quoted_as_the_server(self):
        # No shell yet (its login comes much later): the server's terminal only echoes the
        # lines vni types. That echo is vni's own text, never the server's, so the hint
        # does not quote it and keeps saying that no prompt came.
        sim = self.start_pisim(["--late-prompt", "600"], wait_ready=False)
        workdir = sim.root + "-vni"
        os.makedirs(workdir)
        vni = harness.Vni(sim, workdir)
        self.addCleanup(vni.close)
        hint = ("No shell prompt yet from the server on COM1 (%s)." % sim.com1)[:80]
        vni.wait_for_row(5, hint, timeout=20)
        # Everything vni typed came back, and vni has asked for a fresh prompt since (an
        # empty line, once the line was quiet): the hint saw all of the echo.
        echoed = re.compile(rb"0 exit\r\nstty -echo\r\n(\r\n){2,}\Z")
        harness.wait_until(lambda: echoed.search(sim.received()), 20,
                           lambda: "the echo and two fresh lines: %r" % sim.received())
        vni.wait_for(lambda: vni.row(7) == "Still waiting. Esc ends the program.", timeout=5,
                     what="the hint's last row")
        self.assertEqual(vni.row(5), hint)
        self.assertNotIn("The server sent", vni.screen_text())
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 4)


class LineRateTest(harness.VniTestCase):
    """VNI_BAUD sets vni's end of the cable to the rate of the server's console: pisim
    garbles whatever crosses between ends set to different rates, as a UART does."""

    def test_the_rate_set_is_the_rate_the_server_is_reached_at(self):
        for rate in (57600, 230400):
            with self.subTest(rate=rate):
                vni = self.start_vni(["--baud", str(rate)], env={"VNI_BAUD": str(rate)})
                vni.wait_for_row(8, MENU[8], timeout=30)
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(), 0)
                self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)
                vni.pisim.stop()
                self.assertNotIn("garbled", vni.pisim.output())

    def test_another_rate_than_the_consoles_never_reaches_the_shell(self):
        # The default rate against a console at 115200 (a Pi's out of the box): nothing
        # vni types reaches the shell whole, no prompt is recognised, Esc ends with 4.
        vni = self.start_vni(["--baud", "115200"], env={"VNI_BAUD": "9600"})
        vni.wait_for_text("Esc ends the program.", timeout=20)
        self.assertNotIn("Login success", vni.screen_text())
        # What the server says comes garbled: the hint names the line's rate.
        vni.wait_for_text("Set VNI_BAUD to the console's rate", timeout=20)
        self.assertIn("than this line (9600 bit/s).", vni.screen_text())
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 4)
        vni.pisim.stop()
        self.assertIn("garbled between ends at different rates", vni.pisim.output())

    def test_a_rate_the_line_cannot_be_set_to_is_named_and_nothing_is_typed(self):
        for text in ("fast", "14400", "600", "9600 baud"):
            with self.subTest(text=text):
                vni = self.start_vni(env={"VNI_BAUD": text})
                said = f'VNI_BAUD is "{text}": not a line rate vni can set on COM1 ({vni.pisim.com1}).'
                vni.wait_for_text("Esc ends the program.")
                self.assertIn(said, " ".join(row.strip() for row in vni.screen()))
                self.assertIn("3500000 or 4000000 bit/s.", " ".join(r.strip() for r in vni.screen()))
                vni.send_keys("Escape")
                self.assertEqual(vni.wait_for_exit(), 4)
                self.assertEqual(vni.pisim.sent(), b"")


if __name__ == "__main__":
    unittest.main()
