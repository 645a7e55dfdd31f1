#!/usr/bin/env python3
"""The Windows build under Wine beside the Linux build: packed receive and send of the
same part program at 9600 bit/s through tools/pisim, each as seconds from Enter to the
menu back, median of the runs, and the ratio Wine / Linux taken run by run.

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

    def measure(self, wine, direction, data):
        name = "O100.NC"
        where = {"share": {name: data}} if direction == "receive" else {"programs": {name: data}}
        if wine:
            vni = self.start(**where)
            vni.wait_for_text(test_wine.EXIT_ITEM, timeout=test_wine.START_TIMEOUT)
        else:
            def setup(sim):
                folder = "share" if direction == "receive" else os.path.join("c", "PROGRAMS")
                harness.write_file(sim.path(folder, name), data)
            vni = self.start_vni(setup=setup)
            vni.wait_for_text(test_wine.EXIT_ITEM, timeout=30)
        seconds = (self.receive if direction == "receive" else self.send)(vni, name, len(data))
        self.assertIn("checked", vni.row(11))
        self.exit(vni)
        vni.close()
        vni.pisim.stop()
        return seconds

    def test_figures(self):
        data = test_wine.part_program(self.size // 32, 3)
        data = data[:self.size - self.size % 2]
        wire = len(data) * 10 / 9600
        print(f"\n{len(data)} bytes, plain wire time {wire:.1f} s at 9600 bit/s\n")
        print("| Transfer | Linux s | Wine s | Wine / Linux |")
        print("|---|---|---|---|")
        for direction in ("receive", "send"):
            linux, wine, ratios = [], [], []
            for _ in range(self.runs):
                linux.append(self.measure(False, direction, data))
                wine.append(self.measure(True, direction, data))
                ratios.append(wine[-1] / linux[-1])
            print(f"| packed {direction} | {statistics.median(linux):.2f} | "
                  f"{statistics.median(wine):.2f} | {statistics.median(ratios):.3f} |")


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
