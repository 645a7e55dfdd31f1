"""A transfer's progress and the stop of a send, end to end: the real vni in tmux against
tools/pisim (a real bash at 9600 bit/s). Row 1 holds the share gone and the time left
through a send while the program's lines scroll below it, and it follows the bytes on the
line, plain and packed, sending and receiving; a key stops a send in the middle, plain or
packed: the server's reader is interrupted at once, the old program there stays whole,
no temporary file is left, the menu says so, and the next send lands exactly."""

import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_faults_line import MENU, OLD, FaultCase, as_received  # noqa: E402

PROGRESS = re.compile(r"  (\d+)%, (\d+):(\d\d) left")
TEMPORARY = ".BIG.NC.vni-new"

# A stop is to give the server's reader its interrupt within 2 s at 9600 bit/s. What
# judges it is what vni still put on the line after the key (what the line already held
# and the lines of the clean-up), which no load changes; a stop that waited for the rest
# of the program (tens of seconds on the line in every case here) sends all of it.
AFTER_STOP = 4000
# Row 1 is renewed at least every second while a program travels: it may stand the same
# in samples no more than this far apart. The margin covers a loaded machine, far below
# the 20 s that a burst of the packed form took. A pause of the sampler itself between
# two different rows says nothing of vni, and is not counted.
CHANGE_LIMIT = 3.0


def scattered_program(lines, variant=7):
    """A part program of `lines` lines with scattered coordinates, CR LF line ends: it
    packs to about half, so packed it still takes many seconds on the line."""
    rand = random.Random(variant)
    return b"".join(b"N%05d G1 X%d.%03d Y%d.%03d F%d\r\n" % (
        i, rand.randrange(500), rand.randrange(1000), rand.randrange(500),
        rand.randrange(1000), rand.randrange(50, 900)) for i in range(lines))


def landed(program):
    return program.replace(b"\r\n", b"\n")


class ProgressCase(FaultCase):
    line_rate = 9600  # the programs take many seconds on the line, long enough to watch

    def watch_row_1(self, vni, until):
        """Samples row 1 until `until()` holds: gives (time, row) of each sample."""
        samples = []
        while not until():
            samples.append((time.monotonic(), vni.row(1)))
            time.sleep(0.1)
        return samples

    def assert_moves(self, samples, what):
        """Row 1 shows the progress, and it changes at least every CHANGE_LIMIT seconds,
        with the share never going back."""
        shown = [(t, row) for t, row in samples if PROGRESS.search(row)]
        self.assertGreater(len(shown), 20, f"{what}: the progress was hardly seen")
        # The longest time between the first and the last sample of a run of samples that
        # all show the same row.
        gap, first = 0.0, shown[0]
        for (t, row), (t_before, before) in zip(shown[1:], shown):
            if row != before:
                first = (t, row)
            gap = max(gap, t - first[0])
        self.assertLessEqual(gap, CHANGE_LIMIT, f"{what}: row 1 stood still for {gap:.1f} s")
        shares = [int(PROGRESS.search(row).group(1)) for _, row in shown]
        self.assertEqual(shares, sorted(shares), f"{what}: the share went back")
        self.assertGreater(shares[-1] - shares[0], 50, f"{what}: the share hardly moved")


class SendProgressTest(ProgressCase):
    def test_the_share_stays_on_row_1_through_a_plain_send(self):
        program = scattered_program(900)  # about 30 KB: 31 s on the line, more than a pty holds
        vni = self.start(programs={"BIG.NC": program}, env={"VNI_PACK": "off"})
        self.start_send(vni, "BIG.NC")
        vni.wait_for(lambda: len(self.shown_lines(vni)) >= 20, what="lines scrolling")
        samples = self.watch_row_1(vni, lambda: MENU in vni.screen_text())
        # Sampled while the lines scroll below it, row 1 holds the path and the progress.
        during = samples[:-3]
        self.assertGreater(len(during), 50)
        held = [row for _, row in during
                if row.startswith("C:\\PROGRAMS\\BIG.NC will be sent  ") and PROGRESS.search(row)]
        self.assertGreaterEqual(len(held), len(during) * 0.95,
                                "row 1 lost the progress: " + repr(
                                    [row for _, row in during if row not in held][:5]))
        self.assert_moves(samples, "plain send")
        self.wait_for_menu(vni)
        vni.wait_for_text("BIG.NC sent to /share/BIG.NC (900 lines, checked)")
        self.assertEqual(harness.read_file(vni.pisim.path("share", "BIG.NC")), landed(program))
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_row_1_follows_the_line_through_a_packed_send(self):
        program = scattered_program(1200)  # packed, about 25 s on the line
        vni = self.start(programs={"BIG.NC": program})
        self.start_send(vni, "BIG.NC")
        # Right after Enter the confirmation gives way to the progress.
        vni.wait_for(lambda: PROGRESS.search(vni.row(1)), timeout=5, what="the progress")
        self.assertNotIn("Press Enter", vni.screen_text())
        samples = self.watch_row_1(vni, lambda: MENU in vni.screen_text())
        self.assert_moves(samples, "packed send")
        vni.wait_for_text("BIG.NC sent to /share/BIG.NC (1200 lines, checked)")
        self.assertIn(harness.PACKED_START[harness.packs_sent(program)], vni.pisim.sent())
        self.assertEqual(harness.read_file(vni.pisim.path("share", "BIG.NC")), landed(program))
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


class ReceiveProgressTest(ProgressCase):
    def test_row_1_follows_the_line_through_a_packed_receive(self):
        program = landed(scattered_program(1200))
        vni = self.start(share={"BIG.NC": program})
        self.choose_receive(vni)
        self.receive_name(vni, "BIG.NC")
        vni.wait_for(lambda: PROGRESS.search(vni.row(1)), timeout=20, what="the progress")
        samples = self.watch_row_1(vni, lambda: MENU in vni.screen_text())
        self.assert_moves(samples, "packed receive")
        self.wait_for_menu(vni)
        self.assertIn("checked)", vni.screen_text())
        self.assertEqual(self.programs(vni.pisim), {"BIG.NC": as_received(program)})
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


class SendStopTest(ProgressCase):
    def stop_and_send_again(self, env, lines, key):
        program = scattered_program(lines)
        vni = self.start(share={"BIG.NC": OLD}, programs={"BIG.NC": program}, env=env)
        temporary = vni.pisim.path("share", TEMPORARY)
        self.start_send(vni, "BIG.NC")
        vni.wait_for(lambda: os.path.exists(temporary) and len(self.shown_lines(vni)) >= 5,
                     timeout=20, what="the program on its way")
        sent_at_key = len(vni.pisim.sent())
        vni.send_keys(key)
        # The server's reader is stopped and what it wrote removed, long before the rest of
        # the program could have gone.
        vni.wait_for(lambda: not os.path.exists(temporary), timeout=60,
                     what="the temporary file removed")
        self.assertLess(len(vni.pisim.sent()) - sent_at_key, AFTER_STOP,
                        "the stop let the program go on")
        self.wait_for_menu(vni)
        vni.wait_for_text("BIG.NC NOT sent: stopped; /share/BIG.NC was not changed")
        self.assertEqual(harness.read_file(vni.pisim.path("share", "BIG.NC")), OLD)
        self.assertEqual(vni.pisim.listdir("share"), ["BIG.NC"])
        # The key that stopped the send was thrown away: the menu still waits.
        self.assertIsNone(vni.exit_status())
        # The server's reader is at its prompt: the next send lands exactly.
        self.start_send(vni, "BIG.NC")
        self.wait_for_menu(vni, timeout=20 + len(program) / 960 * 1.5)
        vni.wait_for_text(f"BIG.NC sent to /share/BIG.NC ({lines} lines, checked)")
        self.assertEqual(harness.read_file(vni.pisim.path("share", "BIG.NC")), landed(program))
        self.assertEqual(vni.pisim.listdir("share"), ["BIG.NC"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)

    def test_esc_stops_a_plain_send(self):
        # About 20 KB: 21 s on the line.
        self.stop_and_send_again({"VNI_PACK": "off"}, 600, "Escape")

    def test_any_key_stops_a_packed_send(self):
        self.stop_and_send_again({}, 1200, "x")


if __name__ == "__main__":
    unittest.main()
