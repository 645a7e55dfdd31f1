"""The storage source end to end: the real vni in tmux against tools/pisim with its fake
lsblk and sudo, at 9600 bit/s. The source prompt comes before the menu when a stick is
plugged; U mounts it, and the exit unmounts it before "stty echo"; Esc unmounts and ends;
without a stick (or with one that has no partition table) the menu comes at once."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"
TITLE = "Velmacor Network Interface"
EXIT_ITEM = "3. Exit file transfer program"
MOUNT = b"sudo mount /dev/sda1 usb -o umask=000"
UMOUNT = b"sudo umount /media/usb"


def sent_lines(sim):
    """The command lines vni sent, without the empty tail after the last CR."""
    return [line for line in sim.sent_lines() if line]


class SourceTest(harness.VniTestCase):
    def start_at_prompt(self, layout="one"):
        vni = self.start_vni(pisim_options=["--stick", "--stick-layout", layout])
        screen = vni.wait_for_text(PROMPT, timeout=20)
        # The prompt stands alone on its cleared screen: no menu yet.
        self.assertEqual(screen[1], PROMPT)
        self.assertNotIn(TITLE, "\n".join(screen))
        return vni

    def check_u_then_exit(self, layout):
        vni = self.start_at_prompt(layout)
        vni.send_text("u")
        vni.wait_for_text(EXIT_ITEM)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual(sent_lines(vni.pisim),
                         [b"stty -echo", b"lsblk", MOUNT, UMOUNT, b"stty echo"])
        calls = "\n".join(vni.pisim.log_lines())
        self.assertIn("mount /dev/sda1 usb -o umask=000", calls)
        self.assertLess(calls.index("mount /dev/sda1"), calls.index("umount /media/usb"))
        # The exit leaves the menu on the screen.
        self.assertEqual(vni.row(3).strip(), TITLE)

    def test_stick_u_then_exit_mounts_and_unmounts_before_stty_echo(self):
        self.check_u_then_exit("one")

    def test_two_partitions_the_first_is_mounted(self):
        self.check_u_then_exit("two")

    def test_stick_n_uses_the_share_and_mounts_nothing(self):
        vni = self.start_at_prompt()
        vni.send_keys("Enter", "Up", "F1")  # other keys leave the prompt waiting
        vni.send_text("x")
        vni.send_text("N")
        vni.wait_for_text(EXIT_ITEM)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual(sent_lines(vni.pisim), [b"stty -echo", b"lsblk", b"stty echo"])

    def test_esc_at_the_prompt_unmounts_and_ends_with_the_prompt_shown(self):
        vni = self.start_at_prompt()
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual(sent_lines(vni.pisim),
                         [b"stty -echo", b"lsblk", UMOUNT, b"stty echo"])
        self.assertEqual(vni.row(2), PROMPT)

    def check_menu_at_once(self, options):
        vni = self.start_vni(pisim_options=options)
        vni.wait_for_text(EXIT_ITEM, timeout=20)
        self.assertNotIn(PROMPT, vni.screen_text())
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)
        self.assertEqual(sent_lines(vni.pisim), [b"stty -echo", b"lsblk", b"stty echo"])
        self.assertEqual([c for c in vni.pisim.log_lines() if c.startswith("sudo")], [])

    def test_unplugged_gives_the_menu_at_once(self):
        self.check_menu_at_once([])

    def test_stick_without_partition_table_is_not_offered(self):
        self.check_menu_at_once(["--stick", "--stick-layout", "bare"])


if __name__ == "__main__":
    unittest.main()
