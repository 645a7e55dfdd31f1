"""The cable: each direction paced to a bit rate and holding little, with its faults;
the transcript of the line (wire.tx, wire.rx, wire.log), and the byte counts in
DIR/state for a test that works pisim while it runs."""

import os

from .common import log, write_file
from .escapes import ESCAPED, show
from .faults import ByteFaults, Flip


QUEUE_LIMIT = 1024  # bytes the cable holds per direction
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
LINE_LIMIT = 120  # bytes in one line of wire.log at most
COUNT_EVERY = 0.05  # seconds between two renewals of the count files while bytes move
PACE_TICK = 0.004  # seconds between two hand-overs of paced bytes, at least
UART_FIFO = 16  # bytes a UART sends on after its transmit buffer was flushed
FLUSH_WINDOW = 0.1  # seconds after an interrupt in which the server's output is flushed


class Transcript:
    """wire.tx and wire.rx hold the raw bytes, wire.log both directions as text lines
    "<seconds> > <bytes>" (sent by vni) and "<seconds> < <bytes>" (received by vni),
    with \\r \\n \\t \\e \\\\ and \\xHH escapes; a line ends after a line feed, when the
    direction changes or when the line pauses."""

    def __init__(self, root, start):
        self.start = start
        self.raw = {">": open(os.path.join(root, "wire.tx"), "wb"),
                    "<": open(os.path.join(root, "wire.rx"), "wb")}
        self.text = open(os.path.join(root, "wire.log"), "w", encoding="ascii")
        self.direction = None
        self.line_started = 0.0
        self.last_byte = 0.0
        self.pending = []
        self.pending_bytes = 0

    def add(self, direction, data, now):
        if not data:
            return
        self.raw[direction].write(data)
        self.raw[direction].flush()
        if self.direction != direction or now - self.last_byte > 0.1:
            self.end_line()
        pos = 0
        while pos < len(data):
            if not self.pending:
                self.direction = direction
                self.line_started = now
            newline = data.find(b"\n", pos, pos + LINE_LIMIT - self.pending_bytes)
            end = newline + 1 if newline >= 0 else min(len(data),
                                                          pos + LINE_LIMIT - self.pending_bytes)
            self.pending.append("".join(map(ESCAPED.__getitem__, data[pos:end])))
            self.pending_bytes += end - pos
            if newline >= 0 or self.pending_bytes >= LINE_LIMIT:
                self.end_line()
            pos = end
        self.last_byte = now

    def end_line(self):
        if self.pending:
            self.text.write(f"{self.line_started - self.start:9.3f} {self.direction} "
                            f"{''.join(self.pending)}\n")
            self.text.flush()
            self.pending = []
            self.pending_bytes = 0
        self.direction = None

    def close(self):
        self.end_line()
        for f in (*self.raw.values(), self.text):
            f.close()


class Direction:
    """One direction of the cable: a queue of at most QUEUE_LIMIT bytes taken from the
    sending side, each delivered when its last bit would have arrived; a byte that finds
    the line idle starts at once, so an idle line earns no credit for a later burst.
    Delivered bytes wait in `out` while the receiving side cannot take them.

    The faults act on the bytes in the order they pass: first a stall (the rest waits),
    then the flips, then the byte faults at an offset, then drops and corrupted bits."""

    def __init__(self, name, baud, rng, drop, corrupt, flips=(), stall=None, faults=()):
        self.name = name
        self.byte_time = BITS_PER_BYTE / baud if baud else 0.0
        self.rng = rng
        self.drop = drop
        self.corrupt = corrupt
        self.flips = [Flip(trigger, name) for trigger in flips]
        self.stall = stall  # (Watch, seconds) or None
        self.byte_faults = ByteFaults(faults)
        self.hold_until = 0.0
        self.queue = bytearray()
        self.head_due = 0.0
        self.line_free = 0.0
        self.out = bytearray()
        self.passed = 0  # bytes that have gone through the line (before drops)
        self.delivered = 0  # bytes handed to the receiving side
        self.dropped = 0
        self.corrupted = 0
        self.seven_bit = False  # the line clears bit 7 of every byte (--seven-bit)

    def room(self):
        return QUEUE_LIMIT - len(self.queue)

    def take(self, data, now):
        if not self.queue:
            self.head_due = max(now, self.line_free) + self.byte_time
        self.queue += data

    def next_due(self):
        return self.head_due if self.queue and not self.out else None

    def arrived(self, now):
        """Moves the bytes whose time has come from the line to `out`, with faults."""
        if not self.queue or self.out or now < self.hold_until:
            return
        if self.byte_time == 0:
            count = len(self.queue)
        elif now < self.head_due:
            return
        else:
            count = min(len(self.queue), int((now - self.head_due) / self.byte_time) + 1)
        chunk = self.queue[:count]
        if self.stall:
            watch, seconds = self.stall
            end = watch.find_end(chunk)
            if end is not None:
                # The text has passed; what follows it waits.
                self.stall = None
                chunk = chunk[:end]
                count = end
                self.hold_until = now + seconds
                log(f"stalling the bytes {self.name} for {seconds:g} s after {show(watch.text)}")
        del self.queue[:count]
        self.line_free = self.head_due + (count - 1) * self.byte_time
        if self.hold_until > now:
            self.line_free = self.hold_until
            self.head_due = self.hold_until + self.byte_time
        elif self.queue:
            self.head_due = self.line_free + self.byte_time
        if self.seven_bit:
            chunk = bytearray(b & 0x7F for b in chunk)
        for flip in self.flips:
            flip.apply(chunk, self.passed)
        chunk = self.byte_faults.apply(chunk, self.passed)
        self.passed += count
        if not self.drop and not self.corrupt:
            self.out += chunk
            return
        for b in chunk:
            if self.drop and self.rng.random() < self.drop:
                self.dropped += 1
                continue
            if self.corrupt and self.rng.random() < self.corrupt:
                b ^= 1 << self.rng.randrange(8)
                self.corrupted += 1
            self.out.append(b)

    def resumed(self, now):
        """The receiving side took a backlog: the line goes on from now, not in a burst."""
        if self.queue and self.head_due < now:
            self.head_due = max(now, self.hold_until) + self.byte_time
            self.line_free = max(now, self.hold_until)


class CountFiles:
    """DIR/state/count-to-vni and count-from-vni: the bytes of each direction that have
    gone through the line (the counting of the byte faults' offsets), renewed at most
    every COUNT_EVERY seconds while they change (a file renewed for every handful of bytes
    cost most of the simulator's time), so that a test can find where a step of the
    conversation starts. "pisim-ctl counts" is exact at any moment."""

    def __init__(self, root, directions):
        self.state = os.path.join(root, "state")
        self.directions = directions  # {"to-vni": Direction, "from-vni": Direction}
        self.written = {}
        self.renewed = None
        self.update(0.0)

    def update(self, now):
        """Renews the files whose count changed, unless they were renewed less than
        COUNT_EVERY ago: then gives when they are due (None: nothing is waiting)."""
        changed = [key for key, d in self.directions.items() if self.written.get(key) != d.passed]
        if not changed:
            return None
        if self.renewed is not None and now - self.renewed < COUNT_EVERY:
            return self.renewed + COUNT_EVERY
        for key in changed:
            passed = self.directions[key].passed
            path = os.path.join(self.state, "count-" + key)
            write_file(path + ".new", f"{passed}\n")
            os.replace(path + ".new", path)  # a reader never sees half a number
            self.written[key] = passed
        self.renewed = now
        return None

    def counts(self):
        return {key: direction.passed for key, direction in self.directions.items()}
