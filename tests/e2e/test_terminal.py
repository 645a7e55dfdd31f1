"""The terminal backend in a real terminal: tmux runs a shell, the shell runs the probe
program (tests/tools/term_probe.cpp), which draws through the Console and the ncursesw
backend and shows the value of every key it reads. The tests look at the glyphs and
colours tmux shows, the key values, the notice on a small window, and what is left in the
terminal after the probe ends, by "q" or by a signal."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

import harness


def find_probe():
    explicit = os.environ.get("VNI_TERM_PROBE")
    if explicit:
        return explicit
    binary = os.environ.get("VNI_BINARY")
    if binary:
        return os.path.join(os.path.dirname(binary), "tests", "term_probe")
    return ""


PROBE = find_probe()
TITLE = "vni term probe"
ROW2 = "high:é░█╔═╗ low:☺♥♪◙←⌂ end"

# tmux key names and the key values the probe must show for them.
KEYS = [
    ("Up", "0 72"), ("Down", "0 80"), ("Left", "0 75"), ("Right", "0 77"),
    ("Home", "0 71"), ("End", "0 79"), ("PPage", "0 73"), ("NPage", "0 81"),
    ("IC", "0 82"), ("DC", "0 83"), ("F1", "0 59"), ("F5", "0 63"), ("F10", "0 68"),
    ("F11", "0 133"), ("F12", "0 134"), ("C-c", "3"), ("C-a", "1"), ("C-z", "26"),
    ("C-s", "19"), ("BSpace", "8"), ("C-h", "8"), ("Enter", "13"), ("Tab", "9"),
    ("Escape", "27"), ("M-x", "0 45"), ("M-q", "0 16"), ("M-1", "0 120"),
    ("a", "97"), ("K", "75"), ("é", "130"), ("ä", "132"),
]


def parse_sgr_rows(text):
    """The rows of a `capture-pane -e` text with the look tmux gives each character: lists
    of (char, fg, bg, bold, blink), colours as numbers 0-15 or None (default). tmux writes
    only the changes, so the look carries over from one row to the next."""
    rows = [[]]
    fg = bg = None
    bold = blink = False
    pos = 0
    def take(chars):
        for ch in chars:
            if ch == "\n":
                rows.append([])
            else:
                rows[-1].append((ch, fg, bg, bold, blink))

    for match in re.finditer(r"\x1b\[([0-9;]*)m", text):
        take(text[pos:match.start()])
        pos = match.end()
        params = [int(p) if p else 0 for p in match.group(1).split(";")]
        i = 0
        while i < len(params):
            p = params[i]
            if p == 0:
                fg = bg = None
                bold = blink = False
            elif p == 1:
                bold = True
            elif p == 22:
                bold = False
            elif p == 5:
                blink = True
            elif p == 25:
                blink = False
            elif 30 <= p <= 37:
                fg = p - 30
            elif 90 <= p <= 97:
                fg = p - 90 + 8
            elif 40 <= p <= 47:
                bg = p - 40
            elif 100 <= p <= 107:
                bg = p - 100 + 8
            elif p == 39:
                fg = None
            elif p == 49:
                bg = None
            elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                if p == 38:
                    fg = params[i + 2]
                else:
                    bg = params[i + 2]
                i += 2
            i += 1
    take(text[pos:])
    return rows


class TerminalTest(unittest.TestCase):
    TERM = "tmux-256color"

    def setUp(self):
        self.assertTrue(PROBE and os.access(PROBE, os.X_OK),
                        "term_probe not found (build it; VNI_BINARY or VNI_TERM_PROBE)")
        self.dir = tempfile.mkdtemp(prefix="vni-term-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = "vni-term-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g default-terminal %s\n" % self.TERM)
            f.write("set -g status off\n")
            f.write("set -g history-limit 200\n")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", PS1="$ ",
                   HOME=self.dir)
        self.addCleanup(self.kill_server)
        subprocess.run(
            ["tmux", "-L", self.socket, "-f", conf, "new-session", "-d", "-s", "t",
             "-x", "100", "-y", "32", "env PS1='$ ' bash --norc --noprofile -i"],
            check=True, env=env, timeout=30)
        self.socket_path = self.tmux("display", "-p", "#{socket_path}").strip()
        self.wait_for(lambda text: "$" in text, "the shell prompt")
        self.tmux("send-keys", "-t", "t", "stty sane; clear", "Enter")

    def kill_server(self):
        # The pane's process group (the shell and what runs in it) goes too, should
        # anything in it outlive the hang-up.
        pane = subprocess.run(["tmux", "-L", self.socket, "display", "-p", "-t", "t",
                               "#{pane_pid}"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=30).stdout.strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        if pane.isdigit():
            harness.kill_group(int(pane))
        # The server leaves its socket file behind.
        if getattr(self, "socket_path", ""):
            try:
                os.unlink(self.socket_path)
            except FileNotFoundError:
                pass

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True,
                              stdout=subprocess.PIPE, text=True, timeout=30).stdout

    def capture(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "t"] + (["-e"] if escapes else [])
        return self.tmux(*args)

    def wait_for(self, predicate, what, timeout=10.0, escapes=False):
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            text = self.capture(escapes)
            if predicate(text):
                return text
            time.sleep(0.05)
        self.fail("timed out waiting for %s; the pane shows:\n%s" % (what, text))

    def start_probe(self):
        self.tmux("send-keys", "-t", "t", "clear; %s; echo EXIT=$?" % PROBE, "Enter")
        text = self.wait_for(lambda t: TITLE in t and "bottom row" in t, "the probe")
        return int(re.search(TITLE + r" pid +(\d+)", text).group(1))

    def probe_rows(self, text):
        lines = text.split("\n")
        return lines[lines.index(next(l for l in lines if TITLE in l)):]

    def assert_restored(self, exit_status):
        text = self.wait_for(lambda t: "EXIT=%d" % exit_status in t, "the probe's end")
        rows = self.probe_rows(text)
        # The final screen stays in the terminal: its rows, in order, above the shell.
        self.assertEqual(rows[1], ROW2)
        self.assertEqual(rows[2], "bright white")
        self.assertIn("bottom row", rows[24])
        self.assertTrue(rows[24].endswith("|") and len(rows[24]) == 80, rows[24])
        self.assertEqual(self.tmux("display", "-p", "-t", "t", "#{alternate_on}").strip(), "0")
        self.assertEqual(self.tmux("display", "-p", "-t", "t", "#{cursor_flag}").strip(), "1")
        # The terminal modes are the shell's again.
        self.tmux("send-keys", "-t", "t", "stty -a | tr ' ' '\\n' | grep -xE "
                  "'[-]?(icanon|echo|isig|icrnl|opost)' | tr '\\n' ' '; echo", "Enter")
        mode_line = re.compile(r"^-?icrnl .*$", re.M)
        modes = self.wait_for(lambda t: mode_line.search(t.split("EXIT=")[-1]), "stty modes")
        last = mode_line.findall(modes.split("EXIT=")[-1])[-1]
        self.assertEqual(last.split(), ["icrnl", "opost", "isig", "icanon", "echo"])
        return rows

    def test_glyphs_above_127_and_below_32(self):
        self.start_probe()
        rows = self.probe_rows(self.capture())
        self.assertEqual(rows[1], ROW2)
        # The screen is at the top left of the larger terminal; the last cell of row 25 too.
        self.assertTrue(self.capture().startswith("vni term probe"))
        self.assertEqual(rows[24], "bottom row" + " " * 69 + "|")

    def test_colours(self):
        self.start_probe()
        rows = parse_sgr_rows(self.capture(escapes=True))

        def look(row, word):
            cells = rows[row - 1]
            chars = "".join(c[0] for c in cells)
            at = chars.index(word)
            looks = {c[1:] for c in cells[at:at + len(word)]}
            self.assertEqual(len(looks), 1, "%r is drawn in one look: %r" % (word, looks))
            return looks.pop()

        def colour(fg, bold):  # bright colours may come as bold on 8-colour terminals
            return fg + 8 if bold and fg is not None and fg < 8 else fg

        fg, bg, bold, blink = look(3, "bright white")
        self.assertEqual(colour(fg, bold), 15)
        self.assertIn(bg, (0, None))
        fg, bg, bold, blink = look(4, "black on grey")
        self.assertEqual((fg, bg, bold), (0, 7, False))
        fg, bg, bold, blink = look(5, "blinking red on blue")
        self.assertEqual((fg, bg, blink), (1, 4, True))
        fg, bg, bold, blink = look(1, "vni term probe")
        self.assertIn(fg, (7, None))
        self.assertFalse(bold)

    def test_key_values(self):
        self.start_probe()
        for number, (name, value) in enumerate(KEYS, start=1):
            with self.subTest(key=name):
                self.tmux("send-keys", "-t", "t", name)
                expect = "key # %d : %s " % (number, value)
                self.wait_for(lambda t: "key # %d :" % number in t, "key %s" % name)
                row = [l for l in self.capture().split("\n") if l.startswith("key #")][0]
                self.assertEqual(row.split(), expect.split())

    def test_small_window_shows_a_notice_until_resized(self):
        self.start_probe()
        self.tmux("resize-window", "-t", "t", "-x", "60", "-y", "20")
        text = self.wait_for(lambda t: "too small" in t, "the notice")
        self.assertIn("80 columns", text)
        self.assertIn("60 x 20", text)
        self.assertNotIn(TITLE, text)
        # Keys typed meanwhile are thrown away: the operator cannot see what they answer.
        self.tmux("send-keys", "-t", "t", "x", "Enter")
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "25")
        text = self.wait_for(lambda t: TITLE in t, "the screen again")
        self.assertNotIn("too small", text)
        self.assertEqual(text.split("\n")[24], "bottom row" + " " * 69 + "|")
        self.tmux("send-keys", "-t", "t", "y")
        text = self.wait_for(lambda t: re.search(r"key # \d+ : \d+", t),
                             "the key typed after the resize")
        self.assertIn("key # 1 : 121", text)

    def watch_output(self, honour):
        """Copies what the pane's program writes to a file; with `honour`, the window also
        grows as a VTE terminal's does when the program asks for a size (CSI 8;rows;cols t),
        which tmux itself does not do. Gives the file's path."""
        out = os.path.join(self.dir, "pane-output")
        script = os.path.join(self.dir, "terminal.py")
        with open(script, "w") as f:
            f.write(
                "import re, subprocess, sys\n"
                "seen = b''\n"
                "with open(%r, 'ab', buffering=0) as out:\n"
                "    while True:\n"
                "        data = sys.stdin.buffer.read1(4096)\n"
                "        if not data:\n"
                "            break\n"
                "        out.write(data)\n"
                "        seen = seen[-16:] + data\n"
                "        for rows, cols in re.findall(rb'\\x1b\\[8;(\\d+);(\\d+)t', seen):\n"
                "            seen = b''\n"
                "            if %r:\n"
                "                subprocess.run(['tmux', '-L', %r, 'resize-window', '-t', 't',\n"
                "                                '-x', cols, '-y', rows])\n"
                % (out, honour, self.socket))
        open(out, "wb").close()
        self.tmux("pipe-pane", "-O", "-t", "t", "exec python3 %s" % script)
        return out

    def start_small_probe(self):
        """The probe started in an 80x24 window, the size most terminals open at."""
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "24")
        self.wait_for(lambda t: len(t.split("\n")) <= 25, "an 80x24 window")
        self.tmux("send-keys", "-t", "t", "clear; %s; echo EXIT=$?" % PROBE, "Enter")

    def read_output(self, path):
        with open(path, "rb") as f:
            return f.read()

    def asked_for_size(self, path, count=1):
        """The times the program asked for 25 rows in what the pane's copy holds, once it
        holds `count` of them or ten seconds went by: the copy runs in a process of its
        own, which may be a moment behind the screen."""
        deadline = time.monotonic() + 10
        while (self.read_output(path).count(b"\x1b[8;25;80t") < count
               and time.monotonic() < deadline):
            time.sleep(0.05)
        time.sleep(0.2)  # a second request would come right behind the first
        return self.read_output(path).count(b"\x1b[8;25;80t")

    def test_80x24_asks_for_25_rows_and_says_how_to_get_them(self):
        out = self.watch_output(honour=False)
        self.start_small_probe()
        text = self.wait_for(lambda t: "too small" in t, "the notice")
        self.assertIn("80 x 24", text)
        self.assertIn("Make the window at least", text)
        self.assertIn("25 rows", text)
        self.assertIn("Keys typed now are ignored.", text)
        self.assertEqual(self.asked_for_size(out), 1)
        self.tmux("send-keys", "-t", "t", "q")  # not acted on: the probe would end
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "25")
        self.wait_for(lambda t: TITLE in t and "bottom row" in t, "the screen after the resize")
        self.tmux("send-keys", "-t", "t", "z")
        text = self.wait_for(lambda t: re.search(r"key # \d+ : \d+", t),
                             "the key typed after the resize")
        self.assertIn("key # 1 : 122", text)
        # Asked once: a window made small again shows the notice without a new request.
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "24")
        self.wait_for(lambda t: "too small" in t, "the notice again")
        self.assertEqual(self.asked_for_size(out), 1)

    def test_a_terminal_that_grows_on_request_shows_the_screen(self):
        self.watch_output(honour=True)
        self.start_small_probe()
        text = self.wait_for(lambda t: TITLE in t and "bottom row" in t, "the screen")
        self.assertNotIn("too small", text)
        self.assertEqual(self.tmux("display", "-p", "-t", "t",
                                   "#{window_width}x#{window_height}").strip(), "80x25")
        self.assertEqual(text.split("\n")[24], "bottom row" + " " * 69 + "|")

    def test_q_ends_with_the_terminal_restored_and_the_screen_visible(self):
        self.start_probe()
        self.tmux("send-keys", "-t", "t", "q")
        rows = self.assert_restored(0)
        self.assertTrue(any(r.startswith("bye") for r in rows[:25]))
        self.assertTrue(any("key # 1 : 113" in r for r in rows[:25]))

    def test_break_signals_end_with_the_terminal_restored(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                pid = self.start_probe()
                os.kill(pid, sig)
                self.assert_restored(3)
                self.tmux("send-keys", "-t", "t", "clear", "Enter")
                self.wait_for(lambda t: "EXIT=" not in t, "a clear pane")


class EightColourTerminalTest(TerminalTest):
    """The same on a terminal that knows only eight colours (bright ones come as bold)."""
    TERM = "screen"

    # Key decoding and signals do not depend on the colours; run the drawing tests only.
    test_key_values = None
    test_break_signals_end_with_the_terminal_restored = None
    test_small_window_shows_a_notice_until_resized = None
    test_80x24_asks_for_25_rows_and_says_how_to_get_them = None
    test_a_terminal_that_grows_on_request_shows_the_screen = None


if __name__ == "__main__":
    unittest.main()
