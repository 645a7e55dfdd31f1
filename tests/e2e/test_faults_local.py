"""Faults on the control's side, end to end against tools/pisim: the disk fills during a
receive (a small filesystem, a file-size limit, a full C:\\PROGRAMS), the program to send
cannot be read, the serial device is missing, busy or not permitted, and the server holds
names that are path syntax or shell syntax. vni runs as an ordinary user where the case
needs one (root passes permission checks and exclusive use)."""

import grp
import os
import pwd
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_faults_line as common  # noqa: E402

NOBODY = (65534, 65534)
IS_ROOT = os.getuid() == 0
NEW = common.program_lines(2000)  # about 58 KB


class LocalFaultCase(common.FaultCase):
    def run_vni_as(self, prefix):
        """Runs vni through `prefix` (a command line that ends by running its argument),
        for every vni this test starts."""
        wrapper = os.path.join(self.tmp, "vni-wrapper")
        with open(wrapper, "w", encoding="ascii") as f:
            f.write("#!/bin/sh\nexec %s %s\n" % (prefix, harness.VNI_BINARY))
        os.chmod(wrapper, 0o755)
        os.chmod(self.tmp, 0o755)
        old = harness.VNI_BINARY
        harness.VNI_BINARY = wrapper
        self.addCleanup(setattr, harness, "VNI_BINARY", old)

    def run_as_nobody(self):
        self.run_vni_as("setpriv --reuid=%d --regid=%d --clear-groups" % NOBODY)

    def start_pisim_as_nobody(self):
        """Pisim (and so its com1 and directories) owned by nobody, as vni will be."""
        original = self.start_pisim

        def start(options=(), name=None, user=None):
            return original(options, name=name, user=NOBODY)
        self.start_pisim = start

    def small_filesystem(self, path, size):
        """A tmpfs of `size` on `path` for the rest of the test."""
        os.makedirs(path, exist_ok=True)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + result.stdout.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", path])

    def receive(self, vni, name, overwrite=True):
        self.choose_receive(vni)
        self.receive_name(vni, name, overwrite=overwrite)


class FullDiskTest(LocalFaultCase):
    @unittest.skipUnless(IS_ROOT, "mounting a small filesystem needs root")
    def test_a_full_working_directory_ends_with_61_and_keeps_the_old_program(self):
        def setup(sim):
            self.small_filesystem(sim.work, "16k")
            harness.write_file(sim.path("share", "PART1.NC"), NEW)
            harness.write_file(sim.path("c", "PROGRAMS", "PART1.NC"), common.OLD)
        vni = self.start_vni(pisim_options=["--baud", "115200"], setup=setup)
        vni.wait_for_text(common.MENU, timeout=20)
        self.receive(vni, "PART1.NC")
        vni.wait_for_text("Error  61  occurred", timeout=30)
        self.assert_idle(vni)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
        # The staging file is left with what fitted: complete lines, in order.
        staged = harness.read_file(vni.pisim.path("work", common.STAGING))
        self.assertGreater(len(staged), 4096)
        self.assertTrue(common.as_received(NEW).startswith(staged))

    def test_a_file_size_limit_is_a_full_disk(self):
        self.run_vni_as("prlimit --fsize=20000")
        vni = self.start(share={"PART1.NC": NEW}, programs={"PART1.NC": common.OLD},
                         options=["--baud", "115200"])
        self.receive(vni, "PART1.NC")
        vni.wait_for_text("Error  61  occurred", timeout=30)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
        staged = harness.read_file(vni.pisim.path("work", common.STAGING))
        self.assertLessEqual(len(staged), 20000)
        self.assertTrue(common.as_received(NEW).startswith(staged))

    @unittest.skipUnless(IS_ROOT, "mounting a small filesystem needs root")
    def test_a_full_programs_directory_keeps_the_old_program_and_no_partial_file(self):
        def setup(sim):
            self.small_filesystem(sim.path("c", "PROGRAMS"), "8k")
            harness.write_file(sim.path("share", "PART1.NC"), NEW)
            harness.write_file(sim.path("c", "PROGRAMS", "PART1.NC"), common.OLD)
        vni = self.start_vni(pisim_options=["--baud", "115200"], setup=setup)
        vni.wait_for_text(common.MENU, timeout=20)
        self.receive(vni, "PART1.NC")
        self.wait_for_menu(vni)
        # The result on the menu, wrapped onto a second row at a blank.
        vni.wait_for(lambda: "Last: Could not copy PART1.NC to C:\\PROGRAMS (error 61); nothing "
                     "there was changed" in " ".join(r.strip() for r in vni.screen()),
                     timeout=30, what="the result")
        self.assertEqual(os.listdir(vni.pisim.path("c", "PROGRAMS")), ["PART1.NC"])
        self.assertEqual(self.programs(vni.pisim), {"PART1.NC": common.OLD})
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


class UnreadableProgramTest(LocalFaultCase):
    def send(self, vni, name):
        vni.send_text("2")
        vni.wait_for_text("File to send:")
        vni.send_text(name)
        vni.send_keys("Enter")

    def assert_communication_error(self, vni, number):
        vni.wait_for_row(13, "    " + common.COMM_ERROR, timeout=15)
        self.assertRegex(vni.row(14), r"^    Error  %d at:  \d+$" % number)
        self.assert_idle(vni)
        vni.send_text(" ")
        self.assertEqual(vni.wait_for_exit(), 1)
        # Nothing of a transfer was typed into the server after the start-up but the look
        # for a stick at the menu's choice (no take command): the handler left it as a
        # break leaves it.
        self.assertEqual(vni.pisim.sent_steps(), harness.START_STEPS +
                         [("guarded", harness.LSBLK)] * 2 + harness.LEAVE_STEPS)

    def test_a_directory_of_that_name(self):
        vni = self.start(programs={"O7.NC/inside": b"G0\r\n"})
        self.send(vni, "O7.NC")
        self.assert_communication_error(vni, 75)
        self.assertEqual(vni.pisim.listdir("share"), [])

    @unittest.skipUnless(IS_ROOT, "needs root to become an ordinary user")
    def test_a_file_the_user_may_not_read(self):
        self.run_as_nobody()
        self.start_pisim_as_nobody()

        def setup(sim):
            path = sim.path("c", "PROGRAMS", "SECRET.NC")
            harness.write_file(path, b"G0\r\n")
            os.chmod(path, 0)
        vni = self.start_vni(setup=setup)
        vni.wait_for_text(common.MENU, timeout=20)
        self.send(vni, "SECRET.NC")
        self.assert_communication_error(vni, 70)
        self.assertEqual(vni.pisim.listdir("share"), [])


class SerialDeviceTest(LocalFaultCase):
    def assert_hint(self, vni, device, reason, whole=True):
        """The hint of a port that could not be opened, its reason `reason` (or, with
        `whole` false, a reason that begins so)."""
        rows = ["The serial port COM1 (%s) could not be opened:" % device, "  %s." % reason,
                "Set VNI_COM1 to the serial device to use. Esc ends the program."]

        def shown():
            got = [vni.row(r) for r in (5, 6, 7)]
            if not whole:
                got[1] = got[1][:len(rows[1]) - 1] + "."
            return got == [r[:80] for r in rows]
        vni.wait_for(shown, timeout=15, what="the hint")
        self.assertEqual(vni.row(1), "Connecting to server.....")
        self.assert_idle(vni)
        vni.send_keys("Escape")
        self.assertEqual(vni.wait_for_exit(), 4)  # no server was reached

    def test_missing(self):
        device = "/dev/serial/by-id/usb-FTDI_nothing-if00-port0"
        vni = self.start(env={"VNI_COM1": device}, menu=False)
        self.assert_hint(vni, device, "the device does not exist")

    @unittest.skipUnless(IS_ROOT, "needs root to become an ordinary user (root ignores TIOCEXCL)")
    def test_busy(self):
        self.run_as_nobody()
        self.start_pisim_as_nobody()
        holder = []
        vni = self.start_vni(setup=lambda sim: holder.append(self.connect(sim)))
        self.assert_hint(vni, vni.pisim.com1, "busy (in use by another program)")
        self.assertEqual(vni.pisim.sent(), b"")

    @unittest.skipUnless(IS_ROOT, "needs root to become an ordinary user")
    def test_not_permitted(self):
        self.run_as_nobody()
        vni = self.start(menu=False)
        # The device's owner, group and mode are named (what would help depends on them).
        st = os.stat(vni.pisim.com1)
        named = "permission denied (%s:%s, mode %04o" % (
            pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
            st.st_mode & 0o7777)
        self.assert_hint(vni, vni.pisim.com1, named, whole=False)


class HostileNameTest(LocalFaultCase):
    """Names on the server that are shell syntax or path syntax. ls on the server's
    terminal writes a name that needs it in quotes; the listing holds the name itself and
    the operator types it as the listing shows it. Each is received under its own name,
    nothing runs on either side and nothing lands outside C:\\PROGRAMS."""

    NAMES = ["$(touch PWNED1).nc", "`touch PWNED2`.nc", "a;touch PWNED3", "x'y.nc",
             "a b.nc", "a..b", "-n", "|touch PWNED4", ">PWNED5", "L" * 50 + ".NC"]
    TOO_LONG = "N" * 251 + ".NC"  # longer than the name field: never found

    def type_literally(self, vni, text):
        vni.tmux("send-keys", "-t", "0", "-l", "--", text)

    def test_nothing_escapes_and_nothing_runs(self):
        share = {name: b"G0 X%d\n" % i for i, name in enumerate(self.NAMES)}
        share[self.TOO_LONG] = b"G0\n"
        vni = self.start(share=share)
        self.choose_receive(vni)
        entries = harness.read_file(vni.pisim.path("work", "finames.txt")).split(b"\r\n")[:-1]
        self.assertEqual(len(entries), len(share))
        vni.send_keys("Escape")
        self.wait_for_menu(vni)
        landed = set()
        for i, name in enumerate(self.NAMES + [self.TOO_LONG]):
            with self.subTest(name=name[:40]):
                # The entry the listing holds for this name: the name or a quoted form.
                bare = name.encode().replace(b"'", b"")
                shown = next(e for e in entries
                             if e.replace(b"'\\''", b"").replace(b"'", b"").replace(b'"', b"")
                             == bare)
                self.choose_receive(vni)
                self.type_literally(vni, shown.decode())
                vni.send_keys("Enter")
                if name == self.TOO_LONG:
                    vni.wait_for_row(23, "File not found-press any key to make another selection")
                    vni.send_text(" ")
                else:
                    # The result, on the menu's rows, a long one wrapped at a blank.
                    outcome = vni.wait_for(
                        lambda: next((t for t in ("Not received: ", " copied to C:")
                                      if t in " ".join(r.strip() for r in vni.screen())),
                                     None),
                        timeout=20, what="the end of the receive")
                    if outcome == " copied to C:":
                        landed.add(name)
                        self.assertEqual(
                            harness.read_file(vni.pisim.path("c", "PROGRAMS", name)),
                            b"G0 X%d\r\n" % i)
                self.wait_for_menu(vni)
                self.assertEqual(vni.pisim.listdir("c", "PROGRAMS"), sorted(landed))
        # The listing holds each name itself, and the receive quotes it for the shell:
        # every one is received under its own name.
        self.assertEqual(landed, set(self.NAMES))
        self.assertEqual(vni.pisim.listdir("c"), ["PROGRAMS"])
        self.assertEqual(vni.pisim.listdir("work"), ["finames.txt"])
        self.assertEqual(vni.pisim.listdir("share"), sorted(share))
        self.assertEqual(vni.pisim.home_entries(), [])
        for root, dirs, files in os.walk(self.tmp):
            self.assertFalse([f for f in files + dirs if f.startswith("PWNED")], root)
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(), 0)


if __name__ == "__main__":
    unittest.main()
