"""vni.exe, the Windows build, under Wine against tools/pisim: the same cases as the Linux
end-to-end tests on the same simulated 9600 bit/s line. Wine runs the program in tmux, its
console drawn into the pane; COM1 is the simulator's pty, mapped by the registry value
HKLM\\Software\\Wine\\Ports COM1 (Wine makes its COM1 link from it when it starts), and
C:\\PROGRAMS is the simulator's c/PROGRAMS through VNI_DRIVE_C, the host path as it
stands (Wine takes it on its drive Z:, where the program runs).

Each run of this file has a Wine prefix of its own. VNI_WINE_EXE names the program
(default build-win/vni.exe). Whether it packs with xz is what its --help says ("this
build has no xz" where it was built without liblzma); VNI_WINE_XZ=1 (or 0), as ./test
sets it from what it built, makes that a requirement. Run by ./test when Wine is
installed."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402

EXE = os.path.abspath(os.environ.get("VNI_WINE_EXE") or
                      os.path.join(harness.REPO, "build-win", "vni.exe"))
from test_startup import MENU  # noqa: E402  (the menu's rows, as the Linux tests read them)
from test_options import variables as vni_names  # noqa: E402  (the VNI_ names in a text)
EXIT_ITEM = MENU[8]
RECEIVE_FIELD = "File to receive:"
SEND_FIELD = "File to send:"
CONFIRM = "Press Enter to begin sending"
# VNI_QUICK=1 (./test's quick run) leaves the long tables of forms (every packing setting
# and server, both ways: more than half of this file's time) to the full run; the raw form
# both ways, the start-up, the keys, the break and the ports still run.
QUICK = os.environ.get("VNI_QUICK") == "1"
LONG_CASE = "a long case, left to the full run (VNI_QUICK=1)"
SOURCE_PROMPT = "USB drive found: Press U for USB, N for Net, Esc to quit"
START_AND_EXIT = harness.START_STEPS + [("guarded", harness.LSBLK)] + harness.EXIT_STEPS
# The first start of a prefix (its services) takes longer than the later ones.
START_TIMEOUT = 60

_prefix = None
# Whether the program packs with xz (its --help says), set when the module starts.
EXE_XZ = None
NO_XZ = "this build has no xz"


def wine_env():
    env = dict(os.environ)
    env.update({"WINEPREFIX": _prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def wine(*args, timeout=120):
    # In a process group of its own, ended whole should it not end in time.
    return harness.run_bounded(["wine", *args], timeout, f"wine {' '.join(args)}",
                               env=wine_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, check=True)


def stop_wineserver():
    for word in ("-k", "-w"):
        harness.run_bounded(["wineserver", word], 60, f"wineserver {word}", env=wine_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_exe(*args):
    """vni.exe run with `args` outside tmux: its status and its output, the console's
    CR LF line ends made LF."""
    got = harness.run_bounded(["wine", EXE, *args], 120, f"vni.exe {' '.join(args)}",
                              env=wine_env(), capture_output=True, stdin=subprocess.DEVNULL)
    return (got.returncode, got.stdout.decode("latin-1").replace("\r\n", "\n"),
            got.stderr.decode("latin-1").replace("\r\n", "\n"))


def setUpModule():
    global _prefix, EXE_XZ
    if not os.path.isfile(EXE):
        raise AssertionError(f"{EXE} not found: build it with cmake/mingw-w64.cmake "
                             "(or set VNI_WINE_EXE)")
    _prefix = tempfile.mkdtemp(prefix="vni-wine-")
    try:
        harness.run_bounded(["wineboot", "-i"], 300, "wineboot -i", env=wine_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        EXE_XZ = exe_has_xz()
    finally:
        # unittest does not call tearDownModule after a failed setUpModule.
        if EXE_XZ is None:
            tearDownModule()
    stop_wineserver()


def exe_has_xz():
    """Whether the program packs with xz, as its --help says; VNI_WINE_XZ, where set,
    says what it must be."""
    status, usage, _ = run_exe("--help")
    if status != 0 or not usage.startswith("usage: vni "):
        raise AssertionError(f"{EXE} --help: status {status}:\n{usage}")
    has = NO_XZ not in usage
    wanted = os.environ.get("VNI_WINE_XZ")
    if wanted not in (None, "", "0", "1"):
        raise AssertionError(f"VNI_WINE_XZ={wanted}: 1 or 0")
    if wanted and (wanted == "1") != has:
        raise AssertionError(f"VNI_WINE_XZ={wanted}, but {EXE} was built "
                             f"{'with' if has else 'without'} xz:\n{usage}")
    return has


def tearDownModule():
    if _prefix is not None:
        stop_wineserver()
        shutil.rmtree(_prefix, ignore_errors=True)


def received(data):
    """A program as it must arrive: every non-empty line, each followed by CR LF."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    return b"".join(line + b"\r\n" for line in lines if line)


def landed(data):
    """A program sent from CR LF lines, as the server keeps it: each line and an LF."""
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\n" for line in lines)


def cnc_program(lines, number):
    """A CNC program O`number` of `lines` CR LF lines, the same for the same number."""
    out, x = [b"%", b"O%04d" % number], number
    for n in range(lines):
        x = (x * 1103515245 + 12345) % (1 << 31)
        out.append(b"N%d G01 X%d.%03d Y%d.%03d F%d" % (
            n * 10, x % 500, x % 1000, (x >> 9) % 500, (x >> 3) % 1000, 100 + x % 2900))
    out += [b"M30", b"%"]
    return b"".join(line + b"\r\n" for line in out)


class WineTest(harness.VniTestCase):
    def start(self, share=None, programs=None, pisim_options=(), env=None):
        """vni.exe under Wine attached to a fresh simulator, with `share` and `programs`
        ({name: bytes}) in share/ and c/PROGRAMS."""
        def setup(sim):
            for where, files in (("share", share), (os.path.join("c", "PROGRAMS"), programs)):
                for name, data in (files or {}).items():
                    harness.write_file(sim.path(where, name), data)

        vni = self.start_vni(pisim_options=pisim_options, setup=setup, before=self.map_com1,
                             program=["wine", EXE], env=self.variables(env))
        self.addCleanup(stop_wineserver)
        return vni

    @staticmethod
    def map_com1(sim):
        # Wine takes COM1 from the registry when it starts: the value first, then a new
        # start.
        wine("reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM1", "/d",
             os.path.realpath(sim.com1), "/f")
        stop_wineserver()

    @staticmethod
    def variables(env=None):
        """The environment of vni.exe: Wine's prefix, COM1, and `env`."""
        return {"WINEPREFIX": _prefix, "WINEDEBUG": "-all", "VNI_COM1": "COM1", **(env or {})}

    def start_at_menu(self, **kwargs):
        vni = self.start(**kwargs)
        vni.wait_for_text(EXIT_ITEM, timeout=START_TIMEOUT)
        return vni

    def assert_menu(self, vni):
        vni.wait_for_row(8, MENU[8], timeout=START_TIMEOUT)
        screen = vni.screen()
        for row in range(1, 26):
            if row == 11:
                continue  # the outcome of the last transfer
            self.assertEqual(screen[row - 1], MENU.get(row, ""), f"row {row}:\n{vni.screen_text()}")

    def exit(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=30), 0)
        self.assertTrue(vni.pisim.sent().endswith(b"\rstty echo\r"))

    def receive(self, vni, name, size):
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=30, what="the name field")
        vni.send_text(name)
        vni.send_keys("Enter")
        began = time.monotonic()
        vni.wait_for(lambda: EXIT_ITEM in vni.screen_text() and
                     RECEIVE_FIELD not in vni.screen_text(),
                     timeout=30 + size / 960 * 1.5, what="the menu after the receive")
        return time.monotonic() - began

    def send(self, vni, name, size):
        vni.send_text("2")
        vni.wait_for_text(SEND_FIELD, timeout=30)
        vni.send_text(name)
        vni.send_keys("Enter")
        vni.wait_for_text(CONFIRM, timeout=30)
        vni.send_keys("Enter")
        began = time.monotonic()
        vni.wait_for(lambda: EXIT_ITEM in vni.screen_text() and CONFIRM not in vni.screen_text(),
                     timeout=30 + size / 960 * 1.5, what="the menu after the send")
        return time.monotonic() - began

    def test_start_up_menu_keys_and_exit(self):
        vni = self.start()
        self.assert_menu(vni)
        # Keys other than 1, 2 and 3 do nothing at the menu; Esc among them.
        vni.send_text("x")
        vni.send_keys("Enter", "Escape", "Left", "F1")
        self.exit(vni)
        self.assert_menu(vni)  # the menu stays on the screen
        self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)

    # The forms of a packed transfer: vni's choice on a server with xz and on one
    # without, and VNI_PACK=off. The program is big enough for xz to be the shorter.
    FORMS = (("xz server", None, ()), ("gzip server", None, ("--hide", "xz")),
             ("plain", {"VNI_PACK": "off"}, ()))

    def expected_form(self, options, env, form_of, data):
        """The form `data` must travel in for one of FORMS: xz where both the program
        and the server have it."""
        if env:
            return False
        return form_of(data, xz=EXE_XZ and "xz" not in options)

    @unittest.skipIf(QUICK, LONG_CASE)
    def test_receive_packed_and_plain_byte_for_byte(self):
        big = cnc_program(400, 7)      # packed: well above 2 KB
        small = b"%\nO1\nG0 X1\nM30\n%\n"  # plain
        self.assertEqual((harness.packs_received(big), harness.packs_received(big, xz=False)),
                         ("x", "z"))
        for label, env, options in self.FORMS:
            with self.subTest(label):
                form = self.expected_form(options, env, harness.packs_received, big)
                vni = self.start_at_menu(share={"O7.NC": big, "O1.NC": small}, env=env,
                                         pisim_options=options)
                vni.send_text("1")
                vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=30,
                             what="the listing")
                self.assertEqual(vni.row(1), " O1.NC        O7.NC")
                vni.send_keys("Escape")
                vni.wait_for_text(EXIT_ITEM, timeout=30)
                for name, data in (("O7.NC", big), ("O1.NC", small)):
                    self.receive(vni, name, len(data))
                    self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", name)),
                                     received(data), name)
                    lines = len(received(data).split(b"\r\n")) - 1
                    self.assertEqual(vni.row(11), f"Last: {name} copied to C:\\PROGRAMS\\{name} "
                                     f"({lines} lines, checked)")
                # The program came in the form it must: xz only where vni has it and so
                # does the server.
                for mark, start in harness.PACKED_START.items():
                    self.assertEqual(vni.pisim.received().count(start), int(form == mark), mark)
                self.exit(vni)
                vni.close()
                vni.pisim.stop()

    @unittest.skipIf(QUICK, LONG_CASE)
    def test_send_packed_and_plain_byte_for_byte(self):
        big = cnc_program(400, 9)
        small = b"%\r\nO2\r\nG0 X2\r\nM30\r\n%\r\n"
        self.assertEqual((harness.packs_sent(big), harness.packs_sent(big, xz=False)), ("x", "z"))
        for label, env, options in self.FORMS:
            with self.subTest(label):
                form = self.expected_form(options, env, harness.packs_sent, big)
                vni = self.start_at_menu(programs={"O9.NC": big, "O2.NC": small}, env=env,
                                         pisim_options=options)
                for name, data in (("O9.NC", big), ("O2.NC", small)):
                    self.send(vni, name, len(data))
                    self.assertEqual(harness.read_file(vni.pisim.path("share", name)),
                                     landed(data), name)
                    lines = landed(data).count(b"\n")
                    self.assertEqual(vni.row(11), f"Last: {name} sent to /share/{name} "
                                     f"({lines} lines, checked)")
                # Once, in the form it must.
                for mark, start in harness.PACKED_START.items():
                    self.assertEqual(vni.pisim.sent().count(start), int(form == mark), mark)
                self.assertEqual(vni.pisim.listdir("share"), ["O2.NC", "O9.NC"])
                self.exit(vni)
                vni.close()
                vni.pisim.stop()

    def test_raw_packed_receive_and_send_byte_for_byte(self):
        # On pisim's clean line the probe finds all 256 byte values passing both ways, so
        # the packed bytes go raw and counted, through the Windows serial device as through
        # termios.
        big = cnc_program(400, 7)
        sent = cnc_program(400, 9)
        vni = self.start_at_menu(share={"O7.NC": big}, programs={"O9.NC": sent},
                                 env={"VNI_PACK": "on"})
        self.receive(vni, "O7.NC", len(big))
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "O7.NC")),
                         received(big))
        self.send(vni, "O9.NC", len(sent))
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O9.NC")), landed(sent))
        # Raw both ways: the packed stream's own first bytes, not their base64.
        raw = b"\xfd7zXZ\x00" if EXE_XZ else b"\x1f\x8b\x08"
        self.assertIn(raw, vni.pisim.received())
        self.assertIn(raw, vni.pisim.sent())
        for start in harness.PACKED_START.values():
            self.assertNotIn(start, vni.pisim.sent())
        self.exit(vni)

    def test_help_names_the_windows_defaults(self):
        # The same variables as the Linux build's usage, with the defaults of Windows: the
        # PC's own COM1 and C:\PROGRAMS, and README.md where Linux has its manual page.
        status, usage, errors = run_exe("--help")
        self.assertEqual((status, errors), (0, ""))
        linux = subprocess.run([harness.VNI_BINARY, "--help"], capture_output=True, text=True,
                               timeout=10, stdin=subprocess.DEVNULL).stdout
        # All but the lock directory, which only the POSIX build reads: Windows itself opens a
        # COM port for one program at a time.
        self.assertEqual(vni_names(usage), vni_names(linux) - {"VNI_LOCK_DIR"})
        for text in ("default the PC's COM1", "COM7", "\\\\.\\COM12",
                     "so that C:\\PROGRAMS is the real directory", "README.md"):
            self.assertIn(text, usage)
        for text in ("/dev/", "$HOME", "man vni"):
            self.assertNotIn(text, usage)
        # A wrong option gets the same usage on the error output, with status 2.
        self.assertEqual(run_exe("-x"), (2, "", "vni: unknown option '-x'\n" + usage))

    def test_the_stick_question_then_n_and_esc(self):
        vni = self.start(pisim_options=["--stick"])
        screen = vni.wait_for_text(SOURCE_PROMPT, timeout=START_TIMEOUT)
        self.assertEqual(screen[1], SOURCE_PROMPT)
        vni.send_text("n")
        vni.wait_for_text(EXIT_ITEM, timeout=30)
        self.assertEqual(vni.row(13), MENU[13])
        self.exit(vni)
        vni.close()
        vni.pisim.stop()
        # Esc at the question ends the program, the server left as it was found.
        vni = self.start(pisim_options=["--stick"])
        vni.wait_for_text(SOURCE_PROMPT, timeout=START_TIMEOUT)
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(timeout=30), 0)
        self.assertEqual(vni.pisim.sent_steps(), START_AND_EXIT)

    def test_the_field_editors_keys(self):
        # Backspace, Left and Delete come by their virtual key codes.
        vni = self.start_at_menu(share={"O1.NC": b"G0 X1\n"})
        vni.send_text("1")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD, timeout=30, what="the name field")
        vni.send_text("O1X")
        vni.send_keys("BSpace")
        vni.send_text(".NCZ")
        vni.send_keys("Left", "DC")
        vni.wait_for(lambda: vni.row(24) == RECEIVE_FIELD + " O1.NC", timeout=15,
                     what="the name edited")
        vni.send_keys("Enter")
        vni.wait_for(lambda: vni.row(11).startswith("Last: O1.NC copied"), timeout=30,
                     what="the receive")
        self.assertEqual(harness.read_file(vni.pisim.path("c", "PROGRAMS", "O1.NC")),
                         b"G0 X1\r\n")
        self.exit(vni)

    def test_a_missing_programs_directory_is_made_and_a_send_keeps_the_stored_name(self):
        # C:\PROGRAMS is made at the start-up where it is missing. A name typed in small
        # letters finds the program stored in capitals, and the server's new program takes
        # the stored name, as on Linux: the path is spelt as the directory stores it.
        def remove_programs(sim):
            shutil.rmtree(sim.path("c", "PROGRAMS"))
        vni = self.start_vni(setup=remove_programs, before=self.map_com1,
                             program=["wine", EXE], env=self.variables())
        self.addCleanup(stop_wineserver)
        vni.wait_for_text(EXIT_ITEM, timeout=START_TIMEOUT)
        self.assertTrue(os.path.isdir(vni.pisim.path("c", "PROGRAMS")))
        self.assertIn("Created C:\\PROGRAMS (", vni.screen_text())
        program = cnc_program(3, 3001)
        harness.write_file(vni.pisim.path("c", "PROGRAMS", "O3001.NC"), program)
        self.send(vni, "o3001.nc", len(program))
        self.assertEqual(vni.pisim.listdir("share"), ["O3001.NC"])
        self.assertEqual(harness.read_file(vni.pisim.path("share", "O3001.NC")), landed(program))
        self.assertTrue(vni.row(11).startswith("Last: O3001.NC sent to /share/O3001.NC "),
                        vni.screen_text())
        self.exit(vni)

    def test_a_break_leaves_the_server_at_its_prompt(self):
        # Wine gives the program a SIGINT as a console control event, as Windows gives it
        # Ctrl+Break: the program ends with status 3 after the orderly exit's steps.
        vni = self.start_at_menu()
        vni.signal(signal.SIGINT)
        self.assertEqual(vni.wait_for_exit(timeout=30), 3)
        steps = vni.pisim.sent_steps()
        start = harness.START_STEPS + [("guarded", harness.LSBLK)]
        # What the reader might still run is stopped (Ctrl-C), then the reader ends and the
        # echo comes back on.
        self.assertEqual(steps[:len(start)], start)
        self.assertEqual(steps[len(start)], ("ctrl", b"\x03"))
        self.assertEqual(steps[-len(harness.EXIT_STEPS):], harness.EXIT_STEPS)
        self.assertTrue(vni.pisim.sent().endswith(b"\rstty echo\r"))

    def test_a_port_windows_does_not_have(self):
        # COM9 has no device behind it: the start-up says so and waits; Esc ends it.
        vni = self.start(env={"VNI_COM1": "COM9"})
        rows = ["The serial port COM1 (COM9) could not be opened:",
                "  the device does not exist.",
                "Set VNI_COM1 to the serial device to use. Esc ends the program."]
        vni.wait_for(lambda: [vni.row(r) for r in (5, 6, 7)] == rows,
                     timeout=START_TIMEOUT, what="the hint")
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(timeout=30), 4)  # no server was reached
        self.assertEqual(vni.pisim.sent(), b"")


if __name__ == "__main__":
    unittest.main()
