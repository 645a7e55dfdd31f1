"""The simulated server alone: the real bash behind the cable answers the command lines of
vni as a Raspberry Pi on a serial console does, the cable paces and breaks as asked, and
the simulator stops cleanly.

VNI_RECORD_FIXTURES=1 rewrites tests/fixtures/bash_*.bin from the live replies; otherwise
the live replies must equal them byte for byte."""

import errno
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import unittest.mock

import harness
from harness import PROMPT_RE, read_file, write_file

PROGRAM = b"%\nO1000 (BRACKET)\nG90 G21\nG0 X0 Y0\nM30\n%\n"
ON_LINE = PROGRAM.replace(b"\n", b"\r\n")  # as the terminal writes it out


class Shell:
    """Command lines typed into com1, each reply read up to the next prompt."""

    def __init__(self, client, prompt=PROMPT_RE):
        self.client = client
        self.prompt = prompt

    def run(self, line, timeout=10):
        self.client.send_line(line)
        return self.client.read_until(self.prompt, timeout)

    def body(self, line, timeout=10):
        """The output of a command line (bracketed paste on)."""
        return reply_body(self.run(line, timeout), self.prompt)

    def quiet(self):
        """Turns the echo off and takes the prompt that follows."""
        return self.run("stty -echo")


def reply_body(reply, prompt=PROMPT_RE):
    """The output of a command: between the paste-off line and the prompt."""
    start = reply.index(b"\x1b[?2004l\r") + len(b"\x1b[?2004l\r")
    end = prompt.search(reply).start()
    return reply[start:end]


def check_fixture(test, name, data):
    path = os.path.join(harness.FIXTURES, name)
    if os.environ.get("VNI_RECORD_FIXTURES") == "1":
        write_file(path, data)
        return
    test.assertTrue(os.path.exists(path), f"{path} missing; record with VNI_RECORD_FIXTURES=1")
    test.assertEqual(read_file(path), data, f"the reply differs from {name}")


class ShellRepliesTest(harness.PisimTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_pisim(["--unpaced"])
        self.shell = Shell(self.connect(self.sim))

    def test_line_starts_as_a_login_console_and_stty_echo_off_silences_it(self):
        reply = self.shell.run("stty -a")
        self.assertTrue(reply.startswith(b"stty -a\r\n"), reply)  # echoed as typed
        settings = reply_body(reply).decode()
        for word in ("speed 9600 baud", "intr = ^C", "quit = ^\\", "erase = ^?", "kill = ^U",
                     "eof = ^D", "susp = ^Z", "werase = ^W", "min = 1", " icanon ", " echo ",
                     " isig ", " icrnl ", " ixon ", " opost ", " onlcr ", " -igncr ", " -inlcr "):
            self.assertIn(word, settings.replace("\r\n", " ") + " ")
        reply = self.shell.quiet()
        self.assertTrue(reply.startswith(b"stty -echo\r\n"), reply)
        reply = self.shell.run("echo hi")
        self.assertEqual(reply, b"\x1b[?2004l\r\r\nhi\r\n\x1b[?2004hpi@raspberrypi:~ $ ")

    def test_replies_of_the_command_lines(self):
        sim = self.sim
        check_fixture(self, "bash_stty_echo_off.bin", self.shell.quiet())
        for name in ("O1000.NC", "O2000.NC", "bracket.nc"):
            write_file(sim.path("share", name), PROGRAM)
        self.shell.run("cd /share")
        ls = self.shell.run("ls -1")
        check_fixture(self, "bash_ls.bin", ls)
        self.assertEqual(reply_body(ls), b"\r\nO1000.NC\r\nO2000.NC\r\nbracket.nc\r\n")
        self.assertTrue(ls.endswith(b"\x1b[?2004hpi@raspberrypi:/share $ "))
        cat = self.shell.run("cat /share/O1000.NC")
        check_fixture(self, "bash_cat.bin", cat)
        self.assertEqual(reply_body(cat), b"\r\n" + ON_LINE)
        # On a terminal ls writes names with blanks or quotes in the shell's quotes.
        for name in ("O1000.NC", "O2000.NC", "bracket.nc"):
            os.unlink(sim.path("share", name))
        for name in ("PROG 3.NC", "it's.nc", "plain.nc"):
            write_file(sim.path("share", name), PROGRAM)
        ls = self.shell.run("ls -1")
        check_fixture(self, "bash_ls_quoted.bin", ls)
        self.assertEqual(reply_body(ls), b"\r\n'PROG 3.NC'\r\n\"it's.nc\"\r\nplain.nc\r\n")
        self.shell.run("cd ~")
        check_fixture(self, "bash_lsblk.bin", self.shell.run("lsblk"))
        sim.plug()
        check_fixture(self, "bash_lsblk_stick.bin", self.shell.run("lsblk"))

    def test_cat_into_a_file_ends_at_byte_4(self):
        self.shell.quiet()
        self.shell.client.send_line("cat > /share/'PROG 4.NC'")
        # Bytes that reach the terminal while readline still holds it in raw mode are
        # handed on without their special meaning (a byte 4 among them would not end
        # cat): an unpaced line must wait until bash has taken the command line.
        self.shell.client.read_until(b"\x1b[?2004l\r")
        lines = [b"%", b"O4000 (50\xb0 CHAMFER)", b"", b"G1 X10. F200", b"M30", b"%"]
        for line in lines:
            self.shell.client.send_line(line)
        self.shell.client.write(b"\x04")
        reply = self.shell.client.read_until(PROMPT_RE)
        self.assertNotIn(b"O4000", reply)  # nothing typed comes back with the echo off
        self.assertEqual(read_file(self.sim.path("share", "PROG 4.NC")),
                         b"\n".join(lines) + b"\n")

    def test_line_survives_closing_and_reopening(self):
        self.shell.quiet()
        self.shell.client.close()
        client = self.connect(self.sim)
        self.assertEqual(reply_body(Shell(client).run("echo again")), b"\r\nagain\r\n")


class LoginSignalsTest(harness.PisimTestCase):
    def test_commands_start_with_every_signal_at_its_default_however_pisim_was_started(self):
        # A simulator started in the background by a script inherits SIGINT and SIGQUIT
        # ignored; a caller may ignore or block others. The server's shell must not hand
        # that on: the commands it runs get Ctrl-C as on a login console.
        ignored = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE)
        old = {s: signal.signal(s, signal.SIG_IGN) for s in ignored}
        old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM, signal.SIGUSR2])
        try:
            sim = self.start_pisim(["--unpaced"])
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
            for s, handler in old.items():
                signal.signal(s, handler)
        shell = Shell(self.connect(sim))
        shell.quiet()
        status = reply_body(shell.run("grep -E '^Sig(Ign|Blk):' /proc/self/status")).decode()
        self.assertEqual(re.findall(r"^(Sig\w+):\s*(\w+)", status, re.M),
                         [("SigBlk", "0" * 16), ("SigIgn", "0" * 16)], status)


class StickTest(harness.PisimTestCase):
    USB_PATTERN = b"\x94\x80sd"  # the end of the tree line in front of a partition

    def test_lsblk_lists_the_stick_only_while_plugged(self):
        sim = self.start_pisim(["--unpaced"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        self.assertNotIn(b"sd", shell.run("lsblk"))
        sim.plug()
        self.assertIn("└─sda1        8:1    1 14.9G  0 part".encode(), shell.run("lsblk"))
        sim.unplug()
        self.assertNotIn(b"sd", shell.run("lsblk"))

    def test_stick_layouts(self):
        cases = [  # layout, partitions matched by the pattern, disk line
            ("one", [b"sda1"], b"\r\nsda "),
            ("two", [b"sda1", b"sda2"], b"\r\nsda "),
            ("bare", [], b"\r\nsda "),
        ]
        for layout, partitions, disk in cases:
            with self.subTest(layout=layout):
                sim = self.start_pisim(["--unpaced", "--stick", "--stick-layout", layout])
                shell = Shell(self.connect(sim))
                shell.quiet()
                reply = shell.run("lsblk")
                self.assertIn(disk, reply)
                found = re.findall(re.escape(self.USB_PATTERN) + rb"(..)", reply)
                self.assertEqual([b"sd" + f for f in found], partitions)
                self.assertEqual(reply.count(b"mmcblk0"), 3)

    def test_lsblk_draws_its_tree_in_ascii_without_a_utf8_locale(self):
        box = ["└─sda1        8:1    1 14.9G  0 part", "├─mmcblk0p1 179:1    0  512M  0 part"]
        ascii = ["`-sda1        8:1    1 14.9G  0 part", "|-mmcblk0p1 179:1    0  512M  0 part"]
        # (pisim's --locale, the command, the tree expected)
        cases = [(None, "lsblk", box), ("C", "lsblk", ascii), ("POSIX", "lsblk", ascii),
                 ("en_GB.UTF-8", "lsblk", box), (None, "lsblk -i", ascii),
                 (None, "LC_ALL=C lsblk", ascii)]
        for locale, command, tree in cases:
            with self.subTest(locale=locale, command=command):
                options = ["--unpaced", "--stick"] + (["--locale", locale] if locale else [])
                sim = self.start_pisim(options)
                shell = Shell(self.connect(sim))
                shell.quiet()
                reply = shell.run(command)
                for line in tree:
                    self.assertIn(b"\n" + line.encode(), reply)
                if tree is ascii:
                    self.assertNotIn("─".encode(), reply)
                sim.stop()

    def test_mount_shows_the_stick_as_usb_and_umount_takes_it_away(self):
        sim = self.start_pisim(["--unpaced", "--stick"])
        write_file(sim.path("stick", "PROGRAMS", "O5000.NC"), PROGRAM)
        shell = Shell(self.connect(sim))
        shell.quiet()
        self.assertEqual(reply_body(shell.run("sudo mount /dev/sda1 usb -o umask=000")), b"\r\n")
        self.assertEqual(reply_body(shell.run("ls -1 usb/PROGRAMS")), b"\r\nO5000.NC\r\n")
        self.assertEqual(reply_body(shell.run("cat usb/PROGRAMS/O5000.NC")), b"\r\n" + ON_LINE)
        self.assertIn(b"part /home/pi/usb\r\n", shell.run("lsblk"))
        shell.client.send_line("cat > usb/PROGRAMS/NEW.NC")
        shell.client.read_until(b"\x1b[?2004l\r")
        shell.client.send_line("M30")
        shell.client.write(b"\x04")
        shell.client.read_until(PROMPT_RE)
        self.assertEqual(read_file(sim.path("stick", "PROGRAMS", "NEW.NC")), b"M30\n")
        self.assertIn(b"already mounted", shell.run("sudo mount /dev/sda1 usb -o umask=000"))
        shell.run("sudo umount /media/usb")
        self.assertIn(b"No such file or directory", shell.run("ls -1 usb/PROGRAMS"))
        self.assertIn(b"umount: /media/usb: not mounted.", shell.run("sudo umount /media/usb"))
        self.assertEqual(sim.log_lines(), [
            "sudo mount /dev/sda1 usb -o umask=000\t[cwd /home/pi, exit 0]",
            "sudo mount /dev/sda1 usb -o umask=000\t[cwd /home/pi, exit 32]",
            "sudo umount /media/usb\t[cwd /home/pi, exit 0]",
            "sudo umount /media/usb\t[cwd /home/pi, exit 32]",
        ])

    def test_mount_fails_without_the_stick_and_unplugging_takes_the_mount(self):
        sim = self.start_pisim(["--unpaced"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        self.assertIn(b"mount: /home/pi/usb: special device /dev/sda1 does not exist.",
                      shell.run("sudo mount /dev/sda1 usb -o umask=000"))
        self.assertFalse(os.path.lexists(sim.path("home", "usb")))
        sim.plug()
        shell.run("sudo mount /dev/sda1 usb -o umask=000")
        self.assertTrue(os.path.isdir(sim.path("home", "usb", "PROGRAMS")))
        sim.unplug()
        self.assertFalse(os.path.lexists(sim.path("home", "usb")))
        self.assertNotIn(b"sda", shell.run("lsblk"))

    def test_the_mount_and_unmount_that_vni_sends_are_confirmed(self):
        # vni mounts and unmounts non-interactively (sudo -n), at usb in the shell's home
        # directory, and reads the outcome from the exit status.
        sim = self.start_pisim(["--unpaced", "--stick"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        mount = "(cd && sudo -n mount /dev/sda1 usb -o umask=000 && readlink -f usb); echo $?"
        self.assertEqual(shell.body(mount), b"\r\n" + sim.path("stick").encode() + b"\r\n0\r\n")
        self.assertTrue(os.path.isdir(sim.path("home", "usb", "PROGRAMS")))
        self.assertEqual(shell.body("(cd && sudo -n umount usb); echo $?"), b"\r\n0\r\n")
        self.assertFalse(os.path.lexists(sim.path("home", "usb")))
        self.assertIn(b"not mounted", shell.body("(cd && sudo -n umount usb); echo $?"))
        self.assertEqual(sim.log_lines(), [
            "sudo -n mount /dev/sda1 usb -o umask=000\t[cwd /home/pi, exit 0]",
            "sudo -n umount usb\t[cwd /home/pi, exit 0]",
            "sudo -n umount usb\t[cwd /home/pi, exit 32]",
        ])

    def test_other_commands_run_under_sudo(self):
        sim = self.start_pisim(["--unpaced"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        self.assertEqual(reply_body(shell.run("sudo echo ok")), b"\r\nok\r\n")
        self.assertIn(b"sudo: nosuch: command not found", shell.run("sudo nosuch"))
        self.assertEqual(sim.log_lines(), ["sudo echo ok\t[cwd /home/pi, exit 0]",
                                           "sudo nosuch\t[cwd /home/pi, exit 1]"])


class PacingTest(harness.PisimTestCase):
    def test_replies_take_their_wire_time(self):
        sim = self.start_pisim(["--baud", "9600"])
        body = b"".join(b"N%05d G1 X%d.%03d Y-2.5 F300\n" % (i, i % 97, i) for i in range(400))
        body = body[:10240]
        write_file(sim.path("share", "BIG.NC"), body)
        shell = Shell(self.connect(sim))
        shell.quiet()
        time.sleep(1.0)  # an idle line must not let the next reply come faster
        start = time.monotonic()
        reply = shell.run("cat /share/BIG.NC", timeout=60)
        elapsed = time.monotonic() - start
        wire = len(reply) * 10 / 9600
        print(f"\n{len(reply)} bytes to vni at 9600 bit/s in {elapsed:.2f} s; "
              f"wire time {wire:.2f} s", file=sys.stderr)
        self.assertEqual(reply_body(reply), b"\r\n" + body.replace(b"\n", b"\r\n"))
        self.assertGreater(elapsed, 0.97 * wire)

    def test_typed_input_takes_its_wire_time(self):
        sim = self.start_pisim(["--baud", "9600"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        lines = [b"N%05d G1 X1.0 Y2.0 F100" % i for i in range(120)]  # about 3 KB
        shell.client.send_line("cat > /share/SENT.NC")
        start = time.monotonic()
        shell.client.write(b"".join(line + b"\r" for line in lines) + b"\x04")
        shell.client.read_until(PROMPT_RE, timeout=30)
        elapsed = time.monotonic() - start
        sent = sum(len(line) + 1 for line in lines) + 1
        wire = sent * 10 / 9600
        print(f"\n{sent} bytes from vni at 9600 bit/s in {elapsed:.2f} s; "
              f"wire time {wire:.2f} s", file=sys.stderr)
        self.assertGreater(elapsed, 0.97 * wire)
        self.assertEqual(read_file(sim.path("share", "SENT.NC")), b"\n".join(lines) + b"\n")

    def test_unpaced_line_is_fast(self):
        sim = self.start_pisim(["--unpaced"])
        write_file(sim.path("share", "BIG.NC"), b"G1 X1 Y1\n" * 20000)
        shell = Shell(self.connect(sim))
        shell.quiet()
        start = time.monotonic()
        reply = shell.run("cat /share/BIG.NC", timeout=120)
        self.assertEqual(len(reply_body(reply)), 2 + 10 * 20000)
        # Paced, the reply would take its wire time; unpaced it is far quicker, on any
        # machine that could run the relay at all.
        wire = len(reply) * 10 / 9600  # 180 s
        self.assertLess(time.monotonic() - start, wire / 3)


class FaultTest(harness.PisimTestCase):
    # One line: typed at the prompt, it is echoed whatever the machine's load; a second
    # line typed behind it was echoed or not as it came before or after the first had
    # turned the echo off (19 bytes more or less in the count of a clean run).
    LINES = ["stty -echo; cat /share/BIG.NC"]
    FIRST_PROMPT = b"\x1b[?2004hpi@raspberrypi:~ $ "  # counted before the line's faults

    def typed(self, options, total=None):
        """Starts a simulator with `options`, types LINES (echo off first) and gives what
        came back, the simulator and the client. Without `total` the stream is clean and
        ends at the prompt after the last line; with it the reply is whole once `total`
        bytes to vni (counted before the faults, the first prompt with them) have gone
        through the line and everything the line then gave the client has been read."""
        sim = self.start_pisim(["--unpaced", *options])
        write_file(sim.path("share", "BIG.NC"), b"N1 G1 X1.0 Y1.0\n" * 1000)
        client = self.connect(sim)
        # The first prompt is no part of the reply: it is thrown away at the open, or, on a
        # loaded machine where it comes later, read away once it has gone over the line (a
        # round trip to pisim hands it on).
        def prompt_passed():
            pisim_ctl(sim, "counts")
            return count(sim, "to-vni") >= len(self.FIRST_PROMPT)
        harness.wait_until(prompt_passed, 30, "the first prompt")

        def nothing_more():
            # Two round trips to pisim in a row that hand the client nothing more: what of
            # the prompt was still in the cable has been read away.
            for _ in range(2):
                pisim_ctl(sim, "counts")
                if client.read_available():
                    return False
            return True
        harness.wait_until(nothing_more, 30, "the rest of the first prompt")
        before = len(sim.received())
        for line in self.LINES:
            client.send_line(line)
        if total is None:
            return b"".join(client.read_until(PROMPT_RE) for _ in self.LINES), sim, client
        got = bytearray()

        def drain():
            got.extend(client.read_available())
        harness.wait_until(lambda: drain() or count(sim, "to-vni") >= total, 30,
                           lambda: f"{total} bytes to vni, {count(sim, 'to-vni')} so far")

        def all_read():
            # A round trip to pisim runs its loop, which hands the line's bytes on to the
            # client as far as its side takes them; once two in a row find nothing more
            # given than read, nothing is left in the cable.
            for _ in range(2):
                pisim_ctl(sim, "counts")
                drain()
                if len(got) != len(sim.received()) - before:
                    return False
            return True
        harness.wait_until(all_read, 30, "the client to read what the line gave it")
        return bytes(got), sim, client

    def test_drop_and_corrupt_damage_what_vni_receives(self):
        clean, clean_sim, _ = self.typed([])
        total = count(clean_sim, "to-vni")
        cases = [  # options, check of the damaged reply against the clean one
            (["--drop", "0.25"], lambda got: 0.65 < len(got) / len(clean) < 0.85),
            (["--corrupt", "0.05"], lambda got: len(got) == len(clean) and
             0.02 < sum(a != b for a, b in zip(got, clean)) / len(clean) < 0.08),
        ]
        for options, check in cases:
            with self.subTest(options=options):
                got, sim, _ = self.typed(options, total)
                self.assertTrue(check(got), f"{len(got)} of {len(clean)} bytes")
                self.assertTrue(sim.received().endswith(got))

    def test_silent_after_n_bytes(self):
        got, sim, client = self.typed(["--silent-after", "100"], total=100)
        # The count starts with the simulator, so the first prompt, which reached the line
        # before the port was opened, is part of it.
        self.assertEqual(len(sim.received()), 100)
        self.assertTrue(sim.received().endswith(got), got)
        self.assertGreater(len(got), 50)
        # The shell still takes what vni types.
        client.send_line("echo written > /share/after")
        harness.wait_until(lambda: os.path.exists(sim.path("share", "after")), 10, "the file")
        # The shell has run the line; a round trip through pisim's loop later, nothing it
        # wrote has gone down the line.
        pisim_ctl(sim, "counts")
        self.assertEqual(client.read_available(), b"")
        self.assertEqual(len(sim.received()), 100)

    def test_hangup_after_n_bytes(self):
        cases = [(["--hangup-after", "300"], lambda s: len(s.received()) == 300),
                 (["--hangup-after-sent", "20"], lambda s: len(s.received()) < 16000)]
        for options, check in cases:
            with self.subTest(options=options):
                sim = self.start_pisim(["--unpaced", *options])
                write_file(sim.path("share", "BIG.NC"), b"N1 G1 X1.0 Y1.0\n" * 1000)
                client = self.connect(sim)
                client.send_line("stty -echo")
                client.send_line("cat /share/BIG.NC")
                self.assertTrue(client.hung_up())
                self.assertTrue(check(sim), len(sim.received()))
                with self.assertRaises(OSError):
                    harness.SerialClient(sim.com1, sim.baud).close()
                self.assertTrue(sim.running())

    def test_faults_both_ways(self):
        sim = self.start_pisim(["--unpaced", "--drop", "1", "--faults-both"])
        client = self.connect(sim)
        lines = b"stty -echo\recho x > /share/never\r"
        client.write(lines)
        # Every byte went through the line and was lost there: the shell got none.
        harness.wait_until(lambda: count(sim, "from-vni") == len(lines), 10,
                           "the lines to go through the line")
        pisim_ctl(sim, "counts")
        self.assertEqual(client.read_available(), b"")
        self.assertEqual(count(sim, "to-vni"), len(sim.first_prompt()))
        self.assertTrue(sim.sent().startswith(b"stty -echo\recho x"))  # what vni sent
        self.assertFalse(os.path.exists(sim.path("share", "never")))


PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l\r"
GREEN, BLUE, RESET = b"\x1b[01;32m", b"\x1b[01;34m", b"\x1b[00m"


class ShellSetupTest(harness.PisimTestCase):
    """The prompts, users and terminals of real servers, byte for byte."""

    CASES = [  # options, first prompt, user, uid, home
        ([], PASTE_ON + b"pi@raspberrypi:~ $ ", "pi", 1000, "/home/pi"),
        (["--prompt-style", "plain"], PASTE_ON + b"pi@raspberrypi:~ $ ", "pi", 1000, "/home/pi"),
        (["--prompt-style", "debian"], PASTE_ON + b"pi@raspberrypi:~$ ", "pi", 1000, "/home/pi"),
        (["--prompt-style", "pi-colour"],
         PASTE_ON + GREEN + b"pi@raspberrypi" + RESET + b":" + BLUE + b"~ $" + RESET + b" ",
         "pi", 1000, "/home/pi"),
        (["--prompt-style", "debian-colour"],
         PASTE_ON + GREEN + b"pi@raspberrypi" + RESET + b":" + BLUE + b"~" + RESET + b"$ ",
         "pi", 1000, "/home/pi"),
        (["--prompt-style", "title"],
         PASTE_ON + b"\x1b]0;pi@raspberrypi: ~\x07" + GREEN + b"pi@raspberrypi" + RESET + b":"
         + BLUE + b"~" + RESET + b"$ ", "pi", 1000, "/home/pi"),
        (["--user", "cnc", "--host", "mill7"], PASTE_ON + b"cnc@mill7:~ $ ", "cnc", 1000,
         "/home/cnc"),
        (["--root"], PASTE_ON + b"root@raspberrypi:~# ", "root", 0, "/root"),
        (["--user", "root", "--prompt-style", "plain"], PASTE_ON + b"root@raspberrypi:~ # ",
         "root", 0, "/root"),
        (["--no-paste"], b"pi@raspberrypi:~ $ ", "pi", 1000, "/home/pi"),
        (["--no-paste", "--root", "--host", "cell2", "--prompt-style", "title"],
         b"\x1b]0;root@cell2: ~\x07" + GREEN + b"root@cell2" + RESET + b":" + BLUE + b"~" + RESET
         + b"# ", "root", 0, "/root"),
    ]

    def test_prompts_users_and_homes(self):
        for options, prompt, user, uid, home in self.CASES:
            with self.subTest(options=options):
                sim = self.start_pisim(["--unpaced", *options])
                self.assertEqual(sim.received(), prompt)  # the first prompt, nothing else
                self.assertEqual(sim.first_prompt(), prompt)
                paste = "--no-paste" not in options
                client = self.connect(sim)
                shell = Shell(client, re.compile(re.escape(prompt)))
                self.assertEqual(shell.run("stty -echo"),
                                 b"stty -echo\r\n" + (PASTE_OFF if paste else b"") + prompt)
                # With the echo off readline still ends the line it took, but only when it
                # also turns bracketed paste off.
                before = PASTE_OFF + b"\r\n" if paste else b""
                self.assertEqual(shell.run("echo hi"), before + b"hi\r\n" + prompt)
                reply = shell.run('id -un; id -u; echo "$HOME $USER $PWD"; uname -n; '
                                  'echo made > ~/made')
                host = re.search(rb"@([a-z0-9]+)", prompt).group(1).decode()
                self.assertEqual(reply, before + f"{user}\r\n{uid}\r\n{home} {user} {home}\r\n"
                                 f"{host}\r\n".encode() + prompt)
                self.assertEqual(read_file(sim.path("home", "made")), b"made\n")
                in_share = prompt.replace(b"~", b"/share")
                shell.prompt = sim.prompt_re
                self.assertEqual(shell.run("cd /share"), before + in_share)
                self.assertEqual(shell.run("false"), before + in_share)
                self.assertEqual(shell.run("echo $?"), before + b"1\r\n" + in_share)
                if not paste:
                    self.assertNotIn(b"\x1b[?2004", sim.received())

    def test_mount_on_the_users_home(self):
        for options, home in ((["--root"], "/root"), (["--user", "cnc"], "/home/cnc")):
            with self.subTest(options=options):
                sim = self.start_pisim(["--unpaced", "--stick", *options])
                write_file(sim.path("stick", "PROGRAMS", "O5000.NC"), PROGRAM)
                shell = Shell(self.connect(sim), sim.prompt_re)
                shell.run("stty -echo")
                self.assertEqual(shell.body("sudo mount /dev/sda1 usb -o umask=000"),
                                 b"\r\n")
                self.assertEqual(shell.body("ls -1 usb/PROGRAMS"), b"\r\nO5000.NC\r\n")
                self.assertIn(f"part {home}/usb\r\n".encode(), shell.run("lsblk"))
                self.assertEqual(sim.log_lines(),
                                 [f"sudo mount /dev/sda1 usb -o umask=000\t[cwd {home}, exit 0]"])
                sim.unplug()  # finds the mount in this user's home and takes it away
                self.assertFalse(os.path.lexists(sim.path("home", "usb")))

    def test_extra_options_from_the_environment(self):
        with unittest.mock.patch.dict(os.environ, {"VNI_PISIM_ARGS": "--no-paste --user 'cnc'"}):
            sim = self.start_pisim(["--unpaced"])
        self.assertEqual(sim.received(), b"cnc@raspberrypi:~ $ ")

    def test_bad_names_and_options_are_refused(self):
        for options in (["--user", "Pi"], ["--user", "a/b"], ["--host", "-x"],
                        ["--root", "--user", "pi"], ["--prompt-style", "fancy"],
                        ["--hide", "bash"], ["--flip-to-vni", "a\\q"], ["--shell", "zsh"],
                        ["--shell", "dash", "--hide", "dash"],
                        ["--shell", "busybox", "--prompt-delay", "1"],
                        ["--fault-at", "to-vni:1:flip:8"], ["--fault-at", "to-vni:x:drop"],
                        ["--fault-at", "both:1:drop"], ["--fault-at", "from-vni:1:put:1"],
                        ["--respawn-after-sent", "-1"]):
            with self.subTest(options=options):
                result = subprocess.run([harness.PISIM, os.path.join(self.tmp, "bad"), *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        timeout=10)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "bad", "com1")))


class GuardedCommandTest(harness.VniTestCase):
    """vni's command reader in every shell: it greets with its kind of sum, refuses a line
    whose check is wrong and one it just ran, frames the output of a checked line between
    its two tokens with the exit status in the end token, survives a Ctrl-C (which stops
    only the command it runs) and an end of input, and gives the shell its prompt back
    at the line of number 0."""

    SHELLS = [[], ["--no-paste"], ["--prompt-style", "title"], ["--root"]]

    def assert_answered(self, client, frame, timeout=30):
        """Types command `frame` (":") again and again until the reader answers it, as
        vni does after an interrupt: a line typed while the interrupt still throws away
        what comes is lost, one typed after it runs, and a second copy of one that ran is
        answered with D. Each copy goes once the last has had half a second."""
        line = harness.guarded(frame, b":")
        answer = re.compile(rb"\x1eS%d\.\r\n" % frame + re.escape(harness.end_token(frame, 0)) +
                            rb"\r\n|\x1eD%d\r\n" % frame)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            client.send_line(line)
            try:
                return client.read_until(answer, timeout=0.5)
            except AssertionError:
                continue
        self.fail(f"the reader never answered command {frame} in {timeout} s")

    def test_tokens_status_refusals_and_interrupt_in_every_shell(self):
        reader = harness.measured_start(self)["reader"]
        for options in self.SHELLS:
            with self.subTest(options=options):
                sim = self.start_pisim(["--unpaced", *options])
                client = self.connect(sim)
                shell = Shell(client, sim.prompt_re)
                shell.quiet()
                client.send_line(reader)
                client.read_until(b"\x1eGc\r\n")
                line = harness.guarded(7, b"echo hi; false")
                client.send_line(line[:1] + b"9" + line[2:] if line[1:2] != b"9" else
                                 line[:1] + b"8" + line[2:])
                self.assertEqual(client.read_until(b"\x1eR\r\n"), b"\x1eR\r\n")
                client.send_line(line)
                self.assertEqual(client.read_until(harness.end_token(7, 1) + b"\r\n"),
                                 b"\x1eS7.\r\nhi\r\n" + harness.end_token(7, 1) + b"\r\n")
                client.send_line(line)  # the same number again is not run twice
                self.assertEqual(client.read_until(b"\x1eD7\r\n"), b"\x1eD7\r\n")
                # The subshell prints "up" and becomes the sleep: once "up" has come, the
                # Ctrl-C finds the command running.
                client.send_line(harness.guarded(8, b"(echo up; exec sleep 30)"))
                client.read_until(b"\x1eS8.\r\nup\r\n")
                client.write(b"\x03")
                # The interrupt throws away what the server writes for a moment (as a
                # UART's driver does), the end token of the stopped command with it, and
                # what is typed meanwhile: the next line goes again until it is answered.
                # Then an end of input is passed over and the reader takes the next line.
                self.assert_answered(client, 9)
                client.write(b"\x04")
                client.send_line(harness.guarded(10, b":"))
                client.read_until(b"\x1eS10.\r\n" + harness.end_token(10, 0) + b"\r\n",
                                  timeout=5)
                client.send_line(harness.guarded(0, harness.QUIT))
                client.read_until(sim.prompt_re)
                self.assertNotIn(b"\x1e", shell.run("echo back"))
                client.send_line("echo $((6 * 7))")
                client.read_until(b"42\r\n")
                sim.stop()


class SlowShellTest(harness.PisimTestCase):
    def test_prompt_delay(self):
        sim = self.start_pisim(["--unpaced", "--prompt-delay", "1"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        shell.client.send_line("false")
        shell.client.read_until(PROMPT_RE)
        shell.client.send_line("echo $?")
        shell.client.read_until(b"1\r\n")  # sleeping before the prompt keeps the status
        after_output = time.monotonic()
        shell.client.read_until(PROMPT_RE)
        self.assertGreater(time.monotonic() - after_output, 0.95)
        # The delay is the prompt's command, once before each prompt.
        self.assertEqual(reply_body(shell.run('echo "$PROMPT_COMMAND"')), b"\r\nsleep 1\r\n")

    def test_late_login_with_banner(self):
        with open(os.path.join(os.path.dirname(harness.PISIM), "motd"), "rb") as f:
            motd = f.read().replace(b"\n", b"\r\n")  # as the terminal writes it out
        self.assertIn(b"The programs included with the Debian GNU/Linux system are free "
                      b"software;\r\n", motd)
        self.assertIn(b"Costs $ 5", motd)
        self.assertIn(b"$ \r\n", motd)  # a line that ends as a prompt does
        # The line must be typed before the login comes. A machine too slow to do that
        # within the delay (the echo comes after the banner) gets a longer one.
        for late in (1.5, 6, 24):
            started = time.monotonic()
            sim = self.start_pisim(["--unpaced", "--banner", "--late-prompt", str(late)],
                                   wait_ready=False)
            client = self.connect(sim)
            client.send_line("echo early")  # typed ahead: echoed now, run once the shell starts
            if client.read_until(b"early\r\n", timeout=10 + late) == b"echo early\r\n":
                break
            sim.stop()
        else:
            self.fail("the line never reached the terminal before the login")
        got = client.read_until(PROMPT_RE, timeout=10 + late)
        self.assertGreater(time.monotonic() - started, late)
        self.assertEqual(got, motd + b"\x1b[?2004hpi@raspberrypi:~ $ ")
        # readline takes the typed-ahead line and, the echo being on, writes it again.
        self.assertEqual(client.read_until(PROMPT_RE), b"echo early\r\n\x1b[?2004l\rearly\r\n"
                         b"\x1b[?2004hpi@raspberrypi:~ $ ")
        harness.wait_until(lambda: os.path.exists(sim.path("ready")), 5, "DIR/ready")
        # Without a late login the banner goes down the line before anyone listens.
        sim = self.start_pisim(["--unpaced", "--banner", "--host", "mill7"])
        self.assertEqual(sim.received(),
                         motd.replace(b"raspberrypi", b"mill7") + b"\x1b[?2004hpi@mill7:~ $ ")


class HiddenToolsTest(harness.PisimTestCase):
    TOOLS = ["gzip", "gunzip", "base64", "cksum", "lsblk"]

    def found(self, sim):
        shell = Shell(self.connect(sim), sim.prompt_re)
        shell.run("stty -echo")
        return {tool: shell.body(f"command -v {tool}; echo $?").split()
                for tool in self.TOOLS}, shell

    def test_hidden_commands_are_not_found(self):
        cases = [  # options, hidden
            ([], set()),
            (["--hide", "gzip,base64", "--hide", "cksum"], {"gzip", "base64", "cksum"}),
            (["--root", "--hide", "gunzip,lsblk"], {"gunzip", "lsblk"}),  # a fake one, too
        ]
        for options, hidden in cases:
            with self.subTest(options=options):
                sim = self.start_pisim(["--unpaced", *options])
                found, shell = self.found(sim)
                for tool in self.TOOLS:
                    if tool in hidden:
                        self.assertEqual(found[tool], [b"1"], tool)
                    else:
                        self.assertEqual(found[tool][-1], b"0", tool)
                        self.assertTrue(found[tool][0].endswith(b"/" + tool.encode()), found)
                self.assertEqual(shell.body("echo G1 | md5sum | cut -c1-8"),
                                 b"\r\n934afa06\r\n")  # everything else is still there
                if "gzip" in hidden:
                    self.assertIn(b"bash: gzip: command not found",
                                  shell.run("echo x | gzip; echo $?"))
                    self.assertIn(b"No such file", shell.run("ls /usr/bin/gzip /bin/gzip"))
                    self.assertIn(b"gzip: not found", shell.run("gunzip < /dev/null"))
                    self.assertEqual(shell.body("command -v ls"), b"\r\n/usr/bin/ls\r\n")

    def test_hiding_a_missing_command_is_only_noted(self):
        sim = self.start_pisim(["--unpaced", "--hide", "nosuchtool"])
        self.assertIn("no nosuchtool on the server's PATH", sim.output())


class DataFaultTest(harness.PisimTestCase):
    CONTENT = b"%\nO1000 (T:7)\nG1 X12.5 Y9\nZ-1 z\nM30\n%\n"

    def cat_twice(self, options):
        sim = self.start_pisim(options)
        write_file(sim.path("share", "A.NC"), self.CONTENT)
        shell = Shell(self.connect(sim))
        shell.quiet()
        return [reply_body(shell.run("cat /share/A.NC")) for _ in range(2)], sim

    def test_flip_to_vni_changes_one_letter_or_digit_once(self):
        unpaced, paced = ["--unpaced"], ["--baud", "2400"]  # paced: a byte at a time
        cases = [  # flip, the content as the first cat shows it, pace
            ("G1 X", b"G1 X22.5 Y9", unpaced),  # the first letter or digit after the text
            ("G1 X:3", b"G1 X12.6 Y9", unpaced),  # the point is not counted
            ("G1 X:3", b"G1 X12.6 Y9", paced),
            ("X12.5 Y", b"G1 X12.5 Y0", unpaced),  # 9 goes to 0
            ("Y9", b"Y9\nA-1 z", unpaced),  # past the line end; Z goes to A
            ("Z-1 ", b"Z-1 a", unpaced),  # z goes to a
            ("(T:", b"(T:8)", unpaced),  # a colon in the text; no :K after it
            ("(T::2", b"(T:7)\nH1", unpaced),  # K after a text that ends in a colon
            ("(T::2", b"(T:7)\nH1", paced),
            (r"\r\nM", b"M40", unpaced),  # escapes in the text
        ]
        clean = b"\r\n" + self.CONTENT.replace(b"\n", b"\r\n")
        for flip, changed, pace in cases:
            with self.subTest(flip=flip, pace=pace):
                (first, second), sim = self.cat_twice([*pace, "--flip-to-vni", flip])
                self.assertEqual(len(first), len(clean))
                diffs = [i for i, (a, b) in enumerate(zip(first, clean)) if a != b]
                self.assertEqual(len(diffs), 1, first)
                self.assertIn(changed.replace(b"\n", b"\r\n"), first)
                self.assertEqual(second, clean)  # once per run: a retry gets the data
                sim.stop()
                self.assertIn("flipped byte", sim.output())
                self.assertIn(f"{chr(clean[diffs[0]])} -> {chr(first[diffs[0]])}",
                              sim.output())

    def test_flip_from_vni_changes_what_the_shell_gets(self):
        sim = self.start_pisim(["--unpaced", "--flip-from-vni", "X1:2"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        for name in ("IN1.NC", "IN2.NC"):
            shell.client.send_line(f"cat > /share/{name}")
            shell.client.read_until(b"\x1b[?2004l\r")
            shell.client.write(b"G1 X12.5 Y3.5\rM30\r\x04")
            shell.client.read_until(PROMPT_RE)
        self.assertEqual(read_file(sim.path("share", "IN1.NC")), b"G1 X12.6 Y3.5\nM30\n")
        self.assertEqual(read_file(sim.path("share", "IN2.NC")), b"G1 X12.5 Y3.5\nM30\n")
        self.assertEqual(sim.sent().count(b"G1 X12.5 Y3.5\r"), 2)  # as vni sent it

    def test_stall_after_a_text(self):
        before = b"".join(b"N%04d G1 X1.0 Y2.0\n" % i for i in range(100))
        after = b"".join(b"N%04d G1 X3.0 Y4.0\n" % i for i in range(100, 200))
        for pace in (["--unpaced"], ["--baud", "19200"]):
            with self.subTest(pace=pace):
                sim = self.start_pisim([*pace, "--stall-after", r"N0099 G1 X1.0 Y2.0\r\n:1.5"])
                write_file(sim.path("share", "S.NC"), before + after)
                shell = Shell(self.connect(sim))
                shell.quiet()
                sent = time.monotonic()
                shell.client.send_line("cat /share/S.NC")
                first = shell.client.read_until(b"N0099 G1 X1.0 Y2.0\r\n")
                rest = shell.client.read_until(PROMPT_RE, timeout=20)
                took = time.monotonic() - sent
                wire = 0 if pace == ["--unpaced"] else len(first + rest) * 10 / 19200
                # The hold, and no burst after it: the rest comes paced (a burst would take
                # the hold and half the wire time). Timed from before the command, so that
                # a test that reads late only adds to it.
                self.assertGreater(took, 1.5 + 0.97 * wire)
                self.assertEqual(rest, after.replace(b"\n", b"\r\n")
                                 + b"\x1b[?2004hpi@raspberrypi:~ $ ")  # nothing lost
                reply = shell.run("cat /share/S.NC", timeout=20)
                self.assertEqual(reply_body(reply),
                                 b"\r\n" + (before + after).replace(b"\n", b"\r\n"))
                self.assertEqual(sim.stop(), 0)
                self.assertEqual(sim.output().count("stalling the bytes"), 1)  # once per run


def pisim_ctl(sim, *words):
    """Runs pisim-ctl on the simulator: (exit status, output, error output)."""
    result = subprocess.run([harness.PISIM_CTL, sim.root, *words], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=30)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def count(sim, direction):
    """The bytes of a direction ("to-vni", "from-vni") that have gone through the line, as
    pisim counts them at this moment."""
    counts = dict(line.split() for line in sim.ctl("counts").decode().splitlines())
    return int(counts[direction])


def count_file(sim, direction):
    """The same, as DIR/state/count-DIRECTION holds it (renewed a little behind)."""
    return int(read_file(sim.path("state", "count-" + direction)))


class ByteFaultTest(harness.PisimTestCase):
    """One byte changed at an offset of a direction, once: the sweep of a conversation."""

    LINE = b"echo ABCDEFGH"
    PROMPT = PASTE_ON + b"pi@raspberrypi:~ $ "
    KINDS = [  # kind, what ABCDEFGH becomes with the change at its C, what pisim tells
        ("flip:5", b"ABcDEFGH", '0x43 "C" -> 0x63 "c"'),
        ("put:5a", b"ABZDEFGH", '0x43 "C" -> 0x5a "Z"'),
        ("drop", b"ABDEFGH", '0x43 "C" -> nothing'),
        ("insert:2d", b"AB-CDEFGH", '0x43 "C" -> 0x2d "-" 0x43 "C"'),
    ]

    def clean_reply(self, text):
        return b"echo ABCDEFGH\r\n" + PASTE_OFF + text + b"\r\n" + self.PROMPT

    def test_each_kind_changes_exactly_that_byte_in_each_direction(self):
        # From vni the offset counts what the client typed (its C is byte 7); to vni it
        # counts from the first prompt, so the C of the output is further on.
        output_c = len(self.PROMPT) + self.clean_reply(b"").index(PASTE_OFF) + len(PASTE_OFF) + 2
        for kind, changed, told in self.KINDS:
            for direction, offset in (("from-vni", 7), ("to-vni", output_c)):
                with self.subTest(kind=kind, direction=direction):
                    sim = self.start_pisim(["--unpaced", "--fault-at",
                                            f"{direction}:{offset}:{kind}"])
                    client = self.connect(sim)
                    client.send_line(self.LINE)
                    reply = client.read_until(self.PROMPT)
                    client.send_line(self.LINE)  # the fault fires once
                    self.assertEqual(client.read_until(self.PROMPT),
                                     self.clean_reply(b"ABCDEFGH"))
                    self.assertEqual(sim.sent(), (self.LINE + b"\r") * 2)  # as typed
                    if direction == "from-vni":
                        # The shell's terminal echoes what it got, and runs it.
                        self.assertEqual(reply, b"echo " + changed + b"\r\n" + PASTE_OFF
                                         + changed + b"\r\n" + self.PROMPT)
                    else:
                        self.assertEqual(reply, self.clean_reply(changed))
                    # wire.rx is whole once pisim has stopped.
                    sim.stop()
                    if direction == "to-vni":
                        self.assertEqual(sim.received(), self.PROMPT + reply
                                         + self.clean_reply(b"ABCDEFGH"))
                    where = direction.replace("-", " ")
                    self.assertIn(f"fault {direction}:{offset}:{kind} {where}: {told}",
                                  sim.output())

    def test_several_faults_on_a_paced_line(self):
        # A byte at a time: each fault meets its byte at the start of a piece of the line.
        # Two faults at one offset act in the order given, the insert in front.
        echo = b"echo Z-bCDEFG\r\n"
        faults = ["from-vni:5:put:5a", "from-vni:6:insert:2d", "from-vni:6:flip:5",
                  "from-vni:12:drop", "from-vni:100:drop",
                  f"to-vni:{len(self.PROMPT) + len(echo) + len(PASTE_OFF)}:drop"]
        sim = self.start_pisim(["--baud", "19200", *sum((["--fault-at", f] for f in faults),
                                                        [])])
        client = self.connect(sim)
        client.send_line(self.LINE)
        self.assertEqual(client.read_until(self.PROMPT),
                         echo + PASTE_OFF + b"-bCDEFG\r\n" + self.PROMPT)
        sim.stop()
        self.assertIn('fault from-vni:6:flip:5 from vni: 0x42 "B" -> 0x62 "b"', sim.output())
        self.assertIn('to vni: 0x5a "Z" -> nothing', sim.output())
        self.assertNotIn("from-vni:100", sim.output())  # never reached

    def test_fault_armed_while_running(self):
        sim = self.start_pisim(["--unpaced"])
        client = self.connect(sim)
        client.send_line("echo one")
        client.read_until(self.PROMPT)
        # wire.rx is written behind the bytes, so it is waited for; the count files follow
        # within a moment.
        harness.wait_until(lambda: len(sim.received()) >= count(sim, "to-vni"), 10,
                           "wire.rx to hold what went to vni")
        to_vni = len(sim.received())
        self.assertEqual((count(sim, "from-vni"), count(sim, "to-vni")), (9, to_vni))
        harness.wait_until(lambda: (count_file(sim, "from-vni"), count_file(sim, "to-vni"))
                           == (9, to_vni), 5, "the count files to follow")
        self.assertEqual(pisim_ctl(sim, "counts"), (0, f"to-vni {to_vni}\nfrom-vni 9\n", ""))
        # +N counts from the current count: the C of the next line, and the E of its
        # output.
        self.assertEqual(pisim_ctl(sim, "fault", "from-vni:+7:put:5a"),
                         (0, "from-vni:16:put:5a\n", ""))
        output_e = self.clean_reply(b"").index(PASTE_OFF) + len(PASTE_OFF) + 4
        self.assertEqual(pisim_ctl(sim, "fault", f"to-vni:+{output_e}:drop"),
                         (0, f"to-vni:{to_vni + output_e}:drop\n", ""))
        client.send_line(self.LINE)
        self.assertEqual(client.read_until(self.PROMPT),
                         b"echo ABZDEFGH\r\n" + PASTE_OFF + b"ABZDFGH\r\n" + self.PROMPT)
        client.send_line(self.LINE)
        self.assertEqual(client.read_until(self.PROMPT), self.clean_reply(b"ABCDEFGH"))
        self.assertEqual(count(sim, "from-vni"), 9 + 2 * len(self.LINE + b"\r"))
        for fault, message in (("from-vni:3:drop", "byte 3 from vni has passed already"),
                              ("from-vni:+1:flip:8", "not a fault"),
                              ("sideways:+1:drop", "not a fault")):
            with self.subTest(fault=fault):
                status, out, err = pisim_ctl(sim, "fault", fault)
                self.assertEqual((status, out), (1, ""))
                self.assertIn(message, err)


def sandbox_pids(sim):
    """The processes below the simulator (the sandbox and the shell in it)."""
    return harness.descendant_pids(sim.proc.pid)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(b")") + 2:][:1] != b"Z"


def shell_count(sim):
    return int(read_file(sim.path("state", "shells")))


class RespawnTest(harness.PisimTestCase):
    """A shell that dies and comes back as a getty brings a new login."""

    PROMPT = PASTE_ON + b"pi@raspberrypi:~ $ "

    def motd(self):
        with open(os.path.join(os.path.dirname(harness.PISIM), "motd"), "rb") as f:
            return f.read().replace(b"\n", b"\r\n")

    def test_respawn_after_sent_bytes(self):
        # The old shell gets "echo " of the second line and dies; the rest of it comes
        # while no shell runs and is lost; the new shell gets nothing of it.
        quiet, lost = b"stty -echo\r", b"echo lost > /share/lost\r"
        sim = self.start_pisim(["--unpaced", "--banner", "--respawn-after-sent",
                                str(len(quiet) + 5)])
        self.assertEqual(shell_count(sim), 1)
        client = self.connect(sim)
        shell = Shell(client)
        shell.quiet()
        old = sandbox_pids(sim)
        client.write(lost)
        self.assertEqual(client.read_until(self.PROMPT), self.motd() + self.PROMPT)
        harness.wait_until(lambda: os.path.exists(sim.path("ready")), 10, "the new login")
        self.assertEqual(shell_count(sim), 2)
        self.assertEqual([pid for pid in old if alive(pid)], [])
        self.assertTrue(sandbox_pids(sim))
        # A fresh terminal: the echo is on again.
        self.assertEqual(shell.run("echo $((1+2)) > /share/after"),
                         b"echo $((1+2)) > /share/after\r\n" + PASTE_OFF + self.PROMPT)
        self.assertEqual(read_file(sim.path("share", "after")), b"3\n")
        self.assertFalse(os.path.exists(sim.path("share", "lost")))
        shell.run("echo " + "x" * 40)  # once: more bytes bring no other death
        self.assertEqual(shell_count(sim), 2)
        self.assertEqual(sim.stop(), 0)
        self.assertIn(f"shell 1 is gone (after {len(quiet) + 5} bytes from vni)", sim.output())
        self.assertIn(f", {len(lost) - 5} from vni lost while no shell ran, 2 shells",
                      sim.output())

    def test_what_comes_while_no_shell_runs_is_lost(self):
        sim = self.start_pisim(["--unpaced", "--respawn-delay", "2"])
        client = self.connect(sim)
        shell = Shell(client)
        shell.quiet()
        old = sandbox_pids(sim)
        died = time.monotonic()
        self.assertEqual(pisim_ctl(sim, "respawn"), (0, "", ""))
        # Once pisim-ctl has returned, the shell is dead and no login is ready.
        self.assertEqual([pid for pid in old if alive(pid)], [])
        self.assertFalse(os.path.exists(sim.path("ready")))
        lost = b"echo lost > /share/lost\r"
        client.write(lost)  # well before the new login
        self.assertEqual(client.read_until(self.PROMPT, timeout=15), self.PROMPT)
        self.assertGreater(time.monotonic() - died, 2)
        self.assertEqual(shell_count(sim), 2)
        self.assertEqual(shell.run("echo $((1+2)) > /share/after"),
                         b"echo $((1+2)) > /share/after\r\n" + PASTE_OFF + self.PROMPT)
        self.assertEqual(read_file(sim.path("share", "after")), b"3\n")
        self.assertFalse(os.path.exists(sim.path("share", "lost")))
        sim.stop()
        self.assertIn(f", {len(lost)} from vni lost while no shell ran, 2 shells",
                      sim.output())

    def test_the_shell_ends_or_is_killed(self):
        ends = {
            "pisim-ctl": lambda sim, client: self.assertEqual(pisim_ctl(sim, "respawn")[0], 0),
            "exit": lambda sim, client: client.send_line("exit"),
            "killed": lambda sim, client: os.kill(self.bash_pid(sim), signal.SIGKILL),
        }
        cases = [  # options, what ends the shell, whether a new login comes
            ([], "pisim-ctl", True),
            (["--respawn"], "exit", True),
            (["--respawn"], "killed", True),
            ([], "exit", False),
        ]
        for options, how, respawns in cases:
            with self.subTest(options=options, end=how):
                end = ends[how]
                sim = self.start_pisim(["--unpaced", *options])
                client = self.connect(sim)
                shell = Shell(client)
                shell.run("cd /share")
                old = sandbox_pids(sim)
                end(sim, client)
                if not respawns:
                    harness.wait_until(lambda: not sim.running(), 10, "pisim to stop")
                    self.assertIn("stopped (the shell ended (status 0))", sim.output())
                    continue
                client.read_until(self.PROMPT)  # in the home directory: a new login
                harness.wait_until(lambda: shell_count(sim) == 2, 10, "the second shell")
                harness.wait_until(lambda: not any(alive(pid) for pid in old), 10,
                                   "the old shell to go")
                self.assertEqual(reply_body(shell.run("pwd")), b"/home/pi\r\n")
                self.assertTrue(sim.running())

    def bash_pid(self, sim):
        for pid in sandbox_pids(sim):
            if read_file(f"/proc/{pid}/comm").strip() == b"bash":
                return pid
        raise AssertionError("no bash in the sandbox")


def line_state(sim):
    return read_file(sim.path("state", "line"))


class CableTest(harness.PisimTestCase):
    """The cable pulled and put back: vni's side hangs up and cannot be opened, the shell
    runs on untouched, and a new open after the line is back talks to the same shell."""

    PROMPT = PASTE_ON + b"pi@raspberrypi:~ $ "

    def assert_cannot_open(self, sim):
        with self.assertRaises(OSError) as caught:
            harness.SerialClient(sim.com1, sim.baud).close()
        self.assertIn(caught.exception.errno, (errno.ENOENT, errno.EIO))

    def test_pulled_and_put_back_to_the_same_shell(self):
        for gone in (False, True):
            with self.subTest(gone=gone):
                sim = self.start_pisim(["--unpaced"])
                write_file(sim.path("share", "BIG.NC"), b"N1 G1 X1.0 Y1.0\n" * 20000)
                client = self.connect(sim)
                shell = Shell(client)
                shell.quiet()
                shell.run("x=kept")
                old_pty = os.readlink(sim.com1)
                # The shell writes 320 KB, leaves a mark and waits for a line: pulled
                # meanwhile, the cable takes what the shell writes and throws it away, so
                # the mark comes while the line is down.
                client.send_line("cat /share/BIG.NC; : > /share/mark; read -r y")
                client.read_until(b"N1 G1")
                words = ["line", "down", "--gone"] if gone else ["line", "down"]
                self.assertEqual(pisim_ctl(sim, *words),
                                 (0, "line down, com1 removed\n" if gone else "line down\n",
                                  ""))
                self.assertTrue(client.hung_up())
                client.close()  # as vni does on the hang-up
                self.assertEqual(line_state(sim), b"down\n")
                harness.wait_until(lambda: os.path.exists(sim.path("share", "mark")), 10,
                                   "the shell to get past its output")
                self.assertEqual(os.path.lexists(sim.com1), not gone)
                if not gone:
                    self.assertEqual(os.readlink(sim.com1), old_pty)
                # The pty's number is not free for the next pty someone opens (which
                # would get it), else com1 would lead to that one's terminal.
                other = os.openpty()
                self.assert_cannot_open(sim)
                for fd in other:
                    os.close(fd)
                status, out, err = pisim_ctl(sim, "line", "down")
                self.assertEqual((status, out), (1, ""))
                self.assertIn("the line is already down", err)
                self.assertIn(", line down", pisim_ctl(sim, "status")[1])

                status, out, _ = pisim_ctl(sim, "line", "up")
                self.assertEqual(status, 0)
                new_pty = os.readlink(sim.com1)
                self.assertNotEqual(new_pty, old_pty)  # a new pty pair
                self.assertEqual(out, f"line up, com1 -> {new_pty}\n")
                self.assertEqual(line_state(sim), b"up\n")
                client = self.connect(sim)
                client.send_line("there")  # the line the read waits for
                client.send_line('echo "$x $y"')
                client.read_until(b"kept there\r\n" + self.PROMPT, timeout=20)
                status, out, err = pisim_ctl(sim, "line", "up")
                self.assertEqual((status, out), (1, ""))
                self.assertIn("the line is already up", err)
                self.assertEqual(shell_count(sim), 1)
                self.assertEqual(sim.stop(), 0)
                self.assertIn("line down (pisim-ctl line down", sim.output())
                self.assertIn(f"line up (pisim-ctl line up): com1 -> {new_pty}", sim.output())
                self.assertFalse(os.path.lexists(sim.com1))

    def test_the_line_comes_back_by_itself(self):
        quiet, setting = b"stty -echo\r", b"x=kept\r"
        sent = len(quiet + setting)
        pull = {
            "--hangup-after-sent": (["--hangup-after-sent", str(sent)], lambda sim: None),
            "pisim-ctl": ([], lambda sim: self.assertEqual(pisim_ctl(sim, "line", "down")[0],
                                                           0)),
        }
        for how, (options, pull_it) in pull.items():
            with self.subTest(hangup=how):
                sim = self.start_pisim(["--unpaced", "--line-back-after", "1", *options])
                client = self.connect(sim)
                pulled = time.monotonic()  # no later than the pull, whichever it is
                client.write(quiet + setting)
                harness.wait_until(lambda: count(sim, "from-vni") == sent, 10,
                                   "the lines to reach the shell")
                pull_it(sim)
                self.assertTrue(client.hung_up())
                harness.wait_until(lambda: line_state(sim) == b"up\n", 10, "the line back")
                self.assertGreaterEqual(time.monotonic() - pulled, 1.0)
                # The hang-up at a count comes once: the counts go on past it.
                shell = Shell(self.connect(sim))
                self.assertEqual(shell.body('echo "$x"'), b"\r\nkept\r\n")
                self.assertEqual(count(sim, "from-vni"), sent + len(b'echo "$x"\r'))
                self.assertEqual(line_state(sim), b"up\n")
                sim.stop()
                self.assertIn("; back in 1 s", sim.output())
                self.assertIn("line up (back after 1 s)", sim.output())

    def test_respawn_while_the_line_is_down(self):
        sim = self.start_pisim(["--unpaced", "--banner"])
        banner = b"The programs included with the Debian GNU/Linux system"
        self.assertEqual(sim.received().count(banner), 1)
        client = self.connect(sim)
        Shell(client).quiet()
        self.assertEqual(pisim_ctl(sim, "line", "down")[0], 0)
        self.assertEqual(pisim_ctl(sim, "respawn"), (0, "", ""))
        harness.wait_until(lambda: os.path.exists(sim.path("ready")), 10, "the new login")
        self.assertEqual(shell_count(sim), 2)
        self.assertEqual(pisim_ctl(sim, "line", "up")[0], 0)
        # A fresh terminal (the echo is on again); its banner and prompt went nowhere.
        shell = Shell(self.connect(sim))
        self.assertEqual(shell.run("echo $((1+2))"),
                         b"echo $((1+2))\r\n" + PASTE_OFF + b"3\r\n" + self.PROMPT)
        self.assertEqual(sim.received().count(banner), 1)


class OtherShellsTest(harness.PisimTestCase):
    """dash and busybox sh as the login shell: no readline, so no bracketed paste; the
    terminal echoes for dash, busybox's line editor echoes itself and asks for the cursor
    (ESC [6n) after each prompt while the echo is on."""

    PROMPT = b"pi@raspberrypi:~ $ "
    CASES = [  # shell, first prompt, after each prompt with echo on, a command line's end
        ("bash", PASTE_ON + PROMPT, b"", b"\r\n" + PASTE_OFF),
        ("dash", PROMPT, b"", b"\r\n"),
        ("busybox", PROMPT, b"\x1b[6n", b"\r\n"),
    ]

    def test_each_shell_serves_the_console(self):
        for name, prompt, ask, line_end in self.CASES:
            with self.subTest(shell=name):
                sim = self.start_pisim(["--unpaced", "--stick", "--shell", name])
                self.assertEqual(sim.first_prompt(), prompt)
                self.assertTrue(sim.received().endswith(prompt + ask), sim.received())
                client = self.connect(sim)
                shell = Shell(client, re.compile(re.escape(prompt)))
                self.assertEqual(shell.run("echo $((1+2))"),
                                 b"echo $((1+2))" + line_end + b"3\r\n" + prompt)
                self.assertEqual(shell.run("stty -echo"), ask + b"stty -echo" + line_end + prompt)
                quiet = line_end[2:] + b"\r\n" if name == "bash" else b""
                self.assertEqual(shell.run("command -v cksum"),
                                 quiet + b"/usr/bin/cksum\r\n" + prompt)
                reply = shell.run('echo "$HOME $USER $PATH"; id -u; lsblk | grep -c sda1; '
                                  'sudo mount /dev/sda1 usb -o umask=000; ls -d usb/PROGRAMS')
                self.assertEqual(reply, quiet + b"/home/pi pi /opt/pisim/bin:/usr/local/bin:"
                                 b"/usr/bin:/bin:/usr/local/games:/usr/games\r\n1000\r\n"
                                 b"1\r\nusb/PROGRAMS\r\n" + prompt)
                if name == "busybox":  # its applets are on the PATH by their own name
                    self.assertIn(shell.run("command -v busybox"),
                                  [quiet + path + b"\r\n" + prompt
                                   for path in (b"/usr/bin/busybox", b"/bin/busybox")])
                sandbox = sandbox_pids(sim)
                self.assertEqual(sim.stop(), 0)
                self.assertIn("stopped (SIGTERM)", sim.output())
                self.assertEqual([pid for pid in sandbox if alive(pid)], [])
                self.assertFalse(os.path.exists(sim.com1))

    def test_hidden_commands_with_other_shells(self):
        for name in ("dash", "busybox"):
            with self.subTest(shell=name):
                sim = self.start_pisim(["--unpaced", "--shell", name, "--hide", "cksum,gzip"])
                shell = Shell(self.connect(sim), re.compile(re.escape(self.PROMPT)))
                shell.run("stty -echo")
                self.assertEqual(shell.run("command -v cksum; echo $?; command -v ls"),
                                 b"127\r\n/usr/bin/ls\r\n" + self.PROMPT)
                self.assertIn(b"gzip: not found", shell.run("echo x | gzip"))

    def test_respawn_brings_the_same_shell(self):
        sim = self.start_pisim(["--unpaced", "--shell", "busybox", "--respawn"])
        client = self.connect(sim)
        shell = Shell(client, re.compile(re.escape(self.PROMPT)))
        shell.quiet()
        client.send_line("exit")
        reply = client.read_until(b"\x1b[6n")
        self.assertIn(b"built-in shell (ash)", reply)
        self.assertTrue(reply.endswith(self.PROMPT + b"\x1b[6n"))
        self.assertEqual(shell_count(sim), 2)


class UnprivilegedTest(harness.PisimTestCase):
    @unittest.skipUnless(os.getuid() == 0, "needs root to become another user")
    def test_runs_as_an_ordinary_user(self):
        os.chmod(self.tmp, 0o755)
        sim = self.start_pisim(["--unpaced"], user=(65534, 65534))
        shell = Shell(self.connect(sim))
        shell.quiet()
        self.assertEqual(reply_body(shell.run("id -un; echo x > /share/made")),
                         b"\r\npi\r\n")
        self.assertEqual(os.stat(sim.path("share", "made")).st_uid, 65534)


class StopTest(harness.PisimTestCase):
    def shell_pid(self, sim):
        with open(f"/proc/{sim.proc.pid}/task/{sim.proc.pid}/children", encoding="ascii") as f:
            return int(f.read().split()[0])

    def test_sigterm_stops_and_reports_the_byte_counts(self):
        sim = self.start_pisim(["--unpaced"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        shell.run("echo counted")
        sandbox = self.shell_pid(sim)
        self.assertEqual(sim.stop(), 0)
        self.assertIn(f"{len(sim.received())} bytes to vni, {len(sim.sent())} bytes from vni",
                      sim.output())
        self.assertEqual(len(sim.sent()), len(b"stty -echo\recho counted\r"))
        self.assertFalse(os.path.exists(sim.com1))
        self.assertFalse(os.path.exists(f"/proc/{sandbox}"))
        log = [line.lstrip().split(" ", 1)[1] for line in sim.wire_log().splitlines()]
        self.assertEqual([line for line in log if line.startswith(">")],
                         ["> stty -echo\\r", "> echo counted\\r"])
        self.assertIn("< counted\\r\\n", log)

    def test_stops_when_the_watched_process_ends(self):
        watched = subprocess.Popen(["sleep", "60"])
        self.addCleanup(watched.kill)
        sim = self.start_pisim(["--unpaced", "--pid", str(watched.pid)])
        self.assertTrue(sim.running())
        watched.kill()
        watched.wait()
        harness.wait_until(lambda: not sim.running(), 10, "pisim to stop")
        self.assertIn(f"process {watched.pid} ended", sim.output())

    def test_plug_by_signal(self):
        sim = self.start_pisim(["--unpaced"])
        shell = Shell(self.connect(sim))
        shell.quiet()
        sim.proc.send_signal(signal.SIGUSR1)
        harness.wait_until(lambda: os.path.exists(sim.path("state", "plugged")), 5, "the plug")
        self.assertIn(b"sda1", shell.run("lsblk"))
        sim.proc.send_signal(signal.SIGUSR2)
        harness.wait_until(lambda: not os.path.exists(sim.path("state", "plugged")), 5, "unplug")
        self.assertNotIn(b"sda1", shell.run("lsblk"))


if __name__ == "__main__":
    unittest.main()
