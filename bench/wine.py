#!/usr/bin/env python3
"""The Windows build under Wine beside the Linux build: packed receive and send of the
same part program at 9600 bit/s through tools/pisim, as xz (a server with xz) and as gzip
(one without), each as seconds from Enter to the menu back, median of the runs, and the
ratio Wine / Linux taken run by run. A vni.exe built without xz packs as gzip on both
servers; its xz rows are left out, saying so.

    bench/wine.py [--size BYTES] [--runs N]   # needs build/vni and build-win/vni.exe
"""

import argparse
import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "wine"))
import test_wine  # noqa: E402
from test_wine import harness  # noqa: E402


class Figures(test_wine.WineTest):
    size = 32 * 1024
    runs = 3

    def measure(self, wine, direction, form, data):
        name = "O100.NC"
        where = {"share": {name: data}} if direction == "receive" else {"programs": {name: data}}
        options = ("--hide", "xz") if form == "z" else ()
        if wine:
            vni = self.start(pisim_options=options, **where)
            vni.wait_for_text(test_wine.EXIT_ITEM, timeout=test_wine.START_TIMEOUT)
        else:
            def setup(sim):
                folder = "share" if direction == "receive" else os.path.join("c", "PROGRAMS")
                harness.write_file(sim.path(folder, name), data)
            vni = self.start_vni(pisim_options=options, setup=setup)
            vni.wait_for_text(test_wine.EXIT_ITEM, timeout=30)
        seconds = (self.receive if direction == "receive" else self.send)(vni, name, len(data))
        self.assertIn("checked", vni.row(11))
        # The program went in the form measured: its packed text begins so on the line.
        line = vni.pisim.received() if direction == "receive" else vni.pisim.sent()
        self.assertIn(harness.PACKED_START[form], line)
        self.exit(vni)
        vni.close()
        vni.pisim.stop()
        return seconds

    def test_figures(self):
        # Whole CR LF lines of a part program, up to the size asked for.
        data = test_wine.cnc_program(self.size // 30, 3)
        data = data[:data.rfind(b"\r\n", 0, self.size) + 2]
        wire = len(data) * 10 / 9600
        print(f"\n{len(data)} bytes, plain wire time {wire:.1f} s at 9600 bit/s\n")
        forms = ("x", "z") if test_wine.EXE_XZ else ("z",)
        if not test_wine.EXE_XZ:
            print(f"{test_wine.EXE} has no xz: gzip alone\n")
        print("| Transfer | Linux s | Wine s | Wine / Linux |")
        print("|---|---|---|---|")
        for form in forms:
            for direction in ("receive", "send"):
                linux, wine, ratios = [], [], []
                for _ in range(self.runs):
                    linux.append(self.measure(False, direction, form, data))
                    wine.append(self.measure(True, direction, form, data))
                    ratios.append(wine[-1] / linux[-1])
                print(f"| {'xz' if form == 'x' else 'gzip'} {direction} | "
                      f"{statistics.median(linux):.2f} | {statistics.median(wine):.2f} | "
                      f"{statistics.median(ratios):.3f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=Figures.size)
    parser.add_argument("--runs", type=int, default=Figures.runs)
    args = parser.parse_args()
    Figures.size, Figures.runs = args.size, args.runs
    test_wine.setUpModule()
    try:
        result = unittest.TextTestRunner(verbosity=0).run(Figures("test_figures"))
    finally:
        test_wine.tearDownModule()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
