#!/usr/bin/env python3
"""Packed against plain transfers, the cost of the check, the stop and the memory of a
long line, all through the real vni in tmux against tools/pisim:

- for every corpus program over 2 KB and a 1 MB CAM-style program: receive and send at
  9600 bit/s, plain (VNI_PACK=off), packed on a server without xz (pisim --hide xz: gzip)
  and packed on a server with xz (xz where that is the shorter), as wall time over the
  plain wire time of the program (its bytes as they stand where the transfer starts, x 10
  bits / 9600), to the program whole and to the menu back with the result, with vni's CPU
  time per megabyte for the packed runs;
- the stop: seconds from a key during a receive of a 380 KB program at 9600 bit/s to the
  menu back, and the same for a send, plain and packed;
- peak memory (VmHWM) of a receive of one line of 16 MB and of a 1 KB program.

Each measurement is registered with the bench's runner (benchlib.py) and runs in a
worker process of its own (its own simulator, terminal and temporary directory); those
paced by the line run side by side.

    bench/packed.py [--only NAME] [--jobs N] [--forms plain,gzip,xz,gzip8,xz8]   # a Markdown table
    bench/vnibench.py packed ...   (or bench/run packed ...): the same
"""

import argparse
import os
import signal
import sys
import time

import benchlib as vb
from benchlib import Job, harness, measurement

BAUD = 9600


def program_data(source):
    if source.startswith("corpus:"):
        return harness.read_file(os.path.join(vb.CORPUS, source[len("corpus:"):]))
    if source.startswith("made:"):
        size, shape = source[len("made:"):].split(":")
        return vb.make_program(int(size), shape)
    raise ValueError(source)


def received_form(data):
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    return b"".join(line + b"\r\n" for line in lines if line)


def sent_form(data):
    """What the server's file holds after a send of `data` from the control."""
    data = data.split(b"\x1a", 1)[0]
    lines = data.replace(b"\r\n", b"\r").split(b"\r")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\n" for line in lines)


# The forms measured: VNI_PACK, and what the server lacks. gzip and xz travel in base64
# (VNI_PACK=base64); gzip8 and xz8 raw where the line carries every byte value (pisim's
# does), as VNI_PACK=on has them.
FORMS = {"plain": ("off", []), "gzip": ("base64", ["--hide", "xz"]), "xz": ("base64", []),
         "gzip8": ("on", ["--hide", "xz"]), "xz8": ("on", [])}


def start(ws, pack, baud=BAUD, share=None, programs=None, hide=()):
    value = pack if isinstance(pack, str) else "base64" if pack else "off"
    ws.start(vb.pace_options(baud) + list(hide), share=share, programs=programs,
             env={"VNI_PACK": value})
    ws.menu()


@measurement
def packed_receive(source, pack, baud=BAUD, hide=()):
    data = program_data(source)
    expected = received_form(data)
    with vb.Workspace() as ws:
        start(ws, pack, baud, share={vb.NAME: data}, hide=hide)
        v = ws.vni
        pid = v.pid()
        v.send_text("1")
        v.wait_for(lambda: v.row(24) == vb.RECEIVE_FIELD, timeout=60, what="the field")
        v.send_text(vb.NAME)
        target = ws.sim.path("c", "PROGRAMS", vb.NAME)
        cpu0 = vb.cpu_seconds(pid)
        hwm = vb.status_kb(pid, "VmHWM")
        t0 = time.monotonic()
        v.send_keys("Enter")
        deadline = t0 + vb.time_limit(len(expected), baud)
        while vb.file_size(target) != len(expected):
            if time.monotonic() > deadline:
                return {"ok": False, "why": "not complete:\n" + v.screen_text()}
            hwm = max(hwm, vb.status_kb(pid, "VmHWM") or 0)
            time.sleep(vb.POLL)
        wall = time.monotonic() - t0
        cpu = vb.cpu_seconds(pid) - cpu0
        ws.menu(timeout=60, result=True)
        menu = time.monotonic() - t0
        return {"ok": harness.read_file(target) == expected, "wall": wall, "menu": menu,
                "cpu": cpu, "wire": len(data) * 10 / baud, "bytes": len(data),
                "hwm_kb": max(hwm, vb.status_kb(pid, "VmHWM") or 0),
                "checked": "checked)" in v.screen_text(), "form": form_used(ws.sim)}


def form_used(sim):
    """How the program went: the take command's form on a send, the fetch's header on a
    receive."""
    for body in sim.commands():
        for step, forms in ((b"vt ", {b"p": "plain", b"z": "gzip", b"x": "xz"}),
                            (b"vw ", {b"z": "gzip8", b"x": "xz8"})):
            if body.startswith(step) or b";" + step in body:
                words = body.split(b";" + step, 1)[-1].split() if b";" + step in body \
                    else body.split()[1:]
                return forms[words[2][:1]]
    received = sim.received()
    for token, form in ((b"\x1ex ", "xz8"), (b"\x1ez ", "gzip8"), (b"\x1eX\r\n", "xz"),
                        (b"\x1eZ\r\n", "gzip"), (b"\x1eP\r\n", "plain")):
        if token in received:
            return form
    return "?"


@measurement
def packed_send(source, pack, baud=BAUD, hide=()):
    data = program_data(source)
    local = data if b"\r\n" in data else data.replace(b"\n", b"\r\n")
    expected = sent_form(local)
    with vb.Workspace() as ws:
        start(ws, pack, baud, programs={vb.NAME: local}, hide=hide)
        v = ws.vni
        pid = v.pid()
        v.send_text("2")
        v.wait_for_text(vb.SEND_FIELD)
        v.send_text(vb.NAME)
        v.send_keys("Enter")
        v.wait_for_text(vb.CONFIRM)
        target = ws.sim.path("share", vb.NAME)
        cpu0 = vb.cpu_seconds(pid)
        t0 = time.monotonic()
        v.send_keys("Enter")
        vb.wait_for(lambda: vb.file_size(target) == len(expected),
                    vb.time_limit(len(local), baud), "the program on the server")
        wall = time.monotonic() - t0
        cpu = vb.cpu_seconds(pid) - cpu0
        ws.menu(timeout=60, result=True)
        menu = time.monotonic() - t0
        return {"ok": harness.read_file(target) == expected, "wall": wall, "menu": menu,
                "cpu": cpu, "wire": len(local) * 10 / baud, "bytes": len(local),
                "checked": "checked)" in v.screen_text(), "form": form_used(ws.sim)}


def stopped_after(ws, result):
    """Five seconds into the transfer a key stops it: the time to the menu back, and whether
    the menu says `result`."""
    v = ws.vni
    time.sleep(5)
    t0 = time.monotonic()
    v.send_text("x")
    ws.menu(timeout=120)
    took = time.monotonic() - t0
    return {"ok": result in v.screen_text(), "stop": took}


@measurement
def receive_stop(size):
    data = vb.make_program(size)
    with vb.Workspace() as ws:
        start(ws, False, share={vb.NAME: data})
        v = ws.vni
        v.send_text("1")
        v.wait_for(lambda: v.row(24) == vb.RECEIVE_FIELD, timeout=60, what="the field")
        v.send_text(vb.NAME)
        v.send_keys("Enter")
        return stopped_after(ws, "Receive stopped")


@measurement
def send_stop(size, pack):
    local = vb.make_program(size).replace(b"\n", b"\r\n")
    with vb.Workspace() as ws:
        start(ws, pack, programs={vb.NAME: local})
        v = ws.vni
        v.send_text("2")
        v.wait_for_text(vb.SEND_FIELD)
        v.send_text(vb.NAME)
        v.send_keys("Enter")
        v.wait_for_text(vb.CONFIRM)
        v.send_keys("Enter")
        return stopped_after(ws, "NOT sent: stopped")


def corpus_sources():
    if not os.path.isdir(vb.CORPUS):
        vb.log(f"no corpus at {vb.CORPUS}: only the made programs are measured")
        return []
    names = sorted(n for n in os.listdir(vb.CORPUS)
                   if n.lower().endswith((".nc", ".ngc", ".gcode"))
                   and os.path.getsize(os.path.join(vb.CORPUS, n)) > 2048)
    return ["corpus:" + n for n in names]


def run_batches(jobs_wanted, jobs):
    """Runs the measurements `jobs` at a time side by side: {key: result}."""
    results = {}
    for i in range(0, len(jobs_wanted), jobs):
        batch = vb.run_groups({key: [Job(str(key), **params)]
                               for key, params in jobs_wanted[i:i + jobs]})
        results.update({key: result for key, (result,) in batch.items()})
    return results


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", help="measure only this source (e.g. corpus:ugs.gcode)")
    p.add_argument("--jobs", type=int, default=6, help="paced measurements side by side")
    p.add_argument("--no-mb", action="store_true", help="leave out the 1 MB program")
    p.add_argument("--forms", default="plain,gzip,xz",
                   help="the forms to measure, of plain, gzip (a server without xz), xz")
    p.add_argument("--no-mb-plain", action="store_true",
                   help="leave out the plain transfers of the 1 MB program (18 minutes each)")
    p.add_argument("--no-extras", action="store_true", help="leave out the stop and memory")
    args = p.parse_args(argv)
    vb.require(("tmux", "bwrap"))
    # Stopped from outside (as Ctrl-C is): stop every worker, which cleans up after itself.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: sys.exit(1))
    forms = [f for f in args.forms.split(",") if f]
    sources = corpus_sources() + ([] if args.no_mb else ["made:%d:lines" % vb.MB])
    if args.only:
        sources = args.only.split(",")
    wanted = []
    for source in sources:
        for kind in ("receive", "send"):
            for form in forms:
                if form == "plain" and args.no_mb_plain and source.startswith("made:"):
                    continue
                pack, hide = FORMS[form]
                wanted.append(((source, kind, form), {"kind": "packed_" + kind,
                                                     "source": source, "pack": pack,
                                                     "hide": hide}))
    # The longest first, so that each batch waits for few.
    wanted.sort(key=lambda job: -len(program_data(job[1]["source"])) *
                (3 if job[0][2] == "plain" else 1))
    if not args.no_extras:
        wanted.append((("stop",), {"kind": "receive_stop", "size": 380 * vb.KB}))
        # Plain, packed in base64, and packed raw (VNI_PACK=on: the eight-bit form, in
        # sections that a stop ends between).
        for pack in (False, True, "on"):
            wanted.append((("send_stop", pack), {"kind": "send_stop", "size": 380 * vb.KB,
                                                "pack": pack}))
    t0 = time.monotonic()
    results = run_batches(wanted, args.jobs)
    memory = {}
    if not args.no_extras:
        for label, size, shape in (("16 MB of one line", 16 * vb.MB, "one-line"),
                                   ("1 KB", vb.KB, "lines")):
            for pack in (False, True):
                job = Job(label, kind="packed_receive", source=f"made:{size}:{shape}",
                          pack=pack, baud=4000000)
                try:
                    memory[(label, pack)] = job.wait()
                finally:
                    job.stop()

    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          f"{(time.monotonic() - t0) / 60:.1f} minutes\n")
    print("Each cell: key to program whole / key to menu, over the plain wire time; the form "
          "that travelled in brackets where it is not the column's.\n")
    heads = [f"{kind} {form}" for kind in ("receive", "send") for form in forms]
    print("| program | bytes | " + " | ".join(heads) + " | packed CPU per MB (receive, send) |")
    print("|---|---:|" + "---:|" * len(heads) + "---:|")
    for source in sources:
        row = [source.split(":", 1)[1] if source.startswith("corpus:") else
               "CAM-style " + vb.size_name(int(source.split(":")[1]))]
        r = {(k, f): results.get((source, k, f), {}) for k in ("receive", "send")
             for f in forms}
        row.append(str(next((res["bytes"] for res in r.values() if "bytes" in res), "-")))
        for kind in ("receive", "send"):
            for form in forms:
                res = r[(kind, form)]
                if not res:
                    row.append("-")
                elif res.get("ok") and res.get("wall"):
                    cell = f"{res['wall'] / res['wire']:.3f} / {res['menu'] / res['wire']:.3f}"
                    if res.get("form") != form:
                        cell += f" ({res.get('form')})"
                    row.append(cell)
                else:
                    row.append("FAILED")
        cpu = []
        for kind in ("receive", "send"):
            res = r.get((kind, forms[-1]), {})
            cpu.append(f"{res['cpu'] / (res['bytes'] / vb.MB):.2f} s" if res.get("ok") else "-")
        row.append(", ".join(cpu))
        print("| " + " | ".join(row) + " |")
    if args.no_extras:
        return
    print()
    s = results.get(("stop",), {})
    print(f"- stop: menu back {s.get('stop', float('nan')):.2f} s after the key "
          f"(380 KB receive at 9600 bit/s, 5 s in)")
    for pack in (False, True, "on"):
        s = results.get(("send_stop", pack), {})
        form = "packed raw" if pack == "on" else "packed" if pack else "plain"
        print(f"- stop of a send, {form}: menu back "
              f"{s.get('stop', float('nan')):.2f} s after the key (380 KB at 9600 bit/s, 5 s "
              f"in){'' if s.get('ok') else ', FAILED'}")
    for (label, pack), res in memory.items():
        print(f"- receive of {label}, {'packed' if pack else 'plain'}, at 4 Mbit/s: peak "
              f"memory {res.get('hwm_kb', 0) / 1024:.1f} MB, "
              f"{'whole' if res.get('ok') else 'FAILED'}")


if __name__ == "__main__":
    main(sys.argv[1:])
