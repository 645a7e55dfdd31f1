"""What every part of pisim uses: where pisim lives, its messages, and writing a file."""

import os
import sys


# The directory of pisim, beside this package: bin/ (the commands the sandbox adds), motd.
HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def log(message):
    print(f"pisim: {message}", file=sys.stderr, flush=True)


def write_file(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
