"""Faults on the line: a letter or digit flipped after a text, a text after which the
line stalls (its Watch), and one-off byte faults at an offset, for a test that sweeps one
changed byte over a conversation. The offset of a direction counts its bytes as they go
through the line, from pisim's start and before any fault changes them, as the positions
of the flips do."""

import itertools
import re

from .common import log
from .escapes import show, show_byte


class Watch:
    """Finds the end of the first occurrence of `text` in a stream given piece by piece."""

    def __init__(self, text):
        self.text = text
        self.tail = b""  # the last bytes seen, too few to hold the text
        self.found = False

    def find_end(self, data):
        """Where in `data` the first occurrence of the text ends (the index after its last
        byte), or None; once found, always None."""
        if self.found:
            return None
        window = self.tail + bytes(data)
        at = window.find(self.text)
        if at < 0:
            self.tail = window[max(0, len(window) - len(self.text) + 1):]
            return None
        self.found = True
        self.tail = b""
        return at + len(self.text) - (len(window) - len(data))


def flipped(b):
    """Another ASCII letter or digit of the same kind: 0-8 and A-Y, a-z go one up, 9 to
    0, Z to A, z to a. G-code stays G-code and base64 stays base64."""
    for first, last in ((0x30, 0x39), (0x41, 0x5A), (0x61, 0x7A)):
        if first <= b <= last:
            return first if b == last else b + 1
    return None


class Flip:
    """After the first `text`, the `k`-th ASCII letter or digit is changed, once."""

    def __init__(self, trigger, where):
        self.text, self.k = trigger
        self.where = where
        self.watch = Watch(self.text)
        self.left = self.k
        self.done = False

    def apply(self, data, offset):
        """Changes the byte in `data` (a bytearray that starts `offset` bytes into the
        stream) if its turn has come."""
        if self.done:
            return
        start = 0
        if not self.watch.found:
            start = self.watch.find_end(data)
            if start is None:
                return
        for i in range(start, len(data)):
            other = flipped(data[i])
            if other is None:
                continue
            self.left -= 1
            if self.left == 0:
                log(f"flipped byte {offset + i} {self.where}, letter or digit {self.k} "
                    f"after {show(self.text)}: {chr(data[i])} -> {chr(other)}")
                data[i] = other
                self.done = True
                return


FAULT_DIRECTIONS = {"to-vni": "to vni", "from-vni": "from vni"}
FAULT_RE = re.compile(r"(to-vni|from-vni):(\+?)([0-9]+):"
                      r"(?:flip:([0-7])|put:([0-9A-Fa-f]{2})|(drop)|insert:([0-9A-Fa-f]{2}))")


class ByteFault:
    """One change of the byte at `offset` of a direction: `flip` (xor with 1 << value),
    `put` (the byte becomes value), `drop` (the byte is lost) or `insert` (byte value goes
    in front of it). It fires once."""

    def __init__(self, direction, offset, kind, value=None):
        self.direction, self.offset, self.kind, self.value = direction, offset, kind, value

    @classmethod
    def parse(cls, text, counts=None):
        """DIRECTION:OFFSET:KIND; an OFFSET written +N is N bytes after the direction's
        count in `counts` (a dict by direction; none: 0). Raises ValueError."""
        m = FAULT_RE.fullmatch(text)
        if not m:
            raise ValueError(f"not a fault: {text!r} (to-vni|from-vni:OFFSET|+N:"
                             "flip:BIT|put:HH|drop|insert:HH)")
        direction, relative, number, bit, put, drop, insert = m.groups()
        offset = int(number) + ((counts or {}).get(direction, 0) if relative else 0)
        if bit is not None:
            return cls(direction, offset, "flip", int(bit))
        if put is not None:
            return cls(direction, offset, "put", int(put, 16))
        if drop:
            return cls(direction, offset, "drop")
        return cls(direction, offset, "insert", int(insert, 16))

    def __str__(self):
        value = ("" if self.value is None else
                 f":{self.value}" if self.kind == "flip" else f":{self.value:02x}")
        return f"{self.direction}:{self.offset}:{self.kind}{value}"

    def fire(self, byte, out):
        """Acts on `byte` (None when a fault before it at this offset dropped it), the
        bytes in front of it being in `out`: gives what becomes of it, and tells on
        stderr."""
        new = byte
        if self.kind == "insert":
            out.append(self.value)
        elif byte is not None:
            new = {"flip": lambda: byte ^ (1 << self.value), "put": lambda: self.value,
                   "drop": lambda: None}[self.kind]()
        after = ([self.value] if self.kind == "insert" else []) + ([] if new is None else [new])
        log(f"fault {self} {FAULT_DIRECTIONS[self.direction]}: "
            f"{'nothing' if byte is None else show_byte(byte)} -> "
            f"{' '.join(map(show_byte, after)) or 'nothing'}")
        return new


class ByteFaults:
    """The byte faults of one direction that are still to fire, by offset; of several at
    one offset, each acts in the order they were armed."""

    def __init__(self, faults=()):
        self.waiting = []
        for fault in faults:
            self.arm(fault)

    def arm(self, fault):
        self.waiting.append(fault)
        self.waiting.sort(key=lambda f: f.offset)  # stable: armed order within an offset

    def apply(self, chunk, offset):
        """The bytes that `chunk` (starting `offset` bytes into the direction) becomes."""
        end = offset + len(chunk)
        if not self.waiting or self.waiting[0].offset >= end:
            return chunk
        due = [f for f in self.waiting if f.offset < end]
        self.waiting = [f for f in self.waiting if f.offset >= end]
        out, pos = bytearray(), 0
        for at, group in itertools.groupby(due, key=lambda f: f.offset):
            i = at - offset
            out += chunk[pos:i]
            byte = chunk[i]
            for fault in group:
                byte = fault.fire(byte, out)
            if byte is not None:
                out.append(byte)
            pos = i + 1
        out += chunk[pos:]
        return out
