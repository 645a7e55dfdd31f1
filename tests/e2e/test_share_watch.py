"""What the server holds while a send is damaged on the line and made again: the real vni
in tmux against tools/pisim (a real bash at 9600 bit/s), with one byte of the program
changed on its way to the server, sent plain, packed in base64 and packed raw. /share (the
host directory behind it) is watched all along, every few milliseconds: at every moment the
program's own name holds the old program or the whole new one, never the damaged one, nor
a part of either. The hidden file of each attempt shows that the send was made twice."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_faults_line as common  # noqa: E402
from test_send import landed  # noqa: E402

OLD = b"O1 (THE SERVER'S OLD COPY)\nG0 X0\nM30\n"
LOOK = 0.002  # seconds between two looks at /share


def describe(content, new):
    """What a content that is neither program is, told short: its size and its first line
    that differs from the new program."""
    if content is None:
        return "nothing (the program's name was gone)"
    ours, theirs = content.split(b"\n"), new.split(b"\n")
    at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b),
              min(len(ours), len(theirs)))
    line = ours[at] if at < len(ours) else b"(its end)"
    return (f"{len(content)} bytes, neither the old program nor the new one "
            f"({len(new)} bytes): line {at + 1} reads {line!r}")


class ShareWatch:
    """A thread that looks at a directory again and again, recording each change of what
    it holds: (time, {name: bytes}) for the names it lists (hidden ones with the bytes
    None: they are the work of a transfer, not programs)."""

    def __init__(self, directory):
        self.directory = directory
        self.states = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _look(self):
        state = {}
        for name in os.listdir(self.directory):
            if name.startswith("."):
                state[name] = None
                continue
            try:
                with open(os.path.join(self.directory, name), "rb") as f:
                    state[name] = f.read()
            except FileNotFoundError:
                pass  # renamed away between the listing and the open
        return state

    def _run(self):
        while not self._stop.is_set():
            state = self._look()
            if not self.states or self.states[-1][1] != state:
                self.states.append((time.monotonic(), state))
            time.sleep(LOOK)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        if self._thread.is_alive():
            raise AssertionError("the watch of /share did not end")

    def contents(self, name):
        """Every content `name` was seen with, in order, each change once (None where it
        did not exist)."""
        seen = []
        for _, state in self.states:
            content = state.get(name)
            if not seen or seen[-1] != content:
                seen.append(content)
        return seen

    def hidden_appearances(self):
        """How often a hidden file appeared where none had been: one for each attempt."""
        count, before = 0, False
        for _, state in self.states:
            now = any(content is None for content in state.values())
            count += now and not before
            before = now
        return count


class ShareWatchTest(common.FaultCase):
    CASES = [  # the form, vni's settings, the program (LF ends, as the server is to hold it)
        ("plain", {"VNI_PACK": "off"}, common.program_lines(150)),
        ("base64", {"VNI_PACK": "base64"}, common.program_lines(1500)),
        ("raw", {"VNI_PACK": "on"}, common.program_lines(1500)),
    ]

    def test_the_server_holds_the_old_or_the_whole_new_program_at_every_moment(self):
        for form, env, program in self.CASES:
            with self.subTest(form=form):
                local = program.replace(b"\n", b"\r\n")
                vni = self.start(share={"P.NC": OLD}, programs={"P.NC": local}, env=env)
                sim = vni.pisim
                watch = ShareWatch(sim.path("share"))
                try:
                    vni.send_text("2")
                    vni.wait_for_text("File to send:")
                    vni.send_text("P.NC")
                    vni.send_keys("Enter")
                    vni.wait_for_text(common.CONFIRM)
                    # One byte, some hundred bytes into what the send puts on the line
                    # (past its command, inside the program), has a bit changed: the same
                    # size, another sum.
                    sim.ctl("fault", "from-vni:+600:flip:0")
                    vni.send_keys("Enter")
                    vni.wait_for(lambda: "sent to" in vni.screen_text() or
                                 "NOT sent" in vni.screen_text(), timeout=180,
                                 what="the send's result")
                    # The screen has said it: the files are as they stay.
                    time.sleep(0.2)
                finally:
                    watch.stop()
                self.assertIn("fault from-vni:", sim.output())  # the byte was changed
                new = landed(local)
                self.assertEqual(new, program)
                seen = watch.contents("P.NC")
                self.assertEqual(seen[0], OLD)
                for content in seen:
                    if content not in (OLD, new):
                        self.fail(f"/share/P.NC held {describe(content, new)}")
                self.assertEqual(seen[-1], new)
                self.assertEqual(sim.listdir("share"), ["P.NC"])
                self.assertIn("P.NC sent to /share/P.NC (150 lines, checked)"
                              if form == "plain" else "P.NC sent to /share/P.NC (1500 lines, "
                              "checked)", vni.screen_text())
                # The damaged attempt and the one that went through.
                self.assertGreaterEqual(watch.hidden_appearances(), 2, watch.states)
                self.done(vni)

    def done(self, vni):
        vni.send_text("3")
        self.assertEqual(vni.wait_for_exit(timeout=30), 0)
        vni.close()
        vni.pisim.stop()


if __name__ == "__main__":
    unittest.main()
