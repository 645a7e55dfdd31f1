"""The guard's own faults in the transfers' flow, end to end: the real vni in tmux against
tools/pisim (a real bash at 9600 bit/s). A line lost for a moment while the server reads a
raw send; a line lost just after the commit's reply began; a break while several KB of the
server's output are on their way; a packed send to a full disk. Each case judges by what
the server holds (the share, the temporary file), by the state of its shell (a reader
running or not, its terminal's settings) and by what the operator is told."""

import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_break  # noqa: E402
import test_eight_bit  # noqa: E402
import test_faults_line as common  # noqa: E402
from test_send import landed  # noqa: E402

PACKED = test_eight_bit.PACKED


def packed_streams(stream):
    """The packed streams that begin in `stream`, in order, "raw" or "base64", gzip or xz:
    each attempt of a packed send is one, whatever its command says."""
    starts = []
    for raw, base64 in ((b"\x1f\x8b\x08", harness.PACKED_START["z"]),
                        (test_eight_bit.RAW_XZ, harness.PACKED_START["x"])):
        starts += [(at, "raw") for at in test_eight_bit.find_all(stream, raw)]
        starts += [(at, "base64") for at in test_eight_bit.find_all(stream, base64)]
    return [form for _, form in sorted(starts)]
BACK = common.LostLineTest.BACK
OLD = b"O7 (THE SERVER'S OLD COPY)\nM30\n"


def poorly_packing(lines):
    """A program whose numbers pack poorly: packed, about half its size on the line."""
    rng = random.Random(5)
    return b"".join(b"N%05d G1 X%.3f Y%.3f Z%.3f F%d\n"
                    % (i, rng.uniform(-500, 500), rng.uniform(-500, 500),
                       rng.uniform(-50, 0), rng.randrange(100, 3000)) for i in range(lines))


def assert_left_as_found(test, sim):
    """vni has ended: no reader runs, and the shell's terminal has its echo, its signals
    and its line editing back."""
    harness.wait_until(lambda: readers(sim) == [], 5, "the reader to end")
    modes = harness.shell_modes(sim)
    for mode in ("icanon", "echo", "isig", "icrnl", "opost", "iexten"):
        test.assertIn(mode, modes)


def readers(sim):
    """The processes the server's login shell runs: the command reader while one runs."""
    return test_break.shell_children(sim)


class GuardFaultCase(common.FaultCase):
    def last_rows(self, vni):
        """The rows under the menu (the last result, the notices), joined as one text."""
        return " ".join(vni.row(r).strip() for r in range(11, 17) if vni.row(r).strip())

    def wait_for_back(self, vni, timeout=90):
        """The line is back and the session set up again: the menu with BACK."""
        vni.wait_for(lambda: common.MENU in vni.screen_text() and BACK in self.last_rows(vni),
                     timeout=timeout, what="the menu after the line came back")
        return self.last_rows(vni)


class LostLineInARawSendTest(GuardFaultCase):
    line_rate = 9600  # what it does comes in the middle of a transfer

    def test_the_raw_read_is_waited_out_and_the_temporary_file_goes(self):
        # The line goes for half a second while the server reads the counted raw bytes: what
        # vni types as soon as the line is back would be data to that read (an interrupt
        # too). vni waits the read out, sets the session up again and removes the temporary
        # file; the server's program and its terminal are as they were.
        big = common.program_lines(6000).replace(b"\n", b"\r\n")
        vni = self.start(share={"BIG.NC": OLD}, programs={"BIG.NC": big}, env=PACKED,
                         options=["--line-back-after", "0.3"])
        sim = vni.pisim
        settings = test_eight_bit.server_stty(sim)
        self.start_send(vni, "BIG.NC")
        harness.wait_until(lambda: test_eight_bit.raw_sent(sim) > 0, 20,
                           "the raw take under way (bytes with bit 7 set on the line)")
        harness.wait_until(lambda: ".BIG.NC.vni-new" in sim.listdir("share"), 10,
                           "the temporary file")
        time.sleep(1.5)  # raw bytes under way
        sim.line_down()
        shown = self.wait_for_back(vni, timeout=60)
        self.assertIn("BIG.NC NOT sent: the line was lost; /share/BIG.NC was not changed",
                      shown)
        harness.wait_until(lambda: sim.listdir("share") == ["BIG.NC"], 10,
                           "the temporary file to go")
        self.assertEqual(harness.read_file(sim.path("share", "BIG.NC")), OLD)
        self.assertEqual(test_eight_bit.server_stty(sim), settings)
        # The session works: a small program goes and lands whole.
        small = b"O8 (SMALL)\r\nG0 X1\r\nM30\r\n"
        harness.write_file(sim.path("c", "PROGRAMS", "O8.NC"), small)
        self.start_send(vni, "O8.NC")
        vni.wait_for_text("O8.NC sent to /share/O8.NC (3 lines, checked)", timeout=60)
        self.assertEqual(harness.read_file(sim.path("share", "O8.NC")), landed(small))
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=20), 0)
        assert_left_as_found(self, sim)


class LostLineInTheCommitTest(GuardFaultCase):
    def test_the_server_is_asked_what_the_program_holds(self):
        # The commit ran on the server (the program is in place) and its reply had begun
        # (its sum's mark came, then the line held still) when the line went. Once the line
        # is back, the server is asked, and the menu says what its program holds.
        program = b"%\r\nO1000 (NEW)\r\nG0 X1 Y2\r\nM30\r\n%\r\n"
        vni = self.start(share={"O1000.NC": OLD}, programs={"O1000.NC": program},
                         env={"VNI_PACK": "off"},
                         options=["--stall-after", "\\x1eN:8", "--line-back-after", "1"])
        sim = vni.pisim
        self.start_send(vni, "O1000.NC")
        harness.wait_until(lambda: "stalling the bytes" in sim.output(), 30, "the stall")
        harness.wait_until(lambda: sim.listdir("share") == ["O1000.NC"] and harness.read_file(
            sim.path("share", "O1000.NC")) == landed(program), 5, "the program in place")
        sim.line_down()
        shown = self.wait_for_back(vni, timeout=60)
        self.assertIn("Last: O1000.NC sent to /share/O1000.NC (5 lines, checked)", shown)
        self.assertEqual(harness.read_file(sim.path("share", "O1000.NC")), landed(program))
        self.assertEqual(sim.listdir("share"), ["O1000.NC"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=20), 0)
        assert_left_as_found(self, sim)


class FullDiskTest(GuardFaultCase):
    """The share is a small file system that is full: the server's decoder cannot write
    the program. Its words are shown, the send is not tried again (the disk stays full),
    and the share holds what it held."""

    def start_on_a_full_share(self, name, env, program):
        if os.geteuid() != 0:
            self.skipTest("a full file system for the share needs root (mount -t tmpfs)")
        root = os.path.join(self.tmp, name)
        share = os.path.join(root, "share")
        os.makedirs(share)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", share], check=True)
        # Taken away once the simulator has stopped (the clean-ups run last first).
        self.addCleanup(subprocess.run, ["umount", "-l", share], check=False)
        harness.write_file(os.path.join(share, "BIG.NC"), OLD)
        fd = os.open(os.path.join(share, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 512) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            # Room for a part of the program: the decoder writes some, then the disk is full.
            os.ftruncate(fd, max(0, os.fstat(fd).st_size - 16384))
            os.close(fd)
        sim = self.start_pisim(name=name)
        harness.write_file(sim.path("c", "PROGRAMS", "BIG.NC"), program)
        workdir = sim.root + "-vni"
        os.makedirs(workdir)
        vni = harness.Vni(sim, workdir, env=env)
        self.addCleanup(vni.close)
        vni.wait_for_text(common.MENU, timeout=30)
        return vni

    def test_a_packed_send_gives_the_servers_words_once(self):
        program = common.program_lines(3000).replace(b"\n", b"\r\n")
        for form, env in (("raw", PACKED), ("base64", None)):
            with self.subTest(form=form):
                vni = self.start_on_a_full_share("full-" + form, env, program)
                sim = vni.pisim
                self.start_send(vni, "BIG.NC")
                self.wait_for_menu(vni, timeout=120)
                shown = self.last_rows(vni)
                self.assertRegex(shown, r"Last: BIG\.NC NOT sent: .*No space left on device")
                # One attempt, in its form, as the packed streams on the line show.
                self.assertEqual(packed_streams(sim.sent()), [form])
                self.assertEqual(sorted(sim.listdir("share")), ["BIG.NC", "filler"])
                self.assertEqual(harness.read_file(sim.path("share", "BIG.NC")), OLD)
                vni.send_text("3")
                self.assertEqual(vni.wait_for_exit(timeout=20), 0)
                assert_left_as_found(self, sim)
                sim.stop()


class BreakBehindQueuedOutputTest(GuardFaultCase):
    def test_a_break_in_a_raw_receive_leaves_the_shell_as_found(self):
        # Several KB of the raw stream are on their way when the break comes: vni reads
        # them away, unshown, until the server answers the interrupt, then leaves the
        # server as it found it.
        vni = self.start(share={"BIG.NC": poorly_packing(2000)}, env=PACKED)
        sim = vni.pisim
        self.choose_receive(vni)
        before = len(sim.received())
        self.receive_name(vni, "BIG.NC")
        harness.wait_until(lambda: b"\x1ex " in sim.received()[before:], 30, "the raw stream")
        harness.wait_until(lambda: len(sim.received()) > before + 8000, 30, "the raw stream")
        os.kill(vni.pid(), signal.SIGTERM)
        self.assertEqual(vni.wait_for_exit(timeout=20), 3)
        self.assertEqual(self.programs(sim), {})
        assert_left_as_found(self, sim)
        self.assertEqual(sim.listdir("share"), ["BIG.NC"])


class DamagedReadyTest(GuardFaultCase):
    def test_a_raw_take_whose_ready_mark_was_damaged_is_tried_again_in_base64(self):
        # The letter of the raw take's ready mark is changed on its way back: the server's
        # raw read gives up on the stream that never came and its decoder complains. That
        # is no refusal: the take is tried again in base64, the program lands whole, and
        # neither attempt leaves its temporary file.
        program = poorly_packing(300).replace(b"\n", b"\r\n")
        vni = self.start(share={"Q7.NC": OLD}, programs={"Q7.NC": program}, env=PACKED,
                         options=["--flip-to-vni", "Q7.NC\\r\\n\\x1e"])
        sim = vni.pisim
        self.start_send(vni, "Q7.NC")
        self.wait_for_menu(vni, timeout=120)
        self.assertIn("flipped", sim.output())
        self.assertIn("Last: Q7.NC sent to /share/Q7.NC (300 lines, checked)", self.last_rows(vni))
        self.assertEqual(harness.read_file(sim.path("share", "Q7.NC")), landed(program))
        self.assertEqual(sim.listdir("share"), ["Q7.NC"])
        # The raw take, whose ready mark never came back whole, was given none of the
        # stream; the one stream on the line is the retry's, in base64.
        self.assertEqual(packed_streams(sim.sent()), ["base64"])
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=20), 0)
        assert_left_as_found(self, sim)

class DamagedLookupTest(GuardFaultCase):
    def test_the_name_shown_is_the_one_the_server_holds_when_the_lookups_answer_is_damaged(self):
        # The server holds o1000.nc; the control O1000.NC. A digit of the name in the take's
        # lookup answer is changed on its way back: that answer no longer checks out, and
        # the name shown comes from the commit's own lookup, which arrived whole.
        program = b"%\r\nO1000 (NEW)\r\nM30\r\n%\r\n"
        vni = self.start(share={"o1000.nc": OLD}, programs={"O1000.NC": program},
                         options=["--flip-to-vni", " o1"])
        sim = vni.pisim
        self.start_send(vni, "O1000.NC")
        self.wait_for_menu(vni, timeout=60)
        self.assertIn("flipped", sim.output())
        self.assertIn("Last: O1000.NC sent to /share/o1000.nc (4 lines, checked)",
                      self.last_rows(vni))
        self.assertEqual(sim.listdir("share"), ["o1000.nc"])
        self.assertEqual(harness.read_file(sim.path("share", "o1000.nc")),
                         program.replace(b"\r\n", b"\n"))



if __name__ == "__main__":
    unittest.main()

