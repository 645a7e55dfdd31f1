"""The guard on the server, end to end: the real vni in tmux against tools/pisim (a real
bash at 9600 bit/s). One byte changed on the way in any line of a transfer's conversation
(the commands vni sends, the replies of its command reader) changes no program but the
one sent, leaves no file behind, and the menu says what the server (or C:\\PROGRAMS) then
holds; the next transfer of the same program lands exactly. A control byte put into a
program's text on the way is never taken by the shell: nothing of the program runs, and
the shell stays logged in."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_faults_line import as_received  # noqa: E402
from test_send import landed, local_lines  # noqa: E402

MENU = "3. Exit file transfer program"
FIELD = "File to receive:"
QUESTION = "....File already exists-overwrite?(Y/N)"
FILE_PROMPT = "File to send:"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
NAME = "P1.NC"
OTHER = b"O9 (ANOTHER PROGRAM)\nG0 X9\nM30\n"
OLD = b"O1 (THE OLD ONE)\nG0 X0\nM30\n"
# A program with lines that would leave a file behind in the shell's home directory should
# a shell ever run them: "(DEPTH > 5MM)" is a subshell whose output goes to the file "5MM",
# and "% " would bring a stopped job back. The tests send it plain (VNI_PACK=off), its
# lines as they are, unless they say otherwise.
PROGRAM = (b"%\r\nO1 (NEW ONE)\r\n(DEPTH > 5MM)\r\n% \r\nG1 X12.5 Y7.25 F300\r\n" +
           b"".join(b"N%d G1 X%d.%d Y%d\r\n" % (20 + 10 * i, i * 3 % 97, i % 10, i * 7 % 89)
                    for i in range(30)) + b"M30\r\n%\r\n")
# The frames of the start-up are 1 to 3, the probe of the stick 4 and the look for one at
# the menu's choice 5: a transfer's first command is number 6, its second 7.
FIRST = harness.FIRST_COMMAND_FRAME + 2


def pisim_has(option):
    result = subprocess.run([harness.PISIM, "--help"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=30)
    return option in result.stdout


def escaped(data):
    """A text for pisim's --flip options: control bytes as \\xHH, a backslash doubled."""
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else
                   "\\\\" if b == 0x5C else "\\x%02x" % b for b in data)


def check_prefix(line):
    """The guarded line up to the last digit of its CRC: the flip after it changes that
    digit, so the line's check no longer matches."""
    return line[:line.index(b".")]


class GuardCase(harness.VniTestCase):
    def start(self, share, programs=None, options=(), packed=False):
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)
        vni = self.start_vni(pisim_options=list(options), setup=setup,
                             env=None if packed else {"VNI_PACK": "off"})
        vni.wait_for_text(MENU, timeout=30)
        return vni

    def menu(self, vni, timeout=60):
        vni.wait_for(lambda: MENU in vni.screen_text() and FIELD not in vni.screen_text()
                     and CONFIRM not in vni.screen_text() and QUESTION not in
                     vni.screen_text(), timeout=timeout, what="the menu")

    def send(self, vni, name=NAME):
        vni.send_text("2")
        vni.wait_for_text(FILE_PROMPT)
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM)
        vni.send_keys("Enter")
        self.menu(vni)
        return vni.row(11)

    def receive(self, vni, name=NAME):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == FIELD, timeout=30, what="the name field")
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for(lambda: QUESTION in vni.screen_text() or
                     (MENU in vni.screen_text() and FIELD not in vni.screen_text()),
                     timeout=60, what="the overwrite question or the menu")
        if QUESTION in vni.screen_text():
            vni.send_text("y")
        self.menu(vni)
        return vni.row(11)

    def measured_line(self, frame, act, programs=None):
        """The command line of number `frame` as vni sends it for `act(vni)` (a send or a
        receive of NAME), measured on a run without a fault: vni sends the same lines
        each time, so a fault can be aimed at one of its parts."""
        vni = self.start(share={NAME: OLD, "OTHER.NC": OTHER}, programs=programs)
        act(vni)
        lines = [line for line in vni.pisim.sent().split(b"\r")
                 if (harness.parse_guarded(line) or (None,))[0] == frame]
        self.done(vni)
        self.assertTrue(lines, f"no command line {frame} in the measuring run")
        return lines[0]

    def all_names(self, sim, where):
        """Every name under a directory of the server, hidden ones too."""
        found = []
        for top, dirs, files in os.walk(sim.path(where)):
            rel = os.path.relpath(top, sim.path(where))
            found += [os.path.normpath(os.path.join(rel, n)) for n in dirs + files]
        return sorted(found)

    def assert_shell_alive(self, sim):
        self.assertTrue(sim.running(), sim.output())
        self.assertNotIn("the shell ended", sim.output())

    def done(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=20), 0)
        vni.close()
        vni.pisim.stop()


class OneChangedByteTest(GuardCase):
    def test_a_send_with_one_changed_byte_anywhere(self):
        lines = len(local_lines(PROGRAM))
        expected = landed(PROGRAM)
        take = self.measured_line(FIRST, lambda vni: self.send(vni), programs={NAME: PROGRAM})
        cases = [  # what is changed, pisim's option
            # In a command line: the reader refuses it.
            ("the rename target in vc", ["--flip-from-vni", 'vni-new "$']),
            ("the name vr looks up for vt", ["--flip-from-vni", "vr /share P1.NC '"]),
            ("the frame number of vt", ["--flip-from-vni", escaped(take[:take.index(b" ") + 1])]),
            ("the check of vt", ["--flip-from-vni", escaped(check_prefix(take))]),
            ("vt's temporary name", ["--flip-from-vni", 'vt "$vrn" /share/.']),
            # In a reply.
            ("the status in vt's end", ["--flip-to-vni", "\\x1eE%d:" % FIRST]),
            ("the status in vc's end", ["--flip-to-vni", "\\x1eE%d:" % (FIRST + 1)]),
            ("the sum in RS N", ["--flip-to-vni", "\\x1eN"]),
            # The server's name of the program, which only the menu's line shows.
            ("the name in RS M", ["--flip-to-vni", "\\x1eM"]),
        ]
        for what, fault in cases:
            with self.subTest(what):
                vni = self.start(share={NAME: OLD, "OTHER.NC": OTHER}, programs={NAME: PROGRAM},
                                 options=fault)
                sim = vni.pisim
                home = self.all_names(sim, "home")
                row = self.send(vni)
                self.assertIn("flipped byte", sim.output())
                # A changed command line is refused, besides the self-test's wrong line.
                refusals = sim.received().count(b"\x1eR\r\n")
                self.assertEqual(refusals > 1, fault[0] == "--flip-from-vni", refusals)
                self.assertEqual(harness.read_file(sim.path("share", "OTHER.NC")), OTHER)
                self.assertEqual(self.all_names(sim, "share"), ["OTHER.NC", NAME])
                self.assertEqual(self.all_names(sim, "home"), home)
                held = harness.read_file(sim.path("share", NAME))
                if row == f"Last: {NAME} sent to /share/{NAME} ({lines} lines, checked)":
                    self.assertEqual(held, expected)
                elif "whether /share/P1.NC holds it is not known" in row:
                    self.assertIn(held, (OLD, expected))
                else:
                    self.assertRegex(row, r"^Last: P1\.NC NOT sent: .*/share/P1\.NC was not "
                                     r"changed$")
                    self.assertEqual(held, OLD)
                # The next send of the same program goes through at once.
                self.assertEqual(self.send(vni), f"Last: {NAME} sent to /share/{NAME} "
                                 f"({lines} lines, checked)")
                self.assertEqual(harness.read_file(sim.path("share", NAME)), expected)
                self.assertEqual(self.all_names(sim, "share"), ["OTHER.NC", NAME])
                self.assertEqual(self.all_names(sim, "home"), home)
                self.assert_shell_alive(sim)
                self.done(vni)

    def test_a_receive_with_one_changed_byte_anywhere(self):
        program = PROGRAM.replace(b"\r\n", b"\n")  # as the server holds it
        lines = len(local_lines(PROGRAM))
        fetch = self.measured_line(FIRST + 1, lambda vni: self.receive(vni))
        sum_line = b"\x1eK" + harness.sum_text(program) + b" "
        cases = [  # what is changed, pisim's option
            # In the command line: the reader refuses it.
            ("the path in vf", ["--flip-from-vni", "vf /share/"]),
            ("the frame number of vf", ["--flip-from-vni", escaped(fetch[:fetch.index(b" ") + 1])]),
            ("the check of vf", ["--flip-from-vni", escaped(check_prefix(fetch))]),
            # In the reply.
            ("the status in vf's end", ["--flip-to-vni", "\\x1eE%d:" % (FIRST + 1)]),
            ("the sum in the K line", ["--flip-to-vni", "\\x1eK"]),
            ("the size in the K line", ["--flip-to-vni", escaped(sum_line)]),
            ("the program's text", ["--flip-to-vni", "(NEW ONE)\\r\\n(DEPTH"]),
        ]
        for what, fault in cases:
            with self.subTest(what):
                vni = self.start(share={NAME: program, "OTHER.NC": OTHER}, options=fault)
                sim = vni.pisim
                home = self.all_names(sim, "home")
                row = self.receive(vni)
                self.assertIn("flipped byte", sim.output())
                # A changed command line is refused, besides the self-test's wrong line.
                refusals = sim.received().count(b"\x1eR\r\n")
                self.assertEqual(refusals > 1, fault[0] == "--flip-from-vni", refusals)
                local = sim.listdir("c", "PROGRAMS")
                if row == f"Last: {NAME} copied to C:\\PROGRAMS\\{NAME} ({lines} lines, checked)":
                    self.assertEqual(local, [NAME])
                    self.assertEqual(harness.read_file(sim.path("c", "PROGRAMS", NAME)),
                                     as_received(program))
                else:
                    self.assertEqual(local, [], row)
                self.assertEqual(sim.listdir("work"), ["finames.txt"])
                # The server's programs are as they were, and nothing was left there.
                self.assertEqual(harness.read_file(sim.path("share", NAME)), program)
                self.assertEqual(harness.read_file(sim.path("share", "OTHER.NC")), OTHER)
                self.assertEqual(self.all_names(sim, "share"), ["OTHER.NC", NAME])
                self.assertEqual(self.all_names(sim, "home"), home)
                # The next receive of the same program is exact.
                self.assertEqual(self.receive(vni), f"Last: {NAME} copied to C:\\PROGRAMS\\"
                                 f"{NAME} ({lines} lines, checked)")
                self.assertEqual(harness.read_file(sim.path("c", "PROGRAMS", NAME)),
                                 as_received(program))
                self.assert_shell_alive(sim)
                self.done(vni)


@unittest.skipUnless(pisim_has("--fault-at"), "pisim has no --fault-at")
class ControlByteTest(GuardCase):
    """A control byte that the server's terminal acts on, put in place of a byte of the
    program on its way to the server: Ctrl-C interrupts what takes the program, Ctrl-Z
    and Ctrl-\\ signal it (both ignored under the reader), Ctrl-D ends a read early."""

    CONTROLS = {"Ctrl-C": 0x03, "Ctrl-Z": 0x1A, "Ctrl-\\": 0x1C, "Ctrl-D": 0x04}

    def program_offset(self, packed, program):
        """Where in the bytes from vni the byte to replace stands: the D of "(DEPTH" in
        the plain program's lines, or the letter after the start of the packed stream.
        Measured on a send of the same program without a fault (vni sends the same bytes
        each time: the same start-up, the same commands, the same frame numbers)."""
        vni = self.start(share={NAME: OLD, "OTHER.NC": OTHER}, programs={NAME: program},
                         packed=packed)
        self.send(vni)
        sent = vni.pisim.sent()
        self.done(vni)
        mark = harness.PACKED_START[packed] if packed else b"(DEPTH"
        self.assertEqual(sent.count(mark), 1, "the measuring send")
        return sent.index(mark) + (len(mark) if packed else 1)

    def test_a_control_byte_in_a_plain_and_a_packed_send_runs_nothing(self):
        big = PROGRAM.replace(b"M30\r\n%\r\n", b"".join(
            b"N%d G1 X%d.%03d Y%d.%03d\r\n" % (1000 + i, i * 7 % 400, i * 37 % 1000,
                                              i * 11 % 300, i * 53 % 1000)
            for i in range(150)) + b"M30\r\n%\r\n")
        self.assertEqual(harness.packs_sent(big), "x")
        for packed, program in ((False, PROGRAM), ("x", big)):
            lines = len(local_lines(program))
            offset = self.program_offset(packed, program)
            for control, byte in self.CONTROLS.items():
                with self.subTest(packed=packed, control=control):
                    fault = ["--fault-at", "from-vni:%d:put:%02x" % (offset, byte)]
                    vni = self.start(share={NAME: OLD, "OTHER.NC": OTHER},
                                     programs={NAME: program}, options=fault, packed=packed)
                    sim = vni.pisim
                    home = self.all_names(sim, "home")
                    row = self.send(vni)
                    # The byte was put where it was meant to go: in place of the D of the
                    # plain line, or of a letter of the first base64 line.
                    if packed:
                        start = harness.PACKED_START[packed]
                        self.assertEqual(sim.sent()[offset - len(start):offset], start)
                    else:
                        self.assertEqual(sim.sent()[offset - 1:offset + 5], b"(DEPTH")
                    self.assertIn("fault from-vni:%d:put:%02x" % (offset, byte), sim.output())
                    held = harness.read_file(sim.path("share", NAME))
                    if row == f"Last: {NAME} sent to /share/{NAME} ({lines} lines, checked)":
                        self.assertEqual(held, landed(program))
                    else:
                        self.assertEqual(held, OLD, row)
                    # The changed program never passed: it was sent again.
                    mark = harness.PACKED_START[packed] if packed else b"(DEPTH"
                    self.assertGreaterEqual(sim.sent().count(mark), 2, row)
                    # Nothing of the program ran: no file in the home directory, nothing
                    # new in the share; the shell is still logged in.
                    self.assertEqual(self.all_names(sim, "home"), home)
                    self.assertEqual(self.all_names(sim, "share"), ["OTHER.NC", NAME])
                    self.assertEqual(harness.read_file(sim.path("share", "OTHER.NC")), OTHER)
                    self.assert_shell_alive(sim)
                    self.assertEqual(self.send(vni), f"Last: {NAME} sent to /share/{NAME} "
                                     f"({lines} lines, checked)")
                    self.assertEqual(harness.read_file(sim.path("share", NAME)),
                                     landed(program))
                    self.assertEqual(self.all_names(sim, "home"), home)
                    self.assert_shell_alive(sim)
                    self.done(vni)


if __name__ == "__main__":
    unittest.main()
