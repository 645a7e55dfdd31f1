#!/usr/bin/env python3
"""Measurements of vni against tools/pisim, driven through the real binaries.

`bench/run` builds vni and calls this script, which prints one table:
- idle CPU of vni in four waiting states;
- receive and send of a 32 KB and a 1 MB part program at 9600 bit/s and of the 1 MB one
  at 115200 (VNI_BAUD=115200, a Raspberry Pi console's rate), by vni, by ZMODEM
  (lrzsz's sz and rz typed into the same bash) and by a bare "cat", as wall time over
  wire time;
- the highest paced line rate at which a 10 MB receive with the screen on arrives whole;
- receive time and peak memory for 1, 4 and 16 MB and for a 1 MB program of one line;
- the processor time of a plain receive of a 50 KB program at 9600 bit/s, beside that of
  a bare `cat` reading the same file from the same simulated line (`--only cpu` measures
  this alone);
- the fixed cost of small transfers: programs of 200 B and 1 KB received and sent at
  9600 bit/s by vni, from the key that starts the transfer to the menu back with the
  result, and by a bare "cat", over the wire time and over each other, one run after the
  other; and the start-up at 9600 bit/s, launch to menu, on a server with no copy of the
  reader and from its copy (`--only fixed` measures these alone).

`vnibench.py packed [options]` prints the table of packed against plain transfers
instead (bench/packed.py, which it runs; `vnibench.py packed --help`).

Each single measurement, these and packed.py's, runs in a worker process of its own
(`vnibench.py worker ...`, see benchlib.py), with its own simulator, terminal and
temporary directory, so that measurements paced by the line can run side by side without
sharing an interpreter, while measurements that are bound by the processor run one after
the other.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
import tty

import benchlib
from benchlib import (CONFIRM, KB, MB, MENU, NAME, POLL, RECEIVE_FIELD, SEND_FIELD,
                      TICK, Job, Table, Workspace, cpu_nanos, cpu_seconds, crlf, file_size,
                      fmt, harness, log, make_program, measurement, median, pace_options,
                      rate_name, run_all, run_groups, run_ratios, size_name, status_kb,
                      time_limit, wait_for, wakeups, wire_seconds)
import packed  # its measurements register with the runner


# ---------------------------------------------------------------------------------------
# Single measurements (each runs in a worker process)


@measurement
def idle(state, seconds):
    """Percent of one core that vni uses over `seconds` while it waits in `state`."""
    with Workspace() as ws:
        if state == "menu":
            ws.start(pace_options(9600))
            ws.menu()
        elif state == "prompt":
            # The server says nothing at all: vni waits for the shell's prompt, and after
            # five seconds shows its hint under "Connecting to server.....".
            ws.start(pace_options(9600) + ["--silent-after", "0"])
            ws.vni.wait_for(lambda: ws.vni.row(5) != "", timeout=20, what="the prompt hint")
        elif state == "field":
            ws.start(pace_options(9600))
            ws.menu()
            ws.vni.send_text("2")
            ws.vni.wait_for_text(SEND_FIELD)
        elif state == "quiet-receive":
            # The cat of a 1 MB program stops after 256 KB: the server goes quiet. Plain
            # (VNI_PACK=off): packed, the whole program is less than 256 KB on the line.
            data = make_program(MB)
            quiet_after = 256 * KB
            ws.start(pace_options(None) + ["--silent-after", str(quiet_after)],
                     share={NAME: data}, env={"VNI_PACK": "off"})
            ws.menu()
            ws.vni.send_text("1")
            ws.vni.wait_for(lambda: ws.vni.row(24) == RECEIVE_FIELD, timeout=30,
                            what="the name field")
            ws.vni.send_text(NAME)
            ws.vni.send_keys("Enter")
            wait_for(lambda: file_size(ws.sim.path("wire.rx")) >= quiet_after, 60,
                     "the server to go quiet")
            time.sleep(1.0)  # vni takes what is queued and shows it
            if MENU in ws.vni.screen_text():
                raise AssertionError("the receive ended although the server went quiet")
        else:
            raise ValueError(state)
        pid = ws.vni.pid()
        before, before_ns = cpu_seconds(pid), cpu_nanos(pid)
        start = time.monotonic()
        time.sleep(seconds)
        used, used_ns = cpu_seconds(pid) - before, cpu_nanos(pid) - before_ns
        elapsed = time.monotonic() - start
        if state == "quiet-receive" and MENU in ws.vni.screen_text():
            raise AssertionError("the receive ended although the server went quiet")
        return {"percent": 100.0 * used / elapsed,
                "sched_percent": 100.0 * used_ns / 1e9 / elapsed}


@measurement
def vni_receive(size, baud, shape="lines", timeout=None):
    """vni receives a program of `size` bytes: seconds from the Enter after the name to
    the program standing whole in C:\\PROGRAMS ("install") and to the menu back with the
    result under it ("menu"), whether it arrived byte for byte, and vni's peak resident
    memory."""
    data = make_program(size, shape)
    expected = crlf(data)
    if timeout is None:
        timeout = time_limit(len(expected), baud)
    with Workspace() as ws:
        ws.start(pace_options(baud), share={NAME: data})
        ws.menu()
        v = ws.vni
        pid = v.pid()
        hwm_menu = status_kb(pid, "VmHWM")
        v.send_text("1")
        v.wait_for(lambda: v.row(24) == RECEIVE_FIELD, timeout=60, what="the name field")
        v.send_text(NAME)
        target = ws.sim.path("c", "PROGRAMS", NAME)
        cpu_menu = cpu_seconds(pid)
        t0 = time.monotonic()
        v.send_keys("Enter")
        deadline = t0 + timeout
        next_screen = t0 + 0.5
        hwm = hwm_menu
        result = {"ok": False}
        while True:
            now = time.monotonic()
            if file_size(target) == len(expected):
                result["install"] = now - t0
                result["cpu"] = cpu_seconds(pid) - cpu_menu
                break
            if now >= next_screen:
                hwm = max(hwm, status_kb(pid, "VmHWM") or 0)
                if ws.failed_on_screen() or (MENU in v.screen_text()
                                             and RECEIVE_FIELD not in v.screen_text()):
                    result["why"] = "ended without the whole program:\n" + v.screen_text()
                    return result
                next_screen = now + 0.5
            if now >= deadline:
                result["why"] = f"not complete after {timeout:.0f} s:\n" + v.screen_text()
                return result
            time.sleep(POLL)
        ws.menu(timeout=60, result=True)
        result["menu"] = time.monotonic() - t0
        result["hwm_kb"] = max(hwm, status_kb(pid, "VmHWM"))
        result["hwm_menu_kb"] = hwm_menu
        result["ok"] = harness.read_file(target) == expected
        if not result["ok"]:
            result["why"] = "the installed program differs from the server's"
        v.send_text("3")
        v.wait_for_exit(timeout=30)
        return result


@measurement
def vni_send(size, baud):
    """vni sends a program of `size` bytes (LF form; CR LF on the control): seconds from
    the Enter at the confirmation to the program standing whole on the server ("file") and
    to the menu back with the result under it ("menu")."""
    data = make_program(size)
    with Workspace() as ws:
        ws.start(pace_options(baud), programs={NAME: crlf(data)})
        ws.menu()
        v = ws.vni
        v.send_text("2")
        v.wait_for_text(SEND_FIELD)
        v.send_text(NAME)
        v.send_keys("Enter")
        v.wait_for_text(CONFIRM)
        target = ws.sim.path("share", NAME)
        t0 = time.monotonic()
        v.send_keys("Enter")
        wait_for(lambda: file_size(target) == len(data),
                 time_limit(len(data), baud), "the program on the server")
        result = {"file": time.monotonic() - t0}
        ws.menu(timeout=60, result=True)
        result["menu"] = time.monotonic() - t0
        result["ok"] = harness.read_file(target) == data
        v.send_text("3")
        v.wait_for_exit(timeout=30)
        return result


class Line:
    """The control's end of the simulated cable without vni, for the peers: raw, stale
    input thrown away; reads look for the prompt only in the newest bytes."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.buffer = bytearray()

    def close(self):
        os.close(self.fd)

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def read_until(self, regex, timeout, tail=256):
        """Reads until `regex` matches within the last `tail` bytes; gives all bytes read
        (the buffer is emptied)."""
        deadline = time.monotonic() + timeout
        searched_to = 0
        while True:
            start = max(0, searched_to - tail)
            m = regex.search(self.buffer, start)
            if m:
                got = bytes(self.buffer[:m.end()])
                del self.buffer[:m.end()]
                return got
            searched_to = len(self.buffer)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {regex.pattern!r}; "
                                     f"tail {bytes(self.buffer[-200:])!r}")
            ready, _, _ = select.select([self.fd], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise AssertionError("the line hung up")
                self.buffer += chunk

    def command(self, text, timeout=30):
        self.write(text.encode() + b"\r")
        return self.read_until(harness.PROMPT_RE, timeout)


def peer_session(ws, baud, share=None):
    sim = ws.start(pace_options(baud), share=share, with_vni=False)
    line = Line(sim.com1)
    line.command("stty -echo")
    return sim, line


def settle(line):
    """The shell is back at its prompt after a ZMODEM session. The local program throws
    away pending input when it gives the terminal back, so part of the prompt may be
    gone: ask for a fresh one."""
    line.command("true")


@measurement
def zmodem_receive(size, baud):
    """sz on the server, rz here: seconds from the CR of "sz FILE" to the file whole here
    ("file") and to rz ending ("end")."""
    data = make_program(size)
    with Workspace() as ws:
        sim, line = peer_session(ws, baud, share={NAME: data})
        here = os.path.join(ws.tmp, "rz")
        os.makedirs(here)
        target = os.path.join(here, NAME)
        with open(os.path.join(ws.tmp, "rz.log"), "wb") as log:
            t0 = time.monotonic()
            line.write(f"sz /share/{NAME}\r".encode())
            rz = subprocess.Popen(["rz", "-y"], stdin=line.fd, stdout=line.fd, stderr=log,
                                  cwd=here)
            try:
                result = {}
                deadline = t0 + time_limit(size, baud)
                while rz.poll() is None or "file" not in result:
                    if "file" not in result and file_size(target) == len(data):
                        result["file"] = time.monotonic() - t0
                    if rz.poll() is not None and "file" not in result:
                        break
                    if time.monotonic() > deadline:
                        raise AssertionError("rz did not finish")
                    time.sleep(POLL)
                result["end"] = time.monotonic() - t0
            finally:
                if rz.poll() is None:
                    rz.kill()
                rz.wait()
        result["ok"] = rz.returncode == 0 and harness.read_file(target) == data
        settle(line)
        line.close()
        return result


@measurement
def zmodem_send(size, baud):
    """rz on the server (in /share), sz here with the program in its CR LF form: seconds
    from the CR of "rz" to the file whole on the server ("file") and to sz ending ("end")."""
    data = crlf(make_program(size))
    with Workspace() as ws:
        sim, line = peer_session(ws, baud)
        line.command("cd /share")
        source = os.path.join(ws.tmp, NAME)
        harness.write_file(source, data)
        target = sim.path("share", NAME)
        with open(os.path.join(ws.tmp, "sz.log"), "wb") as log:
            t0 = time.monotonic()
            line.write(b"rz -y\r")
            sz = subprocess.Popen(["sz", NAME], stdin=line.fd, stdout=line.fd, stderr=log,
                                  cwd=ws.tmp)
            try:
                result = {}
                deadline = t0 + time_limit(len(data), baud)
                while sz.poll() is None or "file" not in result:
                    if "file" not in result and file_size(target) == len(data):
                        result["file"] = time.monotonic() - t0
                    if sz.poll() is not None and "file" not in result:
                        break
                    if time.monotonic() > deadline:
                        raise AssertionError("sz did not finish")
                    time.sleep(POLL)
                result["end"] = time.monotonic() - t0
            finally:
                if sz.poll() is None:
                    sz.kill()
                sz.wait()
        result["ok"] = sz.returncode == 0 and harness.read_file(target) == data
        settle(line)
        line.close()
        return result


@measurement
def cat_receive(size, baud):
    """A bare "cat FILE" typed into the bash: seconds from its CR to the prompt after the
    file ("file")."""
    data = make_program(size)
    with Workspace() as ws:
        sim, line = peer_session(ws, baud, share={NAME: data})
        t0 = time.monotonic()
        got = line.command(f"cat /share/{NAME}", timeout=time_limit(size, baud))
        result = {"file": time.monotonic() - t0}
        # What the shell writes on taking the command line: paste mode off, then the line
        # end that readline writes (its echo is off with the terminal's).
        body = got.split(b"\x1b[?2004l\r", 1)[-1]
        body = body[:harness.PROMPT_RE.search(body).start()]
        if body.startswith(b"\r\n"):
            body = body[2:]
        result["ok"] = body == crlf(data)
        line.close()
        return result


@measurement
def cat_send(size, baud):
    """A bare "cat > FILE" typed into the bash, then the program's lines each ending in CR
    (as a terminal types them) and Ctrl-D: seconds from the CR of the command to the file
    whole on the server ("file")."""
    data = make_program(size)
    with Workspace() as ws:
        sim, line = peer_session(ws, baud)
        target = sim.path("share", NAME)
        t0 = time.monotonic()
        line.write(f"cat > /share/{NAME}\r".encode())
        # Wait until the shell has given the terminal to cat, as vni does.
        line.read_until(re.compile(re.escape(b"\x1b[?2004l")), 30)
        line.write(data.replace(b"\n", b"\r") + b"\x04")
        wait_for(lambda: file_size(target) == len(data),
                 time_limit(len(data), baud), "the file on the server")
        result = {"file": time.monotonic() - t0}
        line.read_until(harness.PROMPT_RE, 30)
        result["ok"] = harness.read_file(target) == data
        line.close()
        return result


CPU_SIZE = 50 * KB


def cpu_usage(pid, since, t0):
    """What a process used from the figures `since` (taken at monotonic time t0) on."""
    seconds = time.monotonic() - t0
    cpu, nanos, woken = since
    return {"seconds": seconds, "cpu": cpu_seconds(pid) - cpu,
            "sched_percent": 100.0 * (cpu_nanos(pid) - nanos) / 1e9 / seconds,
            "wakeups_per_s": (wakeups(pid) - woken) / seconds}


def cpu_now(pid):
    return (cpu_seconds(pid), cpu_nanos(pid), wakeups(pid))


@measurement
def vni_receive_cpu(size=CPU_SIZE, baud=9600):
    """vni receives a program plainly (VNI_PACK=off): its processor time (all threads)
    from the Enter after the name to the program installed, as a percent of the wall
    time; also by schedstat, and its wake-ups a second."""
    data = make_program(size)
    expected = crlf(data)
    with Workspace() as ws:
        ws.start(pace_options(baud), share={NAME: data}, env={"VNI_PACK": "off"})
        ws.menu()
        v = ws.vni
        pid = v.pid()
        v.send_text("1")
        v.wait_for(lambda: v.row(24) == RECEIVE_FIELD, timeout=60, what="the name field")
        v.send_text(NAME)
        target = ws.sim.path("c", "PROGRAMS", NAME)
        since, t0 = cpu_now(pid), time.monotonic()
        v.send_keys("Enter")
        wait_for(lambda: file_size(target) == len(expected), time_limit(len(expected), baud),
                 "the program installed")
        result = cpu_usage(pid, since, t0)
        result["percent"] = 100.0 * result["cpu"] / result["seconds"]
        result["ok"] = harness.read_file(target) == expected
        ws.menu(timeout=60)
        v.send_text("3")
        v.wait_for_exit(timeout=30)
        return result


@measurement
def cat_receive_cpu(size=CPU_SIZE, baud=9600):
    """A bare cat(1) on the control's end of the line takes "cat FILE" typed into the
    bash: its processor time from the command's CR to the prompt after the file, as a
    percent of the wall time."""
    data = make_program(size)
    with Workspace() as ws:
        sim, line = peer_session(ws, baud, share={NAME: data})
        out_path = os.path.join(ws.tmp, "cat.out")
        with open(out_path, "wb") as out:
            cat = subprocess.Popen(["cat"], stdin=line.fd, stdout=out)
        try:
            since, t0 = cpu_now(cat.pid), time.monotonic()
            line.write(f"cat /share/{NAME}\r".encode())
            prompt = harness.PROMPT_RE

            def whole():
                got = harness.read_file(out_path)
                return crlf(data) in got and prompt.search(got[-200:])
            wait_for(whole, time_limit(size, baud), "the file and the prompt after it",
                     interval=0.1)
            result = cpu_usage(cat.pid, since, t0)
            result["percent"] = 100.0 * result["cpu"] / result["seconds"]
            result["ok"] = True
        finally:
            cat.kill()
            cat.wait()
        line.close()
        return result


IDLE_STATES = [
    ("menu", "idle CPU at the menu"),
    ("prompt", "idle CPU in the start-up prompt wait, silent server"),
    ("field", 'idle CPU in the name field ("File to send: ")'),
    ("quiet-receive", "idle CPU in a receive whose server went quiet"),
]
IDLE_COVERS = {
    "menu": "utime+stime of vni over the window, menu drawn, server at its prompt",
    "prompt": "pisim --silent-after 0; window starts once the hint is on row 5",
    "field": "after key 2; the field waits for a key",
    "quiet-receive": "plain cat of a 1 MB program, server silent after 256 KB (unpaced); "
                     "window starts 1 s after the last byte",
}
METHODS = [("vni", "vni"), ("zmodem", "ZMODEM (lrzsz)"), ("cat", 'bare "cat"')]


def transfer_kind(method, direction):
    return f"{method}_{direction}"


def whole_at(method, direction, result):
    """Seconds from the start of a transfer to the program whole at its destination, or
    None for a run that failed."""
    if not result.get("ok"):
        return None
    if method == "vni" and direction == "receive":
        return result.get("install")
    return result.get("file")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=None, help="runs of each figure (default 3)")
    p.add_argument("--quick", action="store_true", help="a short version (about 3 minutes)")
    p.add_argument("--only", choices=["cpu", "fixed"],
                   help="cpu: only the processor time of a plain receive at 9600 bit/s; "
                        "fixed: only the fixed cost of small transfers at 9600 bit/s")
    args = p.parse_args(argv)
    runs = args.runs or (1 if args.quick else 3)
    quick = args.quick
    idle_seconds = 3.0 if quick else 10.0
    # (size, rate) of the transfers by vni, ZMODEM and a bare cat: 9600 bit/s, and 115200,
    # the rate of a Raspberry Pi's console out of the box (VNI_BAUD=115200).
    paced_sets = [(32 * KB, 9600)] if quick else [(32 * KB, 9600), (MB, 9600), (MB, 115200)]
    big = 10 * MB
    background_rates = [] if quick else [115200]
    foreground_rates = ([4000000, 10000000, 20000000, None] if quick else
                        [1000000, 4000000, 10000000, 20000000, None])
    scale_sizes = [MB, 4 * MB, 16 * MB]
    benchlib.require(("tmux", "bwrap") if args.only else ("sz", "rz", "tmux", "bwrap"))
    # Stopped from outside (as Ctrl-C is): stop every worker, which cleans up after itself.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: sys.exit(1))
    begun = time.monotonic()
    log(f"vni: {os.environ['VNI_BINARY']}; {runs} run(s) of each figure"
        + (" (quick)" if quick else ""))
    if args.only:
        t = Table()
        if args.only == "cpu":
            cpu_rows(t, runs)
        else:
            fixed_rows(t, fixed_runs(runs), startup_runs(runs))
        print(t.render())
        log(f"done in {(time.monotonic() - begun) / 60:.1f} minutes")
        return
    jobs = []
    try:
        # Transfers paced at 9600 and 115200 bit/s are bound by the line, not by the
        # processor: they all run side by side, in the background of the rest.
        paced = {}
        for size, baud in paced_sets:
            for direction in ("receive", "send"):
                for method, _ in METHODS:
                    key = (size, baud, direction, method)
                    paced[key] = [Job(f"{method} {direction} {size_name(size)} at {baud} bit/s "
                                      f"#{i + 1}", transfer_kind(method, direction),
                                      size=size, baud=baud) for i in range(runs)]
                    jobs += paced[key]
        for baud in background_rates:
            paced[("rate", baud)] = [Job(f"vni receive 10 MB at {rate_name(baud)} #{i + 1}",
                                         "vni_receive", size=big, baud=baud)
                                     for i in range(runs)]
            jobs += paced[("rate", baud)]

        # Idle: not bound by anything; all states side by side.
        idle_jobs = {state: [Job(f"idle {state} #{i + 1}", "idle", state=state,
                                 seconds=idle_seconds) for i in range(runs)]
                     for state, _ in IDLE_STATES}
        jobs += [j for js in idle_jobs.values() for j in js]
        idle_results = {state: run_all(js) for state, js in idle_jobs.items()}

        # The highest lossless rate: each rate's runs one after the other (1 Mbit/s side
        # by side, being bound by the line), faster rates only while all runs are whole.
        rate_results = {}
        for baud in foreground_rates:
            if baud is not None and baud <= 1000000:
                group = [Job(f"vni receive 10 MB at {rate_name(baud)} #{i + 1}",
                             "vni_receive", size=big, baud=baud) for i in range(runs)]
                jobs += group
                rate_results[baud] = run_all(group)
            else:
                rate_results[baud] = []
                for i in range(runs):
                    job = Job(f"vni receive 10 MB at {rate_name(baud)} #{i + 1}",
                              "vni_receive", size=big, baud=baud)
                    jobs.append(job)
                    rate_results[baud].append(job.wait())
        # The fastest rate at which, and below which, every run was whole.
        chain = []
        for b in foreground_rates:
            if not all(r.get("ok") for r in rate_results[b]):
                break
            chain.append(b)
        best = chain[-1] if chain else 0  # None stands for unpaced
        # Cost and memory are measured one step below it, for margin: a rate at the edge
        # loses a longer program now and then.
        scale_rate = chain[-2] if len(chain) >= 2 else foreground_rates[0]

        # Cost and memory by size, at that rate, one after the other.
        scale_results = {}
        for size, shape in [(s, "lines") for s in scale_sizes] + [(MB, "one-line")]:
            scale_results[(size, shape)] = []
            for i in range(runs):
                job = Job(f"vni receive {size_name(size)} {shape} at {rate_name(scale_rate)} "
                          f"#{i + 1}", "vni_receive", size=size, baud=scale_rate, shape=shape)
                jobs.append(job)
                scale_results[(size, shape)].append(job.wait())

        paced_results = {key: run_all(js) for key, js in paced.items()}
    finally:
        for job in jobs:
            job.stop()

    # ------------------------------------------------------------------ the table
    t = Table()
    for state, what in IDLE_STATES:
        values = [r.get("percent") for r in idle_results[state]]
        sched = median([r.get("sched_percent") for r in idle_results[state]])
        t.add(what, fmt(median(values), "{:.2f} %"),
              " ".join(fmt(v, "{:.2f}") for v in values),
              f"percent of one core, utime+stime over {idle_seconds:g} s "
              f"(step {100 / TICK / idle_seconds:.2f} %; by schedstat {fmt(sched, '{:.3f}')} %); "
              + IDLE_COVERS[state])

    for size, baud in paced_sets:
        program = make_program(size)
        for direction in ("receive", "send"):
            payload = len(program) if direction == "receive" else len(crlf(program))
            wire = wire_seconds(payload, baud)
            results = {m: paced_results[(size, baud, direction, m)] for m, _ in METHODS}
            seconds = {m: [whole_at(m, direction, r) for r in rs]
                       for m, rs in results.items()}
            start = {"vni": "Enter" if direction == "send" else "Enter after the name",
                     "zmodem": '"sz FILE" CR' if direction == "receive" else '"rz" CR',
                     "cat": '"cat FILE" CR' if direction == "receive" else '"cat > FILE" CR'}
            end = {"vni": ("program installed in C:\\PROGRAMS" if direction == "receive"
                           else "program whole in /share"),
                   "zmodem": "file whole at the receiver",
                   "cat": ("the prompt after the file" if direction == "receive"
                           else "file whole in /share")}
            menu = median([r.get("menu") for r in results["vni"] if r.get("ok")])
            for m, name in METHODS:
                ratios = [None if v is None else v / wire for v in seconds[m]]
                back = f"; menu back at {fmt(menu, '{:.1f}')} s" if m == "vni" else ""
                t.add(f"{direction} {size_name(size)} at {baud} bit/s, {name}: wall / wire",
                      fmt(median(ratios), "{:.3f}"),
                      " ".join(fmt(v, "{:.3f}") for v in ratios),
                      f"{start[m]} to {end[m]}; wire = {payload} B x 10 / {baud} = {wire:.1f} s; "
                      f"median {fmt(median(seconds[m]), '{:.1f}')} s{back}")
            pairs = run_ratios(seconds["vni"], seconds["cat"])
            t.add(f"{direction} {size_name(size)} at {baud} bit/s, vni / bare cat",
                  fmt(median(pairs), "{:.3f}"), " ".join(fmt(v, "{:.3f}") for v in pairs),
                  "run by run; the same bytes on the line; vni adds "
                  + ("its 0.2 s reopen and stty -echo" if direction == "receive"
                     else "its 0.5 s pause and stty -echo"))
    if quick:
        t.add("receive and send 1 MB at 9600 bit/s", "skipped", "",
              "--quick; 1 MB takes 18 minutes of wire time")

    def rate_row(baud, results):
        whole = sum(1 for r in results if r.get("ok"))
        times = [r.get("install") for r in results if r.get("ok")]
        why = ""
        bad = [r for r in results if not r.get("ok")]
        if bad:
            text = bad[0].get("why", "")
            m = re.search(r"Error\s+(\d+)\s+occurred", text)
            why = f"; fails: Error {m.group(1)} occurred" if m else "; " + text.splitlines()[0]
        t.add(f"10 MB receive, screen on, at {rate_name(baud)}", f"{whole}/{len(results)} whole",
              " ".join(fmt(v, "{:.1f}s") for v in times),
              "Enter to the program installed, compared byte for byte" + why)

    for baud in background_rates:
        rate_row(baud, paced_results[("rate", baud)])
    for baud in foreground_rates:
        rate_row(baud, rate_results[baud])
    best_text = rate_name(best) if best != 0 else "none of those tried"
    if best:
        best_text += f" ({best / 10 / 1e6:.1f} MB/s)"
    t.add("highest lossless paced rate, 10 MB receive, screen on", best_text, "",
          "rates tried upward; every run whole at this rate and all below it"
          + ("; 9600 bit/s: see the 1 MB rows (byte for byte)" if not quick else ""))

    per_size = {}
    for (size, shape), results in scale_results.items():
        times = [r.get("install") if r.get("ok") else None for r in results]
        cpus = [r.get("cpu") if r.get("ok") else None for r in results]
        hwm = [r.get("hwm_kb") / 1024 if r.get("hwm_kb") else None for r in results]
        base = [r.get("hwm_menu_kb") / 1024 if r.get("hwm_menu_kb") else None for r in results]
        per_size[(size, shape)] = (times, cpus)
        label = f"receive {size_name(size)}" + (" of one line" if shape == "one-line" else "")
        t.add(f"{label} at {rate_name(scale_rate)}: time, vni CPU, peak memory",
              f"{fmt(median(times), '{:.2f}')} s, {fmt(median(cpus), '{:.2f}')} s, "
              f"{fmt(median(hwm), '{:.1f}')} MB",
              " ".join(fmt(v, "{:.2f}") for v in times),
              f"one rate step below the highest lossless; Enter to installed; "
              f"CPU = utime+stime of vni; VmHWM at the menu after "
              f"(before: {fmt(median(base), '{:.1f}')} MB)")
    t1, c1 = per_size[(MB, "lines")]
    t16, c16 = per_size[(16 * MB, "lines")]
    pairs = [None if a is None or b is None else (b / 16) / a for a, b in zip(c1, c16)]
    t.add("CPU per MB, 16 MB over 1 MB", fmt(median(pairs), "{:.2f}"),
          " ".join(fmt(v, "{:.2f}") for v in pairs), "run by run; 1.00 is linear")
    tl, cl = per_size[(MB, "one-line")]
    pairs = [None if a is None or b is None else b / a for a, b in zip(c1, cl)]
    t.add("CPU, 1 MB of one line over 1 MB of lines", fmt(median(pairs), "{:.2f}"),
          " ".join(fmt(v, "{:.2f}") for v in pairs), "run by run; target at most 2")

    fixed_rows(t, fixed_runs(runs), startup_runs(runs))
    cpu_rows(t, runs)
    print(t.render())
    log(f"done in {(time.monotonic() - begun) / 60:.1f} minutes")


def cpu_rows(t, runs):
    """The processor time of a plain receive at 9600 bit/s beside a bare cat's: all runs
    side by side (both are bound by the line)."""
    results = run_groups({m: [Job(f"{m} receive {size_name(CPU_SIZE)} at 9600 bit/s, "
                                  f"CPU #{i + 1}", f"{m}_receive_cpu") for i in range(runs)]
                          for m in ("vni", "cat")})
    percents = {m: [r.get("percent") if r.get("ok") else None for r in rs]
                for m, rs in results.items()}
    for m, name, span in (("vni", "vni", "Enter after the name to program installed, "
                                         "VNI_PACK=off"),
                          ("cat", 'bare "cat"', '"cat FILE" CR to the prompt after it')):
        sched = median([r.get("sched_percent") for r in results[m] if r.get("ok")])
        woken = median([r.get("wakeups_per_s") for r in results[m] if r.get("ok")])
        t.add(f"receive {size_name(CPU_SIZE)} at 9600 bit/s, {name}: CPU",
              fmt(median(percents[m]), "{:.2f} %"),
              " ".join(fmt(v, "{:.2f}") for v in percents[m]),
              f"percent of one core, utime+stime of all threads, {span} (by schedstat "
              f"{fmt(sched, '{:.2f}')} %); {fmt(woken, '{:.0f}')} context switches a second")
    pairs = run_ratios(percents["vni"], percents["cat"])
    t.add(f"receive {size_name(CPU_SIZE)} at 9600 bit/s, CPU vni / bare cat",
          fmt(median(pairs), "{:.2f}"), " ".join(fmt(v, "{:.2f}") for v in pairs),
          "run by run, side by side; the same file over the same simulated line")


FIXED_SIZES = (200, KB)


@measurement
def vni_startup(baud):
    """vni started twice on one server: seconds from the launch to the menu drawn, the
    first time (the server holds no copy of the reader yet: the whole reader is typed and
    kept) and the second (from the copy), and the bytes vni sent each time."""
    result = {"ok": False}
    with Workspace() as ws:
        sim = ws.start(pace_options(baud), with_vni=False)
        for run in ("first", "kept"):
            sent_before = len(sim.sent())
            t0 = time.monotonic()
            workdir = os.path.join(ws.tmp, run)
            os.makedirs(workdir)
            ws.vni = harness.Vni(sim, workdir, env={"VNI_PACK": "on"})
            ws.menu()
            result[run] = time.monotonic() - t0
            result[run + "_bytes"] = len(sim.sent()) - sent_before
            ws.vni.send_text("3")
            if ws.vni.wait_for_exit(timeout=30) != 0:
                result["why"] = f"the {run} run did not end well"
                return result
            ws.vni.close()
            ws.vni = None
        result["ok"] = bool(sim.kept_reader())
        if not result["ok"]:
            result["why"] = "the server kept no copy of the reader"
    return result


def fixed_runs(runs):
    """The small transfers whose fixed cost is measured, by vni and by a bare cat, each
    run in a worker, one after the other with nothing else running: a tenth of a second
    is what they tell apart, and a dozen simulators and terminals side by side on the
    machine blur that."""
    return {(size, direction, method): [
        Job(f"{method} {direction} {size_name(size)} at 9600 bit/s, fixed cost #{i + 1}",
            transfer_kind(method, direction), size=size, baud=9600).wait() for i in range(runs)]
        for size in FIXED_SIZES for direction in ("receive", "send") for method in ("vni", "cat")}


def startup_runs(runs):
    """The start-up measured `runs` times, one run after the other with nothing else
    running: it is the launch of vni and its terminal as much as the line."""
    return [Job(f"vni start-up at 9600 bit/s #{i + 1}", "vni_startup", baud=9600).wait()
            for i in range(runs)]


def fixed_rows(t, results, starts):
    """What a small transfer costs beyond its bytes on the line: vni from the key that
    starts it to the menu back with the result, beside a bare cat of the same bytes."""

    def less(values, seconds):
        return [None if v is None else v - seconds for v in values]

    for run, what in (("first", "on a server with no copy of the reader (typed whole, kept)"),
                      ("kept", "from the server's copy of the reader")):
        values = [r.get(run) if r.get("ok") else None for r in starts]
        sent = [r.get(run + "_bytes") for r in starts if r.get("ok")]
        t.add(f"start-up at 9600 bit/s, {what}: launch to menu", fmt(median(values), "{:.2f} s"),
              " ".join(fmt(v, "{:.2f}") for v in values),
              f"vni started in tmux to the menu drawn; VNI_PACK=on (the eight-bit probe "
              f"runs); bytes vni sent {median(sent) if sent else '-'}")

    for size in FIXED_SIZES:
        program = make_program(size)
        for direction in ("receive", "send"):
            payload = len(program) if direction == "receive" else len(crlf(program))
            wire = wire_seconds(payload, 9600)
            vni_runs = results[(size, direction, "vni")]
            menu = [r.get("menu") if r.get("ok") else None for r in vni_runs]
            whole = [whole_at("vni", direction, r) for r in vni_runs]
            cat = [whole_at("cat", direction, r) for r in results[(size, direction, "cat")]]
            what = f"{direction} {size_name(size)} at 9600 bit/s"
            if direction == "receive":
                key, where = "Enter after the name", "installed in C:\\PROGRAMS"
                cat_span = '"cat FILE" CR to the prompt after the file'
            else:
                key, where = 'Enter at "Press Enter to begin sending"', "whole in /share"
                cat_span = '"cat > FILE" CR to the file whole in /share'
            for label, values, span in (
                    ("vni, key to menu", menu, f'{key} to the menu back with its "Last: " row'),
                    ("vni, key to program whole", whole, f"{key} to the program {where}"),
                    ('bare "cat"', cat, cat_span)):
                ratios = run_ratios(values, [wire] * len(values))
                t.add(f"{what}, {label}: wall / wire", fmt(median(ratios), "{:.2f}"),
                      " ".join(fmt(v, "{:.2f}") for v in ratios),
                      f"{span}; wire = {payload} B x 10 / 9600 = {wire:.3f} s; "
                      f"median {fmt(median(values), '{:.2f}')} s")
            pairs = run_ratios(menu, cat)
            t.add(f"{what}, vni / bare cat", fmt(median(pairs), "{:.2f}"),
                  " ".join(fmt(v, "{:.2f}") for v in pairs),
                  "run by run, vni's key to menu over the bare cat; its key to program whole "
                  f"over the bare cat {fmt(median(run_ratios(whole, cat)), '{:.2f}')}")
            fixed = less(menu, wire)
            t.add(f"{what}, fixed cost of vni", fmt(median(fixed), "{:.2f} s"),
                  " ".join(fmt(v, "{:.2f}") for v in fixed),
                  "vni's key to menu minus the wire time; key to program whole minus it "
                  f"{fmt(median(less(whole, wire)), '{:.2f} s')}; the bare cat's time minus "
                  f"it {fmt(median(less(cat, wire)), '{:.2f} s')}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "worker":
        benchlib.worker_main(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "packed":
        packed.main(sys.argv[2:])
    else:
        main(sys.argv[1:])
