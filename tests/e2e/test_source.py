"""The storage source end to end: the real vni in tmux against tools/pisim with its fake
lsblk and sudo, at 9600 bit/s. The source prompt comes before the menu when a stick is
plugged; U mounts it at "usb" in the shell's home, confirmed, and the exit unmounts it
there before the reader ends and "stty echo"; N and Esc mount nothing and unmount nothing
that vni did not mount; a stick without a partition table is mounted as the device itself, and the tree
lsblk draws in ASCII on a server without a UTF-8 locale is read as the box-drawn one; a
failed mount keeps the share and the menu gives the server's words whole; without a stick
the menu comes at once."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"
TITLE = "Velmacor Network Interface"
EXIT_ITEM = "3. Exit file transfer program"
FIELD = "File to receive:"
# Every start-up (the reader, the probe of the tools), then the probe of the stick.
START = harness.START_STEPS + [("guarded", harness.LSBLK)]
# Every exit: the reader ends, and the shell's echo comes back on.
EXIT = harness.EXIT_STEPS


def assert_conversation(test, sim, commands):
    """vni's whole conversation was the start-up, then `commands` checked command lines
    (the mounts and unmounts, which sudo's log holds), then the exit, in that order."""
    steps = sim.sent_steps()
    test.assertEqual(steps[:len(START)], START, steps)
    test.assertEqual(steps[len(START):], [("guarded", body) for _, body in
                                          steps[len(START):len(steps) - len(EXIT)]] + EXIT,
                     steps)
    test.assertEqual(len(steps), len(START) + commands + len(EXIT), steps)


def sudo_calls(sim):
    """(the sudo command, its working directory, its exit status) of each call."""
    calls = []
    for line in sim.log_lines():
        m = re.match(r"^(sudo .*)\t\[cwd (.*), exit (\d+)\]$", line)
        if m:
            calls.append((m.group(1), m.group(2), int(m.group(3))))
    return calls


class SourceTest(harness.VniTestCase):
    def start_at_prompt(self, layout="one", setup=None, locale=None):
        options = ["--stick", "--stick-layout", layout]
        if locale is not None:  # the locale the server's login gives lsblk
            options += ["--locale", locale]
        vni = self.start_vni(pisim_options=options, setup=setup)
        screen = vni.wait_for_text(PROMPT, timeout=20)
        # The prompt stands alone on its cleared screen: no menu yet.
        self.assertEqual(screen[1], PROMPT)
        self.assertNotIn(TITLE, "\n".join(screen))
        return vni

    def test_u_mounts_the_first_partition_and_the_exit_unmounts_it_before_stty_echo(self):
        for layout in ("one", "two"):
            with self.subTest(layout=layout):
                vni = self.start_at_prompt(layout)
                vni.send_text("u")
                vni.wait_for_text(EXIT_ITEM)
                self.assertEqual(vni.row(12), "")  # no notice: the mount worked
                self.assertEqual(vni.row(13), "Programs on the server: usb/PROGRAMS (USB stick)")
                self.assertTrue(os.path.islink(vni.pisim.path("home", "usb")))
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                assert_conversation(self, vni.pisim, 2)
                # Mounted and unmounted in the same directory, both confirmed by sudo.
                self.assertEqual(sudo_calls(vni.pisim),
                                 [("sudo -n mount /dev/sda1 usb -o umask=000", "/home/pi", 0),
                                  ("sudo -n umount usb", "/home/pi", 0)])
                self.assertFalse(os.path.lexists(vni.pisim.path("home", "usb")))
                # The exit leaves the menu on the screen.
                self.assertEqual(vni.row(3).strip(), TITLE)
                vni.close()
                vni.pisim.stop()

    def test_a_stick_plugged_in_at_the_menu_is_offered_when_a_transfer_is_chosen(self):
        def setup(sim):
            harness.write_file(sim.path("stick", "PROGRAMS", "O5000.NC"), b"M30\n")
            harness.write_file(sim.path("share", "O1.NC"), b"M30\n")
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        self.assertNotIn(PROMPT, vni.screen_text())  # no stick at the start
        vni.pisim.plug()
        vni.send_text("1")
        vni.wait_for_text(PROMPT, timeout=20)
        vni.send_text("u")
        # The receive chosen at the menu follows, from the stick's programs.
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=20, what="the name field")
        screen = vni.screen_text()
        self.assertIn("O5000.NC", screen)
        self.assertNotIn("O1.NC", screen)
        self.assertTrue(os.path.islink(vni.pisim.path("home", "usb")))
        # Back at the menu, the stick is asked about as ever.
        vni.send_keys("Escape")
        vni.wait_for_text(PROMPT, timeout=20)
        vni.send_text("n")
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertFalse(os.path.lexists(vni.pisim.path("home", "usb")))

    def test_any_stick_is_found_and_mounted(self):
        # (the stick's layout, the server's locale, the device mounted): the tree in ASCII
        # without a UTF-8 locale; a stick without a partition table.
        cases = [("one", "C", "sda1"), ("two", "POSIX", "sda1"), ("bare", "C.UTF-8", "sda"),
                 ("bare", "C", "sda")]
        for layout, locale, device in cases:
            with self.subTest(layout=layout, locale=locale):
                vni = self.start_at_prompt(layout, locale=locale)
                vni.send_text("u")
                vni.wait_for_text(EXIT_ITEM)
                self.assertEqual(vni.row(12), "")  # no notice: the mount worked
                self.assertEqual(vni.row(13), "Programs on the server: usb/PROGRAMS (USB stick)")
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                assert_conversation(self, vni.pisim, 2)
                self.assertEqual(sudo_calls(vni.pisim),
                                 [("sudo -n mount /dev/%s usb -o umask=000" % device,
                                   "/home/pi", 0),
                                  ("sudo -n umount usb", "/home/pi", 0)])
                vni.close()
                vni.pisim.stop()

    def test_lsblks_tree_shows_in_its_glyphs(self):
        # The end of lsblk's reply is held back a while, so that its output stays in view
        # before the source prompt clears the screen.
        for locale, tree in (("C.UTF-8", ["├─sda1", "└─sda2", "├─mmcblk0p1", "└─mmcblk0p2"]),
                             ("C", ["|-sda1", "`-sda2", "|-mmcblk0p1", "`-mmcblk0p2"])):
            with self.subTest(locale=locale):
                def prepare(sim):
                    harness.write_file(sim.path("state", "locale"), locale.encode() + b"\n")
                vni = self.start_vni(
                    pisim_options=["--stick", "--stick-layout", "two",
                                   "--stall-after", tree[-1] + ":4"], setup=prepare)
                def stream():  # the output runs on from row 10, column 2, as one stream
                    rows = vni.screen()[9:]
                    return "".join(r.ljust(80) for r in rows)[1:]
                shown = vni.wait_for(lambda: all(t in stream() for t in tree) and stream(),
                                     timeout=20, what="lsblk's tree from row 10")
                self.assertNotIn("Γö", shown)
                vni.wait_for_text(PROMPT, timeout=20)
                vni.send_keys("Escape")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                vni.close()
                vni.pisim.stop()

    def test_n_and_esc_mount_and_unmount_nothing(self):
        for key in ("N", "Escape"):
            with self.subTest(key=key):
                vni = self.start_at_prompt()
                vni.send_keys("Enter", "Up", "F1")  # other keys leave the prompt waiting
                vni.send_text("x")
                vni.send_keys(key)
                if key == "N":
                    vni.wait_for_text(EXIT_ITEM)
                    self.assertEqual(vni.row(12), "")
                    self.assertEqual(vni.row(13),
                                     "Programs on the server: /share (network share)")
                    vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                self.assertEqual(vni.pisim.sent_steps(), START + EXIT)
                self.assertEqual(sudo_calls(vni.pisim), [])
                if key == "Escape":
                    self.assertEqual(vni.row(2), PROMPT)  # the prompt stays on the screen
                vni.close()
                vni.pisim.stop()

    def test_a_stick_left_mounted_is_not_mounted_again_and_is_unmounted_later(self):
        # The unmount after a receive fails (the simulator's record of the mount is gone,
        # as for a stick still busy): vni keeps the mount in mind. At the next source
        # prompt U takes the stick without a second mount and Esc unmounts it.
        for key in ("U", "Escape"):
            with self.subTest(key=key):
                vni = self.start_at_prompt(setup=lambda sim: harness.write_file(
                    sim.path("stick", "PROGRAMS", "S1.NC"), b"G0 X5\nM30\n"))
                sim = vni.pisim
                vni.send_text("u")
                vni.wait_for_text(EXIT_ITEM)
                record = harness.read_file(sim.path("state", "mount"))
                harness.write_file(sim.path("state", "mount"), b"")
                vni.send_text("1")
                vni.wait_for(lambda: vni.row(24) == FIELD, timeout=20, what="the name field")
                vni.send_text("S1.NC")
                vni.send_keys("Enter")
                vni.wait_for_text(PROMPT, timeout=30)
                self.assertEqual(harness.read_file(sim.path("c", "PROGRAMS", "S1.NC")),
                                 b"G0 X5\r\nM30\r\n")
                harness.write_file(sim.path("state", "mount"), record)
                self.assertEqual([c[0] for c in sudo_calls(sim)].count("sudo -n umount usb"), 1)
                vni.send_keys(key)
                if key == "U":
                    vni.wait_for_text(EXIT_ITEM)
                    # The failed unmount's warning, wrapped onto a second row, then the source.
                    self.assertTrue(vni.row(12).startswith("USB stick NOT unmounted ("),
                                    vni.row(12))
                    self.assertTrue(vni.row(13).endswith("do not remove it yet"), vni.row(13))
                    self.assertEqual(vni.row(14),
                                     "Programs on the server: usb/PROGRAMS (USB stick)")
                    vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=15), 0)
                self.assertEqual(sim.sent_steps()[-len(EXIT):], EXIT)
                calls = sudo_calls(sim)
                self.assertEqual([c[0] for c in calls if "mount /dev" in c[0]],
                                 ["sudo -n mount /dev/sda1 usb -o umask=000"])
                self.assertEqual(calls[-1], ("sudo -n umount usb", "/home/pi", 0))
                self.assertFalse(os.path.lexists(sim.path("home", "usb")))
                vni.close()
                sim.stop()

    def test_a_failed_mount_keeps_the_share_and_its_notice_wraps_whole(self):
        # The mount point is a directory that is not empty: the simulator's mount refuses
        # it with a complaint longer than a row, which the menu shows whole, wrapped.
        vni = self.start_at_prompt(setup=lambda sim: harness.write_file(
            sim.path("home", "usb", "left.txt"), b"x\n"))
        vni.send_text("u")
        vni.wait_for_text(EXIT_ITEM)
        self.assertEqual(vni.row(11), "")
        self.assertEqual(
            vni.row(12) + " " + vni.row(13),
            "USB stick not mounted (mount: /home/pi/usb: mount point is busy (the simulator "
            "mounts only on an empty directory).); using the network share /share")
        for row in (12, 13):
            self.assertLessEqual(len(vni.row(row)), 79)
        self.assertEqual(vni.row(14), "Programs on the server: /share (network share)")
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        # Nothing was mounted, so nothing is unmounted.
        assert_conversation(self, vni.pisim, 1)
        self.assertEqual([c[2] for c in sudo_calls(vni.pisim)], [32])

    def test_without_a_stick_the_menu_comes_at_once(self):
        vni = self.start_vni()
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        self.assertNotIn(PROMPT, vni.screen_text())
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual(vni.pisim.sent_steps(), START + EXIT)
        self.assertEqual(sudo_calls(vni.pisim), [])


if __name__ == "__main__":
    unittest.main()
