"""The eight-bit form of packed transfers end to end: the real vni in tmux against
tools/pisim (a real bash at 9600 bit/s) with packing on (VNI_PACK=on). On pisim's clean line
the probe finds every byte value passing both ways, and programs go raw and counted both
ways, arriving byte for byte; on a line that clears bit 7 they go in base64. A byte lost
in a raw stream ends that attempt in bounded time, the check fails, and the retry and the
rest of the run go in base64. The server's terminal settings are as they were after every
raw section, and a break in a raw send leaves the shell at its prompt, its settings
restored."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_break  # noqa: E402
import test_faults_line as common  # noqa: E402
from test_send import landed  # noqa: E402

PACKED = {"VNI_PACK": "on"}
PROGRAM = common.program_lines(700)  # about 20 KB: packed it holds every byte value
SENT = common.program_lines(500).replace(b"\n", b"\r\n").replace(b"F300", b"F250")


def server_stty(sim):
    """The server's terminal settings (stty -g), read from outside through its device."""
    tty = os.readlink(f"/proc/{sim.login_shell()}/fd/0")
    return subprocess.run(["stty", "-g", "-F", tty], capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def arm(sim, fault):
    sim.ctl("fault", fault)


RAW_XZ = b"\xfd7zXZ\x00"  # how an xz stream begins, raw
BASE64_XZ = harness.PACKED_START["x"]  # and in base64


def forms(stream):
    """The packed streams in `stream` (what vni sent or was given), in order: "raw" or
    "base64" for each xz stream that begins in it. The form is seen on the line itself."""
    starts = [(at, "raw") for at in find_all(stream, RAW_XZ)]
    starts += [(at, "base64") for at in find_all(stream, BASE64_XZ)]
    return [form for _, form in sorted(starts)]


def find_all(data, needle):
    at, found = data.find(needle), []
    while at >= 0:
        found.append(at)
        at = data.find(needle, at + 1)
    return found


def raw_sent(sim):
    """How many bytes with bit 7 set vni has sent: only a raw packed stream has them (the
    programs of these tests, and every command, are ASCII)."""
    return sum(1 for b in sim.sent() if b & 0x80)


def raw_under_way(sim, some=2000):
    """Waits until a raw send has put some thousand bytes of its stream on the line."""
    harness.wait_until(lambda: raw_sent(sim) > some // 2, 60,
                       "a raw stream on the line (bytes with bit 7 set)")


class EightBitTest(common.FaultCase):
    line_rate = 9600  # stops, breaks and lost bytes in the middle of a raw transfer

    def receive(self, vni, name, before_enter=None, overwrite=False):
        self.choose_receive(vni)
        if before_enter:
            before_enter()
        self.receive_name(vni, name, overwrite=overwrite)
        self.wait_for_menu(vni, timeout=90)

    def send(self, vni, name):
        self.start_send(vni, name)
        vni.wait_for(lambda: "sent to" in vni.screen_text() or "NOT sent" in vni.screen_text(),
                     timeout=90, what="the send's result")

    def test_a_clean_line_carries_both_ways_raw_byte_for_byte(self):
        vni = self.start(share={"PART.NC": PROGRAM}, programs={"MILL.NC": SENT}, env=PACKED)
        sim = vni.pisim
        settings = server_stty(sim)
        # The probe had every byte value come over the line.
        self.assertIn(bytes(range(0x80, 0x100)), sim.received())
        self.receive(vni, "PART.NC")
        self.assertIn("PART.NC copied to C:\\PROGRAMS\\PART.NC (700 lines, checked)",
                      vni.screen_text())
        self.assertEqual(self.programs(sim)["PART.NC"], common.as_received(PROGRAM))
        self.assertEqual(forms(sim.received()), ["raw"])
        self.assertEqual(server_stty(sim), settings)
        self.send(vni, "MILL.NC")
        self.assertIn("MILL.NC sent to /share/MILL.NC (500 lines, checked)", vni.screen_text())
        self.assertEqual(harness.read_file(sim.path("share", "MILL.NC")), landed(SENT))
        self.assertEqual(server_stty(sim), settings)
        # Raw on the wire, once; no base64 of it.
        self.assertEqual(forms(sim.sent()), ["raw"])
        self.assertNotIn(harness.PACKED_START["z"], sim.sent())

    def test_a_line_that_clears_bit_7_keeps_base64(self):
        for way in ("to-vni", "from-vni"):
            with self.subTest(way=way):
                vni = self.start(share={"PART.NC": PROGRAM}, programs={"MILL.NC": SENT},
                                 env=PACKED, options=["--seven-bit", way])
                sim = vni.pisim
                self.receive(vni, "PART.NC")
                self.assertEqual(self.programs(sim)["PART.NC"], common.as_received(PROGRAM))
                self.assertEqual(forms(sim.received()), ["base64"])
                self.send(vni, "MILL.NC")
                self.assertIn("MILL.NC sent to", vni.screen_text())
                self.assertEqual(harness.read_file(sim.path("share", "MILL.NC")), landed(SENT))
                self.assertEqual(forms(sim.sent()), ["base64"])
                sim.stop()

    def test_a_lost_byte_of_a_raw_receive_ends_in_bounded_time_and_falls_back(self):
        vni = self.start(share={"PART.NC": PROGRAM}, programs={"MILL.NC": SENT}, env=PACKED)
        sim = vni.pisim
        settings = server_stty(sim)
        began = []
        self.receive(vni, "PART.NC", before_enter=lambda: (arm(sim, "to-vni:+300:drop"),
                                                           began.append(time.monotonic())))
        took = time.monotonic() - began[0]
        self.assertIn("PART.NC copied to C:\\PROGRAMS\\PART.NC (700 lines, checked)",
                      vni.screen_text())
        self.assertEqual(self.programs(sim)["PART.NC"], common.as_received(PROGRAM))
        # Raw first; the retry in base64.
        self.assertEqual(forms(sim.received()), ["raw", "base64"])
        self.assertLess(took, 60)
        self.assertEqual(server_stty(sim), settings)
        # The rest of the run goes in base64.
        self.send(vni, "MILL.NC")
        self.assertIn("MILL.NC sent to", vni.screen_text())
        self.assertEqual(harness.read_file(sim.path("share", "MILL.NC")), landed(SENT))
        self.assertEqual(forms(sim.sent()), ["base64"])

    def test_a_lost_byte_of_a_raw_send_ends_short_and_the_retry_goes_in_base64(self):
        vni = self.start(share={"MILL.NC": b"O1 (OLD)\nM30\n"}, programs={"MILL.NC": SENT},
                         env=PACKED)
        sim = vni.pisim
        settings = server_stty(sim)
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text("MILL.NC")
        vni.send_keys("Enter")
        vni.wait_for_text(common.CONFIRM)
        arm(sim, "from-vni:+400:drop")
        began = time.monotonic()
        vni.send_keys("Enter")
        vni.wait_for(lambda: "sent to" in vni.screen_text() or "NOT sent" in vni.screen_text(),
                     timeout=90, what="the send's result")
        self.assertLess(time.monotonic() - began, 60)
        self.assertIn("MILL.NC sent to /share/MILL.NC (500 lines, checked)", vni.screen_text())
        self.assertEqual(harness.read_file(sim.path("share", "MILL.NC")), landed(SENT))
        self.assertEqual(forms(sim.sent()), ["raw", "base64"])
        self.assertEqual(server_stty(sim), settings)
        self.assertEqual(sorted(sim.listdir("share")), ["MILL.NC"])

    def test_a_key_stops_a_raw_send_once_the_servers_read_has_given_up(self):
        big = common.program_lines(6000).replace(b"\n", b"\r\n")
        old = b"O7 (THE SERVER'S OLD COPY)\nM30\n"
        vni = self.start(share={"BIG.NC": old}, programs={"BIG.NC": big}, env=PACKED)
        sim = vni.pisim
        settings = server_stty(sim)
        self.start_send(vni, "BIG.NC")
        raw_under_way(sim)
        sent_at_key = len(sim.sent())
        vni.send_text("x")
        # The read's 2 s without a byte, what the cable still held, and the clean-up: a
        # stop that waited for the rest of the raw stream (some 40 s) would end far later.
        vni.wait_for_text("BIG.NC NOT sent: stopped; /share/BIG.NC was not changed",
                          timeout=test_break.EXIT_LIMIT)
        # vni stopped typing the program at the key: what followed it on the line is what
        # was on its way and the lines of the clean-up, not the rest of the program.
        self.assertLess(len(sim.sent()) - sent_at_key, test_break.AFTER_BREAK)
        self.assertEqual(harness.read_file(sim.path("share", "BIG.NC")), old)
        harness.wait_until(lambda: sim.listdir("share") == ["BIG.NC"], 5, "no temporary file")
        self.assertEqual(server_stty(sim), settings)
        # The reader takes commands again at once: a receive goes raw (a program of the
        # server big enough to go packed).
        harness.write_file(sim.path("share", "PART.NC"), PROGRAM)
        self.receive(vni, "PART.NC")
        self.assertIn("PART.NC copied to", vni.screen_text())
        self.assertEqual(self.programs(sim)["PART.NC"], common.as_received(PROGRAM))
        self.assertEqual(forms(sim.received()), ["raw"])

    def test_a_break_in_a_raw_send_leaves_the_shell_at_its_prompt_with_its_settings(self):
        big = common.program_lines(6000).replace(b"\n", b"\r\n")  # raw, about 40 s of line
        old = b"O7 (THE SERVER'S OLD COPY)\nM30\n"
        for sig in test_break.SIGNALS:
            with self.subTest(signal=sig.name):
                vni = self.start(share={"BIG.NC": old}, programs={"BIG.NC": big}, env=PACKED)
                sim = vni.pisim
                self.start_send(vni, "BIG.NC")
                raw_under_way(sim)
                sent_at_break = len(sim.sent())
                os.kill(vni.pid(), sig)
                # The raw read gives up first (2 s without a byte); then the leaving steps.
                self.assertEqual(vni.wait_for_exit(timeout=test_break.EXIT_LIMIT + 2.0 + 1.5),
                                 3)
                self.assertLess(len(sim.sent()) - sent_at_break, test_break.AFTER_BREAK)
                harness.wait_until(lambda: test_break.shell_children(sim) == [], 5,
                                   "the server's shell to run nothing")
                self.assertTrue(sim.sent().endswith(b"stty echo\r"), sim.sent()[-200:])
                self.assertEqual(harness.read_file(sim.path("share", "BIG.NC")), old)
                self.assertEqual(sim.listdir("share"), ["BIG.NC"])
                # What the shell gives the next command: the terminal as a login has it
                # (bash's own line editing aside, which holds it raw only at the prompt).
                modes = harness.shell_modes(sim)
                for mode in ("icanon", "echo", "isig", "icrnl", "opost", "iexten", "-parmrk"):
                    self.assertIn(mode, modes, modes)
                self.assertIn("time = 0", " ".join(modes))
                sim.stop()


if __name__ == "__main__":
    unittest.main()
