"""Checked transfers end to end: the real vni in tmux against tools/pisim (a real bash at
9600 bit/s). Every receive is compared with the server's cksum and every send with the
cksum of the file the server wrote (gzip's trailer on a server without cksum), so one
changed byte on the wire in either direction
is caught and the transfer is made again; programs of 2 KB and more travel packed (gzip
and base64 on the server, zlib in vni) when the server has the tools and VNI_PACK is not
off. Text inside a program that looks like a prompt ends nothing; a stop ends a packed
receive as it ends a plain one; and the shells real servers have (another user, colour
prompts, a window title, no bracketed paste, root) carry the same conversation."""

import math
import os
import random
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_faults_line import as_received  # noqa: E402
from test_send import landed, local_lines  # noqa: E402

CORPUS = os.environ.get("VNI_CORPUS_DIR") or os.path.join(
    os.path.dirname(harness.REPO), "shared", "corpus")
MENU = "3. Exit file transfer program"
FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
FILE_PROMPT = "File to send:"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
OLD = b"O1 (THE OLD ONE)\r\nG0 X0\r\nM30\r\n"
PACK_FROM = 2048  # programs this big travel packed


def cam_program(size=60_000):
    """A 3D finishing program as a CAM post writes one: a header and a tool change, then
    raster passes of G1 moves over a gently curved surface with four decimals (the last
    ones noisy, as a real surface gives them), CR LF line ends, about `size` bytes."""
    rand = random.Random(1960)
    lines = ["%", "O2001 (SURFACE FINISH - GENERATED)", "(T3 D=6.000 CR=3.000 - BALL END MILL)",
             "G90 G94 G17 G21", "G28 G91 Z0.", "G90", "T3 M6", "S9500 M3", "G54", "M8",
             "G0 X0. Y0.", "G43 Z15. H3"]
    number = 100
    step = 0
    while sum(len(line) + 2 for line in lines) < size - 60:
        y = step * 0.35
        for i in range(120):
            x = (i if step % 2 == 0 else 119 - i) * 0.5
            z = -2 + 1.5 * math.sin(x / 7.0) * math.cos(y / 5.0) + rand.uniform(-4e-4, 4e-4)
            feed = " F1200." if i == 0 else ""
            lines.append("N%d G1 X%.4f Y%.4f Z%.4f%s" % (number, x, y, z, feed))
            number += 2
        step += 1
    lines += ["G0 Z15.", "M9", "M5", "G28 G91 Z0.", "M30", "%"]
    return "".join(line + "\r\n" for line in lines).encode("ascii")


def numbered_program(lines, marker=b""):
    """A small program (under 2 KB) whose line 3 carries `marker`."""
    body = [b"%", b"O1234 (CHECKED)", b"N10 " + marker + b"G1 X12.5 Y7.25 F300"]
    body += [b"N%d G1 X%d.%d Y%d" % (20 + 10 * i, i * 3 % 97, i % 10, i * 7 % 89)
             for i in range(lines)]
    return b"\n".join(body + [b"M30", b"%"]) + b"\n"


def packable_program(lines=200):
    """A program of some KB with scattered coordinates: packed, but still compressed to
    several hundred bytes of base64."""
    rand = random.Random(lines)
    return b"".join(b"N%d G1 X%d.%03d Y%d.%03d F%d\n" % (
        10 * i, rand.randrange(400), rand.randrange(1000), rand.randrange(300),
        rand.randrange(1000), rand.choice((300, 600, 1200))) for i in range(lines))


def big_program(lines):
    return b"".join(b"N%d G1 X%d.%03d Y%d F300\n" % (n, n % 97, n % 1000, n % 89)
                    for n in range(lines))


def crossings(stream, program, packed):
    """How often `program` crossed the line in `stream` (what vni sent or was given) in
    the form `packed` ("x", "z", or False for its lines as they are): by the start of
    each packed stream, or by the program's last line of ten bytes or more that it holds
    once (far from where the tests change a byte)."""
    if packed:
        return stream.count(harness.PACKED_START[packed])
    lines = program.replace(b"\r", b"").split(b"\n")[:-1]
    line = [x for x in lines if len(x) >= 10 and lines.count(x) == 1][-1]
    return stream.count(line + b"\r")


def corpus(name):
    path = os.path.join(CORPUS, name)
    return harness.read_file(path) if os.path.exists(path) else None


class CheckedCase(harness.VniTestCase):
    def start(self, share=None, programs=None, options=(), env=None):
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)
        vni = self.start_vni(pisim_options=list(options), setup=setup, env=env)
        vni.wait_for_text(MENU, timeout=30)
        return vni

    def menu(self, vni, timeout=30):
        vni.wait_for(lambda: MENU in vni.screen_text() and FIELD not in vni.screen_text()
                     and CONFIRM not in vni.screen_text(), timeout=timeout, what="the menu")

    def receive(self, vni, name, size=0, overwrite=False):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
        vni.send_text(name)
        vni.send_keys("Enter")
        if overwrite:
            vni.wait_for_text(QUESTION)
            vni.send_text("y")
        self.menu(vni, timeout=30 + 3 * size / 960)

    def send(self, vni, name, size=0):
        vni.send_text("2")
        vni.wait_for_text(FILE_PROMPT)
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")
        self.menu(vni, timeout=30 + 3 * size / 960)

    def exit(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=20), 0)

    def done(self, vni):
        """Ends vni and the simulator of one case of a table."""
        self.exit(vni)
        vni.close()
        vni.pisim.stop()

    def local(self, vni, name):
        return harness.read_file(vni.pisim.path("c", "PROGRAMS", name))

    def remote(self, vni, name):
        return harness.read_file(vni.pisim.path("share", name))


class ChangedByteTest(CheckedCase):
    def test_one_changed_byte_is_caught_and_the_retry_lands_exactly(self):
        small = numbered_program(20, marker=b"(FLIP HERE) ")
        big = packable_program()
        # xz where the server has it, gzip where it has not.
        self.assertEqual(harness.packs_received(big), "x")
        self.assertEqual(harness.packs_sent(big), "x")
        self.assertEqual(harness.packs_received(big, xz=False), "z")
        self.assertEqual(harness.packs_sent(big, xz=False), "z")
        plain = {"VNI_PACK": "off"}
        no_xz = ["--hide", "xz"]
        flip = {"x": "/Td6WFo:20", "z": "H4sI:20"}  # inside the compressed data
        cases = [  # direction, program, pisim's fault, vni's settings, the packed form
            ("receive", small, ["--flip-to-vni", "(FLIP HERE) G1 X"], plain, False),
            ("receive", big, ["--flip-to-vni", flip["x"]], None, "x"),
            ("receive", big, no_xz + ["--flip-to-vni", flip["z"]], None, "z"),
            ("send", small, ["--flip-from-vni", "(FLIP HERE) G1 X"], plain, False),
            ("send", big, ["--flip-from-vni", flip["x"]], None, "x"),
            ("send", big, no_xz + ["--flip-from-vni", flip["z"]], None, "z"),
        ]
        for direction, program, fault, env, packed in cases:
            with self.subTest(direction=direction, packed=packed):
                crlf = program.replace(b"\n", b"\r\n")  # as a program stands on the control
                lines = len(local_lines(crlf))
                if direction == "receive":
                    vni = self.start(share={"P.NC": program}, options=fault, env=env)
                    self.receive(vni, "P.NC", len(program))
                    self.assertEqual(self.local(vni, "P.NC"), as_received(program))
                    self.assertEqual(vni.row(11), "Last: P.NC copied to C:\\PROGRAMS\\P.NC "
                                     "(%d lines, checked)" % lines)
                    # The program crossed the line twice, in the form expected: the damaged
                    # copy and the good one.
                    self.assertEqual(crossings(vni.pisim.received(), program, packed), 2)
                else:
                    vni = self.start(share={"P.NC": OLD}, programs={"P.NC": crlf},
                                     options=fault, env=env)
                    self.send(vni, "P.NC", len(program))
                    self.assertEqual(self.remote(vni, "P.NC"), program, vni.row(11))
                    self.assertEqual(vni.row(11), "Last: P.NC sent to /share/P.NC "
                                     "(%d lines, checked)" % lines)
                    # Two attempts, the second went through; the first left nothing behind.
                    # (That the server never held the damaged copy is test_share_watch's.)
                    self.assertEqual(crossings(vni.pisim.sent(), crlf, packed), 2)
                    self.assertEqual(vni.pisim.listdir("share"), ["P.NC"])
                self.done(vni)
                self.assertIn("flipped byte", vni.pisim.output())

    def test_prompt_like_text_in_a_program_line_and_a_stall_after_it_end_nothing(self):
        # A server that stops for half a second right after "pi@x $ " inside a line: a
        # client that took such text for the prompt would stop there.
        program = (b"%\nO5 (NOTES BY pi@x $ ON THE FIXTURE) G0 X1\n"
                   b"N20 (root@raspberrypi:~# ) G1 X2\n"
                   b"N30 (pi@raspberrypi:~ $ \n"
                   b"N40 G1 Y3 (END $ \n" + numbered_program(30) + b"M30 $ ")
        vni = self.start(share={"PROMPT.NC": program}, options=["--stall-after", "pi@x $ :0.5"],
                         env={"VNI_PACK": "off"})  # the text goes over the line as it is
        self.receive(vni, "PROMPT.NC", len(program))
        self.assertEqual(self.local(vni, "PROMPT.NC"), as_received(program))
        self.assertRegex(vni.row(11), r"^Last: PROMPT\.NC copied to .* lines, checked\)$")
        # One attempt was enough.
        self.assertEqual(crossings(vni.pisim.received(), program, False), 1)
        self.done(vni)
        self.assertIn("stall", vni.pisim.output())


class PackedTest(CheckedCase):
    def test_real_and_generated_programs_go_round_packed_and_land_exactly(self):
        # Received packed from the share, then sent packed back from C:\PROGRAMS.
        programs = [("rgh.ngc", corpus("rgh.ngc")),  # CR LF, empty lines
                    ("ugs.gcode", corpus("ugs.gcode")),  # LF
                    ("SURFACE.NC", cam_program())]
        for name, program in programs:
            with self.subTest(program=name):
                if program is None:
                    self.skipTest(f"{name} not found in {CORPUS} (the shared corpus)")
                self.assertGreater(len(program), PACK_FROM)
                vni = self.start(share={name: program})
                self.receive(vni, name, len(program) // 2)
                self.assertEqual(self.local(vni, name), as_received(program))
                lines = as_received(program).count(b"\r\n")
                self.assertEqual(vni.row(11), ("Last: %s copied to C:\\PROGRAMS\\%s (%d lines, "
                                               "checked)" % (name, name, lines))[:79])
                self.send(vni, name, len(program) // 2)
                self.assertEqual(self.remote(vni, name), landed(as_received(program)))
                self.assertEqual(vni.row(11), "Last: %s sent to /share/%s (%d lines, checked)"
                                 % (name, name, lines))
                # These programs gain from xz both ways.
                self.assertEqual(harness.packs_received(program), "x")
                self.assertEqual(harness.packs_sent(as_received(program)), "x")
                # Once each way, in xz.
                self.assertEqual(crossings(vni.pisim.received(), program, "x"), 1)
                self.assertEqual(crossings(vni.pisim.sent(), program, "x"), 1)
                # Packed, the line carried well under the program's own size.
                self.assertLess(len(vni.pisim.received()), len(program) * 0.6)
                self.assertLess(len(vni.pisim.sent()), len(program) * 0.6)
                self.done(vni)

    def test_without_the_tools_or_with_packing_off_the_conversation_is_plain(self):
        program = packable_program()
        lines = program.count(b"\n")
        cases = [  # what the server lacks, vni's settings, packed, the server's sum
            (["--hide", "gzip"], None, False, "c"),  # xz alone is not used
            ([], {"VNI_PACK": "off"}, False, "c"),
            (["--hide", "cksum"], None, "x", "g"),  # checked with gzip's trailer
            (["--hide", "xz"], None, "z", "c"),  # gzip -9 both ways
        ]
        for options, env, packed, kind in cases:
            with self.subTest(options=options, env=env):
                vni = self.start(share={"R.NC": program},
                                 programs={"S.NC": program.replace(b"\n", b"\r\n")},
                                 options=options, env=env)
                self.receive(vni, "R.NC", len(program))
                self.send(vni, "S.NC", len(program))
                self.assertEqual(self.local(vni, "R.NC"), as_received(program))
                self.assertEqual(self.remote(vni, "S.NC"), program)
                self.assertEqual(vni.row(11), f"Last: S.NC sent to /share/S.NC ({lines} lines, "
                                 "checked)")
                # Once each way, in the form the server's tools allow.
                self.assertEqual(crossings(vni.pisim.received(), program, packed), 1)
                self.assertEqual(crossings(vni.pisim.sent(), program, packed), 1)
                # The reader told vni which sum the server gives.
                self.assertIn(b"\x1eG" + kind.encode() + b"\r\n", vni.pisim.received())
                self.done(vni)


class StopTest(CheckedCase):
    def test_a_key_stops_a_long_receive_on_the_server_too_plain_or_packed(self):
        program = big_program(16000)  # about 380 KB: seven minutes at 9600 bit/s plain
        for env, packed in (({"VNI_PACK": "off"}, False), (None, True)):
            with self.subTest(packed=packed):
                vni = self.start(share={"BIG.NC": program, "O1.NC": OLD},
                                 programs={"BIG.NC": OLD}, env=env)
                vni.send_text("1")
                vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
                vni.send_text("BIG.NC")
                vni.send_keys("Enter")
                vni.wait_for_text(QUESTION)
                vni.send_text("y")
                # The program under way: its lines fill the screen (a state that lasts
                # while it comes, unlike any one line, which a packed receive shows for
                # a moment).
                vni.wait_for(lambda: sum(bool(re.match(r"N\d+ G1 ", row))
                                         for row in vni.screen()) >= 10,
                             timeout=20, what="the program's lines on the screen")
                received_at_key = len(vni.pisim.received())
                vni.send_text("x")
                self.menu(vni, timeout=60)
                # The menu came back with most of the program still to come: only what
                # was under way when the key came arrived after it (the whole would take
                # minutes), whatever the time the machine took.
                self.assertLess(len(vni.pisim.received()) - received_at_key, 20000)
                self.assertEqual(vni.row(11),
                                 "Last: Receive stopped-nothing copied to C:\\PROGRAMS")
                self.assertEqual(self.local(vni, "BIG.NC"), OLD)
                # The server's command was interrupted and the shell confirmed it is back.
                # The interrupt came after the start-up, and a checked command line came
                # next, which the reader answered (the receive of O1.NC below runs).
                steps = vni.pisim.sent_steps()
                at = max(i for i, step in enumerate(steps) if step[0] == "ctrl")
                self.assertGreater(at, len(harness.START_STEPS))
                self.assertEqual(steps[at + 1][0], "guarded")
                received_then = len(vni.pisim.received())
                self.receive(vni, "O1.NC")
                self.assertEqual(self.local(vni, "O1.NC"), OLD)
                # The server's cat (or gzip) did not go on sending.
                self.assertLess(len(vni.pisim.received()) - received_then, 20000)
                self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
                self.done(vni)


class ServerShellTest(CheckedCase):
    """Shells as real servers have them: the same conversation works with each."""

    SHELLS = [["--user", "operator"], ["--prompt-style", "pi-colour"],
              ["--prompt-style", "debian-colour"], ["--prompt-style", "title"],
              ["--no-paste"], ["--root"]]

    def test_start_up_listing_receives_and_a_send_with_each_shell(self):
        with_end = b"%\nO10\nG0 X1\nM30\n%\n"
        without_end = b"O11\nG1 X2 Y3\nM2"  # the last line has no line end
        sent = b"%\r\nO12 (SENT)\r\nG0 Z5\r\nM30\r\n%\r\n"
        for options in self.SHELLS:
            with self.subTest(shell=options):
                vni = self.start(share={"A.NC": with_end, "B.NC": without_end},
                                 programs={"C.NC": sent}, options=options)
                vni.send_text("1")
                vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
                self.assertEqual(vni.row(1), " A.NC         B.NC")
                self.assertEqual(harness.read_file(vni.pisim.path("work", "finames.txt")),
                                 b"A.NC\r\nB.NC\r\n")
                vni.send_text("a.nc")
                vni.send_keys("Enter")
                self.menu(vni)
                self.receive(vni, "B.NC")
                self.send(vni, "C.NC")
                self.assertEqual(self.local(vni, "A.NC"), as_received(with_end))
                self.assertEqual(self.local(vni, "B.NC"), b"O11\r\nG1 X2 Y3\r\nM2\r\n")
                self.assertEqual(self.remote(vni, "C.NC"), landed(sent))
                self.assertEqual(vni.row(11), "Last: C.NC sent to /share/C.NC (5 lines, checked)")
                self.assertEqual(vni.pisim.listdir("share"), ["A.NC", "B.NC", "C.NC"])
                self.done(vni)


if __name__ == "__main__":
    unittest.main()
