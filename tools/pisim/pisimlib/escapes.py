"""The escapes of wire.log (\\r \\n \\t \\e \\\\ and \\xHH): bytes shown as text, and
text given on the command line read back as bytes."""

import argparse
import re


def escape(b):
    special = {13: "\\r", 10: "\\n", 9: "\\t", 27: "\\e", 92: "\\\\"}
    if b in special:
        return special[b]
    if 32 <= b < 127:
        return chr(b)
    return f"\\x{b:02x}"


ESCAPED = [escape(b) for b in range(256)]


def show(text):
    return '"' + "".join(map(ESCAPED.__getitem__, text)) + '"'


def show_byte(b):
    return f"0x{b:02x} {show(bytes([b]))}"


def unescape(text):
    """The bytes of a text given on the command line, with the escapes of wire.log:
    \\r \\n \\t \\e \\\\ and \\xHH."""
    out, i = bytearray(), 0
    raw = text.encode("utf-8", "surrogateescape")
    simple = {ord("r"): 13, ord("n"): 10, ord("t"): 9, ord("e"): 27, ord("\\"): 92}
    while i < len(raw):
        b = raw[i]
        if b != 92:
            out.append(b)
            i += 1
            continue
        kind = raw[i + 1] if i + 1 < len(raw) else None
        if kind in simple:
            out.append(simple[kind])
            i += 2
        elif kind == ord("x") and re.fullmatch(rb"[0-9A-Fa-f]{2}", raw[i + 2:i + 4]):
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            raise argparse.ArgumentTypeError(f"unknown escape in {text!r} "
                                             "(\\r \\n \\t \\e \\\\ \\xHH)")
    if not out:
        raise argparse.ArgumentTypeError("the text is empty")
    return bytes(out)
