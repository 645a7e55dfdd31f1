"""Sending a program end to end: the real vni in tmux types programs from C:\\PROGRAMS,
each line marked, into the take step of its command reader on the real bash behind
tools/pisim at 9600 bit/s (for 2 KB and more packed, base64 and gunzip), under a hidden
name that the commit step renames once its sum matches what was typed; the files that land on the server are compared with the local ones byte for
byte: real part programs, every control byte a terminal could act on, awkward names, the
stick, the not-found return, the cancel, a key typed during the send (it stops it), and
a line that breaks during it."""

import errno
import os
import random
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MENU = "3. Exit file transfer program"
FILE_PROMPT = "File to send:"
CONFIRM = "Press Enter to begin sending,or Esc to cancel"
SOURCE_PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"


def local_lines(data):
    """The lines of a local program by the control's rules: CR, CR LF or LF ends a line,
    the first Ctrl-Z ends the file, the last line needs no end."""
    data = data.split(b"\x1a", 1)[0]
    lines = data.replace(b"\r\n", b"\r").replace(b"\n", b"\r").split(b"\r")
    if lines[-1] == b"":
        lines.pop()
    return lines


def scattered_program(which):
    """600 lines of scattered coordinates, CR LF ended: packed, still some seconds on the
    line."""
    rand = random.Random(which)
    return b"".join(b"N%04d G1 X%d.%03d Y%d.%03d\r\n" % (
        i, rand.randrange(500), rand.randrange(1000), rand.randrange(500),
        rand.randrange(1000)) for i in range(600))


def landed(data):
    """What the take step writes on the server for a program typed line by line: each
    line, then the LF that the terminal makes of its CR."""
    return b"".join(line + b"\n" for line in local_lines(data))


class SendTest(harness.VniTestCase):
    def start(self, programs, pisim_options=(), source_key=None):
        """vni at its menu, with `programs` ({name: bytes}) in C:\\PROGRAMS."""
        def setup(sim):
            for name, data in programs.items():
                harness.write_file(sim.path("c", "PROGRAMS", name), data)
        vni = self.start_vni(pisim_options=pisim_options, setup=setup)
        if source_key is not None:
            vni.wait_for_text(SOURCE_PROMPT, timeout=20)
            vni.send_text(source_key)
        vni.wait_for_text(MENU, timeout=20)
        return vni

    def begin(self, vni, name):
        """Menu item 2 and the name, up to the confirmation."""
        vni.send_text("2")
        vni.wait_for_text(FILE_PROMPT)
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM)

    def send(self, vni, name, size, then=MENU):
        """A complete send of `name` (of `size` bytes): Enter at the confirmation, then
        the menu (or `then`) again."""
        self.begin(vni, name)
        vni.send_keys("Enter")
        self.wait_after_send(vni, size, then)

    def wait_after_send(self, vni, size, then=MENU):
        # The wire time of the program at 9600 bit/s and the fixed pauses, with room.
        vni.wait_for(lambda: then in vni.screen_text() and CONFIRM not in vni.screen_text(),
                     timeout=20 + size / 960 * 1.5, what=f"{then!r} after the send")

    def exit(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=15), 0)

    def assert_shell_took_no_program_line(self, vni):
        """Once vni has ended: the server's shell read no line of a program as a command.
        All it read itself is what starts and ends the conversation (the lines that end
        a reader left running, the echo off and on, the reader); the reader read the
        rest."""
        history = harness.shell_history(vni.pisim)
        self.assertEqual(history[-1:], [b"stty echo"], history)
        self.assertIn(b"stty -echo", history)

        def vnis_own(entry):
            guarded = harness.parse_guarded(entry)
            return (guarded is not None and guarded[1:] == (harness.QUIT, True) or
                    entry in (b"stty -echo", b"stty echo") or entry.startswith(harness.READER_START))
        self.assertEqual([entry for entry in history if not vnis_own(entry)], [], history)

    def test_part_programs_land_in_the_share_with_lf_line_ends(self):
        # CR LF lines with and without an end on the last, LF lines, a mix; and a program whose first lines are short, which the shell
        # would merge if the first line came before "cat" had the terminal.
        programs = {name: harness.recorded_program(name) for name in
                    ("lathe_pawn.ngc", "g20sub.ngc", "steve.ngc")}
        programs["O0001.NC"] = b"%\r\nO0001\r\nG0 X0\r\nM30\r\n%\r\n"
        vni = self.start(programs)
        for name in ("O0001.NC", "lathe_pawn.ngc", "g20sub.ngc", "O0001.NC", "steve.ngc",
                     "O0001.NC"):
            self.send(vni, name, len(programs[name]))
            got = harness.read_file(vni.pisim.path("share", name))
            self.assertEqual(got, landed(programs[name]), name)
            lines = len(local_lines(programs[name]))
            self.assertEqual(vni.row(11), f"Last: {name} sent to /share/{name} ({lines} lines, "
                             "checked)")
            # Nothing but the program beside the others: the hidden file was renamed.
            self.assertEqual([n for n in vni.pisim.listdir("share") if n.startswith(".")], [])
        # The hidden names are gone: each was renamed.
        self.assertEqual(vni.pisim.listdir("share"), sorted(programs))
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O0001.NC")),
                         b"%\nO0001\nG0 X0\nM30\n%\n")
        # A CR LF program arrives with the same lines, now ending in LF.
        pawn = programs["lathe_pawn.ngc"]
        self.assertEqual(harness.read_file(vni.pisim.path("share", "lathe_pawn.ngc")),
                         pawn.replace(b"\r\n", b"\n") + b"\n")
        self.exit(vni)

    def test_a_program_with_lf_line_ends_lands_with_the_same_lines(self):
        # As a CAM on Linux writes them: LF ends, blank lines, no end on the last line of
        # the small one; the big one travels packed.
        small = b"%\nO0005\n\nG0 X1 Y2\nM30\n%"
        big = b"%\nO0006\n" + b"".join(b"G1 X%d.%03d Y-%d F200\n" % (i, i * 7 % 1000, i)
                                      for i in range(150)) + b"\nM30\n%\n"
        self.assertGreaterEqual(len(big), 2048)
        vni = self.start({"LF5.NC": small, "LF6.NC": big})
        for name, data, lines in (("LF5.NC", small, 6), ("LF6.NC", big, 155)):
            self.send(vni, name, len(data))
            got = harness.read_file(vni.pisim.path("share", name))
            self.assertEqual(got, data if data.endswith(b"\n") else data + b"\n", name)
            self.assertEqual(vni.row(11), f"Last: {name} sent to /share/{name} ({lines} lines, "
                             "checked)")
        self.exit(vni)

    def test_a_name_typed_in_small_letters_replaces_the_servers_program_of_that_name(self):
        # The server holds o3001.nc; the control O3001.NC; the operator types o3001.Nc. The
        # server's program is found whatever the spelling, replaced under its own, and no
        # second one appears beside it. A program the server lacks gets the local file's
        # name as stored, not as typed.
        new = b"%\nO3001\nG0 X5\nM30\n%\n"
        other = b"%\r\nO3002\r\nM30\r\n%\r\n"

        def setup(sim):
            harness.write_file(sim.path("c", "PROGRAMS", "O3001.NC"), new)
            harness.write_file(sim.path("c", "PROGRAMS", "O3002.NC"), other)
            harness.write_file(sim.path("share", "o3001.nc"), b"%\nO3001\nOLD\n%\n")
            harness.write_file(sim.path("share", "p3001.nc"), b"KEEP\n")
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(MENU, timeout=20)
        self.send(vni, "o3001.Nc", len(new))
        self.assertEqual(vni.row(11), "Last: O3001.NC sent to /share/o3001.nc (5 lines, checked)")
        self.assertEqual(vni.pisim.listdir("share"), ["o3001.nc", "p3001.nc"])
        self.assertEqual(harness.read_file(vni.pisim.path("share", "o3001.nc")), new)
        self.assertEqual(harness.read_file(vni.pisim.path("share", "p3001.nc")), b"KEEP\n")
        self.send(vni, "o3002.Nc", len(other))
        self.assertEqual(vni.row(11), "Last: O3002.NC sent to /share/O3002.NC (4 lines, checked)")
        self.assertEqual(vni.pisim.listdir("share"), ["O3002.NC", "o3001.nc", "p3001.nc"])
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O3002.NC")), landed(other))
        self.exit(vni)

    def test_a_longer_corpus_program_lands_with_lf_line_ends(self):
        # 13 KB of CR LF lines, the last one ended.
        program = harness.corpus_program(self, "plasmatest.ngc")
        vni = self.start({"plasmatest.ngc": program})
        self.send(vni, "plasmatest.ngc", len(program))
        self.assertEqual(harness.read_file(vni.pisim.path("share", "plasmatest.ngc")),
                         landed(program))
        self.exit(vni)

    def test_every_control_byte_lands_as_it_was(self):
        controls = bytes(b for b in range(1, 32) if b not in (10, 13, 26)) + b"\x7f"
        # All in one line; each alone at the start of a line, where ^D would end the file
        # and ^C, ^U or DEL act on the line; and an 8-bit line.
        program = (b"%\r\nA" + controls + b"B\r\n" +
                   b"".join(bytes([b]) + b"\r\n" for b in controls) +
                   bytes(range(128, 256)) + b"\r\nM30\r\n%\r\n")
        vni = self.start({"CTRL.NC": program})
        self.send(vni, "CTRL.NC", len(program))
        self.assertEqual(harness.read_file(vni.pisim.path("share", "CTRL.NC")), landed(program))
        self.exit(vni)
        self.assert_shell_took_no_program_line(vni)

    def test_a_name_with_blanks_dollar_and_apostrophe_lands_under_that_name(self):
        name = "MY PROG $HOME it's.NC"
        vni = self.start({name: b"%\r\nO0002\r\nM30\r\n%\r\n"})
        self.send(vni, name, 40)
        self.assertEqual(vni.pisim.listdir("share"), [name])
        self.assertEqual(harness.read_file(vni.pisim.path("share", name)),
                         b"%\nO0002\nM30\n%\n")
        self.exit(vni)

    def test_sending_to_the_stick_lands_in_its_programs_and_unmounts(self):
        program = b"%\r\nO0003\r\nM30\r\n%\r\n"
        vni = self.start({"O0003.NC": program}, pisim_options=["--stick"], source_key="u")
        # The stick is offered again before the menu: it was unmounted, not pulled.
        self.send(vni, "O0003.NC", len(program), then=SOURCE_PROMPT)
        self.assertEqual(harness.read_file(vni.pisim.path("stick", "PROGRAMS", "O0003.NC")),
                         b"%\nO0003\nM30\n%\n")
        self.assertEqual(vni.pisim.listdir("share"), [])
        self.assertEqual(vni.pisim.listdir("stick", "PROGRAMS"), ["O0003.NC"])
        # Unmounted after the send, where it was mounted, and confirmed by sudo.
        self.assertFalse(os.path.lexists(vni.pisim.path("home", "usb")))
        calls = [c.split("\t") for c in vni.pisim.log_lines()]
        self.assertEqual(calls[-1], ["sudo -n umount usb", "[cwd /home/pi, exit 0]"])
        vni.send_text("n")
        vni.wait_for_text(MENU)
        self.exit(vni)

    def test_a_name_not_in_programs_shows_the_error_and_asks_again(self):
        vni = self.start({"O1.NC": b"M30\r\n"})
        vni.send_text("2")
        vni.wait_for_text(FILE_PROMPT)
        vni.send_text("NOPE.NC")
        vni.send_keys("Enter")
        vni.wait_for_row(13, "    File not found-press any key to return to file selection screen")
        self.assertEqual(vni.row(1), "File to send: NOPE.NC C:\\PROGRAMS\\NOPE.NC")
        self.assertEqual(vni.row(14), "    Error  53 at:  321")
        self.assertEqual(vni.row(15), "    File not found: C:\\PROGRAMS\\NOPE.NC")
        vni.send_text("k")
        vni.wait_for_row(13, "")
        vni.wait_for_row(2 + 1, " O1.NC")
        screen = vni.screen()
        self.assertEqual(screen[0], FILE_PROMPT)
        # Under the prompt, the programs of C:\PROGRAMS to pick from.
        self.assertEqual(screen[1:], ["", " O1.NC"] + [""] * 22)
        vni.send_keys("Escape")
        vni.wait_for_text(MENU)
        # No program went to the server, nor anything beside the share's programs.
        self.assertNotIn(b"M30", vni.pisim.sent())
        self.assertEqual(vni.pisim.listdir("share"), [])
        self.exit(vni)

    def test_esc_at_the_confirmation_sends_nothing(self):
        vni = self.start({"O1.NC": b"M30\r\n"})
        self.begin(vni, "O1.NC")
        self.assertEqual(vni.row(1), "C:\\PROGRAMS\\O1.NC will be sent")
        vni.send_keys("F1", "Up")
        vni.send_text("x")
        vni.send_keys("Escape")
        vni.wait_for(lambda: CONFIRM not in vni.screen_text() and MENU in vni.screen_text(),
                     what="the menu after Esc")
        self.assertNotIn(b"M30", vni.pisim.sent())  # no line of the program went
        self.assertEqual(vni.pisim.sent_steps().count(("line", b"stty -echo")), 1)  # start-up
        self.assertEqual(vni.pisim.listdir("share"), [])
        self.exit(vni)

    def test_a_key_typed_during_the_send_stops_it_and_is_thrown_away_after_it(self):
        program = scattered_program(5)
        vni = self.start({"LONG.NC": program}, ["--baud", "9600"])  # seconds on the line
        self.begin(vni, "LONG.NC")
        vni.send_keys("Enter")
        # Each line is shown as the line carries its share of the packed form.
        vni.wait_for(lambda: sum(bool(re.match(r"N\d{4} G1 ", row)) for row in vni.screen())
                     >= 10, timeout=20, what="the program's lines on the screen")
        self.assertIn(harness.PACKED_START[harness.packs_sent(program)], vni.pisim.sent())
        self.assertNotIn("N0599 G1", vni.screen_text())
        # "3" would end the program at the menu; typed during the send it stops the send,
        # as any key does, and is thrown away after it.
        vni.send_text("3")
        vni.wait_for_text("LONG.NC NOT sent: stopped; /share/LONG.NC was not changed",
                          timeout=20)
        self.assertEqual(vni.pisim.listdir("share"), [])
        # Had the "3" reached the menu, vni would have ended instead of asking again.
        vni.send_text("2")
        vni.wait_for_text(FILE_PROMPT)
        self.assertIsNone(vni.exit_status())
        vni.send_keys("Escape")
        vni.wait_for_text(MENU)
        self.exit(vni)

    def full_share(self):
        """The next simulator's /share on a small file system of its own (a tmpfs), for
        fill_share to fill. Needs root; the file system goes with the test."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        share = os.path.join(self.tmp, "server%d" % (getattr(self, "_servers", 0) + 1), "share")
        os.makedirs(share)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", share],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", share])
        return share

    @staticmethod
    def fill_share(share):
        """Fills the file system of `share` with FULL.BIN: every write there then fails
        with "No space left on device"."""
        fd = os.open(os.path.join(share, "FULL.BIN"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\0" * 512):
                pass
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def test_a_full_disk_on_the_server_refuses_the_send_and_keeps_the_old_program(self):
        # The server's file system is full. A short plain program fails at its end (sed
        # writes it out then), a long one on the way (the rest of its lines then reach the
        # command reader, which refuses them), a packed one in gunzip or xz.
        scattered = scattered_program(3)
        # What the screen says: the server's words, also for a long plain one, whose words
        # come while the program is still typed.
        full = "No space left on device"
        cases = [("plain, short", {"VNI_PACK": "off"}, b"%\r\nO0005\r\nG0 X1\r\nM30\r\n%\r\n", full),
                 ("plain, long", {"VNI_PACK": "off"}, scattered, full),
                 ("packed", None, scattered, full)]
        old = b"%\nO0005 (OLD)\nM30\n%\n"
        self.assertTrue(harness.packs_sent(scattered))
        for what, env, program, said in cases:
            with self.subTest(what):
                share = self.full_share()

                def setup(sim):
                    harness.write_file(sim.path("c", "PROGRAMS", "O5.NC"), program)
                    harness.write_file(sim.path("share", "O5.NC"), old)
                    self.fill_share(share)
                vni = self.start_vni(setup=setup, env=env)
                vni.wait_for_text(MENU, timeout=20)
                self.send(vni, "O5.NC", len(program))
                vni.wait_for_text("Last: O5.NC NOT sent: ")
                # The result wraps onto the row under it where it is longer than a row.
                rows = vni.screen()
                at = next(i for i, row in enumerate(rows) if row.startswith("Last: O5.NC"))
                refused = " ".join(row.strip() for row in rows[at:at + 2])
                self.assertIn(said, refused)
                # The old program stands, and nothing of the attempt is left beside it.
                self.assertEqual(vni.pisim.listdir("share"), ["FULL.BIN", "O5.NC"])
                self.assertEqual(harness.read_file(vni.pisim.path("share", "O5.NC")), old)
                # The conversation goes on: with room on the disk the same send lands.
                os.unlink(os.path.join(share, "FULL.BIN"))
                self.send(vni, "O5.NC", len(program))
                vni.wait_for_text("O5.NC sent to /share/O5.NC (")
                self.assertEqual(harness.read_file(vni.pisim.path("share", "O5.NC")),
                                 landed(program))
                self.exit(vni)
                self.assert_shell_took_no_program_line(vni)
                vni.close()
                vni.pisim.stop()

    def test_a_rename_the_server_refuses_keeps_the_old_program_and_no_hidden_file(self):
        # The program arrives whole and its sum matches, but the server will not put it in
        # place: its old program cannot be replaced (immutable, as chattr +i makes it).
        if os.geteuid() != 0:
            self.skipTest("needs root to make a file immutable")
        program = b"%\r\nO0005 (NEW)\r\nG0 X1\r\nM30\r\n%\r\n"
        old = b"%\nO0005 (OLD)\nM30\n%\n"

        def setup(sim):
            harness.write_file(sim.path("c", "PROGRAMS", "O5.NC"), program)
            target = sim.path("share", "O5.NC")
            harness.write_file(target, old)
            subprocess.run(["chattr", "+i", target], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", target])
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(MENU, timeout=20)
        self.send(vni, "O5.NC", len(program))
        commits = [body for kind, body in vni.pisim.sent_steps()
                   if kind == "guarded" and b";vc " in body]
        self.assertTrue(commits)  # the program was typed whole and the rename asked for
        row = next((r for r in vni.screen() if r.startswith("Last: ")), "")
        self.assertTrue(row.startswith("Last: O5.NC NOT sent: "), vni.screen_text())
        # The old program stands, and nothing of the attempt is left beside it.
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O5.NC")), old)
        self.assertEqual(vni.pisim.listdir("share"), ["O5.NC"])
        self.exit(vni)

    # The hang-up closes vni's side of the cable: the bytes sent after it are lost, the next
    # read reports the failure, and nothing more is sent (no end line, no commit).
    def test_a_line_that_hangs_up_during_the_send_is_waited_for(self):
        # Scattered coordinates: packed, still far more than the cable and the terminal
        # hold, so that most of it is still to be sent when the line goes.
        rand = random.Random(7)
        program = b"".join(b"N%04d G1 X%d.%03d Y%d\r\n" % (
            i, rand.randrange(400), rand.randrange(1000), i * 7 % 1000) for i in range(1500))
        # The cable is pulled once the packed program is under way on the line (seconds of
        # it at 9600 bit/s).
        vni = self.start({"O5.NC": program}, ["--baud", "9600"])
        self.begin(vni, "O5.NC")
        packed = harness.PACKED_START[harness.packs_sent(program)]
        vni.send_keys("Enter")
        harness.wait_until(lambda: vni.pisim.sent().find(packed) >= 0, 30,
                           "the packed program on the line")
        vni.pisim.line_down()
        sent_then = len(vni.pisim.sent())
        vni.wait_for_text("Waiting for it to come back", timeout=20)
        self.assertEqual(vni.row(1), f"The serial line was lost ({vni.pisim.com1}).")
        # The system may have taken all of it, and the command that puts it in place, before
        # the line went: then whether it was put in place is not known (and is asked once
        # the line is back); otherwise nothing was.
        self.assertIn(vni.row(2), [
            "O5.NC NOT sent: the line was lost; /share/O5.NC was not changed",
            "O5.NC: the line was lost; whether /share/O5.NC holds it is not known"])
        self.assertIsNone(vni.exit_status())
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(timeout=10), 1)
        # Nothing more reached the server once the line was gone, and the partial program
        # was never put in place.
        self.assertEqual(len(vni.pisim.sent()), sent_then)
        self.assertNotIn("O5.NC", vni.pisim.listdir("share"))


if __name__ == "__main__":
    unittest.main()
